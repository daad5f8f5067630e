#include "wifi/join_outcome.h"

#include <array>
#include <utility>

namespace nimbra::wifi {
namespace {

using O = JoinOutcome;

struct OutcomeName {
  JoinOutcome outcome;
  std::string_view code;
};

constexpr OutcomeName kOutcomeNames[] = {
    {O::connected, "connected"},
    {O::portal, "portal"},
    {O::wrong_password, "wrong_password"},
    {O::out_of_range, "out_of_range"},
    {O::timed_out, "timed_out"},
    {O::no_address, "no_address"},
    {O::needs_technician, "needs_technician"},
    {O::interrupted, "interrupted"},
    {O::device_unavailable, "device_unavailable"},
    {O::wifi_disabled, "wifi_disabled"},
    {O::network_manager_unavailable, "network_manager_unavailable"},
    {O::password_invalid, "password_invalid"},
    {O::failed, "failed"},
};

// Every NMDeviceStateReason NetworkManager 1.42 knows, by number. The supplicant's own
// failures during the handshake are what NetworkManager itself takes for a wrong key (it asks
// for new secrets, and with nobody to ask ends with "no secrets").
constexpr std::array<JoinOutcome, 69> kDeviceReasons = {
    O::failed,              // 0 none
    O::failed,              // 1 unknown
    O::device_unavailable,  // 2 now managed
    O::device_unavailable,  // 3 now unmanaged
    O::needs_technician,    // 4 config failed
    O::no_address,          // 5 ip config unavailable
    O::no_address,          // 6 ip config expired
    O::wrong_password,      // 7 no secrets
    O::wrong_password,      // 8 supplicant disconnect
    O::needs_technician,    // 9 supplicant config failed
    O::failed,              // 10 supplicant failed
    O::wrong_password,      // 11 supplicant timeout
    O::failed,              // 12 ppp start failed
    O::failed,              // 13 ppp disconnect
    O::failed,              // 14 ppp failed
    O::no_address,          // 15 dhcp start failed
    O::no_address,          // 16 dhcp error
    O::no_address,          // 17 dhcp failed
    O::failed,              // 18 shared start failed
    O::failed,              // 19 shared failed
    O::no_address,          // 20 autoip start failed
    O::no_address,          // 21 autoip error
    O::no_address,          // 22 autoip failed
    O::failed,              // 23 modem busy
    O::failed,              // 24 modem no dial tone
    O::failed,              // 25 modem no carrier
    O::failed,              // 26 modem dial timeout
    O::failed,              // 27 modem dial failed
    O::failed,              // 28 modem init failed
    O::failed,              // 29 gsm apn failed
    O::failed,              // 30 gsm registration not searching
    O::failed,              // 31 gsm registration denied
    O::failed,              // 32 gsm registration timeout
    O::failed,              // 33 gsm registration failed
    O::failed,              // 34 gsm pin check failed
    O::device_unavailable,  // 35 firmware missing
    O::device_unavailable,  // 36 removed
    O::device_unavailable,  // 37 sleeping
    O::interrupted,         // 38 connection removed
    O::interrupted,         // 39 user requested
    O::out_of_range,        // 40 carrier
    O::interrupted,         // 41 connection assumed
    O::failed,              // 42 supplicant available
    O::failed,              // 43 modem not found
    O::failed,              // 44 bt failed
    O::failed,              // 45 gsm sim not inserted
    O::failed,              // 46 gsm sim pin required
    O::failed,              // 47 gsm sim puk required
    O::failed,              // 48 gsm sim wrong
    O::failed,              // 49 infiniband mode
    O::failed,              // 50 dependency failed
    O::failed,              // 51 br2684 failed
    O::failed,              // 52 modem manager unavailable
    O::out_of_range,        // 53 ssid not found
    O::failed,              // 54 secondary connection failed
    O::failed,              // 55 dcb fcoe failed
    O::failed,              // 56 teamd control failed
    O::failed,              // 57 modem failed
    O::failed,              // 58 modem available
    O::failed,              // 59 sim pin incorrect
    O::interrupted,         // 60 new activation
    O::device_unavailable,  // 61 parent changed
    O::device_unavailable,  // 62 parent managed changed
    O::failed,              // 63 ovsdb failed
    O::no_address,          // 64 ip address duplicate
    O::needs_technician,    // 65 ip method unsupported
    O::failed,              // 66 sriov configuration failed
    O::out_of_range,        // 67 peer not found
    O::failed,              // 68 device handler failed
};

// NMActiveConnectionStateReason, by number.
constexpr std::array<JoinOutcome, 15> kActiveReasons = {
    O::failed,              // 0 unknown
    O::failed,              // 1 none
    O::interrupted,         // 2 user disconnected
    O::failed,              // 3 device disconnected (the device's own reason says more)
    O::network_manager_unavailable,  // 4 service stopped
    O::no_address,          // 5 ip config invalid
    O::timed_out,           // 6 connect timeout
    O::timed_out,           // 7 service start timeout
    O::failed,              // 8 service start failed
    O::wrong_password,      // 9 no secrets
    O::wrong_password,      // 10 login failed
    O::interrupted,         // 11 connection removed
    O::failed,              // 12 dependency failed
    O::device_unavailable,  // 13 device realize failed
    O::device_unavailable,  // 14 device removed
};

struct ErrorOutcome {
  std::string_view name;
  JoinOutcome outcome;
};

// D-Bus errors of NetworkManager's calls, matched by their full name.
constexpr ErrorOutcome kErrors[] = {
    {"org.freedesktop.NetworkManager.PermissionDenied", O::needs_technician},
    {"org.freedesktop.NetworkManager.Settings.PermissionDenied", O::needs_technician},
    {"org.freedesktop.NetworkManager.Settings.Connection.PermissionDenied", O::needs_technician},
    {"org.freedesktop.NetworkManager.Device.PermissionDenied", O::needs_technician},
    {"org.freedesktop.DBus.Error.AccessDenied", O::needs_technician},
    {"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", O::needs_technician},
    {"org.freedesktop.NetworkManager.Settings.InvalidConnection", O::needs_technician},
    {"org.freedesktop.NetworkManager.Settings.Connection.InvalidProperty", O::needs_technician},
    {"org.freedesktop.NetworkManager.Settings.Connection.MissingProperty", O::needs_technician},
    {"org.freedesktop.NetworkManager.Settings.Connection.InvalidSetting", O::needs_technician},
    {"org.freedesktop.NetworkManager.Settings.Connection.MissingSetting", O::needs_technician},
    {"org.freedesktop.NetworkManager.Settings.NotSupported", O::needs_technician},
    {"org.freedesktop.NetworkManager.Settings.Connection.NotSupported", O::needs_technician},
    {"org.freedesktop.NetworkManager.UnknownConnection", O::out_of_range},
    {"org.freedesktop.NetworkManager.Settings.Connection.NotFound", O::out_of_range},
    {"org.freedesktop.NetworkManager.Settings.NotFound", O::out_of_range},
    {"org.freedesktop.NetworkManager.UnknownDevice", O::device_unavailable},
    {"org.freedesktop.NetworkManager.Device.NotActive", O::device_unavailable},
    {"org.freedesktop.NetworkManager.Device.NotAllowed", O::device_unavailable},
    {"org.freedesktop.NetworkManager.Device.MissingDependencies", O::device_unavailable},
    {"org.freedesktop.NetworkManager.Device.NotSoftware", O::device_unavailable},
    {"org.freedesktop.NetworkManager.Device.InvalidConnection", O::needs_technician},
    {"org.freedesktop.NetworkManager.Device.IncompatibleConnection", O::needs_technician},
    {"org.freedesktop.NetworkManager.Device.CreationFailed", O::device_unavailable},
    {"org.freedesktop.NetworkManager.Device.ConnectionActivating", O::interrupted},
    {"org.freedesktop.NetworkManager.ConnectionAlreadyActive", O::connected},
    {"org.freedesktop.NetworkManager.Device.ConnectionAlreadyActive", O::connected},
    {"org.freedesktop.NetworkManager.AlreadyEnabledOrDisabled", O::failed},
    {"org.freedesktop.NetworkManager.Asleep", O::device_unavailable},
    {"org.freedesktop.NetworkManager.DependencyFailed", O::failed},
    {"org.freedesktop.NetworkManager.NoSecrets", O::wrong_password},
    {"org.freedesktop.NetworkManager.AgentManager.NoSecrets", O::wrong_password},
    {"org.freedesktop.NetworkManager.AgentManager.UserCanceled", O::wrong_password},
    // The service is not there, or went away while the call was out.
    {"org.freedesktop.DBus.Error.ServiceUnknown", O::network_manager_unavailable},
    {"org.freedesktop.DBus.Error.NameHasNoOwner", O::network_manager_unavailable},
    {"org.freedesktop.DBus.Error.Disconnected", O::network_manager_unavailable},
    {"org.freedesktop.DBus.Error.NoServer", O::network_manager_unavailable},
    {"org.freedesktop.DBus.Error.FileNotFound", O::network_manager_unavailable},
    {"org.freedesktop.DBus.Error.UnknownObject", O::network_manager_unavailable},
    {"org.freedesktop.DBus.Error.UnknownMethod", O::network_manager_unavailable},
    {"org.freedesktop.DBus.Error.UnknownInterface", O::network_manager_unavailable},
    {"org.freedesktop.DBus.Error.NoReply", O::timed_out},
    {"org.freedesktop.DBus.Error.Timeout", O::timed_out},
    {"org.freedesktop.DBus.Error.TimedOut", O::timed_out},
};

constexpr bool password_outcome(JoinOutcome outcome) {
  return outcome == O::wrong_password;
}

JoinOutcome for_security(JoinOutcome outcome, bool secured) {
  // An open network asks for no key: its handshake failing says nothing about a password.
  return !secured && password_outcome(outcome) ? O::failed : outcome;
}

}  // namespace

std::string_view outcome_code(JoinOutcome outcome) noexcept {
  for (const auto& entry : kOutcomeNames) {
    if (entry.outcome == outcome) return entry.code;
  }
  return "failed";
}

JoinOutcome outcome_for_device_reason(std::uint32_t reason, bool secured) noexcept {
  if (reason >= kDeviceReasons.size()) return O::failed;
  return for_security(kDeviceReasons[reason], secured);
}

JoinOutcome outcome_for_active_reason(std::uint32_t reason, bool secured) noexcept {
  if (reason >= kActiveReasons.size()) return O::failed;
  return for_security(kActiveReasons[reason], secured);
}

JoinOutcome outcome_for_error(std::string_view error_name) noexcept {
  for (const auto& entry : kErrors) {
    if (entry.name == error_name) return entry.outcome;
  }
  return O::failed;
}

JoinOutcome outcome_after_activation(std::uint32_t connectivity_state) noexcept {
  // "Limited" and "none" still let a web app on the site's own network answer; the boot
  // sequence's probe that follows is the judge of that.
  return connectivity_state == connectivity::portal ? O::portal : O::connected;
}

std::optional<JoinOutcome> JoinProgress::device_changed(std::uint32_t new_state,
                                                        std::uint32_t reason) noexcept {
  if (new_state >= device_state::prepare && new_state <= device_state::activated) started_ = true;
  if (!started_) return std::nullopt;
  if (new_state == device_state::activated) return activated;
  if (new_state == device_state::failed) {
    device_failure_ = reason;
    return outcome_for_device_reason(reason, secured_);
  }
  if (new_state == device_state::unmanaged || new_state == device_state::unavailable) {
    return O::device_unavailable;
  }
  if (new_state == device_state::disconnected || new_state == device_state::deactivating) {
    // Let go before it got anywhere: the reason says why (someone else's activation, the
    // network vanished from under it).
    return outcome_for_device_reason(reason, secured_);
  }
  return std::nullopt;
}

std::optional<JoinOutcome> JoinProgress::connection_changed(std::uint32_t state,
                                                            std::uint32_t reason) noexcept {
  if (state == active_state::activated) return activated;
  if (state != active_state::deactivated) return std::nullopt;
  // "Device disconnected" only points at the device, whose failure reason tells what happened.
  if (device_failure_) return outcome_for_device_reason(*device_failure_, secured_);
  return outcome_for_active_reason(reason, secured_);
}

}  // namespace nimbra::wifi
