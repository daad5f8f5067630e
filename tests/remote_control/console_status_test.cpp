#include "remote_control/console_status.h"

#include <gtest/gtest.h>

namespace nimbra::remote_control {
namespace {

using nlohmann::json;

WallClock::time_point at(std::int64_t unix_seconds) {
  return WallClock::time_point(std::chrono::seconds(unix_seconds));
}

ConsoleStatus sample() {
  ConsoleStatus status;
  status.version = "0.2.4";
  status.started = at(1'797'551'722);  // 2026-12-17T23:55:22Z
  status.rendering = "no-compositing";
  status.screen = Screen::self_check;
  status.screen_since = at(1'797'551'730);
  status.checks = {{"deviceService", "pass", "device_service_ok"},
                   {"camera", "fail", "camera_missing"},
                   {"touchscreen", "checking", ""}};
  status.page = "nimbra://localhost/index.html";
  status.web_process = 4242;
  status.web_process_answers = true;
  status.recoveries = {2, 1, 0, at(1'797'551'800)};
  status.data = {"/home/kiosk/.local/share/com.local.nimbra-device-console", 12'345};
  status.cache = {"/home/kiosk/.cache/com.local.nimbra-device-console", std::nullopt};
  return status;
}

TEST(ConsoleStatus, PageAddressKeepsNoQueryFragmentOrUser) {
  const struct {
    const char* uri;
    const char* shown;
  } cases[] = {
      {"https://app.example.cn/station/start?token=s3cr3t#step2",
       "https://app.example.cn/station/start"},
      {"https://anna:pa55@app.example.cn:8443/a/b?x=1", "https://app.example.cn:8443/a/b"},
      {"http://192.168.1.20/", "http://192.168.1.20/"},
      {"nimbra://localhost/index.html", "nimbra://localhost/index.html"},
      {"about:blank", "about:"},
      {"data:text/html,<b>secret</b>", "data:"},
      {"", "(not a URL)"},
      {"not a url at all", "(not a URL)"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_address(c.uri), c.shown) << c.uri;
}

TEST(ConsoleStatus, ScreenNamesAndThePagePhases) {
  EXPECT_EQ(screen_from_phase("boot"), Screen::boot);
  EXPECT_EQ(screen_from_phase("offline"), Screen::offline);
  EXPECT_EQ(screen_from_phase("wifi"), Screen::wifi);
  EXPECT_EQ(screen_from_phase("active"), Screen::self_check);
  for (const char* odd : {"", "web-app", "ACTIVE", "unknown", "self-check"}) {
    EXPECT_EQ(screen_from_phase(odd), Screen::unknown) << odd;
  }
  EXPECT_EQ(screen_name(Screen::self_check), "self-check");
  EXPECT_EQ(screen_name(Screen::web_app), "web-app");
}

// What the console sends is what the tool accepts, and reads as a person expects.
TEST(ConsoleStatus, JsonGoesBackAndForthAndReads) {
  const json sent = to_json(sample());
  EXPECT_EQ(sent["startedAt"], "2026-12-17T23:55:22Z");
  EXPECT_EQ(sent["screen"], "self-check");
  EXPECT_TRUE(sent["cacheFolder"]["bytes"].is_null());
  EXPECT_TRUE(sent["inspector"].is_null());
  const auto received = checked_status(sent.dump());
  ASSERT_TRUE(received) << received.error();
  EXPECT_EQ(*received, sent);
  const std::string text = to_text(*received);
  for (const char* expected :
       {"screen          self-check since 2026-12-17T23:55:30Z\n",
        "  camera        fail (camera_missing)\n", "  touchscreen   checking\n",
        "page            nimbra://localhost/index.html\n", "web process     pid 4242, answers\n",
        "recoveries      2 web process ended, 1 hung, 0 web app unreachable; last at "
        "2026-12-17T23:56:40Z\n",
        "data folder     12.1 KiB in /home/kiosk/.local/share/com.local.nimbra-device-console\n",
        "cache folder    could not be read in", "inspector       off\n",
        "panel           on (schedule); sleeps by cover\n",
        "css 3d          not-watched\n"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin:\n" << text;
  }
  ConsoleStatus inspected = sample();
  inspected.inspector = "127.0.0.1:9222";
  inspected.web_process.reset();
  inspected.web_process_answers.reset();
  const std::string on = to_text(to_json(inspected));
  EXPECT_NE(on.find("inspector       on at http://127.0.0.1:9222/ (loopback only)"),
            std::string::npos)
      << on;
  EXPECT_NE(on.find("web process     none\n"), std::string::npos) << on;

  ConsoleStatus asleep = sample();
  asleep.panel_on = false;
  asleep.panel_reason = "idle";
  asleep.panel_since = WallClock::time_point(std::chrono::seconds(1'797'551'722));
  asleep.panel_next_change = WallClock::time_point(std::chrono::seconds(1'797'552'000));
  asleep.panel_sleep_way = "dpms";
  const auto panel = checked_status(to_json(asleep).dump());
  ASSERT_TRUE(panel) << panel.error();
  EXPECT_EQ((*panel)["panel"]["nextChange"], "2026-12-18T00:00:00Z");
  const std::string slept = to_text(*panel);
  EXPECT_NE(slept.find("panel           asleep (idle) since 2026-12-17T23:55:22Z; changes at "
                       "2026-12-18T00:00:00Z; sleeps by dpms\n"),
            std::string::npos)
      << slept;
}

TEST(ConsoleStatus, HostileRepliesAreRefusedWithAReason) {
  const json good = to_json(sample());
  const auto changed = [&](const json::json_pointer& where, json value) {
    json reply = good;
    reply[where] = std::move(value);
    return reply.dump();
  };
  const auto without = [&](const char* member) {
    json reply = good;
    reply.erase(member);
    return reply.dump();
  };
  const struct {
    const char* what;
    std::string reply;
  } cases[] = {
      {"empty", ""},
      {"not JSON", "{\"version\":"},
      {"an array", "[]"},
      {"a string", "\"ok\""},
      {"huge", std::string(100'000, ' ') + good.dump()},
      {"no version", without("version")},
      {"no recoveries", without("recoveries")},
      {"a number for the screen", changed(json::json_pointer("/screen"), 3)},
      {"a string for the pid", changed(json::json_pointer("/webProcess/pid"), "4242")},
      {"a float count", changed(json::json_pointer("/recoveries/webProcessHung"), 1.5)},
      {"checks as an object", changed(json::json_pointer("/checks"), json::object())},
      {"a check without code",
       changed(json::json_pointer("/checks/0"), {{"id", "x"}, {"status", "pass"}})},
      {"a folder as a string", changed(json::json_pointer("/dataFolder"), "/home")},
      {"negative bytes as text", changed(json::json_pointer("/cacheFolder/bytes"), "-1")},
      {"no panel", without("panel")},
      {"the panel's state as text", changed(json::json_pointer("/panel/on"), "on")},
      {"the panel's next change as a number",
       changed(json::json_pointer("/panel/nextChange"), 1797552000)},
      {"the panel without its way", changed(json::json_pointer("/panel"), {{"on", true}})},
      {"no compositing for 3D", without("compositingFor3d")},
      {"a flag for compositing for 3D", changed(json::json_pointer("/compositingFor3d"), true)},
  };
  for (const auto& c : cases) {
    const auto checked = checked_status(c.reply);
    EXPECT_FALSE(checked) << c.what;
    if (!checked) {
      EXPECT_FALSE(checked.error().empty()) << c.what;
    }
  }
}

TEST(ConsoleStatus, TextCannotSteerTheTerminal) {
  json reply = to_json(sample());
  reply["page"] = "https://x/\x1b]0;owned\x07\x1b[2J";
  reply["checks"][0]["code"] = "a\r\nscreen          web-app";
  const auto checked = checked_status(reply.dump());
  ASSERT_TRUE(checked) << checked.error();
  const std::string text = to_text(*checked);
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  EXPECT_EQ(text.find("\nscreen          web-app"), std::string::npos) << text;
}

}  // namespace
}  // namespace nimbra::remote_control

namespace nimbra::remote_control {
namespace {

TEST(ConsolePageReading, WhatThePageSaysAndNothingOdd) {
  const auto reading =
      read_console_page(R"({"phase":"active","since":1797551730123,"checks":[)"
                        R"({"id":"camera","status":"fail","code":"camera_missing"},)"
                        R"({"id":"touchscreen","status":"checking","code":""},)"
                        R"({"id":"","status":"pass","code":"x"},)"
                        R"({"id":7,"status":"pass"},)"
                        R"("row",)"
                        R"({"id":"logDirectory","status":["pass"],"code":null}]})");
  EXPECT_EQ(reading.screen, Screen::self_check);
  ASSERT_TRUE(reading.since);
  EXPECT_EQ(format_time(*reading.since), "2026-12-17T23:55:30Z");
  ASSERT_EQ(reading.checks.size(), 3U);
  EXPECT_EQ(reading.checks[0].code, "camera_missing");
  EXPECT_EQ(reading.checks[1].status, "checking");
  EXPECT_EQ(reading.checks[2].id, "logDirectory");
  EXPECT_EQ(reading.checks[2].status, "");

  const struct {
    const char* what;
    std::string text;
  } odd[] = {
      {"nothing", ""},
      {"not JSON", "{"},
      {"no console root", "{}"},
      {"an array", "[1,2]"},
      {"a phase that is no screen", R"({"phase":"web-app","since":-5})"},
      {"a time out of this century", R"({"phase":"boot","since":1e300})"},
      {"a time as text", R"({"phase":"boot","since":"1797551730123"})"},
  };
  for (const auto& c : odd) {
    const auto read = read_console_page(c.text);
    EXPECT_FALSE(read.since) << c.what;
    EXPECT_TRUE(read.checks.empty()) << c.what;
  }
  EXPECT_EQ(read_console_page(R"({"phase":"boot"})").screen, Screen::boot);
  std::string many = R"({"phase":"active","checks":[)";
  for (int i = 0; i < 100; ++i) many += std::string(i ? "," : "") + R"({"id":"x","status":"pass"})";
  EXPECT_EQ(read_console_page(many + "]}").checks.size(), 16U);
}

}  // namespace
}  // namespace nimbra::remote_control

namespace nimbra::remote_control {
namespace {

// Text from outside (the device service's codes through the console page, the page's own
// address, a peer's reply) is cut, shown and sent whatever it holds.
TEST(OutsideText, CutBetweenCharactersAndNeverAnExceptionWhenSent) {
  const std::string han = "\xe8\x87\xaa";  // 自, three bytes
  std::string chinese;
  for (int i = 0; i < 22; ++i) chinese += han;  // 66 bytes
  const struct {
    const char* what;
    std::string text;
    std::size_t limit;
    std::string kept;
  } cuts[] = {
      {"ASCII", "abcdef", 4, "abcd"},
      {"short enough", "ab", 4, "ab"},
      {"three-byte characters", chinese, 64, chinese.substr(0, 63)},
      {"a cut after the lead byte", "a" + han, 2, "a"},
      {"four bytes", "x\xf0\x9f\x98\x80", 4, "x"},
      {"two bytes cut in half", "\xc3\xa9\xc3\xa9", 3, "\xc3\xa9"},
      // Not UTF-8 at all: no character to keep whole, so no more than three bytes go.
      {"continuation bytes only", std::string(8, '\x80'), 6, std::string(3, '\x80')},
  };
  for (const auto& c : cuts) EXPECT_EQ(cut_utf8(c.text, c.limit), c.kept) << c.what;

  // The self-check's codes as the page gives them: 22 Chinese characters kept as 21.
  const json page = {{"phase", "active"},
                     {"checks", {{{"id", chinese}, {"status", chinese}, {"code", chinese}}}}};
  const auto reading = read_console_page(page.dump());
  ASSERT_EQ(reading.checks.size(), 1U);
  EXPECT_EQ(reading.checks[0].code, chinese.substr(0, 63));
  ConsoleStatus status = sample();
  status.checks = reading.checks;
  // Whatever got in (text that is no UTF-8 at all), the reply is JSON the tool reads.
  status.page = "https://x/\xff\xc3";
  status.checks.push_back({"a\xe8\x87", "\x80", "\xc2\x9b[2J"});
  std::string text;
  ASSERT_NO_THROW(text = json_text(to_json(status)));
  const auto checked = checked_status(text);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ((*checked)["checks"][0]["code"], chinese.substr(0, 63));
  EXPECT_EQ((*checked)["page"], "https://x/\xef\xbf\xbd\xef\xbf\xbd");
  // C1 controls are escaped in the JSON text, so it may go to a terminal as it is.
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
  EXPECT_NE(text.find("\\u009b[2J"), std::string::npos) << text;
}

TEST(OutsideText, PrintableLeavesNoControlAndNoStrayByte) {
  const struct {
    const char* what;
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain", "camera_missing", "camera_missing"},
      {"Chinese", "\xe7\x9b\xb8\xe6\x9c\xba", "\xe7\x9b\xb8\xe6\x9c\xba"},
      {"C0 and DEL", "a\x1b[2J\r\n\x7f", "a?[2J???"},
      {"CSI, OSC and ST as characters",
       "\xc2\x9b"
       "2J\xc2\x9d"
       "0;x\xc2\x9c",
       "?2J?0;x?"},
      {"the last C1 and the first that is not", "\xc2\x9f\xc2\xa0", "?\xc2\xa0"},
      {"a lone CSI byte (a Latin-1 terminal's CSI)",
       "\x9b"
       "2J",
       "?2J"},
      {"a character cut short", "ab\xe8\x87", "ab??"},
      {"an overlong slash", "\xc0\xaf", "??"},
      {"a surrogate", "\xed\xa0\x80", "???"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.text), c.shown) << c.what;
}

}  // namespace
}  // namespace nimbra::remote_control
