/*
 * Turns the words after the program's name into a ControlCommand, or into a sentence saying why
 * they are not one. The first word is looked up in VERB_NAMES, and the verb found picks the rule
 * for the words after it. A case returns the filled command when its words fit and otherwise
 * breaks to the shared error at the end, so surplus words are refused rather than ignored.
 */
#include "remote_control/control_command.h"

namespace nimbra::remote_control {

tl::expected<ControlCommand, std::string> parse_command(
    const std::vector<std::string_view>& arguments) {
  if (arguments.empty()) return tl::unexpected(std::string("no command given"));
  ControlCommand command;
  const std::string_view word = arguments.front();
  const VerbName* verb = nullptr;
  for (const auto& entry : VERB_NAMES) {
    if (entry.name == word) verb = &entry;
  }
  if (verb == nullptr) return tl::unexpected("unknown command: " + std::string(word));
  command.verb = verb->verb;
  // The empty list has returned above, so the size is at least 1 and the unsigned subtraction
  // cannot wrap.
  const std::size_t extra = arguments.size() - 1;
  switch (command.verb) {
    case Verb::status:
      if (extra == 1 && arguments[1] == "--json") {
        command.json = true;
        return command;
      }
      if (extra == 0) return command;
      break;
    case Verb::reload:
    case Verb::home:
      if (extra == 0) return command;
      break;
    case Verb::screenshot:
      // One file name, which the tool opens itself; "-" or an option would be a mistake.
      if (extra == 1 && !arguments[1].empty() && arguments[1].front() != '-') {
        command.file = std::string(arguments[1]);
        return command;
      }
      break;
    case Verb::metrics:
      // Standard output, or a file replaced whole (node_exporter's textfile folder).
      if (extra == 0) return command;
      if (extra == 1 && !arguments[1].empty() && arguments[1].front() != '-') {
        command.file = std::string(arguments[1]);
        return command;
      }
      break;
    case Verb::inspector:
      if (extra == 1 && (arguments[1] == "on" || arguments[1] == "off")) {
        // The condition above lets two words through, so what is not "on" here is "off".
        command.inspector_on = arguments[1] == "on";
        return command;
      }
      break;
    case Verb::screen:
      if (extra == 1 &&
          (arguments[1] == "on" || arguments[1] == "off" || arguments[1] == "status")) {
        command.screen = std::string(arguments[1]);
        return command;
      }
      break;
  }
  return tl::unexpected("wrong arguments for " + std::string(word));
}

}  // namespace nimbra::remote_control
