// The public web roots the kiosk trusts: the Mozilla root program's certificates, copied
// into the program when it is built, so a station's own trust store never widens them.
#pragma once

#include <cstddef>
#include <string_view>

namespace nimbra::runtime {

// Every root as PEM, one after another: an in-memory CA bundle.
[[nodiscard]] std::string_view mozilla_root_bundle() noexcept;
[[nodiscard]] std::size_t mozilla_root_count() noexcept;

}  // namespace nimbra::runtime
