// Where the tool puts a screenshot: the console sends the PNG's bytes over the bus and the
// tool, running as the admin who asked, writes them. The console never opens a path an admin
// named (it runs as the kiosk user, the admin may be root), and the tool writes only a PNG,
// never through a symbolic link, and never half a file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace nimbra::remote_control {

// A 4K screen's PNG is a few MiB; far more is not a screenshot.
inline constexpr std::size_t MAX_SCREENSHOT_BYTES = 64 * 1024 * 1024;

// Whether `bytes` look like one PNG image (its signature and its header chunk), and its size.
struct PngSize {
  unsigned width = 0;
  unsigned height = 0;
};
[[nodiscard]] tl::expected<PngSize, std::string> check_png(std::string_view bytes);

// Writes `bytes` to `path`, readable by its owner alone (0600): into a new file beside it,
// then renamed over `path`, so that a link at `path` is replaced rather than followed, and a
// failure leaves what was there. The problem as a sentence otherwise.
[[nodiscard]] tl::expected<void, std::string> write_screenshot(const std::string& path,
                                                               std::string_view bytes);

// The same for any file the tool writes, with the new file's permission bits: a reader of
// `path` (node_exporter's textfile collector) sees the old file or the new one, never half.
[[nodiscard]] tl::expected<void, std::string> replace_file(const std::string& path,
                                                           std::string_view bytes, mode_t mode);

}  // namespace nimbra::remote_control
