// One run of the console on a test's X screen: the real program, or the harness program that
// links the same start-up code and answers page script over its standard input and output,
// so a test reads the page's DOM as well as what a user and the peers see.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/x_session.h"

namespace nimbra::e2e {

using testing::ChildProcess;
using testing::Environment;
using testing::ProcessExit;
using testing::XSession;

enum class ConsoleProgram { kiosk, harness };

struct ConsoleSettings {
  // The lines of the env file the console is pointed at (NIMBRA_DEVICE_CONSOLE_ENV_FILE);
  // the NIMBRA_ settings of the test's own environment are removed.
  std::vector<std::string> env_file;
  // Further changes to the console's environment (PATH with a fake udevadm, ...). Unless they
  // name XDG_DATA_HOME, XDG_CACHE_HOME and XDG_STATE_HOME, the run keeps its website data and
  // its state in folders of its own, removed with it.
  Environment environment = {};
  std::vector<std::string> arguments = {};
  // A command the console is started through, which ends by running what follows it (a
  // private mount namespace for a station store of the test's own, ...); none: started as is.
  std::vector<std::string> launcher = {};
};

// The env file of a console that talks to `web_app_url` on loopback over plain HTTP.
std::vector<std::string> loopback_env_file(const std::string& web_app_url);

class ConsoleRun {
 public:
  ConsoleRun(const XSession& screen, ConsoleProgram program, ConsoleSettings settings);
  ConsoleRun(const ConsoleRun&) = delete;
  ConsoleRun& operator=(const ConsoleRun&) = delete;
  ~ConsoleRun();

  // The kiosk window's X id once it shows; none when it never did (see standard_error()).
  [[nodiscard]] std::optional<std::string> window();

  // Harness only. Runs `body` as the body of an async function in the page and returns the
  // JSON text of its value; none on a script error (kept in last_problem()).
  [[nodiscard]] std::optional<nlohmann::json> evaluate(const std::string& body);
  // Polls until the page expression `condition` is true.
  [[nodiscard]] bool wait_for(const std::string& condition,
                              std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits until the page has painted its current state: no finite animation left running,
  // then two animation frames.
  [[nodiscard]] bool settle();
  // Taps the element with data-testid `test_id` with real X pointer input at its centre.
  [[nodiscard]] bool tap(const std::string& test_id);
  // Taps the first element `selector` (CSS) finds, the same way.
  [[nodiscard]] bool tap_selector(const std::string& selector);
  // The element's text, or none when it is absent.
  [[nodiscard]] std::optional<std::string> text_of(const std::string& test_id);

  [[nodiscard]] std::optional<ProcessExit> wait_exit(
      std::chrono::milliseconds limit = std::chrono::seconds(30));
  [[nodiscard]] std::string standard_error() const { return child_->standard_error(); }
  [[nodiscard]] const std::string& last_problem() const noexcept { return problem_; }
  [[nodiscard]] int pid() const noexcept { return child_->pid(); }
  // The env file the console reads at each start; a test may write it again.
  [[nodiscard]] const std::filesystem::path& env_file() const noexcept { return env_file_; }

 private:
  const XSession& screen_;
  std::filesystem::path env_file_;
  std::filesystem::path own_folders_;
  std::filesystem::path own_runtime_;
  std::unique_ptr<ChildProcess> child_;
  std::optional<std::string> window_;
  std::string problem_;
};

}  // namespace nimbra::e2e
