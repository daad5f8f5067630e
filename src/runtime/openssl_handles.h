// Owners for OpenSSL's C objects, so no path out of a function can leak one, and the one way
// DER bytes become a certificate.
#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <climits>
#include <memory>
#include <string_view>

namespace nimbra::runtime {

struct BioDeleter {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

struct X509Deleter {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
using X509Certificate = std::unique_ptr<X509, X509Deleter>;

struct X509StackDeleter {
  void operator()(STACK_OF(X509) * stack) const noexcept { sk_X509_pop_free(stack, X509_free); }
};
using X509Stack = std::unique_ptr<STACK_OF(X509), X509StackDeleter>;

struct X509StoreContextDeleter {
  void operator()(X509_STORE_CTX* context) const noexcept { X509_STORE_CTX_free(context); }
};
using X509StoreContext = std::unique_ptr<X509_STORE_CTX, X509StoreContextDeleter>;

// Memory OpenSSL allocated and we must give back with OPENSSL_free.
struct OpenSslFree {
  void operator()(void* data) const noexcept { OPENSSL_free(data); }
};
template <typename T>
using OpenSslBuffer = std::unique_ptr<T, OpenSslFree>;

// Exactly one DER certificate: none for anything else, a byte after it included.
[[nodiscard]] inline X509Certificate whole_der_certificate(std::string_view der) {
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* cursor = begin;
  X509Certificate certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!certificate || cursor != begin + der.size()) return nullptr;
  return certificate;
}

}  // namespace nimbra::runtime
