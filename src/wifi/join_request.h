// A join as the page asks for it, checked, and the connection NetworkManager is given for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "wifi/join_outcome.h"
#include "wifi/network_list.h"

namespace nimbra::wifi {

// A password on its way to NetworkManager. It has no way to be printed, and its bytes are
// wiped when it goes, so no copy outlives the join.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}
  Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  Secret& operator=(Secret&& other) noexcept {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(); }

  [[nodiscard]] const std::string& reveal() const noexcept { return text_; }
  [[nodiscard]] bool empty() const noexcept { return text_.empty(); }

 private:
  void wipe() noexcept;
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

}  // namespace nimbra::wifi
