// One typing session of the keyboard, from a field's focus to its blur: the page of keys, the
// shift, Chinese or English, the pinyin composition and its candidates, and what each tap
// asks of the field. Plain state, driven by the glue and by tests alike; nothing typed leaves
// it except as an effect for the field.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "keyboard/field.h"
#include "keyboard/key_grid.h"
#include "keyboard/pinyin_engine.h"

namespace nimbra::keyboard {

// What the field is asked to do, in order.
struct Effect {
  enum class Kind : std::uint8_t {
    commit,     // insert `text` at the caret
    backspace,  // the field's own Backspace key
    enter,      // the field's own Enter key
  };
  Kind kind = Kind::commit;
  std::string text;
  friend bool operator==(const Effect&, const Effect&) = default;
};

// The composition is cut here: longer pinyin than this is no word anyone types at once, the
// bar could not show it, and the packaged engine is known safe up to this length.
inline constexpr std::size_t kMaxPinyinLetters = 24;
// Candidates asked of the engine per change; the bar pages through them.
inline constexpr std::size_t kMaxCandidates = 60;

class Typing {
 public:
  explicit Typing(PinyinEngineLoader loader);

  // A field got focus: its layout, first page, Chinese for free text. Drops any composition.
  void open(Layout layout);
  // The field lost focus or the page went away: the composition is dropped, never typed.
  void close();

  [[nodiscard]] std::vector<Effect> press(const Key& key);
  // A tap on candidate `index` (of candidates()).
  [[nodiscard]] std::vector<Effect> choose(std::size_t index);
  void next_candidates(std::size_t shown);
  void previous_candidates();

  [[nodiscard]] Layout layout() const noexcept { return layout_; }
  [[nodiscard]] Page page() const noexcept { return page_; }
  [[nodiscard]] bool shifted() const noexcept { return shifted_; }
  // Chinese letters go to the pinyin composition; only the text layout has it.
  [[nodiscard]] bool chinese() const noexcept { return chinese_; }
  [[nodiscard]] bool shows_candidate_bar() const noexcept { return layout_ == Layout::text; }
  [[nodiscard]] std::string_view composition() const noexcept { return letters_; }
  [[nodiscard]] const std::vector<Candidate>& candidates() const noexcept { return candidates_; }
  [[nodiscard]] std::size_t first_shown() const noexcept { return first_shown_; }
  [[nodiscard]] bool has_previous_candidates() const noexcept { return !pages_.empty(); }
  [[nodiscard]] std::vector<Row> rows() const { return key_rows(layout_, page_, chinese_); }
  // Whether the engine was asked for (and so loaded) in this process.
  [[nodiscard]] bool engine_loaded() const noexcept { return engine_ != nullptr; }

 private:
  void type_character(std::string_view text, std::vector<Effect>& effects);
  void compose(char letter);
  void refresh_candidates();
  void commit_first_candidate(std::vector<Effect>& effects);
  void commit_letters(std::vector<Effect>& effects);
  bool ensure_engine();

  PinyinEngineLoader loader_;
  std::unique_ptr<PinyinEngine> engine_;
  bool engine_failed_ = false;
  Layout layout_ = Layout::none;
  Page page_ = Page::letters;
  bool shifted_ = false;
  bool chinese_ = false;
  std::string letters_;
  std::vector<Candidate> candidates_;
  std::size_t first_shown_ = 0;
  std::vector<std::size_t> pages_;  // first_shown_ of the pages before
};

}  // namespace nimbra::keyboard
