// `nimbra-device-console --check-settings FILE`, the program itself: the file judged as the
// console's start-up and the X11 session's turn would judge it, one line and 0 or 1, without
// a display or the network, whatever the file holds and whatever the checking shell's own
// environment says.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/console_without_display.h"
#include "support/env_sandbox.h"

namespace nimbra {
namespace {

// Reading a file takes milliseconds; this only catches a hang.
constexpr auto kExitLimit = std::chrono::seconds(30);

using Answer = testing::ConsoleAnswer;

Answer check(const std::vector<std::string>& arguments, const testing::Environment& extra = {}) {
  return testing::run_console_without_display(arguments, extra, kExitLimit);
}

testing::ProcessExit status(int code) {
  return {true, code};
}

struct Case {
  const char* name;
  std::string file;
  std::string report;  // after "settings: "
};

// A table of files, good and hostile: each gives the console's own text (as its boot screen
// would show it) and 1, or "ok" and 0.
TEST(CheckSettings, JudgesTheFileAsStartUpDoes) {
  const test::TempDirectory dir;
  const std::string ca_file = dir.write("not-a-certificate.pem", "hello\n").string();
  const std::vector<Case> cases = {
      {"https", "NIMBRA_WEB_APP_URL=https://h5.example.com/station\n", "ok"},
      {"every setting, CRLF, quotes and a comment",
       "# station\r\nNIMBRA_WEB_APP_URL=\"https://h5.example.com/\"\r\n"
       "NIMBRA_DEVICE_CONSOLE_TOUCH_REQUIRED=yes\r\nNIMBRA_DEVICE_CONSOLE_KEYBOARD=OFF\r\n"
       "NIMBRA_DEVICE_CONSOLE_RENDERING=cpu-compositing\r\nNIMBRA_DEVICE_CONSOLE_ROTATION= right "
       "\r\n",
       "ok"},
      {"local http with the opt-in",
       "NIMBRA_WEB_APP_URL=http://192.168.1.20/\nNIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP=true\n",
       "ok"},
      {"plain http", "NIMBRA_WEB_APP_URL=http://h5.example.com/\n", "remote H5 URL must use HTTPS"},
      {"public http even with the opt-in",
       "NIMBRA_WEB_APP_URL=http://h5.example.com/\nNIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP=1\n",
       "remote H5 URL must use HTTPS"},
      {"no URL", "NIMBRA_DEVICE_CONSOLE_KEYBOARD=on\n", "NIMBRA_WEB_APP_URL is not configured"},
      {"an empty file", "", "NIMBRA_WEB_APP_URL is not configured"},
      {"a bad boolean",
       "NIMBRA_WEB_APP_URL=https://h5.example.com/\nNIMBRA_DEVICE_CONSOLE_TOUCH_REQUIRED=maybe\n",
       "NIMBRA_DEVICE_CONSOLE_TOUCH_REQUIRED must be true or false"},
      {"a bad drawing mode",
       "NIMBRA_WEB_APP_URL=https://h5.example.com/\nNIMBRA_DEVICE_CONSOLE_RENDERING=fast\n", ""},
      {"a bad turn",
       "NIMBRA_WEB_APP_URL=https://h5.example.com/\nNIMBRA_DEVICE_CONSOLE_ROTATION=sideways\n",
       "NIMBRA_DEVICE_CONSOLE_ROTATION must be normal, right, inverted or left, not \"sideways\""},
      {"an unusable CA file",
       "NIMBRA_WEB_APP_URL=https://h5.example.com/\nNIMBRA_DEVICE_CONSOLE_WEB_APP_CA_FILE=" +
           ca_file + "\n",
       ""},
      {"a control character in the URL's host", "NIMBRA_WEB_APP_URL=https://h5.exa\x1bmple.com/\n",
       ""},
      {"control characters in a turn, echoed in the message",
       "NIMBRA_WEB_APP_URL=https://h5.example.com/\nNIMBRA_DEVICE_CONSOLE_ROTATION=\x1b[2J\x07\n",
       "not \"?[2J?\""},
      {"a megabyte and more",
       "NIMBRA_WEB_APP_URL=https://h5.example.com/\n# " + std::string(2 << 20, 'x') + "\n", ""},
      {"bytes that are not UTF-8", "NIMBRA_WEB_APP_URL=https://h5.\xff\xfe.com/\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer =
        check({"--check-settings", dir.write("device-console.env", c.file).string()});
    ASSERT_TRUE(answer.exit.has_value()) << "the check hung";
    const bool ok = std::string_view(c.report) == "ok";
    EXPECT_EQ(*answer.exit, status(ok ? 0 : 1)) << answer.out << answer.err;
    ASSERT_TRUE(answer.out.starts_with("settings: ")) << answer.out;
    ASSERT_TRUE(answer.out.ends_with("\n")) << answer.out;
    // One line, nothing a terminal would take as a command.
    const std::string line = answer.out.substr(0, answer.out.size() - 1);
    EXPECT_EQ(line.find('\n'), std::string::npos) << answer.out;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << answer.out;
    if (!c.report.empty()) {
      EXPECT_NE(line.find(c.report), std::string::npos) << answer.out;
    } else {
      EXPECT_NE(line, "settings: ok");
    }
  }
}

// The file alone is judged: a good URL in the checking shell's environment (which the console
// would let win over its file) hides no fault of the file, and a bad one spoils no good file.
TEST(CheckSettings, TheCheckingShellsOwnSettingsDoNotCount) {
  const test::TempDirectory dir;
  const auto bad = dir.write("bad.env", "NIMBRA_WEB_APP_URL=http://h5.example.com/\n").string();
  const auto good = dir.write("good.env", "NIMBRA_WEB_APP_URL=https://h5.example.com/\n").string();
  const Answer hidden =
      check({"--check-settings", bad}, {{"NIMBRA_WEB_APP_URL", "https://h5.example.com/"},
                                        {"NIMBRA_DEVICE_CONSOLE_ENV_FILE", good}});
  EXPECT_EQ(hidden.out, "settings: remote H5 URL must use HTTPS\n");
  EXPECT_EQ(hidden.exit, status(1));
  const Answer spoiled =
      check({"--check-settings", good},
            {{"NIMBRA_WEB_APP_URL", "not a url"}, {"NIMBRA_DEVICE_CONSOLE_ROTATION", "sideways"}});
  EXPECT_EQ(spoiled.out, "settings: ok\n");
  EXPECT_EQ(spoiled.exit, status(0));
}

// A file that cannot be read says so, as the console's boot screen would; a missing one too,
// though the console reads a missing file as an empty one, since a check of a file that is
// not there is a mistake of the caller's.
TEST(CheckSettings, AFileThatCannotBeReadIsAnError) {
  const test::TempDirectory dir;
  const Answer missing = check({"--check-settings", (dir.path() / "absent.env").string()});
  EXPECT_EQ(missing.exit, status(1));
  EXPECT_NE(missing.out.find("No such file or directory"), std::string::npos) << missing.out;
  const Answer folder = check({"--check-settings", dir.path().string()});
  EXPECT_EQ(folder.exit, status(1));
  EXPECT_NE(folder.out.find("could not read"), std::string::npos) << folder.out;
  // Without its file the argument is not the check: nothing to judge is not a pass.
  const Answer hostile = check({"--check-settings", std::string(5000, 'a') + "\x01"});
  EXPECT_EQ(hostile.exit, status(1));
}

}  // namespace
}  // namespace nimbra
