// Joining Wi-Fi by touch in the real kiosk window: NetworkManager as python3-dbusmock plays it
// on a private system bus, the page driven by taps and the password typed on the keyboard. A
// station that boots with no network lists what it sees, says a wrong password is wrong and
// keeps what was typed, joins a hidden network by name, and then boots again to a green
// self-check.
#include <gtest/gtest.h>

#include "e2e_checks.h"
#include "support/station_bus.h"

namespace nimbra::e2e {
namespace {

using namespace std::chrono_literals;

std::string status_outcome(ConsoleRun& console) {
  const auto outcome = console.evaluate(
      "const e = document.querySelector('[data-testid=\"wifi-status\"]'); "
      "return e ? e.dataset.outcome : null;");
  return outcome && outcome->is_string() ? outcome->get<std::string>() : "";
}

std::string value_is(const std::string& test_id, const std::string& value) {
  return "document.querySelector('[data-testid=\"" + test_id + "\"]')?.value === " +
         nlohmann::json(value).dump();
}

// What the page's fields hold, for a failure message.
std::string values(ConsoleRun& console) {
  return console.evaluate("return [...document.querySelectorAll('input')].map((e) => e.value);")
      .value_or(nullptr)
      .dump();
}

TEST(WifiJoin, ListWrongPasswordHiddenNetworkThenAGreenSelfCheck) {
  REQUIRE_E2E_TOOLS();
  testing::StationBus bus;
  ASSERT_TRUE(bus.ready()) << bus.problem();
  bus.add_wifi_device();
  bus.add_network("诊所", 82, "wpa-psk", "correct horse");
  bus.add_network("Lab-5G", 90, "wpa-psk", "hidden123", "join", true);

  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  StationSimulators station;
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  // The web app is out of reach until the station has joined.
  const int port = free_loopback_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  ConsoleRun console(screen, ConsoleProgram::harness,
                     {loopback_env_file(url), {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}}, {}, {}});
  ASSERT_TRUE(console.wait_for(shown("network-offline-screen")))
      << console.last_problem() << console.standard_error();

  // The list: the named network with its lock, the hidden one nowhere.
  ASSERT_TRUE(console.tap("network-settings")) << console.last_problem();
  ASSERT_TRUE(console.wait_for("document.querySelectorAll('[data-testid=\"wifi-network\"]').length === 1"))
      << console.last_problem();
  EXPECT_EQ(console.evaluate("return document.querySelector('[data-testid=\"wifi-network\"]').dataset.ssid;")
                .value_or(nullptr),
            "诊所");
  ASSERT_TRUE(console.settle()) << console.last_problem();
  EXPECT_TRUE(screen.screenshot(artifact("wifi-list.png")));

  // A wrong password: said as such, the field kept with what was typed.
  ASSERT_TRUE(console.tap_selector("[data-testid=\"wifi-network\"][data-ssid=\"诊所\"]"));
  ASSERT_TRUE(console.wait_for(shown("wifi-password"))) << console.last_problem();
  ASSERT_TRUE(console.tap("wifi-password")) << console.last_problem();
  ASSERT_TRUE(screen.type("wrong-key"));
  ASSERT_TRUE(console.wait_for(value_is("wifi-password", "wrong-key"))) << values(console);
  ASSERT_TRUE(console.tap("wifi-join")) << console.last_problem();
  ASSERT_TRUE(console.wait_for(
      "document.querySelector('[data-testid=\"wifi-status\"]')?.dataset.outcome === 'wrong_password'"))
      << status_outcome(console);
  EXPECT_EQ(console.text_of("wifi-status"), "密码错误，请重新输入。");
  EXPECT_EQ(console.evaluate("return document.querySelector('[data-testid=\"wifi-password\"]').value;")
                .value_or(nullptr),
            "wrong-key");
  ASSERT_TRUE(console.settle()) << console.last_problem();
  EXPECT_TRUE(screen.screenshot(artifact("wifi-wrong-password.png")));

  // The hidden network, by name, security and password; the web app is reachable from now on.
  ASSERT_TRUE(console.tap("wifi-cancel")) << console.last_problem();
  ASSERT_TRUE(console.wait_for(shown("wifi-hidden"))) << console.last_problem();
  ASSERT_TRUE(console.tap("wifi-hidden")) << console.last_problem();
  ASSERT_TRUE(console.wait_for(shown("wifi-hidden-ssid"))) << console.last_problem();
  ASSERT_TRUE(console.tap("wifi-hidden-ssid")) << console.last_problem();
  ASSERT_TRUE(screen.type("Lab-5G"));
  // Each field has all its keys before the next tap moves the focus.
  ASSERT_TRUE(console.wait_for(value_is("wifi-hidden-ssid", "Lab-5G"))) << values(console);
  ASSERT_TRUE(console.tap("wifi-password")) << console.last_problem();
  ASSERT_TRUE(screen.type("hidden123"));
  ASSERT_TRUE(console.wait_for(value_is("wifi-password", "hidden123"))) << values(console);
  ASSERT_TRUE(station.start_web_app(port)) << station.problem();
  ASSERT_TRUE(console.tap("wifi-join")) << console.last_problem();
  ASSERT_TRUE(console.wait_for(
      "document.querySelector('[data-testid=\"wifi-status\"]')?.dataset.outcome === 'connected'"))
      << status_outcome(console);

  // Back through the boot sequence, which reaches the web app now, to a green self-check.
  ASSERT_TRUE(console.wait_for(kChecksSettled, 60s))
      << console.last_problem() << " on " << console.evaluate("return document.body.innerText;")->dump();
  for (const auto& [id, row] : check_rows(console)) {
    SCOPED_TRACE(id);
    EXPECT_EQ(row.status, "pass");
  }
  const NextButton next = next_button(screen);
  std::string colour;
  EXPECT_TRUE(poll_until([&] { return painted_ready(colour = screen.pixel(next.paint.x, next.paint.y)); }))
      << "下一步 is " << colour;
  EXPECT_TRUE(screen.screenshot(artifact("wifi-joined-self-check.png")));
  // The password reached NetworkManager only: nothing of it on the console's standard error.
  EXPECT_EQ(console.standard_error(), "");
  const auto saved = bus.saved_connections();
  EXPECT_EQ(saved, std::vector<std::string>{"Lab-5G"}) << "the wrong password's connection was kept";
}

}  // namespace
}  // namespace nimbra::e2e
