// What each GDK display backend lets the kiosk window do and see. The one place of the shell
// that tells X11 from Wayland; the window code asks these questions and never names a backend.
#pragma once

#include <gtk/gtk.h>

#include <optional>

#include "shell/kiosk_window.h"

namespace nimbra::shell::gtk {

// X11: the program places its window and window managers report keep-above where they
// support it (keeps_windows_above). Wayland: the compositor places fullscreen windows itself
// and keep-above has no meaning. Any other backend is taken as X11-like, the toolkit's own
// model.
[[nodiscard]] WindowPlatform window_platform_of(GdkDisplay* display);

// Whether an X11 window manager keeps windows above and records it (openbox). The window
// manager of a wlroots compositor's Xwayland (cage's) does neither: it stacks its one
// application's windows itself, and a keep-above request would go unanswered at every check.
[[nodiscard]] bool keeps_windows_above(GdkDisplay* display);

// Whether the window system reports the fullscreen state of a window: a Wayland compositor
// always does; on X11 only a window manager that supports the state (a bare X server, or a
// window manager without it, leaves the state to what was last requested).
[[nodiscard]] bool reports_fullscreen_state(GdkDisplay* display);

// Whether every change of where the window is, its monitors and its state reaches the
// program as an event, and asking the toolkit costs a round trip to the server otherwise
// (X11). Answers may then be kept from one event to the next.
[[nodiscard]] bool changes_arrive_as_events(GdkDisplay* display);

// Whether the window system says the window is kept above; none where it does not say. GDK
// records keep-above only as it was last requested on X11, so when the window manager drops
// it nothing would notice; this reads the window manager's own record (one round trip).
[[nodiscard]] std::optional<bool> reported_keep_above(GdkWindow* window);

// Has the property changes of `window` (the window manager's records of its state among them)
// delivered as property-notify events, where they are what tells of a changed record.
void watch_window_properties(GdkWindow* window);

// Whether the X server lets the program switch the panel's power: one with DPMS (Xorg; not
// Xvfb). Under Wayland the compositor's output power management does it (wlr_output_power.h).
[[nodiscard]] bool controls_panel_power(GdkDisplay* display);

// Switches the panel's power where controls_panel_power says so: DPMS forced off or on. DPMS
// switched off in the session (xset -dpms) is switched on without the server's own timeouts,
// so that only the program decides. False when the server refused.
[[nodiscard]] bool set_panel_power(GdkDisplay* display, bool on);

// The panel's power as the window system reports it; none where it does not report it.
[[nodiscard]] std::optional<bool> panel_power_on(GdkDisplay* display);

}  // namespace nimbra::shell::gtk
