/*
 * Turns the host text of a URL into its serialised form at the end of the caller's string and
 * reports its kind. Brackets select IPv6; a non-special host is only screened and percent-encoded;
 * a special host is decoded, converted to ASCII and then checked for being an IPv4 address. Each
 * route either appends a complete host or leaves the string at its old length.
 */
#include "url/host.h"

#include <algorithm>

#include "url/domain_to_ascii.h"
#include "url/ipv4.h"
#include "url/ipv6.h"
#include "url/percent_encode.h"
#include "url/utf8.h"

namespace nimbra::url {
namespace {

bool is_ascii(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::optional<host_kind> append_host(std::string& out, std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    out.push_back('[');
    append_ipv6(out, *address);
    out.push_back(']');
    return host_kind::ipv6;
  }

  if (!special) {
    // The screening comes before the append, so a refusal needs no cleanup.
    if (std::any_of(input.begin(), input.end(),
                    [](char c) { return is_forbidden_host_byte(static_cast<unsigned char>(c)); })) {
      return std::nullopt;
    }
    append_percent_encoded(out, input, encode_set::c0_control);
    return input.empty() ? host_kind::empty : host_kind::opaque;
  }

  const std::size_t start = out.size();
  bool ok = false;
  // Plain ASCII without '%' would come out of decoding unchanged, so the copy is skipped.
  if (input.find('%') == std::string_view::npos && is_ascii(input)) {
    ok = append_domain_to_ascii(out, input);
  } else {
    // Percent-decoded bytes may be ill-formed UTF-8; decoding them as the Standard does
    // turns those into U+FFFD, which domain to ASCII then refuses.
    std::string decoded;
    append_percent_decoded(decoded, input);
    if (!is_well_formed_utf8(decoded)) {
      std::string repaired;
      append_utf8_replacing_errors(repaired, decoded);
      decoded.swap(repaired);
    }
    ok = append_domain_to_ascii(out, decoded);
  }
  if (!ok) return std::nullopt;

  const std::string_view ascii = std::string_view(out).substr(start);
  if (ends_in_a_number(ascii)) {
    const auto address = parse_ipv4(ascii);
    out.resize(start);
    if (!address) return std::nullopt;
    append_ipv4(out, *address);
    return host_kind::ipv4;
  }
  return host_kind::domain;
}

}  // namespace nimbra::url
