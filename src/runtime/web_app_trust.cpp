#include "runtime/web_app_trust.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <utility>

#include "runtime/mozilla_roots.h"
#include "runtime/openssl_handles.h"
#include "url/url.h"

namespace nimbra::runtime {
namespace {

// A subject long enough to tell certificates apart on the boot screen, never the whole of a
// hostile one.
constexpr std::size_t kMaxSubjectText = 120;

[[nodiscard]] ConfigError setting_error(std::string message) {
  return ConfigError{std::string(kWebAppCaFileKey) + ": " + std::move(message)};
}

// One PEM block: its label and its decoded bytes.
struct PemBlock {
  std::string label;
  std::string data;
};

struct PemEnd {};
struct PemDamaged {};
using PemRead = std::variant<PemBlock, PemEnd, PemDamaged>;

// The next block; text between blocks (the comments CA bundles carry) is skipped.
[[nodiscard]] PemRead next_block(BIO* bio) {
  char* raw_name = nullptr;
  char* raw_header = nullptr;
  unsigned char* raw_data = nullptr;
  long length = 0;
  ERR_clear_error();
  const int read = PEM_read_bio(bio, &raw_name, &raw_header, &raw_data, &length);
  const OpenSslBuffer<char> name(raw_name);
  const OpenSslBuffer<char> header(raw_header);
  const OpenSslBuffer<unsigned char> data(raw_data);
  if (read == 1) {
    return PemBlock{name.get(), std::string(reinterpret_cast<const char*>(data.get()),
                                            static_cast<std::size_t>(length))};
  }
  const unsigned long error = ERR_peek_last_error();
  if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
    return PemEnd{};
  }
  return PemDamaged{};
}

[[nodiscard]] std::string subject_of(X509* certificate) {
  const Bio bio(BIO_new(BIO_s_mem()));
  // RFC 2253 escaping keeps every byte of the name printable ASCII.
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0,
                                 XN_FLAG_RFC2253) < 0) {
    return "?";
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  std::string text(data, static_cast<std::size_t>(std::max(size, 0L)));
  if (text.size() > kMaxSubjectText) text = text.substr(0, kMaxSubjectText) + "...";
  return text;
}

[[nodiscard]] std::string day_of(const ASN1_TIME* time) {
  std::tm parts{};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return "?";
  char text[16];
  return std::strftime(text, sizeof text, "%Y-%m-%d", &parts) > 0 ? text : "?";
}

[[nodiscard]] std::optional<std::string> to_pem(X509* certificate) {
  const Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) return std::nullopt;
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(std::max(size, 0L)));
}

// A path the operator can mean on a station whatever the service's working folder: absolute,
// on one line, without control characters.
[[nodiscard]] bool usable_path(std::string_view path) {
  return path.starts_with('/') &&
         std::none_of(path.begin(), path.end(), [](char c) {
           const auto byte = static_cast<unsigned char>(c);
           return byte < 0x20 || byte == 0x7F;
         });
}

[[nodiscard]] std::variant<std::string, ConfigError> roots_of_file(const std::string& path,
                                                                   std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return setting_error(path + " is not a PEM certificate file");
  }
  const Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) return setting_error("could not read " + path + ": out of memory");
  std::string roots;
  for (int number = 1;; ++number) {
    PemRead read = next_block(bio.get());
    if (std::holds_alternative<PemEnd>(read)) break;
    if (std::holds_alternative<PemDamaged>(read)) {
      return setting_error(path + " holds a damaged PEM block");
    }
    const PemBlock& block = std::get<PemBlock>(read);
    if (block.label != "CERTIFICATE") {
      // A private key here would be a secret in a file meant to be public, and no root.
      return setting_error(path + " holds something other than certificates");
    }
    const X509Certificate certificate = whole_der_certificate(block.data);
    if (!certificate) {
      return setting_error(path + " holds a damaged PEM block");
    }
    const std::string which = "certificate " + std::to_string(number) + " in " + path;
    // A server's own certificate among the roots would be trusted for whatever it signs.
    if (X509_check_ca(certificate.get()) != 1) {
      return setting_error(which + " is not a certificate authority (" +
                           subject_of(certificate.get()) + ")");
    }
    // Only the end of validity is judged here: a board without a real-time clock may start
    // before its clock is set, and every connection checks the dates again anyway.
    if (X509_cmp_current_time(X509_get0_notAfter(certificate.get())) < 0) {
      return setting_error(which + " expired on " + day_of(X509_get0_notAfter(certificate.get())) +
                           " (" + subject_of(certificate.get()) + ")");
    }
    auto pem = to_pem(certificate.get());
    if (!pem) return setting_error("could not read " + path + ": out of memory");
    roots += *pem;
  }
  ERR_clear_error();
  if (roots.empty()) return setting_error(path + " holds no PEM certificate");
  return roots;
}

}  // namespace

std::variant<std::string, ConfigError> read_web_app_roots(std::string_view value) {
  const std::string_view path = trim_white_space(value);
  if (path.empty()) return std::string();
  if (!usable_path(path)) {
    return ConfigError{std::string(kWebAppCaFileKey) + " must be an absolute path"};
  }
  const std::string file(path);
  auto bytes = read_settings_file(file);
  if (auto* error = std::get_if<ConfigError>(&bytes)) return setting_error(error->message);
  if (std::holds_alternative<Absent>(bytes)) {
    return setting_error("could not read " + file + ": No such file or directory");
  }
  auto roots = roots_of_file(file, std::get<std::string>(bytes));
  ERR_clear_error();
  return roots;
}

std::variant<std::string, ConfigError> configured_web_app_roots() {
  auto value = configured_value(kWebAppCaFileKey);
  // As for every optional key: an env file that cannot be read is reported by the required
  // keys whenever they need it.
  if (!std::holds_alternative<std::string>(value)) return std::string();
  return read_web_app_roots(std::get<std::string>(value));
}

std::shared_ptr<TlsRootStore> kiosk_root_store(std::string_view extra_roots_pem) {
  std::string bundle(mozilla_root_bundle());
  bundle.push_back('\n');
  bundle.append(extra_roots_pem);
  return std::make_shared<TlsRootStore>(std::move(bundle));
}

WebAppCertificateCheck::WebAppCertificateCheck(const ConfigOutcome& config,
                                               std::shared_ptr<TlsRootStore> roots)
    : web_app_(config), roots_(std::move(roots)) {}

std::optional<std::string> WebAppCertificateCheck::host_to_trust(
    std::string_view uri, const std::vector<std::string>& chain) const {
  const auto parsed = url::parse(uri);
  if (!parsed || parsed->scheme() != "https" || !web_app_.allowed(uri) || !roots_) {
    return std::nullopt;
  }
  std::string host(parsed->host());
  if (!roots_->verifies(host, chain)) return std::nullopt;
  return host;
}

}  // namespace nimbra::runtime
