#include "window_guard/window_guard.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "shell/standard_error.h"

namespace nimbra::window_guard {
namespace {

// The setup step runs spawn_window_guard; a failure there ends start-up like its other fatal
// failures do.
constexpr int SPAWN_FAILURE_STATUS = 101;

// The pace, shared by the guard thread, the checks it posts and the window's reports of
// changes (both on the UI thread).
struct Pacing {
  Pacing(bool changes_reported, GuardIntervals intervals)
      : pace(GuardPace::Clock::now(), changes_reported, intervals) {}

  // Applies `step` to the pace and wakes the guard thread only when the next check came
  // earlier: a later one it finds by itself when its wait ends.
  template <typename Step>
  void update(Step step) {
    const std::lock_guard lock{mutex};
    const auto due = pace.due();
    step(pace);
    if (pace.due() < due) due_changed.notify_one();
  }

  std::mutex mutex;
  std::condition_variable due_changed;
  GuardPace pace;
};

void guard_loop(shell::KioskWindowHandle window, std::shared_ptr<FullscreenAttempts> attempts,
                std::shared_ptr<const FatalExit> fatal, std::shared_ptr<Pacing> pacing) {
  // Named, so that a look at the process's threads tells its wakes from the others'.
  ::pthread_setname_np(::pthread_self(), "window guard");
  std::unique_lock lock{pacing->mutex};
  for (;;) {
    // The due time moves with every check's result and every reported change.
    for (auto due = pacing->pace.due(); GuardPace::Clock::now() < due;
         due = pacing->pace.due()) {
      pacing->due_changed.wait_until(lock, due);
    }
    pacing->pace.posted(GuardPace::Clock::now());
    lock.unlock();
    auto task = [window, attempts, fatal, pacing] {
      const bool settled = run_guard_check(*window, *attempts, *fatal);
      pacing->update([settled](GuardPace& pace) { pace.checked(settled); });
    };
    if (!window->run_on_ui_thread(std::move(task))) return;
    lock.lock();
  }
}

}  // namespace

// A fatal failure must end the process with exactly one line, even while GTK, WebKit and the
// guard thread are running. _exit skips atexit handlers and static destructors, which could
// otherwise run against objects still in use on other threads (or hang in them); stdio needs
// no flushing because the line goes straight to the descriptor.
void exit_process(const char* line, int status) noexcept {
  shell::write_error_line(line);
  ::_exit(status);
}

shell::WindowStatus initialize_window(shell::KioskWindow& window) {
  if (auto done = window.set_resizable(true); !done) return done;
  if (auto done = window.set_decorations(false); !done) return done;
  if (auto done = window.set_always_on_top(true); !done) return done;
  if (auto done = resize_to_current_monitor(window); !done) return done;
  if (auto done = window.set_fullscreen(true); !done) return done;
  // Shown only now, once it already covers the monitor.
  if (auto done = window.show(); !done) return done;
  return window.focus();
}

shell::WindowStatus resize_to_current_monitor(shell::KioskWindow& window) {
  auto current = window.current_monitor();
  if (!current) return tl::unexpected(current.error());
  // Asked even when the current monitor is known, so a broken display fails here too.
  auto primary = window.primary_monitor();
  if (!primary) return tl::unexpected(primary.error());
  const std::optional<shell::Monitor>& target = current->has_value() ? *current : *primary;
  if (!target) return tl::unexpected(shell::WindowError{MONITOR_MISSING});
  // Where the compositor places fullscreen windows itself, moves and resizes do nothing: the
  // fullscreen request that follows is what puts the window over the output it chooses.
  if (!window.platform().places_window) return {};
  // Moving first keeps the window manager from clamping the new size to the old position.
  if (auto done = window.set_position(target->position); !done) return done;
  return window.set_size(target->size);
}

namespace {

// Whether a window of `size` (at `position`, where the platform reports one) covers `monitor`.
// Where the program places the window, it must match the monitor exactly. Where the
// compositor does, it may have given the window more than the one output named (a window
// spread over several outputs), never less.
bool covers(const shell::WindowPlatform& platform, const shell::Monitor& monitor, shell::Size size,
            const std::optional<shell::Point>& position) {
  if (!platform.places_window) {
    return size.width >= monitor.size.width && size.height >= monitor.size.height;
  }
  return size == monitor.size && (!position || *position == monitor.position);
}

}  // namespace

shell::WindowResult<bool> enforce_window(shell::KioskWindow& window) {
  const shell::WindowPlatform platform = window.platform();
  // Cheap and idempotent, so repeated on every pass in case something turned them back.
  if (auto done = window.set_decorations(false); !done) return tl::unexpected(done.error());
  // Only where the state is reported: elsewhere the request would change nothing, every time.
  if (platform.reports_keep_above) {
    if (auto done = window.set_always_on_top(true); !done) return tl::unexpected(done.error());
  }

  auto monitor = window.current_monitor();
  if (!monitor) return tl::unexpected(monitor.error());
  bool matches = false;
  if (monitor->has_value()) {
    auto size = window.inner_size();
    if (!size) return tl::unexpected(size.error());
    std::optional<shell::Point> position;
    // A window of the right size can still be off to the side, with the desktop showing.
    if (platform.places_window && *size == (*monitor)->size) {
      auto reported = window.position();
      if (!reported) return tl::unexpected(reported.error());
      position = *reported;
    }
    matches = covers(platform, **monitor, *size, position);
  }
  auto fullscreen = window.is_fullscreen();
  if (!fullscreen) return tl::unexpected(fullscreen.error());

  auto resizable = window.is_resizable();
  if (!resizable) return tl::unexpected(resizable.error());
  if (matches && *fullscreen) {
    // Settled: lock the size so nothing short of the window manager can change it. Where the
    // compositor gives the size, no other client can change it, and a lock would only keep the
    // window from following the compositor to a new output size.
    if (platform.places_window && *resizable) {
      if (auto done = window.set_resizable(false); !done) return tl::unexpected(done.error());
    }
    return true;
  }
  // Out of kiosk form: a locked window could not take the monitor's size, so unlock first.
  if (!*resizable) {
    if (auto done = window.set_resizable(true); !done) return tl::unexpected(done.error());
  }
  if (auto done = resize_to_current_monitor(window); !done) return tl::unexpected(done.error());
  if (auto done = window.set_fullscreen(true); !done) return tl::unexpected(done.error());
  return false;
}

bool run_guard_check(shell::KioskWindow& window, FullscreenAttempts& attempts,
                     const FatalExit& fatal) {
  const auto settled = enforce_window(window);
  if (!settled) {
    const std::string line = FAILURE_PREFIX + settled.error().message + "\n";
    fatal(line.c_str(), GUARD_EXIT_STATUS);
    return false;
  }
  if (*settled) {
    attempts.count.store(0, std::memory_order_relaxed);
    return true;
  }
  const std::uint32_t failed = attempts.count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (failed >= attempts.limit) fatal(GIVE_UP_LINE, GUARD_EXIT_STATUS);
  return false;
}

void spawn_window_guard(shell::KioskWindowHandle window) {
  spawn_window_guard(std::move(window), exit_process);
}

void spawn_window_guard(shell::KioskWindowHandle window, FatalExit fatal,
                        GuardIntervals intervals) {
  auto attempts = std::make_shared<FullscreenAttempts>();
  auto shared_fatal = std::make_shared<const FatalExit>(std::move(fatal));
  auto pacing = std::make_shared<Pacing>(window->platform().reports_changes, intervals);
  window->watch_changes([pacing] { pacing->update([](GuardPace& pace) { pace.changed(); }); });
  try {
    std::thread(guard_loop, std::move(window), std::move(attempts), std::move(shared_fatal),
                std::move(pacing))
        .detach();
  } catch (const std::system_error& error) {
    const std::string line = std::string{"failed to spawn thread: "} + error.what() + "\n";
    exit_process(line.c_str(), SPAWN_FAILURE_STATUS);
  }
}

}  // namespace nimbra::window_guard
