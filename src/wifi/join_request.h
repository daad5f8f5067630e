// A join as the page asks for it, checked, and the connection NetworkManager is given for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "wifi/join_outcome.h"
#include "wifi/network_list.h"

namespace nimbra::wifi {

// A password on its way to NetworkManager. It has no way to be printed; its bytes, and the
// text it was taken from, are wiped when it goes. That covers the copies this program holds
// itself (see `wipe_secrets` for the settings made from it); the page's own copies, WebKit's and
// JavaScriptCore's, and the message GDBus writes to the bus are not ours to wipe, so a core
// dump of the console could still hold one: the console's units dump no core.
class Secret {
 public:
  Secret() = default;
  // Takes the bytes and wipes `text` (a short string's bytes would otherwise stay in it).
  explicit Secret(std::string&& text) : text_(text) { wipe(text); }
  Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }
  Secret& operator=(Secret&& other) noexcept {
    wipe(text_);
    text_ = std::move(other.text_);
    wipe(other.text_);
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(text_); }

  [[nodiscard]] const std::string& reveal() const noexcept { return text_; }
  [[nodiscard]] bool empty() const noexcept { return text_.empty(); }

  // Zeroes every byte `text` holds, spare capacity included, and empties it.
  static void wipe(std::string& text) noexcept;

 private:
  std::string text_;
};

// The longest network name 802.11 allows, in bytes.
inline constexpr std::size_t SSID_MAX_BYTES = 32;

struct JoinRequest {
  std::string ssid;  // raw bytes
  Security security = Security::open;
  Secret password;
  bool hidden = false;
};

// The arguments of `join_wifi_network`: {"ssid": text | "ssidHex": hex of the raw name,
// "security": code, "password": text, "hidden": bool}. An error text for arguments no page of
// ours sends (the page checks what the staff type; a password NetworkManager would refuse is
// an outcome, see `password_problem`).
[[nodiscard]] tl::expected<JoinRequest, std::string> parse_join_request(std::string_view args);

// The raw network name of `forget_wifi_network`'s {"ssid"} or {"ssidHex"}.
[[nodiscard]] tl::expected<std::string, std::string> parse_network_name(std::string_view args);

// Whether `request`'s password is one its security can take: WPA needs 8 to 63 printable
// ASCII characters or 64 hex digits, WEP a key of 5 or 13 characters or 10 or 26 hex digits,
// WPA3 1 to 128 bytes without control characters. No password at all fits: a saved network is
// joined with the key NetworkManager keeps for it.
[[nodiscard]] bool password_fits(const JoinRequest& request) noexcept;

// Whether `bytes` is valid UTF-8 (D-Bus strings must be).
[[nodiscard]] bool valid_utf8(std::string_view bytes) noexcept;
// The network's name for people: the name when it is UTF-8, otherwise its bytes in hex.
[[nodiscard]] std::string display_name(std::string_view ssid);
[[nodiscard]] std::string to_hex(std::string_view bytes);

// One value of a connection setting, as NetworkManager types it.
struct Bytes {
  std::string data;  // "ay"
};
using SettingValue = std::variant<std::string, bool, std::uint32_t, Bytes>;
struct Setting {
  std::string name;
  std::vector<std::pair<std::string, SettingValue>> values;
};
using ConnectionSettings = std::vector<Setting>;

// The connection for `request`: kept by NetworkManager for the next boot and joined by itself
// then, with the password stored by NetworkManager (no secret agent runs on a kiosk).
[[nodiscard]] ConnectionSettings connection_settings(const JoinRequest& request);

// The keys of the security setting that `connection_settings` writes, and so replaces in a
// saved connection that takes a new password; the saved connection's other keys stay.
[[nodiscard]] bool replaced_security_key(std::string_view key) noexcept;

// Wipes every text and byte value of `settings` (the password among them) and empties it.
void wipe_secrets(ConnectionSettings& settings) noexcept;

}  // namespace nimbra::wifi
