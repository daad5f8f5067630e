// Punycode (RFC 3492) encoding of one domain label.
#pragma once

#include <string>
#include <string_view>

namespace nimbra::url {

// Appends the Punycode form of `label` (well-formed UTF-8, already mapped and validated by
// UTS #46), without the "xn--" prefix. Fails, leaving `out` as it was, when the encoder's
// integers would overflow: the same 31-bit bound the reference implementation enforces,
// so both refuse the same absurdly long labels.
[[nodiscard]] bool append_punycode(std::string& out, std::string_view label);

}  // namespace nimbra::url
