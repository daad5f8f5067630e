// Test-only way to build the kiosk HTTP client with extra trusted roots, so a loopback
// HTTPS server with its own authority can show that a trusted chain passes. The program
// itself only ever calls build_kiosk_http_client(), which trusts the built-in set alone.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "runtime/http_client.h"

namespace nimbra::runtime {

[[nodiscard]] std::variant<std::shared_ptr<KioskHttpClient>, std::string>
build_kiosk_http_client_for_tests(const std::string& extra_roots_pem);

}  // namespace nimbra::runtime
