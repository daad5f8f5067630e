#include "lib/app_definition.h"

#include <charconv>

#include "lib/page_assets.h"
#include "lib/window_icon.h"

namespace nimbra::lib {

tl::expected<shell::SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  shell::SemanticVersion version;
  std::uint32_t* parts[] = {&version.major, &version.minor, &version.patch};
  std::string_view rest = text;
  for (size_t i = 0; i < 3; ++i) {
    const auto end = i < 2 ? rest.find('.') : rest.size();
    const auto number = rest.substr(0, end);
    const bool leading_zero = number.size() > 1 && number.front() == '0';
    const auto [ptr, error] = std::from_chars(number.data(), number.data() + number.size(), *parts[i]);
    if (end == std::string_view::npos || number.empty() || leading_zero || error != std::errc() ||
        ptr != number.data() + number.size()) {
      return tl::unexpected("invalid semantic version: " + std::string(text));
    }
    rest.remove_prefix(i < 2 ? end + 1 : end);
  }
  return version;
}

tl::expected<shell::AppDefinition, std::string> build_application_definition() {
  auto version = parse_semantic_version(kVersion);
  if (!version) return tl::unexpected(version.error());

  shell::AppDefinition app;
  app.product_name = kProductName;
  app.version = *version;
  app.identifier = "com.local.nimbra-device-console";
  app.package_name = "nimbra-device-console";
  app.description = "Body scanner diagnostics kiosk";

  // The window guard gives the window its size and position as soon as it exists; the
  // setup step creates it, hidden until it has been placed, and never with a title bar.
  app.windows.push_back(shell::WindowDefinition{
      .label = kMainWindowLabel,
      .create_at_start = false,
      .start_page = "index.html",
      .title = kProductName,
      .width = 800,
      .height = 600,
      .visible = false,
      .decorations = false,
      .always_on_top = true,
  });

  // The page talks to the device service on loopback and to nothing else; the bridge uses
  // WebKit's script-message channel, so it needs no connect-src entry of its own.
  app.content_security_policy = {
      {"default-src", {"'self'"}},
      {"connect-src", {"'self'", "http://127.0.0.1:8080"}},
      {"img-src", {"'self'", "data:"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"script-src", {"'self'"}},
  };

  // The shell offers page scripts no built-in facilities, so nothing is granted beyond our
  // own commands, and only to the embedded page of the kiosk window.
  app.permissions = shell::PagePermissions{
      .window_label = kMainWindowLabel, .local_content_only = true, .remote_origins = {}, .grants = {}};

  app.assets = embedded_page_assets();
  app.window_icon_rgba = window_icon_rgba();
  app.dev_url = "http://127.0.0.1:1420/";
  app.frontend_dist = "../dist";
  return app;
}

}  // namespace nimbra::lib
