// Watches the X screen from outside a program under test and prints what it saw, in
// milliseconds from the moment before the program was started:
//
//   startup_screen_probe launch [--ready] [--nested] [--timeout-ms N] [--log FILE] --
//                               PROGRAM ARGS...
//     pid N         the program, leader of its own process group
//     paint_ms N    first frame of the console page's boot screen on the screen (its background)
//     heading_ms N  the boot screen's heading is shown (its white text, half faded in)
//     cover_ms N    a window covers the whole monitor
//   --nested: the program is a client of a compositor whose own output window covers the screen
//   already, and draws far fewer frames than on X: no cover_ms, and the heading (which may come
//   and go between two frames) is not waited for, only printed when seen.
//     ready_ms N    (--ready) the "下一步" button shows its ready gradient
//     done          (or "error TEXT")
//   The program is left running; the probe stays as the reaper of it and of everything it
//   started, and ends when the last of them has ended (the caller ends the group by its id).
//
//   startup_screen_probe frames X Y W H MS
//     changes N  per_s F   how often the pixels of that region changed over MS ms
//
//   startup_screen_probe tap X Y --until PX PY RRGGBB [--timeout-ms N]
//     shown_ms N   taps at X,Y (real X input through XTest) and waits until the pixel PX,PY
//                  shows RRGGBB (each channel within 12): milliseconds from the tap
//     (or "error TEXT", status 3 on a timeout)
//
// Pixels are read with XGetImage on a few points, which costs far less than a screenshot,
// so the polling itself hardly disturbs the program being timed. The points fit the page on
// a portrait 1080x1920 screen.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPollInterval = 5ms;
constexpr auto kFrameSampleInterval = 4ms;
constexpr int kDefaultTimeoutMs = 20000;
constexpr int kUsageStatus = 2;
constexpr int kTimeoutStatus = 3;
constexpr int kExitedStatus = 4;

struct Rgb {
  int red;
  int green;
  int blue;
};

// A point whose colour must lie between two bounds, channel by channel.
struct PixelRule {
  int x;
  int y;
  Rgb low;
  Rgb high;
};

// The boot screen's first frame: the page's dark blue gradient at the top centre (about
// #0e2646) and its near-black floor lower down (#05090f). Neither the black root window, nor
// GTK's grey window, nor WebKit's or Chromium's white first frame matches.
constexpr std::array kBootPainted{
    PixelRule{540, 40, {0, 15, 40}, {45, 75, 115}},
    PixelRule{20, 1000, {0, 2, 6}, {25, 30, 40}},
};

// Bands through the boot screen's heading ("Orvel", #eaf2ff), where it stands while the page
// checks and where it stands after a failure: shown once any pixel of either is near white.
// Nothing else on the boot screen is that bright there.
struct BrightBand {
  int x;
  int y;
  int width;
  int height;
  int threshold;
};
constexpr std::array kBootHeading{
    BrightBand{440, 304, 200, 16, 200},
    BrightBand{440, 228, 200, 16, 200},
};

// "下一步" when ready: its gradient runs from blue (about #00a3f0) to green (#00d0b4); the
// disabled button is a flat grey (#3a3f45).
constexpr std::array kReadyButton{
    PixelRule{600, 1834, {0, 120, 190}, {90, 210, 255}},
    PixelRule{1000, 1834, {0, 170, 130}, {90, 245, 225}},
};

struct DisplayClose {
  void operator()(Display* display) const noexcept { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayClose>;

struct ImageDestroy {
  void operator()(XImage* image) const noexcept { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDestroy>;

struct XFreeDeleter {
  void operator()(void* data) const noexcept {
    if (data != nullptr) XFree(data);
  }
};

// X errors (a window gone between listing and asking) must not end the probe.
int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

class ScreenReader {
 public:
  [[nodiscard]] static std::optional<ScreenReader> open() {
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display) return std::nullopt;
    XSetErrorHandler(ignore_x_error);
    return ScreenReader(std::move(display));
  }

  [[nodiscard]] int width() const { return DisplayWidth(display_.get(), screen_); }
  [[nodiscard]] int height() const { return DisplayHeight(display_.get(), screen_); }

  [[nodiscard]] ImagePtr grab(int x, int y, int w, int h) const {
    return ImagePtr(XGetImage(display_.get(), root_, x, y, static_cast<unsigned>(w),
                              static_cast<unsigned>(h), AllPlanes, ZPixmap));
  }

  [[nodiscard]] std::optional<Rgb> pixel(int x, int y) const {
    const ImagePtr image = grab(x, y, 1, 1);
    if (!image) return std::nullopt;
    const unsigned long value = XGetPixel(image.get(), 0, 0);
    return Rgb{channel(value, image->red_mask), channel(value, image->green_mask),
               channel(value, image->blue_mask)};
  }

  template <std::size_t N>
  [[nodiscard]] bool matches(const std::array<PixelRule, N>& rules) const {
    for (const PixelRule& rule : rules) {
      const auto colour = pixel(rule.x, rule.y);
      if (!colour || !within(*colour, rule.low, rule.high)) return false;
    }
    return true;
  }

  template <std::size_t N>
  [[nodiscard]] bool shows_any(const std::array<BrightBand, N>& bands) const {
    for (const BrightBand& band : bands) {
      if (shows(band)) return true;
    }
    return false;
  }

  [[nodiscard]] bool shows(const BrightBand& band) const {
    const ImagePtr image = grab(band.x, band.y, band.width, band.height);
    if (!image) return false;
    for (int y = 0; y < band.height; ++y) {
      for (int x = 0; x < band.width; ++x) {
        const unsigned long value = XGetPixel(image.get(), x, y);
        if (channel(value, image->red_mask) >= band.threshold &&
            channel(value, image->green_mask) >= band.threshold &&
            channel(value, image->blue_mask) >= band.threshold) {
          return true;
        }
      }
    }
    return false;
  }

  // Top-level windows (window manager frames included) that are shown and cover the screen.
  [[nodiscard]] std::set<Window> covering_windows() const {
    std::set<Window> found;
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_.get(), root_, &root_return, &parent, &children, &count) == 0) {
      return found;
    }
    const std::unique_ptr<Window, XFreeDeleter> owned(children);
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display_.get(), children[i], &attributes) == 0) continue;
      if (attributes.map_state == IsViewable && attributes.x <= 0 && attributes.y <= 0 &&
          attributes.x + attributes.width >= width() &&
          attributes.y + attributes.height >= height()) {
        found.insert(children[i]);
      }
    }
    return found;
  }

 private:
  explicit ScreenReader(DisplayPtr display)
      : display_(std::move(display)),
        screen_(DefaultScreen(display_.get())),
        root_(RootWindow(display_.get(), screen_)) {}

  static int channel(unsigned long value, unsigned long mask) {
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1UL) == 0) ++shift;
    const unsigned long bits = mask >> shift;
    return static_cast<int>(((value >> shift) & bits) * 255 / bits);
  }

  static bool within(const Rgb& colour, const Rgb& low, const Rgb& high) {
    return colour.red >= low.red && colour.red <= high.red && colour.green >= low.green &&
           colour.green <= high.green && colour.blue >= low.blue && colour.blue <= high.blue;
  }

 public:
  // Pointer to x,y, then a press and a release of the first button: a tap as the touchscreen's
  // pointer emulation delivers it.
  [[nodiscard]] bool tap(int x, int y) const {
    Display* display = display_.get();
    const bool sent = XTestFakeMotionEvent(display, screen_, x, y, CurrentTime) != 0 &&
                      XTestFakeButtonEvent(display, 1, True, CurrentTime) != 0 &&
                      XTestFakeButtonEvent(display, 1, False, CurrentTime) != 0;
    XSync(display, False);
    return sent;
  }

 private:
  DisplayPtr display_;
  int screen_;
  Window root_;
};

struct LaunchOptions {
  bool ready = false;
  bool nested = false;
  int timeout_ms = kDefaultTimeoutMs;
  std::string log = "/dev/null";
  std::vector<char*> program;
};

[[nodiscard]] std::optional<int> parse_count(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 3'600'000) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

[[nodiscard]] std::optional<LaunchOptions> parse_launch(int argc, char** argv) {
  LaunchOptions options;
  int i = 0;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--ready") {
      options.ready = true;
    } else if (arg == "--nested") {
      options.nested = true;
    } else if (arg == "--timeout-ms" && i + 1 < argc) {
      const auto value = parse_count(argv[++i]);
      if (!value) return std::nullopt;
      options.timeout_ms = *value;
    } else if (arg == "--log" && i + 1 < argc) {
      options.log = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  for (; i < argc; ++i) options.program.push_back(argv[i]);
  if (options.program.empty()) return std::nullopt;
  options.program.push_back(nullptr);
  return options;
}

long elapsed_ms(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The child leads a process group of its own, so the caller can end it with everything it
// started by that one id.
[[noreturn]] void exec_program(const LaunchOptions& options) {
  setpgid(0, 0);
  const int log = ::open(options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log >= 0) {
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
  }
  execvp(options.program[0], options.program.data());
  std::fprintf(stderr, "cannot start %s: %s\n", options.program[0], std::strerror(errno));
  _exit(127);
}

// Waits for the program and for whatever it left behind: orphans come to us as the
// subreaper.
void reap_all() {
  int status = 0;
  while (waitpid(-1, &status, 0) > 0 || errno == EINTR) {
  }
}

void report_error(const char* text) {
  std::printf("error %s\n", text);
  std::fflush(stdout);
}

int launch(const ScreenReader& screen, const LaunchOptions& options) {
  // What covers the screen already is not the program's window.
  const std::set<Window> before = screen.covering_windows();
  if (screen.matches(kBootPainted)) {
    std::fprintf(stderr, "the screen already shows the boot screen before the start\n");
    return kUsageStatus;
  }

  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("prctl");
    return kUsageStatus;
  }
  std::fflush(nullptr);
  const auto start = Clock::now();
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return kUsageStatus;
  }
  if (child == 0) exec_program(options);
  setpgid(child, child);
  std::printf("pid %d\n", static_cast<int>(child));
  std::fflush(stdout);

  std::optional<long> paint;
  std::optional<long> heading;
  std::optional<long> cover;
  std::optional<long> ready;
  const auto deadline = start + std::chrono::milliseconds(options.timeout_ms);
  while (!paint || (!options.nested && (!heading || !cover)) || (options.ready && !ready)) {
    if (Clock::now() > deadline) {
      const std::string text =
          "timeout after " + std::to_string(options.timeout_ms) + " ms waiting for" +
          (paint ? "" : " paint") + (heading || options.nested ? "" : " heading") +
          (cover || options.nested ? "" : " cover") + (options.ready && !ready ? " ready" : "");
      report_error(text.c_str());
      reap_all();
      return kTimeoutStatus;
    }
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      const std::string text =
          std::string("the program ended early (") + (WIFEXITED(status) ? "status " : "signal ") +
          std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status)) + ")";
      report_error(text.c_str());
      reap_all();
      return kExitedStatus;
    }
    if (!paint && screen.matches(kBootPainted)) paint = elapsed_ms(start);
    if (paint && !heading && screen.shows_any(kBootHeading)) heading = elapsed_ms(start);
    if (!cover && !options.nested) {
      for (Window window : screen.covering_windows()) {
        if (!before.contains(window)) {
          cover = elapsed_ms(start);
          break;
        }
      }
    }
    if (options.ready && !ready && screen.matches(kReadyButton)) ready = elapsed_ms(start);
    std::this_thread::sleep_for(kPollInterval);
  }
  std::printf("paint_ms %ld\n", *paint);
  if (heading) std::printf("heading_ms %ld\n", *heading);
  if (cover) std::printf("cover_ms %ld\n", *cover);
  if (ready) std::printf("ready_ms %ld\n", *ready);
  std::printf("done\n");
  std::fflush(stdout);
  reap_all();
  return 0;
}

std::uint64_t fingerprint(const XImage& image) {
  // FNV-1a over the rows' pixel bytes (the padding at a row's end is left out).
  std::uint64_t hash = 1469598103934665603ULL;
  const int row_bytes = image.width * image.bits_per_pixel / 8;
  for (int y = 0; y < image.height; ++y) {
    const auto* row = reinterpret_cast<const unsigned char*>(image.data) +
                      static_cast<std::ptrdiff_t>(y) * image.bytes_per_line;
    for (int x = 0; x < row_bytes; ++x) {
      hash ^= row[x];
      hash *= 1099511628211ULL;
    }
  }
  return hash;
}

int frames(const ScreenReader& screen, int x, int y, int w, int h, int duration_ms) {
  if (w <= 0 || h <= 0 || x + w > screen.width() || y + h > screen.height()) {
    std::fprintf(stderr, "the region lies outside the %dx%d screen\n", screen.width(),
                 screen.height());
    return kUsageStatus;
  }
  std::optional<std::uint64_t> previous;
  int changes = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::milliseconds(duration_ms);
  while (Clock::now() < end) {
    const ImagePtr image = screen.grab(x, y, w, h);
    if (image) {
      const std::uint64_t current = fingerprint(*image);
      if (previous && *previous != current) ++changes;
      previous = current;
    }
    std::this_thread::sleep_for(kFrameSampleInterval);
  }
  const double seconds = static_cast<double>(elapsed_ms(start)) / 1000.0;
  std::printf("changes %d per_s %.1f\n", changes, changes / seconds);
  return 0;
}

std::optional<Rgb> parse_colour(std::string_view text) {
  if (text.size() != 6) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return Rgb{static_cast<int>(value >> 16), static_cast<int>((value >> 8) & 0xff),
             static_cast<int>(value & 0xff)};
}

constexpr int kColourTolerance = 12;

int tap_until(const ScreenReader& screen, int x, int y, int px, int py, Rgb colour,
              int timeout_ms) {
  if (x >= screen.width() || y >= screen.height() || px >= screen.width() ||
      py >= screen.height()) {
    std::fprintf(stderr, "a point lies outside the %dx%d screen\n", screen.width(),
                 screen.height());
    return kUsageStatus;
  }
  const auto clamp = [](int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); };
  const std::array rule{
      PixelRule{px,
                py,
                {clamp(colour.red - kColourTolerance), clamp(colour.green - kColourTolerance),
                 clamp(colour.blue - kColourTolerance)},
                {clamp(colour.red + kColourTolerance), clamp(colour.green + kColourTolerance),
                 clamp(colour.blue + kColourTolerance)}}};
  if (screen.matches(rule)) {
    std::fprintf(stderr, "the screen shows that colour already, before the tap\n");
    return kUsageStatus;
  }
  const auto start = Clock::now();
  if (!screen.tap(x, y)) {
    report_error("XTest could not tap");
    return kUsageStatus;
  }
  const auto deadline = start + std::chrono::milliseconds(timeout_ms);
  while (!screen.matches(rule)) {
    if (Clock::now() > deadline) {
      report_error(("timeout after " + std::to_string(timeout_ms) + " ms").c_str());
      return kTimeoutStatus;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  std::printf("shown_ms %ld\n", elapsed_ms(start));
  return 0;
}

int usage() {
  std::fprintf(
      stderr,
      "usage: startup_screen_probe launch [--ready] [--nested] [--timeout-ms N] [--log FILE]\n"
      "         -- PROGRAM ARGS...\n"
      "       startup_screen_probe frames X Y W H MS\n"
      "       startup_screen_probe tap X Y --until PX PY RRGGBB [--timeout-ms N]\n");
  return kUsageStatus;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  auto screen = ScreenReader::open();
  if (!screen) {
    std::fprintf(stderr, "cannot open the X display\n");
    return kUsageStatus;
  }
  if (command == "launch") {
    const auto options = parse_launch(argc - 2, argv + 2);
    if (!options) return usage();
    return launch(*screen, *options);
  }
  if (command == "frames" && argc == 7) {
    std::array<int, 5> numbers{};
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      const auto value = parse_count(argv[2 + i]);
      if (!value) return usage();
      numbers[i] = *value;
    }
    return frames(*screen, numbers[0], numbers[1], numbers[2], numbers[3], numbers[4]);
  }
  if (command == "tap" && (argc == 8 || argc == 10) && std::string_view(argv[4]) == "--until" &&
      (argc == 8 || std::string_view(argv[8]) == "--timeout-ms")) {
    std::array<int, 4> numbers{};
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      const auto value = parse_count(argv[i < 2 ? 2 + i : 3 + i]);
      if (!value) return usage();
      numbers[i] = *value;
    }
    const auto colour = parse_colour(argv[7]);
    const auto timeout = argc == 10 ? parse_count(argv[9]) : std::optional<int>(kDefaultTimeoutMs);
    if (!colour || !timeout) return usage();
    return tap_until(*screen, numbers[0], numbers[1], numbers[2], numbers[3], *colour, *timeout);
  }
  return usage();
}
