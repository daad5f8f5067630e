#include "page_recovery/web_process_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>

namespace nimbra::page_recovery {
namespace {

// Kiosk trees are a handful of processes deep and wide; the bounds only keep a strange /proc
// from costing the UI thread.
constexpr std::size_t kMaxProcesses = 256;
constexpr int kMaxDepth = 4;

// The whole of a small /proc file, read with one open and reads until its end; empty when it
// cannot be read (the process has ended, or /proc hides it).
std::string read_small(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  std::array<char, 1024> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0 || text.size() > 64 * 1024) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

template <typename Number>
std::optional<Number> number(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Children of every thread of `pid`: a process's children are listed under the thread that
// started them.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> found;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string list = read_small(tasks + "/" + entry->d_name + "/children");
    std::size_t at = 0;
    while (at < list.size()) {
      const std::size_t end = std::min(list.find(' ', at), list.size());
      if (auto child = number<pid_t>(std::string_view(list).substr(at, end - at)); child && *child > 0) {
        found.push_back(*child);
      }
      at = end + 1;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

std::optional<ProcessSample> parse_stat(std::string_view line, long ticks_per_second,
                                        std::string_view* name) {
  if (ticks_per_second <= 0) return std::nullopt;
  const std::size_t open = line.find(" (");
  const std::size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  ProcessSample sample;
  const auto pid = number<pid_t>(line.substr(0, open));
  if (!pid || *pid <= 0) return std::nullopt;
  sample.pid = *pid;
  // After the name: " state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
  // utime stime ...": the state is field 0, utime field 11 and stime field 12.
  std::string_view rest = line.substr(close + 1);
  std::array<std::string_view, 13> fields;
  std::size_t count = 0;
  while (count < fields.size()) {
    const std::size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    fields[count++] = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  if (count < fields.size() || fields[0].size() != 1) return std::nullopt;
  const auto user = number<std::uint64_t>(fields[11]);
  const auto system = number<std::uint64_t>(fields[12]);
  // Ticks past what milliseconds can hold are no process's: a corrupt line.
  constexpr std::uint64_t kMaxTicks = std::uint64_t{1} << 40;
  if (!user || !system || *user > kMaxTicks || *system > kMaxTicks) return std::nullopt;
  sample.state = fields[0][0];
  sample.cpu = std::chrono::milliseconds(
      static_cast<std::int64_t>((*user + *system) * 1000 / static_cast<std::uint64_t>(ticks_per_second)));
  if (name != nullptr) *name = line.substr(open + 2, close - open - 2);
  return sample;
}

std::vector<ProcessSample> sample_web_processes(pid_t root) {
  std::vector<ProcessSample> web;
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  std::vector<pid_t> level{root > 0 ? root : ::getpid()};
  std::size_t seen = 0;
  for (int depth = 0; depth < kMaxDepth && !level.empty(); ++depth) {
    std::vector<pid_t> next;
    for (const pid_t parent : level) {
      for (const pid_t child : children_of(parent)) {
        if (++seen > kMaxProcesses) return web;
        const std::string stat = read_small("/proc/" + std::to_string(child) + "/stat");
        std::string_view name;
        if (const auto sample = parse_stat(stat, ticks_per_second, &name); sample && name == kWebProcessName) {
          web.push_back(*sample);
        }
        next.push_back(child);
      }
    }
    level = std::move(next);
  }
  return web;
}

}  // namespace nimbra::page_recovery
