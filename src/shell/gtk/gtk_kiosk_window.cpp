#include "shell/gtk/gtk_kiosk_window.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "shell/gtk/ui_thread.h"

namespace nimbra::shell::gtk {
namespace {

struct ObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
using WindowRef = std::unique_ptr<GtkWindow, ObjectUnref>;

constexpr const char* WINDOW_GONE = "kiosk window has been destroyed";

// Floor division, so that negative device coordinates map onto the logical pixel holding them.
constexpr int floor_div(std::int64_t value, std::int64_t divisor) noexcept {
  const std::int64_t quotient = value / divisor;
  return static_cast<int>((value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1
                                                                                 : quotient);
}

constexpr int effective_scale(int scale) noexcept {
  return std::max(scale, 1);
}

// Some X servers (Xvfb without a RandR primary output, some nested servers) name no primary
// monitor. With exactly one monitor there is no doubt which one the kiosk means.
GdkMonitor* primary_gdk_monitor(GdkDisplay* display) {
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  if (gdk_display_get_n_monitors(display) == 1) return gdk_display_get_monitor(display, 0);
  return nullptr;
}

WindowResult<std::optional<Monitor>> describe(GdkMonitor* monitor) {
  if (monitor == nullptr) return std::optional<Monitor>{};
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  auto device =
      monitor_in_device_pixels(LogicalRect{geometry.x, geometry.y, geometry.width, geometry.height},
                               gdk_monitor_get_scale_factor(monitor));
  if (!device) return tl::unexpected(device.error());
  return std::optional<Monitor>{*device};
}

class GtkKioskWindow final : public KioskWindow {
 public:
  explicit GtkKioskWindow(GtkWindow* window)
      : window_(GTK_WINDOW(g_object_ref(window))),
        destroy_handler_(g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this)) {}

  // A destroyed window has already dropped its handlers; disconnecting again would warn.
  ~GtkKioskWindow() override {
    if (!destroyed_) g_signal_handler_disconnect(window_.get(), destroy_handler_);
  }

  GtkKioskWindow(const GtkKioskWindow&) = delete;
  GtkKioskWindow& operator=(const GtkKioskWindow&) = delete;

  WindowStatus set_decorations(bool on) override {
    if (destroyed_) return gone();
    gtk_window_set_decorated(window_.get(), on);
    return {};
  }

  WindowStatus set_always_on_top(bool on) override {
    if (destroyed_) return gone();
    // GTK sends the window manager a request on every call, even when nothing changes; the
    // guard asks four times a second, so only ask when the window is not above already.
    GdkWindow* native = gtk_widget_get_window(widget());
    const bool above =
        native && (gdk_window_get_state(native) & GDK_WINDOW_STATE_ABOVE) == GDK_WINDOW_STATE_ABOVE;
    if (!native || above != on) gtk_window_set_keep_above(window_.get(), on);
    return {};
  }

  WindowStatus set_resizable(bool on) override {
    if (destroyed_) return gone();
    gtk_window_set_resizable(window_.get(), on);
    return {};
  }

  WindowStatus set_position(Point device_px) override {
    if (destroyed_) return gone();
    const LogicalPoint logical = point_in_logical_pixels(device_px, scale_factor());
    gtk_window_move(window_.get(), logical.x, logical.y);
    return {};
  }

  WindowStatus set_size(Size device_px) override {
    if (destroyed_) return gone();
    const auto logical = size_in_logical_pixels(device_px, scale_factor());
    if (!logical) return tl::unexpected(logical.error());
    gtk_window_resize(window_.get(), logical->width, logical->height);
    // A window that is not resizable is held at no less than its default size; left at the
    // 800 x 600 it was created with, locking the size on a smaller monitor would grow the
    // window past the monitor at every lock, and the guard would repair it forever.
    gtk_window_set_default_size(window_.get(), logical->width, logical->height);
    return {};
  }

  WindowStatus set_fullscreen(bool on) override {
    if (destroyed_) return gone();
    if (on) {
      gtk_window_fullscreen(window_.get());
    } else {
      gtk_window_unfullscreen(window_.get());
    }
    fullscreen_requested_ = on;
    return {};
  }

  WindowStatus show() override {
    if (destroyed_) return gone();
    gtk_widget_show_all(widget());
    return {};
  }

  WindowStatus focus() override {
    if (destroyed_) return gone();
    gtk_window_present_with_time(window_.get(), 0);
    return {};
  }

  WindowResult<std::optional<Monitor>> current_monitor() override {
    if (destroyed_) return gone();
    return describe(current_gdk_monitor());
  }

  WindowResult<std::optional<Monitor>> primary_monitor() override {
    if (destroyed_) return gone();
    return describe(primary_gdk_monitor(gtk_widget_get_display(widget())));
  }

  WindowResult<Size> inner_size() override {
    if (destroyed_) return gone();
    const auto scale =
        static_cast<std::uint64_t>(effective_scale(gtk_widget_get_scale_factor(widget())));
    // Allocations are never negative, and int times a small scale fits 64 bits.
    const auto width =
        static_cast<std::uint64_t>(std::max(gtk_widget_get_allocated_width(widget()), 0));
    const auto height =
        static_cast<std::uint64_t>(std::max(gtk_widget_get_allocated_height(widget()), 0));
    constexpr auto limit = std::numeric_limits<std::uint32_t>::max();
    return Size{static_cast<std::uint32_t>(std::min<std::uint64_t>(width * scale, limit)),
                static_cast<std::uint32_t>(std::min<std::uint64_t>(height * scale, limit))};
  }

  WindowResult<bool> is_fullscreen() override {
    if (destroyed_) return gone();
    return fullscreen_requested_;
  }

  WindowResult<bool> is_resizable() override {
    if (destroyed_) return gone();
    return static_cast<bool>(gtk_window_get_resizable(window_.get()));
  }

  bool run_on_ui_thread(std::function<void()> task) override {
    return post_to_ui_thread(std::move(task));
  }

 private:
  static void on_destroy(GtkWidget* /*window*/, gpointer self) {
    static_cast<GtkKioskWindow*>(self)->destroyed_ = true;
  }

  static tl::unexpected<WindowError> gone() { return tl::unexpected(WindowError{WINDOW_GONE}); }

  GtkWidget* widget() const { return GTK_WIDGET(window_.get()); }

  // The monitor holding most of the window; before the window is realised there is no
  // GdkWindow to ask about, so the primary monitor stands in.
  GdkMonitor* current_gdk_monitor() const {
    GdkDisplay* display = gtk_widget_get_display(widget());
    if (GdkWindow* gdk_window = gtk_widget_get_window(widget())) {
      if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk_window)) {
        return monitor;
      }
    }
    return primary_gdk_monitor(display);
  }

  int scale_factor() const {
    if (GdkMonitor* monitor = current_gdk_monitor()) {
      return effective_scale(gdk_monitor_get_scale_factor(monitor));
    }
    return effective_scale(gtk_widget_get_scale_factor(widget()));
  }

  WindowRef window_;
  gulong destroy_handler_ = 0;
  bool destroyed_ = false;
  bool fullscreen_requested_ = false;
};

}  // namespace

KioskWindowHandle make_gtk_kiosk_window(GtkWindow* window) {
  return std::make_shared<GtkKioskWindow>(window);
}

WindowResult<Monitor> monitor_in_device_pixels(LogicalRect geometry, int scale) {
  const std::int64_t factor = effective_scale(scale);
  if (geometry.width < 0 || geometry.height < 0) {
    return tl::unexpected(WindowError{"monitor reports a negative size"});
  }
  const std::int64_t x = std::int64_t{geometry.x} * factor;
  const std::int64_t y = std::int64_t{geometry.y} * factor;
  const std::int64_t width = std::int64_t{geometry.width} * factor;
  const std::int64_t height = std::int64_t{geometry.height} * factor;
  constexpr std::int64_t coordinate_min = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t coordinate_max = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t size_max = std::numeric_limits<std::uint32_t>::max();
  if (x < coordinate_min || x > coordinate_max || y < coordinate_min || y > coordinate_max ||
      width > size_max || height > size_max) {
    return tl::unexpected(WindowError{"monitor geometry is out of range in device pixels"});
  }
  return Monitor{Point{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)},
                 Size{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)}};
}

LogicalPoint point_in_logical_pixels(Point device_px, int scale) noexcept {
  const std::int64_t factor = effective_scale(scale);
  return LogicalPoint{floor_div(device_px.x, factor), floor_div(device_px.y, factor)};
}

WindowResult<LogicalSize> size_in_logical_pixels(Size device_px, int scale) {
  const std::uint64_t factor = static_cast<std::uint64_t>(effective_scale(scale));
  if (device_px.width == 0 || device_px.height == 0) {
    return tl::unexpected(WindowError{"window size must not be zero"});
  }
  const std::uint64_t width = (std::uint64_t{device_px.width} + factor - 1) / factor;
  const std::uint64_t height = (std::uint64_t{device_px.height} + factor - 1) / factor;
  constexpr auto int_max = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
  if (width > int_max || height > int_max) {
    return tl::unexpected(WindowError{"window size is out of range for the toolkit"});
  }
  return LogicalSize{static_cast<int>(width), static_cast<int>(height)};
}

}  // namespace nimbra::shell::gtk
