// The keys of every page of the keyboard and where they sit: which rows a page has, how tall
// the keyboard is in a window of a given size, and which key a point falls on. The drawing,
// the taps and the tests all place keys with these functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "keyboard/field.h"

namespace nimbra::keyboard {

enum class KeyAction : std::uint8_t {
  character,  // types `text` (a letter goes to the pinyin composition in Chinese)
  backspace,  // repeats while held
  enter,      // the field's own Enter: submits a form, a new line in a text area
  shift,      // the next letter in capitals
  language,   // 中/英
  symbols,    // to the page of digits and symbols
  letters,    // back to the letters
  space,
};

struct Key {
  std::string_view label;  // what the key shows
  std::string_view text;   // what a character key types
  KeyAction action = KeyAction::character;
  float width = 1;  // in tenths of the keyboard's width
};

using Row = std::span<const Key>;

// The page of keys shown.
enum class Page : std::uint8_t { letters, symbols, numeric };

// The rows of `page` for `layout`; `chinese` gives the letters page its Chinese punctuation.
[[nodiscard]] std::vector<Row> key_rows(Layout layout, Page page, bool chinese);

// Keys are in logical pixels of the window; y grows downwards from the keyboard's top.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  [[nodiscard]] bool contains(int px, int py) const noexcept {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The keyboard's measures in a window of `window_width` x `window_height`.
struct Geometry {
  int width = 0;
  int height = 0;      // the whole keyboard, candidate bar included
  int bar_height = 0;  // the candidate bar at its top
  int row_height = 0;  // one row of keys, gaps excluded
  int gap = 0;         // between keys and rows
  int font_size = 0;   // key labels and candidates, in pixels
};

// A key needs at least this (logical pixels): a finger's width on a phone at the same density.
inline constexpr int kMinKeyHeight = 44;
// Rows per page; every page has four.
inline constexpr int kRows = 4;
// The keyboard leaves the page at least this much of the window.
inline constexpr double kMaxHeightFraction = 0.45;

[[nodiscard]] Geometry plan_geometry(int window_width, int window_height) noexcept;

struct PlacedKey {
  const Key* key = nullptr;
  Rect rect;
};

// Every key of `rows` placed below the candidate bar; rows narrower than the keyboard are
// centred (the second row of letters).
[[nodiscard]] std::vector<PlacedKey> place_keys(const std::vector<Row>& rows,
                                                const Geometry& geometry);

// The key under a point; a point in the gap between two keys goes to the nearer one in its row,
// so that a finger landing between keys still types.
[[nodiscard]] const PlacedKey* key_at(const std::vector<PlacedKey>& keys, int x, int y) noexcept;

// The candidates the bar shows, from the first of `texts`: each cell as wide as its text (CJK
// glyphs are square at `geometry.font_size`), as many as fit left of the page arrows.
struct CandidateCell {
  std::size_t index = 0;  // into `texts`
  Rect rect;              // in the bar, y from the keyboard's top
};
struct CandidateBar {
  Rect composition;  // the pinyin being typed
  std::vector<CandidateCell> cells;
  std::optional<Rect> previous_page;  // shown when there is an earlier page
  std::optional<Rect> next_page;      // shown when candidates are left over
};
[[nodiscard]] CandidateBar place_candidates(std::span<const std::string_view> texts,
                                            std::size_t first, bool has_previous,
                                            std::size_t composition_chars,
                                            const Geometry& geometry);

// Characters of UTF-8 `text` (code points), for sizing.
[[nodiscard]] std::size_t count_characters(std::string_view text) noexcept;

}  // namespace nimbra::keyboard
