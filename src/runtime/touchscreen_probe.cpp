#include "runtime/touchscreen_probe.h"

#include <dirent.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/bounded_tool_run.h"

namespace nimbra::runtime {

namespace {

constexpr std::string_view kEntryPrefix = "event";
constexpr std::string_view kTouchscreenMarker = "ID_INPUT_TOUCHSCREEN=1";

struct Outcome {
  std::string_view status;
  std::string_view code;
  std::string_view message;
};
constexpr Outcome kTouchReady{"pass", "touch_ready", "触摸屏已识别"};
constexpr Outcome kTouchOptional{"pass", "touch_optional", "当前部署未强制要求触摸屏"};
constexpr Outcome kTouchMissing{"fail", "touch_missing", "未识别到触摸屏，请检查 USB 数据线和供电"};

[[nodiscard]] WebAppProbe to_result(const Outcome& outcome) {
  return WebAppProbe{std::string(outcome.status), std::string(outcome.code),
                     std::string(outcome.message)};
}

struct DirCloser {
  void operator()(DIR* dir) const noexcept { closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// A line ends at a line feed, which takes a carriage return right before it along; the
// last line needs no line feed (and then keeps any carriage return it has).
[[nodiscard]] bool has_marker_line(std::string_view output) {
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line == kTouchscreenMarker) return true;
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return false;
}

[[nodiscard]] bool is_touchscreen(const TouchscreenScan& scan, const std::string& path) {
  const std::optional<std::string> output =
      run_tool({scan.tool, "info", "--query=property", "--name", path},
               ToolLimits{.run_limit = scan.run_limit});
  return output && has_marker_line(*output);
}

// Entries in the order the directory yields them; the first touchscreen ends the scan.
[[nodiscard]] bool touchscreen_present(const TouchscreenScan& scan) {
  Dir dir(opendir(scan.device_directory.c_str()));
  if (!dir) return false;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (!name.starts_with(kEntryPrefix)) continue;
    // The name goes to the tool byte for byte: a path with bytes replaced would name no
    // device at all.
    if (is_touchscreen(scan, scan.device_directory + "/" + std::string(name))) return true;
  }
  return false;
}

}  // namespace

WebAppProbe probe_touchscreen(bool touch_required, const TouchscreenScan& scan) {
  if (touchscreen_present(scan)) return to_result(kTouchReady);
  return to_result(touch_required ? kTouchMissing : kTouchOptional);
}

}  // namespace nimbra::runtime
