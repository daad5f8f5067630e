#include "runtime/navigation_policy.h"

namespace nimbra::runtime {
namespace {

// Built from the components rather than the URL's origin: the Standard gives a blob: URL
// the origin of the URL inside it, and the kiosk must refuse blob: as a scheme of its own.
[[nodiscard]] url::origin_tuple scheme_host_port(const url::url& parsed) {
  return url::origin_tuple{
      .scheme = std::string(parsed.scheme()),
      .host = parsed.host_type() == url::host_kind::none
                  ? std::nullopt
                  : std::optional<std::string>(parsed.host()),
      .port = parsed.port_or_default(),
  };
}

[[nodiscard]] std::optional<url::origin_tuple> web_app_origin(const ConfigOutcome& config) {
  const auto* valid = std::get_if<DeviceConsoleConfig>(&config);
  if (valid == nullptr) return std::nullopt;
  const auto parsed = url::parse(valid->webAppUrl);
  if (!parsed) return std::nullopt;
  return scheme_host_port(*parsed);
}

}  // namespace

NavigationPolicy::NavigationPolicy(const ConfigOutcome& config)
    : web_app_(web_app_origin(config)) {}

bool NavigationPolicy::allowed(std::string_view target) const {
  const auto parsed = url::parse(target);
  if (!parsed) return false;
  // The embedded page stays reachable whatever the configuration says, so that it can
  // show the operator what is wrong with it.
  if (parsed->scheme() == shell::kAssetScheme) return true;
  if (!web_app_) return false;
  return scheme_host_port(*parsed) == *web_app_;
}

bool NavigationPolicy::media_with_sound(std::string_view target) const {
  const auto parsed = url::parse(target);
  return parsed && web_app_ && parsed->scheme() != shell::kAssetScheme &&
         scheme_host_port(*parsed) == *web_app_;
}

shell::NavigationVerdict NavigationPolicy::verdict(std::string_view target) const {
  if (!allowed(target)) return shell::NavigationVerdict::refused;
  return media_with_sound(target) ? shell::NavigationVerdict::allowed_with_sound
                                  : shell::NavigationVerdict::allowed;
}

bool navigation_allowed(const ConfigOutcome& config, std::string_view target) {
  return NavigationPolicy(config).allowed(target);
}

}  // namespace nimbra::runtime
