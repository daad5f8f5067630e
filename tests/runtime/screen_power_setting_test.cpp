// The panel's sleep settings among the others: read from the env file and the environment,
// and a bad value is the configuration error the boot screen shows, in words.
#include <gtest/gtest.h>

#include <string>

#include "runtime/config.h"
#include "support/env_sandbox.h"

namespace nimbra::runtime {
namespace {

// Fixture that keeps the machine's own settings out of the result. SetUp clears the keys and
// points the env file into a temporary directory; outcome() then writes that file, loads the whole
// configuration and flattens success or refusal into one string, so both compare through the same
// EXPECT_EQ.
class ScreenPowerConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    // The environment wins over the file, so a key left set outside the test would hide the value
    // a case writes.
    for (const auto key : {kWebAppUrlKey, kAllowInsecureHttpKey, kTouchRequiredKey,
                           std::string_view("NIMBRA_DEVICE_CONSOLE_RENDERING"), kKeyboardKey,
                           kScreenOffHoursKey, kScreenIdleMinutesKey}) {
      env_.unset(std::string(key));
    }
    env_.set(std::string(kEnvFileKey), (dir_.path() / "device-console.env").string());
  }

  std::string outcome(const std::string& lines) const {
    // The URL line comes first because the configuration is refused without it, which would mask
    // the setting under test.
    dir_.write("device-console.env", "NIMBRA_WEB_APP_URL=https://h5.example/\n" + lines);
    const ConfigOutcome loaded = load_device_console_config();
    if (const auto* error = std::get_if<ConfigError>(&loaded)) return "error: " + error->message;
    const auto& settings = std::get<DeviceConsoleConfig>(loaded).screenPower;
    // No windows leave the brackets empty, and idle 0 stands for never.
    return "off hours [" + screen_power::describe(settings.off_hours) + "], idle " +
           std::to_string(settings.idle_minutes);
  }

  test::ScopedEnvironment env_;
  test::TempDirectory dir_;
};

TEST_F(ScreenPowerConfigTest, ReadLikeTheOtherSettingsAndRefusedInWords) {
  struct Case {
    const char* name;
    std::string lines;
    std::string expected;
  };
  // The upper bound is one week, 7 * 24 * 60 = 10080 minutes, so the row with 10081 is one too
  // many.
  const std::string idle_words =
      "error: NIMBRA_DEVICE_CONSOLE_SCREEN_IDLE_MINUTES must be a whole number of minutes from 0 "
      "(never) to 10080";
  // An empty value means different things for the two keys: no windows for the off hours, an error
  // for the idle minutes. One bad window refuses the whole list, and the message quotes only that
  // window.
  const Case cases[] = {
      {"absent: never", "", "off hours [], idle 0"},
      {"both",
       "NIMBRA_DEVICE_CONSOLE_SCREEN_OFF_HOURS=Mon-Fri 22:00-07:00, Sat-Sun 00:00-24:00\n"
       "NIMBRA_DEVICE_CONSOLE_SCREEN_IDLE_MINUTES=15\n",
       "off hours [Mon-Fri 22:00-07:00, Sat-Sun 00:00-24:00], idle 15"},
      {"quoted, with Unicode white space around",
       "NIMBRA_DEVICE_CONSOLE_SCREEN_OFF_HOURS=\"\xe3\x80\x80"
       "22:00-07:00\xc2\xa0\"\n",
       "off hours [22:00-07:00], idle 0"},
      {"empty off hours: none", "NIMBRA_DEVICE_CONSOLE_SCREEN_OFF_HOURS=\n",
       "off hours [], idle 0"},
      {"a bad window", "NIMBRA_DEVICE_CONSOLE_SCREEN_OFF_HOURS=22:00-07:00, 25:00-07:00\n",
       "error: NIMBRA_DEVICE_CONSOLE_SCREEN_OFF_HOURS: \"25:00-07:00\" is not a time window: "
       "write it as 22:00-07:00, from 00:00 up to 24:00"},
      {"days alone", "NIMBRA_DEVICE_CONSOLE_SCREEN_OFF_HOURS=Sat-Sun\n",
       "error: NIMBRA_DEVICE_CONSOLE_SCREEN_OFF_HOURS: \"Sat-Sun\" is not followed by a time "
       "window (Mon-Fri 22:00-07:00)"},
      {"empty idle", "NIMBRA_DEVICE_CONSOLE_SCREEN_IDLE_MINUTES=\n", idle_words},
      {"idle with a unit", "NIMBRA_DEVICE_CONSOLE_SCREEN_IDLE_MINUTES=10min\n", idle_words},
      {"idle past a week", "NIMBRA_DEVICE_CONSOLE_SCREEN_IDLE_MINUTES=10081\n", idle_words},
      {"idle negative", "NIMBRA_DEVICE_CONSOLE_SCREEN_IDLE_MINUTES=-5\n", idle_words},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.lines), c.expected);
  }
}

TEST_F(ScreenPowerConfigTest, TheEnvironmentWins) {
  env_.set(std::string(kScreenIdleMinutesKey), "5");
  EXPECT_EQ(outcome("NIMBRA_DEVICE_CONSOLE_SCREEN_IDLE_MINUTES=30\n"), "off hours [], idle 5");
  env_.set(std::string(kScreenOffHoursKey), "Sun 10:00-11:00");
  // The idle value is still 5 although this file has no idle line, because the variable set above
  // stays in the environment.
  EXPECT_EQ(outcome("NIMBRA_DEVICE_CONSOLE_SCREEN_OFF_HOURS=22:00-07:00\n"),
            "off hours [Sun 10:00-11:00], idle 5");
}

}  // namespace
}  // namespace nimbra::runtime
