// How the asset scheme answers a request path from the embedded page files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/definition.h"

namespace nimbra::shell {

inline constexpr std::string_view kAssetScheme = "nimbra";
inline constexpr std::string_view kAssetOrigin = "nimbra://localhost";

struct AssetAnswer {
  std::string body;  // decompressed
  std::string_view content_type;
  std::optional<std::string> content_security_policy;  // HTML answers only
};

// Finds the file for `request_path` (the URI's path, still percent-encoded), falling back
// to the start page for anything unknown; none only when even /index.html is missing or a
// stored stream does not decode.
[[nodiscard]] std::optional<AssetAnswer> serve_asset(const AppDefinition& app,
                                                     std::string_view request_path);

// The policy text for an HTML answer of `asset`.
[[nodiscard]] std::string content_security_policy_for(const AppDefinition& app,
                                                      const EmbeddedAsset& asset);

}  // namespace nimbra::shell
