/*
 * Turns one snapshot of NetworkManager's objects into the state and rows of the Wi-Fi screen.
 * overview_of settles the state first and, only when Wi-Fi is ready, hands the access points and
 * saved names to network_list, which merges them by raw name and asks security_of about the
 * strongest. The lookups translate enums to codes and back; nothing is kept between calls.
 */
#include "wifi/network_list.h"

#include <algorithm>
#include <map>

namespace nimbra::wifi {
namespace {

struct SecurityName {
  Security security;
  std::string_view code;
};

// Searched in both directions, so codes must stay unique; a value without an entry gets
// security_code's fallback, "open".
constexpr SecurityName kSecurityNames[] = {
    {Security::open, "open"},         {Security::wep, "wep"}, {Security::wpa_psk, "wpa-psk"},
    {Security::sae, "sae"}, {Security::enterprise, "enterprise"},
};

struct StateName {
  WifiState state;
  std::string_view code;
};

constexpr StateName kStateNames[] = {
    {WifiState::ready, "ready"},
    {WifiState::wifi_disabled, "wifi_disabled"},
    {WifiState::hardware_disabled, "hardware_disabled"},
    {WifiState::no_device, "no_device"},
    {WifiState::unavailable, "unavailable"},
};

// Signal strength (percent) from which each bar lights.
constexpr std::uint8_t kBarFrom[] = {5, 30, 55, 80};

}  // namespace

std::string_view security_code(Security security) noexcept {
  for (const auto& entry : kSecurityNames) {
    if (entry.security == security) return entry.code;
  }
  return "open";
}

std::optional<Security> security_from_code(std::string_view code) noexcept {
  for (const auto& entry : kSecurityNames) {
    if (entry.code == code) return entry.security;
  }
  return std::nullopt;
}

std::string_view state_code(WifiState state) noexcept {
  for (const auto& entry : kStateNames) {
    if (entry.state == state) return entry.code;
  }
  return "unavailable";
}

Security security_of(const AccessPoint& ap) noexcept {
  // Both flag words are merged, so the order of the tests decides mixed networks: 0x500 (PSK and
  // SAE) gives wpa_psk, and sae needs SAE without PSK.
  const std::uint32_t key_mgmt = ap.wpa_flags | ap.rsn_flags;
  if (key_mgmt & (ap_flags::key_mgmt_802_1x | ap_flags::key_mgmt_eap_suite_b_192)) {
    return Security::enterprise;
  }
  if (key_mgmt & ap_flags::key_mgmt_psk) return Security::wpa_psk;
  if (key_mgmt & ap_flags::key_mgmt_sae) return Security::sae;
  // Enhanced Open encrypts without a password: joined as an open network.
  if (key_mgmt & (ap_flags::key_mgmt_owe | ap_flags::key_mgmt_owe_tm)) return Security::open;
  // Without any key management flag from above, privacy alone means WEP.
  if (ap.flags & ap_flags::privacy) return Security::wep;
  return Security::open;
}

int signal_bars(std::uint8_t strength) noexcept {
  int bars = 0;
  for (const auto from : kBarFrom) {
    // Thresholds are inclusive: 54 lights two bars, 55 three.
    if (strength >= from) ++bars;
  }
  return bars;
}

std::vector<Network> network_list(const std::vector<AccessPoint>& aps, std::string_view active_ap,
                                  const std::vector<std::string>& saved) {
  std::map<std::string, Network> by_name;
  for (const auto& ap : aps) {
    // A hidden name may also arrive as NUL bytes, not just empty.
    if (ap.ssid.empty() || ap.ssid.find_first_not_of('\0') == std::string::npos) continue;
    // Longer than 802.11 allows (32 bytes): not a network anyone could join from here.
    if (ap.ssid.size() > 32) continue;
    const bool active = !active_ap.empty() && ap.path == active_ap;
    auto [it, inserted] = by_name.try_emplace(ap.ssid);
    Network& row = it->second;
    // A new row starts at signal 0, so without `inserted` an access point of strength 0 would
    // leave its name blank. On equal strength the first one seen stays.
    if (inserted || ap.strength > row.signal) {
      row.ssid = ap.ssid;
      row.signal = ap.strength;
      row.security = security_of(ap);
    }
    // Kept apart from the strength test: with the active access point at 40 and another at 70, the
    // row shows 70 and is still in use.
    row.in_use = row.in_use || active;
  }
  std::vector<Network> rows;
  rows.reserve(by_name.size());
  for (auto& [name, row] : by_name) {
    row.saved = std::find(saved.begin(), saved.end(), name) != saved.end();
    rows.push_back(std::move(row));
  }
  // The map yields names in byte order, and the stable sort keeps that order among equals.
  std::stable_sort(rows.begin(), rows.end(), [](const Network& a, const Network& b) {
    if (a.in_use != b.in_use) return a.in_use;
    return a.signal > b.signal;
  });
  return rows;
}

WifiOverview overview_of(const StationView& view) {
  WifiOverview overview;
  // A missing device outranks both switches, and the hardware switch outranks the software one.
  if (view.device.empty()) {
    overview.state = WifiState::no_device;
  } else if (!view.hardware_enabled) {
    overview.state = WifiState::hardware_disabled;
  } else if (!view.wireless_enabled) {
    overview.state = WifiState::wifi_disabled;
  } else {
    overview.state = WifiState::ready;
    std::vector<std::string> saved;
    for (const auto& [path, ssid] : view.saved) saved.push_back(ssid);
    overview.networks = network_list(view.aps, view.active_ap, saved);
  }
  return overview;
}

}  // namespace nimbra::wifi
