// A stand-in for the kiosk process that the X11 tests and the CPU measurement run: one hidden
// GtkWindow with a label, made like the kiosk window, brought into kiosk form and guarded by
// the real window operations and guard.
//
//   window_guard_test_host [--no-guard] [--trace] [--max-size WxH]
//
// Prints "ready 0x<X window id>" (under Wayland "ready wayland") on standard output once the
// window is shown. --trace also
// prints one line per guard check ("check") and per fullscreen or resizable request, so a test
// can tell a repair from a quiet settled check, and "change" for each change the window system
// reports to the guard, and once what the window platform lets the window do ("platform"
// and its words). --max-size sets a maximum-size hint, making a
// window that can never cover a larger monitor. A failed set-up prints one line on standard
// error and exits 101, as the kiosk's own set-up does.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/rendering_choice.h"
#include "shell/gtk/gtk_kiosk_window.h"
#include "shell/gtk/ui_thread.h"
#include "window_guard/window_guard.h"

namespace {

using namespace nimbra;

struct Options {
  bool guard = true;
  bool trace = false;
  std::optional<std::pair<int, int>> max_size;
};

void say(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string describe(const shell::Size& s) {
  return std::to_string(s.width) + "x" + std::to_string(s.height);
}

// Reports the guard's requests on standard output and passes everything through.
class TracedWindow final : public shell::KioskWindow {
 public:
  explicit TracedWindow(shell::KioskWindowHandle inner) : inner_(std::move(inner)) {}
  shell::WindowStatus set_decorations(bool on) override { return inner_->set_decorations(on); }
  shell::WindowStatus set_always_on_top(bool on) override { return inner_->set_always_on_top(on); }
  shell::WindowStatus set_resizable(bool on) override {
    say(on ? "set_resizable true" : "set_resizable false");
    return inner_->set_resizable(on);
  }
  shell::WindowStatus set_position(shell::Point p) override {
    say(("set_position " + std::to_string(p.x) + "," + std::to_string(p.y)).c_str());
    return inner_->set_position(p);
  }
  shell::WindowStatus set_size(shell::Size s) override {
    say(("set_size " + describe(s)).c_str());
    return inner_->set_size(s);
  }
  shell::WindowStatus set_fullscreen(bool on) override {
    say(on ? "set_fullscreen true" : "set_fullscreen false");
    return inner_->set_fullscreen(on);
  }
  shell::WindowStatus show() override { return inner_->show(); }
  shell::WindowStatus focus() override { return inner_->focus(); }
  shell::WindowResult<std::optional<shell::Monitor>> current_monitor() override {
    return inner_->current_monitor();
  }
  shell::WindowResult<std::optional<shell::Monitor>> primary_monitor() override {
    return inner_->primary_monitor();
  }
  shell::WindowResult<shell::Size> inner_size() override {
    auto size = inner_->inner_size();
    if (size) say(("inner " + describe(*size)).c_str());
    return size;
  }
  shell::WindowResult<std::optional<shell::Point>> position() override {
    return inner_->position();
  }
  shell::WindowResult<bool> is_fullscreen() override {
    say("check");
    return inner_->is_fullscreen();
  }
  shell::WindowResult<bool> is_resizable() override { return inner_->is_resizable(); }
  shell::WindowPlatform platform() override { return inner_->platform(); }
  bool run_on_ui_thread(std::function<void()> task) override {
    return inner_->run_on_ui_thread(std::move(task));
  }
  void watch_changes(std::function<void()> changed) override {
    inner_->watch_changes([changed = std::move(changed)] {
      say("change");
      changed();
    });
  }

 private:
  shell::KioskWindowHandle inner_;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--no-guard") {
      options.guard = false;
    } else if (arg == "--trace") {
      options.trace = true;
    } else if (arg == "--max-size" && i + 1 < argc) {
      int width = 0;
      int height = 0;
      if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2 || width < 1 || height < 1) {
        return std::nullopt;
      }
      options.max_size = {width, height};
    } else {
      return std::nullopt;
    }
  }
  return options;
}

struct Host {
  Options options;
  GtkWindow* window = nullptr;
};

// The kiosk's set-up step, as far as the window goes.
gboolean on_loop_started(gpointer data) {
  auto* host = static_cast<Host*>(data);
  shell::KioskWindowHandle window = shell::gtk::make_gtk_kiosk_window(host->window);
  if (host->options.trace) window = std::make_shared<TracedWindow>(window);
  if (auto done = window_guard::initialize_window(*window); !done) {
    const std::string line = "setup failed: " + done.error().message + "\n";
    std::fputs(line.c_str(), stderr);
    std::exit(101);
  }
  if (host->options.guard) window_guard::spawn_window_guard(window);
  if (host->options.trace) {
    const shell::WindowPlatform platform = window->platform();
    say((std::string("platform") + (platform.places_window ? " places_window" : "") +
         (platform.reports_keep_above ? " reports_keep_above" : "") +
         (platform.reports_changes ? " reports_changes" : ""))
            .c_str());
  }
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(host->window));
  if (GDK_IS_X11_WINDOW(gdk_window)) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%lx",
                  static_cast<unsigned long>(gdk_x11_window_get_xid(gdk_window)));
    say(("ready 0x" + std::string{hex}).c_str());
  } else {
    say("ready wayland");
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fputs("usage: window_guard_test_host [--no-guard] [--trace] [--max-size WxH]\n", stderr);
    return 2;
  }
  // The backend comes from GDK_BACKEND; without one, the kiosk's own choice where it makes one
  // (a Wayland session without a GPU: its Xwayland), else Wayland first in a Wayland session
  // (GDK's own order) and X11 in any other.
  const std::string chosen = nimbra::runtime::choose_display_backends();
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* fallback = wayland != nullptr && *wayland != '\0' ? "wayland,x11" : "x11";
  gdk_set_allowed_backends(std::getenv("GDK_BACKEND") != nullptr ? std::getenv("GDK_BACKEND")
                           : chosen.empty()                      ? fallback
                                                                 : chosen.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("cannot open the display\n", stderr);
    return 101;
  }

  // Made like the kiosk window: hidden, undecorated, kept above, 800 x 600.
  Host host{*options, GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL))};
  gtk_window_set_title(host.window, "window guard test host");
  gtk_window_set_default_size(host.window, 800, 600);
  gtk_window_set_decorated(host.window, FALSE);
  gtk_window_set_keep_above(host.window, TRUE);
  if (options->max_size) {
    GdkGeometry geometry{};
    geometry.max_width = options->max_size->first;
    geometry.max_height = options->max_size->second;
    gtk_window_set_geometry_hints(host.window, nullptr, &geometry, GDK_HINT_MAX_SIZE);
  }
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(label),
                       "<span size='xx-large' weight='bold'>Nimbra kiosk window</span>");
  gtk_container_add(GTK_CONTAINER(host.window), label);
  g_signal_connect(host.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  g_idle_add(on_loop_started, &host);
  gtk_main();
  nimbra::shell::gtk::mark_ui_loop_ended();
  return 0;
}
