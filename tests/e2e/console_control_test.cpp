// The control interface and nimbra-device-console-ctl against the real program on a private
// system bus (a dbus-daemon of the test's own, with the package's policy file), as an admin
// uses them over SSH: the console runs as a kiosk user of the test's own, and is called by root,
// by an admin who is in the group nimbra-admin, and refused for the kiosk user and other users.
// The status of each screen, a screenshot of what the screen shows, reload and home from the
// web app, and the inspector: kept off while its port is open to every account, then, with the
// package's nftables guard loaded in the test's own network namespace, switched on (reachable on
// the loopback address by root only, and by admins through the package's socket and proxy) and
// off again.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "control_buses.h"
#include "e2e_checks.h"
#include "station_access.h"

namespace nimbra::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What promtool says of metrics text (standard output and error); status 0 when it passes its
// lint too.
testing::ToolResult promtool_check(const std::filesystem::path& dir, const std::string& text) {
  const auto file = dir / "metrics.prom";
  std::ofstream(file, std::ios::binary) << text;
  return testing::run_tool({"sh", "-c", "promtool check metrics < '" + file.string() + "' 2>&1"});
}

// Whether something listens on TCP `port`, and whether only on 127.0.0.1 (/proc/net/tcp and
// tcp6: the local address of every socket in LISTEN).
struct Listening {
  bool any = false;
  bool loopback_only = true;
};
Listening listening_on(unsigned port) {
  Listening found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_text(table));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      found.any = true;
      found.loopback_only = found.loopback_only && local.substr(0, colon) == "0100007F";
    }
  }
  return found;
}

// The share of pixels that differ between two images of the same size, by ImageMagick.
std::optional<double> differing_share(const std::filesystem::path& a,
                                      const std::filesystem::path& b) {
  const auto compared =
      testing::run_tool({"sh", "-c",
                         "compare -metric AE -fuzz 3% '" + a.string() + "' '" + b.string() +
                             "' null: 2>&1; echo; identify -format '%w %h' '" + a.string() + "'"});
  std::istringstream out(compared.out);
  double differing = 0, width = 0, height = 0;
  if (!(out >> differing >> width >> height) || width * height == 0) return std::nullopt;
  return differing / (width * height);
}

TEST(ConsoleControl, AnAdminSeesAndSteersTheStationFromAfar) {
  REQUIRE_E2E_TOOLS();
  if (const auto missing = testing::first_missing_tool(
          {"dbus-daemon", "setpriv", "compare", "identify", "curl", "promtool", "nft", "ip",
           "useradd", "userdel", "groupadd", "systemd-socket-activate"})) {
    GTEST_SKIP() << *missing << " is not installed";
  }
  if (::geteuid() != 0) GTEST_SKIP() << "the users of a station need root to be made";
  const PrivateNetwork network;
  ASSERT_TRUE(network.ready()) << network.problem();
  const auto admins = admin_group();
  ASSERT_TRUE(admins) << "no group nimbra-admin could be made";
  const TestAccount kiosk("kiosk");
  const TestAccount admin("admin");
  ASSERT_TRUE(kiosk.ready() && admin.ready()) << "useradd made no test users";
  const auto as_admin = admin.as({*admins});
  PrivateSystemBus bus(kiosk.name());
  ASSERT_TRUE(bus.ready()) << bus.problem();
  const auto program = bus.dir() / "nimbra-device-console-ctl";
  std::filesystem::copy_file(std::string(NIMBRA_BINARY_DIR) + "/src/ctl/nimbra-device-console-ctl",
                             program);
  const Ctl ctl{bus, program};

  // Before the console runs, its metrics say so and still parse; with a file, the file says it.
  const auto down = ctl({"metrics"});
  EXPECT_EQ(down.status, 0) << down.out;
  EXPECT_NE(down.out.find("\nnimbra_device_console_up 0\n"), std::string::npos) << down.out;
  const auto down_checked = promtool_check(bus.dir(), down.out);
  EXPECT_EQ(down_checked.status, 0) << down_checked.out << down.out;
  const auto written = bus.dir() / "textfile" / "nimbra-device-console.prom";
  std::filesystem::create_directories(written.parent_path());
  ASSERT_EQ(ctl({"metrics", written.string()}).status, 0);
  EXPECT_EQ(read_text(written), down.out);
  EXPECT_EQ(std::filesystem::status(written).permissions(),
            std::filesystem::perms(0644));  // node_exporter reads it as a user of its own

  XSession screen(1080, 1920);
  ASSERT_TRUE(screen.ready()) << screen.problem();
  StationSimulators station;
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  ASSERT_TRUE(station.start_web_app()) << station.problem();
  // A query that carries a token, which no status may show.
  const std::string web_app = station.web_app_url() + "station/start?token=s3cr3t#step";
  // The kiosk user's home and runtime folder, its session bus, and the console as that user.
  const auto kiosk_home = bus.dir() / "kiosk-home";
  for (const auto& folder : {kiosk_home, kiosk_home / "run"}) {
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), kiosk.uid(), kiosk.gid()), 0);
    ::chmod(folder.c_str(), 0700);
  }
  const PrivateSessionBus session(kiosk_home / "run", kiosk.as());
  ASSERT_TRUE(session.ready()) << session.problem();
  ConsoleRun console(screen, ConsoleProgram::kiosk,
                     {.env_file = loopback_env_file(web_app),
                      .environment = {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()},
                                      {"DBUS_SESSION_BUS_ADDRESS", session.address()},
                                      {"HOME", kiosk_home.string()},
                                      {"XDG_RUNTIME_DIR", (kiosk_home / "run").string()},
                                      {"XDG_DATA_HOME", (kiosk_home / "data").string()},
                                      {"XDG_CACHE_HOME", (kiosk_home / "cache").string()},
                                      {"XDG_STATE_HOME", (kiosk_home / "state").string()}},
                      .launcher = kiosk.as()});
  ASSERT_TRUE(console.window()) << console.standard_error();

  // The self-check as the status tells it, once every item passed.
  json status;
  ASSERT_TRUE(poll_until([&] {
    const auto now = ctl.status();
    if (!now) return false;
    status = *now;
    if (status["screen"] != "self-check" || status["checks"].size() != 6) return false;
    for (const auto& row : status["checks"]) {
      if (row["status"] != "pass") return false;
    }
    return true;
  })) << status.dump()
      << "\n"
      << ctl({"status"}).out << console.standard_error();
  EXPECT_EQ(status["page"], "nimbra://localhost/index.html");
  EXPECT_TRUE(status["screenSince"].is_string());
  EXPECT_FALSE(status["checks"][0]["code"].get<std::string>().empty()) << status.dump();
  EXPECT_TRUE(status["webProcess"]["pid"].is_number()) << status.dump();
  EXPECT_EQ(status["webProcess"]["answers"], true);
  EXPECT_EQ(status["recoveries"]["webProcessEnded"], 0);
  EXPECT_TRUE(status["dataFolder"]["bytes"].is_number()) << status.dump();
  EXPECT_TRUE(status["inspector"].is_null());
  EXPECT_TRUE(
      std::regex_match(status["version"].get<std::string>(), std::regex(R"(\d+\.\d+\.\d+)")));
  const auto text = ctl({"status"});
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("screen          self-check since "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("inspector       off"), std::string::npos) << text.out;

  // A screenshot is what the screen shows: the kiosk window covers all of it. The page's state
  // (above) comes before its paint reaches the X server: wait for the ready "下一步" first.
  const NextButton next = next_button(screen);
  ASSERT_TRUE(poll_until([&] { return painted_ready(screen.pixel(next.paint.x, next.paint.y)); }));
  const auto shot = artifact("control-screenshot.png");
  const auto shown = artifact("control-screen.png");
  std::filesystem::remove(shot);
  const auto taken = ctl({"screenshot", shot.string()});
  ASSERT_EQ(taken.status, 0) << taken.out;
  EXPECT_EQ(taken.out, shot.string() + ": 1080 x 1920 PNG\n");
  ASSERT_TRUE(screen.screenshot(shown));
  const auto differing = differing_share(shot, shown);
  ASSERT_TRUE(differing);
  // The status bar's clock may have turned over in between; nothing else moves.
  EXPECT_LT(*differing, 0.01) << "of the pixels differ between " << shot << " and " << shown << "\n"
                              << console.standard_error();

  // The web app after "下一步": its origin and path, never the query.
  ASSERT_TRUE(screen.click(next.centre.x, next.centre.y));
  ASSERT_TRUE(poll_until([&] {
    const auto now = ctl.status();
    return now && (status = *now)["screen"] == "web-app";
  })) << status.dump();
  EXPECT_EQ(status["page"], station.web_app_url() + "station/start");
  EXPECT_EQ(status.dump().find("s3cr3t"), std::string::npos);
  EXPECT_EQ(ctl({"status"}).out.find("s3cr3t"), std::string::npos);
  EXPECT_TRUE(status["checks"].empty());

  // The metrics after the hand-off: up, on the web app, the origin without its path or query.
  const auto metrics = ctl({"metrics"});
  EXPECT_EQ(metrics.status, 0) << metrics.out;
  const auto checked = promtool_check(bus.dir(), metrics.out);
  EXPECT_EQ(checked.status, 0) << checked.out << metrics.out;
  for (const std::string line : {
           "nimbra_device_console_up 1",
           "nimbra_device_console_screen{screen=\"web-app\"} 1",
           "nimbra_device_console_screen{screen=\"self-check\"} 0",
           "nimbra_device_console_web_process_answers 1",
           "nimbra_device_console_recoveries_total{kind=\"web_process_ended\"} 0",
       }) {
    EXPECT_NE(metrics.out.find("\n" + line + "\n"), std::string::npos) << line << metrics.out;
  }
  const std::string origin = station.web_app_url().substr(0, station.web_app_url().size() - 1);
  EXPECT_NE(metrics.out.find(",web_app_origin=\"" + origin + "\"} 1\n"), std::string::npos)
      << metrics.out;
  EXPECT_EQ(metrics.out.find("s3cr3t"), std::string::npos);
  EXPECT_NE(metrics.out.find("nimbra_device_console_folder_bytes{folder=\"data\"} "),
            std::string::npos);

  // reload: the web view asks the web app for its page again.
  const auto page_loads = [&] {
    std::size_t loads = 0;
    for (const auto& request : station.web_app_requests()) {
      const auto agent = request.value("user-agent", json());
      loads += agent.is_string() &&
               agent.get<std::string>().find("AppleWebKit") != std::string::npos &&
               request.value("path", "").starts_with("/station/start");
    }
    return loads;
  };
  const auto loads = page_loads();
  EXPECT_GE(loads, 1U);
  const auto reloaded = ctl({"reload"});
  EXPECT_EQ(reloaded.status, 0) << reloaded.out;
  EXPECT_TRUE(poll_until([&] { return page_loads() > loads; }));

  // home: the console page's boot and self-check again, as after a lost web app.
  const auto home = ctl({"home"});
  EXPECT_EQ(home.status, 0) << home.out;
  ASSERT_TRUE(poll_until([&] {
    const auto now = ctl.status();
    return now && (status = *now)["page"] == "nimbra://localhost/index.html" &&
           status["screen"] != "web-app";
  })) << status.dump();

  // An admin who is not root, in the group nimbra-admin as a login gives it: let through by
  // the package's bus rule for the group and by the console's own check.
  const auto admin_status = ctl.as(as_admin, {"status", "--json"});
  EXPECT_EQ(admin_status.status, 0) << admin_status.out << admin_status.err;
  EXPECT_NE(admin_status.out.find("\"screen\""), std::string::npos) << admin_status.out;
  const auto admin_reload = ctl.as(as_admin, {"reload"});
  EXPECT_EQ(admin_reload.status, 0) << admin_reload.out << admin_reload.err;

  // Callers that are not allowed, each told so by the tool and refused with 77: the kiosk user
  // (whose processes run the web app) and nobody, both let through by the widened policy, are
  // refused by the console itself and told in the journal; daemon is refused by the bus already.
  const std::string refusal =
      "not allowed: only root and members of the group nimbra-admin may control the console";
  const auto by_kiosk = ctl.as(kiosk.as(), {"home"});
  EXPECT_EQ(by_kiosk.status, 77) << by_kiosk.out << by_kiosk.err;
  EXPECT_NE(by_kiosk.err.find(refusal), std::string::npos) << by_kiosk.err;
  const auto by_nobody = ctl({"screenshot", "/tmp/nimbra-never.png"}, "65534");
  EXPECT_EQ(by_nobody.status, 77) << by_nobody.out;
  EXPECT_NE(by_nobody.err.find(refusal), std::string::npos) << by_nobody.err;
  EXPECT_FALSE(std::filesystem::exists("/tmp/nimbra-never.png"));
  const auto by_daemon = ctl({"status"}, "1");
  EXPECT_EQ(by_daemon.status, 77) << by_daemon.out;
  EXPECT_NE(by_daemon.err.find("not allowed: "), std::string::npos) << by_daemon.err;
  const std::string kiosk_who = "uid " + std::to_string(kiosk.uid()) + " (" + kiosk.name() + ")";
  EXPECT_TRUE(poll_until([&] {
    const auto journal = console.standard_error();
    return journal.find("control refused: uid 65534 (nobody) asked for screenshot") !=
               std::string::npos &&
           journal.find("control refused: " + kiosk_who + " asked for home") != std::string::npos;
  })) << console.standard_error();
  EXPECT_EQ(console.standard_error().find("asked for status\n"), std::string::npos)
      << "a status is only looked at";
  // Each control that was carried out is one journal line naming who asked.
  const std::string admin_who = "uid " + std::to_string(admin.uid()) + " (" + admin.name() + ")";
  for (const std::string& line : std::vector<std::string>{
           "control: uid 0 (root) asked for screenshot\n",
           "control: uid 0 (root) asked for reload\n", "control: uid 0 (root) asked for home\n",
           "control: " + admin_who + " asked for reload\n"}) {
    EXPECT_NE(console.standard_error().find(line), std::string::npos) << line;
  }

  // The inspector stays off while the web app is served over plain HTTP.
  const auto refused = ctl({"inspector", "on"});
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(console.standard_error().find(
                "control: inspector not switched: the inspector stays off while the web app is "
                "served over plain HTTP"),
            std::string::npos)
      << console.standard_error();
  EXPECT_TRUE(ctl.status().value_or(json())["inspector"].is_null());
  // With a web app over HTTPS (the settings as the next start reads them; it need not answer
  // for the inspector): on, the console starts again in the same process with WebKit's
  // inspector server on the loopback address, for a limited time; off, it starts again without.
  std::ofstream(console.env_file(), std::ios::trunc) << "NIMBRA_WEB_APP_URL=https://127.0.0.1:1/\n";
  // It stays off too while its port is open to every account: the console, as the kiosk user,
  // reaches a listener of its own there, so the package's guard is not in place.
  const auto unguarded = ctl.as(as_admin, {"inspector", "on"});
  EXPECT_EQ(unguarded.status, 1) << unguarded.out << unguarded.err;
  EXPECT_NE(unguarded.err.find("the inspector stays off: its port 127.0.0.1:9222 is open to "
                               "every local account"),
            std::string::npos)
      << unguarded.err;
  EXPECT_TRUE(ctl.status().value_or(json())["inspector"].is_null());
  // With the package's guard loaded (in the test's own network namespace), an admin switches
  // it on.
  const auto guard_problem = network.load_guard();
  ASSERT_FALSE(guard_problem) << *guard_problem;
  const auto on = ctl.as(as_admin, {"inspector", "on"});
  ASSERT_EQ(on.status, 0) << on.out << on.err;
  ASSERT_TRUE(poll_until(
      [&] {
        const auto now = ctl.status();
        return now && (status = *now)["inspector"].is_string();
      },
      60s))
      << status.dump() << console.standard_error();
  const std::string address = status["inspector"];
  const unsigned port = std::stoul(address.substr(address.rfind(':') + 1));
  EXPECT_EQ(address, "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(::kill(console.pid(), 0) == 0) << "the console is another process now";
  ASSERT_TRUE(poll_until([&] { return listening_on(port).any; })) << console.standard_error();
  EXPECT_TRUE(listening_on(port).loopback_only);
  // Who reaches WebKit's inspector server (its target list, the page at "/"): root on the port
  // itself, admins through the package's socket and its proxy; the kiosk user (whose
  // processes run the web app) and any other account neither way.
  const InspectorSocket admins_way(bus.dir());
  ASSERT_TRUE(admins_way.ready()) << admins_way.problem();
  const std::vector<std::string> direct{"curl", "-sS", "--max-time", "10",
                                        "http://" + address + "/"};
  const std::vector<std::string> through_socket{"curl",
                                                "-sS",
                                                "--max-time",
                                                "10",
                                                "--unix-socket",
                                                admins_way.path().string(),
                                                "http://localhost/"};
  const auto nobody_as =
      std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  struct Reach {
    const char* who;
    std::vector<std::string> as;
    bool through_socket;
    bool reaches;
  };
  for (const Reach& row : std::vector<Reach>{
           {"root, on the port", {}, false, true},
           {"root, through the socket", {}, true, true},
           {"an admin, through the socket", as_admin, true, true},
           {"an admin, on the port (the socket is the admins' way)", as_admin, false, false},
           {"the kiosk user, on the port", kiosk.as(), false, false},
           {"the kiosk user, through the socket", kiosk.as(), true, false},
           {"nobody, on the port", nobody_as, false, false},
           {"nobody, through the socket", nobody_as, true, false},
       }) {
    std::vector<std::string> argv = row.as;
    const auto& request = row.through_socket ? through_socket : direct;
    argv.insert(argv.end(), request.begin(), request.end());
    const auto page = testing::run_tool(argv, {}, 30s);
    if (row.reaches) {
      EXPECT_EQ(page.status, 0) << row.who << ": " << page.err;
      EXPECT_NE(page.out.find("<"), std::string::npos) << row.who << ": " << page.out;
    } else {
      EXPECT_EQ(page.status, 7) << row.who << " could connect: " << page.out.substr(0, 200)
                                << page.err;
      EXPECT_TRUE(page.out.empty()) << row.who;
    }
  }
  EXPECT_NE(ctl({"status"}).out.find("inspector       on at http://" + address + "/"),
            std::string::npos);
  ASSERT_TRUE(status["inspectorSecondsLeft"].is_number_integer()) << status.dump();
  EXPECT_GT(status["inspectorSecondsLeft"].get<int>(), 0);
  EXPECT_LE(status["inspectorSecondsLeft"].get<int>(), 15 * 60);

  const auto off = ctl({"inspector", "off"});
  ASSERT_EQ(off.status, 0) << off.out;
  EXPECT_TRUE(poll_until(
      [&] {
        const auto now = ctl.status();
        return now && (status = *now)["inspector"].is_null() && !listening_on(port).any;
      },
      60s))
      << status.dump();
  // The admins' socket with the inspector off: the proxy finds nothing on the port and closes
  // the connection, a clear failure for the admin's browser, never a wait.
  auto closed = as_admin;
  closed.insert(closed.end(), through_socket.begin(), through_socket.end());
  const auto nothing = testing::run_tool(closed, {}, 30s);
  EXPECT_NE(nothing.status, 0) << nothing.out;
  EXPECT_TRUE(nothing.out.empty()) << nothing.out;
  for (const std::string& line : std::vector<std::string>{
           "control: " + admin_who + " asked for inspector on\n", "inspector: on at http://",
           "control: uid 0 (root) asked for inspector off\n"}) {
    EXPECT_NE(console.standard_error().find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(console.window());
}

}  // namespace
}  // namespace nimbra::e2e
