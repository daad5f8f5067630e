// The touchscreen probe over a fixture device folder, with a fake `udevadm` shell script
// that answers per device path and logs every call it gets.
#include "runtime/touchscreen_probe.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "support/env_sandbox.h"

namespace nimbra::runtime {
namespace {

namespace fs = std::filesystem;

// The doubled backslash leaves \n for the shell's printf to expand, so the fake prints the
// property as a complete line.
constexpr const char* kMarker = "printf 'ID_INPUT_TOUCHSCREEN=1\\n'";

// One row of the scan test. The behaviour keys are bare entry names, without the trailing slash
// that marks a folder, because they are joined to the device folder to match the path the tool
// receives.
struct ScanCase {
  const char* name;
  bool touch_required;
  std::vector<std::string> entries;              // files, or folders when ending in '/'
  std::map<std::string, std::string> behaviour;  // entry -> shell lines of the fake tool
  const char* expected_code;
  // With missing, the scan is given a path that does not exist; with not_executable, the script is
  // there but lacks the execute bit.
  enum class Tool { fake, missing, not_executable } tool = Tool::fake;
  // Rows are initialised by position, so one that sets this must also spell out the tool before
  // it.
  bool no_device_directory = false;
};

// Keyed by code so that a row names only the code while the test compares the full result, message
// included. A code absent here makes at() throw.
const std::map<std::string, WebAppProbe> kOutcomes = {
    {"touch_ready", {"pass", "touch_ready", "触摸屏已识别"}},
    {"touch_optional", {"pass", "touch_optional", "当前部署未强制要求触摸屏"}},
    {"touch_missing", {"fail", "touch_missing", "未识别到触摸屏，请检查 USB 数据线和供电"}},
};

// Single-quoted for sh, whatever bytes the text holds.
std::string shell_quote(const std::string& text) {
  // Between single quotes sh takes each byte literally except the quote itself, so that one closes
  // the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A fake udevadm: logs "$*" and runs the behaviour given for the device path in $4;
// devices without one get no properties and exit 0.
std::string fake_tool_script(const fs::path& log, const fs::path& devices,
                             const std::map<std::string, std::string>& behaviour) {
  std::ostringstream script;
  // The call is logged before any behaviour runs, so a device whose lines hang, exit or kill the
  // shell still leaves its entry. Appending keeps the calls of one scan together in order.
  script << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << shell_quote(log.string()) << "\n";
  script << "case \"$4\" in\n";
  for (const auto& [entry, lines] : behaviour) {
    // The quoted pattern is matched literally, so no character in a path acts as a wildcard.
    script << "  " << shell_quote((devices / entry).string()) << ")\n" << lines << "\n    ;;\n";
  }
  // Behaviour lines that do not exit themselves end up here, so a failing last command in them
  // does not change the status; a row that wants a failure must write its own exit.
  script << "esac\nexit 0\n";
  return script.str();
}

// readdir returns names unsorted, in an order the file system decides, so the expected order is
// read back instead of being written into the rows. The list includes "." and "..", which the
// caller's prefix check drops.
std::vector<std::string> listing_order(const fs::path& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (!dir) return names;
  while (const dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
  closedir(dir);
  return names;
}

// A log that was never created reads as no lines, which is what a scan without calls should give.
std::vector<std::string> read_lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The oracle for the call log: only the plain marker behaviour is a touchscreen.
bool declares_touchscreen(const std::string& lines) {
  // The whole text must match, so the marker followed by exit 1 or a sleep does not count. Rows
  // that are detected through other text, such as the CRLF one, have a single entry; with more
  // entries the expected log would run on past the device where the probe stops.
  return lines == kMarker;
}

// The marker is already printed when the sleep starts, and 60 seconds is far beyond the scan's
// limit of one second, so the row shows that output from a run cut short is not accepted.
std::string hang_after(const std::string& lines) {
  return lines + "\nsleep 60";
}

TEST(TouchscreenProbe, ScansEventEntriesInListingOrderUntilTheFirstTouchscreen) {
  // Two million bytes come before the marker, and the echo ends that long line so that the marker
  // stands on its own. Reading everything would therefore find it; the expected touch_missing
  // shows that the run is given up first.
  const std::string kHugeOutput =
      "head -c 2000000 /dev/zero | tr '\\0' x; echo; " + std::string(kMarker);
  // The property must fill a whole line, ended by LF, CRLF or the end of the output; a carriage
  // return with no LF after it remains part of the text and spoils the match. Where nothing is
  // found, touch_required decides between touch_missing and touch_optional, while a found
  // touchscreen gives touch_ready either way.
  const std::vector<ScanCase> cases = {
      {"no device folder, touch optional",
       false,
       {},
       {},
       "touch_optional",
       ScanCase::Tool::fake,
       true},
      {"no device folder, touch required",
       true,
       {},
       {},
       "touch_missing",
       ScanCase::Tool::fake,
       true},
      {"no entries at all", true, {}, {}, "touch_missing"},
      {"udevadm not installed, optional",
       false,
       {"event0"},
       {},
       "touch_optional",
       ScanCase::Tool::missing},
      {"udevadm not installed, required",
       true,
       {"event0"},
       {},
       "touch_missing",
       ScanCase::Tool::missing},
      {"udevadm not executable",
       true,
       {"event0"},
       {{"event0", kMarker}},
       "touch_missing",
       ScanCase::Tool::not_executable},
      {"touchscreen, required", true, {"event0", "event12"}, {{"event12", kMarker}}, "touch_ready"},
      {"touchscreen, not required", false, {"event3"}, {{"event3", kMarker}}, "touch_ready"},
      {"no touchscreen among devices",
       true,
       {"event0", "event1"},
       {{"event0", "printf 'ID_INPUT=1\\nID_INPUT_KEY=1\\n'"}},
       "touch_missing"},
      {"CRLF lines",
       false,
       {"event0"},
       {{"event0", "printf 'ID_INPUT=1\\r\\nID_INPUT_TOUCHSCREEN=1\\r\\nDEVNAME=x\\r\\n'"}},
       "touch_ready"},
      {"marker as last line without newline",
       false,
       {"event0"},
       {{"event0", "printf 'ID_INPUT=1\\nID_INPUT_TOUCHSCREEN=1'"}},
       "touch_ready"},
      {"marker ending in a lone carriage return",
       false,
       {"event0"},
       {{"event0", "printf 'ID_INPUT_TOUCHSCREEN=1\\r'"}},
       "touch_optional"},
      {"marker with a trailing space",
       false,
       {"event0"},
       {{"event0", "printf 'ID_INPUT_TOUCHSCREEN=1 \\n'"}},
       "touch_optional"},
      {"marker with a leading space",
       false,
       {"event0"},
       {{"event0", "printf ' ID_INPUT_TOUCHSCREEN=1\\n'"}},
       "touch_optional"},
      {"value 0",
       false,
       {"event0"},
       {{"event0", "printf 'ID_INPUT_TOUCHSCREEN=0\\n'"}},
       "touch_optional"},
      {"touchpad property",
       false,
       {"event0"},
       {{"event0", "printf 'ID_INPUT_TOUCHPAD=1\\n'"}},
       "touch_optional"},
      {"lower case",
       false,
       {"event0"},
       {{"event0", "printf 'id_input_touchscreen=1\\n'"}},
       "touch_optional"},
      {"marker but exit 1",
       true,
       {"event0"},
       {{"event0", std::string(kMarker) + "\nexit 1"}},
       "touch_missing"},
      {"marker on stderr only",
       true,
       {"event0"},
       {{"event0", "printf 'ID_INPUT_TOUCHSCREEN=1\\n' >&2"}},
       "touch_missing"},
      {"killed by a signal after the marker",
       true,
       {"event0"},
       {{"event0", std::string(kMarker) + "\nkill -9 $$"}},
       "touch_missing"},
      {"invalid UTF-8 around the marker",
       false,
       {"event0"},
       {{"event0", "printf '\\377\\376\\nID_INPUT_TOUCHSCREEN=1\\n\\300\\n'"}},
       "touch_ready"},
      {"invalid UTF-8 glued to the marker",
       false,
       {"event0"},
       {{"event0", "printf 'ID_INPUT_TOUCHSCREEN=1\\377\\n'"}},
       "touch_optional"},
      {"hangs after the marker, next device found",
       true,
       {"event0", "event1"},
       {{"event0", hang_after(kMarker)}, {"event1", kMarker}},
       "touch_ready"},
      {"hangs with its output closed",
       true,
       {"event0"},
       {{"event0", "exec >/dev/null 2>&1\nsleep 60"}},
       "touch_missing"},
      {"runaway output beyond the cap",
       true,
       {"event0"},
       {{"event0", kHugeOutput}},
       "touch_missing"},
      {"chatty standard error does not block",
       false,
       {"event0"},
       {{"event0", "head -c 3000000 /dev/zero >&2\n" + std::string(kMarker)}},
       "touch_ready"},
      {"only names beginning with event",
       true,
       {"mouse0", "mice", "js0", "by-id/", "by-path/", "Event1", "xevent2"},
       {{"mouse0", kMarker}, {"js0", kMarker}, {"Event1", kMarker}, {"xevent2", kMarker}},
       "touch_missing"},
      {"an entry named exactly event",
       false,
       {"event", "mouse0"},
       {{"event", kMarker}},
       "touch_ready"},
      {"a folder named like an event entry",
       false,
       {"event9/"},
       {{"event9", kMarker}},
       "touch_ready"},
      {"two touchscreens: stops at the first",
       true,
       {"event0", "event1", "event2", "event3"},
       {{"event1", kMarker}, {"event2", kMarker}},
       "touch_ready"},
      {"entry name that is not UTF-8",
       false,
       {"event\xff"},
       {{"event\xff", kMarker}},
       "touch_ready"},
  };
  for (const ScanCase& row : cases) {
    // A new directory for each row keeps entries and logged calls from reaching the next one.
    test::TempDirectory root;
    const fs::path devices = root.path() / "input";
    const fs::path log = root.path() / "calls.log";
    if (!row.no_device_directory) fs::create_directory(devices);
    for (const std::string& entry : row.entries) {
      if (entry.ends_with('/')) {
        fs::create_directory(devices / entry.substr(0, entry.size() - 1));
      } else {
        // Opening the stream creates the entry, and the temporary closes it at the end of the
        // statement, before the scan lists the folder.
        std::ofstream(devices / entry).put('\0');
      }
    }
    const fs::path tool = root.write("udevadm", fake_tool_script(log, devices, row.behaviour));
    ::chmod(tool.c_str(), row.tool == ScanCase::Tool::not_executable ? 0644 : 0755);

    // The limit applies to each run of the tool, not to the scan: after event0 hangs, event1 can
    // still be asked and found.
    TouchscreenScan scan{.device_directory = devices.string(),
                         .tool = row.tool == ScanCase::Tool::missing
                                     ? (root.path() / "no-such-udevadm").string()
                                     : tool.string(),
                         .run_limit = std::chrono::milliseconds(1000)};
    const WebAppProbe result = probe_touchscreen(row.touch_required, scan);
    EXPECT_EQ(result, kOutcomes.at(row.expected_code))
        << "case: " << row.name << " -> " << result.code;

    // The other two kinds never run the script, so there is no log to compare.
    if (row.tool != ScanCase::Tool::fake) continue;
    // The calls the fake must have seen: event entries in listing order, up to the first
    // touchscreen.
    std::vector<std::string> expected_calls;
    for (const std::string& name : listing_order(devices)) {
      if (!name.starts_with("event")) continue;
      // Must equal the arguments joined by spaces, as the script logs them; the path is the
      // fourth, the one its case statement looks at.
      expected_calls.push_back("info --query=property --name " + (devices / name).string());
      const auto found = row.behaviour.find(name);
      // A device that fails, hangs or lacks the property does not end the scan. With two
      // touchscreens, event1 and event2, the log ends at whichever the folder lists first.
      if (found != row.behaviour.end() && declares_touchscreen(found->second)) break;
    }
    EXPECT_EQ(read_lines(log), expected_calls) << "case: " << row.name;
  }
}

TEST(TouchscreenProbe, AToolFoundOnThePathIsUsedByName) {
  test::TempDirectory root;
  const fs::path devices = root.path() / "input";
  fs::create_directory(devices);
  std::ofstream(devices / "event4").put('\0');
  const fs::path tool =
      root.write("nimbra-fake-udevadm", "#!/bin/sh\nprintf 'ID_INPUT_TOUCHSCREEN=1\\n'\n");
  ::chmod(tool.c_str(), 0755);
  test::ScopedEnvironment environment;
  const char* path = std::getenv("PATH");
  // The new value is built as a separate string before the variable changes, since the pointer
  // from getenv may not outlive that change.
  environment.set("PATH", root.path().string() + ":" + (path ? path : "/usr/bin:/bin"));

  // Touch is optional here, so a tool that was not found would give touch_optional; touch_ready
  // proves that the bare name was resolved through PATH.
  EXPECT_EQ(probe_touchscreen(false,
                              {.device_directory = devices.string(), .tool = "nimbra-fake-udevadm"})
                .code,
            "touch_ready");
  EXPECT_EQ(probe_touchscreen(
                true, {.device_directory = devices.string(), .tool = "nimbra-missing-udevadm"})
                .code,
            "touch_missing");
}

TEST(TouchscreenProbe, ADeviceFolderThatIsAFileCountsAsNoTouchscreen) {
  test::TempDirectory root;
  // The path exists but cannot be opened as a directory, so there are no entries to ask about and
  // the tool can stay at its default.
  const fs::path not_a_folder = root.write("input", "event0");
  EXPECT_EQ(probe_touchscreen(true, {.device_directory = not_a_folder.string()}).code,
            "touch_missing");
}

}  // namespace
}  // namespace nimbra::runtime
