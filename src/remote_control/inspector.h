// The remote Web Inspector, for the page shown, on the loopback address only (an admin reaches
// it through an SSH tunnel). WebKitGTK starts its inspector server once per process, from
// WEBKIT_INSPECTOR_HTTP_SERVER as it is when the first web context is made, and has no way to
// start or stop it later. So the console switches it by starting again in the same process
// (exec, same pid for the service manager), with a marker in its environment that only the
// process that set it takes as its own: any other start (by the service manager, by hand, a
// setting in the env file or the unit) has the inspector off.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::remote_control {

inline constexpr const char* INSPECTOR_MARKER = "NIMBRA_DEVICE_CONSOLE_INSPECTOR";
// The inspector's one port. WebKit's server there asks no password, so the package keeps it
// closed to every local account but root and the admins: a firewall rule lets only root's
// sockets connect to it, and admins come in through the unix socket INSPECTOR_SOCKET, which
// only root and the group nimbra-admin may open, and whose proxy (run as root) connects on.
// Both name this port; the inspector comes on nowhere else.
inline constexpr std::uint16_t INSPECTOR_PORT = 9222;
inline constexpr const char* INSPECTOR_SOCKET = "/run/nimbra-device-console/inspector.sock";

// The inspector switches itself off (the console starts again without it) this long after it
// came on: an inspector forgotten on is a way into the page for whoever reaches its port.
inline constexpr std::chrono::minutes INSPECTOR_TIME_LIMIT{15};

// The inodes of the sockets that listen on 127.0.0.1:`port` in `table`, the text of
// /proc/net/tcp. Lines that do not read as the kernel writes them are passed over.
[[nodiscard]] std::vector<unsigned long> loopback_listeners(std::string_view table,
                                                            std::uint16_t port);

// Why the inspector cannot come on for a web app at `web_app_url`, none when it may: a page
// served over plain HTTP can be changed on the way and would then reach the inspector's
// loopback port from the kiosk's own web view.
[[nodiscard]] std::optional<std::string> inspector_refusal(std::string_view web_app_url);

// Why the inspector cannot come on: something else listens on 127.0.0.1:`port`.
[[nodiscard]] std::string inspector_port_taken(std::uint16_t port);
// Why the inspector cannot come on: the kiosk user itself reaches 127.0.0.1:`port`, so every
// local account would.
[[nodiscard]] std::string inspector_port_open(std::uint16_t port);

// The marker's value for process `pid` and `port`: "pid:port".
[[nodiscard]] std::string inspector_marker(pid_t pid, std::uint16_t port);

// The port `value` asks for, when it names `self`; none for anything else.
[[nodiscard]] std::optional<std::uint16_t> inspector_port(const char* value, pid_t self) noexcept;

// "127.0.0.1:port", as WebKit and the status name it.
[[nodiscard]] std::string inspector_address(std::uint16_t port);

}  // namespace nimbra::remote_control
