/*
 * Turns one UTF-8 label into Punycode: it decodes the label to code points, copies the ASCII ones
 * to the output, then writes the others in ascending order as variable-length base-36 deltas. Each
 * delta counts the insertion positions a decoder steps over before the next insertion, and the
 * bias is retuned after every one. On overflow the output is cut back to its length on entry.
 */
#include "url/punycode.h"

#include <cstdint>
#include <vector>

#include "url/utf8.h"

namespace nimbra::url {
namespace {

// The Bootstring parameters RFC 3492 fixes for Punycode.
constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTMin = 1;
constexpr std::uint32_t kTMax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr std::uint32_t kInitialN = 0x80;
constexpr std::uint64_t kMaxInt = 0x7FFFFFFF;

[[nodiscard]] char digit(std::uint32_t d) noexcept {
  return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

[[nodiscard]] std::uint32_t adapt(std::uint64_t delta, std::uint64_t points, bool first) noexcept {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return static_cast<std::uint32_t>(k + (kBase - kTMin + 1) * delta / (delta + kSkew));
}

[[nodiscard]] std::vector<char32_t> code_points(std::string_view utf8) {
  std::vector<char32_t> points;
  points.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t skip = 0;
    const std::size_t length = utf8_sequence_length(utf8, i, skip);
    if (length == 0) {
      points.push_back(0xFFFD);
      i += skip;
      continue;
    }
    const auto lead = static_cast<unsigned char>(utf8[i]);
    // The mask strips the length marker from the lead byte; each continuation byte then adds six
    // bits, so C3 BC gives 3 * 64 + 0x3C = 0xFC.
    char32_t c = length == 1   ? lead
                 : length == 2 ? lead & 0x1F
                 : length == 3 ? lead & 0x0F
                               : lead & 0x07;
    for (std::size_t k = 1; k < length; ++k)
      c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    points.push_back(c);
    i += length;
  }
  return points;
}

}  // namespace

bool append_punycode(std::string& out, std::string_view label) {
  const std::vector<char32_t> input = code_points(label);
  const std::size_t start = out.size();
  for (const char32_t c : input) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  const std::uint64_t basic = out.size() - start;
  std::uint64_t handled = basic;
  // A label with no ASCII starts directly with its deltas, without a hyphen.
  if (basic > 0) out.push_back('-');

  std::uint64_t n = kInitialN;
  std::uint64_t delta = 0;
  std::uint32_t bias = kInitialBias;
  while (handled < input.size()) {
    std::uint64_t m = kMaxInt + 1;
    for (const char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    // Dividing the remaining room tests the bound before the product below is formed. Raising n by
    // one passes handled + 1 insertion positions.
    if (m - n > (kMaxInt - delta) / (handled + 1)) {
      out.resize(start);
      return false;
    }
    delta += (m - n) * (handled + 1);
    n = m;
    for (const char32_t c : input) {
      if (c < n && ++delta > kMaxInt) {
        out.resize(start);
        return false;
      }
      if (c != n) continue;
      // For "bücher", basic is 5 and delta is 124 * 6 + 1 = 745, which comes out as "kva" after
      // "bcher-".
      std::uint64_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        out.push_back(digit(static_cast<std::uint32_t>(t + (q - t) % (kBase - t))));
        q = (q - t) / (kBase - t);
      }
      out.push_back(digit(static_cast<std::uint32_t>(q)));
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return true;
}

}  // namespace nimbra::url
