// When the panel may sleep by the clock: the off windows of the station's local time, as the
// site manager writes them ("22:00-07:00", "Mon-Fri 22:00-07:00, Sat-Sun 00:00-24:00"), and
// where a moment falls in them under the zone's own rules (daylight saving included).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace nimbra::screen_power {

using Seconds = std::chrono::sys_seconds;

// One off window: from `start` to `end` minutes of the local day, starting on each day of
// `days` (bit 0 Monday ... bit 6 Sunday). An end at or before the start runs past midnight
// into the next day; 24:00 is the end of the day.
struct OffWindow {
  std::uint8_t days = 0x7F;
  std::uint16_t start = 0;  // minutes, 0 ... 1439
  std::uint16_t end = 0;    // minutes, 1 ... 1440
  friend bool operator==(const OffWindow&, const OffWindow&) = default;
};

struct Schedule {
  std::vector<OffWindow> windows;  // may overlap; none: the clock never sleeps the panel
  friend bool operator==(const Schedule&, const Schedule&) = default;
};

// At most this many windows: more is a mistake, not a week.
inline constexpr std::size_t kMaxOffWindows = 32;
// Longest idle time a setting may ask for: a week.
inline constexpr unsigned kMaxIdleMinutes = 7 * 24 * 60;

// The setting's text: windows separated by commas or white space, each "HH:MM-HH:MM"
// optionally after one or more day names or ranges ("Sat", "Mon-Fri", "Fri-Mon"; English,
// any case). Empty text is no window. A window that is empty (same start and end), a time
// that is no time, a day name alone: what is wrong, in words for the operator.
[[nodiscard]] tl::expected<Schedule, std::string> parse_off_hours(std::string_view text);

// Whole minutes, 0 (never) up to kMaxIdleMinutes.
[[nodiscard]] tl::expected<unsigned, std::string> parse_idle_minutes(std::string_view text);

// The zone's offset from UTC at a moment (local = UTC + offset). The system's own follows TZ
// and /etc/localtime as the C library reads them.
using UtcOffset = std::function<std::chrono::seconds(Seconds)>;
[[nodiscard]] UtcOffset system_utc_offset();

// Whether `at` lies in one of the windows, by the local wall clock at that moment: after a
// change of the clock, the wall clock's reading decides.
[[nodiscard]] bool in_off_window(const Schedule& schedule, Seconds at, const UtcOffset& offset);

// The first moment after `after` at which in_off_window's answer differs from its answer at
// `after`; none within eight days (no windows, or windows that cover the whole week).
[[nodiscard]] std::optional<Seconds> next_schedule_change(const Schedule& schedule, Seconds after,
                                                          const UtcOffset& offset);

// "22:00-07:00", "Mon-Fri 22:00-07:00": the windows as the parser takes them back.
[[nodiscard]] std::string describe(const Schedule& schedule);

}  // namespace nimbra::screen_power
