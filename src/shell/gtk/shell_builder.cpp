#include "shell/shell_builder.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/gtk/gtk_app.h"

namespace nimbra::shell {
namespace {

constexpr std::size_t kIconBytes = 32 * 32 * 4;

std::string from_environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// What GDK tried, named the way a person fixing the session looks for it: the backends of
// GDK_BACKEND, else those the program allowed, else GDK's own order ("*"), and the display
// each would have opened.
std::string no_display_message(const std::string& allowed) {
  const std::string from_session = from_environment("GDK_BACKEND");
  const std::string chosen = from_session.empty() ? allowed : from_session;
  std::vector<std::string> backends;
  const auto add = [&](const std::string& backend) {
    if (std::find(backends.begin(), backends.end(), backend) == backends.end()) {
      backends.push_back(backend);
    }
  };
  std::size_t start = 0;
  const std::string list = chosen.empty() ? "*" : chosen;
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string backend = list.substr(start, comma - start);
    if (backend == "*") {
      add("wayland");
      add("x11");
    } else if (!backend.empty()) {
      add(backend);
    }
    start = comma + 1;
  }
  std::string tried;
  for (const std::string& backend : backends) {
    if (!tried.empty()) tried += " or ";
    if (backend == "wayland") {
      const std::string display = from_environment("WAYLAND_DISPLAY");
      tried += display.empty() ? "Wayland display wayland-0 (WAYLAND_DISPLAY is not set)"
                               : "Wayland display " + display;
    } else if (backend == "x11") {
      const std::string display = from_environment("DISPLAY");
      tried += display.empty() ? "X11 display (DISPLAY is not set)" : "X11 display " + display;
    } else {
      tried += "display backend " + backend;
    }
  }
  std::string message = "failed to initialise GTK: cannot open " + tried;
  if (!from_session.empty()) message += "; GDK_BACKEND=" + from_session;
  return message;
}

}  // namespace

tl::expected<std::unique_ptr<App>, BuildError> ShellBuilder::build(AppDefinition definition) && {
  // Read once as GTK starts; a value the station's session sets itself is left alone.
  if (rendering_.window_painted_in_memory) g_setenv("GDK_RENDERING", "image", FALSE);
  // Only where the session names no backend of its own: GDK's environment comes first.
  if (!backends_.empty()) gdk_set_allowed_backends(backends_.c_str());
  // No arguments: the program takes none, so GTK gets none either (no --display and friends).
  if (!gtk_init_check(nullptr, nullptr)) {
    return tl::unexpected(NoDisplay{no_display_message(backends_)});
  }
  if (!handler_) return tl::unexpected(ShellError{"no command handler was set"});
  if (!definition.window_icon_rgba.empty() && definition.window_icon_rgba.size() != kIconBytes) {
    return tl::unexpected(ShellError{"the window icon must be 32 x 32 RGBA pixels (" +
                                     std::to_string(kIconBytes) + " bytes), not " +
                                     std::to_string(definition.window_icon_rgba.size())});
  }
  return gtk::make_gtk_app(std::move(definition), std::move(state_), std::move(handler_),
                           std::move(setup_), rendering_, std::move(store_), std::move(keyboard_));
}

}  // namespace nimbra::shell
