// The panel's sleep on a real X server with DPMS (Xorg's dummy driver; Xvfb has none): the
// panel's power as the server reports it goes off after the idle time, comes back at a click,
// and the click that wakes it reaches no page; the next one does.
#include <gtest/gtest.h>

#include <string>

#include "e2e_checks.h"

namespace nimbra::e2e {
namespace {

using namespace std::chrono_literals;

// "on", "off" (or standby, suspend), or what xset said instead.
std::string monitor_power(const XSession& screen) {
  const auto result = screen.tool({"xset", "q"});
  if (result.out.find("Monitor is On") != std::string::npos) return "on";
  if (result.out.find("Monitor is Off") != std::string::npos ||
      result.out.find("Monitor is in Standby") != std::string::npos ||
      result.out.find("Monitor is in Suspend") != std::string::npos) {
    return "off";
  }
  return "xset q: " + result.out;
}

TEST(ScreenSleep, IdlePanelPowersOffAndTheWakingClickReachesNoPage) {
  REQUIRE_E2E_TOOLS();
  if (const auto missing = XSession::missing_monitor_server()) {
    GTEST_SKIP() << *missing << " is not installed; the panel's power needs Xorg with DPMS";
  }
  XSession screen(std::vector<testing::WindowGeometry>{{0, 0, 1080, 1920}});
  ASSERT_TRUE(screen.ready()) << screen.problem();
  StationSimulators station;
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  ASSERT_TRUE(station.start_web_app()) << station.problem();
  auto env_file = loopback_env_file(station.web_app_url() + "touch-count");
  env_file.push_back("NIMBRA_DEVICE_CONSOLE_SCREEN_IDLE_MINUTES=1");
  ConsoleRun console(screen, ConsoleProgram::harness, {env_file, {}, {}, {}});

  ASSERT_TRUE(console.wait_for(kChecksSettled, 60s))
      << console.last_problem() << console.standard_error();
  ASSERT_TRUE(console.tap("enter-system")) << console.last_problem();
  ASSERT_TRUE(console.wait_for("window.inputCounts !== undefined", 30s))
      << console.last_problem() << console.standard_error();
  EXPECT_EQ(monitor_power(screen), "on");

  // A minute without a touch from the tap that handed over.
  ASSERT_TRUE(testing::poll_until([&] { return monitor_power(screen) == "off"; }, 90s))
      << monitor_power(screen) << "\n"
      << console.standard_error();
  EXPECT_NE(console.standard_error().find("screen: the panel sleeps (idle)"), std::string::npos)
      << console.standard_error();
  // The web app runs on while the panel sleeps.
  const auto before = console.evaluate("return window.inputCounts;");
  ASSERT_TRUE(before) << console.last_problem();

  ASSERT_TRUE(screen.click(540, 960));
  ASSERT_TRUE(testing::poll_until([&] { return monitor_power(screen) == "on"; }, 10s))
      << monitor_power(screen);
  EXPECT_NE(console.standard_error().find("screen: the panel wakes (touch)"), std::string::npos)
      << console.standard_error();

  // The next click is the page's; when it has arrived, the waking one would have too.
  ASSERT_TRUE(screen.click(540, 960));
  ASSERT_TRUE(console.wait_for(
      "window.inputCounts.click >= " + std::to_string((*before)["click"].get<int>() + 1), 10s))
      << console.last_problem();
  const auto after = console.evaluate("return window.inputCounts;");
  ASSERT_TRUE(after) << console.last_problem();
  for (const char* kind : {"pointerdown", "pointerup", "mousedown", "mouseup", "click"}) {
    EXPECT_EQ((*after)[kind].get<int>(), (*before)[kind].get<int>() + 1) << kind;
  }
}

}  // namespace
}  // namespace nimbra::e2e
