/*
 * Turns the JSON arguments of a join into a JoinRequest, and that request into the settings groups
 * NetworkManager takes. Parsing reports the first problem it meets as text and does not judge the
 * password's shape; password_fits is a separate call, which connection_settings does not make
 * either. Network names are handled as raw bytes throughout, and become readable text or hex only
 * for the connection's id. The built settings hold a plain copy of the password, which
 * wipe_secrets overwrites once they are no longer needed.
 */
#include "wifi/join_request.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

namespace nimbra::wifi {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

bool all_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool all_printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return c >= 0x20 && c <= 0x7e; });
}

// Expects a digit that all_hex has already accepted; any other character gives a meaningless
// number.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// ssidHex wins when both names are given, and a bad ssidHex is an error, not a reason to fall back
// to ssid. JSON text has to be UTF-8, so a name in any other bytes can arrive only as hex.
tl::expected<std::string, std::string> name_from(const nlohmann::json& args) {
  std::string ssid;
  if (const auto hex = args.find("ssidHex"); hex != args.end()) {
    if (!hex->is_string()) return tl::unexpected(std::string("ssidHex must be a string"));
    const auto& text = hex->get_ref<const std::string&>();
    // An empty ssidHex passes here and is refused by the length check below.
    if (text.size() % 2 != 0 || !all_hex(text)) {
      return tl::unexpected(std::string("ssidHex must be hex digits in pairs"));
    }
    // Two digits make one byte: "4e" is 4 * 16 + 14 = 78, the letter N.
    for (std::size_t i = 0; i < text.size(); i += 2) {
      ssid += static_cast<char>(hex_value(text[i]) * 16 + hex_value(text[i + 1]));
    }
  } else if (const auto name = args.find("ssid"); name != args.end() && name->is_string()) {
    ssid = name->get<std::string>();
  } else {
    return tl::unexpected(std::string("a network name (ssid or ssidHex) is required"));
  }
  // The limit counts bytes after decoding, so a name with accented letters reaches it in fewer
  // than 32 characters.
  if (ssid.empty() || ssid.size() > SSID_MAX_BYTES) {
    return tl::unexpected(std::string("a network name is 1 to 32 bytes"));
  }
  return ssid;
}

tl::expected<nlohmann::json, std::string> object_from(std::string_view args) {
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // check turns into an error.
  auto json = nlohmann::json::parse(args, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return tl::unexpected(std::string("arguments must be a JSON object"));
  }
  return json;
}

}  // namespace

void Secret::wipe(std::string& text) noexcept {
  // explicit_bzero is not optimised away; capacity() bytes and the terminator are the buffer.
  explicit_bzero(text.data(), text.capacity() + 1);
  // Without this the string would keep its old length, filled with NUL bytes.
  text.clear();
}

// The name and security are required, password and hidden optional, but an optional member of the
// wrong type is still an error. Members it does not know are ignored.
tl::expected<JoinRequest, std::string> parse_join_request(std::string_view args) {
  auto json = object_from(args);
  if (!json) return tl::unexpected(json.error());
  auto ssid = name_from(*json);
  if (!ssid) return tl::unexpected(ssid.error());

  JoinRequest request;
  request.ssid = std::move(*ssid);
  const auto security = json->find("security");
  if (security == json->end() || !security->is_string()) {
    return tl::unexpected(
        std::string("security must be one of open, wep, wpa-psk, sae, enterprise"));
  }
  const auto kind = security_from_code(security->get_ref<const std::string&>());
  if (!kind) {
    return tl::unexpected(
        std::string("security must be one of open, wep, wpa-psk, sae, enterprise"));
  }
  request.security = *kind;
  if (const auto password = json->find("password"); password != json->end()) {
    if (!password->is_string()) return tl::unexpected(std::string("password must be a string"));
    // The parsed copy is wiped as it is taken.
    request.password = Secret(std::move(password->get_ref<std::string&>()));
  }
  if (const auto hidden = json->find("hidden"); hidden != json->end()) {
    if (!hidden->is_boolean()) return tl::unexpected(std::string("hidden must be true or false"));
    request.hidden = hidden->get<bool>();
  }
  return request;
}

tl::expected<std::string, std::string> parse_network_name(std::string_view args) {
  auto json = object_from(args);
  if (!json) return tl::unexpected(json.error());
  return name_from(*json);
}

bool password_fits(const JoinRequest& request) noexcept {
  const std::string& password = request.password.reveal();
  if (password.empty()) return true;  // the key NetworkManager keeps for a saved network
  switch (request.security) {
    case Security::open:
    case Security::enterprise:
      return true;
    case Security::wpa_psk:
      // WPA takes a passphrase of 8 to 63 characters, or the 256-bit key itself as 64 hex digits.
      // So 64 printable characters that are not all hex are refused.
      return (password.size() >= 8 && password.size() <= 63 && all_printable_ascii(password)) ||
             (password.size() == 64 && all_hex(password));
    case Security::wep:
      // The same two key sizes in either spelling: 5 or 13 characters, or their bytes as 10 or 26
      // hex digits.
      return ((password.size() == 5 || password.size() == 13) && all_printable_ascii(password)) ||
             ((password.size() == 10 || password.size() == 26) && all_hex(password));
    case Security::sae:
      // The length is in bytes. The unsigned parameter matters: as signed char, the bytes of
      // non-ASCII letters would be negative and count as control characters.
      return password.size() <= 128 && valid_utf8(password) &&
             std::none_of(password.begin(), password.end(),
                          [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  }
  return false;
}

// Decodes each sequence to its code point and judges the number, so overlong forms, surrogates and
// values above U+10FFFF fail. Empty input is valid.
bool valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    std::uint32_t point = 0;
    if (c < 0x80) {
      if (c == 0) return false;  // D-Bus strings hold no NUL
      ++i;
      continue;
    }
    if ((c & 0xe0) == 0xc0) {
      length = 2;
      point = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      length = 3;
      point = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      length = 4;
      point = c & 0x07;
    } else {
      return false;
    }
    if (i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      point = (point << 6) | (next & 0x3f);
    }
    // Indexed by sequence length, the smallest code point that needs that many bytes. C0 AF
    // decodes to 0x2F, below the 0x80 for two bytes, and is refused as overlong.
    constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kLeast[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
      return false;
    }
    i += length;
  }
  return true;
}

std::string to_hex(std::string_view bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Unsigned, so that a byte from 0x80 up does not shift to a negative index.
  for (const unsigned char c : bytes) {
    hex += kHexDigits[c >> 4];
    hex += kHexDigits[c & 0xf];
  }
  return hex;
}

// A lone byte E9 is not UTF-8 and shows as "e9".
std::string display_name(std::string_view ssid) {
  return valid_utf8(ssid) ? std::string(ssid) : to_hex(ssid);
}

ConnectionSettings connection_settings(const JoinRequest& request) {
  ConnectionSettings settings;
  settings.push_back({"connection",
                      {{"id", display_name(request.ssid)},
                       {"type", std::string("802-11-wireless")},
                       {"autoconnect", true}}});
  // The ssid goes out as the exact bytes, whatever the id above shows.
  Setting wireless{"802-11-wireless",
                   {{"ssid", Bytes{request.ssid}}, {"mode", std::string("infrastructure")}}};
  if (request.hidden) wireless.values.emplace_back("hidden", true);
  settings.push_back(std::move(wireless));

  const std::string& password = request.password.reveal();
  // psk-flags and wep-key-flags 0: NetworkManager keeps the key itself, so the station joins
  // again at boot with no one logged in to answer for it.
  switch (request.security) {
    case Security::wpa_psk:
    case Security::sae:
      settings.push_back(
          {"802-11-wireless-security",
           {{"key-mgmt", std::string(request.security == Security::sae ? "sae" : "wpa-psk")},
            {"psk", password},
            {"psk-flags", std::uint32_t{0}}}});
      break;
    case Security::wep:
      settings.push_back({"802-11-wireless-security",
                          {{"key-mgmt", std::string("none")},
                           {"wep-key0", password},
                           {"wep-key-type", std::uint32_t{1}},
                           {"wep-key-flags", std::uint32_t{0}}}});
      break;
    // Neither kind gets a security group, so a password given with them is not passed on.
    case Security::open:
    case Security::enterprise:
      break;
  }
  settings.push_back({"ipv4", {{"method", std::string("auto")}}});
  settings.push_back({"ipv6", {{"method", std::string("auto")}}});
  return settings;
}

// Covers each key connection_settings writes into the security group, plus the further WEP slots
// and the slot index, which it does not write. A key newly written there needs a decision here
// too.
bool replaced_security_key(std::string_view key) noexcept {
  return key == "key-mgmt" || key == "psk" || key == "psk-flags" || key == "wep-key0" ||
         key == "wep-key1" || key == "wep-key2" || key == "wep-key3" || key == "wep-key-type" ||
         key == "wep-key-flags" || key == "wep-tx-keyidx";
}

// Overwrites every string and byte value, not just the keys, so no list of secret names has to be
// kept up to date. Clearing alone would release the buffers with the password still in them. Call
// it after the last use, as the settings end up empty.
void wipe_secrets(ConnectionSettings& settings) noexcept {
  for (auto& setting : settings) {
    for (auto& [key, value] : setting.values) {
      if (auto* text = std::get_if<std::string>(&value)) Secret::wipe(*text);
      if (auto* bytes = std::get_if<Bytes>(&value)) Secret::wipe(bytes->data);
    }
  }
  settings.clear();
}

}  // namespace nimbra::wifi
