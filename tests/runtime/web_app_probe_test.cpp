// The web app probe end to end against loopback servers, its outcome table, and the JSON
// form of the probe result.
#include "runtime/web_app_probe.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/http_client.h"
#include "runtime/probe_result.h"
#include "support/env_sandbox.h"
#include "support/loopback_server.h"

namespace nimbra::runtime {
namespace {

using test::Awaited;
using test::LoopbackServer;

// The tests turn a ProbeOutcome into one line of text, so that a single comparison covers status,
// code and message, or the configuration error. For the network cases state_for builds a state
// around a real client, and run_probe hands it to probe and waits for the callback. The
// configuration-error case puts a recording client into the state instead and expects its answer
// without waiting. The outcome table and the JSON cases call web_app_probe_result and to_json
// directly and need neither client nor server.
std::string describe(const ProbeOutcome& outcome) {
  if (const auto* error = std::get_if<ConfigError>(&outcome))
    return "config error: " + error->message;
  const auto& result = std::get<WebAppProbe>(outcome);
  return result.status + " | " + result.code + " | " + result.message;
}

SharedRuntimeState state_for(std::string url) {
  auto built = build_kiosk_http_client();
  // The builder answers with either a client or an error text. An error is recorded as a test
  // failure here, and the caller gets a null state.
  if (auto* error = std::get_if<std::string>(&built)) {
    ADD_FAILURE() << "building the client failed: " << *error;
    return nullptr;
  }
  // The variant is moved from, so the client pointer is handed over to the state, which is const
  // from then on.
  return std::make_shared<const RuntimeState>(
      RuntimeState{DeviceConsoleConfig{std::move(url), false},
                   std::get<std::shared_ptr<KioskHttpClient>>(std::move(built))});
}

std::string run_probe(SharedRuntimeState state) {
  Awaited<ProbeOutcome> outcome;
  probe(std::move(state), outcome.callback());
  // An empty answer means the callback did not deliver. It becomes a text no case expects, so a
  // hang shows up as a failed comparison.
  const auto answer = outcome.get();
  return answer ? describe(*answer) : "no answer (hang)";
}

struct StatusCase {
  int code;
  const char* expected;
};

TEST(WebAppProbe, TurnsTheAnswerOfTheWebAppIntoTheOperatorsResult) {
  // A proxy set on the machine could stand between the client and the loopback servers, and the
  // connection counts below would then say nothing about the probe.
  test::ScopedEnvironment environment;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    environment.unset(name);
  }
  // Both ends of the passing range are here: 399 still passes and 400 is the first failure. 302
  // passes with its own number, so a redirect counts as an answer in itself.
  const std::vector<StatusCase> cases = {
      {200, "pass | web_app_reachable | 远端系统可访问（HTTP 200）"},
      {302, "pass | web_app_reachable | 远端系统可访问（HTTP 302）"},
      {399, "pass | web_app_reachable | 远端系统可访问（HTTP 399）"},
      {400, "fail | web_app_http_error | 远端系统返回 HTTP 400"},
      {503, "fail | web_app_http_error | 远端系统返回 HTTP 503"},
  };
  for (const StatusCase& row : cases) {
    // Every answer points somewhere else; following it would reach the second server.
    LoopbackServer elsewhere(test::reply_status(200));
    // The other server has to be listening first, because its port goes into this Location header.
    LoopbackServer web_app(
        test::reply_status(row.code, "Location: " + elsewhere.url("/login") + "\r\n"));
    EXPECT_EQ(run_probe(state_for(web_app.url())), row.expected) << "case: HTTP " << row.code;
    // Exactly one connection also rules out a second try, for instance after the 503.
    EXPECT_EQ(web_app.connections(), 1) << "case: HTTP " << row.code;
    EXPECT_EQ(elsewhere.connections(), 0) << "case: HTTP " << row.code << " was followed";
  }
}

TEST(WebAppProbe, AnUnreachableWebAppIsAFailedResultNamingTheUrl) {
  // The slash at the end belongs to the expected text, because the message quotes the configured
  // URL as it stands.
  const std::string url = "http://127.0.0.1:" + std::to_string(test::refused_port()) + "/";
  EXPECT_EQ(
      run_probe(state_for(url)),
      "fail | web_app_unreachable | 无法访问远端系统：error sending request for url (" + url + ")");
}

// A web app that answers 200 with a head the window's engine refuses is as good as gone.
TEST(WebAppProbe, AHeadTheWindowCannotLoadIsAFailedResultOfItsOwnKind) {
  test::ScopedEnvironment environment;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    environment.unset(name);
  }
  // The filler value alone is 70,000 bytes, so the head is refused for its size although the
  // status is 200 and the body is empty.
  LoopbackServer web_app(test::reply("HTTP/1.1 200 OK\r\nX-Filler: " + std::string(70 * 1000, 'a') +
                                     "\r\nContent-Length: 0\r\n\r\n"));
  // The probe is given the string that validation returns, and the expected message quotes that
  // same string.
  const auto configured = validate_web_app_url(web_app.url(), true);
  ASSERT_TRUE(std::holds_alternative<std::string>(configured));
  const std::string& url = std::get<std::string>(configured);
  EXPECT_EQ(run_probe(state_for(url)),
            "fail | web_app_unreachable | 无法访问远端系统：response head too large for url (" +
                url + ")");
}

// Settings the configuration accepts always reach the network: a host name libcurl's own
// parser would refuse fails as a name that cannot be looked up, naming the configured URL.
TEST(WebAppProbe, EveryAcceptedUrlIsSentOrFailsAsUnreachable) {
  // The odd characters sit in the host name, and the rows add a path with a fragment and a port.
  // The expected text is built from the validated URL, so the message has to quote it whole.
  for (const char* text : {"https://a!b.example/", "https://shop&co.example/app/#/home",
                           "https://a{b}.example:8443/"}) {
    const auto configured = validate_web_app_url(text, false);
    ASSERT_TRUE(std::holds_alternative<std::string>(configured)) << text;
    const std::string& url = std::get<std::string>(configured);
    EXPECT_EQ(run_probe(state_for(url)),
              "fail | web_app_unreachable | 无法访问远端系统：error sending request for url (" +
                  url + ")")
        << text;
  }
}

// Records calls instead of sending: with a configuration error nothing may be sent.
class RecordingClient final : public KioskHttpClient {
 public:
  // The callback is dropped, so a probe that did call this client would get no answer from it, and
  // the recorded URL would give it away.
  void get(std::string url, std::function<void(HttpOutcome)>) override { urls.push_back(url); }
  std::vector<std::string> urls;
};

TEST(WebAppProbe, AConfigurationErrorAnswersAtOnceAndSendsNothing) {
  auto client = std::make_shared<RecordingClient>();
  // The error takes the place of the configuration while the client is still present, so a request
  // sent by mistake would be seen.
  const auto state = std::make_shared<const RuntimeState>(
      RuntimeState{ConfigError{"NIMBRA_WEB_APP_URL is not set"}, client});
  std::optional<ProbeOutcome> outcome;
  // Nothing waits after this call. The callback stores into a local by reference, and the next
  // line already needs the value.
  probe(state, [&](ProbeOutcome answer) { outcome = std::move(answer); });
  ASSERT_TRUE(outcome) << "the answer must come before probe returns";
  EXPECT_EQ(describe(*outcome), "config error: NIMBRA_WEB_APP_URL is not set");
  EXPECT_TRUE(client->urls.empty());
}

struct MappingCase {
  HttpOutcome outcome;
  WebAppProbe expected;
};

TEST(WebAppProbe, OutcomeTableHasItsBoundariesRight) {
  // 199 and 400 fail on either side of the passing range 200 to 399, and 999 fails like any other
  // number above it. A failure's text follows the fixed prefix unchanged.
  const std::vector<MappingCase> cases = {
      {HttpStatus{199}, {"fail", "web_app_http_error", "远端系统返回 HTTP 199"}},
      {HttpStatus{200}, {"pass", "web_app_reachable", "远端系统可访问（HTTP 200）"}},
      {HttpStatus{399}, {"pass", "web_app_reachable", "远端系统可访问（HTTP 399）"}},
      {HttpStatus{400}, {"fail", "web_app_http_error", "远端系统返回 HTTP 400"}},
      {HttpStatus{999}, {"fail", "web_app_http_error", "远端系统返回 HTTP 999"}},
      {HttpFailure{"error sending request for url (https://h/)"},
       {"fail", "web_app_unreachable",
        "无法访问远端系统：error sending request for url (https://h/)"}},
      {HttpFailure{"builder error"},
       {"fail", "web_app_unreachable", "无法访问远端系统：builder error"}},
  };
  for (const MappingCase& row : cases) {
    const WebAppProbe got = web_app_probe_result(row.outcome);
    EXPECT_EQ(got, row.expected) << "case: " << row.expected.message << " got " << got.message;
  }
}

struct JsonCase {
  const char* name;
  WebAppProbe probe;
  const char* expected;
};

TEST(ProbeResultJson, KeepsMemberOrderAndTextsWhateverTheyHold) {
  // The comparison is on text, so the order status, code, message counts; sorted keys would put
  // code first. The two bytes ff and fe are each replaced by U+FFFD, which is EF BF BD in UTF-8,
  // hence two replacements in the expected text.
  const std::vector<JsonCase> cases = {
      {"operator text stays readable",
       {"pass", "touch_ready", "触摸屏已识别"},
       R"({"status":"pass","code":"touch_ready","message":"触摸屏已识别"})"},
      {"quotes, backslashes and control characters are escaped",
       {"fail", "web_app_unreachable", "a\"b\\c\nd\x01"},
       R"({"status":"fail","code":"web_app_unreachable","message":"a\"b\\c\nd\u0001"})"},
      {"invalid UTF-8 is replaced, not thrown",
       {"fail", "web_app_unreachable", "url (http://h/\xff\xfe)"},
       "{\"status\":\"fail\",\"code\":\"web_app_unreachable\",\"message\":\"url (http://h/"
       "\xEF\xBF\xBD\xEF\xBF\xBD)\"}"},
  };
  for (const JsonCase& row : cases) {
    const std::string json = to_json(row.probe);
    EXPECT_EQ(json, row.expected) << "case: " << row.name;
    // Parsing the text as well shows that the expected strings in the table are valid JSON
    // themselves.
    EXPECT_TRUE(nlohmann::json::accept(json)) << "case: " << row.name;
  }
}

}  // namespace
}  // namespace nimbra::runtime
