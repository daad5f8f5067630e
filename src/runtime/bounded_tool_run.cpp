/*
 * Runs a program without a shell and returns its stdout, or none unless it exits with 0 within the
 * limits. run_tool makes two pipes, spawns the child on them, reads until both close, then waits
 * for the exit; one deadline covers the reading and the waiting. If either step gives up,
 * kill_and_reap ends the child's process group and collects the child, so no zombie stays behind.
 * Descriptors and spawn settings are held by small owners that release them on the early returns.
 */
#include "runtime/bounded_tool_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

extern char** environ;

namespace nimbra::runtime {

namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of a descriptor, with -1 for none. The move operations leave the source at -1, so one
// descriptor is not closed twice.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    // `other` is emptied before reset runs, so moving an object onto itself keeps its descriptor
    // open.
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }
  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Both ends land above the standard descriptors: were the kiosk started with stdout
// closed, a pipe end numbered 1 would survive dup2 onto itself with close-on-exec set.
[[nodiscard]] std::optional<Pipe> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::nullopt;
  // These own the original numbers and close them on return; the pipe keeps just the copies made
  // below, numbered 3 or higher.
  UniqueFd raw_read(fds[0]);
  UniqueFd raw_write(fds[1]);
  Pipe pipe{UniqueFd(::fcntl(fds[0], F_DUPFD_CLOEXEC, 3)),
            UniqueFd(::fcntl(fds[1], F_DUPFD_CLOEXEC, 3))};
  if (!pipe.read_end.valid() || !pipe.write_end.valid()) return std::nullopt;
  return pipe;
}

// Pairs init with destroy on the several ways out of spawn. Not copyable, since a copy would
// destroy the same object twice.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// The child leads its own process group, so a kill also reaches whatever it started.
[[nodiscard]] std::optional<pid_t> spawn(const std::vector<std::string>& argv, const Pipe& out,
                                         const Pipe& err) {
  SpawnActions actions;
  SpawnAttributes attributes;
  // An ignored signal and the signal mask both survive exec. The child therefore starts with
  // nothing blocked and with SIGPIPE at its default, whatever the kiosk has set for itself.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  // These calls return an error number, 0 on success, so the chain stops at the first failure.
  // dup2 clears close-on-exec on descriptors 1 and 2, while the pipe ends themselves close at
  // exec. Process group 0 means a new group numbered like the child's pid, which kill_and_reap
  // relies on.
  if (posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) ||
      posix_spawn_file_actions_adddup2(&actions.actions, out.write_end.get(), STDOUT_FILENO) ||
      posix_spawn_file_actions_adddup2(&actions.actions, err.write_end.get(), STDERR_FILENO) ||
      posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETPGROUP |
                                                           POSIX_SPAWN_SETSIGMASK |
                                                           POSIX_SPAWN_SETSIGDEF) ||
      posix_spawnattr_setpgroup(&attributes.attributes, 0) ||
      posix_spawnattr_setsigmask(&attributes.attributes, &no_signals) ||
      posix_spawnattr_setsigdefault(&attributes.attributes, &default_signals)) {
    return std::nullopt;
  }
  // The pointers lead into argv's strings, which outlive the call; the list has to end with a null
  // pointer.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // A name without a slash is looked up in PATH.
  if (posix_spawnp(&pid, args[0], &actions.actions, &attributes.attributes, args.data(), environ) !=
      0) {
    return std::nullopt;
  }
  return pid;
}

// Rounds down, so less than a millisecond left already counts as passed. A deadline behind us
// gives 0 rather than a negative number, which poll would take as waiting without end.
[[nodiscard]] int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Reads both pipes until both are closed. False when the deadline passed or stdout grew
// past the cap; stderr is drained so a chatty tool cannot block on a full pipe.
[[nodiscard]] bool read_output(Pipe& out, Pipe& err, Clock::time_point deadline,
                               std::size_t output_cap, std::string& output) {
  std::array<char, 16384> buffer{};
  while (out.read_end.valid() || err.read_end.valid()) {
    // An end already closed has the descriptor -1, which poll skips and reports with no events.
    std::array<pollfd, 2> fds{pollfd{out.read_end.get(), POLLIN, 0},
                              pollfd{err.read_end.get(), POLLIN, 0}};
    const int wait_ms = milliseconds_until(deadline);
    if (wait_ms == 0) return false;
    const int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0 && errno != EINTR) return false;
    // Nothing ready or a signal came: go round again, where the time left is worked out anew.
    if (ready <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Tests for any event, not just POLLIN: when the writers are gone poll may report only
      // POLLHUP, and the read has to happen to see the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      UniqueFd& end = i == 0 ? out.read_end : err.read_end;
      const ssize_t got = ::read(end.get(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        end.reset();
        continue;
      }
      if (i == 0) {
        // Checked before appending, so `output` does not grow past the cap; exactly the cap is
        // still accepted.
        if (output.size() + static_cast<std::size_t>(got) > output_cap) return false;
        output.append(buffer.data(), static_cast<std::size_t>(got));
      }
    }
  }
  return true;
}

// Waits for the child until the deadline; none when it is still running then.
[[nodiscard]] std::optional<int> wait_until(pid_t pid, Clock::time_point deadline) {
  // waitpid has no time limit of its own, so the child is polled with growing pauses: 1, 2, 4, 8,
  // 16, 32, then 50 ms, cut short by the deadline. A tool that ends at once is noticed quickly and
  // a slow one costs few wake-ups.
  int pause_ms = 1;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return std::nullopt;
    const int left = milliseconds_until(deadline);
    if (left == 0) return std::nullopt;
    ::poll(nullptr, 0, std::min(pause_ms, left));
    pause_ms = std::min(pause_ms * 2, 50);
  }
}

// The negative pid addresses the group the child leads. The wait that follows has no deadline, but
// SIGKILL cannot be caught or ignored.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::optional<std::string> run_tool(const std::vector<std::string>& argv,
                                    const ToolLimits& limits) {
  if (argv.empty() || argv[0].empty()) return std::nullopt;
  auto out = make_pipe();
  auto err = make_pipe();
  if (!out || !err) return std::nullopt;
  // Taken before the spawn, so the time to start the tool counts too.
  const auto deadline = Clock::now() + limits.run_limit;
  const std::optional<pid_t> pid = spawn(argv, *out, *err);
  // The parent's copies must go before reading: while a write end is open here the pipes would not
  // report their end, and read_output would run into the deadline.
  out->write_end.reset();
  err->write_end.reset();
  if (!pid) return std::nullopt;

  std::string output;
  const bool complete = read_output(*out, *err, deadline, limits.output_cap, output);
  out->read_end.reset();
  err->read_end.reset();
  // Closed pipes do not mean the child has ended, as it may close its output and run on; hence the
  // wait under the same deadline.
  const std::optional<int> status = complete ? wait_until(*pid, deadline) : std::nullopt;
  if (!status) {
    kill_and_reap(*pid);
    return std::nullopt;
  }
  // Death by a signal and a non-zero exit both discard the output, even when it was read in full.
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  return output;
}

}  // namespace nimbra::runtime
