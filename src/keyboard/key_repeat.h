// Backspace held down: one deletion at the press, then, after a pause, one every interval until
// it is let go, as on a phone.
#pragma once

#include <chrono>

namespace nimbra::keyboard {

// Long enough that a tap never repeats, short enough that a held key answers at once.
inline constexpr std::chrono::milliseconds kRepeatDelay{450};
// About sixteen deletions a second: fast enough to clear a name, slow enough to let go in time.
inline constexpr std::chrono::milliseconds kRepeatInterval{60};
static_assert(kRepeatInterval < kRepeatDelay);

}  // namespace nimbra::keyboard
