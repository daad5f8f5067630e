// The real program as a native Wayland client of weston's kiosk shell, whose x11 backend shows
// its one output as a window on the test's X screen: a station's Wayland session, seen and
// driven through that screen (its pixels, real X pointer input that weston passes on).
#include <gtest/gtest.h>

#include <filesystem>

#include "control_buses.h"
#include "e2e_checks.h"
#include "support/wayland_session.h"

namespace nimbra::e2e {
namespace {

using testing::Compositor;
using testing::WaylandSession;
using testing::WaylandSessionOptions;

// A real tap at x, y of the screen, passed on by weston. Its x11 backend turns X pointer motion
// into motion relative to the last X position it saw, so its own pointer is not where the X
// pointer is (the first tap at the right place lands near the output's corner): the X pointer
// first sweeps from the far corner to the near one, which drives weston's pointer into the
// output's origin, where it stops, and from there moves by exactly x, y.
bool tap_through_weston(const XSession& screen, int x, int y) {
  return screen
             .tool({"xdotool", "mousemove", std::to_string(screen.width() - 1),
                    std::to_string(screen.height() - 1), "mousemove", "0", "0", "mousemove",
                    std::to_string(x), std::to_string(y), "click", "1"})
             .status == 0;
}

// The road of one boot under weston: the output fills the station's portrait screen, the
// console fills the output (its "下一步" is where a full-screen page puts it), turns ready, and
// a real tap on it hands the window to the web app, with nothing written on standard error.
TEST(WestonKiosk, BootTapAndHandOffOnTheX11Backend) {
  REQUIRE_E2E_TOOLS();
  if (const auto missing = WaylandSession::missing_tool(Compositor::weston)) {
    GTEST_SKIP() << *missing << " is not installed; the weston session test needs it";
  }
  XSession screen(1080, 1920);
  ASSERT_TRUE(screen.ready()) << screen.problem();
  WaylandSessionOptions options;
  options.compositor = Compositor::weston;
  options.x_display = screen.display();
  options.x_width = screen.width();
  options.x_height = screen.height();
  WaylandSession weston{options};
  ASSERT_TRUE(weston.ready()) << weston.problem();
  // weston's output window on the X screen
  const auto output = screen.wait_for_window({"--class", "^Weston Compositor$"});
  ASSERT_TRUE(output) << "weston never showed its output: " << weston.compositor().standard_error();
  WindowView view;
  EXPECT_TRUE(poll_until([&] {
    view = screen.window_view(*output);
    return view.geometry == WindowGeometry{0, 0, screen.width(), screen.height()};
  })) << "weston's output: "
      << describe(view);

  StationSimulators station;
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  ASSERT_TRUE(station.start_web_app()) << station.problem();
  // A station's Wayland session gives the console a session bus; through it GTK in the
  // sandboxed web processes reads the desktop's settings (the settings portal) and finds the
  // accessibility bus, and says nothing.
  char folder[] = "/tmp/nimbra-weston-bus-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const PrivateSessionBus session(folder);
  ASSERT_TRUE(session.ready()) << session.problem();
  auto environment = weston.environment();
  environment["DBUS_SESSION_BUS_ADDRESS"] = session.address();
  ConsoleRun console(screen, ConsoleProgram::kiosk,
                     {loopback_env_file(station.web_app_url()), environment, {}});

  const NextButton next = next_button(screen);
  std::string colour;
  ASSERT_TRUE(poll_until([&] {
    return painted_ready(colour = screen.pixel(next.paint.x, next.paint.y));
  })) << "\"下一步\" never turned ready; its pixel is "
      << colour << "; " << console.standard_error() << weston.compositor().standard_error();
  EXPECT_TRUE(screen.screenshot(artifact("weston-self-check-ready.png")));
  EXPECT_TRUE(web_view_requests(station).empty());

  ASSERT_TRUE(tap_through_weston(screen, next.centre.x, next.centre.y));
  ASSERT_TRUE(poll_until([&] { return !web_view_requests(station).empty(); }))
      << "the tap never reached the console: " << console.standard_error();
  EXPECT_TRUE(poll_until([&] { return !painted_ready(screen.pixel(next.paint.x, next.paint.y)); }));
  EXPECT_TRUE(screen.screenshot(artifact("weston-web-app.png")));
  EXPECT_EQ(web_view_requests(station).size(), 1U);

  // Guarded all along: still running, nothing written (no 70, no 101).
  EXPECT_FALSE(console.wait_exit(std::chrono::milliseconds(0)).has_value())
      << "ended: " << console.standard_error();
  EXPECT_EQ(console.standard_error(), "");
  EXPECT_TRUE(weston.compositor().running());
}

}  // namespace
}  // namespace nimbra::e2e
