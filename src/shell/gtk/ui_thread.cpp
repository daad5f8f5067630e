#include "shell/gtk/ui_thread.h"

#include <glib.h>

#include <atomic>
#include <memory>
#include <utility>

namespace nimbra::shell::gtk {
namespace {

std::atomic<bool> loop_ended{false};

gboolean on_posted_task(gpointer data) {
  // Once the loop is ending (its last window is gone), queued work is dropped: a guard check
  // of the destroyed window would otherwise turn an orderly close into a failure.
  if (loop_ended.load(std::memory_order_acquire)) return G_SOURCE_REMOVE;
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_posted_task(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

bool post_to_ui_thread(std::function<void()> task) {
  if (!task || loop_ended.load(std::memory_order_acquire)) return false;
  // An idle source rather than g_main_context_invoke: invoke runs the task right away in the
  // calling thread whenever that thread can acquire the context (the UI thread itself, or any
  // thread while the loop is not iterating), and the guard thread must never touch the window.
  auto owned = std::make_unique<std::function<void()>>(std::move(task));
  g_idle_add_full(G_PRIORITY_DEFAULT, on_posted_task, owned.release(), free_posted_task);
  return true;
}

void mark_ui_loop_ended() noexcept {
  loop_ended.store(true, std::memory_order_release);
}

bool ui_loop_ended() noexcept {
  return loop_ended.load(std::memory_order_acquire);
}

}  // namespace nimbra::shell::gtk
