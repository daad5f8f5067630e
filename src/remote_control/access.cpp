#include "remote_control/access.h"

#include <algorithm>

namespace nimbra::remote_control {

Access decide_access(const Caller& caller, std::optional<gid_t> admin_group) noexcept {
  if (caller.uid == 0) return Access::root;
  // Group 0 is root's group, not an admin group: it would let in whatever runs with it.
  if (admin_group && *admin_group != 0 &&
      std::find(caller.groups.begin(), caller.groups.end(), *admin_group) != caller.groups.end()) {
    return Access::admin;
  }
  return Access::refused;
}

std::string describe_caller(uid_t uid, std::optional<std::string_view> name) {
  std::string text = "uid " + std::to_string(uid);
  if (name && !name->empty()) {
    text += " (";
    // A user name is the machine's, but a journal line must stay one line.
    for (const char c : *name) text += (c < 0x20 || c == 0x7f) ? '?' : c;
    text += ")";
  }
  return text;
}

}  // namespace nimbra::remote_control
