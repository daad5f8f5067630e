// The real program on a portrait station screen, seen only from outside: the window as the X
// server and window manager report it, the pixels on the screen, real taps and keys, the
// peers' request logs, the exit status and standard error.
#include <gtest/gtest.h>

#include <cmath>

#include "e2e_checks.h"

namespace nimbra::e2e {
namespace {

using namespace std::chrono_literals;

bool covers_screen(const WindowView& view, const XSession& screen) {
  return view.fullscreen && view.above && view.undecorated &&
         view.geometry == WindowGeometry{0, 0, screen.width(), screen.height()};
}

::testing::AssertionResult becomes_kiosk(const XSession& screen, const std::string& xid) {
  WindowView view;
  if (poll_until([&] { return covers_screen(view = screen.window_view(xid), screen); })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "last seen: " << describe(view);
}

// The road of one boot: the window covers the screen, the self-check turns green, a tap on
// "下一步" hands the window to the web app, which the guard keeps covering the screen, and
// closing it ends the program with 0 and nothing on standard error.
TEST(KioskProgram, RoadOfOneBootFromStartToHandOffAndClose) {
  REQUIRE_E2E_TOOLS();
  XSession screen(1080, 1920);
  ASSERT_TRUE(screen.ready()) << screen.problem();
  StationSimulators station;
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  ASSERT_TRUE(station.start_web_app()) << station.problem();
  ConsoleRun console(screen, ConsoleProgram::kiosk,
                     {loopback_env_file(station.web_app_url()), {}, {}});

  const auto xid = console.window();
  ASSERT_TRUE(xid) << "no kiosk window: " << console.standard_error();
  EXPECT_TRUE(becomes_kiosk(screen, *xid));

  const NextButton next = next_button(screen);
  std::string colour;
  ASSERT_TRUE(poll_until([&] {
    return painted_ready(colour = screen.pixel(next.paint.x, next.paint.y));
  })) << "\"下一步\" never turned ready; its pixel is "
      << colour;
  EXPECT_TRUE(screen.screenshot(artifact("kiosk-self-check-ready.png")));
  // The page asked the device service from its own origin, and probed the web app natively.
  bool diagnosed = false;
  for (const auto& request : station.device_service_requests()) {
    diagnosed = diagnosed || (request.value("method", "") == "POST" &&
                              request.value("path", "") == "/v1/diagnostics" &&
                              request.value("origin", nlohmann::json()) == "nimbra://localhost");
  }
  EXPECT_TRUE(diagnosed);
  EXPECT_GE(station.web_app_requests().size(), 2U) << "one probe at boot, one in the self-check";
  EXPECT_TRUE(web_view_requests(station).empty());

  ASSERT_TRUE(screen.click(next.centre.x, next.centre.y));
  ASSERT_TRUE(poll_until([&] { return !web_view_requests(station).empty(); }))
      << "the web app never saw the web view";
  const auto navigation = web_view_requests(station).front();
  EXPECT_EQ(navigation.value("method", ""), "GET");
  EXPECT_NE(navigation.value("accept", nlohmann::json("")).get<std::string>().find("text/html"),
            std::string::npos)
      << navigation.dump();
  // The web app's page is dark; the console's ready button is gone from that spot.
  EXPECT_TRUE(poll_until([&] { return !painted_ready(screen.pixel(next.paint.x, next.paint.y)); }));
  EXPECT_TRUE(becomes_kiosk(screen, *xid));
  EXPECT_TRUE(screen.screenshot(artifact("kiosk-web-app.png")));

  ASSERT_TRUE(screen.key("alt+F4"));
  const auto exit = console.wait_exit();
  ASSERT_TRUE(exit) << "still running after alt+F4";
  EXPECT_EQ(*exit, (ProcessExit{true, 0}));
  EXPECT_EQ(console.standard_error(), "");
  EXPECT_EQ(web_view_requests(station).size(), 1U);
}

// However the window is closed, on whichever screen, the program ends with 0 and writes
// nothing.
TEST(KioskProgram, ClosingTheWindowEndsWithStatus0) {
  REQUIRE_E2E_TOOLS();
  struct Case {
    const char* name;
    bool configured;
    std::vector<std::string> close;  // an X tool run; "{xid}" is the window
  };
  const Case cases[] = {
      {"window-manager-close-on-the-self-check", true, {"wmctrl", "-i", "-c", "{xid}"}},
      {"alt-f4-on-the-boot-failure", false, {"xdotool", "key", "alt+F4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XSession screen;
    ASSERT_TRUE(screen.ready()) << screen.problem();
    StationSimulators station;
    ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
    ASSERT_TRUE(station.start_web_app()) << station.problem();
    ConsoleRun console(
        screen, ConsoleProgram::kiosk,
        {c.configured ? loopback_env_file(station.web_app_url()) : std::vector<std::string>{},
         {},
         {}});
    const auto xid = console.window();
    ASSERT_TRUE(xid) << "no kiosk window: " << console.standard_error();
    ASSERT_TRUE(becomes_kiosk(screen, *xid));
    if (c.configured) {
      // Closed while the self-check is on the screen.
      ASSERT_TRUE(poll_until([&] { return !station.device_service_requests().empty(); }));
    }
    std::vector<std::string> close = c.close;
    for (auto& arg : close) {
      if (arg == "{xid}") arg = *xid;
    }
    ASSERT_EQ(screen.tool(close).status, 0);
    const auto exit = console.wait_exit();
    ASSERT_TRUE(exit) << "still running after the close";
    EXPECT_EQ(*exit, (ProcessExit{true, 0}));
    EXPECT_EQ(console.standard_error(), "");
  }
}

}  // namespace
}  // namespace nimbra::e2e
