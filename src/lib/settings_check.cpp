#include "lib/settings_check.h"

#include <cstdlib>
#include <utility>
#include <variant>

#include "lib/web_app_check.h"

namespace nimbra::lib {
namespace {

// Every key the console or its session reads from the settings file.
constexpr std::string_view kSettingKeys[] = {
    runtime::kWebAppUrlKey,
    runtime::kAllowInsecureHttpKey,
    runtime::kTouchRequiredKey,
    runtime::kWebAppCaFileKey,
    runtime::kKeyboardKey,
    "NIMBRA_DEVICE_CONSOLE_RENDERING",
    kRotationKey,
};

SettingsVerdict failed(std::string_view message) {
  return {std::string("settings: ").append(terminal_safe(message)).append("\n"), 1};
}

}  // namespace

std::optional<runtime::ConfigError> rotation_error(std::string_view value) {
  // The script drops every space and tab, then knows four words.
  std::string word;
  for (const char c : value) {
    if (c != ' ' && c != '\t') word.push_back(c);
  }
  if (word.empty() || word == "normal" || word == "right" || word == "inverted" || word == "left") {
    return std::nullopt;
  }
  return runtime::ConfigError{std::string(kRotationKey) +
                              " must be normal, right, inverted or left, not \"" +
                              word.substr(0, 80) + "\""};
}

SettingsVerdict check_settings_file(const std::string& path) {
  // The check is a process of its own that ends right after: changing its environment here
  // touches nobody else, and lets the file be read by the very code start-up uses.
  for (const std::string_view key : kSettingKeys) ::unsetenv(std::string(key).c_str());
  ::setenv(std::string(runtime::kEnvFileKey).c_str(), path.c_str(), 1);

  // A file that is not there would read as an empty one; on a station that is an error too.
  const runtime::SettingsFileBytes bytes = runtime::read_settings_file(path);
  if (std::holds_alternative<runtime::Absent>(bytes)) {
    return failed("could not read " + path + ": No such file or directory");
  }
  if (const auto* error = std::get_if<runtime::ConfigError>(&bytes)) return failed(error->message);

  const runtime::ConfigOutcome config = runtime::load_device_console_config();
  if (const auto* error = std::get_if<runtime::ConfigError>(&config)) return failed(error->message);

  const runtime::ConfiguredValue rotation = runtime::configured_value(kRotationKey);
  if (const auto* value = std::get_if<std::string>(&rotation)) {
    if (auto error = rotation_error(*value)) return failed(error->message);
  }
  return {"settings: ok\n", 0};
}

}  // namespace nimbra::lib
