// A private Wayland session for tests of the real window: a compositor a station may run
// (cage or sway on the wlroots headless backend, weston's kiosk shell in a window of a test's
// X screen), with a runtime folder of its own so parallel tests never meet. Compositors that refuse
// root (cage) and those that do not are run alike: as nobody when the test is root.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace nimbra::testing {

enum class Compositor { cage, sway, weston };

struct WaylandSessionOptions {
  Compositor compositor = Compositor::cage;
  // Headless outputs of a wlroots compositor (1280 x 720 each), side by side; cage extends
  // over all of them.
  int outputs = 1;
  // cage runs its one application itself; the others take clients from the test.
  std::vector<std::string> application;
  // More of cage's options (-r: the output turned a quarter).
  std::vector<std::string> compositor_arguments;
  // weston: the X display (a test's XSession) whose screen its one output fills, and where a
  // test's real X input reaches the compositor's clients; the output's size is the screen's
  // (fullscreen alone leaves it at weston's 1024 x 600 in the corner of a larger window).
  // cage: when given, its one output is a 1024 x 768 window on that X display (wlroots' X11
  // backend) instead of a headless one: the station's panel as it is driven, before any turn
  // of the output, which an onlooker of the X display sees.
  std::string x_display;
  int x_width = 0;
  int x_height = 0;
  // cage: the GDK_BACKEND its application gets; none as a station's session gives it none
  // (cage names its Xwayland in DISPLAY besides its own socket).
  std::optional<std::string> gdk_backend = "wayland";
  // sway: a pointer device of the test's own (wlroots' virtual pointer) from the start, so that
  // clients see a seat with a pointer and click() reaches them as real pointer input; the
  // headless backend has no input devices.
  bool pointer = false;
};

class VirtualPointer;

class WaylandSession {
 public:
  // The first program the compositor's session needs that is not installed.
  static std::optional<std::string> missing_tool(Compositor compositor);

  explicit WaylandSession(WaylandSessionOptions options);
  WaylandSession(const WaylandSession&) = delete;
  WaylandSession& operator=(const WaylandSession&) = delete;
  ~WaylandSession();

  [[nodiscard]] bool ready() const noexcept { return ready_; }
  [[nodiscard]] const std::string& problem() const noexcept { return problem_; }

  // What clients of this compositor run with (GDK on Wayland, no X display).
  [[nodiscard]] Environment environment() const;
  ToolResult tool(std::vector<std::string> argv) const;
  // The compositor's process (cage: whose standard output is its application's).
  [[nodiscard]] ChildProcess& compositor() { return *compositor_; }

  // Every output as an onlooker sees it (grim); the folder is made when missing.
  bool screenshot(const std::filesystem::path& file) const;
  // One pixel of the output layout as "#rrggbb"; empty when it cannot be read.
  [[nodiscard]] std::string pixel(int x, int y) const;
  // With the pointer option: the pointer moves to x, y of the first output and clicks the left
  // button there, delivered to the compositor when this returns true.
  bool click(int x, int y);

 private:
  std::filesystem::path runtime_;
  std::string socket_;
  std::filesystem::path control_;
  std::unique_ptr<ChildProcess> compositor_;
  std::unique_ptr<VirtualPointer> pointer_;
  bool ready_ = false;
  std::string problem_;
};

}  // namespace nimbra::testing
