/*
 * Reads the components of a URL back out of its one serialized string, href_, using stored
 * offsets. The view-returning getters copy nothing, so their results hold only while that string
 * lives unchanged. Query and fragment offsets point at the delimiter or hold a sentinel when the
 * part is missing, and the port is also kept as a number.
 */
#include "url/url.h"

#include <array>
#include <charconv>

namespace nimbra::url {
namespace {

struct scheme_port {
  std::string_view scheme;
  std::uint16_t port;
};

constexpr std::array<scheme_port, 5> default_ports = {{
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
    {"ftp", 21},
}};

// Takes a half-open range, so equal offsets give an empty view. Needs begin <= end and begin
// within the string: substr throws past the end, which would terminate here.
std::string_view slice(const std::string& s, std::uint32_t begin, std::uint32_t end) noexcept {
  return std::string_view(s).substr(begin, end - begin);
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  for (const auto& entry : default_ports) {
    if (entry.scheme == scheme) return entry.port;
  }
  return std::nullopt;
}

std::string_view url::scheme() const noexcept {
  return slice(href_, 0, scheme_end_);
}
std::string_view url::username() const noexcept {
  return slice(href_, username_begin_, username_end_);
}
std::string_view url::password() const noexcept {
  return slice(href_, password_begin_, password_end_);
}
host_kind url::host_type() const noexcept {
  return host_kind_;
}
std::string_view url::host() const noexcept {
  return slice(href_, host_begin_, host_end_);
}
std::optional<std::uint16_t> url::port() const noexcept {
  return port_;
}
std::optional<std::uint16_t> url::port_or_default() const noexcept {
  return port_ ? port_ : default_port(scheme());
}
bool url::has_opaque_path() const noexcept {
  return opaque_path_;
}
std::string_view url::pathname() const noexcept {
  return slice(href_, path_begin_, path_end_);
}

std::optional<std::string_view> url::query() const noexcept {
  if (query_begin_ == absent) return std::nullopt;
  const auto end =
      fragment_begin_ == absent ? static_cast<std::uint32_t>(href_.size()) : fragment_begin_;
  return slice(href_, query_begin_ + 1, end);
}

std::optional<std::string_view> url::fragment() const noexcept {
  if (fragment_begin_ == absent) return std::nullopt;
  return slice(href_, fragment_begin_ + 1, static_cast<std::uint32_t>(href_.size()));
}

bool url::is_special() const noexcept {
  return special_;
}
const std::string& url::href() const noexcept {
  return href_;
}

origin_tuple url::origin() const {
  origin_tuple o{std::string(scheme()), std::nullopt, port_or_default()};
  if (host_kind_ != host_kind::none) o.host = std::string(host());
  return o;
}

std::string url::protocol() const {
  std::string s(scheme());
  s.push_back(':');
  return s;
}

std::string url::host_with_port() const {
  std::string s(host());
  if (port_) {
    // A 16-bit port has at most five digits, so the conversion cannot run out of room.
    char digits[8];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *port_);
    s.push_back(':');
    s.append(digits, end);
  }
  return s;
}

namespace {

// Missing and empty parts both give an empty string; query() and fragment() keep them apart.
std::string with_delimiter(char delimiter, std::optional<std::string_view> part) {
  std::string s;
  if (part && !part->empty()) {
    s.reserve(part->size() + 1);
    s.push_back(delimiter);
    s.append(*part);
  }
  return s;
}

}  // namespace

std::string url::search() const {
  return with_delimiter('?', query());
}
std::string url::hash() const {
  return with_delimiter('#', fragment());
}

}  // namespace nimbra::url
