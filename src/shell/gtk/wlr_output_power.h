// The panel's power under a wlroots compositor (sway; cage from 0.2): its output power
// management protocol, spoken on a registry and an event queue of our own beside GDK's, so
// that waiting for the compositor's answer dispatches nothing of GDK's.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <optional>

namespace nimbra::shell::gtk {

class WlrOutputPower {
 public:
  // None where the display is not Wayland or the compositor offers no output power management
  // (cage 0.1.4).
  [[nodiscard]] static std::unique_ptr<WlrOutputPower> connect(GdkDisplay* display);

  WlrOutputPower(const WlrOutputPower&) = delete;
  WlrOutputPower& operator=(const WlrOutputPower&) = delete;
  ~WlrOutputPower();

  // UI thread. Switches every output of the display off or on and waits for the compositor's
  // answer (one round trip). The console is the session's only application, so an output it
  // does not cover shows nothing anyone needs either. True when the compositor reports every
  // output in the asked mode; false when there is no output, the compositor refused one
  // (another client holds its power, or it is gone) or did not report the change.
  bool set_on(bool on);

  // UI thread. On when any output is on, off when every output is off, as the compositor last
  // reported; none when no output reports.
  [[nodiscard]] std::optional<bool> on();

  struct State;

 private:
  explicit WlrOutputPower(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace nimbra::shell::gtk
