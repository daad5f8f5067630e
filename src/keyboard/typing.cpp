/*
 * Turns taps on keys and candidates into the effects the field carries out in order. On the
 * letters page in Chinese, unshifted a-z gather in a composition, and a change to it asks the
 * engine for candidates again; choosing one, or a key that ends the composition, makes text of it.
 * open() has to come before the first press(), which returns nothing while there is no layout. The
 * engine outlives the fields: it is loaded once, and a failed load turns Chinese off for good.
 */
#include "keyboard/typing.h"

#include <algorithm>
#include <utility>

namespace nimbra::keyboard {
namespace {

bool is_pinyin_letter(std::string_view text) noexcept {
  return text.size() == 1 && text[0] >= 'a' && text[0] <= 'z';
}

// Changes ASCII a-z only; the bytes of other UTF-8 characters lie outside that range and pass
// through unchanged.
std::string in_capitals(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void commit(std::vector<Effect>& effects, std::string text) {
  if (text.empty()) return;
  // Consecutive text goes to the field as one insertion.
  if (!effects.empty() && effects.back().kind == Effect::Kind::commit) {
    effects.back().text += text;
    return;
  }
  effects.push_back({Effect::Kind::commit, std::move(text)});
}

}  // namespace

Typing::Typing(PinyinEngineLoader loader) : loader_(std::move(loader)) {}

void Typing::open(Layout layout) {
  layout_ = layout;
  page_ = layout == Layout::numeric ? Page::numeric : Page::letters;
  shifted_ = false;
  chinese_ = layout == Layout::text && !engine_failed_;
  close();
}

// Layout, page, shift and language stay as they are until the next open().
void Typing::close() {
  letters_.clear();
  candidates_.clear();
  first_shown_ = 0;
  pages_.clear();
}

std::vector<Effect> Typing::press(const Key& key) {
  std::vector<Effect> effects;
  if (layout_ == Layout::none) return effects;
  switch (key.action) {
    case KeyAction::character:
      type_character(key.text, effects);
      break;
    case KeyAction::backspace:
      // While letters are being composed, Backspace shortens the composition and the field hears
      // nothing of it.
      if (!letters_.empty()) {
        letters_.pop_back();
        refresh_candidates();
      } else {
        effects.push_back({Effect::Kind::backspace, {}});
      }
      break;
    case KeyAction::enter:
      // Enter over a composition types the letters as they are (a name in Latin letters).
      if (!letters_.empty()) {
        commit_letters(effects);
      } else {
        effects.push_back({Effect::Kind::enter, {}});
      }
      break;
    case KeyAction::shift:
      shifted_ = !shifted_;
      break;
    case KeyAction::language:
      if (layout_ != Layout::text) break;
      commit_letters(effects);
      // After a failed load this stays false, so the key no longer reaches Chinese.
      chinese_ = !chinese_ && !engine_failed_;
      break;
    case KeyAction::symbols:
      commit_first_candidate(effects);
      page_ = Page::symbols;
      break;
    case KeyAction::letters:
      page_ = layout_ == Layout::numeric ? Page::numeric : Page::letters;
      break;
    case KeyAction::space:
      if (!letters_.empty()) {
        commit_first_candidate(effects);
      } else {
        commit(effects, " ");
      }
      break;
  }
  return effects;
}

std::vector<Effect> Typing::choose(std::size_t index) {
  std::vector<Effect> effects;
  if (index >= candidates_.size() || letters_.empty()) return effects;
  const Candidate chosen = candidates_[index];
  commit(effects, chosen.text);
  // A candidate for the first syllables leaves the rest to compose on; one that claims none
  // or more than was typed stands for all of it.
  const std::size_t used = chosen.letters_used == 0 || chosen.letters_used > letters_.size()
                               ? letters_.size()
                               : chosen.letters_used;
  // With "nihao" typed and a candidate that uses 2 letters, "hao" stays and gets candidates of its
  // own.
  letters_.erase(0, used);
  while (!letters_.empty() && letters_.front() == '\'') letters_.erase(0, 1);
  refresh_candidates();
  return effects;
}

void Typing::next_candidates(std::size_t shown) {
  // The last page stays put: with 60 candidates, 8 shown and first_shown_ at 56, 64 is past the
  // end. The start is remembered because `shown` may differ from one page to the next.
  if (shown == 0 || first_shown_ + shown >= candidates_.size()) return;
  pages_.push_back(first_shown_);
  first_shown_ += shown;
}

void Typing::previous_candidates() {
  if (pages_.empty()) return;
  first_shown_ = pages_.back();
  pages_.pop_back();
}

void Typing::type_character(std::string_view text, std::vector<Effect>& effects) {
  // ensure_engine() stands last so that the engine is loaded only for a letter that would be
  // composed. If it fails, the same letter goes on below as Latin text.
  if (chinese_ && page_ == Page::letters && !shifted_ && is_pinyin_letter(text) &&
      ensure_engine()) {
    compose(text[0]);
    return;
  }
  // The composition goes first, so the field receives the text in the order it was typed.
  commit_first_candidate(effects);
  if (shifted_ && page_ == Page::letters) {
    commit(effects, in_capitals(text));
    shifted_ = false;
  } else {
    commit(effects, std::string(text));
  }
}

void Typing::compose(char letter) {
  if (letters_.size() >= kMaxPinyinLetters) return;
  letters_ += letter;
  refresh_candidates();
}

void Typing::refresh_candidates() {
  first_shown_ = 0;
  pages_.clear();
  candidates_.clear();
  if (letters_.empty() || engine_ == nullptr) return;
  candidates_ = engine_->candidates(letters_, kMaxCandidates);
  if (candidates_.size() > kMaxCandidates) candidates_.resize(kMaxCandidates);
  // An engine's empty answer must not leave a candidate that types nothing.
  std::erase_if(candidates_, [](const Candidate& c) { return c.text.empty(); });
}

void Typing::commit_first_candidate(std::vector<Effect>& effects) {
  // Each choice takes at least one letter, so this ends.
  while (!letters_.empty()) {
    if (candidates_.empty()) {
      commit_letters(effects);
      return;
    }
    auto chosen = choose(0);
    for (Effect& effect : chosen) commit(effects, std::move(effect.text));
  }
}

void Typing::commit_letters(std::vector<Effect>& effects) {
  // letters_ is emptied before the refresh, which then clears the candidates and asks the engine
  // nothing.
  std::string letters = std::exchange(letters_, {});
  std::erase(letters, '\'');
  commit(effects, std::move(letters));
  refresh_candidates();
}

bool Typing::ensure_engine() {
  if (engine_ != nullptr) return true;
  // A missing loader counts as a failed load, and after a failure the loader is not called again.
  if (engine_failed_ || !loader_) {
    engine_failed_ = true;
    chinese_ = false;
    return false;
  }
  engine_ = loader_();
  if (engine_ == nullptr) {
    engine_failed_ = true;
    chinese_ = false;
    return false;
  }
  return true;
}

}  // namespace nimbra::keyboard
