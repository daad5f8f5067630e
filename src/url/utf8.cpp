/*
 * Checks UTF-8 one sequence at a time by the byte ranges each lead byte allows. The other two
 * functions walk their input with the first: one stops at an ill-formed sequence, the other writes
 * U+FFFD and moves on by skip.
 */
#include "url/utf8.h"

namespace nimbra::url {

std::size_t utf8_sequence_length(std::string_view in, std::size_t i, std::size_t& skip) noexcept {
  const auto lead = static_cast<unsigned char>(in[i]);
  skip = 1;
  if (lead < 0x80) return 1;
  std::size_t needed = 0;
  unsigned char lower = 0x80, upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  } else {
    return 0;
  }
  // skip grows only past accepted bytes, so the byte that breaks a sequence is read again as a new
  // start: E2 82 41 gives skip 2, one U+FFFD, then "A".
  for (std::size_t k = 1; k <= needed; ++k) {
    if (i + k >= in.size()) return 0;
    const auto b = static_cast<unsigned char>(in[i + k]);
    if (b < lower || b > upper) return 0;
    // Only the first continuation byte has a narrowed range.
    lower = 0x80;
    upper = 0xBF;
    skip = k + 1;
  }
  return needed + 1;
}

bool is_well_formed_utf8(std::string_view in) noexcept {
  std::size_t i = 0;
  while (i < in.size()) {
    if (static_cast<unsigned char>(in[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t skip = 0;
    const std::size_t n = utf8_sequence_length(in, i, skip);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_utf8_replacing_errors(std::string& out, std::string_view in) {
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t skip = 0;
    const std::size_t n = utf8_sequence_length(in, i, skip);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      i += skip;
    } else {
      out.append(in.substr(i, n));
      i += n;
    }
  }
}

}  // namespace nimbra::url
