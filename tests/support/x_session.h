// A private X session for tests of the real window: Xvfb (it picks a free display number
// itself, so parallel tests never collide) with openbox, the window manager the kiosk relies
// on for fullscreen and keep-above; plus what a test does on it as a user or an onlooker
// would: X tools, real pointer and keyboard input, screenshots, pixels. A screen of several
// monitors comes from Xorg's dummy driver instead: Xvfb has a single RandR output, and GDK 3
// counts only monitors that have outputs.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace nimbra::testing {

struct WindowGeometry {
  int x = -1, y = -1, width = -1, height = -1;
  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

// How the window manager and the X server see a toplevel window.
struct WindowView {
  WindowGeometry geometry;
  bool fullscreen = false;
  bool above = false;
  bool undecorated = false;
  // Minimum size hint equal to the maximum, as 0, 0, width, height; -1 when not locked.
  WindowGeometry size_lock;
};
std::string describe(const WindowView& view);

class XSession {
 public:
  // The first of the session's X tools and `extra` that is not installed; tests skip on one.
  static std::optional<std::string> missing_tool(const std::vector<std::string>& extra = {});

  explicit XSession(int width = 1080, int height = 1920, int depth = 24);
  // One monitor at each place (outputs DUMMY0, DUMMY1 ... in this order; none of them primary
  // until a test says so with xrandr), run as nobody when the test is root, as the compositor
  // sessions are. The screen is the smallest holding them all.
  explicit XSession(const std::vector<WindowGeometry>& monitors);
  // What a session of several monitors needs that is not installed.
  static std::optional<std::string> missing_monitor_server();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;
  ~XSession();

  // Whether the window manager is up.
  [[nodiscard]] bool ready() const noexcept { return ready_; }
  // Why the session is not ready.
  [[nodiscard]] const std::string& problem() const noexcept { return problem_; }
  [[nodiscard]] const std::string& display() const noexcept { return display_; }
  [[nodiscard]] int width() const noexcept { return width_; }
  [[nodiscard]] int height() const noexcept { return height_; }

  // What programs on this display run with.
  [[nodiscard]] Environment environment() const;
  ToolResult tool(std::vector<std::string> argv) const;

  // The visible toplevel window of process `pid` (its X id, "0x..."), polled until it shows.
  [[nodiscard]] std::optional<std::string> wait_for_window(int pid) const;
  // The first visible window `xdotool search` finds with `criteria` (e.g. {"--class", "^X$"}).
  [[nodiscard]] std::optional<std::string> wait_for_window(
      const std::vector<std::string>& criteria) const;
  [[nodiscard]] WindowView window_view(const std::string& xid) const;

  // Real X input: the pointer moves there and the first button is pressed and released.
  bool click(int x, int y) const;
  // Keys pressed on the keyboard, going to the window that has the focus.
  bool key(const std::string& keys) const;
  // Text typed on the keyboard, a key at a time, into the window that has the focus.
  bool type(const std::string& text) const;

  // The whole screen as an onlooker sees it; the folder is made when missing.
  bool screenshot(const std::filesystem::path& file) const;
  // The colour of one screen pixel as "#rrggbb"; empty when it cannot be read.
  [[nodiscard]] std::string pixel(int x, int y) const;

 private:
  void start(const std::string& screen);
  // Starts the server `argv(number)` names on the first display number it can lock; false,
  // with the problem said, when none came up.
  bool start_server(const std::function<std::vector<std::string>(const std::string&)>& argv,
                    const char* name);
  // The server of a session of several monitors; false (with the problem) when it did not
  // come up.
  bool start_monitor_server(const std::vector<WindowGeometry>& monitors);
  void start_window_manager();

  std::filesystem::path server_folder_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<ChildProcess> window_manager_;
  std::string display_;
  int width_;
  int height_;
  bool ready_ = false;
  std::string problem_;
};

// A display for tests that open windows in their own process: the caller's own when DISPLAY
// is set (unless NIMBRA_FORCE_XVFB is), otherwise one private session (NIMBRA_SCREEN, "WxHxD",
// or portrait 1080x1920x24) kept until the process ends. DISPLAY is set for everything
// started afterwards.
struct DisplayOutcome {
  std::optional<std::string> display;  // ":93"
  std::string problem;                 // why there is none
};
[[nodiscard]] const DisplayOutcome& ensure_display();

}  // namespace nimbra::testing
