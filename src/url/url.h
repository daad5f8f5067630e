// A WHATWG URL Standard parser and serialiser.
//
// Every origin decision of the kiosk (which address the window may show, which URL the
// probe requests) rests on this parser agreeing with the web engine byte for byte, so it
// follows the Standard's basic URL parser exactly rather than "close enough".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::url {

enum class host_kind : std::uint8_t {
  none,    // no host at all (mailto:x, non-special opaque paths)
  empty,   // an empty host ("file:///p", "sc://")
  domain,  // a domain after domain-to-ASCII
  ipv4,    // stored in dotted-decimal form
  ipv6,    // stored with square brackets
  opaque,  // a non-special URL's percent-encoded host
};

// Scheme, serialised host (or none) and port (explicit or the scheme's default):
// the three parts two URLs must share to count as the same site for the kiosk.
struct origin_tuple {
  std::string scheme;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  friend bool operator==(const origin_tuple&, const origin_tuple&) = default;
};

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443,
// "ftp" 21), none for every other scheme.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;

class url {
 public:
  // Components, as the Standard keeps them.
  [[nodiscard]] std::string_view scheme() const noexcept;  // lower case, no ':'
  [[nodiscard]] std::string_view username() const noexcept;
  [[nodiscard]] std::string_view password() const noexcept;
  [[nodiscard]] host_kind host_type() const noexcept;
  // Serialised host: domain, dotted IPv4, bracketed IPv6, opaque host; "" for none/empty.
  [[nodiscard]] std::string_view host() const noexcept;
  [[nodiscard]] std::optional<std::uint16_t> port() const noexcept;  // explicit, non-default
  [[nodiscard]] std::optional<std::uint16_t> port_or_default() const noexcept;
  [[nodiscard]] bool has_opaque_path() const noexcept;
  [[nodiscard]] std::string_view pathname() const noexcept;                 // serialised path
  [[nodiscard]] std::optional<std::string_view> query() const noexcept;     // without '?'
  [[nodiscard]] std::optional<std::string_view> fragment() const noexcept;  // without '#'
  [[nodiscard]] bool is_special() const noexcept;
  [[nodiscard]] const std::string& href() const noexcept;  // the URL serializer's output
  [[nodiscard]] origin_tuple origin() const;

  // The URL API's getters (what `new URL(...)` answers in a browser), used by the
  // conformance tests: "https:", "host:port", "?q" or "", "#f" or "".
  [[nodiscard]] std::string protocol() const;
  [[nodiscard]] std::string host_with_port() const;
  [[nodiscard]] std::string search() const;
  [[nodiscard]] std::string hash() const;

 private:
  friend class parser;
  // Every component is a slice of href_, the serialisation itself:
  //   scheme ":" ["//" [username [":" password] "@"] host [":" port]] ["/."] path
  //   ["?" query] ["#" fragment]
  // Slices of absent parts are empty and sit where the part would be.
  static constexpr std::uint32_t absent = UINT32_MAX;
  std::string href_;
  std::uint32_t scheme_end_ = 0;  // index of ':'
  std::uint32_t username_begin_ = 0, username_end_ = 0;
  std::uint32_t password_begin_ = 0, password_end_ = 0;
  std::uint32_t host_begin_ = 0, host_end_ = 0;
  std::uint32_t path_begin_ = 0, path_end_ = 0;
  std::uint32_t query_begin_ = absent, fragment_begin_ = absent;  // index of '?' / '#'
  std::optional<std::uint16_t> port_;
  host_kind host_kind_ = host_kind::none;
  bool opaque_path_ = false;
  bool special_ = false;
};

// The basic URL parser with no state override. `base` is used for relative input.
// Failure is the only "error" the Standard has, so it is an empty optional.
// `input` is taken as UTF-8; ill-formed sequences count as U+FFFD, as a browser
// decoding the same bytes would see them. Input and base together longer than 256 MiB
// fail: no browser loads such a URL, and the offsets stay 32-bit.
[[nodiscard]] std::optional<url> parse(std::string_view input, const url* base = nullptr);

}  // namespace nimbra::url
