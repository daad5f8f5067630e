// The web app's home in the kiosk: what it stores (a cookie that lasts a year, a localStorage
// key, an IndexedDB record) outlives a stop by signal and a web process that dies, in real
// folders under the real console; the console page itself stores nothing. The web app is the
// simulator's storage page, which reports what it found and wrote to its request log.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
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
  if (!reported) return {false, "the storage page never reported (" + url + ")"};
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
                       {loopback_env_file(url), home.environment(), {}});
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
                     {loopback_env_file(url), home.environment(), {}});
  const Boot boot = boot_to_storage(console, station, url, false);
  ASSERT_TRUE(boot.ok) << boot.problem;
  EXPECT_EQ(figures(*storage_report(station, "found")), all_three(kept));
}

}  // namespace
}  // namespace nimbra::e2e
