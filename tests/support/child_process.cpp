/*
 * Starts a program with fork and exec and follows it through pipes, temporary files and bounded
 * polling until it is reaped. When the constructor gives up early, pid_ stays at -1, which wait,
 * running and stop take as nothing to act on. The child is reaped in wait alone, which keeps the
 * result in exit_; running and stop go through it, so the status is collected once and can be
 * asked for again. The free functions further down run one-shot tools on top of the class or
 * prepare what such tools need.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/hang_bound.h"

extern char** environ;

namespace nimbra::testing {
namespace {

// mkstemp creates the file and replaces the X's in place, so the name is taken before the child's
// output is opened by path. The descriptor is not needed for that and is closed at once.
std::filesystem::path temp_file(const char* tag) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "nimbra-child-").string() + tag + "-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd >= 0) ::close(fd);
  return pattern;
}

// A file that cannot be opened gives an empty text, not an error.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits each inherited entry at its first equals sign, so A=b=c is the name A with the value b=c.
// The changes are applied afterwards and therefore win, and the map leaves one entry per name.
std::vector<std::string> merged_environment(const Environment& changes) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : merged) result.push_back(name + "=" + value);
  return result;
}

// The child's group when it has one, the child alone otherwise.
void signal_group(pid_t leader, int signal) {
  if (::kill(-leader, signal) != 0 && errno == ESRCH) ::kill(leader, signal);
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, ChildOptions options)
    : err_file_(temp_file("err")) {
  if (argv.empty()) return;
  // With a pipe out_file_ stays empty, which standard_output and the destructor read as no file.
  if (!options.piped_output) out_file_ = temp_file("out");
  // Everything the child needs is prepared before fork: only async-signal-safe calls after.
  std::vector<std::string> env_strings = merged_environment(options.environment);
  // These pointers lead into env_strings and argv, so neither may be changed before the exec. Both
  // lists end with a null pointer, as execvpe requires.
  std::vector<char*> env_pointers;
  for (auto& text : env_strings) env_pointers.push_back(text.data());
  env_pointers.push_back(nullptr);
  std::vector<char*> arg_pointers;
  for (auto& text : argv) arg_pointers.push_back(text.data());
  arg_pointers.push_back(nullptr);

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  // Close-on-exec keeps the pipe ends themselves out of the program; the copies dup2 makes on 0, 1
  // and 2 stay open. Otherwise the child would hold the writing end of its own input and never see
  // end of file there.
  if (options.piped_input && ::pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (options.piped_output && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    if (options.piped_input) {
      ::close(in_pipe[0]);
      ::close(in_pipe[1]);
    }
    return;
  }
  const int in_fd = options.piped_input ? in_pipe[0] : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out_fd = options.piped_output
                         ? out_pipe[1]
                         : ::open(out_file_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  const int err_fd = ::open(err_file_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);

  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(in_fd, STDIN_FILENO);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    ::execvpe(arg_pointers[0], arg_pointers.data(), env_pointers.data());
    ::_exit(127);
  }
  // Also from this side, so the group exists before anything signals it.
  if (pid_ > 0) ::setpgid(pid_, pid_);
  ::close(in_fd);
  ::close(out_fd);
  ::close(err_fd);
  // The child's ends were closed above, so a read from output_ can reach end of file once the last
  // writer outside has gone.
  if (options.piped_input) input_ = in_pipe[1];
  if (options.piped_output) output_ = out_pipe[0];
  // A child that died must not kill the test with SIGPIPE on the next write.
  if (options.piped_input) ::signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
  // Comes before the files are removed and the pipes closed, while the child may still be using
  // them.
  stop();
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
  std::error_code ignored;
  if (!out_file_.empty()) std::filesystem::remove(out_file_, ignored);
  std::filesystem::remove(err_file_, ignored);
}

std::optional<ProcessExit> ChildProcess::wait(std::chrono::milliseconds limit) {
  // A reaped child cannot be waited for again, so the kept result answers later calls.
  if (exit_ || pid_ <= 0) return exit_;
  const auto deadline = std::chrono::steady_clock::now() + hang_bound(limit);
  for (;;) {
    int status = 0;
    // The child is looked at before the clock, so even a limit that has already run out gets one
    // check.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // An exit with 3 becomes {true, 3}; a death by SIGKILL becomes {false, 9}.
      exit_ = WIFEXITED(status) ? ProcessExit{true, WEXITSTATUS(status)}
                                : ProcessExit{false, WTERMSIG(status)};
      return exit_;
    }
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ChildProcess::running() {
  return pid_ > 0 && !exit_ && !wait(std::chrono::milliseconds(0));
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  // This call also reaps a child that ended by itself. That fills exit_, and the last step can
  // then reach helpers left behind in the group.
  if (running()) {
    signal_group(pid_, SIGTERM);
    if (!wait(std::chrono::seconds(5))) {
      signal_group(pid_, SIGKILL);
      static_cast<void>(wait(std::chrono::seconds(10)));
    }
  }
  // Once only: later the group's number may belong to another process.
  if (exit_ && !group_stopped_) {
    group_stopped_ = true;
    ::kill(-pid_, SIGKILL);
  }
}

bool ChildProcess::write_line(const std::string& line) {
  if (input_ < 0) return false;
  const std::string text = line + "\n";
  std::size_t sent = 0;
  while (sent < text.size()) {
    // A pipe may take just part of the text; the loop goes on from what was sent.
    const ssize_t n = ::write(input_, text.data() + sent, text.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  if (output_ < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + hang_bound(limit);
  for (;;) {
    // Buffered text is served before the pipe is read again, as one read may bring several lines.
    // After "a\nb\nc" the first call returns a, the second b, and c waits in buffered_ for its
    // newline.
    if (const auto newline = buffered_.find('\n'); newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{output_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the time left is worked out
    // anew and ends the loop when used up.
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string ChildProcess::standard_output() const {
  return out_file_.empty() ? std::string() : slurp(out_file_);
}

std::string ChildProcess::standard_error() const {
  return slurp(err_file_);
}

ToolResult run_tool(std::vector<std::string> argv, const Environment& environment,
                    std::chrono::milliseconds limit) {
  ChildProcess child(std::move(argv), {.environment = environment});
  const auto exit = child.wait(limit);
  ToolResult result;
  // A program that could not be executed arrives here as 127, the status the forked child exits
  // with when execvpe returns.
  if (exit && exit->exited) result.status = exit->status;
  result.out = child.standard_output();
  result.err = child.standard_error();
  return result;
}

bool run_quietly(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  return run_tool(std::move(argv), {}, limit).status == 0;
}

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + hang_bound(limit);
  // The condition is asked before the clock, so it is tried at least once.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::optional<std::vector<std::string>> as_nobody(const std::filesystem::path& folder) {
  if (::geteuid() != 0) return std::vector<std::string>{};
  const passwd* nobody = ::getpwnam("nobody");
  // The change of owner covers the folder itself, not entries already in it.
  if (nobody == nullptr || ::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
    return std::nullopt;
  }
  // The closing "--" ends setpriv's own options, so the flags of the command appended after it are
  // left to that command.
  return std::vector<std::string>{"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                                  "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups",
                                  "--"};
}

std::optional<std::string> first_missing_tool(const std::vector<std::string>& tools) {
  const char* path = std::getenv("PATH");
  for (const auto& tool : tools) {
    // A new stream for each tool, since getline uses it up. Without a PATH there are no folders to
    // try, and the first tool is reported as missing.
    std::istringstream dirs{path != nullptr ? path : ""};
    bool found = false;
    for (std::string dir; !found && std::getline(dirs, dir, ':');) {
      found = ::access((std::filesystem::path{dir} / tool).c_str(), X_OK) == 0;
    }
    if (!found) return tool;
  }
  return std::nullopt;
}

}  // namespace nimbra::testing
