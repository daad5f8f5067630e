// The window guard's test host (kiosk_guard_host.cpp) as a child process of a test, on the
// session whose environment it is given; its trace and standard error go to files.
#pragma once

#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace nimbra::window_guard::testing {

using namespace std::chrono_literals;
using ::nimbra::testing::ChildProcess;
using ::nimbra::testing::Environment;
using ::nimbra::testing::poll_until;

class Host {
 public:
  Host(const Environment& session, const std::vector<std::string>& args,
       const Environment& env = {})
      : child_(argv_of(args), {.environment = environment_of(session, env)}) {}
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The X window id (under Wayland "wayland") once the window has been shown; empty on a hang
  // or an early exit.
  std::string wait_ready() {
    std::smatch match;
    poll_until([&] {
      const std::string out = this->out();
      if (std::regex_search(out, match, std::regex{"ready (0x[0-9a-f]+|wayland)\n"})) {
        xid_ = match[1];
        return true;
      }
      return exited();
    });
    return xid_;
  }

  std::string out() const { return child_.standard_output(); }
  std::string err() const { return child_.standard_error(); }
  // How many lines of the trace are exactly `line`.
  int count(const std::string& line) const {
    std::istringstream lines{out()};
    int n = 0;
    for (std::string l; std::getline(lines, l);) n += l == line;
    return n;
  }
  bool exited() { return child_.wait(0ms).has_value(); }
  // The exit status (128 + signal for a killed host), or none on a hang.
  std::optional<int> wait_for_exit() {
    const auto exit = child_.wait(30s);
    if (!exit) return std::nullopt;
    return exit->exited ? exit->status : 128 + exit->status;
  }
  // Waits for `n` more guard checks than have run so far.
  bool wait_checks(int n) {
    const int target = count("check") + n;
    return poll_until([&] { return count("check") >= target || exited(); }) && !exited();
  }
  const std::string& xid() const { return xid_; }

 private:
  static std::vector<std::string> argv_of(const std::vector<std::string>& args) {
    std::vector<std::string> argv{WINDOW_GUARD_TEST_HOST, "--trace"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  static Environment environment_of(const Environment& session, const Environment& extra) {
    Environment env = session;
    for (const auto& [name, value] : extra) env[name] = value;
    return env;
  }

  ChildProcess child_;
  std::string xid_;
};

// The last size the host's trace reported for the window ("inner WxH"), empty before any.
inline std::string last_inner_size(const std::string& trace) {
  const auto at = trace.rfind("inner ");
  if (at == std::string::npos) return {};
  return trace.substr(at + 6, trace.find('\n', at) - at - 6);
}

}  // namespace nimbra::window_guard::testing
