// What the kernel says about the console's web processes, read from /proc without waking
// them: their scheduling state and the CPU time they have used. Questions to a web process
// wake it and WebKit's helpers in both processes; these reads wake nothing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

namespace nimbra::page_recovery {

struct ProcessSample {
  pid_t pid = 0;
  char state = '?';              // as /proc/<pid>/stat has it: R, S, D, T, t, Z ...
  std::chrono::milliseconds cpu{0};  // user + system
  friend bool operator==(const ProcessSample&, const ProcessSample&) = default;
};

// The name the kernel gives WebKit's web processes (the executable's, cut to 15 bytes).
inline constexpr std::string_view kWebProcessName = "WebKitWebProces";

// One /proc/<pid>/stat line, its times in `ticks_per_second` (the kernel's USER_HZ): none when
// it does not have the fields a stat line has. The command name may hold spaces and
// parentheses, so the fields are counted after its last ')'; `name` gets it.
[[nodiscard]] std::optional<ProcessSample> parse_stat(std::string_view line, long ticks_per_second,
                                                      std::string_view* name = nullptr);

// The web processes among the descendants of `root` (the program itself, by default), found
// through /proc/<pid>/task/<tid>/children; empty when /proc does not say.
[[nodiscard]] std::vector<ProcessSample> sample_web_processes(pid_t root = 0);

}  // namespace nimbra::page_recovery
