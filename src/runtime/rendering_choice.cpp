#include "runtime/rendering_choice.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <system_error>

namespace nimbra::runtime {
namespace {

struct SettingWord {
  std::string_view text;
  RenderingSetting setting;
};

constexpr std::array<SettingWord, 4> kSettingWords = {{
    {"auto", RenderingSetting::automatic},
    {"compositing", RenderingSetting::compositing},
    {"cpu-compositing", RenderingSetting::cpu_compositing},
    {"no-compositing", RenderingSetting::no_compositing},
}};

}  // namespace

std::variant<RenderingSetting, ConfigError> parse_rendering_setting(std::string_view value) {
  std::string word(trim_white_space(value));
  std::transform(word.begin(), word.end(), word.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  for (const SettingWord& known : kSettingWords) {
    if (word == known.text) return known.setting;
  }
  return ConfigError{std::string(kRenderingKey) +
                     " must be auto, compositing, cpu-compositing or no-compositing"};
}

std::variant<RenderingSetting, ConfigError> configured_rendering_setting() {
  auto value = configured_value(kRenderingKey);
  // An env file that cannot be read is reported by the required keys whenever they need it;
  // with all of them in the environment it does not count, and this optional key is absent.
  if (!std::holds_alternative<std::string>(value)) return RenderingSetting::automatic;
  return parse_rendering_setting(std::get<std::string>(value));
}

GraphicsKind detect_graphics(const std::filesystem::path& dri_directory,
                             std::optional<std::string_view> libgl_always_software) {
  if (libgl_always_software && !libgl_always_software->empty() && *libgl_always_software != "0") {
    return GraphicsKind::software_only;
  }
  std::error_code error;
  for (std::filesystem::directory_iterator it(dri_directory, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) return GraphicsKind::gpu;
  }
  return GraphicsKind::software_only;
}

GraphicsKind detect_graphics() {
  const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  return detect_graphics(
      "/dev/dri", forced == nullptr ? std::nullopt : std::optional<std::string_view>(forced));
}

std::string choose_display_backends(const WindowSystemSession& session) {
  const auto given = [](const std::optional<std::string_view>& value) {
    return value && !value->empty();
  };
  if (given(session.gdk_backend) || session.graphics == GraphicsKind::gpu) return {};
  if (!given(session.wayland_display) || !given(session.x_display)) return {};
  // The compositor names an X display before its Xwayland has started (wlroots starts it at
  // the first X client); without the program no X client ever gets in.
  if (!session.xwayland_installed) return {};
  return "x11,wayland";
}

std::string choose_display_backends() {
  const auto environment = [](const char* name) -> std::optional<std::string_view> {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string_view>(value) : std::nullopt;
  };
  bool xwayland = false;
  if (const auto path = environment("PATH")) {
    std::string_view rest = *path;
    while (!xwayland) {
      const std::size_t colon = std::min(rest.find(':'), rest.size());
      const std::string_view folder = rest.substr(0, colon);
      if (!folder.empty()) {
        const std::string program = std::string(folder) + "/Xwayland";
        xwayland = ::access(program.c_str(), X_OK) == 0;
      }
      if (colon == rest.size()) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return choose_display_backends({.gdk_backend = environment("GDK_BACKEND"),
                                  .wayland_display = environment("WAYLAND_DISPLAY"),
                                  .x_display = environment("DISPLAY"),
                                  .graphics = detect_graphics(),
                                  .xwayland_installed = xwayland});
}

shell::PageRendering choose_page_rendering(RenderingSetting setting, GraphicsKind graphics,
                                           bool web_app_drew_3d) noexcept {
  const bool software = graphics == GraphicsKind::software_only;
  shell::PageRendering rendering;
  switch (setting) {
    case RenderingSetting::compositing:
      rendering = {.embedded_page_composited = true, .other_pages_composited = true};
      break;
    case RenderingSetting::cpu_compositing:
      rendering = {
          .embedded_page_composited = true, .other_pages_composited = true, .cpu_painting = true};
      break;
    case RenderingSetting::no_compositing:
      rendering = {.embedded_page_composited = false, .other_pages_composited = false};
      break;
    case RenderingSetting::automatic:
    default:
      // The console page is painted straight on every machine: its first frame comes earliest
      // that way and its animations run at full rate. With a GPU the web app is composited,
      // the only mode that draws its CSS 3D right. Without one, compositing a page of many
      // layers costs the CPU many times what painting it straight does, whatever it shows:
      // the web app is painted straight until it draws CSS 3D, and composited from its first
      // frame once it is known to. Composited layers are painted by the CPU, which keeps
      // their frames coming faster than GL in software does.
      rendering = {.embedded_page_composited = false,
                   .other_pages_composited = !software || web_app_drew_3d,
                   .cpu_painting = software,
                   .other_pages_composited_on_3d = software && !web_app_drew_3d};
      break;
  }
  // Without a GPU every composited frame is drawn in software (llvmpipe) and copied, so what
  // an unchanged part of the screen costs is worth saving in any composited mode. With a GPU
  // WebKit's own way is kept.
  rendering.damage_only_compositing =
      software && (rendering.embedded_page_composited || rendering.other_pages_composited ||
                   rendering.other_pages_composited_on_3d);
  // With a GPU a composited frame is a GL texture that the window draws with GL; made in
  // memory it would be read back first.
  rendering.window_painted_in_memory = software;
  return rendering;
}

ModeAhead mode_ahead_after_probe(const shell::PageRendering& rendering,
                                 const ProbeOutcome& outcome, ProbeRound round) noexcept {
  if (rendering.embedded_page_composited == rendering.other_pages_composited) {
    return ModeAhead::unchanged;
  }
  const auto* probe = std::get_if<WebAppProbe>(&outcome);
  if (probe == nullptr) return ModeAhead::unchanged;
  if (probe->status != "pass") return ModeAhead::keep_console_page_mode;
  return round == ProbeRound::self_check ? ModeAhead::prepare_for_web_app : ModeAhead::unchanged;
}

}  // namespace nimbra::runtime
