// The start-up sequence: settings, HTTP client, shared state, shell assembly, application
// definition, and the event loop that the process ends from.
#pragma once

#include <functional>
#include <string>
#include <tl/expected.hpp>

#include "shell/app_handle.h"
#include "shell/definition.h"

namespace nimbra::lib {

inline constexpr int kStartupFailureStatus = 101;

// Seams for tests; the program itself runs with the defaults.
struct RunOptions {
  // Replaces build_application_definition (still run on the construction thread).
  std::function<tl::expected<shell::AppDefinition, std::string>()> application_definition;
  // Queued on the UI thread right after a successful setup step, with the kiosk web view.
  std::function<void(shell::ShellWebView& web_view)> after_setup;
};

// Runs the whole start-up and then the event loop; returns the exit status: 0 when the kiosk
// window was closed, 101 after a fatal start-up failure (its one line is on standard error).
// Nothing is torn down afterwards.
[[nodiscard]] int run(const RunOptions& options);

// The program: run() with the defaults, then the process ends at once with its status.
[[noreturn]] void run();

}  // namespace nimbra::lib
