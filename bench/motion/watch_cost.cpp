// What the console's CSS 3D watch costs a page: the watch's own script (kCss3dScript), run in a
// world of its own in a web view painted straight as the console's, with every callback it
// gets from the engine timed (its mutation observer, its timers, its event listeners, and the
// style they read). Prints the page's frames a second and the watch's milliseconds a second
// and a frame; asserts nothing.
//
//   motion_watch_cost URL [SECONDS]     (default 20; run under a display, bench/motion/run.sh)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/gtk/css3d_watch.h"

namespace {

constexpr const char* kWorld = "nimbra-css3d-cost";

// The watch's script with its engine entry points timed: the same source, in a scope where
// MutationObserver, setTimeout and the listeners it adds are wrapped.
std::string timed_watch() {
  return std::string(R"JS((() => {
const cost = window.nimbraWatchCost = { busyMs: 0, calls: 0, reports: 0 };
const timed = (f) => function (...args) {
  const t = performance.now();
  try { return f.apply(this, args); } finally { cost.busyMs += performance.now() - t; cost.calls += 1; }
};
const NativeObserver = window.MutationObserver;
const MutationObserver = class extends NativeObserver { constructor(cb) { super(timed(cb)); } };
const setTimeout = (f, ms) => window.setTimeout(timed(f), ms);
const add = EventTarget.prototype.addEventListener;
EventTarget.prototype.addEventListener = function (type, f, options) { return add.call(this, type, timed(f), options); };
const checkStart = performance.now();
)JS") + nimbra::shell::gtk::kCss3dScript +
         R"JS(
cost.busyMs += performance.now() - checkStart;
})();)JS";
}

struct Run {
  WebKitWebView* view = nullptr;
  int seconds = 20;
  bool loaded = false;
  std::string world_figures;
  std::string page_figures;
  GMainLoop* loop = nullptr;
};

void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  auto* target = static_cast<std::string*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) {
    char* text = jsc_value_to_string(value);
    *target = text;
    g_free(text);
    g_object_unref(value);
  } else {
    *target = std::string("error: ") + (error ? error->message : "?");
    g_clear_error(&error);
  }
}

gboolean on_done(gpointer data) {
  auto& run = *static_cast<Run*>(data);
  webkit_web_view_evaluate_javascript(run.view, "JSON.stringify(window.nimbraWatchCost)", -1,
                                      kWorld, nullptr, nullptr, on_evaluated, &run.world_figures);
  webkit_web_view_evaluate_javascript(
      run.view, "JSON.stringify({ raf: (window.motionFigures || {}).raf, now: performance.now() })",
      -1, nullptr, nullptr, nullptr, on_evaluated, &run.page_figures);
  g_timeout_add(
      500,
      [](gpointer d) -> gboolean {
        g_main_loop_quit(static_cast<Run*>(d)->loop);
        return G_SOURCE_REMOVE;
      },
      data);
  return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& run = *static_cast<Run*>(data);
  if (event != WEBKIT_LOAD_FINISHED || run.loaded) return;
  run.loaded = true;
  g_timeout_add_seconds(static_cast<guint>(run.seconds), on_done, &run);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL [SECONDS]\n", argv[0]);
    return 2;
  }
  gtk_init(nullptr, nullptr);
  Run run;
  if (argc > 2) run.seconds = std::max(1, std::atoi(argv[2]));
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  // The watch posts only when it finds CSS 3D; a 2D page never hears back.
  webkit_user_content_manager_register_script_message_handler_in_world(
      manager, nimbra::shell::gtk::kCss3dHandler, kWorld);
  const std::string script = timed_watch();
  WebKitUserScript* user_script = webkit_user_script_new_for_world(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);
  run.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings,
                                          "user-content-manager", manager, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1080, 1920);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(run.view));
  gtk_widget_show_all(window);
  g_signal_connect(run.view, "load-changed", G_CALLBACK(on_load_changed), &run);
  webkit_web_view_load_uri(run.view, argv[1]);
  run.loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(run.loop);
  std::printf("%s seconds=%d watch=%s page=%s\n", argv[1], run.seconds, run.world_figures.c_str(),
              run.page_figures.c_str());
  return run.world_figures.starts_with("{") ? 0 : 1;
}
