#include "runtime/tls_root_store.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <climits>
#include <utility>

namespace nimbra::runtime {

namespace {

struct BioDeleter {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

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

bool TlsRootStore::attach_to(SSL_CTX* context) {
  std::lock_guard lock(mutex_);
  if (!store_) {
    store_ = parse_root_bundle(bundle_pem_);
    if (!store_) return false;
    std::string().swap(bundle_pem_);
  }
  // The context takes its own reference, so the store outlives whichever goes first.
  SSL_CTX_set1_cert_store(context, store_.get());
  return true;
}

}  // namespace nimbra::runtime
