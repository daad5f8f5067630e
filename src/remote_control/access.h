// Who may steer the console from afar: root, and members of one admin group. Decided from the
// credentials the bus daemon vouches for (the caller's process, not what it claims), in the
// console itself as well as in the bus policy, so that a policy file edited too widely still
// lets nobody else in. The kiosk user is not among them: the web app's processes run as that
// user.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::remote_control {

// The admin group the deployment guide creates; its members steer the console with
// nimbra-device-console-ctl, over SSH, without sudo.
inline constexpr std::string_view ADMIN_GROUP = "nimbra-admin";

struct Caller {
  uid_t uid = static_cast<uid_t>(-1);
  // Every group of the calling process (primary and supplementary), as the kernel saw them.
  std::vector<gid_t> groups;
};

enum class Access { root, admin, refused };

// `admin_group`: the admin group's id on this machine, none when the group does not exist
// (then root alone may steer).
[[nodiscard]] Access decide_access(const Caller& caller, std::optional<gid_t> admin_group) noexcept;

// The admin group's id on this machine now, none when it has none: asked at each call, so
// that a group made (or members added) while the console runs counts without a restart.
[[nodiscard]] std::optional<gid_t> admin_group_id();

// The caller as a journal line names it: "uid 1001 (anna)", or "uid 1001" without a name.
[[nodiscard]] std::string describe_caller(uid_t uid, std::optional<std::string_view> name);

}  // namespace nimbra::remote_control
