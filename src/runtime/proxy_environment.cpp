/*
 * One search over fixed name lists fills each proxy text, reading variables through the lookup it
 * is given; the process version passes in getenv, and requests then pick their proxy by scheme.
 */
#include "runtime/proxy_environment.h"

#include <array>
#include <cstdlib>

namespace nimbra::runtime {

namespace {

template <std::size_t N>
[[nodiscard]] std::string first_set(const EnvironmentLookup& lookup,
                                    const std::array<std::string_view, N>& names) {
  for (std::string_view name : names) {
    if (std::optional<std::string> value = lookup(name); value && !value->empty()) return *value;
  }
  return {};
}

constexpr std::array<std::string_view, 4> kHttpProxyNames{"http_proxy", "HTTP_PROXY", "all_proxy",
                                                          "ALL_PROXY"};
constexpr std::array<std::string_view, 4> kHttpsProxyNames{"https_proxy", "HTTPS_PROXY",
                                                           "all_proxy", "ALL_PROXY"};
constexpr std::array<std::string_view, 2> kNoProxyNames{"no_proxy", "NO_PROXY"};

}  // namespace

ProxyEnvironment proxy_environment(const EnvironmentLookup& lookup) {
  return ProxyEnvironment{
      .http = first_set(lookup, kHttpProxyNames),
      .https = first_set(lookup, kHttpsProxyNames),
      .no_proxy = first_set(lookup, kNoProxyNames),
  };
}

ProxyEnvironment proxy_environment_of_process() {
  return proxy_environment([](std::string_view name) -> std::optional<std::string> {
    // A string_view need not end in a null byte, which getenv requires, hence the temporary
    // string.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

const std::string& proxy_for_scheme(const ProxyEnvironment& proxies,
                                    std::string_view scheme) noexcept {
  // Anything but exactly "https" gets the http proxy. The reference points into `proxies`, which
  // must outlive it.
  return scheme == "https" ? proxies.https : proxies.http;
}

}  // namespace nimbra::runtime
