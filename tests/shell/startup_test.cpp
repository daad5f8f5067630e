// How the start-up ends when it cannot go on, and that the program ignores its arguments:
// each case runs the real start-up (or the real program) in a child process and looks at
// the exit status and the one line on standard error.
#include "lib/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture_app.h"
#include "support/child_process.h"
#include "support/env_sandbox.h"
#include "support/x_session.h"

namespace nimbra {
namespace {

using Definition = tl::expected<shell::AppDefinition, std::string>;

constexpr auto kExitLimit = std::chrono::seconds(60);

void quiet_settings(test::ScopedEnvironment& env, const test::TempDirectory& dir) {
  env.unset("NIMBRA_WEB_APP_URL");
  env.set("NIMBRA_DEVICE_CONSOLE_ENV_FILE", dir.write("device-console.env", "").string());
}

struct FatalCase {
  const char* name;
  bool needs_display;
  std::function<Definition()> definition;
  const char* line;  // the whole of standard error
};

TEST(Startup, FatalFailuresEndWith101AndOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const bool have_display = testing::ensure_display().display.has_value();
  const std::string icon(100, '\x7f');
  const FatalCase cases[] = {
      {"no window definition", true,
       [] {
         auto definition = testing::fixture_definition();
         if (definition) definition->windows.clear();
         return definition;
       },
       "Failed to setup app: error encountered during setup hook: main kiosk config is missing\n"},
      {"the definition cannot be built", false,
       []() -> Definition { return tl::unexpected(std::string("version \"x\" is malformed")); },
       "failed to build the application definition: version \"x\" is malformed\n"},
      {"a window icon of the wrong size", true,
       [] {
         static const std::uint8_t pixels[100] = {};
         auto definition = testing::fixture_definition();
         if (definition) definition->window_icon_rgba = pixels;
         return definition;
       },
       "error while running scanner desktop: the window icon must be 32 x 32 RGBA pixels "
       "(4096 bytes), not 100\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    if (row.needs_display && !have_display) {
      std::cout << "[ SKIPPED row ] " << row.name << ": no display\n";
      continue;
    }
    test::TempDirectory dir;
    test::ScopedEnvironment env;
    quiet_settings(env, dir);
    lib::RunOptions options;
    options.application_definition = row.definition;
    EXPECT_EXIT(std::exit(lib::run(options)), ::testing::ExitedWithCode(101),
                ::testing::Eq(std::string(row.line)))
        << row.name;
  }
}

const std::string kProgram = std::string(NIMBRA_BINARY_DIR) + "/nimbra-device-console";

// Started without a display, with or without arguments (which GTK must not see either: no
// --display, no --help): one line naming what was tried, and 101, before any window.
TEST(Startup, WithoutADisplayArgumentsOrNot) {
  test::TempDirectory dir;
  // No Wayland socket can be found in an empty runtime folder.
  const std::string runtime = dir.path().string();
  const std::vector<std::vector<std::string>> argument_sets = {
      {},
      {"--help"},
      {"--version", "--display=:0", "--gtk-debug=all", "https://example.com/"},
      {std::string(64 * 1024, 'a'), "\xff\xfe", "-"},
  };
  struct Session {
    const char* name;
    std::optional<std::string> backend;
    std::optional<std::string> wayland;
    std::optional<std::string> x11;
    const char* line;
  };
  const Session sessions[] = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt,
       "failed to initialise GTK: cannot open Wayland display wayland-0 (WAYLAND_DISPLAY is not "
       "set) or X11 display (DISPLAY is not set)\n"},
      {"Wayland asked for, no compositor", "wayland", std::nullopt, std::nullopt,
       "failed to initialise GTK: cannot open Wayland display wayland-0 (WAYLAND_DISPLAY is not "
       "set); GDK_BACKEND=wayland\n"},
      {"Wayland display named, gone", "wayland", "wayland-gone", ":1",
       "failed to initialise GTK: cannot open Wayland display wayland-gone; "
       "GDK_BACKEND=wayland\n"},
      {"X11 asked for, no DISPLAY", "x11", "wayland-gone", std::nullopt,
       "failed to initialise GTK: cannot open X11 display (DISPLAY is not set); "
       "GDK_BACKEND=x11\n"},
      {"both, neither there", "x11,wayland", "wayland-gone", ":4242",
       "failed to initialise GTK: cannot open X11 display :4242 or Wayland display "
       "wayland-gone; GDK_BACKEND=x11,wayland\n"},
      // A Wayland session without a GPU (GL forced into software below, an Xwayland on the
      // PATH) and no GDK_BACKEND: the compositor's X display first, as the console draws
      // through Xwayland there.
      {"Wayland session without a GPU, neither there", std::nullopt, "wayland-gone", ":4242",
       "failed to initialise GTK: cannot open X11 display :4242 or Wayland display "
       "wayland-gone\n"},
  };
  // Only looked for, never started: the X display is gone before any X client.
  const std::filesystem::path xwayland_folder = dir.path() / "bin";
  std::filesystem::create_directories(xwayland_folder);
  std::ofstream{xwayland_folder / "Xwayland"} << "#!/bin/sh\nexit 1\n";
  std::filesystem::permissions(xwayland_folder / "Xwayland", std::filesystem::perms::owner_all);
  const char* inherited = std::getenv("PATH");
  const std::string path = inherited != nullptr ? inherited : "/usr/bin:/bin";
  for (const Session& session : sessions) {
    const std::map<std::string, std::optional<std::string>> env{
        {"DISPLAY", session.x11},
        {"WAYLAND_DISPLAY", session.wayland},
        {"GDK_BACKEND", session.backend},
        {"LIBGL_ALWAYS_SOFTWARE", "1"},
        {"PATH", xwayland_folder.string() + ":" + path},
        {"XDG_RUNTIME_DIR", runtime},
        {"NIMBRA_WEB_APP_URL", std::nullopt},
        {"NIMBRA_DEVICE_CONSOLE_ENV_FILE", dir.write("device-console.env", "").string()}};
    for (const auto& arguments : argument_sets) {
      std::vector<std::string> argv{kProgram};
      argv.insert(argv.end(), arguments.begin(), arguments.end());
      const std::string name =
          std::string{session.name} + ", " +
          (arguments.empty() ? "no arguments" : arguments.front().substr(0, 20));
      testing::ChildProcess program(argv, {.environment = env});
      const auto exit = program.wait(kExitLimit);
      ASSERT_TRUE(exit) << name << ": still running";
      EXPECT_TRUE(exit->exited && exit->status == 101) << name << ": status " << exit->status;
      EXPECT_EQ(program.standard_error(), session.line) << name;
      EXPECT_EQ(program.standard_output(), "") << name;
    }
  }
}

// With a display and arguments the program would reject if it read them, the kiosk window
// still comes up; closing it ends the program with 0.
TEST(Startup, ArgumentsHaveNoEffectAndClosingTheWindowEndsWith0) {
  const auto& display = testing::ensure_display();
  if (!display.display) GTEST_SKIP() << display.problem;
  test::TempDirectory dir;
  const std::map<std::string, std::optional<std::string>> env{
      {"NIMBRA_WEB_APP_URL", std::nullopt},
      {"NIMBRA_DEVICE_CONSOLE_ENV_FILE", dir.write("device-console.env", "").string()}};
  testing::ChildProcess program({kProgram, "--help", "--display=:4242", "--bogus"},
                                {.environment = env});

  const auto window_shown = [&] {
    return testing::run_quietly(
        {"xdotool", "search", "--onlyvisible", "--name", "^Nimbra Device Console$"});
  };
  const auto deadline = std::chrono::steady_clock::now() + kExitLimit;
  while (!window_shown() && program.running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(program.running()) << program.standard_error();
  ASSERT_TRUE(window_shown());
  static_cast<void>(
      testing::run_quietly({"import", "-window", "root",
                            std::string(NIMBRA_SOURCE_DIR) + "/artifacts/shell/program_window.png"},
                           std::chrono::seconds(20)));

  ASSERT_TRUE(testing::run_quietly({"wmctrl", "-c", "Nimbra Device Console"}));
  const auto exit = program.wait(kExitLimit);
  ASSERT_TRUE(exit) << "still running after its window was closed";
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->status, 0) << program.standard_error();
  EXPECT_EQ(program.standard_output(), "");
}

}  // namespace
}  // namespace nimbra
