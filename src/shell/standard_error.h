// The console's one way of telling the journal something: a line on standard error, which
// the unit hands to the journal as it stands.
#pragma once

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace nimbra::shell {

// Writes `text` and one line feed (unless `text` already ends with one) with writev, so the
// line reaches the descriptor whole even while other threads print, and without stdio, whose
// buffers _exit would drop. Allocates nothing: it is also the last thing a fatal exit does.
// A standard error that fails leaves nowhere to report it, so failures are dropped.
inline void write_error_line(std::string_view text) noexcept {
  const bool ended = !text.empty() && text.back() == '\n';
  char feed = '\n';
  iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {&feed, ended ? 0u : 1u}};
  std::size_t first = 0;
  while (first < 2) {
    const ssize_t n = ::writev(STDERR_FILENO, parts + first, static_cast<int>(2 - first));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A short write: go on from the first byte that did not get out.
    auto left = static_cast<std::size_t>(n);
    while (first < 2 && left >= parts[first].iov_len) left -= parts[first++].iov_len;
    if (first < 2) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
}

}  // namespace nimbra::shell
