// The panel's power and the input that wakes it: no GTK types here; the GTK side
// (src/shell/gtk/gtk_screen_power) turns the panel off with DPMS on X11, with the output power
// management of wlroots compositors under Wayland and, where the window system offers no power
// control, covers the window in black.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace nimbra::shell {

// How the panel is put to sleep here.
enum class PanelSleepWay {
  dpms,          // the X server's own display power control: the panel's power is off
  output_power,  // a wlroots compositor's output power management: the output's power is off
  cover,         // a black cover over the window: only the picture is gone
};

class ScreenPower {
 public:
  virtual ~ScreenPower() = default;
  // UI thread. Puts the panel to sleep or wakes it; a wake from the window system's side (the
  // X server wakes its screen at any input) is taken over by the next call. True when the
  // window system switched the panel's power; false when it could not and the black cover
  // stands in for a panel put to sleep.
  virtual bool set_asleep(bool asleep) = 0;
  [[nodiscard]] virtual PanelSleepWay way() const = 0;
  // Whether the window system says the panel is off; none where it does not say (the cover).
  [[nodiscard]] virtual std::optional<bool> panel_off() = 0;
  // Has `input` called on the UI thread at every press of a finger, a mouse button or a key and
  // at pointer moves, before any window sees them. While asleep only a press wakes: it, every
  // move and the release of the same touch, click or key go to no window at all, nor do moves
  // before it; `input(true)` says such a wake. Replaces any earlier callback.
  virtual void watch_input(std::function<void(bool while_asleep)> input) = 0;
};

[[nodiscard]] std::string_view sleep_way_name(PanelSleepWay way) noexcept;

}  // namespace nimbra::shell
