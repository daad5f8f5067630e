// Without a GPU the automatic mode paints the web app straight and switches its view to
// compositing once the web app draws CSS 3D: read off the screen (the turned box's edges), off
// the page (its state kept across the switch), off the journal, and across a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_checks.h"
#include "screen_region.h"
#include "support/env_sandbox.h"

namespace nimbra::e2e {
namespace {

constexpr std::string_view kSwitchedLine = "rendering: the web app draws CSS 3D at ";
constexpr std::string_view kRememberedLine = "drew CSS 3D before; composited from its first frame";

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string origin_of(std::string url) {
  if (url.ends_with('/')) url.pop_back();
  return url;
}

const std::string kReadyToEnter =
    kChecksSettled + " && !document.querySelector('[data-testid=\"enter-system\"]').disabled";

// The console on the web app's `page`, its state kept in `state`, the hand-off made.
class WebAppShown {
 public:
  WebAppShown(const XSession& screen, const std::string& page, const std::filesystem::path& state)
      : page_(page),
        console_(screen, ConsoleProgram::harness,
                 {[&] {
                    auto lines = loopback_env_file(page);
                    // Typed with the X keyboard, as a hardware keyboard would.
                    lines.emplace_back("NIMBRA_DEVICE_CONSOLE_KEYBOARD=off");
                    return lines;
                  }(),
                  {{"XDG_STATE_HOME", state.string()}},
                  {}}) {}

  ::testing::AssertionResult ready() {
    if (!console_.wait_for(kReadyToEnter) || !console_.settle()) {
      return ::testing::AssertionFailure()
             << "no green self-check: " << console_.last_problem() << console_.standard_error();
    }
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult hand_off() {
    if (!console_.tap("enter-system") ||
        !console_.wait_for("location.href === '" + page_ +
                           "' && document.readyState === 'complete'")) {
      return ::testing::AssertionFailure() << "no web app: " << console_.last_problem();
    }
    return ::testing::AssertionSuccess();
  }
  // Polls until the journal says the switch was made.
  bool switched() {
    return poll_until(
        [&] { return console_.standard_error().find(kSwitchedLine) != std::string::npos; });
  }
  ConsoleRun& console() { return console_; }

 private:
  std::string page_;
  ConsoleRun console_;
};

// Each way a page draws CSS 3D: painted straight until then, switched once, drawn with its
// perspective afterwards, the origin remembered.
TEST(Css3dSwitch, EachWayOfDrawingCss3dSwitchesTheWebAppOnce) {
  REQUIRE_E2E_TOOLS();
  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  StationSimulators station;
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  ASSERT_TRUE(station.start_web_app()) << station.problem();
  for (const char* kind : {"sheet", "class", "animation", "script"}) {
    SCOPED_TRACE(kind);
    const test::TempDirectory state;
    const std::string page = station.web_app_url() + "css3d/" + kind;
    WebAppShown shown(screen, page, state.path());
    ASSERT_TRUE(shown.ready());
    // Painted straight on the ready screen: nothing to prepare for a web app painted so.
    EXPECT_TRUE(page_drawn(shown.console(), screen, drawn_flat, "ready-screen-straight"));
    ASSERT_TRUE(shown.hand_off());
    if (std::string_view(kind) == "class") {
      // Flat until the operator's tap adds the class.
      EXPECT_TRUE(box_drawn(screen, drawn_flat, "class-before-the-tap"));
      EXPECT_EQ(shown.console().standard_error().find(kSwitchedLine), std::string::npos);
      ASSERT_TRUE(shown.console().tap("turn")) << shown.console().last_problem();
    }
    EXPECT_TRUE(shown.switched()) << shown.console().standard_error();
    EXPECT_TRUE(box_drawn(screen, drawn_in_3d, kind));
    // Once: a page that keeps drawing in 3D is not switched again.
    EXPECT_TRUE(shown.console().wait_for("performance.now() > 4000"));
    EXPECT_EQ(occurrences(shown.console().standard_error(), kSwitchedLine), 1u)
        << shown.console().standard_error();
    const auto file = state.path() / "com.local.nimbra-device-console" / "composited-origins";
    EXPECT_TRUE(poll_until([&] {
      return file_text(file) ==
             "nimbra composited origins 1\n" + origin_of(station.web_app_url()) + "\n";
    })) << file_text(file);
  }
}

// The page's state outlives the switch: no reload, the counter and the typed text stay.
TEST(Css3dSwitch, ThePageKeepsItsStateAcrossTheSwitch) {
  REQUIRE_E2E_TOOLS();
  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  StationSimulators station;
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  ASSERT_TRUE(station.start_web_app()) << station.problem();
  const test::TempDirectory state;
  WebAppShown shown(screen, station.web_app_url() + "css3d/class", state.path());
  ASSERT_TRUE(shown.ready());
  ASSERT_TRUE(shown.hand_off());
  ConsoleRun& console = shown.console();
  ASSERT_TRUE(console.evaluate("window.sameDocument = 'still here'; return true;"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(console.tap("counter")) << console.last_problem();
  ASSERT_TRUE(console.tap("typed")) << console.last_problem();
  ASSERT_EQ(screen.tool({"xdotool", "type", "--delay", "30", "nimbra 3d"}).status, 0);
  ASSERT_TRUE(console.wait_for("document.getElementById('typed').value === 'nimbra 3d'"))
      << console.last_problem();
  EXPECT_TRUE(box_drawn(screen, drawn_flat, "state-before-the-switch"));

  ASSERT_TRUE(console.tap("turn")) << console.last_problem();
  EXPECT_TRUE(shown.switched()) << console.standard_error();
  EXPECT_TRUE(box_drawn(screen, drawn_in_3d, "state-after-the-switch"));
  EXPECT_EQ(console.evaluate("return [window.sameDocument, window.pageTaps(), "
                             "document.getElementById('typed').value, "
                             "document.activeElement.id];"),
            nlohmann::json::array({"still here", 3, "nimbra 3d", "turn"}));
  // Typing goes on into the same field.
  ASSERT_TRUE(console.tap("typed")) << console.last_problem();
  ASSERT_TRUE(console.evaluate("const f = document.getElementById('typed'); "
                               "f.setSelectionRange(f.value.length, f.value.length); return true;"));
  ASSERT_EQ(screen.tool({"xdotool", "type", "--delay", "30", "!"}).status, 0);
  EXPECT_TRUE(console.wait_for("document.getElementById('typed').value === 'nimbra 3d!'"))
      << console.last_problem();
}

// Remembered: the next start composites the web app from its first frame, prepares the ready
// screen for it as it does with a GPU, and has nothing to switch.
TEST(Css3dSwitch, TheNextStartIsCompositedFromTheStart) {
  REQUIRE_E2E_TOOLS();
  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  StationSimulators station;
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  ASSERT_TRUE(station.start_web_app()) << station.problem();
  const test::TempDirectory state;
  const std::string page = station.web_app_url() + "css3d/sheet";
  {
    WebAppShown first(screen, page, state.path());
    ASSERT_TRUE(first.ready());
    ASSERT_TRUE(first.hand_off());
    ASSERT_TRUE(first.switched()) << first.console().standard_error();
    ASSERT_TRUE(poll_until([&] {
      return std::filesystem::exists(state.path() / "com.local.nimbra-device-console" /
                                     "composited-origins");
    }));
  }
  WebAppShown second(screen, page, state.path());
  ASSERT_TRUE(second.ready());
  EXPECT_NE(second.console().standard_error().find(kRememberedLine), std::string::npos)
      << second.console().standard_error();
  EXPECT_TRUE(page_drawn(second.console(), screen, drawn_in_3d, "ready-screen-prepared"));
  ASSERT_TRUE(second.hand_off());
  EXPECT_TRUE(box_drawn(screen, drawn_in_3d, "remembered-from-the-start"));
  EXPECT_EQ(second.console().standard_error().find(kSwitchedLine), std::string::npos)
      << second.console().standard_error();
}

// 2D pages stay painted straight, however they move (CSS animations, a transition set by a
// class, a 2D transform written by script every frame, many layers) and WebGL draws so; the
// watch was on all along, as a turned box put on the last page shows.
TEST(Css3dSwitch, TwoDimensionalPagesStayPaintedStraight) {
  REQUIRE_E2E_TOOLS();
  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  StationSimulators station;
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  ASSERT_TRUE(station.start_web_app()) << station.problem();
  const test::TempDirectory state;
  WebAppShown shown(screen, station.web_app_url() + "motion/arrow", state.path());
  ASSERT_TRUE(shown.ready());
  ASSERT_TRUE(shown.hand_off());
  ConsoleRun& console = shown.console();
  for (const char* kind : {"arrow", "spinner", "carousel", "slide2d", "deck", "mesh"}) {
    SCOPED_TRACE(kind);
    const std::string page = station.web_app_url() + "motion/" + kind;
    ASSERT_TRUE(console.evaluate("if (location.href !== '" + page + "') location.href = '" + page +
                                 "'; return true;"));
    // Long enough for the carousel to move twice and the watch to look a dozen times.
    ASSERT_TRUE(console.wait_for("location.href === '" + page +
                                 "' && document.readyState === 'complete' && "
                                 "performance.now() > 4500"))
        << console.last_problem();
    EXPECT_EQ(console.standard_error().find(kSwitchedLine), std::string::npos)
        << console.standard_error();
  }
  // The mesh page is the last: its lit surface is on the screen, drawn straight.
  EXPECT_NE(console.evaluate("return window.motionFigures.webgl;"), "none");
  EXPECT_TRUE(poll_until([&] {
    const auto mesh = ScreenRegion::grab(screen, Region{140, 560, 800, 800});
    return mesh && mesh->count(Rgb{40, 120, 160}, 60) > 20000;
  })) << "no lit mesh on the screen";
  EXPECT_FALSE(std::filesystem::exists(state.path() / "com.local.nimbra-device-console" /
                                       "composited-origins"));
  EXPECT_TRUE(page_drawn(console, screen, drawn_in_3d, "watched-all-along"));
  EXPECT_TRUE(shown.switched());
}

}  // namespace
}  // namespace nimbra::e2e
