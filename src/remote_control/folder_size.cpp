/*
 * Adds up st_size over a folder's tree, with error codes instead of exceptions from the walk: a
 * step that fails ends the loop and the sum so far is returned.
 */
#include "remote_control/folder_size.h"

#include <sys/stat.h>

#include <system_error>

namespace nimbra::remote_control {

std::optional<std::uint64_t> folder_size(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  // symlink_status does not follow, so a folder that is itself a link gives none.
  if (!fs::is_directory(fs::symlink_status(folder, error))) return std::nullopt;
  fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied,
                                        error);
  if (error) return std::nullopt;
  std::uint64_t bytes = 0;
  std::size_t entries = 0;
  for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
    // Directories and links count as entries too, though they add no bytes.
    if (error || ++entries > MAX_FOLDER_ENTRIES) break;
    struct stat info {};
    if (::lstat(walk->path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      bytes += static_cast<std::uint64_t>(info.st_size);
    }
  }
  return bytes;
}

}  // namespace nimbra::remote_control
