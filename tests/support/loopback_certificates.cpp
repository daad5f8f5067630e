/*
 * Makes P-256 keys and X.509 certificates in memory and returns them as PEM text. The authority
 * and the self-signed path both go through make_certificate, which fills in, extends and signs one
 * certificate, and to_pem then serialises the result. A TestAuthority keeps its root key and
 * certificate for its whole life, so leaves from repeated issue calls chain to the same root. A
 * step checked by require throws on failure, and the unique_ptr owners release what was already
 * built.
 */
#include "support/loopback_certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace nimbra::test {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct ExtensionFree {
  void operator()(X509_EXTENSION* extension) const noexcept { X509_EXTENSION_free(extension); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;
using Extension = std::unique_ptr<X509_EXTENSION, ExtensionFree>;

// Test set-up that cannot go on: a thrown error fails the test that asked.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

[[nodiscard]] Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key generation");
  return key;
}

// Shared by the whole process: all authorities use the same subject name, so a counter for each
// would give leaves of different roots the same issuer and serial pair.
std::atomic<long> next_serial{1};

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // "hash" for the subject key identifier is computed from the public key of `cert`, so the key
  // must be set before extensions are added.
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  require(extension != nullptr, "extension");
  // X509_add_ext stores a copy, so `extension` still frees its own object; -1 appends at the end.
  require(X509_add_ext(cert, extension.get(), -1) == 1, "add extension");
}

// `issuer` null: the certificate signs itself.
[[nodiscard]] Certificate make_certificate(EVP_PKEY* key, const std::string& common_name,
                                           X509* issuer, EVP_PKEY* issuer_key, bool authority,
                                           const std::vector<std::string>& names,
                                           Validity validity = Validity::current) {
  Certificate cert(X509_new());
  require(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), next_serial++);
  const bool expired = validity == Validity::expired;
  // Offsets are seconds from now: a current certificate runs from an hour ago to seven days ahead,
  // an expired one from 30 days ago to one day ago.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -30 * 24 * 3600 : -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -24 * 3600 : 7 * 24 * 3600);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // The issuer name is copied, so a self-signed certificate needs its subject filled in before
  // this call.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer ? issuer : cert.get();
  if (authority) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    std::string alt_names;
    for (const std::string& name : names) {
      if (!alt_names.empty()) alt_names += ",";
      alt_names += name;
    }
    if (!alt_names.empty()) add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
  }
  // Signing comes last because the signature covers all fields and extensions. X509_sign returns
  // the signature's size, hence the test for more than zero.
  require(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

[[nodiscard]] std::string to_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  require(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before `bio` is destroyed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

[[nodiscard]] std::string to_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // With no cipher given, the key is written unencrypted and loads without a passphrase.
  require(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "write key");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

struct TestAuthority::Keys {
  Key key;
  Certificate root;
};

TestAuthority::TestAuthority(Validity validity) : keys_(std::make_unique<Keys>()) {
  keys_->key = new_key();
  keys_->root = make_certificate(keys_->key.get(), "Nimbra Test Root", nullptr, nullptr, true, {},
                                 validity);
  root_pem_ = to_pem(keys_->root.get());
}

// Defined here because unique_ptr can destroy Keys only where the type is complete.
TestAuthority::~TestAuthority() = default;

// Each call makes a new key. The PEM holds the leaf alone, so a client has to get the root from
// root_pem().
TlsIdentity TestAuthority::issue(const std::vector<std::string>& names,
                                 Validity validity) const {
  Key key = new_key();
  Certificate cert = make_certificate(key.get(), "loopback server", keys_->root.get(),
                                      keys_->key.get(), false, names, validity);
  return TlsIdentity{to_pem(cert.get()), to_pem(key.get())};
}

TlsIdentity self_signed_identity(const std::vector<std::string>& names) {
  Key key = new_key();
  Certificate cert =
      make_certificate(key.get(), "self-signed loopback", nullptr, nullptr, false, names);
  return TlsIdentity{to_pem(cert.get()), to_pem(key.get())};
}

}  // namespace nimbra::test
