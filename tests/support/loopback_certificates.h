// Certificates made at test time with OpenSSL: a private certificate authority and server
// certificates it issues, or self-signed ones, for HTTPS servers on loopback.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace nimbra::test {

struct TlsIdentity {
  std::string certificate_pem;  // leaf first, then any intermediates
  std::string key_pem;
};

// Whether a certificate is valid now, or its validity ended yesterday.
enum class Validity { current, expired };

class TestAuthority {
 public:
  // A new root with its own key; "Nimbra Test Root" in its subject.
  explicit TestAuthority(Validity validity = Validity::current);
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  [[nodiscard]] const std::string& root_pem() const noexcept { return root_pem_; }
  // A server certificate for `names` ("DNS:localhost", "IP:127.0.0.1" ...).
  [[nodiscard]] TlsIdentity issue(const std::vector<std::string>& names,
                                  Validity validity = Validity::current) const;

  struct Keys;

 private:
  std::unique_ptr<Keys> keys_;
  std::string root_pem_;
};

// A certificate that signs itself, for `names`.
[[nodiscard]] TlsIdentity self_signed_identity(const std::vector<std::string>& names);

}  // namespace nimbra::test
