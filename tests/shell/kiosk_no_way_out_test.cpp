// The remote web app in the real kiosk web view (WebKit under Xvfb + openbox) asks for what
// would open a native way out of the kiosk: a file chooser (tapped with real X input), a print
// dialog, and every kind of permission. None of them opens a window or is granted; the page's
// own alert, confirm and prompt still show (however long nobody answers them) and are answered
// with a real key.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixture_run.h"
#include "page_recovery/page_recovery.h"
#include "shell/gtk/shell_objects.h"
#include "support/child_process.h"
#include "support/webkit_driver.h"
#include "support/webkit_loopback_server.h"
#include "support/x_session.h"

namespace nimbra {
namespace {

using testing::LoopbackServer;
using testing::run_script;
using testing::SignalCounter;
using testing::wait_for_page;
using testing::wait_until;

constexpr const char* kWebAppPage = R"HTML(<!doctype html><html><head><title>web app</title>
<style>body { margin: 0 } #file { position: absolute; left: 100px; top: 100px; width: 300px;
height: 120px }</style></head>
<body><input id="file" type="file"><script>
window.fileEvents = [];
for (const type of ["change", "cancel"]) {
  document.getElementById("file").addEventListener(type, () => window.fileEvents.push(type));
}
</script></body></html>)HTML";

// Real X input at the centre of the element `selector`.
bool tap(WebKitWebView* view, const std::string& selector) {
  const auto point = run_script(
      view, "const r = document.querySelector('" + selector +
                "').getBoundingClientRect(); return [Math.round(window.screenX + r.left + "
                "r.width / 2), Math.round(window.screenY + r.top + r.height / 2)];");
  if (!point.json) return false;
  const std::string& text = *point.json;  // "[x,y]"
  const auto comma = text.find(',');
  if (comma == std::string::npos) return false;
  return testing::run_quietly({"xdotool", "mousemove", text.substr(1, comma - 1),
                               text.substr(comma + 1, text.size() - comma - 2), "click", "1"});
}

void check_file_chooser(WebKitWebView* view) {
  SCOPED_TRACE("file chooser");
  SignalCounter chooser(WEBKIT_TYPE_WEB_VIEW, "run-file-chooser");
  ASSERT_TRUE(tap(view, "#file"));
  ASSERT_TRUE(wait_until([&] { return chooser.count() == 1; })) << "the tap never asked";
  // GTK maps a dialog as it shows it, so one shown by WebKit's own handler would count here.
  EXPECT_EQ(testing::shown_windows(), 1) << testing::describe_shown_windows();
  EXPECT_TRUE(wait_until([&] {
    return run_script(view, "return window.fileEvents.join();").json == "\"cancel\"";
  })) << run_script(view, "return window.fileEvents.join();").json.value_or("");
  EXPECT_EQ(run_script(view, "return document.getElementById('file').files.length;").json, "0");
}

void check_print(WebKitWebView* view) {
  SCOPED_TRACE("print");
  SignalCounter print(WEBKIT_TYPE_WEB_VIEW, "print");
  EXPECT_EQ(run_script(view, "window.print(); return 1;").json, "1");
  ASSERT_TRUE(wait_until([&] { return print.count() == 1; }));
  EXPECT_EQ(testing::shown_windows(), 1) << testing::describe_shown_windows();
}

void check_permissions(WebKitWebView* view) {
  SCOPED_TRACE("permissions");
  struct Row {
    const char* name;
    const char* script;
    const char* expected;
    bool asks;  // reaches the web view as a permission request (WebKit answers some itself)
  };
  const Row rows[] = {
      {"location",
       "return await new Promise((resolve) => navigator.geolocation.getCurrentPosition("
       "() => resolve('granted'), (e) => resolve(e.code === e.PERMISSION_DENIED ? 'denied' : "
       "'error ' + e.code)));",
       "\"denied\"", true},
      {"notifications", "return await Notification.requestPermission();", "\"denied\"", false},
      // Xvfb has no camera: whether WebKit asks first or finds none, it must not be granted.
      {"camera and microphone",
       "if (!navigator.mediaDevices) return 'not granted';"
       "return await navigator.mediaDevices.getUserMedia({ video: true, audio: true })"
       ".then(() => 'granted', () => 'not granted');",
       "\"not granted\"", false},
  };
  for (const Row& row : rows) {
    SignalCounter asked(WEBKIT_TYPE_WEB_VIEW, "permission-request");
    const auto result = run_script(view, row.script);
    EXPECT_EQ(result.json.value_or("error: " + result.error), row.expected) << row.name;
    EXPECT_EQ(testing::shown_windows(), 1) << row.name << ": " << testing::describe_shown_windows();
    if (row.asks) {
      EXPECT_EQ(asked.count(), 1) << row.name;
    }
  }
}

void check_script_dialogs(WebKitWebView* view) {
  SCOPED_TRACE("alert, confirm, prompt");
  struct Row {
    const char* name;
    const char* call;
    const char* answer;  // what Return gives back
    bool left_open;      // nobody answers for longer than a hung page is given
  };
  const Row rows[] = {
      {"alert", "alert('提示') === undefined", "true", true},
      {"confirm", "confirm('继续吗？')", "true", false},
      {"prompt", "prompt('编号', 'A-17')", "\"A-17\"", false},
  };
  for (const Row& row : rows) {
    SignalCounter dialogs(WEBKIT_TYPE_WEB_VIEW, "script-dialog");
    SignalCounter ended(WEBKIT_TYPE_WEB_VIEW, "web-process-terminated");
    run_script(view, std::string("window.answer = 'waiting'; setTimeout(() => { window.answer = ") +
                         row.call + "; }, 0); return 1;");
    ASSERT_TRUE(wait_until([&] { return dialogs.count() == 1; })) << row.name;
    if (row.left_open) {
      // The web process answers nothing while the dialog waits, and that is no hang.
      EXPECT_FALSE(
          wait_until([&] { return ended.count() > 0; },
                     page_recovery::UNRESPONSIVE_LIMIT + 2 * page_recovery::QUESTION_INTERVAL))
          << row.name << ": the page was taken for hung";
    }
    ASSERT_TRUE(testing::run_quietly({"xdotool", "key", "Return"})) << row.name;
    EXPECT_TRUE(wait_until([&] {
      return run_script(view, "return window.answer;").json == row.answer;
    })) << row.name
        << ": " << run_script(view, "return window.answer;").json.value_or("");
  }
}

// Why the web process ended, each time it did: a row whose script answers "Unsupported result
// type" lost its page under it, and page recovery then shows the console page instead.
std::vector<WebKitWebProcessTerminationReason>* watch_web_process_ends(WebKitWebView* view) {
  auto* ends = new std::vector<WebKitWebProcessTerminationReason>();
  g_signal_connect_data(
      view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        static_cast<std::vector<WebKitWebProcessTerminationReason>*>(data)->push_back(reason);
      }),
      ends,
      [](gpointer data, GClosure*) {
        delete static_cast<std::vector<WebKitWebProcessTerminationReason>*>(data);
      },
      GConnectFlags{});
  return ends;
}

std::string reasons(const std::vector<WebKitWebProcessTerminationReason>& ends) {
  std::string text;
  for (const auto reason : ends) {
    text += reason == WEBKIT_WEB_PROCESS_CRASHED                 ? " crashed"
            : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? " over its memory limit"
            : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API     ? " ended by page recovery as hung"
                                                                 : " ended";
  }
  return text;
}

TEST(KioskNoWayOut, TheWebAppGetsNoNativeDialogAndNoPermission) {
  const auto& display = testing::ensure_display();
  if (!display.display) GTEST_SKIP() << display.problem;
  if (!testing::run_quietly({"xdotool", "version"})) GTEST_SKIP() << "xdotool is not installed";

  LoopbackServer web_app;
  ASSERT_TRUE(web_app.started()) << web_app.problem();
  web_app.route("/", {200, "text/html", kWebAppPage, {}});

  testing::run_fixture_kiosk(web_app.origin() + "/", [&](WebKitWebView* view) {
    const auto* ends = watch_web_process_ends(view);
    ASSERT_TRUE(wait_for_page(view, "nimbra://localhost/"));
    run_script(view, "location.href = '" + web_app.origin() + "/'; return 1;");
    ASSERT_TRUE(wait_for_page(view, web_app.origin() + "/")) << testing::current_uri(view);
    ASSERT_EQ(testing::shown_windows(), 1) << testing::describe_shown_windows();
    check_file_chooser(view);
    check_print(view);
    check_permissions(view);
    ASSERT_TRUE(ends->empty()) << "the web app's web process" << reasons(*ends);
    check_script_dialogs(view);
  });
}

}  // namespace
}  // namespace nimbra
