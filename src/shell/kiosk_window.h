// The window operations the kiosk needs, in device pixels, with failures as values.
// The GTK implementation lives beside this file; the window guard and its tests only see
// this interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>

namespace nimbra::shell {

struct WindowError {
  std::string message;
};

template <typename T>
using WindowResult = tl::expected<T, WindowError>;
using WindowStatus = tl::expected<void, WindowError>;

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
struct Monitor {
  Point position;  // device pixels
  Size size;       // full geometry, device pixels (never the work area)
};

// What the window system under the window lets the kiosk do and see. The guard asks only for
// what exists, so it neither sends requests that do nothing nor waits for answers that never
// come.
struct WindowPlatform {
  // The program places and sizes its window and can read where it is, and the window's monitor
  // is named before the window is shown (X11). Otherwise (Wayland) the compositor alone puts a
  // fullscreen window on the output it chooses and gives it its size; the program can only ask
  // for fullscreen, and no other client can move or resize the window.
  bool places_window = true;
  // The window system reports whether the window is kept above (X11 window managers), so the
  // request is repeated only when that state is lost. Without it (Wayland) keep-above has no
  // meaning and is asked for once, when the window is made.
  bool reports_keep_above = true;
  // Every change of the window's state, place, size and mapping and of the monitors reaches the
  // program as an event, and the window's answers change only with one (X11: the server sends
  // an event for each, and the window manager keeps its record of the state in properties that
  // notify). A check with nothing reported since the last one then finds what that one found.
  // Without it, changes may show up in the answers unannounced.
  bool reports_changes = false;
  friend bool operator==(const WindowPlatform&, const WindowPlatform&) = default;
};

// A cloneable handle: copies of the shared_ptr refer to the same window. Every operation
// must be called on the UI thread except run_on_ui_thread.
class KioskWindow {
 public:
  virtual ~KioskWindow() = default;
  virtual WindowStatus set_decorations(bool on) = 0;
  virtual WindowStatus set_always_on_top(bool on) = 0;
  virtual WindowStatus set_resizable(bool on) = 0;
  virtual WindowStatus set_position(Point device_px) = 0;
  virtual WindowStatus set_size(Size device_px) = 0;
  virtual WindowStatus set_fullscreen(bool on) = 0;
  virtual WindowStatus show() = 0;
  virtual WindowStatus focus() = 0;
  // The monitor the window is on, falling back to the primary monitor; none when neither.
  // Where the platform does not place windows, a monitor that exists stands in until the
  // compositor has put the window on one.
  virtual WindowResult<std::optional<Monitor>> current_monitor() = 0;
  virtual WindowResult<std::optional<Monitor>> primary_monitor() = 0;
  virtual WindowResult<Size> inner_size() = 0;
  // The top-left corner of the window's content on the virtual screen; none where the
  // platform does not report positions (or before the window system has placed the window).
  virtual WindowResult<std::optional<Point>> position() = 0;
  // The fullscreen state the window system reports for the window; where it reports none (an
  // X11 display without a window manager that supports the state), the mode last requested
  // through this interface.
  virtual WindowResult<bool> is_fullscreen() = 0;
  virtual WindowResult<bool> is_resizable() = 0;
  // Cheap: answered without asking the window system.
  virtual WindowPlatform platform() = 0;
  // Has `changed` called on the UI thread, after the window system has reported something that
  // may have taken the window out of kiosk form: its state, place or size, its mapping, its
  // window manager's records, the monitors. Not called for the requests made through this
  // interface themselves. Replaces any earlier callback.
  virtual void watch_changes(std::function<void()> changed) = 0;
  // Any thread. Queues `task` on the UI thread's event loop without waiting; false when
  // the loop is gone.
  virtual bool run_on_ui_thread(std::function<void()> task) = 0;
};

using KioskWindowHandle = std::shared_ptr<KioskWindow>;

}  // namespace nimbra::shell
