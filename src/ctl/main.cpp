// nimbra-device-console-ctl: the station's console steered from afar, by root or a member of
// the admin group, over SSH. It talks to the console on the system bus only; whatever the
// console (or anything else holding its name) replies is checked before it is shown or
// written.
//
// Exit statuses: 0 done, 1 the console could not do it or replied nonsense, 2 wrong arguments,
// 69 no console (or no system bus), 77 not allowed.
#include <gio/gio.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "remote_control/console_status.h"
#include "remote_control/control_command.h"
#include "remote_control/control_names.h"
#include "remote_control/screenshot_file.h"

namespace {

namespace rc = nimbra::remote_control;

constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kUnavailable = 69;  // EX_UNAVAILABLE
constexpr int kNotAllowed = 77;   // EX_NOPERM

// A status walks the web app's folders; a screenshot waits for the next frame.
constexpr int kCallTimeoutMs = 30'000;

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

CallResult call(GDBusConnection* bus, const char* method, GVariant* parameters,
                const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, rc::BUS_NAME, rc::OBJECT_PATH, rc::INTERFACE, method, parameters,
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

int run(const rc::ControlCommand& command) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    const std::string message = rc::printable(error->message);
    g_error_free(error);
    return say(kUnavailable, "cannot reach the system bus: " + message);
  }
  switch (command.verb) {
    case rc::Verb::status: {
      auto result = call(bus, "Status", nullptr, "(s)");
      if (!result.reply) return say(result.status, result.problem);
      const char* text = nullptr;
      g_variant_get(result.reply.get(), "(&s)", &text);
      const auto status = rc::checked_status(text);
      if (!status) return say(kFailed, "the console's status cannot be read: " + status.error());
      if (command.json) return say(0, status->dump());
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
