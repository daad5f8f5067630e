#include "url/domain_to_ascii.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <memory>

#include "url/punycode.h"

namespace nimbra::url {
namespace {

struct uidna_closer {
  void operator()(UIDNA* p) const noexcept { uidna_close(p); }
};
using uidna_ptr = std::unique_ptr<UIDNA, uidna_closer>;

// CheckHyphens=false, CheckBidi=true, CheckJoiners=true, UseSTD3ASCIIRules=false,
// Transitional_Processing=false (for ToUnicode as well), VerifyDnsLength=false. The
// instance is immutable and safe to share between threads.
const UIDNA* url_uts46() noexcept {
  static const uidna_ptr instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    uidna_ptr p{uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                    UIDNA_NONTRANSITIONAL_TO_ASCII |
                                    UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                &status)};
    return U_SUCCESS(status) ? std::move(p) : uidna_ptr{};
  }();
  return instance.get();
}

// Errors that only the DNS length check or CheckHyphens would raise; the URL settings
// turn both off, and ICU has no switch for them.
constexpr std::uint32_t ignored_errors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

enum class Uts46Outcome { done, failed, label_too_long_for_icu };

// One run of ICU's ToASCII or ToUnicode over the whole domain, appending the result.
Uts46Outcome run_uts46(std::string& out, std::string_view domain, bool to_ascii) {
  const UIDNA* idna = url_uts46();
  if (idna == nullptr || domain.size() > 0x3FFFFFFF) return Uts46Outcome::failed;
  const auto convert = to_ascii ? &uidna_nameToASCII_UTF8 : &uidna_nameToUnicodeUTF8;
  std::array<char, 256> stack{};
  std::unique_ptr<char[]> heap;
  char* dest = stack.data();
  auto capacity = static_cast<std::int32_t>(stack.size());
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t length =
        convert(idna, domain.data(), static_cast<std::int32_t>(domain.size()), dest, capacity,
                &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      capacity = length + 1;
      heap = std::make_unique<char[]>(static_cast<std::size_t>(capacity));
      dest = heap.get();
      continue;
    }
    if (status == U_INPUT_TOO_LONG_ERROR) return Uts46Outcome::label_too_long_for_icu;
    if (U_FAILURE(status) || (info.errors & ~ignored_errors) != 0) return Uts46Outcome::failed;
    out.append(dest, static_cast<std::size_t>(length));
    return Uts46Outcome::done;
  }
  return Uts46Outcome::failed;
}

// ICU's Punycode encoder refuses labels of more than 1000 code points, a limit the URL
// Standard does not have. For such a domain ICU still maps and validates every label
// (ToUnicode runs the same processing and checks without encoding), and we encode the
// labels that are not ASCII ourselves, as ToASCII would.
bool to_ascii_past_icu_label_limit(std::string& out, std::string_view domain) {
  std::string unicode;
  if (run_uts46(unicode, domain, false) != Uts46Outcome::done) return false;
  std::string_view rest = unicode;
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (std::all_of(label.begin(), label.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      out.append(label);
    } else {
      out.append("xn--");
      if (!append_punycode(out, label)) return false;
    }
    if (dot == std::string_view::npos) return true;
    out.push_back('.');
    rest.remove_prefix(dot + 1);
  }
}

bool uts46_to_ascii(std::string& out, std::string_view domain) {
  switch (run_uts46(out, domain, true)) {
    case Uts46Outcome::done:
      return true;
    case Uts46Outcome::label_too_long_for_icu:
      return to_ascii_past_icu_label_limit(out, domain);
    case Uts46Outcome::failed:
      break;
  }
  return false;
}

}  // namespace

bool append_domain_to_ascii(std::string& out, std::string_view domain) {
  const std::size_t start = out.size();
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    out.append(domain);
    for (std::size_t i = start; i < out.size(); ++i) {
      if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + 32);
    }
  } else if (!uts46_to_ascii(out, domain)) {
    out.resize(start);
    return false;
  }
  const std::string_view result = std::string_view(out).substr(start);
  if (result.empty() || std::any_of(result.begin(), result.end(), [](char c) {
        return is_forbidden_domain_byte(static_cast<unsigned char>(c));
      })) {
    out.resize(start);
    return false;
  }
  return true;
}

}  // namespace nimbra::url
