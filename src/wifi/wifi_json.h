// The Wi-Fi commands' replies as the page reads them. No reply carries a password.
#pragma once

#include <string>

#include "wifi/wifi_control.h"

namespace nimbra::wifi {

// {"state": code, "networks": [{"ssid", "ssidHex", "signal", "bars", "security", "inUse",
// "saved"}]}
[[nodiscard]] std::string to_json(const WifiOverview& overview);
// {"outcome": code, "ssid": name}
[[nodiscard]] std::string join_reply(JoinOutcome outcome, std::string_view ssid);
// {"forgotten": n, "state": code}
[[nodiscard]] std::string to_json(const ForgetResult& result);
// {"state": code}
[[nodiscard]] std::string state_reply(WifiState state);

}  // namespace nimbra::wifi
