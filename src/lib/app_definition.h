// The constant record the kiosk shell is built from.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "shell/definition.h"

namespace nimbra::lib {

inline constexpr std::string_view kProductName = "Nimbra Device Console";
inline constexpr std::string_view kVersion = "0.2.4";
inline constexpr std::string_view kMainWindowLabel = "main";

// Parses "MAJOR.MINOR.PATCH" (no pre-release or build parts, no leading zeros).
[[nodiscard]] tl::expected<shell::SemanticVersion, std::string> parse_semantic_version(
    std::string_view text);

// Materialises the definition: identity, the one kiosk window, the page's content security
// policy and permission set, the icon and the embedded page files. Fails only if a constant
// of the build is malformed.
[[nodiscard]] tl::expected<shell::AppDefinition, std::string> build_application_definition();

}  // namespace nimbra::lib
