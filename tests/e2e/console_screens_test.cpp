// The console's screens in the real kiosk window, driven like an operator drives them (real X
// pointer input) through the harness program, which runs the program's own start-up and lets
// the test read the page. Every screen is saved to artifacts/e2e/ for people to look at.
#include <gtest/gtest.h>

#include <fstream>

#include "e2e_checks.h"

namespace nimbra::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kApiFixedTexts[][2] = {
    {"turntable", "主机服务不可用，无法检测转盘"},
    {"camera", "主机服务不可用，无法检测摄像头"},
    {"logDirectory", "主机服务不可用，无法检测日志目录"},
    {"dataDirectory", "主机服务不可用，无法检测数据目录"},
};

// The boot screen, the self-check turning green, and the hand-off to the web app after a tap
// on "下一步".
TEST(ConsoleScreens, BootThenGreenSelfCheckThenTheWebApp) {
  REQUIRE_E2E_TOOLS();
  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  StationSimulators station;
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  ASSERT_TRUE(station.start_web_app()) << station.problem();
  ConsoleRun console(screen, ConsoleProgram::harness,
                     {loopback_env_file(station.web_app_url()), {}, {}});

  // The boot screen lasts about 1.2 s: what it says is read the moment it shows.
  ASSERT_TRUE(console.wait_for(shown("boot-screen")))
      << console.last_problem() << console.standard_error();
  const auto boot = console.evaluate(
      "return [document.querySelector('[data-testid=\"boot-message\"]')?.textContent.trim(), "
      "document.querySelector('[data-testid=\"network-indicator\"]')?.dataset.network];");
  EXPECT_EQ(boot, nlohmann::json({"设备启动中…", "checking"}));
  // Taken without waiting for the entrance animation, or the boot would be over.
  ASSERT_TRUE(console.wait_for("[...document.images].every((i) => i.complete)"));
  EXPECT_TRUE(screen.screenshot(artifact("boot.png")));

  ASSERT_TRUE(console.wait_for(kChecksSettled)) << console.last_problem();
  ASSERT_TRUE(console.settle()) << console.last_problem();
  EXPECT_TRUE(screen.screenshot(artifact("self-check-green.png")));
  for (const auto& [id, row] : check_rows(console)) {
    SCOPED_TRACE(id);
    EXPECT_EQ(row.status, "pass");
    EXPECT_EQ(row.word, "通过");
  }
  EXPECT_EQ(console.text_of("check-counter"), "6/6");
  EXPECT_EQ(console.evaluate("return document.querySelector('[data-testid=\"network-indicator\"]')"
                             ".dataset.network;"),
            "online");
  EXPECT_EQ(
      console.evaluate("return document.querySelector('[data-testid=\"enter-system\"]').disabled;"),
      false);
  EXPECT_TRUE(web_view_requests(station).empty()) << "the web view went to the web app too early";

  ASSERT_TRUE(console.tap("enter-system")) << console.last_problem();
  ASSERT_TRUE(console.wait_for("location.href === '" + station.web_app_url() +
                               "' && document.readyState === 'complete'"))
      << console.last_problem();
  ASSERT_TRUE(console.settle()) << console.last_problem();
  EXPECT_TRUE(screen.screenshot(artifact("web-app.png")));
  EXPECT_EQ(console.evaluate("return document.querySelector('h1').textContent;"),
            "Nimbra 远端 H5 演示");
  EXPECT_EQ(web_view_requests(station).size(), 1U);
  EXPECT_EQ(console.standard_error(), "");
}

// The web app cannot be reached at boot: the offline screen, its Wi-Fi placeholder and back,
// then "刷新" once the web app answers, which boots again into the self-check.
TEST(ConsoleScreens, OfflineAtBootThenRefreshOnceTheWebAppAnswers) {
  REQUIRE_E2E_TOOLS();
  struct Case {
    const char* name;
    std::vector<std::string> web_app_at_boot;  // none: nothing listens on its port
  };
  const Case cases[] = {
      {"refused", {}},
      {"answers-503", {"--status", "503"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XSession screen;
    ASSERT_TRUE(screen.ready()) << screen.problem();
    StationSimulators station;
    ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
    const int port = free_loopback_port();
    ASSERT_GT(port, 0);
    if (!c.web_app_at_boot.empty()) {
      ASSERT_TRUE(station.start_web_app(port, c.web_app_at_boot)) << station.problem();
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    ConsoleRun console(screen, ConsoleProgram::harness, {loopback_env_file(url), {}, {}});

    ASSERT_TRUE(console.wait_for(shown("network-offline-screen")))
        << console.last_problem() << console.standard_error();
    ASSERT_TRUE(console.settle()) << console.last_problem();
    EXPECT_TRUE(screen.screenshot(artifact("offline-" + std::string(c.name) + ".png")));
    EXPECT_EQ(console.evaluate("return " + shown("status-bar") + ";"), false);
    // The self-check never ran: the device service was not asked.
    EXPECT_TRUE(station.device_service_requests().empty());

    ASSERT_TRUE(console.tap("network-settings")) << console.last_problem();
    ASSERT_TRUE(console.wait_for(shown("wifi-settings-screen"))) << console.last_problem();
    ASSERT_TRUE(console.settle()) << console.last_problem();
    EXPECT_TRUE(screen.screenshot(artifact("wifi-" + std::string(c.name) + ".png")));
    ASSERT_TRUE(console.tap("wifi-back")) << console.last_problem();
    ASSERT_TRUE(console.wait_for(shown("network-offline-screen"))) << console.last_problem();

    ASSERT_TRUE(station.start_web_app(port)) << station.problem();
    ASSERT_TRUE(console.settle()) << console.last_problem();
    ASSERT_TRUE(console.tap("network-refresh")) << console.last_problem();
    ASSERT_TRUE(console.wait_for(kChecksSettled)) << console.last_problem();
    for (const auto& [id, row] : check_rows(console)) {
      SCOPED_TRACE(id);
      EXPECT_EQ(row.status, "pass");
    }
    EXPECT_FALSE(station.device_service_requests().empty());
    EXPECT_EQ(console.standard_error(), "");
  }
}

// What the device service answers (or that it does not) shows in the five rows it decides;
// only a fully passing station may go on.
TEST(ConsoleScreens, DeviceServiceAnswersShowInTheirRows) {
  REQUIRE_E2E_TOOLS();
  struct Case {
    const char* name;
    const char* scenario;  // "down": not started at all
    // The api row's message; empty: whatever the web view says about the transport failure.
    const char* api_message;
    std::vector<std::string> service_options = {};
  };
  const Case cases[] = {
      {"down", "down", ""},
      {"503-with-detail", "unavailable-503", "扫描服务正在初始化设备，请稍后重试"},
      {"500-html-page", "error-500-html", "HTTP 500"},
      {"204-no-body", "no-content-204", ""},
      // A service that does not allow the page's origin: the web view keeps its reply, the
      // detail of its 503 included, from the page and says only this.
      {"503-origin-not-allowed",
       "unavailable-503",
       "Load failed",
       {"--allow-origin", "http://elsewhere.example"}},
  };
  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StationSimulators station;
    if (std::string(c.scenario) != "down") {
      ASSERT_TRUE(station.start_device_service(c.scenario, c.service_options)) << station.problem();
    } else {
      ASSERT_TRUE(wait_for_free_port(kDeviceServicePort))
          << "another program listens on the device service's port 8080";
    }
    ASSERT_TRUE(station.start_web_app()) << station.problem();
    ConsoleRun console(screen, ConsoleProgram::harness,
                       {loopback_env_file(station.web_app_url()), {}, {}});

    ASSERT_TRUE(console.wait_for(kChecksSettled))
        << console.last_problem() << console.standard_error();
    ASSERT_TRUE(console.settle()) << console.last_problem();
    EXPECT_TRUE(screen.screenshot(artifact("self-check-api-" + std::string(c.name) + ".png")));
    auto rows = check_rows(console);
    EXPECT_EQ(rows["api"].status, "fail");
    EXPECT_EQ(rows["api"].word, "异常");
    if (*c.api_message != '\0') {
      EXPECT_EQ(rows["api"].message, c.api_message);
    } else {
      EXPECT_FALSE(rows["api"].message.empty());
    }
    for (const auto& [id, text] : kApiFixedTexts) {
      SCOPED_TRACE(id);
      EXPECT_EQ(rows[id].status, "fail");
      EXPECT_EQ(rows[id].message, text);
    }
    EXPECT_EQ(rows["touch"].status, "pass");
    EXPECT_EQ(console.evaluate(
                  "return document.querySelector('[data-testid=\"enter-system\"]').disabled;"),
              true);
    EXPECT_EQ(console.text_of("check-counter"), "6/6");
    EXPECT_EQ(console.standard_error(), "");
  }
}

// A device the service reports as failing: its row shows the service's own words, the other
// rows pass, and "下一步" does nothing when tapped.
TEST(ConsoleScreens, AFailingDeviceKeepsTheStationFromGoingOn) {
  REQUIRE_E2E_TOOLS();
  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  StationSimulators station;
  ASSERT_TRUE(station.start_device_service("camera-fail")) << station.problem();
  ASSERT_TRUE(station.start_web_app()) << station.problem();
  ConsoleRun console(screen, ConsoleProgram::harness,
                     {loopback_env_file(station.web_app_url()), {}, {}});

  ASSERT_TRUE(console.wait_for(kChecksSettled))
      << console.last_problem() << console.standard_error();
  ASSERT_TRUE(console.settle()) << console.last_problem();
  EXPECT_TRUE(screen.screenshot(artifact("self-check-camera-fail.png")));
  auto rows = check_rows(console);
  EXPECT_EQ(rows["camera"].status, "fail");
  EXPECT_EQ(rows["camera"].message, "未检测到 Orbbec 深度相机，请检查 USB 连接");
  for (const char* id : {"api", "turntable", "logDirectory", "dataDirectory", "touch"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(rows[id].status, "pass");
  }
  ASSERT_TRUE(console.tap("enter-system")) << console.last_problem();
  // A navigation would have reached the web app by the time a recheck has run once more.
  ASSERT_TRUE(console.tap("recheck")) << console.last_problem();
  ASSERT_TRUE(console.wait_for(kChecksSettled)) << console.last_problem();
  EXPECT_TRUE(web_view_requests(station).empty());
  EXPECT_TRUE(console.evaluate("return location.protocol;") == "nimbra:");
  EXPECT_EQ(console.standard_error(), "");
}

// A station that requires a touchscreen and has none (a udevadm that knows no touchscreen is
// first on PATH): the touch row fails with its text and the station is not ready.
TEST(ConsoleScreens, TouchRequiredWithoutATouchscreenIsNotReady) {
  REQUIRE_E2E_TOOLS();
  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  StationSimulators station;
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  ASSERT_TRUE(station.start_web_app()) << station.problem();
  const auto tools = station.directory() / "bin";
  std::filesystem::create_directories(tools);
  {
    std::ofstream udevadm(tools / "udevadm");
    udevadm << "#!/bin/sh\nprintf 'ID_INPUT=1\\nID_INPUT_KEYBOARD=1\\n'\n";
  }
  std::filesystem::permissions(tools / "udevadm", std::filesystem::perms::owner_all);
  auto env_file = loopback_env_file(station.web_app_url());
  env_file.push_back("NIMBRA_DEVICE_CONSOLE_TOUCH_REQUIRED=true");
  const char* path = std::getenv("PATH");
  ConsoleRun console(
      screen, ConsoleProgram::harness,
      {env_file, {{"PATH", tools.string() + ":" + (path != nullptr ? path : "")}}, {}});

  ASSERT_TRUE(console.wait_for(kChecksSettled))
      << console.last_problem() << console.standard_error();
  ASSERT_TRUE(console.settle()) << console.last_problem();
  EXPECT_TRUE(screen.screenshot(artifact("self-check-touch-missing.png")));
  auto rows = check_rows(console);
  EXPECT_EQ(rows["touch"].status, "fail");
  EXPECT_EQ(rows["touch"].message, "未识别到触摸屏，请检查 USB 数据线和供电");
  for (const char* id : {"api", "turntable", "camera", "logDirectory", "dataDirectory"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(rows[id].status, "pass");
  }
  EXPECT_EQ(
      console.evaluate("return document.querySelector('[data-testid=\"enter-system\"]').disabled;"),
      true);
  EXPECT_EQ(console.standard_error(), "");
}

// A configuration the console cannot use stops at the boot failure with the settings error,
// whatever the retry, and the window cannot be navigated away from the console page.
TEST(ConsoleScreens, ConfigurationProblemsStopAtTheBootFailure) {
  REQUIRE_E2E_TOOLS();
  struct Case {
    const char* name;
    std::vector<std::string> env_file;
    const char* detail;  // a detail ending with the file's text for "could not read"
  };
  const Case cases[] = {
      {"no-configuration", {}, "NIMBRA_WEB_APP_URL is not configured"},
      {"allowance-not-a-boolean",
       {"NIMBRA_WEB_APP_URL=http://127.0.0.1:5173/",
        "NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP=maybe"},
       "NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP must be true or false"},
      {"plain-http-to-the-internet",
       {"NIMBRA_WEB_APP_URL=http://example.com/", "NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP=true"},
       "remote H5 URL must use HTTPS"},
      {"credentials-in-the-url",
       {"NIMBRA_WEB_APP_URL=https://operator:secret@example.com/"},
       "remote H5 URL must not contain credentials"},
      {"markup-as-url",
       {"NIMBRA_WEB_APP_URL=<img src=x onerror=alert(1)>"},
       "remote H5 URL is invalid"},
      {"env-file-not-utf8",
       {"NIMBRA_WEB_APP_URL=https://example.com/\xff\xfe"},
       "file is not valid UTF-8 text"},
      // Never the public roots alone in silence: the probe would pass a public web app, and
      // the operator would not learn why the private one fails.
      {"web-app-ca-file-missing",
       {"NIMBRA_WEB_APP_URL=https://example.com/",
        "NIMBRA_DEVICE_CONSOLE_WEB_APP_CA_FILE=/nonexistent/web-app-ca.pem"},
       "NIMBRA_DEVICE_CONSOLE_WEB_APP_CA_FILE: could not read /nonexistent/web-app-ca.pem: No "
       "such file or directory"},
  };
  // One screen and one station for all cases: a misconfigured console must not reach either.
  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  StationSimulators station;
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  ASSERT_TRUE(station.start_web_app()) << station.problem();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleRun console(screen, ConsoleProgram::harness, {c.env_file, {}, {}});

    ASSERT_TRUE(console.wait_for(shown("boot-retry")))
        << console.last_problem() << console.standard_error();
    EXPECT_EQ(console.text_of("boot-message"), "网络配置异常");
    const auto detail = console.text_of("boot-detail").value_or("");
    EXPECT_TRUE(detail.ends_with(c.detail)) << detail;
    EXPECT_EQ(
        console.evaluate("return document.querySelector('[data-testid=\"network-indicator\"]')"
                         ".dataset.network;"),
        "offline");
    EXPECT_TRUE(station.device_service_requests().empty());
    EXPECT_TRUE(station.web_app_requests().empty());
    EXPECT_EQ(console.standard_error(), "");
    if (std::string(c.name) != "no-configuration") continue;

    ASSERT_TRUE(console.settle()) << console.last_problem();
    EXPECT_TRUE(screen.screenshot(artifact("boot-failure.png")));
    // The same outcome after a retry: settings are read once, at start-up.
    ASSERT_TRUE(console.tap("boot-retry")) << console.last_problem();
    ASSERT_TRUE(console.wait_for(shown("boot-retry"))) << console.last_problem();
    EXPECT_EQ(console.text_of("boot-detail"), c.detail);
    // Going elsewhere is refused: the web app never sees the web view.
    static_cast<void>(console.evaluate("location.href = '" + station.web_app_url() + "';"));
    static_cast<void>(console.evaluate("window.open('" + station.web_app_url() + "', '_top');"));
    ASSERT_TRUE(console.tap("boot-retry")) << console.last_problem();
    ASSERT_TRUE(console.wait_for(shown("boot-retry"))) << console.last_problem();
    EXPECT_EQ(console.evaluate("return location.protocol;"), "nimbra:");
    EXPECT_TRUE(station.web_app_requests().empty());
    EXPECT_EQ(console.standard_error(), "");
  }
}

}  // namespace
}  // namespace nimbra::e2e
