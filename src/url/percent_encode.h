// Percent-encode sets and the byte-level helpers every component writer shares.
//
// All sets contain every byte >= 0x80: the parser works on UTF-8, so encoding a code point
// with a set is encoding each of its bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbra::url {

enum class encode_set : std::uint8_t {
  c0_control,
  fragment,
  query,
  special_query,
  path,
  userinfo,
};

namespace detail {

using byte_table = std::array<bool, 256>;

constexpr byte_table make_set(std::string_view extra) {
  byte_table t{};
  for (int b = 0; b < 0x20; ++b) t[b] = true;
  for (int b = 0x7F; b < 0x100; ++b) t[b] = true;
  for (char c : extra) t[static_cast<unsigned char>(c)] = true;
  return t;
}

inline constexpr std::array<byte_table, 6> encode_tables = {
    make_set(""),                       // c0_control
    make_set(" \"<>`"),                 // fragment
    make_set(" \"#<>"),                 // query
    make_set(" \"#<>'"),                // special_query
    make_set(" \"#<>?^`{}"),            // path
    make_set(" \"#<>?^`{}/:;=@[\\]|"),  // userinfo
};

static_assert(!encode_tables[0][0x7E] && encode_tables[0][0x7F] && encode_tables[0][0x1F]);
static_assert(encode_tables[4]['^'] && !encode_tables[4]['|'] && encode_tables[5]['|']);

}  // namespace detail

[[nodiscard]] constexpr bool in_set(encode_set set, unsigned char byte) noexcept {
  return detail::encode_tables[static_cast<std::size_t>(set)][byte];
}

[[nodiscard]] constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline void append_percent_encoded_byte(std::string& out, unsigned char byte) {
  constexpr std::string_view digits = "0123456789ABCDEF";
  const char triple[3] = {'%', digits[byte >> 4], digits[byte & 0xF]};
  out.append(triple, 3);
}

// Appends `in` to `out`, encoding each byte of the set and copying runs of the others.
inline void append_percent_encoded(std::string& out, std::string_view in, encode_set set) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (in_set(set, b)) {
      out.append(in.data() + run, i - run);
      append_percent_encoded_byte(out, b);
      run = i + 1;
    }
  }
  out.append(in.data() + run, in.size() - run);
}

// The Standard's percent-decode of a byte sequence: "%" and two hex digits become one
// byte, every other byte (a lone "%" included) is kept.
inline void append_percent_decoded(std::string& out, std::string_view in) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
        hex_value(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
}

}  // namespace nimbra::url
