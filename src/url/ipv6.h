// IPv6 hosts: compression ("::") and an embedded dotted IPv4 tail on input; the
// canonical form (lower-case hex, longest zero run compressed) on output.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::url {

using ipv6_address = std::array<std::uint16_t, 8>;

// `text` is the address without its square brackets.
[[nodiscard]] std::optional<ipv6_address> parse_ipv6(std::string_view text) noexcept;

// Without square brackets.
void append_ipv6(std::string& out, const ipv6_address& address);

}  // namespace nimbra::url
