// The web apps found drawing CSS 3D: their origins, kept in a small file of the console's
// state folder so that the next start draws them composited from their first frame (without
// a GPU the web app is otherwise painted straight and switched once it shows CSS 3D, which
// costs a pause of the screen). The file is the console's own, but a disk can damage it and
// anyone with the user's rights can write it: it is read with the same suspicion as any
// outside input, and a file that is not exactly what the console writes counts as empty.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/website_store.h"

namespace nimbra::runtime {

inline constexpr std::string_view kStateHomeKey = "XDG_STATE_HOME";
inline constexpr std::string_view kCompositedOriginsFile = "composited-origins";
// The file's first line; another line there means another format, not this one.
inline constexpr std::string_view kCompositedOriginsHeader = "nimbra composited origins 1";
// A station shows one web app; a few more cover a web app that moved. The oldest goes first.
inline constexpr std::size_t kMaxCompositedOrigins = 8;
// Longer than this is no file the console wrote: eight origins of a long host name fit.
inline constexpr std::size_t kMaxCompositedOriginsBytes = 4096;

// "scheme://host[:port]" of an http or https URL (the port only when it is not the scheme's
// own), or none for any other text.
[[nodiscard]] std::optional<std::string> web_origin(std::string_view uri);

struct CompositedOrigins {
  std::vector<std::string> origins;  // oldest first
  // Why the file was not used (the console says so once and starts as if it were empty); none
  // when it was read or is simply not there.
  std::optional<std::string> problem;
};

// Reads `file`: a regular file of this user, not a symbolic link, no larger than
// kMaxCompositedOriginsBytes, the header line then one origin per line, each exactly as
// web_origin writes it, no more than kMaxCompositedOrigins, none twice.
[[nodiscard]] CompositedOrigins read_composited_origins(const std::filesystem::path& file);

// Adds `origin` (a web_origin) to `file`, dropping the oldest beyond the limit, through a
// private temporary file renamed over it; a damaged file is replaced. Its folder is made
// private first. The reason when it could not be written.
[[nodiscard]] std::optional<std::string> remember_composited_origin(
    const std::filesystem::path& file, std::string_view origin);

// $XDG_STATE_HOME/<identifier>/composited-origins (~/.local/state by default), as `lookup`
// gives the environment; none without a usable home folder.
[[nodiscard]] std::optional<std::filesystem::path> composited_origins_file(
    std::string_view identifier, const EnvironmentLookup& lookup);

}  // namespace nimbra::runtime
