// The GTK 3 implementation of shell::KioskWindow over one toplevel GtkWindow.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>

#include "shell/kiosk_window.h"

namespace nimbra::shell::gtk {

// Wraps `window` (a toplevel; call on the UI thread). The handle takes its own reference on
// the window, so the object stays valid for as long as any copy of the handle lives; once the
// window has been destroyed every operation fails with an error instead of touching it.
// Device pixels are the window's monitor's logical pixels times its integer scale factor.
// run_on_ui_thread posts through post_to_ui_thread (ui_thread.h).
[[nodiscard]] KioskWindowHandle make_gtk_kiosk_window(GtkWindow* window);

// The pixel conversions of the implementation, kept free of GTK so that their edge values can
// be tested without a display. A scale factor below 1 is taken as 1.
struct LogicalRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
struct LogicalPoint {
  int x = 0;
  int y = 0;
};
struct LogicalSize {
  int width = 0;
  int height = 0;
};

// A monitor's geometry in device pixels; an error when it does not fit the device-pixel types
// (negative size, or a coordinate that overflows after scaling).
[[nodiscard]] WindowResult<Monitor> monitor_in_device_pixels(LogicalRect geometry, int scale);
// Position rounds towards negative infinity, so a device point inside a logical pixel lands
// on that pixel.
[[nodiscard]] LogicalPoint point_in_logical_pixels(Point device_px, int scale) noexcept;
// Size rounds up, so the window never comes out smaller than asked; an error for a zero size
// or one that does not fit the toolkit's int.
[[nodiscard]] WindowResult<LogicalSize> size_in_logical_pixels(Size device_px, int scale);

}  // namespace nimbra::shell::gtk
