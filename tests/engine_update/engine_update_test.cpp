#include "engine_update/engine_update.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace nimbra::engine_update {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string own_maps() {
  std::ifstream in("/proc/self/maps");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(EngineUpdate, MappedFilesFromMapsLines) {
  const std::string maps =
      "55d0c0a00000-55d0c0a01000 r--p 00000000 fd:01 1310722    /usr/bin/nimbra-device-console\n"
      "7f10a0000000-7f10a0021000 rw-p 00000000 00:00 0 \n"
      "7f10a1000000-7f10a1800000 r--p 00000000 fd:01 1451234    "
      "/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0.13.7\n"
      "7f10a1800000-7f10a2800000 r-xp 00800000 fd:01 1451234    "
      "/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0.13.7\n"
      "7f10a3000000-7f10a3100000 r-xp 00000000 103:02 77  /opt/with "
      "space/libjavascriptcoregtk-4.1.so.0.5.1 (deleted)\n"
      "7ffc0e9d0000-7ffc0e9f1000 rw-p 00000000 00:00 0                          [stack]\n"
      "7f10a4000000-7f10a4001000 r--p 00000000 zz:01 12 /lib/bad-device.so\n"
      "7f10a4000000-7f10a4001000 r--p 00000000 fd:01 notanumber /lib/bad-inode.so\n"
      "7f10a4000000-7f10a4001000 r--p 00000000 fd:01 0 /lib/no-inode.so\n"
      "garbage\n"
      "\n"
      "7f10a5000000";
  const std::vector<Mapping> expected = {
      {"/usr/bin/nimbra-device-console", makedev(0xfd, 0x01), 1310722, false},
      {"/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0.13.7", makedev(0xfd, 0x01), 1451234,
       false},
      {"/opt/with space/libjavascriptcoregtk-4.1.so.0.5.1", makedev(0x103, 0x02), 77, true},
  };
  EXPECT_EQ(mapped_files(maps), expected);
  EXPECT_TRUE(mapped_files("").empty());
  EXPECT_TRUE(mapped_files(std::string(100'000, ' ')).empty());
}

TEST(EngineUpdate, EngineLibrariesAndTheirSonamePaths) {
  const struct {
    const char* path;
    bool engine;
    const char* soname;
  } cases[] = {
      {"/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0.13.7", true,
       "/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0"},
      {"/usr/lib/aarch64-linux-gnu/libjavascriptcoregtk-4.1.so.0.5.1", true,
       "/usr/lib/aarch64-linux-gnu/libjavascriptcoregtk-4.1.so.0"},
      {"/tmp/x/libwebkit2gtk-4.1.so.0", true, "/tmp/x/libwebkit2gtk-4.1.so.0"},
      {"/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.0.so.37", false,
       "/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.0.so.37"},
      {"/usr/lib/libwebkit2gtk-4.1.so.0.13.7/not-it", false,
       "/usr/lib/libwebkit2gtk-4.1.so.0.13.7/not-it"},
      {"/usr/lib/x86_64-linux-gnu/libgtk-3.so.0.2406.32", false,
       "/usr/lib/x86_64-linux-gnu/libgtk-3.so.0"},
      {"/usr/bin/nimbra-device-console", false, "/usr/bin/nimbra-device-console"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_engine_library(c.path), c.engine) << c.path;
    EXPECT_EQ(soname_path(c.path), c.soname) << c.path;
  }
}

TEST(EngineUpdate, QuietOnTheConsolePageOutOfItsSelfCheckOrTwoMinutesUntouched) {
  const struct {
    Moment moment;
    bool quiet;
  } cases[] = {
      {{true, false, 0s}, true},     {{true, true, 10min}, false}, {{false, false, 0s}, false},
      {{false, false, 119s}, false}, {{false, false, 120s}, true}, {{false, true, 5min}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quiet(c.moment), c.quiet)
        << c.moment.console_page << c.moment.self_check_running
        << std::chrono::duration_cast<std::chrono::seconds>(c.moment.since_input).count();
  }
}

// A folder with the fixture library under an engine library's names, as Debian lays it out:
// the file named for its full version and the soname's link to it.
class ReplacedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "engine-update-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::copy_file(NIMBRA_FIXTURE_LIBRARY, dir_ / "libwebkit2gtk-4.1.so.0.13.7");
    fs::create_symlink("libwebkit2gtk-4.1.so.0.13.7", soname());
  }
  void TearDown() override {
    if (handle_ != nullptr) ::dlclose(handle_);
    fs::remove_all(dir_);
  }
  fs::path soname() const { return dir_ / "libwebkit2gtk-4.1.so.0"; }
  // dpkg's way: the new file written beside, then renamed over the old name.
  void replace(const fs::path& path) const {
    const fs::path beside = path.string() + ".dpkg-new";
    fs::copy_file(NIMBRA_FIXTURE_LIBRARY, beside);
    fs::rename(beside, path);
  }
  std::vector<Mapping> map_it() {
    handle_ = ::dlopen(soname().c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle_, nullptr) << ::dlerror();
    return mapped_files(own_maps());
  }

  fs::path dir_;
  void* handle_ = nullptr;
};

TEST_F(ReplacedLibrary, AReplacementUnderTheMappingCountsOnceWholeAndSettled) {
  const auto mappings = map_it();
  const auto watched = watched_files(mappings);
  ASSERT_EQ(watched.size(), 1U);
  EXPECT_EQ(watched[0].path, soname().string());
  ReplacementWatch watch(watched, look_at(watched, mappings), 15s);
  EXPECT_TRUE(watch.stale_at_start().empty());
  const auto t0 = Clock::time_point{} + 1h;

  // Nothing changed: nothing, however long.
  watch.observe(look_at(watched, mapped_files(own_maps())), t0);
  EXPECT_FALSE(watch.replaced(t0 + 1h));

  // Mid-update: the old file removed, the link still to it: not whole, never a restart.
  fs::remove(dir_ / "libwebkit2gtk-4.1.so.0.13.7");
  const auto half = look_at(watched, mapped_files(own_maps()));
  EXPECT_FALSE(half.files.at(soname().string()));
  ASSERT_EQ(half.deleted_mappings.size(), 1U) << own_maps();
  EXPECT_EQ(half.deleted_mappings[0], (dir_ / "libwebkit2gtk-4.1.so.0.13.7").string());
  watch.observe(half, t0 + 5s);
  EXPECT_FALSE(watch.replaced(t0 + 1h));

  // The new version under its own name and the link moved to it, as a security update does.
  replace(dir_ / "libwebkit2gtk-4.1.so.0.14.1");
  replace(soname());  // the link's place now holds the new file as a plain file
  const auto whole = look_at(watched, mapped_files(own_maps()));
  watch.observe(whole, t0 + 10s);
  EXPECT_FALSE(watch.replaced(t0 + 24s));
  // Another look that finds the same: the wait goes on from the change.
  watch.observe(whole, t0 + 20s);
  EXPECT_FALSE(watch.replaced(t0 + 24s));
  EXPECT_EQ(watch.replaced(t0 + 25s), soname().string());

  // One more replacement before the moment came: the wait starts over.
  replace(soname());
  watch.observe(look_at(watched, mapped_files(own_maps())), t0 + 30s);
  EXPECT_FALSE(watch.replaced(t0 + 44s));
  EXPECT_TRUE(watch.replaced(t0 + 45s));
}

TEST_F(ReplacedLibrary, ACopyRenamedOverTheSamePathIsAReplacementToo) {
  const auto mappings = map_it();
  const auto watched = watched_files(mappings);
  ReplacementWatch watch(watched, look_at(watched, mappings), 0s);
  const auto t0 = Clock::time_point{} + 1h;
  replace(dir_ / "libwebkit2gtk-4.1.so.0.13.7");
  watch.observe(look_at(watched, mapped_files(own_maps())), t0);
  EXPECT_TRUE(watch.replaced(t0));
}

TEST_F(ReplacedLibrary, FilesThatDifferedAtStartDoNotStartTheConsoleAgainUntilTheyChangeAgain) {
  const auto mappings = map_it();
  const auto watched = watched_files(mappings);
  // Replaced between the loader's mapping and the first look: what this image could not help.
  replace(dir_ / "libwebkit2gtk-4.1.so.0.13.7");
  ReplacementWatch watch(watched, look_at(watched, mapped_files(own_maps())), 0s);
  EXPECT_EQ(watch.stale_at_start().size(), 2U);  // the link's path and the deleted mapping
  const auto t0 = Clock::time_point{} + 1h;
  watch.observe(look_at(watched, mapped_files(own_maps())), t0);
  EXPECT_FALSE(watch.replaced(t0 + 1h));
  // A later update does count.
  replace(dir_ / "libwebkit2gtk-4.1.so.0.13.7");
  watch.observe(look_at(watched, mapped_files(own_maps())), t0 + 1h);
  EXPECT_TRUE(watch.replaced(t0 + 1h));
}

}  // namespace
}  // namespace nimbra::engine_update
