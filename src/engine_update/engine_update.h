// Updates of the web engine under a running console. unattended-upgrades replaces WebKitGTK's
// files (dpkg writes each new file beside the old one and renames it over), and every web
// process started after that is the new build talking to the old UI process. The console
// notices that the files it mapped at start are no longer the ones on disk and starts again
// in place at a quiet moment. Decided here, without a display: which mappings are the
// engine's, what "replaced" means (the file at the path is another one, or gone, or the
// mapping was deleted), how long a replacement must hold still (the engine's two packages
// are unpacked one after the other), and when a moment is quiet. src/lib/engine_restart
// looks at the files and the page on a timer and starts the console again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::engine_update {

using Clock = std::chrono::steady_clock;

// A file as the kernel knows it: the same path with another identity is another file.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t mtime_ns = 0;  // 0 when it comes from a mapping (which has none)
  friend bool operator==(const FileId&, const FileId&) = default;
};

// One file mapped into the process, as a line of /proc/self/maps names it.
struct Mapping {
  std::string path;
  std::uint64_t device = 0;  // makedev(major, minor)
  std::uint64_t inode = 0;
  bool deleted = false;  // the kernel's " (deleted)": the path no longer leads to it
  friend bool operator==(const Mapping&, const Mapping&) = default;
};

// The files mapped in `maps` (the text of /proc/<pid>/maps), each once, in order of first
// appearance; lines that are no file mapping (anonymous, [heap], malformed) are left out.
[[nodiscard]] std::vector<Mapping> mapped_files(std::string_view maps);

// Whether `path` is one of WebKitGTK's libraries (libwebkit2gtk-4.1, libjavascriptcoregtk-4.1).
[[nodiscard]] bool is_engine_library(std::string_view path);

// The path the loader finds a library by: its folder and soname (".../libwebkit2gtk-4.1.so.0"
// for ".../libwebkit2gtk-4.1.so.0.13.7"). An update may bring the library under another file
// name and point the soname's link at it; the old file is then gone.
[[nodiscard]] std::string soname_path(std::string_view library_path);

// What is watched: each engine library by its soname path, with the identity of the file this
// image mapped; and WebKit's helper programs beside it (`<folder>/webkit2gtk-4.1/`, the web
// and network processes, started afresh for every page), those that are there.
struct Watched {
  std::string path;
  std::optional<FileId> mapped;  // device and inode only
};
[[nodiscard]] std::vector<Watched> watched_files(const std::vector<Mapping>& mappings);

// What is at `path` now (following links, as the loader did); none when nothing is.
[[nodiscard]] std::optional<FileId> identity_of(const std::string& path);

// The watched files on disk at one look: path → identity (none: missing), and the engine's
// mappings the kernel marks deleted.
struct Look {
  std::map<std::string, std::optional<FileId>> files;
  std::vector<std::string> deleted_mappings;
  friend bool operator==(const Look&, const Look&) = default;
};
[[nodiscard]] Look look_at(const std::vector<Watched>& watched,
                           const std::vector<Mapping>& mappings_now);

// Whether the engine's files were replaced since this image started, decided from looks
// taken now and then. A replacement counts once it has held still for `settle` (a file that
// changes again starts the wait over) and is whole (every file that was there at start is
// there again). Files that already differed from the mapping at start are what this image
// could not help mapping, not a replacement: they count only once they change again, so a
// console that starts again over files it still does not map never loops.
class ReplacementWatch {
 public:
  // `at_start`: the first look, taken at start, of `watched`.
  ReplacementWatch(const std::vector<Watched>& watched, Look at_start,
                   Clock::duration settle = std::chrono::seconds(15));

  void observe(const Look& now, Clock::time_point at);

  // A settled, whole replacement: what changed first, for the journal. None otherwise.
  [[nodiscard]] std::optional<std::string> replaced(Clock::time_point at) const;

  // The paths that already differed from their mapping at start.
  [[nodiscard]] const std::vector<std::string>& stale_at_start() const { return stale_; }

 private:
  Look start_;
  std::vector<std::string> stale_;
  Clock::duration settle_;
  Look last_;
  std::optional<Clock::time_point> changed_at_;  // when the look last became another one
  std::string first_changed_;
  bool whole_ = false;
};

// What the station is doing, for a start again: the console page (and whether its
// self-check is under way), or the web app and how long since the last touch or key.
struct Moment {
  bool console_page = false;
  bool self_check_running = false;
  Clock::duration since_input{};
};

// A customer at the web app is never interrupted: two minutes without a touch or key first.
inline constexpr Clock::duration QUIET_WEB_APP = std::chrono::minutes(2);

[[nodiscard]] bool quiet(const Moment& moment);

}  // namespace nimbra::engine_update
