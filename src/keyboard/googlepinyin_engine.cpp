#include "keyboard/googlepinyin_engine.h"

#include <googlepinyin/pinyinime.h>

#include <algorithm>
#include <array>
#include <atomic>

namespace nimbra::keyboard {
namespace {

// The library holds its decoder in one global.
std::atomic<bool> g_decoder_open{false};

// The library stops the process on an assertion for some longer spellings (27 syllables of
// "a"); no spelling up to this length does (every spelling of "aoe", of vowels and marks, and
// a few hundred thousand random ones tried), and the keyboard composes no more than this.
constexpr std::size_t kMaxSpellingLetters = 24;
// The library's longest candidate, in UTF-16 units.
constexpr std::size_t kMaxCandidateUnits = 32;

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD. Returns the characters written too.
std::pair<std::string, std::size_t> to_utf8(const ime_pinyin::char16* units, std::size_t max) {
  std::string out;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < max && units[i] != 0; ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < max && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
    ++characters;
  }
  return {std::move(out), characters};
}

class GooglePinyin final : public PinyinEngine {
 public:
  GooglePinyin() = default;
  ~GooglePinyin() override {
    ime_pinyin::im_close_decoder();
    g_decoder_open = false;
  }
  GooglePinyin(const GooglePinyin&) = delete;
  GooglePinyin& operator=(const GooglePinyin&) = delete;

  std::vector<Candidate> candidates(std::string_view letters, std::size_t limit) override {
    std::vector<Candidate> found;
    // Only what the library's spelling parser takes: letters and the syllable mark.
    std::string spelling;
    for (const char c : letters) {
      if (spelling.size() == kMaxSpellingLetters) break;
      if ((c >= 'a' && c <= 'z') || c == '\'') spelling += c;
    }
    ime_pinyin::im_reset_search();
    if (spelling.empty()) return found;
    const std::size_t count = ime_pinyin::im_search(spelling.data(), spelling.size());
    const ime_pinyin::uint16* starts = nullptr;
    const std::size_t syllables = ime_pinyin::im_get_spl_start_pos(starts);
    for (std::size_t id = 0; id < count && found.size() < limit; ++id) {
      std::array<ime_pinyin::char16, kMaxCandidateUnits + 1> buffer{};
      if (ime_pinyin::im_get_candidate(id, buffer.data(), kMaxCandidateUnits) == nullptr) {
        continue;
      }
      auto [text, characters] = to_utf8(buffer.data(), kMaxCandidateUnits);
      if (text.empty()) continue;
      // A candidate of n characters stands for the first n syllables.
      std::size_t used = spelling.size();
      if (starts != nullptr && characters < syllables) used = starts[characters];
      found.push_back({std::move(text), std::min(used, spelling.size())});
    }
    ime_pinyin::im_reset_search();
    return found;
  }
};

}  // namespace

std::string default_pinyin_dictionary() {
  return NIMBRA_GOOGLEPINYIN_DICTIONARY;
}

std::unique_ptr<PinyinEngine> load_googlepinyin(const std::string& dictionary) {
  if (g_decoder_open.exchange(true)) return nullptr;
  // An empty user dictionary path: the library cannot open or create it, and so keeps no user
  // dictionary at all, in memory or on disk.
  if (!ime_pinyin::im_open_decoder(dictionary.c_str(), "")) {
    g_decoder_open = false;
    return nullptr;
  }
  return std::make_unique<GooglePinyin>();
}

}  // namespace nimbra::keyboard
