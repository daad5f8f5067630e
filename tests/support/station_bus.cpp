/*
 * Starts a private dbus-daemon on a socket file and, if asked, a dbusmock process that plays
 * NetworkManager on it, then drives that mock over its own GDBus connection. The constructor goes
 * through folder, daemon, connection and mock in that order, each step needing the one before. A
 * step that fails puts its reason in problem_ and returns without throwing, so an object can be
 * partly built and the destructor checks each part. Queries and changes to the mock are blocking
 * calls that go through call().
 */
#include "support/station_bus.h"

#include <stdlib.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/hang_bound.h"

namespace nimbra::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kService = "org.freedesktop.NetworkManager";
constexpr const char* kMockPath = "/org/freedesktop";
constexpr const char* kMockIface = "org.freedesktop.DBus.Mock";

}  // namespace

StationBus::StationBus(bool with_network_manager) {
  // A socket file in a folder of its own, as a station's bus has in /run/dbus: unlike an
  // abstract socket, a file is out of reach of a process whose mount namespace lacks it.
  char folder[] = "/tmp/nimbra-system-bus-XXXXXX";
  // mkdtemp replaces the X's in place, so `folder` has to be a writable array. folder_ is set only
  // on success, so the destructor never removes a folder that was not made here.
  if (::mkdtemp(folder) == nullptr) {
    problem_ = "cannot make a folder for the bus";
    return;
  }
  folder_ = folder;
  socket_path_ = (folder_ / "system_bus_socket").string();
  ChildOptions daemon_options;
  daemon_options.piped_output = true;
  // --nofork keeps the daemon as the very process started here, and --print-address=1 makes it
  // write its address to standard output.
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{
          "dbus-daemon",
          std::string("--config-file=") + NIMBRA_SOURCE_DIR + "/tests/support/system_bus.conf",
          "--address=unix:path=" + socket_path_, "--nofork", "--print-address=1"},
      daemon_options);
  // Reading the address also serves as the wait for readiness, since the daemon prints it once it
  // is listening.
  const auto line = daemon_->read_line(hang_bound(10s));
  if (!daemon_->started() || !line || line->empty()) {
    problem_ = "dbus-daemon did not start: " + daemon_->standard_error();
    return;
  }
  address_ = *line;

  GError* error = nullptr;
  // The first flag runs the client side of authentication; the second sends the Hello message,
  // without which the bus accepts no other calls. The connection is private to this object, so
  // closing it does not disturb GDBus's shared ones.
  connection_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection_ == nullptr) {
    problem_ = std::string("cannot reach the private bus: ") + error->message;
    g_error_free(error);
    return;
  }
  // With exit-on-close set, GDBus would end the test process when stop_bus() takes the daemon
  // away.
  g_dbus_connection_set_exit_on_close(connection_, FALSE);
  if (!with_network_manager) return;

  ChildOptions mock_options;
  // --system makes dbusmock use the system bus, and this variable points that at the private
  // daemon instead of the machine's own bus.
  mock_options.environment["DBUS_SYSTEM_BUS_ADDRESS"] = address_;
  // Debian's python3 has python3-dbusmock; a python3 earlier on PATH (pyenv) may not.
  network_manager_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--system", "--template",
                               std::string(NIMBRA_SOURCE_DIR) +
                                   "/tests/support/network_manager_station.py"},
      mock_options);
  const auto deadline = std::chrono::steady_clock::now() + hang_bound(20s);
  while (std::chrono::steady_clock::now() < deadline) {
    // Ownership of the service name is the sign that the mock is up. A failed call counts as "not
    // yet", and the loop asks again after 50 ms.
    GVariant* owner = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kService), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean has = FALSE;
    if (owner != nullptr) {
      g_variant_get(owner, "(b)", &has);
      g_variant_unref(owner);
    }
    if (has) return;
    // A mock that has already exited will never own the name, so its error output is reported
    // without waiting for the deadline.
    if (!network_manager_->running()) break;
    std::this_thread::sleep_for(50ms);
  }
  problem_ = "NetworkManager's mock did not come up: " + network_manager_->standard_error();
}

StationBus::~StationBus() {
  // The connection closes while the daemon still runs, the mock stops before the bus it uses, and
  // the folder holding the socket goes last.
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (network_manager_) network_manager_->stop();
  if (daemon_) daemon_->stop();
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

// Returns a reply the caller must unref, or null on failure. A floating `params` is consumed by
// the call. The limit is a fixed 10 seconds, not stretched by hang_bound.
GVariant* StationBus::call(const char* path, const char* iface, const char* method,
                           GVariant* params, std::string* problem) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(connection_, kService, path, iface, method, params, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
  if (reply == nullptr) {
    const std::string text = error->message;
    g_error_free(error);
    // A caller that passes `problem` expects that the call may fail and gets the text. Otherwise
    // the test is marked failed but goes on, so callers still check for null.
    if (problem != nullptr) {
      *problem = text;
    } else {
      ADD_FAILURE() << method << ": " << text;
    }
  }
  return reply;
}

GVariant* StationBus::mock(const char* method, GVariant* params, std::string* problem) {
  return call(kMockPath, kMockIface, method, params, problem);
}

std::string StationBus::add_wifi_device() {
  GVariant* reply = mock("AddWiFiDevice", g_variant_new("(ssi)", "wlan0", "wlan0", 30));
  if (reply == nullptr) return {};
  const gchar* path = nullptr;
  // "&s" borrows the string from `reply`, so it is copied before the unref.
  g_variant_get(reply, "(&s)", &path);
  std::string device = path;
  g_variant_unref(reply);
  return device;
}

void StationBus::add_network(const std::string& ssid, int strength, const std::string& security,
                             const std::string& password, const std::string& behaviour,
                             bool hidden) {
  GVariant* reply = mock("AddStationNetwork",
                         g_variant_new("(sysssb)", ssid.c_str(), static_cast<guchar>(strength),
                                       security.c_str(), password.c_str(), behaviour.c_str(),
                                       hidden ? TRUE : FALSE));
  if (reply != nullptr) g_variant_unref(reply);
}

void StationBus::set_manager_property(const char* name, GVariant* value) {
  // The path and interface inside the parameters name the object to change, while the call itself
  // goes to the mock's control object. "v" takes over a floating `value`, so the caller passes a
  // fresh one and does not unref it.
  GVariant* reply = mock("SetProperty", g_variant_new("(sssv)", "/org/freedesktop/NetworkManager",
                                                      "org.freedesktop.NetworkManager", name,
                                                      value));
  if (reply != nullptr) g_variant_unref(reply);
}

std::vector<std::string> StationBus::saved_connections() {
  std::vector<std::string> names;
  GVariant* list = call("/org/freedesktop/NetworkManager/Settings",
                        "org.freedesktop.NetworkManager.Settings", "ListConnections", nullptr);
  if (list == nullptr) return names;
  GVariantIter* iter = nullptr;
  g_variant_get(list, "(ao)", &iter);
  const gchar* path = nullptr;
  // "&o" borrows each path from `list`, which is therefore released only after the loop.
  while (g_variant_iter_next(iter, "&o", &path)) {
    GVariant* settings = call(path, "org.freedesktop.NetworkManager.Settings.Connection",
                              "GetSettings", nullptr);
    if (settings == nullptr) continue;
    const gchar* id = nullptr;
    // The reply is a tuple with one element; child 0 is the dictionary of setting groups inside
    // it.
    GVariant* all = g_variant_get_child_value(settings, 0);
    GVariant* connection = g_variant_lookup_value(all, "connection", G_VARIANT_TYPE_VARDICT);
    // `id` points into `connection`, and push_back copies it before the unref below. A profile
    // without an id is left out.
    if (connection != nullptr && g_variant_lookup(connection, "id", "&s", &id)) names.push_back(id);
    if (connection != nullptr) g_variant_unref(connection);
    g_variant_unref(all);
    g_variant_unref(settings);
  }
  g_variant_iter_free(iter);
  g_variant_unref(list);
  return names;
}

void StationBus::stop_network_manager() {
  // The bus stays up, so its other clients see the service's name lose its owner.
  if (network_manager_) network_manager_->stop();
}

void StationBus::stop_bus() {
  // This cuts off connection_ too, so later calls to the mock fail.
  if (daemon_) daemon_->stop();
}

}  // namespace nimbra::testing
