// `nimbra-device-console --check-web-app`, the program itself, against real HTTP and HTTPS
// servers on loopback: it reads the settings and the CA file as the console does, sends the
// self-check's one GET, prints the network row's status, code and message and ends with 0 or
// 1, without a display; bad settings and hostile texts give a clear answer, never a window.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/console_without_display.h"
#include "support/env_sandbox.h"
#include "support/loopback_certificates.h"
#include "support/loopback_server.h"

namespace nimbra {
namespace {

using test::LoopbackServer;
using test::TestAuthority;

// The probe's own limit is 5 s; this only catches a hang.
constexpr auto kExitLimit = std::chrono::seconds(30);

using Answer = testing::ConsoleAnswer;

// The program with nothing of the test's own session: no proxy, the settings only from
// `env_file` and `extra`.
Answer check(const std::string& env_file, const testing::Environment& extra = {},
             const std::vector<std::string>& arguments = {"--check-web-app"}) {
  testing::Environment env{{"NIMBRA_DEVICE_CONSOLE_ENV_FILE", env_file}};
  for (const char* name :
       {"NIMBRA_WEB_APP_URL", "NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP",
        "NIMBRA_DEVICE_CONSOLE_TOUCH_REQUIRED", "NIMBRA_DEVICE_CONSOLE_WEB_APP_CA_FILE",
        "NIMBRA_DEVICE_CONSOLE_RENDERING", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
        "all_proxy", "ALL_PROXY"}) {
    env[name] = std::nullopt;
  }
  for (const auto& [name, value] : extra) env[name] = value;
  return testing::run_console_without_display(arguments, env, kExitLimit);
}

std::string report(const std::string& status, const std::string& code, const std::string& message) {
  return "status: " + status + "\ncode: " + code + "\nmessage: " + message + "\n";
}

testing::ProcessExit status(int code) {
  return {true, code};
}

// Every answer the self-check's network row can give, from real servers: what it prints and
// how it ends; the servers saw exactly the self-check's request, one GET.
TEST(CheckWebApp, AnswersAsTheSelfChecksProbeAgainstRealServers) {
  const TestAuthority site;
  const test::TempDirectory dir;
  const auto ca_file = dir.write("site-root.pem", site.root_pem()).string();
  LoopbackServer private_web_app(test::reply_status(200), site.issue({"IP:127.0.0.1"}));
  LoopbackServer log_in_redirect(test::reply_status(302, "Location: https://127.0.0.1:1/login\r\n"),
                                 site.issue({"IP:127.0.0.1"}));
  LoopbackServer down_behind_proxy(test::reply_status(503), site.issue({"IP:127.0.0.1"}));
  LoopbackServer other_host(test::reply_status(200), site.issue({"DNS:h5.example.com"}));
  LoopbackServer self_signed(test::reply_status(200), test::self_signed_identity({"IP:127.0.0.1"}));
  LoopbackServer plain_http(test::reply_status(204));
  const std::string refused = "https://127.0.0.1:" + std::to_string(test::refused_port()) + "/";

  struct Case {
    const char* name;
    std::string url;
    bool with_ca_file;
    const LoopbackServer* server;  // the one that must have seen the GET
    int exit;
    std::string status, code, message;
  };
  const auto unreachable = [](const std::string& url) {
    return "无法访问远端系统：error sending request for url (" + url + ")";
  };
  const std::vector<Case> cases = {
      {"private authority with the CA file", private_web_app.url("/station/?token=s3cret"), true,
       &private_web_app, 0, "pass", "web_app_reachable", "远端系统可访问（HTTP 200）"},
      {"the same without the CA file: the station's store never counts", private_web_app.url(),
       false, &private_web_app, 1, "fail", "web_app_unreachable",
       unreachable(private_web_app.url())},
      {"a redirect to a log-in page passes and is not followed", log_in_redirect.url(), true,
       &log_in_redirect, 0, "pass", "web_app_reachable", "远端系统可访问（HTTP 302）"},
      {"a server down behind its proxy", down_behind_proxy.url(), true, &down_behind_proxy, 1,
       "fail", "web_app_http_error", "远端系统返回 HTTP 503"},
      {"a certificate of the authority for another host", other_host.url(), true, &other_host, 1,
       "fail", "web_app_unreachable", unreachable(other_host.url())},
      {"a self-signed certificate", self_signed.url(), true, &self_signed, 1, "fail",
       "web_app_unreachable", unreachable(self_signed.url())},
      {"nothing listens", refused, true, nullptr, 1, "fail", "web_app_unreachable",
       unreachable(refused)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = c.server ? static_cast<int>(c.server->request_heads().size()) : 0;
    std::string settings = "NIMBRA_WEB_APP_URL=" + c.url + "\n";
    if (c.with_ca_file) settings += "NIMBRA_DEVICE_CONSOLE_WEB_APP_CA_FILE=" + ca_file + "\n";
    const Answer answer = check(dir.write("device-console.env", settings).string());
    ASSERT_TRUE(answer.exit) << "still running";
    EXPECT_EQ(*answer.exit, status(c.exit)) << answer.err;
    EXPECT_EQ(answer.out, report(c.status, c.code, c.message));
    EXPECT_EQ(answer.err, "");
    if (c.server != nullptr && c.code != "web_app_unreachable") {
      const auto heads = c.server->request_heads();
      ASSERT_EQ(heads.size(), static_cast<std::size_t>(before + 1));
      EXPECT_TRUE(heads.back().starts_with("GET /")) << heads.back();
    }
  }

  // Plain HTTP only where the settings allow it, as in the window.
  const std::string http_settings = "NIMBRA_WEB_APP_URL=" + plain_http.url() + "\n";
  Answer refused_http = check(dir.write("device-console.env", http_settings).string());
  ASSERT_TRUE(refused_http.exit);
  EXPECT_EQ(*refused_http.exit, status(1));
  EXPECT_EQ(refused_http.out,
            report("fail", "web_app_config_invalid", "remote H5 URL must use HTTPS"));
  EXPECT_EQ(plain_http.connections(), 0);
  Answer allowed_http =
      check(dir.write("device-console.env",
                      http_settings + "NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP=true\n")
                .string());
  ASSERT_TRUE(allowed_http.exit);
  EXPECT_EQ(*allowed_http.exit, status(0));
  EXPECT_EQ(allowed_http.out, report("pass", "web_app_reachable", "远端系统可访问（HTTP 204）"));
}

// A server that takes the connection and never answers: the probe's 5 s, then a failure.
TEST(CheckWebApp, AServerThatNeverAnswersFailsAfterTheProbesLimit) {
  const TestAuthority site;
  const test::TempDirectory dir;
  LoopbackServer silent(test::never_answer(), site.issue({"IP:127.0.0.1"}));
  const auto ca_file = dir.write("site-root.pem", site.root_pem()).string();
  const auto started = std::chrono::steady_clock::now();
  const Answer answer =
      check(dir.write("device-console.env",
                      "NIMBRA_WEB_APP_URL=" + silent.url() +
                          "\nNIMBRA_DEVICE_CONSOLE_WEB_APP_CA_FILE=" + ca_file + "\n")
                .string());
  ASSERT_TRUE(answer.exit) << "still running";
  EXPECT_EQ(*answer.exit, status(1));
  EXPECT_EQ(answer.out,
            report("fail", "web_app_unreachable",
                   "无法访问远端系统：error sending request for url (" + silent.url() + ")"));
  // It waited for the request's limit rather than giving up at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

// Settings the console would show as "网络配置异常" print that error as the network row's
// failure; texts that carry terminal controls reach the terminal without them.
TEST(CheckWebApp, BadSettingsAreTheNetworkRowsConfigurationFailure) {
  const test::TempDirectory dir;
  const TestAuthority expired(test::Validity::expired);
  const auto expired_ca = dir.write("expired-root.pem", expired.root_pem()).string();
  const auto server_certificate =
      dir.write("server.pem", TestAuthority().issue({"IP:127.0.0.1"}).certificate_pem).string();
  const std::string escape_folder = (dir.path() / "env\x1b[2J\x1b]0;owned\x07").string();
  std::filesystem::create_directory(escape_folder);

  struct Case {
    const char* name;
    std::string env_file;
    testing::Environment environment;
    std::string message;
  };
  const std::string url = "NIMBRA_WEB_APP_URL=https://127.0.0.1:9/\n";
  const std::vector<Case> cases = {
      {"no env file, no URL",
       (dir.path() / "absent.env").string(),
       {},
       "NIMBRA_WEB_APP_URL is not configured"},
      {"a URL that is not one",
       dir.write("bad-url.env", "NIMBRA_WEB_APP_URL=https://\n").string(),
       {},
       "remote H5 URL is invalid"},
      {"credentials in the URL",
       dir.write("credentials.env", "NIMBRA_WEB_APP_URL=https://admin:pw@h5.example.com/\n")
           .string(),
       {},
       "remote H5 URL must not contain credentials"},
      {"a CA file that is not there",
       dir.write("missing-ca.env",
                 url + "NIMBRA_DEVICE_CONSOLE_WEB_APP_CA_FILE=/nonexistent/site-root.pem\n")
           .string(),
       {},
       "NIMBRA_DEVICE_CONSOLE_WEB_APP_CA_FILE: could not read /nonexistent/site-root.pem: No "
       "such file or directory"},
      {"a CA file with a relative path",
       dir.write("relative-ca.env", url + "NIMBRA_DEVICE_CONSOLE_WEB_APP_CA_FILE=site-root.pem\n")
           .string(),
       {},
       "NIMBRA_DEVICE_CONSOLE_WEB_APP_CA_FILE must be an absolute path"},
      {"a server's own certificate as the CA file",
       dir.write("server-ca.env",
                 url + "NIMBRA_DEVICE_CONSOLE_WEB_APP_CA_FILE=" + server_certificate + "\n")
           .string(),
       {},
       ""},
      {"an expired authority",
       dir.write("expired-ca.env",
                 url + "NIMBRA_DEVICE_CONSOLE_WEB_APP_CA_FILE=" + expired_ca + "\n")
           .string(),
       {},
       ""},
      {"the environment wins over the file, as in the console",
       dir.write("good.env", url).string(),
       {{"NIMBRA_WEB_APP_URL", "ftp://h5.example.com/"}},
       "remote H5 URL must use HTTPS"},
      {"an env file path with terminal controls",
       escape_folder,
       {},
       "could not read " + (dir.path() / "env?[2J?]0;owned?").string() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = check(c.env_file, c.environment);
    ASSERT_TRUE(answer.exit) << "still running";
    EXPECT_EQ(*answer.exit, status(1)) << answer.err;
    EXPECT_EQ(answer.err, "");
    ASSERT_TRUE(answer.out.starts_with("status: fail\ncode: web_app_config_invalid\nmessage: "))
        << answer.out;
    if (!c.message.empty()) {
      EXPECT_EQ(answer.out, report("fail", "web_app_config_invalid", c.message));
    } else {
      EXPECT_NE(answer.out.find("NIMBRA_DEVICE_CONSOLE_WEB_APP_CA_FILE: "), std::string::npos)
          << answer.out;
    }
    EXPECT_EQ(answer.out.find('\x1b'), std::string::npos);
  }
}

// Only the one argument alone selects the check; anything else is the console as ever, which
// without a display ends with its start-up failure and prints no report.
TEST(CheckWebApp, OnlyTheArgumentAloneSelectsTheCheck) {
  const test::TempDirectory dir;
  const auto env_file = dir.write("device-console.env", "").string();
  const std::vector<std::vector<std::string>> others = {
      {"--check-web-app", "--now"}, {"--check-web-app="}, {"--CHECK-WEB-APP"}};
  for (const auto& arguments : others) {
    SCOPED_TRACE(arguments.front());
    const Answer answer = check(env_file, {{"XDG_RUNTIME_DIR", dir.path().string()}}, arguments);
    ASSERT_TRUE(answer.exit) << "still running";
    EXPECT_EQ(*answer.exit, status(101));
    EXPECT_EQ(answer.out, "");
    EXPECT_TRUE(answer.err.starts_with("failed to initialise GTK")) << answer.err;
  }
}

}  // namespace
}  // namespace nimbra
