#include "shell/shell_builder.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

#include "shell/gtk/gtk_app.h"

namespace nimbra::shell {
namespace {

constexpr std::size_t kIconBytes = 32 * 32 * 4;

std::string no_display_message() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    return "failed to initialise GTK: no graphical display (DISPLAY is not set)";
  }
  return std::string("failed to initialise GTK: cannot open display ") + display;
}

}  // namespace

tl::expected<std::unique_ptr<App>, BuildError> ShellBuilder::build(AppDefinition definition) && {
  // No arguments: the program takes none, so GTK gets none either (no --display and friends).
  if (!gtk_init_check(nullptr, nullptr)) return tl::unexpected(NoDisplay{no_display_message()});
  if (!handler_) return tl::unexpected(ShellError{"no command handler was set"});
  if (!definition.window_icon_rgba.empty() && definition.window_icon_rgba.size() != kIconBytes) {
    return tl::unexpected(ShellError{"the window icon must be 32 x 32 RGBA pixels (" +
                                     std::to_string(kIconBytes) + " bytes), not " +
                                     std::to_string(definition.window_icon_rgba.size())});
  }
  return gtk::make_gtk_app(std::move(definition), std::move(state_), std::move(handler_),
                           std::move(setup_), rendering_);
}

}  // namespace nimbra::shell
