/*
 * Reads and rewrites a short list of web origins, treating what is on disk as untrusted. Reading
 * opens and vets the file, then parses the whole text, and one bad line discards the entire list.
 * Adding an origin prepares the folder, reads the old list, moves or appends the origin at the
 * newest end, trims from the oldest and replaces the file by rename. Both directions go through
 * web_origin, so what is written passes the same test when read back. Failures come back as text,
 * with no state kept between calls.
 */
#include "runtime/composited_origins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <variant>

#include "url/url.h"

namespace nimbra::runtime {
namespace {

std::string reason(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

bool usable_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         std::none_of(name.begin(), name.end(), [](char c) {
           // Without the cast, a signed char would make UTF-8 bytes from 0x80 up negative, and
           // they would be refused as control characters.
           return c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
         });
}

// The views point into text and must not outlive it. Empty lines are kept, but a final newline
// adds none: "a\nb\n" gives two lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);  // no final newline: checked by the caller
      break;
    }
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The file's text, or why it is not one the console wrote.
std::variant<std::string, std::string> file_text(const std::filesystem::path& file, bool& absent) {
  // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO without a writer
  // from hanging the start before fstat can refuse it.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Only a missing file counts as absent; a missing permission or a link is still reported as a
    // problem.
    absent = errno == ENOENT;
    // Both alternatives are strings, so the index alone tells text (0) from a reason (1).
    return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                  reason("cannot be read", errno));
  }
  struct stat status {};
  std::optional<std::string> problem;
  if (::fstat(fd, &status) != 0) {
    problem = reason("cannot be read", errno);
  } else if (!S_ISREG(status.st_mode)) {
    problem = "is not a file";
  } else if (status.st_uid != ::geteuid()) {
    problem = "belongs to user " + std::to_string(status.st_uid) + ", not to this user";
  } else if ((status.st_mode & 022) != 0) {
    problem = "can be written by others";
  } else if (static_cast<std::size_t>(status.st_size) > kMaxCompositedOriginsBytes) {
    problem = "is too large";
  }
  std::string text;
  if (!problem) {
    // One byte more than allowed tells a file that grew after fstat.
    text.resize(kMaxCompositedOriginsBytes + 1);
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        problem = reason("cannot be read", errno);
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    // A file of exactly 4096 bytes passes; reading 4097 means it is over the limit, whatever fstat
    // said.
    if (!problem && got > kMaxCompositedOriginsBytes) problem = "is too large";
  }
  ::close(fd);
  if (problem) return std::variant<std::string, std::string>(std::in_place_index<1>, *problem);
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(text));
}

// Returns none on success. On failure out may already hold the earlier lines, so the caller has to
// drop it.
std::optional<std::string> parse_origins(std::string_view text, std::vector<std::string>& out) {
  if (text.empty() || text.back() != '\n') return std::string("is cut short");
  const std::vector<std::string_view> lines = lines_of(text);
  if (lines.empty() || lines.front() != kCompositedOriginsHeader) {
    return std::string("is not a list of composited origins");
  }
  if (lines.size() - 1 > kMaxCompositedOrigins) return std::string("holds too many origins");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::optional<std::string> origin = web_origin(lines[i]);
    if (!origin || *origin != lines[i]) {
      return "line " + std::to_string(i + 1) + " is not an origin";
    }
    if (std::find(out.begin(), out.end(), *origin) != out.end()) {
      return "line " + std::to_string(i + 1) + " repeats an origin";
    }
    out.push_back(*origin);
  }
  return std::nullopt;
}

std::optional<std::string> make_private_parent(const std::filesystem::path& file) {
  const std::filesystem::path folder = file.parent_path();
  if (folder.empty() || !folder.is_absolute()) return std::string("is not an absolute path");
  std::filesystem::path made;
  for (const auto& part : folder) {
    made /= part;
    if (part == "/" || part.empty()) continue;
    // Folders that already exist are accepted as they are; only the last one is checked and
    // tightened below.
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      return reason("cannot be made", errno);
    }
  }
  struct stat status {};
  // lstat looks at the folder entry itself, so a symbolic link in its place is refused.
  if (::lstat(folder.c_str(), &status) != 0) return reason("cannot be read", errno);
  if (!S_ISDIR(status.st_mode)) return std::string("is not a folder");
  if (status.st_uid != ::geteuid()) return std::string("belongs to another user");
  if ((status.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return reason("cannot be made private", errno);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> web_origin(std::string_view uri) {
  // Nothing of the file's text reaches the parser beyond one line's worth.
  if (uri.empty() || uri.size() > 1024) return std::nullopt;
  const auto parsed = url::parse(uri);
  if (!parsed || (parsed->scheme() != "https" && parsed->scheme() != "http") ||
      parsed->host().empty()) {
    return std::nullopt;
  }
  std::string origin = std::string(parsed->scheme()) + "://" + std::string(parsed->host());
  if (const auto port = parsed->port()) origin += ":" + std::to_string(*port);
  return origin;
}

CompositedOrigins read_composited_origins(const std::filesystem::path& file) {
  bool absent = false;
  auto text = file_text(file, absent);
  if (text.index() == 1) {
    if (absent) return {};
    return {{}, std::get<1>(text)};
  }
  CompositedOrigins read;
  if (auto problem = parse_origins(std::get<0>(text), read.origins)) {
    return {{}, std::move(problem)};
  }
  return read;
}

std::optional<std::string> remember_composited_origin(const std::filesystem::path& file,
                                                      std::string_view origin) {
  const std::optional<std::string> checked = web_origin(origin);
  if (!checked || *checked != origin) return std::string("is not an origin");
  if (auto problem = make_private_parent(file)) return problem;
  // A read problem is ignored on purpose: the list is then empty and the rewrite replaces the
  // damaged file.
  std::vector<std::string> origins = read_composited_origins(file).origins;
  // Removing the origin before appending it avoids a duplicate, which the reader would refuse, and
  // makes a known origin the newest again.
  origins.erase(std::remove(origins.begin(), origins.end(), *checked), origins.end());
  origins.push_back(*checked);
  if (origins.size() > kMaxCompositedOrigins) {
    origins.erase(origins.begin(), origins.end() - kMaxCompositedOrigins);
  }
  std::string text = std::string(kCompositedOriginsHeader) + "\n";
  for (const std::string& kept : origins) text += kept + "\n";
  // Eight origins of the longest host fit only when trimmed: keep the newest that fit.
  while (text.size() > kMaxCompositedOriginsBytes && origins.size() > 1) {
    // Four origins of 1024 bytes need 28 + 4 × 1025 = 4128 bytes, over 4096, so the oldest goes
    // and 3103 remain.
    origins.erase(origins.begin());
    text = std::string(kCompositedOriginsHeader) + "\n";
    for (const std::string& kept : origins) text += kept + "\n";
  }
  if (text.size() > kMaxCompositedOriginsBytes) return std::string("is too long an origin");

  // The temporary file sits in the same folder because rename cannot cross file systems. mkostemp
  // fills in the X characters in place and creates the file with mode 0600, which the reader
  // accepts.
  std::string temporary = file.string() + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return reason("cannot be written", errno);
  std::optional<std::string> problem;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      problem = reason("cannot be written", errno);
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so a power cut should not leave the final name on
  // incomplete contents.
  if (!problem && ::fsync(fd) != 0) problem = reason("cannot be written", errno);
  ::close(fd);
  if (!problem && ::rename(temporary.c_str(), file.c_str()) != 0) {
    problem = reason("cannot be replaced", errno);
  }
  if (problem) ::unlink(temporary.c_str());
  return problem;
}

std::optional<std::filesystem::path> composited_origins_file(std::string_view identifier,
                                                             const EnvironmentLookup& lookup) {
  // The identifier becomes one path component; a '/' could lead elsewhere, and an absolute one
  // would replace the base altogether.
  if (!usable_name(identifier)) return std::nullopt;
  const std::optional<std::string> home = lookup("HOME");
  const std::optional<std::string> state = lookup(kStateHomeKey);
  auto base = xdg_base_folder(state, home, ".local/state");
  if (!base) return std::nullopt;
  return *base / identifier / kCompositedOriginsFile;
}

}  // namespace nimbra::runtime
