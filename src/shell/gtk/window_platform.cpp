/*
 * Answers what the window system under a GdkDisplay can do, by testing the display's type at run
 * time within the backends GDK was built with. The yes-or-no questions build on the two type
 * tests, and window_platform_of gathers some of them into one WindowPlatform. The functions that
 * read or change window properties and panel power speak to the X server, and do nothing or give
 * an empty or false answer on other displays. No state is kept between calls.
 */
#include "shell/gtk/window_platform.h"

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace nimbra::shell::gtk {
namespace {

// A backend GDK was built without cannot be the display's, so the answer is then a plain false.
bool is_wayland([[maybe_unused]] GdkDisplay* display) {
#ifdef GDK_WINDOWING_WAYLAND
  return GDK_IS_WAYLAND_DISPLAY(display);
#else
  return false;
#endif
}

bool is_x11([[maybe_unused]] GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
  return GDK_IS_X11_DISPLAY(display);
#else
  return false;
#endif
}

}  // namespace

WindowPlatform window_platform_of(GdkDisplay* display) {
  if (is_wayland(display)) {
    return WindowPlatform{
        .places_window = false, .reports_keep_above = false, .reports_changes = false};
  }
  // A display that is neither Wayland nor X11 gets true, true, false here.
  return WindowPlatform{.places_window = true,
                        .reports_keep_above = keeps_windows_above(display),
                        .reports_changes = changes_arrive_as_events(display)};
}

bool keeps_windows_above(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
  if (is_x11(display)) {
    return gdk_x11_screen_supports_net_wm_hint(
               gdk_display_get_default_screen(display),
               gdk_atom_intern_static_string("_NET_WM_STATE_ABOVE")) != FALSE;
  }
#endif
  // X11 displays have already returned above where that backend is built in.
  return !is_wayland(display);
}

bool reports_fullscreen_state(GdkDisplay* display) {
  if (is_wayland(display)) return true;
#ifdef GDK_WINDOWING_X11
  if (is_x11(display)) {
    return gdk_x11_screen_supports_net_wm_hint(
               gdk_display_get_default_screen(display),
               gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN")) != FALSE;
  }
#endif
  // An unknown backend gets false here, though keeps_windows_above answers true for it.
  return false;
}

bool changes_arrive_as_events(GdkDisplay* display) {
  return is_x11(display);
}

std::optional<bool> reported_keep_above(GdkWindow* window) {
  if (!is_x11(gdk_window_get_display(window))) return std::nullopt;
  // Must start as GDK_NONE: after a failed read, that value is what tells an absent property from
  // one of another type, which leaves the answer empty.
  GdkAtom type = GDK_NONE;
  gint format = 0;
  gint length = 0;
  guchar* data = nullptr;
  // GDK hands the X atoms of the list over as its own atoms.
  const gboolean found = gdk_property_get(window, gdk_atom_intern_static_string("_NET_WM_STATE"),
                                          gdk_atom_intern_static_string("ATOM"), 0, 1024, FALSE,
                                          &type, &format, &length, &data);
  std::optional<bool> answer;
  if (found != FALSE) {
    answer = false;
    const GdkAtom above = gdk_atom_intern_static_string("_NET_WM_STATE_ABOVE");
    const auto* atoms = reinterpret_cast<const GdkAtom*>(data);
    // The length is in bytes: with 8-byte atoms, 24 bytes make 3 entries. An empty list leaves the
    // answer at false.
    const std::size_t count =
        data != nullptr ? static_cast<std::size_t>(length) / sizeof(GdkAtom) : 0;
    for (std::size_t i = 0; i < count; ++i) answer = *answer || atoms[i] == above;
  } else if (type == GDK_NONE) {
    answer = false;  // no state recorded at all: certainly not above
  }
  g_free(data);
  return answer;
}

void watch_window_properties(GdkWindow* window) {
  if (!is_x11(gdk_window_get_display(window))) return;
  const GdkEventMask events = gdk_window_get_events(window);
  if ((events & GDK_PROPERTY_CHANGE_MASK) == 0) {
    // Setting events replaces the whole mask, so the bits already selected are passed along.
    gdk_window_set_events(window, static_cast<GdkEventMask>(events | GDK_PROPERTY_CHANGE_MASK));
  }
}

bool controls_panel_power([[maybe_unused]] GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
  if (!is_x11(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  int event_base = 0;
  int error_base = 0;
  return DPMSQueryExtension(x, &event_base, &error_base) != False && DPMSCapable(x) != False;
#else
  return false;
#endif
}

bool set_panel_power([[maybe_unused]] GdkDisplay* display, [[maybe_unused]] bool on) {
#ifdef GDK_WINDOWING_X11
  if (!controls_panel_power(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  gdk_x11_display_error_trap_push(display);
  CARD16 level = DPMSModeOn;
  BOOL enabled = False;
  // The server refuses to force a level while DPMS is disabled, so it is enabled first, with the
  // timeouts already zeroed.
  if (DPMSInfo(x, &level, &enabled) != False && enabled == False) {
    DPMSSetTimeouts(x, 0, 0, 0);
    DPMSEnable(x);
  }
  DPMSForceLevel(x, on ? DPMSModeOn : DPMSModeOff);
  // X errors arrive later than the calls that cause them; the sync brings them in while the trap
  // is still set.
  XSync(x, False);
  return gdk_x11_display_error_trap_pop(display) == 0;
#else
  return false;
#endif
}

std::optional<bool> panel_power_on([[maybe_unused]] GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
  if (!controls_panel_power(display)) return std::nullopt;
  CARD16 level = DPMSModeOn;
  BOOL enabled = False;
  if (DPMSInfo(gdk_x11_display_get_xdisplay(display), &level, &enabled) == False) {
    return std::nullopt;
  }
  // With DPMS disabled the level does not count and the panel is taken as on; enabled, standby and
  // suspend count as not on, just like off.
  return enabled == False || level == DPMSModeOn;
#else
  return std::nullopt;
#endif
}

}  // namespace nimbra::shell::gtk
