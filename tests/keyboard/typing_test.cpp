// The typing session: what each tap asks of the field, the pinyin composition and its
// candidates, the pages and the shift, with an engine the test controls (and the real one in
// googlepinyin_engine_test.cpp).
#include "keyboard/typing.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace nimbra::keyboard {
namespace {

// Answers from a table; counts how often it was loaded and asked.
class TableEngine final : public PinyinEngine {
 public:
  // The transparent std::less<> lets candidates() look up a string_view directly, without building
  // a std::string for each question.
  explicit TableEngine(std::map<std::string, std::vector<Candidate>, std::less<>> table)
      : table_(std::move(table)) {}
  // Only the exact letters match: there is no fallback to a shorter prefix, so "niha" needs a row
  // of its own and "qq" gives an empty list. Misses are counted as well.
  std::vector<Candidate> candidates(std::string_view letters, std::size_t limit) override {
    ++asked;
    const auto found = table_.find(letters);
    if (found == table_.end()) return {};
    // Trims a copy, so a small limit in one call can't shorten the table for the next.
    auto list = found->second;
    if (list.size() > limit) list.resize(limit);
    return list;
  }
  int asked = 0;

 private:
  std::map<std::string, std::vector<Candidate>, std::less<>> table_;
};

// The number beside each text is how many typed letters it uses up. "张" claims 5 of the 8 letters
// in "zhangsan", which leaves "san", so "san" has its own row for the lookup that follows.
std::map<std::string, std::vector<Candidate>, std::less<>> standard_table() {
  return {
      {"n", {{"你", 1}, {"那", 1}}},
      {"ni", {{"你", 2}, {"泥", 2}}},
      {"nih", {{"你好", 3}, {"你", 2}}},
      {"niha", {{"你哈", 4}, {"你", 2}}},
      {"nihao", {{"你好", 5}, {"你", 2}, {"拟", 2}}},
      {"hao", {{"好", 3}, {"号", 3}}},
      {"zhangsan", {{"张三", 8}, {"张", 5}, {"章", 5}}},
      {"san", {{"三", 3}, {"散", 3}}},
  };
}

// Finds a key by its label on the session's current page.
const Key& key(const Typing& typing, std::string_view label) {
  for (const Row& row : typing.rows()) {
    for (const Key& k : row) {
      if (k.label == label) return k;
    }
  }
  // ADD_FAILURE marks the test failed and goes on; an ASSERT can't be used here because the
  // function returns a value.
  ADD_FAILURE() << "no key " << label << " on this page";
  // Static, since the caller gets a reference that must outlive this call.
  static const Key none{};
  return none;
}

// Taps the labels in order ("space", "⇧" ... by label) and describes every effect.
std::string tap(Typing& typing, std::initializer_list<std::string_view> labels) {
  std::string out;
  for (const auto label : labels) {
    // Each label is looked up only when its turn comes, after the taps before it have taken
    // effect. That is why "?123" followed by "1" finds the digit on the new page. An empty result
    // means nothing reached the field.
    for (const Effect& effect : typing.press(key(typing, label))) {
      switch (effect.kind) {
        case Effect::Kind::commit:
          out += effect.text;
          break;
        case Effect::Kind::backspace:
          out += "<BS>";
          break;
        case Effect::Kind::enter:
          out += "<ENTER>";
          break;
      }
    }
  }
  return out;
}

// typing is declared last because its factory captures this and uses the members above: they are
// initialised before it and destroyed after it. A copied Session would still have a factory
// pointing at the first one.
struct Session {
  Session()
      : typing([this]() -> std::unique_ptr<PinyinEngine> {
          // Counted before the availability check, so a failed load shows up in loads too.
          ++loads;
          if (!engine_available) return nullptr;
          auto made = std::make_unique<TableEngine>(standard_table());
          // The session takes ownership on return; this raw pointer is good only while the session
          // keeps the engine.
          engine = made.get();
          return made;
        }) {}
  int loads = 0;
  bool engine_available = true;
  TableEngine* engine = nullptr;
  Typing typing;
};

TEST(Typing, LatinNameAndDigitsInAFreeTextField) {
  Session s;
  s.typing.open(Layout::text);
  EXPECT_TRUE(s.typing.chinese());
  EXPECT_EQ(tap(s.typing, {"中/英"}), "");
  EXPECT_FALSE(s.typing.chinese());
  // One ⇧ covers one letter: "z" becomes "Z" and "hang" stays small, so the second capital needs
  // its own tap.
  EXPECT_EQ(tap(s.typing, {"⇧", "z", "h", "a", "n", "g", "space", "⇧", "s", "a", "n", "space"}),
            "Zhang San ");
  EXPECT_EQ(tap(s.typing, {"?123", "1", "3", "8"}), "138");
  // Typing digits doesn't leave the symbols page; only "ABC" goes back.
  EXPECT_EQ(s.typing.page(), Page::symbols);
  EXPECT_EQ(tap(s.typing, {"ABC"}), "");
  EXPECT_EQ(s.typing.page(), Page::letters);
  // Typed in English, the engine was never needed.
  EXPECT_EQ(s.loads, 0);
}

TEST(Typing, PinyinComposesAndACandidateCommits) {
  Session s;
  s.typing.open(Layout::text);
  EXPECT_EQ(s.loads, 0);  // not at focus: at the first Chinese letter
  // The letters stay in the composition, so the field gets nothing yet.
  EXPECT_EQ(tap(s.typing, {"n", "i", "h", "a", "o"}), "");
  EXPECT_EQ(s.loads, 1);
  EXPECT_EQ(s.typing.composition(), "nihao");
  ASSERT_FALSE(s.typing.candidates().empty());
  EXPECT_EQ(s.typing.candidates().front().text, "你好");
  // "你好" claims 5 letters, the whole of "nihao", so nothing is left to compose.
  const auto chosen = s.typing.choose(0);
  ASSERT_EQ(chosen.size(), 1U);
  EXPECT_EQ(chosen[0], (Effect{Effect::Kind::commit, "你好"}));
  EXPECT_EQ(s.typing.composition(), "");
  EXPECT_TRUE(s.typing.candidates().empty());
  // The next word loads nothing more.
  EXPECT_EQ(tap(s.typing, {"n", "i", "空格"}), "你");
  EXPECT_EQ(s.loads, 1);
}

// Each case compares both what reached the field and what is still being composed. With n, ⌫, ⌫
// the first backspace empties the composition and only the second reaches the field as <BS>.
TEST(Typing, WhatEachKeyDoesOverAComposition) {
  struct Case {
    const char* name;
    std::vector<std::string_view> taps;
    std::string typed;
    std::string composition;
  };
  const Case cases[] = {
      {"space takes the first candidate", {"n", "i", "h", "a", "o", "空格"}, "你好", ""},
      {"backspace takes a letter back", {"n", "i", "h", "⌫"}, "", "ni"},
      {"backspace on an empty composition is the field's", {"n", "⌫", "⌫"}, "<BS>", ""},
      {"enter types the letters as they are", {"n", "i", "h", "a", "o", "↵"}, "nihao", ""},
      {"enter on an empty composition is the field's", {"↵"}, "<ENTER>", ""},
      {"punctuation takes the first candidate first",
       {"n", "i", "h", "a", "o", "。"},
       "你好。",
       ""},
      {"the symbols page takes the first candidate first", {"n", "i", "?123", "1"}, "你1", ""},
      {"letters the engine has no word for are typed as they are", {"q", "q", "空格"}, "qq", ""},
      {"中/英 types the letters as they are and switches",
       {"h", "a", "o", "中/英", "a"},
       "haoa",
       ""},
      {"a capital goes straight to the field", {"n", "i", "⇧", "a"}, "你A", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session for each case, so no page, shift or language carries over from the one
    // before.
    Session s;
    s.typing.open(Layout::text);
    std::string typed;
    for (const auto label : c.taps) typed += tap(s.typing, {label});
    EXPECT_EQ(typed, c.typed);
    EXPECT_EQ(s.typing.composition(), c.composition);
  }
}

TEST(Typing, ACandidateForTheFirstSyllablesLeavesTheRestToCompose) {
  Session s;
  s.typing.open(Layout::text);
  tap(s.typing, {"z", "h", "a", "n", "g", "s", "a", "n"});
  ASSERT_GE(s.typing.candidates().size(), 2U);
  // "张" takes the first 5 of 8 letters. The remaining "san" is looked up again, which puts "三" at
  // the front for the next choice.
  EXPECT_EQ(s.typing.choose(1), (std::vector<Effect>{{Effect::Kind::commit, "张"}}));
  EXPECT_EQ(s.typing.composition(), "san");
  EXPECT_EQ(s.typing.candidates().front().text, "三");
  EXPECT_EQ(s.typing.choose(0), (std::vector<Effect>{{Effect::Kind::commit, "三"}}));
  EXPECT_EQ(s.typing.composition(), "");
  // Out of range, or with nothing composed: nothing happens.
  EXPECT_TRUE(s.typing.choose(0).empty());
  tap(s.typing, {"n"});
  EXPECT_TRUE(s.typing.choose(99).empty());
  EXPECT_EQ(s.typing.composition(), "n");
}

// The password case also shows that shift lasts one letter and survives no further: n, i, ⇧, h,
// then 1 from the symbols page, then a, o gives "niH1ao".
TEST(Typing, FieldsWithoutPinyinNeverComposeNorLoadTheEngine) {
  struct Case {
    Layout layout;
    std::vector<std::string_view> taps;
    std::string typed;
  };
  const Case cases[] = {
      {Layout::password, {"n", "i", "⇧", "h", "?123", "1", "ABC", "a", "o"}, "niH1ao"},
      {Layout::email, {"z", "s", "@", "q", "q", ".", "c", "n"}, "zs@qq.cn"},
      {Layout::url, {"a", "/", "b", "."}, "a/b."},
      {Layout::numeric, {"1", "3", "8", "⌫", "0", "+", "-", ".", "↵"}, "138<BS>0+-.<ENTER>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.layout));
    Session s;
    s.typing.open(c.layout);
    EXPECT_FALSE(s.typing.chinese());
    EXPECT_FALSE(s.typing.shows_candidate_bar());
    std::string typed;
    for (const auto label : c.taps) typed += tap(s.typing, {label});
    EXPECT_EQ(typed, c.typed);
    EXPECT_EQ(s.typing.composition(), "");
    // Zero loads means the factory was not even called, not just that no candidates were shown.
    EXPECT_EQ(s.loads, 0);
  }
}

TEST(Typing, AnEngineThatCannotLoadLeavesLatinLetters) {
  Session s;
  // Set after construction but before the first letter, because the factory reads it only when the
  // session asks for an engine.
  s.engine_available = false;
  s.typing.open(Layout::text);
  // The letter that sets off the failed load is not lost: "n" is typed as it is, and "i" follows
  // it.
  EXPECT_EQ(tap(s.typing, {"n", "i"}), "ni");
  EXPECT_FALSE(s.typing.chinese());
  // Tried once, not at every letter, and 中/英 stays on English.
  EXPECT_EQ(tap(s.typing, {"中/英", "h", "a", "o"}), "hao");
  EXPECT_FALSE(s.typing.chinese());
  s.typing.open(Layout::text);
  EXPECT_FALSE(s.typing.chinese());
  // The failure is remembered across fields as well; opening a second one makes no new attempt.
  EXPECT_EQ(s.loads, 1);
}

TEST(Typing, BlurDropsTheCompositionAndANewFieldStartsAfresh) {
  Session s;
  s.typing.open(Layout::text);
  tap(s.typing, {"⇧", "中/英", "n", "i"});
  s.typing.close();
  EXPECT_EQ(s.typing.composition(), "");
  EXPECT_TRUE(s.typing.candidates().empty());
  // The last field was left in English, yet the new one starts in Chinese on the letters page with
  // shift off.
  s.typing.open(Layout::text);
  EXPECT_TRUE(s.typing.chinese());
  EXPECT_FALSE(s.typing.shifted());
  EXPECT_EQ(s.typing.page(), Page::letters);
  s.typing.open(Layout::none);
  EXPECT_TRUE(s.typing.rows().empty());
  // There is no row to find a key in, so the key is made by hand; a press must have no effect even
  // then.
  EXPECT_TRUE(s.typing.press(Key{"a", "a", KeyAction::character, 1}).empty());
}

TEST(Typing, TheCompositionHasALimit) {
  Session s;
  s.typing.open(Layout::text);
  // The table has no row for "a" or its repeats, so letters pile up with no candidate to take
  // them. The hundred taps must outnumber kMaxPinyinLetters for this to reach the limit.
  for (int i = 0; i < 100; ++i) tap(s.typing, {"a"});
  EXPECT_EQ(s.typing.composition().size(), kMaxPinyinLetters);
}

// An engine that answers badly must not make the session type nothing, loop or crash.
class HostileEngine final : public PinyinEngine {
 public:
  // Ignores the limit and returns 1003 entries, so the session has to cut the list and check each
  // entry itself.
  std::vector<Candidate> candidates(std::string_view letters, std::size_t) override {
    std::vector<Candidate> list;
    list.push_back({"", 1});                                   // empty text
    list.push_back({"零", 0});                                 // claims no letters
    list.push_back({"多", letters.size() + 1000});             // claims more than typed
    for (int i = 0; i < 1000; ++i) list.push_back({"字", 1});  // more than asked for
    return list;
  }
};

TEST(Typing, AHostileEngineAnswer) {
  Typing typing([] { return std::make_unique<HostileEngine>(); });
  typing.open(Layout::text);
  tap(typing, {"a", "b", "c"});
  EXPECT_LE(typing.candidates().size(), kMaxCandidates);
  for (const Candidate& c : typing.candidates()) EXPECT_FALSE(c.text.empty());
  // "零" claims none and so stands for all the letters.
  EXPECT_EQ(typing.choose(0), (std::vector<Effect>{{Effect::Kind::commit, "零"}}));
  EXPECT_EQ(typing.composition(), "");
  tap(typing, {"a", "b"});
  // With two letters typed, "多" claims 1002. The claim is held to what is there, and the
  // composition ends empty.
  EXPECT_EQ(typing.choose(1), (std::vector<Effect>{{Effect::Kind::commit, "多"}}));
  EXPECT_EQ(typing.composition(), "");
  tap(typing, {"a", "b", "c"});
  // Space goes through the same first candidate; a claim of zero letters must still use up the
  // composition, or the letters would never go away.
  EXPECT_EQ(tap(typing, {"空格"}), "零");
}

TEST(Typing, CandidatePages) {
  Session s;
  s.typing.open(Layout::text);
  tap(s.typing, {"n", "i", "h", "a", "o"});
  EXPECT_FALSE(s.typing.has_previous_candidates());
  // The argument is how many candidates the bar has shown. "nihao" has three, so 2 moves the start
  // from 0 to 2, and another 2 would pass the end.
  s.typing.next_candidates(2);
  EXPECT_EQ(s.typing.first_shown(), 2U);
  EXPECT_TRUE(s.typing.has_previous_candidates());
  s.typing.next_candidates(2);  // nothing after the third: stays
  EXPECT_EQ(s.typing.first_shown(), 2U);
  s.typing.previous_candidates();
  EXPECT_EQ(s.typing.first_shown(), 0U);
  s.typing.previous_candidates();
  EXPECT_EQ(s.typing.first_shown(), 0U);
  // A bar that showed none moves nothing.
  s.typing.next_candidates(0);
  EXPECT_EQ(s.typing.first_shown(), 0U);
  // A new letter starts on the first page again.
  s.typing.next_candidates(1);
  // Backspace leaves "niha", which has its own list, so a start kept from the old list would point
  // into the wrong one.
  tap(s.typing, {"⌫"});
  EXPECT_EQ(s.typing.first_shown(), 0U);
}

}  // namespace
}  // namespace nimbra::keyboard
