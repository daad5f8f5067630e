// What happens to the page of a kiosk web view beyond its navigations (its web process ends or
// stops answering, a load of the main frame fails), and what a watcher may do about it. No GTK
// types here: the GTK side reports the events and carries out the controls.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace nimbra::shell {

// Why the web process behind the page went away.
enum class WebProcessEnd { crashed, exceeded_memory_limit, terminated_on_request };

// Why a load of the main frame failed. HTTP error statuses are not failures: their pages are
// the site's own content.
enum class LoadFailure {
  unreachable,  // connection refused or reset, name lookup, time-out, TLS: the site is not there
  cancelled,    // stopped, or replaced by another navigation
  refused,      // the navigation hook or WebKit's own policy said no
};

// Told on the UI thread, in the order things happen.
class PageWatcher {
 public:
  virtual ~PageWatcher() = default;
  virtual void web_process_gone(WebProcessEnd why) = 0;
  // WebKit's own verdict: false once the web process has not answered for a while.
  virtual void responsiveness_changed(bool responsive) = 0;
  // The page shows alert, confirm, prompt or a leave-page question: its web process waits for
  // the operator's answer and answers nothing else until then.
  virtual void script_dialog_shown() = 0;
  // True when the watcher took care of it: the shell then shows no error page.
  [[nodiscard]] virtual bool main_frame_load_failed(std::string_view uri, LoadFailure why) = 0;
  // A load of the main frame has finished (after a failure too, with the failed address).
  virtual void main_frame_loaded(std::string_view uri) = 0;
};

// What a watcher may do to its web view. UI thread only; each does nothing once the web view
// is gone.
class PageControl {
 public:
  virtual ~PageControl() = default;
  // A fresh load of the window's start page, as at power-on (not a reload of what is shown).
  virtual void load_start_page() = 0;
  // Ends the web process; WebKit then reports it gone (terminated_on_request).
  virtual void terminate_web_process() = 0;
  // Asks the web process something that runs no page script and that it answers at once
  // unless it is stuck; `answered` runs on the UI thread when the answer comes, or when WebKit
  // gives up on it because the process is gone.
  virtual void ask_web_process(std::function<void()> answered) = 0;
  // Runs `task` on the UI thread after `delay`.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

}  // namespace nimbra::shell
