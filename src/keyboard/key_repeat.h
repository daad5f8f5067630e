// Backspace held down: one deletion at the press, then repeats, as on a phone.
#pragma once

#include <chrono>

namespace nimbra::keyboard {

// Long enough that a tap never repeats, short enough that a held key answers at once.
inline constexpr std::chrono::milliseconds kRepeatDelay{450};
// About sixteen deletions a second: fast enough to clear a name, slow enough to let go in time.
inline constexpr std::chrono::milliseconds kRepeatInterval{60};
static_assert(kRepeatInterval < kRepeatDelay);

// Deletions a press held for `held` has made, the first one at the press included.
[[nodiscard]] constexpr long repeats_after(std::chrono::milliseconds held) noexcept {
  if (held < kRepeatDelay) return 1;
  return 2 + (held - kRepeatDelay) / kRepeatInterval;
}

}  // namespace nimbra::keyboard
