// The station's portrait turn, seen on the panel: the cage session's `-r` (as its shipped unit
// runs cage) and the X11 session's `right` (as its own rotate script turns the screen) must
// put the same picture on the same physical pixels, and the cage session's touch rule must map
// those pixels back to where the picture was drawn. Each session's output is the one window of
// a private X screen of the panel's size that plays the panel: cage on wlroots' X11 backend,
// X11 in Xephyr (which, unlike Xvfb and Xorg's dummy driver, turns its screen by xrandr). A client
// draws an arrow that points up on the turned screen; the windows' pixels are compared with each
// other and with the arrow turned each way.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "screen_picture.h"
#include "support/child_process.h"
#include "support/wayland_session.h"

namespace nimbra::session {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::poll_until;

const fs::path kSource = NIMBRA_SOURCE_DIR;
const std::string kClient = NIMBRA_SCREEN_PICTURE_CLIENT;
// The panel: a landscape one, as stations mount in portrait.
constexpr int kPanelWidth = 1024, kPanelHeight = 768;
// A picture counts as shown when at most this share of its pixels differ from the expectation
// (edges of the arrow's head fall either way); a wrong turn differs in far more.
constexpr double kSame = 0.02, kOther = 0.10;

// What the panel shows: one picture part per pixel, row by row.
struct Capture {
  int width = 0, height = 0;
  std::vector<Part> parts;
};

Part nearest(const guchar* pixel) {
  int best = 0;
  long best_distance = -1;
  for (int i = 0; i < static_cast<int>(kPalette.size()); ++i) {
    const long dr = pixel[0] - kPalette[i].r, dg = pixel[1] - kPalette[i].g,
               db = pixel[2] - kPalette[i].b;
    const long distance = dr * dr + dg * dg + db * db;
    if (best_distance < 0 || distance < best_distance) best = i, best_distance = distance;
  }
  return static_cast<Part>(best);
}

// The panel: an X screen of its size with no window manager, where the session's output is one
// window at the origin, so the screen's pixels are the panel's.
class Panel {
 public:
  Panel()
      : server_({"Xvfb", "-displayfd", "1", "-screen", "0",
                 std::to_string(kPanelWidth) + "x" + std::to_string(kPanelHeight) + "x24",
                 "-nolisten", "tcp"},
                {.environment = {}, .piped_output = true}) {
    const auto number = server_.read_line(std::chrono::seconds(15));
    if (number && !number->empty()) display_ = ":" + *number;
  }
  [[nodiscard]] const std::string& display() const noexcept { return display_; }
  [[nodiscard]] testing::Environment environment() const {
    return {{"DISPLAY", display_}, {"XAUTHORITY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  }

 private:
  ChildProcess server_;
  std::string display_;
};

// The panel's pixels, kept as a PNG for people.
std::optional<Capture> capture(const Panel& panel, const fs::path& file) {
  std::error_code ignored;
  fs::create_directories(file.parent_path(), ignored);
  if (testing::run_tool({"import", "-window", "root", file.string()}, panel.environment()).status !=
      0) {
    return std::nullopt;
  }
  std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> image(
      gdk_pixbuf_new_from_file(file.c_str(), nullptr), g_object_unref);
  if (!image || gdk_pixbuf_get_bits_per_sample(image.get()) != 8) return std::nullopt;
  Capture shot{gdk_pixbuf_get_width(image.get()), gdk_pixbuf_get_height(image.get()), {}};
  const int channels = gdk_pixbuf_get_n_channels(image.get());
  const int stride = gdk_pixbuf_get_rowstride(image.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(image.get());
  shot.parts.reserve(static_cast<std::size_t>(shot.width) * shot.height);
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x)
      shot.parts.push_back(nearest(pixels + y * stride + x * channels));
  }
  return shot;
}

// A turn as touch calibration writes it: the panel's point (0..1 across, 0..1 down) to the
// turned screen's, x' = a x + b y + c, y' = d x + e y + f.
struct Matrix {
  double a, b, c, d, e, f;
};
constexpr Matrix kClockwise{0, 1, 0, -1, 0, 1};
constexpr Matrix kCounterClockwise{0, -1, 1, 1, 0, 0};

// The share of the panel's pixels whose part differs from what the picture has where `turn`
// takes them.
double differing(const Capture& shot, const Matrix& turn) {
  if (shot.parts.empty()) return 1.0;
  std::size_t differ = 0;
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      const double px = (x + 0.5) / shot.width, py = (y + 0.5) / shot.height;
      const Part drawn =
          part_at(turn.a * px + turn.b * py + turn.c, turn.d * px + turn.e * py + turn.f);
      differ += shot.parts[static_cast<std::size_t>(y) * shot.width + x] != drawn;
    }
  }
  return static_cast<double>(differ) / static_cast<double>(shot.parts.size());
}

double differing(const Capture& one, const Capture& other) {
  if (one.width != other.width || one.height != other.height || one.parts.empty()) return 1.0;
  std::size_t differ = 0;
  for (std::size_t i = 0; i < one.parts.size(); ++i) differ += one.parts[i] != other.parts[i];
  return static_cast<double>(differ) / static_cast<double>(one.parts.size());
}

// Polls the panel until the client's picture is on it, turned one way or the other; the last
// capture either way.
std::optional<Capture> picture_shown(const Panel& panel, const fs::path& file) {
  std::optional<Capture> shot;
  poll_until([&] {
    shot = capture(panel, file);
    return shot &&
           (differing(*shot, kClockwise) <= kSame || differing(*shot, kCounterClockwise) <= kSame);
  });
  return shot;
}

std::string describe(const std::optional<Capture>& shot) {
  if (!shot) return "no capture";
  std::ostringstream text;
  text << shot->width << "x" << shot->height << ", " << differing(*shot, kClockwise) * 100
       << "% off the clockwise turn, " << differing(*shot, kCounterClockwise) * 100
       << "% off the counter-clockwise one";
  return text.str();
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// cage's options in the shipped unit's ExecStart, between "cage" and "--".
std::vector<std::string> shipped_cage_options() {
  std::smatch m;
  const std::string unit =
      read_file(kSource / "packaging/wayland/nimbra-device-console-cage.service");
  if (!std::regex_search(unit, m, std::regex(R"(\nExecStart=\S*/cage ((?:-\S+ )*)-- )"))) return {};
  std::vector<std::string> options;
  std::istringstream words(m[1].str());
  for (std::string word; words >> word;) options.push_back(word);
  return options;
}

// The matrix of the shipped touch rule for the cage session.
std::optional<Matrix> shipped_touch_matrix() {
  std::smatch m;
  const std::string rules =
      read_file(kSource / "packaging/wayland/90-nimbra-touchscreen-rotation.rules");
  if (!std::regex_search(
          rules, m, std::regex(R"re(\n[^#\n]*ENV\{LIBINPUT_CALIBRATION_MATRIX\}="([^"]*)")re"))) {
    return std::nullopt;
  }
  Matrix matrix{};
  std::istringstream numbers(m[1].str());
  if (!(numbers >> matrix.a >> matrix.b >> matrix.c >> matrix.d >> matrix.e >> matrix.f)) {
    return std::nullopt;
  }
  return matrix;
}

TEST(ScreenTurn, CagesTurnIsTheX11SessionsRightOnThePanelsPixels) {
  if (auto missing =
          testing::first_missing_tool({"Xvfb", "import", "Xephyr", "xrandr", "xinput"})) {
    GTEST_SKIP() << missing.value() << " is not installed";
  }
  if (auto missing = testing::WaylandSession::missing_tool(testing::Compositor::cage)) {
    GTEST_SKIP() << missing.value() << " is not installed";
  }
  const fs::path artifacts = kSource / "artifacts" / "session";

  // The X11 session: its screen turned by its own script with the setting `right`, then the
  // client, as the session's autostart starts the console after the turn.
  std::optional<Capture> x11;
  {
    const Panel panel;
    ASSERT_FALSE(panel.display().empty()) << "the panel's X screen did not start";
    ChildProcess xephyr({"Xephyr", "-displayfd", "1", "-screen",
                         std::to_string(kPanelWidth) + "x" + std::to_string(kPanelHeight),
                         "-nolisten", "tcp", "-noreset"},
                        {.environment = panel.environment(), .piped_output = true});
    const auto number = xephyr.read_line(std::chrono::seconds(15));
    ASSERT_TRUE(number && !number->empty())
        << "Xephyr announced no display: " << xephyr.standard_error();
    const std::string display = ":" + *number;
    const testing::Environment session{{"DISPLAY", display},
                                       {"GDK_BACKEND", "x11"},
                                       {"NO_AT_BRIDGE", "1"},
                                       {"WAYLAND_DISPLAY", std::nullopt},
                                       {"XAUTHORITY", std::nullopt},
                                       {"NIMBRA_DEVICE_CONSOLE_ROTATION", "right"},
                                       {"NIMBRA_DEVICE_CONSOLE_ENV_FILE", "/nonexistent"}};
    const auto turned = testing::run_tool(
        {"sh", (kSource / "packaging/x11/nimbra-device-console-x11-rotate").string()}, session);
    ASSERT_EQ(turned.status, 0) << "the rotate script failed";
    const auto outputs = testing::run_tool({"xrandr", "--current"}, session);
    EXPECT_NE(outputs.out.find(" right ("), std::string::npos) << outputs.out;
    EXPECT_NE(outputs.out.find(std::to_string(kPanelHeight) + "x" + std::to_string(kPanelWidth)),
              std::string::npos)
        << "the screen is not portrait: " << outputs.out;

    ChildProcess client({kClient}, {.environment = session});
    x11 = picture_shown(panel, artifacts / "screen-turn-x11-right.png");
    ASSERT_TRUE(x11 && (x11->width == kPanelWidth && x11->height == kPanelHeight)) << describe(x11);
  }

  // The cage session: cage with the shipped unit's options, the client as its application.
  const auto options = shipped_cage_options();
  ASSERT_FALSE(options.empty()) << "no cage options in the shipped unit's ExecStart";
  std::optional<Capture> cage;
  {
    std::vector<std::string> rest;
    for (const auto& option : options) {
      if (option != "-d") rest.push_back(option);
    }
    const Panel panel;
    ASSERT_FALSE(panel.display().empty()) << "the panel's X screen did not start";
    testing::WaylandSession compositor({.compositor = testing::Compositor::cage,
                                        .outputs = 1,
                                        .application = {kClient},
                                        .compositor_arguments = rest,
                                        .x_display = panel.display()});
    ASSERT_TRUE(compositor.ready()) << compositor.problem();
    cage = picture_shown(panel, artifacts / "screen-turn-cage.png");
    ASSERT_TRUE(cage && (cage->width == kPanelWidth && cage->height == kPanelHeight))
        << describe(cage);
  }

  // The same session with the client an X client of cage's Xwayland, as the console is without
  // a GPU: cage turns its X windows' pictures alike.
  std::optional<Capture> xwayland;
  {
    std::vector<std::string> rest;
    for (const auto& option : options) {
      if (option != "-d") rest.push_back(option);
    }
    const Panel panel;
    ASSERT_FALSE(panel.display().empty()) << "the panel's X screen did not start";
    testing::WaylandSession compositor({.compositor = testing::Compositor::cage,
                                        .outputs = 1,
                                        .application = {kClient},
                                        .compositor_arguments = rest,
                                        .x_display = panel.display(),
                                        .gdk_backend = "x11"});
    ASSERT_TRUE(compositor.ready()) << compositor.problem();
    xwayland = picture_shown(panel, artifacts / "screen-turn-cage-xwayland.png");
    ASSERT_TRUE(xwayland && (xwayland->width == kPanelWidth && xwayland->height == kPanelHeight))
        << describe(xwayland);
  }
  EXPECT_LE(differing(*xwayland, kClockwise), kSame) << describe(xwayland);
  EXPECT_GE(differing(*xwayland, kCounterClockwise), kOther) << describe(xwayland);

  // The same pixels on both panels, and that is the picture turned clockwise: the arrow that
  // points up on the screen points to the panel's right edge, its flag below the shaft.
  EXPECT_LE(differing(*x11, *cage), kSame)
      << "X11: " << describe(x11) << "; cage: " << describe(cage);
  EXPECT_LE(differing(*x11, kClockwise), kSame) << describe(x11);
  EXPECT_GE(differing(*x11, kCounterClockwise), kOther) << describe(x11);
  EXPECT_LE(differing(*cage, kClockwise), kSame) << describe(cage);
  EXPECT_GE(differing(*cage, kCounterClockwise), kOther) << describe(cage);

  // A touch at any of the panel's pixels, turned by the shipped rule, lands on what the client
  // drew there.
  const auto touch = shipped_touch_matrix();
  ASSERT_TRUE(touch) << "no LIBINPUT_CALIBRATION_MATRIX line in the shipped rule";
  EXPECT_LE(differing(*cage, *touch), kSame) << "the touch rule does not follow cage's turn";
}

}  // namespace
}  // namespace nimbra::session
