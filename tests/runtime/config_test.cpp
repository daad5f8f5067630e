// Settings validation and loading: booleans, local-network hosts, the web app URL rules,
// and the whole load over environment and env file, including the order of lookups.
#include "runtime/config.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/env_sandbox.h"

namespace nimbra::runtime {
namespace {

const std::string kUrl(kWebAppUrlKey);
const std::string kAllow(kAllowInsecureHttpKey);
const std::string kTouch(kTouchRequiredKey);
const std::string kEnvFile(kEnvFileKey);

std::string describe(const ConfigOutcome& outcome) {
  if (const auto* error = std::get_if<ConfigError>(&outcome)) return "error: " + error->message;
  const auto& config = std::get<DeviceConsoleConfig>(outcome);
  return "config: " + config.webAppUrl + (config.touchRequired ? " touch" : " no-touch");
}

// A literal with NUL bytes in it, all of them kept.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

std::string ok(std::string_view url, bool touch = false) {
  return describe(DeviceConsoleConfig{std::string(url), touch});
}
std::string fails(std::string_view message) {
  return "error: " + std::string(message);
}

template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
  return std::string(info.param.name);
}

// Every code point, in UTF-8.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// parse_boolean

struct BooleanCase {
  std::string_view name;
  std::string value;
  std::optional<bool> expected;  // none: the "must be true or false" error
};
void PrintTo(const BooleanCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseBooleanTest : public testing::TestWithParam<BooleanCase> {};

TEST_P(ParseBooleanTest, GivesTheWordsMeaningOrTheKeysError) {
  const auto& c = GetParam();
  const auto result = parse_boolean(kTouchRequiredKey, c.value);
  if (c.expected) {
    ASSERT_TRUE(std::holds_alternative<bool>(result)) << std::get<ConfigError>(result).message;
    EXPECT_EQ(std::get<bool>(result), *c.expected);
  } else {
    ASSERT_TRUE(std::holds_alternative<ConfigError>(result));
    EXPECT_EQ(std::get<ConfigError>(result).message,
              "NIMBRA_DEVICE_CONSOLE_TOUCH_REQUIRED must be true or false");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Words, ParseBooleanTest,
    testing::Values(BooleanCase{"one", "1", true}, BooleanCase{"true_word", "true", true},
                    BooleanCase{"yes", "yes", true}, BooleanCase{"on", "on", true},
                    BooleanCase{"zero", "0", false}, BooleanCase{"false_word", "false", false},
                    BooleanCase{"no", "no", false}, BooleanCase{"off", "off", false},
                    BooleanCase{"capitalised_with_spaces", "  Yes  ", true},
                    BooleanCase{"all_capitals", "TRUE", true},
                    BooleanCase{"mixed_case", "On", true},
                    BooleanCase{"tabs_and_line_ending", "\tOFF\r\n", false},
                    BooleanCase{"unicode_spaces", "\u3000no\u00A0", false},
                    BooleanCase{"enabled", "enabled", std::nullopt},
                    BooleanCase{"y", "y", std::nullopt}, BooleanCase{"empty", "", std::nullopt},
                    BooleanCase{"only_blanks", " \t ", std::nullopt},
                    BooleanCase{"two_words", "yes yes", std::nullopt},
                    BooleanCase{"prefix_of_word", "tru", std::nullopt},
                    BooleanCase{"quoted", "\"true\"", std::nullopt},
                    BooleanCase{"fullwidth_letters", "\uFF54\uFF52\uFF55\uFF45", std::nullopt},
                    BooleanCase{"with_nul", bytes("yes\0"), std::nullopt},
                    BooleanCase{"invalid_utf8", "\xffyes", std::nullopt},
                    BooleanCase{"two", "2", std::nullopt}),
    case_name<BooleanCase>);

TEST(ParseBooleanTest, ErrorNamesTheKeyItWasGiven) {
  const auto result = parse_boolean("NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP", "maybe");
  ASSERT_TRUE(std::holds_alternative<ConfigError>(result));
  EXPECT_EQ(std::get<ConfigError>(result).message,
            "NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP must be true or false");
}

// White space means the Unicode White_Space property: check every code point against ICU.
TEST(ParseBooleanTest, TrimsExactlyTheUnicodeWhiteSpace) {
  std::vector<std::string> wrong;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string around = utf8(c);
    const auto result = parse_boolean("K", around + "on" + around);
    const bool trimmed = std::holds_alternative<bool>(result);
    if (trimmed != static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c)))) {
      wrong.push_back(std::to_string(static_cast<std::uint32_t>(c)));
    }
  }
  EXPECT_TRUE(wrong.empty()) << "code points handled wrongly: " << testing::PrintToString(wrong);
}

// ---------------------------------------------------------------------------------------
// is_local_network_host

struct HostCase {
  std::string_view name;
  std::string host;
  bool local;
};
void PrintTo(const HostCase& c, std::ostream* os) {
  *os << c.name;
}

class LocalNetworkHostTest : public testing::TestWithParam<HostCase> {};

TEST_P(LocalNetworkHostTest, ClassifiesTheHost) {
  EXPECT_EQ(is_local_network_host(GetParam().host), GetParam().local) << GetParam().host;
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, LocalNetworkHostTest,
    testing::Values(
        HostCase{"loopback", "127.0.0.1", true}, HostCase{"loopback_top", "127.255.255.254", true},
        HostCase{"private_10", "10.1.2.3", true}, HostCase{"private_172_low", "172.16.0.1", true},
        HostCase{"private_172_high", "172.31.255.255", true},
        HostCase{"below_172_16", "172.15.255.255", false},
        HostCase{"above_172_31", "172.32.0.0", false},
        HostCase{"private_192_168", "192.168.1.20", true},
        HostCase{"next_to_192_168", "192.169.0.1", false},
        HostCase{"link_local_v4", "169.254.10.1", true},
        HostCase{"next_to_link_local", "169.253.1.1", false},
        HostCase{"documentation_v4", "192.0.2.10", false}, HostCase{"public_v4", "8.8.8.8", false},
        HostCase{"unspecified_v4", "0.0.0.0", false},
        HostCase{"broadcast", "255.255.255.255", false},
        HostCase{"v6_loopback_bracketed", "[::1]", true}, HostCase{"v6_loopback_bare", "::1", true},
        HostCase{"unique_local_fc", "[fc00::1]", true},
        HostCase{"unique_local_fd", "[fdff:ffff::1]", true},
        HostCase{"link_local_v6", "[fe80::1]", true},
        HostCase{"link_local_v6_top", "[febf::1]", true},
        HostCase{"site_local_v6", "[fec0::1]", false},
        HostCase{"below_unique_local", "[fbff::1]", false},
        HostCase{"unspecified_v6", "[::]", false},
        HostCase{"documentation_v6", "[2001:db8::1]", false},
        HostCase{"v4_mapped_loopback", "[::ffff:7f00:1]", false},
        HostCase{"localhost_name", "localhost", false},
        HostCase{"host_name", "console.example", false},
        HostCase{"name_like_address", "10.0.0.1.example", false}, HostCase{"empty", "", false},
        HostCase{"brackets_only", "[]", false}, HostCase{"open_bracket", "[::1", false},
        HostCase{"close_bracket", "::1]", false}, HostCase{"v4_in_brackets", "[127.0.0.1]", false},
        HostCase{"not_normalised_short", "127.1", false},
        HostCase{"not_normalised_leading_zero", "010.0.0.1", false},
        HostCase{"trailing_dot", "127.0.0.1.", false},
        HostCase{"leading_space", " 127.0.0.1", false},
        HostCase{"nul_then_name", bytes("127.0.0.1\0.evil.example"), false},
        HostCase{"v6_nul_then_more", bytes("[::1\0]"), false}),
    case_name<HostCase>);

// ---------------------------------------------------------------------------------------
// validate_web_app_url

constexpr std::string_view kInvalid = "remote H5 URL is invalid";
constexpr std::string_view kCredentials = "remote H5 URL must not contain credentials";
constexpr std::string_view kHttps = "remote H5 URL must use HTTPS";

struct UrlCase {
  std::string_view name;
  std::string text;
  bool allow_insecure_http;
  std::string expected;  // the normalised URL, or "error: " and the text
};
void PrintTo(const UrlCase& c, std::ostream* os) {
  *os << c.name;
}

class ValidateWebAppUrlTest : public testing::TestWithParam<UrlCase> {};

TEST_P(ValidateWebAppUrlTest, NormalisesOrRefuses) {
  const auto& c = GetParam();
  const auto result = validate_web_app_url(c.text, c.allow_insecure_http);
  const std::string got = std::holds_alternative<ConfigError>(result)
                              ? fails(std::get<ConfigError>(result).message)
                              : std::get<std::string>(result);
  EXPECT_EQ(got, c.expected) << "input: " << c.text;
}

const std::string kLongPath(100 * 1024, 'a');

INSTANTIATE_TEST_SUITE_P(
    Urls, ValidateWebAppUrlTest,
    testing::Values(
        UrlCase{"plain_https", "https://console.example/app", false, "https://console.example/app"},
        UrlCase{"capitals_and_port_443", "HTTPS://CONSOLE.Example:443", false,
                "https://console.example/"},
        UrlCase{"empty_path", "https://console.example", false, "https://console.example/"},
        UrlCase{"other_port_kept", "https://console.example:8443/x", false,
                "https://console.example:8443/x"},
        UrlCase{"hash_route_kept", "https://console.example/#/station?id=3", false,
                "https://console.example/#/station?id=3"},
        UrlCase{"query_kept", "https://console.example/?a=1&b", false,
                "https://console.example/?a=1&b"},
        UrlCase{"space_and_hash_after_url", "https://console.example/app #kiosk", false,
                "https://console.example/app%20#kiosk"},
        UrlCase{"blanks_around", " \t https://console.example/ \r\n", false,
                "https://console.example/"},
        UrlCase{"unicode_blanks_around", "\u3000\u00A0https://console.example/\u2003", false,
                "https://console.example/"},
        UrlCase{"idn_host", "https://b\u00FCcher.example/", false,
                "https://xn--bcher-kva.example/"},
        UrlCase{"empty_user_info", "https://@console.example/", false, "https://console.example/"},
        UrlCase{"very_long_url", "https://console.example/" + kLongPath, false,
                "https://console.example/" + kLongPath},
        UrlCase{"empty", "", false, fails(kInvalid)},
        UrlCase{"blank", "   ", false, fails(kInvalid)},
        UrlCase{"no_scheme", "console.example/app", false, fails(kInvalid)},
        UrlCase{"scheme_relative", "//console.example/", false, fails(kInvalid)},
        UrlCase{"scheme_only", "https://", false, fails(kInvalid)},
        UrlCase{"port_too_large", "https://console.example:65536/", false, fails(kInvalid)},
        UrlCase{"space_in_host", "https://con sole.example/", false, fails(kInvalid)},
        UrlCase{"in_quotes", "\"https://console.example/\"", false, fails(kInvalid)},
        UrlCase{"invalid_utf8", "https://console.example/\xff", false, fails(kInvalid)},
        UrlCase{"nul_in_host", bytes("https://console\0.example/"), false, fails(kInvalid)},
        UrlCase{"user_name", "https://operator@console.example/", false, fails(kCredentials)},
        UrlCase{"password_only", "https://:secret@console.example/", false, fails(kCredentials)},
        UrlCase{"user_and_password", "https://operator:secret@console.example/", false,
                fails(kCredentials)},
        UrlCase{"mailto", "mailto:ops@console.example", false, fails(kCredentials)},
        UrlCase{"file_without_server", "file:///etc/passwd", false, fails(kCredentials)},
        UrlCase{"javascript", "javascript:alert(1)", true, fails(kCredentials)},
        UrlCase{"file_with_server", "file://server/share", false, fails(kHttps)},
        UrlCase{"ftp", "ftp://files.example/", false, fails(kHttps)},
        UrlCase{"wss", "wss://console.example/", false, fails(kHttps)},
        UrlCase{"http_private_without_allowance", "http://192.168.1.20/", false, fails(kHttps)},
        UrlCase{"http_private_with_allowance", "http://192.168.1.20/", true,
                "http://192.168.1.20/"},
        UrlCase{"http_default_port_dropped", "HTTP://192.168.1.20:80/", true,
                "http://192.168.1.20/"},
        UrlCase{"http_short_loopback", "http://127.1:8080/x", true, "http://127.0.0.1:8080/x"},
        UrlCase{"http_hex_loopback", "http://0x7f.1/", true, "http://127.0.0.1/"},
        UrlCase{"http_v6_loopback", "http://[::1]/", true, "http://[::1]/"},
        UrlCase{"http_v6_unique_local", "http://[FD12::1]/", true, "http://[fd12::1]/"},
        UrlCase{"http_documentation_address", "http://192.0.2.10/", true, fails(kHttps)},
        UrlCase{"http_localhost", "http://localhost/", true, fails(kHttps)},
        UrlCase{"http_host_name", "http://console.example/", true, fails(kHttps)},
        UrlCase{"http_name_like_address", "http://10.0.0.1.example/", true, fails(kHttps)},
        UrlCase{"http_private_with_credentials", "http://u:p@192.168.1.20/", true,
                fails(kCredentials)}),
    case_name<UrlCase>);

// ---------------------------------------------------------------------------------------
// load_device_console_config over environment and env file

struct LoadCase {
  std::string_view name;
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<std::string> env_file;  // none: the env file does not exist
  std::string expected;                 // "{file}" stands for the env file's path
};
void PrintTo(const LoadCase& c, std::ostream* os) {
  *os << c.name;
}

class LoadConfigTest : public testing::TestWithParam<LoadCase> {
 protected:
  void SetUp() override {
    for (const auto& key : {kUrl, kAllow, kTouch}) env_.unset(key);
    env_.set(kEnvFile, (dir_.path() / "device-console.env").string());
  }

  test::ScopedEnvironment env_;
  test::TempDirectory dir_;
};

TEST_P(LoadConfigTest, GivesTheOutcome) {
  const auto& c = GetParam();
  for (const auto& [key, value] : c.environment) env_.set(key, value);
  const auto file = dir_.path() / "device-console.env";
  if (c.env_file) static_cast<void>(dir_.write("device-console.env", *c.env_file));

  std::string expected = c.expected;
  if (const auto at = expected.find("{file}"); at != std::string::npos) {
    expected.replace(at, 6, file.string());
  }
  EXPECT_EQ(describe(load_device_console_config()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, LoadConfigTest,
    testing::Values(
        LoadCase{"url_nowhere", {}, std::nullopt, fails("NIMBRA_WEB_APP_URL is not configured")},
        LoadCase{
            "url_nowhere_with_empty_file", {}, "", fails("NIMBRA_WEB_APP_URL is not configured")},
        LoadCase{"all_from_environment",
                 {{kUrl, "https://console.example/app"}, {kTouch, "yes"}, {kAllow, "no"}},
                 std::nullopt,
                 ok("https://console.example/app", true)},
        LoadCase{"all_from_file",
                 {},
                 "NIMBRA_WEB_APP_URL=https://console.example/app\n"
                 "NIMBRA_DEVICE_CONSOLE_TOUCH_REQUIRED=1\n",
                 ok("https://console.example/app", true)},
        LoadCase{"environment_wins_over_file",
                 {{kUrl, "https://env.example/"}},
                 "NIMBRA_WEB_APP_URL=https://file.example/\n",
                 ok("https://env.example/")},
        LoadCase{"blank_environment_value_falls_back_to_file",
                 {{kUrl, "  \t "}},
                 "NIMBRA_WEB_APP_URL=https://file.example/\n",
                 ok("https://file.example/")},
        LoadCase{"unicode_blank_environment_value_falls_back_to_file",
                 {{kUrl, "\u3000\u00A0"}},
                 "NIMBRA_WEB_APP_URL=https://file.example/\n",
                 ok("https://file.example/")},
        LoadCase{"invalid_utf8_environment_value_falls_back_to_file",
                 {{kUrl, "https://env.example/\xff"}},
                 "NIMBRA_WEB_APP_URL=https://file.example/\n",
                 ok("https://file.example/")},
        LoadCase{"quotes_kept_in_environment",
                 {{kUrl, "\"https://console.example/\""}},
                 std::nullopt,
                 fails(kInvalid)},
        LoadCase{"spaces_around_environment_value",
                 {{kUrl, "  https://console.example/  "}},
                 std::nullopt,
                 ok("https://console.example/")},
        LoadCase{"environment_boolean_with_spaces",
                 {{kUrl, "https://console.example/"}, {kTouch, " Yes "}},
                 std::nullopt,
                 ok("https://console.example/", true)},
        LoadCase{"empty_url_in_file", {}, "NIMBRA_WEB_APP_URL=\n", fails(kInvalid)},
        LoadCase{"empty_touch_in_file",
                 {{kUrl, "https://console.example/"}},
                 "NIMBRA_DEVICE_CONSOLE_TOUCH_REQUIRED=\n",
                 fails("NIMBRA_DEVICE_CONSOLE_TOUCH_REQUIRED must be true or false")},
        LoadCase{"export_prefix_not_understood",
                 {},
                 "export NIMBRA_WEB_APP_URL=https://console.example/\n",
                 fails("NIMBRA_WEB_APP_URL is not configured")},
        LoadCase{"first_line_wins_even_when_empty",
                 {},
                 "NIMBRA_WEB_APP_URL=\nNIMBRA_WEB_APP_URL=https://console.example/\n",
                 fails(kInvalid)},
        LoadCase{"first_line_wins_even_when_refused",
                 {},
                 "NIMBRA_WEB_APP_URL=ftp://console.example/\n"
                 "NIMBRA_WEB_APP_URL=https://console.example/\n",
                 fails(kHttps)},
        LoadCase{"spaces_and_double_quotes_removed",
                 {},
                 "   NIMBRA_WEB_APP_URL   =   \"https://console.example/app\"   \n",
                 ok("https://console.example/app")},
        LoadCase{"single_quote_before_double_quote_after",
                 {},
                 "NIMBRA_WEB_APP_URL='https://console.example/app\"\n",
                 ok("https://console.example/app")},
        LoadCase{"hash_after_value_is_not_a_comment",
                 {},
                 "NIMBRA_WEB_APP_URL=https://console.example/app #kiosk\n",
                 ok("https://console.example/app%20#kiosk")},
        LoadCase{"crlf_line_endings",
                 {},
                 "# station 7\r\nNIMBRA_WEB_APP_URL=https://console.example/\r\n"
                 "NIMBRA_DEVICE_CONSOLE_TOUCH_REQUIRED=on\r\n",
                 ok("https://console.example/", true)},
        LoadCase{"normalised_form_stored",
                 {{kUrl, "HTTPS://Console.EXAMPLE:443#/home"}},
                 std::nullopt,
                 ok("https://console.example/#/home")},
        LoadCase{"credentials_refused",
                 {{kUrl, "https://operator:secret@console.example/"}},
                 std::nullopt,
                 fails(kCredentials)},
        LoadCase{"http_private_refused_without_allowance",
                 {{kUrl, "http://192.168.1.20/"}},
                 std::nullopt,
                 fails(kHttps)},
        LoadCase{"http_private_with_allowance_in_file",
                 {{kUrl, "http://192.168.1.20/"}},
                 "NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP=true\n",
                 ok("http://192.168.1.20/")},
        LoadCase{"http_short_loopback_with_allowance",
                 {{kUrl, "http://127.1/"}, {kAllow, "TRUE"}},
                 std::nullopt,
                 ok("http://127.0.0.1/")},
        LoadCase{"http_localhost_refused_with_allowance",
                 {{kUrl, "http://localhost/"}, {kAllow, "1"}},
                 std::nullopt,
                 fails(kHttps)},
        LoadCase{"env_file_is_a_directory",
                 {{kEnvFile, "/"}},
                 std::nullopt,
                 fails("could not read /: Is a directory")},
        // Loading stops at the first problem, in the order URL, allowance, touch, validation.
        LoadCase{"missing_url_reported_before_bad_boolean",
                 {{kAllow, "maybe"}, {kTouch, "maybe"}},
                 std::nullopt,
                 fails("NIMBRA_WEB_APP_URL is not configured")},
        LoadCase{"bad_allowance_reported_before_invalid_url",
                 {{kUrl, "not a url"}, {kAllow, "maybe"}, {kTouch, "maybe"}},
                 std::nullopt,
                 fails("NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP must be true or false")},
        LoadCase{"bad_touch_reported_before_invalid_url",
                 {{kUrl, "not a url"}, {kTouch, "maybe"}},
                 std::nullopt,
                 fails("NIMBRA_DEVICE_CONSOLE_TOUCH_REQUIRED must be true or false")},
        LoadCase{"unreadable_file_reported_at_first_key_that_needs_it",
                 {{kUrl, "https://console.example/"}, {kEnvFile, "/"}, {kTouch, "maybe"}},
                 std::nullopt,
                 fails("could not read /: Is a directory")}),
    case_name<LoadCase>);

TEST_F(LoadConfigTest, EnvFileNeverOpenedWhenEveryKeyIsInTheEnvironment) {
  env_.set(kUrl, "https://console.example/");
  env_.set(kAllow, "off");
  env_.set(kTouch, "on");
  env_.set(kEnvFile, dir_.path().string());  // a directory: reading it would be an error
  EXPECT_EQ(describe(load_device_console_config()), ok("https://console.example/", true));
}

TEST_F(LoadConfigTest, MissingEnvFileNamedInTheEnvironmentCountsAsEmpty) {
  env_.set(kEnvFile, (dir_.path() / "absent" / "device-console.env").string());
  EXPECT_EQ(describe(load_device_console_config()), fails("NIMBRA_WEB_APP_URL is not configured"));
  env_.set(kUrl, "https://console.example/");
  EXPECT_EQ(describe(load_device_console_config()), ok("https://console.example/"));
}

}  // namespace
}  // namespace nimbra::runtime
