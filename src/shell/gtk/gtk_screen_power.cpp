#include "shell/gtk/gtk_screen_power.h"

#include <utility>

#include "shell/gtk/window_platform.h"
#include "shell/gtk/wlr_output_power.h"

namespace nimbra::shell {

std::string_view sleep_way_name(PanelSleepWay way) noexcept {
  switch (way) {
    case PanelSleepWay::dpms:
      return "dpms";
    case PanelSleepWay::output_power:
      return "output-power";
    case PanelSleepWay::cover:
      break;
  }
  return "cover";
}

}  // namespace nimbra::shell

namespace nimbra::shell::gtk {
namespace {

enum class Kind { press, move, release, other };

Kind kind_of(const GdkEvent* event) {
  switch (event->type) {
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_TOUCH_BEGIN:
    case GDK_KEY_PRESS:
    case GDK_SCROLL:
      return Kind::press;
    case GDK_MOTION_NOTIFY:
    case GDK_TOUCH_UPDATE:
      return Kind::move;
    case GDK_BUTTON_RELEASE:
    case GDK_TOUCH_END:
    case GDK_TOUCH_CANCEL:
    case GDK_KEY_RELEASE:
      return Kind::release;
    default:
      return Kind::other;
  }
}

// The release that ends the sequence a press began; a scroll has none.
GdkEventType release_of(GdkEventType press) {
  switch (press) {
    case GDK_TOUCH_BEGIN:
      return GDK_TOUCH_END;
    case GDK_KEY_PRESS:
      return GDK_KEY_RELEASE;
    case GDK_SCROLL:
      return GDK_NOTHING;
    default:
      return GDK_BUTTON_RELEASE;
  }
}

class GtkScreenPower final : public ScreenPower {
 public:
  explicit GtkScreenPower(GtkWindow* window)
      : window_(window), display_(gtk_widget_get_display(GTK_WIDGET(window))) {
    if (controls_panel_power(display_)) {
      way_ = PanelSleepWay::dpms;
    } else if ((output_power_ = WlrOutputPower::connect(display_)) != nullptr) {
      way_ = PanelSleepWay::output_power;
    }
    g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    cover_handler_ = g_signal_connect_after(window_, "draw", G_CALLBACK(draw_cover), this);
    // GTK's own handler stays behind ours; the events it gets are the ones it would have got.
    gdk_event_handler_set(&GtkScreenPower::on_event, this, nullptr);
  }

  ~GtkScreenPower() override {
    gdk_event_handler_set(&GtkScreenPower::pass_on, nullptr, nullptr);
    if (window_ != nullptr) {
      g_signal_handler_disconnect(window_, cover_handler_);
      g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    }
  }

  bool set_asleep(bool asleep) override {
    asleep_ = asleep;
    const bool switched = switch_power(!asleep);
    // No power control (or the window system refused it): the picture goes, the page keeps
    // running and stays mapped, so it is neither throttled nor told it is hidden. A wake takes
    // the cover away whether or not the power switched: a cover over a lit panel is a fault.
    set_cover(asleep && !switched);
    return switched;
  }

  [[nodiscard]] PanelSleepWay way() const override { return way_; }

  [[nodiscard]] std::optional<bool> panel_off() override {
    std::optional<bool> on;
    if (way_ == PanelSleepWay::dpms) on = panel_power_on(display_);
    if (way_ == PanelSleepWay::output_power) on = output_power_->on();
    if (!on) return std::nullopt;
    return !*on;
  }

  void watch_input(std::function<void(bool)> input) override { input_ = std::move(input); }

 private:
  bool switch_power(bool on) {
    switch (way_) {
      case PanelSleepWay::dpms:
        return set_panel_power(display_, on);
      case PanelSleepWay::output_power:
        return output_power_->set_on(on);
      case PanelSleepWay::cover:
        break;
    }
    return false;
  }

  void set_cover(bool covered) {
    if (covered == covered_) return;
    covered_ = covered;
    if (window_ == nullptr) return;
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(window_)); child != nullptr) {
      gtk_widget_set_opacity(child, covered ? 0.0 : 1.0);
    }
    gtk_widget_queue_draw(GTK_WIDGET(window_));
  }

  static gboolean draw_cover(GtkWidget*, cairo_t* cairo, gpointer data) {
    if (!static_cast<GtkScreenPower*>(data)->covered_) return FALSE;
    cairo_set_source_rgb(cairo, 0, 0, 0);
    cairo_paint(cairo);
    return FALSE;
  }

  static void pass_on(GdkEvent* event, gpointer) { gtk_main_do_event(event); }

  static void on_event(GdkEvent* event, gpointer data) {
    if (static_cast<GtkScreenPower*>(data)->swallow(event)) return;
    gtk_main_do_event(event);
  }

  // True for an event no window may see: the waking press, and the moves and release of its
  // sequence. The next press after that release reaches the windows again.
  bool swallow(const GdkEvent* event) {
    const Kind kind = kind_of(event);
    if (kind == Kind::other) return false;
    if (swallowing_ != GDK_NOTHING) {
      if (kind == Kind::release && event->type == swallowing_) swallowing_ = GDK_NOTHING;
      return true;
    }
    if (!asleep_) {
      if (input_ && kind != Kind::release) input_(false);
      return false;
    }
    // Only a press wakes the panel: a mouse moves to where it clicks first, and a wake at the
    // move would let the click through. Moves and stray releases reach nothing while asleep.
    if (kind != Kind::press) return true;
    swallowing_ = release_of(event->type);
    if (input_) input_(true);
    return true;
  }

  GtkWindow* window_;
  GdkDisplay* display_;
  PanelSleepWay way_ = PanelSleepWay::cover;
  std::unique_ptr<WlrOutputPower> output_power_;
  gulong cover_handler_ = 0;
  bool asleep_ = false;
  bool covered_ = false;
  GdkEventType swallowing_ = GDK_NOTHING;
  std::function<void(bool)> input_;
};

}  // namespace

std::shared_ptr<ScreenPower> make_screen_power(GtkWindow* window) {
  return std::make_shared<GtkScreenPower>(window);
}

}  // namespace nimbra::shell::gtk
