/*
 * Changes environment variables and creates a folder for as long as their holders live, and runs a
 * function in a forked child so that its effects on process state stay there. Both set and unset
 * go through remember before they touch a variable, and the destructor restores from that record.
 * The child's answer travels over a pipe and is returned just when reading ended in time and the
 * child exited with 0.
 */
#include "support/env_sandbox.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "support/hang_bound.h"

namespace nimbra::test {

ScopedEnvironment::~ScopedEnvironment() {
  for (const auto& [name, value] : saved_) {
    // No value means the variable did not exist before, so it is removed, not left empty.
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnvironment::remember(const std::string& name) {
  // The first record stays: if A was 0 and is set to 1 and then to 2, 0 comes back at the end.
  if (saved_.contains(name)) return;
  const char* old = std::getenv(name.c_str());
  // Copied, because a later setenv may invalidate the pointer getenv returned.
  saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnvironment::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnvironment::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

TempDirectory::TempDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  // mkdtemp has filled in the X's by now, so this is the real name.
  path_ = pattern;
}

TempDirectory::~TempDirectory() {
  // Errors are collected here and dropped, as a destructor must not throw.
  std::error_code ignored;
  // Tests may leave entries without permissions behind; give them back first.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDirectory::write(std::string_view name, std::string_view bytes) const {
  const auto file = path_ / name;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("could not write " + file.string());
  return file;
}

std::optional<std::string> run_in_child(const std::function<std::string()>& call,
                                        std::chrono::milliseconds limit) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    return std::nullopt;
  }
  if (child == 0) {
    ::close(pipe_ends[0]);
    const std::string answer = call();
    std::string_view rest = answer;
    while (!rest.empty()) {
      const ssize_t written = ::write(pipe_ends[1], rest.data(), rest.size());
      // A status other than 0 makes the parent discard a partly sent answer. _exit also skips the
      // exit handlers the child inherited from the test program.
      if (written <= 0) ::_exit(2);
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    ::_exit(0);
  }

  ::close(pipe_ends[1]);
  // The parent's own writing end had to be closed first, or the loop below would never see end of
  // file.
  std::string answer;
  bool finished = false;
  const auto deadline = std::chrono::steady_clock::now() + ::nimbra::testing::hang_bound(limit);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd readable{.fd = pipe_ends[0], .events = POLLIN, .revents = 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    const ssize_t count = ::read(pipe_ends[0], buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      finished = true;
      break;
    }
    answer.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(pipe_ends[0]);
  // Must come before waitpid, which has no time limit and would block on a child that hangs.
  if (!finished) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!finished || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return answer;
}

}  // namespace nimbra::test
