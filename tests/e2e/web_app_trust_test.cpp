// One trust for the probe and the window, against real HTTPS web apps on loopback: with the
// web app CA file, a chain of the private authority passes the self-check and loads after
// "下一步", and every chain the probe would refuse sends the window back to the console page;
// where the window's engine alone would differ from the probe, the probe decides.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_checks.h"
#include "support/env_sandbox.h"
#include "support/loopback_certificates.h"
#include "support/loopback_server.h"

namespace nimbra::e2e {
namespace {

using test::LoopbackServer;
using test::TestAuthority;
using test::TlsIdentity;
using test::Validity;

constexpr const char* kConsolePage = "nimbra://localhost/index.html";
constexpr const char* kWebAppText = "private web app";
constexpr const char* kStationStore = "/etc/ssl/certs/ca-certificates.crt";

// The web app: one page, never cached, one request per connection, so that every load of it
// is a handshake of its own with whatever certificate the server presents by then.
test::ConnectionHandler web_app_page() {
  const std::string body =
      std::string("<!doctype html><title>web app</title><p>") + kWebAppText + "</p>";
  return test::reply(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

std::string web_app_shown(const LoopbackServer& web_app) {
  return "location.href === '" + web_app.url() +
         "' && document.readyState === 'complete' && document.body.innerText.includes('" +
         kWebAppText + "')";
}

// The page's script sends the window to the web app as a link in it would: the navigation
// policy lets it go, so only trust decides what happens.
::testing::AssertionResult navigate_by_script(ConsoleRun& console, const LoopbackServer& web_app) {
  const int before = web_app.connections();
  if (!console.evaluate("window.marker = 1; setTimeout(() => { location.href = '" + web_app.url() +
                        "'; }, 0);")) {
    return ::testing::AssertionFailure() << console.last_problem();
  }
  if (!poll_until([&] { return web_app.connections() > before; })) {
    return ::testing::AssertionFailure() << "the window never tried the web app";
  }
  return ::testing::AssertionSuccess();
}

// Back on a fresh console page (the marker of the old one gone) with the offline screen:
// page recovery's way with a web app that cannot be reached.
std::string back_on_console_page() {
  return "location.href === '" + std::string(kConsolePage) +
         "' && window.marker === undefined && " + shown("network-offline-screen");
}

std::string enter_system_disabled() {
  return "document.querySelector('[data-testid=\"enter-system\"]') === null || "
         "document.querySelector('[data-testid=\"enter-system\"]').disabled";
}

// Each time the window went back from a refused web app to the console page, the journal
// has one line for it, naming the web app by its origin; nothing else is written.
void expect_returns_journalled(const std::string& standard_error, const LoopbackServer& web_app,
                               std::size_t returns) {
  std::string origin = web_app.url();
  if (origin.ends_with('/')) origin.pop_back();
  const std::string quoted =
      std::regex_replace(origin, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  const std::regex line(
      "kiosk web app at " + quoted +
      R"( could not be reached; console page loaded again after [0-9]+\.[0-9]{2} s)");
  std::istringstream lines(standard_error);
  std::size_t count = 0;
  for (std::string text; std::getline(lines, text); ++count) {
    EXPECT_TRUE(std::regex_match(text, line)) << "unexpected line: " << text;
  }
  EXPECT_EQ(count, returns) << standard_error;
}

struct RefusedCase {
  const char* name;
  TlsIdentity identity;
};

TEST(WebAppTrust, WithTheCaFileTheWindowLoadsWhatTheProbePassesAndRefusesTheRest) {
  REQUIRE_E2E_TOOLS();
  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  const TestAuthority site;
  const TestAuthority foreign;
  const test::TempDirectory dir;
  const auto ca_file = dir.write("site-root.pem", site.root_pem());
  LoopbackServer web_app(web_app_page(), site.issue({"IP:127.0.0.1"}));
  StationSimulators station;
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  ConsoleRun console(screen, ConsoleProgram::harness,
                     {{"NIMBRA_WEB_APP_URL=" + web_app.url(),
                       "NIMBRA_DEVICE_CONSOLE_WEB_APP_CA_FILE=" + ca_file.string()},
                      {},
                      {}});

  // The probe passes the private chain, and the window loads it after the hand-off although
  // the station's store does not know its root.
  ASSERT_TRUE(console.wait_for(kChecksSettled))
      << console.last_problem() << console.standard_error();
  for (const auto& [id, row] : check_rows(console)) {
    EXPECT_EQ(row.status, "pass") << id << ": " << row.message;
  }
  EXPECT_TRUE(console.wait_for("!(" + enter_system_disabled() + ")", std::chrono::milliseconds(0)));
  ASSERT_TRUE(console.settle()) << console.last_problem();
  ASSERT_TRUE(console.tap("enter-system")) << console.last_problem();
  ASSERT_TRUE(console.wait_for(web_app_shown(web_app)))
      << console.last_problem() << " at " << console.evaluate("return location.href;")->dump()
      << console.standard_error();

  // Every chain the probe refuses, presented by the same origin from now on: the window
  // tries, refuses it too and goes back to the console page.
  const std::vector<RefusedCase> refused = {
      {"certificate for another host", site.issue({"DNS:other.example"})},
      {"expired certificate", site.issue({"IP:127.0.0.1"}, Validity::expired)},
      {"self-signed certificate", test::self_signed_identity({"IP:127.0.0.1"})},
      {"authority of no setting", foreign.issue({"IP:127.0.0.1"})},
  };
  for (const RefusedCase& row : refused) {
    SCOPED_TRACE(row.name);
    web_app.present(row.identity);
    ASSERT_TRUE(navigate_by_script(console, web_app));
    ASSERT_TRUE(console.wait_for(back_on_console_page()))
        << console.last_problem() << " at " << console.evaluate("return location.href;")->dump();
    EXPECT_EQ(console.evaluate("return document.body.innerText.includes('" +
                               std::string(kWebAppText) + "');"),
              false);
  }
  expect_returns_journalled(console.standard_error(), web_app, refused.size());
}

struct StoreCase {
  const char* name;
  bool ca_file;        // the setting names the private authority's root
  bool station_store;  // the station's store (the window's engine) trusts it too
  bool probe_passes;
  // Where a navigation by the page's script ends: the web app, or the console page again.
  bool window_alone_loads;
};

// The station's store is the window engine's: a private mount namespace puts a store of the
// test's own in its place for one console.
std::vector<std::string> with_station_store(const std::filesystem::path& bundle) {
  return {"unshare",
          "--user",
          "--map-root-user",
          "--mount",
          "sh",
          "-c",
          std::string("mount --bind \"$0\" ") + kStationStore + " && exec \"$@\"",
          bundle.string()};
}

TEST(WebAppTrust, WhereTheWindowsEngineAloneWouldDifferTheProbeDecides) {
  REQUIRE_E2E_TOOLS();
  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  ASSERT_TRUE(std::filesystem::exists(kStationStore))
      << kStationStore << " is missing: install ca-certificates";
  const TestAuthority site;
  const test::TempDirectory dir;
  const auto ca_file = dir.write("site-root.pem", site.root_pem());
  const std::vector<StoreCase> cases = {
      {"private authority without the CA file", false, false, false, false},
      {"the station's store trusts what the probe does not", false, true, false, true},
      {"a chain both trust", true, true, true, true},
  };
  for (const StoreCase& row : cases) {
    SCOPED_TRACE(row.name);
    LoopbackServer web_app(web_app_page(), site.issue({"IP:127.0.0.1"}));
    StationSimulators station;
    ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
    ConsoleSettings settings{{"NIMBRA_WEB_APP_URL=" + web_app.url()}, {}, {}, {}};
    if (row.ca_file) {
      settings.env_file.push_back("NIMBRA_DEVICE_CONSOLE_WEB_APP_CA_FILE=" + ca_file.string());
    }
    if (row.station_store) settings.launcher = with_station_store(ca_file);
    ConsoleRun console(screen, ConsoleProgram::harness, std::move(settings));

    if (row.probe_passes) {
      ASSERT_TRUE(console.wait_for(kChecksSettled))
          << console.last_problem() << console.standard_error();
      // The web app's check has no row of its own: it passes when "下一步" is offered.
      EXPECT_TRUE(
          console.wait_for("!(" + enter_system_disabled() + ")", std::chrono::milliseconds(0)));
      ASSERT_TRUE(console.settle()) << console.last_problem();
      ASSERT_TRUE(console.tap("enter-system")) << console.last_problem();
      EXPECT_TRUE(console.wait_for(web_app_shown(web_app))) << console.last_problem();
      EXPECT_EQ(console.standard_error(), "");
      continue;
    }
    // The probe refuses: the offline screen, and no "下一步" that would lead there.
    ASSERT_TRUE(console.wait_for(shown("network-offline-screen")))
        << console.last_problem() << console.standard_error();
    EXPECT_TRUE(console.wait_for(enter_system_disabled(), std::chrono::milliseconds(0)));
    // What the window alone would make of it, for the record of why the probe must decide.
    ASSERT_TRUE(navigate_by_script(console, web_app));
    EXPECT_TRUE(
        console.wait_for(row.window_alone_loads ? web_app_shown(web_app) : back_on_console_page()))
        << console.last_problem() << " at " << console.evaluate("return location.href;")->dump();
    expect_returns_journalled(console.standard_error(), web_app, row.window_alone_loads ? 0 : 1);
  }
}

}  // namespace
}  // namespace nimbra::e2e
