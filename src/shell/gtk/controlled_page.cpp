/*
 * Lets a caller read and reload one web view without keeping it alive: its address, its load time,
 * the last input, a picture of its window and text computed in the console page. Calls that need
 * the view take a strong reference through view_ref() and answer empty, or do nothing, once it is
 * gone. Two records are filled in between calls: the load signal stores a commit time on the view
 * itself, and controllers on the window write into a shared InputSeen. Pictures are answered
 * before the call returns, script results later from WebKit's callback.
 */
#include "shell/gtk/controlled_page.h"

#include <cairo.h>
#include <gtk/gtk.h>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <memory>
#include <utility>

namespace nimbra::shell::gtk {
namespace {

// The console page is read in a script world of its own, apart from the page's own script.
constexpr const char* kControlWorld = "nimbra-control";
// Where the time of the last committed load is kept on the web view.
constexpr const char* kCommittedAt = "nimbra-control-committed-at";

// Hangs on the web view under kCommittedAt, so it outlasts the GtkControlledPage that connected
// the signal. Wall-clock time, unlike the monotonic time in InputSeen; the two can't be
// subtracted.
struct CommittedAt {
  std::chrono::system_clock::time_point at;
};

// When input last reached the window, seen in the capture phase (before any widget, the web
// view and the on-screen keyboard alike, could take it) and never claimed.
struct InputSeen {
  // Empty until the first press or key. There is no lock, so it must be read and written on the
  // GTK thread alone.
  std::optional<std::chrono::steady_clock::time_point> at;
};

void note_input(InputSeen* seen) {
  seen->at = std::chrono::steady_clock::now();
}

// One watch per window, shared by every ControlledPage of it.
std::shared_ptr<InputSeen> watch_input(GtkWidget* widget) {
  constexpr const char* kHeld = "nimbra-input-seen";
  // Owns the references to both controllers, since a GTK 3 widget does not own the controllers
  // made for it. Its share of `seen` keeps the raw pointer given to the signal handlers valid
  // while they are connected.
  struct Held {
    GtkGesture* press;
    GtkEventController* keys;
    std::shared_ptr<InputSeen> seen;
  };
  // A second page on the same window gets the existing record here, so the controllers are not
  // added twice.
  if (auto* held = static_cast<Held*>(g_object_get_data(G_OBJECT(widget), kHeld))) {
    return held->seen;
  }
  auto seen = std::make_shared<InputSeen>();
  GtkGesture* press = gtk_gesture_multi_press_new(widget);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(press), GTK_PHASE_CAPTURE);
  // Mouse presses count as input too, not just touches.
  gtk_gesture_single_set_touch_only(GTK_GESTURE_SINGLE(press), FALSE);
  g_signal_connect_swapped(press, "pressed", G_CALLBACK(note_input), seen.get());
  GtkEventController* keys = gtk_event_controller_key_new(widget);
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect_swapped(keys, "key-pressed", G_CALLBACK(+[](InputSeen* input) -> gboolean {
                             note_input(input);
                             // FALSE lets the key travel on to the focused widget; TRUE would
                             // swallow it.
                             return FALSE;
                           }),
                           seen.get());
  // The controllers and what they write live as long as the widget.
  g_object_set_data_full(G_OBJECT(widget), kHeld, new Held{press, keys, seen}, [](gpointer data) {
    auto* held = static_cast<Held*>(data);
    g_object_unref(held->press);
    g_object_unref(held->keys);
    delete held;
  });
  return seen;
}

void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer) {
  // Started, redirected and finished loads are passed over: at commit the new page replaces the
  // old one. Storing a new value under the same key frees the previous one through its destroy
  // function.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  g_object_set_data_full(G_OBJECT(web_view), kCommittedAt,
                         new CommittedAt{std::chrono::system_clock::now()},
                         [](gpointer data) { delete static_cast<CommittedAt*>(data); });
}

// Cairo hands over the PNG in pieces, so each is appended to the string passed as closure.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

class GtkControlledPage final : public ControlledPage {
 public:
  GtkControlledPage(WebKitWebView* web_view, std::string console_scheme)
      : console_scheme_(std::move(console_scheme)) {
    g_weak_ref_init(&web_view_, web_view);
    g_signal_connect(web_view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(web_view));
    // A view not yet placed in a window has no GtkWindow above it, so the watch then sits on the
    // view alone and misses input to its neighbours. Attach the view first to cover the whole
    // window.
    input_ = watch_input(GTK_IS_WINDOW(top) ? top : GTK_WIDGET(web_view));
  }

  // Needs no view: the shared record still answers after the window is gone.
  std::optional<std::chrono::steady_clock::time_point> last_input() override { return input_->at; }

  ~GtkControlledPage() override { g_weak_ref_clear(&web_view_); }

  std::string uri() override {
    auto* view = view_ref();
    if (view == nullptr) return {};
    const char* shown = webkit_web_view_get_uri(view);
    // The address belongs to the view, so it is copied before the reference is dropped.
    std::string uri = shown != nullptr ? shown : "";
    g_object_unref(view);
    return uri;
  }

  std::optional<std::chrono::system_clock::time_point> shown_since() override {
    auto* view = view_ref();
    if (view == nullptr) return std::nullopt;
    const auto* committed =
        static_cast<const CommittedAt*>(g_object_get_data(G_OBJECT(view), kCommittedAt));
    g_object_unref(view);
    if (committed == nullptr) return std::nullopt;
    return committed->at;
  }

  void reload() override {
    if (auto* view = view_ref()) {
      webkit_web_view_reload(view);
      g_object_unref(view);
    }
  }

  // The whole kiosk window as the panel shows it: the page and the on-screen keyboard below
  // it. On X11 the X server's own pixels of the window (a page that stopped drawing shows as
  // it stands); elsewhere the window's widgets drawn into a picture.
  void snapshot_png(std::function<void(std::optional<std::string>)> done) override {
    auto* view = view_ref();
    if (view == nullptr) {
      done(std::nullopt);
      return;
    }
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
    g_object_unref(view);
    GdkWindow* shown = gtk_widget_get_window(window);
    // The topmost ancestor need not be a window, and one that is unrealized or unmapped has
    // nothing on the panel to show.
    if (!gtk_widget_is_toplevel(window) || shown == nullptr || !gtk_widget_get_mapped(window)) {
      done(std::nullopt);
      return;
    }
    const int width = gtk_widget_get_allocated_width(window);
    const int height = gtk_widget_get_allocated_height(window);
    if (width <= 0 || height <= 0) {
      done(std::nullopt);
      return;
    }
    cairo_surface_t* surface = nullptr;
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(gdk_window_get_display(shown))) {
      if (GdkPixbuf* pixels = gdk_pixbuf_get_from_window(shown, 0, 0, width, height)) {
        surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
        cairo_t* cr = cairo_create(surface);
        gdk_cairo_set_source_pixbuf(cr, pixels, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        g_object_unref(pixels);
      }
    }
#endif
    // Reached off X11, and also on X11 when the server gave no pixels.
    if (surface == nullptr) {
      surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
      cairo_t* cr = cairo_create(surface);
      gtk_widget_draw(window, cr);
      cairo_destroy(cr);
    }
    std::string png;
    // Cairo returns an error surface rather than null when it can't create one, hence the status
    // check first. A PNG cut short by a failed write is dropped whole.
    const bool written =
        cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS &&
        cairo_surface_write_to_png_stream(surface, append_png, &png) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    done(written ? std::optional<std::string>(std::move(png)) : std::nullopt);
  }

  void read_console_page(std::string expression,
                         std::function<void(std::optional<std::string>)> done) override {
    using Done = std::function<void(std::optional<std::string>)>;
    auto* view = view_ref();
    if (view == nullptr) {
      done(std::nullopt);
      return;
    }
    const char* shown = webkit_web_view_get_uri(view);
    const std::string prefix = console_scheme_ + "://";
    if (shown == nullptr || std::string_view(shown).substr(0, prefix.size()) != prefix) {
      g_object_unref(view);
      done(std::nullopt);
      return;
    }
    webkit_web_view_evaluate_javascript(
        view, expression.data(), static_cast<gssize>(expression.size()), kControlWorld, nullptr,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes back the heap copy made for this call, freeing it on each way out.
          const std::unique_ptr<Done> done(static_cast<Done*>(data));
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          // Null means the evaluation failed, for instance because the expression threw.
          if (value == nullptr) {
            (*done)(std::nullopt);
            return;
          }
          std::optional<std::string> text;
          // Only a string counts: an expression giving 5 answers empty, so it must turn its result
          // into text itself. The copy ends at the first NUL.
          if (jsc_value_is_string(value)) {
            char* chars = jsc_value_to_string(value);
            text = chars;
            g_free(chars);
          }
          g_object_unref(value);
          (*done)(std::move(text));
        },
        new Done(std::move(done)));
    g_object_unref(view);
  }

 private:
  // The result is a new strong reference or null; the caller must unref it.
  WebKitWebView* view_ref() {
    return static_cast<WebKitWebView*>(g_weak_ref_get(&web_view_));
  }

  // GObject tracks this field by its address, so the object must not be copied or moved.
  GWeakRef web_view_;
  std::string console_scheme_;
  std::shared_ptr<InputSeen> input_;
};

}  // namespace

std::shared_ptr<ControlledPage> make_controlled_page(WebKitWebView* web_view,
                                                     std::string console_scheme) {
  return std::make_shared<GtkControlledPage>(web_view, std::move(console_scheme));
}

}  // namespace nimbra::shell::gtk
