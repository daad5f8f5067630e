// Our Punycode encoder, used for labels longer than ICU will encode: the samples of RFC 3492
// section 7.1, and the integer bound past which it must refuse rather than wrap.
#include "url/punycode.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbra::url {
namespace {

struct Sample {
  const char* name;
  std::string label;  // UTF-8, as UTS #46 mapping leaves it (lower case)
  const char* encoded;
};

TEST(Punycode, EncodesTheRfcSamples) {
  const Sample samples[] = {
      {"(A) Arabic (Egyptian)",
       "\u0644\u064a\u0647\u0645\u0627\u0628\u062a\u0643\u0644\u0645\u0648\u0634\u0639\u0631"
       "\u0628\u064a\u061f",
       "egbpdaj6bu4bxfgehfvwxn"},
      {"(B) Chinese (simplified)", "\u4ed6\u4eec\u4e3a\u4ec0\u4e48\u4e0d\u8bf4\u4e2d\u6587",
       "ihqwcrb4cv8a8dqg056pqjye"},
      {"(L) 3<nen>b<gumi><kinpachi><sensei>", "3\u5e74b\u7d44\u91d1\u516b\u5148\u751f",
       "3b-ww4c5e180e575a65lsy2b"},
      {"(R) <sono><supiido><de>", "\u305d\u306e\u30b9\u30d4\u30fc\u30c9\u3067", "d9juau41awczczp"},
      {"astral code points", "\U0001f600\U0001f600", "e28ha"},
      {"ASCII only keeps its delimiter", "abc", "abc-"},
      {"empty", "", ""},
  };
  for (const Sample& sample : samples) {
    std::string out = "xn--";
    ASSERT_TRUE(append_punycode(out, sample.label)) << sample.name;
    EXPECT_EQ(out, std::string("xn--") + sample.encoded) << sample.name;
  }
}

TEST(Punycode, RefusesWhatWouldOverflowAndLeavesTheOutputAlone) {
  // One code point far above the ASCII ones multiplies into the delta per handled point:
  // just under the 31-bit bound it encodes, just over it it must fail.
  const std::string wide = "\U0002a6d6";
  std::string out = "kept";
  EXPECT_TRUE(append_punycode(out, std::string(12000, 'a') + wide));
  out = "kept";
  EXPECT_FALSE(append_punycode(out, std::string(12400, 'a') + wide));
  EXPECT_EQ(out, "kept");
}

}  // namespace
}  // namespace nimbra::url
