// A child process of a test: started with its own arguments and environment changes in a
// process group of its own, standard error kept in a file, standard input and output either
// on pipes (for a line protocol) or /dev/null and a file, waited for with a bound that only
// catches a hang, and its whole group stopped if still running when the holder goes (so the
// helpers it started, such as WebKit's processes, go with it).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nimbra::testing {

// Variables to set (a value) or to remove (none), on top of the test's own environment.
using Environment = std::map<std::string, std::optional<std::string>>;

struct ProcessExit {
  bool exited = false;  // false: killed by a signal
  int status = 0;       // exit status, or the signal number
  friend bool operator==(const ProcessExit&, const ProcessExit&) = default;
};

struct ChildOptions {
  Environment environment;
  bool piped_input = false;
  // Standard output on a pipe; otherwise into a file, like standard error.
  bool piped_output = false;
};

class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, ChildOptions options = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  [[nodiscard]] bool started() const noexcept { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  // Polls for the end; none when it is still running after `limit`.
  [[nodiscard]] std::optional<ProcessExit> wait(std::chrono::milliseconds limit);
  [[nodiscard]] bool running();
  // SIGTERM to the process group, then SIGKILL if the child does not end within a few
  // seconds; whatever is left of the group is killed as well.
  void stop();

  // One line to standard input; false when the pipe is gone.
  bool write_line(const std::string& line);
  // The next line of standard output, without its newline; none on end of file or when
  // nothing came within `limit`.
  [[nodiscard]] std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // Everything written so far; standard output is empty when it is on a pipe.
  [[nodiscard]] std::string standard_output() const;
  [[nodiscard]] std::string standard_error() const;

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
  std::optional<ProcessExit> exit_;
  bool group_stopped_ = false;
  std::filesystem::path out_file_, err_file_;
};

// Runs `argv` to its end and returns its exit status (-1 when killed or hung), standard
// output and error.
struct ToolResult {
  int status = -1;
  std::string out;
  std::string err;  // its standard error
};
[[nodiscard]] ToolResult run_tool(std::vector<std::string> argv,
                                  const Environment& environment = {},
                                  std::chrono::milliseconds limit = std::chrono::seconds(15));

// Runs `argv` to its end (bounded by `limit`) and tells whether it exited with 0.
[[nodiscard]] bool run_quietly(std::vector<std::string> argv,
                               std::chrono::milliseconds limit = std::chrono::seconds(5));

// The first of `tools` that is not an executable on PATH: what a session cannot start without.
[[nodiscard]] std::optional<std::string> first_missing_tool(const std::vector<std::string>& tools);

// The prefix that runs a command as nobody when the test is root, for servers that refuse root
// or that a station runs as a user of its own; `folder` (their runtime or log folder) becomes
// nobody's. Empty when the test is not root; none when nobody cannot have the folder.
[[nodiscard]] std::optional<std::vector<std::string>> as_nobody(
    const std::filesystem::path& folder);

// Polls `done` until it holds; false when `limit` passed first (a bound that only catches a
// hang, never a timing assertion).
bool poll_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace nimbra::testing
