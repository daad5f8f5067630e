// Whether the panel is on, decided from the clock, the last touch, the console page, the web
// app's hold and the admin's word alone: no display, no timers. The glue asks again at every
// touch, page change and control, and at the moment this says the answer changes next.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "screen_power/schedule.h"

namespace nimbra::screen_power {

// How long a panel woken inside an off window stays on after the last touch.
inline constexpr std::chrono::seconds kWokenInWindow = std::chrono::minutes(2);

struct Settings {
  Schedule off_hours;
  unsigned idle_minutes = 0;  // 0: never
  friend bool operator==(const Settings&, const Settings&) = default;
};

// Why the panel is as it is; the word of each goes into the journal and the status.
enum class Reason {
  schedule,   // the off hours say so (on: outside them, or no rule sleeps the panel)
  idle,       // no touch for the idle time
  admin,      // nimbra-device-console-ctl screen on|off
  touch,      // a touch (click, key) a short while ago keeps it on
  start_up,   // the console page's boot or self-check runs
  wake_lock,  // the web app holds the panel awake
};
[[nodiscard]] std::string_view reason_name(Reason reason) noexcept;

// The admin's word, given at `at`: it holds until the off hours next change (a window starts
// or ends), until a touch wakes a panel put to sleep, or until it is taken back.
struct AdminChoice {
  bool on = true;
  Seconds at;
};

struct Inputs {
  Seconds now;
  // The last touch, click or key press on the window (the start of the console counts as one).
  Seconds last_input;
  // The console page's boot or self-check runs now: the station is being looked at.
  bool starting = false;
  // The last moment the page was starting or the web app held the panel awake; idle time
  // and the off hours' two minutes count from the later of this and the last input.
  std::optional<Seconds> held_until = std::nullopt;
  bool wake_lock = false;
  std::optional<AdminChoice> admin = std::nullopt;
};

struct Decision {
  bool on = true;
  Reason reason = Reason::schedule;
  // When the answer changes next if nothing else happens; none when only an event can
  // change it (a touch, the page, the admin).
  std::optional<Seconds> next_change;
  friend bool operator==(const Decision&, const Decision&) = default;
};

[[nodiscard]] Decision decide(const Settings& settings, const Inputs& inputs,
                              const UtcOffset& offset);

}  // namespace nimbra::screen_power
