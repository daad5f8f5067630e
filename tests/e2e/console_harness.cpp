// The console as the end-to-end tests and the demo run drive it: the program's own start-up
// (lib::run) with a hook on its kiosk web view.
//
//   e2e_console_harness            reads one line of page script per request on standard
//                                  input (the body of an async function) and answers one line
//                                  on standard output: "=" and the JSON text of its value, or
//                                  "!" and the error.
//   e2e_console_harness --demo DIR walks one boot the way an operator sees it: saves
//                                  screenshots of the boot screen, the self-check once every
//                                  item passed and the web app after "下一步" (tapped with real
//                                  X input) into DIR, names them on standard output, then
//                                  closes the window. Exit status 0, or 1 with the reason on
//                                  standard error.
//
// Either way SIGUSR1 stops the UI thread's main loop for good (the handler never returns), as
// a deadlock or a blocked call in the console would: the fault the service manager's watchdog
// is there for.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/startup.h"
#include "shell/gtk/shell_objects.h"
#include "support/webkit_driver.h"

namespace {

using nimbra::testing::run_script;
using nimbra::testing::wait_until;

void write_out(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + sent, text.size() - sent);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// --- the line protocol -----------------------------------------------------------------

struct Channel {
  WebKitWebView* web_view = nullptr;
  std::string pending;
};

void answer(Channel& channel, const std::string& body) {
  const auto result = run_script(channel.web_view, body);
  if (result.json) {
    write_out("=" + *result.json);
    return;
  }
  std::string error = result.error;
  for (char& c : error) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  write_out("!" + error);
}

gboolean on_input(gint fd, GIOCondition, gpointer data) {
  auto& channel = *static_cast<Channel*>(data);
  char chunk[4096];
  const ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n <= 0) return G_SOURCE_REMOVE;  // the test went away; the window stays as it is
  channel.pending.append(chunk, static_cast<std::size_t>(n));
  for (auto newline = channel.pending.find('\n'); newline != std::string::npos;
       newline = channel.pending.find('\n')) {
    const std::string line = channel.pending.substr(0, newline);
    channel.pending.erase(0, newline + 1);
    answer(channel, line);
  }
  return G_SOURCE_CONTINUE;
}

// --- the demo ----------------------------------------------------------------------------

class Demo {
 public:
  Demo(WebKitWebView* web_view, std::filesystem::path directory)
      : web_view_(web_view), directory_(std::move(directory)) {}

  // The whole walk; the reason when a step did not come.
  std::optional<std::string> walk() {
    std::error_code ignored;
    std::filesystem::create_directories(directory_, ignored);

    // The boot screen lasts about 1.2 s: it is taken as soon as its picture has loaded,
    // without waiting for its entrance animation to end.
    const std::string boot_shown =
        "document.querySelector('[data-testid=\"boot-screen\"]') !== null";
    if (!wait_for(boot_shown + " && [...document.images].every((i) => i.complete)") || !frames() ||
        !shoot("1-boot.png", "boot screen")) {
      return "the boot screen never showed";
    }
    if (!wait_for(boot_shown, std::chrono::milliseconds(0))) {
      write_out("  (this machine was slow: the boot screen had passed before the screenshot)");
    }
    if (!wait_for(
            "[...document.querySelectorAll('[data-check]')].length === 6 && "
            "[...document.querySelectorAll('[data-check]')].every((r) => r.dataset.status === "
            "'pass') && !document.querySelector('[data-testid=\"enter-system\"]').disabled",
            std::chrono::seconds(60)) ||
        !settle() || !shoot("2-self-check.png", "self-check, every item passed")) {
      return "the self-check never turned green (is the device service simulator up?)";
    }
    const auto point = run_script(
        web_view_,
        "const r = "
        "document.querySelector('[data-testid=\"enter-system\"]').getBoundingClientRect();"
        "return [window.screenX + r.left + r.width / 2, window.screenY + r.top + r.height / 2];");
    const auto centre =
        point.json ? nlohmann::json::parse(*point.json, nullptr, false) : nlohmann::json();
    if (!centre.is_array() || centre.size() != 2) return "could not find \"下一步\"";
    // Where the web app's background will show: the window's left edge at half its height,
    // clear of the demo web app's centred text. What the self-check shows there now tells
    // whether the web app's colour there can be told from it.
    const auto spot_value =
        run_script(web_view_, "return [window.screenX + 8, window.screenY + innerHeight / 2];");
    const auto spot = spot_value.json ? nlohmann::json::parse(*spot_value.json, nullptr, false)
                                      : nlohmann::json();
    if (!spot.is_array() || spot.size() != 2) return "could not find the window on the screen";
    const int spot_x = static_cast<int>(std::lround(spot[0].get<double>()));
    const int spot_y = static_cast<int>(std::lround(spot[1].get<double>()));
    const auto before = screen_colour(spot_x, spot_y);
    const auto tapped_at = std::chrono::steady_clock::now();
    if (!tool({"xdotool", "mousemove", std::to_string(std::lround(centre[0].get<double>())),
               std::to_string(std::lround(centre[1].get<double>())), "click", "1"})) {
      return "xdotool could not tap \"下一步\"";
    }
    const bool handed_off = wait_until(
        [&] {
          const gchar* uri = webkit_web_view_get_uri(web_view_);
          return uri != nullptr && !std::string_view(uri).starts_with("nimbra:") &&
                 !webkit_web_view_is_loading(web_view_);
        },
        std::chrono::seconds(30));
    if (!handed_off) return "the window never reached the web app";
    // WebKit has loaded the web app; what the X screen shows may still be the self-check.
    // The screenshot waits until the web app's own background is on the screen.
    const auto background = run_script(
        web_view_,
        "const c = getComputedStyle(document.body).backgroundColor.match(/[0-9.]+/g) ?? [];"
        "const opaque = c.length === 3 || (c.length === 4 && Number(c[3]) === 1);"
        "return opaque ? c.slice(0, 3).map(Number) : null;");
    const auto rgb = background.json ? nlohmann::json::parse(*background.json, nullptr, false)
                                     : nlohmann::json();
    if (!rgb.is_array() || rgb.size() != 3) {
      return "the web app has no opaque background to look for on the screen";
    }
    const Colour expected{rgb[0].get<int>(), rgb[1].get<int>(), rgb[2].get<int>()};
    if (before && close_to(*before, expected)) {
      write_out(
          "  (the self-check looks like the web app where the demo looks: it cannot see the"
          " hand-off on the screen)");
    }
    const bool on_screen = wait_until(
        [&] {
          const auto shown = screen_colour(spot_x, spot_y);
          return shown && close_to(*shown, expected);
        },
        std::chrono::seconds(30));
    if (!on_screen) return "the web app never showed on the screen";
    const auto shown_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - tapped_at)
                              .count();
    if (!settle() || !shoot("3-web-app.png", "web app after 下一步")) {
      return "the window never reached the web app";
    }
    write_out("  (the web app was on the screen " + std::to_string(shown_ms) +
              " ms after the tap)");
    return std::nullopt;
  }

  void save_failure() { static_cast<void>(shoot("failure.png", "where it stopped")); }

 private:
  bool wait_for(const std::string& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const std::string body = "try { return Boolean(" + condition + "); } catch { return false; }";
    return wait_until(
        [&] {
          const auto result = run_script(web_view_, body);
          return result.json && *result.json == "true";
        },
        limit);
  }

  bool frames() {
    return run_script(web_view_,
                      "await new Promise((r) => requestAnimationFrame(() => "
                      "requestAnimationFrame(r)));")
        .error.empty();
  }

  // Frames first: a transition that the last change set off starts only at the next one.
  bool settle() {
    return frames() &&
           wait_for(
               "document.getAnimations().every((a) => a.playState !== 'running' || "
               "a.effect.getComputedTiming().endTime === Infinity)") &&
           frames();
  }

  struct Colour {
    int red, green, blue;
  };

  static bool close_to(const Colour& a, const Colour& b) {
    constexpr int kTolerance = 12;
    return std::abs(a.red - b.red) <= kTolerance && std::abs(a.green - b.green) <= kTolerance &&
           std::abs(a.blue - b.blue) <= kTolerance;
  }

  // One pixel of the X screen, as a person sees it (not WebKit's own idea of its page).
  static std::optional<Colour> screen_colour(int x, int y) {
    GdkPixbuf* pixel = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
    if (pixel == nullptr) return std::nullopt;
    const guchar* bytes = gdk_pixbuf_get_pixels(pixel);
    const Colour colour{bytes[0], bytes[1], bytes[2]};
    g_object_unref(pixel);
    return colour;
  }

  static bool tool(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    gint status = -1;
    const gboolean ran = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                      nullptr, nullptr, nullptr, &status, nullptr);
    return ran && g_spawn_check_wait_status(status, nullptr);
  }

  bool shoot(const std::string& name, const std::string& what) {
    const std::filesystem::path file = directory_ / name;
    if (!tool({"import", "-window", "root", file.string()})) return false;
    write_out(what + ": " + file.string());
    return true;
  }

  WebKitWebView* web_view_;
  std::filesystem::path directory_;
};

gboolean on_stop_loop(gpointer) {
  static constexpr char kLine[] = "harness: the UI thread's main loop stops turning\n";
  static_cast<void>(::write(STDERR_FILENO, kLine, sizeof kLine - 1));
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> demo;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--demo" && i + 1 < argc) {
      demo = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--demo DIR]\n", argv[0]);
      return 2;
    }
  }

  static Channel channel;
  static int demo_status = 0;
  nimbra::lib::RunOptions options;
  options.after_setup = [demo](nimbra::shell::ShellWebView& view) {
    WebKitWebView* web_view = WEBKIT_WEB_VIEW(g_object_ref(view.native()));
    g_unix_signal_add(SIGUSR1, on_stop_loop, nullptr);
    if (!demo) {
      channel.web_view = web_view;
      g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                    on_input, &channel);
      return;
    }
    Demo walk(web_view, *demo);
    if (const auto problem = walk.walk()) {
      walk.save_failure();
      std::fprintf(stderr, "demo: %s\n", problem->c_str());
      demo_status = 1;
    }
    gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(web_view))));
  };
  const int status = nimbra::lib::run(options);
  std::fflush(nullptr);
  // Like the program: nothing is torn down, the process ends at once.
  std::_Exit(status != 0 ? status : demo_status);
}
