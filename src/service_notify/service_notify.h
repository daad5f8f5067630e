// Talking to the service manager that started the console: "ready" once the kiosk window is
// shown, and the watchdog's keep-alive from the UI thread's main loop, so that a UI thread that
// stops turning is ended and started again by the unit's restart policy. systemd's notify
// protocol is one datagram of KEY=VALUE lines to the unix socket named in NOTIFY_SOCKET; it is
// small enough to speak here without libsystemd. Where NOTIFY_SOCKET is not set (started by
// hand, the openbox fallback) nothing is sent and nothing is kept alive.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::service_notify {

// The socket NOTIFY_SOCKET names: an absolute path, or "@name" in the abstract namespace.
struct NotifyAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// None for anything else (unset, empty, relative, longer than a unix socket address holds),
// so that a stray value can never make the console send somewhere it does not mean to.
[[nodiscard]] std::optional<NotifyAddress> parse_notify_socket(const char* value) noexcept;

// How often the watchdog must hear from the console: WATCHDOG_USEC, when WATCHDOG_PID is unset
// or names `self` (the manager set it for another process of the unit otherwise). None when
// unset, not a whole number, zero, or beyond what a steady clock holds.
[[nodiscard]] std::optional<std::chrono::microseconds> watchdog_timeout(const char* usec,
                                                                        const char* pid,
                                                                        pid_t self) noexcept;

// Keep-alives go out at half the manager's timeout, so one late turn of a busy loop is not
// yet fatal.
[[nodiscard]] constexpr std::chrono::milliseconds keep_alive_interval(
    std::chrono::microseconds timeout) noexcept {
  const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(timeout / 2);
  return half < std::chrono::milliseconds(1) ? std::chrono::milliseconds(1) : half;
}

class ServiceNotifier {
 public:
  // From NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID, which are then removed from the
  // environment: the web processes and tools the console starts must not talk for it.
  [[nodiscard]] static ServiceNotifier from_environment();
  ServiceNotifier(std::optional<NotifyAddress> socket,
                  std::optional<std::chrono::microseconds> watchdog)
      : socket_(socket), watchdog_(watchdog) {}

  [[nodiscard]] bool enabled() const noexcept { return socket_.has_value(); }
  // The keep-alive interval, when the manager watches the console.
  [[nodiscard]] std::optional<std::chrono::milliseconds> keep_alive() const noexcept;

  // Each sends one datagram; false when there is no socket or the send failed (the manager is
  // gone, or refuses: nothing the console could do about it).
  bool ready() const noexcept { return send("READY=1"); }
  bool keep_watchdog_alive() const noexcept { return send("WATCHDOG=1"); }
  bool send(std::string_view message) const noexcept;

 private:
  std::optional<NotifyAddress> socket_;
  std::optional<std::chrono::microseconds> watchdog_;
};

}  // namespace nimbra::service_notify
