// What the keyboard needs of a pinyin engine: the candidates for the letters typed so far.
// The engine is loaded on the first Chinese letter, not at start-up, and keeps nothing: no
// user dictionary, no history of what was chosen.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::keyboard {

struct Candidate {
  std::string text;          // UTF-8
  std::size_t letters_used;  // how many of the typed letters it stands for, from the start
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

class PinyinEngine {
 public:
  virtual ~PinyinEngine() = default;
  // Candidates for `letters` (a-z and the syllable mark '), best first, at most `limit`.
  [[nodiscard]] virtual std::vector<Candidate> candidates(std::string_view letters,
                                                          std::size_t limit) = 0;
};

// Loads an engine; none when it cannot be loaded (a missing dictionary): the keyboard then
// types Latin letters only.
using PinyinEngineLoader = std::function<std::unique_ptr<PinyinEngine>()>;

}  // namespace nimbra::keyboard
