#include "shell/gtk/gtk_app.h"

#include <unistd.h>

#include <string>
#include <utility>

#include "shell/asset_scheme.h"
#include "shell/gtk/gtk_kiosk_window.h"
#include "shell/gtk/kiosk_page_watch.h"
#include "shell/gtk/kiosk_web_view.h"
#include "shell/gtk/shell_objects.h"
#include "shell/gtk/ui_thread.h"

namespace nimbra::shell::gtk {
namespace {

constexpr const char* kDestroyedMark = "nimbra-shell-window-destroyed";
constexpr std::size_t kIconSide = 32;
constexpr std::size_t kIconBytes = kIconSide * kIconSide * 4;

bool destroyed(GtkWindow* window) {
  return g_object_get_data(G_OBJECT(window), kDestroyedMark) != nullptr;
}

// One write, so the line cannot interleave with anything another thread prints.
void write_line(const std::string& text) {
  const std::string line = text + "\n";
  const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  static_cast<void>(written);  // nowhere left to report a failing standard error
}

std::string start_uri(std::string_view start_page) {
  while (start_page.starts_with('/')) start_page.remove_prefix(1);
  return std::string(kAssetOrigin) + "/" + std::string(start_page);
}

class GtkApp final : public App, public AppHandle {
 public:
  GtkApp(AppDefinition definition, StateRegistry state, CommandHandler handler, SetupStep setup,
         PageRendering rendering)
      : definition_(std::move(definition)),
        state_(std::move(state)),
        handler_(std::make_shared<const CommandHandler>(std::move(handler))),
        setup_(std::move(setup)),
        rendering_(rendering),
        context_(make_web_context(definition_, rendering_)),
        loop_(g_main_loop_new(nullptr, FALSE)) {}

  ~GtkApp() override { g_main_loop_unref(loop_); }
  GtkApp(const GtkApp&) = delete;
  GtkApp& operator=(const GtkApp&) = delete;

  int run() override {
    if (ran_) return status_;
    ran_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, on_loop_started, this, nullptr);
    g_main_loop_run(loop_);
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

  ShellResult<std::shared_ptr<ShellWebView>> create_web_view(const WindowDefinition& spec,
                                                             NavigationHook hook) override {
    auto web_view = make_kiosk_web_view(context_.get(), handler_, std::move(hook),
                                        start_uri(spec.start_page), rendering_);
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
    gtk_container_add(GTK_CONTAINER(window.native()), view);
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

  void watch_page(ShellWebView& web_view, std::shared_ptr<PageWatcher> watcher) override {
    watch_kiosk_page(web_view.native(), std::move(watcher));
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
      write_line("Failed to setup app: error encountered during setup hook: " +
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
    // A window the setup step discards does not end the loop; the step's result decides.
    if (app.open_windows_ == 0 && !app.in_setup_) app.end_loop(0);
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
  GObjectRef<WebKitWebContext> context_;
  GMainLoop* loop_;
  int open_windows_ = 0;
  bool in_setup_ = false;
  bool ran_ = false;
  bool ended_ = false;
  int status_ = 0;
};

}  // namespace

std::unique_ptr<App> make_gtk_app(AppDefinition definition, StateRegistry state,
                                  CommandHandler handler, SetupStep setup,
                                  PageRendering rendering) {
  return std::make_unique<GtkApp>(std::move(definition), std::move(state), std::move(handler),
                                  std::move(setup), rendering);
}

}  // namespace nimbra::shell::gtk
