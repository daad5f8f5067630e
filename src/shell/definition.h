// The constant record a kiosk shell is built from: identity, window definitions, the
// page's content security policy and permission set, and the embedded page files.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace nimbra::shell {

struct SemanticVersion {
  std::uint32_t major = 0, minor = 0, patch = 0;
};

struct WindowDefinition {
  std::string_view label;
  bool create_at_start = true;
  std::string_view start_page = "index.html";  // a path of the asset scheme
  std::string_view title;
  std::uint32_t width = 800, height = 600;  // logical pixels
  bool visible = true;
  bool decorations = true;
  bool always_on_top = false;
  bool resizable = true;
  bool fullscreen = false;
  bool focus = true;
};

struct CspDirective {
  std::string_view name;
  std::vector<std::string_view> sources;
};

// What the page may call besides our own commands. Our shell has no built-in facilities
// for scripts, so this stays data: which window and which content it would apply to.
struct PagePermissions {
  std::string_view window_label;
  bool local_content_only = true;
  std::vector<std::string_view> remote_origins;  // none: the remote web app gets no grant
  std::vector<std::string_view> grants;
};

// One embedded page file: its path from the page root, its type and a plain Brotli stream.
struct EmbeddedAsset {
  std::string_view key;           // "/index.html", "/assets/index-XXXXXXXX.js" ...
  std::string_view content_type;  // "text/html" ...
  std::span<const std::uint8_t> brotli;
  std::string_view script_hash;  // "'sha256-…'" for /index.html, empty otherwise
};

struct AppDefinition {
  std::string_view product_name;
  SemanticVersion version;
  std::string_view identifier;
  std::string_view package_name;
  std::string_view description;
  std::vector<WindowDefinition> windows;
  std::vector<CspDirective> content_security_policy;
  PagePermissions permissions;
  std::span<const EmbeddedAsset> assets;
  std::span<const std::uint8_t> window_icon_rgba;  // 32 x 32, rows top to bottom
  std::string_view dev_url;
  std::string_view frontend_dist;
};

}  // namespace nimbra::shell
