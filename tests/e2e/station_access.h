// Who reaches the station's console and its inspector in the end-to-end tests, as on a
// station: accounts made for the test (the kiosk user the console runs as, an admin who is not
// root), the admin group the package's bus policy and the console name, a network namespace of
// the test's own with the package's nftables guard on the inspector's port, and the admins'
// unix socket proxied to that port as the package's socket unit makes it.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace nimbra::e2e {

// The package's files the tests apply as a station would.
inline std::filesystem::path packaged(const std::string& relative) {
  return std::filesystem::path(NIMBRA_SOURCE_DIR) / "packaging" / relative;
}

// An account made for the test (useradd, a group of its own) and removed with it. Its name
// carries the test's pid, so that runs at the same time never share one.
class TestAccount {
 public:
  explicit TestAccount(const std::string& role)
      : name_("nimbra-" + role + "-" + std::to_string(::getpid())) {
    made_ = testing::run_tool({"useradd", "--system", "--user-group", "--no-create-home", "--shell",
                               "/usr/sbin/nologin", name_})
                .status == 0;
    const passwd* entry = made_ ? ::getpwnam(name_.c_str()) : nullptr;
    if (entry == nullptr) return;
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
  }
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;
  ~TestAccount() {
    if (made_) static_cast<void>(testing::run_tool({"userdel", name_}));
  }
  [[nodiscard]] bool ready() const { return uid_ != 0; }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] uid_t uid() const { return uid_; }
  [[nodiscard]] gid_t gid() const { return gid_; }
  // The prefix that runs a command as this account, in its own group and `groups` besides (as
  // a login gives them), and in no other.
  [[nodiscard]] std::vector<std::string> as(const std::vector<gid_t>& groups = {}) const {
    std::vector<std::string> prefix{"setpriv", "--reuid=" + std::to_string(uid_),
                                    "--regid=" + std::to_string(gid_)};
    if (groups.empty()) {
      prefix.emplace_back("--clear-groups");
    } else {
      std::string list;
      for (const gid_t group : groups) list += (list.empty() ? "" : ",") + std::to_string(group);
      prefix.push_back("--groups=" + list);
    }
    prefix.emplace_back("--");
    return prefix;
  }

 private:
  std::string name_;
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// The group the package's bus policy lets call the console, and whose members the console
// itself lets in: nimbra-admin, made when the machine has none. It is left in place (the
// package makes the same group), so that runs at the same time never take it from each other.
inline std::optional<gid_t> admin_group() {
  if (const group* found = ::getgrnam("nimbra-admin")) return found->gr_gid;
  static_cast<void>(testing::run_tool({"groupadd", "--system", "nimbra-admin"}));
  if (const group* made = ::getgrnam("nimbra-admin")) return made->gr_gid;
  return std::nullopt;
}

// A network namespace of the test's own for the test's thread and all it starts from then on,
// so that the inspector's port guard (the package's nftables table) is loaded and taken away
// there and never on the machine's loopback; the thread goes back to the machine's at the end.
class PrivateNetwork {
 public:
  PrivateNetwork() {
    machine_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (machine_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      problem_ = std::string("no network namespace of the test's own: ") + std::strerror(errno);
      return;
    }
    const auto up = testing::run_tool({"ip", "link", "set", "lo", "up"});
    ready_ = up.status == 0;
    if (!ready_) problem_ = "the loopback interface did not come up: " + up.err;
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;
  ~PrivateNetwork() {
    if (machine_ < 0) return;
    static_cast<void>(::setns(machine_, CLONE_NEWNET));
    ::close(machine_);
  }
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] const std::string& problem() const { return problem_; }
  // Loads the package's guard as its unit does; its standard error when nft refused it.
  [[nodiscard]] std::optional<std::string> load_guard() const {
    const auto loaded =
        testing::run_tool({"nft", "-f", packaged("nftables/nimbra-device-console-inspector.nft")});
    if (loaded.status == 0) return std::nullopt;
    return loaded.err.empty() ? std::string("nft failed") : loaded.err;
  }

 private:
  int machine_ = -1;
  bool ready_ = false;
  std::string problem_;
};

// One setting of a systemd unit file of the package ("SocketMode" → "0660"); empty when absent.
inline std::string unit_setting(const std::string& unit, const std::string& key) {
  std::ifstream in(packaged("systemd/" + unit));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return {};
}

// The admins' way to the inspector, as the package's socket unit and its proxy service make
// it: the proxy's own command line, started through systemd-socket-activate (systemd's
// socket-activation protocol without a service manager) on a socket in `dir`, given the owner
// group and mode the socket unit names. The proxy runs as root, as its unit does.
class InspectorSocket {
 public:
  explicit InspectorSocket(const std::filesystem::path& dir) : path_(dir / "inspector.sock") {
    const std::string group_name =
        unit_setting("nimbra-device-console-inspector.socket", "SocketGroup");
    const std::string mode = unit_setting("nimbra-device-console-inspector.socket", "SocketMode");
    std::istringstream command(
        unit_setting("nimbra-device-console-inspector.service", "ExecStart"));
    std::vector<std::string> argv{"systemd-socket-activate", "--listen=" + path_.string()};
    for (std::string word; command >> word;) argv.push_back(word);
    const group* owner = ::getgrnam(group_name.c_str());
    if (owner == nullptr || mode.empty() || argv.size() < 3) {
      problem_ = "the socket unit names no group that exists, or no mode: " + group_name;
      return;
    }
    proxy_ = std::make_unique<testing::ChildProcess>(std::move(argv));
    ready_ = testing::poll_until([&] { return std::filesystem::exists(path_); }) &&
             ::chown(path_.c_str(), 0, owner->gr_gid) == 0 &&
             ::chmod(path_.c_str(), static_cast<mode_t>(std::stoul(mode, nullptr, 8))) == 0;
    if (!ready_) problem_ = "the proxy's socket did not come: " + proxy_->standard_error();
  }
  ~InspectorSocket() {
    if (proxy_) proxy_->stop();
  }
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] const std::string& problem() const { return problem_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::unique_ptr<testing::ChildProcess> proxy_;
  bool ready_ = false;
  std::string problem_;
};

}  // namespace nimbra::e2e
