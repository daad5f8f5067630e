#include "runtime/tls_root_store.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <climits>
#include <utility>

#include "runtime/openssl_handles.h"

namespace nimbra::runtime {

namespace {

struct X509InfoStackDeleter {
  void operator()(STACK_OF(X509_INFO) * infos) const noexcept {
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
};
using X509InfoStack = std::unique_ptr<STACK_OF(X509_INFO), X509InfoStackDeleter>;

// libcurl puts these on the store it builds from a CA bundle; ours replaces that store, so
// it carries them too and a chain is judged exactly as before.
constexpr unsigned long kStoreFlags = X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST;

[[nodiscard]] X509Store parse_into_store(std::string_view bundle_pem) {
  if (bundle_pem.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  Bio bio(BIO_new_mem_buf(bundle_pem.data(), static_cast<int>(bundle_pem.size())));
  if (!bio) return nullptr;
  // All or nothing: a block that fails to parse fails the whole bundle.
  X509InfoStack infos(PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
  if (!infos) return nullptr;
  X509Store store(X509_STORE_new());
  if (!store || X509_STORE_set_flags(store.get(), kStoreFlags) != 1) return nullptr;
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509* certificate = sk_X509_INFO_value(infos.get(), i)->x509;
    if (certificate == nullptr) continue;  // a key or a revocation list, not a root
    if (X509_STORE_add_cert(store.get(), certificate) != 1) return nullptr;
    ++added;
  }
  if (added == 0) return nullptr;
  return store;
}

}  // namespace

void X509StoreDeleter::operator()(X509_STORE* store) const noexcept {
  X509_STORE_free(store);
}

X509Store parse_root_bundle(std::string_view bundle_pem) {
  X509Store store = parse_into_store(bundle_pem);
  // Parse errors stay queued on this thread otherwise, where libcurl would later read them
  // as the reason of an unrelated TLS failure.
  ERR_clear_error();
  return store;
}

std::optional<std::string> curl_tls_backend_problem() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const std::string backend = info && info->ssl_version ? info->ssl_version : "none";
  const std::string wanted = "OpenSSL/" + std::to_string(OPENSSL_version_major()) + ".";
  // OK only when OpenSSL is (or now becomes) the backend in use, whatever else is built in.
  const bool openssl_in_use =
      curl_global_sslset(CURLSSLBACKEND_OPENSSL, nullptr, nullptr) == CURLSSLSET_OK;
  if (openssl_in_use && backend.find(wanted) != std::string::npos) return std::nullopt;
  return "libcurl's TLS backend is " + backend + ", not the OpenSSL " +
         std::to_string(OPENSSL_version_major()) +
         " this program is linked with, so it cannot pin its root certificates";
}

X509_STORE* TlsRootStore::parsed_store() {
  std::lock_guard lock(mutex_);
  if (!store_) {
    store_ = parse_root_bundle(bundle_pem_);
    if (!store_) return nullptr;
    std::string().swap(bundle_pem_);
  }
  return store_.get();
}

bool TlsRootStore::attach_to(SSL_CTX* context) {
  X509_STORE* store = parsed_store();
  if (store == nullptr) return false;
  // The context takes its own reference, so the store outlives whichever goes first.
  SSL_CTX_set1_cert_store(context, store);
  return true;
}

namespace {

// What a TLS client checks of the name, as libcurl asks OpenSSL to: an IP address against
// the certificate's IP entries, a domain against its DNS names, wildcards only whole labels.
[[nodiscard]] bool expect_host(X509_VERIFY_PARAM* parameters, std::string_view host) {
  if (host.empty() || host.find('\0') != std::string_view::npos) return false;
  X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string address(host.substr(1, host.size() - 2));
    return X509_VERIFY_PARAM_set1_ip_asc(parameters, address.c_str()) == 1;
  }
  const std::string name(host);
  // An IPv4 address is an IP entry, never a DNS name.
  if (X509_VERIFY_PARAM_set1_ip_asc(parameters, name.c_str()) == 1) return true;
  return X509_VERIFY_PARAM_set1_host(parameters, name.data(), name.size()) == 1;
}

}  // namespace

bool TlsRootStore::verifies(std::string_view host, const std::vector<std::string>& chain) {
  if (chain.empty()) return false;
  X509_STORE* store = parsed_store();
  if (store == nullptr) return false;
  X509Certificate leaf = whole_der_certificate(chain.front());
  X509Stack untrusted(sk_X509_new_null());
  X509StoreContext context(X509_STORE_CTX_new());
  bool verified = leaf && untrusted && context;
  for (std::size_t i = 1; verified && i < chain.size(); ++i) {
    X509Certificate certificate = whole_der_certificate(chain[i]);
    verified = certificate && sk_X509_push(untrusted.get(), certificate.get()) > 0;
    if (verified) static_cast<void>(certificate.release());
  }
  verified = verified &&
             X509_STORE_CTX_init(context.get(), store, leaf.get(), untrusted.get()) == 1 &&
             X509_STORE_CTX_set_default(context.get(), "ssl_server") == 1 &&
             expect_host(X509_STORE_CTX_get0_param(context.get()), host) &&
             X509_verify_cert(context.get()) == 1;
  // A refusal leaves its reasons queued on this thread otherwise.
  ERR_clear_error();
  return verified;
}

}  // namespace nimbra::runtime
