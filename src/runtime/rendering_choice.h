// Which drawing mode each page of the kiosk window gets: chosen from what the machine offers
// for GL and the optional NIMBRA_DEVICE_CONSOLE_RENDERING setting (docs/benchmarks.md has the
// figures behind the choice).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/config.h"
#include "runtime/web_app_probe.h"
#include "shell/page_rendering.h"

namespace nimbra::runtime {

inline constexpr std::string_view kRenderingKey = "NIMBRA_DEVICE_CONSOLE_RENDERING";

// What GL the web process would get.
enum class GraphicsKind {
  gpu,            // a DRM render node: GL on a graphics processor
  software_only,  // no render node, or GL forced into software: llvmpipe
};

// The setting's value (white space around it and ASCII case do not matter), or the
// configuration error text naming the accepted words.
[[nodiscard]] std::variant<RenderingSetting, ConfigError> parse_rendering_setting(
    std::string_view value);

// The setting as configured (environment, then env file); absent, or in an env file that
// cannot be read, means automatic.
[[nodiscard]] std::variant<RenderingSetting, ConfigError> configured_rendering_setting();

// Software-only when `libgl_always_software` is set to anything but "" or "0" (Mesa's own
// switch), or when `dri_directory` holds no render node (renderD*). A directory listing:
// no GL is started to find out.
[[nodiscard]] GraphicsKind detect_graphics(const std::filesystem::path& dri_directory,
                                           std::optional<std::string_view> libgl_always_software);
// The same for this machine: /dev/dri and LIBGL_ALWAYS_SOFTWARE.
[[nodiscard]] GraphicsKind detect_graphics();

// What the program's environment says of the window system it is started in.
struct WindowSystemSession {
  std::optional<std::string_view> gdk_backend;      // GDK_BACKEND
  std::optional<std::string_view> wayland_display;  // WAYLAND_DISPLAY
  std::optional<std::string_view> x_display;        // DISPLAY
  GraphicsKind graphics = GraphicsKind::gpu;
  bool xwayland_installed = false;
};

// The GDK backends the window tries, first to last, as GDK_BACKEND spells them; empty for
// GDK's own order (Wayland first). Under a Wayland compositor without a GPU (cage drawing
// with pixman) GTK 3's Wayland backend makes a whole new shared-memory buffer for every frame
// and copies into it all the frame did not draw; as an X client of the compositor's Xwayland
// the window sends only its damage into buffers Xwayland keeps. So there the X display comes
// first, with Wayland behind it should Xwayland not start. A GDK_BACKEND of the session's own
// (a station's way back to the Wayland path) is left to GDK.
[[nodiscard]] std::string choose_display_backends(const WindowSystemSession& session);
// The same for this process: its environment, /dev/dri, and Xwayland on the PATH.
[[nodiscard]] std::string choose_display_backends();

// `web_app_drew_3d`: the configured web app's origin is remembered as one that drew CSS 3D
// (composited_origins), which only the automatic mode without a GPU reads.
[[nodiscard]] shell::PageRendering choose_page_rendering(RenderingSetting setting,
                                                         GraphicsKind graphics,
                                                         bool web_app_drew_3d = false) noexcept;

// What the console page's view does with its drawing mode when the web app probe answers.
enum class ModeAhead {
  unchanged,
  // The web app is reachable, so the operator's tap on "下一步" may come next: the web app's
  // mode is set now rather than at the navigation (shell::NextPageRendering).
  prepare_for_web_app,
  // The web app is not reachable (again): the console page gets its own mode back.
  keep_console_page_mode,
};

// Which of the console page's rounds a web app probe belongs to. The boot screen's network
// check asks for the web app alone; the self-check that follows at once asks for the
// touchscreen and the web app together, and only its green screen offers "下一步".
enum class ProbeRound { boot, self_check };

// Only a self-check's probe that passes prepares: switched at the boot screen's probe, the
// page would be held still while its entrance plays, the self-check a second later. Any
// failed answer undoes a preparation. Nothing changes when both pages are drawn alike, or
// without a usable configuration (the window then never leaves the console page).
[[nodiscard]] ModeAhead mode_ahead_after_probe(const shell::PageRendering& rendering,
                                               const ProbeOutcome& outcome,
                                               ProbeRound round) noexcept;

}  // namespace nimbra::runtime
