/*
 * Runs a program as a child with its output caught in two temporary files, so a child that writes
 * a lot does not block on a full pipe and its text can be read while it runs or afterwards. The
 * constructor builds the environment and argument arrays, then forks and execs. wait is the one
 * place that reaps the child and stores its end in exit_; running and kill_now go through it, and
 * the destructor kills what is left before removing the files.
 */
#include "support/xvfb_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace nimbra::testing {
namespace {

std::filesystem::path temp_file(const char* tag) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "nimbra-child-").string() + tag + "-XXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd >= 0) close(fd);
  return pattern;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv,
                           std::map<std::string, std::optional<std::string>> environment)
    : out_(temp_file("out")), err_(temp_file("err")) {
  // pid_ stays -1 here, which wait, running and kill_now take as no child.
  if (argv.empty()) return;
  // Everything the child needs is prepared before fork: only async-signal-safe calls after.
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : environment) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : merged) env_strings.push_back(name + "=" + value);
  // The pointers lead into env_strings and argv, so neither may change between here and the exec.
  std::vector<char*> env_pointers;
  for (auto& text : env_strings) env_pointers.push_back(text.data());
  env_pointers.push_back(nullptr);
  std::vector<char*> arg_pointers;
  for (auto& text : argv) arg_pointers.push_back(text.data());
  arg_pointers.push_back(nullptr);
  // Close-on-exec holds for these descriptors only: the copies dup2 makes on 1 and 2 stay open in
  // the program.
  const int out_fd = open(out_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  const int err_fd = open(err_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);

  pid_ = fork();
  if (pid_ == 0) {
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    execvpe(arg_pointers[0], arg_pointers.data(), env_pointers.data());
    // Reached only when the exec fails, so a missing program shows as exit status 127. _exit skips
    // the exit handlers and stdio buffers copied from the parent.
    _exit(127);
  }
  close(out_fd);
  close(err_fd);
}

ChildProcess::~ChildProcess() {
  kill_now();
  std::error_code ignored;
  std::filesystem::remove(out_, ignored);
  std::filesystem::remove(err_, ignored);
}

std::optional<ProcessExit> ChildProcess::wait(std::chrono::milliseconds limit) {
  // Once the child is reaped its pid may go to another process, so the stored end is returned and
  // waitpid is not called again.
  if (exit_ || pid_ <= 0) return exit_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_ = WIFEXITED(status) ? ProcessExit{true, WEXITSTATUS(status)}
                                : ProcessExit{false, WTERMSIG(status)};
      return exit_;
    }
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ChildProcess::running() {
  // A limit of 0 makes one check without sleeping, and stores the end if the child has just
  // finished.
  return pid_ > 0 && !exit_ && !wait(std::chrono::milliseconds(0));
}

void ChildProcess::kill_now() {
  if (pid_ <= 0 || exit_) return;
  ::kill(pid_, SIGKILL);
  static_cast<void>(wait(std::chrono::seconds(10)));
}

std::string ChildProcess::standard_output() const {
  return slurp(out_);
}
std::string ChildProcess::standard_error() const {
  return slurp(err_);
}

bool run_quietly(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  ChildProcess child(std::move(argv));
  const auto exit = child.wait(limit);
  return exit && exit->exited && exit->status == 0;
}

}  // namespace nimbra::testing
