// The settings file check an admin's tools run before a file reaches a station: the file read
// and judged as the console's start-up (and the X11 session's screen turn) would, answered in
// one line and ended, without a window, a display or the network.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/config.h"

namespace nimbra::lib {

// `nimbra-device-console --check-settings FILE`.
inline constexpr std::string_view kCheckSettingsArgument = "--check-settings";

// The screen turn's setting: read by the X11 session's rotation script, not by the console,
// but written into the same file, so a wrong word is caught with the others.
inline constexpr std::string_view kRotationKey = "NIMBRA_DEVICE_CONSOLE_ROTATION";

// The rotation script's verdict on a value as found in the file: nothing, or its own error.
[[nodiscard]] std::optional<runtime::ConfigError> rotation_error(std::string_view value);

// "settings: ok\n", or "settings: " and the error text the console's boot screen would show
// (control characters as '?'), and the exit status: 0 when the console would start with
// the file, 1 when it would show its configuration error.
struct SettingsVerdict {
  std::string report;
  int status;
};

// Judges the file at `path` alone: settings in this process's own environment, which the
// console lets win over its file, are set aside first, so the verdict is the file's.
[[nodiscard]] SettingsVerdict check_settings_file(const std::string& path);

}  // namespace nimbra::lib
