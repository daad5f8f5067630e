// The tests' X displays are like a station's X server: the socket file /tmp/.X11-unix/X<n> is
// their server's for its whole life, while runs in other network namespaces (each engineer's
// `unshare -n`, a parallel CI job) start displays of their own. A sandboxed WebKit web process
// reaches the display through that file alone; a display whose file another server took over
// (and removed on its way out) leaves every web process started afterwards without a display.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e_checks.h"

namespace nimbra::e2e {
namespace {

const std::string kWithDisplay = std::string(NIMBRA_SOURCE_DIR) + "/scripts/with-display.sh";

// The inode of the display's socket file, or 0 without one: a server that binds it anew
// makes a new inode.
ino_t socket_file(const std::string& display) {
  struct stat status {};
  const std::string path = "/tmp/.X11-unix/X" + display.substr(1);
  return ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) ? status.st_ino : 0;
}

// The script's display starts another display in a fresh network namespace, and says whether
// its own socket file is the same before and after.
const std::string kNested =
    "before=$(stat -c %i /tmp/.X11-unix/X${DISPLAY#:}); "
    "unshare --user --map-root-user --net \"$0\" true || exit 3; "
    "after=$(stat -c %i /tmp/.X11-unix/X${DISPLAY#:} 2>/dev/null); "
    "echo \"$DISPLAY $before $after\"; [ \"$before\" = \"$after\" ]";

TEST(TestDisplays, ASocketFileStaysItsServersWhileAnotherNamespaceStartsADisplay) {
  REQUIRE_E2E_TOOLS();
  const testing::Environment force{{"NIMBRA_FORCE_XVFB", "1"}};

  // A test's own display, then the script's in a network namespace of its own.
  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  const ino_t before = socket_file(screen.display());
  ASSERT_NE(before, 0U) << screen.display() << " has no socket file";
  const auto other = testing::run_tool(
      {"unshare", "--user", "--map-root-user", "--net", kWithDisplay, "true"}, force);
  EXPECT_EQ(other.status, 0) << other.out << other.err;
  EXPECT_EQ(socket_file(screen.display()), before) << screen.display();
  EXPECT_EQ(screen.tool({"xdpyinfo", "-display", screen.display()}).status, 0);

  // Two runs of the script, each in a network namespace of its own.
  const auto nested = testing::run_tool({"unshare", "--user", "--map-root-user", "--net",
                                         kWithDisplay, "sh", "-c", kNested, kWithDisplay},
                                        force, std::chrono::seconds(60));
  EXPECT_EQ(nested.status, 0) << nested.out << nested.err;
}

}  // namespace
}  // namespace nimbra::e2e
