// Where the web app's data and cache live: the XDG rules with what an environment may hold,
// and real folders that cannot hold the store (a file in the way, another user's folder, a
// read-only or full file system, a name too long), each of which must end in a usable choice
// and one line that names the folder and the reason.
#include "runtime/website_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/env_sandbox.h"

namespace nimbra::runtime {
namespace {

namespace fs = std::filesystem;

// Choosing the web app's store goes through stages that are tested one by one: folder names are
// worked out from environment values, the folders are made and checked on disk, and a choice turns
// the result into store paths and at most one line about a problem. The naming cases need no disk,
// because their values are passed in. Folder and database checks return nothing when all is well
// and the reason otherwise, so the tests replace the empty answer with a word such as "usable" or
// "whole" and compare texts. Damaged databases are tested separately, on files whose headers are
// built by hand.
constexpr std::string_view kIdentifier = "com.local.nimbra-device-console";

std::string describe(const std::optional<fs::path>& folder) {
  return folder ? folder->string() : "none";
}

unsigned mode_of(const fs::path& path) {
  struct stat status {};
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. A
  // path that cannot be read gives 0, which does not match the 0700 the tests ask for.
  return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST(WebsiteStoreFolders, XdgValuesAndWhatIsIgnored) {
  // At 5,005 characters this is longer than the 4,096 Linux allows for a path, yet it has to come
  // back unchanged.
  const std::string long_path = "/srv/" + std::string(5000, 'a');
  struct Case {
    std::optional<std::string> configured;
    std::optional<std::string> home;
    std::string expected;
  };
  // A usable configured value needs no home, as the last row shows. Without one the home has to be
  // absolute and free of control characters as well, otherwise there is no folder at all.
  const Case cases[] = {
      {"/srv/data", "/home/op", "/srv/data"},
      {std::nullopt, "/home/op", "/home/op/.local/share"},
      // The XDG rules: empty or relative values count as unset.
      {"", "/home/op", "/home/op/.local/share"},
      {"data", "/home/op", "/home/op/.local/share"},
      {"./data", "/home/op", "/home/op/.local/share"},
      {"~/data", "/home/op", "/home/op/.local/share"},
      // A control character would split the line that names the folder: ignored as well.
      {"/srv/da\nta", "/home/op", "/home/op/.local/share"},
      {"/srv/da\tta", "/home/op", "/home/op/.local/share"},
      {"/srv/da\x7fta", "/home/op", "/home/op/.local/share"},
      // A name too long for the file system is taken as given; making it fails later, with
      // the reason.
      {long_path, "/home/op", long_path},
      {"/srv/数据", "/home/op", "/srv/数据"},
      {std::nullopt, std::nullopt, "none"},
      {std::nullopt, "", "none"},
      {std::nullopt, "home/op", "none"},
      {"relative", "/home/o\np", "none"},
      {"/srv/data", std::nullopt, "/srv/data"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.configured.value_or("(unset)") + " / " + row.home.value_or("(unset)"));
    EXPECT_EQ(describe(xdg_base_folder(row.configured, row.home, ".local/share")), row.expected);
  }
}

TEST(WebsiteStoreFolders, FromTheEnvironmentAndTheAccount) {
  using Values = std::map<std::string, std::string>;
  // No account home stands for a user whose account names none. The expected folders are full
  // paths with the identifier, or "none".
  struct Case {
    std::string name;
    Values environment;
    std::optional<std::string> account_home;
    std::string identifier;
    std::string data, cache;
  };
  const std::string id(kIdentifier);
  // Data and cache are decided separately: with no home and XDG_DATA_HOME set there is a data
  // folder and no cache folder. A bad identifier removes both, since an empty one would name the
  // shared base folder itself and dot-dot the folder above it.
  const Case cases[] = {
      {"XDG defaults",
       {{"HOME", "/home/op"}},
       "/home/passwd",
       id,
       "/home/op/.local/share/" + id,
       "/home/op/.cache/" + id},
      {"both set",
       {{"HOME", "/home/op"}, {"XDG_DATA_HOME", "/srv/d"}, {"XDG_CACHE_HOME", "/srv/c"}},
       std::nullopt,
       id,
       "/srv/d/" + id,
       "/srv/c/" + id},
      {"HOME unset: the account's home",
       {},
       "/home/passwd",
       id,
       "/home/passwd/.local/share/" + id,
       "/home/passwd/.cache/" + id},
      {"HOME relative: the account's home",
       {{"HOME", "op"}},
       "/home/passwd",
       id,
       "/home/passwd/.local/share/" + id,
       "/home/passwd/.cache/" + id},
      {"no home anywhere", {{"HOME", ""}}, std::nullopt, id, "none", "none"},
      {"no home, data set",
       {{"XDG_DATA_HOME", "/srv/d"}},
       std::nullopt,
       id,
       "/srv/d/" + id,
       "none"},
      {"identifier empty", {{"HOME", "/home/op"}}, std::nullopt, "", "none", "none"},
      {"identifier dot-dot", {{"HOME", "/home/op"}}, std::nullopt, "..", "none", "none"},
      {"identifier with a slash",
       {{"HOME", "/home/op"}},
       std::nullopt,
       "a/../../etc",
       "none",
       "none"},
      {"identifier with a newline", {{"HOME", "/home/op"}}, std::nullopt, "a\nb", "none", "none"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // A name missing from the map gives no value, while an empty HOME gives an empty string, so
    // both ways of having no home are tried.
    const EnvironmentLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
      const auto found = row.environment.find(std::string(name));
      if (found == row.environment.end()) return std::nullopt;
      return found->second;
    };
    const auto folders = website_store_folders(
        row.identifier, lookup,
        row.account_home ? std::optional<std::string_view>(*row.account_home) : std::nullopt);
    EXPECT_EQ(describe(folders.data), row.data);
    EXPECT_EQ(describe(folders.cache), row.cache);
  }
}

TEST(WebsiteStoreFolders, MadePrivateWithTheirParents) {
  test::TempDirectory dir;
  const fs::path folder = dir.path() / "home" / ".local" / "share" / std::string(kIdentifier);
  EXPECT_EQ(make_private_folder(folder), std::nullopt);
  // The walk goes up from the identifier's folder and stops before the temporary directory, so it
  // checks the four folders made here: the identifier's, share, .local and home.
  for (fs::path made = folder; made != dir.path(); made = made.parent_path()) {
    EXPECT_EQ(mode_of(made), 0700u) << made;
  }
  // Made once, used again as it is; left by someone else open to all, closed again.
  EXPECT_EQ(make_private_folder(folder), std::nullopt);
  // The folder is opened to all on purpose. The next call has to tighten an existing folder and
  // not merely accept it.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  EXPECT_EQ(make_private_folder(folder), std::nullopt);
  EXPECT_EQ(mode_of(folder), 0700u);
  // The write check leaves nothing behind.
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(WebsiteStoreFolders, FoldersThatCannotHoldTheStore) {
  test::TempDirectory dir;
  dir.write("file", "not a folder");
  fs::create_directories(dir.path() / "other");
  const bool root = ::geteuid() == 0;
  if (root) {
    // Root could write into this folder regardless of its owner, so the refusal expected below has
    // to come from comparing owners and not from a failed write.
    ASSERT_EQ(::chown((dir.path() / "other").c_str(), 65534, 65534), 0);
  }
  struct Case {
    fs::path folder;
    std::string reason;
  };
  // The name of 300 characters is over the usual limit of 255 for one path component. The empty
  // path is refused like a relative one, before anything is made.
  std::vector<Case> cases = {
      {dir.path() / "file", "is not a folder"},
      {dir.path() / "file" / "below", "cannot be made: Not a directory"},
      {dir.path() / std::string(300, 'a'), "cannot be made: File name too long"},
      {"relative/folder", "is not an absolute path"},
      {"", "is not an absolute path"},
  };
  // Only root can give a folder away; the test command runs as root.
  if (root) cases.push_back({dir.path() / "other", "belongs to user 65534, not to this user (0)"});
  for (const auto& row : cases) {
    // The trace is cut to 120 characters so that the long name does not fill the output.
    SCOPED_TRACE(row.folder.string().substr(0, 120));
    EXPECT_EQ(make_private_folder(row.folder).value_or("usable"), row.reason);
  }
}

// A read-only and a full file system, each a small tmpfs of its own in a private mount
// namespace (the test runs as root, as the test command does).
TEST(WebsiteStoreFolders, ReadOnlyAndFullFileSystems) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  test::TempDirectory dir;
  // The mounts are made in a child, so its mount namespace disappears with it and the test process
  // keeps its own view of the file system.
  const auto outcome = test::run_in_child([&]() -> std::string {
    // The new namespace starts with the propagation settings of the old one. Marking the whole
    // tree private keeps the tmpfs mounts from showing up outside the child.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return "no private mount namespace";
    }
    const fs::path read_only = dir.path() / "read-only";
    const fs::path full = dir.path() / "full";
    fs::create_directories(read_only);
    fs::create_directories(full);
    if (::mount("tmpfs", read_only.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0 ||
        ::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
      return "tmpfs could not be mounted";
    }
    // This has to exist before the remount, because afterwards nothing can be made there.
    fs::create_directories(read_only / "made");
    if (::mount(nullptr, read_only.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return "tmpfs could not be made read-only";
    }
    // Made before the filler takes the space, so that the folder is there whatever room is left.
    fs::create_directories(full / "made");
    {
      const int fd = ::open((full / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
      const std::string block(4096, 'x');
      // The loop ends when write no longer takes any bytes, which on a 64 KiB file system is after
      // at most sixteen blocks. If the open failed, the first write fails too and the loop does
      // not run.
      while (::write(fd, block.data(), block.size()) > 0) {
      }
      ::close(fd);
    }
    std::string answer;
    for (const fs::path& folder :
         {read_only / "new", read_only / "made", full / "new", full / "made"}) {
      // The lines carry only the last part of the path, so order tells the file systems apart: the
      // first two are read-only, the last two full.
      answer +=
          folder.filename().string() + ": " + make_private_folder(folder).value_or("usable") + "\n";
    }
    return answer;
  });
  ASSERT_TRUE(outcome.has_value());
  // On the full file system even the new folder can be made, and only the trial write finds the
  // problem. On the read-only one the existing folder already fails when its permissions are set.
  EXPECT_EQ(*outcome,
            "new: cannot be made: Read-only file system\n"
            "made: cannot be made private: Read-only file system\n"
            "new: cannot be written: No space left on device\n"
            "made: cannot be written: No space left on device\n");
}

// A database header as SQLite writes it: page size, change counter, page count and the
// counter the page count is valid for; `pages` pages of file behind it.
std::string database(std::uint32_t page_size_field, std::uint32_t counter, std::uint32_t count,
                     std::uint32_t valid_for, std::size_t bytes) {
  // All bytes not written below stay zero. The size has to be at least 96, because the last field
  // fills bytes 92 to 95.
  std::string file(bytes, '\0');
  // The length is given because the sixteenth byte of the magic is the zero after the 3; from the
  // literal alone the string would end before it.
  const std::string magic("SQLite format 3\0", 16);
  file.replace(0, magic.size(), magic);
  // Numbers in the header have the high byte first: 4096 is 0x1000 and is written as 10 00.
  const auto put16 = [&](std::size_t at, std::uint32_t v) {
    file[at] = static_cast<char>(v >> 8 & 0xff);
    file[at + 1] = static_cast<char>(v & 0xff);
  };
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    put16(at, v >> 16);
    put16(at + 2, v & 0xffff);
  };
  // A page of 65536 bytes does not fit into this two-byte field, and the format writes it as 1.
  // That is why the 64 KiB row passes 1.
  put16(16, page_size_field);
  put32(24, counter);
  put32(28, count);
  // The page count at 28 is to be believed only if this number equals the change counter at 24.
  put32(92, valid_for);
  return file;
}

TEST(WebsiteStoreDatabases, WholeDamagedAndCutShort) {
  test::TempDirectory dir;
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  // Four pages of 4096 bytes need 16384, so a file of 8192 is cut short. The old writer's row
  // claims five pages, but its counters 9 and 2 differ, so the count is ignored and the file is
  // whole. The right magic with only 18 bytes is cut short and not foreign. Page sizes have to be
  // powers of two from 512 up, which rules out 1000 and 256.
  const Case cases[] = {
      {"whole", database(4096, 7, 2, 7, 8192), "whole"},
      {"empty: SQLite's new database", "", "whole"},
      {"64 KiB pages", database(1, 3, 1, 3, 65536), "whole"},
      {"page count of an old writer, not current", database(4096, 9, 5, 2, 8192), "whole"},
      {"cut to half", database(4096, 7, 4, 7, 8192), "is cut short"},
      {"cut inside the header", std::string("SQLite format 3\0", 16) + "xx", "is cut short"},
      {"garbage", std::string(4096, '\xa5'), "is not a database"},
      {"text", std::string(200, 'x'), "is not a database"},
      {"page size not a power of two", database(1000, 7, 1, 7, 1000), "is not a database"},
      {"page size too small", database(256, 7, 1, 7, 4096), "is not a database"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(damaged_database(dir.write("store.sqlite", row.bytes)).value_or("whole"),
              row.expected);
  }
  // A missing file is reported with its reason, unlike an empty one, which counts as whole.
  EXPECT_EQ(damaged_database(dir.path() / "missing.sqlite").value_or("whole"),
            "cannot be read: No such file or directory");
}

TEST(WebsiteStoreDatabases, DamagedOnesAreSetAsideWithTheirJournals) {
  test::TempDirectory dir;
  fs::create_directories(dir.path() / "storage" / "origin");
  const fs::path cookies = dir.write("cookies.sqlite", std::string(4096, '\xa5'));
  // The journal has to move with its database: left behind, it would lie next to a new
  // cookies.sqlite that it does not belong to.
  dir.write("cookies.sqlite-wal", "wal");
  // The header claims four pages and the file holds one. It also lies two folders down and ends in
  // .sqlite3, so the search has to go into subfolders and know both endings.
  const fs::path local =
      dir.write("storage/origin/localstorage.sqlite3", database(4096, 7, 4, 7, 4096));
  const fs::path whole =
      dir.write("storage/origin/IndexedDB.sqlite3", database(4096, 7, 1, 7, 4096));
  // The same junk as in the cookies file, under a name that is not a database's. It has to stay
  // where it is.
  const fs::path other = dir.write("salt", std::string(4096, '\xa5'));

  auto set_aside = set_aside_damaged_databases(dir.path());
  // Sorted because the order in which a directory is walked is not fixed.
  std::sort(set_aside.begin(), set_aside.end());
  // The journal was renamed as well but gets no line of its own; there is one line for each
  // damaged database.
  EXPECT_EQ(set_aside, (std::vector<std::string>{cookies.string() + " is not a database",
                                                 local.string() + " is cut short"}));
  for (const fs::path& gone : {cookies, fs::path(cookies.string() + "-wal"), local}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
    EXPECT_TRUE(fs::exists(gone.string() + ".damaged")) << gone;
  }
  EXPECT_TRUE(fs::exists(whole));
  EXPECT_TRUE(fs::exists(other));
  // Set aside once: the next start finds nothing more to do.
  EXPECT_TRUE(set_aside_damaged_databases(dir.path()).empty());
  // A folder that does not exist yet holds nothing to set aside and is not an error.
  EXPECT_TRUE(set_aside_damaged_databases(dir.path() / "missing").empty());
}

TEST(WebsiteStoreChoice, WhatTheWebAppGetsAndTheOneLine) {
  test::TempDirectory dir;
  dir.write("data-file", "x");
  dir.write("cache-file", "x");
  // Neither folder exists yet, so the first row also shows that choosing makes them.
  const fs::path data = dir.path() / "data";
  const fs::path cache = dir.path() / "cache";
  struct Case {
    std::string name;
    WebsiteStoreFolders folders;
    shell::WebsiteStore store;
    std::string line;  // empty: none
    // True in the first row alone: the fallback inside the data folder does not count as a usable
    // cache home.
    bool cache_home_usable = false;
  };
  // The two folders are not equal. Without a cache folder the cache moves to http-cache inside the
  // data folder and the data is still kept. Without a data folder the store stays empty, even
  // though the cache folder would be usable, and everything is held in memory.
  const Case cases[] = {
      {"both usable", {data, cache}, {data.string(), cache.string()}, "", true},
      {"the cache folder is a file",
       {data, dir.path() / "cache-file"},
       {data.string(), (data / "http-cache").string()},
       "the HTTP cache is kept in " + (data / "http-cache").string() + ": " +
           (dir.path() / "cache-file").string() + " is not a folder"},
      {"no cache folder",
       {data, std::nullopt},
       {data.string(), (data / "http-cache").string()},
       "the HTTP cache is kept in " + (data / "http-cache").string() +
           ": there is no home folder for the cache"},
      {"the data folder is a file",
       {dir.path() / "data-file", cache},
       {},
       "website data is kept in memory only: " + (dir.path() / "data-file").string() +
           " is not a folder"},
      {"no data folder",
       {std::nullopt, cache},
       {},
       "website data is kept in memory only: there is no home folder to keep it in"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const WebsiteStoreChoice choice = choose_website_store(row.folders);
    EXPECT_EQ(choice.store, row.store);
    EXPECT_EQ(choice.problem.value_or(""), row.line);
    EXPECT_EQ(choice.cache_home_usable, row.cache_home_usable);
  }
}

TEST(WebsiteStoreChoice, TheLineStaysOneShortLineForAnyFolderName) {
  test::TempDirectory dir;
  // The first component is allowed and the second, at 300 characters, is too long, so the folder
  // cannot be made.
  const fs::path long_folder = dir.path() / std::string(200, 'a') / std::string(300, 'b');
  const WebsiteStoreChoice choice = choose_website_store({long_folder, long_folder});
  ASSERT_TRUE(choice.problem.has_value());
  EXPECT_EQ(choice.store, shell::WebsiteStore{});
  EXPECT_EQ(choice.problem->find('\n'), std::string::npos);
  // The path alone is over 500 characters, so the line has to shorten it and still keep the
  // reason, which the check after next looks for.
  EXPECT_LT(choice.problem->size(), 400u);
  EXPECT_NE(choice.problem->find("File name too long"), std::string::npos) << *choice.problem;

  // This form takes the identifier and is refused because of the newline. The message shows a
  // question mark in its place, so the text stays on one line.
  const WebsiteStoreChoice unusable = choose_website_store(std::string_view("a\nb"));
  EXPECT_EQ(unusable.store, shell::WebsiteStore{});
  EXPECT_EQ(unusable.problem.value_or(""),
            "website data is kept in memory only: the application's identifier \"a?b\" cannot "
            "name a folder");
}

TEST(WebsiteStoreChoice, ThisProcessFollowsItsEnvironment) {
  test::TempDirectory dir;
  test::ScopedEnvironment env;
  // Both variables are set, so the result does not depend on the home folder of whoever runs the
  // test.
  env.set("XDG_DATA_HOME", (dir.path() / "d").string());
  env.set("XDG_CACHE_HOME", (dir.path() / "c").string());
  const WebsiteStoreChoice choice = choose_website_store(kIdentifier);
  EXPECT_EQ(choice.problem, std::nullopt);
  // The extra parentheses are needed because the macro would take the comma between the braces as
  // one between its arguments.
  EXPECT_EQ(choice.store, (shell::WebsiteStore{(dir.path() / "d" / kIdentifier).string(),
                                               (dir.path() / "c" / kIdentifier).string()}));
  // Choosing has already made the folder, and made it private; it is not left to the first write.
  EXPECT_EQ(mode_of(dir.path() / "d" / kIdentifier), 0700u);
}

}  // namespace
}  // namespace nimbra::runtime
