// The packaged user unit's readiness and watchdog with the real start-up code (the harness
// program, whose SIGUSR1 stops the UI thread's main loop for good) under a real systemd user
// manager: a private `systemd --user` in a mount namespace of its own, as the start-limit test
// of the unit runs one. The watchdog is shortened; everything else is the unit as shipped.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "e2e_checks.h"

namespace nimbra::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUnit = "nimbra-device-console.service";
constexpr auto kWatchdog = 6s;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces `from`, which the shipped unit must still have: the test follows the shipped file.
::testing::AssertionResult swap(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) return ::testing::AssertionFailure() << "the unit lost " << from;
  text.replace(at, from.size(), to);
  return ::testing::AssertionSuccess();
}

class UserManager {
 public:
  UserManager() {
    std::string pattern = (std::filesystem::temp_directory_path() / "user-manager-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    environment_ = {{"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                    {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                    {"HOME", dir_.string()},
                    {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
    // A user manager refuses to run unless /run/systemd/system exists; it does only in here.
    std::vector<std::string> argv = {"unshare", "--mount"};
    if (::geteuid() != 0) argv.push_back("--map-root-user");
    for (const char* part : {"sh", "-c",
                             "mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && "
                             "exec /usr/lib/systemd/systemd --user"}) {
      argv.emplace_back(part);
    }
    manager_ = std::make_unique<ChildProcess>(argv, testing::ChildOptions{environment_});
    up_ = poll_until([&] { return systemctl({"show-environment"}).status == 0; });
  }
  ~UserManager() {
    if (manager_) manager_->stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  [[nodiscard]] bool up() const { return up_; }
  [[nodiscard]] std::string problem() const { return manager_ ? manager_->standard_error() : ""; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

  testing::ToolResult systemctl(std::vector<std::string> args,
                                std::chrono::milliseconds limit = 30s) const {
    args.insert(args.begin(), {"systemctl", "--user"});
    return testing::run_tool(args, environment_, limit);
  }
  std::string property(const std::string& name) const {
    auto out = systemctl({"show", "--value", "-p", name, kUnit}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void install(const std::string& unit) const {
    const auto units = dir_ / "config" / "systemd" / "user";
    std::filesystem::create_directories(units);
    std::ofstream(units / kUnit, std::ios::binary) << unit;
  }

 private:
  std::filesystem::path dir_;
  Environment environment_;
  std::unique_ptr<ChildProcess> manager_;
  bool up_ = false;
};

// Ready only once the window is shown; kept alive while the loop turns; a loop that stops is
// ended by the watchdog and the console is started again, ready again with a window of its own.
TEST(ConsoleWatchdog, StuckMainLoopIsKilledAndStartedAgain) {
  REQUIRE_E2E_TOOLS();
  if (const auto missing = testing::first_missing_tool({"unshare", "systemctl"})) {
    GTEST_SKIP() << *missing << " is not installed";
  }
  XSession screen(1080, 1920);
  ASSERT_TRUE(screen.ready()) << screen.problem();
  StationSimulators station;
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  ASSERT_TRUE(station.start_web_app()) << station.problem();
  UserManager manager;
  ASSERT_TRUE(manager.up()) << "no user manager: " << manager.problem();

  const auto env_file = manager.dir() / "device-console.env";
  {
    std::ofstream out(env_file, std::ios::binary);
    for (const auto& line : loopback_env_file(station.web_app_url())) out << line << "\n";
  }
  std::string unit =
      read_text(std::filesystem::path(NIMBRA_SOURCE_DIR) / "packaging" / "systemd" / kUnit);
  ASSERT_TRUE(swap(unit, "ExecStart=/usr/bin/nimbra-device-console",
                   std::string("ExecStart=") + NIMBRA_CONSOLE_HARNESS));
  ASSERT_TRUE(swap(unit, "WatchdogSec=30", "WatchdogSec=" + std::to_string(kWatchdog.count())));
  std::string settings =
      "[Service]\nEnvironment=NIMBRA_DEVICE_CONSOLE_ENV_FILE=" + env_file.string() + "\n" +
      // The manager hands services the user's own home otherwise.
      "Environment=XDG_DATA_HOME=" + (manager.dir() / "data").string() +
      "\nEnvironment=XDG_CACHE_HOME=" + (manager.dir() / "cache").string() + "\n";
  for (const auto& [name, value] : screen.environment()) {
    settings +=
        value ? "Environment=" + name + "=" + *value + "\n" : "UnsetEnvironment=" + name + "\n";
  }
  settings += "Environment=DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/system_bus_socket\n";
  ASSERT_TRUE(swap(unit, "[Service]\n", settings));
  manager.install(unit);
  ASSERT_EQ(manager.systemctl({"daemon-reload"}).status, 0);

  // A notifying unit's start returns once the console said it is ready: its window is there.
  ASSERT_EQ(manager.systemctl({"start", kUnit}, 90s).status, 0)
      << manager.systemctl({"status", kUnit}).out;
  const int first = std::stoi(manager.property("MainPID"));
  ASSERT_GT(first, 0);
  EXPECT_TRUE(screen.wait_for_window(first)) << "ready without a window";

  // Longer than the watchdog: a console whose loop turns is left alone.
  const auto watched_until = std::chrono::steady_clock::now() + kWatchdog * 3 / 2;
  EXPECT_FALSE(poll_until([&] { return manager.property("MainPID") != std::to_string(first); },
                          std::chrono::duration_cast<std::chrono::milliseconds>(
                              watched_until - std::chrono::steady_clock::now())))
      << "a turning loop was restarted";
  EXPECT_EQ(manager.property("NRestarts"), "0");

  ASSERT_EQ(::kill(first, SIGUSR1), 0);
  const auto stopped = std::chrono::steady_clock::now();
  // The watchdog's time, then the restart's pause and a fresh start up to its window.
  ASSERT_TRUE(poll_until(
      [&] {
        const std::string pid = manager.property("MainPID");
        return pid != "0" && pid != std::to_string(first) &&
               manager.property("ActiveState") == "active";
      },
      kWatchdog + 60s))
      << manager.systemctl({"status", kUnit}).out;
  const auto restarted_after = std::chrono::steady_clock::now() - stopped;
  std::cout << "stuck console replaced by a ready one after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(restarted_after).count()
            << " ms (watchdog " << kWatchdog.count() << " s)\n";
  EXPECT_EQ(manager.property("NRestarts"), "1");
  EXPECT_NE(::kill(first, 0), 0) << "the stuck console is still there";
  // Not a crash: the console stood stuck at least until its last keep-alive ran out.
  EXPECT_GE(restarted_after, kWatchdog / 2);
  const int second = std::stoi(manager.property("MainPID"));
  EXPECT_TRUE(screen.wait_for_window(second));

  EXPECT_EQ(manager.systemctl({"stop", kUnit}).status, 0);
}

}  // namespace
}  // namespace nimbra::e2e
