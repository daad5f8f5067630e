// The web app check a technician runs from a shell: the self-check's own probe, with the
// settings, the CA file and the roots the console itself uses, answered in three lines and
// ended, without a window or a display.
#pragma once

#include <string>
#include <string_view>

#include "runtime/web_app_probe.h"

namespace nimbra::lib {

// The one argument the program reads: `nimbra-device-console --check-web-app`.
inline constexpr std::string_view kCheckWebAppArgument = "--check-web-app";

// The code the console page shows in its network row for a configuration error.
inline constexpr std::string_view kConfigInvalidCode = "web_app_config_invalid";

// "status: S\ncode: C\nmessage: M\n", as the self-check's network row would show them; a
// configuration error is the row's failure with the error text. Control characters of the
// texts (from an env file, say) come out as '?', so nothing reaches the terminal as a command.
[[nodiscard]] std::string web_app_check_report(const runtime::ProbeOutcome& outcome);

// `text` for a terminal: C0 controls, DEL and the C1 controls (U+0080 to U+009F, two bytes
// in UTF-8) become '?'; everything else, Chinese included, stays as it is.
[[nodiscard]] std::string terminal_safe(std::string_view text);

// Whether the report says the web app passed: the program's exit status 0, else 1.
[[nodiscard]] bool web_app_check_passed(const runtime::ProbeOutcome& outcome) noexcept;

// Reads the settings as start-up does, sends the probe's one GET with the console's client and
// roots, writes the report on standard output and returns the exit status (0 pass, 1 fail).
// Takes at most the probe's own time limit (5 s) plus the settings' reading.
[[nodiscard]] int check_web_app();

}  // namespace nimbra::lib
