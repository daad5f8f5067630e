// The console heals itself in the real kiosk window: its WebKit web process is killed or
// stopped by PID (found under /proc, as an OOM killer or a hang would hit it), or the web app
// goes away after the hand-off, and each time the console page comes back and boots as at
// power-on, seen on the page, on the screen and in the simulators' request logs, and told in
// one line on standard error with how long the way back took.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e_checks.h"
#include "support/loopback_certificates.h"
#include "support/loopback_server.h"
#include "support/process_tree.h"

namespace nimbra::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kConsolePage = "nimbra://localhost/index.html";

std::set<pid_t> web_processes_of(pid_t console) {
  return testing::descendants_named(console, testing::kWebProcessName);
}

// The console's web processes, once there is one. WebKit may keep a second one for a page it
// left or start one ahead of need, so the tests hit them all, as a killer of the whole
// program's memory would.
std::set<pid_t> web_processes(const ConsoleRun& console) {
  std::set<pid_t> found;
  poll_until([&] { return !(found = web_processes_of(console.pid())).empty(); });
  return found;
}

// Waits until `old` has given way to a new web process: all of them gone, or with `any`, at
// least one (a process WebKit kept aside is not the page's and stays).
std::set<pid_t> replacement_of(const ConsoleRun& console, const std::set<pid_t>& old,
                               bool any = false) {
  std::set<pid_t> found;
  const bool replaced = poll_until(
      [&] {
        found = web_processes_of(console.pid());
        std::size_t left = 0, fresh = 0;
        for (const pid_t pid : found) ++(old.contains(pid) ? left : fresh);
        return fresh > 0 && (any ? left < old.size() : left == 0);
      },
      60s);
  return replaced ? found : std::set<pid_t>{};
}

bool signal_all(const std::set<pid_t>& pids, int signal) {
  bool sent = !pids.empty();
  for (const pid_t pid : pids) sent = ::kill(pid, signal) == 0 && sent;
  return sent;
}

std::size_t diagnostics_requests(const StationSimulators& station) {
  std::size_t count = 0;
  for (const auto& request : station.device_service_requests()) {
    if (request.value("path", "") == "/v1/diagnostics") ++count;
  }
  return count;
}

// The console's own probes of the web app: requests that come without a browser's agent.
std::size_t probes(const StationSimulators& station) {
  return station.web_app_requests().size() - web_view_requests(station).size();
}

// The journal lines a recovery wrote, each matched whole against one pattern in order. The
// line is written once the console page has loaded, before its boot can settle, so it is
// there by the time a test has seen the page settle.
::testing::AssertionResult journal_is(const ConsoleRun& console,
                                      const std::vector<std::string>& patterns) {
  const std::string text = console.standard_error();
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return ::testing::AssertionFailure() << "an unended line in: " << text;
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() != patterns.size()) {
    return ::testing::AssertionFailure() << patterns.size() << " lines wanted, got: " << text;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!std::regex_match(lines[i], std::regex(patterns[i]))) {
      return ::testing::AssertionFailure() << "line " << i + 1 << " `" << lines[i]
                                           << "` is not /" << patterns[i] << "/";
    }
  }
  return ::testing::AssertionSuccess();
}
const std::string kLoadedAgain = "; console page loaded again after [0-9]+\\.[0-9][0-9] s";

// A station on `screen` with both simulators up and the harness console started against them.
struct Station {
  StationSimulators simulators;
  std::unique_ptr<ConsoleRun> console;
};
::testing::AssertionResult start_station(const XSession& screen, Station& station,
                                         int web_app_port = 0) {
  if (!station.simulators.start_device_service("all-pass") ||
      !station.simulators.start_web_app(web_app_port)) {
    return ::testing::AssertionFailure() << station.simulators.problem();
  }
  station.console = std::make_unique<ConsoleRun>(
      screen, ConsoleProgram::harness,
      ConsoleSettings{loopback_env_file(station.simulators.web_app_url()), {}, {}});
  return ::testing::AssertionSuccess();
}

// The console page loaded afresh (not the old page, not a reload of it) and its boot through
// to a passing self-check, with the station asked again.
void expect_fresh_boot(ConsoleRun& console, const StationSimulators& station,
                       std::size_t diagnostics_before, std::size_t probes_before) {
  ASSERT_TRUE(console.wait_for("location.href === '" + std::string(kConsolePage) +
                               "' && window.marker === undefined"))
      << console.last_problem();
  EXPECT_EQ(console.evaluate("return performance.getEntriesByType('navigation')[0].type;"),
            "navigate");
  ASSERT_TRUE(console.wait_for(kChecksSettled)) << console.last_problem();
  for (const auto& [id, row] : check_rows(console)) {
    SCOPED_TRACE(id);
    EXPECT_EQ(row.status, "pass");
  }
  EXPECT_GT(diagnostics_requests(station), diagnostics_before);
  EXPECT_GE(probes(station), probes_before + 2) << "one probe at boot, one in the self-check";
}

// Killed on the self-check and after the hand-off: the console page is back and boots.
TEST(PageRecovery, AKilledWebProcessGivesWayToAFreshConsolePage) {
  REQUIRE_E2E_TOOLS();
  struct Case {
    const char* name;
    bool handed_off;
  };
  const Case cases[] = {{"on-the-self-check", false}, {"after-the-hand-off", true}};
  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Station running;
    ASSERT_TRUE(start_station(screen, running));
    StationSimulators& station = running.simulators;
    ConsoleRun& console = *running.console;
    ASSERT_TRUE(console.wait_for(kChecksSettled))
        << console.last_problem() << console.standard_error();
    if (c.handed_off) {
      ASSERT_TRUE(console.tap("enter-system")) << console.last_problem();
      ASSERT_TRUE(console.wait_for("location.href === '" + station.web_app_url() + "'"))
          << console.last_problem();
    }
    ASSERT_TRUE(console.evaluate("window.marker = 1;"));
    const auto victims = web_processes(console);
    const std::size_t diagnostics = diagnostics_requests(station);
    const std::size_t probed = probes(station);

    ASSERT_TRUE(signal_all(victims, SIGKILL)) << "no web process under " << console.pid();
    ASSERT_FALSE(replacement_of(console, victims).empty()) << "no new web process";
    expect_fresh_boot(console, station, diagnostics, probed);
    ASSERT_TRUE(console.settle()) << console.last_problem();
    EXPECT_TRUE(screen.screenshot(artifact("recovered-" + std::string(c.name) + ".png")));
    EXPECT_TRUE(journal_is(console, {"kiosk web process crashed" + kLoadedAgain}));
  }
}

// A web process that keeps dying ends the program with its own status and one line, for the
// service manager to start it again; five deaths in a row do not. Each is killed once its page
// has loaded: one killed while WebKit is still launching it takes the program down with it.
TEST(PageRecovery, WebProcessesThatKeepDyingEndTheProgramWith75) {
  REQUIRE_E2E_TOOLS();
  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  Station running;
  ASSERT_TRUE(start_station(screen, running));
  ConsoleRun& console = *running.console;
  const std::string loaded =
      "location.href === '" + std::string(kConsolePage) +
      "' && document.readyState === 'complete' && document.querySelector('.console') !== null";
  std::set<pid_t> victims;
  for (int death = 1; death <= 6; ++death) {
    SCOPED_TRACE(death);
    ASSERT_TRUE(console.wait_for(loaded)) << console.last_problem() << console.standard_error();
    victims = web_processes(console);
    if (death == 6) break;
    ASSERT_TRUE(signal_all(victims, SIGKILL));
    ASSERT_FALSE(replacement_of(console, victims).empty()) << console.standard_error();
  }
  EXPECT_FALSE(console.wait_exit(0ms)) << "ended after only five deaths";
  ASSERT_TRUE(signal_all(victims, SIGKILL));
  const auto exit = console.wait_exit();
  ASSERT_TRUE(exit) << "still running after six deaths within a minute";
  EXPECT_EQ(*exit, (ProcessExit{true, 75}));
  std::vector<std::string> journal(5, "kiosk web process crashed" + kLoadedAgain);
  journal.emplace_back("kiosk web process ended more than 5 times within 60 s");
  EXPECT_TRUE(journal_is(console, journal));
}

// A stopped web process: the window keeps the old frame while taps on "重新检测" and "下一步"
// pile up, until the unresponsive limit ends the process; neither the old page nor the fresh
// console page acts on those taps.
TEST(PageRecovery, AHungWebProcessIsEndedAndItsTapsAreLost) {
  REQUIRE_E2E_TOOLS();
  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  Station running;
  ASSERT_TRUE(start_station(screen, running));
  StationSimulators& station = running.simulators;
  ConsoleRun& console = *running.console;
  ASSERT_TRUE(console.wait_for(kChecksSettled))
      << console.last_problem() << console.standard_error();
  ASSERT_TRUE(console.settle()) << console.last_problem();

  // Where the operator taps while the page hangs: "重新检测" and "下一步".
  const auto points = console.evaluate(
      "return ['recheck', 'enter-system'].map((id) => { const r = document.querySelector("
      "`[data-testid=\"${id}\"]`).getBoundingClientRect(); return [Math.round(window.screenX + "
      "r.left + r.width / 2), Math.round(window.screenY + r.top + r.height / 2)]; });");
  ASSERT_TRUE(points && points->is_array()) << console.last_problem();
  const auto victims = web_processes(console);
  const std::size_t diagnostics = diagnostics_requests(station);
  const std::size_t probed = probes(station);

  ASSERT_TRUE(signal_all(victims, SIGSTOP));
  const auto stopped = Clock::now();
  for (int round = 0; round < 3; ++round) {
    for (const auto& point : *points) {
      ASSERT_TRUE(screen.click(point[0].get<int>(), point[1].get<int>()));
    }
  }
  const bool replaced = !replacement_of(console, victims, true).empty();
  // Whatever is still stopped (a process WebKit kept aside) must not outlive the test.
  signal_all(web_processes_of(console.pid()), SIGCONT);
  ASSERT_TRUE(replaced) << "the stopped web process was never ended";
  std::printf("  web process replaced %.1f s after it stopped\n",
              std::chrono::duration<double>(Clock::now() - stopped).count());

  expect_fresh_boot(console, station, diagnostics, probed);
  // A late "重新检测" would have run a second self-check, a late "下一步" handed over.
  ASSERT_TRUE(console.settle()) << console.last_problem();
  EXPECT_EQ(diagnostics_requests(station), diagnostics + 1);
  EXPECT_TRUE(web_view_requests(station).empty()) << "a late \"下一步\" handed the window over";
  // Ended on the unanswered question or on WebKit's own verdict, whichever came first.
  EXPECT_TRUE(journal_is(
      console, {"kiosk web process (did not answer|was unresponsive) for 10 s and was ended" +
                kLoadedAgain}));
}

// After the hand-off the web app's server goes away and the page loads again: the console page
// and its offline screen instead of an error page; once the web app is back the station boots
// through, by a tap on "刷新" or by itself with nobody there, and "下一步" hands over again.
TEST(PageRecovery, ALostWebAppHandsTheWindowBackToTheOfflineScreen) {
  REQUIRE_E2E_TOOLS();
  struct Case {
    const char* name;
    const char* load;  // page script run on the web app once its server is gone
    bool tapped;       // "刷新" tapped once the web app is back; otherwise nobody taps
  };
  const Case cases[] = {
      {"reload", "location.reload();", true},
      {"link-within-the-web-app", "location.href = '/next';", false},
  };
  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = free_loopback_port();
    Station running;
    ASSERT_TRUE(start_station(screen, running, port));
    StationSimulators& station = running.simulators;
    ConsoleRun& console = *running.console;
    ASSERT_TRUE(console.wait_for(kChecksSettled))
        << console.last_problem() << console.standard_error();
    ASSERT_TRUE(console.tap("enter-system")) << console.last_problem();
    ASSERT_TRUE(console.wait_for("location.href === '" + station.web_app_url() + "'"))
        << console.last_problem();

    station.stop_web_app();
    ASSERT_FALSE(loopback_port_taken(port));
    ASSERT_TRUE(console.evaluate("setTimeout(() => { " + std::string(c.load) + " }, 0);"));
    ASSERT_TRUE(console.wait_for(shown("network-offline-screen")))
        << console.last_problem() << " at " << console.evaluate("return location.href;")->dump();
    EXPECT_EQ(console.evaluate("return location.href;"), kConsolePage);
    ASSERT_TRUE(console.settle()) << console.last_problem();
    EXPECT_TRUE(screen.screenshot(artifact("lost-web-app-" + std::string(c.name) + ".png")));

    if (c.tapped) {
      // The Wi-Fi screen holds the screen's own tries back, so the tap is what boots.
      ASSERT_TRUE(console.tap("network-settings")) << console.last_problem();
      ASSERT_TRUE(console.wait_for(shown("wifi-settings-screen"))) << console.last_problem();
      ASSERT_TRUE(station.start_web_app(port)) << station.problem();
      ASSERT_TRUE(console.tap("wifi-back")) << console.last_problem();
      ASSERT_TRUE(console.wait_for(shown("network-refresh"))) << console.last_problem();
      ASSERT_TRUE(console.tap("network-refresh")) << console.last_problem();
    } else {
      // Back a while later; the offline screen's tries find it.
      ASSERT_TRUE(station.start_web_app(port)) << station.problem();
    }
    // A tap boots at once; by itself, the first try comes after its wait.
    ASSERT_TRUE(console.wait_for(kChecksSettled, 90s)) << console.last_problem();
    for (const auto& [id, row] : check_rows(console)) {
      SCOPED_TRACE(id);
      EXPECT_EQ(row.status, "pass");
    }
    ASSERT_TRUE(console.settle()) << console.last_problem();
    ASSERT_TRUE(console.tap("enter-system")) << console.last_problem();
    EXPECT_TRUE(console.wait_for("location.href === '" + station.web_app_url() +
                                 "' && document.readyState === 'complete'"))
        << console.last_problem();
    EXPECT_TRUE(journal_is(console, {"kiosk web app at http://127\\.0\\.0\\.1:" +
                                     std::to_string(port) + " could not be reached" +
                                     kLoadedAgain}));
  }
}

// A web app whose certificate the station does not trust: the navigation fails on TLS and the
// console page comes back instead of an error page that could offer to go on.
TEST(PageRecovery, ATlsFailureIsNeverOfferedForBypass) {
  REQUIRE_E2E_TOOLS();
  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  test::LoopbackServer web_app(
      [](test::LoopbackConnection& connection) {
        if (!connection.read_head()) return;
        connection.write(
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 21\r\n"
            "Connection: close\r\n\r\n<p>untrusted site</p>");
      },
      test::self_signed_identity({"IP:127.0.0.1"}));
  ASSERT_GT(web_app.port(), 0);
  StationSimulators station;
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  ConsoleRun console(screen, ConsoleProgram::harness,
                     {{"NIMBRA_WEB_APP_URL=" + web_app.url()}, {}, {}});
  // The console's own probe does not trust it either.
  ASSERT_TRUE(console.wait_for(shown("network-offline-screen")))
      << console.last_problem() << console.standard_error();
  const int probed = web_app.connections();

  ASSERT_TRUE(console.evaluate("window.marker = 1; setTimeout(() => { location.href = '" +
                               web_app.url() + "'; }, 0);"));
  ASSERT_TRUE(poll_until([&] { return web_app.connections() > probed; }))
      << "the web view never tried";
  ASSERT_TRUE(console.wait_for("location.href === '" + std::string(kConsolePage) +
                               "' && window.marker === undefined && " +
                               shown("network-offline-screen")))
      << console.last_problem() << " at " << console.evaluate("return location.href;")->dump();
  EXPECT_EQ(console.evaluate("return document.body.innerText.includes('untrusted site');"), false);
  EXPECT_TRUE(journal_is(console, {"kiosk web app at https://127\\.0\\.0\\.1:" +
                                   std::to_string(web_app.port()) + " could not be reached" +
                                   kLoadedAgain}));
}

}  // namespace
}  // namespace nimbra::e2e
