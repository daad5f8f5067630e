// The kiosk HTTP client against real servers on loopback: what it sends, what it makes of
// what comes back (hostile answers included), trust, proxies, time limits and concurrency.
#include "runtime/http_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "runtime/http_client_for_tests.h"
#include "runtime/mozilla_roots.h"
#include "runtime/proxy_environment.h"
#include "support/env_sandbox.h"
#include "support/loopback_certificates.h"
#include "support/loopback_server.h"
#include "url/url.h"

namespace nimbra::runtime {
namespace {

using test::Awaited;
using test::LoopbackServer;
using Clock = std::chrono::steady_clock;

// The four settings are listed in both spellings because lookup honours either one, as the
// precedence tests at the end show. One left out here would let the machine's own value decide
// where a test's requests go.
constexpr std::array<const char*, 8> kProxyVariables{"http_proxy",  "HTTP_PROXY", "https_proxy",
                                                     "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                                     "no_proxy",    "NO_PROXY"};

// Whatever proxy the machine running the tests uses must not leak into them.
void clear_proxy_environment(test::ScopedEnvironment& environment) {
  // Tests that want a proxy set it after this call, because a value set earlier would be unset
  // again here.
  for (const char* name : kProxyVariables) environment.unset(name);
}

// Takes the variant by value so that the pointer can be moved out of it. A build error is recorded
// with ADD_FAILURE, which doesn't stop the test, and null comes back. Callers therefore need their
// ASSERT_TRUE on the client before they use it.
std::shared_ptr<KioskHttpClient> unwrap(
    std::variant<std::shared_ptr<KioskHttpClient>, std::string> built) {
  if (auto* error = std::get_if<std::string>(&built)) {
    ADD_FAILURE() << "building the client failed: " << *error;
    return nullptr;
  }
  return std::get<std::shared_ptr<KioskHttpClient>>(std::move(built));
}

std::shared_ptr<KioskHttpClient> production_client() {
  return unwrap(build_kiosk_http_client());
}

// The PEM text takes the place of the built-in roots, so servers certified by a throwaway test
// authority can pass verification. The text may also be deliberately damaged, as in the root
// bundle test.
std::shared_ptr<KioskHttpClient> client_trusting(const std::string& root_pem) {
  return unwrap(build_kiosk_http_client_for_tests(root_pem));
}

// "status 200" or "failure: <description>", so a table row's mismatch reads plainly.
std::string describe(const HttpOutcome& outcome) {
  // Outcomes are compared as whole strings, so the wording of a failure and the URL inside it are
  // part of what the tests pin down.
  if (const auto* status = std::get_if<HttpStatus>(&outcome)) {
    return "status " + std::to_string(status->code);
  }
  return "failure: " + std::get<HttpFailure>(outcome).description;
}

// Refused connections, rejected certificates, time limits and malformed answers all end in this
// one text. Tests that need to tell these apart look at elapsed time, connection counts or the
// request heads a server recorded.
std::string sending_failure(const std::string& url) {
  return "failure: error sending request for url (" + url + ")";
}

std::string head_too_large(const std::string& url) {
  return "failure: response head too large for url (" + url + ")";
}

// "failure" and "too large" in a table stand for the sending error and the head-size error
// with the URL; anything else is taken as it is.
std::string expected_for(std::string_view expected, const std::string& url) {
  if (expected == "failure") return sending_failure(url);
  if (expected == "too large") return head_too_large(url);
  return std::string(expected);
}

// Turns the asynchronous get into a blocking call. If no answer arrives, the result is a text that
// matches no expected outcome, so a hang shows up as a failed comparison and not as a null
// dereference.
std::string fetch(KioskHttpClient& client, const std::string& url) {
  Awaited<HttpOutcome> outcome;
  client.get(url, outcome.callback());
  const auto answer = outcome.get();
  return answer ? describe(*answer) : "no answer (hang)";
}

// Measured on the steady clock, so an adjustment of the system time during a test can't distort
// the time limits being checked.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Header lines of a request head: lower-cased names to values.
std::multimap<std::string, std::string> header_fields(const std::string& head) {
  std::multimap<std::string, std::string> fields;
  // Skips the request line, which has no colon to split at. The head must contain at least one
  // CRLF for this to find the first header.
  std::size_t at = head.find("\r\n") + 2;
  while (at < head.size()) {
    const std::size_t end = head.find("\r\n", at);
    const std::string line = head.substr(at, end - at);
    at = end + 2;
    // The blank line ends the header section, so nothing after it may be read as a field.
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    // Header names are case-insensitive, so they are folded before comparison. The lambda takes
    // unsigned char because std::tolower is undefined for negative char values.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    fields.emplace(name, line.substr(line.find_first_not_of(' ', colon + 1)));
  }
  return fields;
}

// Compares the complete set of header fields, so any header beyond Host and Accept fails the test,
// whether libcurl adds it by default or a later change does.
TEST(KioskHttpClient, SendsOneGetWithOnlyHostAndAccept) {
  test::ScopedEnvironment environment;
  clear_proxy_environment(environment);
  LoopbackServer server(test::reply_status(200));
  auto client = production_client();
  ASSERT_TRUE(client);

  EXPECT_EQ(fetch(*client, server.url("/app/?station=7")), "status 200");

  const auto heads = server.request_heads();
  // Exactly one head also rules out a silent retry. It has to be an ASSERT because the lines below
  // index the first element.
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("GET /app/?station=7 HTTP/1.1\r\n")) << heads[0];
  const std::multimap<std::string, std::string> expected{
      {"accept", "*/*"}, {"host", "127.0.0.1:" + std::to_string(server.port())}};
  EXPECT_EQ(header_fields(heads[0]), expected) << heads[0];
}

// The response is a std::string, not a C string, because some rows contain NUL bytes.
struct AnswerCase {
  const char* name;
  std::string response;
  const char* expected;  // "status N", or "failure" for the sending error with the URL
};

// Each answer from a server of its own, through one client.
void expect_answers(const std::vector<AnswerCase>& cases) {
  // The client is shared across rows on purpose: a malformed answer in one row must not disturb
  // the requests that follow it.
  auto client = production_client();
  ASSERT_TRUE(client);
  for (const AnswerCase& row : cases) {
    LoopbackServer server(test::reply(row.response));
    // The URL differs from row to row because each server has its own port, so the expected text
    // can only be completed here.
    const std::string url = server.url();
    EXPECT_EQ(fetch(*client, url), expected_for(row.expected, url)) << "case: " << row.name;
  }
}

// What a server writes back, byte for byte, and what the client must make of it.
TEST(KioskHttpClient, MapsEveryAnswerToAStatusOrAClearFailure) {
  test::ScopedEnvironment environment;
  clear_proxy_environment(environment);
  // The outcome is settled once the final head is complete. The chunked row stops right after its
  // chunk size and still counts as 503, and the 103 is skipped in favour of the 204. Codes are not
  // limited to the registered ones, so 999 passes, but 000 is refused. The binary row gives its
  // length of 10 explicitly, because its first byte is a NUL that would otherwise end the string.
  // The 100 KB header is 102,400 bytes, well over the 65,536 allowed.
  const std::vector<AnswerCase> cases = {
      {"ok with a body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "status 200"},
      {"no reason phrase, body until close", "HTTP/1.1 302\r\nLocation: /login\r\n\r\nmore",
       "status 302"},
      {"chunked body never read", "HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n",
       "status 503"},
      {"interim 103 before the final head",
       "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
       "status 204"},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 0\n\n", "status 200"},
      {"HTTP/1.0 answer", "HTTP/1.0 404 Not Found\r\n\r\ngone", "status 404"},
      {"status 999", "HTTP/1.1 999 Odd\r\nContent-Length: 0\r\n\r\n", "status 999"},
      {"status 000", "HTTP/1.1 000 Zero\r\nContent-Length: 0\r\n\r\n", "failure"},
      {"garbage instead of a status line", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "failure"},
      {"binary junk", std::string("\x00\xff\xfe\x16\x03\x01\r\n\r\n", 10), "failure"},
      {"header line of 100 KB",
       "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(100 * 1024, 'a') + "\r\n\r\n", "too large"},
      {"closed mid-head", "HTTP/1.1 200 OK\r\nContent-Le", "failure"},
      {"closed after the status line", "HTTP/1.1 200 OK\r\n", "failure"},
      {"closed without a byte", "", "failure"},
  };
  expect_answers(cases);
}

// The page engine's limit on a response head: 64 KiB from the status line up to the last
// header line, the blank line that ends the head not counted.
constexpr std::size_t kEngineHeadLimit = 64 * 1024;
// These are 17 bytes with the CRLF. The head builders subtract that length, and the 404 row below
// cuts off exactly 17 characters to replace this line.
const std::string kStatusLine = "HTTP/1.1 200 OK\r\n";

// A head of `size` bytes before its blank line: the status line and one long header.
std::string one_header_head(std::size_t size) {
  // The fixed parts take 17 + 12 = 29 bytes, so a head of 65,536 gets 65,507 filler bytes. The
  // size must be at least 29, or the unsigned subtraction wraps around. The closing blank line
  // comes on top and is not part of the size.
  const std::size_t filler = size - kStatusLine.size() - std::string_view("X-Filler: \r\n").size();
  return kStatusLine + "X-Filler: " + std::string(filler, 'a') + "\r\n\r\n";
}

// The same size made of 30-byte header lines, the last one padded to the size.
std::string many_headers_head(std::size_t size) {
  std::string head = kStatusLine;
  // The loop goes on only while a 30-byte line and the 9 fixed bytes of the pad header ("X-Pad: "
  // and CRLF) both still fit with a byte to spare. It therefore ends with 10 to 39 bytes left, and
  // the subtraction below can't wrap.
  for (unsigned i = 0; size - head.size() > 30 + 9; ++i) {
    char line[40];
    // "X-Header-" (9), seven digits, ": " (2), ten value characters and CRLF (2) make 30 bytes.
    // The modulo keeps the number at seven digits; an eighth would break the arithmetic of the
    // loop condition.
    std::snprintf(line, sizeof line, "X-Header-%07u: 0123456789\r\n", i % 10000000);
    head.append(line);
  }
  // At 65,536 bytes, 2,183 lines leave 65,536 - 17 - 65,490 = 29 bytes, so the pad is 20
  // characters. One more byte in the requested size makes it 21, which gives the rows exact
  // control over the limit.
  const std::size_t pad = size - head.size() - 9;
  head.append("X-Pad: ").append(pad, 'b').append("\r\n");
  return head + "\r\n";
}

// A web app the window could not load must not pass the probe: heads past the engine's limit
// fail with an error of their own, heads up to it are answers like any other.
TEST(KioskHttpClient, RefusesAResponseHeadTheWebEngineWouldRefuse) {
  test::ScopedEnvironment environment;
  clear_proxy_environment(environment);
  const std::string interim = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n";
  // Becomes an interim head of exactly the limit in the table. Characters 9 to 11 hold the status
  // code, so putting "103" in place of "200" leaves the size unchanged.
  const std::string large_interim = one_header_head(kEngineHeadLimit);
  const std::vector<AnswerCase> cases = {
      {"one header, head at the limit", one_header_head(kEngineHeadLimit), "status 200"},
      {"one header, one byte past the limit", one_header_head(kEngineHeadLimit + 1), "too large"},
      {"many headers, head at the limit", many_headers_head(kEngineHeadLimit), "status 200"},
      {"many headers, one byte past the limit", many_headers_head(kEngineHeadLimit + 1),
       "too large"},
      {"one header of 70 KB", one_header_head(70 * 1000), "too large"},
      {"10,000 headers (290 KB)", many_headers_head(290 * 1000), "too large"},
      {"bare line feeds, one byte past the limit",
       "HTTP/1.1 200 OK\n" + std::string("X-Filler: ") +
           std::string(kEngineHeadLimit + 1 - 16 - 11, 'a') + "\n\n",
       "too large"},
      // Each head is the engine's to read on its own: an interim head does not count
      // against the final one.
      {"interim head at the limit, then a small final head",
       large_interim.substr(0, 9) + "103" + large_interim.substr(12) +
           "HTTP/1.1 204 No Content\r\n\r\n",
       "status 204"},
      {"small interim head, then a final head past the limit",
       interim + one_header_head(kEngineHeadLimit + 1), "too large"},
      {"past the limit with a 404",
       "HTTP/1.1 404 Not Found\r\n" + one_header_head(kEngineHeadLimit + 1).substr(17),
       "too large"},
  };
  expect_answers(cases);
}

TEST(KioskHttpClient, AssemblesAHeadSentOneByteAtATime) {
  test::ScopedEnvironment environment;
  clear_proxy_environment(environment);
  // With pieces of one byte, status line, header names and CRLF pairs are split at every possible
  // place. The 301 also shows that redirects are reported and not followed: names under .invalid
  // don't resolve, so following it would end in a failure.
  LoopbackServer server(test::reply_in_pieces(
      "HTTP/1.1 301 Moved\r\nLocation: https://example.invalid/\r\nContent-Length: 0\r\n\r\n", 1));
  auto client = production_client();
  ASSERT_TRUE(client);
  EXPECT_EQ(fetch(*client, server.url()), "status 301");
}

TEST(KioskHttpClient, NeverDownloadsALargeBody) {
  test::ScopedEnvironment environment;
  clear_proxy_environment(environment);
  // One gibibyte, far more than socket buffers on either side can absorb, so the server can only
  // finish writing if someone reads the body.
  constexpr std::size_t kBodySize = std::size_t{1} << 30;
  LoopbackServer server(test::stream_large_body(kBodySize));
  auto client = production_client();
  ASSERT_TRUE(client);

  EXPECT_EQ(fetch(*client, server.url()), "status 200");
  // The server's writes must start failing because the client hung up; a client that read
  // on would keep it writing (or leave it blocked) far past this bound.
  const auto give_up = Clock::now() + std::chrono::seconds(15);
  // The fetch returns as soon as the head is in, while the server notices the hang-up later on its
  // side. Hence the polling, in steps of 20 ms, instead of an immediate check.
  while (server.finished_connections() == 0 && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Stops the test here if the server is still busy, because the byte count below means something
  // only after the writing has ended.
  ASSERT_EQ(server.finished_connections(), 1) << "the server is still writing the body";
  // A sixteenth is 64 MiB. That leaves ample room for data that was already in socket buffers when
  // the client closed, yet is far from the whole body.
  EXPECT_LT(server.bytes_written(), kBodySize / 16) << "bytes the server got rid of";
}

TEST(KioskHttpClient, ReusesAnIdleConnectionAfterABodylessAnswer) {
  test::ScopedEnvironment environment;
  clear_proxy_environment(environment);
  // A 204 has no body, so nothing unread remains on the connection and it can carry the next
  // request. That is the counterpart to the large body above, where the client has to hang up.
  LoopbackServer server(test::reply_status_keep_alive(204));
  auto client = production_client();
  ASSERT_TRUE(client);
  EXPECT_EQ(fetch(*client, server.url()), "status 204");
  EXPECT_EQ(fetch(*client, server.url()), "status 204");
  // One connection together with two recorded heads proves the reuse. Either number alone could
  // also come from a second request that was never sent.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.request_heads().size(), 2u);
}

struct TrustCase {
  const char* name;
  // Chooses between a client that knows only the test authority's root and the production client
  // with its built-in roots.
  bool client_trusts_test_root;
  // When set, the certificate carries the same names but is not issued by the test authority, so
  // no chain leads to the test root.
  bool self_signed;
  std::vector<std::string> certificate_names;
  std::map<std::string, std::string> environment;
  const char* expected;
};

TEST(KioskHttpClient, TrustsOnlyItsRootsAndChecksTheHostName) {
  const test::TestAuthority authority;
  test::TempDirectory scratch;
  // The same root the trusting client gets in memory, written to disk so that environment
  // variables can point at it.
  const auto authority_file = scratch.write("test-root.pem", authority.root_pem());
  // Each failing row departs from the first one in a single respect, so its failure has one cause.
  // The last row offers the right root through variables that OpenSSL and the curl tool are known
  // to consult. If the client picked up any of them, the server would be accepted and the row
  // would read "status 200".
  const std::vector<TrustCase> cases = {
      {"chain to a trusted root", true, false, {"IP:127.0.0.1"}, {}, "status 200"},
      {"private authority, built-in roots only", false, false, {"IP:127.0.0.1"}, {}, "failure"},
      {"self-signed certificate", true, true, {"IP:127.0.0.1"}, {}, "failure"},
      {"certificate for another host", true, false, {"DNS:other.example"}, {}, "failure"},
      {"station trust store points at the private root",
       false,
       false,
       {"IP:127.0.0.1"},
       {{"SSL_CERT_FILE", authority_file.string()},
        {"SSL_CERT_DIR", scratch.path().string()},
        {"CURL_CA_BUNDLE", authority_file.string()}},
       "failure"},
  };
  for (const TrustCase& row : cases) {
    // Declared inside the loop so that the trust store variables of one row are not carried into
    // the next. They are set before the client is built, so reading them at build time would be
    // noticed as well.
    test::ScopedEnvironment environment;
    clear_proxy_environment(environment);
    for (const auto& [name, value] : row.environment) environment.set(name, value);
    LoopbackServer server(test::reply_status(200),
                          row.self_signed ? test::self_signed_identity(row.certificate_names)
                                          : authority.issue(row.certificate_names));
    auto client =
        row.client_trusts_test_root ? client_trusting(authority.root_pem()) : production_client();
    ASSERT_TRUE(client) << "case: " << row.name;
    const std::string url = server.url();
    // The string_view makes this a comparison of text; comparing the const char* directly would
    // compare addresses.
    const std::string expected =
        std::string_view(row.expected) == "failure" ? sending_failure(url) : row.expected;
    EXPECT_EQ(fetch(*client, url), expected) << "case: " << row.name;
  }
}

// The roots are parsed once and shared by every connection: each new connection must still
// get them, and a verdict on one server must not carry over to the next.
TEST(KioskHttpClient, EveryNewTlsConnectionIsVerifiedAgainstTheSharedRoots) {
  test::ScopedEnvironment environment;
  clear_proxy_environment(environment);
  const test::TestAuthority authority;
  LoopbackServer trusted(test::reply_status(200), authority.issue({"IP:127.0.0.1"}));
  LoopbackServer other_host(test::reply_status(200), authority.issue({"DNS:other.example"}));
  LoopbackServer self_signed(test::reply_status(200), test::self_signed_identity({"IP:127.0.0.1"}));
  auto client = client_trusting(authority.root_pem());
  ASSERT_TRUE(client);
  constexpr int kRounds = 12;
  // Accepted and refused servers alternate, so a verdict that was wrongly kept would show in
  // either direction: a refused server let in after the trusted one, or the trusted one turned
  // away in the next round.
  for (int round = 0; round < kRounds; ++round) {
    EXPECT_EQ(fetch(*client, trusted.url()), "status 200") << "round " << round;
    EXPECT_EQ(fetch(*client, other_host.url()), sending_failure(other_host.url()))
        << "round " << round << ": certificate for another host";
    EXPECT_EQ(fetch(*client, self_signed.url()), sending_failure(self_signed.url()))
        << "round " << round << ": self-signed certificate";
  }
  // The server closes after each answer, so every round was a handshake of its own.
  EXPECT_EQ(trusted.connections(), kRounds);
  EXPECT_EQ(trusted.request_heads().size(), static_cast<std::size_t>(kRounds));
  // No recorded head means that the request was held back until verification had passed. A check
  // made only after sending would already have disclosed the URL to the wrong server.
  EXPECT_TRUE(other_host.request_heads().empty());
  EXPECT_TRUE(self_signed.request_heads().empty());
}

struct RootBundleCase {
  const char* name;
  // The complete PEM text handed to the client as its only roots, not an addition to the built-in
  // ones.
  std::string extra_roots;
  const char* expected;  // for the test authority's server: "status 200" or "failure"
};

// A damaged root bundle fails every HTTPS request (never half of the roots trusted, never
// a crash) while plain HTTP goes on working.
TEST(KioskHttpClient, ADamagedRootBundleFailsHttpsButNotHttp) {
  test::ScopedEnvironment environment;
  clear_proxy_environment(environment);
  const test::TestAuthority authority;
  const std::string& root = authority.root_pem();
  // What counts is whether a certificate block was begun. Text or NUL bytes outside a block are
  // skipped, so the good root still works. A block that is begun but can't be decoded or has no
  // end spoils the whole bundle, even when a valid root comes before it. The NUL row passes its
  // length of 6 explicitly, since a C string would end at the first byte.
  const std::vector<RootBundleCase> cases = {
      {"root followed by plain text", root + "not a certificate\n", "status 200"},
      {"root followed by a block of junk",
       root + "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", "failure"},
      {"root cut off halfway", root.substr(0, root.size() / 2), "failure"},
      {"root without its end line",
       root.substr(0, root.find("-----END")) + "\n-----BEGIN CERTIFICATE-----\n", "failure"},
      {"NUL bytes after the root", root + std::string("\0junk\0", 6), "status 200"},
  };
  LoopbackServer https(test::reply_status(200), authority.issue({"IP:127.0.0.1"}));
  LoopbackServer http(test::reply_status(200));
  for (const RootBundleCase& row : cases) {
    // Building succeeds even with a damaged bundle. The damage shows only when a request needs the
    // roots, which is why plain HTTP can still be served.
    auto client = client_trusting(row.extra_roots);
    ASSERT_TRUE(client) << "case: " << row.name;
    const std::string expected =
        std::string_view(row.expected) == "failure" ? sending_failure(https.url()) : row.expected;
    // Twice: the next connection parses again and must fail the same way.
    EXPECT_EQ(fetch(*client, https.url()), expected) << "case: " << row.name;
    EXPECT_EQ(fetch(*client, https.url()), expected) << "case: " << row.name << ", again";
    // Sent through the same client after two HTTPS attempts, so it also shows that failed TLS
    // setups leave the client usable.
    EXPECT_EQ(fetch(*client, http.url()), "status 200") << "case: " << row.name;
  }
}

struct ProxyTrustCase {
  const char* name;
  bool client_trusts_test_root;
  bool self_signed;
  std::vector<std::string> certificate_names;
};

// An HTTPS proxy is held to the same roots as an origin: only a proxy that passes gets to
// see the CONNECT (which it refuses, so the request still fails).
TEST(KioskHttpClient, VerifiesAnHttpsProxyAgainstTheSameRoots) {
  const test::TestAuthority authority;
  test::TempDirectory scratch;
  const auto authority_file = scratch.write("test-root.pem", authority.root_pem());
  const std::vector<ProxyTrustCase> cases = {
      {"proxy under a trusted root", true, false, {"IP:127.0.0.1"}},
      {"proxy under a root the client lacks", false, false, {"IP:127.0.0.1"}},
      {"self-signed proxy", true, true, {"IP:127.0.0.1"}},
      {"proxy certificate for another host", true, false, {"DNS:other.example"}},
  };
  for (const ProxyTrustCase& row : cases) {
    // The 403 is the reply to CONNECT. It can only be given once the TLS handshake with the proxy
    // has succeeded.
    LoopbackServer proxy(test::reply_status(403),
                         row.self_signed ? test::self_signed_identity(row.certificate_names)
                                         : authority.issue(row.certificate_names));
    // Has a valid certificate in every row, so the origin itself gives no reason for a failure and
    // the proxy's certificate is what varies.
    LoopbackServer origin(test::reply_status(200), authority.issue({"IP:127.0.0.1"}));
    test::ScopedEnvironment environment;
    clear_proxy_environment(environment);
    environment.set("HTTPS_PROXY", proxy.url());
    // A station store that would trust the proxy must change nothing.
    environment.set("SSL_CERT_FILE", authority_file.string());
    auto client =
        row.client_trusts_test_root ? client_trusting(authority.root_pem()) : production_client();
    ASSERT_TRUE(client) << "case: " << row.name;
    // The result is the same in all four rows, since even an accepted proxy refuses the tunnel.
    // What sets the rows apart is whether the proxy got to see a request, checked below.
    EXPECT_EQ(fetch(*client, origin.url()), sending_failure(origin.url())) << "case: " << row.name;
    // Worked out from the row's fields instead of being listed in the table: known root, issued by
    // the authority, matching name. Only the first row meets all three.
    const bool proxy_passes = row.client_trusts_test_root && !row.self_signed &&
                              row.certificate_names.front() == "IP:127.0.0.1";
    const auto heads = proxy.request_heads();
    if (proxy_passes) {
      ASSERT_EQ(heads.size(), 1u) << "case: " << row.name;
      EXPECT_TRUE(heads[0].starts_with("CONNECT 127.0.0.1:" + std::to_string(origin.port())))
          << "case: " << row.name << "\n"
          << heads[0];
    } else {
      EXPECT_TRUE(heads.empty()) << "case: " << row.name << ": the proxy was trusted";
    }
    // A proxy that fails must not be bypassed by a direct connection to the origin.
    EXPECT_EQ(origin.connections(), 0) << "case: " << row.name;
  }
}

TEST(KioskHttpClient, BuiltInRootsAreTheWholeMozillaSetAndAllParse) {
  const std::string_view bundle = mozilla_root_bundle();
  // The BIO reads straight from the bundle's memory without copying it, so that memory must stay
  // valid until BIO_free. The length is passed because a string_view need not end in a NUL.
  BIO* bio = BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size()));
  std::size_t parsed = 0;
  // The reader returns null at the end of the data and also at the first block it can't parse. A
  // damaged root therefore ends the loop early and shows up as a count that is too low. Each
  // certificate returned belongs to the caller and is freed in the loop.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++parsed;
    X509_free(cert);
  }
  BIO_free(bio);
  // Guards the comparison below, which an empty bundle with a count of zero would also satisfy.
  EXPECT_GT(mozilla_root_count(), 100u);
  EXPECT_EQ(parsed, mozilla_root_count());
}

TEST(KioskHttpClient, ConnectionFailuresComeBackAsSendingErrors) {
  test::ScopedEnvironment environment;
  clear_proxy_environment(environment);
  auto client = production_client();
  ASSERT_TRUE(client);
  // Covers two stages of connecting: a refused port, and a host name under .invalid, which is
  // reserved so that it never resolves. The second entry is spelled as std::string because both
  // elements of the braced list must have the same type.
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(test::refused_port()) + "/",
                                 std::string("http://nimbra-probe.invalid/")}) {
    const auto start = Clock::now();
    EXPECT_EQ(fetch(*client, url), sending_failure(url));
    // The duration is only printed, since the time a failed name lookup takes depends on the
    // machine's resolver.
    std::cout << url << " failed after " << seconds_since(start) << " s\n";
  }
}

struct SilenceCase {
  const char* name;
  bool server_speaks_tls;
  // Set half a second below the actual limit, so that small timing differences don't fail the
  // test.
  double at_least_seconds;  // the limit that has to run out first
};

// A peer that stops talking: past the connection limit (3 s) when the TLS handshake
// stalls, past the request limit (5 s) when the head never comes.
TEST(KioskHttpClient, GivesUpOnASilentServerAtItsTimeLimits) {
  test::ScopedEnvironment environment;
  clear_proxy_environment(environment);
  const test::TestAuthority authority;
  const std::vector<SilenceCase> cases = {
      {"plain HTTP, no answer", false, 4.5},
      {"TLS done, no answer", true, 4.5},
  };
  auto client = client_trusting(authority.root_pem());
  ASSERT_TRUE(client);
  for (const SilenceCase& row : cases) {
    // Left empty, it makes the server speak plain HTTP. With an identity the handshake completes
    // and the silence starts only after it, which puts the second row under the request limit too.
    std::optional<test::TlsIdentity> identity;
    if (row.server_speaks_tls) identity = authority.issue({"IP:127.0.0.1"});
    LoopbackServer server(test::never_answer(), identity);
    const auto start = Clock::now();
    EXPECT_EQ(fetch(*client, server.url()), sending_failure(server.url())) << "case: " << row.name;
    const double took = seconds_since(start);
    std::cout << row.name << ": failed after " << took << " s\n";
    // An earlier failure would mean that something other than the time limit ended the request,
    // for example a refused connection, which gives the same text.
    EXPECT_GE(took, row.at_least_seconds) << "case: " << row.name;
  }
  // A plain server that never takes part in the TLS handshake.
  LoopbackServer silent(test::never_answer());
  // Written out by hand because an https URL is needed for a server that has no TLS identity. The
  // TCP connection succeeds, and then the client waits for a handshake reply that doesn't come.
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  const auto start = Clock::now();
  EXPECT_EQ(fetch(*client, url), sending_failure(url)) << "case: stalled TLS handshake";
  const double took = seconds_since(start);
  std::cout << "stalled TLS handshake: failed after " << took << " s\n";
  // Half a second below the 3 s connection limit, which still covers the TLS handshake and not
  // just the TCP connection.
  EXPECT_GE(took, 2.5) << "case: stalled TLS handshake";
}

TEST(KioskHttpClient, OverlappingRequestsEachGetTheirOwnAnswer) {
  test::ScopedEnvironment environment;
  clear_proxy_environment(environment);
  // The delay of 1.5 s is the margin by which the fast answer has to overtake the slow one.
  LoopbackServer slow(test::reply_status_after(std::chrono::milliseconds(1500), 503));
  LoopbackServer fast(test::reply_status(200));
  auto client = production_client();
  ASSERT_TRUE(client);

  std::mutex order_mutex;
  std::vector<std::string> order;
  // Wraps a callback so that the order of arrival is noted as well. Name and callback are captured
  // by value because the parameters are gone by the time an answer comes in. The mutex and the
  // list are captured by reference and outlive both requests, since the test waits for both
  // answers.
  auto recorder = [&](const std::string& name, std::function<void(HttpOutcome)> done) {
    return [&, name, done = std::move(done)](HttpOutcome outcome) {
      {
        // The callback doesn't run on the test's thread, so the list needs a lock. The entry is
        // made before done is called, so once both answers have been awaited the list is complete
        // and can be read without locking.
        std::lock_guard lock(order_mutex);
        order.push_back(name);
      }
      done(std::move(outcome));
    };
  };
  Awaited<HttpOutcome> slow_answer;
  Awaited<HttpOutcome> fast_answer;
  // The slow request goes first on purpose. If requests were handled one after the other, the
  // recorded order would be slow, fast.
  client->get(slow.url(), recorder("slow", slow_answer.callback()));
  client->get(fast.url(), recorder("fast", fast_answer.callback()));
  const auto fast_outcome = fast_answer.get();
  const auto slow_outcome = slow_answer.get();
  ASSERT_TRUE(fast_outcome && slow_outcome);
  EXPECT_EQ(describe(*fast_outcome), "status 200");
  EXPECT_EQ(describe(*slow_outcome), "status 503");
  EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
}

struct RefusedUrlCase {
  const char* name;
  std::string url;
  const char* expected;
};

TEST(KioskHttpClient, RefusesUrlsItCannotSendWithABuilderError) {
  // Text that doesn't parse as a URL gives the bare error, as there is no URL to name. The last
  // two rows parse but have a scheme the client doesn't send, so their error includes the URL. The
  // row with the NUL counts 17 + 1 + 12 = 30 characters; without the length it would shrink to a
  // valid loopback URL.
  const std::vector<RefusedUrlCase> cases = {
      {"empty", "", "failure: builder error"},
      {"not a URL", "just some words", "failure: builder error"},
      {"no host", "http://", "failure: builder error"},
      {"space in the host", "http://exa mple/", "failure: builder error"},
      {"NUL inside", std::string("http://127.0.0.1/\0http://evil/", 30), "failure: builder error"},
      {"other scheme", "ftp://127.0.0.1/", "failure: builder error for url (ftp://127.0.0.1/)"},
      {"local file", "file:///etc/passwd", "failure: builder error for url (file:///etc/passwd)"},
  };
  auto client = production_client();
  ASSERT_TRUE(client);
  for (const RefusedUrlCase& row : cases) {
    Awaited<std::thread::id> thread;
    Awaited<HttpOutcome> outcome;
    client->get(row.url,
                [thread_done = thread.callback(), done = outcome.callback()](HttpOutcome answer) {
                  // Reported before the answer, so the thread id is already there when the wait
                  // for the outcome returns.
                  thread_done(std::this_thread::get_id());
                  done(std::move(answer));
                });
    const auto answer = outcome.get();
    ASSERT_TRUE(answer) << "case: " << row.name;
    EXPECT_EQ(describe(*answer), row.expected) << "case: " << row.name;
    // Even an error known at once has to come from another thread. Answering inside get would run
    // the caller's callback in the middle of its own call, for instance while it holds a lock the
    // callback needs.
    EXPECT_NE(thread.get(), std::this_thread::get_id())
        << "case: " << row.name << " answered on the caller's thread";
  }
}

// Host names the URL Standard keeps as they are but libcurl's own URL parser refuses. Each
// row is checked to be of that kind, so the table keeps meaning something as either parser
// changes. A browser fails these when it looks the name up; so does the client, with the
// sending error and the URL as our parser writes it, not with "builder error".
TEST(KioskHttpClient, HostNamesLibcurlRefusesFailLikeAnUnresolvableName) {
  test::ScopedEnvironment environment;
  clear_proxy_environment(environment);
  // The left side is the text given to the client, the right side is how our parser writes it. The
  // second row shows the changes together: the host is lower-cased, the default port 443 is
  // dropped and the fragment is left out. The last two rows reach the "!" only through
  // percent-decoding and the mapping of a full-width character.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://a!b.example/", "https://a!b.example/"},
      {"https://A$B.example:443/x?y#z", "https://a$b.example/x?y#z"},
      {"https://a&b.example/", "https://a&b.example/"},
      {"https://a'b.example/", "https://a'b.example/"},
      {"https://a(b).example/", "https://a(b).example/"},
      {"https://a*b.example/", "https://a*b.example/"},
      {"https://a+b.example/", "https://a+b.example/"},
      {"https://a,b.example/", "https://a,b.example/"},
      {"https://a;b=c.example/", "https://a;b=c.example/"},
      {"https://a{b}.example/", "https://a{b}.example/"},
      {"https://a`b.example/", "https://a`b.example/"},
      {"https://a\"b.example/", "https://a\"b.example/"},
      {"https://%61%21b.example/", "https://a!b.example/"},
      {"https://\xef\xbc\x81.example/", "https://!.example/"},  // a full-width "!"
  };
  auto client = production_client();
  ASSERT_TRUE(client);
  for (const auto& [text, href] : cases) {
    const auto parsed = url::parse(text);
    ASSERT_TRUE(parsed) << text;
    // Pinned first, because the same string is then given to libcurl and expected in the client's
    // error.
    ASSERT_EQ(parsed->href(), href) << text;
    CURLU* curl_view = curl_url();
    // An EXPECT and not an ASSERT, so that the handle is still released below when libcurl accepts
    // the name.
    EXPECT_NE(curl_url_set(curl_view, CURLUPART_URL, href.c_str(), 0), CURLUE_OK)
        << href << ": libcurl accepts it now, so the row shows nothing";
    curl_url_cleanup(curl_view);
    // Passes the original text, so the client has to do the parsing itself before it can name the
    // normalised URL.
    EXPECT_EQ(fetch(*client, text), sending_failure(href)) << text;
  }
}

TEST(KioskHttpClient, AnswersRequestsStillUnderWayWhenTheClientGoes) {
  test::ScopedEnvironment environment;
  clear_proxy_environment(environment);
  LoopbackServer server(test::never_answer());
  auto client = production_client();
  ASSERT_TRUE(client);
  Awaited<HttpOutcome> outcome;
  client->get(server.url(), outcome.callback());
  while (server.connections() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Gives up the test's reference only after the server has seen the connection, so the request is
  // really in progress. The callback must still be called with a failure; if it were simply
  // dropped, a caller would wait for an answer in vain.
  client.reset();
  const auto answer = outcome.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(describe(*answer), sending_failure(server.url()));
}

TEST(KioskHttpClient, LetsTheLastOwnerGoFromItsOwnCallback) {
  test::ScopedEnvironment environment;
  clear_proxy_environment(environment);
  LoopbackServer server(test::reply_status(200));
  auto client = production_client();
  ASSERT_TRUE(client);
  Awaited<std::string> outcome;
  // Taken before the move below, which leaves client empty. From then on the callback's capture is
  // what keeps the object alive.
  auto* raw = client.get();
  // The request owns the client that carries it out, so the client can't go away before the
  // callback has been destroyed. A destructor that joined the worker thread without considering
  // this case would be waiting for itself.
  raw->get(server.url(), [keep = std::move(client), done = outcome.callback()](
                             HttpOutcome answer) mutable { done(describe(answer)); });
  // The callback (and with it the last reference) is destroyed on the worker thread.
  EXPECT_EQ(outcome.get(), "status 200");
}

struct ProxyCase {
  const char* name;
  std::map<std::string, std::string> environment;  // "{proxy}", "{other}" stand for servers
  // Gives the origin a certificate, and makes the proxy answer 403 instead of 200.
  bool https;
  const char* expected_at;  // "proxy", "other" or "origin": who saw the request
};

// Proxies from the environment, checked on the wire: a proxy on loopback records what it
// is asked; for https it refuses the tunnel, so the request fails without reaching the origin.
TEST(KioskHttpClient, TakesItsProxyFromTheEnvironment) {
  const test::TestAuthority authority;
  // In the row where lower case wins, the upper-case variable points at a second live server, so a
  // wrong choice would be seen there and not just as a missing request.
  const std::vector<ProxyCase> cases = {
      {"upper-case HTTP_PROXY", {{"HTTP_PROXY", "{proxy}"}}, false, "proxy"},
      {"lower-case http_proxy", {{"http_proxy", "{proxy}"}}, false, "proxy"},
      {"lower case wins", {{"http_proxy", "{proxy}"}, {"HTTP_PROXY", "{other}"}}, false, "proxy"},
      {"ALL_PROXY as fallback", {{"ALL_PROXY", "{proxy}"}}, false, "proxy"},
      {"HTTPS_PROXY is not for http", {{"HTTPS_PROXY", "{proxy}"}}, false, "origin"},
      {"NO_PROXY names the host",
       {{"HTTP_PROXY", "{proxy}"}, {"NO_PROXY", "127.0.0.1"}},
       false,
       "origin"},
      {"no_proxy star", {{"ALL_PROXY", "{proxy}"}, {"no_proxy", "*"}}, false, "origin"},
      {"empty value counts as unset",
       {{"http_proxy", ""}, {"HTTP_PROXY", "{proxy}"}},
       false,
       "proxy"},
      {"HTTPS_PROXY tunnels https", {{"HTTPS_PROXY", "{proxy}"}}, true, "proxy"},
      {"HTTP_PROXY is not for https", {{"HTTP_PROXY", "{proxy}"}}, true, "origin"},
  };
  for (const ProxyCase& row : cases) {
    // For plain HTTP the proxy answers in place of the origin, so its 200 becomes the result. For
    // https the 403 refuses the tunnel.
    LoopbackServer proxy(test::reply_status(row.https ? 403 : 200));
    LoopbackServer other(test::reply_status(200));
    std::optional<test::TlsIdentity> identity;
    if (row.https) identity = authority.issue({"IP:127.0.0.1"});
    LoopbackServer origin(test::reply_status(200), identity);

    test::ScopedEnvironment environment;
    clear_proxy_environment(environment);
    // The pair is copied, so the placeholders can be replaced here without changing the table.
    // Real URLs are known only now, after the servers have their ports.
    for (auto [name, value] : row.environment) {
      if (value == "{proxy}") value = proxy.url();
      if (value == "{other}") value = other.url();
      environment.set(name, value);
    }
    // Trusts the test root so that the https row that goes straight to the origin can succeed.
    auto client = client_trusting(authority.root_pem());
    ASSERT_TRUE(client) << "case: " << row.name;
    const std::string outcome = fetch(*client, origin.url());

    const std::string_view at = row.expected_at;
    const LoopbackServer& expected_server = at == "proxy" ? proxy : at == "other" ? other : origin;
    // The sum over all three servers catches a client that contacts the right one but also tries
    // another, such as the origin after the proxy.
    EXPECT_EQ(proxy.connections() + other.connections() + origin.connections(), 1)
        << "case: " << row.name;
    ASSERT_EQ(expected_server.request_heads().size(), 1u) << "case: " << row.name;
    const std::string head = expected_server.request_heads()[0];
    const std::string authority_form = "127.0.0.1:" + std::to_string(origin.port());
    // The request line shows which route the client believed it was taking: only the path for an
    // origin, CONNECT with host and port for a tunnel, and the complete URL for a plain HTTP
    // proxy.
    if (at == "origin") {
      EXPECT_TRUE(head.starts_with("GET / HTTP/1.1\r\n")) << "case: " << row.name << "\n" << head;
      EXPECT_EQ(outcome, "status 200") << "case: " << row.name;
    } else if (row.https) {
      EXPECT_TRUE(head.starts_with("CONNECT " + authority_form + " HTTP/1.1\r\n"))
          << "case: " << row.name << "\n"
          << head;
      EXPECT_EQ(outcome, sending_failure(origin.url())) << "case: " << row.name;
    } else {
      EXPECT_TRUE(head.starts_with("GET http://" + authority_form + "/ HTTP/1.1\r\n"))
          << "case: " << row.name << "\n"
          << head;
      EXPECT_EQ(outcome, "status 200") << "case: " << row.name;
    }
  }
}

TEST(KioskHttpClient, ABrokenProxySettingFailsTheRequestClearly) {
  // An unclosed IPv6 bracket, port 0 and an unknown scheme: three settings that can't lead to a
  // working proxy.
  for (const char* value : {"http://[::1", "http://127.0.0.1:0", "socks9://127.0.0.1:1"}) {
    test::ScopedEnvironment environment;
    clear_proxy_environment(environment);
    environment.set("HTTP_PROXY", value);
    LoopbackServer origin(test::reply_status(200));
    auto client = production_client();
    ASSERT_TRUE(client) << "proxy: " << value;
    EXPECT_EQ(fetch(*client, origin.url()), sending_failure(origin.url())) << "proxy: " << value;
    // A setting that can't be used must stop the request. Going directly to the origin instead
    // would get round a proxy the station was told to use.
    EXPECT_EQ(origin.connections(), 0) << "proxy: " << value;
  }
}

struct PrecedenceCase {
  const char* name;
  std::map<std::string, std::string> environment;
  // The initialisers in the table are in the order http, https, no_proxy, and an empty string
  // stands for a setting that isn't in effect.
  ProxyEnvironment expected;
};

TEST(ProxyEnvironment, PicksEachSchemesProxyByPrecedence) {
  // Each scheme looks for its own variable first, lower case before upper case, and then for the
  // general one. With all_proxy=a and HTTPS_PROXY=s, http has nothing of its own and takes "a",
  // while https keeps "s". An empty http_proxy is passed over in favour of HTTP_PROXY=uh, and an
  // empty all_proxy leaves https without a proxy.
  const std::vector<PrecedenceCase> cases = {
      {"nothing set", {}, {}},
      {"scheme-specific", {{"HTTP_PROXY", "h"}, {"HTTPS_PROXY", "s"}}, {"h", "s", ""}},
      {"lower case over upper case",
       {{"http_proxy", "lh"}, {"HTTP_PROXY", "uh"}, {"https_proxy", "ls"}, {"HTTPS_PROXY", "us"}},
       {"lh", "ls", ""}},
      {"all_proxy fills the gaps", {{"all_proxy", "a"}, {"HTTPS_PROXY", "s"}}, {"a", "s", ""}},
      {"scheme over all", {{"ALL_PROXY", "a"}, {"http_proxy", "h"}}, {"h", "a", ""}},
      {"empty values are unset",
       {{"http_proxy", ""}, {"HTTP_PROXY", "uh"}, {"all_proxy", ""}},
       {"uh", "", ""}},
      {"no_proxy over NO_PROXY",
       {{"no_proxy", "a.example"}, {"NO_PROXY", "b.example"}},
       {"", "", "a.example"}},
      {"NO_PROXY alone", {{"NO_PROXY", "*"}}, {"", "", "*"}},
  };
  for (const PrecedenceCase& row : cases) {
    const ProxyEnvironment chosen =
        proxy_environment([&](std::string_view name) -> std::optional<std::string> {
          const auto found = row.environment.find(std::string(name));
          if (found == row.environment.end()) return std::nullopt;
          return found->second;
        });
    EXPECT_EQ(chosen, row.expected)
        << "case: " << row.name << " -> http '" << chosen.http << "' https '" << chosen.https
        << "' no_proxy '" << chosen.no_proxy << "'";
  }
}

}  // namespace
}  // namespace nimbra::runtime
