// Handing work to the UI thread (the thread running the default GLib main context) from any
// thread, without waiting for it to run.
#pragma once

#include <functional>

namespace nimbra::shell::gtk {

// Queues `task` on the default main context at default priority and returns at once, even
// when called on the UI thread itself (the task never runs inside this call). Any thread may
// call it. Returns false, and drops the task unrun, for an empty task or once
// mark_ui_loop_ended() has been called. A task queued but never run because the loop ended
// first is simply dropped with the process.
[[nodiscard]] bool post_to_ui_thread(std::function<void()> task);

// Called by the shell once its main loop has ended: later posts are refused instead of
// piling up in a context that nobody iterates any more.
void mark_ui_loop_ended() noexcept;

// Whether mark_ui_loop_ended() has been called.
[[nodiscard]] bool ui_loop_ended() noexcept;

}  // namespace nimbra::shell::gtk
