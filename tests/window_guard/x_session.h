// A private X display for the window tests: Xvfb (it picks its own free display number, so
// parallel tests never collide) with the openbox window manager, plus small helpers to run the
// X tools and the test host against it. Every wait polls with a bound that only catches hangs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace nimbra::window_guard::testing {

using namespace std::chrono_literals;

inline constexpr auto HANG_BOUND = 30s;

inline bool wait_for(const std::function<bool()>& done,
                     std::chrono::milliseconds bound = HANG_BOUND) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in{path};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool on_path(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs{path ? path : ""};
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (::access((std::filesystem::path{dir} / tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The current environment with `overrides` ("NAME=value") replacing or adding entries.
inline std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string item{*entry};
    const std::string name = item.substr(0, item.find('='));
    bool replaced = false;
    for (const auto& o : overrides) replaced = replaced || o.substr(0, o.find('=')) == name;
    if (!replaced) env.push_back(item);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// Starts argv[0] (looked up on PATH) with standard output and error in the given files
// (/dev/null when empty). Descriptors without close-on-exec are inherited. Returns the pid,
// or -1.
inline pid_t spawn_process(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const std::string& out = {},
                           const std::string& err = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.empty() ? "/dev/null" : out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.empty() ? "/dev/null" : err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// The exit status (128 + signal for a killed child), or none if it is still running at the
// end of `bound`.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds bound) {
  std::optional<int> result;
  wait_for(
      [&] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return false;
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      bound);
  return result;
}

inline void stop_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!wait_exit(pid, 5s)) {
    ::kill(pid, SIGKILL);
    (void)wait_exit(pid, 5s);
  }
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "window-guard-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string{};
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ToolRun {
  int status = -1;
  std::string out;
};

class XSession {
 public:
  // Tools the session and the checks need; a missing one makes the tests skip.
  static std::optional<std::string> missing_tool() {
    for (const char* tool :
         {"Xvfb", "openbox", "xprop", "xwininfo", "wmctrl", "xdotool", "xrandr", "import"}) {
      if (!on_path(tool)) return std::string{tool};
    }
    return std::nullopt;
  }

  explicit XSession(const std::string& screen = "1080x1920x24") {
    int fds[2];
    if (::pipe(fds) != 0) return;
    xvfb_ = spawn_process(
        {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp"},
        environment_with({}));
    ::close(fds[1]);
    std::string number;
    pollfd ready{fds[0], POLLIN, 0};
    while (::poll(&ready, 1, 10000) > 0) {
      char c = 0;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty()) return;
    display_ = ":" + number;
    openbox_ = spawn_process({"openbox", "--sm-disable"}, env());
    wm_ready_ = wait_for([&] { return tool({"wmctrl", "-m"}).status == 0; }, 10s);
  }
  ~XSession() {
    stop_process(openbox_);
    stop_process(xvfb_);
  }
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  bool ready() const { return wm_ready_; }
  const std::string& display() const { return display_; }

  // The environment for programs on this display. The accessibility bridge is off because
  // without a session bus it writes a warning to standard error, and the tests hold standard
  // error to exactly what the guard writes.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> overrides{"DISPLAY=" + display_, "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
                                       "WAYLAND_DISPLAY="};
    overrides.insert(overrides.end(), extra.begin(), extra.end());
    return environment_with(overrides);
  }

  ToolRun tool(const std::vector<std::string>& argv) const {
    const TempDir dir;
    const auto out = dir.path() / "out";
    ToolRun run;
    const pid_t pid = spawn_process(argv, env(), out.string());
    if (pid < 0) return run;
    const auto status = wait_exit(pid, 10s);
    if (!status) stop_process(pid);
    run.status = status.value_or(-1);
    run.out = read_text(out);
    return run;
  }

  bool screenshot(const std::filesystem::path& file) const {
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    return tool({"import", "-window", "root", file.string()}).status == 0;
  }

 private:
  pid_t xvfb_ = -1;
  pid_t openbox_ = -1;
  std::string display_;
  bool wm_ready_ = false;
};

}  // namespace nimbra::window_guard::testing
