/*
 * Checks that bytes begin like a PNG, and puts bytes into a file in one step. replace_file does
 * the writing for write_screenshot too: a temporary file beside the target gets its mode and
 * contents, is synced and closed, and only then is renamed over the target. A failed step skips
 * the later ones and removes the temporary file.
 */
#include "remote_control/screenshot_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace nimbra::remote_control {
namespace {

constexpr std::string_view PNG_SIGNATURE = "\x89PNG\r\n\x1a\n";

// Reads four bytes, highest first, without a bounds check: the caller makes sure at + 4 fits. 00
// 00 07 80 gives 1920.
unsigned big_endian(std::string_view bytes, std::size_t at) {
  unsigned value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// Reads errno, so it has to run before another call can change it.
std::string failure(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace

tl::expected<PngSize, std::string> check_png(std::string_view bytes) {
  if (bytes.size() > MAX_SCREENSHOT_BYTES) return tl::unexpected(std::string("too large"));
  // Signature, then the IHDR chunk: length 13, type, width, height.
  if (bytes.size() < 33 || bytes.substr(0, 8) != PNG_SIGNATURE || big_endian(bytes, 8) != 13 ||
      bytes.substr(12, 4) != "IHDR") {
    return tl::unexpected(std::string("not a PNG image"));
  }
  // The 33 bytes asked for above are the signature (8), the chunk's length and type (8), its data
  // (13) and its checksum (4), so both reads lie inside.
  const PngSize size{big_endian(bytes, 16), big_endian(bytes, 20)};
  if (size.width == 0 || size.height == 0) return tl::unexpected(std::string("an empty image"));
  return size;
}

tl::expected<void, std::string> write_screenshot(const std::string& path, std::string_view bytes) {
  // The picture is the web app's screen and may show a person's data: the admin's own.
  return replace_file(path, bytes, 0600);
}

tl::expected<void, std::string> replace_file(const std::string& path, std::string_view bytes,
                                             mode_t mode) {
  const std::filesystem::path target(path);
  if (path.empty() || !target.has_filename()) {
    return tl::unexpected("not a file name: " + path);
  }
  // The same folder means the same file system, which rename needs to replace the target in one
  // step.
  std::string temporary =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkostemp makes the file new (O_EXCL), so nothing already at that name is written through.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return tl::unexpected(failure("cannot create a file beside " + path));
  // mkostemp creates the file as 0600; fchmod sets `mode` exactly, without the umask.
  bool written = ::fchmod(fd, mode) == 0;
  for (std::size_t sent = 0; written && sent < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    // write may take a part, so the loop goes on from `sent`; a result of 0 counts as failure
    // rather than looping for ever.
    written = n > 0;
    if (written) sent += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so that after a crash the name does not stand for contents that had
  // not reached the disk.
  written = written && ::fsync(fd) == 0;
  std::string problem = written ? "" : failure("cannot write " + temporary);
  if (::close(fd) != 0 && written) {
    written = false;
    problem = failure("cannot write " + temporary);
  }
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
    written = false;
    problem = failure("cannot put the file at " + path);
  }
  if (!written) {
    ::unlink(temporary.c_str());
    return tl::unexpected(problem);
  }
  return {};
}

}  // namespace nimbra::remote_control
