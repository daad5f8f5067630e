// The real window under Wayland compositors a station may run: the test host brings a
// GtkWindow into kiosk form and guards it; the checks read the host's trace and look at the
// outputs with grim. The compositor places fullscreen windows itself, with one output or
// spread over several, and changes output sizes under the window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guard_host_process.h"
#include "support/wayland_session.h"

namespace nimbra::window_guard::testing {
namespace {

using ::nimbra::testing::Compositor;
using ::nimbra::testing::WaylandSession;
using ::nimbra::testing::WaylandSessionOptions;

const std::filesystem::path ARTIFACTS{WINDOW_GUARD_ARTIFACTS};
constexpr const char* WINDOW_BACKGROUND = "#f6f5f4";  // the theme's window colour

#define REQUIRE_COMPOSITOR(compositor)                                                 \
  if (const auto missing = WaylandSession::missing_tool(compositor)) {                 \
    GTEST_SKIP() << *missing << " is not installed; the Wayland window tests need it"; \
  }

WaylandSessionOptions cage_running(std::vector<std::string> application, int outputs = 1,
                                   std::vector<std::string> arguments = {}) {
  WaylandSessionOptions options;
  options.compositor = Compositor::cage;
  options.outputs = outputs;
  options.application = std::move(application);
  options.compositor_arguments = std::move(arguments);
  return options;
}

int count_lines(const std::string& text, const std::string& line) {
  std::istringstream lines{text};
  int n = 0;
  for (std::string l; std::getline(lines, l);) n += l == line;
  return n;
}

// Polls until the corners of each output show the window; what was last seen otherwise.
::testing::AssertionResult covers(const WaylandSession& session,
                                  const std::vector<std::pair<int, int>>& corners) {
  std::string seen;
  const bool covered = poll_until([&] {
    seen.clear();
    for (const auto& [x, y] : corners) {
      const std::string colour = session.pixel(x, y);
      if (colour != WINDOW_BACKGROUND) {
        seen += " " + std::to_string(x) + "," + std::to_string(y) + " is '" + colour + "'";
      }
    }
    return seen.empty();
  });
  if (covered) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not the window:" << seen;
}

// cage runs the host as its one application, extending over every output it has: the window
// is fullscreen over all of them, the guard is content (no 101 for a missing monitor, no 70)
// and asks for nothing more once settled.
TEST(KioskWindowWayland, CageGivesTheWindowEveryOutputAndTheGuardStaysQuiet) {
  REQUIRE_COMPOSITOR(Compositor::cage);
  struct Case {
    const char* name;
    int outputs;
    std::vector<std::string> arguments;
    std::string size;  // of the whole layout: headless outputs are 1280 x 720, side by side
    std::vector<std::pair<int, int>> corners;
  };
  const Case cases[] = {
      // Turned to portrait by cage itself, as a station's screen is.
      {"one output, portrait", 1, {"-r"}, "720x1280", {{0, 0}, {719, 1279}}},
      {"two outputs", 2, {}, "2560x720", {{0, 0}, {1279, 719}, {1280, 0}, {2559, 719}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaylandSession session{
        cage_running({WINDOW_GUARD_TEST_HOST, "--trace"}, c.outputs, c.arguments)};
    ASSERT_TRUE(session.ready()) << session.problem();
    auto& cage = session.compositor();
    const auto trace = [&] { return cage.standard_output(); };
    ASSERT_TRUE(poll_until([&] {
      return last_inner_size(trace()) == c.size && count_lines(trace(), "check") > 2;
    })) << trace()
        << cage.standard_error();
    EXPECT_TRUE(covers(session, c.corners));
    session.screenshot(ARTIFACTS / ("cage-" + std::to_string(c.outputs) + "-outputs.png"));

    // Settled: further checks make no request at all; nothing moves, nothing is resized.
    const int requests = count_lines(trace(), "set_fullscreen true");
    const int checks = count_lines(trace(), "check");
    ASSERT_TRUE(poll_until([&] { return count_lines(trace(), "check") >= checks + 8; }))
        << cage.standard_error();
    EXPECT_EQ(count_lines(trace(), "set_fullscreen true"), requests) << trace();
    EXPECT_EQ(trace().find("set_position"), std::string::npos) << trace();
    EXPECT_EQ(trace().find("set_size"), std::string::npos) << trace();
    EXPECT_EQ(trace().find("set_resizable false"), std::string::npos) << trace();
    EXPECT_EQ(cage.standard_error().find("kiosk"), std::string::npos) << cage.standard_error();
    EXPECT_TRUE(cage.running());
  }
}

// A station's cage session gives its application no GDK_BACKEND; without a GPU the window
// takes cage's Xwayland (the kiosk's choice), where the guard's X11 path runs with cage in
// place of an X11 window manager (which keeps no window above). The window covers the turned
// output, and once settled the guard asks for nothing more.
TEST(KioskWindowWayland, CageWithoutAGpuShowsTheWindowThroughItsXwayland) {
  REQUIRE_COMPOSITOR(Compositor::cage);
  if (const auto missing = ::nimbra::testing::first_missing_tool({"Xwayland"})) {
    GTEST_SKIP() << *missing << " is not installed; cage's X clients need it";
  }
  WaylandSessionOptions options = cage_running({WINDOW_GUARD_TEST_HOST, "--trace"}, 1, {"-r"});
  options.gdk_backend = std::nullopt;
  WaylandSession session{options};
  ASSERT_TRUE(session.ready()) << session.problem();
  auto& cage = session.compositor();
  const auto trace = [&] { return cage.standard_output(); };
  ASSERT_TRUE(poll_until([&] {
    return last_inner_size(trace()) == "720x1280" && count_lines(trace(), "check") > 2;
  })) << trace()
      << cage.standard_error();
  EXPECT_NE(trace().find("\nready 0x"), std::string::npos) << "not an X window: " << trace();
  EXPECT_EQ(count_lines(trace(), "platform places_window reports_changes"), 1) << trace();
  EXPECT_TRUE(covers(session, {{0, 0}, {719, 1279}}));
  session.screenshot(ARTIFACTS / "cage-xwayland-portrait.png");

  const auto requests = [&] {
    return count_lines(trace(), "set_fullscreen true") +
           count_lines(trace(), "set_resizable false");
  };
  const int before = requests();
  const int checks = count_lines(trace(), "check");
  ASSERT_TRUE(poll_until([&] { return count_lines(trace(), "check") >= checks + 2; }))
      << cage.standard_error();
  EXPECT_EQ(requests(), before) << trace();
  EXPECT_EQ(cage.standard_error().find("kiosk"), std::string::npos) << cage.standard_error();
  EXPECT_TRUE(cage.running());
}

// A window whose own size limit keeps it smaller than the output never covers it: the guard
// gives up with its line, as on X11.
TEST(KioskWindowWayland, GivesUpOnAWindowSmallerThanItsOutput) {
  REQUIRE_COMPOSITOR(Compositor::cage);
  WaylandSession session{
      cage_running({WINDOW_GUARD_TEST_HOST, "--trace", "--max-size", "640x480"})};
  ASSERT_TRUE(session.ready()) << session.problem();
  auto& cage = session.compositor();
  // cage ends with its application (with status 0 whatever the application's was).
  ASSERT_TRUE(cage.wait(30s).has_value()) << "the guard never gave up";
  EXPECT_NE(
      cage.standard_error().find("\nkiosk window did not reach native fullscreen after 5000 ms\n"),
      std::string::npos)
      << cage.standard_error();
  EXPECT_EQ(count_lines(cage.standard_output(), "check"), 20);
}

// sway: a client of its own; the output changes size under the settled window, which follows
// the compositor to the new size without a fight.
TEST(KioskWindowWayland, SwayOutputChangesSizeUnderTheWindow) {
  REQUIRE_COMPOSITOR(Compositor::sway);
  WaylandSessionOptions sway;
  sway.compositor = Compositor::sway;
  WaylandSession session{sway};
  ASSERT_TRUE(session.ready()) << session.problem();
  Host host{session.environment(), {}};
  ASSERT_EQ(host.wait_ready(), "wayland") << host.err() << session.compositor().standard_error();
  ASSERT_TRUE(poll_until([&] { return last_inner_size(host.out()) == "1280x720"; })) << host.out();
  EXPECT_TRUE(covers(session, {{0, 0}, {1279, 719}}));

  const auto changed =
      session.tool({"swaymsg", "--", "output", "HEADLESS-1", "mode", "--custom", "1080x1920"});
  ASSERT_EQ(changed.status, 0) << changed.out;
  ASSERT_TRUE(poll_until([&] { return last_inner_size(host.out()) == "1080x1920"; })) << host.out();
  EXPECT_TRUE(covers(session, {{0, 0}, {1079, 1919}}));
  session.screenshot(ARTIFACTS / "sway-portrait.png");

  const int requests = host.count("set_fullscreen true");
  ASSERT_TRUE(host.wait_checks(6)) << host.err();
  EXPECT_EQ(host.count("set_fullscreen true"), requests) << host.out();
  EXPECT_EQ(host.out().find("set_position"), std::string::npos) << host.out();
  EXPECT_EQ(host.err(), "");
}

}  // namespace
}  // namespace nimbra::window_guard::testing
