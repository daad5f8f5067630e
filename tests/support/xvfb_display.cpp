/*
 * Gives tests that open windows a display: the caller's own DISPLAY, or a private Xvfb with
 * openbox on it. ensure_display builds one static PrivateDisplay, whose constructor runs the whole
 * start in order: server, display number, server answering, window manager, then this process's
 * environment. Each step needs the one before it, and the first that fails leaves its reason in
 * the outcome and ends the start.
 */
#include "support/xvfb_display.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "support/xvfb_process.h"

namespace nimbra::testing {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(15);

bool poll(const auto& ready) {
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Members are destroyed in reverse order, so openbox is stopped before the server it is connected
// to.
struct PrivateDisplay {
  std::unique_ptr<ChildProcess> server;
  std::unique_ptr<ChildProcess> window_manager;
  DisplayOutcome outcome;

  PrivateDisplay() {
    const char* current = std::getenv("DISPLAY");
    if (current != nullptr && *current != '\0' && std::getenv("NIMBRA_FORCE_XVFB") == nullptr) {
      outcome.display = current;
      return;
    }
    const char* screen = std::getenv("NIMBRA_SCREEN");
    // Xvfb picks a free display itself and writes its number to standard output.
    server = std::make_unique<ChildProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0",
                                 screen != nullptr ? screen : "1080x1920x24", "-nolisten", "tcp"});
    std::string name;
    const auto announced = [&] {
      const std::string out = server->standard_output();
      // The number may not be written yet, so only a full line counts: 93 and a newline give
      // ":93".
      if (out.find('\n') == std::string::npos) return false;
      name = ":" + out.substr(0, out.find('\n'));
      return true;
    };
    if (!poll([&] { return server->running() && announced(); }) || !poll([&] {
          return run_quietly({"xdpyinfo", "-display", name});
        })) {
      outcome.problem = "Xvfb did not start: " + server->standard_error();
      return;
    }
    // DISPLAY is handed over explicitly, as this process's own is set only once openbox answers.
    const std::map<std::string, std::optional<std::string>> env{{"DISPLAY", name}};
    window_manager =
        std::make_unique<ChildProcess>(std::vector<std::string>{"openbox", "--sm-disable"}, env);
    const auto wm_ready = [&] {
      ChildProcess probe({"wmctrl", "-m"}, env);
      const auto exit = probe.wait(std::chrono::seconds(5));
      return exit && exit->exited && exit->status == 0;
    };
    if (!poll(wm_ready)) {
      outcome.problem = "openbox did not start on " + name;
      return;
    }
    setenv("DISPLAY", name.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    outcome.display = name;
  }
};

}  // namespace

// The static keeps a failure too: later calls return the same problem without a new start.
const DisplayOutcome& ensure_display() {
  static PrivateDisplay display;
  return display.outcome;
}

}  // namespace nimbra::testing
