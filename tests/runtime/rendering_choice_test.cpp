// The drawing mode of each page: the setting's words (and what an operator may mistype),
// its place in the configuration, the cheap look for a GPU, and the choice itself.
#include "runtime/rendering_choice.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/env_sandbox.h"

namespace nimbra::runtime {
namespace {

namespace fs = std::filesystem;

const std::string kRendering(kRenderingKey);
const std::string kWordsError(kRendering +
                              " must be auto, compositing, cpu-compositing or no-compositing");

std::string describe(RenderingSetting setting) {
  switch (setting) {
    case RenderingSetting::automatic:
      return "auto";
    case RenderingSetting::compositing:
      return "compositing";
    case RenderingSetting::cpu_compositing:
      return "cpu-compositing";
    case RenderingSetting::no_compositing:
      return "no-compositing";
  }
  return "?";
}

std::string describe(const std::variant<RenderingSetting, ConfigError>& parsed) {
  if (const auto* error = std::get_if<ConfigError>(&parsed)) return "error: " + error->message;
  return describe(std::get<RenderingSetting>(parsed));
}

TEST(RenderingSetting, WordsAndWhatIsRefused) {
  struct Case {
    std::string value;
    std::string expected;
  };
  const Case cases[] = {
      {"auto", "auto"},
      {"compositing", "compositing"},
      {"cpu-compositing", "cpu-compositing"},
      {"no-compositing", "no-compositing"},
      {"  No-Compositing\t", "no-compositing"},
      {"AUTO", "auto"},
      // Near misses an operator may write: refused, not guessed at.
      {"", "error: " + kWordsError},
      {"   ", "error: " + kWordsError},
      {"cpu_compositing", "error: " + kWordsError},
      {"nocompositing", "error: " + kWordsError},
      {"gpu", "error: " + kWordsError},
      {"true", "error: " + kWordsError},
      {"\"auto\"", "error: " + kWordsError},
      {"auto # the default", "error: " + kWordsError},
      {std::string("auto\0x", 6), "error: " + kWordsError},
      {"\xff\xfe"
       "auto",
       "error: " + kWordsError},
      {"AUTO\xc4\xb0", "error: " + kWordsError},
      {"\xe3\x80\x80"
       "auto\xc2\xa0",
       "auto"},  // Unicode white space, as for the booleans
      {std::string(100000, 'a'), "error: " + kWordsError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value.substr(0, 40)));
    EXPECT_EQ(describe(parse_rendering_setting(c.value)), c.expected);
  }
}

class RenderingConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const auto key :
         {kWebAppUrlKey, kAllowInsecureHttpKey, kTouchRequiredKey, kRenderingKey}) {
      env_.unset(std::string(key));
    }
    env_.set(std::string(kEnvFileKey), (dir_.path() / "device-console.env").string());
  }
  void write_env_file(std::string_view text) const { dir_.write("device-console.env", text); }

  test::ScopedEnvironment env_;
  test::TempDirectory dir_;
};

TEST_F(RenderingConfigTest, AbsentMeansAutomaticAndTheEnvironmentWinsOverTheFile) {
  EXPECT_EQ(describe(configured_rendering_setting()), "auto");
  write_env_file("NIMBRA_DEVICE_CONSOLE_RENDERING = 'cpu-compositing'\n");
  EXPECT_EQ(describe(configured_rendering_setting()), "cpu-compositing");
  env_.set(kRendering, "no-compositing");
  EXPECT_EQ(describe(configured_rendering_setting()), "no-compositing");
  // A blank environment value counts as not set, as for every other key.
  env_.set(kRendering, " ");
  EXPECT_EQ(describe(configured_rendering_setting()), "cpu-compositing");
}

TEST_F(RenderingConfigTest, AnUnreadableEnvFileIsTheRequiredKeysConcernNotThisOne) {
  env_.set(std::string(kEnvFileKey), dir_.path().string());  // a directory
  EXPECT_EQ(describe(configured_rendering_setting()), "auto");
  EXPECT_EQ(std::get<ConfigError>(load_device_console_config()).message,
            "could not read " + dir_.path().string() + ": Is a directory");
  env_.set(std::string(kWebAppUrlKey), "https://h5.example/");
  env_.set(std::string(kAllowInsecureHttpKey), "off");
  env_.set(std::string(kTouchRequiredKey), "off");
  EXPECT_TRUE(std::holds_alternative<DeviceConsoleConfig>(load_device_console_config()));
}

TEST_F(RenderingConfigTest, AnUnknownWordIsTheConfigurationError) {
  struct Case {
    const char* name;
    std::string env_file;
    std::string expected;
  };
  const Case cases[] = {
      {"unknown word",
       "NIMBRA_WEB_APP_URL=https://h5.example/\nNIMBRA_DEVICE_CONSOLE_RENDERING=fast\n",
       "error: " + kWordsError},
      {"empty value", "NIMBRA_WEB_APP_URL=https://h5.example/\nNIMBRA_DEVICE_CONSOLE_RENDERING=\n",
       "error: " + kWordsError},
      // Like the booleans, it is looked at before the URL is validated ...
      {"before the URL",
       "NIMBRA_WEB_APP_URL=ftp://h5.example/\nNIMBRA_DEVICE_CONSOLE_RENDERING=x\n",
       "error: " + kWordsError},
      // ... and after the booleans.
      {"after the booleans",
       "NIMBRA_WEB_APP_URL=https://h5.example/\nNIMBRA_DEVICE_CONSOLE_TOUCH_REQUIRED=maybe\n"
       "NIMBRA_DEVICE_CONSOLE_RENDERING=x\n",
       "error: NIMBRA_DEVICE_CONSOLE_TOUCH_REQUIRED must be true or false"},
      // The configuration carries the word, so that start-up needs no second look at it.
      {"a known word",
       "NIMBRA_WEB_APP_URL=https://h5.example/\nNIMBRA_DEVICE_CONSOLE_RENDERING=cpu-compositing\n",
       "config: https://h5.example/ cpu-compositing"},
      {"absent", "NIMBRA_WEB_APP_URL=https://h5.example/\n", "config: https://h5.example/ auto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_env_file(c.env_file);
    const ConfigOutcome outcome = load_device_console_config();
    const std::string got = std::holds_alternative<ConfigError>(outcome)
                                ? "error: " + std::get<ConfigError>(outcome).message
                                : "config: " + std::get<DeviceConsoleConfig>(outcome).webAppUrl +
                                      " " +
                                      describe(std::get<DeviceConsoleConfig>(outcome).rendering);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(DetectGraphics, ARenderNodeMeansAGpuUnlessMesaIsToldToUseSoftware) {
  const test::TempDirectory with_gpu;
  with_gpu.write("card0", "");
  with_gpu.write("renderD128", "");
  const test::TempDirectory card_only;  // a display controller without a GL-capable node
  card_only.write("card0", "");
  const test::TempDirectory empty;

  struct Case {
    const char* name;
    fs::path directory;
    std::optional<std::string_view> libgl_always_software;
    GraphicsKind expected;
  };
  const Case cases[] = {
      {"render node", with_gpu.path(), std::nullopt, GraphicsKind::gpu},
      {"render node, LIBGL_ALWAYS_SOFTWARE=0", with_gpu.path(), "0", GraphicsKind::gpu},
      {"render node, LIBGL_ALWAYS_SOFTWARE empty", with_gpu.path(), "", GraphicsKind::gpu},
      {"render node, LIBGL_ALWAYS_SOFTWARE=1", with_gpu.path(), "1", GraphicsKind::software_only},
      {"render node, LIBGL_ALWAYS_SOFTWARE=true", with_gpu.path(), "true",
       GraphicsKind::software_only},
      {"card only", card_only.path(), std::nullopt, GraphicsKind::software_only},
      {"empty folder", empty.path(), std::nullopt, GraphicsKind::software_only},
      {"no folder", empty.path() / "dri", std::nullopt, GraphicsKind::software_only},
      {"a file, not a folder", with_gpu.path() / "card0", std::nullopt,
       GraphicsKind::software_only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_graphics(c.directory, c.libgl_always_software), c.expected);
  }
}

TEST(ChoosePageRendering, ByPageAndByMachine) {
  using shell::PageRendering;
  struct Case {
    RenderingSetting setting;
    GraphicsKind graphics;
    bool web_app_drew_3d;  // its origin remembered as one that drew CSS 3D
    PageRendering expected;
  };
  constexpr auto gpu = GraphicsKind::gpu;
  constexpr auto software = GraphicsKind::software_only;
  // Fields: console page composited, web app composited, CPU painting, damage only, window in
  // memory, web app switched to compositing when it draws CSS 3D.
  const Case cases[] = {
      // Without a GPU the console page and the web app are painted straight, the web app
      // switched once it draws CSS 3D; composited layers are painted by the CPU, redrawn only
      // where they changed, and the window's picture is made in the program's memory.
      {RenderingSetting::automatic, software, false, {false, false, true, true, true, true}},
      // A web app known to draw CSS 3D is composited from its first frame, as before.
      {RenderingSetting::automatic, software, true, {false, true, true, true, true, false}},
      // With a GPU the web app is composited from the start, whatever is remembered.
      {RenderingSetting::automatic, gpu, false, {false, true, false, false, false, false}},
      {RenderingSetting::automatic, gpu, true, {false, true, false, false, false, false}},
      // A forced mode holds for both pages, whatever the machine or the memory.
      {RenderingSetting::compositing, software, false, {true, true, false, true, true, false}},
      {RenderingSetting::compositing, gpu, false, {true, true, false, false, false, false}},
      {RenderingSetting::cpu_compositing, gpu, false, {true, true, true, false, false, false}},
      {RenderingSetting::cpu_compositing, software, true, {true, true, true, true, true, false}},
      {RenderingSetting::no_compositing, gpu, false, {false, false, false, false, false, false}},
      {RenderingSetting::no_compositing, software, true, {false, false, false, false, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.setting) + (c.graphics == gpu ? " on a GPU" : " in software") +
                 (c.web_app_drew_3d ? ", web app remembered" : ""));
    const PageRendering got = choose_page_rendering(c.setting, c.graphics, c.web_app_drew_3d);
    EXPECT_EQ(got.embedded_page_composited, c.expected.embedded_page_composited);
    EXPECT_EQ(got.other_pages_composited, c.expected.other_pages_composited);
    EXPECT_EQ(got.cpu_painting, c.expected.cpu_painting);
    EXPECT_EQ(got.damage_only_compositing, c.expected.damage_only_compositing);
    EXPECT_EQ(got.window_painted_in_memory, c.expected.window_painted_in_memory);
    EXPECT_EQ(got.other_pages_composited_on_3d, c.expected.other_pages_composited_on_3d);
  }
}

// Which window system the window is drawn through: the X display of a Wayland compositor
// only where its Wayland path costs a whole new buffer a frame (no GPU) and Xwayland can
// start; the session's own GDK_BACKEND and every other session left to GDK.
TEST(ChooseDisplayBackends, XwaylandOnlyForAWaylandSessionWithoutAGpu) {
  using enum GraphicsKind;
  struct Case {
    const char* name;
    WindowSystemSession session;
    std::string expected;
  };
  const Case cases[] = {
      {"cage without a GPU", {std::nullopt, "wayland-0", ":0", software_only, true}, "x11,wayland"},
      {"an empty GDK_BACKEND is no choice",
       {"", "wayland-0", ":0", software_only, true},
       "x11,wayland"},
      {"the session's own backend", {"wayland", "wayland-0", ":0", software_only, true}, ""},
      {"the session's own list", {"x11,wayland", "wayland-0", ":0", software_only, true}, ""},
      {"a GPU", {std::nullopt, "wayland-0", ":0", gpu, true}, ""},
      {"an X11 session", {std::nullopt, std::nullopt, ":0", software_only, true}, ""},
      {"an empty WAYLAND_DISPLAY", {std::nullopt, "", ":0", software_only, true}, ""},
      {"no X display", {std::nullopt, "wayland-0", std::nullopt, software_only, true}, ""},
      {"an empty DISPLAY", {std::nullopt, "wayland-0", "", software_only, true}, ""},
      {"Xwayland not installed", {std::nullopt, "wayland-0", ":0", software_only, false}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_display_backends(c.session), c.expected) << c.name;
  }
}

// The same read from this process: Xwayland is an executable file in a folder of PATH,
// whatever else PATH holds.
TEST(ChooseDisplayBackends, ReadsTheEnvironmentAndLooksForXwaylandOnThePath) {
  test::TempDirectory folders;
  const fs::path with = folders.path() / "with";
  const fs::path without = folders.path() / "without";
  fs::create_directories(with);
  fs::create_directories(without);
  const fs::path program = with / "Xwayland";
  std::ofstream{program} << "#!/bin/sh\n";
  fs::permissions(program, fs::perms::owner_all);
  std::ofstream{without / "Xwayland"} << "not a program\n";  // not executable

  test::ScopedEnvironment env;
  env.unset("GDK_BACKEND");
  env.set("WAYLAND_DISPLAY", "wayland-1");
  env.set("DISPLAY", ":1");
  env.set("LIBGL_ALWAYS_SOFTWARE", "1");
  struct Case {
    std::optional<std::string> path;
    std::string expected;
  };
  const Case cases[] = {
      {with.string(), "x11,wayland"},
      {"::" + without.string() + ":" + with.string() + ":", "x11,wayland"},
      {without.string(), ""},
      {"", ""},
      {":::", ""},
      {std::string(5000, '/') + ":relative/nowhere", ""},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) {
    if (c.path) {
      env.set("PATH", *c.path);
    } else {
      env.unset("PATH");
    }
    EXPECT_EQ(choose_display_backends(), c.expected) << c.path.value_or("(unset)").substr(0, 80);
  }
  env.set("PATH", with.string());
  env.set("GDK_BACKEND", "wayland");
  EXPECT_EQ(choose_display_backends(), "");
}

// When the console page's view takes the web app's mode ahead of the hand-off, and when it
// gets its own back.
TEST(ModeAhead, OnlyAPassingProbePreparesAndOnlyWhenThePagesAreDrawnApart) {
  const WebAppProbe pass{"pass", "web_app_reachable", "远端系统可访问（HTTP 200）"};
  const WebAppProbe fail{"fail", "web_app_unreachable", "无法访问远端系统：connection refused"};
  const WebAppProbe odd{"PASS", "web_app_reachable", ""};  // not the word the page takes
  const WebAppProbe blank{"", "", ""};
  const ConfigError config{"NIMBRA_WEB_APP_URL is not configured"};
  const shell::PageRendering automatic =
      choose_page_rendering(RenderingSetting::automatic, GraphicsKind::software_only);
  const shell::PageRendering automatic_remembered =
      choose_page_rendering(RenderingSetting::automatic, GraphicsKind::software_only, true);
  const shell::PageRendering automatic_gpu =
      choose_page_rendering(RenderingSetting::automatic, GraphicsKind::gpu);
  const shell::PageRendering compositing =
      choose_page_rendering(RenderingSetting::compositing, GraphicsKind::software_only);
  const shell::PageRendering cpu_compositing =
      choose_page_rendering(RenderingSetting::cpu_compositing, GraphicsKind::software_only);
  const shell::PageRendering straight =
      choose_page_rendering(RenderingSetting::no_compositing, GraphicsKind::gpu);
  // Not a choice of the setting, but what the shell could be given: the difference decides.
  const shell::PageRendering reversed{.embedded_page_composited = true,
                                      .other_pages_composited = false};
  struct Case {
    const char* name;
    shell::PageRendering rendering;
    ProbeOutcome outcome;
    ModeAhead self_check;  // the self-check's probe
    ModeAhead boot;        // the boot screen's probe
  };
  constexpr auto prepare = ModeAhead::prepare_for_web_app;
  constexpr auto keep = ModeAhead::keep_console_page_mode;
  constexpr auto unchanged = ModeAhead::unchanged;
  const Case cases[] = {
      // Without a GPU the web app is painted straight like the console page: no switch on
      // the ready screen, the console page's animations keep running at full rate.
      {"auto, pass", automatic, pass, unchanged, unchanged},
      {"auto, fail", automatic, fail, unchanged, unchanged},
      {"auto, remembered 3D, pass", automatic_remembered, pass, prepare, unchanged},
      {"auto with a GPU, pass", automatic_gpu, pass, prepare, unchanged},
      {"auto, remembered 3D, fail", automatic_remembered, fail, keep, keep},
      {"auto, another word", automatic_remembered, odd, keep, keep},
      {"auto, no status", automatic_remembered, blank, keep, keep},
      {"auto, configuration error", automatic_remembered, config, unchanged, unchanged},
      {"compositing, pass", compositing, pass, unchanged, unchanged},
      {"compositing, fail", compositing, fail, unchanged, unchanged},
      {"cpu-compositing, pass", cpu_compositing, pass, unchanged, unchanged},
      {"no-compositing, pass", straight, pass, unchanged, unchanged},
      {"no-compositing, fail", straight, fail, unchanged, unchanged},
      {"reversed, pass", reversed, pass, prepare, unchanged},
      {"reversed, fail", reversed, fail, keep, keep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mode_ahead_after_probe(c.rendering, c.outcome, ProbeRound::self_check), c.self_check);
    EXPECT_EQ(mode_ahead_after_probe(c.rendering, c.outcome, ProbeRound::boot), c.boot);
  }
}

}  // namespace
}  // namespace nimbra::runtime
