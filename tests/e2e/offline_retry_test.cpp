// The offline screen tries again by itself in the real kiosk window: a web app that is not up
// when the station boots (the site's switch and router come back after a power cut more
// slowly than the station) is reached with no tap, one that stays away is asked at a slowing
// pace, seen in the web app simulator's request log, and nothing retries while the Wi-Fi
// screen is open. The pace itself, up to its longest wait of a minute, is the page's unit
// tests' business; here the first three waits show it slowing down.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "e2e_checks.h"

namespace nimbra::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The page's waits before its first three tries by itself (web/src/console_controller.ts).
constexpr std::chrono::milliseconds kFirstWaits[] = {10s, 20s, 40s};

// When the simulator logged a request: its "time", an ISO text in UTC with milliseconds.
std::chrono::milliseconds logged_at(const nlohmann::json& request) {
  const std::string text = request.value("time", "");
  std::tm parts{};
  int millis = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis) != 7) {
    ADD_FAILURE() << "a log line without its time: " << request.dump();
    return 0ms;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return std::chrono::seconds(::timegm(&parts)) + std::chrono::milliseconds(millis);
}

// The console's own probes of the web app (no browser's agent), as the times they came.
std::vector<std::chrono::milliseconds> probe_times(const StationSimulators& station) {
  std::vector<std::chrono::milliseconds> times;
  for (const auto& request : station.web_app_requests()) {
    if (!request.value("user-agent", nlohmann::json()).is_string()) times.push_back(logged_at(request));
  }
  return times;
}

std::size_t diagnostics_requests(const StationSimulators& station) {
  std::size_t count = 0;
  for (const auto& request : station.device_service_requests()) {
    if (request.value("path", "") == "/v1/diagnostics") ++count;
  }
  return count;
}

// Power is back, the station is up and its web app is not: 20 s later it answers, and the
// station gets there by itself.
TEST(OfflineRetry, AWebAppThatComesUpAfterTheStationIsReachedWithNoTap) {
  REQUIRE_E2E_TOOLS();
  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  StationSimulators station;
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  const int port = free_loopback_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  const auto started = Clock::now();
  ConsoleRun console(screen, ConsoleProgram::harness, {loopback_env_file(url), {}, {}, {}});

  ASSERT_TRUE(console.wait_for(shown("network-offline-screen")))
      << console.last_problem() << console.standard_error();
  EXPECT_EQ(console.text_of("offline-auto-retry"), "网络恢复后将自动刷新");
  ASSERT_TRUE(console.settle()) << console.last_problem();
  EXPECT_TRUE(screen.screenshot(artifact("offline-retry-waiting.png")));
  EXPECT_EQ(diagnostics_requests(station), 0U);

  std::this_thread::sleep_until(started + 20s);
  ASSERT_TRUE(station.start_web_app(port)) << station.problem();
  // The longest first waits and a boot: well within two minutes under any load.
  ASSERT_TRUE(console.wait_for(kChecksSettled, 120s))
      << console.last_problem() << " on " << console.evaluate("return document.body.innerText;")->dump();
  for (const auto& [id, row] : check_rows(console)) {
    SCOPED_TRACE(id);
    EXPECT_EQ(row.status, "pass");
  }
  const NextButton next = next_button(screen);
  std::string colour;
  EXPECT_TRUE(poll_until([&] { return painted_ready(colour = screen.pixel(next.paint.x, next.paint.y)); }))
      << "下一步 is " << colour;
  EXPECT_TRUE(screen.screenshot(artifact("offline-retry-self-check.png")));
  // Asked by the retry's boot and by the self-check, and the device service by the self-check;
  // the page itself never asked the web app (only a tap on "下一步" would).
  EXPECT_GE(probe_times(station).size(), 2U);
  EXPECT_EQ(diagnostics_requests(station), 1U);
  EXPECT_TRUE(web_view_requests(station).empty());
  EXPECT_EQ(console.standard_error(), "");
}

// A web app that answers 503 for good: every try is one request in its log. Nothing comes
// while the Wi-Fi screen is open; back from it the tries come again, each after a longer wait;
// a tap on "刷新" during the longest wait boots at once and starts the waits over.
TEST(OfflineRetry, AWebAppDownForGoodIsAskedAtASlowingPaceAndThePageStaysUsable) {
  REQUIRE_E2E_TOOLS();
  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  StationSimulators station;
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  ASSERT_TRUE(station.start_web_app(0, {"--status", "503"})) << station.problem();
  ConsoleRun console(screen, ConsoleProgram::harness,
                     {loopback_env_file(station.web_app_url()), {}, {}, {}});
  ASSERT_TRUE(console.wait_for(shown("network-offline-screen")))
      << console.last_problem() << console.standard_error();
  ASSERT_EQ(probe_times(station).size(), 1U);

  // Opened at once: the first try would have come within its wait.
  ASSERT_TRUE(console.tap("network-settings")) << console.last_problem();
  ASSERT_TRUE(console.wait_for(shown("wifi-settings-screen"))) << console.last_problem();
  EXPECT_FALSE(poll_until([&] { return probe_times(station).size() > 1; }, kFirstWaits[0] + 5s))
      << "a try while the Wi-Fi screen was open";
  const auto back = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  ASSERT_TRUE(console.tap("wifi-back")) << console.last_problem();
  ASSERT_TRUE(console.wait_for(shown("network-offline-screen"))) << console.last_problem();

  // Three tries by themselves, the first a wait after the way back, each later one after a
  // longer wait than the one before.
  ASSERT_TRUE(poll_until([&] { return probe_times(station).size() >= 4; }, 150s))
      << probe_times(station).size() << " requests";
  const auto tries = probe_times(station);
  EXPECT_GE(tries[1] - back, kFirstWaits[0]);
  for (std::size_t i = 1; i < 3; ++i) {
    const auto wait = tries[i + 1] - tries[i];
    EXPECT_GE(wait, kFirstWaits[i]) << "try " << i + 1;
    EXPECT_GT(wait, i == 1 ? tries[1] - back : tries[i] - tries[i - 1]) << "try " << i + 1 << " came no later";
  }
  ASSERT_TRUE(console.wait_for(shown("network-offline-screen"))) << console.last_problem();
  ASSERT_TRUE(console.settle()) << console.last_problem();

  // Now a minute's wait is on: "刷新" boots at once, and the next try by itself comes after
  // the first wait again.
  ASSERT_TRUE(console.tap("network-refresh")) << console.last_problem();
  ASSERT_TRUE(poll_until([&] { return probe_times(station).size() == 5; }, 30s))
      << "the tap on 刷新 asked nothing";
  ASSERT_TRUE(poll_until([&] { return probe_times(station).size() == 6; }, kFirstWaits[0] + 30s))
      << "no try after the first wait once 刷新 started the waits over";
  const auto after_tap = probe_times(station);
  EXPECT_GE(after_tap[5] - after_tap[4], kFirstWaits[0]);
  EXPECT_LT(after_tap[5] - after_tap[4], 60s) << "the waits did not start over";
  ASSERT_TRUE(console.wait_for(shown("network-offline-screen"))) << console.last_problem();
  EXPECT_EQ(diagnostics_requests(station), 0U);
  EXPECT_TRUE(web_view_requests(station).empty());
  EXPECT_EQ(console.standard_error(), "");
}

}  // namespace
}  // namespace nimbra::e2e
