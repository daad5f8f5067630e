// The folder sizes and the screenshot file on a real file system.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "remote_control/folder_size.h"
#include "remote_control/screenshot_file.h"

namespace nimbra::remote_control {
namespace {

namespace fs = std::filesystem;

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "remote-control-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const fs::path& path, std::size_t bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
  }
  std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path dir_;
};

// The smallest PNG header a screen could send: signature, IHDR of 1080 x 1920.
std::string png_header() {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  bytes += std::string("\0\0\0\x0d", 4) + "IHDR" + std::string("\0\0\x04\x38\0\0\x07\x80", 8);
  bytes += std::string(5 + 4, '\0');
  return bytes;
}

TEST_F(Folder, SizeCountsFilesBelowAndFollowsNoLink) {
  write(dir_ / "store" / "a", 1000);
  write(dir_ / "store" / "deep" / "er" / "b", 24);
  write(dir_ / "elsewhere" / "big", 100'000);
  fs::create_symlink(dir_ / "elsewhere", dir_ / "store" / "link-to-folder");
  fs::create_symlink(dir_ / "elsewhere" / "big", dir_ / "store" / "link-to-file");
  EXPECT_EQ(folder_size(dir_ / "store"), 1024U);
  EXPECT_EQ(folder_size(dir_ / "absent"), std::nullopt);
  EXPECT_EQ(folder_size(dir_ / "store" / "a"), std::nullopt) << "a file is no folder";
  EXPECT_EQ(folder_size(dir_ / "store" / "link-to-folder"), std::nullopt);
}

TEST_F(Folder, PngIsCheckedBeforeItIsWritten) {
  const std::string header = png_header();
  const auto size = check_png(header);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->width, 1080U);
  EXPECT_EQ(size->height, 1920U);
  std::string zero_width = header;
  zero_width[16 + 3] = '\0';
  zero_width[16 + 2] = '\0';
  for (const auto& [what, bytes] :
       {std::pair<const char*, std::string>{"nothing", ""},
        {"text", "<html>not an image</html>"},
        {"a cut signature", header.substr(0, 8)},
        {"a JPEG", "\xff\xd8\xff\xe0" + header.substr(4)},
        {"no IHDR first", header.substr(0, 12) + "IDAT" + header.substr(16)},
        {"a zero width", zero_width},
        {"too large", header + std::string(MAX_SCREENSHOT_BYTES, '\0')}}) {
    EXPECT_FALSE(check_png(bytes)) << what;
  }
}

TEST_F(Folder, ScreenshotReplacesALinkInsteadOfWritingThroughIt) {
  write(dir_ / "victim", 5);
  fs::create_symlink(dir_ / "victim", dir_ / "shot.png");
  ASSERT_TRUE(write_screenshot((dir_ / "shot.png").string(), png_header()));
  EXPECT_EQ(read(dir_ / "victim"), "xxxxx");
  EXPECT_FALSE(fs::is_symlink(dir_ / "shot.png"));
  EXPECT_EQ(read(dir_ / "shot.png"), png_header());
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "shot.png").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600U);
  // Nothing left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(Folder, ScreenshotThatCannotBeWrittenSaysWhyAndLeavesNothing) {
  for (const std::string& path :
       {(dir_ / "no-such-folder" / "shot.png").string(), (dir_ / "").string(), std::string()}) {
    const auto written = write_screenshot(path, png_header());
    ASSERT_FALSE(written) << path;
    EXPECT_FALSE(written.error().empty()) << path;
  }
  fs::create_directory(dir_ / "a-folder");
  EXPECT_FALSE(write_screenshot((dir_ / "a-folder").string(), png_header()));
  EXPECT_TRUE(fs::is_directory(dir_ / "a-folder"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace nimbra::remote_control
