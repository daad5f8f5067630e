// The parser against the web-platform-tests URL cases and our own cases in the same
// format: one test per case, named by its index and input.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "url/url.h"
#include "url_test_data.h"

namespace nimbra::url {
namespace {

using testing::url_case;

// Shows control bytes as \x and two hex digits, so 0x1F becomes \x1F, while bytes from 0x80 up
// pass unchanged and UTF-8 text stays readable. The loop takes unsigned char because a negative
// char would compare below 0x20 and index hex out of range.
std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) {
      constexpr std::string_view hex = "0123456789ABCDEF";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// GoogleTest wants parameter names of letters, digits and underscores, without duplicates. The
// index tells apart inputs that come out alike: index 7 with input a:/b gives i7_a__b. The name
// stops at 48 characters, prefix included.
std::string case_name(const ::testing::TestParamInfo<url_case>& info) {
  std::string name = std::to_string(info.param.index);
  name.insert(name.begin(), 'i');
  name.push_back('_');
  for (unsigned char c : info.param.data["input"].get<std::string>()) {
    if (name.size() >= 48) break;
    name += std::isalnum(c) != 0 && c < 0x80 ? static_cast<char>(c) : '_';
  }
  return name;
}

// The origin serialisation of the schemes whose origin is a tuple.
std::optional<std::string> tuple_origin(const url& u) {
  // For these schemes there is no tuple, and the test then leaves the case's origin uncompared.
  if (!u.is_special() || u.scheme() == "file") return std::nullopt;
  return u.protocol() + "//" + u.host_with_port();
}

class UrlDataTest : public ::testing::TestWithParam<url_case> {};

TEST_P(UrlDataTest, ParsesAsExpected) {
  const auto& c = GetParam().data;
  const std::string input = c["input"];
  SCOPED_TRACE("input: \"" + printable(input) + "\"");

  std::optional<url> base;
  if (c["base"].is_string()) {
    const std::string base_text = c["base"];
    SCOPED_TRACE("base: \"" + printable(base_text) + "\"");
    base = parse(base_text);
    ASSERT_TRUE(base.has_value()) << "the base itself failed to parse";
  }

  // Without a base the input has to parse, or fail, on its own.
  const auto parsed = parse(input, base ? &*base : nullptr);
  if (c.value("failure", false)) {
    // The message is built only when the expectation fails, which is when parsed holds a value to
    // take href from.
    EXPECT_FALSE(parsed.has_value()) << "expected failure, got " << printable(parsed->href());
    return;
  }
  ASSERT_TRUE(parsed.has_value()) << "expected " << printable(c["href"].get<std::string>())
                                  << ", got failure";
  const url& u = *parsed;
  const std::string port = u.port() ? std::to_string(*u.port()) : "";
  const std::array<std::pair<const char*, std::string>, 10> actual = {{
      {"href", u.href()},
      {"protocol", u.protocol()},
      {"username", std::string(u.username())},
      {"password", std::string(u.password())},
      {"host", u.host_with_port()},
      {"hostname", std::string(u.host())},
      {"port", port},
      {"pathname", std::string(u.pathname())},
      {"search", u.search()},
      {"hash", u.hash()},
  }};
  for (const auto& [key, value] : actual) {
    // A case need not list every part; only the keys it has are compared. Both sides go through
    // printable, so control bytes show in a failure message.
    if (c.contains(key)) {
      EXPECT_EQ(printable(value), printable(c[key].get<std::string>())) << key;
    }
  }
  if (c.contains("origin")) {
    if (const auto origin = tuple_origin(u)) {
      EXPECT_EQ(*origin, c["origin"].get<std::string>()) << "origin";
    }
  }

  // The serialisation must read back to itself.
  const auto again = parse(u.href());
  ASSERT_TRUE(again.has_value()) << "href does not parse: " << printable(u.href());
  EXPECT_EQ(again->href(), u.href());
}

// The same test runs over both files; the prefixes keep the two sets apart, so an index may occur
// in each.
INSTANTIATE_TEST_SUITE_P(Wpt, UrlDataTest,
                         ::testing::ValuesIn(testing::read_url_cases("urltestdata.json")),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Own, UrlDataTest,
                         ::testing::ValuesIn(testing::read_url_cases("nimbra_urltestdata.json")),
                         case_name);

}  // namespace
}  // namespace nimbra::url
