#include "shell/control_bus.h"

#include <gio/gio.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "remote_control/control_names.h"

namespace nimbra::shell {
namespace {

namespace names = remote_control;

// How long a connection may take to be made and accepted; how long before a lost bus is
// tried again.
constexpr guint kConnectTimeoutS = 10;
constexpr guint kReconnectS = 5;

struct Service {
  ControlHandler handler;
  std::function<void(const std::string&)> journal;
  GDBusNodeInfo* introspection = nullptr;
  // A connection of its own, not GLib's shared system bus connection: that one raises
  // SIGTERM in the whole process when the bus goes away. Null while there is none.
  GDBusConnection* connection = nullptr;
  guint object = 0;
  guint owner = 0;
  gulong closed_handler = 0;
  bool said_refused = false;  // the name's refusal is told once, not at every reconnect
};

void connect_bus(Service* service);

std::optional<ControlRequest> request_of(const char* method, GVariant* parameters) {
  const std::string_view name(method);
  if (name == "Status") return ControlRequest{ControlMethod::status};
  if (name == "Reload") return ControlRequest{ControlMethod::reload};
  if (name == "Home") return ControlRequest{ControlMethod::home};
  if (name == "Screenshot") return ControlRequest{ControlMethod::screenshot};
  if (name == "SetInspector" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
    gboolean on = FALSE;
    g_variant_get(parameters, "(b)", &on);
    return ControlRequest{ControlMethod::set_inspector, on != FALSE};
  }
  if (name == "SetScreen" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
    gboolean on = FALSE;
    g_variant_get(parameters, "(b)", &on);
    return ControlRequest{ControlMethod::set_screen, on != FALSE};
  }
  return std::nullopt;
}

// D-Bus strings are UTF-8 without NUL; anything else would be refused by GLib, and the caller
// would never get a reply.
std::string bus_string(const std::string& text) {
  const std::string_view kept(text.data(), std::min(text.size(), text.find('\0')));
  std::unique_ptr<gchar, decltype(&g_free)> valid(
      g_utf8_make_valid(kept.data(), static_cast<gssize>(kept.size())), g_free);
  return valid.get();
}

// The reply in the method's own signature.
void send_reply(GDBusMethodInvocation* invocation, ControlReply reply) {
  if (const auto* error = std::get_if<ControlError>(&reply)) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, error->refused ? names::ERROR_ACCESS_DENIED : names::ERROR_FAILED,
        bus_string(error->message).c_str());
  } else if (const auto* text = std::get_if<ControlText>(&reply)) {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(s)", bus_string(text->text).c_str()));
  } else if (const auto* bytes = std::get_if<ControlBytes>(&reply)) {
    auto* owned = new std::string(std::move(bytes->bytes));
    GVariant* array = g_variant_new_from_data(
        G_VARIANT_TYPE("ay"), owned->data(), owned->size(), TRUE,
        [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
    g_dbus_method_invocation_return_value(invocation, g_variant_new_tuple(&array, 1));
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

ControlCaller caller_of(GVariant* credentials) {
  ControlCaller caller;
  GVariant* table = g_variant_get_child_value(credentials, 0);
  guint32 uid = 0;
  if (g_variant_lookup(table, "UnixUserID", "u", &uid)) caller.uid = uid;
  if (GVariant* groups = g_variant_lookup_value(table, "UnixGroupIDs", G_VARIANT_TYPE("au"))) {
    gsize count = 0;
    const auto* ids =
        static_cast<const guint32*>(g_variant_get_fixed_array(groups, &count, sizeof(guint32)));
    caller.groups.assign(ids, ids + count);
    g_variant_unref(groups);
  }
  g_variant_unref(table);
  return caller;
}

struct PendingCall {
  Service* service;
  GDBusMethodInvocation* invocation;  // owned
  ControlRequest request;
};

// The caller's credentials come from the bus daemon, asked about the sender's unique name: a
// process cannot name its own uid or groups.
void on_credentials(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  GError* error = nullptr;
  GVariant* credentials = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (credentials == nullptr) {
    g_dbus_method_invocation_return_dbus_error(call->invocation, names::ERROR_ACCESS_DENIED,
                                               "the caller's credentials are unknown");
    g_error_free(error);
    return;
  }
  const ControlCaller caller = caller_of(credentials);
  g_variant_unref(credentials);
  GDBusMethodInvocation* invocation = call->invocation;
  call->service->handler(caller, call->request, [invocation](ControlReply reply) {
    send_reply(invocation, std::move(reply));
  });
}

void on_method_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                    gpointer data) {
  auto* service = static_cast<Service*>(data);
  const auto request = request_of(method, parameters);
  if (!request || sender == nullptr) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such control");
    return;
  }
  g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "GetConnectionCredentials",
                         g_variant_new("(s)", sender), G_VARIANT_TYPE("(a{sv})"),
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_credentials,
                         new PendingCall{service, invocation, *request});
}

constexpr GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {}};

void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<Service*>(data)->said_refused = false;
}

// Another process holds the name (then the bus queues the console and hands the name over once
// it is free: a process that got hold of it while the console started again cannot keep it
// out for good), or the bus's policy refuses it.
void on_name_lost(GDBusConnection* connection, const gchar* name, gpointer data) {
  auto* service = static_cast<Service*>(data);
  if (connection == nullptr || g_dbus_connection_is_closed(connection) || service->said_refused) {
    return;
  }
  service->said_refused = true;
  service->journal(std::string("control interface not available yet: the system bus refused ") +
                   name +
                   " or another process holds it (is the package's D-Bus policy installed?); the "
                   "console takes it once it is free");
}

gboolean reconnect_later(gpointer data) {
  connect_bus(static_cast<Service*>(data));
  return G_SOURCE_REMOVE;
}

void drop_connection(Service* service) {
  if (service->connection == nullptr) return;
  if (service->owner != 0) g_bus_unown_name(service->owner);
  if (service->object != 0) {
    g_dbus_connection_unregister_object(service->connection, service->object);
  }
  if (service->closed_handler != 0) {
    g_signal_handler_disconnect(service->connection, service->closed_handler);
  }
  g_object_unref(service->connection);
  service->connection = nullptr;
  service->owner = service->object = 0;
  service->closed_handler = 0;
}

// The bus went away (a restart of dbus, a system update): served again once it is back.
void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
  auto* service = static_cast<Service*>(data);
  drop_connection(service);
  g_timeout_add_seconds(kReconnectS, reconnect_later, service);
}

void serve_on(Service* service, GDBusConnection* connection) {
  service->connection = connection;
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  service->closed_handler = g_signal_connect(connection, "closed", G_CALLBACK(on_closed), service);
  GError* error = nullptr;
  service->object = g_dbus_connection_register_object(connection, names::OBJECT_PATH,
                                                      service->introspection->interfaces[0],
                                                      &kVTable, service, nullptr, &error);
  if (service->object == 0) {
    service->journal(std::string("control interface not served: ") + error->message);
    g_error_free(error);
    return;
  }
  service->owner =
      g_bus_own_name_on_connection(connection, names::BUS_NAME, G_BUS_NAME_OWNER_FLAGS_NONE,
                                   on_name_acquired, on_name_lost, service, nullptr);
  // The bus may have gone between the connection and now; "closed" is not emitted again.
  if (g_dbus_connection_is_closed(connection)) on_closed(connection, TRUE, nullptr, service);
}

struct Connecting {
  Service* service;
  GCancellable* cancellable;
  guint timeout;
};

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Connecting> connecting(static_cast<Connecting*>(data));
  // Only the timer cancels, and a timer that ran has removed itself.
  if (!g_cancellable_is_cancelled(connecting->cancellable)) g_source_remove(connecting->timeout);
  g_object_unref(connecting->cancellable);
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
  if (connection == nullptr) {
    // No bus (yet): a machine without one has no control, silently; one that comes later is
    // served then.
    g_error_free(error);
    g_timeout_add_seconds(kReconnectS, reconnect_later, connecting->service);
    return;
  }
  serve_on(connecting->service, connection);
}

// A bus that takes the connection and never answers must not keep the control away for good.
gboolean on_connect_timeout(gpointer data) {
  g_cancellable_cancel(static_cast<GCancellable*>(data));
  return G_SOURCE_REMOVE;
}

void connect_bus(Service* service) {
  GError* error = nullptr;
  std::unique_ptr<gchar, decltype(&g_free)> address(
      g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error), g_free);
  if (!address) {
    g_error_free(error);
    return;
  }
  auto* connecting = new Connecting{service, g_cancellable_new(), 0};
  connecting->timeout =
      g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kConnectTimeoutS, on_connect_timeout,
                                 g_object_ref(connecting->cancellable), g_object_unref);
  g_dbus_connection_new_for_address(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, connecting->cancellable, on_connected, connecting);
}

}  // namespace

void serve_control_bus(ControlHandler handler, std::function<void(const std::string&)> journal) {
  // Lives as long as the process: calls may come until it ends.
  auto* service = new Service{std::move(handler), std::move(journal)};
  GError* error = nullptr;
  service->introspection =
      g_dbus_node_info_new_for_xml(std::string(names::INTROSPECTION).c_str(), &error);
  if (service->introspection == nullptr) {
    service->journal(std::string("control interface not served: ") + error->message);
    g_error_free(error);
    return;
  }
  connect_bus(service);
}

}  // namespace nimbra::shell
