// The web app's own video after the hand-off: a station's web app shows guidance clips, most
// likely H.264/AAC in MP4. Short clips in each container and codec pair a web app serves are
// made here with ffmpeg, served by the web app simulator from its origin with byte ranges,
// and played in the real kiosk window: the page says it can play the type, its clock runs,
// the picture on the X screen changes, and the sound track decodes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_checks.h"

namespace nimbra::e2e {
namespace {

struct Clip {
  std::string file;
  std::string type;  // as a web app writes it in <source type>
  std::vector<std::string> encode;
};

// Every clip turns its hue once a second, so any two frames half a second apart differ.
const std::vector<Clip> kClips = {
    {"h264-aac.mp4",
     R"(video/mp4; codecs="avc1.42E01E, mp4a.40.2")",
     {"-c:v", "libx264", "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-c:a", "aac",
      "-movflags", "+faststart"}},
    {"vp9-opus.webm",
     R"(video/webm; codecs="vp9, opus")",
     {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-pix_fmt", "yuv420p",
      "-c:a", "libopus"}},
    {"hevc-aac.mp4",
     R"(video/mp4; codecs="hvc1.1.6.L63.90, mp4a.40.2")",
     {"-c:v", "libx265", "-tag:v", "hvc1", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a",
      "aac", "-movflags", "+faststart"}},
    {"av1-opus.webm",
     R"(video/webm; codecs="av01.0.01M.08, opus")",
     {"-c:v", "libaom-av1", "-cpu-used", "8", "-row-mt", "1", "-pix_fmt", "yuv420p", "-c:a",
      "libopus"}},
};

bool make_clip(const std::filesystem::path& dir, const Clip& clip, std::string& problem) {
  std::vector<std::string> argv{"ffmpeg",
                                "-hide_banner",
                                "-loglevel",
                                "error",
                                "-y",
                                "-f",
                                "lavfi",
                                "-i",
                                "color=c=red:s=320x240:r=25:d=3,hue=H=2*PI*t",
                                "-f",
                                "lavfi",
                                "-i",
                                "sine=frequency=440:duration=3",
                                "-shortest"};
  argv.insert(argv.end(), clip.encode.begin(), clip.encode.end());
  argv.push_back((dir / clip.file).string());
  const auto made = testing::run_tool(argv, {}, std::chrono::minutes(2));
  if (made.status != 0) problem = "ffmpeg could not make " + clip.file + ": " + made.out;
  return made.status == 0;
}

// The video at the window's top left, 320x240 CSS pixels, looping, muted (no sound card here).
std::string start_video(const Clip& clip) {
  return "document.querySelector('#clip')?.remove();"
         "const v = document.createElement('video'); v.id = 'clip'; v.muted = true; v.loop = true;"
         "v.style = 'position:fixed;left:0;top:0;width:320px;height:240px;z-index:9;"
         "object-fit:fill;background:#000';"
         "v.src = '/media/" +
         clip.file +
         "'; document.body.append(v); v.play().catch(() => {});"
         "return [window.screenX, window.screenY];";
}

TEST(WebAppMedia, ClipsOfEachCodecPlayInTheKioskAfterTheHandOff) {
  if (const auto missing = XSession::missing_tool({"xdpyinfo", "convert", "node", "ffmpeg"})) {
    GTEST_SKIP() << *missing << " is not installed; the media test needs it";
  }
  StationSimulators station;
  for (const auto& clip : kClips) {
    std::string problem;
    ASSERT_TRUE(make_clip(station.directory(), clip, problem)) << problem;
  }
  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  ASSERT_TRUE(station.start_web_app(0, {"--media", station.directory().string()}))
      << station.problem();
  ConsoleRun console(screen, ConsoleProgram::harness,
                     {loopback_env_file(station.web_app_url()), {}, {}});
  ASSERT_TRUE(console.wait_for(kChecksSettled)) << console.last_problem();
  ASSERT_TRUE(console.tap("enter-system")) << console.last_problem();
  ASSERT_TRUE(console.wait_for("location.href === '" + station.web_app_url() +
                               "' && document.readyState === 'complete'"))
      << console.last_problem();

  for (const auto& clip : kClips) {
    SCOPED_TRACE(clip.file);
    const auto can_play = console.evaluate("return document.createElement('video').canPlayType('" +
                                           clip.type + "');");
    EXPECT_NE(can_play, nlohmann::json("")) << clip.type;

    // The sound track decoded by itself, without a sound card.
    const auto seconds = console.evaluate(
        "const bytes = await (await fetch('/media/" + clip.file +
        "')).arrayBuffer(); const context = new OfflineAudioContext(1, 44100, 44100);"
        "return (await context.decodeAudioData(bytes)).duration;");
    EXPECT_TRUE(seconds && seconds->is_number() && seconds->get<double>() > 2.0)
        << (seconds ? seconds->dump() : console.last_problem());

    const auto origin = console.evaluate(start_video(clip));
    ASSERT_TRUE(origin && origin->is_array()) << console.last_problem();
    EXPECT_TRUE(
        console.wait_for("(() => { const v = document.querySelector('#clip');"
                         "if (v.error) throw v.error; return v.currentTime > 0.5; })()"))
        << console
               .evaluate(
                   "const v = document.querySelector('#clip');"
                   "return [v.error?.code, v.error?.message, v.readyState, v.networkState];")
               ->dump();
    // The middle of the video on the screen, as an onlooker sees it.
    const int x = (*origin)[0].get<int>() + 160;
    const int y = (*origin)[1].get<int>() + 120;
    const std::string first = screen.pixel(x, y);
    std::string later;
    EXPECT_TRUE(poll_until([&] {
      later = screen.pixel(x, y);
      return !first.empty() && !later.empty() && later != first;
    })) << "the picture stayed "
        << first;
    screen.screenshot(artifact("web-app-media-" + clip.file + ".png"));
  }
  EXPECT_EQ(console.evaluate("document.querySelector('#clip')?.pause(); return true;"), true);
}

// A station's spoken guidance: the web app's page starts a clip with sound from its own script
// as it loads, with no tap of its own (the operator's tap on "下一步" brought it there). WebKit
// refuses it (NotAllowedError) unless the web app's navigation carries the policy that allows
// it; which origins get it is the navigation policy's table. The console page cannot load the
// clip at all (its content security policy), so no page of another origin is shown here.
TEST(WebAppMedia, TheWebAppAloneMayStartAClipWithSound) {
  if (const auto missing = XSession::missing_tool({"xdpyinfo", "convert", "node", "ffmpeg"})) {
    GTEST_SKIP() << *missing << " is not installed; the media test needs it";
  }
  StationSimulators station;
  const Clip& clip = kClips.front();
  std::string problem;
  ASSERT_TRUE(make_clip(station.directory(), clip, problem)) << problem;
  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  ASSERT_TRUE(station.start_web_app(0, {"--media", station.directory().string()}))
      << station.problem();
  const std::string url = station.web_app_url() + "speaking?clip=" + clip.file;
  ConsoleRun console(screen, ConsoleProgram::harness, {loopback_env_file(url), {}, {}, {}});
  ASSERT_TRUE(console.wait_for(kChecksSettled)) << console.last_problem();

  ASSERT_TRUE(console.tap("enter-system")) << console.last_problem();
  ASSERT_TRUE(console.wait_for("location.href === '" + url +
                               "' && window.speaking && window.speaking.play !== 'pending'"))
      << console.last_problem();
  EXPECT_EQ(console.evaluate("return window.speaking.play;"), nlohmann::json("playing"));
  EXPECT_TRUE(console.wait_for(
      "(() => { const v = document.getElementById('clip'); if (v.error) throw v.error;"
      " return !v.muted && v.volume > 0 && !v.paused && v.currentTime > 1; })()"))
      << console
             .evaluate(
                 "const v = document.getElementById('clip');"
                 "return [v.error?.code, v.readyState, v.muted, v.paused, v.currentTime];")
             .value_or(nlohmann::json(console.last_problem()))
             .dump();
  // Its sound track decodes.
  const auto seconds = console.evaluate(
      "const bytes = await (await fetch('/media/" + clip.file +
      "')).arrayBuffer(); const context = new OfflineAudioContext(1, 44100, 44100);"
      "return (await context.decodeAudioData(bytes)).duration;");
  EXPECT_TRUE(seconds && seconds->is_number() && seconds->get<double>() > 2.0)
      << (seconds ? seconds->dump() : console.last_problem());
}

}  // namespace
}  // namespace nimbra::e2e
