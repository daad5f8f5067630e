// A child process of an end-to-end test: started with its own arguments and environment,
// standard error kept in a file, standard input and output optionally on pipes (for the
// console harness's line protocol), waited for with a bound that only catches a hang, and
// killed by its own pid if still running when the holder goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nimbra::e2e {

using Environment = std::map<std::string, std::optional<std::string>>;

struct ChildExit {
  bool exited = false;  // false: killed by a signal
  int status = 0;       // exit status, or the signal number
  friend bool operator==(const ChildExit&, const ChildExit&) = default;
};

struct ChildOptions {
  // Variables to set (a value) or to remove (none), on top of the test's own environment.
  Environment environment;
  bool piped_input = false;
  // Standard output on a pipe; otherwise into a file, like standard error.
  bool piped_output = false;
};

class PipedChild {
 public:
  PipedChild(std::vector<std::string> argv, ChildOptions options = {});
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  ~PipedChild();

  [[nodiscard]] bool started() const noexcept { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  [[nodiscard]] std::optional<ChildExit> wait(std::chrono::milliseconds limit);
  [[nodiscard]] bool running();
  // SIGTERM, then SIGKILL if it does not end within a few seconds.
  void stop();

  // One line to standard input; false when the pipe is gone.
  bool write_line(const std::string& line);
  // The next line of standard output, without its newline; none on end of file or when
  // nothing came within `limit`.
  [[nodiscard]] std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // The whole of standard output (when not piped) or standard error so far.
  [[nodiscard]] std::string output_file_text() const;
  [[nodiscard]] std::string standard_error() const;

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
  std::optional<ChildExit> exit_;
  std::filesystem::path out_file_, err_file_;
};

// Runs `argv` to its end and returns its exit status and standard output; none on a hang.
struct ToolResult {
  int status = -1;
  std::string out;
};
[[nodiscard]] ToolResult run_tool(std::vector<std::string> argv,
                                  const Environment& environment = {},
                                  std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace nimbra::e2e
