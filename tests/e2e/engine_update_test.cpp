// A WebKitGTK update under the running console, as unattended-upgrades makes one: the console
// runs with its engine library from a folder of the test's own (LD_LIBRARY_PATH), and the test
// replaces that file the way dpkg does (a copy beside it, renamed over it). The console must
// start again in place once (same process, a new start time, one journal line), never through
// the offline screen, never again over the same files, and be usable afterwards.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "control_buses.h"
#include "e2e_checks.h"

namespace nimbra::e2e {
namespace {

using nlohmann::json;

constexpr std::string_view JOURNAL_LINE = "engine update: WebKitGTK's files were replaced (";

// Where the console's loader finds libwebkit2gtk-4.1.so.0 (ldd's answer).
std::optional<std::filesystem::path> engine_library(const std::string& program) {
  const auto listed = testing::run_tool({"ldd", program});
  std::smatch found;
  if (!std::regex_search(listed.out, found, std::regex(R"(libwebkit2gtk-4\.1\.so\.0 => (\S+))"))) {
    return std::nullopt;
  }
  return std::filesystem::path(found[1].str());
}

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

bool all_passed(const json& status) {
  if (status["screen"] != "self-check" || status["checks"].empty()) return false;
  for (const auto& row : status["checks"]) {
    if (row["status"] != "pass") return false;
  }
  return true;
}

TEST(EngineUpdate, AReplacedEngineLibraryStartsTheConsoleAgainInPlaceOnce) {
  REQUIRE_E2E_TOOLS();
  if (const auto missing = testing::first_missing_tool({"dbus-daemon", "ldd"})) {
    GTEST_SKIP() << *missing << " is not installed";
  }
  const std::string program = std::string(NIMBRA_BINARY_DIR) + "/nimbra-device-console";
  const auto library = engine_library(program);
  ASSERT_TRUE(library) << "no libwebkit2gtk-4.1.so.0 for " << program;
  PrivateSystemBus bus;
  ASSERT_TRUE(bus.ready()) << bus.problem();
  const auto engine_dir = bus.dir() / "engine";
  std::filesystem::create_directories(engine_dir);
  const auto copy = engine_dir / "libwebkit2gtk-4.1.so.0";
  std::filesystem::copy_file(*library, copy);
  const auto ctl_program = bus.dir() / "nimbra-device-console-ctl";
  std::filesystem::copy_file(std::string(NIMBRA_BINARY_DIR) + "/src/ctl/nimbra-device-console-ctl",
                             ctl_program);
  const Ctl ctl{bus, ctl_program};
  XSession screen(1080, 1920);
  ASSERT_TRUE(screen.ready()) << screen.problem();
  StationSimulators station;
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  ASSERT_TRUE(station.start_web_app()) << station.problem();
  const PrivateSessionBus session(bus.dir());
  ASSERT_TRUE(session.ready()) << session.problem();
  ConsoleRun console(screen, ConsoleProgram::kiosk,
                     {loopback_env_file(station.web_app_url()),
                      {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()},
                       {"DBUS_SESSION_BUS_ADDRESS", session.address()},
                       {"LD_LIBRARY_PATH", engine_dir.string()}}});
  ASSERT_TRUE(console.window()) << console.standard_error();
  // The console runs the test's copy, not the system's file.
  ASSERT_NE(read_text("/proc/" + std::to_string(console.pid()) + "/maps").find(copy.string()),
            std::string::npos);

  json status;
  ASSERT_TRUE(poll_until([&] {
    const auto now = ctl.status();
    return now && all_passed(status = *now);
  })) << status.dump()
      << console.standard_error();
  const std::string first_start = status["startedAt"];

  // dpkg's way: the new file written beside the old one, then renamed over it.
  const auto beside = engine_dir / "libwebkit2gtk-4.1.so.0.dpkg-new";
  std::filesystem::copy_file(*library, beside);
  std::filesystem::rename(beside, copy);

  // On the console page with its self-check done: a quiet moment, so it starts again once the
  // replacement has held still. Start times are to the second; the poll outlasts that.
  std::vector<std::string> screens;
  ASSERT_TRUE(poll_until(
      [&] {
        const auto now = ctl.status();
        if (!now) return false;
        status = *now;
        screens.push_back(status["screen"]);
        return status["startedAt"] != first_start && all_passed(status);
      },
      120s))
      << status.dump() << console.standard_error();
  EXPECT_EQ(::kill(console.pid(), 0), 0) << "the console is another process now";
  EXPECT_TRUE(console.window()) << console.standard_error();
  EXPECT_EQ(occurrences(console.standard_error(), JOURNAL_LINE), 1U) << console.standard_error();
  EXPECT_NE(console.standard_error().find(std::string(JOURNAL_LINE) + copy.string() + ")"),
            std::string::npos)
      << console.standard_error();
  for (const auto& shown : screens) EXPECT_NE(shown, "offline");

  // The new image mapped the new file: it does not start again. Its watch looks every 5 s and
  // waits 15 s for a replacement to hold still, so a loop would show within this.
  const std::string second_start = status["startedAt"];
  EXPECT_FALSE(poll_until(
      [&] {
        const auto now = ctl.status();
        return now && (*now)["startedAt"] != second_start;
      },
      30s));
  EXPECT_EQ(occurrences(console.standard_error(), JOURNAL_LINE), 1U) << console.standard_error();

  // Usable after: "下一步" hands the window to the web app.
  const NextButton next = next_button(screen);
  ASSERT_TRUE(poll_until([&] { return painted_ready(screen.pixel(next.paint.x, next.paint.y)); }));
  ASSERT_TRUE(screen.click(next.centre.x, next.centre.y));
  EXPECT_TRUE(poll_until([&] {
    const auto now = ctl.status();
    return now && (status = *now)["screen"] == "web-app";
  })) << status.dump()
      << console.standard_error();
}

}  // namespace
}  // namespace nimbra::e2e
