#include "shell/gtk/gtk_kiosk_window.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "shell/gtk/ui_thread.h"
#include "shell/gtk/window_platform.h"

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

// The monitor a kiosk means when nothing else names one: the primary, else the first (GTK on
// Wayland, and some nested X servers, name no primary monitor).
GdkMonitor* primary_gdk_monitor(GdkDisplay* display) {
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  if (gdk_display_get_n_monitors(display) > 0) return gdk_display_get_monitor(display, 0);
  return nullptr;
}

// A monitor's answer as the guard sees it, with the scale its pixels are converted by.
struct MonitorAnswer {
  WindowResult<std::optional<Monitor>> monitor;
  int scale = 1;
};

MonitorAnswer describe(GdkMonitor* monitor) {
  if (monitor == nullptr) return {std::optional<Monitor>{}, 1};
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  const int scale = effective_scale(gdk_monitor_get_scale_factor(monitor));
  auto device = monitor_in_device_pixels(
      LogicalRect{geometry.x, geometry.y, geometry.width, geometry.height}, scale);
  if (!device) return {tl::unexpected(device.error()), scale};
  return {std::optional<Monitor>{*device}, scale};
}

class GtkKioskWindow final : public KioskWindow {
 public:
  explicit GtkKioskWindow(GtkWindow* window)
      : window_(GTK_WINDOW(g_object_ref(window))),
        display_(gtk_widget_get_display(GTK_WIDGET(window))),
        platform_(window_platform_of(display_)),
        events_tell_all_(changes_arrive_as_events(display_)) {
    // Everything that can change the window's monitor, place or state; on X11 the answers are
    // kept from one of these to the next, so a check of an unchanged window asks the server
    // nothing.
    window_handlers_ = {
        g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this),
        g_signal_connect(window, "configure-event", G_CALLBACK(on_window_event), this),
        g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_event), this),
        g_signal_connect(window, "map-event", G_CALLBACK(on_window_event), this),
        g_signal_connect(window, "unmap-event", G_CALLBACK(on_window_event), this),
        g_signal_connect(window, "property-notify-event", G_CALLBACK(on_window_event), this),
        g_signal_connect(window, "realize", G_CALLBACK(on_realize), this),
    };
    display_handlers_ = {
        g_signal_connect(display_, "monitor-added", G_CALLBACK(on_monitors_changed), this),
        g_signal_connect(display_, "monitor-removed", G_CALLBACK(on_monitors_changed), this),
    };
    if (GdkWindow* native = gtk_widget_get_window(widget())) watch_window_properties(native);
    screen_ = gdk_display_get_default_screen(display_);
    screen_handlers_ = {
        g_signal_connect(screen_, "monitors-changed", G_CALLBACK(on_screen_changed), this),
        g_signal_connect(screen_, "size-changed", G_CALLBACK(on_screen_changed), this),
    };
  }

  // A destroyed window has already dropped its handlers; disconnecting again would warn.
  ~GtkKioskWindow() override {
    if (!destroyed_) {
      for (const gulong handler : window_handlers_) {
        g_signal_handler_disconnect(window_.get(), handler);
      }
    }
    for (const gulong handler : display_handlers_) g_signal_handler_disconnect(display_, handler);
    for (const gulong handler : screen_handlers_) g_signal_handler_disconnect(screen_, handler);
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
    // The window manager's own record counts, not the toolkit's memory of the last request.
    GdkWindow* native = gtk_widget_get_window(widget());
    bool above = false;
    if (native != nullptr && platform_.reports_keep_above) {
      const std::optional<bool> reported = current().above;
      above = reported ? *reported
                       : (gdk_window_get_state(native) & GDK_WINDOW_STATE_ABOVE) ==
                             GDK_WINDOW_STATE_ABOVE;
    }
    if (native == nullptr || !platform_.reports_keep_above || above != on) {
      gtk_window_set_keep_above(window_.get(), on);
      changed();
    }
    return {};
  }

  WindowStatus set_resizable(bool on) override {
    if (destroyed_) return gone();
    gtk_window_set_resizable(window_.get(), on);
    changed();
    return {};
  }

  WindowStatus set_position(Point device_px) override {
    if (destroyed_) return gone();
    const LogicalPoint logical = point_in_logical_pixels(device_px, scale_factor());
    gtk_window_move(window_.get(), logical.x, logical.y);
    changed();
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
    changed();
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
    changed();
    return {};
  }

  WindowStatus show() override {
    if (destroyed_) return gone();
    gtk_widget_show_all(widget());
    changed();
    return {};
  }

  WindowStatus focus() override {
    if (destroyed_) return gone();
    gtk_window_present_with_time(window_.get(), 0);
    return {};
  }

  WindowResult<std::optional<Monitor>> current_monitor() override {
    if (destroyed_) return gone();
    return current().monitor.monitor;
  }

  WindowResult<std::optional<Monitor>> primary_monitor() override {
    if (destroyed_) return gone();
    return describe(primary_gdk_monitor(display_)).monitor;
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

  WindowResult<std::optional<Point>> position() override {
    if (destroyed_) return gone();
    GdkWindow* native = gtk_widget_get_window(widget());
    if (!platform_.places_window || native == nullptr) return std::optional<Point>{};
    // The root position from the last configure event (X11 reports one for every move, the
    // window manager's included): no round trip to the server.
    int x = 0;
    int y = 0;
    gdk_window_get_position(native, &x, &y);
    const std::int64_t scale = effective_scale(gdk_window_get_scale_factor(native));
    return std::optional<Point>{Point{static_cast<std::int32_t>(std::int64_t{x} * scale),
                                      static_cast<std::int32_t>(std::int64_t{y} * scale)}};
  }

  WindowResult<bool> is_fullscreen() override {
    if (destroyed_) return gone();
    GdkWindow* native = gtk_widget_get_window(widget());
    if (native == nullptr || !current().reports_fullscreen) return fullscreen_requested_;
    return (gdk_window_get_state(native) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  }

  WindowResult<bool> is_resizable() override {
    if (destroyed_) return gone();
    return static_cast<bool>(gtk_window_get_resizable(window_.get()));
  }

  WindowPlatform platform() override { return platform_; }

  bool run_on_ui_thread(std::function<void()> task) override {
    return post_to_ui_thread(std::move(task));
  }

  void watch_changes(std::function<void()> changed) override { watcher_ = std::move(changed); }

 private:
  // What the window system said at the last look, kept until something changes.
  struct Snapshot {
    MonitorAnswer monitor;
    bool reports_fullscreen = false;
    std::optional<bool> above;
  };

  static void on_destroy(GtkWidget* /*window*/, gpointer self) {
    static_cast<GtkKioskWindow*>(self)->destroyed_ = true;
  }
  static gboolean on_window_event(GtkWidget* /*window*/, GdkEvent* /*event*/, gpointer self) {
    static_cast<GtkKioskWindow*>(self)->reported();
    return FALSE;  // the toolkit's own handling goes on
  }
  static void on_realize(GtkWidget* window, gpointer self) {
    watch_window_properties(gtk_widget_get_window(window));
    static_cast<GtkKioskWindow*>(self)->reported();
  }
  static void on_monitors_changed(GdkDisplay* /*display*/, GdkMonitor* /*monitor*/, gpointer self) {
    static_cast<GtkKioskWindow*>(self)->reported();
  }
  static void on_screen_changed(GdkScreen* /*screen*/, gpointer self) {
    static_cast<GtkKioskWindow*>(self)->reported();
  }

  static tl::unexpected<WindowError> gone() { return tl::unexpected(WindowError{WINDOW_GONE}); }

  GtkWidget* widget() const { return GTK_WIDGET(window_.get()); }

  // After a request of our own: the answers may change, with no need to tell the guard.
  void changed() { snapshot_.reset(); }
  // After the window system's report.
  void reported() {
    changed();
    if (watcher_) watcher_();
  }

  const Snapshot& current() {
    if (snapshot_ && events_tell_all_) return *snapshot_;
    MonitorAnswer monitor = describe(current_gdk_monitor());
    GdkWindow* native = gtk_widget_get_window(widget());
    snapshot_ = Snapshot{std::move(monitor), reports_fullscreen_state(display_),
                         native != nullptr ? reported_keep_above(native) : std::nullopt};
    return *snapshot_;
  }

  // The monitor holding most of the shown window. Before it is shown, the window is on no
  // monitor of its own (an X window not yet mapped sits at the screen's corner, wherever the
  // primary monitor is), so the kiosk takes the primary one, else the first; a compositor that
  // places fullscreen windows itself chooses anyway.
  GdkMonitor* current_gdk_monitor() {
    GdkWindow* gdk_window = gtk_widget_get_window(widget());
    if (gdk_window != nullptr && gtk_widget_get_mapped(widget())) {
      if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(display_, gdk_window)) {
        return monitor;
      }
    }
    return primary_gdk_monitor(display_);
  }

  int scale_factor() {
    const Snapshot& now = current();
    if (now.monitor.monitor && now.monitor.monitor->has_value()) return now.monitor.scale;
    return effective_scale(gtk_widget_get_scale_factor(widget()));
  }

  WindowRef window_;
  GdkDisplay* display_;
  GdkScreen* screen_ = nullptr;
  WindowPlatform platform_;
  bool events_tell_all_;
  std::vector<gulong> window_handlers_;
  std::vector<gulong> display_handlers_;
  std::vector<gulong> screen_handlers_;
  std::optional<Snapshot> snapshot_;
  std::function<void()> watcher_;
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
