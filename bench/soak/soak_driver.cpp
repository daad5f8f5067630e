// The operator of a soak: watches the console's window from outside, as a person at the
// station would, and taps "下一步" once it shows its ready gradient (the hand-off to the web
// app) and "刷新" when the offline screen shows it (the web app's server was away). Prints one
// line per tap, "handoff MS" or "refresh MS" (milliseconds since the driver started), so the
// soak can say how often the console came back and handed over.
//
//   soak_driver              needs DISPLAY (a portrait 1080x1920 screen); ends on SIGTERM
//
// Pixels are read with XGetImage on a few points twice a second, which hardly wakes the X
// server, let alone the console.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Rgb {
  int red, green, blue;
};

Rgb pixel(Display* display, Window root, int x, int y) {
  XImage* image = XGetImage(display, root, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return {0, 0, 0};
  const unsigned long value = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return {static_cast<int>((value >> 16) & 0xff), static_cast<int>((value >> 8) & 0xff),
          static_cast<int>(value & 0xff)};
}

// "下一步" ready: a blue-to-green gradient, far from its disabled grey.
bool ready_gradient(Rgb c) {
  return c.green > c.red + 60 && c.blue > c.red + 60;
}

// The offline screen's "刷新": the accent blue (#2f8cff).
bool accent(Rgb c) {
  return c.red < 90 && c.green > 100 && c.green < 180 && c.blue > 200;
}

// The centre of a column of accent pixels as tall as the refresh button, left of its label,
// in the lower half of the screen above the self-check's footer buttons.
std::optional<int> refresh_button(Display* display, Window root, int x, int height) {
  const int top = height / 2;
  const int span = height / 2 - 250;
  XImage* image = XGetImage(display, root, x, top, 1, static_cast<unsigned>(span), AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  int run = 0;
  std::optional<int> found;
  for (int y = 0; y <= span; ++y) {
    bool on = false;
    if (y < span) {
      const unsigned long v = XGetPixel(image, 0, y);
      on = accent({static_cast<int>((v >> 16) & 0xff), static_cast<int>((v >> 8) & 0xff),
                   static_cast<int>(v & 0xff)});
    }
    if (on) {
      ++run;
    } else {
      if (run >= 36 && run <= 90) found = top + y - run / 2;
      run = 0;
    }
  }
  XDestroyImage(image);
  return found;
}

void tap(int x, int y) {
  const std::string command =
      "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "soak_driver: xdotool failed\n");
}

}  // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "soak_driver: no display\n");
    return 2;
  }
  const Window root = DefaultRootWindow(display);
  const int width = DisplayWidth(display, DefaultScreen(display));
  const int height = DisplayHeight(display, DefaultScreen(display));
  // Where "下一步" sits (see tests/e2e/e2e_checks.h): the right of two footer buttons.
  const int column = (width - 2 * 20 - 16) / 2;
  const int next_y = height - static_cast<int>(0.03 * height + 0.5) - 28;
  const int next_x = width - 20 - column / 2;
  const int next_paint_x = width - 20 - column + 24;

  const auto started = Clock::now();
  auto since = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  };
  auto last_tap = started - 1h;
  for (;;) {
    std::this_thread::sleep_for(500ms);
    if (Clock::now() - last_tap < 4s) continue;
    if (ready_gradient(pixel(display, root, next_paint_x, next_y))) {
      tap(next_x, next_y);
      last_tap = Clock::now();
      std::printf("handoff %lld\n", static_cast<long long>(since()));
    } else if (const auto y = refresh_button(display, root, width / 2 - 110, height)) {
      tap(width / 2 - 110, *y);
      last_tap = Clock::now();
      std::printf("refresh %lld\n", static_cast<long long>(since()));
    }
    std::fflush(stdout);
  }
}
