// The buses an admin's tool and the console meet on in the end-to-end tests: a private system
// bus with the package's policy, the kiosk user's session bus, and the tool run against them.
#pragma once

#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace nimbra::e2e {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using testing::poll_until;

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A system bus of the test's own: the default policy of Debian's system bus, the package's
// policy file with `kiosk` for the kiosk user (none: the test's own user), and (as if a site
// had widened the policy by mistake) nobody, and a kiosk user of the test's own, let through to
// the console, whose own check must then refuse them.
class PrivateSystemBus {
 public:
  explicit PrivateSystemBus(const std::string& kiosk_user = "") {
    std::string pattern = (std::filesystem::temp_directory_path() / "system-bus-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    ::chmod(dir_.c_str(), 0755);  // other users' tools reach the socket
    std::string policy = read_text(std::filesystem::path(NIMBRA_SOURCE_DIR) / "packaging" / "dbus" /
                                   "com.local.NimbraDeviceConsole.conf");
    const passwd* self = ::getpwuid(::geteuid());
    const std::string kiosk = "<policy user=\"kiosk\">";
    if (self == nullptr || policy.find(kiosk) == std::string::npos) return;
    const std::string user = kiosk_user.empty() ? std::string(self->pw_name) : kiosk_user;
    policy.replace(policy.find(kiosk), kiosk.size(), "<policy user=\"" + user + "\">");
    const std::string widened_for_kiosk =
        kiosk_user.empty()
            ? std::string()
            : "  <policy user=\"" + kiosk_user +
                  "\">\n    <allow send_destination=\"com.local.NimbraDeviceConsole\"/>\n"
                  "  </policy>\n";
    std::ofstream(dir_ / "package-policy.conf") << policy;
    std::ofstream(dir_ / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" << (dir_ / "system_bus_socket").string()
                                     << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
  </policy>
  <include>)" << (dir_ / "package-policy.conf").string()
                                     << R"(</include>
  <policy user="nobody">
    <allow send_destination="com.local.NimbraDeviceConsole"/>
  </policy>
)" << widened_for_kiosk << R"(</busconfig>
)";
    daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + (dir_ / "bus.conf").string()});
    ready_ = poll_until([&] { return std::filesystem::exists(dir_ / "system_bus_socket"); });
  }
  ~PrivateSystemBus() {
    if (daemon_) daemon_->stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::string problem() const { return daemon_ ? daemon_->standard_error() : ""; }
  [[nodiscard]] std::string address() const {
    return "unix:path=" + (dir_ / "system_bus_socket").string();
  }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<ChildProcess> daemon_;
  bool ready_ = false;
};

// The kiosk user's session bus, as the station's graphical session gives the console one. Without
// it GTK's first session bus lookup starts one by X11 autolaunch, which after the inspector's
// start again can keep the new image waiting for good.
class PrivateSessionBus {
 public:
  // Run through `as` (setpriv ...) when given: a session bus lets in only its own user. `dir`
  // is then that user's.
  explicit PrivateSessionBus(const std::filesystem::path& dir, std::vector<std::string> as = {})
      : socket_(dir / "session_bus_socket") {
    std::vector<std::string> argv = std::move(as);
    for (const auto& word : {"dbus-daemon", "--session", "--nofork", "--nopidfile"}) {
      argv.emplace_back(word);
    }
    argv.push_back("--address=unix:path=" + socket_.string());
    daemon_ = std::make_unique<ChildProcess>(std::move(argv));
    ready_ = poll_until([&] { return std::filesystem::exists(socket_); });
  }
  ~PrivateSessionBus() {
    if (daemon_) daemon_->stop();
  }
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::string problem() const { return daemon_ ? daemon_->standard_error() : ""; }
  [[nodiscard]] std::string address() const { return "unix:path=" + socket_.string(); }

 private:
  std::filesystem::path socket_;
  std::unique_ptr<ChildProcess> daemon_;
  bool ready_ = false;
};

struct Ctl {
  const PrivateSystemBus& bus;
  std::filesystem::path program;  // a copy any user may run
  // Runs the tool, as the user and group `id` when given (the test runs as root).
  testing::ToolResult operator()(std::vector<std::string> args, const std::string& id = "") const {
    if (id.empty()) return as({}, std::move(args));
    return as({"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"}, std::move(args));
  }
  // Runs the tool through `prefix` (setpriv with the user and groups of a caller).
  testing::ToolResult as(std::vector<std::string> prefix, std::vector<std::string> args) const {
    std::vector<std::string> argv = std::move(prefix);
    argv.push_back(program.string());
    argv.insert(argv.end(), args.begin(), args.end());
    // The tool reads the kiosk user from the policy the test's bus reads.
    return testing::run_tool(
        argv,
        {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()},
         {"NIMBRA_DEVICE_CONSOLE_BUS_POLICY", (bus.dir() / "package-policy.conf").string()}},
        60s);
  }
  std::optional<json> status() const {
    const auto result = (*this)({"status", "--json"});
    if (result.status != 0) return std::nullopt;
    json parsed = json::parse(result.out, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  }
};

}  // namespace nimbra::e2e
