/*
 * Turns the operator's text for the off hours into weekly windows, and tells for a given moment
 * whether the local clock lies in one and when that answer next flips. The parser splits the text
 * into tokens, gathers day names until a time window takes them up, and stops at the first error.
 * The time queries shift a UTC moment by the offset in force then, reduce it to weekday and
 * minute, and test the windows with that. The search for the next flip puts the same test to
 * window edges and clock jumps alone, so both queries agree.
 */
#include "screen_power/schedule.h"

#include <time.h>

#include <algorithm>
#include <array>

namespace nimbra::screen_power {
namespace {

using std::chrono::seconds;

constexpr std::int64_t kDay = 24 * 60 * 60;
// The windows repeat every seven local days, so a schedule that changes at all does so within a
// week; the eighth day leaves room for a clock shift on the way.
constexpr auto kHorizon = std::chrono::days(8);

// The position is both the bit number in OffWindow::days and LocalReading's weekday, so Monday
// must stay first.
constexpr std::array<std::string_view, 7> kDayNames = {"Mon", "Tue", "Wed", "Thu",
                                                       "Fri", "Sat", "Sun"};

[[nodiscard]] char lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] std::optional<unsigned> day_index(std::string_view word) {
  for (unsigned i = 0; i < kDayNames.size(); ++i) {
    const std::string_view name = kDayNames[i];
    // The lengths are compared first because std::equal walks as far as `word` does and would read
    // past a shorter name.
    if (word.size() == name.size() &&
        std::equal(word.begin(), word.end(), name.begin(),
                   [](char a, char b) { return lower(a) == lower(b); })) {
      return i;
    }
  }
  return std::nullopt;
}

[[nodiscard]] tl::expected<std::uint8_t, std::string> parse_days(std::string_view token) {
  const std::size_t dash = token.find('-');
  const auto first = day_index(token.substr(0, dash));
  const auto last = dash == std::string_view::npos ? first : day_index(token.substr(dash + 1));
  if (!first || !last) {
    return tl::unexpected("\"" + std::string(token) +
                          "\" is neither a time window (22:00-07:00) nor days (Mon, Mon-Fri)");
  }
  std::uint8_t days = 0;
  // A range may run over the week's end: Fri-Mon.
  for (unsigned day = *first;; day = (day + 1) % 7) {
    // Fri-Mon starts at 4 and passes 5, 6 and 0, giving 0x71. The end is tested after the bit is
    // set, so the last day is included and a single name sets one bit.
    days = static_cast<std::uint8_t>(days | (1U << day));
    if (day == *last) break;
  }
  return days;
}

// "H:MM" or "HH:MM"; up to 24:00 where an end is read.
[[nodiscard]] std::optional<unsigned> parse_time(std::string_view text, bool end) {
  const std::size_t colon = text.find(':');
  // One or two characters before the colon and exactly two after it: 7:05 passes, 7:5 does not.
  // This also keeps `digits` far from overflow.
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || text.size() != colon + 3) {
    return std::nullopt;
  }
  const auto digits = [](std::string_view part) -> std::optional<unsigned> {
    unsigned value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
  };
  const auto hours = digits(text.substr(0, colon));
  const auto minutes = digits(text.substr(colon + 1));
  if (!hours || !minutes || *minutes > 59) return std::nullopt;
  if (*hours < 24) return *hours * 60 + *minutes;
  if (end && *hours == 24 && *minutes == 0) return 24U * 60U;
  return std::nullopt;
}

[[nodiscard]] tl::expected<OffWindow, std::string> parse_window(std::string_view token,
                                                                std::uint8_t days) {
  const std::size_t dash = token.find('-');
  const auto start = dash == std::string_view::npos
                         ? std::nullopt
                         : parse_time(token.substr(0, dash), /*end=*/false);
  const auto end =
      dash == std::string_view::npos ? std::nullopt : parse_time(token.substr(dash + 1), true);
  if (!start || !end) {
    return tl::unexpected("\"" + std::string(token) +
                          "\" is not a time window: write it as 22:00-07:00, from 00:00 up to "
                          "24:00");
  }
  // Equal ends must not reach covers(), which would take them as a window past midnight, 24 hours
  // long.
  if (*start == *end) {
    return tl::unexpected("\"" + std::string(token) +
                          "\" starts where it ends: a whole day is 00:00-24:00");
  }
  return OffWindow{days, static_cast<std::uint16_t>(*start), static_cast<std::uint16_t>(*end)};
}

[[nodiscard]] bool is_separator(char c) noexcept {
  return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

[[nodiscard]] bool is_allowed(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ':' ||
         c == '-';
}

// Rounds down where C++ division rounds toward zero: -1 / 86400 is 0, but the second before the
// epoch belongs to day -1.
[[nodiscard]] std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

struct LocalReading {
  unsigned weekday;  // 0 Monday ... 6 Sunday
  unsigned minute;   // of the day
};

[[nodiscard]] LocalReading local_reading(std::int64_t local_seconds) noexcept {
  const std::int64_t day = floor_div(local_seconds, kDay);
  // 1 January 1970 was a Thursday.
  const auto weekday = static_cast<unsigned>(((day + 3) % 7 + 7) % 7);
  // `day` was rounded down, so the difference is never negative: local second -1 gives day -1, a
  // Wednesday, and minute 1439.
  const auto minute = static_cast<unsigned>((local_seconds - day * kDay) / 60);
  return {weekday, minute};
}

[[nodiscard]] bool covers(const OffWindow& window, LocalReading at) noexcept {
  const auto on = [&](unsigned day) { return (window.days & (1U << day)) != 0; };
  if (window.start < window.end) {
    return on(at.weekday) && at.minute >= window.start && at.minute < window.end;
  }
  // Past midnight the bit that counts is that of the day the window began: Fri 22:00-07:00 covers
  // Saturday 06:59 through Friday's bit. Adding 6 rather than subtracting 1 keeps Monday's
  // unsigned 0 from wrapping.
  const unsigned previous = (at.weekday + 6) % 7;
  return (on(at.weekday) && at.minute >= window.start) || (on(previous) && at.minute < window.end);
}

// The first moment after `from` (up to `limit`) at which the offset is no longer the one at
// `from`, or `limit`. Zones change their offset a few times a year, never twice in an hour.
[[nodiscard]] Seconds next_offset_change(Seconds from, Seconds limit, const UtcOffset& offset) {
  const seconds at_from = offset(from);
  for (Seconds step = from; step < limit;) {
    const Seconds next = std::min(step + std::chrono::hours(1), limit);
    if (offset(next) != at_from) {
      Seconds same = step;
      Seconds changed = next;
      // `same` has the old offset and `changed` another one; halving the hour between them keeps
      // that true and ends, after at most twelve rounds, on the first second of the new offset.
      while (changed - same > seconds(1)) {
        const Seconds middle = same + (changed - same) / 2;
        (offset(middle) == at_from ? same : changed) = middle;
      }
      return changed;
    }
    step = next;
  }
  return limit;
}

void append_days(std::string& out, std::uint8_t days) {
  if (days == 0x7F) return;
  bool first = true;
  for (unsigned day = 0; day < 7;) {
    if ((days & (1U << day)) == 0) {
      ++day;
      continue;
    }
    // Joins neighbouring days into a range but never across Sunday: the mask of Fri-Mon comes out
    // as "Mon Fri-Sun", which parses back to the same bits.
    unsigned last = day;
    while (last + 1 < 7 && (days & (1U << (last + 1))) != 0) ++last;
    if (!first) out += ' ';
    first = false;
    out += kDayNames[day];
    if (last != day) out.append("-").append(kDayNames[last]);
    day = last + 1;
  }
  out += ' ';
}

void append_time(std::string& out, unsigned minutes) {
  const unsigned hours = minutes / 60;
  const unsigned rest = minutes % 60;
  out += static_cast<char>('0' + hours / 10);
  out += static_cast<char>('0' + hours % 10);
  out += ':';
  out += static_cast<char>('0' + rest / 10);
  out += static_cast<char>('0' + rest % 10);
}

}  // namespace

tl::expected<Schedule, std::string> parse_off_hours(std::string_view text) {
  Schedule schedule;
  std::uint8_t pending_days = 0;
  std::string pending_text;
  for (std::size_t i = 0; i < text.size();) {
    if (is_separator(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !is_separator(text[end])) ++end;
    const std::string_view token = text.substr(i, end - i);
    i = end;
    // Nothing of a foreign text is echoed to the boot screen but what could be a window.
    if (!std::all_of(token.begin(), token.end(), is_allowed)) {
      return tl::unexpected(std::string(
          "only day names (Mon-Fri), times (22:00-07:00), commas and spaces may be used"));
    }
    if (token.size() > 24) {
      return tl::unexpected("\"" + std::string(token.substr(0, 24)) +
                            "...\" is neither a time window nor days");
    }
    if (token.front() >= '0' && token.front() <= '9') {
      auto window = parse_window(token, pending_days != 0 ? pending_days : 0x7F);
      if (!window) return tl::unexpected(window.error());
      if (schedule.windows.size() == kMaxOffWindows) {
        return tl::unexpected("more than " + std::to_string(kMaxOffWindows) + " windows");
      }
      schedule.windows.push_back(*window);
      // Names serve one window only: in "Sat 10:00-12:00 22:00-07:00" the second window runs every
      // day.
      pending_days = 0;
      pending_text.clear();
      continue;
    }
    auto days = parse_days(token);
    if (!days) return tl::unexpected(days.error());
    // Names add up until a window comes, across commas too: "Sat, Sun 10:00-12:00" holds on both
    // days.
    pending_days = static_cast<std::uint8_t>(pending_days | *days);
    pending_text = token;
  }
  if (pending_days != 0) {
    return tl::unexpected("\"" + pending_text +
                          "\" is not followed by a time window (Mon-Fri 22:00-07:00)");
  }
  return schedule;
}

tl::expected<unsigned, std::string> parse_idle_minutes(std::string_view text) {
  const auto refused = [] {
    return tl::unexpected("must be a whole number of minutes from 0 (never) to " +
                          std::to_string(kMaxIdleMinutes));
  };
  // Six digits reach 999999 at most, so the value cannot overflow before the range check.
  if (text.empty() || text.size() > 6) return refused();
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return refused();
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > kMaxIdleMinutes) return refused();
  return value;
}

UtcOffset system_utc_offset() {
  return [](Seconds at) {
    const time_t t = static_cast<time_t>(at.time_since_epoch().count());
    struct tm local {};
    // A moment the C library cannot convert is read as UTC.
    if (::localtime_r(&t, &local) == nullptr) return seconds(0);
    return seconds(local.tm_gmtoff);
  };
}

bool in_off_window(const Schedule& schedule, Seconds at, const UtcOffset& offset) {
  if (schedule.windows.empty()) return false;
  const LocalReading reading = local_reading(at.time_since_epoch().count() + offset(at).count());
  return std::any_of(schedule.windows.begin(), schedule.windows.end(),
                     [&](const OffWindow& window) { return covers(window, reading); });
}

// Time runs in stretches of one offset; within one, the local clock runs with it and the
// answer can change only at a window's edge. Where a stretch ends the clock jumps, and the
// answer may change there too (an edge the jump skipped, an hour that comes again).
std::optional<Seconds> next_schedule_change(const Schedule& schedule, Seconds after,
                                            const UtcOffset& offset) {
  if (schedule.windows.empty()) return std::nullopt;
  const bool state = in_off_window(schedule, after, offset);
  const Seconds limit = after + kHorizon;
  std::vector<std::int64_t> edges;
  for (Seconds from = after; from < limit;) {
    const std::int64_t shift = offset(from).count();
    const Seconds until = next_offset_change(from, limit, offset);
    const std::int64_t local_from = from.time_since_epoch().count() + shift;
    // Uses the stretch's own offset, so this is what the old clock would have shown at `until`,
    // not the reading after the jump.
    const std::int64_t local_until = until.time_since_epoch().count() + shift;
    edges.clear();
    // Edges are laid out for each local day the stretch touches, whatever the windows' day bits
    // say; the test below passes over those that change nothing.
    for (std::int64_t day = floor_div(local_from, kDay); day <= floor_div(local_until, kDay);
         ++day) {
      for (const OffWindow& window : schedule.windows) {
        edges.push_back(day * kDay + window.start * 60);
        edges.push_back(day * kDay + window.end * 60);
      }
    }
    std::sort(edges.begin(), edges.end());
    for (const std::int64_t edge : edges) {
      // An edge at `after` itself is no future change, and one at the start of a later stretch was
      // already judged by the check that closed the stretch before.
      if (edge <= local_from || edge >= local_until) continue;
      // Back to UTC: with an offset of 3600, the local edge 22:00 is 21:00 UTC. An edge need not
      // flip the answer: with 22:00-07:00 and 06:00-08:00 the panel still sleeps at 07:00, and the
      // flip comes at 08:00.
      const Seconds at{seconds(edge - shift)};
      if (in_off_window(schedule, at, offset) != state) return at;
    }
    // When the clock jumps from 02:00 to 03:00, the start of a 02:30-05:00 window falls in neither
    // stretch; the reading of 03:00 right after the jump shows that it has begun. `limit` merely
    // ends the search.
    if (until < limit && in_off_window(schedule, until, offset) != state) return until;
    from = until;
  }
  return std::nullopt;
}

std::string describe(const Schedule& schedule) {
  std::string out;
  for (const OffWindow& window : schedule.windows) {
    if (!out.empty()) out += ", ";
    append_days(out, window.days);
    append_time(out, window.start);
    out += '-';
    append_time(out, window.end);
  }
  return out;
}

}  // namespace nimbra::screen_power
