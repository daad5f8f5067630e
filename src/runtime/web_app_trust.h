// Trust for a web app under a site's own certificate authority, one answer for the probe and
// the window: the setting that names extra root certificates, read and checked once at
// start-up; the one root store the probe connects with; and the window's second look at a
// certificate its web engine refused, judged against that same store.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/config.h"
#include "runtime/navigation_policy.h"
#include "runtime/tls_root_store.h"

namespace nimbra::runtime {

// The certificates of the file the setting `value` names (as read from the environment or
// the env file), checked and written out again as PEM; "" for an empty value, which names no
// file. Every other problem is the operator's configuration error, never fewer roots in
// silence: a path that is not absolute or holds control characters, a file that cannot be
// read (missing, a directory, unreadable, over 1 MiB), one that holds no certificate, a
// damaged PEM block or anything but certificates, a certificate that is not a certificate
// authority or has expired.
[[nodiscard]] std::variant<std::string, ConfigError> read_web_app_roots(std::string_view value);

// The setting as configured; "" when it is not given.
[[nodiscard]] std::variant<std::string, ConfigError> configured_web_app_roots();

// The roots the probe trusts: the built-in public set, then `extra_roots_pem`.
[[nodiscard]] std::shared_ptr<TlsRootStore> kiosk_root_store(std::string_view extra_roots_pem);

// Asked when the window's engine refused the certificate of a page it was loading. Only a
// configuration with extra roots asks at all: without them the window trusts what its
// engine trusts, and the probe's refusal keeps it from the rest.
class WebAppCertificateCheck {
 public:
  WebAppCertificateCheck(const ConfigOutcome& config, std::shared_ptr<TlsRootStore> roots);

  // The host to accept `chain` (DER, the server's certificate first) for: the web app's,
  // when `uri` is on the web app's HTTPS origin and the chain verifies for that host against
  // the probe's roots. None for anything else.
  [[nodiscard]] std::optional<std::string> host_to_trust(
      std::string_view uri, const std::vector<std::string>& chain) const;

 private:
  NavigationPolicy web_app_;
  std::shared_ptr<TlsRootStore> roots_;
};

}  // namespace nimbra::runtime
