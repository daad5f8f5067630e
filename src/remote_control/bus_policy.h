// Who the console runs as, as the package's bus policy says: the one user the bus lets own the
// console's name. The tool believes a reply only from a process of that user; a site that runs
// its kiosk under another name changes it in that file, and so in one place for both.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbra::remote_control {

// Where the bus reads the policy: a site's own copy in /etc first, then the package's.
inline constexpr const char* BUS_POLICY_FILES[] = {
    "/etc/dbus-1/system.d/com.local.NimbraDeviceConsole.conf",
    "/usr/share/dbus-1/system.d/com.local.NimbraDeviceConsole.conf",
};
// Names another policy file instead (a private bus of one's own, as the tests have).
inline constexpr const char* BUS_POLICY_VARIABLE = "NIMBRA_DEVICE_CONSOLE_BUS_POLICY";

// The user of the `<policy user="...">` that allows owning `bus_name`, none when no policy (or
// more than one user) does. Comments are skipped.
[[nodiscard]] std::optional<std::string> name_owner_user(std::string_view policy_xml,
                                                         std::string_view bus_name);

}  // namespace nimbra::remote_control
