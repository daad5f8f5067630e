/*
 * Settles where website data and the HTTP cache live, stepping down from two separate folders to a
 * cache beside the data, and from there to memory only. The identifier overload turns the
 * environment and the password database into candidate paths and hands them to the folder
 * overload. That one makes the folders ready first and only then searches them for damaged SQLite
 * files, since the search needs folders that exist. The checks return none for success or a
 * fragment such as "is not a folder", and their callers put the name in front to build one line.
 */
#include "runtime/website_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace nimbra::runtime {
namespace {

// The cache's place inside the data folder when its own folder cannot be used.
constexpr std::string_view kCacheBesideData = "http-cache";
// A folder name longer than this is shortened in the one line that names it.
constexpr std::size_t kNamedPathLength = 240;
// What the write check writes: one page, so that a full disk refuses it.
constexpr std::size_t kWriteCheckBytes = 4096;

// Empty text fails too, as it has no leading slash. The cast keeps UTF-8 bytes from 0x80 up from
// comparing as negative and so counting as control characters where char is signed.
bool usable_absolute_path(std::string_view text) {
  return text.starts_with('/') && std::none_of(text.begin(), text.end(), [](char c) {
           return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
         });
}

// The error number is passed by value, so the string work here cannot change it through errno.
std::string reason(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// The folder as the one line names it: control bytes cannot reach it, and a very long name
// is cut.
std::string named(const std::filesystem::path& folder) {
  std::string text = folder.string();
  if (text.size() > kNamedPathLength) text = text.substr(0, kNamedPathLength) + "…";
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

// Grows the path one part at a time: /a/b/c tries /a, then /a/b, then /a/b/c. Folders already
// there keep their mode. EEXIST also covers a plain file of that name, which the caller's stat
// catches when it is the last part.
std::optional<std::string> make_parents_and_folder(const std::filesystem::path& folder) {
  std::filesystem::path made;
  for (const auto& part : folder) {
    made /= part;
    // A trailing slash in the path shows up as an empty last part, which names nothing new.
    if (part == "/" || part.empty()) continue;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      return reason("cannot be made", errno);
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_write(const std::filesystem::path& folder) {
  std::string name = (folder / ".write-check-XXXXXX").string();
  // Fills in the X's inside name itself, so the unlink below removes exactly this file.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return reason("cannot be written", errno);
  const std::vector<char> page(kWriteCheckBytes, '\0');
  std::size_t sent = 0;
  int error = 0;
  while (sent < page.size()) {
    const ssize_t n = ::write(fd, page.data() + sent, page.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing sets no errno, so it is reported as a full disk instead of
    // looping forever.
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close. An earlier write error is the real
  // cause and is kept.
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  ::unlink(name.c_str());
  if (error != 0) return reason("cannot be written", error);
  return std::nullopt;
}

// The name must stay one path component: "." or ".." would lead to the base folder or its parent.
// The added slash lets the absolute path check test for control characters.
bool usable_identifier(std::string_view identifier) {
  return !identifier.empty() && identifier != "." && identifier != ".." &&
         identifier.find('/') == std::string_view::npos &&
         usable_absolute_path("/" + std::string(identifier));
}

// Looks up the effective user, the same one make_private_folder compares owners with. The entry's
// strings live in the local buffer, so the home is returned as a copy. An unknown user gives a
// zero return with found still null.
std::optional<std::string> account_home_folder() {
  std::array<char, 16384> buffer{};
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> xdg_base_folder(std::optional<std::string_view> configured,
                                                     std::optional<std::string_view> home,
                                                     std::string_view fallback) {
  if (configured && usable_absolute_path(*configured)) return std::filesystem::path(*configured);
  // The fallback has to be relative, because joining an absolute path would drop the home:
  // /home/kiosk and .cache give /home/kiosk/.cache.
  if (home && usable_absolute_path(*home)) return std::filesystem::path(*home) / fallback;
  return std::nullopt;
}

WebsiteStoreFolders website_store_folders(std::string_view identifier,
                                          const EnvironmentLookup& lookup,
                                          std::optional<std::string_view> account_home) {
  if (!usable_identifier(identifier)) return {};
  const std::optional<std::string> home_value = lookup("HOME");
  std::optional<std::string_view> home;
  if (home_value && usable_absolute_path(*home_value)) {
    // This is a view into home_value, which therefore has to live until both folders are built.
    home = *home_value;
  } else {
    home = account_home;
  }
  const std::optional<std::string> data_value = lookup(kDataHomeKey);
  const std::optional<std::string> cache_value = lookup(kCacheHomeKey);
  const auto with_identifier = [&](std::optional<std::filesystem::path> base) {
    if (base) *base /= identifier;
    return base;
  };
  return {with_identifier(xdg_base_folder(data_value, home, ".local/share")),
          with_identifier(xdg_base_folder(cache_value, home, ".cache"))};
}

std::optional<std::string> damaged_database(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return reason("cannot be read", errno);
  struct stat status {};
  std::array<unsigned char, 100> header{};
  const bool stated = ::fstat(fd, &status) == 0;
  // A file under 100 bytes cannot hold the header and is not read; n stays 0, and unless the file
  // is empty it ends as cut short.
  const ssize_t n = stated && status.st_size >= 100 ? ::read(fd, header.data(), header.size()) : 0;
  ::close(fd);
  if (!stated) return std::string("cannot be read");
  if (status.st_size == 0) return std::nullopt;
  if (n != static_cast<ssize_t>(header.size())) return std::string("is cut short");
  // The explicit length keeps the closing zero byte, which is part of the signature.
  constexpr std::string_view kMagic{"SQLite format 3\0", 16};
  if (std::string_view(reinterpret_cast<const char*>(header.data()), kMagic.size()) != kMagic) {
    return std::string("is not a database");
  }
  const auto be16 = [&](std::size_t at) { return std::uint32_t{header[at]} << 8 | header[at + 1]; };
  const auto be32 = [&](std::size_t at) { return be16(at) << 16 | be16(at + 2); };
  // 65536 does not fit the two-byte field, so the format stores it as 1. The test below accepts
  // powers of two only: 4096 & 4095 is 0, while 5000 & 4999 is 4992.
  const std::uint64_t page_size = be16(16) == 1 ? 65536 : be16(16);
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) {
    return std::string("is not a database");
  }
  // The page count in the header counts only when the change counter says it is current.
  const bool count_current = be32(24) == be32(92);
  // With 4096-byte pages and a count of 10, a file of 36864 bytes is short of the 40960 needed.
  // The 64-bit page size keeps the product from overflowing.
  if (count_current && page_size * be32(28) > static_cast<std::uint64_t>(status.st_size)) {
    return std::string("is cut short");
  }
  return std::nullopt;
}

std::vector<std::string> set_aside_damaged_databases(const std::filesystem::path& folder) {
  std::vector<std::string> set_aside;
  std::error_code error;
  // Paths are collected before anything is renamed, so the walk never runs over a folder that is
  // changing under it.
  std::vector<std::filesystem::path> databases;
  for (auto entry = std::filesystem::recursive_directory_iterator(
           folder, std::filesystem::directory_options::skip_permission_denied, error);
       !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error)) {
    const auto extension = entry->path().extension();
    // is_regular_file follows links, so the separate symlink test is what keeps linked databases
    // out.
    if ((extension == ".sqlite" || extension == ".sqlite3") && entry->is_regular_file(error) &&
        !entry->is_symlink(error)) {
      databases.push_back(entry->path());
    }
  }
  for (const auto& database : databases) {
    const auto problem = damaged_database(database);
    if (!problem) continue;
    std::string outcome = named(database) + " " + *problem;
    // The journals move along because SQLite could otherwise apply an old one to the new database
    // of the same name. The new ending also hides the files from the extension test in later
    // walks.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      const std::filesystem::path file = database.string() + suffix;
      if (suffix[0] != '\0' && !std::filesystem::exists(file, error)) continue;
      if (::rename(file.c_str(), (file.string() + ".damaged").c_str()) != 0 && suffix[0] == '\0') {
        outcome += " and cannot be set aside: " + std::string(std::strerror(errno));
      }
    }
    set_aside.push_back(outcome);
  }
  return set_aside;
}

std::optional<std::string> make_private_folder(const std::filesystem::path& folder) {
  if (folder.empty() || !folder.is_absolute()) return std::string("is not an absolute path");
  if (auto problem = make_parents_and_folder(folder)) return problem;
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) return reason("cannot be read", errno);
  if (!S_ISDIR(status.st_mode)) return std::string("is not a folder");
  // Ownership comes before the mode, since an ordinary user can change the mode of its own folders
  // only.
  if (status.st_uid != ::geteuid()) {
    return "belongs to user " + std::to_string(status.st_uid) + ", not to this user (" +
           std::to_string(::geteuid()) + ")";
  }
  // Another user of the station must not read the web app's login or data.
  if ((status.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return reason("cannot be made private", errno);
  }
  // Comes last because mode and owner say nothing about a full or read-only disk.
  return check_write(folder);
}

namespace {

// The data folder decides first: without it nothing goes to disk, even if the cache folder would
// work.
WebsiteStoreChoice choose_folders(const WebsiteStoreFolders& folders) {
  const std::string in_memory = "website data is kept in memory only: ";
  if (!folders.data) return {{}, in_memory + "there is no home folder to keep it in"};
  if (auto problem = make_private_folder(*folders.data)) {
    return {{}, in_memory + named(*folders.data) + " " + *problem};
  }
  const std::optional<std::string> cache_problem =
      folders.cache ? make_private_folder(*folders.cache)
                    : std::optional<std::string>("there is no home folder for the cache");
  if (!cache_problem) {
    return {{folders.data->string(), folders.cache->string()}, std::nullopt, true};
  }

  // Reached only with a working data folder. If this folder fails as well, both paths stay empty
  // and the data is kept in memory too.
  const std::filesystem::path beside = *folders.data / kCacheBesideData;
  const std::string cache_named = folders.cache ? named(*folders.cache) + " " : "";
  if (auto problem = make_private_folder(beside)) {
    return {{},
            in_memory + cache_named + *cache_problem + ", and " + named(beside) + " " + *problem};
  }
  return {{folders.data->string(), beside.string()},
          "the HTTP cache is kept in " + named(beside) + ": " + cache_named + *cache_problem};
}

}  // namespace

WebsiteStoreChoice choose_website_store(const WebsiteStoreFolders& folders) {
  WebsiteStoreChoice choice = choose_folders(folders);
  std::vector<std::string> damaged;
  // A cache beside the data lies below the data folder and is walked twice; files renamed in the
  // first walk no longer match in the second.
  for (const std::string& folder : {choice.store.data_folder, choice.store.cache_folder}) {
    if (folder.empty()) continue;
    for (auto& file : set_aside_damaged_databases(folder)) damaged.push_back(std::move(file));
  }
  if (damaged.empty()) return choice;
  std::string line = "damaged website data set aside, the web app starts that store afresh: ";
  for (std::size_t i = 0; i < damaged.size(); ++i) line += (i == 0 ? "" : "; ") + damaged[i];
  choice.problem = choice.problem ? *choice.problem + "; " + line : line;
  return choice;
}

WebsiteStoreChoice choose_website_store(std::string_view identifier) {
  // Checked here as well as in website_store_folders, whose empty result would otherwise be
  // reported as a missing home folder.
  if (!usable_identifier(identifier)) {
    return {{},
            "website data is kept in memory only: the application's identifier \"" +
                named(std::string(identifier)) + "\" cannot name a folder"};
  }
  const EnvironmentLookup lookup = [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a view does not promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  const std::optional<std::string> account_home = account_home_folder();
  return choose_website_store(website_store_folders(
      identifier, lookup,
      account_home ? std::optional<std::string_view>(*account_home) : std::nullopt));
}

}  // namespace nimbra::runtime
