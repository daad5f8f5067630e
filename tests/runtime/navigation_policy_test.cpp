// Where the kiosk window may go: the embedded page always, the configured web app's scheme,
// host and port, nothing else - including the usual tricks against allow-lists.
#include "runtime/navigation_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace nimbra::runtime {
namespace {

// webAppUrl values as the configuration stores them (the parser's serialisation).
constexpr std::string_view kStation = "https://station.nimbra.example/app/#/home";
constexpr std::string_view kIdn = "https://xn--bcher-kva.example/";
constexpr std::string_view kPrivateV4 = "https://192.168.1.20/";
constexpr std::string_view kHttp8080 = "http://192.168.1.20:8080/";
constexpr std::string_view kPrivateV6 = "https://[fd00::20]/";
constexpr std::string_view kUnparseable = "not a url";  // cannot come from loading; still refused

struct NavigationCase {
  std::string_view name;
  std::optional<std::string_view> web_app_url;  // none: a configuration error
  std::string target;
  bool allowed;
};

void PrintTo(const NavigationCase& c, std::ostream* os) {
  *os << c.name;
}

ConfigOutcome outcome_of(const NavigationCase& c) {
  if (!c.web_app_url) return ConfigError{"NIMBRA_WEB_APP_URL is not configured"};
  return DeviceConsoleConfig{.webAppUrl = std::string(*c.web_app_url), .touchRequired = false};
}

// A literal with NUL bytes in it, all of them kept.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

class NavigationPolicyTest : public testing::TestWithParam<NavigationCase> {};

TEST_P(NavigationPolicyTest, DecidesTheNavigation) {
  const auto& c = GetParam();
  const auto config = outcome_of(c);
  EXPECT_EQ(navigation_allowed(config, c.target), c.allowed)
      << "configured " << c.web_app_url.value_or("(error)") << ", target "
      << testing::PrintToString(c.target);
  // The hook keeps a policy built once; it must answer exactly like the plain rule.
  EXPECT_EQ(NavigationPolicy(config).allowed(c.target), c.allowed);
  // Nothing refused gets sound either.
  if (!c.allowed) {
    EXPECT_EQ(NavigationPolicy(config).verdict(c.target), shell::NavigationVerdict::refused);
  }
}

// Media with sound without a gesture: the web app's origin alone, never the console page.
TEST(NavigationPolicySound, TheWebAppAloneMaySpeak) {
  using shell::NavigationVerdict;
  struct Case {
    std::optional<std::string_view> web_app_url;
    std::string target;
    NavigationVerdict verdict;
  };
  const Case cases[] = {
      {kStation, "https://station.nimbra.example/app/#/home",
       NavigationVerdict::allowed_with_sound},
      {kStation, "https://station.nimbra.example/other/page?q=1",
       NavigationVerdict::allowed_with_sound},
      {kStation, "https://STATION.nimbra.example:443/", NavigationVerdict::allowed_with_sound},
      {kHttp8080, "http://192.168.1.20:8080/guide", NavigationVerdict::allowed_with_sound},
      {kStation, "nimbra://localhost/index.html", NavigationVerdict::allowed},
      {std::nullopt, "nimbra://localhost/index.html", NavigationVerdict::allowed},
      {kStation, "https://station.nimbra.example:8443/", NavigationVerdict::refused},
      {kStation, "http://station.nimbra.example/", NavigationVerdict::refused},
      {kStation, "https://evil.example/", NavigationVerdict::refused},
      {kStation, "blob:https://station.nimbra.example/1234", NavigationVerdict::refused},
      {kHttp8080, "http://192.168.1.20/", NavigationVerdict::refused},
      {std::nullopt, "https://station.nimbra.example/", NavigationVerdict::refused},
      {kStation, "", NavigationVerdict::refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const ConfigOutcome config =
        c.web_app_url ? ConfigOutcome(DeviceConsoleConfig{.webAppUrl = std::string(*c.web_app_url)})
                      : ConfigOutcome(ConfigError{"NIMBRA_WEB_APP_URL is not configured"});
    const NavigationPolicy policy(config);
    EXPECT_EQ(policy.verdict(c.target), c.verdict);
    EXPECT_EQ(policy.media_with_sound(c.target),
              c.verdict == NavigationVerdict::allowed_with_sound);
  }
}

const std::string kLongPath(100 * 1024, 'p');
const std::string kLongHost(100 * 1024, 'h');

const NavigationCase kCases[] = {
    // The embedded page, whatever the configuration.
    {"asset_page", kStation, "nimbra://localhost/index.html", true},
    {"asset_any_host_port_path", kStation, "nimbra://elsewhere:99/a/b?c#d", true},
    {"asset_scheme_in_capitals", kStation, "NIMBRA://localhost/", true},
    {"asset_opaque_form", kStation, "nimbra:index.html", true},
    {"asset_page_with_config_error", std::nullopt, "nimbra://localhost/index.html", true},
    {"asset_page_with_unparseable_url", kUnparseable, "nimbra://localhost/", true},
    {"asset_scheme_lookalike", kStation, "nimbrax://localhost/", false},
    {"asset_scheme_with_suffix", kStation, "nimbra-evil://localhost/", false},

    // A configuration error refuses everything else, the configured origin included.
    {"config_error_refuses_web_app", std::nullopt, "https://station.nimbra.example/app/", false},
    {"config_error_refuses_about_blank", std::nullopt, "about:blank", false},
    {"unparseable_url_refuses_all", kUnparseable, "https://station.nimbra.example/", false},

    // Same scheme, host and port.
    {"configured_url_itself", kStation, std::string(kStation), true},
    {"other_path_query_fragment", kStation, "https://station.nimbra.example/x?y=1#z", true},
    {"explicit_port_443", kStation, "https://station.nimbra.example:443/", true},
    {"port_443_with_leading_zero", kStation, "https://station.nimbra.example:0443/", true},
    {"host_in_capitals", kStation, "https://STATION.Nimbra.EXAMPLE/", true},
    {"scheme_in_capitals", kStation, "HTTPS://station.nimbra.example/", true},
    {"user_and_password", kStation, "https://user:pass@station.nimbra.example/", true},
    {"other_host_as_user_name", kStation, "https://evil.example@station.nimbra.example/", true},
    {"backslashes_for_slashes", kStation, "https:\\\\station.nimbra.example\\app", true},
    {"backslash_after_host", kStation, "https://station.nimbra.example\\@evil.example/", true},
    {"percent_encoded_dots", kStation, "https://station%2Enimbra%2Eexample/", true},
    {"percent_encoded_letter", kStation, "https://st%61tion.nimbra.example/", true},
    {"ideographic_full_stop", kStation, "https://station\u3002nimbra.example/", true},
    {"newline_inside_host", kStation, "https://station.nimbra\n.example/", true},
    {"spaces_around", kStation, "  https://station.nimbra.example/  ", true},
    {"very_long_path", kStation, "https://station.nimbra.example/" + kLongPath, true},

    // Different port, scheme or host.
    {"port_8443", kStation, "https://station.nimbra.example:8443/", false},
    {"port_out_of_range", kStation, "https://station.nimbra.example:65979/", false},
    {"http_same_host", kStation, "http://station.nimbra.example/", false},
    {"wss_same_host", kStation, "wss://station.nimbra.example/", false},
    {"ftp_same_host", kStation, "ftp://station.nimbra.example/", false},
    {"subdomain", kStation, "https://www.station.nimbra.example/", false},
    {"parent_domain", kStation, "https://nimbra.example/", false},
    {"host_as_prefix", kStation, "https://station.nimbra.example.evil.example/", false},
    {"host_glued_to_other", kStation, "https://evilstation.nimbra.example/", false},
    {"trailing_dot", kStation, "https://station.nimbra.example./", false},
    {"configured_host_as_user_name", kStation, "https://station.nimbra.example@evil.example/",
     false},
    {"configured_host_and_port_as_user_info", kStation,
     "https://station.nimbra.example:443@evil.example/", false},
    {"backslash_before_at", kStation, "https://evil.example\\@station.nimbra.example/", false},
    {"percent_encoded_at", kStation, "https://station.nimbra.example%40evil.example/", false},
    {"percent_encoded_other_host", kStation, "https://%65vil.example/", false},
    {"nul_in_host", kStation, bytes("https://station.nimbra.example\0.evil.example/"), false},
    {"very_long_host", kStation, "https://" + kLongHost + "/", false},
    {"link_to_other_host", kStation, "https://cdn.example.net/page.html", false},

    // Schemes that carry or wrap content.
    {"javascript", kStation, "javascript:location='https://station.nimbra.example/'", false},
    {"data", kStation, "data:text/html,<script>alert(1)</script>", false},
    {"blob_of_configured_origin", kStation,
     "blob:https://station.nimbra.example/550e8400-e29b-41d4-a716-446655440000", false},
    {"file", kStation, "file:///etc/passwd", false},
    {"file_with_configured_host", kStation, "file://station.nimbra.example/etc/passwd", false},
    {"about_blank", kStation, "about:blank", false},
    {"view_source", kStation, "view-source:https://station.nimbra.example/", false},

    // Targets that do not parse.
    {"empty", kStation, "", false},
    {"relative_path", kStation, "/app/", false},
    {"scheme_relative", kStation, "//station.nimbra.example/", false},
    {"words", kStation, "not a url", false},
    {"scheme_only", kStation, "https://", false},

    // Internationalised host, configured in its ASCII form.
    {"idn_unicode_form", kIdn, "https://b\u00FCcher.example/", true},
    {"idn_unicode_capitals", kIdn, "https://B\u00DCCHER.example/", true},
    {"idn_punycode_form", kIdn, "https://xn--bcher-kva.example:443/x", true},
    {"idn_percent_encoded_utf8", kIdn, "https://b%C3%BCcher.example/", true},
    {"idn_without_umlaut", kIdn, "https://bucher.example/", false},

    // IPv4 in its other spellings.
    {"ipv4_same", kPrivateV4, "https://192.168.1.20/x", true},
    {"ipv4_hex_part", kPrivateV4, "https://0xC0.168.1.20/", true},
    {"ipv4_one_number", kPrivateV4, "https://3232235796/", true},
    {"ipv4_octal_parts", kPrivateV4, "https://0300.0250.1.20/", true},
    {"ipv4_three_parts", kPrivateV4, "https://192.168.276/", true},
    {"ipv4_octal_last_part", kPrivateV4, "https://192.168.1.020/", false},
    {"ipv4_as_mapped_ipv6", kPrivateV4, "https://[::ffff:192.168.1.20]/", false},
    {"ipv4_neighbour", kPrivateV4, "https://192.168.1.21/", false},

    // IPv6 hosts.
    {"ipv6_other_spelling", kPrivateV6, "https://[FD00:0:0::20]/", true},
    {"ipv6_other_address", kPrivateV6, "https://[fd00::21]/", false},

    // Plain HTTP on a port of its own.
    {"http_same_port", kHttp8080, "http://192.168.1.20:8080/x", true},
    {"http_port_with_leading_zero", kHttp8080, "http://192.168.1.20:08080/", true},
    {"http_default_port", kHttp8080, "http://192.168.1.20/", false},
    {"http_explicit_port_80", kHttp8080, "http://192.168.1.20:80/", false},
    {"https_same_port", kHttp8080, "https://192.168.1.20:8080/", false},
};

INSTANTIATE_TEST_SUITE_P(Targets, NavigationPolicyTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbra::runtime
