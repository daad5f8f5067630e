// One whole run of the program with the fixture pages, pointed at a web app on loopback.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "fixture_app.h"
#include "lib/startup.h"
#include "shell/gtk/shell_objects.h"
#include "support/env_sandbox.h"

namespace nimbra::testing {

// Insecure HTTP allowed (the web app is plain HTTP on loopback), touch not required, an empty
// env file. `checks` gets the view once the window is set up; the window is closed after it
// in any case, so a failed check ends the run instead of leaving the loop waiting, and the
// run must end with status 0.
inline void run_fixture_kiosk(const std::string& web_app_url,
                              const std::function<void(WebKitWebView*)>& checks) {
  test::TempDirectory home;
  test::ScopedEnvironment env;
  env.set("NIMBRA_WEB_APP_URL", web_app_url);
  env.set("NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP", "true");
  env.unset("NIMBRA_DEVICE_CONSOLE_TOUCH_REQUIRED");
  env.set("NIMBRA_DEVICE_CONSOLE_ENV_FILE", home.write("device-console.env", "").string());

  bool checked = false;
  lib::RunOptions options;
  options.application_definition = fixture_definition;
  options.after_setup = [&](shell::ShellWebView& web_view) {
    WebKitWebView* view = web_view.native();
    checks(view);
    checked = !::testing::Test::HasFatalFailure();
    gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))));
  };
  EXPECT_EQ(lib::run(options), 0);
  EXPECT_TRUE(checked);
}

}  // namespace nimbra::testing
