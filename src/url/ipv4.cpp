/*
 * Recognises, reads and writes IPv4 hosts. A caller first asks whether the last label is a number,
 * and only then parses the whole host into one 32-bit value, which can be written back as four
 * decimal bytes. Recognition and parsing share one number reader, so they agree on prefixes and
 * digits.
 */
#include "url/ipv4.h"

#include <array>

namespace nimbra::url {
namespace {

// Any value at or above this is already out of range for every position, so larger
// numbers are clamped here instead of overflowing.
constexpr std::uint64_t too_large = std::uint64_t{1} << 40;

std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) noexcept {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    // A lone "0" is too short for this branch and stays decimal; "010" loses its zero and reads as
    // 8.
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (radix == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    // Clamped to 2^40 after each digit, the value times 16 plus 15 stays far below 64 bits.
    value = value * radix + digit;
    if (value > too_large) value = too_large;
  }
  return value;  // "0x" alone is zero
}

}  // namespace

bool ends_in_a_number(std::string_view host) noexcept {
  if (!host.empty() && host.back() == '.') {
    if (host.size() == 1) return false;
    host.remove_suffix(1);
  }
  const auto dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) noexcept {
  if (!host.empty() && host.back() == '.' && host.size() > 1) host.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  while (true) {
    const auto dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    if (count == numbers.size()) return std::nullopt;
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t last = numbers[count - 1];
  // The last part may fill all bytes the others leave: below 2^32 for one part, 2^24 for two, 2^8
  // for four.
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = last;
  // "127.1" has two parts: 1 plus 127 shifted by 24 bits gives 0x7F000001, which is 127.0.0.1.
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

void append_ipv4(std::string& out, std::uint32_t address) {
  char text[16];
  std::size_t n = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned byte = (address >> shift) & 0xFF;
    if (byte >= 100) text[n++] = static_cast<char>('0' + byte / 100);
    if (byte >= 10) text[n++] = static_cast<char>('0' + byte / 10 % 10);
    text[n++] = static_cast<char>('0' + byte % 10);
    if (shift != 0) text[n++] = '.';
  }
  out.append(text, n);
}

}  // namespace nimbra::url
