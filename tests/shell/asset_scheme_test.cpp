// How the asset scheme answers the kiosk window: the lookup fallbacks, decompression and the
// content security policy, against a small table compressed at test time.
#include "shell/asset_scheme.h"

#include <gtest/gtest.h>

#include "lib/app_definition.h"
#include "support/brotli_fixture.h"

namespace nimbra::shell {
namespace {

constexpr std::string_view kIndex = "<!doctype html><script type=module src=/assets/index-AAAAAAAA.js>";
constexpr std::string_view kScript = "console.log('console page')";
// The single quotes belong to the value, as it goes into the policy's script-src exactly as
// written here.
constexpr std::string_view kHash = "'sha256-abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTU='";

// Gives each test the program's real definition, and so its real policy, with the built pages
// replaced by a small table. The definition holds only a span of that table, so table_ has to live
// as long as app_ is used.
class AssetSchemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto definition = lib::build_application_definition();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a
    // half-filled app_.
    ASSERT_TRUE(definition) << definition.error();
    app_ = std::move(*definition);
    table_.add("/assets/index-AAAAAAAA.js", "text/javascript", kScript);
    table_.add("/index.html", "text/html", kIndex, std::string(kHash));
    table_.add("/assets/index-BBBBBBBB.css", "text/css", "body{}");
    table_.add("/assets/device-illustration-CCCCCCCC.png", "image/png", "\x89PNG\r\n");
    table_.add("/help.html", "text/html", "<p>help</p>");
    table_.add("/guide/index.html", "text/html", "<p>guide</p>");
    // Taken after the last add(), so that the span covers all the files.
    app_.assets = table_.span();
  }
  AppDefinition app_;
  testing::AssetTable table_;
};

// Escapes are decoded before the lookup: "/%61ssets%2Findex-AAAAAAAA.js" becomes
// "/assets/index-AAAAAAAA.js", the encoded slash included. "/guide/" loses its slash, and as the
// table has neither "/guide" nor "/guide.html", "/guide/index.html" answers. What still matches
// nothing gets the start page, even a path under /assets/, so a missing script is answered with
// HTML and not with an error.
TEST_F(AssetSchemeTest, EveryRequestPathFindsItsFileOrTheStartPage) {
  struct Case {
    std::string_view path;
    std::string_view body;
    std::string_view type;
  };
  const Case cases[] = {
      {"", kIndex, "text/html"},
      {"/", kIndex, "text/html"},
      {"/index.html", kIndex, "text/html"},
      {"/assets/index-AAAAAAAA.js", kScript, "text/javascript"},
      {"/assets/index-AAAAAAAA.js/", kScript, "text/javascript"},  // one trailing slash goes
      {"/assets/index-BBBBBBBB.css", "body{}", "text/css"},
      {"/assets/%69ndex-AAAAAAAA.js", kScript, "text/javascript"},  // percent-encoded
      {"/%61ssets%2Findex-AAAAAAAA.js", kScript, "text/javascript"},
      {"/help", "<p>help</p>", "text/html"},    // ".html" appended
      {"/guide", "<p>guide</p>", "text/html"},  // "/index.html" appended
      {"/guide/", "<p>guide</p>", "text/html"},
      {"/settings/wifi", kIndex, "text/html"},  // unknown page path: the start page
      {"/assets/index-ZZZZZZZZ.js", kIndex, "text/html"},
      {"/../../etc/passwd", kIndex, "text/html"},  // nothing outside the table exists
      {"/%2e%2e/%2e%2e/etc/passwd", kIndex, "text/html"},
      {"/%ff%fe%C0%80", kIndex, "text/html"},  // not UTF-8 after decoding
      {"/%", kIndex, "text/html"},
      {"/%zz", kIndex, "text/html"},
      {"/index.html%00.js", kIndex, "text/html"},
      {"//", kIndex, "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "path \"" << c.path << "\"");
    const auto answer = serve_asset(app_, c.path);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, c.body);
    EXPECT_EQ(answer->content_type, c.type);
    // The policy follows the type of the file served, not the path asked for, so a fallback to the
    // start page carries it too.
    EXPECT_EQ(answer->content_security_policy.has_value(), c.type == "text/html");
  }
}

TEST_F(AssetSchemeTest, HtmlAnswersCarryThePolicyAndOnlyTheStartPageItsScriptHash) {
  const auto index = serve_asset(app_, "/");
  ASSERT_TRUE(index && index->content_security_policy);
  // Compared as a whole string, so a change to any directive or to their order fails here. The
  // hash recorded with the page's table entry comes last, after script-src 'self'.
  EXPECT_EQ(*index->content_security_policy,
            "default-src 'self'; connect-src 'self' http://127.0.0.1:8080; img-src 'self' data:; "
            "style-src 'self' 'unsafe-inline'; script-src 'self' " +
                std::string(kHash));

  const auto help = serve_asset(app_, "/help.html");
  ASSERT_TRUE(help && help->content_security_policy);
  // This page was added to the table without a hash, so its policy must not pick up the start
  // page's.
  EXPECT_EQ(help->content_security_policy->find("sha256"), std::string::npos);

  const auto picture = serve_asset(app_, "/assets/device-illustration-CCCCCCCC.png");
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->content_type, "image/png");
  EXPECT_FALSE(picture->content_security_policy);
}

TEST(AssetSchemeFailures, MissingStartPageOrBrokenStreamIsNotFound) {
  AppDefinition app;
  testing::AssetTable table;
  table.add("/assets/a.js", "text/javascript", "x");
  app.assets = table.span();
  // The start page is itself looked up in the table; without it the fallback has nothing to give
  // and the answer is empty. Files that are in the table are still served.
  EXPECT_FALSE(serve_asset(app, "/nothing"));
  EXPECT_TRUE(serve_asset(app, "/assets/a.js"));

  testing::AssetTable broken;
  // add_raw() stores the bytes as they are, where the other entries are compressed from plain
  // text.
  broken.add_raw("/index.html", "text/html", {0x1b, 0xff, 0xff, 0xff, 0x00});  // not Brotli
  app.assets = broken.span();
  EXPECT_FALSE(serve_asset(app, "/"));

  // Half a stream is valid Brotli as far as it goes, so the decoder meets no bad byte and just
  // runs out of input. That has to count as a failure too, or the window would get a page cut
  // short.
  auto truncated = testing::brotli(std::string(10000, 'a') + "end");
  truncated.resize(truncated.size() / 2);
  testing::AssetTable cut;
  cut.add_raw("/index.html", "text/html", truncated);
  app.assets = cut.span();
  EXPECT_FALSE(serve_asset(app, "/"));
}

TEST(AssetSchemeFailures, LargeFileDecodesWhole) {
  AppDefinition app;
  testing::AssetTable table;
  std::string big;
  // Counting up in steps of 7919 ("0,7919,15838,") gives text that does not repeat itself, so a
  // piece lost, doubled or out of place while decoding shows in the comparison. The loop stops at
  // the first length of 3,000,000 bytes or more.
  for (std::uint64_t i = 0; big.size() < 3'000'000; ++i) big += std::to_string(i * 7919) + ",";
  table.add("/index.html", "text/html", big);
  app.assets = table.span();
  const auto answer = serve_asset(app, "/");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, big);
}

}  // namespace
}  // namespace nimbra::shell
