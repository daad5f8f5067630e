// The application definition the shell tests run with: the program's own definition (window,
// content security policy, icon) with tiny fixture pages in place of the built console page.
#pragma once

#include <glib.h>

#include <memory>
#include <string>

#include "lib/app_definition.h"
#include "support/brotli_fixture.h"

namespace nimbra::testing {

inline constexpr const char* kHashedInlineScript = "window.hashedInlineRan = true;";

inline constexpr const char* kFixtureIndex = R"HTML(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>fixture console</title>
<link rel="stylesheet" href="/assets/app.css"><script src="/assets/app.js"></script></head>
<body><p id="styled" style="color: rgb(1, 2, 3)">控制台</p>
<img id="data-image" alt="" src="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==">
<script>window.hashedInlineRan = true;</script>
<script>window.inlineRan = true;</script>
</body></html>
)HTML";

inline constexpr const char* kFixtureScript = R"JS(window.externalRan = true;
window.violations = [];
document.addEventListener("securitypolicyviolation", (event) => window.violations.push(event.blockedURI));
)JS";

inline constexpr const char* kFixtureStyle = "body { background-color: rgb(10, 20, 30); }\n";

// 'sha256-…' of `script`, as a content security policy source.
inline std::string csp_hash(std::string_view script) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(script.data()),
                    static_cast<gssize>(script.size()));
  guint8 digest[32];
  gsize size = sizeof digest;
  g_checksum_get_digest(checksum, digest, &size);
  g_checksum_free(checksum);
  gchar* base64 = g_base64_encode(digest, size);
  std::string source = std::string("'sha256-") + base64 + "'";
  g_free(base64);
  return source;
}

// The fixture files, kept alive for the whole test process (the shell keeps spans into them).
inline const AssetTable& fixture_assets() {
  static const AssetTable table = [] {
    AssetTable assets;
    assets.add("/assets/app.js", "text/javascript", kFixtureScript);
    assets.add("/index.html", "text/html", kFixtureIndex, csp_hash(kHashedInlineScript));
    assets.add("/assets/app.css", "text/css", kFixtureStyle);
    return assets;
  }();
  return table;
}

inline tl::expected<shell::AppDefinition, std::string> fixture_definition() {
  auto definition = lib::build_application_definition();
  if (definition) definition->assets = fixture_assets().span();
  return definition;
}

}  // namespace nimbra::testing
