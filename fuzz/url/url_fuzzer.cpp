// libFuzzer target for the URL parser. Input bytes are a URL, optionally followed by
// "\n\n" and a base URL. Besides sanitizer findings it checks what every caller relies
// on: the serialisation is ASCII and reads back to itself, and the components put
// together give the serialisation.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/url.h"

namespace {

using nimbra::url::host_kind;
using nimbra::url::url;

[[noreturn]] void fail(const char* what, std::string_view href) {
  std::fprintf(stderr, "invariant broken: %s\nhref: %.*s\n", what, static_cast<int>(href.size()),
               href.data());
  std::abort();
}

std::string assemble(const url& u) {
  std::string s = u.protocol();
  if (u.host_type() != host_kind::none) {
    s += "//";
    if (!u.username().empty() || !u.password().empty()) {
      s += u.username();
      if (!u.password().empty()) s += ":" + std::string(u.password());
      s += "@";
    }
    s += u.host_with_port();
  } else if (!u.has_opaque_path() && u.pathname().starts_with("//")) {
    s += "/.";
  }
  s += u.pathname();
  if (const auto q = u.query()) s += "?" + std::string(*q);
  if (const auto f = u.fragment()) s += "#" + std::string(*f);
  return s;
}

void check(const url& u) {
  const std::string& href = u.href();
  for (unsigned char c : href) {
    if (c < 0x20 || c >= 0x7F) fail("href is not printable ASCII", href);
  }
  // Only an opaque path keeps spaces as they are.
  if (href.find(' ') != std::string::npos &&
      (!u.has_opaque_path() || u.pathname().find(' ') == std::string_view::npos)) {
    fail("space outside an opaque path", href);
  }
  if (assemble(u) != href) fail("components do not add up to href", href);

  const auto kind = u.host_type();
  const std::string_view host = u.host();
  if ((kind == host_kind::none || kind == host_kind::empty) != host.empty()) {
    fail("host kind and host text disagree", href);
  }
  if (kind == host_kind::ipv6 && (host.front() != '[' || host.back() != ']')) {
    fail("IPv6 host without brackets", href);
  }
  if (u.is_special() && u.scheme() != "file" && kind != host_kind::domain &&
      kind != host_kind::ipv4 && kind != host_kind::ipv6) {
    fail("special URL without a real host", href);
  }
  if (u.port() && u.port() == nimbra::url::default_port(u.scheme())) {
    fail("default port kept", href);
  }

  const auto again = nimbra::url::parse(href);
  if (!again) fail("href does not parse", href);
  if (again->href() != href) fail("href does not read back to itself", href);
  if (again->origin() != u.origin()) fail("origin changes on reading back", href);
  if (again->host_type() != kind) fail("host kind changes on reading back", href);

  // The empty input against a URL is that URL without its fragment.
  const auto self = nimbra::url::parse("", &u);
  const std::string_view without_fragment =
      std::string_view(href).substr(0, href.size() - (u.fragment() ? u.fragment()->size() + 1 : 0));
  if (!u.has_opaque_path() && (!self || self->href() != without_fragment)) {
    fail("empty relative input does not give the base", href);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto split = bytes.find("\n\n");
  const std::string_view input = bytes.substr(0, split);

  std::optional<url> base;
  if (split != std::string_view::npos) {
    base = nimbra::url::parse(bytes.substr(split + 2));
    if (base) check(*base);
  }
  const auto u = nimbra::url::parse(input, base ? &*base : nullptr);
  if (u) check(*u);
  return 0;
}
