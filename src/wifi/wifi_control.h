// The station's Wi-Fi as the command dispatcher asks for it. The real one speaks to
// NetworkManager (src/network_manager/); every callback comes on the UI thread, exactly once,
// and never before the call has returned.
#pragma once

#include <functional>
#include <string>

#include "wifi/join_outcome.h"
#include "wifi/join_request.h"
#include "wifi/network_list.h"

namespace nimbra::wifi {

struct ForgetResult {
  // How many saved connections of that name went; none when NetworkManager is not there.
  int forgotten = 0;
  WifiState state = WifiState::ready;
};

class WifiControl {
 public:
  virtual ~WifiControl() = default;
  // Also asks the device for a fresh scan, whose finds the next list shows.
  virtual void list(std::function<void(WifiOverview)> done) = 0;
  virtual void join(JoinRequest request, std::function<void(JoinOutcome)> done) = 0;
  virtual void forget(std::string ssid, std::function<void(ForgetResult)> done) = 0;
  // Switches Wi-Fi on; answers with where it stands afterwards.
  virtual void enable(std::function<void(WifiState)> done) = 0;
};

}  // namespace nimbra::wifi
