/*
 * Checks how a process tells its service manager over a Unix datagram socket that it is ready and
 * still alive. The first tests cover the plain functions that read the socket address and the
 * watchdog timeout and turn the timeout into a sending interval. The later ones use a
 * ServiceNotifier built from those values, sending to a socket the test has bound itself, to none
 * at all, or set up from the process environment. The receiving socket has to be bound before
 * anything is sent; messages then wait in its queue, so one thread can send first and read
 * afterwards.
 */
#include "service_notify/service_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace nimbra::service_notify {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(NotifySocket, OnlyAnAbsolutePathOrAnAbstractNameIsUsed) {
  // One byte of sun_path goes to the leading slash and one stays free for the terminating NUL.
  // With the 108-byte sun_path of Linux this is 107 characters, and one more no longer fits.
  const std::string longest_path = "/" + std::string(sizeof(sockaddr_un::sun_path) - 2, 'a');
  const std::string too_long_path = longest_path + "a";
  const struct {
    const char* value;
    bool used;
  } cases[] = {
      {"/run/user/1000/systemd/notify", true},
      {"@/org/freedesktop/systemd1/notify/42", true},
      {longest_path.c_str(), true},
      {nullptr, false},
      {"", false},
      {"/", false},
      {"@", false},
      {"notify", false},  // relative: would depend on the working folder
      {"./notify", false},
      {"udp:127.0.0.1", false},  // nothing over the network
      {too_long_path.c_str(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_notify_socket(c.value).has_value(), c.used)
        << "NOTIFY_SOCKET=" << (c.value ? c.value : "(unset)");
  }
}

// The whole string has to be a positive number, so signs, spaces and exponents give no timeout.
// 18446744073709551615 is 2^64 - 1: it fits an unsigned 64-bit integer but not the signed count of
// microseconds, so it is refused instead of wrapping to -1. An unset pid means the timeout
// applies, while an empty one does not match.
TEST(Watchdog, TimeoutIsTakenOnlyForThisProcessAndOnlyAsAWholeNumber) {
  const pid_t self = 4242;
  const struct {
    const char* usec;
    const char* pid;
    std::optional<microseconds> timeout;
  } cases[] = {
      {"30000000", nullptr, microseconds(30'000'000)},
      {"30000000", "4242", microseconds(30'000'000)},
      {"30000000", "1", std::nullopt},  // the manager watches another process of the unit
      {"30000000", "42x", std::nullopt},
      {"30000000", "", std::nullopt},
      {nullptr, nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
      {"0", nullptr, std::nullopt},
      {"-5", nullptr, std::nullopt},
      {"3e6", nullptr, std::nullopt},
      {" 3000", nullptr, std::nullopt},
      {"3000 ", nullptr, std::nullopt},
      {"18446744073709551615", nullptr, std::nullopt},
      {"99999999999999999999999", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watchdog_timeout(c.usec, c.pid, self), c.timeout)
        << "WATCHDOG_USEC=" << (c.usec ? c.usec : "(unset)")
        << " WATCHDOG_PID=" << (c.pid ? c.pid : "(unset)");
  }
}

TEST(Watchdog, KeepAliveGoesOutAtHalfTheTimeout) {
  EXPECT_EQ(keep_alive_interval(microseconds(30'000'000)), milliseconds(15'000));
  // Half of 3000 us is 1.5 ms, cut to 1 ms; half of 1 us would be cut to 0, so the interval is
  // held at 1 ms at least.
  EXPECT_EQ(keep_alive_interval(microseconds(3'000)), milliseconds(1));
  EXPECT_EQ(keep_alive_interval(microseconds(1)), milliseconds(1));
  // A timeout without a socket gives no interval, as there is nowhere to send to.
  EXPECT_EQ(ServiceNotifier(std::nullopt, microseconds(4'000'000)).keep_alive(), std::nullopt);
}

// A datagram socket bound where a service manager's would be.
class Manager {
 public:
  explicit Manager(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy() writes no terminator; the zeroed address and the size limit leave one in place.
    name.copy(address.sun_path, sizeof address.sun_path - 1);
    if (name.front() == '@') address.sun_path[0] = '\0';
    // An abstract name is exactly the bytes the length covers, so a counted trailing NUL would
    // make it a different name that the notifier does not reach. A path counts its terminator:
    // "/ab" adds 4, "@ab" adds 3.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                               (name.front() == '/' ? 1 : 0));
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    // A message that never comes ends receive() after five seconds with "(nothing)" instead of
    // hanging the test.
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Manager() { ::close(fd_); }
  [[nodiscard]] bool bound() const { return bound_; }
  // One recv() takes one datagram, so two messages never run together and the text can be compared
  // exactly.
  std::string receive() {
    char buffer[256];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n < 0 ? std::string("(nothing)") : std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ServiceNotifier, SpeaksToAPathAndToAnAbstractSocket) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("notify-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // The process id keeps test runs going on at the same time from binding the same names.
  const std::string names[] = {(folder / "notify").string(),
                               "@nimbra-notify-test-" + std::to_string(::getpid())};
  for (const auto& name : names) {
    Manager manager(name);
    ASSERT_TRUE(manager.bound()) << name;
    const ServiceNotifier notifier(parse_notify_socket(name.c_str()), microseconds(2'000'000));
    ASSERT_TRUE(notifier.enabled()) << name;
    EXPECT_TRUE(notifier.ready()) << name;
    EXPECT_EQ(manager.receive(), "READY=1") << name;
    EXPECT_TRUE(notifier.keep_watchdog_alive()) << name;
    EXPECT_EQ(manager.receive(), "WATCHDOG=1") << name;
    EXPECT_EQ(notifier.keep_alive(), milliseconds(1'000)) << name;
  }
  std::filesystem::remove_all(folder);
}

TEST(ServiceNotifier, WithoutAManagerNothingIsSentAndNothingBreaks) {
  const ServiceNotifier absent(std::nullopt, std::nullopt);
  EXPECT_FALSE(absent.enabled());
  EXPECT_FALSE(absent.ready());
  EXPECT_FALSE(absent.keep_watchdog_alive());
  // A manager that has gone away: the send fails, the console goes on.
  const ServiceNotifier gone(parse_notify_socket("/nonexistent/nimbra/notify"), std::nullopt);
  EXPECT_FALSE(gone.ready());
}

TEST(ServiceNotifier, TakesItsSettingsOutOfTheEnvironment) {
  ::setenv("NOTIFY_SOCKET", "@nimbra-notify-env-test", 1);
  ::setenv("WATCHDOG_USEC", "6000000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  // Nothing is bound to this name: enabled() needs only a usable address. The pid is this
  // process's own, so the timeout counts, and 6,000,000 us gives 3000 ms.
  const auto notifier = ServiceNotifier::from_environment();
  EXPECT_TRUE(notifier.enabled());
  EXPECT_EQ(notifier.keep_alive(), milliseconds(3'000));
  for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) {
    EXPECT_EQ(std::getenv(name), nullptr) << name << " is still there for the child processes";
  }
}

}  // namespace
}  // namespace nimbra::service_notify
