// A private X screen for one end-to-end test: Xvfb (it picks a free display number itself, so
// parallel tests never collide) with openbox, the window manager the kiosk relies on; plus
// what a test does on it as a user or an onlooker would: X tools, real pointer and keyboard
// input, screenshots.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "piped_child.h"

namespace nimbra::e2e {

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
};
std::string describe(const WindowView& view);

class XScreen {
 public:
  // The X tools the tests need; a missing one makes them skip.
  static std::optional<std::string> missing_tool();

  explicit XScreen(int width = 1080, int height = 1920);
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;
  ~XScreen();

  [[nodiscard]] bool ready() const noexcept { return ready_; }
  // Why the screen is not ready.
  [[nodiscard]] const std::string& problem() const noexcept { return problem_; }
  [[nodiscard]] const std::string& display() const noexcept { return display_; }
  [[nodiscard]] int width() const noexcept { return width_; }
  [[nodiscard]] int height() const noexcept { return height_; }

  // What programs on this screen run with.
  [[nodiscard]] Environment environment() const;
  ToolResult tool(std::vector<std::string> argv) const;

  // The visible toplevel window of process `pid` (its X id, "0x..."), polled until it shows.
  [[nodiscard]] std::optional<std::string> wait_for_window(int pid) const;
  [[nodiscard]] WindowView window_view(const std::string& xid) const;

  // Real X input: the pointer moves there and the first button is pressed and released.
  bool click(int x, int y) const;
  // Keys pressed on the keyboard, going to the window that has the focus.
  bool key(const std::string& keys) const;

  // The whole screen as an onlooker sees it.
  bool screenshot(const std::filesystem::path& file) const;
  // The colour of one screen pixel as "#rrggbb"; empty when it cannot be read.
  [[nodiscard]] std::string pixel(int x, int y) const;

 private:
  std::unique_ptr<PipedChild> server_;
  std::unique_ptr<PipedChild> window_manager_;
  std::string display_;
  int width_;
  int height_;
  bool ready_ = false;
  std::string problem_;
};

// Polls `done` until it holds; false when `limit` passed first (a bound that only catches a
// hang, never a timing assertion).
bool poll_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

// Where the screenshots go: artifacts/e2e/ in the source tree, looked at by people.
std::filesystem::path artifact(const std::string& name);

}  // namespace nimbra::e2e
