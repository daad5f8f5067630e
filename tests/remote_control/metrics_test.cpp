#include "remote_control/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "remote_control/console_status.h"

namespace nimbra::remote_control {
namespace {

using nlohmann::json;

json sample() {
  ConsoleStatus status;
  status.version = "0.2.4";
  status.started = WallClock::time_point(std::chrono::seconds(1'797'551'722));
  status.rendering = "no-compositing";
  status.screen = Screen::self_check;
  status.screen_since = WallClock::time_point(std::chrono::seconds(1'797'551'730));
  status.checks = {{"deviceService", "pass", "device_service_ok"},
                   {"camera", "fail", "camera_missing"},
                   {"touchscreen", "checking", ""}};
  status.page = "nimbra://localhost/index.html";
  status.web_process = 4242;
  status.web_process_answers = true;
  status.recoveries = {2, 1, 0, std::nullopt};
  status.data = {"/home/kiosk/.local/share/com.local.nimbra-device-console", 12'345};
  status.cache = {"/home/kiosk/.cache/com.local.nimbra-device-console", std::nullopt};
  status.web_app_origin = "https://app.example.cn:8443";
  status.panel_on = false;
  status.panel_reason = "schedule";
  status.panel_next_change = WallClock::time_point(std::chrono::seconds(1'797'580'800));
  status.panel_sleep_way = "dpms";
  status.compositing_for_3d = "switched";
  // Through the tool's own check, as the tool sees it.
  return checked_status(to_json(status).dump()).value();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool has_line(const std::string& text, const std::string& line) {
  for (const auto& each : lines_of(text)) {
    if (each == line) return true;
  }
  return false;
}

TEST(Metrics, EveryFamilyOfAConsoleOnItsSelfCheck) {
  const std::string text = to_metrics(sample());
  for (const char* line : {
           "# TYPE nimbra_device_console_up gauge",
           "nimbra_device_console_up 1",
           "nimbra_device_console_info{version=\"0.2.4\",rendering=\"no-compositing\","
           "web_app_origin=\"https://app.example.cn:8443\"} 1",
           "nimbra_device_console_start_time_seconds 1797551722",
           "nimbra_device_console_screen{screen=\"boot\"} 0",
           "nimbra_device_console_screen{screen=\"self-check\"} 1",
           "nimbra_device_console_screen{screen=\"web-app\"} 0",
           "nimbra_device_console_screen{screen=\"offline\"} 0",
           "nimbra_device_console_screen{screen=\"wifi\"} 0",
           "nimbra_device_console_screen_since_seconds 1797551730",
           "nimbra_device_console_self_check_passed{check=\"deviceService\"} 1",
           "nimbra_device_console_self_check_passed{check=\"camera\"} 0",
           "nimbra_device_console_self_check_passed{check=\"touchscreen\"} 0",
           "# TYPE nimbra_device_console_recoveries_total counter",
           "nimbra_device_console_recoveries_total{kind=\"web_process_ended\"} 2",
           "nimbra_device_console_recoveries_total{kind=\"web_process_hung\"} 1",
           "nimbra_device_console_recoveries_total{kind=\"web_app_unreachable\"} 0",
           "nimbra_device_console_web_process_answers 1",
           "nimbra_device_console_folder_bytes{folder=\"data\"} 12345",
           "nimbra_device_console_inspector_enabled 0",
           "nimbra_device_console_panel_on{reason=\"schedule\",sleep_way=\"dpms\"} 0",
           "nimbra_device_console_panel_next_change_seconds 1797580800",
           "nimbra_device_console_compositing_for_3d{state=\"watching\"} 0",
           "nimbra_device_console_compositing_for_3d{state=\"switched\"} 1",
       }) {
    EXPECT_TRUE(has_line(text, line)) << line << "\nin:\n" << text;
  }
  // A folder that could not be read has no sample rather than a made-up 0.
  EXPECT_EQ(text.find("folder=\"cache\""), std::string::npos) << text;
  // Each family's HELP and TYPE once, before its samples.
  for (const auto& line : lines_of(text)) {
    if (line.starts_with("# ")) continue;
    const std::string name = line.substr(0, line.find_first_of("{ "));
    const auto type = text.find("# TYPE " + name + " ");
    EXPECT_NE(type, std::string::npos) << name;
    EXPECT_LT(type, text.find(line)) << name;
    EXPECT_EQ(text.find("# HELP " + name + " "), text.rfind("# HELP " + name + " ")) << name;
  }
}

TEST(Metrics, AConsoleThatDidNotAnswerIsUpZeroAndNothingElse) {
  const std::string text = down_metrics("the console is not running\n# TYPE x counter\x1b[2J");
  EXPECT_EQ(text,
            "# the console did not answer: the console is not running\\n# TYPE x counter?[2J\n"
            "# HELP nimbra_device_console_up Whether the console answered its status on the "
            "system bus (1) or not (0).\n"
            "# TYPE nimbra_device_console_up gauge\n"
            "nimbra_device_console_up 0\n");
}

TEST(Metrics, LabelValuesAreBoundedPrintableUtf8Escaped) {
  const std::string long_cjk = [] {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "检";  // three bytes each
    return text;
  }();
  const struct {
    std::string raw;
    std::string shown;
  } cases[] = {
      {"camera", "camera"},
      {"", ""},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"} 1\nnimbra_device_console_up{x=\"", "} 1\\nnimbra_device_console_up{x=\\\""},
      {"tab\tesc\x1b[2Jdel\x7f", "tab?esc?[2Jdel?"},
      {std::string("nul\0byte", 8), "nul?byte"},
      {"设备服务", "设备服务"},
      {"bad \xff\xfe bytes", "bad ?? bytes"},
      {"overlong \xc0\xaf slash", "overlong ?? slash"},
      {"surrogate \xed\xa0\x80", "surrogate ???"},
      {"cut \xe6\xa3", "cut ??"},
      {std::string(200, 'x'), std::string(MAX_LABEL_VALUE_BYTES, 'x')},
      // Never half a character at the cut: 42 whole ones are 126 bytes.
      {long_cjk, long_cjk.substr(0, 126)},
      // The bound counts the value, not its escapes.
      {std::string(200, '"'),
       [] {
         std::string text;
         for (std::size_t i = 0; i < MAX_LABEL_VALUE_BYTES; ++i) text += "\\\"";
         return text;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(label_value(c.raw), c.shown) << ::testing::PrintToString(c.raw);
}

TEST(Metrics, AHostileStatusGivesEachSeriesOnceAndLeavesOutWhatIsWrong) {
  json status = sample();
  status["screen"] = "screen-of-a-newer-console";
  status["version"] = "1\"} 0\nnimbra_device_console_up 1";
  status["checks"] = json::array();
  for (int i = 0; i < 100; ++i) {
    status["checks"].push_back(
        {{"id", "check" + std::to_string(i)}, {"status", "pass"}, {"code", ""}});
  }
  // The same id twice, and two ids that are one once cut to the bound: the first stays.
  status["checks"].insert(status["checks"].begin(),
                          {{{"id", std::string(300, 'a') + "1"}, {"status", "pass"}, {"code", ""}},
                           {{"id", std::string(300, 'a') + "2"}, {"status", "fail"}, {"code", ""}},
                           {{"id", "camera"}, {"status", "fail"}, {"code", ""}},
                           {{"id", "camera"}, {"status", "pass"}, {"code", ""}},
                           {{"id", ""}, {"status", "pass"}, {"code", ""}}});
  status["recoveries"]["webProcessEnded"] = -5;
  status["recoveries"]["webProcessHung"] = 18446744073709551615ULL;
  status["startedAt"] = "yesterday";
  status["webProcess"]["answers"] = nullptr;
  status["webAppOrigin"] = 42;
  const std::string text = to_metrics(status);

  EXPECT_TRUE(has_line(text, "nimbra_device_console_screen{screen=\"unknown\"} 1")) << text;
  EXPECT_TRUE(has_line(text, "nimbra_device_console_screen{screen=\"web-app\"} 0")) << text;
  EXPECT_TRUE(has_line(text,
                       "nimbra_device_console_info{version=\"1\\\"} 0\\nnimbra_device_console_up "
                       "1\",rendering=\"no-compositing\",web_app_origin=\"\"} 1"))
      << text;
  std::size_t checks = 0;
  std::vector<std::string> series;
  for (const auto& line : lines_of(text)) {
    if (line.starts_with("#")) continue;
    series.push_back(line.substr(0, line.rfind(' ')));
    if (line.starts_with("nimbra_device_console_self_check_passed{")) ++checks;
    EXPECT_FALSE(line.starts_with("nimbra_device_console_start_time_seconds")) << line;
    EXPECT_FALSE(line.starts_with("nimbra_device_console_web_process_answers")) << line;
    EXPECT_NE(line, "nimbra_device_console_up 0");
  }
  EXPECT_EQ(checks, MAX_CHECK_SERIES);
  std::sort(series.begin(), series.end());
  EXPECT_EQ(std::adjacent_find(series.begin(), series.end()), series.end()) << text;
  EXPECT_TRUE(has_line(text, "nimbra_device_console_self_check_passed{check=\"" +
                                 std::string(MAX_LABEL_VALUE_BYTES, 'a') + "\"} 1"));
  EXPECT_TRUE(has_line(text, "nimbra_device_console_self_check_passed{check=\"camera\"} 0"));
  EXPECT_FALSE(
      has_line(text, "nimbra_device_console_recoveries_total{kind=\"web_process_ended\"} -5"));
  EXPECT_TRUE(has_line(
      text,
      "nimbra_device_console_recoveries_total{kind=\"web_process_hung\"} 18446744073709551615"));
  EXPECT_TRUE(has_line(text, "nimbra_device_console_up 1"));
}

TEST(Metrics, ANewStatusMemberOfTheWrongTypeNeverStopsTheRest) {
  for (const char* name : {"checks", "recoveries", "webProcess", "dataFolder", "screen"}) {
    json status = sample();
    status[name] = "not what it was";
    const std::string text = to_metrics(status);
    EXPECT_TRUE(has_line(text, "nimbra_device_console_up 1")) << name;
    EXPECT_TRUE(has_line(text, "nimbra_device_console_start_time_seconds 1797551722")) << name;
  }
}

}  // namespace
}  // namespace nimbra::remote_control
