// The station's Wi-Fi through NetworkManager's D-Bus API on the system bus. Every call is
// asynchronous on the main context that is the thread's default where the control is made
// (the UI thread's): nothing waits on the bus there.
#pragma once

#include <chrono>
#include <memory>

#include "wifi/join_outcome.h"
#include "wifi/wifi_control.h"

namespace nimbra::network_manager {

struct Limits {
  std::chrono::milliseconds join = wifi::JOIN_TIME_LIMIT;
  std::chrono::milliseconds call = wifi::CALL_TIME_LIMIT;
  std::chrono::milliseconds connectivity = wifi::CONNECTIVITY_TIME_LIMIT;
};

// The system bus is reached at the first call (DBUS_SYSTEM_BUS_ADDRESS, else the system's
// socket) and again after it closed; a station without NetworkManager answers "unavailable".
[[nodiscard]] std::shared_ptr<wifi::WifiControl> make_network_manager_wifi(Limits limits = {});

}  // namespace nimbra::network_manager
