// Every end-to-end test starts the device service simulator on the fixed port 127.0.0.1:8080,
// as a station's console expects it there. Run as root, each test program takes a network
// namespace of its own with only its own loopback before anything starts, so the tests no
// longer queue for that port and run side by side; the X servers, buses and compositors they
// start are theirs too (a display reached through its socket file works from any namespace).
// NIMBRA_E2E_NETWORK=shared keeps the machine's network, for a run by hand that wants it.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(fd);
  return up;
}

// Runs before main, while the program has one thread: a namespace taken later would hold only
// the thread that took it.
[[maybe_unused]] const bool own_network = [] {
  const char* choice = std::getenv("NIMBRA_E2E_NETWORK");
  if (::geteuid() != 0 || (choice != nullptr && std::string_view(choice) == "shared")) {
    return false;
  }
  if (::unshare(CLONE_NEWNET) != 0 || !loopback_up()) {
    std::fprintf(stderr,
                 "e2e: no network namespace of our own (%s); the machine's loopback is shared\n",
                 std::strerror(errno));
    return false;
  }
  return true;
}();

}  // namespace
