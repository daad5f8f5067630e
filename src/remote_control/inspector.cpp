/*
 * Holds the text side of switching the inspector: the marker that a process leaves for itself
 * across an exec, the search of the kernel's socket table for a listener on the port, and the
 * sentences for refusing. The functions keep no state and open nothing; the caller brings the
 * environment value, the table's text and the pid. inspector_marker and inspector_port are a pair,
 * so a change to the form of one needs the same change in the other.
 */
#include "remote_control/inspector.h"

#include <charconv>
#include <cstdio>
#include <sstream>

namespace nimbra::remote_control {
namespace {

// Takes the text only when it is a number from end to end. from_chars stops at the first character
// that does not fit, so `end` is compared too: "80x" gives none, and so does "70000" for a 16-bit
// port, as out of range.
template <typename Number>
std::optional<Number> whole(std::string_view digits) noexcept {
  Number value{};
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string inspector_marker(pid_t pid, std::uint16_t port) {
  return std::to_string(pid) + ":" + std::to_string(port);
}

// With self 412, "412:9222" gives 9222, while "413:9222", "412:0" and "412" give none. A child
// that inherits the variable has another pid, so it does not take the marker as its own.
std::optional<std::uint16_t> inspector_port(const char* value, pid_t self) noexcept {
  if (value == nullptr) return std::nullopt;
  const std::string_view marker(value);
  const auto colon = marker.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto pid = whole<pid_t>(marker.substr(0, colon));
  const auto port = whole<std::uint16_t>(marker.substr(colon + 1));
  if (!pid || *pid != self || !port || *port == 0) return std::nullopt;
  return port;
}

std::string inspector_address(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

std::vector<unsigned long> loopback_listeners(std::string_view table, std::uint16_t port) {
  // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid  timeout
  // inode": the local address in hex, 127.0.0.1 as 0100007F on a little-endian machine.
  char wanted[16];
  // The table writes ports as four upper-case hex digits: 9222 becomes ":2406".
  std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
  std::vector<unsigned long> inodes;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    // The kernel prints the address as a machine word, so its digits depend on the byte order;
    // both forms are accepted.
    const bool loopback =
        local == "0100007F" + std::string(wanted) || local == "7F000001" + std::string(wanted);
    // 0A is the kernel's TCP_LISTEN; connections through the same port have other states.
    if (!loopback || state != "0A") continue;
    const auto number = whole<unsigned long>(inode);
    if (number && *number != 0) inodes.push_back(*number);
  }
  return inodes;
}

std::optional<std::string> inspector_refusal(std::string_view web_app_url) {
  if (!web_app_url.starts_with("http:")) return std::nullopt;
  return "the inspector stays off while the web app is served over plain HTTP: a page of it, "
         "changed on the way, could reach the inspector from the kiosk's own web view; serve the "
         "web app over HTTPS to use the inspector";
}

std::string inspector_port_taken(std::uint16_t port) {
  return "another process listens on the inspector's port " + inspector_address(port) +
         "; the inspector stays off until it is gone";
}

std::string inspector_port_open(std::uint16_t port) {
  return "the inspector stays off: its port " + inspector_address(port) +
         " is open to every local account, the package's firewall rule that keeps it to root and "
         "the admins is not loaded (systemctl status nimbra-device-console-inspector-guard)";
}

}  // namespace nimbra::remote_control
