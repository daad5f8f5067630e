// The one rule that keeps the kiosk window from wandering: the embedded page, and the
// configured web app's origin, nothing else.
#pragma once

#include <optional>
#include <string_view>

#include "runtime/config.h"
#include "shell/app_handle.h"
#include "shell/asset_scheme.h"
#include "url/url.h"

namespace nimbra::runtime {

[[nodiscard]] bool navigation_allowed(const ConfigOutcome& config, std::string_view target);

// The same rule with `webAppUrl` parsed once, for the web view's navigation hook.
class NavigationPolicy {
 public:
  explicit NavigationPolicy(const ConfigOutcome& config);
  [[nodiscard]] bool allowed(std::string_view target) const;
  // Whether a page loaded from `target` may start media with sound without a tap of its own:
  // only the configured web app's origin (the operator's tap on "下一步" brought it there, and
  // a station's spoken guidance must not wait for another).
  [[nodiscard]] bool media_with_sound(std::string_view target) const;
  // The hook's answer for `target`: refused, allowed, or allowed with sound.
  [[nodiscard]] shell::NavigationVerdict verdict(std::string_view target) const;

 private:
  std::optional<url::origin_tuple> web_app_;  // none: configuration error, refuse all
};

}  // namespace nimbra::runtime
