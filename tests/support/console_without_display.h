// The console program run to its end with no display of any kind, for its one-shot checks
// (`--check-settings`, `--check-web-app`): a check that opened a window would fail here.
// Header-only: the program's path comes from the test program's own NIMBRA_BINARY_DIR.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/hang_bound.h"

namespace nimbra::testing {

struct ConsoleAnswer {
  std::optional<ProcessExit> exit;  // none: still running after the limit
  std::string out;
  std::string err;
};

// `environment` comes on top of the test's own, after the display variables are removed;
// `limit` only catches a hang.
inline ConsoleAnswer run_console_without_display(const std::vector<std::string>& arguments,
                                                 const Environment& environment,
                                                 std::chrono::milliseconds limit) {
  Environment env{
      {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"GDK_BACKEND", std::nullopt}};
  for (const auto& [name, value] : environment) env[name] = value;
  std::vector<std::string> argv{std::string(NIMBRA_BINARY_DIR) + "/nimbra-device-console"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildProcess program(argv, {.environment = env});
  ConsoleAnswer answer;
  answer.exit = program.wait(hang_bound(limit));
  answer.out = program.standard_output();
  answer.err = program.standard_error();
  return answer;
}

}  // namespace nimbra::testing
