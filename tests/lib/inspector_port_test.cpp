// Whether the console may put the inspector on its port, asked of the kernel as the console
// does it (as the kiosk user, here nobody), in a network namespace of the test's own with and
// without the package's nftables guard: a port open to the console's own user is open to all,
// a port another process holds is not the console's, and a rule that drops rather than rejects
// closes the port as well.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "lib/console_restart.h"
#include "remote_control/inspector.h"
#include "support/child_process.h"

namespace nimbra::lib {
namespace {

// guarded_inspector_port() of a child process running as nobody: the port, or the refusal.
std::string asked_as_nobody() {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    std::string said = "could not become nobody";
    if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
        ::setresuid(65534, 65534, 65534) == 0) {
      const auto port = guarded_inspector_port();
      said = port ? std::to_string(*port) : port.error();
    }
    static_cast<void>(::write(out[1], said.data(), said.size()));
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char chunk[512];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) said.append(chunk, n);
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return said;
}

class InspectorPort : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace and another user need root";
    if (const auto missing = testing::first_missing_tool({"nft", "ip"})) {
      GTEST_SKIP() << *missing << " is not installed";
    }
    machine_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(machine_, 0);
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_EQ(testing::run_tool({"ip", "link", "set", "lo", "up"}).status, 0);
  }
  void TearDown() override {
    if (machine_ < 0) return;
    ::setns(machine_, CLONE_NEWNET);
    ::close(machine_);
  }

 private:
  int machine_ = -1;
};

TEST_F(InspectorPort, OpenWithoutTheGuardClosedWithIt) {
  EXPECT_EQ(asked_as_nobody(), remote_control::inspector_port_open(9222));
  const auto guard = std::filesystem::path(NIMBRA_SOURCE_DIR) / "packaging" / "nftables" /
                     "nimbra-device-console-inspector.nft";
  const auto loaded = testing::run_tool({"nft", "-f", guard.string()});
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_EQ(asked_as_nobody(), "9222");
  // Loaded twice (nftables.service reloaded, the guard after it): still one rule that holds.
  ASSERT_EQ(testing::run_tool({"nft", "-f", guard.string()}).status, 0);
  EXPECT_EQ(asked_as_nobody(), "9222");
  // Root's sockets are let through: a console run as root could not tell, and is refused.
  EXPECT_EQ(guarded_inspector_port().error(), remote_control::inspector_port_open(9222));
}

TEST_F(InspectorPort, ARuleThatDropsClosesItToo) {
  ASSERT_EQ(testing::run_tool({"nft",
                               "add table inet t; add chain inet t o { type filter hook "
                               "output priority 0; }; add rule inet t o ip daddr 127.0.0.1 "
                               "tcp dport 9222 meta skuid 65534 drop"})
                .status,
            0);
  EXPECT_EQ(asked_as_nobody(), "9222");
}

TEST_F(InspectorPort, HeldByAnotherProcessOnAnyAddress) {
  for (const in_addr_t held : {htonl(INADDR_LOOPBACK), htonl(INADDR_ANY)}) {
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = held;
    address.sin_port = htons(9222);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(other, 1), 0);
    EXPECT_EQ(asked_as_nobody(), remote_control::inspector_port_taken(9222));
    ::close(other);
  }
}

}  // namespace
}  // namespace nimbra::lib
