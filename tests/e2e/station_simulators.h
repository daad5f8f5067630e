// The world outside the console for one test: the device service simulator on its fixed
// 127.0.0.1:8080 and the demo remote web app on a loopback port, real Node servers started as
// child processes, each keeping a request log that tells the test what the console asked.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace nimbra::e2e {

using testing::ChildProcess;

// A loopback port that nothing listens on right now.
[[nodiscard]] int free_loopback_port();
// Whether something accepts connections on 127.0.0.1:`port`.
[[nodiscard]] bool loopback_port_taken(int port);
// Waits (bounded) until nothing listens on `port` any more: other test programs may hold the
// device service's fixed port for a while.
[[nodiscard]] bool wait_for_free_port(int port);

inline constexpr int kDeviceServicePort = 8080;

class StationSimulators {
 public:
  StationSimulators();
  StationSimulators(const StationSimulators&) = delete;
  StationSimulators& operator=(const StationSimulators&) = delete;
  ~StationSimulators();

  // Each waits until the simulator listens; false (with the reason in problem()) otherwise.
  [[nodiscard]] bool start_device_service(const std::string& scenario,
                                          const std::vector<std::string>& extra = {});
  // `port` 0 picks a free one; `extra` are further web-app.mjs options ("--status", "503").
  [[nodiscard]] bool start_web_app(int port = 0, const std::vector<std::string>& extra = {});
  // The web app goes away: its server ends and its port refuses connections.
  void stop_web_app();

  // "http://127.0.0.1:PORT/" once the web app listens.
  [[nodiscard]] const std::string& web_app_url() const noexcept { return web_app_url_; }
  [[nodiscard]] std::vector<nlohmann::json> device_service_requests() const;
  [[nodiscard]] std::vector<nlohmann::json> web_app_requests() const;
  [[nodiscard]] const std::string& problem() const noexcept { return problem_; }
  [[nodiscard]] const std::filesystem::path& directory() const noexcept { return directory_; }

 private:
  bool start(std::unique_ptr<ChildProcess>& child, const std::string& script,
             std::vector<std::string> args, std::string* url);

  std::filesystem::path directory_;
  std::unique_ptr<ChildProcess> device_service_;
  std::unique_ptr<ChildProcess> web_app_;
  std::string web_app_url_;
  std::string problem_;
};

}  // namespace nimbra::e2e
