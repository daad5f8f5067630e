// Joining Wi-Fi by touch in the real kiosk window: NetworkManager as python3-dbusmock plays it
// on a private system bus, the page driven by taps and the password typed on the keyboard. A
// station that boots with no network lists what it sees, says a wrong password is wrong and
// keeps what was typed, joins a hidden network by name, and then boots again to a green
// self-check. Only the console's own process reaches NetworkManager: the web app's web
// processes, where its script runs, see neither the bus's socket file nor its network.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "e2e_checks.h"
#include "support/process_tree.h"
#include "support/station_bus.h"

namespace nimbra::e2e {
namespace {

using namespace std::chrono_literals;

std::string status_outcome(ConsoleRun& console) {
  const auto outcome = console.evaluate(
      "const e = document.querySelector('[data-testid=\"wifi-status\"]'); "
      "return e ? e.dataset.outcome : null;");
  return outcome && outcome->is_string() ? outcome->get<std::string>() : "";
}

std::string value_is(const std::string& test_id, const std::string& value) {
  return "document.querySelector('[data-testid=\"" + test_id + "\"]')?.value === " +
         nlohmann::json(value).dump();
}

// What the page's fields hold, for a failure message.
std::string values(ConsoleRun& console) {
  return console.evaluate("return [...document.querySelectorAll('input')].map((e) => e.value);")
      .value_or(nullptr)
      .dump();
}

TEST(WifiJoin, ListWrongPasswordHiddenNetworkThenAGreenSelfCheck) {
  REQUIRE_E2E_TOOLS();
  testing::StationBus bus;
  ASSERT_TRUE(bus.ready()) << bus.problem();
  bus.add_wifi_device();
  bus.add_network("诊所", 82, "wpa-psk", "correct horse");
  bus.add_network("Lab-5G", 90, "wpa-psk", "hidden123", "join", true);

  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  StationSimulators station;
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  // The web app is out of reach until the station has joined.
  const int port = free_loopback_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  ConsoleRun console(screen, ConsoleProgram::harness,
                     {loopback_env_file(url), {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}}, {}, {}});
  ASSERT_TRUE(console.wait_for(shown("network-offline-screen")))
      << console.last_problem() << console.standard_error();

  // The list: the named network with its lock, the hidden one nowhere.
  ASSERT_TRUE(console.tap("network-settings")) << console.last_problem();
  ASSERT_TRUE(console.wait_for("document.querySelectorAll('[data-testid=\"wifi-network\"]').length === 1"))
      << console.last_problem();
  EXPECT_EQ(console.evaluate("return document.querySelector('[data-testid=\"wifi-network\"]').dataset.ssid;")
                .value_or(nullptr),
            "诊所");
  ASSERT_TRUE(console.settle()) << console.last_problem();
  EXPECT_TRUE(screen.screenshot(artifact("wifi-list.png")));

  // A wrong password: said as such, the field kept with what was typed.
  ASSERT_TRUE(console.tap_selector("[data-testid=\"wifi-network\"][data-ssid=\"诊所\"]"));
  ASSERT_TRUE(console.wait_for(shown("wifi-password"))) << console.last_problem();
  ASSERT_TRUE(console.tap("wifi-password")) << console.last_problem();
  ASSERT_TRUE(screen.type("wrong-key"));
  ASSERT_TRUE(console.wait_for(value_is("wifi-password", "wrong-key"))) << values(console);
  ASSERT_TRUE(console.tap("wifi-join")) << console.last_problem();
  ASSERT_TRUE(console.wait_for(
      "document.querySelector('[data-testid=\"wifi-status\"]')?.dataset.outcome === 'wrong_password'"))
      << status_outcome(console);
  EXPECT_EQ(console.text_of("wifi-status"), "密码错误，请重新输入。");
  EXPECT_EQ(console.evaluate("return document.querySelector('[data-testid=\"wifi-password\"]').value;")
                .value_or(nullptr),
            "wrong-key");
  ASSERT_TRUE(console.settle()) << console.last_problem();
  EXPECT_TRUE(screen.screenshot(artifact("wifi-wrong-password.png")));

  // The hidden network, by name, security and password; the web app is reachable from now on.
  ASSERT_TRUE(console.tap("wifi-cancel")) << console.last_problem();
  ASSERT_TRUE(console.wait_for(shown("wifi-hidden"))) << console.last_problem();
  ASSERT_TRUE(console.tap("wifi-hidden")) << console.last_problem();
  ASSERT_TRUE(console.wait_for(shown("wifi-hidden-ssid"))) << console.last_problem();
  ASSERT_TRUE(console.tap("wifi-hidden-ssid")) << console.last_problem();
  ASSERT_TRUE(screen.type("Lab-5G"));
  // Each field has all its keys before the next tap moves the focus.
  ASSERT_TRUE(console.wait_for(value_is("wifi-hidden-ssid", "Lab-5G"))) << values(console);
  ASSERT_TRUE(console.tap("wifi-password")) << console.last_problem();
  ASSERT_TRUE(screen.type("hidden123"));
  ASSERT_TRUE(console.wait_for(value_is("wifi-password", "hidden123"))) << values(console);
  ASSERT_TRUE(station.start_web_app(port)) << station.problem();
  ASSERT_TRUE(console.tap("wifi-join")) << console.last_problem();
  ASSERT_TRUE(console.wait_for(
      "document.querySelector('[data-testid=\"wifi-status\"]')?.dataset.outcome === 'connected'"))
      << status_outcome(console);

  // Back through the boot sequence, which reaches the web app now, to a green self-check.
  ASSERT_TRUE(console.wait_for(kChecksSettled, 60s))
      << console.last_problem() << " on " << console.evaluate("return document.body.innerText;")->dump();
  for (const auto& [id, row] : check_rows(console)) {
    SCOPED_TRACE(id);
    EXPECT_EQ(row.status, "pass");
  }
  const NextButton next = next_button(screen);
  std::string colour;
  EXPECT_TRUE(poll_until([&] { return painted_ready(colour = screen.pixel(next.paint.x, next.paint.y)); }))
      << "下一步 is " << colour;
  EXPECT_TRUE(screen.screenshot(artifact("wifi-joined-self-check.png")));
  // The password reached NetworkManager only: nothing of it on the console's standard error.
  EXPECT_EQ(console.standard_error(), "");
  const auto saved = bus.saved_connections();
  EXPECT_EQ(saved, std::vector<std::string>{"Lab-5G"}) << "the wrong password's connection was kept";
}

// A connection to the bus through the root a process sees (/proc/<pid>/root: its mount
// namespace), as that process would make it by the socket file's name; the error if none.
std::optional<std::string> bus_refuses_through_root_of(pid_t pid, const std::string& socket) {
  const std::string address = "unix:path=/proc/" + std::to_string(pid) + "/root" + socket;
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    return message;
  }
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return std::nullopt;
}

std::string network_namespace(pid_t pid) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", error).string();
}

// After the hand-off, the web app's page and every other web process of the console are
// looked at from outside: a process in a mount namespace without the bus's socket file and in
// a network namespace of its own (where the bus's abstract sockets, had it any, are out of
// reach) cannot ask NetworkManager anything, whatever runs in it. The console itself reaches
// the same bus the same way, so the look can see a bus where there is one.
TEST(WifiJoin, TheWebAppsProcessesCannotReachNetworkManager) {
  REQUIRE_E2E_TOOLS();
  testing::StationBus bus;
  ASSERT_TRUE(bus.ready()) << bus.problem();
  bus.add_wifi_device();
  bus.add_network("诊所", 82, "wpa-psk", "correct horse");

  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  StationSimulators station;
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  // Offline at boot, so that the console lists the networks through NetworkManager first.
  const int port = free_loopback_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  ConsoleRun console(
      screen, ConsoleProgram::harness,
      {loopback_env_file(url), {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}}, {}, {}});
  ASSERT_TRUE(console.wait_for(shown("network-offline-screen")))
      << console.last_problem() << console.standard_error();
  ASSERT_TRUE(console.tap("network-settings")) << console.last_problem();
  ASSERT_TRUE(
      console.wait_for("document.querySelectorAll('[data-testid=\"wifi-network\"]').length === 1"))
      << console.last_problem();
  EXPECT_EQ(bus_refuses_through_root_of(console.pid(), bus.socket_path()), std::nullopt);

  ASSERT_TRUE(console.tap("wifi-back")) << console.last_problem();
  ASSERT_TRUE(console.wait_for(shown("network-offline-screen"))) << console.last_problem();
  ASSERT_TRUE(station.start_web_app(port)) << station.problem();
  ASSERT_TRUE(console.tap("network-refresh")) << console.last_problem();
  ASSERT_TRUE(console.wait_for(kChecksSettled, 60s)) << console.last_problem();
  ASSERT_TRUE(console.tap("enter-system")) << console.last_problem();
  ASSERT_TRUE(
      console.wait_for("location.href === '" + url + "' && document.readyState === 'complete'"))
      << console.last_problem();
  // Drawn by the web app's own process, which reaches the X server from inside its namespaces.
  ASSERT_TRUE(console.settle()) << console.last_problem() << console.standard_error();
  EXPECT_EQ(console.evaluate("return document.querySelector('h1').textContent;"),
            "Nimbra 远端 H5 演示");

  const std::set<pid_t> web = testing::descendants_named(console.pid(), testing::kWebProcessName);
  ASSERT_FALSE(web.empty());
  const std::string console_network = network_namespace(console.pid());
  for (const pid_t pid : web) {
    SCOPED_TRACE("web process " + std::to_string(pid));
    EXPECT_NE(bus_refuses_through_root_of(pid, bus.socket_path()), std::nullopt);
    const std::string own = network_namespace(pid);
    EXPECT_FALSE(own.empty());
    EXPECT_NE(own, console_network);
    // Nor the machine's own system bus, where a station's NetworkManager is.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid) +
                                         "/root/run/dbus/system_bus_socket"));
  }
  EXPECT_EQ(console.standard_error(), "");
}

}  // namespace
}  // namespace nimbra::e2e
