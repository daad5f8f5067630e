// Keeps the single kiosk window fullscreen over its whole monitor, for as long as it runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "shell/kiosk_window.h"

namespace nimbra::window_guard {

// Between checks while the window is out of kiosk form, being repaired, or where changes may
// go unreported: the time a repair may take.
inline constexpr std::chrono::milliseconds GUARD_INTERVAL{250};
// Between checks of a settled window where the window system reports every change: each report
// brings a check forward to at once, so this only bounds a change the reports might miss.
inline constexpr std::chrono::milliseconds SETTLED_INTERVAL{5000};
inline constexpr std::uint32_t FULLSCREEN_ATTEMPT_LIMIT = 20;

struct GuardIntervals {
  std::chrono::milliseconds unsettled = GUARD_INTERVAL;
  std::chrono::milliseconds settled = SETTLED_INTERVAL;
};

// When the guard checks next, decided from what it has seen; no clock or thread of its own.
// A settled window is checked at once when the window system reports a change, otherwise
// every SETTLED_INTERVAL where every change is reported, else every GUARD_INTERVAL. A window
// out of form is checked every GUARD_INTERVAL whatever is reported, so a repair's own stream
// of events neither hurries the 20 checks before the guard gives up nor piles checks up.
class GuardPace {
 public:
  using Clock = std::chrono::steady_clock;

  // Started at `start`, the window not yet known to be settled.
  GuardPace(Clock::time_point start, bool changes_reported, GuardIntervals intervals = {}) noexcept
      : last_posted_(start), intervals_(intervals), changes_reported_(changes_reported) {}

  // A check was handed to the UI thread at `at`; it sees every change reported before it.
  void posted(Clock::time_point at) noexcept {
    last_posted_ = at;
    pending_ = true;
    woken_ = false;
  }
  // What the check found.
  void checked(bool settled) noexcept {
    settled_ = settled;
    pending_ = false;
  }
  // The window system reported a change.
  void changed() noexcept { woken_ = true; }

  // When the next check is due (at once: the earliest time point).
  [[nodiscard]] Clock::time_point due() const noexcept {
    if (woken_ && settled_ && !pending_) return Clock::time_point::min();
    return last_posted_ +
           (settled_ && changes_reported_ ? intervals_.settled : intervals_.unsettled);
  }

 private:
  Clock::time_point last_posted_;
  GuardIntervals intervals_;
  bool changes_reported_;
  bool settled_ = false;
  bool pending_ = false;
  bool woken_ = false;
};

struct FullscreenAttempts {
  std::atomic<std::uint32_t> count{0};
  std::uint32_t limit = FULLSCREEN_ATTEMPT_LIMIT;
};

[[nodiscard]] shell::WindowStatus initialize_window(shell::KioskWindow& window);
[[nodiscard]] shell::WindowStatus resize_to_current_monitor(shell::KioskWindow& window);
// One check-and-repair pass: true when the window was found settled.
[[nodiscard]] shell::WindowResult<bool> enforce_window(shell::KioskWindow& window);

// The one exit status of the guard, and the start of its two lines on standard error.
inline constexpr int GUARD_EXIT_STATUS = 70;
inline constexpr const char* GIVE_UP_LINE =
    "kiosk window did not reach native fullscreen after 5000 ms\n";
inline constexpr const char* FAILURE_PREFIX = "failed to enforce native kiosk fullscreen: ";
inline constexpr const char* MONITOR_MISSING = "kiosk monitor is missing";

// What the guard does when it must end the process: write `line` to standard error and
// exit with `status`. Replaceable so the guard's decisions can be tested in-process.
// `line` ends with its line feed.
using FatalExit = std::function<void(const char* line, int status)>;

// The real FatalExit: one write(2) of `line` to standard error, then _exit(status).
[[noreturn]] void exit_process(const char* line, int status) noexcept;

// One guard check, as the posted task runs it on the UI thread: true when the window was found
// settled.
bool run_guard_check(shell::KioskWindow& window, FullscreenAttempts& attempts,
                     const FatalExit& fatal);

// Starts the detached guard thread, paced by GuardPace on the window's reports of changes
// (call on the UI thread: it registers for them).
void spawn_window_guard(shell::KioskWindowHandle window);
// The same, ending the process through `fatal` instead of exit_process, at `intervals`.
void spawn_window_guard(shell::KioskWindowHandle window, FatalExit fatal,
                        GuardIntervals intervals = {});

}  // namespace nimbra::window_guard
