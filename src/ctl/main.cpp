// nimbra-device-console-ctl: the station's console steered from afar, by root or a member of
// the admin group, over SSH. It talks to the console on the system bus only; whatever the
// console (or anything else holding its name) replies is checked before it is shown or
// written.
//
// Exit statuses: 0 done, 1 the console could not do it or replied nonsense, 2 wrong arguments,
// 69 no console (or no system bus), 77 not allowed. `metrics` is read by a timer every 30 s and
// by Prometheus: a console that is not running, or answers nonsense, is a fact it reports
// (`nimbra_device_console_up 0`, exit 0), not a failure of its own; it fails (1) only when it
// cannot write its file, and a caller who may not ask gets 77 and no metrics.
#include <gio/gio.h>
#include <pwd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "remote_control/bus_policy.h"
#include "remote_control/console_status.h"
#include "remote_control/control_command.h"
#include "remote_control/control_names.h"
#include "remote_control/metrics.h"
#include "remote_control/screenshot_file.h"

namespace {

namespace rc = nimbra::remote_control;

constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kUnavailable = 69;  // EX_UNAVAILABLE
constexpr int kNotAllowed = 77;   // EX_NOPERM

// A status walks the web app's folders; a screenshot waits for the next frame.
constexpr int kCallTimeoutMs = 30'000;
// The bus daemon itself answers at once; one that does not is as good as none.
constexpr int kBusTimeoutMs = 5'000;

struct VariantUnref {
  void operator()(GVariant* value) const noexcept { g_variant_unref(value); }
};
using OwnedVariant = std::unique_ptr<GVariant, VariantUnref>;

int say(int status, const std::string& line) {
  std::fprintf(status == 0 ? stdout : stderr, "%s\n", line.c_str());
  return status;
}

struct CallResult {
  OwnedVariant reply;
  int status = 0;
  std::string problem;
  bool disconnected = false;  // the console went away before it replied
};

// The console's connection on the bus, once it is known to be the kiosk user's.
struct Console {
  GDBusConnection* bus;
  std::string unique_name;
};

CallResult call(const Console& console, const char* method, GVariant* parameters,
                const char* reply_type) {
  GError* error = nullptr;
  // To the connection that was checked, not the name: whoever takes the name in between
  // does not get the call.
  GVariant* reply = g_dbus_connection_call_sync(
      console.bus, console.unique_name.c_str(), rc::OBJECT_PATH, rc::INTERFACE, method, parameters,
      G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  CallResult result;
  if (reply != nullptr) {
    result.reply.reset(reply);
    return result;
  }
  std::string name;
  if (g_dbus_error_is_remote_error(error)) {
    gchar* remote = g_dbus_error_get_remote_error(error);
    name = remote;
    g_free(remote);
    g_dbus_error_strip_remote_error(error);
  }
  const std::string message = rc::printable(error->message);
  const bool no_reply = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                        name == "org.freedesktop.DBus.Error.NoReply";
  g_error_free(error);
  if (name == rc::ERROR_ACCESS_DENIED) {
    result.status = kNotAllowed;
    result.problem = "not allowed: " + message;
  } else if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
             name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
    result.status = kUnavailable;
    result.problem = "the console is not running (nothing owns " + std::string(rc::BUS_NAME) +
                     " on the system bus)";
  } else {
    result.status = kFailed;
    result.disconnected = no_reply;
    result.problem = "the console did not " + std::string(method) + ": " + message;
  }
  return result;
}

// The system bus, or why not; a bus that takes the connection and never answers is given up
// after a while rather than waited for.
GDBusConnection* connect_system_bus(std::string& problem) {
  GError* error = nullptr;
  std::unique_ptr<gchar, decltype(&g_free)> address(
      g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error), g_free);
  if (!address) {
    problem = rc::printable(error->message);
    g_error_free(error);
    return nullptr;
  }
  struct Connecting {
    GDBusConnection* connection = nullptr;
    std::string problem;
    bool done = false;
  } connecting;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  GSource* timer = g_timeout_source_new(kBusTimeoutMs);
  g_source_set_callback(
      timer,
      [](gpointer data) {
        g_cancellable_cancel(static_cast<GCancellable*>(data));
        return G_SOURCE_REMOVE;
      },
      cancellable, nullptr);
  g_source_attach(timer, context);
  g_dbus_connection_new_for_address(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* state = static_cast<Connecting*>(data);
        GError* failure = nullptr;
        state->connection = g_dbus_connection_new_for_address_finish(result, &failure);
        if (state->connection == nullptr) {
          state->problem =
              g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_CANCELLED)
                  ? "it did not answer within " + std::to_string(kBusTimeoutMs / 1000) + " s"
                  : rc::printable(failure->message);
          g_error_free(failure);
        }
        state->done = true;
      },
      &connecting);
  while (!connecting.done) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  problem = connecting.problem;
  return connecting.connection;
}

// The kiosk user's uid, from the bus policy that lets that user alone own the console's name.
std::optional<uid_t> kiosk_uid(std::string& problem) {
  std::string path;
  if (const char* chosen = std::getenv(rc::BUS_POLICY_VARIABLE); chosen && *chosen) {
    path = chosen;
  } else {
    for (const char* candidate : rc::BUS_POLICY_FILES) {
      if (std::ifstream(candidate).good()) {
        path = candidate;
        break;
      }
    }
  }
  std::ifstream in(path);
  if (path.empty() || !in) {
    problem = "the console's D-Bus policy (" + std::string(rc::BUS_POLICY_FILES[1]) +
              ") cannot be read, so the kiosk user is unknown";
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  const auto user = rc::name_owner_user(text.str(), rc::BUS_NAME);
  if (!user) {
    problem = rc::printable(path) + " names no one user that may own " + rc::BUS_NAME;
    return std::nullopt;
  }
  uid_t uid = 0;
  const auto [end, error] = std::from_chars(user->data(), user->data() + user->size(), uid);
  if (error == std::errc() && end == user->data() + user->size()) return uid;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16 * 1024);
  if (::getpwnam_r(user->c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    problem = "the kiosk user " + rc::printable(*user) + " (from " + rc::printable(path) +
              ") does not exist here";
    return std::nullopt;
  }
  return found->pw_uid;
}

// The connection that holds the console's name, once the bus daemon vouches that it is a
// process of the kiosk user: anything else that got hold of the name is not believed.
std::optional<Console> find_console(GDBusConnection* bus, int& status, std::string& problem) {
  GError* error = nullptr;
  OwnedVariant owner(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", rc::BUS_NAME), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
      kBusTimeoutMs, nullptr, &error));
  if (!owner) {
    std::unique_ptr<gchar, decltype(&g_free)> name(g_dbus_error_get_remote_error(error), g_free);
    const bool none =
        name && std::string_view(name.get()) == "org.freedesktop.DBus.Error.NameHasNoOwner";
    g_dbus_error_strip_remote_error(error);
    status = none ? kUnavailable : kFailed;
    problem = none ? "the console is not running (nothing owns " + std::string(rc::BUS_NAME) +
                         " on the system bus)"
                   : "the system bus did not say who holds " + std::string(rc::BUS_NAME) + ": " +
                         rc::printable(error->message);
    g_error_free(error);
    return std::nullopt;
  }
  const char* unique = nullptr;
  g_variant_get(owner.get(), "(&s)", &unique);
  OwnedVariant user(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixUser", g_variant_new("(s)", unique), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error));
  if (!user) {
    status = kFailed;
    problem = "the system bus did not say whose process holds " + std::string(rc::BUS_NAME) + ": " +
              rc::printable(error->message);
    g_error_free(error);
    return std::nullopt;
  }
  guint32 uid = 0;
  g_variant_get(user.get(), "(u)", &uid);
  const auto kiosk = kiosk_uid(problem);
  if (!kiosk) {
    status = kFailed;
    return std::nullopt;
  }
  if (uid != *kiosk) {
    status = kFailed;
    problem = std::string(rc::BUS_NAME) + " is held by a process of uid " + std::to_string(uid) +
              ", not of the kiosk user (uid " + std::to_string(*kiosk) +
              "): it is not the console, and its reply is not believed";
    return std::nullopt;
  }
  return Console{bus, unique};
}

// The metrics of the console's status, or of its absence; `console` is null when it could
// not be reached (`why`).
int metrics(const Console* console, const std::string& why, const rc::ControlCommand& command) {
  std::string text;
  if (console == nullptr) {
    text = rc::down_metrics(why);
  } else if (auto result = call(*console, "Status", nullptr, "(s)"); !result.reply) {
    if (result.status == kNotAllowed) return say(kNotAllowed, result.problem);
    text = rc::down_metrics(result.problem);
  } else {
    const char* reply = nullptr;
    g_variant_get(result.reply.get(), "(&s)", &reply);
    const auto status = rc::checked_status(reply);
    text = status ? rc::to_metrics(*status)
                  : rc::down_metrics("the console's status cannot be read: " + status.error());
  }
  if (command.file.empty()) {
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : kFailed;
  }
  // Readable by node_exporter, which runs as a user of its own.
  if (auto written = rc::replace_file(command.file, text, 0644); !written) {
    return say(kFailed, written.error());
  }
  return 0;
}

int run(const rc::ControlCommand& command) {
  std::string problem;
  GDBusConnection* connection = connect_system_bus(problem);
  if (connection == nullptr) {
    if (command.verb == rc::Verb::metrics) {
      return metrics(nullptr, "cannot reach the system bus: " + problem, command);
    }
    return say(kUnavailable, "cannot reach the system bus: " + problem);
  }
  int found_status = kFailed;
  const auto console = find_console(connection, found_status, problem);
  if (command.verb == rc::Verb::metrics) {
    return metrics(console ? &*console : nullptr, problem, command);
  }
  if (!console) return say(found_status, problem);
  const Console& bus = *console;
  switch (command.verb) {
    case rc::Verb::status: {
      auto result = call(bus, "Status", nullptr, "(s)");
      if (!result.reply) return say(result.status, result.problem);
      const char* text = nullptr;
      g_variant_get(result.reply.get(), "(&s)", &text);
      const auto status = rc::checked_status(text);
      if (!status) return say(kFailed, "the console's status cannot be read: " + status.error());
      if (command.json) return say(0, rc::json_text(*status));
      std::fputs(rc::to_text(*status).c_str(), stdout);
      return 0;
    }
    case rc::Verb::reload:
    case rc::Verb::home: {
      const bool reload = command.verb == rc::Verb::reload;
      auto result = call(bus, reload ? "Reload" : "Home", nullptr, "()");
      if (!result.reply) return say(result.status, result.problem);
      return say(0, reload ? "reloading the page shown"
                           : "going back to the console page's boot and self-check");
    }
    case rc::Verb::screenshot: {
      auto result = call(bus, "Screenshot", nullptr, "(ay)");
      if (!result.reply) return say(result.status, result.problem);
      OwnedVariant array(g_variant_get_child_value(result.reply.get(), 0));
      gsize size = 0;
      const auto* data =
          static_cast<const char*>(g_variant_get_fixed_array(array.get(), &size, sizeof(guchar)));
      const std::string_view bytes(data != nullptr ? data : "", data != nullptr ? size : 0);
      const auto png = rc::check_png(bytes);
      if (!png) return say(kFailed, "the console's screenshot is " + png.error());
      if (auto written = rc::write_screenshot(command.file, bytes); !written) {
        return say(kFailed, written.error());
      }
      return say(0, rc::printable(command.file) + ": " + std::to_string(png->width) + " x " +
                        std::to_string(png->height) + " PNG");
    }
    case rc::Verb::inspector: {
      auto result = call(bus, "SetInspector", g_variant_new("(b)", command.inspector_on), "(s)");
      if (!result.reply) {
        // The console may close its connection as it starts again before the reply is out.
        if (result.disconnected) {
          return say(0, "the console is starting again; see nimbra-device-console-ctl status");
        }
        return say(result.status, result.problem);
      }
      const char* text = nullptr;
      g_variant_get(result.reply.get(), "(&s)", &text);
      return say(0, rc::printable(std::string_view(text).substr(0, 512)));
    }
    case rc::Verb::metrics:
      break;  // answered above, console or not
    case rc::Verb::screen: {
      if (command.screen == "status") {
        auto result = call(bus, "Status", nullptr, "(s)");
        if (!result.reply) return say(result.status, result.problem);
        const char* text = nullptr;
        g_variant_get(result.reply.get(), "(&s)", &text);
        const auto status = rc::checked_status(text);
        if (!status) return say(kFailed, "the console's status cannot be read: " + status.error());
        const std::string all = rc::to_text(*status);
        const std::size_t at = all.find("\npanel ");
        return say(
            0, at == std::string::npos ? all : all.substr(at + 1, all.find('\n', at + 1) - at - 1));
      }
      auto result = call(bus, "SetScreen", g_variant_new("(b)", command.screen == "on"), "(s)");
      if (!result.reply) return say(result.status, result.problem);
      const char* text = nullptr;
      g_variant_get(result.reply.get(), "(&s)", &text);
      return say(0, rc::printable(std::string_view(text).substr(0, 512)));
    }
  }
  return kFailed;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  const auto command = rc::parse_command(arguments);
  if (!command) {
    std::fprintf(stderr, "%s\n%s", rc::printable(command.error()).c_str(),
                 std::string(rc::USAGE).c_str());
    return kUsage;
  }
  return run(*command);
}
