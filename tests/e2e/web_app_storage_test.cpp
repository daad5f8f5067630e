// The web app's home in the kiosk: what it stores (a cookie that lasts a year, a localStorage
// key, an IndexedDB record) outlives a stop by signal and a web process that dies, in real
// folders under the real console; the console page itself stores nothing. The web app is the
// simulator's storage page, which reports what it found and wrote to its request log.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "e2e_checks.h"
#include "support/env_sandbox.h"
#include "support/process_tree.h"

namespace nimbra::e2e {
namespace {

namespace fs = std::filesystem;
using Report = std::map<std::string, std::string>;

constexpr std::string_view kIdentifier = "com.local.nimbra-device-console";

std::string percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The storage page's last report of `phase` in the web app's request log.
std::optional<Report> storage_report(const StationSimulators& station, const std::string& phase) {
  std::optional<Report> found;
  for (const auto& request : station.web_app_requests()) {
    const std::string path = request.value("path", "");
    if (!path.starts_with("/storage/report?")) continue;
    Report report;
    std::string query = path.substr(path.find('?') + 1);
    std::size_t start = 0;
    while (start <= query.size()) {
      const std::size_t end = std::min(query.find('&', start), query.size());
      const std::string pair = query.substr(start, end - start);
      const std::size_t equals = pair.find('=');
      if (equals != std::string::npos) {
        report[percent_decoded(pair.substr(0, equals))] = percent_decoded(pair.substr(equals + 1));
      }
      start = end + 1;
    }
    if (report["phase"] == phase) found = report;
  }
  return found;
}

Report all_three(const std::string& value) {
  return {{"cookie", value}, {"local", value}, {"indexeddb", value}};
}

Report figures(Report report) {
  report.erase("phase");
  return report;
}

// Folders of one station's home, kept across the runs of a test.
struct StationHome {
  test::TempDirectory dir;
  fs::path data_home() const { return dir.path() / "data"; }
  fs::path cache_home() const { return dir.path() / "cache"; }
  fs::path data() const { return data_home() / kIdentifier; }
  fs::path cache() const { return cache_home() / kIdentifier; }
  Environment environment() const {
    return {{"XDG_DATA_HOME", data_home().string()}, {"XDG_CACHE_HOME", cache_home().string()}};
  }
};

// One boot up to the web app's storage page, which has reported what it found and, with
// `write`, what it wrote.
struct Boot {
  bool ok = false;
  std::string problem;
};

Boot boot_to_storage(ConsoleRun& console, StationSimulators& station, const std::string& url,
                     bool writes) {
  const auto reports_before = station.web_app_requests().size();
  if (!console.wait_for(kChecksSettled, std::chrono::seconds(60))) {
    return {false, "no self-check: " + console.last_problem() + console.standard_error()};
  }
  if (!console.tap("enter-system")) return {false, console.last_problem()};
  const bool reported = poll_until(
      [&] {
        const auto requests = station.web_app_requests();
        for (auto i = reports_before; i < requests.size(); ++i) {
          const std::string path = requests[i].value("path", "");
          if (path.starts_with(writes ? "/storage/report?phase=written"
                                      : "/storage/report?phase=found")) {
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(60));
  if (!reported) {
    const auto shown = console.evaluate("return location.href;");
    return {false, "the storage page never reported (" + url + "); the window shows " +
                       (shown ? shown->dump() : console.last_problem()) + "; standard error: " +
                       console.standard_error()};
  }
  return {true, {}};
}

TEST(WebAppStorage, EachStopSignalKeepsWhatTheWebAppStored) {
  REQUIRE_E2E_TOOLS();
  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  StationSimulators station;
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  ASSERT_TRUE(station.start_web_app()) << station.problem();
  const StationHome home;

  struct Step {
    int signal;
    std::string name;
  };
  const Step steps[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  std::string kept;  // what the previous run wrote
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string value = "before-" + step.name;
    const std::string url = station.web_app_url() + "storage?write=" + value;
    ConsoleRun console(screen, ConsoleProgram::harness,
                       {loopback_env_file(url), home.environment(), {}, {}});
    const Boot boot = boot_to_storage(console, station, url, true);
    ASSERT_TRUE(boot.ok) << boot.problem;
    EXPECT_EQ(figures(*storage_report(station, "found")), all_three(kept));
    EXPECT_EQ(figures(*storage_report(station, "written")), all_three(value));
    ASSERT_EQ(::kill(console.pid(), step.signal), 0);
    const auto ended = console.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(ended.has_value()) << "still running after " << step.name;
    EXPECT_EQ(*ended, (ProcessExit{true, 0})) << console.standard_error();
    EXPECT_TRUE(testing::descendants_named(console.pid(), "WebKit").empty());
    kept = value;
  }
  const std::string url = station.web_app_url() + "storage";
  ConsoleRun console(screen, ConsoleProgram::harness,
                     {loopback_env_file(url), home.environment(), {}, {}});
  const Boot boot = boot_to_storage(console, station, url, false);
  ASSERT_TRUE(boot.ok) << boot.problem;
  EXPECT_EQ(figures(*storage_report(station, "found")), all_three(kept));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The web process dies after the web app has written (an OOM kill of the page): page recovery
// brings the console page back, the operator taps "下一步" again, and the web app finds all it
// wrote, in one console run that never stopped.
TEST(WebAppStorage, AKilledWebProcessKeepsWhatTheWebAppStored) {
  REQUIRE_E2E_TOOLS();
  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  StationSimulators station;
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  ASSERT_TRUE(station.start_web_app()) << station.problem();
  const StationHome home;
  const std::string value = "before-the-crash";
  const std::string url = station.web_app_url() + "storage?write=" + value;
  ConsoleRun console(screen, ConsoleProgram::harness,
                     {loopback_env_file(url), home.environment(), {}, {}});
  Boot boot = boot_to_storage(console, station, url, true);
  ASSERT_TRUE(boot.ok) << boot.problem;
  EXPECT_EQ(figures(*storage_report(station, "written")), all_three(value));

  // Every web process of the console, as a killer of the program's memory would hit them.
  std::set<pid_t> victims;
  ASSERT_TRUE(poll_until([&] {
    return !(victims = testing::descendants_named(console.pid(), testing::kWebProcessName))
                .empty();
  })) << "no web process under " << console.pid();
  for (const pid_t pid : victims) ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(poll_until(
      [&] {
        const auto now = testing::descendants_named(console.pid(), testing::kWebProcessName);
        return !now.empty() && std::none_of(now.begin(), now.end(), [&](pid_t pid) {
          return victims.contains(pid);
        });
      },
      std::chrono::seconds(60)))
      << "no new web process" << console.standard_error();

  // The same URL again: the page reports what it found before it writes anew.
  boot = boot_to_storage(console, station, url, false);
  ASSERT_TRUE(boot.ok) << boot.problem;
  EXPECT_EQ(figures(*storage_report(station, "found")), all_three(value));
  const auto lines = lines_of(console.standard_error());
  const std::regex recovered(
      "kiosk web process crashed; console page loaded again after [0-9]+\\.[0-9][0-9] s");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) { return std::regex_match(line, recovered); }),
            1)
      << console.standard_error();
}

// A run that never leaves the console page: the page keeps nothing in the browser, and the data
// folder afterwards holds no store of any origin (WebKit's bookkeeping aside: salts and an
// "origin" file naming the page's origin).
TEST(WebAppStorage, TheConsolePageStoresNothing) {
  REQUIRE_E2E_TOOLS();
  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  StationSimulators station;
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  ASSERT_TRUE(station.start_web_app()) << station.problem();
  const StationHome home;
  {
    ConsoleRun console(screen, ConsoleProgram::harness,
                       {loopback_env_file(station.web_app_url()), home.environment(), {}, {}});
    ASSERT_TRUE(console.wait_for(kChecksSettled, std::chrono::seconds(60)))
        << console.last_problem();
    EXPECT_EQ(console.evaluate("return [localStorage.length, sessionStorage.length, "
                               "document.cookie, (await indexedDB.databases()).length];"),
              nlohmann::json::parse(R"([0, 0, "", 0])"))
        << console.last_problem();
    ASSERT_EQ(::kill(console.pid(), SIGTERM), 0);
    const auto ended = console.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, (ProcessExit{true, 0}));
  }
  std::vector<std::string> stored;
  for (const auto& entry : fs::recursive_directory_iterator(home.data())) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    if (name == "salt" || name == "origin") continue;
    if (name == "cookies.sqlite") {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      if (bytes.find("localhost") == std::string::npos) continue;  // the table, no cookie
    }
    stored.push_back(fs::relative(entry.path(), home.data()).string());
  }
  EXPECT_TRUE(stored.empty()) << ::testing::PrintToString(stored);
}

// A store folder that cannot be used: the console still starts and hands over, the web app
// runs with what is left (its stores work for the session), and the console says so in exactly
// one line naming the folder and the reason.
TEST(WebAppStorage, AFolderThatCannotBeUsedNeverStopsTheStation) {
  REQUIRE_E2E_TOOLS();
  if (::geteuid() != 0) GTEST_SKIP() << "the read-only and full file systems need root";
  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  StationSimulators station;
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  ASSERT_TRUE(station.start_web_app()) << station.problem();

  // A private mount over the station's home, for the console alone.
  const auto mounted = [](const std::string& options, const std::string& then) {
    return std::vector<std::string>{
        "unshare",
        "--mount",
        "--propagation",
        "private",
        "sh",
        "-c",
        "mount -t tmpfs -o " + options + " tmpfs \"$0\" || exit 99; " + then + "exec \"$@\""};
  };
  struct Case {
    std::string name;
    std::function<void(const StationHome&)> prepare;
    std::vector<std::string> wrapper;  // the home folder is its first argument
    std::function<std::string(const StationHome&)> line;
  };
  const std::string in_memory = "website data is kept in memory only: ";
  const Case cases[] = {
      {"a file where the data folder should be",
       [](const StationHome& home) {
         fs::create_directories(home.data_home());
         std::ofstream(home.data()) << "x";
       },
       {},
       [&](const StationHome& home) {
         return in_memory + home.data().string() + " is not a folder";
       }},
      {"a file where the cache folder should be",
       [](const StationHome& home) {
         fs::create_directories(home.cache_home());
         std::ofstream(home.cache()) << "x";
       },
       {},
       [](const StationHome& home) {
         return "the HTTP cache is kept in " + (home.data() / "http-cache").string() + ": " +
                home.cache().string() + " is not a folder";
       }},
      {"a data folder of another user",
       [](const StationHome& home) {
         fs::create_directories(home.data());
         ASSERT_EQ(::chown(home.data().c_str(), 65534, 65534), 0);
       },
       {},
       [&](const StationHome& home) {
         return in_memory + home.data().string() + " belongs to user 65534, not to this user (0)";
       }},
      {"a read-only home", [](const StationHome&) {}, mounted("ro,size=1m", ""),
       [&](const StationHome& home) {
         return in_memory + home.data().string() + " cannot be made: Read-only file system";
       }},
      {"a full disk", [](const StationHome&) {},
       mounted("size=64k", "head -c 1048576 /dev/zero > \"$0/filler\" 2>/dev/null; "),
       [&](const StationHome& home) {
         return in_memory + home.data().string() + " cannot be written: No space left on device";
       }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const StationHome home;
    row.prepare(home);
    std::vector<std::string> wrapper = row.wrapper;
    if (!wrapper.empty()) wrapper.push_back(home.dir.path().string());
    const std::string value = "session-only";
    const std::string url = station.web_app_url() + "storage?write=" + value;
    ConsoleRun console(screen, ConsoleProgram::harness,
                       {loopback_env_file(url), home.environment(), {}, wrapper});
    const Boot boot = boot_to_storage(console, station, url, true);
    ASSERT_TRUE(boot.ok) << boot.problem;
    EXPECT_EQ(figures(*storage_report(station, "written")), all_three(value));
    // With the whole home unusable, libraries that keep files there (Mesa's shader cache,
    // dconf without a runtime folder) say so about their own folders; about the console's
    // there is this one line.
    std::vector<std::string> ours;
    for (const auto& line : lines_of(console.standard_error())) {
      if (line.find(kIdentifier) != std::string::npos) ours.push_back(line);
    }
    EXPECT_EQ(ours, std::vector<std::string>{row.line(home)}) << console.standard_error();
    ASSERT_EQ(::kill(console.pid(), SIGTERM), 0);
    const auto ended = console.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, (ProcessExit{true, 0}));
  }
}

// Files of the store damaged (a power cut in the middle of a write, a bad sector): garbage in
// the cookie database, localStorage and IndexedDB files cut short. The console starts and hands
// over without a word of its own, the web app's stores work again, and what it writes now is
// kept across the next restart.
TEST(WebAppStorage, DamagedStoreFilesNeverStopTheStation) {
  REQUIRE_E2E_TOOLS();
  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  StationSimulators station;
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  ASSERT_TRUE(station.start_web_app()) << station.problem();
  const StationHome home;

  const auto run = [&](const std::string& write, bool stop) {
    const std::string url =
        station.web_app_url() + "storage" + (write.empty() ? "" : "?write=" + write);
    ConsoleRun console(screen, ConsoleProgram::harness,
                       {loopback_env_file(url), home.environment(), {}, {}});
    const Boot boot = boot_to_storage(console, station, url, !write.empty());
    ASSERT_TRUE(boot.ok) << boot.problem;
    if (stop) {
      ASSERT_EQ(::kill(console.pid(), SIGTERM), 0);
      const auto ended = console.wait_exit(std::chrono::seconds(30));
      ASSERT_TRUE(ended.has_value());
      EXPECT_EQ(*ended, (ProcessExit{true, 0}));
    }
  };
  run("first", true);

  std::vector<std::string> damaged;
  for (const auto& entry : fs::recursive_directory_iterator(home.data())) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    const std::string where = entry.path().string();
    if (name == "cookies.sqlite") {
      std::ofstream(entry.path(), std::ios::binary | std::ios::trunc)
          << std::string(4096, '\xa5') << "not a database";
      damaged.push_back(where);
    } else if (entry.path().extension() == ".sqlite3" && fs::file_size(entry.path()) > 0) {
      // localStorage and IndexedDB
      fs::resize_file(entry.path(), fs::file_size(entry.path()) / 2);
      damaged.push_back(where);
    }
  }
  ASSERT_FALSE(damaged.empty());
  SCOPED_TRACE(::testing::PrintToString(damaged));

  const std::string url = station.web_app_url() + "storage?write=second";
  {
    ConsoleRun console(screen, ConsoleProgram::harness,
                       {loopback_env_file(url), home.environment(), {}, {}});
    const Boot boot = boot_to_storage(console, station, url, true);
    ASSERT_TRUE(boot.ok) << boot.problem;
    EXPECT_EQ(figures(*storage_report(station, "written")), all_three("second"));
    // One line of the console's own names every damaged file it set aside.
    const auto lines = lines_of(console.standard_error());
    const auto ours = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find(kIdentifier) != std::string::npos;
    });
    EXPECT_EQ(ours, 1) << console.standard_error();
    EXPECT_TRUE(lines.front().starts_with("damaged website data set aside")) << lines.front();
    for (const auto& file : damaged) {
      EXPECT_NE(lines.front().find(file), std::string::npos) << file;
    }
    ASSERT_EQ(::kill(console.pid(), SIGTERM), 0);
    const auto ended = console.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, (ProcessExit{true, 0}));
  }
  run("", false);
  EXPECT_EQ(figures(*storage_report(station, "found")), all_three("second"));
}

}  // namespace
}  // namespace nimbra::e2e
