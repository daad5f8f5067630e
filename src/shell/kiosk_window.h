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
  virtual WindowResult<std::optional<Monitor>> current_monitor() = 0;
  virtual WindowResult<std::optional<Monitor>> primary_monitor() = 0;
  virtual WindowResult<Size> inner_size() = 0;
  // The fullscreen mode last requested through this interface.
  virtual WindowResult<bool> is_fullscreen() = 0;
  virtual WindowResult<bool> is_resizable() = 0;
  // Any thread. Queues `task` on the UI thread's event loop without waiting; false when
  // the loop is gone.
  virtual bool run_on_ui_thread(std::function<void()> task) = 0;
};

using KioskWindowHandle = std::shared_ptr<KioskWindow>;

}  // namespace nimbra::shell
