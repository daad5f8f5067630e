/*
 * Turns WebKit's signals about a web view into calls on a PageWatcher, and carries orders back to
 * the view. The signal handlers find the watcher through their user data, translate WebKit's
 * reasons and errors into the shell's own enums and pass them on at once. A mark kept on the view
 * links the failure handlers to the load handler, so that the end of a failed load is not told as
 * a loaded page. Orders go through an object that holds the view weakly and may outlive it.
 */
#include "shell/gtk/kiosk_page_watch.h"

#include <memory>
#include <utility>

namespace nimbra::shell::gtk {
namespace {

using SharedWatcher = std::shared_ptr<PageWatcher>;

PageWatcher& watcher_of(gpointer data) {
  return **static_cast<SharedWatcher*>(data);
}

WebProcessEnd end_of(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return WebProcessEnd::crashed;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return WebProcessEnd::exceeded_memory_limit;
    // Shares the default, so a reason this switch does not know is also told as
    // terminated_on_request.
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
    default:
      return WebProcessEnd::terminated_on_request;
  }
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  watcher_of(data).web_process_gone(end_of(reason));
}

void on_responsiveness(GObject* web_view, GParamSpec*, gpointer data) {
  watcher_of(data).responsiveness_changed(
      webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(web_view)));
}

// Only told: WebKit's own handler shows the dialog inside the view.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer data) {
  watcher_of(data).script_dialog_shown();
  return FALSE;
}

// A failed load still ends with WebKit's "finished", which comes after the failure's handler
// has already asked for the console page, so the view's address is the console page's by then.
// That "finished" belongs to the failed load: only a load started after the failure can bring
// the console page back.
constexpr const char* kFailedLoadFinishing = "nimbra-failed-load-finishing";

// Clearing stores 0, which is a null pointer, so a view never marked and one whose mark was
// cleared read the same.
void mark_failed_load(WebKitWebView* web_view, bool finishing) {
  g_object_set_data(G_OBJECT(web_view), kFailedLoadFinishing, GINT_TO_POINTER(finishing ? 1 : 0));
}

gboolean on_load_failed(WebKitWebView* web_view, WebKitLoadEvent, gchar* uri, GError* error,
                        gpointer data) {
  // Set before the watcher is told: if the watcher starts another load, that start clears the mark
  // and nothing here sets it again.
  mark_failed_load(web_view, true);
  return watcher_of(data).main_frame_load_failed(uri != nullptr ? uri : "",
                                                 classify_load_failure(error));
}

gboolean on_load_failed_with_tls_errors(WebKitWebView* web_view, gchar* uri, GTlsCertificate*,
                                        GTlsCertificateFlags, gpointer data) {
  mark_failed_load(web_view, true);
  // The watcher's answer is dropped because TRUE has to be returned whatever it says.
  static_cast<void>(
      watcher_of(data).main_frame_load_failed(uri != nullptr ? uri : "", LoadFailure::unreachable));
  return TRUE;
}

void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data) {
  // Load A fails and sets the mark, so A's "finished" stops two lines below; load B's start clears
  // it, so B's "finished" is told.
  if (event == WEBKIT_LOAD_STARTED) mark_failed_load(web_view, false);
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (g_object_get_data(G_OBJECT(web_view), kFailedLoadFinishing) != nullptr) return;
  const gchar* uri = webkit_web_view_get_uri(web_view);
  watcher_of(data).main_frame_loaded(uri != nullptr ? uri : "");
}

void free_watcher(gpointer data, GClosure*) {
  // Drops one connection's reference; the watcher itself goes with the last one.
  delete static_cast<SharedWatcher*>(data);
}

class GtkPageControl final : public PageControl {
 public:
  GtkPageControl(WebKitWebView* web_view, std::string start_uri)
      : start_uri_(std::move(start_uri)) {
    // GLib records the address of the GWeakRef, so the object must stay where it was built; hence
    // no copying.
    g_weak_ref_init(&web_view_, web_view);
  }
  ~GtkPageControl() override { g_weak_ref_clear(&web_view_); }
  GtkPageControl(const GtkPageControl&) = delete;
  GtkPageControl& operator=(const GtkPageControl&) = delete;

  void load_start_page() override {
    // g_weak_ref_get gives a strong reference, or null once the view is gone, so each successful
    // get needs its own unref.
    if (auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&web_view_))) {
      webkit_web_view_load_uri(view, start_uri_.c_str());
      g_object_unref(view);
    }
  }

  void terminate_web_process() override {
    if (auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&web_view_))) {
      webkit_web_view_terminate_web_process(view);
      g_object_unref(view);
    }
  }

  // Whether "copy" could run: a round trip to the web process that touches no page script and
  // gives the page no user activation.
  void ask_web_process(std::function<void()> answered) override {
    using Answered = std::function<void()>;
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&web_view_));
    if (view == nullptr) {
      // Without a view the answer comes before this call returns, so callers must be ready for
      // that.
      answered();
      return;
    }
    webkit_web_view_can_execute_editing_command(
        view, WEBKIT_EDITING_COMMAND_COPY, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          const std::unique_ptr<Answered> answered(static_cast<Answered*>(data));
          // Result and error are both ignored: that the request completed is the answer.
          static_cast<void>(webkit_web_view_can_execute_editing_command_finish(
              WEBKIT_WEB_VIEW(source), result, nullptr));
          (*answered)();
        },
        new Answered(std::move(answered)));
    g_object_unref(view);
  }

  void after(std::chrono::milliseconds delay, std::function<void()> task) override {
    using Task = std::function<void()>;
    // Runs once on the main loop and cannot be cancelled. The task may run after this control is
    // destroyed, so it must keep alive whatever it uses. The delay must not be negative, as it
    // becomes an unsigned count.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) {
          (*static_cast<Task*>(data))();
          return G_SOURCE_REMOVE;
        },
        new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
  }

 private:
  GWeakRef web_view_;
  std::string start_uri_;
};

}  // namespace

LoadFailure classify_load_failure(const GError* error) {
  if (error == nullptr) return LoadFailure::unreachable;
  // The whole policy domain counts as refused, whatever the error's code.
  if (error->domain == WEBKIT_POLICY_ERROR) return LoadFailure::refused;
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    return LoadFailure::cancelled;
  }
  // Refused connections, name lookups, time-outs, TLS: WebKit passes the network layer's own
  // errors through, so anything else is the site not being there.
  return LoadFailure::unreachable;
}

void watch_kiosk_page(WebKitWebView* web_view, std::shared_ptr<PageWatcher> watcher) {
  if (!watcher) return;
  struct Signal {
    const char* name;
    GCallback callback;
  };
  const Signal signals[] = {
      {"web-process-terminated", G_CALLBACK(on_web_process_terminated)},
      {"notify::is-web-process-responsive", G_CALLBACK(on_responsiveness)},
      {"script-dialog", G_CALLBACK(on_script_dialog)},
      {"load-failed", G_CALLBACK(on_load_failed)},
      {"load-failed-with-tls-errors", G_CALLBACK(on_load_failed_with_tls_errors)},
      {"load-changed", G_CALLBACK(on_load_changed)},
  };
  for (const auto& signal : signals) {
    // Each connection owns its own heap copy of the shared pointer, freed by free_watcher when the
    // connection ends. Handlers run in the order they were connected: on a view from
    // make_kiosk_web_view, that function's own "load-failed" handler comes first and stops
    // policy-interrupted loads and WebKit's cancelled ones, so those do not reach this watcher.
    g_signal_connect_data(web_view, signal.name, signal.callback, new SharedWatcher(watcher),
                          free_watcher, GConnectFlags{});
  }
}

std::shared_ptr<PageControl> make_page_control(WebKitWebView* web_view, std::string start_uri) {
  return std::make_shared<GtkPageControl>(web_view, std::move(start_uri));
}

}  // namespace nimbra::shell::gtk
