// The real window under Xvfb and openbox: the test host brings a GtkWindow into kiosk form
// with the GTK window operations and guards it; the checks read what the X server and the
// window manager see (xprop, xwininfo), and outside programs disturb the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "guard_host_process.h"
#include "support/child_process.h"
#include "support/x_session.h"

namespace nimbra::window_guard::testing {
namespace {

using namespace std::chrono_literals;
using ::nimbra::testing::ChildProcess;
using ::nimbra::testing::Environment;
using ::nimbra::testing::poll_until;
using ::nimbra::testing::WindowView;
using ::nimbra::testing::XSession;
using Geometry = ::nimbra::testing::WindowGeometry;

const std::filesystem::path ARTIFACTS{WINDOW_GUARD_ARTIFACTS};

std::ostream& operator<<(std::ostream& os, const Geometry& g) {
  return os << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

// What the X server and the window manager say about the window.
struct Seen : WindowView {
  static Seen of(const XSession& x, const std::string& xid) { return {x.window_view(xid)}; }

  // Fullscreen over the whole screen of `width` x `height`, undecorated, above, locked.
  bool settled_over(int width, int height) const { return settled_on({0, 0, width, height}); }
  // Fullscreen over exactly the monitor at `monitor`, undecorated, above, locked to its size.
  bool settled_on(const Geometry& monitor) const {
    return fullscreen && above && undecorated && geometry == monitor &&
           size_lock == Geometry{0, 0, monitor.width, monitor.height};
  }
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "geometry " << s.geometry << (s.fullscreen ? ", fullscreen" : ", not fullscreen")
            << (s.above ? ", above" : ", not above")
            << (s.undecorated ? ", undecorated" : ", decorated") << ", size lock " << s.size_lock;
}

#define REQUIRE_X_TOOLS()                                                      \
  if (const auto missing = XSession::missing_tool({"xrandr"})) {               \
    GTEST_SKIP() << *missing << " is not installed; the window tests need it"; \
  }

// Waits until the window is settled over the screen; reports what was last seen otherwise.
::testing::AssertionResult becomes_settled(const XSession& x, Host& host, int width, int height) {
  Seen seen;
  const bool settled = poll_until([&] {
    seen = Seen::of(x, host.xid());
    return seen.settled_over(width, height) || host.exited();
  });
  if (settled && !host.exited()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "last seen: " << seen << "; stderr: " << host.err();
}

// Has the window system report `n` changes that leave the window in form (a property of the
// test's own, set on the window, as the window manager's records are), and waits for the check
// each brings: a settled window is checked on what is reported, its safety tick is seconds
// apart. Fails when a report brings no check or the host ends.
::testing::AssertionResult reported_checks(const XSession& x, Host& host, int n) {
  for (int i = 0; i < n; ++i) {
    const int before = host.count("check");
    const int reports = host.count("change");
    const auto set = x.tool({"xprop", "-id", host.xid(), "-f", "_NIMBRA_TEST_MARK", "32c", "-set",
                             "_NIMBRA_TEST_MARK", std::to_string(i)});
    if (set.status != 0) return ::testing::AssertionFailure() << "xprop failed";
    if (!poll_until([&] {
          return (host.count("change") > reports && host.count("check") > before) ||
                 host.exited();
        }) ||
        host.exited()) {
      return ::testing::AssertionFailure() << "no report or no check after mark " << i
                                           << "; stderr: " << host.err();
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(KioskWindowX11, SettlesFullscreenUndecoratedAndLockedOverTheWholeScreen) {
  REQUIRE_X_TOOLS();
  struct Case {
    const char* name;
    Environment env;
    int width;
    int height;
  };
  const Case cases[] = {
      {"portrait", {}, 1080, 1920},
      {"landscape", {}, 1920, 1080},
      // Smaller than the 800 x 600 the window is created with.
      {"small", {}, 768, 1024},
      // 540 x 960 logical pixels at scale 2: the device-pixel size must match the screen.
      {"scale-2", {{"GDK_SCALE", "2"}}, 1080, 1920},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XSession x{c.width, c.height};
    ASSERT_TRUE(x.ready()) << "no X session: " << x.problem();
    Host host{x.environment(), {}, c.env};
    ASSERT_FALSE(host.wait_ready().empty()) << "host never showed its window: " << host.err();
    EXPECT_TRUE(becomes_settled(x, host, c.width, c.height));
    x.screenshot(ARTIFACTS / ("settled-" + std::string{c.name} + ".png"));

    // Settled means quiet: further checks neither repair nor unlock, nothing is written.
    const int repairs = host.count("set_fullscreen true");
    ASSERT_TRUE(reported_checks(x, host, 8));
    EXPECT_EQ(host.count("set_fullscreen true"), repairs) << host.out();
    EXPECT_EQ(host.count("set_resizable false"), 1) << host.out();
    EXPECT_TRUE(Seen::of(x, host.xid()).settled_over(c.width, c.height));
    EXPECT_EQ(host.err(), "");
  }
}

// Each disturbance comes from outside, as another program or the window manager would do it;
// the guard puts the window back over the whole monitor without giving up.
TEST(KioskWindowX11, OutsideDisturbancesLeaveTheWindowCoveringTheScreenQuietly) {
  REQUIRE_X_TOOLS();
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> disturb;  // commands; "XID" stands for the window
    bool repaired;  // whether the guard has to act (a new fullscreen request)
    int width;
    int height;
  };
  const Case cases[] = {
      // The monitor changes under the window: the guard places it over the new size.
      {"screen mode changes",
       {{"xrandr", "--newmode", "m900x1600", "10", "900", "901", "902", "903", "1600", "1601",
         "1602", "1603"},
        {"xrandr", "--addmode", "screen", "m900x1600"},
        {"xrandr", "--output", "screen", "--mode", "m900x1600"}},
       true,
       900,
       1600},
      // The window manager drops fullscreen: the guard sees the state it reports and asks for
      // fullscreen again.
      {"window manager leaves fullscreen",
       {{"wmctrl", "-i", "-r", "XID", "-b", "remove,fullscreen"}},
       true,
       1080,
       1920},
      // Another client asks for a smaller window: the size lock holds.
      {"resized from outside", {{"xdotool", "windowsize", "XID", "600", "800"}}, false, 1080, 1920},
      // The fight: out of fullscreen and moved aside, the desktop showing along two edges; the
      // size alone still matches the monitor.
      {"out of fullscreen and moved aside",
       {{"wmctrl", "-i", "-r", "XID", "-b", "remove,fullscreen"},
        {"xdotool", "windowmove", "XID", "50", "50"}},
       true,
       1080,
       1920},
      {"out of fullscreen, moved and shrunk",
       {{"wmctrl", "-i", "-r", "XID", "-b", "remove,fullscreen"},
        {"xdotool", "windowmove", "XID", "200", "300"},
        {"xdotool", "windowsize", "XID", "500", "700"}},
       true,
       1080,
       1920},
      // Keep-above taken away: asked for again, without a new fullscreen request.
      {"no longer kept above",
       {{"wmctrl", "-i", "-r", "XID", "-b", "remove,above"}},
       false,
       1080,
       1920},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XSession x;
    ASSERT_TRUE(x.ready()) << "no X session: " << x.problem();
    Host host{x.environment(), {}};
    ASSERT_FALSE(host.wait_ready().empty()) << host.err();
    ASSERT_TRUE(becomes_settled(x, host, 1080, 1920));
    const int requests_before = host.count("set_fullscreen true");

    for (auto command : c.disturb) {
      std::replace(command.begin(), command.end(), std::string{"XID"}, host.xid());
      ASSERT_EQ(x.tool(command).status, 0) << command[0] << " failed";
    }
    if (c.repaired) {
      EXPECT_TRUE(poll_until([&] { return host.count("set_fullscreen true") > requests_before; }))
          << "the guard never repaired the window";
    }
    Seen seen;
    EXPECT_TRUE(poll_until([&] {
      seen = Seen::of(x, host.xid());
      return seen.geometry == Geometry{0, 0, c.width, c.height} && seen.above && seen.undecorated &&
             seen.fullscreen && seen.size_lock == Geometry{0, 0, c.width, c.height};
    })) << "last seen: "
        << seen;
    x.screenshot(ARTIFACTS /
                 ("disturbed-" + std::regex_replace(c.name, std::regex{" "}, "-") + ".png"));
    // A few more checks: settled again (no more repairs), nothing written, still running.
    const int requests_after = host.count("set_fullscreen true");
    ASSERT_TRUE(reported_checks(x, host, 6));
    EXPECT_EQ(host.count("set_fullscreen true"), requests_after) << host.out();
    EXPECT_EQ(host.err(), "");
  }
}

// Two monitors of different shapes side by side: the window takes the primary one, else the
// first, covers exactly that one (never the screen across both), and is put back over it
// when moved from outside. GDK 3 counts only monitors with RandR outputs, which Xvfb cannot
// give, so this screen is Xorg's dummy driver with two outputs.
TEST(KioskWindowX11, TwoMonitorsTheWindowTakesAndKeepsItsOwn) {
  REQUIRE_X_TOOLS();
  if (const auto missing = XSession::missing_monitor_server()) {
    GTEST_SKIP() << *missing << " is not installed; the two-monitor test needs it";
  }
  const Geometry portrait{0, 0, 1080, 1920};
  const Geometry landscape{1080, 0, 1920, 1080};
  struct Case {
    const char* name;
    std::vector<std::string> primary;  // the xrandr options naming it; none: no primary
    Geometry chosen;
  };
  const Case cases[] = {
      {"no primary: the first", {}, portrait},
      {"primary on the right", {"--output", "DUMMY1", "--primary"}, landscape},
      {"primary on the left", {"--output", "DUMMY0", "--primary"}, portrait},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XSession x{{portrait, landscape}};
    ASSERT_TRUE(x.ready()) << "no X session: " << x.problem();
    if (!c.primary.empty()) {
      std::vector<std::string> command{"xrandr"};
      command.insert(command.end(), c.primary.begin(), c.primary.end());
      ASSERT_EQ(x.tool(command).status, 0);
    }
    Host host{x.environment(), {}};
    ASSERT_FALSE(host.wait_ready().empty()) << host.err();
    Seen seen;
    EXPECT_TRUE(poll_until([&] { return (seen = Seen::of(x, host.xid())).settled_on(c.chosen); }))
        << "last seen: " << seen << "; stderr: " << host.err();
    x.screenshot(ARTIFACTS /
                 ("two-monitors-" + std::regex_replace(c.name, std::regex{"[ :]+"}, "-") + ".png"));

    // Out of fullscreen and moved from outside, still mostly over its monitor: back over it.
    const int requests = host.count("set_fullscreen true");
    ASSERT_EQ(x.tool({"wmctrl", "-i", "-r", host.xid(), "-b", "remove,fullscreen"}).status, 0);
    ASSERT_EQ(x.tool({"xdotool", "windowmove", host.xid(), std::to_string(c.chosen.x + 120),
                      std::to_string(c.chosen.y + 90)})
                  .status,
              0);
    EXPECT_TRUE(poll_until([&] { return host.count("set_fullscreen true") > requests; }))
        << "the guard never repaired the window";
    EXPECT_TRUE(poll_until([&] { return (seen = Seen::of(x, host.xid())).settled_on(c.chosen); }))
        << "last seen: " << seen;
    const int repaired = host.count("set_fullscreen true");
    ASSERT_TRUE(reported_checks(x, host, 6));
    EXPECT_EQ(host.count("set_fullscreen true"), repaired) << host.out();
    EXPECT_TRUE(Seen::of(x, host.xid()).settled_on(c.chosen));
    EXPECT_EQ(host.err(), "");
  }
}

// A maximum-size hint smaller than the screen: the window manager never lets the window cover
// the monitor, so the guard gives up after 20 checks with its line and status 70.
TEST(KioskWindowX11, GivesUpOnAWindowThatCanNeverCoverTheScreen) {
  REQUIRE_X_TOOLS();
  XSession x;
  ASSERT_TRUE(x.ready()) << "no X session: " << x.problem();
  Host host{x.environment(), {"--max-size", "540x960"}};
  ASSERT_FALSE(host.wait_ready().empty()) << host.err();
  x.screenshot(ARTIFACTS / "never-covers.png");
  EXPECT_FALSE(Seen::of(x, host.xid()).settled_over(1080, 1920));

  const auto status = host.wait_for_exit();
  ASSERT_TRUE(status.has_value()) << "the guard never gave up";
  EXPECT_EQ(*status, 70);
  EXPECT_EQ(host.err(), "kiosk window did not reach native fullscreen after 5000 ms\n");
  EXPECT_EQ(host.count("check"), 20);
  EXPECT_EQ(host.count("set_resizable false"), 0);
}

}  // namespace
}  // namespace nimbra::window_guard::testing
