// Trust for a web app under a private certificate authority: the setting's file and every
// way it can be unusable, the chain check the window asks for, and the probe against real
// HTTPS servers on loopback with the roots the setting adds.
#include "runtime/web_app_trust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/http_client.h"
#include "runtime/http_client_for_tests.h"
#include "runtime/web_app_probe.h"
#include "support/env_sandbox.h"
#include "support/loopback_certificates.h"
#include "support/loopback_server.h"

namespace nimbra::runtime {
namespace {

namespace fs = std::filesystem;
using test::LoopbackServer;
using test::TestAuthority;
using test::TlsIdentity;
using test::Validity;

// Certificates made during the run are taken through the three places where the private authority
// matters. read_web_app_roots turns the setting into PEM text or an operator's error,
// kiosk_root_store turns that text into a store, and the store serves both the certificate check
// and the HTTPS client. The file cases compare a short description of the result, the check cases
// pass DER chains and compare the host to trust, and the probe cases also look at what reached the
// server. Reads of the odd files run in a child process, and the environment is reset for each row
// that depends on it.
const std::string kKey(kWebAppCaFileKey);

std::string describe(const std::variant<std::string, ConfigError>& roots) {
  if (const auto* error = std::get_if<ConfigError>(&roots)) return "error: " + error->message;
  const auto& pem = std::get<std::string>(roots);
  // Empty text is a success: no file was named, so there is nothing to add. It gets its own
  // wording to keep it apart from an error.
  if (pem.empty()) return "no extra roots";
  int count = 0;
  // The search goes on one character after the last match, otherwise it would find the same marker
  // for ever. The count is not put into the singular, so one certificate reads "1 roots".
  for (std::size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++count;
  }
  return std::to_string(count) + " roots";
}

// The certificates of a PEM text as DER, in order.
std::vector<std::string> der_chain(const std::string& pem) {
  std::vector<std::string> chain;
  // The BIO reads straight from the string's memory without copying it, so pem has to stay alive
  // and unchanged until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // The loop ends when no further certificate can be read, which is the end of the text for the
  // inputs used here. Each certificate returned is owned by this function and freed in the same
  // round.
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // With a null pointer i2d_X509 allocates the buffer itself, so it has to be released with
    // OPENSSL_free. It starts as null again in each round.
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    // DER holds zero bytes, so the string is made from pointer and length; as a C string it would
    // stop at the first one.
    if (length > 0) chain.emplace_back(reinterpret_cast<char*>(der), length);
    OPENSSL_free(der);
    X509_free(certificate);
  }
  BIO_free(bio);
  return chain;
}

// The day (UTC) the first certificate of a PEM text stops being valid, as the error names it;
// read off the certificate, so a test run across midnight expects the date it was made with.
std::string expiry_date(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  // The parsed certificate does not depend on the BIO, so this can go before the null check and
  // covers both ways out.
  BIO_free(bio);
  if (certificate == nullptr) return "(no certificate)";
  std::tm parts{};
  // X509_get0_notAfter lends a pointer into the certificate, so the date has to be converted
  // before X509_free.
  const bool read = ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &parts) == 1;
  X509_free(certificate);
  if (!read) return "(unreadable date)";
  // A date such as 2031-05-09 takes ten characters and the closing zero, which fits in sixteen.
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

// ---------------------------------------------------------------------------------------
// The setting's file

struct CaFileCase {
  const char* name;
  // The setting's value, made in the case's directory ("{dir}" stands for it).
  std::function<std::string(const test::TempDirectory&)> value;
  std::string expected;  // "{dir}" stands for the directory
};

// The rule across the table is that a file is taken whole or refused whole. A good root followed
// by junk, by a private key or by an expired root gives an error, not the one root that could be
// used. The number in a message counts from 1, so a server certificate placed after the root is
// certificate 2.
TEST(WebAppCaFile, EveryValueGivesRootsOrTheOperatorsError) {
  const TestAuthority authority;
  const TestAuthority second;
  const TestAuthority expired(Validity::expired);
  const TlsIdentity leaf = authority.issue({"DNS:web.example"});
  const std::string& root = authority.root_pem();
  const auto file = [](std::string name, std::string bytes) {
    // Name and bytes are captured by value, because the returned function runs later, when the
    // arguments of the outer call are gone.
    return [name, bytes](const test::TempDirectory& dir) {
      return dir.write(name, bytes).string();
    };
  };
  const std::string prefix = "error: " + kKey + ": ";
  // The markers are right but the body is not base64. This must be told apart from a file without
  // any block, which gets the message "holds no PEM certificate".
  const std::string damaged = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  // The blank value includes U+3000, the ideographic space, so more than ASCII white space counts
  // as blank. A root cut in half keeps its opening marker and loses the closing one, and that
  // counts as damaged, not as absent.
  const std::vector<CaFileCase> cases = {
      {"no value", [](const auto&) { return ""; }, "no extra roots"},
      {"blank value", [](const auto&) { return " \t\u3000"; }, "no extra roots"},
      {"one root", file("ca.pem", root), "1 roots"},
      {"two roots with the comments bundles carry",
       file("ca.pem", "# site root\n" + root + "\n# second\n" + second.root_pem()), "2 roots"},
      {"root with CRLF line ends",
       [&](const test::TempDirectory& dir) {
         std::string crlf;
         // Each line feed becomes carriage return and line feed, and all other characters are
         // copied as they are.
         for (char c : root) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return dir.write("ca.pem", crlf).string();
       },
       "1 roots"},
      {"value with white space before it",
       [&](const test::TempDirectory& dir) { return "  " + dir.write("ca.pem", root).string(); },
       "1 roots"},
      {"relative path", [](const auto&) { return "certs/ca.pem"; },
       "error: " + kKey + " must be an absolute path"},
      {"path with a newline",
       [&](const test::TempDirectory& dir) {
         // The part before the newline is a real, valid file, so the refusal can come only from
         // the shape of the value and not from a missing file.
         return dir.write("ca.pem", root).string() + "\n/etc/passwd";
       },
       "error: " + kKey + " must be an absolute path"},
      {"path with a control character",
       [&](const test::TempDirectory& dir) { return (dir.path() / "ca\x1b.pem").string(); },
       "error: " + kKey + " must be an absolute path"},
      {"missing file", [](const test::TempDirectory& dir) { return (dir.path() / "ca.pem").string(); },
       prefix + "could not read {dir}/ca.pem: No such file or directory"},
      {"a directory", [](const test::TempDirectory& dir) { return dir.path().string(); },
       prefix + "could not read {dir}: Is a directory"},
      {"empty file", file("ca.pem", ""), prefix + "{dir}/ca.pem holds no PEM certificate"},
      {"null device", [](const auto&) { return "/dev/null"; },
       prefix + "/dev/null holds no PEM certificate"},
      {"plain text", file("ca.pem", "trust me\n"), prefix + "{dir}/ca.pem holds no PEM certificate"},
      {"DER instead of PEM", file("ca.der", der_chain(root).front()),
       prefix + "{dir}/ca.der holds no PEM certificate"},
      {"block of junk", file("ca.pem", damaged), prefix + "{dir}/ca.pem holds a damaged PEM block"},
      {"root and then junk", file("ca.pem", root + damaged),
       prefix + "{dir}/ca.pem holds a damaged PEM block"},
      {"root cut off halfway", file("ca.pem", root.substr(0, root.size() / 2)),
       prefix + "{dir}/ca.pem holds a damaged PEM block"},
      {"root with its private key", file("ca.pem", root + leaf.key_pem),
       prefix + "{dir}/ca.pem holds something other than certificates"},
      {"server certificate, not an authority", file("ca.pem", root + leaf.certificate_pem),
       prefix + "certificate 2 in {dir}/ca.pem is not a certificate authority (CN=loopback server)"},
      {"self-signed server certificate",
       file("ca.pem", test::self_signed_identity({"DNS:web.example"}).certificate_pem),
       prefix +
           "certificate 1 in {dir}/ca.pem is not a certificate authority (CN=self-signed loopback)"},
      {"expired root", file("ca.pem", root + expired.root_pem()),
       prefix + "certificate 2 in {dir}/ca.pem expired on " + expiry_date(expired.root_pem()) +
           " (CN=Nimbra Test Root)"},
      {"over one mebibyte", file("ca.pem", root + std::string(1 << 20, '#')),
       prefix + "could not read {dir}/ca.pem: file is larger than 1 MiB"},
      {"endless device", [](const auto&) { return "/dev/zero"; },
       prefix + "could not read /dev/zero: file is larger than 1 MiB"},
      {"FIFO nobody writes to",
       [](const test::TempDirectory& dir) {
         // Opening a FIFO for reading normally waits for a writer, and none will come here. The
         // read has to return anyway and treat the FIFO like an empty file. The endless device
         // above is the opposite case: only a limit on the bytes read can stop that one.
         const auto path = dir.path() / "fifo";
         if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo failed";
         return path.string();
       },
       prefix + "{dir}/fifo holds no PEM certificate"},
  };
  for (const CaFileCase& row : cases) {
    // A fresh directory for each row keeps the ca.pem of one row from being found by the next,
    // which the missing-file row depends on.
    const test::TempDirectory dir;
    const std::string value = row.value(dir);
    // In a child under a bound: a read that waits for ever fails the case, not the suite.
    const auto answer = test::run_in_child([&] { return describe(read_web_app_roots(value)); });
    std::string expected = row.expected;
    // The placeholder is five characters long, hence the 5. Rows without it skip the loop, and the
    // directory's real path takes its place wherever it stands.
    for (auto at = expected.find("{dir}"); at != std::string::npos; at = expected.find("{dir}")) {
      expected.replace(at, 5, dir.path().string());
    }
    // This has to be an ASSERT, because the next line reads the value; after a hang or a crash
    // there is none.
    ASSERT_TRUE(answer.has_value()) << row.name << ": the read hung or crashed";
    EXPECT_EQ(*answer, expected) << row.name;
  }
}

TEST(WebAppCaFile, AFileWithoutReadPermissionIsAnError) {
  const TestAuthority authority;
  const test::TempDirectory dir;
  const auto file = dir.write("ca.pem", authority.root_pem());
  // With no permission bits left the owner cannot open the file either, so a run without root sees
  // the same refusal.
  fs::permissions(file, fs::perms::none);
  // Others need the execute bit to pass through the directory. Without it the refusal could come
  // from the directory, and the file's own permissions would not be tested.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // Root reads any file, so as root the read runs as the unprivileged user "nobody".
  const bool as_root = ::geteuid() == 0;
  const auto answer = test::run_in_child([&]() -> std::string {
    // The group goes first, because a process that has given up root may no longer change its
    // group. This happens in the child, so the test itself keeps its rights for cleaning up.
    if (as_root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return "could not drop root";
    return describe(read_web_app_roots(file.string()));
  });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "error: " + kKey + ": could not read " + file.string() + ": Permission denied");
}

// One row gives both sources of the key and the outcome: either the configuration with its count
// of roots or the error that stops it.
struct LoadCase {
  const char* name;
  std::string environment;  // the key's value in the environment; "" leaves it out
  std::string env_file;     // the env file's text
  std::string expected;     // "{ca}" stands for the CA file's path
};

// The key is read like every setting, environment first, and a bad file is the
// configuration's error: the boot screen shows it instead of public roots alone.
TEST(WebAppCaFile, IsReadLikeEverySettingAndStopsABadConfiguration) {
  const TestAuthority authority;
  const test::TempDirectory dir;
  const std::string ca = dir.write("ca.pem", authority.root_pem()).string();
  // This path names no file, which shows which source won. In the row with both sources, a reader
  // that preferred the env file would end in an error instead of one root.
  const std::string missing = (dir.path() / "missing.pem").string();
  const std::string url = "NIMBRA_WEB_APP_URL=https://web.example/\n";
  // In the last row both the URL and the CA file are wrong, and the missing URL is the error
  // reported.
  const std::vector<LoadCase> cases = {
      {"not given", "", url, "config, no extra roots"},
      {"given empty in the env file", "", url + kKey + "=\n", "config, no extra roots"},
      {"from the env file", "", url + kKey + "=\"" + ca + "\"\n", "config, 1 roots"},
      {"from the environment", ca, url, "config, 1 roots"},
      {"environment before the env file", ca, url + kKey + "=" + missing + "\n",
       "config, 1 roots"},
      {"missing file", "", url + kKey + "=" + missing + "\n",
       "error: " + kKey + ": could not read " + missing + ": No such file or directory"},
      {"URL error comes first", "", kKey + "=" + missing + "\n",
       "error: NIMBRA_WEB_APP_URL is not configured"},
  };
  for (const LoadCase& row : cases) {
    test::ScopedEnvironment environment;
    // The other settings are cleared too, so that a value on the machine cannot stand in for one
    // the env file leaves out or change the result.
    for (const char* name : {"NIMBRA_WEB_APP_URL", "NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP",
                             "NIMBRA_DEVICE_CONSOLE_TOUCH_REQUIRED",
                             "NIMBRA_DEVICE_CONSOLE_RENDERING"}) {
      environment.unset(name);
    }
    // An empty entry in the table means the variable is absent, which is not the same as set to
    // nothing. The empty value is tried through the env file instead.
    if (row.environment.empty()) {
      environment.unset(kKey);
    } else {
      environment.set(kKey, row.environment);
    }
    environment.set(std::string(kEnvFileKey), dir.write("console.env", row.env_file).string());
    const ConfigOutcome outcome = load_device_console_config();
    std::string seen;
    if (const auto* error = std::get_if<ConfigError>(&outcome)) {
      seen = "error: " + error->message;
    } else {
      // The roots are already in the loaded configuration, so the file was read while loading and
      // a bad one cannot turn up later.
      seen = "config, " + describe(std::get<DeviceConsoleConfig>(outcome).webAppExtraRoots);
    }
    EXPECT_EQ(seen, row.expected) << row.name;
  }
}

// ---------------------------------------------------------------------------------------
// The window's second look: a chain against the probe's roots, for the web app's host

struct ChainCase {
  const char* name;
  std::string uri;
  // DER certificates with the server's own first, followed by whatever it sends along.
  std::vector<std::string> chain;
  // The host to trust, or nothing when the chain or the page is refused.
  std::optional<std::string> expected;
};

TEST(WebAppCertificateCheck, AcceptsOnlyAChainThatVerifiesForTheWebAppsHost) {
  const TestAuthority site;     // the setting's root
  const TestAuthority foreign;  // a root nobody here trusts
  const test::TempDirectory dir;
  // The roots take the same way as in use, from file through reader to store, so the check is
  // tried with what the setting really yields.
  const auto roots = read_web_app_roots(dir.write("ca.pem", site.root_pem()).string());
  ASSERT_TRUE(std::holds_alternative<std::string>(roots)) << describe(roots);
  const auto store = kiosk_root_store(std::get<std::string>(roots));

  const std::string web_app = "https://web.site.example/app/";
  const ConfigOutcome config = DeviceConsoleConfig{web_app, false};
  const WebAppCertificateCheck check(config, store);
  // Only the certificate text is read here, which is why rows that glue a root onto the chain can
  // leave the key empty.
  const auto chain_for = [](const TlsIdentity& identity) {
    return der_chain(identity.certificate_pem);
  };
  const auto good = chain_for(site.issue({"DNS:web.site.example"}));
  // The certificate itself stays intact and only one byte follows it. A check that parsed the
  // front and ignored the rest would accept it, and the row expects a refusal.
  auto with_trailing_byte = good;
  with_trailing_byte.front().push_back('\0');
  // Page and chain both have to fit. The good chain is refused for another port, for plain HTTP
  // and for a text that is no URL, and a valid certificate for another host is refused because
  // that page is not the web app's. Path and query do not matter, as page?x=1 shows. A trusted
  // root sent along does not help when the server's certificate was issued by someone else.
  const std::vector<ChainCase> cases = {
      {"private authority, the web app's host", web_app + "page?x=1", good, "web.site.example"},
      {"with the root sent along", web_app, chain_for({site.issue({"DNS:web.site.example"}).certificate_pem +
                                                        site.root_pem(), ""}),
       "web.site.example"},
      {"wildcard certificate", web_app, chain_for(site.issue({"DNS:*.site.example"})), "web.site.example"},
      {"certificate for another host", web_app, chain_for(site.issue({"DNS:other.site.example"})),
       std::nullopt},
      {"expired certificate", web_app,
       chain_for(site.issue({"DNS:web.site.example"}, Validity::expired)), std::nullopt},
      {"self-signed certificate", web_app,
       chain_for(test::self_signed_identity({"DNS:web.site.example"})), std::nullopt},
      {"authority nobody here trusts", web_app, chain_for(foreign.issue({"DNS:web.site.example"})),
       std::nullopt},
      {"chain sent with a trusted root it does not lead to", web_app,
       chain_for({foreign.issue({"DNS:web.site.example"}).certificate_pem + site.root_pem(), ""}),
       std::nullopt},
      {"another origin's page", "https://other.site.example/", chain_for(site.issue({"DNS:other.site.example"})),
       std::nullopt},
      {"the web app's host on another port", "https://web.site.example:8443/", good, std::nullopt},
      {"plain HTTP", "http://web.site.example/", good, std::nullopt},
      {"not a URL", "web.site.example", good, std::nullopt},
      {"no certificate", web_app, {}, std::nullopt},
      {"bytes that are no certificate", web_app, {"\x30\x03\x02\x01\x00"}, std::nullopt},
      {"certificate with a byte after it", web_app, with_trailing_byte, std::nullopt},
  };
  for (const ChainCase& row : cases) {
    EXPECT_EQ(check.host_to_trust(row.uri, row.chain), row.expected) << row.name;
  }
}

// The names are what the certificate is issued for. The expected host is written as in the URL, so
// an IPv6 address keeps its brackets.
struct AddressCase {
  const char* name;
  std::string web_app;
  std::vector<std::string> names;
  std::optional<std::string> expected;
};

// Addresses are matched against the certificate's IP entries, never as DNS names.
TEST(WebAppCertificateCheck, MatchesAddressesAsAddresses) {
  const TestAuthority site;
  const auto store = kiosk_root_store(site.root_pem());
  const std::vector<AddressCase> cases = {
      {"IPv4", "https://127.0.0.1:4443/", {"IP:127.0.0.1"}, "127.0.0.1"},
      {"IPv4 against another address", "https://127.0.0.2/", {"IP:127.0.0.1"}, std::nullopt},
      {"IPv4 written as a DNS name", "https://127.0.0.1/", {"DNS:127.0.0.1"}, std::nullopt},
      {"IPv6", "https://[::1]/", {"IP:::1"}, "[::1]"},
      {"IPv6 against IPv4", "https://[::1]/", {"IP:127.0.0.1"}, std::nullopt},
  };
  for (const AddressCase& row : cases) {
    // The check is bound to one web app, so each row makes its own. The page asked about is the
    // web app itself, which leaves only the certificate's names to decide.
    const WebAppCertificateCheck check(DeviceConsoleConfig{row.web_app, false}, store);
    EXPECT_EQ(check.host_to_trust(row.web_app, der_chain(site.issue(row.names).certificate_pem)),
              row.expected)
        << row.name;
  }
}

// ---------------------------------------------------------------------------------------
// The probe over real HTTPS with the roots the setting adds

struct ProbeTrustCase {
  const char* name;
  bool public_like_root_built_in;  // the public-like test root stands among the built-in set
  bool setting;                    // the setting names the private authority's root
  // A plain function pointer, so the lambdas in the table cannot capture anything and get both
  // authorities as arguments.
  TlsIdentity (*identity)(const TestAuthority& public_like, const TestAuthority& site);
  // Environment variables to set for the row; empty for a station that trusts nothing special.
  std::map<std::string, std::string> station_store;  // the station's own trust store points at
  bool passes;
};

TEST(WebAppProbe, TrustsThePublicRootsPlusTheSettingsFile) {
  const TestAuthority public_like;
  const TestAuthority site;
  const test::TempDirectory dir;
  const std::string site_file = dir.write("site.pem", site.root_pem()).string();
  const std::string site_roots = std::get<std::string>(read_web_app_roots(site_file));
  // These are the variables OpenSSL reads for its default trust store. Both lead to the private
  // root, so a client that used the station's store would accept the site's server.
  const std::map<std::string, std::string> station_trusts_site = {
      {"SSL_CERT_FILE", site_file}, {"SSL_CERT_DIR", dir.path().string()}};
  const auto loopback = std::vector<std::string>{"IP:127.0.0.1"};
  using Make = TlsIdentity (*)(const TestAuthority&, const TestAuthority&);
  const Make public_chain = [](const TestAuthority& p, const TestAuthority&) {
    return p.issue({"IP:127.0.0.1"});
  };
  const Make site_chain = [](const TestAuthority&, const TestAuthority& s) {
    return s.issue({"IP:127.0.0.1"});
  };
  // The second row shows that the setting adds to the built-in roots and does not replace them.
  // The last row must fail although the station trusts the authority, because neither the built-in
  // set nor the setting does.
  const std::vector<ProbeTrustCase> cases = {
      {"public-like chain", true, false, public_chain, {}, true},
      {"public-like chain, setting given", true, true, public_chain, {}, true},
      {"private authority without the setting", true, false, site_chain, {}, false},
      {"private authority with the setting", false, true, site_chain, {}, true},
      {"wrong host",
       false,
       true,
       [](const TestAuthority&, const TestAuthority& s) { return s.issue({"DNS:other.example"}); },
       {},
       false},
      {"expired",
       false,
       true,
       [](const TestAuthority&, const TestAuthority& s) {
         return s.issue({"IP:127.0.0.1"}, Validity::expired);
       },
       {},
       false},
      {"self-signed leaf",
       false,
       true,
       [](const TestAuthority&, const TestAuthority&) {
         return test::self_signed_identity({"IP:127.0.0.1"});
       },
       {},
       false},
      {"station store trusts what we do not", true, false, site_chain, station_trusts_site, false},
  };
  for (const ProbeTrustCase& row : cases) {
    test::ScopedEnvironment environment;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      environment.unset(name);
    }
    // Set after the clearing, which would remove them again, and before the client is built, so
    // that it could pick them up if it looked.
    for (const auto& [name, value] : row.station_store) environment.set(name, value);
    LoopbackServer web_app(test::reply_status(200), row.identity(public_like, site));
    const std::string extra = row.setting ? site_roots : "";
    // A test authority cannot be among the real built-in roots, so the test builder is given its
    // root together with the setting's. The other rows go through the ordinary builder and store.
    auto built = row.public_like_root_built_in
                     ? build_kiosk_http_client_for_tests(public_like.root_pem() + extra)
                     : build_kiosk_http_client(kiosk_root_store(extra));
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<KioskHttpClient>>(built)) << row.name;
    auto state = std::make_shared<const RuntimeState>(
        RuntimeState{DeviceConsoleConfig{web_app.url(), false},
                     std::get<std::shared_ptr<KioskHttpClient>>(std::move(built))});
    test::Awaited<ProbeOutcome> outcome;
    probe(state, outcome.callback());
    const auto answer = outcome.get();
    ASSERT_TRUE(answer.has_value()) << row.name << ": no answer";
    ASSERT_TRUE(std::holds_alternative<WebAppProbe>(*answer)) << row.name;
    const auto& result = std::get<WebAppProbe>(*answer);
    EXPECT_EQ(result.status, row.passes ? "pass" : "fail") << row.name << ": " << result.message;
    // A refused certificate has to end the connection before any request goes out, so the server
    // has seen no request head at all. A pass means exactly one.
    EXPECT_EQ(web_app.request_heads().size(), row.passes ? 1u : 0u) << row.name;
  }
}

}  // namespace
}  // namespace nimbra::runtime
