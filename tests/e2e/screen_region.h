// What the end-to-end tests read of the window's drawing off the screen: a region's pixels,
// and the rendering pages' turned box (a magenta square turned 50° about its vertical axis under
// a 500 px perspective, at 40,40 in a 420×360 stage), whose edges tell 3D from flat.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "console_run.h"
#include "e2e_checks.h"

namespace nimbra::e2e {

// A place on the screen, in pixels of the 1080-wide screen.
struct Region {
  int x;
  int y;
  int width;
  int height;
};

struct Rgb {
  int red;
  int green;
  int blue;
};

// A region of the screen as rows of pixels, read with ImageMagick's import as binary PPM.
class ScreenRegion {
 public:
  static std::optional<ScreenRegion> grab(const XSession& screen, const Region& region) {
    const auto result =
        screen.tool({"import", "-window", "root", "-crop",
                     std::to_string(region.width) + "x" + std::to_string(region.height) + "+" +
                         std::to_string(region.x) + "+" + std::to_string(region.y),
                     "+repage", "-depth", "8", "ppm:-"});
    const std::string header =
        "P6\n" + std::to_string(region.width) + " " + std::to_string(region.height) + "\n255\n";
    const std::size_t size = static_cast<std::size_t>(region.width) * region.height * 3;
    if (result.status != 0 || result.out.size() != header.size() + size ||
        !result.out.starts_with(header)) {
      return std::nullopt;
    }
    return ScreenRegion(region, result.out.substr(header.size()));
  }

  [[nodiscard]] Rgb at(int x, int y) const {
    const auto i = (static_cast<std::size_t>(y) * region_.width + x) * 3;
    const auto byte = [&](std::size_t k) {
      return static_cast<int>(static_cast<std::uint8_t>(pixels_[k]));
    };
    return {byte(i), byte(i + 1), byte(i + 2)};
  }
  [[nodiscard]] int width() const { return region_.width; }
  [[nodiscard]] int height() const { return region_.height; }

  // How many pixels are near `colour` (each channel within `tolerance`).
  [[nodiscard]] int count(const Rgb& colour, int tolerance = 40) const {
    int found = 0;
    for (int y = 0; y < height(); ++y) {
      for (int x = 0; x < width(); ++x) found += near(at(x, y), colour, tolerance) ? 1 : 0;
    }
    return found;
  }

  // Per column, how many pixels are near `colour`.
  [[nodiscard]] std::vector<int> column_heights(const Rgb& colour) const {
    std::vector<int> heights(static_cast<std::size_t>(width()), 0);
    for (int y = 0; y < height(); ++y) {
      for (int x = 0; x < width(); ++x) heights[x] += near(at(x, y), colour, 40) ? 1 : 0;
    }
    return heights;
  }

  static bool near(const Rgb& a, const Rgb& b, int tolerance) {
    return std::abs(a.red - b.red) <= tolerance && std::abs(a.green - b.green) <= tolerance &&
           std::abs(a.blue - b.blue) <= tolerance;
  }

 private:
  ScreenRegion(Region region, std::string pixels) : region_(region), pixels_(std::move(pixels)) {}
  Region region_;
  std::string pixels_;
};

constexpr Rgb kMagenta{255, 0, 255};

// The turned box's edges: the heights of its first and last columns, a few pixels in so that
// the anti-aliased border does not count.
struct BoxEdges {
  int left = 0;
  int right = 0;
  int width = 0;
};

inline std::optional<BoxEdges> box_edges(const ScreenRegion& region) {
  const std::vector<int> heights = region.column_heights(kMagenta);
  int first = -1;
  int last = -1;
  for (int x = 0; x < static_cast<int>(heights.size()); ++x) {
    if (heights[x] > 10) {
      if (first < 0) first = x;
      last = x;
    }
  }
  if (first < 0 || last - first < 20) return std::nullopt;
  return BoxEdges{heights[first + 3], heights[last - 3], last - first + 1};
}

inline std::string describe(const BoxEdges& edges) {
  return "left edge " + std::to_string(edges.left) + " px, right edge " +
         std::to_string(edges.right) + " px, width " + std::to_string(edges.width) + " px";
}

// Where the turned box's stage stands on every page that has it.
constexpr Region kBox{40, 40, 420, 360};

// The rendering page's turned box, put over whatever page is shown, so that the page's
// drawing mode can be read off the screen: under a perspective only when composited.
inline const std::string kPutTurnedBox = R"js(
  document.getElementById('mode-box')?.remove();
  const stage = document.createElement('div');
  stage.id = 'mode-box';
  Object.assign(stage.style, { position: 'fixed', left: '40px', top: '40px', width: '420px',
    height: '360px', perspective: '500px', display: 'flex', alignItems: 'center',
    justifyContent: 'center', zIndex: '2147483647', pointerEvents: 'none' });
  const box = document.createElement('div');
  Object.assign(box.style, { width: '200px', height: '200px', background: '#ff00ff',
    transform: 'rotateY(50deg)' });
  stage.appendChild(box);
  document.body.appendChild(stage);
  return true;)js";

inline bool drawn_in_3d(const BoxEdges& edges) {
  return edges.left > edges.right + 30 && edges.left > 215 && edges.right < 190;
}
inline bool drawn_flat(const BoxEdges& edges) {
  return std::abs(edges.left - edges.right) <= 3 && std::abs(edges.left - 200) <= 3;
}

// Polls until the screen shows the turned box as `expected` says; the edges last seen, for the
// failure message. A screenshot named after `what` is kept either way.
inline ::testing::AssertionResult box_drawn(const XSession& screen,
                                            bool (*expected)(const BoxEdges&), const char* what) {
  std::optional<BoxEdges> seen;
  const bool shown = poll_until([&] {
    const auto region = ScreenRegion::grab(screen, kBox);
    if (region) seen = box_edges(*region);
    return seen && expected(*seen);
  });
  static_cast<void>(screen.screenshot(artifact(std::string("mode-ahead-") + what + ".png")));
  if (shown) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "the page was not drawn " << what << ": "
         << (seen ? describe(*seen) : std::string("no box on the screen"));
}

// Puts the turned box over the shown page and polls until the screen shows it as `expected`
// says.
inline ::testing::AssertionResult page_drawn(ConsoleRun& console, const XSession& screen,
                                             bool (*expected)(const BoxEdges&), const char* what) {
  if (!console.evaluate(kPutTurnedBox)) {
    return ::testing::AssertionFailure()
           << "could not put the box on the page " << console.last_problem();
  }
  return box_drawn(screen, expected, what);
}

}  // namespace nimbra::e2e
