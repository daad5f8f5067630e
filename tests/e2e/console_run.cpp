#include "console_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace nimbra::e2e {

using testing::poll_until;

std::vector<std::string> loopback_env_file(const std::string& web_app_url) {
  return {"NIMBRA_WEB_APP_URL=" + web_app_url, "NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP=true"};
}

ConsoleRun::ConsoleRun(const XSession& screen, ConsoleProgram program, ConsoleSettings settings)
    : screen_(screen) {
  std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-console-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  if (fd >= 0) ::close(fd);
  env_file_ = pattern;
  {
    std::ofstream out(env_file_, std::ios::binary | std::ios::trunc);
    for (const auto& line : settings.env_file) out << line << "\n";
  }
  // A console started as another user (the kiosk user of the test's own) reads it too.
  ::chmod(env_file_.c_str(), 0644);

  Environment environment = screen.environment();
  for (const char* name : {"NIMBRA_WEB_APP_URL", "NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP",
                           "NIMBRA_DEVICE_CONSOLE_TOUCH_REQUIRED",
                           "NIMBRA_DEVICE_CONSOLE_WEB_APP_CA_FILE", "http_proxy", "https_proxy",
                           "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    environment[name] = std::nullopt;
  }
  environment["NIMBRA_DEVICE_CONSOLE_ENV_FILE"] = env_file_.string();
  // The console serves its control interface on the system bus; a test without a bus of its
  // own gives it none at all rather than the machine's (where the name would be refused).
  environment["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/nimbra-test/system_bus_socket";
  if (!settings.environment.contains("XDG_DATA_HOME") ||
      !settings.environment.contains("XDG_CACHE_HOME") ||
      !settings.environment.contains("XDG_STATE_HOME")) {
    std::string folders =
        (std::filesystem::temp_directory_path() / "nimbra-console-home-XXXXXX").string();
    if (::mkdtemp(folders.data()) != nullptr) {
      own_folders_ = folders;
      environment["XDG_DATA_HOME"] = (own_folders_ / "data").string();
      environment["XDG_CACHE_HOME"] = (own_folders_ / "cache").string();
      environment["XDG_STATE_HOME"] = (own_folders_ / "state").string();
    }
  }
  // A station's session has a runtime folder of its own on a tmpfs (/run/user/<uid>), apart
  // from the home; WebKit's sandbox keeps its launch files and bus proxies' sockets there, and
  // without one would keep them in the cache folder, which a test may fill.
  if (!settings.environment.contains("XDG_RUNTIME_DIR")) {
    std::string runtime =
        (std::filesystem::temp_directory_path() / "nimbra-console-runtime-XXXXXX").string();
    if (::mkdtemp(runtime.data()) != nullptr) {
      own_runtime_ = runtime;
      environment["XDG_RUNTIME_DIR"] = runtime;
    }
  }
  for (auto& [name, value] : settings.environment) environment[name] = value;

  std::vector<std::string> argv = settings.launcher;
  argv.push_back(program == ConsoleProgram::kiosk ? NIMBRA_CONSOLE_PROGRAM
                                                  : NIMBRA_CONSOLE_HARNESS);
  argv.insert(argv.end(), settings.arguments.begin(), settings.arguments.end());
  const bool harness = program == ConsoleProgram::harness;
  child_ = std::make_unique<ChildProcess>(
      std::move(argv),
      testing::ChildOptions{
          .environment = std::move(environment), .piped_input = harness, .piped_output = harness});
}

ConsoleRun::~ConsoleRun() {
  child_->stop();
  std::error_code ignored;
  std::filesystem::remove(env_file_, ignored);
  if (!own_folders_.empty()) std::filesystem::remove_all(own_folders_, ignored);
  if (!own_runtime_.empty()) std::filesystem::remove_all(own_runtime_, ignored);
}

std::optional<std::string> ConsoleRun::window() {
  if (!window_) window_ = screen_.wait_for_window(child_->pid());
  return window_;
}

std::optional<nlohmann::json> ConsoleRun::evaluate(const std::string& body) {
  std::string line = body;
  std::replace(line.begin(), line.end(), '\n', ' ');
  if (!child_->write_line(line)) {
    problem_ = "the harness is gone: " + child_->standard_error();
    return std::nullopt;
  }
  const auto reply = child_->read_line(std::chrono::seconds(40));
  if (!reply || reply->empty()) {
    problem_ = "no answer from the harness: " + child_->standard_error();
    return std::nullopt;
  }
  if (reply->front() != '=') {
    problem_ = reply->substr(1);
    return std::nullopt;
  }
  // A script without a value answers "undefined", which JSON has no word for.
  if (*reply == "=undefined") return nlohmann::json();
  auto value = nlohmann::json::parse(reply->substr(1), nullptr, false);
  if (value.is_discarded()) {
    problem_ = "not JSON: " + *reply;
    return std::nullopt;
  }
  return value;
}

bool ConsoleRun::wait_for(const std::string& condition, std::chrono::milliseconds limit) {
  const std::string body = "try { return Boolean(" + condition + "); } catch { return false; }";
  const bool met = poll_until(
      [&] {
        const auto value = evaluate(body);
        return (value && *value == true) || !child_->running();
      },
      limit);
  if (!met) problem_ = "never true: " + condition;
  return met && child_->running();
}

bool ConsoleRun::settle() {
  // Frames first: a transition that the last change set off starts only at the next one.
  const std::string frames =
      "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));";
  const bool before = evaluate(frames).has_value();
  const bool finished = wait_for(
      "document.getAnimations().every((a) => a.playState !== 'running' || "
      "a.effect.getComputedTiming().endTime === Infinity)");
  return before && finished && evaluate(frames).has_value();
}

bool ConsoleRun::tap(const std::string& test_id) {
  return tap_selector("[data-testid=\"" + test_id + "\"]");
}

bool ConsoleRun::tap_selector(const std::string& selector) {
  const auto point = evaluate(
      "const e = document.querySelector(" + nlohmann::json(selector).dump() +
      "); if (!e) return null; const r = e.getBoundingClientRect(); "
      "return [window.screenX + r.left + r.width / 2, window.screenY + r.top + r.height / 2];");
  if (!point || !point->is_array()) {
    problem_ = "nothing to tap: " + selector;
    return false;
  }
  const int x = static_cast<int>(std::lround((*point)[0].get<double>()));
  const int y = static_cast<int>(std::lround((*point)[1].get<double>()));
  return screen_.click(x, y);
}

std::optional<std::string> ConsoleRun::text_of(const std::string& test_id) {
  const auto text = evaluate("const e = document.querySelector('[data-testid=\"" + test_id +
                             "\"]'); return e ? e.textContent.trim() : null;");
  if (!text || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

std::optional<ProcessExit> ConsoleRun::wait_exit(std::chrono::milliseconds limit) {
  return child_->wait(limit);
}

}  // namespace nimbra::e2e
