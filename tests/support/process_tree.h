// The processes below a process, read from /proc: what a test or a measurement hits when it
// kills or stops a helper process of the program (WebKit's web processes) by PID, as a crash,
// the kernel's OOM killer or a hang would. Header-only: benchmarks use it too.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::testing {

// The text of /proc/<pid>/stat, or empty once the process is gone. Read with read(2): a process
// that ends between the directory listing and the read answers ESRCH, which std::ifstream
// turns into an exception instead of an empty read.
inline std::string read_proc_stat(const std::filesystem::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The live (not zombie) descendants of `root` whose name starts with `name` (the kernel keeps
// 15 characters of it: a WebKit web process is "WebKitWebProces").
inline std::set<pid_t> descendants_named(pid_t root, std::string_view name) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string id = entry.path().filename().string();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc_stat(entry.path() / "stat");
    // "pid (name) state ppid ...": the name may hold spaces and parentheses itself.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    if (!(rest >> state >> parent) || state == 'Z') continue;
    const pid_t pid = static_cast<pid_t>(std::stol(id));
    children[parent].push_back(pid);
    names[pid] = stat.substr(open + 1, close - open - 1);
  }
  std::set<pid_t> found;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    if (pid != root && std::string_view(names[pid]).starts_with(name)) found.insert(pid);
    for (const pid_t child : children[pid]) pending.push_back(child);
  }
  return found;
}

inline constexpr std::string_view kWebProcessName = "WebKitWebProces";

}  // namespace nimbra::testing
