// A private system bus (dbus-daemon with a configuration of our own) and on it NetworkManager
// as python3-dbusmock plays it with our station template (network_manager_station.py): the
// station's Wi-Fi without Wi-Fi hardware, touching nothing of the machine's own bus.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/child_process.h"

namespace nimbra::testing {

class StationBus {
 public:
  // Starts the bus and, unless `with_network_manager` is false, NetworkManager on it; check
  // `ready()` (and `problem()`) before use.
  explicit StationBus(bool with_network_manager = true);
  ~StationBus();
  StationBus(const StationBus&) = delete;
  StationBus& operator=(const StationBus&) = delete;

  [[nodiscard]] bool ready() const { return problem_.empty(); }
  [[nodiscard]] const std::string& problem() const { return problem_; }
  // What DBUS_SYSTEM_BUS_ADDRESS is set to for the program under test.
  [[nodiscard]] const std::string& address() const { return address_; }
  // The bus's socket file (the address names it).
  [[nodiscard]] const std::string& socket_path() const { return socket_path_; }

  // A method of NetworkManager's mock (org.freedesktop.DBus.Mock on /org/freedesktop), or any
  // other of its objects; `params` is consumed. The reply, or none with the error in `problem`.
  GVariant* call(const char* path, const char* iface, const char* method, GVariant* params,
                 std::string* problem = nullptr);
  GVariant* mock(const char* method, GVariant* params, std::string* problem = nullptr);

  // The Wi-Fi device wlan0, switched on and disconnected.
  std::string add_wifi_device();
  // One network in the air (see AddStationNetwork in the template).
  void add_network(const std::string& ssid, int strength, const std::string& security,
                   const std::string& password, const std::string& behaviour = "join",
                   bool hidden = false);
  // Sets a property of the manager and says so on the bus.
  void set_manager_property(const char* name, GVariant* value);
  // Names of the saved Wi-Fi connections (their "id").
  [[nodiscard]] std::vector<std::string> saved_connections();

  // NetworkManager leaves the bus (its process ends).
  void stop_network_manager();
  // The bus itself goes away.
  void stop_bus();

 private:
  std::string problem_;
  std::string address_;
  std::filesystem::path folder_;
  std::string socket_path_;
  std::unique_ptr<ChildProcess> daemon_;
  std::unique_ptr<ChildProcess> network_manager_;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace nimbra::testing
