// Keeps the single kiosk window fullscreen over its whole monitor, for as long as it runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "shell/kiosk_window.h"

namespace nimbra::window_guard {

inline constexpr std::chrono::milliseconds GUARD_INTERVAL{250};
inline constexpr std::uint32_t FULLSCREEN_ATTEMPT_LIMIT = 20;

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

// One guard check, as the posted task runs it on the UI thread.
void run_guard_check(shell::KioskWindow& window, FullscreenAttempts& attempts,
                     const FatalExit& fatal);

// Starts the detached guard thread.
void spawn_window_guard(shell::KioskWindowHandle window);
// The same, ending the process through `fatal` instead of exit_process.
void spawn_window_guard(shell::KioskWindowHandle window, FatalExit fatal);

}  // namespace nimbra::window_guard
