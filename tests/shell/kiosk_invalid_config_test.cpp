// The kiosk window in real WebKit with an invalid configuration: the embedded page still
// comes up, every command rejects with the same configuration error text, and the window
// cannot leave the embedded page, not even for the origin the broken settings name.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "fixture_app.h"
#include "lib/startup.h"
#include "runtime/config.h"
#include "shell/gtk/shell_objects.h"
#include "support/env_sandbox.h"
#include "support/webkit_driver.h"
#include "support/webkit_loopback_server.h"
#include "support/x_session.h"

namespace nimbra {
namespace {

using testing::run_script;

struct Setting {
  const char* name;
  std::optional<std::string> web_app_url;  // none: unset
  const char* allow_insecure_http;
};

std::string quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// One start-up per process (the event loop ends for good); ctest runs every case in a process
// of its own.
void run_with(const Setting& setting) {
  static bool session_ran = false;
  if (std::exchange(session_ran, true)) {
    GTEST_SKIP() << "one kiosk session per process: run this case on its own (ctest does)";
  }
  const auto& display = testing::ensure_display();
  if (!display.display) GTEST_SKIP() << display.problem;
  testing::LoopbackServer web_app;
  ASSERT_TRUE(web_app.started()) << web_app.problem();
  web_app.route("/", {200, "text/html", "<title>web app</title>", {}});

  test::TempDirectory dir;
  test::ScopedEnvironment env;
  if (setting.web_app_url) {
    env.set("NIMBRA_WEB_APP_URL", *setting.web_app_url + web_app.origin() + "/");
  } else {
    env.unset("NIMBRA_WEB_APP_URL");
  }
  env.set("NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP", setting.allow_insecure_http);
  env.set("NIMBRA_DEVICE_CONSOLE_ENV_FILE", dir.write("device-console.env", "").string());
  const auto outcome = runtime::load_device_console_config();
  ASSERT_TRUE(std::holds_alternative<runtime::ConfigError>(outcome)) << setting.name;
  const std::string error = std::get<runtime::ConfigError>(outcome).message;

  bool checked = false;
  lib::RunOptions options;
  options.application_definition = testing::fixture_definition;
  options.after_setup = [&](shell::ShellWebView& web_view) {
    WebKitWebView* view = web_view.native();
    ASSERT_TRUE(testing::wait_for_page(view, "nimbra://localhost/index.html"));
    for (const char* command :
         {"get_device_console_config", "probe_web_app", "probe_touchscreen"}) {
      const auto got =
          run_script(view, std::string("return await window.__NIMBRA_KIOSK__.invoke('") + command +
                               "', {}).then((v) => ({ ok: v }), (e) => ({ err: e }));");
      EXPECT_EQ(got.json, "{\"err\":" + quoted(error) + "}") << setting.name << ": " << command;
    }
    EXPECT_EQ(web_app.hits("/"), 0) << "no probe may run";

    testing::PolicyRecorder policy;
    const std::string target = web_app.origin() + "/";
    run_script(view, "location.href = " + quoted(target) + "; return 1;");
    EXPECT_TRUE(testing::wait_until(
        [&] { return policy.saw(WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION, target); }));
    EXPECT_TRUE(testing::wait_until([&] { return !webkit_web_view_is_loading(view); }));
    EXPECT_EQ(testing::current_uri(view), "nimbra://localhost/index.html") << setting.name;
    EXPECT_EQ(web_app.hits("/"), 0) << setting.name;

    // Other addresses of the asset scheme stay reachable.
    run_script(view, "location.href = 'nimbra://localhost/boot?retry=1'; return 1;");
    EXPECT_TRUE(testing::wait_for_page(view, "nimbra://localhost/boot?retry=1")) << setting.name;
    EXPECT_TRUE(testing::save_snapshot(view, std::filesystem::path(NIMBRA_SOURCE_DIR) /
                                                 "artifacts/shell/invalid_config_page.png"));
    checked = true;
    gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))));
  };
  EXPECT_EQ(lib::run(options), 0);
  EXPECT_TRUE(checked);
}

TEST(KioskInvalidConfiguration, MissingWebAppUrl) {
  run_with({"web app URL not configured", std::nullopt, "true"});
}

TEST(KioskInvalidConfiguration, InsecureHttpAllowanceNotABoolean) {
  // The URL itself would be fine; the allowance that must accompany it is not.
  run_with({"allowance \"perhaps\"", std::string(), "perhaps"});
}

}  // namespace
}  // namespace nimbra
