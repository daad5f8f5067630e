// What NetworkManager's states, reasons and errors mean for the staff, the network list, and
// the connection asked for: decided without a bus.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "wifi/join_outcome.h"
#include "wifi/join_request.h"
#include "wifi/network_list.h"
#include "wifi/wifi_json.h"

namespace nimbra::wifi {
namespace {

using O = JoinOutcome;
namespace ds = device_state;

// Feeds plain values to the Wi-Fi decision functions and checks their answers. Reason numbers and
// D-Bus error names become a JoinOutcome, and JoinProgress draws the same kind of verdict from a
// sequence of signals. Access points are folded into the rows of the network list, and a join
// request goes from JSON text through password checks to the settings handed to NetworkManager.
// The last test covers the JSON sent back. Each test builds its own input, so their order does not
// matter.
TEST(JoinOutcomes, DeviceReasonsThatStaffCanActOn) {
  struct Case {
    std::uint32_t reason;
    bool secured;
    JoinOutcome expected;
  };
  // The numbers are NetworkManager's own device state reasons, so they are fixed by its D-Bus
  // interface. Reason 7 shows why the function also needs to know whether the network is secured.
  // A number without a meaning here must end as failed.
  const Case cases[] = {
      {7, true, O::wrong_password},     // no secrets
      {8, true, O::wrong_password},     // supplicant disconnect during the handshake
      {11, true, O::wrong_password},    // supplicant timeout: NetworkManager asks for a new key
      {7, false, O::failed},            // an open network has no password to be wrong
      {53, true, O::out_of_range},      // ssid not found
      {17, true, O::no_address},        // dhcp failed
      {5, false, O::no_address},        // ip config unavailable
      {9, true, O::needs_technician},   // supplicant config failed
      {60, true, O::interrupted},       // new activation
      {36, true, O::device_unavailable},  // removed
      {37, true, O::device_unavailable},  // sleeping
      {68, true, O::failed},            // the last one known
      {69, true, O::failed},            // newer than this table
      {0xffffffff, true, O::failed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_for_device_reason(c.reason, c.secured), c.expected)
        << "reason " << c.reason << (c.secured ? " secured" : " open");
  }
}

TEST(JoinOutcomes, ErrorsOfNetworkManagerCalls) {
  // Names are compared whole: PermissionDenied with a dot after it is an unknown error and gives
  // failed, like an empty name. ConnectionAlreadyActive is an error to NetworkManager but means
  // that the wanted state is reached, so it counts as connected.
  const std::pair<std::string_view, JoinOutcome> cases[] = {
      {"org.freedesktop.NetworkManager.PermissionDenied", O::needs_technician},
      {"org.freedesktop.DBus.Error.AccessDenied", O::needs_technician},
      {"org.freedesktop.DBus.Error.ServiceUnknown", O::network_manager_unavailable},
      {"org.freedesktop.DBus.Error.Disconnected", O::network_manager_unavailable},
      {"org.freedesktop.DBus.Error.NoReply", O::timed_out},
      {"org.freedesktop.DBus.Error.Timeout", O::timed_out},
      {"org.freedesktop.NetworkManager.UnknownDevice", O::device_unavailable},
      {"org.freedesktop.NetworkManager.Settings.Connection.InvalidProperty", O::needs_technician},
      {"org.freedesktop.NetworkManager.ConnectionAlreadyActive", O::connected},
      {"", O::failed},
      {"org.example.Unheard.Of", O::failed},
      {"org.freedesktop.NetworkManager.PermissionDenied.", O::failed},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(outcome_for_error(name), expected) << "'" << name << "'";
  }
}

TEST(JoinOutcomes, EveryOutcomeHasItsOwnCode) {
  std::vector<std::string_view> codes;
  // The loop relies on failed being the last enumerator and on the values running from 0 without
  // gaps. An outcome added after failed would not be checked here.
  for (int i = 0; i <= static_cast<int>(O::failed); ++i) {
    codes.push_back(outcome_code(static_cast<O>(i)));
  }
  for (std::size_t i = 0; i < codes.size(); ++i) {
    for (std::size_t k = i + 1; k < codes.size(); ++k) EXPECT_NE(codes[i], codes[k]) << i << " " << k;
  }
  // Of the three values tried, only a portal changes the answer; limited and unknown connectivity
  // still count as connected, since the join itself succeeded.
  EXPECT_EQ(outcome_after_activation(connectivity::portal), O::portal);
  EXPECT_EQ(outcome_after_activation(connectivity::limited), O::connected);
  EXPECT_EQ(outcome_after_activation(connectivity::unknown), O::connected);
}

// Device and active connection signals of whole activations, as NetworkManager sends them.
TEST(JoinProgressTest, FollowsActivationsToTheirEnd) {
  struct Signal {
    bool device;  // false: the active connection
    std::uint32_t state;
    std::uint32_t reason;
  };
  struct Case {
    const char* name;
    bool secured;
    std::vector<Signal> signals;
    // Empty means that the signals so far must leave the join undecided.
    std::optional<JoinOutcome> expected;
    std::size_t decided_at;  // index of the signal that decides
  };
  // Device and connection reasons are numbered separately: a connection ending with 9 means
  // wrong_password here, while device reason 9 means needs_technician in the table above. A device
  // reason of 60 alone would mean interrupted, but in the third case it arrives before this join's
  // prepare and is skipped. Connection reason 3 defers to the device, whose last reason was 0, so
  // the result is failed. Either the device or the connection becoming activated completes a join.
  const Case cases[] = {
      {"staged join",
       true,
       {{true, ds::prepare, 0}, {true, ds::config, 0}, {true, ds::ip_config, 0},
        {false, active_state::activated, 0}},
       O::connected,
       3},
      {"wrong password: the device fails first",
       true,
       {{true, ds::prepare, 0}, {true, ds::need_auth, 0}, {true, ds::failed, 7},
        {false, active_state::deactivated, 9}},
       O::wrong_password,
       2},
      {"the previous network let go first is not ours to judge",
       true,
       {{true, ds::deactivating, 60}, {true, ds::disconnected, 60}, {true, ds::prepare, 0},
        {true, ds::activated, 0}},
       O::connected,
       3},
      {"active connection ends pointing at the device: the device's reason counts",
       true,
       {{true, ds::prepare, 0}, {false, active_state::deactivated, 3}},
       O::failed,
       1},
      {"active connection gives up on its own",
       true,
       {{false, active_state::activating, 0}, {false, active_state::deactivated, 9}},
       O::wrong_password,
       1},
      {"the device disappears mid-join",
       true,
       {{true, ds::prepare, 0}, {true, ds::unavailable, 36}},
       O::device_unavailable,
       1},
      {"nothing decided while activating",
       false,
       {{true, ds::prepare, 0}, {true, ds::config, 0}, {false, active_state::activating, 0}},
       std::nullopt,
       0},
  };
  for (const auto& c : cases) {
    // One object per case, because its answer depends on the signals it has already seen.
    JoinProgress progress(c.secured);
    std::optional<JoinOutcome> verdict;
    std::size_t at = 0;
    // Feeding stops at the first verdict, so a later signal, such as the deactivated that follows
    // a wrong password, is not sent.
    for (std::size_t i = 0; i < c.signals.size() && !verdict; ++i) {
      const auto& s = c.signals[i];
      verdict = s.device ? progress.device_changed(s.state, s.reason)
                         : progress.connection_changed(s.state, s.reason);
      // Set after the call, so when the loop ends it holds the index of the deciding signal: 2 in
      // the wrong password case.
      at = i;
    }
    EXPECT_EQ(verdict, c.expected) << c.name;
    // Without a verdict, at is merely the index of the last signal, so decided_at has nothing to
    // be compared with.
    if (c.expected) {
      EXPECT_EQ(at, c.decided_at) << c.name;
    }
  }
}

// The parameters are not in the order of the initialiser: rsn comes before flags here but last
// there. ap(path, name, 40, 0x188, 1) therefore sets flags to 1 and rsn to 0x188, with the field
// between them left 0.
AccessPoint ap(std::string path, std::string ssid, std::uint8_t strength, std::uint32_t rsn = 0,
               std::uint32_t flags = 0) {
  return {std::move(path), std::move(ssid), strength, flags, 0, rsn};
}

TEST(NetworkList, OneRowPerNameStrongestFirstInUseOnTop) {
  // Two Clinic points must merge into one row with the stronger signal, 85. The empty name and the
  // one made only of NUL bytes give no row, although they are the strongest. 0x188, 0x288 and
  // 0x488 differ only in the bits 0x100, 0x200 and 0x400, which decide between wpa_psk, enterprise
  // and sae. With no rsn, flags 1 gives wep and flags 0 gives open.
  const std::vector<AccessPoint> aps = {
      ap("/ap/1", "Clinic", 40, 0x188, 1),  ap("/ap/2", "Clinic", 85, 0x188, 1),
      ap("/ap/3", "Guest", 70),             ap("/ap/4", "", 99, 0x188, 1),
      ap("/ap/5", std::string(3, '\0'), 98), ap("/ap/6", "Staff", 20, 0x288, 1),
      ap("/ap/7", "Lab", 70, 0x488, 1),     ap("/ap/8", "Old", 60, 0, 1),
  };
  // The path names the access point in use and the set holds the saved names. Staff comes first in
  // spite of its strength of 20 because it is in use.
  const auto rows = network_list(aps, "/ap/6", {"Guest"});
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(row.ssid);
  // Equal strengths keep name order, so a refresh does not swap them.
  EXPECT_EQ(names, (std::vector<std::string>{"Staff", "Clinic", "Guest", "Lab", "Old"}));
  EXPECT_TRUE(rows[0].in_use);
  EXPECT_EQ(rows[0].security, Security::enterprise);
  EXPECT_EQ(rows[1].signal, 85);
  EXPECT_EQ(rows[1].security, Security::wpa_psk);
  EXPECT_TRUE(rows[2].saved);
  EXPECT_EQ(rows[2].security, Security::open);
  EXPECT_EQ(rows[3].security, Security::sae);
  EXPECT_EQ(rows[4].security, Security::wep);
}

TEST(NetworkList, BarsAndStates) {
  // The pairs sit at the edges of the steps: 4 and 5, 29 and 30, 79 and 80. Values above 100 stay
  // at four bars. The strengths are kept as int so that a failure prints a number and not a
  // character.
  const std::pair<int, int> bars[] = {{0, 0}, {4, 0}, {5, 1}, {29, 1}, {30, 2}, {55, 3}, {79, 3},
                                      {80, 4}, {100, 4}, {255, 4}};
  for (const auto& [strength, expected] : bars) {
    EXPECT_EQ(signal_bars(static_cast<std::uint8_t>(strength)), expected) << strength;
  }
  // One view is changed step by step, so the order of the checks matters. The hardware switch is
  // reported ahead of the software one: with hardware off and wireless on, the state is
  // hardware_disabled.
  StationView view;
  EXPECT_EQ(overview_of(view).state, WifiState::no_device);
  view.device = "/dev/wlan0";
  view.hardware_enabled = false;
  view.wireless_enabled = true;
  EXPECT_EQ(overview_of(view).state, WifiState::hardware_disabled);
  view.hardware_enabled = true;
  view.wireless_enabled = false;
  view.aps = {ap("/ap/1", "Clinic", 50)};
  EXPECT_EQ(overview_of(view).state, WifiState::wifi_disabled);
  // The view still holds an access point, yet nothing is listed while Wi-Fi is off; switching it
  // on below brings the row back.
  EXPECT_TRUE(overview_of(view).networks.empty());
  view.wireless_enabled = true;
  EXPECT_EQ(overview_of(view).networks.size(), 1U);
}

TEST(JoinRequests, HostileArgumentsAreRefusedWithAText) {
  // The long name has 33 bytes, one more than an SSID can hold. Hex needs an even count of valid
  // digits, security must be one of the exact codes, so "WPA2" is refused, and a password of the
  // wrong type is refused even for an open network.
  const char* cases[] = {
      "",
      "null",
      "[]",
      "\"Clinic\"",
      "{",
      R"({"security":"wpa-psk"})",
      R"({"ssid":"","security":"open"})",
      R"({"ssid":"123456789012345678901234567890123","security":"open"})",
      R"({"ssid":42,"security":"open"})",
      R"({"ssidHex":"4","security":"open"})",
      R"({"ssidHex":"zz","security":"open"})",
      R"({"ssidHex":7,"security":"open"})",
      R"({"ssid":"Clinic"})",
      R"({"ssid":"Clinic","security":"WPA2"})",
      R"({"ssid":"Clinic","security":null})",
      R"({"ssid":"Clinic","security":"open","password":12345678})",
      R"({"ssid":"Clinic","security":"open","hidden":"yes"})",
  };
  for (const char* args : cases) {
    const auto request = parse_join_request(args);
    EXPECT_FALSE(request.has_value()) << args;
    // EXPECT_FALSE does not end the loop, and error() may be read only when there is no value.
    if (!request) {
      EXPECT_FALSE(request.error().empty()) << args;
    }
  }
  // ssidHex carries names that a JSON string cannot, since JSON text must be valid Unicode.
  // display_name shows such bytes as hex again and leaves valid UTF-8 unchanged.
  const auto hex = parse_join_request(R"({"ssidHex":"c4e3bac3","security":"open"})");
  ASSERT_TRUE(hex.has_value());
  EXPECT_EQ(hex->ssid, "\xc4\xe3\xba\xc3");  // a GBK name: not UTF-8
  EXPECT_EQ(display_name(hex->ssid), "c4e3bac3");
  EXPECT_EQ(display_name("诊所"), "诊所");
}

TEST(JoinRequests, PasswordsEachSecurityTakes) {
  struct Case {
    Security security;
    std::string password;
    bool fits;
  };
  // A WPA passphrase has 8 to 63 characters; 64 are accepted only as hex digits, so 64 times g
  // fails. The explicit length 9 keeps the bytes after the NUL, which a plain literal would cut
  // off. WEP takes 5 characters or 10 hex digits, but not 6. SAE has no such minimum and accepts
  // text outside ASCII, yet still refuses a line break.
  const Case cases[] = {
      {Security::wpa_psk, "1234567", false},
      {Security::wpa_psk, "12345678", true},
      {Security::wpa_psk, std::string(63, 'a'), true},
      {Security::wpa_psk, std::string(64, 'a'), true},  // a raw key in hex
      {Security::wpa_psk, std::string(64, 'g'), false},
      {Security::wpa_psk, "密码密码密码", false},  // WPA2 passphrases are ASCII
      {Security::wpa_psk, std::string("abc\0defgh", 9), false},
      {Security::wep, "abcde", true},
      {Security::wep, "0123456789", true},
      {Security::wep, "abcdef", false},
      {Security::sae, "密码", true},
      {Security::sae, "", true},  // saved: NetworkManager has the key
      {Security::wpa_psk, "", true},
      {Security::sae, "a\nb", false},
      {Security::open, "", true},
  };
  for (const auto& c : cases) {
    JoinRequest request;
    request.ssid = "Clinic";
    request.security = c.security;
    request.password = Secret(std::string(c.password));
    EXPECT_EQ(password_fits(request), c.fits)
        << security_code(c.security) << " of " << c.password.size() << " bytes";
  }
}

// The result points into settings, which must outlive it. It is null when the setting or the key
// is absent, and that is how the open network's missing entries are checked.
const SettingValue* value_of(const ConnectionSettings& settings, std::string_view setting,
                             std::string_view key) {
  for (const auto& s : settings) {
    if (s.name != setting) continue;
    for (const auto& [name, value] : s.values) {
      if (name == key) return &value;
    }
  }
  return nullptr;
}

TEST(JoinRequests, ConnectionKeptForTheNextBootWithItsKey) {
  auto request = parse_join_request(
      R"({"ssid":"诊所","security":"wpa-psk","password":"correct horse","hidden":true})");
  ASSERT_TRUE(request.has_value());
  const auto settings = connection_settings(*request);
  // The name is stored as bytes, not as a string, because an SSID need not be text. std::get
  // throws if the value has another type, so these lines check the types as well.
  EXPECT_EQ(std::get<Bytes>(*value_of(settings, "802-11-wireless", "ssid")).data, "诊所");
  EXPECT_TRUE(std::get<bool>(*value_of(settings, "802-11-wireless", "hidden")));
  EXPECT_TRUE(std::get<bool>(*value_of(settings, "connection", "autoconnect")));
  EXPECT_EQ(std::get<std::string>(*value_of(settings, "802-11-wireless-security", "key-mgmt")),
            "wpa-psk");
  EXPECT_EQ(std::get<std::string>(*value_of(settings, "802-11-wireless-security", "psk")),
            "correct horse");
  // Stored by NetworkManager itself: no agent answers for it at boot.
  EXPECT_EQ(std::get<std::uint32_t>(*value_of(settings, "802-11-wireless-security", "psk-flags")),
            0U);

  // A password sent along with an open network is accepted but must not reach the settings, and
  // hidden is left out rather than written as false.
  auto open = parse_join_request(R"({"ssid":"Guest","security":"open","password":"ignored"})");
  ASSERT_TRUE(open.has_value());
  const auto open_settings = connection_settings(*open);
  EXPECT_EQ(value_of(open_settings, "802-11-wireless-security", "psk"), nullptr);
  EXPECT_EQ(value_of(open_settings, "802-11-wireless", "hidden"), nullptr);
}

TEST(WifiReplies, CarryNoPasswordAndReadableNames) {
  const auto reply = nlohmann::json::parse(join_reply(O::wrong_password, "\xc4\xe3"));
  EXPECT_EQ(reply["outcome"], "wrong_password");
  EXPECT_EQ(reply["ssid"], "c4e3");
  // Exactly two members, so a field added to the reply, a password above all, makes this fail.
  EXPECT_EQ(reply.size(), 2U);

  WifiOverview overview{WifiState::ready, {{"\xc4\xe3\xba\xc3", 81, Security::wpa_psk, true, true}}};
  const auto list = nlohmann::json::parse(to_json(overview));
  EXPECT_EQ(list["state"], "ready");
  const auto& row = list["networks"][0];
  // The exact bytes go out as ssidHex, the key parse_join_request reads, so a name that is not
  // UTF-8 can be sent back unchanged. The signal of 81 is over the limit of 80, hence four bars.
  EXPECT_EQ(row["ssidHex"], "c4e3bac3");
  EXPECT_EQ(row["bars"], 4);
  EXPECT_EQ(row["security"], "wpa-psk");
  EXPECT_EQ(row["inUse"], true);
  EXPECT_EQ(row["saved"], true);
}

}  // namespace
}  // namespace nimbra::wifi
