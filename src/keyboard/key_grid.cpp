/*
 * Holds the key tables and turns them into pixels. Widths are in units of a tenth of the keyboard,
 * and the tables are checked against that at compile time. The path is key_rows for the page's
 * rows, plan_geometry for the measures, place_keys for the rectangles and key_at for the key under
 * a point; place_candidates lays out the bar above from the same Geometry. Nothing is kept between
 * calls, but the results point into their inputs: rows and placed keys into the constant tables,
 * the key found into the caller's vector.
 */
#include "keyboard/key_grid.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace nimbra::keyboard {
namespace {

constexpr Key ch(std::string_view text, float width = 1) {
  return Key{text, text, KeyAction::character, width};
}
constexpr Key action(std::string_view label, KeyAction what, float width) {
  return Key{label, {}, what, width};
}

constexpr Key kShift = action("⇧", KeyAction::shift, 1.5F);
constexpr Key kBackspace = action("⌫", KeyAction::backspace, 1.5F);
constexpr Key kEnter = action("↵", KeyAction::enter, 1.5F);
constexpr Key kToSymbols = action("?123", KeyAction::symbols, 1.5F);
constexpr Key kToLetters = action("ABC", KeyAction::letters, 1.5F);
constexpr Key kLanguage = action("中/英", KeyAction::language, 1);

constexpr std::array kLetters1 = {ch("q"), ch("w"), ch("e"), ch("r"), ch("t"),
                                  ch("y"), ch("u"), ch("i"), ch("o"), ch("p")};
// Nine units wide, which leaves half a unit free on either side once place_keys centres it.
constexpr std::array kLetters2 = {ch("a"), ch("s"), ch("d"), ch("f"), ch("g"),
                                  ch("h"), ch("j"), ch("k"), ch("l")};
constexpr std::array kLetters3 = {kShift,  ch("z"), ch("x"), ch("c"),   ch("v"),
                                  ch("b"), ch("n"), ch("m"), kBackspace};

// The bottom row says what the field is for.
constexpr std::array kTextBottomChinese = {
    kToSymbols, kLanguage, ch("，"), action("空格", KeyAction::space, 4), ch("。"), kEnter};
constexpr std::array kTextBottomEnglish = {
    kToSymbols, kLanguage, ch(","), action("space", KeyAction::space, 4), ch("."), kEnter};
constexpr std::array kEmailBottom = {
    kToSymbols, ch("@"), ch("_"), action("space", KeyAction::space, 4), ch("."), kEnter};
constexpr std::array kUrlBottom = {
    kToSymbols, ch("/"), ch("-"), action("space", KeyAction::space, 4), ch("."), kEnter};
constexpr std::array kPasswordBottom = {
    kToSymbols, ch("@"), ch("_"), action("space", KeyAction::space, 4), ch("."), kEnter};

constexpr std::array kSymbols1 = {ch("1"), ch("2"), ch("3"), ch("4"), ch("5"),
                                  ch("6"), ch("7"), ch("8"), ch("9"), ch("0")};
constexpr std::array kSymbols2 = {ch("@"), ch("#"), ch("$"), ch("%"), ch("&"),
                                  ch("*"), ch("-"), ch("+"), ch("("), ch(")")};
constexpr std::array kSymbols3 = {ch("_", 1.5F), ch("!"), ch("\""), ch("'"),   ch(":"),
                                  ch(";"),       ch("/"), ch("?"),  kBackspace};
constexpr std::array kSymbols4 = {kToLetters, ch(","), action("space", KeyAction::space, 5),
                                  ch("."), kEnter};

// Pad keys are 2.5 units wide, four to a row, so backspace and enter are written out here instead
// of reusing the 1.5-unit ones.
constexpr std::array kPad1 = {ch("1", 2.5F), ch("2", 2.5F), ch("3", 2.5F),
                              action("⌫", KeyAction::backspace, 2.5F)};
constexpr std::array kPad2 = {ch("4", 2.5F), ch("5", 2.5F), ch("6", 2.5F), ch("-", 2.5F)};
constexpr std::array kPad3 = {ch("7", 2.5F), ch("8", 2.5F), ch("9", 2.5F), ch("+", 2.5F)};
constexpr std::array kPad4 = {ch(".", 2.5F), ch("0", 2.5F), action("␣", KeyAction::space, 2.5F),
                              action("↵", KeyAction::enter, 2.5F)};

// Sums a row's widths at compile time. The widths in use (1, 1.5, 2.5, 4, 5) are exact in binary,
// so comparing the sum with == 10 is reliable; a width such as 1.1 could break that.
template <std::size_t N>
constexpr float units(const std::array<Key, N>& row) {
  float sum = 0;
  for (const Key& key : row) sum += key.width;
  return sum;
}
// Every full row spans the keyboard exactly; only the second row of letters is narrower.
static_assert(units(kLetters1) == 10 && units(kLetters3) == 10);
// For example 1.5 + 1 + 1 + 4 + 1 + 1.5 = 10: a key made wider has to be paid for in its own row,
// or the build stops.
static_assert(units(kTextBottomChinese) == 10 && units(kTextBottomEnglish) == 10);
static_assert(units(kEmailBottom) == 10 && units(kUrlBottom) == 10 && units(kPasswordBottom) == 10);
static_assert(units(kSymbols1) == 10 && units(kSymbols2) == 10 && units(kSymbols3) == 10 &&
              units(kSymbols4) == 10);
static_assert(units(kPad1) == 10 && units(kPad2) == 10 && units(kPad3) == 10 && units(kPad4) == 10);

// A key's height is its width times this on the keyboard of a portrait screen, as on a phone.
constexpr double kKeyAspect = 1.25;
constexpr double kBarToRow = 0.8;
constexpr int kMaxRowHeight = 160;

int gap_for(int width) noexcept {
  return std::clamp(width / 120, 3, 10);
}

// There is one gap more than there are rows: under the bar, between rows and below the last. A row
// of 135 with gap 9 gives 108 + 540 + 45 = 693. The bar is rounded as in plan_geometry, so that
// both agree on the height.
int total_height(int row_height, int gap) noexcept {
  const int bar = static_cast<int>(std::lround(row_height * kBarToRow));
  return bar + kRows * row_height + (kRows + 1) * gap;
}

}  // namespace

// The spans refer to constant tables, so they stay valid after the return. A numeric layout gets
// the pad whatever page is asked for, and the symbols page is the same for the remaining layouts;
// `chinese` matters on the letters page of the text layout alone.
std::vector<Row> key_rows(Layout layout, Page page, bool chinese) {
  if (layout == Layout::none) return {};
  if (layout == Layout::numeric || page == Page::numeric) return {kPad1, kPad2, kPad3, kPad4};
  if (page == Page::symbols) return {kSymbols1, kSymbols2, kSymbols3, kSymbols4};
  Row bottom = kTextBottomEnglish;
  switch (layout) {
    case Layout::text:
      bottom = chinese ? Row(kTextBottomChinese) : Row(kTextBottomEnglish);
      break;
    case Layout::email:
      bottom = kEmailBottom;
      break;
    case Layout::url:
      bottom = kUrlBottom;
      break;
    case Layout::password:
      bottom = kPasswordBottom;
      break;
    case Layout::none:
    case Layout::numeric:
      break;
  }
  return {kLetters1, kLetters2, kLetters3, bottom};
}

// The width proposes the row height and the window's height may lower it. At 1080 x 1920 a unit is
// 108, so a row is 135 and the total of 693 is within the 864 allowed. At 1280 x 800 the row
// starts at 160 and shrinks to 64, where 51 + 256 + 50 = 357 first fits in 360. Once a row is down
// to kMinKeyHeight the loop stops, even if the total is still over the limit.
Geometry plan_geometry(int window_width, int window_height) noexcept {
  Geometry g;
  g.width = std::max(window_width, 0);
  g.gap = gap_for(g.width);
  const double unit = g.width / 10.0;
  int row =
      std::clamp(static_cast<int>(std::lround(unit * kKeyAspect)), kMinKeyHeight, kMaxRowHeight);
  // On a short window the rows give way, down to the finger's minimum.
  const int allowed = static_cast<int>(std::max(window_height, 0) * kMaxHeightFraction);
  while (row > kMinKeyHeight && total_height(row, g.gap) > allowed) --row;
  g.row_height = row;
  g.bar_height = static_cast<int>(std::lround(row * kBarToRow));
  g.height = total_height(row, g.gap);
  g.font_size = std::clamp(row * 2 / 5, 14, 56);
  return g;
}

// The keys in the result point into the rows' storage, which must outlive it. x stays a double
// across the row so that rounding errors do not add up.
std::vector<PlacedKey> place_keys(const std::vector<Row>& rows, const Geometry& geometry) {
  std::vector<PlacedKey> placed;
  const double unit = geometry.width / 10.0;
  int y = geometry.bar_height + geometry.gap;
  for (const Row& row : rows) {
    float row_units = 0;
    for (const Key& key : row) row_units += key.width;
    double x = (10.0 - row_units) / 2 * unit;
    for (const Key& key : row) {
      const double right = x + key.width * unit;
      // Neighbours round the same boundary and split the gap around it, so exactly `gap` pixels
      // lie between them, odd gaps included. At width 1080 and gap 9, "a" runs from 54 + 4 = 58 to
      // 162 - 5 = 157, and "s" starts at 162 + 4 = 166.
      const int left_px = static_cast<int>(std::lround(x)) + geometry.gap / 2;
      const int right_px = static_cast<int>(std::lround(right)) - (geometry.gap - geometry.gap / 2);
      placed.push_back(
          {&key, Rect{left_px, y, std::max(right_px - left_px, 1), geometry.row_height}});
      x = right;
    }
    y += geometry.row_height + geometry.gap;
  }
  return placed;
}

// A key that contains the point wins at once, even when an earlier row's slack has already offered
// a nearest one. The pointer leads into `keys`, so it is good only while that vector is unchanged;
// it is null for no keys or a point too far off.
const PlacedKey* key_at(const std::vector<PlacedKey>& keys, int x, int y) noexcept {
  const PlacedKey* nearest = nullptr;
  long best = std::numeric_limits<long>::max();
  for (const PlacedKey& placed : keys) {
    const Rect& r = placed.rect;
    if (r.contains(x, y)) return &placed;
    // The gaps above and below a row belong to it, a tenth of its height each way (at least
    // as much as the gap between rows).
    const int slack = std::max(r.height / 10, 2);
    if (y < r.y - slack || y >= r.y + r.height + slack) continue;
    const long dx =
        x < r.x ? long{r.x} - x : (x >= r.x + r.width ? long{x} - (r.x + r.width) + 1 : 0);
    // The strict comparison leaves ties with the earlier key. Between keys ending at 157 and
    // starting at 166, x = 161 is 5 from both and goes to the left one, x = 162 to the right one.
    // Between two rows whose slack both reach the point, equal distances go to the upper row.
    if (dx < best) {
      best = dx;
      nearest = &placed;
    }
  }
  // Beside a row (the shorter row's margins), up to a key's width away.
  if (nearest != nullptr && best <= nearest->rect.width) return nearest;
  return nullptr;
}

std::size_t count_characters(std::string_view text) noexcept {
  std::size_t count = 0;
  for (const char c : text) {
    // Bytes of the form 10xxxxxx continue a character and are skipped, so "中", three bytes long,
    // counts once. The text is not validated.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Fills the bar from the left: composition, previous arrow if wanted, then cells until the next
// one would pass the limit. With font 54, bar height 108, width 1080 and five typed letters, the
// composition takes 135 + 80 = 215 and a two-character cell 108 + 80 = 188, so four cells end at
// 967, within the limit of 972. A `first` at or past the end gives no cells and no next arrow.
CandidateBar place_candidates(std::span<const std::string_view> texts, std::size_t first,
                              bool has_previous, std::size_t composition_chars,
                              const Geometry& geometry) {
  CandidateBar bar;
  const int font = std::max(geometry.font_size, 1);
  const int padding = font * 3 / 4;
  const int height = std::max(geometry.bar_height, 1);
  // The pinyin being typed: Latin letters, about half a CJK glyph each.
  const int composition_width =
      static_cast<int>(std::min<std::size_t>(composition_chars, 64)) * font / 2 + 2 * padding;
  // Capped at a third of the width, so a long spelling cannot push the candidates out.
  bar.composition = Rect{0, 0, std::min(composition_width, geometry.width / 3), height};
  const int arrow = std::max(height, font * 2);
  int x = bar.composition.width;
  if (has_previous) {
    bar.previous_page = Rect{x, 0, arrow, height};
    x += arrow;
  }
  // The room is kept free even when no arrow turns out to be needed, since that is known only
  // after the cells are placed.
  const int limit = geometry.width - arrow;  // room for the next-page arrow
  for (std::size_t i = first; i < texts.size(); ++i) {
    // The cap keeps the cast and the width arithmetic small however long the text is.
    const auto chars = static_cast<int>(std::min<std::size_t>(count_characters(texts[i]), 32));
    const int width = std::max(chars * font + 2 * padding, height);
    if (x + width > limit) {
      if (bar.cells.empty()) {  // one candidate always shows, cut if it must be
        // Without this cell a candidate wider than the bar would leave an empty page, and paging
        // could never get past it. Stepping `i` on makes the next arrow depend on the candidates
        // after the cut one.
        bar.cells.push_back({i, Rect{x, 0, std::max(limit - x, 1), height}});
        ++i;
      }
      if (i < texts.size()) bar.next_page = Rect{limit, 0, arrow, height};
      break;
    }
    bar.cells.push_back({i, Rect{x, 0, width, height}});
    x += width;
  }
  return bar;
}

}  // namespace nimbra::keyboard
