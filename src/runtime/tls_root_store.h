// The kiosk HTTP client's trusted roots as one OpenSSL certificate store, parsed once and
// shared by every TLS connection the client opens. Handing libcurl the PEM bundle instead
// would have it parse every root again for each new connection.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbra::runtime {

struct X509StoreDeleter {
  void operator()(X509_STORE* store) const noexcept;
};
using X509Store = std::unique_ptr<X509_STORE, X509StoreDeleter>;

// Every certificate of a PEM bundle in a new store; null when the bundle holds no
// certificate or a block that does not parse, so a damaged bundle never trusts part of itself.
[[nodiscard]] X509Store parse_root_bundle(std::string_view bundle_pem);

// Why libcurl's TLS connections cannot take a store of ours: its backend is not the OpenSSL
// this program is linked with, so the context it hands over is not an SSL_CTX we may touch.
// None when it is.
[[nodiscard]] std::optional<std::string> curl_tls_backend_problem();

class TlsRootStore {
 public:
  explicit TlsRootStore(std::string bundle_pem) : bundle_pem_(std::move(bundle_pem)) {}
  TlsRootStore(const TlsRootStore&) = delete;
  TlsRootStore& operator=(const TlsRootStore&) = delete;

  // Makes `context` trust these roots and nothing else. The bundle is parsed at the first
  // call, on the thread opening the first TLS connection, rather than while the client is
  // built on the UI thread during start-up. False (and the next call tries again) when it
  // cannot be parsed: the connection must then fail, not go on without roots.
  [[nodiscard]] bool attach_to(SSL_CTX* context);

  // Judges a chain the way a connection of the client would: whether `chain` (DER, the
  // server's own certificate first, then whatever it sent along) leads to one of these roots,
  // is valid now for a TLS server, and names `host` (a host as the URL parser serialises it:
  // a domain, an IPv4 address, or an IPv6 address in brackets).
  [[nodiscard]] bool verifies(std::string_view host, const std::vector<std::string>& chain);

 private:
  // The parsed store, parsing the bundle first when needed; null when it does not parse.
  [[nodiscard]] X509_STORE* parsed_store();

  std::mutex mutex_;
  std::string bundle_pem_;  // guarded by mutex_; dropped once parsed
  X509Store store_;         // guarded by mutex_
};

}  // namespace nimbra::runtime
