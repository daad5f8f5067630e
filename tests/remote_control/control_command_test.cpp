#include "remote_control/control_command.h"

#include <gtest/gtest.h>

namespace nimbra::remote_control {
namespace {

std::string describe(const std::vector<std::string_view>& arguments) {
  std::string text;
  for (const auto argument : arguments) text += "[" + std::string(argument) + "]";
  return text;
}

TEST(ControlCommand, EveryWordWithItsArguments) {
  const struct {
    std::vector<std::string_view> arguments;
    Verb verb;
    bool json;
    std::string file;
    bool inspector_on;
  } cases[] = {
      {{"status"}, Verb::status, false, "", false},
      {{"status", "--json"}, Verb::status, true, "", false},
      {{"reload"}, Verb::reload, false, "", false},
      {{"home"}, Verb::home, false, "", false},
      {{"screenshot", "/tmp/station.png"}, Verb::screenshot, false, "/tmp/station.png", false},
      {{"screenshot", "station 1.png"}, Verb::screenshot, false, "station 1.png", false},
      {{"inspector", "on"}, Verb::inspector, false, "", true},
      {{"inspector", "off"}, Verb::inspector, false, "", false},
      {{"metrics"}, Verb::metrics, false, "", false},
      {{"metrics", "/var/lib/prometheus/node-exporter/nimbra-device-console.prom"},
       Verb::metrics,
       false,
       "/var/lib/prometheus/node-exporter/nimbra-device-console.prom",
       false},
  };
  for (const auto& c : cases) {
    const auto command = parse_command(c.arguments);
    ASSERT_TRUE(command) << describe(c.arguments) << ": " << command.error();
    EXPECT_EQ(command->verb, c.verb) << describe(c.arguments);
    EXPECT_EQ(command->json, c.json) << describe(c.arguments);
    EXPECT_EQ(command->file, c.file) << describe(c.arguments);
    EXPECT_EQ(command->inspector_on, c.inspector_on) << describe(c.arguments);
  }
  for (const std::string_view word : {"on", "off", "status"}) {
    const auto command = parse_command({"screen", word});
    ASSERT_TRUE(command) << word;
    EXPECT_EQ(command->verb, Verb::screen);
    EXPECT_EQ(command->screen, word);
  }
}

TEST(ControlCommand, AnythingElseIsRefusedWithAReason) {
  const std::vector<std::string_view> cases[] = {
      {},
      {""},
      {"Status"},
      {"restart"},
      {"status", "--xml"},
      {"status", "--json", "--json"},
      {"reload", "now"},
      {"home", "/"},
      {"screenshot"},
      {"screenshot", ""},
      {"screenshot", "-"},
      {"screenshot", "--force"},
      {"screenshot", "a.png", "b.png"},
      {"inspector"},
      {"inspector", "ON"},
      {"inspector", "0.0.0.0:9222"},
      {"inspector", "on", "9222"},
      {"metrics", ""},
      {"metrics", "-"},
      {"metrics", "--json"},
      {"metrics", "a.prom", "b.prom"},
      {"screen"},
      {"screen", "ON"},
      {"screen", "auto"},
      {"screen", "off", "now"},
      {"screen", "--json"},
  };
  for (const auto& arguments : cases) {
    const auto command = parse_command(arguments);
    ASSERT_FALSE(command) << describe(arguments);
    EXPECT_FALSE(command.error().empty()) << describe(arguments);
  }
}

}  // namespace
}  // namespace nimbra::remote_control
