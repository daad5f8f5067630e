// The application definition as built into the program, including the real embedded page.
#include "lib/app_definition.h"

#include <gtest/gtest.h>

#include <regex>

#include "shell/asset_scheme.h"

namespace nimbra::lib {
namespace {

TEST(SemanticVersion, ParsesOnlyPlainVersions) {
  const auto version = parse_semantic_version("0.2.4");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->major, 0u);
  EXPECT_EQ(version->minor, 2u);
  EXPECT_EQ(version->patch, 4u);
  // Rejected are too few or too many parts, an empty part, a leading zero, letters, signs, a
  // trailing dash and a leading space. The last one has the right shape, but 99999999999 is above
  // 4294967295, the largest 32-bit number.
  for (const std::string_view bad :
       {"", "0.2", "0.2.4.1", "1..2", "01.2.3", "a.b.c", "1.2.-3", "1.2.3-", " 1.2.3", "99999999999.0.0"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

TEST(ApplicationDefinition, OneHiddenUndecoratedKeepAboveKioskWindow) {
  const auto app = build_application_definition();
  // Stops here on failure and prints the reason, since everything below reads through app.
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(app->product_name, "Nimbra Device Console");
  EXPECT_EQ(app->identifier, "com.local.nimbra-device-console");
  ASSERT_EQ(app->windows.size(), 1u);
  const auto& main = app->windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Nimbra Device Console");
  EXPECT_FALSE(main.create_at_start);
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.decorations);
  EXPECT_TRUE(main.always_on_top);
  EXPECT_TRUE(main.resizable);
  EXPECT_FALSE(main.fullscreen);
  EXPECT_EQ(main.start_page, "index.html");
  EXPECT_EQ(main.width, 800u);
  EXPECT_EQ(main.height, 600u);
  // Raw pixels, four bytes each: 32 × 32 × 4 = 4096 bytes, with no image header.
  EXPECT_EQ(app->window_icon_rgba.size(), 32u * 32u * 4u);
  EXPECT_TRUE(app->permissions.remote_origins.empty());
  EXPECT_EQ(app->permissions.window_label, "main");
}

// The page the program really ships: the four built files, hashed names, and a start page
// whose module script matches the hash the policy allows.
TEST(ApplicationDefinition, EmbedsTheBuiltConsolePage) {
  const auto app = build_application_definition();
  ASSERT_TRUE(app);
  if (app->assets.empty()) GTEST_SKIP() << "built without the console page";
  ASSERT_EQ(app->assets.size(), 4u);
  // Names and types are matched by position, so the embedded order matters: script, start page,
  // style sheet, picture. A change in that order has to be made in both lists and in the indexes
  // used below.
  const std::regex names[] = {
      std::regex(R"(/assets/index-[A-Za-z0-9_-]{8}\.js)"), std::regex(R"(/index\.html)"),
      std::regex(R"(/assets/index-[A-Za-z0-9_-]{8}\.css)"),
      std::regex(R"(/assets/device-illustration-[A-Za-z0-9_-]{8}\.png)")};
  const std::string_view types[] = {"text/javascript", "text/html", "text/css", "image/png"};
  for (size_t i = 0; i < 4; ++i) {
    const auto& asset = app->assets[i];
    EXPECT_TRUE(std::regex_match(std::string(asset.key), names[i])) << asset.key;
    EXPECT_EQ(asset.content_type, types[i]);
    // Holds both ways: the start page must have a script hash, and the other three must have none.
    EXPECT_EQ(asset.script_hash.empty(), asset.key != "/index.html");
    const auto answer = shell::serve_asset(*app, asset.key);
    ASSERT_TRUE(answer) << asset.key;
    EXPECT_FALSE(answer->body.empty());
  }
  EXPECT_EQ(app->assets[1].script_hash.size(), 53u);
  // "/" has to answer with the start page. Its text must name the very script and style sheet
  // embedded beside it, or a stale page would ask for hashed names that don't exist.
  const auto index = shell::serve_asset(*app, "/");
  ASSERT_TRUE(index);
  EXPECT_NE(index->body.find(std::string(app->assets[0].key)), std::string::npos);
  EXPECT_NE(index->body.find(std::string(app->assets[2].key)), std::string::npos);
  EXPECT_NE(index->body.find("lang=\"zh-CN\""), std::string::npos);
  const auto png = shell::serve_asset(*app, app->assets[3].key);
  ASSERT_TRUE(png);
  // The eight bytes every PNG starts with; they show the picture was served as binary, with its
  // line-ending bytes unchanged.
  EXPECT_EQ(png->body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
}  // namespace nimbra::lib
