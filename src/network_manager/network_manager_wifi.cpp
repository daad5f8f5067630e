#include "network_manager/network_manager_wifi.h"

#include <gio/gio.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/gtk/gobject_ref.h"

namespace nimbra::network_manager {
namespace {

using shell::gtk::GObjectRef;
using wifi::JoinOutcome;

constexpr const char* kService = "org.freedesktop.NetworkManager";
constexpr const char* kRoot = "/org/freedesktop";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kManager = "org.freedesktop.NetworkManager";
constexpr const char* kSettingsPath = "/org/freedesktop/NetworkManager/Settings";
constexpr const char* kSettings = "org.freedesktop.NetworkManager.Settings";
constexpr const char* kConnection = "org.freedesktop.NetworkManager.Settings.Connection";
constexpr const char* kDevice = "org.freedesktop.NetworkManager.Device";
constexpr const char* kWireless = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* kAccessPoint = "org.freedesktop.NetworkManager.AccessPoint";
constexpr const char* kActive = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kSecuritySetting = "802-11-wireless-security";
constexpr const char* kWirelessSetting = "802-11-wireless";

// Update2's flags: a new key is tried in memory and written to disk only once it joined.
// (to-disk is 0x1; Save writes what was tried instead of sending the whole connection again.)
constexpr std::uint32_t kUpdateInMemory = 0x2;

// Activations NetworkManager reports before it has told us which one is ours: a join sees a few
// (another device's, its own); more than this is not NetworkManager going about its work.
constexpr std::size_t kEarlySignalsKept = 64;

struct VariantUnref {
  void operator()(GVariant* value) const noexcept { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;
struct ErrorFree {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// The D-Bus name of a failed call's error; GIO's own failures under the bus's names for them.
std::string error_name(const GError* error) {
  if (error == nullptr) return {};
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    return "org.freedesktop.DBus.Error.Timeout";
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
    return "org.freedesktop.DBus.Error.Disconnected";
  }
  std::unique_ptr<gchar, decltype(&g_free)> name(g_dbus_error_get_remote_error(error), g_free);
  return name ? std::string(name.get()) : std::string("org.freedesktop.DBus.Error.Failed");
}

int milliseconds(std::chrono::milliseconds limit) {
  return static_cast<int>(limit.count());
}

using CallDone = std::function<void(Variant reply, const GError* error)>;

void on_call_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CallDone> done(static_cast<CallDone*>(data));
  GError* raw = nullptr;
  Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
  Error error(raw);
  (*done)(std::move(reply), error.get());
}

// One NetworkManager method call; `params` is consumed (floating references are taken).
void call(GDBusConnection* bus, const char* path, const char* iface, const char* method,
          GVariant* params, const char* reply_type, std::chrono::milliseconds limit,
          CallDone done) {
  g_dbus_connection_call(bus, kService, path, iface, method, params,
                         reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, milliseconds(limit), nullptr,
                         on_call_finished, new CallDone(std::move(done)));
}

// Runs `task` on the thread-default main context, after the present call has returned.
void later(std::function<void()> task) {
  auto* held = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string bytes_of(GVariant* value) {
  if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_variant_get_fixed_array(value, &size, 1));
  return std::string(data != nullptr ? data : "", size);
}

// A property of one interface's a{sv}, when it is there with the type asked for.
Variant property(GVariant* props, const char* name, const GVariantType* type) {
  return Variant(g_variant_lookup_value(props, name, type));
}

std::uint32_t u32(GVariant* props, const char* name) {
  const auto value = property(props, name, G_VARIANT_TYPE_UINT32);
  return value ? g_variant_get_uint32(value.get()) : 0;
}

bool boolean(GVariant* props, const char* name, bool otherwise) {
  const auto value = property(props, name, G_VARIANT_TYPE_BOOLEAN);
  return value ? g_variant_get_boolean(value.get()) != FALSE : otherwise;
}

std::string object_path(GVariant* props, const char* name) {
  const auto value = property(props, name, G_VARIANT_TYPE_OBJECT_PATH);
  const std::string path = value ? g_variant_get_string(value.get(), nullptr) : "";
  return path == "/" ? std::string() : path;
}

std::vector<std::string> object_paths(GVariant* props, const char* name) {
  std::vector<std::string> paths;
  const auto value = property(props, name, G_VARIANT_TYPE_OBJECT_PATH_ARRAY);
  if (!value) return paths;
  GVariantIter iter;
  g_variant_iter_init(&iter, value.get());
  const gchar* path = nullptr;
  while (g_variant_iter_next(&iter, "&o", &path)) paths.emplace_back(path);
  return paths;
}

// The objects of GetManagedObjects: path → interface → its a{sv}.
using Objects = std::map<std::string, std::map<std::string, Variant>>;

Objects objects_of(GVariant* reply) {
  Objects objects;
  Variant all(g_variant_get_child_value(reply, 0));
  GVariantIter paths;
  g_variant_iter_init(&paths, all.get());
  const gchar* path = nullptr;
  GVariant* ifaces = nullptr;
  while (g_variant_iter_next(&paths, "{&o@a{sa{sv}}}", &path, &ifaces)) {
    Variant held(ifaces);
    GVariantIter each;
    g_variant_iter_init(&each, ifaces);
    const gchar* iface = nullptr;
    GVariant* props = nullptr;
    while (g_variant_iter_next(&each, "{&s@a{sv}}", &iface, &props)) {
      objects[path][iface] = Variant(props);
    }
  }
  return objects;
}

GVariant* find(const Objects& objects, const std::string& path, const char* iface) {
  const auto object = objects.find(path);
  if (object == objects.end()) return nullptr;
  const auto props = object->second.find(iface);
  return props == object->second.end() ? nullptr : props->second.get();
}

// The station as NetworkManager's objects describe it, saved connections aside.
wifi::StationView station_of(const Objects& objects) {
  wifi::StationView view;
  if (GVariant* manager = find(objects, kManagerPath, kManager)) {
    view.wireless_enabled = boolean(manager, "WirelessEnabled", false);
    view.hardware_enabled = boolean(manager, "WirelessHardwareEnabled", true);
  }
  for (const auto& [path, ifaces] : objects) {
    GVariant* device = find(objects, path, kDevice);
    GVariant* wireless = find(objects, path, kWireless);
    if (device == nullptr || wireless == nullptr) continue;
    const std::uint32_t state = u32(device, "State");
    if (!boolean(device, "Managed", true) || state == wifi::device_state::unmanaged) continue;
    view.device = path;
    view.device_state = state;
    view.active_ap = object_path(wireless, "ActiveAccessPoint");
    if (view.active_ap.empty()) {
      // Older versions, and some drivers, name it only on the active connection.
      const std::string active = object_path(device, "ActiveConnection");
      if (GVariant* connection = find(objects, active, kActive)) {
        if (u32(connection, "State") == wifi::active_state::activated) {
          view.active_ap = object_path(connection, "SpecificObject");
        }
      }
    }
    for (const auto& ap_path : object_paths(wireless, "AccessPoints")) {
      GVariant* ap = find(objects, ap_path, kAccessPoint);
      if (ap == nullptr) continue;
      const auto ssid = property(ap, "Ssid", G_VARIANT_TYPE_BYTESTRING);
      const auto strength = property(ap, "Strength", G_VARIANT_TYPE_BYTE);
      view.aps.push_back({ap_path, bytes_of(ssid.get()),
                          strength ? g_variant_get_byte(strength.get()) : std::uint8_t{0},
                          u32(ap, "Flags"), u32(ap, "WpaFlags"), u32(ap, "RsnFlags")});
    }
    break;
  }
  return view;
}

// A string value whose bytes are wiped when GLib lets it go (a password's copy in the settings
// we build; the message GDBus makes of them is GDBus's own).
GVariant* wiped_string(const std::string& text) {
  const std::size_t size = text.size() + 1;
  auto* copy = static_cast<char*>(g_malloc(size));
  std::memcpy(copy, text.c_str(), size);
  GBytes* bytes = g_bytes_new_with_free_func(
      copy, size,
      [](gpointer data) {
        explicit_bzero(data, std::strlen(static_cast<char*>(data)));
        g_free(data);
      },
      copy);
  GVariant* value = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE);
  g_bytes_unref(bytes);
  return value;
}

// The a{sv} of one setting.
GVariant* setting_variant(const wifi::Setting& setting) {
  GVariantBuilder values;
  g_variant_builder_init(&values, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [key, value] : setting.values) {
    GVariant* item = std::visit(
        [](const auto& v) -> GVariant* {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            return wiped_string(v);
          } else if constexpr (std::is_same_v<T, bool>) {
            return g_variant_new_boolean(v);
          } else if constexpr (std::is_same_v<T, std::uint32_t>) {
            return g_variant_new_uint32(v);
          } else {
            return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, v.data.data(), v.data.size(), 1);
          }
        },
        value);
    g_variant_builder_add(&values, "{sv}", key.c_str(), item);
  }
  return g_variant_builder_end(&values);
}

// The a{sa{sv}} of a connection; `settings` is wiped once they are in it.
GVariant* settings_variant(wifi::ConnectionSettings settings) {
  GVariantBuilder all;
  g_variant_builder_init(&all, G_VARIANT_TYPE("a{sa{sv}}"));
  for (const auto& setting : settings) {
    g_variant_builder_add(&all, "{s@a{sv}}", setting.name.c_str(), setting_variant(setting));
  }
  wifi::wipe_secrets(settings);
  return g_variant_builder_end(&all);
}

// A saved connection's settings (GetSettings, which carries no secrets) with `update` laid
// over them: the security setting's keys that `update` writes replace the saved ones (the
// others, and every other setting, stay as they are), and a hidden network stays marked hidden.
// A connection's secrets (GetSecrets's answer for its security setting) go back in the same way.
GVariant* merged_settings(GVariant* saved, const wifi::ConnectionSettings& update) {
  std::map<std::string, const wifi::Setting*> updated;
  for (const auto& setting : update) updated[setting.name] = &setting;
  GVariantBuilder all;
  g_variant_builder_init(&all, G_VARIANT_TYPE("a{sa{sv}}"));
  auto add_merged = [&](const char* name, GVariant* values) {
    const auto change = updated.find(name);
    const bool security = std::string_view(name) == kSecuritySetting;
    const bool wireless = std::string_view(name) == kWirelessSetting;
    GVariantBuilder merged;
    g_variant_builder_init(&merged, G_VARIANT_TYPE("a{sv}"));
    if (values != nullptr) {
      GVariantIter iter;
      g_variant_iter_init(&iter, values);
      const gchar* key = nullptr;
      GVariant* value = nullptr;
      while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        Variant held(value);
        bool replaced = false;
        if (change != updated.end() && (security || wireless)) {
          for (const auto& [new_key, unused] : change->second->values) {
            if (new_key == key && (security || new_key == "hidden")) replaced = true;
          }
          if (security && wifi::replaced_security_key(key)) replaced = true;
        }
        if (!replaced) g_variant_builder_add(&merged, "{sv}", key, value);
      }
    }
    if (change != updated.end() && (security || wireless)) {
      Variant fresh(g_variant_ref_sink(setting_variant(*change->second)));
      GVariantIter iter;
      g_variant_iter_init(&iter, fresh.get());
      const gchar* key = nullptr;
      GVariant* value = nullptr;
      while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        Variant held(value);
        // The name and its mode are the saved connection's; the update adds the key and hidden.
        if (wireless && std::string_view(key) != "hidden") continue;
        g_variant_builder_add(&merged, "{sv}", key, value);
      }
    }
    g_variant_builder_add(&all, "{s@a{sv}}", name, g_variant_builder_end(&merged));
  };
  bool had_security = false;
  GVariantIter iter;
  g_variant_iter_init(&iter, saved);
  const gchar* name = nullptr;
  GVariant* values = nullptr;
  while (g_variant_iter_next(&iter, "{&s@a{sv}}", &name, &values)) {
    Variant held(values);
    if (std::string_view(name) == kSecuritySetting) had_security = true;
    add_merged(name, values);
  }
  if (!had_security && updated.count(kSecuritySetting) != 0) add_merged(kSecuritySetting, nullptr);
  return g_variant_builder_end(&all);
}

// The secrets of GetSecrets's answer laid over a connection's settings, as one connection.
GVariant* with_secrets(GVariant* settings, GVariant* secrets) {
  GVariantBuilder all;
  g_variant_builder_init(&all, G_VARIANT_TYPE("a{sa{sv}}"));
  GVariantIter iter;
  g_variant_iter_init(&iter, settings);
  const gchar* name = nullptr;
  GVariant* values = nullptr;
  while (g_variant_iter_next(&iter, "{&s@a{sv}}", &name, &values)) {
    Variant held(values);
    GVariantBuilder merged;
    g_variant_builder_init(&merged, G_VARIANT_TYPE("a{sv}"));
    Variant secret(secrets != nullptr
                       ? g_variant_lookup_value(secrets, name, G_VARIANT_TYPE_VARDICT)
                       : nullptr);
    GVariantIter each;
    g_variant_iter_init(&each, values);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&each, "{&sv}", &key, &value)) {
      Variant kept(value);
      if (secret && Variant(g_variant_lookup_value(secret.get(), key, nullptr))) continue;
      g_variant_builder_add(&merged, "{sv}", key, value);
    }
    if (secret) {
      GVariantIter hidden;
      g_variant_iter_init(&hidden, secret.get());
      while (g_variant_iter_next(&hidden, "{&sv}", &key, &value)) {
        Variant kept(value);
        g_variant_builder_add(&merged, "{sv}", key, value);
      }
    }
    g_variant_builder_add(&all, "{s@a{sv}}", name, g_variant_builder_end(&merged));
  }
  return g_variant_builder_end(&all);
}

// The raw name a saved connection joins, when it is a Wi-Fi connection.
std::optional<std::string> wifi_name_of(GVariant* reply) {
  Variant settings(g_variant_get_child_value(reply, 0));
  Variant connection(g_variant_lookup_value(settings.get(), "connection", G_VARIANT_TYPE_VARDICT));
  Variant wireless(
      g_variant_lookup_value(settings.get(), "802-11-wireless", G_VARIANT_TYPE_VARDICT));
  if (!connection || !wireless) return std::nullopt;
  const auto type = property(connection.get(), "type", G_VARIANT_TYPE_STRING);
  if (!type || std::string_view(g_variant_get_string(type.get(), nullptr)) != "802-11-wireless") {
    return std::nullopt;
  }
  const auto ssid = property(wireless.get(), "ssid", G_VARIANT_TYPE_BYTESTRING);
  if (!ssid) return std::nullopt;
  return bytes_of(ssid.get());
}

// The system bus, opened at the first need and again after it closed. Not the process's
// shared system bus connection: that one ends the whole program when the bus goes away.
// Opening it has a time limit: a bus that takes the connection and never finishes the
// handshake answers every waiting call "unavailable", and the next call tries afresh.
class Bus {
 public:
  using Ready = std::function<void(GDBusConnection*)>;

  explicit Bus(std::chrono::milliseconds limit) : limit_(limit) {}
  ~Bus() { give_up(); }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  void with_connection(Ready ready) {
    if (connection_ && !g_dbus_connection_is_closed(connection_.get())) {
      ready(connection_.get());
      return;
    }
    waiting_.push_back(std::move(ready));
    if (waiting_.size() > 1) return;
    GError* raw = nullptr;
    std::unique_ptr<gchar, decltype(&g_free)> address(
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw), g_free);
    Error error(raw);
    if (!address) {
      later([this] { opened(nullptr); });
      return;
    }
    // The attempt outlives neither its answer nor the Bus: both end through `give_up`.
    attempt_ = std::make_shared<Attempt>(
        Attempt{this, GObjectRef<GCancellable>::adopt(g_cancellable_new())});
    timer_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(limit_.count()),
        [](gpointer data) -> gboolean {
          auto* bus = static_cast<Bus*>(data);
          bus->timer_ = 0;
          bus->opened(nullptr);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_dbus_connection_new_for_address(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, attempt_->cancellable.get(),
        [](GObject*, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Attempt>> attempt(
              static_cast<std::shared_ptr<Attempt>*>(data));
          GError* failure = nullptr;
          GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &failure);
          Error held(failure);
          if ((*attempt)->bus != nullptr) {
            (*attempt)->bus->opened(connection);
          } else if (connection != nullptr) {
            g_object_unref(connection);
          }
        },
        new std::shared_ptr<Attempt>(attempt_));
  }

 private:
  struct Attempt {
    Bus* bus;  // cleared when the Bus no longer waits for it
    GObjectRef<GCancellable> cancellable;
  };

  void give_up() {
    if (timer_ != 0) g_source_remove(std::exchange(timer_, 0));
    if (attempt_) {
      attempt_->bus = nullptr;
      g_cancellable_cancel(attempt_->cancellable.get());
      attempt_.reset();
    }
  }

  void opened(GDBusConnection* connection) {
    give_up();
    connection_ = GObjectRef<GDBusConnection>::adopt(connection);
    if (connection != nullptr) g_dbus_connection_set_exit_on_close(connection, FALSE);
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& ready : waiting) ready(connection_.get());
  }

  std::chrono::milliseconds limit_;
  GObjectRef<GDBusConnection> connection_;
  std::vector<Ready> waiting_;
  std::shared_ptr<Attempt> attempt_;
  guint timer_ = 0;
};

using ViewDone = std::function<void(std::optional<wifi::StationView>)>;

// One look at the station: every object at once, then the saved connections' names.
void read_station(GDBusConnection* bus, std::chrono::milliseconds limit, ViewDone done) {
  GObjectRef<GDBusConnection> held = GObjectRef<GDBusConnection>::share(bus);
  call(bus, kRoot, kObjectManager, "GetManagedObjects", nullptr, "(a{oa{sa{sv}}})", limit,
       [held, limit, done = std::move(done)](Variant reply, const GError* error) {
         if (error != nullptr) {
           done(std::nullopt);
           return;
         }
         const Objects objects = objects_of(reply.get());
         auto view = std::make_shared<wifi::StationView>(station_of(objects));
         std::vector<std::string> connections;
         for (const auto& [path, ifaces] : objects) {
           if (ifaces.count(kConnection) != 0) connections.push_back(path);
         }
         auto pending = std::make_shared<std::size_t>(connections.size());
         if (*pending == 0) {
           done(std::move(*view));
           return;
         }
         for (const auto& path : connections) {
           call(held.get(), path.c_str(), kConnection, "GetSettings", nullptr, "(a{sa{sv}})", limit,
                [view, pending, path, done](Variant settings, const GError* failed) {
                  if (failed == nullptr) {
                    if (auto ssid = wifi_name_of(settings.get())) {
                      view->saved.emplace_back(path, std::move(*ssid));
                    }
                  }
                  if (--*pending == 0) done(std::move(*view));
                });
         }
       });
}

// One join, from the first call to its one answer.
class Join : public std::enable_shared_from_this<Join> {
 public:
  Join(wifi::JoinRequest request, Limits limits, std::function<void(JoinOutcome)> done)
      : request_(std::move(request)),
        limits_(limits),
        done_(std::move(done)),
        progress_(wifi::needs_password(request_.security)) {}

  ~Join() { release(); }

  // What is decided without asking NetworkManager: 802.1X needs a technician, and a password
  // its security cannot take is never sent. True when the join has been answered so.
  bool refused() {
    std::optional<JoinOutcome> outcome;
    if (request_.security == wifi::Security::enterprise) {
      outcome = JoinOutcome::needs_technician;
    } else if (!wifi::password_fits(request_)) {
      outcome = JoinOutcome::password_invalid;
    }
    if (!outcome) return false;
    later([self = shared_from_this(), outcome] { self->finish(*outcome); });
    return true;
  }

  void start(GDBusConnection* bus) {
    // Only the bus's signals and the timer speak of it from here on, and they hold it weakly.
    self_ = shared_from_this();
    if (bus == nullptr) {
      finish(JoinOutcome::network_manager_unavailable);
      return;
    }
    bus_ = GObjectRef<GDBusConnection>::share(bus);
    watch();
    read_station(bus, limits_.call,
                 [self = shared_from_this()](std::optional<wifi::StationView> view) {
                   self->chosen(std::move(view));
                 });
  }

  // Ends the join: what it changed in NetworkManager is settled first, then the one answer.
  void finish(JoinOutcome outcome) {
    if (finished_) return;
    finished_ = true;
    release();
    auto pending = std::make_shared<int>(1);
    auto settled = [self = shared_from_this(), outcome, pending](auto&&...) {
      if (--*pending == 0) self->answer(outcome);
    };
    const bool joined = outcome == JoinOutcome::connected || outcome == JoinOutcome::portal;
    if (bus_ && !g_dbus_connection_is_closed(bus_.get())) {
      // A connection made for this join that did not join is not kept: the station would
      // otherwise try a wrong password again at every boot.
      if (!added_.empty() && !joined) {
        ++*pending;
        call(bus_.get(), added_.c_str(), kConnection, "Delete", nullptr, nullptr, limits_.call,
             settled);
      }
      // A key tried on a saved connection: kept on disk once it joined; otherwise the saved
      // connection goes back as it was, in memory, over its file on disk that was never touched.
      if (trying_ && joined) {
        ++*pending;
        call(bus_.get(), saved_.c_str(), kConnection, "Save", nullptr, nullptr, limits_.call,
             settled);
      } else if (trying_) {
        ++*pending;
        update_saved(original_.get(), kUpdateInMemory, settled);
      }
    }
    settled();
  }

 private:
  void answer(JoinOutcome outcome) {
    auto done = std::move(done_);
    const auto keep = std::move(self_);
    done(outcome);
  }

  template <typename Handler>
  static guint subscribe(GDBusConnection* bus, const char* iface, const char* member,
                         const char* path, std::weak_ptr<Join> self, Handler handler) {
    struct Held {
      std::weak_ptr<Join> self;
      Handler handler;
    };
    // Only what NetworkManager itself sends: any account on the system bus may emit a signal
    // under NetworkManager's interfaces and paths, and GDBus delivers only those of the name's
    // owner when the subscription names it.
    return g_dbus_connection_signal_subscribe(
        bus, kService, iface, member, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* object, const gchar*, const gchar*,
           GVariant* params, gpointer data) {
          auto* held = static_cast<Held*>(data);
          if (auto join = held->self.lock()) held->handler(*join, object, params);
        },
        new Held{std::move(self), std::move(handler)},
        [](gpointer data) { delete static_cast<Held*>(data); });
  }

  // The bus closing, or NetworkManager leaving it, ends the join; so does the time limit.
  void watch() {
    std::weak_ptr<Join> weak = weak_from_this();
    closed_ = g_signal_connect_data(
        bus_.get(), "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
          if (auto join = static_cast<std::weak_ptr<Join>*>(data)->lock()) {
            join->finish(JoinOutcome::network_manager_unavailable);
          }
        }),
        new std::weak_ptr<Join>(weak),
        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Join>*>(data); },
        GConnectFlags{});
    name_watch_ = g_bus_watch_name_on_connection_with_closures(
        bus_.get(), kService, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        g_cclosure_new(G_CALLBACK(+[](GDBusConnection*, const gchar*, gpointer data) {
                         if (auto join = static_cast<std::weak_ptr<Join>*>(data)->lock()) {
                           join->finish(JoinOutcome::network_manager_unavailable);
                         }
                       }),
                       new std::weak_ptr<Join>(weak), [](gpointer data, GClosure*) {
                         delete static_cast<std::weak_ptr<Join>*>(data);
                       }));
    timer_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(limits_.join.count()),
        [](gpointer data) -> gboolean {
          if (auto join = static_cast<std::weak_ptr<Join>*>(data)->lock()) {
            join->timer_ = 0;
            join->finish(JoinOutcome::timed_out);
          }
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<Join>(weak),
        [](gpointer data) { delete static_cast<std::weak_ptr<Join>*>(data); });
  }

  void release() {
    if (timer_ != 0) g_source_remove(std::exchange(timer_, 0));
    if (name_watch_ != 0) g_bus_unwatch_name(std::exchange(name_watch_, 0));
    if (bus_) {
      if (closed_ != 0) g_signal_handler_disconnect(bus_.get(), std::exchange(closed_, 0));
      if (device_signal_ != 0) {
        g_dbus_connection_signal_unsubscribe(bus_.get(), std::exchange(device_signal_, 0));
      }
      if (active_signal_ != 0) {
        g_dbus_connection_signal_unsubscribe(bus_.get(), std::exchange(active_signal_, 0));
      }
    }
  }

  void chosen(std::optional<wifi::StationView> view) {
    if (finished_) return;
    if (!view) {
      finish(JoinOutcome::network_manager_unavailable);
      return;
    }
    switch (wifi::overview_of(*view).state) {
      case wifi::WifiState::ready:
        break;
      case wifi::WifiState::wifi_disabled:
      case wifi::WifiState::hardware_disabled:
        finish(JoinOutcome::wifi_disabled);
        return;
      case wifi::WifiState::no_device:
        finish(JoinOutcome::device_unavailable);
        return;
      case wifi::WifiState::unavailable:
        finish(JoinOutcome::network_manager_unavailable);
        return;
    }
    device_ = view->device;
    for (const auto& [path, ssid] : view->saved) {
      if (ssid == request_.ssid) {
        saved_ = path;
        break;
      }
    }
    if (saved_.empty() && wifi::needs_password(request_.security) && request_.password.empty()) {
      // Nothing saved holds a key for it: the staff have to type one.
      finish(JoinOutcome::wrong_password);
      return;
    }
    follow_signals();
    if (saved_.empty()) {
      add_and_activate();
    } else if (request_.password.empty() && !request_.hidden) {
      activate(saved_);
    } else {
      try_on_saved();
    }
  }

  // A new password (or the hidden mark) for a saved network goes into that connection rather
  // than a twin, and only for this try: the saved connection with its key (and whatever a
  // technician set in it) is read first, the new key is laid over it in NetworkManager's memory
  // only, and `finish` writes it to disk after a join or puts the saved one back after a failure.
  void try_on_saved() {
    call(bus_.get(), saved_.c_str(), kConnection, "GetSettings", nullptr, "(a{sa{sv}})",
         limits_.call, [self = shared_from_this()](Variant reply, const GError* error) {
           if (self->finished_) return;
           if (error != nullptr) {
             self->finish(wifi::outcome_for_error(error_name(error)));
             return;
           }
           Variant settings(g_variant_get_child_value(reply.get(), 0));
           Variant security(
               g_variant_lookup_value(settings.get(), kSecuritySetting, G_VARIANT_TYPE_VARDICT));
           if (!security) {
             self->saved_before(std::move(settings), nullptr);
             return;
           }
           call(self->bus_.get(), self->saved_.c_str(), kConnection, "GetSecrets",
                g_variant_new("(s)", kSecuritySetting), "(a{sa{sv}})", self->limits_.call,
                [self, settings = std::shared_ptr<GVariant>(settings.release(), g_variant_unref)](
                    Variant secrets, const GError* failed) {
                  if (self->finished_) return;
                  // Without its key the saved connection could not be put back as it was.
                  if (failed != nullptr) {
                    self->finish(wifi::outcome_for_error(error_name(failed)));
                    return;
                  }
                  Variant held(g_variant_ref(settings.get()));
                  Variant inner(g_variant_get_child_value(secrets.get(), 0));
                  self->saved_before(std::move(held), inner.get());
                });
         });
  }

  void saved_before(Variant settings, GVariant* secrets) {
    original_ = Variant(g_variant_ref_sink(with_secrets(settings.get(), secrets)));
    auto update = wifi::connection_settings(request_);
    GVariant* tried = merged_settings(original_.get(), update);
    wifi::wipe_secrets(update);
    // From here on the saved connection is put back unless a join keeps the new key: also
    // after an update that timed out, which NetworkManager may still have made.
    trying_ = true;
    update_saved(tried, kUpdateInMemory, [self = shared_from_this()](const GError* error) {
      if (self->finished_) return;
      if (error != nullptr) {
        self->finish(wifi::outcome_for_error(error_name(error)));
        return;
      }
      self->activate(self->saved_);
    });
  }

  // Update2 of the saved connection; a floating `settings` is consumed.
  void update_saved(GVariant* settings, std::uint32_t flags,
                    std::function<void(const GError*)> done) {
    call(bus_.get(), saved_.c_str(), kConnection, "Update2",
         g_variant_new("(@a{sa{sv}}u@a{sv})", settings, flags,
                       g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
         "(a{sv})", limits_.call,
         [done = std::move(done)](Variant, const GError* error) { done(error); });
  }

  void follow_signals() {
    device_signal_ = subscribe(bus_.get(), kDevice, "StateChanged", device_.c_str(),
                               weak_from_this(), [](Join& join, const gchar*, GVariant* params) {
                                 if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(uuu)"))) return;
                                 guint32 state = 0, old = 0, reason = 0;
                                 g_variant_get(params, "(uuu)", &state, &old, &reason);
                                 join.judge(join.progress_.device_changed(state, reason));
                               });
    // Its path is known only once the activation call answers; what comes before is kept.
    active_signal_ = subscribe(bus_.get(), kActive, "StateChanged", nullptr, weak_from_this(),
                               [](Join& join, const gchar* object, GVariant* params) {
                                 if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) return;
                                 guint32 state = 0, reason = 0;
                                 g_variant_get(params, "(uu)", &state, &reason);
                                 if (join.active_.empty()) {
                                   if (join.early_.size() < kEarlySignalsKept)
                                     join.early_.push_back({object, state, reason});
                                 } else if (join.active_ == object) {
                                   join.judge(join.progress_.connection_changed(state, reason));
                                 }
                               });
  }

  void add_and_activate() {
    call(bus_.get(), kManagerPath, kManager, "AddAndActivateConnection",
         g_variant_new("(@a{sa{sv}}oo)", settings_variant(wifi::connection_settings(request_)),
                       device_.c_str(), "/"),
         "(oo)", limits_.call, [self = shared_from_this()](Variant reply, const GError* error) {
           if (self->finished_) return;
           if (error != nullptr) {
             self->finish(wifi::outcome_for_error(error_name(error)));
             return;
           }
           const gchar* connection = nullptr;
           const gchar* active = nullptr;
           g_variant_get(reply.get(), "(&o&o)", &connection, &active);
           self->added_ = connection;
           self->activating(active);
         });
  }

  void activate(const std::string& connection) {
    call(bus_.get(), kManagerPath, kManager, "ActivateConnection",
         g_variant_new("(ooo)", connection.c_str(), device_.c_str(), "/"), "(o)", limits_.call,
         [self = shared_from_this()](Variant reply, const GError* error) {
           if (self->finished_) return;
           if (error != nullptr) {
             self->finish(wifi::outcome_for_error(error_name(error)));
             return;
           }
           const gchar* active = nullptr;
           g_variant_get(reply.get(), "(&o)", &active);
           self->activating(active);
         });
  }

  void activating(std::string active) {
    active_ = std::move(active);
    for (const auto& early : std::exchange(early_, {})) {
      if (early.path == active_) judge(progress_.connection_changed(early.state, early.reason));
      if (finished_ || checking_) return;
    }
    // It may have got where it goes before we listened.
    call(bus_.get(), active_.c_str(), kProperties, "Get", g_variant_new("(ss)", kActive, "State"),
         "(v)", limits_.call, [self = shared_from_this()](Variant reply, const GError* error) {
           if (self->finished_ || error != nullptr) return;
           Variant state(g_variant_get_child_value(reply.get(), 0));
           Variant inner(g_variant_get_variant(state.get()));
           if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_UINT32)) return;
           const auto value = g_variant_get_uint32(inner.get());
           if (value == wifi::active_state::activated) {
             self->judge(self->progress_.connection_changed(value, 0));
           }
         });
  }

  void judge(std::optional<JoinOutcome> outcome) {
    if (!outcome || finished_ || checking_) return;
    if (*outcome != wifi::JoinProgress::activated) {
      finish(*outcome);
      return;
    }
    // Joined: whether the network shows a login page instead of the internet.
    checking_ = true;
    call(bus_.get(), kManagerPath, kManager, "CheckConnectivity", nullptr, "(u)",
         limits_.connectivity, [self = shared_from_this()](Variant reply, const GError* error) {
           std::uint32_t state = wifi::connectivity::unknown;
           if (error == nullptr) g_variant_get(reply.get(), "(u)", &state);
           self->finish(wifi::outcome_after_activation(state));
         });
  }

  struct EarlySignal {
    std::string path;
    std::uint32_t state;
    std::uint32_t reason;
  };

  wifi::JoinRequest request_;
  Limits limits_;
  std::function<void(JoinOutcome)> done_;
  std::shared_ptr<Join> self_;  // until it has answered
  wifi::JoinProgress progress_;
  GObjectRef<GDBusConnection> bus_;
  std::string device_;
  std::string saved_;
  std::string added_;
  std::string active_;
  std::vector<EarlySignal> early_;
  Variant original_;     // the saved connection, its key included, before a new key was tried
  bool trying_ = false;  // a new key is in the saved connection, in memory only
  bool finished_ = false;
  bool checking_ = false;
  guint timer_ = 0;
  guint name_watch_ = 0;
  gulong closed_ = 0;
  guint device_signal_ = 0;
  guint active_signal_ = 0;
};

class NetworkManagerWifi final : public wifi::WifiControl {
 public:
  explicit NetworkManagerWifi(Limits limits) : limits_(limits), bus_(limits.call) {}

  void list(std::function<void(wifi::WifiOverview)> done) override {
    bus_.with_connection([limits = limits_, done = std::move(done)](GDBusConnection* bus) {
      if (bus == nullptr) {
        later([done] { done({}); });
        return;
      }
      GObjectRef<GDBusConnection> held = GObjectRef<GDBusConnection>::share(bus);
      read_station(bus, limits.call, [held, limits, done](std::optional<wifi::StationView> view) {
        if (!view) {
          done({});
          return;
        }
        // The next list shows what this scan finds; NetworkManager refuses scans it finds too
        // frequent, which changes nothing here.
        if (!view->device.empty()) {
          call(held.get(), view->device.c_str(), kWireless, "RequestScan",
               g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
               nullptr, limits.call, [](Variant, const GError*) {});
        }
        done(wifi::overview_of(*view));
      });
    });
  }

  void join(wifi::JoinRequest request, std::function<void(JoinOutcome)> done) override {
    auto attempt = std::make_shared<Join>(std::move(request), limits_, std::move(done));
    if (attempt->refused()) return;
    bus_.with_connection([attempt](GDBusConnection* bus) { attempt->start(bus); });
  }

  void forget(std::string ssid, std::function<void(wifi::ForgetResult)> done) override {
    bus_.with_connection(
        [limits = limits_, ssid = std::move(ssid), done = std::move(done)](GDBusConnection* bus) {
          if (bus == nullptr) {
            later([done] { done({0, wifi::WifiState::unavailable}); });
            return;
          }
          GObjectRef<GDBusConnection> held = GObjectRef<GDBusConnection>::share(bus);
          read_station(bus, limits.call,
                       [held, limits, ssid, done](std::optional<wifi::StationView> view) {
                         if (!view) {
                           done({0, wifi::WifiState::unavailable});
                           return;
                         }
                         auto result = std::make_shared<wifi::ForgetResult>(
                             wifi::ForgetResult{0, wifi::overview_of(*view).state});
                         std::vector<std::string> paths;
                         for (const auto& [path, name] : view->saved) {
                           if (name == ssid) paths.push_back(path);
                         }
                         auto pending = std::make_shared<std::size_t>(paths.size());
                         if (paths.empty()) {
                           done(*result);
                           return;
                         }
                         for (const auto& path : paths) {
                           call(held.get(), path.c_str(), kConnection, "Delete", nullptr, nullptr,
                                limits.call, [result, pending, done](Variant, const GError* error) {
                                  if (error == nullptr) ++result->forgotten;
                                  if (--*pending == 0) done(*result);
                                });
                         }
                       });
        });
  }

  void enable(std::function<void(wifi::WifiState)> done) override {
    bus_.with_connection([limits = limits_, done = std::move(done)](GDBusConnection* bus) {
      if (bus == nullptr) {
        later([done] { done(wifi::WifiState::unavailable); });
        return;
      }
      GObjectRef<GDBusConnection> held = GObjectRef<GDBusConnection>::share(bus);
      call(bus, kManagerPath, kProperties, "Set",
           g_variant_new("(ssv)", kManager, "WirelessEnabled", g_variant_new_boolean(TRUE)),
           nullptr, limits.call, [held, limits, done](Variant, const GError*) {
             // Refused or not, where Wi-Fi stands now is the answer.
             read_station(held.get(), limits.call, [done](std::optional<wifi::StationView> view) {
               done(view ? wifi::overview_of(*view).state : wifi::WifiState::unavailable);
             });
           });
    });
  }

 private:
  Limits limits_;
  Bus bus_;
};

}  // namespace

std::shared_ptr<wifi::WifiControl> make_network_manager_wifi(Limits limits) {
  return std::make_shared<NetworkManagerWifi>(limits);
}

}  // namespace nimbra::network_manager
