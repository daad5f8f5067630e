// The panel's sleep on a real X server: the panel goes dark after the idle time, lights again at
// a click, and the click that wakes it reaches no page; the next one does. Where the server has
// DPMS its own report of the panel's power is read; Xvfb and Xorg's dummy driver have none
// (the dummy driver's screens support no DPMS, so Xorg leaves the extension out), and there
// the console covers the window in black, which the screen's pixels show. The same under sway,
// a wlroots compositor with output power management, whose own report of its output's power
// is read beside its pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "e2e_checks.h"
#include "support/wayland_session.h"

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

using testing::Compositor;
using testing::WaylandSession;
using testing::WaylandSessionOptions;

// "on" or "off" as sway reports its output's power (`dpms` in sway 1.7, `power` later);
// otherwise what it said.
std::string output_power(const WaylandSession& sway) {
  const auto result = sway.tool({"swaymsg", "-r", "-t", "get_outputs"});
  const auto outputs = nlohmann::json::parse(result.out, nullptr, false);
  if (!outputs.is_array() || outputs.size() != 1) return "outputs: " + result.out;
  for (const char* member : {"power", "dpms"}) {
    if (outputs[0].contains(member) && outputs[0][member].is_boolean()) {
      return outputs[0][member].get<bool>() ? "on" : "off";
    }
  }
  return "no power in " + outputs[0].dump();
}

// A click with sway's pointer at the centre of the page's element `selector`; the kiosk window
// fills the output from its corner.
bool click_element(ConsoleRun& console, WaylandSession& sway, const std::string& selector) {
  const auto point =
      console.evaluate("const e = document.querySelector(" + nlohmann::json(selector).dump() +
                       "); if (!e) return null; const r = e.getBoundingClientRect(); "
                       "return [r.left + r.width / 2, r.top + r.height / 2];");
  if (!point || !point->is_array()) return false;
  return sway.click(static_cast<int>(std::lround((*point)[0].get<double>())),
                    static_cast<int>(std::lround((*point)[1].get<double>())));
}

// Under sway the console asks the compositor for the output's power through wlroots' output
// power management, and believes only what the compositor reports back. sway 1.7 on wlroots
// 0.15 cannot switch off an output that is no real panel (headless or nested: the commit
// fails, and it says nothing to the client), so here the console must see the output still on,
// cover the window in black instead, say so once, and wake and swallow the click the same way.
// A station's DRM output does switch; no test machine here has one.
TEST(ScreenSleep, UnderSwayTheOutputPowerIsAskedAndOnlyAReportedChangeCounts) {
  REQUIRE_E2E_TOOLS();
  if (const auto missing = WaylandSession::missing_tool(Compositor::sway)) {
    GTEST_SKIP() << *missing << " is not installed; the sway session test needs it";
  }
  // The X screen only stands for the harness's display; the console is sway's client.
  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  WaylandSessionOptions options;
  options.compositor = Compositor::sway;
  options.pointer = true;
  WaylandSession sway{options};
  ASSERT_TRUE(sway.ready()) << sway.problem();
  StationSimulators station;
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  ASSERT_TRUE(station.start_web_app()) << station.problem();
  auto env_file = loopback_env_file(station.web_app_url() + "touch-count");
  env_file.push_back("NIMBRA_DEVICE_CONSOLE_SCREEN_IDLE_MINUTES=1");
  ConsoleRun console(screen, ConsoleProgram::harness, {env_file, sway.environment(), {}, {}});

  ASSERT_TRUE(console.wait_for(kChecksSettled, 60s))
      << console.last_problem() << console.standard_error();
  ASSERT_TRUE(click_element(console, sway, "[data-testid=\"enter-system\"]"))
      << console.last_problem();
  ASSERT_TRUE(console.wait_for("window.inputCounts !== undefined", 30s))
      << console.last_problem() << console.standard_error();
  ASSERT_TRUE(testing::poll_until([&] { return sway.pixel(640, 600) == kPageColour; }, 10s))
      << sway.pixel(640, 600);

  ASSERT_TRUE(testing::poll_until([&] { return sway.pixel(640, 600) == kCoverColour; }, 90s))
      << sway.pixel(640, 600) << "\n"
      << console.standard_error();
  EXPECT_NE(console.standard_error().find("screen: the panel sleeps (idle)"), std::string::npos)
      << console.standard_error();
  // It asked sway (the way is the compositor's output power, not the cover of a window system
  // without any), and took sway's silence for what it is.
  EXPECT_NE(console.standard_error().find(
                "screen: the window system did not switch the panel's power off (output-power)"),
            std::string::npos)
      << console.standard_error();
  EXPECT_EQ(output_power(sway), "on");
  const auto before = console.evaluate("return window.inputCounts;");
  ASSERT_TRUE(before) << console.last_problem();

  ASSERT_TRUE(sway.click(640, 360));
  ASSERT_TRUE(testing::poll_until([&] { return sway.pixel(640, 600) == kPageColour; }, 10s))
      << sway.pixel(640, 600);
  EXPECT_NE(console.standard_error().find("screen: the panel wakes (touch)"), std::string::npos)
      << console.standard_error();

  ASSERT_TRUE(sway.click(640, 360));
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
