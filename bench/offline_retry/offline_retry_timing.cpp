// The offline screen's own tries, timed in the real kiosk window (the harness program, the
// station simulators on loopback, a private X screen from with-display.sh):
//
//   offline_retry_timing back AFTER_S    the web app comes up AFTER_S seconds after the console
//                                        started; prints the time from its first answer to the
//                                        self-check screen painted
//   offline_retry_timing count FOR_S     the web app answers 503 for FOR_S seconds; prints the
//                                        requests it got and when
//
// Asserts nothing; bench/offline_retry/measure.sh runs the rounds and prints the summary.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "console_run.h"
#include "station_simulators.h"

namespace {

using namespace std::chrono_literals;
using namespace nimbra::e2e;
using Clock = std::chrono::steady_clock;

std::string shown(const std::string& test_id) {
  return "document.querySelector('[data-testid=\"" + test_id + "\"]') !== null";
}

double seconds_since(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

int back(int after_s) {
  XSession screen;
  if (!screen.ready()) return std::fprintf(stderr, "no screen: %s\n", screen.problem().c_str()), 1;
  StationSimulators station;
  // The self-check screen shows whatever the device service says; another program's service
  // on the shared port does as well as none.
  if (!station.start_device_service("all-pass")) std::fprintf(stderr, "%s\n", station.problem().c_str());
  const int port = free_loopback_port();
  const auto started = Clock::now();
  ConsoleRun console(screen, ConsoleProgram::harness,
                     {loopback_env_file("http://127.0.0.1:" + std::to_string(port) + "/"), {}, {}, {}});
  if (!console.wait_for(shown("network-offline-screen"), 60s)) return std::fprintf(stderr, "no offline screen\n"), 1;
  std::this_thread::sleep_until(started + std::chrono::seconds(after_s));
  // Answering from the moment it listens: start_web_app returns once it does.
  if (!station.start_web_app(port)) return std::fprintf(stderr, "%s\n", station.problem().c_str()), 1;
  const auto up = Clock::now();
  if (!console.wait_for(shown("self-check-screen"), 180s)) return std::fprintf(stderr, "no self-check\n"), 1;
  (void)console.evaluate("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
  std::printf("back after %d s: web app answering -> self-check painted %.2f s\n", after_s, seconds_since(up));
  return 0;
}

int count(int for_s) {
  XSession screen;
  if (!screen.ready()) return std::fprintf(stderr, "no screen: %s\n", screen.problem().c_str()), 1;
  StationSimulators station;
  // Only the web app matters here: the station never gets past its offline screen.
  if (!station.start_web_app(0, {"--status", "503"})) return std::fprintf(stderr, "%s\n", station.problem().c_str()), 1;
  ConsoleRun console(screen, ConsoleProgram::harness, {loopback_env_file(station.web_app_url()), {}, {}, {}});
  std::this_thread::sleep_for(std::chrono::seconds(for_s));
  const auto requests = station.web_app_requests();
  std::printf("down for %d s: %zu requests at", for_s, requests.size());
  for (const auto& request : requests) std::printf(" %s", request.value("time", "?").c_str());
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return std::fprintf(stderr, "usage: %s back|count SECONDS\n", argv[0]), 2;
  const std::string mode = argv[1];
  const int value = std::atoi(argv[2]);
  if (mode == "back") return back(value);
  if (mode == "count") return count(value);
  return 2;
}
