#include "remote_control/access.h"

#include <gtest/gtest.h>

namespace nimbra::remote_control {
namespace {

TEST(Access, RootAndTheAdminGroupOnly) {
  constexpr gid_t admin = 990;
  const struct {
    const char* who;
    Caller caller;
    std::optional<gid_t> admin_group;
    Access access;
  } cases[] = {
      {"root", {0, {0}}, admin, Access::root},
      {"root without the group existing", {0, {}}, std::nullopt, Access::root},
      {"admin by a supplementary group", {1001, {1001, 27, admin}}, admin, Access::admin},
      {"admin by the primary group", {1001, {admin}}, admin, Access::admin},
      {"another user", {1001, {1001, 27}}, admin, Access::refused},
      {"the kiosk user, whose processes run the web app",
       {1000, {1000, 44}},
       admin,
       Access::refused},
      {"no groups at all", {1001, {}}, admin, Access::refused},
      {"no admin group on this machine", {1001, {1001, admin}}, std::nullopt, Access::refused},
      {"root's group is no admin group", {1001, {0}}, gid_t{0}, Access::refused},
      {"an unknown caller", {static_cast<uid_t>(-1), {}}, admin, Access::refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_access(c.caller, c.admin_group), c.access) << c.who;
  }
}

TEST(Access, CallerNamedOnOneLine) {
  EXPECT_EQ(describe_caller(0, "root"), "uid 0 (root)");
  EXPECT_EQ(describe_caller(1001, std::nullopt), "uid 1001");
  EXPECT_EQ(describe_caller(1001, ""), "uid 1001");
  EXPECT_EQ(describe_caller(1002, "bad\nname\x1b[2J"), "uid 1002 (bad?name?[2J)");
}

}  // namespace
}  // namespace nimbra::remote_control
