/*
 * Detects that the WebKitGTK libraries a process has mapped, or the helper programs beside them,
 * were replaced on disk. Text in the format of /proc/PID/maps becomes mappings, these become a
 * list of paths to watch, and each look at those paths records their identities and any deleted
 * mappings. ReplacementWatch compares every look with the one taken at the start, and reports a
 * change only once the files have stopped changing for the settle time. A separate check tells
 * whether the moment is quiet.
 */
#include "engine_update/engine_update.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

namespace nimbra::engine_update {
namespace {

constexpr std::string_view DELETED = " (deleted)";
constexpr std::string_view ENGINE_LIBRARIES[] = {"libwebkit2gtk-4.1.so",
                                                 "libjavascriptcoregtk-4.1.so"};
constexpr std::string_view HELPERS_FOLDER = "webkit2gtk-4.1";
constexpr std::string_view HELPERS[] = {"WebKitWebProcess", "WebKitNetworkProcess"};

// Takes one space-separated field off the front of `line`, which is left at the space after it;
// the views point into the caller's text. At the end of the line it gives an empty field.
std::string_view next_field(std::string_view& line) {
  const auto start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const auto end = std::min(line.find(' '), line.size());
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

template <typename Number>
bool parse_number(std::string_view text, Number& value, int base) {
  // The whole text must be digits of the base: "1f" passes in base 16, while "12x" and an empty
  // text fail.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view folder(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Leaves the modification time out, because a mapping doesn't carry one. Two absent files count as
// the same.
bool same_file(const std::optional<FileId>& a, const std::optional<FileId>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->device == b->device && a->inode == b->inode;
}

}  // namespace

std::vector<Mapping> mapped_files(std::string_view maps) {
  std::vector<Mapping> found;
  while (!maps.empty()) {
    const auto end = std::min(maps.find('\n'), maps.size());
    std::string_view line = maps.substr(0, end);
    // The clamp matters for a last line without a newline, where end + 1 would run past the text.
    maps.remove_prefix(std::min(end + 1, maps.size()));
    next_field(line);  // addresses
    next_field(line);  // permissions
    next_field(line);  // offset
    const std::string_view device = next_field(line);
    const std::string_view inode = next_field(line);
    // The path is the rest of the line, not one more field, since it may contain spaces, as the "
    // (deleted)" mark does.
    const auto path_start = line.find_first_not_of(' ');
    if (path_start == std::string_view::npos) continue;
    std::string_view path = line.substr(path_start);
    if (!path.starts_with('/')) continue;
    Mapping mapping;
    const auto colon = device.find(':');
    unsigned major = 0, minor = 0;
    if (colon == std::string_view::npos || !parse_number(device.substr(0, colon), major, 16) ||
        !parse_number(device.substr(colon + 1), minor, 16) ||
        !parse_number(inode, mapping.inode, 10) || mapping.inode == 0) {
      continue;
    }
    // Device numbers are hexadecimal in the maps: "08:02" gives major 8, minor 2, combined so that
    // it compares with st_dev from stat.
    mapping.device = makedev(major, minor);
    if (path.ends_with(DELETED)) {
      mapping.deleted = true;
      path.remove_suffix(DELETED.size());
    }
    mapping.path = std::string(path);
    // A library is mapped in several segments; only the first mapping of a path is kept.
    const bool seen = std::any_of(found.begin(), found.end(),
                                  [&](const Mapping& each) { return each.path == mapping.path; });
    if (!seen) found.push_back(std::move(mapping));
  }
  return found;
}

bool is_engine_library(std::string_view path) {
  const std::string_view name = file_name(path);
  return std::any_of(std::begin(ENGINE_LIBRARIES), std::end(ENGINE_LIBRARIES),
                     [&](std::string_view library) { return name.starts_with(library); });
}

// Cuts the name after the first number behind ".so.": libwebkit2gtk-4.1.so.0.19.4 becomes
// libwebkit2gtk-4.1.so.0. An update may bring another full version, but this shorter name stays to
// be watched.
std::string soname_path(std::string_view library_path) {
  const std::string_view name = file_name(library_path);
  const auto so = name.find(".so.");
  if (so == std::string_view::npos) return std::string(library_path);
  const auto major_end = name.find_first_not_of("0123456789", so + 4);
  const std::size_t cut = major_end == std::string_view::npos ? name.size() : major_end;
  return std::string(library_path.substr(0, library_path.size() - name.size())) +
         std::string(name.substr(0, cut));
}

std::vector<Watched> watched_files(const std::vector<Mapping>& mappings) {
  std::vector<Watched> watched;
  const auto add = [&watched](std::string path, std::optional<FileId> mapped) {
    for (const auto& each : watched) {
      if (each.path == path) return;
    }
    watched.push_back({std::move(path), mapped});
  };
  for (const auto& mapping : mappings) {
    if (!is_engine_library(mapping.path)) continue;
    // The zero stands for an unknown modification time.
    add(soname_path(mapping.path), FileId{mapping.device, mapping.inode, 0});
  }
  for (const auto& mapping : mappings) {
    if (!is_engine_library(mapping.path)) continue;
    for (const auto helper : HELPERS) {
      std::string path = std::string(folder(mapping.path)) + "/" + std::string(HELPERS_FOLDER) +
                         "/" + std::string(helper);
      // Helpers that don't exist are not watched. Those that do have no mapped identity, so the
      // constructor can't call them stale.
      if (identity_of(path)) add(std::move(path), std::nullopt);
    }
  }
  return watched;
}

std::optional<FileId> identity_of(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileId{
      static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

Look look_at(const std::vector<Watched>& watched, const std::vector<Mapping>& mappings_now) {
  Look look;
  for (const auto& each : watched) look.files[each.path] = identity_of(each.path);
  for (const auto& mapping : mappings_now) {
    if (mapping.deleted && is_engine_library(mapping.path)) {
      look.deleted_mappings.push_back(mapping.path);
    }
  }
  return look;
}

// A library is stale from the outset if its path already leads to another file than the mapped
// one, or its mapping is already deleted. `last_` copies `start_`, as `at_start` has been moved
// from, so `start_` must be declared first.
ReplacementWatch::ReplacementWatch(const std::vector<Watched>& watched, Look at_start,
                                   Clock::duration settle)
    : start_(std::move(at_start)), settle_(settle), last_(start_) {
  for (const auto& each : watched) {
    const auto found = start_.files.find(each.path);
    if (each.mapped && (found == start_.files.end() || !same_file(found->second, each.mapped))) {
      stale_.push_back(each.path);
    }
  }
  for (const auto& path : start_.deleted_mappings) stale_.push_back(path);
}

void ReplacementWatch::observe(const Look& now, Clock::time_point at) {
  std::string changed;
  bool whole = true;
  for (const auto& [path, identity] : now.files) {
    const auto found = start_.files.find(path);
    const bool was_there = found != start_.files.end() && found->second.has_value();
    // A file present at the start and now missing suggests a replacement still under way, which
    // holds back the report.
    if (was_there && !identity) whole = false;
    if (changed.empty() && (found == start_.files.end() || found->second != identity)) {
      changed = path;
    }
  }
  for (const auto& path : now.deleted_mappings) {
    const bool at_start = std::find(start_.deleted_mappings.begin(), start_.deleted_mappings.end(),
                                    path) != start_.deleted_mappings.end();
    if (changed.empty() && !at_start) changed = path;
  }
  if (changed.empty()) {
    // Everything is as it was at the start again, so the pending change is forgotten.
    changed_at_.reset();
    first_changed_.clear();
  } else if (!changed_at_ || now != last_) {
    // Each look that differs from the previous one restarts the settle time, while the first
    // changed path is kept for the report. With a settle time of 10 s, changes at 0 s and 6 s are
    // reported from 16 s on.
    changed_at_ = at;
    if (first_changed_.empty()) first_changed_ = changed;
  }
  whole_ = whole;
  last_ = now;
}

std::optional<std::string> ReplacementWatch::replaced(Clock::time_point at) const {
  if (!changed_at_ || !whole_ || at - *changed_at_ < settle_) return std::nullopt;
  return first_changed_;
}

// On the console page only a running self-check counts, not recent input; elsewhere only the time
// since the last input does.
bool quiet(const Moment& moment) {
  if (moment.console_page) return !moment.self_check_running;
  return moment.since_input >= QUIET_WEB_APP;
}

}  // namespace nimbra::engine_update
