// What the station sees of Wi-Fi, from NetworkManager's objects, as the Wi-Fi screen lists it:
// one row per network name, strongest first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbra::wifi {

// How a network is joined. WPA3-only networks (SAE) take a password as WPA2 ones do, but
// NetworkManager has to be told which; 802.1X needs certificates or an identity that a
// technician sets up on the station.
enum class Security { open, wep, wpa_psk, sae, enterprise };

[[nodiscard]] std::string_view security_code(Security security) noexcept;
[[nodiscard]] std::optional<Security> security_from_code(std::string_view code) noexcept;
[[nodiscard]] constexpr bool needs_password(Security security) noexcept {
  return security == Security::wep || security == Security::wpa_psk || security == Security::sae;
}

// NM80211ApFlags, NM80211ApSecurityFlags.
namespace ap_flags {
inline constexpr std::uint32_t privacy = 0x1;
inline constexpr std::uint32_t key_mgmt_psk = 0x100, key_mgmt_802_1x = 0x200,
                               key_mgmt_sae = 0x400, key_mgmt_eap_suite_b_192 = 0x2000,
                               key_mgmt_owe = 0x800, key_mgmt_owe_tm = 0x1000;
}  // namespace ap_flags

// One access point as NetworkManager describes it.
struct AccessPoint {
  std::string path;
  std::string ssid;  // the raw bytes; empty for a network that hides its name
  std::uint8_t strength = 0;  // percent
  std::uint32_t flags = 0;
  std::uint32_t wpa_flags = 0;
  std::uint32_t rsn_flags = 0;
};

// The kind of security an access point asks for, from its three flag words.
[[nodiscard]] Security security_of(const AccessPoint& ap) noexcept;

// One row of the list.
struct Network {
  std::string ssid;   // raw bytes
  std::uint8_t signal = 0;
  Security security = Security::open;
  bool in_use = false;
  bool saved = false;
};

// Signal bars, 0 to 4, as a phone shows them.
[[nodiscard]] int signal_bars(std::uint8_t strength) noexcept;

// The rows: every named network once, at its strongest access point, the strongest first (the
// one in use first of all, so the row a finger is on does not move while it is joined); names
// equal in strength in byte order so that a refresh does not swap them. `active_ap` is the
// device's active access point path, `saved` the names NetworkManager keeps connections for.
[[nodiscard]] std::vector<Network> network_list(const std::vector<AccessPoint>& aps,
                                                std::string_view active_ap,
                                                const std::vector<std::string>& saved);

// Where Wi-Fi stands on the station, in the order the screen asks: is NetworkManager there,
// has the station a Wi-Fi device, is Wi-Fi switched on.
enum class WifiState { ready, wifi_disabled, hardware_disabled, no_device, unavailable };
[[nodiscard]] std::string_view state_code(WifiState state) noexcept;

struct WifiOverview {
  WifiState state = WifiState::unavailable;
  std::vector<Network> networks;
};

// What NetworkManager said of the station at one moment.
struct StationView {
  bool wireless_enabled = false;
  bool hardware_enabled = false;
  // The first Wi-Fi device NetworkManager manages; empty when there is none.
  std::string device;
  std::uint32_t device_state = 0;
  std::string active_ap;
  std::vector<AccessPoint> aps;
  // Saved Wi-Fi connections: their object paths and the raw names they join.
  std::vector<std::pair<std::string, std::string>> saved;
};

// Where Wi-Fi stands and the rows, from one look at NetworkManager.
[[nodiscard]] WifiOverview overview_of(const StationView& view);

}  // namespace nimbra::wifi
