/*
 * Runs the two Node simulators for a test as child processes and reads back what they were asked.
 * Both starts go through one routine, which launches the script and watches its standard error for
 * the listening line. Each server writes its log into a temporary directory made by the
 * constructor, and the request getters parse that log afresh on each call. A start that fails
 * leaves its reason in the shared problem text, which a later failure overwrites.
 */
#include "station_simulators.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <regex>

#include "support/child_process.h"

namespace nimbra::e2e {

using testing::poll_until;

namespace {

const std::filesystem::path kSimulators =
    std::filesystem::path(NIMBRA_SOURCE_DIR) / "tools" / "simulators";

std::vector<nlohmann::json> read_log(const std::filesystem::path& file) {
  std::vector<nlohmann::json> entries;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions turns a malformed line, such as one the server is still writing,
    // into a discarded value that is skipped; a log that does not exist yet gives an empty list.
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_discarded()) entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

// Binds with port 0 so that the kernel picks a free port, then reads the number back; -1 when a
// step fails. The port is released on return, so it is not reserved for the caller.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

bool loopback_port_taken(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return taken;
}

StationSimulators::StationSimulators() {
  std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-station-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) directory_ = pattern;
}

StationSimulators::~StationSimulators() {
  // The servers stop before their directory goes, since their logs are in it.
  if (web_app_) web_app_->stop();
  if (device_service_) device_service_->stop();
  std::error_code ignored;
  if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
}

bool StationSimulators::start(std::unique_ptr<ChildProcess>& child, const std::string& script,
                              std::vector<std::string> args, std::string* url) {
  args.insert(args.begin(), {"node", (kSimulators / script).string()});
  child = std::make_unique<ChildProcess>(std::move(args));
  const std::regex listening{R"(listening on (http://[^\s/]+)/?)"};
  std::smatch match;
  // The match points into this string, so it must outlive the polling and stay unchanged until the
  // URL is taken.
  std::string said;
  const bool up = poll_until([&] {
    said = child->standard_error();
    // A child that exits also ends the wait, so a script that fails at once does not use up the
    // timeout; the check below tells the two cases apart.
    return std::regex_search(said, match, listening) || !child->running();
  });
  if (!up || !child->running()) {
    problem_ = script + " did not start: " + said;
    return false;
  }
  if (url != nullptr) *url = match[1].str() + "/";
  return true;
}

bool wait_for_free_port(int port) {
  return poll_until([&] { return !loopback_port_taken(port); }, std::chrono::seconds(90));
}

bool StationSimulators::start_device_service(const std::string& scenario,
                                             const std::vector<std::string>& extra) {
  if (!wait_for_free_port(kDeviceServicePort)) {
    problem_ = "another program keeps listening on the device service's port 8080";
    return false;
  }
  std::vector<std::string> args{"--scenario", scenario, "--log",
                                (directory_ / "device-service.log").string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return start(device_service_, "device-service.mjs", std::move(args), nullptr);
}

bool StationSimulators::start_web_app(int port, const std::vector<std::string>& extra) {
  std::vector<std::string> args{"--port", std::to_string(port), "--log",
                                (directory_ / "web-app.log").string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return start(web_app_, "web-app.mjs", std::move(args), &web_app_url_);
}

void StationSimulators::stop_web_app() {
  if (web_app_) web_app_->stop();
}

std::vector<nlohmann::json> StationSimulators::device_service_requests() const {
  return read_log(directory_ / "device-service.log");
}

std::vector<nlohmann::json> StationSimulators::web_app_requests() const {
  return read_log(directory_ / "web-app.log");
}

}  // namespace nimbra::e2e
