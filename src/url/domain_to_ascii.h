// Domain to ASCII for hosts of special URLs.
#pragma once

#include <string>
#include <string_view>

namespace nimbra::url {

// Appends the ASCII form of `domain` (UTF-8, already percent-decoded) to `out`. An ASCII
// domain is only lower-cased, `xn--` labels included, and never reaches ICU: ICU 72
// rejects some such labels that browsers now accept. Anything else goes through UTS #46
// with the URL settings. Fails on an empty result or a forbidden domain code point.
// On failure `out` is left as it was.
[[nodiscard]] bool append_domain_to_ascii(std::string& out, std::string_view domain);

// What an opaque host may not contain: the forbidden host code points.
[[nodiscard]] constexpr bool is_forbidden_host_byte(unsigned char b) noexcept {
  switch (b) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// What no domain may contain after mapping: the forbidden host code points plus the C0
// controls, '%' and DEL.
[[nodiscard]] constexpr bool is_forbidden_domain_byte(unsigned char b) noexcept {
  return is_forbidden_host_byte(b) || b < 0x20 || b == '%' || b == 0x7F;
}

}  // namespace nimbra::url
