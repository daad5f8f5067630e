// IPv4 hosts in every form the Standard accepts: one to four parts, each decimal, octal
// ("0" prefix) or hexadecimal ("0x" prefix), the last part filling the remaining bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::url {

// True when the last dot-separated label (ignoring one trailing dot) is a number, which
// makes the whole host an IPv4 address that must parse or fail, never a domain.
[[nodiscard]] bool ends_in_a_number(std::string_view host) noexcept;

// The 32-bit address, or none when `host` is not a valid IPv4 address.
[[nodiscard]] std::optional<std::uint32_t> parse_ipv4(std::string_view host) noexcept;

// Dotted-decimal form.
void append_ipv4(std::string& out, std::uint32_t address);

}  // namespace nimbra::url
