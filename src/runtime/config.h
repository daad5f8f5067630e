// Kiosk settings: read once at start-up from the environment and the env file, validated
// into a configuration or into the one error text the operator will see.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "screen_power/decision.h"

namespace nimbra::runtime {

inline constexpr std::string_view kWebAppUrlKey = "NIMBRA_WEB_APP_URL";
inline constexpr std::string_view kAllowInsecureHttpKey =
    "NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP";
inline constexpr std::string_view kTouchRequiredKey = "NIMBRA_DEVICE_CONSOLE_TOUCH_REQUIRED";
// Optional: a PEM file of root certificates trusted for the web app besides the public ones.
inline constexpr std::string_view kWebAppCaFileKey = "NIMBRA_DEVICE_CONSOLE_WEB_APP_CA_FILE";
// Whether the window brings its own on-screen keyboard: "on" (default) or "off".
inline constexpr std::string_view kKeyboardKey = "NIMBRA_DEVICE_CONSOLE_KEYBOARD";
// When the panel sleeps: off windows of the local day, and minutes without a touch (0: never).
inline constexpr std::string_view kScreenOffHoursKey = "NIMBRA_DEVICE_CONSOLE_SCREEN_OFF_HOURS";
inline constexpr std::string_view kScreenIdleMinutesKey =
    "NIMBRA_DEVICE_CONSOLE_SCREEN_IDLE_MINUTES";
inline constexpr std::string_view kEnvFileKey = "NIMBRA_DEVICE_CONSOLE_ENV_FILE";
inline constexpr std::string_view kDefaultEnvFile = "/etc/nimbra-device/device-console.env";

enum class RenderingSetting {
  automatic,        // "auto": by page and by machine
  compositing,      // "compositing": every page composited, layers painted with GL
  cpu_compositing,  // "cpu-compositing": every page composited, layers painted by the CPU
  no_compositing,   // "no-compositing": every page painted straight; CSS 3D is drawn flat
};

struct DeviceConsoleConfig {
  std::string webAppUrl;  // normalised by the URL parser, never as typed
  bool touchRequired = false;
  // How the window draws its pages; not part of what the console page is told.
  RenderingSetting rendering = RenderingSetting::automatic;
  // The roots of the web app CA file, checked and written out again as PEM; empty when the
  // setting is not given. Not part of what the console page is told either.
  std::string webAppExtraRoots{};
  // The on-screen keyboard for editable fields; off on a station with a hardware keyboard or
  // a web app that draws its own.
  bool keyboard = true;
  // When the panel sleeps; by default never. Not part of what the console page is told.
  screen_power::Settings screenPower{};
  friend bool operator==(const DeviceConsoleConfig&, const DeviceConsoleConfig&) = default;
};

// A configuration problem is a value: one text, shown to the operator by the page.
struct ConfigError {
  std::string message;
  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

using ConfigOutcome = std::variant<DeviceConsoleConfig, ConfigError>;

struct Absent {};
// What a key lookup yields: the value text, absent, or the unreadable-env-file error.
using ConfiguredValue = std::variant<std::string, Absent, ConfigError>;

// A settings file's bytes: absent only when it does not exist; larger than 1 MiB, a
// directory, anything that cannot be read at once without waiting is the error the
// operator sees ("could not read PATH: ...").
using SettingsFileBytes = std::variant<std::string, Absent, ConfigError>;
[[nodiscard]] SettingsFileBytes read_settings_file(const std::string& path);

[[nodiscard]] ConfigOutcome load_device_console_config();
[[nodiscard]] ConfiguredValue configured_value(std::string_view name);
[[nodiscard]] std::variant<bool, ConfigError> parse_boolean(std::string_view name,
                                                            std::string_view value);
// The keyboard setting's value: "on" or "off", any case, Unicode white space around it.
[[nodiscard]] std::variant<bool, ConfigError> parse_keyboard_setting(std::string_view value);
// The panel's sleep settings from their two values (none: the setting is not given).
[[nodiscard]] std::variant<screen_power::Settings, ConfigError> parse_screen_power_settings(
    std::optional<std::string_view> off_hours, std::optional<std::string_view> idle_minutes);
// `host` is the parser's serialised host; IPv6 may be given with or without brackets.
[[nodiscard]] bool is_local_network_host(std::string_view host);
// `text` without Unicode white space at either end, as every setting's value is read.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;
// URL validation with the insecure-HTTP allowance: the normalised URL or the error text.
[[nodiscard]] std::variant<std::string, ConfigError> validate_web_app_url(std::string_view text,
                                                                          bool allow_insecure_http);

}  // namespace nimbra::runtime
