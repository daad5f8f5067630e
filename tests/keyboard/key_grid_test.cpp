// Where the keys sit: big enough for a finger on the station's portrait screen, every key
// reachable at its place and nowhere else, taps between keys still typing, and windows of
// any size (hostile ones too) giving a usable keyboard.
#include "keyboard/key_grid.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace nimbra::keyboard {
namespace {

// One keyboard page to lay out; name only labels failures, and the other three fields are passed
// to key_rows.
struct PageCase {
  const char* name;
  Layout layout;
  Page page;
  bool chinese;
};
// Shared by the overlap and hit tests, so a page added here is checked by both.
constexpr PageCase kPages[] = {
    {"text, Chinese", Layout::text, Page::letters, true},
    {"text, English", Layout::text, Page::letters, false},
    {"symbols", Layout::text, Page::symbols, true},
    {"email", Layout::email, Page::letters, false},
    {"url", Layout::url, Page::letters, false},
    {"password", Layout::password, Page::letters, false},
    {"numeric", Layout::numeric, Page::numeric, false},
};

// Labels match whole and byte for byte, so "." does not find the Chinese full stop.
bool has_key(const std::vector<Row>& rows, std::string_view label) {
  for (const Row& row : rows) {
    for (const Key& key : row) {
      if (key.label == label) return true;
    }
  }
  return false;
}

TEST(KeyRows, EachLayoutHasTheKeysItsFieldNeeds) {
  struct Case {
    const char* name;
    Layout layout;
    Page page;
    bool chinese;
    std::vector<std::string_view> present;
    std::vector<std::string_view> absent;
  };
  // The numeric case asks for Page::letters and still expects the pad: for that layout the page
  // does not bring letters back. The symbols case uses the password layout, which must reach
  // digits and "@" too.
  const Case cases[] = {
      {"Chinese text",
       Layout::text,
       Page::letters,
       true,
       {"中/英", "，", "。", "空格", "q", "m"},
       {"@"}},
      {"English text", Layout::text, Page::letters, false, {"中/英", ",", ".", "space"}, {"空格"}},
      {"email", Layout::email, Page::letters, false, {"@", ".", "z"}, {"中/英"}},
      {"url", Layout::url, Page::letters, false, {"/", "."}, {"中/英"}},
      {"password: letters, no 中/英",
       Layout::password,
       Page::letters,
       false,
       {"a", "⇧", "?123"},
       {"中/英"}},
      {"symbols: digits", Layout::password, Page::symbols, false, {"0", "9", "@", "ABC"}, {"a"}},
      {"numeric pad",
       Layout::numeric,
       Page::letters,
       false,
       {"0", "9", "+", "-", ".", "⌫", "↵"},
       {"a", "中/英", "?123"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows = key_rows(c.layout, c.page, c.chinese);
    // plan_geometry is never told which page is shown, so every page needs the same number of rows
    // to fit the one planned height.
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(kRows));
    for (const auto label : c.present) EXPECT_TRUE(has_key(rows, label)) << label;
    for (const auto label : c.absent) EXPECT_FALSE(has_key(rows, label)) << label;
  }
  EXPECT_TRUE(key_rows(Layout::none, Page::letters, true).empty());
}

TEST(Geometry, FingerSizedKeysOnThePortraitScreen) {
  const Geometry g = plan_geometry(1080, 1920);
  // The result of key_rows is not kept, so placed.key must point at keys that live on after this
  // statement.
  const auto keys = place_keys(key_rows(Layout::text, Page::letters, true), g);
  // A letter key of a phone's keyboard at the same 1080 pixels across: about a tenth of the
  // width, and taller than wide.
  for (const PlacedKey& placed : keys) {
    // Keys of any other width, such as wider ones, are left out; the limits are meant for a plain
    // letter key. A tenth of 1080 is 108 pixels, so the minimum of 96 leaves 12 for gaps.
    if (placed.key->width != 1) continue;
    EXPECT_GE(placed.rect.width, 96) << placed.key->label;
    EXPECT_GE(placed.rect.height, 120) << placed.key->label;
  }
  EXPECT_LE(g.height, static_cast<int>(1920 * kMaxHeightFraction));
  EXPECT_GE(g.bar_height, kMinKeyHeight);
  EXPECT_GE(g.font_size, 24);
}

TEST(Geometry, AnyWindowGivesKeysThatFitAndDoNotOverlap) {
  struct Size {
    int width;
    int height;
  };
  // Zero, negative and INT_MAX sizes are here because the planning arithmetic must neither
  // overflow nor yield a negative size. The last size is very wide but only 50 high.
  const Size sizes[] = {{1080, 1920}, {1920, 1080}, {800, 600}, {640, 480},         {320, 200},
                        {1, 1},       {0, 0},       {-5, -7},   {INT_MAX, INT_MAX}, {100000, 50}};
  for (const Size size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    const Geometry g = plan_geometry(size.width, size.height);
    // The minimum row height holds even for a 0x0 window, so the planned keyboard may be taller
    // than the window it was planned for.
    EXPECT_GE(g.row_height, kMinKeyHeight);
    EXPECT_GE(g.width, 0);
    EXPECT_GT(g.height, 0);
    // Narrower windows only have to give sane overall measures. 320 itself goes on to the checks
    // of each key, as does 100000x50.
    if (size.width < 320) continue;
    for (const PageCase& page : kPages) {
      SCOPED_TRACE(page.name);
      const auto keys = place_keys(key_rows(page.layout, page.page, page.chinese), g);
      for (std::size_t i = 0; i < keys.size(); ++i) {
        const Rect& r = keys[i].rect;
        EXPECT_GE(r.x, 0);
        EXPECT_LE(r.x + r.width, g.width);
        EXPECT_GE(r.y, g.bar_height);
        EXPECT_LE(r.y + r.height, g.height);
        for (std::size_t j = i + 1; j < keys.size(); ++j) {
          const Rect& o = keys[j].rect;
          // Two rectangles are apart if one ends at or before the other's start on either axis.
          // Touching is allowed: a key at x 0 with width 100 and one at x 100 do not overlap.
          const bool apart = r.x + r.width <= o.x || o.x + o.width <= r.x ||
                             r.y + r.height <= o.y || o.y + o.height <= r.y;
          EXPECT_TRUE(apart) << keys[i].key->label << " overlaps " << keys[j].key->label;
        }
      }
    }
  }
}

TEST(KeyAt, EveryKeyAtItsPlaceAndTapsBetweenKeysStillType) {
  const Geometry g = plan_geometry(1080, 1920);
  for (const PageCase& page : kPages) {
    SCOPED_TRACE(page.name);
    const auto keys = place_keys(key_rows(page.layout, page.page, page.chinese), g);
    for (const PlacedKey& placed : keys) {
      const Rect& r = placed.rect;
      // Tests the centre and two opposite corners. The right and bottom edges are exclusive, hence
      // the -1: a key at x 10 with width 100 covers 10 to 109.
      for (const auto& [x, y] :
           {std::pair{r.x + r.width / 2, r.y + r.height / 2}, std::pair{r.x, r.y},
            std::pair{r.x + r.width - 1, r.y + r.height - 1}}) {
        const PlacedKey* hit = key_at(keys, x, y);
        ASSERT_NE(hit, nullptr) << placed.key->label;
        // Compares the key itself rather than its label, so a different key with the same label
        // would not pass.
        EXPECT_EQ(hit->key, placed.key) << placed.key->label;
      }
    }
  }
  const auto keys = place_keys(key_rows(Layout::text, Page::letters, false), g);
  // A missing label is recorded as a failure and the first key is returned, so the test can go on
  // with a valid rectangle. That needs keys not to be empty.
  const auto find = [&](std::string_view label) -> const Rect& {
    for (const PlacedKey& placed : keys) {
      if (placed.key->label == label) return placed.rect;
    }
    ADD_FAILURE() << "no key " << label;
    return keys.front().rect;
  };
  const Rect q = find("q");
  const Rect w = find("w");
  const Rect a = find("a");
  // The gap between q and w goes to one of them; the margin left of the shorter row goes to a.
  const PlacedKey* between = key_at(keys, (q.x + q.width + w.x) / 2, q.y + q.height / 2);
  ASSERT_NE(between, nullptr);
  EXPECT_TRUE(between->key->label == "q" || between->key->label == "w");
  // The height is the middle of the row of "a", so only the horizontal position is off the key.
  const PlacedKey* margin = key_at(keys, 2, a.y + a.height / 2);
  ASSERT_NE(margin, nullptr);
  EXPECT_EQ(margin->key->label, "a");
  // The candidate bar and points off the keyboard are no key.
  EXPECT_EQ(key_at(keys, q.x + 5, g.bar_height / 2), nullptr);
  EXPECT_EQ(key_at(keys, 500, g.height + 50), nullptr);
  EXPECT_EQ(key_at(keys, -500, q.y + 5), nullptr);
  // Subtracting a key's position from INT_MIN would overflow an int, so the bounds must be checked
  // before any distance is taken.
  EXPECT_EQ(key_at(keys, INT_MIN, INT_MAX), nullptr);
  EXPECT_EQ(key_at({}, 10, 10), nullptr);
}

TEST(CandidateBar, CellsFitInOrderAndTheRestIsOnTheNextPage) {
  const Geometry g = plan_geometry(1080, 1920);
  const std::vector<std::string_view> many = {"你好", "你", "拟", "尼", "呢", "泥", "妳", "妮",
                                              "倪",   "逆", "腻", "匿", "溺", "昵", "霓", "睨"};
  const CandidateBar first = place_candidates(many, 0, false, 5, g);
  ASSERT_FALSE(first.cells.empty());
  EXPECT_EQ(first.cells.front().index, 0U);
  EXPECT_TRUE(first.next_page.has_value());
  EXPECT_FALSE(first.previous_page.has_value());
  // Holds the right edge of what has been placed so far, starting with the composition; each cell
  // must begin at or after it, which proves both order and no overlap.
  int right = first.composition.x + first.composition.width;
  for (const CandidateCell& cell : first.cells) {
    EXPECT_GE(cell.rect.x, right);
    EXPECT_GE(cell.rect.width, g.bar_height);  // a finger's width even for one character
    right = cell.rect.x + cell.rect.width;
  }
  EXPECT_LE(right, first.next_page->x);
  EXPECT_LE(first.next_page->x + first.next_page->width, g.width);

  // The start is an index into the whole list, and cell indexes count the same way: if the first
  // page showed 0 to 5, this one begins at 6. No candidate is skipped or shown twice.
  const CandidateBar second = place_candidates(many, first.cells.size(), true, 5, g);
  ASSERT_TRUE(second.previous_page.has_value());
  ASSERT_FALSE(second.cells.empty());
  EXPECT_EQ(second.cells.front().index, first.cells.size());

  // One candidate longer than the bar still shows, cut to the room there is; no candidates,
  // no cells and no arrows.
  const std::string long_text(200 * 3, 'x');
  // The view refers to long_text, which must therefore outlive the list.
  const std::vector<std::string_view> one = {long_text};
  const CandidateBar cut = place_candidates(one, 0, false, 24, g);
  ASSERT_EQ(cut.cells.size(), 1U);
  EXPECT_LE(cut.cells[0].rect.x + cut.cells[0].rect.width, g.width);
  // The cut candidate counts as shown, so nothing is left for a next page.
  EXPECT_FALSE(cut.next_page.has_value());
  const CandidateBar none = place_candidates({}, 0, false, 0, g);
  EXPECT_TRUE(none.cells.empty());
  EXPECT_FALSE(none.next_page.has_value());
  // A start beyond the 16 candidates must give an empty bar, not a read past the end of the list.
  const CandidateBar past_end = place_candidates(many, 999, true, 0, g);
  EXPECT_TRUE(past_end.cells.empty());
}

}  // namespace
}  // namespace nimbra::keyboard
