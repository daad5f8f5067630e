// The on-screen keyboard's setting: its two words, what an operator may mistype instead, and
// its place among the other settings.
#include <gtest/gtest.h>

#include <string>

#include "runtime/config.h"
#include "support/env_sandbox.h"

namespace nimbra::runtime {
namespace {

const std::string kKeyboard(kKeyboardKey);
const std::string kWordsError(kKeyboard + " must be on or off");

std::string describe(const std::variant<bool, ConfigError>& parsed) {
  if (const auto* error = std::get_if<ConfigError>(&parsed)) return "error: " + error->message;
  return std::get<bool>(parsed) ? "on" : "off";
}

TEST(KeyboardSetting, WordsAndWhatIsRefused) {
  struct Case {
    std::string value;
    std::string expected;
  };
  const Case cases[] = {
      {"on", "on"},
      {"off", "off"},
      {"  OFF\t", "off"},
      {"On", "on"},
      {"\xe3\x80\x80"
       "off\xc2\xa0",
       "off"},  // Unicode white space, as for every setting
      // Near misses: refused, not guessed at.
      {"", "error: " + kWordsError},
      {" ", "error: " + kWordsError},
      {"true", "error: " + kWordsError},
      {"0", "error: " + kWordsError},
      {"no", "error: " + kWordsError},
      {"of", "error: " + kWordsError},
      {"on off", "error: " + kWordsError},
      {"'off'", "error: " + kWordsError},
      {"off # no keyboard", "error: " + kWordsError},
      {std::string("off\0x", 5), "error: " + kWordsError},
      {std::string("on\0", 3), "error: " + kWordsError},
      {"\xff"
       "on",
       "error: " + kWordsError},
      {"O\xcc\x88n", "error: " + kWordsError},  // a combining mark is not the word
      {std::string(100000, 'o'), "error: " + kWordsError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value.substr(0, 40)));
    EXPECT_EQ(describe(parse_keyboard_setting(c.value)), c.expected);
  }
}

class KeyboardConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const auto key : {kWebAppUrlKey, kAllowInsecureHttpKey, kTouchRequiredKey,
                           std::string_view("NIMBRA_DEVICE_CONSOLE_RENDERING"), kKeyboardKey}) {
      env_.unset(std::string(key));
    }
    env_.set(std::string(kEnvFileKey), (dir_.path() / "device-console.env").string());
  }
  void write_env_file(std::string_view text) const { dir_.write("device-console.env", text); }

  std::string outcome() const {
    const ConfigOutcome loaded = load_device_console_config();
    if (const auto* error = std::get_if<ConfigError>(&loaded)) return "error: " + error->message;
    return std::get<DeviceConsoleConfig>(loaded).keyboard ? "keyboard on" : "keyboard off";
  }

  test::ScopedEnvironment env_;
  test::TempDirectory dir_;
};

TEST_F(KeyboardConfigTest, OnByDefaultAndABadWordIsTheConfigurationError) {
  struct Case {
    const char* name;
    std::string env_file;
    std::string expected;
  };
  const Case cases[] = {
      {"absent", "NIMBRA_WEB_APP_URL=https://h5.example/\n", "keyboard on"},
      {"off", "NIMBRA_WEB_APP_URL=https://h5.example/\nNIMBRA_DEVICE_CONSOLE_KEYBOARD=off\n",
       "keyboard off"},
      {"quoted on", "NIMBRA_WEB_APP_URL=https://h5.example/\nNIMBRA_DEVICE_CONSOLE_KEYBOARD='on'\n",
       "keyboard on"},
      {"empty value", "NIMBRA_WEB_APP_URL=https://h5.example/\nNIMBRA_DEVICE_CONSOLE_KEYBOARD=\n",
       "error: " + kWordsError},
      {"a boolean word",
       "NIMBRA_WEB_APP_URL=https://h5.example/\nNIMBRA_DEVICE_CONSOLE_KEYBOARD=false\n",
       "error: " + kWordsError},
      // Looked at before the URL is validated, after the booleans and the drawing mode.
      {"before the URL",
       "NIMBRA_WEB_APP_URL=ftp://h5.example/\nNIMBRA_DEVICE_CONSOLE_KEYBOARD=maybe\n",
       "error: " + kWordsError},
      {"after the drawing mode",
       "NIMBRA_WEB_APP_URL=https://h5.example/\nNIMBRA_DEVICE_CONSOLE_RENDERING=fast\n"
       "NIMBRA_DEVICE_CONSOLE_KEYBOARD=maybe\n",
       "error: NIMBRA_DEVICE_CONSOLE_RENDERING must be auto, compositing, cpu-compositing or "
       "no-compositing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_env_file(c.env_file);
    EXPECT_EQ(outcome(), c.expected);
  }
}

TEST_F(KeyboardConfigTest, TheEnvironmentWinsAndAnUnreadableFileLeavesItOn) {
  write_env_file("NIMBRA_WEB_APP_URL=https://h5.example/\nNIMBRA_DEVICE_CONSOLE_KEYBOARD=off\n");
  env_.set(kKeyboard, "ON");
  EXPECT_EQ(outcome(), "keyboard on");
  env_.set(kKeyboard, "\t");  // blank counts as not set
  EXPECT_EQ(outcome(), "keyboard off");

  env_.set(std::string(kEnvFileKey), dir_.path().string());  // a directory
  env_.unset(kKeyboard);
  env_.set(std::string(kWebAppUrlKey), "https://h5.example/");
  env_.set(std::string(kAllowInsecureHttpKey), "off");
  env_.set(std::string(kTouchRequiredKey), "off");
  EXPECT_EQ(outcome(), "keyboard on");
}

}  // namespace
}  // namespace nimbra::runtime
