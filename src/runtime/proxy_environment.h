// Which proxy the kiosk HTTP client uses, as the process environment says, read once when
// the client is built.
//
// Precedence, per URL scheme: `<scheme>_proxy`, `<SCHEME>_PROXY`, `all_proxy`, `ALL_PROXY`
// (lower case before upper case, as common command-line clients do); an empty value counts
// as unset. Hosts that bypass the proxy: `no_proxy`, then `NO_PROXY`. libcurl alone would
// ignore HTTP_PROXY in upper case, so the client always sets its choice explicitly.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::runtime {

struct ProxyEnvironment {
  std::string http;      // proxy URL for http:// requests, "" for none
  std::string https;     // proxy URL for https:// requests, "" for none
  std::string no_proxy;  // libcurl's no-proxy list, "" for none
  friend bool operator==(const ProxyEnvironment&, const ProxyEnvironment&) = default;
};

using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

[[nodiscard]] ProxyEnvironment proxy_environment(const EnvironmentLookup& lookup);
[[nodiscard]] ProxyEnvironment proxy_environment_of_process();

// The proxy for a request of `scheme` ("http" or "https"); "" means go direct.
[[nodiscard]] const std::string& proxy_for_scheme(const ProxyEnvironment& proxies,
                                                  std::string_view scheme) noexcept;

}  // namespace nimbra::runtime
