// The panel's decision table: off hours, idle time, the console page's start-up, the web
// app's hold, a touch inside the off hours and the admin's word, and when each answer ends.
#include "screen_power/decision.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbra::screen_power {
namespace {

using namespace std::chrono;

// Thursday 17 December 2026, UTC as the local time.
Seconds at(int h, int min, int s = 0) {
  // The parts are simply added, so hours outside 0 to 23 reach the neighbouring days: at(-2, 0) is
  // 22:00 on 16 December, which the row with yesterday's admin word relies on.
  return Seconds{sys_days{year{2026} / December / day{17}}} + hours(h) + minutes(min) + seconds(s);
}
// With a zero offset, wall clock and UTC agree, so the times written in the windows and the
// expected minutes can be compared directly.
const UtcOffset kUtc = [](Seconds) { return seconds(0); };

// A text the parser refuses fails the test with the parser's own words, but the test goes on with
// a default Schedule, so the missing value is not dereferenced.
Settings settings(std::string_view off_hours, unsigned idle) {
  auto schedule = parse_off_hours(off_hours);
  EXPECT_TRUE(schedule) << schedule.error();
  return Settings{schedule ? *schedule : Schedule{}, idle};
}

std::string show(const Decision& decision) {
  std::string text = decision.on ? "on " : "off ";
  text += reason_name(decision.reason);
  if (decision.next_change) {
    // Minutes count from 17 December 00:00 and do not wrap at midnight: 07:00 the next morning is
    // 31 * 60 = 1860. The cast drops leftover seconds, which the next line recovers: 22:01:30
    // gives 1321 and 30.
    const auto minutes_of_day = duration_cast<minutes>(*decision.next_change - at(0, 0)).count();
    const auto seconds_rest = (*decision.next_change - at(0, 0)).count() % 60;
    text += " until +" + std::to_string(minutes_of_day) + "m";
    if (seconds_rest != 0) text += std::to_string(seconds_rest) + "s";
  }
  return text;
}

TEST(Decision, Table) {
  struct Case {
    std::string name;
    Settings settings;
    Inputs inputs;
    std::string expected;  // state, reason, and "until +Nm": minutes after 17 Dec 00:00
  };
  // An idle time of 0 switches the idle rule off: at 12:00 with the last touch at 01:00 this panel
  // is still on.
  const Settings night = settings("22:00-07:00", 0);
  const Settings idle10 = settings("", 10);
  const Settings both = settings("22:00-07:00", 10);
  // A next change is where on turns to off or back, not where the reason changes. Admin off at
  // 11:00 therefore runs past 22:00, when the night would keep the panel off anyway, to 07:00
  // (1860). Idle time counts from the later of last touch and held_until: 11:55 plus 10 minutes is
  // 12:05, or 725. A row without "until" has no change that the clock alone will bring.
  const Case cases[] = {
      {"no settings: always on, nothing to wait for",
       Settings{},
       {.now = at(23, 0), .last_input = at(1, 0)},
       "on schedule"},
      {"day, before the night",
       night,
       {.now = at(12, 0), .last_input = at(1, 0)},
       "on schedule until +1320m"},
      {"in the night, no touch",
       night,
       {.now = at(23, 0), .last_input = at(12, 0)},
       "off schedule until +1860m"},
      {"in the night, touched a minute ago: two minutes after the touch",
       night,
       {.now = at(23, 0), .last_input = at(22, 59)},
       "on touch until +1381m"},
      {"touched just before the night starts: not cut off mid-use",
       night,
       {.now = at(21, 59, 30), .last_input = at(21, 59, 30)},
       "on schedule until +1321m30s"},
      {"idle: touched 5 minutes ago",
       idle10,
       {.now = at(12, 0), .last_input = at(11, 55)},
       "on schedule until +725m"},
      {"idle: 10 minutes without a touch",
       idle10,
       {.now = at(12, 0), .last_input = at(11, 50)},
       "off idle"},
      {"idle never counts while the page starts",
       idle10,
       {.now = at(12, 0), .last_input = at(1, 0), .starting = true, .held_until = at(12, 0)},
       "on start-up"},
      {"idle counts from the end of the start-up",
       idle10,
       {.now = at(12, 0), .last_input = at(1, 0), .held_until = at(11, 55)},
       "on schedule until +725m"},
      {"nor in the night, where the page starts after a power cut",
       night,
       {.now = at(23, 0), .last_input = at(23, 0), .starting = true, .held_until = at(23, 0)},
       "on start-up"},
      {"after the start-up in the night: two minutes, then off",
       night,
       {.now = at(23, 1), .last_input = at(22, 58), .held_until = at(23, 0)},
       "on touch until +1382m"},
      {"the web app's wake lock holds it on in the night",
       both,
       {.now = at(23, 0), .last_input = at(12, 0), .wake_lock = true},
       "on wake-lock"},
      {"and against idle",
       idle10,
       {.now = at(12, 0), .last_input = at(1, 0), .wake_lock = true},
       "on wake-lock"},
      {"idle after a wake lock counts from its release",
       idle10,
       {.now = at(12, 0), .last_input = at(1, 0), .held_until = at(11, 58)},
       "on schedule until +728m"},
      {"admin off in the day: until the night takes over, and on with the morning",
       night,
       {.now = at(12, 0), .last_input = at(11, 59), .admin = AdminChoice{false, at(11, 0)}},
       "off admin until +1860m"},
      {"admin on in the night: until the night ends, whatever the touches; then on",
       night,
       {.now = at(23, 0), .last_input = at(12, 0), .admin = AdminChoice{true, at(22, 30)}},
       "on admin until +2760m"},
      {"admin on given yesterday has ended with the night",
       night,
       {.now = at(23, 0), .last_input = at(12, 0), .admin = AdminChoice{true, at(-2, 0)}},
       "off schedule until +1860m"},
      {"admin off without off hours holds",
       idle10,
       {.now = at(12, 0), .last_input = at(11, 59), .admin = AdminChoice{false, at(11, 0)}},
       "off admin"},
      {"admin off wins over a start-up until the night starts",
       night,
       {.now = at(21, 0),
        .last_input = at(11, 59),
        .starting = true,
        .admin = AdminChoice{false, at(20, 0)}},
       "off admin until +1320m"},
      {"both rules: the night comes before the idle time",
       both,
       {.now = at(21, 55), .last_input = at(21, 54)},
       "on schedule until +1320m"},
      {"both rules: the idle time comes before the night",
       both,
       {.now = at(20, 0), .last_input = at(19, 59)},
       "on schedule until +1209m"},
      {"the night ends while idle: stays off",
       both,
       {.now = at(6, 59), .last_input = at(1, 0)},
       "off schedule"},
  };
  for (const Case& c : cases) {
    // The row's name is added to a failure message, and since EXPECT_EQ does not stop the loop,
    // one wrong row does not hide the others.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(decide(c.settings, c.inputs, kUtc)), c.expected);
  }
}

// The answer a decision promises for its next change is the one found when asked again then.
TEST(Decision, NextChangeIsWhereTheAnswerChanges) {
  const Settings both = settings("Mon-Fri 22:00-07:00, Sat-Sun 00:00-24:00, 12:00-12:05", 7);
  Inputs inputs{.now = at(11, 0), .last_input = at(10, 58)};
  // The first step starts at 11:00 with a touch at 10:58, so 7 idle minutes end at 11:05, before
  // the 12:00 window. Later steps start from the change just found.
  for (int step = 0; step < 12; ++step) {
    const Decision now = decide(both, inputs, kUtc);
    // This must be an ASSERT, because next_change is dereferenced below.
    ASSERT_TRUE(now.next_change) << step;
    Inputs before = inputs;
    // Asking one second before and then exactly at the promised moment pins the change to that
    // second. Only the on state is compared, so the reason may differ.
    before.now = *now.next_change - seconds(1);
    EXPECT_EQ(decide(both, before, kUtc).on, now.on) << step;
    inputs.now = *now.next_change;
    EXPECT_NE(decide(both, inputs, kUtc).on, now.on) << step;
    // A touch at every wake, as a person at the panel would.
    if (!decide(both, inputs, kUtc).on) inputs.last_input = inputs.now + minutes(30);
  }
}

}  // namespace
}  // namespace nimbra::screen_power
