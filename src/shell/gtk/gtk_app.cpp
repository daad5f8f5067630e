#include "shell/gtk/gtk_app.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "shell/asset_scheme.h"
#include "shell/gtk/controlled_page.h"
#include "shell/gtk/gtk_kiosk_window.h"
#include "shell/gtk/gtk_screen_power.h"
#include "shell/gtk/kiosk_page_watch.h"
#include "shell/gtk/kiosk_web_view.h"
#include "shell/gtk/on_screen_keyboard.h"
#include "shell/gtk/shell_objects.h"
#include "shell/gtk/ui_thread.h"
#include "shell/standard_error.h"

namespace nimbra::shell::gtk {
namespace {

constexpr const char* kDestroyedMark = "nimbra-shell-window-destroyed";
constexpr std::size_t kIconSide = 32;
constexpr std::size_t kIconBytes = kIconSide * kIconSide * 4;

bool destroyed(GtkWindow* window) {
  return g_object_get_data(G_OBJECT(window), kDestroyedMark) != nullptr;
}

// ---- A stop that loses nothing ----
// WebKit's network process holds what pages store (localStorage writes batched into a
// transaction, the HTTP cache's entries and index) and writes it out when the program lets it
// go: the web view closed, the context released, the network process told its session ends.
// A stop signal does that in order and waits for WebKit's processes to end, then ends the
// loop with 0. The unit stops the console with KillMode=mixed, so that SIGTERM reaches this
// process alone and the others are not cut off before they have written.
constexpr auto kStopWaitLimit = std::chrono::seconds(5);
constexpr guint kStopPollMs = 20;

// This process's living children (zombies are not living): WebKit's web and network
// processes, which WebKit reaps itself, so they are found in /proc. Read with read(2): a
// process that ends meanwhile answers ESRCH, which a stream would throw for.
std::vector<pid_t> living_children() {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    const std::string path = "/proc/" + std::string(entry->d_name) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) continue;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const std::string_view line(buffer, static_cast<std::size_t>(n));
    const auto close = line.rfind(')');
    if (close == std::string_view::npos || close + 4 > line.size()) continue;
    const char state = line[close + 2];
    buffer[n] = '\0';
    const long parent = std::strtol(buffer + close + 4, nullptr, 10);
    if (parent == self && state != 'Z' && state != 'X') found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

std::string start_uri(std::string_view start_page) {
  while (start_page.starts_with('/')) start_page.remove_prefix(1);
  return std::string(kAssetOrigin) + "/" + std::string(start_page);
}

class GtkApp final : public App, public AppHandle {
 public:
  GtkApp(AppDefinition definition, StateRegistry state, CommandHandler handler, SetupStep setup,
         PageRendering rendering, const WebsiteStore& store, KeyboardOptions keyboard)
      : definition_(std::move(definition)),
        state_(std::move(state)),
        handler_(std::make_shared<const CommandHandler>(std::move(handler))),
        setup_(std::move(setup)),
        rendering_(rendering),
        keyboard_(std::move(keyboard)),
        context_(make_web_context(definition_, rendering_, store)),
        loop_(g_main_loop_new(nullptr, FALSE)) {}

  ~GtkApp() override { g_main_loop_unref(loop_); }
  GtkApp(const GtkApp&) = delete;
  GtkApp& operator=(const GtkApp&) = delete;

  int run() override {
    if (ran_) return status_;
    ran_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, on_loop_started, this, nullptr);
    std::vector<guint> signal_sources;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
      signal_sources.push_back(g_unix_signal_add(signal, on_stop_signal, this));
    }
    g_main_loop_run(loop_);
    for (const guint source : signal_sources) g_source_remove(source);
    mark_ui_loop_ended();
    return status_;
  }

  const AppDefinition& definition() const override { return definition_; }
  const StateRegistry& state() const override { return state_; }

  ShellResult<std::shared_ptr<ShellWindow>> create_window(const WindowDefinition& spec) override {
    auto window = GObjectRef<GtkWindow>::share(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
    GtkWindow* native = window.get();
    gtk_window_set_title(native, std::string(spec.title).c_str());
    gtk_window_set_default_size(native, static_cast<gint>(spec.width),
                                static_cast<gint>(spec.height));
    gtk_window_set_decorated(native, spec.decorations);
    gtk_window_set_keep_above(native, spec.always_on_top);
    gtk_window_set_resizable(native, spec.resizable);
    gtk_window_set_accept_focus(native, spec.focus);
    gtk_window_set_focus_on_map(native, spec.focus);
    if (definition_.window_icon_rgba.size() == kIconBytes) {
      // The definition's pixels live as long as the shell, so GDK may read them in place.
      GBytes* pixels = g_bytes_new_static(definition_.window_icon_rgba.data(), kIconBytes);
      auto icon = GObjectRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
          pixels, GDK_COLORSPACE_RGB, TRUE, 8, kIconSide, kIconSide, kIconSide * 4));
      g_bytes_unref(pixels);
      gtk_window_set_icon(native, icon.get());
    }
    g_signal_connect(native, "destroy", G_CALLBACK(on_window_destroyed), this);
    ++open_windows_;
    if (spec.fullscreen) gtk_window_fullscreen(native);
    if (spec.visible) gtk_widget_show(GTK_WIDGET(native));
    return std::make_shared<ShellWindow>(std::move(window));
  }

  ShellResult<std::shared_ptr<ShellWebView>> create_web_view(
      const WindowDefinition& spec, NavigationHook hook, CertificateHook certificates) override {
    auto web_view = make_kiosk_web_view(context_.get(), handler_, std::move(hook),
                                        std::move(certificates), start_uri(spec.start_page),
                                        rendering_);
    if (!web_view) return tl::unexpected(web_view.error());
    return std::make_shared<ShellWebView>(std::move(*web_view));
  }

  ShellStatus attach(ShellWindow& window, ShellWebView& web_view) override {
    if (destroyed(window.native())) return tl::unexpected(ShellError{"the window is gone"});
    if (gtk_bin_get_child(GTK_BIN(window.native())) != nullptr) {
      return tl::unexpected(ShellError{"the window already holds a web view"});
    }
    GtkWidget* view = GTK_WIDGET(web_view.native());
    if (gtk_widget_get_parent(view) != nullptr) {
      return tl::unexpected(ShellError{"the web view is already in a window"});
    }
    if (keyboard_.enabled) {
      add_web_view_with_keyboard(window.native(), web_view.native(), keyboard_);
    } else {
      gtk_container_add(GTK_CONTAINER(window.native()), view);
    }
    gtk_widget_show(view);
    return {};
  }

  KioskWindowHandle kiosk_window(ShellWindow& window) override {
    return make_gtk_kiosk_window(window.native());
  }

  void discard(ShellWindow& window) override {
    if (!destroyed(window.native())) gtk_widget_destroy(GTK_WIDGET(window.native()));
  }

  std::shared_ptr<PageControl> page_control(ShellWebView& web_view,
                                            const WindowDefinition& spec) override {
    return make_page_control(web_view.native(), start_uri(spec.start_page));
  }

  void request_stop() override { stop(); }

  std::shared_ptr<ControlledPage> controlled_page(ShellWebView& web_view) override {
    return make_controlled_page(web_view.native(), std::string(kAssetScheme));
  }

  void watch_page(ShellWebView& web_view, std::shared_ptr<PageWatcher> watcher) override {
    watch_kiosk_page(web_view.native(), std::move(watcher));
  }

  std::shared_ptr<NextPageRendering> next_page_rendering(ShellWebView& web_view) override {
    return make_next_page_rendering(web_view.native());
  }

  void when_composited_for_3d(ShellWebView& web_view, CompositedFor3d told) override {
    gtk::when_composited_for_3d(web_view.native(), std::move(told));
  }

  std::shared_ptr<ScreenPower> screen_power(ShellWindow& window) override {
    return make_screen_power(window.native());
  }

 private:
  static gboolean on_loop_started(gpointer data) {
    auto& app = *static_cast<GtkApp*>(data);
    // One-shot: whatever the step captured goes with it once it has run.
    SetupStep setup = std::move(app.setup_);
    app.in_setup_ = true;
    const ShellStatus done = setup ? setup(app) : ShellStatus{};
    setup = nullptr;
    app.in_setup_ = false;
    if (!done) {
      write_error_line("Failed to setup app: error encountered during setup hook: " +
                 done.error().message);
      app.end_loop(kShellFailureStatus);
    } else if (app.open_windows_ == 0) {
      app.end_loop(0);  // nothing left to close
    }
    return G_SOURCE_REMOVE;
  }

  static void on_window_destroyed(GtkWidget* widget, gpointer data) {
    auto& app = *static_cast<GtkApp*>(data);
    g_object_set_data(G_OBJECT(widget), kDestroyedMark, GINT_TO_POINTER(1));
    --app.open_windows_;
    // A window the setup step discards does not end the loop; the step's result decides. A
    // stop ends it once WebKit has written what it holds.
    if (app.open_windows_ == 0 && !app.in_setup_ && !app.stopping_) app.end_loop(0);
  }

  static gboolean on_stop_signal(gpointer data) {
    static_cast<GtkApp*>(data)->stop();
    return G_SOURCE_CONTINUE;  // a second signal during the stop changes nothing
  }

  void stop() {
    if (stopping_ || ended_) return;
    stopping_ = true;
    // The guard and page recovery have nothing left to keep: their queued work is dropped.
    mark_ui_loop_ended();
    const std::vector<pid_t> helpers = living_children();
    // Windows first (their web views close their pages), then the context, which lets the
    // network process end its session.
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) g_object_ref(item->data);
    for (GList* item = windows; item != nullptr; item = item->next) {
      gtk_widget_destroy(GTK_WIDGET(item->data));
      g_object_unref(item->data);
    }
    g_list_free(windows);
    context_ = {};
    stop_deadline_ = std::chrono::steady_clock::now() + kStopWaitLimit;
    stop_helpers_ = helpers;
    g_timeout_add(kStopPollMs, on_stop_poll, this);
  }

  static gboolean on_stop_poll(gpointer data) {
    auto& app = *static_cast<GtkApp*>(data);
    const std::vector<pid_t> living = living_children();
    bool waiting = false;
    for (const pid_t helper : app.stop_helpers_) {
      waiting = waiting || std::find(living.begin(), living.end(), helper) != living.end();
    }
    if (waiting && std::chrono::steady_clock::now() < app.stop_deadline_) return G_SOURCE_CONTINUE;
    app.end_loop(0);
    return G_SOURCE_REMOVE;
  }

  void end_loop(int status) {
    if (ended_) return;
    ended_ = true;
    status_ = status;
    mark_ui_loop_ended();
    g_main_loop_quit(loop_);
  }

  AppDefinition definition_;
  StateRegistry state_;
  std::shared_ptr<const CommandHandler> handler_;
  SetupStep setup_;
  PageRendering rendering_;
  KeyboardOptions keyboard_;
  GObjectRef<WebKitWebContext> context_;
  GMainLoop* loop_;
  int open_windows_ = 0;
  bool in_setup_ = false;
  bool ran_ = false;
  bool ended_ = false;
  bool stopping_ = false;
  std::vector<pid_t> stop_helpers_;
  std::chrono::steady_clock::time_point stop_deadline_;
  int status_ = 0;
};

}  // namespace

std::unique_ptr<App> make_gtk_app(AppDefinition definition, StateRegistry state,
                                  CommandHandler handler, SetupStep setup, PageRendering rendering,
                                  WebsiteStore store, KeyboardOptions keyboard) {
  return std::make_unique<GtkApp>(std::move(definition), std::move(state), std::move(handler),
                                  std::move(setup), rendering, store, std::move(keyboard));
}

}  // namespace nimbra::shell::gtk
