// The words of nimbra-device-console-ctl and what each asks of the console.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace nimbra::remote_control {

enum class Verb { status, reload, home, screenshot, inspector, metrics, screen };

struct ControlCommand {
  Verb verb = Verb::status;
  bool json = false;          // status --json
  std::string file;           // screenshot FILE, metrics [FILE]
  bool inspector_on = false;  // inspector on|off
  std::string screen;         // screen on|off|status
};

struct VerbName {
  Verb verb;
  std::string_view name;
};
inline constexpr VerbName VERB_NAMES[] = {
    {Verb::status, "status"},         {Verb::reload, "reload"},       {Verb::home, "home"},
    {Verb::screenshot, "screenshot"}, {Verb::inspector, "inspector"}, {Verb::metrics, "metrics"},
    {Verb::screen, "screen"},
};

inline constexpr std::string_view USAGE =
    "usage: nimbra-device-console-ctl status [--json]\n"
    "       nimbra-device-console-ctl reload | home\n"
    "       nimbra-device-console-ctl screenshot FILE\n"
    "         (a PNG of the whole kiosk window as the panel shows it: the page and the\n"
    "         on-screen keyboard)\n"
    "       nimbra-device-console-ctl inspector on|off\n"
    "       nimbra-device-console-ctl metrics [FILE]\n"
    "       nimbra-device-console-ctl screen on|off|status\n";

// The command the arguments (after the program's name) ask for, or why they are not one.
[[nodiscard]] tl::expected<ControlCommand, std::string> parse_command(
    const std::vector<std::string_view>& arguments);

}  // namespace nimbra::remote_control
