// The packaged pinyin engine: the words a station's operator types most (common names and
// words) come first, a candidate says which letters it stands for, odd input is harmless,
// and nothing is written anywhere.
#include "keyboard/googlepinyin_engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support/env_sandbox.h"

#if defined(__SANITIZE_ADDRESS__)
// The packaged engine frees with delete what it made with new[], inside the library as it loads
// its dictionary; nothing of ours does, and every other check stays on. The sanitizer run's
// own options do not name this one, so this default holds there.
extern "C" const char* __asan_default_options() {
  return "alloc_dealloc_mismatch=0";
}
#endif

namespace nimbra::keyboard {
namespace {

std::size_t rank_of(const std::vector<Candidate>& list, std::string_view text) {
  const auto found =
      std::find_if(list.begin(), list.end(), [&](const Candidate& c) { return c.text == text; });
  return static_cast<std::size_t>(found - list.begin());
}

TEST(GooglePinyin, CommonWordsAndNamesComeFirst) {
  auto engine = load_googlepinyin(default_pinyin_dictionary());
  ASSERT_NE(engine, nullptr) << default_pinyin_dictionary();
  struct Case {
    const char* letters;
    const char* word;
    std::size_t within;  // its place at worst
  };
  const Case cases[] = {
      {"nihao", "你好", 1},    {"zhang", "张", 3},      {"wang", "王", 3},
      {"li", "李", 3},         {"liu", "刘", 3},        {"chen", "陈", 3},
      {"zhangsan", "张三", 1}, {"zhangwei", "张伟", 1}, {"wangfang", "王芳", 1},
      {"shouji", "手机", 1},   {"dianhua", "电话", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.letters);
    const auto list = engine->candidates(c.letters, 60);
    EXPECT_LT(rank_of(list, c.word), c.within);
  }
  // "张" stands for "zhang" of "zhangsan": five letters.
  const auto list = engine->candidates("zhangsan", 60);
  const std::size_t zhang = rank_of(list, "张");
  ASSERT_LT(zhang, list.size());
  EXPECT_EQ(list[zhang].letters_used, 5U);
  EXPECT_EQ(list.front().letters_used, 8U);
}

TEST(GooglePinyin, OddInputIsHarmlessAndOnlyOneLivesAtATime) {
  auto engine = load_googlepinyin(default_pinyin_dictionary());
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(load_googlepinyin(default_pinyin_dictionary()), nullptr);
  for (const std::string& letters :
       {std::string(), std::string("'''"), std::string(1000, 'a'), std::string("NIHAO"),
        std::string("ni\0hao", 6), std::string("\xff\xfe"), std::string("v"), std::string("zzzz"),
        std::string("你好")}) {
    SCOPED_TRACE(testing::PrintToString(letters.substr(0, 20)));
    const auto list = engine->candidates(letters, 10);
    EXPECT_LE(list.size(), 10U);
    for (const Candidate& c : list) {
      EXPECT_FALSE(c.text.empty());
      EXPECT_LE(c.letters_used, letters.size());
    }
  }
  engine.reset();
  EXPECT_NE(load_googlepinyin(default_pinyin_dictionary()), nullptr);
}

TEST(GooglePinyin, AMissingDictionaryIsNoEngine) {
  EXPECT_EQ(load_googlepinyin("/nonexistent/dict_pinyin.dat"), nullptr);
  EXPECT_EQ(load_googlepinyin(""), nullptr);
  // And the library is free for the real one afterwards.
  EXPECT_NE(load_googlepinyin(default_pinyin_dictionary()), nullptr);
}

TEST(GooglePinyin, WritesNothing) {
  // Run in an empty folder that is also HOME: no user dictionary, no history appears anywhere
  // the library could write relative to either.
  const test::TempDirectory folder;
  test::ScopedEnvironment env;
  env.set("HOME", folder.path().string());
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());
  {
    auto engine = load_googlepinyin(default_pinyin_dictionary());
    ASSERT_NE(engine, nullptr);
    for (const char* letters : {"nihao", "zhangsan", "wangfang", "mima"}) {
      static_cast<void>(engine->candidates(letters, 60));
    }
  }
  std::filesystem::current_path(before);
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

}  // namespace
}  // namespace nimbra::keyboard
