// The two user scripts of the command bridge. The world script runs in our own script world,
// the only one that holds the native message handler; the page script puts the bridge
// object on the embedded page's window. They talk through DOM events whose names carry a
// per-view random token, so nothing without the token can call through or answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbra::shell::gtk {

inline constexpr const char* kBridgeWorld = "nimbra-bridge";
inline constexpr const char* kBridgeHandler = "nimbraBridge";
// Which pages get the scripts: the embedded page's origin only, top frame only.
inline constexpr const char* kBridgePages = "nimbra://localhost/*";

// The texts the bridge itself rejects with, before a call reaches the command handler.
inline constexpr std::string_view kBadCommandName = "Command name must be a string";
inline constexpr std::string_view kBadArguments = "Command arguments must be a JSON object";
inline constexpr std::string_view kBadMessage = "Command call is malformed";

// 32 lower-case hex digits from the kernel's random source; none if it cannot be read.
[[nodiscard]] std::optional<std::string> make_bridge_token();

[[nodiscard]] std::string bridge_world_script(std::string_view token);
[[nodiscard]] std::string bridge_page_script(std::string_view token);

}  // namespace nimbra::shell::gtk
