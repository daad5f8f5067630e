// How long after the web app writes a SIGKILL of the whole console (its process group: the
// program, its web and network processes, all at once, as a power cut would at best) still
// loses the write. The web app is the simulator's storage page in the harness console on a
// private screen; each round it writes a fresh value to a cookie, a localStorage key and an
// IndexedDB record, the console is killed D ms after the page reported the write, and the next
// boot on the same folders reports what it found before it writes the next round's value.
// Prints one line per round and a table; asserts nothing.
//
//   website_store_power_cut ROUNDS D_MS...     starts its own screen (bench/website_store/power_cut.sh)
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "console_run.h"
#include "station_simulators.h"
#include "support/child_process.h"
#include "support/env_sandbox.h"
#include "support/process_tree.h"

namespace {

using namespace nimbra;
using nimbra::e2e::ConsoleProgram;
using nimbra::e2e::ConsoleRun;
using nimbra::e2e::StationSimulators;

const std::string kChecksSettled =
    "document.querySelectorAll('[data-check]').length === 6 && "
    "[...document.querySelectorAll('[data-check]')].every((r) => r.dataset.status !== 'checking' "
    "&& r.dataset.status !== 'idle') && "
    "!document.querySelector('[data-testid=\"recheck\"]').disabled";
const char* const kStores[] = {"cookie", "local", "indexeddb"};

// The value a store reported in the storage page's `phase` report that came after `from`.
std::map<std::string, std::string> report_after(const StationSimulators& station,
                                                std::size_t from, const std::string& phase) {
  const auto requests = station.web_app_requests();
  for (std::size_t i = from; i < requests.size(); ++i) {
    const std::string path = requests[i].value("path", "");
    if (!path.starts_with("/storage/report?phase=" + phase + "&")) continue;
    std::map<std::string, std::string> report;
    std::size_t at = path.find('?') + 1;
    while (at < path.size()) {
      const std::size_t end = std::min(path.find('&', at), path.size());
      const std::string pair = path.substr(at, end - at);
      const std::size_t equals = pair.find('=');
      // The values written here are plain letters and digits: no decoding needed.
      if (equals != std::string::npos) report[pair.substr(0, equals)] = pair.substr(equals + 1);
      at = end + 1;
    }
    return report;
  }
  return {};
}

struct Boot {
  std::unique_ptr<ConsoleRun> console;
  std::map<std::string, std::string> found;
  bool ok = false;
};

// Starts the console on `home`, taps "下一步" and waits for the page to report what it found
// and that it wrote `value`.
Boot boot(const testing::XSession& screen, StationSimulators& station,
          const test::TempDirectory& home, const std::string& value) {
  Boot run;
  const std::size_t from = station.web_app_requests().size();
  run.console = std::make_unique<ConsoleRun>(
      screen, ConsoleProgram::harness,
      e2e::ConsoleSettings{
          e2e::loopback_env_file(station.web_app_url() + "storage?write=" + value),
          {{"XDG_DATA_HOME", (home.path() / "data").string()},
           {"XDG_CACHE_HOME", (home.path() / "cache").string()}},
          {},
          {}});
  ConsoleRun& console = *run.console;
  if (!console.wait_for(kChecksSettled, std::chrono::seconds(120)) ||
      !console.tap("enter-system") ||
      !testing::poll_until([&] { return !report_after(station, from, "written").empty(); },
                           std::chrono::seconds(120))) {
    std::fprintf(stderr, "a boot failed: %s\n%s\n", console.last_problem().c_str(),
                 console.standard_error().c_str());
    return run;
  }
  run.found = report_after(station, from, "found");
  run.ok = true;
  return run;
}

// The power cut: the whole process group, and anything of the console's that left it.
void cut_power(ConsoleRun& console) {
  const std::set<pid_t> helpers = testing::descendants_named(console.pid(), "");
  ::kill(-console.pid(), SIGKILL);
  for (const pid_t pid : helpers) ::kill(pid, SIGKILL);
  (void)console.wait_exit(std::chrono::seconds(30));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ROUNDS D_MS...\n", argv[0]);
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  std::vector<int> delays;
  for (int i = 2; i < argc; ++i) delays.push_back(std::atoi(argv[i]));

  testing::XSession screen;
  if (!screen.ready()) {
    std::fprintf(stderr, "no screen: %s\n", screen.problem().c_str());
    return 1;
  }
  StationSimulators station;
  if (!station.start_device_service("all-pass") || !station.start_web_app()) {
    std::fprintf(stderr, "no simulators: %s\n", station.problem().c_str());
    return 1;
  }

  // kept[d][store]: rounds at delay d whose write the next boot found.
  std::map<int, std::map<std::string, int>> kept;
  std::map<int, int> counted;
  const test::TempDirectory home;
  std::string written = "start";
  Boot current = boot(screen, station, home, written);
  if (!current.ok) return 1;
  for (const int delay : delays) {
    for (int round = 1; round <= rounds; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      cut_power(*current.console);
      current.console.reset();
      const std::string next = "d" + std::to_string(delay) + "r" + std::to_string(round);
      current = boot(screen, station, home, next);
      if (!current.ok) return 1;
      std::printf("round D=%d ms #%d:", delay, round);
      ++counted[delay];
      for (const char* store : kStores) {
        const bool found = current.found[store] == written;
        kept[delay][store] += found ? 1 : 0;
        std::printf(" %s=%s", store, found ? "kept" : ("lost(" + current.found[store] + ")").c_str());
      }
      std::printf("\n");
      std::fflush(stdout);
      written = next;
    }
  }
  current.console.reset();

  std::printf("\n%-10s %-12s %-14s %-12s\n", "D (ms)", "cookie kept", "localStorage", "IndexedDB");
  for (const int delay : delays) {
    const int n = counted[delay];
    std::printf("%-10d %2d of %-6d %2d of %-8d %2d of %d\n", delay, kept[delay]["cookie"], n,
                kept[delay]["local"], n, kept[delay]["indexeddb"], n);
  }
  return 0;
}
