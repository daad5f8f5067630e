// The kiosk window in real WebKit under Xvfb + openbox, with a valid configuration: the
// embedded page and its content security policy, the command bridge (also under hostile
// calls), and where the window may and may not go. One WebKit session per process: the
// whole start-up runs once, and the checks run inside its event loop.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "fixture_run.h"
#include "runtime/touchscreen_probe.h"
#include "shell/asset_scheme.h"
#include "shell/gtk/shell_objects.h"
#include "support/webkit_driver.h"
#include "support/webkit_loopback_server.h"
#include "support/x_session.h"

namespace nimbra {
namespace {

using testing::LoopbackRoute;
using testing::LoopbackServer;
using testing::run_script;
using testing::wait_for_page;
using testing::wait_until;

const std::filesystem::path kArtifacts =
    std::filesystem::path(NIMBRA_SOURCE_DIR) / "artifacts/shell";
constexpr const char* kConsole = "nimbra://localhost/index.html";

// Every frame of the web app tells whoever framed it what it could reach.
constexpr const char* kWebAppPage = R"HTML(<!doctype html><html><head><title>web app</title></head>
<body><p>web app</p><script>
window.seen = { bridge: typeof window.__NIMBRA_KIOSK__, webkit: typeof window.webkit };
if (window.parent !== window) window.parent.postMessage(JSON.stringify(window.seen), "*");
</script></body></html>)HTML";

// Runs an invoke() call written as JS and gives {"ok": value} or {"err": rejection}.
std::string call(WebKitWebView* view, const std::string& invoke_expression) {
  const auto result = run_script(view, "return await (" + invoke_expression +
                                           ").then((v) => ({ ok: v }), (e) => ({ err: e }));");
  return result.json ? *result.json : "script failed: " + result.error;
}

std::string js_string(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

struct Servers {
  LoopbackServer web_app;
  LoopbackServer other;
  LoopbackServer device{8080};  // the device service's address, allowed by the policy
};

void check_embedded_page(WebKitWebView* view, const shell::AppDefinition& definition) {
  SCOPED_TRACE("embedded page");
  ASSERT_TRUE(wait_for_page(view, kConsole)) << testing::current_uri(view);
  ASSERT_TRUE(wait_until([&] {
    const auto ready = run_script(view,
                                  "return document.readyState === 'complete' && "
                                  "document.getElementById('data-image').complete;");
    return ready.json == "true";
  }));
  EXPECT_TRUE(testing::save_snapshot(view, kArtifacts / "console_page.png"));

  const auto& index = definition.assets[1];
  ASSERT_EQ(index.key, "/index.html");
  // The policy comes as a header of the HTML answer only.
  const auto headers = run_script(
      view,
      "const page = await fetch('/index.html'); const style = await fetch('/assets/app.css');"
      "return [page.headers.get('Content-Security-Policy'), (await page.blob()).type,"
      "        style.headers.get('Content-Security-Policy'), (await style.blob()).type];");
  EXPECT_EQ(headers.json, "[" + js_string(shell::content_security_policy_for(definition, index)) +
                              ",\"text/html\",null,\"text/css\"]")
      << headers.error;

  struct Row {
    const char* name;
    const char* script;
    const char* expected;
  };
  const Row rows[] = {
      {"served from the asset scheme's origin", "return location.origin;",
       "\"nimbra://localhost\""},
      {"the page's own script runs", "return window.externalRan === true;", "true"},
      {"an inline script does not run", "return window.inlineRan === undefined;", "true"},
      {"the inline script with the recorded hash runs", "return window.hashedInlineRan === true;",
       "true"},
      {"an image from a data: URL loads",
       "return document.getElementById('data-image').naturalWidth;", "1"},
      {"an inline style attribute applies",
       "return getComputedStyle(document.getElementById('styled')).color;", "\"rgb(1, 2, 3)\""},
      {"the style sheet from /assets applies",
       "return getComputedStyle(document.body).backgroundColor;", "\"rgb(10, 20, 30)\""},
      {"the page keeps nothing: no cookies", "document.cookie = 'a=1'; return document.cookie;",
       "\"\""},
  };
  for (const auto& row : rows) {
    const auto result = run_script(view, row.script);
    EXPECT_EQ(result.json.value_or("error: " + result.error), row.expected) << row.name;
  }
}

void check_connections(WebKitWebView* view, Servers& servers) {
  SCOPED_TRACE("content security policy for connections");
  servers.other.route("/ping", {200, "text/plain", "pong", {{"Access-Control-Allow-Origin", "*"}}});
  const std::string blocked = servers.other.origin() + "/ping";
  const auto refused =
      run_script(view, "return await fetch(" + js_string(blocked) +
                           ", { mode: 'no-cors' }).then(() => 'loaded', () => 'blocked');");
  EXPECT_EQ(refused.json, "\"blocked\"") << "fetch to " << blocked;
  EXPECT_EQ(servers.other.hits("/ping"), 0) << "the blocked request must not leave the page";
  const auto violations = run_script(view, "return window.violations;");
  EXPECT_NE(violations.json.value_or("").find(servers.other.origin()), std::string::npos)
      << violations.json.value_or(violations.error);

  if (!servers.device.started()) {
    std::cout << "[ SKIPPED row ] fetch to http://127.0.0.1:8080: port 8080 is taken here ("
              << servers.device.problem() << ")\n";
    return;
  }
  servers.device.route("/v1/diagnostics",
                       {200, "application/json", "{}", {{"Access-Control-Allow-Origin", "*"}}});
  const auto allowed = run_script(
      view,
      "const r = await fetch('http://127.0.0.1:8080/v1/diagnostics', { method: 'POST' });"
      "return r.status;");
  EXPECT_EQ(allowed.json, "200") << allowed.error;
  EXPECT_EQ(servers.device.hits("/v1/diagnostics"), 1);
}

void check_commands(WebKitWebView* view, Servers& servers) {
  SCOPED_TRACE("commands");
  servers.web_app.route("/", {200, "text/html", kWebAppPage, {}});
  const std::string config =
      "{\"webAppUrl\":\"" + servers.web_app.origin() + "/\",\"touchRequired\":false}";
  const std::string touch = runtime::to_json(runtime::probe_touchscreen(false));
  const std::string reachable =
      R"({"status":"pass","code":"web_app_reachable","message":"远端系统可访问（HTTP 200）"})";
  const std::string big(4 * 1024 * 1024, 'x');

  struct Row {
    const char* name;
    std::string invoke;
    std::string expected;
  };
  const std::string bridge = "window.__NIMBRA_KIOSK__.invoke";
  const Row rows[] = {
      {"configuration", bridge + "('get_device_console_config', {})", "{\"ok\":" + config + "}"},
      {"configuration without arguments", bridge + "('get_device_console_config')",
       "{\"ok\":" + config + "}"},
      {"configuration, arguments and options ignored",
       bridge + "('get_device_console_config', { a: 1, b: [2] }, { headers: 7 })",
       "{\"ok\":" + config + "}"},
      {"web app probe", bridge + "('probe_web_app', {})", "{\"ok\":" + reachable + "}"},
      {"touchscreen probe", bridge + "('probe_touchscreen', {})", "{\"ok\":" + touch + "}"},
      {"unknown name", bridge + "('reboot', {})", R"({"err":"Command reboot not found"})"},
      {"name differing in case", bridge + "('Get_Device_Console_Config', {})",
       R"({"err":"Command Get_Device_Console_Config not found"})"},
      {"empty name", bridge + "('', {})", R"({"err":"Command  not found"})"},
      {"name with NUL and non-ASCII", bridge + "('probe_web_app\\u0000\\u63a7', {})",
       R"({"err":"Command probe_web_app\u0000控 not found"})"},
      {"name that is a number", bridge + "(42, {})", R"({"err":"Command name must be a string"})"},
      {"name that is an object", bridge + "({ toString: () => 'probe_web_app' }, {})",
       R"({"err":"Command name must be a string"})"},
      {"missing name", bridge + "()", R"({"err":"Command name must be a string"})"},
      {"arguments that are a string", bridge + "('get_device_console_config', 'abc')",
       R"({"err":"Command arguments must be a JSON object"})"},
      {"arguments that are an array", bridge + "('get_device_console_config', [1, 2])",
       R"({"err":"Command arguments must be a JSON object"})"},
      {"arguments that are null", bridge + "('get_device_console_config', null)",
       R"({"err":"Command arguments must be a JSON object"})"},
      {"arguments that are a function", bridge + "('get_device_console_config', () => 1)",
       R"({"err":"Command arguments must be a JSON object"})"},
      {"arguments with a cycle",
       "(() => { const a = {}; a.self = a; return " + bridge +
           "('get_device_console_config', a); })()",
       R"({"err":"Command arguments must be a JSON object"})"},
      {"arguments with a BigInt", bridge + "('get_device_console_config', { n: 1n })",
       R"({"err":"Command arguments must be a JSON object"})"},
      {"huge arguments", bridge + "('get_device_console_config', { blob: " + js_string(big) + " })",
       "{\"ok\":" + config + "}"},
      // A lone surrogate is no UTF-8 character: the name reaches the dispatcher without it.
      {"name with a lone surrogate", bridge + "('probe\\ud800', {})",
       R"({"err":"Command probe not found"})"},
      {"arguments nested 100000 deep",
       "(() => { let a = {}; for (let i = 0; i < 100000; i++) a = { a }; return " + bridge +
           "('join_wifi_network', a); })()",
       R"({"err":"Command arguments must be a JSON object"})"},
      {"a Wi-Fi name with a lone surrogate",
       bridge + "('join_wifi_network', { ssid: 'Gu\\udc00est', security: 'open' })",
       R"({"err":"arguments must be a JSON object"})"},
      {"huge unknown name", bridge + "('x'.repeat(1 << 20), {})",
       "{\"err\":\"Command " + std::string(1 << 20, 'x') + " not found\"}"},
  };
  for (const auto& row : rows) {
    const std::string got = call(view, row.invoke);
    EXPECT_EQ(got.size() > 300 ? got.substr(0, 300) : got,
              row.expected.size() > 300 ? row.expected.substr(0, 300) : row.expected)
        << row.name;
    EXPECT_EQ(got.size(), row.expected.size()) << row.name;
  }

  // 1000 calls at once, all kinds mixed: every one settles with its own answer.
  const auto burst =
      run_script(view,
                 "const b = window.__NIMBRA_KIOSK__;"
                 "const calls = [];"
                 "for (let i = 0; i < 1000; i++) {"
                 "  const name = ['get_device_console_config', 'probe_web_app', 'nope' + i, "
                 "'probe_touchscreen'][i % 4];"
                 "  calls.push(b.invoke(name, { i }).then((v) => (i % 4 === 2 ? 'resolved?' : "
                 "JSON.stringify(v)),"
                 "    (e) => (e === 'Command nope' + i + ' not found' ? 'ok' : 'wrong: ' + e)));"
                 "}"
                 "const answers = await Promise.all(calls);"
                 "return { count: answers.length, kinds: [...new Set(answers)].length };");
  EXPECT_EQ(burst.json, R"({"count":1000,"kinds":4})") << burst.error;
  EXPECT_GE(servers.web_app.hits("/"), 250) << "each probe sends its own request";

  // The page cannot replace or reach around the bridge object.
  const auto frozen =
      run_script(view,
                 "try { window.__NIMBRA_KIOSK__ = null; } catch (e) {}"
                 "try { window.__NIMBRA_KIOSK__.invoke = null; } catch (e) {}"
                 "return [typeof window.__NIMBRA_KIOSK__.invoke, typeof window.webkit];");
  EXPECT_EQ(frozen.json, R"(["function","undefined"])");
}

// Navigations that must not happen leave the page as it is: the hook was asked (when
// `type` is given), the target's server saw nothing, and the page (with its marker) is still
// there, with no error page in its place.
void expect_stays(WebKitWebView* view, testing::PolicyRecorder& policy,
                  std::optional<WebKitPolicyDecisionType> type, const std::string& target,
                  const std::string& page, LoopbackServer& server, const std::string& path,
                  const char* name) {
  if (type) {
    EXPECT_TRUE(wait_until([&] { return policy.saw(*type, target); })) << name;
  }
  EXPECT_TRUE(wait_until([&] { return !webkit_web_view_is_loading(view); })) << name;
  EXPECT_EQ(testing::current_uri(view), page) << name;
  EXPECT_EQ(run_script(view, "return window.marker;").json, "1") << name;
  EXPECT_EQ(server.hits(path), 0) << name;
}

constexpr const char* kFrameReport =
    "return await new Promise((resolve) => {"
    "  window.addEventListener('message', (e) => resolve(e.data), { once: true });"
    "  const f = document.createElement('iframe'); f.src = '/framed.html'; document.body.append(f);"
    "});";

void check_navigation(WebKitWebView* view, Servers& servers) {
  SCOPED_TRACE("navigation");
  testing::PolicyRecorder policy;
  const std::string web_app = servers.web_app.origin() + "/";
  const std::string elsewhere = servers.other.origin() + "/elsewhere.html";
  const std::string add_frame =
      "const f = document.createElement('iframe'); f.src = " + js_string(elsewhere) +
      "; document.body.append(f); return 1;";
  const std::string blank_link =
      "const a = document.createElement('a'); a.href = " + js_string(elsewhere) +
      "; a.target = '_blank'; document.body.append(a); a.click(); return 1;";
  servers.other.route("/elsewhere.html", {200, "text/html", kWebAppPage, {}});
  servers.web_app.route("/framed.html", {200, "text/html", kWebAppPage, {}});
  const int windows = testing::shown_windows();
  ASSERT_EQ(windows, 1);
  ASSERT_EQ(run_script(view, "window.marker = 1; return 1;").json, "1");

  // From the console page. Another origin, top level: refused by the hook.
  run_script(view, "location.href = " + js_string(elsewhere) + "; return 1;");
  expect_stays(view, policy, WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION, elsewhere, kConsole,
               servers.other, "/elsewhere.html", "console page: location.href to another origin");
  // A frame of another origin: refused, whether the page's own policy or the hook stops it.
  policy.clear();
  run_script(view, add_frame);
  EXPECT_TRUE(wait_until([&] {
    const bool violated = run_script(view, "return window.violations.some((v) => v.startsWith(" +
                                               js_string(servers.other.origin()) + "));")
                              .json == "true";
    const bool hooked = policy.saw(WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION, elsewhere);
    return violated || hooked;
  }));
  expect_stays(view, policy, std::nullopt, elsewhere, kConsole, servers.other, "/elsewhere.html",
               "console page: iframe of another origin");
  // window.open and target=_blank: never a second window; a blank target the hook refuses
  // is dropped.
  EXPECT_EQ(run_script(view, "return window.open(" + js_string(elsewhere) + ") === null;").json,
            "true");
  run_script(view, blank_link);
  expect_stays(view, policy, WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION, elsewhere, kConsole,
               servers.other, "/elsewhere.html", "console page: target=_blank to another origin");
  EXPECT_EQ(testing::shown_windows(), windows);

  // The configured origin, top level: goes.
  run_script(view, "location.href = " + js_string(web_app) + "; return 1;");
  ASSERT_TRUE(wait_for_page(view, web_app)) << testing::current_uri(view);
  EXPECT_TRUE(testing::save_snapshot(view, kArtifacts / "web_app_page.png"));
  ASSERT_EQ(run_script(view, "window.marker = 1; return window.seen;").json,
            R"({"bridge":"undefined","webkit":"undefined"})");
  // Nor can it post to our handler by name.
  EXPECT_EQ(run_script(view,
                       "try { window.webkit.messageHandlers.nimbraBridge.postMessage("
                       "['get_device_console_config', '{}']); return 'posted'; }"
                       " catch (e) { return 'no handler'; }")
                .json,
            "\"no handler\"");
  // A frame of the web app's own origin: loads, and reaches no command either.
  EXPECT_EQ(run_script(view, kFrameReport).json,
            R"("{\"bridge\":\"undefined\",\"webkit\":\"undefined\"}")");

  // From the web app: a frame of another origin is refused by the hook, and so are a link
  // and a blank-target link to it.
  policy.clear();
  run_script(view, add_frame);
  expect_stays(view, policy, WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION, elsewhere, web_app,
               servers.other, "/elsewhere.html", "web app: iframe of another origin");
  run_script(view, "location.href = " + js_string(elsewhere) + "; return 1;");
  expect_stays(view, policy, WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION, elsewhere, web_app,
               servers.other, "/elsewhere.html", "web app: location.href to another origin");
  run_script(view, blank_link);
  expect_stays(view, policy, WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION, elsewhere, web_app,
               servers.other, "/elsewhere.html", "web app: target=_blank to another origin");

  // The web app can neither close the kiosk window nor frame or open the console page.
  run_script(view, "window.close(); return 1;");
  // WebKit refuses the console page a frame in another origin's page before the load is a
  // navigation (the asset scheme is display-isolated): the element gets no frame at all, and
  // the hook is never asked about it, though it is asked about the web app's own frame added
  // after it.
  policy.clear();
  const auto console_frame = run_script(
      view,
      "const f = document.createElement('iframe'); f.src = 'nimbra://localhost/index.html';"
      "document.body.append(f);"
      "const own = document.createElement('iframe'); own.src = '/framed.html';"
      "document.body.append(own);"
      "await new Promise((r) => own.addEventListener('load', r, { once: true }));"
      "return { inPage: f.isConnected, frame: f.contentWindow !== null,"
      "         ownFrame: own.contentWindow !== null };");
  EXPECT_EQ(console_frame.json, R"({"inPage":true,"frame":false,"ownFrame":true})")
      << console_frame.error;
  EXPECT_TRUE(policy.saw(WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION,
                         servers.web_app.origin() + "/framed.html"));
  EXPECT_FALSE(policy.saw(WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION, "nimbra:"))
      << "the console page was loaded into the web app's frame";
  run_script(view, "location.href = 'nimbra://localhost/index.html'; return 1;");
  EXPECT_TRUE(wait_until([&] { return !webkit_web_view_is_loading(view); }));
  EXPECT_EQ(run_script(view, "return document.title;").json, "\"web app\"");
  EXPECT_EQ(testing::shown_windows(), windows);

  // target=_blank to an allowed address is followed in the same window.
  run_script(view,
             "const a = document.createElement('a'); a.href = '/framed.html';"
             "a.target = '_blank'; document.body.append(a); a.click(); return 1;");
  EXPECT_TRUE(wait_for_page(view, servers.web_app.origin() + "/framed.html"));
  EXPECT_EQ(testing::shown_windows(), windows);

  // History back to the console page: goes, and the bridge is there again.
  run_script(view, "history.go(-2); return 1;");
  ASSERT_TRUE(wait_for_page(view, kConsole)) << testing::current_uri(view);
  EXPECT_EQ(call(view, "window.__NIMBRA_KIOSK__.invoke('reboot')"),
            R"({"err":"Command reboot not found"})");
}

TEST(KioskPageInWebKit, PageBridgeAndNavigationWithAValidConfiguration) {
  const auto& display = testing::ensure_display();
  if (!display.display) GTEST_SKIP() << display.problem;

  Servers servers;
  ASSERT_TRUE(servers.web_app.started()) << servers.web_app.problem();
  ASSERT_TRUE(servers.other.started()) << servers.other.problem();
  servers.web_app.route("/", {200, "text/html", kWebAppPage, {}});

  const auto definition = testing::fixture_definition();
  ASSERT_TRUE(definition) << definition.error();

  testing::run_fixture_kiosk(servers.web_app.origin() + "/", [&](WebKitWebView* view) {
    check_embedded_page(view, *definition);
    check_connections(view, servers);
    check_commands(view, servers);
    check_navigation(view, servers);
  });
}

}  // namespace
}  // namespace nimbra
