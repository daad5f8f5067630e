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

}  // namespace
}  // namespace nimbra::remote_control
