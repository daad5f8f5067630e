// The real window under Xvfb and openbox: the test host brings a GtkWindow into kiosk form
// with the GTK window operations and guards it; the checks read what the X server and the
// window manager see (xprop, xwininfo), and outside programs disturb the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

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

// The test host on a session; its standard output and error go to files.
class Host {
 public:
  Host(const XSession& x, const std::vector<std::string>& args, const Environment& env = {})
      : child_(argv_of(args), {.environment = environment_of(x, env)}) {}
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The X window id once the window has been shown; empty on a hang or an early exit.
  std::string wait_ready() {
    std::smatch match;
    poll_until([&] {
      const std::string out = this->out();
      if (std::regex_search(out, match, std::regex{"ready (0x[0-9a-f]+)\n"})) {
        xid_ = match[1];
        return true;
      }
      return exited();
    });
    return xid_;
  }

  std::string out() const { return child_.standard_output(); }
  std::string err() const { return child_.standard_error(); }
  // How many lines of the trace are exactly `line`.
  int count(const std::string& line) const {
    std::istringstream lines{out()};
    int n = 0;
    for (std::string l; std::getline(lines, l);) n += l == line;
    return n;
  }
  bool exited() { return child_.wait(0ms).has_value(); }
  // The exit status (128 + signal for a killed host), or none on a hang.
  std::optional<int> wait_for_exit() {
    const auto exit = child_.wait(30s);
    if (!exit) return std::nullopt;
    return exit->exited ? exit->status : 128 + exit->status;
  }
  // Waits for `n` more guard checks than have run so far.
  bool wait_checks(int n) {
    const int target = count("check") + n;
    return poll_until([&] { return count("check") >= target || exited(); }) && !exited();
  }
  const std::string& xid() const { return xid_; }

 private:
  static std::vector<std::string> argv_of(const std::vector<std::string>& args) {
    std::vector<std::string> argv{WINDOW_GUARD_TEST_HOST, "--trace"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  static Environment environment_of(const XSession& x, const Environment& extra) {
    Environment env = x.environment();
    for (const auto& [name, value] : extra) env[name] = value;
    return env;
  }

  ChildProcess child_;
  std::string xid_;
};

std::ostream& operator<<(std::ostream& os, const Geometry& g) {
  return os << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

// What the X server and the window manager say about the window.
struct Seen : WindowView {
  static Seen of(const XSession& x, const std::string& xid) { return {x.window_view(xid)}; }

  // Fullscreen over the whole screen of `width` x `height`, undecorated, above, locked.
  bool settled_over(int width, int height) const {
    return fullscreen && above && undecorated && geometry == Geometry{0, 0, width, height} &&
           size_lock == Geometry{0, 0, width, height};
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
    Host host{x, {}, c.env};
    ASSERT_FALSE(host.wait_ready().empty()) << "host never showed its window: " << host.err();
    EXPECT_TRUE(becomes_settled(x, host, c.width, c.height));
    x.screenshot(ARTIFACTS / ("settled-" + std::string{c.name} + ".png"));

    // Settled means quiet: further checks neither repair nor unlock, nothing is written.
    const int repairs = host.count("set_fullscreen true");
    ASSERT_TRUE(host.wait_checks(8)) << host.err();
    EXPECT_EQ(host.count("set_fullscreen true"), repairs) << host.out();
    EXPECT_EQ(host.count("set_resizable false"), 1) << host.out();
    EXPECT_TRUE(Seen::of(x, host.xid()).settled_over(c.width, c.height));
    EXPECT_EQ(host.err(), "");
  }
}

TEST(KioskWindowX11, OutsideDisturbancesLeaveTheWindowCoveringTheScreenQuietly) {
  REQUIRE_X_TOOLS();
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> disturb;  // commands; "XID" stands for the window
    bool repaired;  // whether the guard has to act (a new fullscreen request)
    bool stays_fullscreen;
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
       true,
       900,
       1600},
      // The window manager drops fullscreen; the locked window keeps covering the screen, and
      // since fullscreen was requested through the shell the guard counts it as settled.
      {"window manager leaves fullscreen",
       {{"wmctrl", "-i", "-r", "XID", "-b", "remove,fullscreen"}},
       false,
       false,
       1080,
       1920},
      // Another client asks for a smaller window: the size lock holds.
      {"resized from outside",
       {{"xdotool", "windowsize", "XID", "600", "800"}},
       false,
       true,
       1080,
       1920},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XSession x;
    ASSERT_TRUE(x.ready()) << "no X session: " << x.problem();
    Host host{x, {}};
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
             seen.fullscreen == c.stays_fullscreen &&
             seen.size_lock == Geometry{0, 0, c.width, c.height};
    })) << "last seen: "
        << seen;
    x.screenshot(ARTIFACTS /
                 ("disturbed-" + std::regex_replace(c.name, std::regex{" "}, "-") + ".png"));
    // A few more checks: settled again (no more repairs), nothing written, still running.
    const int requests_after = host.count("set_fullscreen true");
    ASSERT_TRUE(host.wait_checks(6)) << "host ended: " << host.err();
    EXPECT_EQ(host.count("set_fullscreen true"), requests_after) << host.out();
    EXPECT_EQ(host.err(), "");
  }
}

// A maximum-size hint smaller than the screen: the window manager never lets the window cover
// the monitor, so the guard gives up after 20 checks with its line and status 70.
TEST(KioskWindowX11, GivesUpOnAWindowThatCanNeverCoverTheScreen) {
  REQUIRE_X_TOOLS();
  XSession x;
  ASSERT_TRUE(x.ready()) << "no X session: " << x.problem();
  Host host{x, {"--max-size", "540x960"}};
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
