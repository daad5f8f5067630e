// Test-only way to build the kiosk HTTP client with extra trusted roots taken as they are,
// damaged bundles included, so a loopback HTTPS server with its own authority can stand for
// a public one. The program builds its client from kiosk_root_store (runtime/web_app_trust.h):
// the built-in set plus the checked roots of the web app CA file.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "runtime/http_client.h"

namespace nimbra::runtime {

[[nodiscard]] std::variant<std::shared_ptr<KioskHttpClient>, std::string>
build_kiosk_http_client_for_tests(const std::string& extra_roots_pem);

}  // namespace nimbra::runtime
