// How much the web app keeps on the station: the bytes of the files under a folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace nimbra::remote_control {

// A web app's cache holds tens of thousands of files at most; a walk past this many entries
// is cut short rather than keep the caller waiting.
inline constexpr std::size_t MAX_FOLDER_ENTRIES = 500'000;

// The sizes of the regular files under `folder` (symbolic links are not followed: a link
// counts as itself, and what it points at may be anywhere). Entries that cannot be read are
// left out. None when `folder` itself cannot be read; on a walk cut short at
// MAX_FOLDER_ENTRIES, what was counted up to there.
[[nodiscard]] std::optional<std::uint64_t> folder_size(const std::filesystem::path& folder);

}  // namespace nimbra::remote_control
