// Where the kiosk's web context keeps website data and its HTTP disk cache, as a browser
// profile would: $XDG_DATA_HOME/<identifier> and $XDG_CACHE_HOME/<identifier>, private
// folders of the user the console runs as. A folder that cannot be used never stops the
// console: the web app then runs with what can be used, and one line says why.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/website_store.h"

namespace nimbra::runtime {

inline constexpr std::string_view kDataHomeKey = "XDG_DATA_HOME";
inline constexpr std::string_view kCacheHomeKey = "XDG_CACHE_HOME";

// An environment variable's value, or none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// One XDG base folder: `configured` when it is an absolute path without control characters
// (anything else is ignored, as the XDG rules say), else `home`/`fallback`; none when there is
// no usable home folder either. `home` obeys the same rule.
[[nodiscard]] std::optional<std::filesystem::path> xdg_base_folder(
    std::optional<std::string_view> configured, std::optional<std::string_view> home,
    std::string_view fallback);

struct WebsiteStoreFolders {
  std::optional<std::filesystem::path> data;   // none: no home folder to put it in
  std::optional<std::filesystem::path> cache;  // likewise
};

// The folders for `identifier` (one path component) from XDG_DATA_HOME, XDG_CACHE_HOME and
// HOME as `lookup` gives them; `account_home` is the user's home from the password database,
// for when HOME is unusable.
[[nodiscard]] WebsiteStoreFolders website_store_folders(
    std::string_view identifier, const EnvironmentLookup& lookup,
    std::optional<std::string_view> account_home);

// Makes `folder` (and its missing parents) with mode 0700 and checks that it can hold the
// store: a folder, of this user, private, taking a write. None when it can; otherwise the
// reason, as a short text ("is not a folder", "cannot be written: No space left on device").
[[nodiscard]] std::optional<std::string> make_private_folder(const std::filesystem::path& folder);

// Why `file` is not a whole SQLite database (the format WebKit and libsoup keep cookies,
// localStorage and IndexedDB in): "is not a database" or "is cut short"; none when it looks
// whole (or is empty, which SQLite takes as a new database). Only its header and size are read.
[[nodiscard]] std::optional<std::string> damaged_database(const std::filesystem::path& file);

// Renames every damaged database below `folder` (*.sqlite, *.sqlite3) to "<name>.damaged",
// its journal files with it, so that WebKit starts that store afresh instead of failing on it
// for good; one text per file set aside, naming it and the reason.
[[nodiscard]] std::vector<std::string> set_aside_damaged_databases(
    const std::filesystem::path& folder);

struct WebsiteStoreChoice {
  shell::WebsiteStore store;
  // One line for standard error when a folder could not be used: which and why.
  std::optional<std::string> problem;
  // The cache folder is the one in XDG_CACHE_HOME and takes writes: other caches kept in that
  // home (Mesa's shaders) can be written there too.
  bool cache_home_usable = false;
};

// The store for `folders`: both made ready when they can be, damaged databases in them set
// aside; a cache folder that cannot be used puts the cache beside the data; a data folder that
// cannot be used keeps everything in memory.
[[nodiscard]] WebsiteStoreChoice choose_website_store(const WebsiteStoreFolders& folders);

// The same for this process: its environment and its user.
[[nodiscard]] WebsiteStoreChoice choose_website_store(std::string_view identifier);

}  // namespace nimbra::runtime
