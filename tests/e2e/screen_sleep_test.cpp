// The panel's sleep on a real X server: the panel goes dark after the idle time, lights again at
// a click, and the click that wakes it reaches no page; the next one does. Where the server has
// DPMS its own report of the panel's power is read; Xvfb and Xorg's dummy driver have none
// (the dummy driver's screens support no DPMS, so Xorg leaves the extension out), and there
// the console covers the window in black, which the screen's pixels show.
#include <gtest/gtest.h>

#include <string>

#include "e2e_checks.h"

namespace nimbra::e2e {
namespace {

using namespace std::chrono_literals;

// The touch-count page's background, and the cover's black.
constexpr std::string_view kPageColour = "#112233";
constexpr std::string_view kCoverColour = "#000000";

// "on" or "off" as the X server reports the panel's power, or as the panel's picture shows it
// without DPMS; otherwise what was seen.
std::string monitor_power(const XSession& screen) {
  const auto result = screen.tool({"xset", "q"});
  if (result.out.find("Monitor is On") != std::string::npos) return "on";
  if (result.out.find("Monitor is Off") != std::string::npos ||
      result.out.find("Monitor is in Standby") != std::string::npos ||
      result.out.find("Monitor is in Suspend") != std::string::npos) {
    return "off";
  }
  const std::string pixel = screen.pixel(540, 1800);
  if (pixel == kPageColour) return "on";
  if (pixel == kCoverColour) return "off";
  return "pixel " + pixel;
}

TEST(ScreenSleep, IdlePanelPowersOffAndTheWakingClickReachesNoPage) {
  REQUIRE_E2E_TOOLS();
  XSession screen;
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
  // Lit, with the web app's picture, once it has painted.
  ASSERT_TRUE(testing::poll_until([&] { return monitor_power(screen) == "on"; }, 10s))
      << monitor_power(screen);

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
