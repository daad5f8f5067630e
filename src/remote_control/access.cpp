#include "remote_control/access.h"

#include <grp.h>

#include <algorithm>
#include <cerrno>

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

std::optional<gid_t> admin_group_id() {
  const std::string name(ADMIN_GROUP);
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(16 * 1024);
  for (;;) {
    const int error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // A group with very many members does not fit the first buffer.
    if (error == ERANGE && buffer.size() < 4 * 1024 * 1024) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (error != 0 || found == nullptr) return std::nullopt;
    return found->gr_gid;
  }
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
