#include "shell/control_bus.h"

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "remote_control/control_names.h"

namespace nimbra::shell {
namespace {

namespace names = remote_control;

struct Service {
  ControlHandler handler;
  std::function<void(const std::string&)> journal;
  GDBusNodeInfo* introspection = nullptr;
  bool registered = false;
};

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

// The reply in the method's own signature.
void send_reply(GDBusMethodInvocation* invocation, ControlReply reply) {
  if (const auto* error = std::get_if<ControlError>(&reply)) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, error->refused ? names::ERROR_ACCESS_DENIED : names::ERROR_FAILED,
        error->message.c_str());
  } else if (const auto* text = std::get_if<ControlText>(&reply)) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", text->text.c_str()));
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

void on_bus_acquired(GDBusConnection* connection, const gchar*, gpointer data) {
  auto* service = static_cast<Service*>(data);
  GError* error = nullptr;
  const guint id = g_dbus_connection_register_object(connection, names::OBJECT_PATH,
                                                     service->introspection->interfaces[0],
                                                     &kVTable, service, nullptr, &error);
  if (id == 0) {
    service->journal(std::string("control interface not served: ") + error->message);
    g_error_free(error);
    return;
  }
  service->registered = true;
}

void on_name_lost(GDBusConnection* connection, const gchar* name, gpointer data) {
  auto* service = static_cast<Service*>(data);
  // No system bus at all (a machine or test without one): nothing to say.
  if (connection == nullptr) return;
  service->journal(std::string("control interface not available: the system bus refused ") + name +
                   " (is the package's D-Bus policy installed?)");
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
  g_bus_own_name(G_BUS_TYPE_SYSTEM, names::BUS_NAME, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                 on_bus_acquired, nullptr, on_name_lost, service, nullptr);
}

}  // namespace nimbra::shell
