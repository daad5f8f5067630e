// A child process for display tests: started with its own arguments and environment
// changes, its standard output and error kept, waited for with a bound that only catches a
// hang, and killed (by its own pid) if still running when the holder goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nimbra::testing {

struct ProcessExit {
  bool exited = false;  // false: killed by a signal
  int status = 0;       // exit status, or the signal number
};

class ChildProcess {
 public:
  // `environment`: variables to set (a value) or to remove (none), on top of ours.
  ChildProcess(std::vector<std::string> argv,
               std::map<std::string, std::optional<std::string>> environment = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  [[nodiscard]] bool started() const noexcept { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  // Polls for the end; none when it is still running after `limit`.
  [[nodiscard]] std::optional<ProcessExit> wait(std::chrono::milliseconds limit);
  [[nodiscard]] bool running();
  void kill_now();
  [[nodiscard]] std::string standard_output() const;
  [[nodiscard]] std::string standard_error() const;

 private:
  pid_t pid_ = -1;
  std::optional<ProcessExit> exit_;
  std::filesystem::path out_, err_;
};

// Runs `argv` to its end (bounded by `limit`) and tells whether it exited with 0.
[[nodiscard]] bool run_quietly(std::vector<std::string> argv,
                               std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace nimbra::testing
