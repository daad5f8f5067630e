// How a join ends, as the staff are told, and how NetworkManager's states, reasons and errors
// lead there. NetworkManager speaks in device states, device state reasons, active connection
// states and D-Bus errors; the Wi-Fi screen knows only these outcomes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nimbra::wifi {

enum class JoinOutcome {
  connected,
  // Joined, but NetworkManager's connectivity check lands on a login page. The console opens
  // no portals: the window stays locked to the web app's origin.
  portal,
  wrong_password,
  out_of_range,       // the network is gone, or too far away to be found
  timed_out,          // no verdict within JOIN_TIME_LIMIT
  no_address,         // associated, but the network's DHCP gave no address
  needs_technician,   // 802.1X, a setting NetworkManager refuses, or no permission to add it
  interrupted,        // someone or something else took the device meanwhile
  device_unavailable, // the Wi-Fi device went away, asleep or unmanaged
  wifi_disabled,
  network_manager_unavailable,
  password_invalid,   // refused before NetworkManager sees it (length, characters)
  failed,             // anything NetworkManager reports that fits none of the above
};

[[nodiscard]] std::string_view outcome_code(JoinOutcome outcome) noexcept;

// How long a join may take before the staff are told it had no answer. NetworkManager's own
// WPA supplicant gives up on a network after 25 s and DHCP after 45 s; a screen that waits
// longer than a minute is one that staff walk away from.
inline constexpr std::chrono::seconds JOIN_TIME_LIMIT{60};
// How long one NetworkManager call may take before it counts as no answer.
inline constexpr std::chrono::seconds CALL_TIME_LIMIT{10};
// The connectivity check after activation: NetworkManager fetches its check page, which on a
// slow uplink takes seconds; the join reports "connected" when it says nothing in this time.
inline constexpr std::chrono::seconds CONNECTIVITY_TIME_LIMIT{8};

// NMDeviceState.
namespace device_state {
inline constexpr std::uint32_t unknown = 0, unmanaged = 10, unavailable = 20, disconnected = 30,
                               prepare = 40, config = 50, need_auth = 60, ip_config = 70,
                               ip_check = 80, secondaries = 90, activated = 100,
                               deactivating = 110, failed = 120;
}
// NMActiveConnectionState.
namespace active_state {
inline constexpr std::uint32_t unknown = 0, activating = 1, activated = 2, deactivating = 3,
                               deactivated = 4;
}
// NMConnectivityState.
namespace connectivity {
inline constexpr std::uint32_t unknown = 0, none = 1, portal = 2, limited = 3, full = 4;
}

// What a device that failed with NMDeviceStateReason `reason` means for a join; `secured`
// whether the network asked for a password (an open network's handshake failures are not a
// wrong password).
[[nodiscard]] JoinOutcome outcome_for_device_reason(std::uint32_t reason, bool secured) noexcept;
// What an active connection that ended with NMActiveConnectionStateReason `reason` means, where
// the device told nothing better.
[[nodiscard]] JoinOutcome outcome_for_active_reason(std::uint32_t reason, bool secured) noexcept;
// What a D-Bus error of a NetworkManager call means (its remote name, e.g.
// "org.freedesktop.NetworkManager.PermissionDenied").
[[nodiscard]] JoinOutcome outcome_for_error(std::string_view error_name) noexcept;
// The outcome of a join that reached "activated", by the connectivity NetworkManager reports.
[[nodiscard]] JoinOutcome outcome_after_activation(std::uint32_t connectivity_state) noexcept;

// Follows one activation through the signals of its device and its active connection, and
// says when it has ended and how. The device also reports the end of whatever it did before
// (a previous network let go for this one, reason "new activation"); those transitions come
// before it starts preparing ours, and are not ours to judge.
class JoinProgress {
 public:
  explicit JoinProgress(bool secured) : secured_(secured) {}

  // A StateChanged of the Wi-Fi device.
  [[nodiscard]] std::optional<JoinOutcome> device_changed(std::uint32_t new_state,
                                                          std::uint32_t reason) noexcept;
  // A StateChanged of the join's active connection (or its State read once).
  [[nodiscard]] std::optional<JoinOutcome> connection_changed(std::uint32_t state,
                                                              std::uint32_t reason) noexcept;
  // Activated: the one verdict that is not final until connectivity is known.
  static constexpr JoinOutcome activated = JoinOutcome::connected;

 private:
  bool secured_;
  bool started_ = false;
  std::optional<std::uint32_t> device_failure_;
};

}  // namespace nimbra::wifi
