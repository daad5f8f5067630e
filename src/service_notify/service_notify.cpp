/*
 * Reads the service manager's notify variables and sends it state messages as single datagrams.
 * The parsers turn each raw value into a checked address or timeout, or into none.
 * from_environment() runs them and clears the variables, and the resulting notifier then holds all
 * that later calls need. Without an address, every send returns false at once.
 */
#include "service_notify/service_notify.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace nimbra::service_notify {
namespace {

template <typename Number>
std::optional<Number> whole_number(const char* text) noexcept {
  if (text == nullptr || *text == '\0') return std::nullopt;
  const std::string_view digits(text);
  Number value{};
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // "30s" stops at the s and is refused rather than read as 30.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<NotifyAddress> parse_notify_socket(const char* value) noexcept {
  if (value == nullptr) return std::nullopt;
  const std::string_view path(value);
  if (path.size() < 2 || (path.front() != '/' && path.front() != '@')) return std::nullopt;
  NotifyAddress result;
  result.address.sun_family = AF_UNIX;
  // A path needs its terminating zero; an abstract name is counted by length alone.
  const std::size_t room = sizeof result.address.sun_path - (path.front() == '/' ? 1 : 0);
  if (path.size() > room || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(result.address.sun_path, path.data(), path.size());
  if (path.front() == '@') result.address.sun_path[0] = '\0';
  // The length tells the kernel where an abstract name ends; a counted terminating zero would
  // become part of that name. "@abc" gives the offset plus 4, "/abc" the offset plus 5.
  result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                         (path.front() == '/' ? 1 : 0));
  return result;
}

std::optional<std::chrono::microseconds> watchdog_timeout(const char* usec, const char* pid,
                                                          pid_t self) noexcept {
  if (pid != nullptr) {
    const auto watched = whole_number<pid_t>(pid);
    if (!watched || *watched != self) return std::nullopt;
  }
  const auto micros = whole_number<std::uint64_t>(usec);
  // The upper bound keeps the cast below from turning a huge value negative.
  if (!micros || *micros == 0 ||
      *micros > static_cast<std::uint64_t>(std::chrono::microseconds::max().count())) {
    return std::nullopt;
  }
  return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(*micros));
}

// Call it before other threads start, since unsetenv may race with their getenv. A second call
// finds the variables gone and gives a disabled notifier.
ServiceNotifier ServiceNotifier::from_environment() {
  ServiceNotifier notifier(
      parse_notify_socket(std::getenv("NOTIFY_SOCKET")),
      watchdog_timeout(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), ::getpid()));
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  return notifier;
}

std::optional<std::chrono::milliseconds> ServiceNotifier::keep_alive() const noexcept {
  if (!socket_ || !watchdog_) return std::nullopt;
  return keep_alive_interval(*watchdog_);
}

bool ServiceNotifier::send(std::string_view message) const noexcept {
  if (!socket_) return false;
  // Non-blocking, so a full queue at the manager's end makes the send fail instead of stalling the
  // caller's loop.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  ssize_t sent;
  do {
    sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&socket_->address), socket_->length);
  } while (sent < 0 && errno == EINTR);
  ::close(fd);
  return sent == static_cast<ssize_t>(message.size());
}

}  // namespace nimbra::service_notify
