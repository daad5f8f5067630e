// A graphical display for tests of the real window: the caller's own when DISPLAY is set
// (unless NIMBRA_FORCE_XVFB is), otherwise a private Xvfb screen with openbox, the window
// manager the kiosk relies on for fullscreen and keep-above. Started once per process and
// stopped when the process ends; DISPLAY is set for everything started afterwards.
#pragma once

#include <optional>
#include <string>

namespace nimbra::testing {

// The display name (":93"), or the reason there is none.
struct DisplayOutcome {
  std::optional<std::string> display;
  std::string problem;
};

[[nodiscard]] const DisplayOutcome& ensure_display();

}  // namespace nimbra::testing
