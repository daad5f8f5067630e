// The host parser: bracketed IPv6, opaque hosts of non-special URLs, and domains or IPv4
// addresses of special URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "url/url.h"

namespace nimbra::url {

// Appends the serialised host for `input` (the text between authority start and port or
// path, still percent-encoded) and says what kind it is. `input` is never empty for a
// special URL. On failure `out` is left as it was.
[[nodiscard]] std::optional<host_kind> append_host(std::string& out, std::string_view input,
                                                   bool special);

}  // namespace nimbra::url
