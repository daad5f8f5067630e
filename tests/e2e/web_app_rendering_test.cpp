// What the window draws of a 3D web app after the hand-off, read off the screen the way an
// onlooker sees it: the web app simulator's rendering page (tools/simulators/rendering-page.mjs)
// with a box turned under a perspective, a preserve-3d cube and a WebGL canvas.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "e2e_checks.h"
#include "screen_region.h"
#include "support/env_sandbox.h"

namespace nimbra::e2e {
namespace {

// Where the rendering page puts things, in pixels of the 1080-wide screen (its RENDERING_LAYOUT).
constexpr Region kCube{560, 40, 420, 360};
constexpr Region kWebGl{140, 460, 800, 800};

constexpr std::array<Rgb, 3> kCubeFacesTowardsUs{Rgb{255, 32, 32}, Rgb{32, 255, 32},
                                                 Rgb{32, 32, 255}};
constexpr Rgb kCubeBack{255, 255, 32};
constexpr Rgb kWebGlClear{0, 153, 127};

// The hand-off to the rendering page, in the automatic mode and in each forced one; what an
// onlooker sees on the screen must match what the mode promises.
TEST(WebAppRendering, AfterTheHandOffCss3dHasPerspectiveAndWebGlDraws) {
  REQUIRE_E2E_TOOLS();
  struct Case {
    const char* name;
    std::vector<std::string> rendering;  // extra env file lines
    bool drawn_in_3d;
  };
  const Case cases[] = {
      {"auto", {}, true},
      {"compositing", {"NIMBRA_DEVICE_CONSOLE_RENDERING=compositing"}, true},
      // The old way of this console: straight painting, CSS 3D drawn flat.
      {"no-compositing", {"NIMBRA_DEVICE_CONSOLE_RENDERING=no-compositing"}, false},
  };
  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  StationSimulators station;
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  ASSERT_TRUE(station.start_web_app()) << station.problem();
  const std::string page = station.web_app_url() + "rendering";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env_file = loopback_env_file(page);
    env_file.insert(env_file.end(), c.rendering.begin(), c.rendering.end());
    ConsoleRun console(screen, ConsoleProgram::harness, {env_file, {}, {}});
    ASSERT_TRUE(console.wait_for(kChecksSettled))
        << console.last_problem() << console.standard_error();
    ASSERT_TRUE(console.settle()) << console.last_problem();
    ASSERT_TRUE(console.tap("enter-system")) << console.last_problem();
    ASSERT_TRUE(console.wait_for("location.href === '" + page +
                                 "' && document.readyState === 'complete' && "
                                 "window.renderingFigures !== undefined"))
        << console.last_problem();
    EXPECT_EQ(console.evaluate("return window.renderingFigures.webgl;"), "webgl2");

    // Polled until the page's first frame is on the screen: the WebGL canvas's teal.
    std::optional<ScreenRegion> webgl;
    EXPECT_TRUE(poll_until([&] {
      webgl = ScreenRegion::grab(screen, kWebGl);
      return webgl && webgl->count(kWebGlClear, 12) > 100000;
    })) << "the WebGL canvas never showed its clear colour";
    // Without a GPU the automatic mode shows the page painted straight first and switches
    // once it has seen the CSS 3D: polled until the box is drawn as the mode promises.
    EXPECT_TRUE(box_drawn(screen, c.drawn_in_3d ? drawn_in_3d : drawn_flat, c.name));
    std::optional<ScreenRegion> box = ScreenRegion::grab(screen, kBox);
    std::optional<ScreenRegion> cube = ScreenRegion::grab(screen, kCube);
    webgl = ScreenRegion::grab(screen, kWebGl);
    EXPECT_TRUE(screen.screenshot(artifact(std::string("web-app-rendering-") + c.name + ".png")));
    ASSERT_TRUE(webgl && box && cube) << "could not read the screen";

    // WebGL draws: the clear colour round a cube of other colours in the middle.
    const int canvas_pixels = kWebGl.width * kWebGl.height;
    const int teal = webgl->count(kWebGlClear, 12);
    EXPECT_GT(teal, canvas_pixels / 4);
    EXPECT_LT(teal, canvas_pixels * 9 / 10) << "no cube on the canvas";

    const auto edges = box_edges(*box);
    ASSERT_TRUE(edges) << "no turned box on the screen";
    SCOPED_TRACE(describe(*edges));
    if (c.drawn_in_3d) {
      // Turned 50° under a 500 px perspective: the near edge about 236 px, the far one 173.
      EXPECT_GT(edges->left, edges->right + 30);
      EXPECT_GT(edges->left, 215);
      EXPECT_LT(edges->right, 190);
      for (const Rgb& face : kCubeFacesTowardsUs) {
        EXPECT_GT(cube->count(face), 2000) << "a face towards the viewer is missing";
      }
      EXPECT_LT(cube->count(kCubeBack), 50) << "the cube's back face shows through";
    } else {
      EXPECT_NEAR(edges->left, edges->right, 3);
      EXPECT_NEAR(edges->left, 200, 3);
    }
  }
}

// A web app that takes connections and never answers them: the probe waits out its own limit
// while the console page is on its boot screen.
class SilentWebApp {
 public:
  explicit SilentWebApp(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                 ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 64) == 0;
  }
  ~SilentWebApp() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentWebApp(const SilentWebApp&) = delete;
  SilentWebApp& operator=(const SilentWebApp&) = delete;
  [[nodiscard]] bool listening() const noexcept { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
};

// The self-check as the operator reads it, for a failure message.
std::string self_check(ConsoleRun& console) {
  std::string text;
  for (const auto& [id, row] : check_rows(console)) {
    text += "\n  " + id + ": " + row.status + " (" + row.message + ")";
  }
  const auto error = console.text_of("config-error");
  if (error) text += "\n  web app: " + *error;
  return text.empty() ? "\n  (no self-check shown)" : text;
}

// The self-check once it has settled: green, with "下一步" to tap, or with the web app's
// failure under its list (the web app is not one of the listed rows).
const std::string kReadyToEnter =
    kChecksSettled + " && !document.querySelector('[data-testid=\"enter-system\"]').disabled";
const std::string kWebAppFailed = kChecksSettled + " && " + shown("config-error");

// A state folder in which the console remembers `web_app_url`'s origin as one that drew CSS 3D:
// without a GPU, the automatic mode then composites that web app from its first frame.
std::filesystem::path state_remembering(const test::TempDirectory& folder,
                                        const std::string& web_app_url) {
  std::string origin = web_app_url;
  if (origin.ends_with('/')) origin.pop_back();
  std::filesystem::create_directories(folder.path() / "com.local.nimbra-device-console");
  static_cast<void>(folder.write("com.local.nimbra-device-console/composited-origins",
                                 "nimbra composited origins 1\n" + origin + "\n"));
  return folder.path();
}

// The web app's drawing mode is set once its probe passes, before the tap on "下一步", when the
// web app is composited from its first frame (with a GPU, or remembered for its CSS 3D); the
// console page gets its own back when the web app is gone again and when it is shown again
// after the web app.
TEST(WebAppRendering, TheWebAppsModeIsSetWhenItsProbePassesAndTheConsolePagesComesBack) {
  REQUIRE_E2E_TOOLS();
  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  StationSimulators station;
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  ASSERT_TRUE(station.start_web_app()) << station.problem();
  const std::string page = station.web_app_url() + "rendering?webgl=off";
  const int port = std::stoi(station.web_app_url().substr(std::string("http://127.0.0.1:").size()));

  const test::TempDirectory state;
  ConsoleRun console(
      screen, ConsoleProgram::harness,
      {loopback_env_file(page),
       {{"XDG_STATE_HOME", state_remembering(state, station.web_app_url()).string()}},
       {}});
  ASSERT_TRUE(console.wait_for(kReadyToEnter))
      << console.last_problem() << self_check(console) << console.standard_error();
  ASSERT_TRUE(console.settle()) << console.last_problem();
  // The self-check is green: the console page is already drawn the web app's way.
  EXPECT_TRUE(page_drawn(console, screen, drawn_in_3d, "composited-when-ready"));

  // The web app goes away and the operator checks again: the console page's own mode.
  station.stop_web_app();
  ASSERT_TRUE(console.tap("recheck")) << console.last_problem();
  ASSERT_TRUE(console.wait_for(kWebAppFailed)) << console.last_problem() << self_check(console);
  EXPECT_TRUE(page_drawn(console, screen, drawn_flat, "straight-when-gone"));

  // Back again: prepared again.
  ASSERT_TRUE(station.start_web_app(port)) << station.problem();
  ASSERT_TRUE(console.tap("recheck")) << console.last_problem();
  ASSERT_TRUE(console.wait_for(kReadyToEnter)) << console.last_problem() << self_check(console);
  EXPECT_TRUE(page_drawn(console, screen, drawn_in_3d, "composited-when-back"));

  // The hand-off: the web app's own box, drawn with its perspective.
  ASSERT_TRUE(console.settle()) << console.last_problem();
  ASSERT_TRUE(console.tap("enter-system")) << console.last_problem();
  ASSERT_TRUE(console.wait_for("location.href === '" + page +
                               "' && document.readyState === 'complete'"))
      << console.last_problem();
  std::optional<BoxEdges> edges;
  EXPECT_TRUE(poll_until([&] {
    const auto region = ScreenRegion::grab(screen, kBox);
    if (region) edges = box_edges(*region);
    return edges && drawn_in_3d(*edges);
  })) << (edges ? describe(*edges) : std::string("no box on the screen"));

  // Back to the console page while the web app takes connections and answers none: its probe
  // has not answered yet, so only the page's own commit can have put its mode back.
  station.stop_web_app();
  SilentWebApp silent(port);
  ASSERT_TRUE(silent.listening()) << "could not listen on port " << port;
  ASSERT_TRUE(console.evaluate("history.back(); return true;")) << console.last_problem();
  ASSERT_TRUE(console.wait_for("location.protocol === 'nimbra:'")) << console.last_problem();
  EXPECT_TRUE(page_drawn(console, screen, drawn_flat, "straight-after-back"));
}

}  // namespace
}  // namespace nimbra::e2e
