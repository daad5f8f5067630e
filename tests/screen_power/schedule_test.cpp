// The off hours: what a site manager may write and what is refused with words saying why, and
// where moments fall in the windows by the station's wall clock, daylight-saving days included.
#include "screen_power/schedule.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <string>

namespace nimbra::screen_power {
namespace {

using namespace std::chrono;

Seconds utc(int y, unsigned m, unsigned d, int h, int min, int s = 0) {
  return Seconds{sys_days{year{y} / month{m} / day{d}}} + hours(h) + minutes(min) + seconds(s);
}

const UtcOffset kUtc = [](Seconds) { return seconds(0); };

TEST(OffHours, WhatIsTakenAndHowItReadsBack) {
  struct Case {
    std::string text;
    std::string read_back;
  };
  const Case cases[] = {
      {"", ""},
      {"  ", ""},
      {"22:00-07:00", "22:00-07:00"},
      {"7:05-8:00", "07:05-08:00"},
      {"00:00-24:00", "00:00-24:00"},
      {"22:00-24:00", "22:00-24:00"},
      {"22:00-07:00,12:00-13:00", "22:00-07:00, 12:00-13:00"},
      {"22:00-07:00 12:00-13:00", "22:00-07:00, 12:00-13:00"},
      {" , 22:00-07:00 ,, ", "22:00-07:00"},
      {"Mon-Fri 22:00-07:00, Sat-Sun 00:00-24:00", "Mon-Fri 22:00-07:00, Sat-Sun 00:00-24:00"},
      {"sat-SUN 00:00-24:00", "Sat-Sun 00:00-24:00"},
      {"Fri-Mon 20:00-06:00", "Mon Fri-Sun 20:00-06:00"},  // over the week's end
      {"Mon Wed 09:00-10:00", "Mon Wed 09:00-10:00"},
      {"Sun 10:00-11:00", "Sun 10:00-11:00"},
      {"Mon-Sun 01:00-02:00", "01:00-02:00"},
      // Overlapping windows are taken as they are: their union is off.
      {"20:00-23:00 21:00-22:00", "20:00-23:00, 21:00-22:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_off_hours(c.text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(describe(*parsed), c.read_back);
    const auto again = parse_off_hours(describe(*parsed));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *parsed);
  }
}

TEST(OffHours, BadWindowsAreRefusedSayingWhy) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string not_window =
      "\" is not a time window: write it as 22:00-07:00, from 00:00 up to 24:00";
  const std::string neither = "\" is neither a time window (22:00-07:00) nor days (Mon, Mon-Fri)";
  const std::string charset =
      "only day names (Mon-Fri), times (22:00-07:00), commas and spaces may be used";
  const Case cases[] = {
      {"25:00-07:00", "\"25:00-07:00" + not_window},
      {"22:60-07:00", "\"22:60-07:00" + not_window},
      {"24:00-07:00", "\"24:00-07:00" + not_window},
      {"22:00-24:01", "\"22:00-24:01" + not_window},
      {"22-07", "\"22-07" + not_window},
      {"22:00", "\"22:00" + not_window},
      {"22:00-", "\"22:00-" + not_window},
      {"22:00-07:00-08:00", "\"22:00-07:00-08:00" + not_window},
      {"123:00-07:00", "\"123:00-07:00" + not_window},
      {"2200-0700", "\"2200-0700" + not_window},
      {"-22:00-07:00", "\"-22:00-07:00" + neither},
      {"08:00-08:00", "\"08:00-08:00\" starts where it ends: a whole day is 00:00-24:00"},
      {"00:00-00:00", "\"00:00-00:00\" starts where it ends: a whole day is 00:00-24:00"},
      {"Mon-Fri", "\"Mon-Fri\" is not followed by a time window (Mon-Fri 22:00-07:00)"},
      {"22:00-07:00 Sat", "\"Sat\" is not followed by a time window (Mon-Fri 22:00-07:00)"},
      {"Monday 22:00-07:00", "\"Monday" + neither},
      {"Mon-Fre 22:00-07:00", "\"Mon-Fre" + neither},
      {"Mon- 22:00-07:00", "\"Mon-" + neither},
      {"22:00–07:00", charset},  // an en dash
      {"22:00-07:00; 12:00-13:00", charset},
      {"\"22:00-07:00\"", charset},
      {std::string("22:00-07:00\0x", 13), charset},
      {"\x1b[2J", charset},
      {"22:00-07:00\xff", charset},
      {std::string(30, '1'),
       "\"" + std::string(24, '1') + "...\" is neither a time window nor days"},
      {std::string(100000, 'M'),
       "\"" + std::string(24, 'M') + "...\" is neither a time window nor days"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text.substr(0, 40)));
    const auto parsed = parse_off_hours(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.message);
  }
  std::string many;
  for (int i = 0; i < 33; ++i) many += "01:00-02:00 ";
  const auto parsed = parse_off_hours(many);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), "more than 32 windows");
}

TEST(IdleMinutes, WholeMinutesWithinAWeek) {
  EXPECT_EQ(parse_idle_minutes("0"), 0U);
  EXPECT_EQ(parse_idle_minutes("15"), 15U);
  EXPECT_EQ(parse_idle_minutes("10080"), 10080U);
  for (const std::string bad :
       {"", "-1", "1.5", "10081", "99999999999999999999", "15m", " 15", "0x10", "１５"}) {
    SCOPED_TRACE(bad);
    const auto parsed = parse_idle_minutes(bad);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "must be a whole number of minutes from 0 (never) to 10080");
  }
}

// Thursday 17 December 2026 ... : the days the windows name.
TEST(OffHours, WindowsByDayAndAcrossMidnight) {
  const auto schedule = parse_off_hours("Mon-Fri 22:00-07:00, Sat-Sun 00:00-24:00, 12:00-12:30");
  ASSERT_TRUE(schedule);
  struct Case {
    Seconds at;
    bool off;
  };
  const Case cases[] = {
      {utc(2026, 12, 17, 21, 59, 59), false},  // Thursday evening
      {utc(2026, 12, 17, 22, 0), true},
      {utc(2026, 12, 18, 6, 59, 59), true},  // Friday morning, from Thursday's window
      {utc(2026, 12, 18, 7, 0), false},
      {utc(2026, 12, 18, 12, 15), true},  // every day's lunch window
      {utc(2026, 12, 18, 12, 30), false},
      {utc(2026, 12, 18, 23, 0), true},   // Friday night
      {utc(2026, 12, 19, 7, 30), true},   // Saturday all day
      {utc(2026, 12, 20, 23, 59), true},  // Sunday all day
      {utc(2026, 12, 21, 0, 0), false},   // Monday: Sunday's window is not across midnight
      {utc(2026, 12, 21, 6, 0), false},
      {utc(2026, 12, 21, 22, 0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.at.time_since_epoch().count()));
    EXPECT_EQ(in_off_window(*schedule, c.at, kUtc), c.off);
  }
  // Friday 07:00 ends the night; the lunch window is next; Friday 22:00 runs into the weekend
  // and on to Monday 00:00.
  EXPECT_EQ(next_schedule_change(*schedule, utc(2026, 12, 18, 3, 0), kUtc),
            utc(2026, 12, 18, 7, 0));
  EXPECT_EQ(next_schedule_change(*schedule, utc(2026, 12, 18, 7, 0), kUtc),
            utc(2026, 12, 18, 12, 0));
  EXPECT_EQ(next_schedule_change(*schedule, utc(2026, 12, 18, 22, 0), kUtc),
            utc(2026, 12, 21, 0, 0));
  EXPECT_EQ(next_schedule_change(Schedule{}, utc(2026, 12, 18, 22, 0), kUtc), std::nullopt);
  const auto always = parse_off_hours("00:00-24:00");
  ASSERT_TRUE(always);
  EXPECT_EQ(next_schedule_change(*always, utc(2026, 12, 18, 22, 0), kUtc), std::nullopt);
}

TEST(OffHours, OverlappingWindowsAreTheirUnion) {
  const auto schedule = parse_off_hours("20:00-23:00 21:00-22:00 22:30-01:00");
  ASSERT_TRUE(schedule);
  EXPECT_EQ(next_schedule_change(*schedule, utc(2026, 12, 17, 12, 0), kUtc),
            utc(2026, 12, 17, 20, 0));
  EXPECT_EQ(next_schedule_change(*schedule, utc(2026, 12, 17, 20, 0), kUtc),
            utc(2026, 12, 18, 1, 0));
}

// The station's zone as the C library reads TZ, for one test.
class BerlinTime : public testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    if (old != nullptr) saved_ = old;
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_;
  const UtcOffset offset_ = system_utc_offset();
};

// 29 March 2026: at 01:00 UTC the clocks go from 02:00 to 03:00.
TEST_F(BerlinTime, SpringForward) {
  ASSERT_EQ(offset_(utc(2026, 3, 29, 0, 59)), hours(1)) << "no zone data for Europe/Berlin";
  ASSERT_EQ(offset_(utc(2026, 3, 29, 1, 0)), hours(2));

  // The night is an hour shorter: 22:00 CET to 07:00 CEST.
  const auto night = parse_off_hours("22:00-07:00");
  ASSERT_TRUE(night);
  EXPECT_EQ(next_schedule_change(*night, utc(2026, 3, 28, 12, 0), offset_),
            utc(2026, 3, 28, 21, 0));
  EXPECT_EQ(next_schedule_change(*night, utc(2026, 3, 28, 21, 0), offset_), utc(2026, 3, 29, 5, 0));
  EXPECT_TRUE(in_off_window(*night, utc(2026, 3, 29, 4, 59, 59), offset_));
  EXPECT_FALSE(in_off_window(*night, utc(2026, 3, 29, 5, 0), offset_));

  // A window that starts in the hour the clock skips starts when the clock jumps.
  const auto skipped = parse_off_hours("02:30-04:00");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(next_schedule_change(*skipped, utc(2026, 3, 28, 23, 0), offset_),
            utc(2026, 3, 29, 1, 0));
  EXPECT_EQ(next_schedule_change(*skipped, utc(2026, 3, 29, 1, 0), offset_),
            utc(2026, 3, 29, 2, 0));
  // And one that lies wholly in it does not happen that night.
  const auto lost = parse_off_hours("02:10-02:40");
  ASSERT_TRUE(lost);
  EXPECT_EQ(next_schedule_change(*lost, utc(2026, 3, 28, 23, 0), offset_), utc(2026, 3, 30, 0, 10));
}

// 25 October 2026: at 01:00 UTC the clocks go from 03:00 back to 02:00.
TEST_F(BerlinTime, FallBack) {
  ASSERT_EQ(offset_(utc(2026, 10, 25, 0, 59)), hours(2)) << "no zone data for Europe/Berlin";
  ASSERT_EQ(offset_(utc(2026, 10, 25, 1, 0)), hours(1));

  // The night is an hour longer: 22:00 CEST to 07:00 CET.
  const auto night = parse_off_hours("Sat 22:00-07:00");
  ASSERT_TRUE(night);
  EXPECT_EQ(next_schedule_change(*night, utc(2026, 10, 24, 12, 0), offset_),
            utc(2026, 10, 24, 20, 0));
  EXPECT_EQ(next_schedule_change(*night, utc(2026, 10, 24, 20, 0), offset_),
            utc(2026, 10, 25, 6, 0));

  // The wall clock decides: a window in the hour that comes twice is off twice.
  const auto twice = parse_off_hours("02:00-02:30");
  ASSERT_TRUE(twice);
  Seconds at = utc(2026, 10, 24, 23, 0);
  std::vector<Seconds> changes;
  for (int i = 0; i < 4; ++i) {
    const auto next = next_schedule_change(*twice, at, offset_);
    ASSERT_TRUE(next);
    changes.push_back(at = *next);
  }
  EXPECT_EQ(changes, (std::vector<Seconds>{utc(2026, 10, 25, 0, 0), utc(2026, 10, 25, 0, 30),
                                           utc(2026, 10, 25, 1, 0), utc(2026, 10, 25, 1, 30)}));

  // A window that ends in the hour that comes again ends at its first end, then at the
  // clock's jump back lies in the window again until its second end.
  const auto across = parse_off_hours("01:00-02:30");
  ASSERT_TRUE(across);
  EXPECT_EQ(next_schedule_change(*across, utc(2026, 10, 24, 23, 30), offset_),
            utc(2026, 10, 25, 0, 30));
}

}  // namespace
}  // namespace nimbra::screen_power
