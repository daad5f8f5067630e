// The console starting again in its own process (exec: the same pid for the service manager,
// a fresh GTK and WebKit): how the remote Web Inspector is switched on and off, since WebKit
// reads its setting only once per process (src/remote_control/inspector.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>

namespace nimbra::lib {

// At the very start, before any thread: keeps the service manager's variables (the notify
// socket and watchdog), which are taken out of the environment, for the new image; and
// takes this start's inspector port: none unless this very process asked for it before it
// started again. WebKit's own inspector variables are removed otherwise, so a setting in the
// env file or the unit cannot turn the inspector on at a start.
[[nodiscard]] std::optional<std::uint16_t> take_start_settings();

// The inspector's port, INSPECTOR_PORT, when the inspector may listen on it; otherwise why
// not: another process holds the port, or the port is open to this very user. The console
// runs as the kiosk user, who is neither root nor an admin: a connection of its own that
// reaches its own listener there shows that the firewall rule which keeps every account but
// root's and the admins' proxy off the port is not in place. Asked of the kernel by trying,
// not by reading rules the kiosk user may not read.
[[nodiscard]] tl::expected<std::uint16_t, std::string> guarded_inspector_port();

// Whether this process (WebKit's inspector server in it) listens on 127.0.0.1:`port`: the
// listening socket's inode in /proc/net/tcp is one of this process's descriptors. Another
// user's process that took the port first is not the inspector.
[[nodiscard]] bool listening_here(std::uint16_t port);

// Takes back an inspector port that take_start_settings() gave to WebKit, before the first
// web context reads it.
void keep_inspector_off();

// From now on, the end of the loop starts the console again, with the inspector on `port` or
// off.
void start_again_after_loop(std::optional<std::uint16_t> port);
[[nodiscard]] bool start_again_requested() noexcept;

// Replaces the process with a fresh console; returns only when that failed, with the reason.
[[nodiscard]] std::string start_again();

}  // namespace nimbra::lib
