#include "remote_control/inspector.h"

#include <gtest/gtest.h>

namespace nimbra::remote_control {
namespace {

TEST(Inspector, OnlyTheProcessThatSetTheMarkerTakesIt) {
  constexpr pid_t self = 4321;
  EXPECT_EQ(inspector_marker(self, 9222), "4321:9222");
  EXPECT_EQ(inspector_port(inspector_marker(self, 9222).c_str(), self), 9222);
  EXPECT_EQ(inspector_port("4321:40001", self), 40001);
  for (const char* odd :
       {"", ":", "4321", "4321:", ":9222",
        "1234:9222",  // another process: a start by the service manager
        "4321:0", "4321:65536", "4321:-1", "4321:+9222", "+4321:9222", "4321:9222:1", "4321: 9222",
        "4321:0x2406", "4321:9222\n", "99999999999999999999:9222"}) {
    EXPECT_EQ(inspector_port(odd, self), std::nullopt) << odd;
  }
  EXPECT_EQ(inspector_port(nullptr, self), std::nullopt);
  EXPECT_EQ(inspector_address(9222), "127.0.0.1:9222");
}

// /proc/net/tcp as the kernel writes it: the inspector's port is ours only for a socket that
// listens on loopback; one connected to it, one on another address or port, or a line that
// does not read, is not.
TEST(Inspector, TheListeningSocketOnItsLoopbackPort) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:2406 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
      "0 424242 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:2406 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000  1000        "
      "0 515151 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 00000000:2407 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 616161 1 0000000000000000 100 0 0 10 0\n"
      "   3: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 717171 1 0000000000000000 100 0 0 10 0\n"
      "   4: 0100007F:2406 00000000:0000 0A garbage\n"
      "   5: 0100007F:2406 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
      "0 -5 1\n";
  EXPECT_EQ(loopback_listeners(table, 9222), std::vector<unsigned long>{424242});
  EXPECT_TRUE(loopback_listeners(table, 9223).empty()) << "0.0.0.0 is not loopback";
  EXPECT_EQ(loopback_listeners(table, 8080), std::vector<unsigned long>{717171});
  EXPECT_TRUE(loopback_listeners("", 9222).empty());
  EXPECT_TRUE(loopback_listeners(std::string(1 << 16, '\xff'), 9222).empty());
}

TEST(Inspector, RefusedForAWebAppOverPlainHttp) {
  EXPECT_TRUE(inspector_refusal("http://192.168.1.20:8080/station/"));
  EXPECT_NE(inspector_refusal("http://h5.local/")->find("plain HTTP"), std::string::npos);
  EXPECT_FALSE(inspector_refusal("https://h5.example.cn/station/"));
  EXPECT_FALSE(inspector_refusal(""));
}

}  // namespace
}  // namespace nimbra::remote_control
