// The library's own interface: typed hosts, ports, origins, and inputs no JSON data file
// can carry (ill-formed UTF-8, very long or deeply nested input).

#include "url/url.h"

#include <gtest/gtest.h>

#include <string>

#include "url/ipv4.h"
#include "url/ipv6.h"

namespace nimbra::url {
namespace {

// Checks what parse() returns by reading the result back through the url accessors, and calls
// default_port, parse_ipv4, ends_in_a_number, parse_ipv6 and append_ipv6 directly. The tests are
// mainly tables of an input and its expected value, with the input printed on failure. A missing
// result stops the test with ASSERT where the lines after it dereference the optional. No state
// passes from one test to another; inside the resolution test a single base is reused on purpose,
// to show that resolving against it leaves it unchanged.
struct component_case {
  const char* input;
  host_kind kind;
  const char* host;
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> port_or_default;
  bool opaque_path;
};

TEST(Url, TypedHostAndPorts) {
  const component_case cases[] = {
      {"https://Example.COM:443/a", host_kind::domain, "example.com", {}, 443, false},
      {"https://example.com:8443/", host_kind::domain, "example.com", 8443, 8443, false},
      {"http://127.1:8080/", host_kind::ipv4, "127.0.0.1", 8080, 8080, false},
      {"http://0x7F.0.0.1/", host_kind::ipv4, "127.0.0.1", {}, 80, false},
      {"http://[0:0::1]/", host_kind::ipv6, "[::1]", {}, 80, false},
      {"ws://h:80/", host_kind::domain, "h", {}, 80, false},
      {"ftp://h/", host_kind::domain, "h", {}, 21, false},
      {"file:///etc/passwd", host_kind::empty, "", {}, {}, false},
      {"file://localhost/etc", host_kind::empty, "", {}, {}, false},
      {"file://server/share", host_kind::domain, "server", {}, {}, false},
      {"sc://Host:1/x", host_kind::opaque, "Host", 1, 1, false},
      {"sc://", host_kind::empty, "", {}, {}, false},
      {"sc:/x", host_kind::none, "", {}, {}, false},
      {"mailto:someone@example.com", host_kind::none, "", {}, {}, true},
      {"about:blank", host_kind::none, "", {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto u = parse(c.input);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->host_type(), c.kind);
    EXPECT_EQ(u->host(), c.host);
    EXPECT_EQ(u->port(), c.port);
    EXPECT_EQ(u->port_or_default(), c.port_or_default);
    EXPECT_EQ(u->has_opaque_path(), c.opaque_path);
  }
}

TEST(Url, ComponentsWithoutDelimiters) {
  const auto u = parse("https://user:pa%20ss@h:1/p/q?a=1&b#frag");
  ASSERT_TRUE(u.has_value());
  // These accessors drop the delimiters (no colon, ? or #) but do not decode: the password keeps
  // its %20.
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->username(), "user");
  EXPECT_EQ(u->password(), "pa%20ss");
  EXPECT_EQ(u->pathname(), "/p/q");
  EXPECT_EQ(u->query(), "a=1&b");
  EXPECT_EQ(u->fragment(), "frag");

  // An empty query or fragment is there, unlike an absent one; the URL API's getters
  // cannot tell them apart.
  const auto empty = parse("https://h/?#");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->query(), "");
  EXPECT_EQ(empty->fragment(), "");
  EXPECT_EQ(empty->search(), "");
  EXPECT_EQ(empty->hash(), "");
  const auto none = parse("https://h/");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->query().has_value());
  EXPECT_FALSE(none->fragment().has_value());
}

TEST(Url, OriginComparesSchemeHostAndEffectivePort) {
  // EXPECT, not ASSERT, because ASSERT returns void and cannot be used in a lambda that returns a
  // value. A failed parse marks the test as failed and yields an empty tuple, so the remaining
  // rows still run.
  const auto origin_of = [](const char* s) {
    const auto u = parse(s);
    EXPECT_TRUE(u.has_value()) << s;
    return u ? u->origin() : origin_tuple{};
  };
  // Credentials, path, query and fragment play no part, and hosts are compared in normalised form,
  // so 127.1 equals 127.0.0.1. A trailing dot makes a different host. The two mailto URLs are
  // equal because their tuples hold nothing but the scheme.
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://kiosk.example/", "HTTPS://KIOSK.example:443/x?y#z", true},
      {"https://kiosk.example/", "https://u:p@kiosk.example/", true},
      {"https://kiosk.example/", "https://kiosk.example:8443/", false},
      {"https://kiosk.example/", "http://kiosk.example/", false},
      {"https://kiosk.example/", "https://a.kiosk.example/", false},
      {"https://kiosk.example/", "https://kiosk.example./", false},
      {"http://127.0.0.1/", "http://127.1/", true},
      {"http://[::1]:8080/", "http://[0::1]:8080/", true},
      {"https://xn--fa-hia.de/", "https://faß.de/", true},
      {"mailto:a", "mailto:b", true},
      {"file:///a", "about:blank", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(origin_of(c.a) == origin_of(c.b), c.same);
  }
  const auto o = origin_of("http://h:8080/p");
  EXPECT_EQ(o, (origin_tuple{"http", "h", 8080}));
  EXPECT_EQ(origin_of("mailto:x"), (origin_tuple{"mailto", std::nullopt, std::nullopt}));
}

TEST(Url, DefaultPorts) {
  // The lookup expects a scheme already in lower case, as the parser stores it, so "HTTP" finds
  // nothing. file is a known scheme without a port.
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},   {"ftp", 21},
      {"file", {}}, {"HTTP", {}},   {"", {}},   {"gopher", {}},
  };
  for (const auto& [scheme, port] : cases) EXPECT_EQ(default_port(scheme), port) << scheme;
}

// Bytes a JSON file cannot hold: ill-formed UTF-8 counts as U+FFFD, as it would once a
// browser decoded the same bytes.
TEST(Url, IllFormedUtf8) {
  // The number of replacements follows the UTF-8 decoder: E2 82 is the valid start of a sequence
  // and becomes one U+FFFD, while A0 cannot follow ED, so ED A0 80 becomes three. In paths,
  // queries and opaque hosts the replacement is percent-encoded; in a domain it is forbidden, so
  // the parse fails, also when the bytes arrive as %FF.
  const struct {
    std::string input;
    const char* href;  // nullptr: failure
  } cases[] = {
      {"https://h/\xFF", "https://h/%EF%BF%BD"},
      {"https://h/\xE2\x82", "https://h/%EF%BF%BD"},                        // truncated
      {"https://h/\xC0\xAF", "https://h/%EF%BF%BD%EF%BF%BD"},               // overlong
      {"https://h/\xED\xA0\x80", "https://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // surrogate
      {"https://h/?\xF4\x90\x80\x80", "https://h/?%EF%BF%BD%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"https://h/#\x80", "https://h/#%EF%BF%BD"},
      {"sc:\xFE", "sc:%EF%BF%BD"},
      {"sc://\xFE/", "sc://%EF%BF%BD/"},
      {"https://u\xFF@h/", "https://u%EF%BF%BD@h/"},
      {"https://\xFF/", nullptr},
      {"https://%FF/", nullptr},
      {"https://a%C3/", nullptr},
      {"https://h/\xE2\x82\xAC", "https://h/%E2%82%AC"},  // well-formed stays as is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto u = parse(c.input);
    if (c.href == nullptr) {
      // The message is evaluated only if the expectation fails, which is when u holds a value, so
      // the dereference is valid.
      EXPECT_FALSE(u.has_value()) << u->href();
    } else {
      ASSERT_TRUE(u.has_value());
      EXPECT_EQ(u->href(), c.href);
    }
  }
}

TEST(Url, LargeAndDeepInputStayLinearAndCorrect) {
  const std::string long_path = "https://h/" + std::string(1 << 20, 'a');
  const auto big = parse(long_path);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->href(), long_path);

  // There is one "../" more than there are "a/" segments, so the last one meets an empty path and
  // must stay at the root.
  std::string deep = "https://h/";
  for (int i = 0; i < 100000; ++i) deep += "a/";
  for (int i = 0; i < 100001; ++i) deep += "../";
  const auto up = parse(deep);
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->href(), "https://h/");

  // The last @ ends the credentials; the 9999 before it belong to the username, each written as
  // %40, which gives 29997 bytes.
  std::string ats = "https://";
  for (int i = 0; i < 10000; ++i) ats += "@";
  const auto many = parse(ats + "h/");
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(many->username().size(), 9999u * 3);

  // Leading and trailing spaces and control characters are stripped, which leaves an empty input,
  // and that fails without a base. The dotted host ends in the label 1, so it is judged as an IPv4
  // address and has far more than four parts.
  EXPECT_FALSE(parse(std::string(100000, ' ')).has_value());
  EXPECT_FALSE(parse(std::string(100000, '\0')).has_value());
  EXPECT_FALSE(parse("https://" + std::string(100000, '.') + "1/").has_value());
}

TEST(Url, RelativeResolutionKeepsBaseIntact) {
  const auto base = parse("https://u:p@h:8443/a/b?q#f");
  ASSERT_TRUE(base.has_value());
  // An empty input keeps the query but drops the fragment. "https:c" shares the base's scheme and
  // resolves as a relative path, while "http:c" does not, so its c becomes the host.
  const std::pair<const char*, const char*> cases[] = {
      {"", "https://u:p@h:8443/a/b?q"},       {"#g", "https://u:p@h:8443/a/b?q#g"},
      {"?r", "https://u:p@h:8443/a/b?r"},     {"c", "https://u:p@h:8443/a/c"},
      {"../../../c", "https://u:p@h:8443/c"}, {"/c", "https://u:p@h:8443/c"},
      {"//other/c", "https://other/c"},       {"http:c", "http://c/"},
      {"https:c", "https://u:p@h:8443/a/c"},
  };
  for (const auto& [input, href] : cases) {
    const auto u = parse(input, &*base);
    ASSERT_TRUE(u.has_value()) << input;
    EXPECT_EQ(u->href(), href) << input;
    // Parsing the serialised URL again, now without a base, must give the same text.
    EXPECT_EQ(parse(u->href())->href(), href) << input;
  }
  EXPECT_EQ(base->href(), "https://u:p@h:8443/a/b?q#f");

  const auto opaque = parse("mailto:x");
  // A base with an opaque path can only take a fragment; any other relative input fails.
  EXPECT_FALSE(parse("y", &*opaque).has_value());
  EXPECT_EQ(parse("#y", &*opaque)->href(), "mailto:x#y");
}

TEST(Ipv4, NumberForms) {
  // The last part fills all the bytes that remain: in 127.1 the 1 covers three, and in 1.2.65536
  // the last part has two bytes, so 65535 is its limit. A leading 0 means octal, which makes 08
  // invalid, and a bare 0x counts as zero. The 26-digit number must fail rather than wrap.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"127.0.0.1", 0x7F000001},
      {"127.1", 0x7F000001},
      {"0x7f.1", 0x7F000001},
      {"0177.0.0.1", 0x7F000001},
      {"2130706433", 0x7F000001},
      {"0xffffffff", 0xFFFFFFFF},
      {"1.2.3.4.", 0x01020304},
      {"0x", 0},
      {"4294967296", {}},
      {"256.0.0.1", {}},
      {"1.2.3.4.5", {}},
      {"1.2.65536", {}},
      {"08", {}},
      {"0x1g", {}},
      {"1..2", {}},
      {"99999999999999999999999999", {}},
  };
  for (const auto& [text, address] : cases) EXPECT_EQ(parse_ipv4(text), address) << text;

  // Only the last label counts, after one trailing dot is ignored: "1." ends in a number, "." does
  // not.
  const std::pair<const char*, bool> endings[] = {
      {"a.1", true},  {"a.0x", true}, {"a.0x1f", true}, {"1.", true},
      {"a.b", false}, {".", false},   {"a.0xg", false}, {"", false},
  };
  for (const auto& [text, ends] : endings) EXPECT_EQ(ends_in_a_number(text), ends) << text;
}

TEST(Ipv6, ParseAndCanonicalForm) {
  // The longest run of zero pieces is shortened, so 1:0:0:2:0:0:0:3 loses its second run, and a
  // lone zero is written out. A dotted tail takes two pieces, so it cannot follow seven. nullptr
  // marks input that must be refused.
  const std::pair<const char*, const char*> cases[] = {
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"::", "::"},
      {"1::", "1::"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:2:0:3:0:4:0", "1:0:2:0:3:0:4:0"},
      {"FEDC:BA98::7654:3210", "fedc:ba98::7654:3210"},
      {"::ffff:192.168.0.1", "::ffff:c0a8:1"},
      {"::1.2.3.4", "::102:304"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1::2::3", nullptr},
      {":1", nullptr},
      {"1:", nullptr},
      {"12345::", nullptr},
      {"::1.2.3", nullptr},
      {"::1.2.3.4.5", nullptr},
      {"::1.2.3.256", nullptr},
      {"::01.2.3.4", nullptr},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
      {"", nullptr},
  };
  for (const auto& [text, canonical] : cases) {
    const auto address = parse_ipv6(text);
    if (canonical == nullptr) {
      EXPECT_FALSE(address.has_value()) << text;
      continue;
    }
    ASSERT_TRUE(address.has_value()) << text;
    // append_ipv6 writes no brackets; the "[::1]" that host() returns has them added elsewhere.
    std::string out;
    append_ipv6(out, *address);
    EXPECT_EQ(out, canonical) << text;
  }
}

}  // namespace
}  // namespace nimbra::url
