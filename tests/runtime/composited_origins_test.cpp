// The remembered web apps that drew CSS 3D: what the console writes and reads back, and every
// file it did not write, which must count as empty rather than steer the drawing mode.
#include "runtime/composited_origins.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/env_sandbox.h"

namespace nimbra::runtime {
namespace {

namespace fs = std::filesystem;

const std::string kHeader = std::string(kCompositedOriginsHeader) + "\n";

TEST(WebOrigin, OnlyHttpAndHttpsOriginsAsTheUrlParserSerialisesThem) {
  struct Case {
    std::string uri;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"https://h5.example/app/?user=a#x", "https://h5.example"},
      {"HTTPS://H5.Example:443/", "https://h5.example"},
      {"http://127.0.0.1:8080/rendering", "http://127.0.0.1:8080"},
      {"https://[::1]:8443", "https://[::1]:8443"},
      {"https://用户.example/", "https://xn--zouo53b.example"},
      {"https://user:secret@h5.example/", "https://h5.example"},
      {"nimbra://localhost/index.html", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"ftp://h5.example/", std::nullopt},
      {"about:blank", std::nullopt},
      {"", std::nullopt},
      {"h5.example", std::nullopt},
      {"https://" + std::string(2000, 'a') + ".example/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri.substr(0, 60));
    EXPECT_EQ(web_origin(c.uri), c.origin);
  }
}

class CompositedOriginsTest : public testing::Test {
 protected:
  [[nodiscard]] fs::path file() const { return dir_.path() / "state" / "composited-origins"; }
  fs::path write(std::string_view text) const {
    fs::create_directories(file().parent_path());
    return dir_.write("state/composited-origins", text);
  }
  test::TempDirectory dir_;
};

TEST_F(CompositedOriginsTest, WhatIsRememberedIsReadBackNewestLastAndBounded) {
  EXPECT_EQ(read_composited_origins(file()).origins, std::vector<std::string>{});
  EXPECT_EQ(read_composited_origins(file()).problem, std::nullopt) << "absent is no problem";

  ASSERT_EQ(remember_composited_origin(file(), "https://h5.example"), std::nullopt);
  ASSERT_EQ(remember_composited_origin(file(), "http://127.0.0.1:8080"), std::nullopt);
  ASSERT_EQ(remember_composited_origin(file(), "https://h5.example"), std::nullopt);
  const CompositedOrigins read = read_composited_origins(file());
  EXPECT_EQ(read.problem, std::nullopt);
  EXPECT_EQ(read.origins,
            (std::vector<std::string>{"http://127.0.0.1:8080", "https://h5.example"}));

  // Private: the folder the console's user's alone, the file too.
  struct stat status {};
  ASSERT_EQ(::stat(file().parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // Bounded: the oldest go.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(remember_composited_origin(file(), "https://h" + std::to_string(i) + ".example"),
              std::nullopt);
  }
  const CompositedOrigins many = read_composited_origins(file());
  ASSERT_EQ(many.origins.size(), kMaxCompositedOrigins);
  EXPECT_EQ(many.origins.front(), "https://h12.example");
  EXPECT_EQ(many.origins.back(), "https://h19.example");

  // Long host names: the newest that fit the file's bound are kept.
  for (char c = 'a'; c < 'k'; ++c) {
    ASSERT_EQ(remember_composited_origin(file(), "https://" + std::string(250, c) + ".example"),
              std::nullopt);
  }
  const CompositedOrigins long_names = read_composited_origins(file());
  EXPECT_EQ(long_names.problem, std::nullopt);
  ASSERT_FALSE(long_names.origins.empty());
  EXPECT_EQ(long_names.origins.back(), "https://" + std::string(250, 'j') + ".example");
  EXPECT_LE(fs::file_size(file()), kMaxCompositedOriginsBytes);
}

TEST_F(CompositedOriginsTest, OnlyOriginsAreWritten) {
  for (const std::string bad :
       {"https://h5.example/", "https://h5.example:443", "HTTPS://h5.example", "nimbra://localhost",
        "", "https://h5.example\nhttps://evil.example"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(remember_composited_origin(file(), bad), std::string("is not an origin"));
  }
  EXPECT_FALSE(fs::exists(file()));
}

// Anything but the console's own file counts as empty and is said; the console then starts
// as for a web app never seen, and its next switch writes the file afresh.
TEST_F(CompositedOriginsTest, AFileTheConsoleDidNotWriteCountsAsEmpty) {
  struct Case {
    const char* name;
    std::string text;
    std::string problem;
  };
  const Case cases[] = {
      {"empty", "", "is cut short"},
      {"no final newline", kHeader + "https://h5.example", "is cut short"},
      {"another header", "nimbra composited origins 2\nhttps://h5.example\n",
       "is not a list of composited origins"},
      {"no header", "https://h5.example\n", "is not a list of composited origins"},
      {"a path", kHeader + "https://h5.example/app\n", "line 2 is not an origin"},
      {"a default port", kHeader + "https://h5.example:443\n", "line 2 is not an origin"},
      {"capitals", kHeader + "https://H5.example\n", "line 2 is not an origin"},
      {"white space", kHeader + "https://h5.example \n", "line 2 is not an origin"},
      {"carriage return", kHeader + "https://h5.example\r\n", "line 2 is not an origin"},
      {"an empty line", kHeader + "\n", "line 2 is not an origin"},
      {"user info", kHeader + "https://a@h5.example\n", "line 2 is not an origin"},
      {"another scheme", kHeader + "javascript://h5.example\n", "line 2 is not an origin"},
      {"a NUL", kHeader + std::string("https://h5.example\0.x\n", 22), "line 2 is not an origin"},
      {"not UTF-8", kHeader + "https://h5\xff.example\n", "line 2 is not an origin"},
      {"twice", kHeader + "https://h5.example\nhttps://h5.example\n", "line 3 repeats an origin"},
      {"too many",
       [] {
         std::string text = kHeader;
         for (std::size_t i = 0; i <= kMaxCompositedOrigins; ++i) {
           text += "https://h" + std::to_string(i) + ".example\n";
         }
         return text;
       }(),
       "holds too many origins"},
      {"too large", kHeader + std::string(kMaxCompositedOriginsBytes, 'a') + "\n", "is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    const CompositedOrigins read = read_composited_origins(file());
    EXPECT_TRUE(read.origins.empty());
    EXPECT_EQ(read.problem, c.problem);
    // Remembering replaces it with a whole file.
    ASSERT_EQ(remember_composited_origin(file(), "https://h5.example"), std::nullopt);
    EXPECT_EQ(read_composited_origins(file()).origins,
              std::vector<std::string>{"https://h5.example"});
  }
}

TEST_F(CompositedOriginsTest, OnlyAPrivateRegularFileOfThisUserIsRead) {
  const std::string whole = kHeader + "https://h5.example\n";
  const fs::path elsewhere = dir_.write("elsewhere", whole);
  fs::create_directories(file().parent_path());

  fs::create_symlink(elsewhere, file());
  EXPECT_TRUE(read_composited_origins(file()).origins.empty());
  EXPECT_NE(read_composited_origins(file()).problem, std::nullopt) << "a symbolic link";
  fs::remove(file());

  // A FIFO would block a plain open and read until someone writes.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(read_composited_origins(file()).problem, std::string("is not a file"));
  fs::remove(file());

  fs::create_directory(file());
  EXPECT_EQ(read_composited_origins(file()).problem, std::string("is not a file"));
  fs::remove(file());

  write(whole);
  ASSERT_EQ(::chmod(file().c_str(), 0666), 0);
  EXPECT_EQ(read_composited_origins(file()).problem, std::string("can be written by others"));
  ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
  EXPECT_EQ(read_composited_origins(file()).origins,
            std::vector<std::string>{"https://h5.example"});

  if (::geteuid() == 0) {  // root can hand the file to another user
    ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
    EXPECT_TRUE(read_composited_origins(file()).origins.empty()) << "another user's file";
  }
}

TEST(CompositedOriginsFile, InTheStateHomeOfTheIdentifier) {
  const auto lookup_of = [](std::optional<std::string> home, std::optional<std::string> state) {
    return [=](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home;
      if (name == kStateHomeKey) return state;
      return std::nullopt;
    };
  };
  EXPECT_EQ(composited_origins_file("com.local.nimbra", lookup_of("/home/kiosk", std::nullopt)),
            fs::path("/home/kiosk/.local/state/com.local.nimbra/composited-origins"));
  EXPECT_EQ(composited_origins_file("com.local.nimbra", lookup_of("/home/kiosk", "/var/state")),
            fs::path("/var/state/com.local.nimbra/composited-origins"));
  EXPECT_EQ(composited_origins_file("com.local.nimbra", lookup_of("/home/kiosk", "relative")),
            fs::path("/home/kiosk/.local/state/com.local.nimbra/composited-origins"));
  EXPECT_EQ(composited_origins_file("com.local.nimbra", lookup_of(std::nullopt, std::nullopt)),
            std::nullopt);
  for (const std::string bad : {"", ".", "..", "a/b", "a\nb"}) {
    EXPECT_EQ(composited_origins_file(bad, lookup_of("/home/kiosk", std::nullopt)), std::nullopt);
  }
}

}  // namespace
}  // namespace nimbra::runtime
