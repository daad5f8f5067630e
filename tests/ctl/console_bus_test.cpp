// The console's side of the control interface (src/shell/control_bus) on a private system bus,
// with the real tool calling it: the name held by another process first, and the bus itself
// going away and coming back. The console takes the name as soon as it is free, serves again
// on the new bus, and is never ended by the bus's going. Hostile calls, from a D-Bus library
// and written by hand, are refused before they reach the console's handler.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "remote_control/console_status.h"
#include "remote_control/control_names.h"
#include "shell/control_bus.h"
#include "support/child_process.h"
#include "support/hang_bound.h"

namespace nimbra {
namespace {

namespace rc = remote_control;
using namespace std::chrono_literals;

class PrivateBus {
 public:
  PrivateBus() {
    std::string pattern = (std::filesystem::temp_directory_path() / "console-bus-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    std::ofstream(dir_ / "bus.conf")
        << "<busconfig><type>system</type><listen>unix:path=" << socket().string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow user=\"*\"/><allow own=\"*\"/>"
           "<allow send_destination=\"*\" eavesdrop=\"false\"/>"
           "<allow receive_sender=\"*\"/></policy></busconfig>";
    std::ofstream(dir_ / "policy.conf")
        << "<busconfig><policy user=\"" << ::geteuid() << "\"><allow own=\"" << rc::BUS_NAME
        << "\"/></policy></busconfig>";
    start();
  }
  ~PrivateBus() {
    stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool start() {
    std::filesystem::remove(socket());
    daemon_ = std::make_unique<testing::ChildProcess>(std::vector<std::string>{
        "dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + (dir_ / "bus.conf").string()});
    return ready_ = testing::poll_until([&] { return std::filesystem::exists(socket()); });
  }
  void stop() {
    if (daemon_) daemon_->stop();
    daemon_.reset();
  }
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::filesystem::path socket() const { return dir_ / "socket"; }
  [[nodiscard]] std::string address() const { return "unix:path=" + socket().string(); }
  testing::ToolResult ctl(const std::vector<std::string>& args) const {
    std::string command = NIMBRA_CTL_PROGRAM;
    for (const auto& arg : args) command += " '" + arg + "'";
    return testing::run_tool(
        {"sh", "-c", command + " 2>&1"},
        {{"DBUS_SYSTEM_BUS_ADDRESS", address()},
         {"NIMBRA_DEVICE_CONSOLE_BUS_POLICY", (dir_ / "policy.conf").string()}},
        60s);
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<testing::ChildProcess> daemon_;
  bool ready_ = false;
};

// The console's main loop, on a thread of its own so that the test may wait for the tool.
class ConsoleLoop {
 public:
  ConsoleLoop() {
    thread_ = std::thread([this] {
      GMainContext* context = g_main_context_default();
      g_main_context_acquire(context);
      shell::serve_control_bus(
          [this](const shell::ControlCaller&, const shell::ControlRequest& request,
                 shell::ControlAnswer answer) {
            ++handled_;
            if (request.method == shell::ControlMethod::set_inspector ||
                request.method == shell::ControlMethod::set_screen) {
              answer(shell::ControlText{request.on ? "on" : "off"});
              return;
            }
            if (request.method != shell::ControlMethod::status) {
              answer(shell::ControlDone{});
              return;
            }
            rc::ConsoleStatus status;
            status.version = "9.9.9";
            answer(shell::ControlText{rc::json_text(rc::to_json(status))});
          },
          [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            journal_ += line + "\n";
          });
      while (!stop_) g_main_context_iteration(context, TRUE);
      g_main_context_release(context);
    });
  }
  ~ConsoleLoop() {
    stop_ = true;
    g_main_context_wakeup(g_main_context_default());
    thread_.join();
  }
  std::string journal() {
    std::lock_guard lock(mutex_);
    return journal_;
  }
  // How many calls got past the bus glue to the console's handler.
  [[nodiscard]] int handled() const { return handled_; }

 private:
  std::atomic<int> handled_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string journal_;
  std::thread thread_;
};

bool console_answers(const PrivateBus& bus) {
  const auto result = bus.ctl({"status"});
  return result.status == 0 && result.out.find("9.9.9") != std::string::npos;
}

TEST(ConsoleBus, TakesTheNameOnceFreeAndServesAgainAfterTheBusCameBack) {
  if (const auto missing = testing::first_missing_tool({"dbus-daemon"})) {
    GTEST_SKIP() << *missing << " is not installed";
  }
  PrivateBus bus;
  ASSERT_TRUE(bus.ready());
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);

  // Another process of the kiosk user got hold of the name while the console was away.
  GDBusConnection* squatter = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(squatter, nullptr);
  g_dbus_connection_set_exit_on_close(squatter, FALSE);
  GVariant* owned = g_dbus_connection_call_sync(
      squatter, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", rc::BUS_NAME, 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(owned, nullptr);
  g_variant_unref(owned);

  ConsoleLoop console;
  EXPECT_TRUE(testing::poll_until([&] {
    return console.journal().find("control interface not available yet") != std::string::npos;
  })) << console.journal();
  EXPECT_FALSE(console_answers(bus));
  // The squatter goes: the bus hands the name to the console waiting in its queue.
  g_dbus_connection_close_sync(squatter, nullptr, nullptr);
  g_object_unref(squatter);
  EXPECT_TRUE(testing::poll_until([&] { return console_answers(bus); }, 20s))
      << bus.ctl({"status"}).out << console.journal();

  // The bus goes away (dbus restarted) and comes back: the console is still there and serves
  // on the new one.
  bus.stop();
  ASSERT_TRUE(bus.start());
  EXPECT_TRUE(testing::poll_until([&] { return console_answers(bus); }, 30s))
      << bus.ctl({"status"}).out << console.journal();
}

GDBusConnection* connect_to(const PrivateBus& bus) {
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (connection != nullptr) g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

// The D-Bus error a call got ("" when it was answered) and the reply's type.
struct BusAnswer {
  std::string error;
  std::string type;
};

BusAnswer call_console(GDBusConnection* connection, const char* path, const char* iface,
                       const char* method, GVariant* params) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, rc::BUS_NAME, path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(testing::hang_bound(10s).count()), nullptr, &error);
  if (reply != nullptr) {
    BusAnswer answer{"", g_variant_get_type_string(reply)};
    g_variant_unref(reply);
    return answer;
  }
  gchar* remote = g_dbus_error_get_remote_error(error);
  BusAnswer answer{remote != nullptr ? remote : std::string("no D-Bus error: ") + error->message,
                   ""};
  g_free(remote);
  g_error_free(error);
  return answer;
}

// The console's answer to Status, in the time any call gets: the console kept answering.
bool still_answers(GDBusConnection* connection) {
  const auto answer = call_console(connection, rc::OBJECT_PATH, rc::INTERFACE, "Status", nullptr);
  return answer.error.empty() && answer.type == "(s)";
}

GVariant* bytes_of_size(std::size_t size) {
  auto* owned = new std::string(size, '\x9b');
  return g_variant_new_from_data(
      G_VARIANT_TYPE("ay"), owned->data(), owned->size(), TRUE,
      [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
}

GVariant* many_strings(std::size_t count) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (std::size_t i = 0; i < count; ++i) g_variant_builder_add(&builder, "s", "诊所\x1b[2J");
  return g_variant_builder_end(&builder);
}

GVariant* one_argument(GVariant* argument) {
  return g_variant_new_tuple(&argument, 1);
}

std::string hex_of(std::string_view bytes) {
  std::string hex;
  for (const unsigned char c : bytes) {
    constexpr const char* kDigits = "0123456789abcdef";
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// What comes from `fd` until it ends (true) or `limit` passes (false).
bool read_to_end(int fd, std::string& got, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return true;  // ended, or reset by the bus
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

// Sends SetScreen with `text` (at most 11 bytes, padded with 'x') as its string, on a
// connection that speaks the bus's protocol by hand: no D-Bus library writes such a message.
// True when the bus ends that connection.
bool sender_is_cut_off(const PrivateBus& bus, std::string_view text) {
  const std::string placeholder = "PLACEHOLDER";
  std::string wire;
  for (const bool hostile : {false, true}) {
    GDBusMessage* message =
        hostile ? g_dbus_message_new_method_call(rc::BUS_NAME, rc::OBJECT_PATH, rc::INTERFACE,
                                                 "SetScreen")
                : g_dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "Hello");
    if (hostile) g_dbus_message_set_body(message, g_variant_new("(s)", placeholder.c_str()));
    g_dbus_message_set_serial(message, hostile ? 2 : 1);
    gsize size = 0;
    guchar* blob = g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
    g_object_unref(message);
    if (blob == nullptr) return false;
    std::string bytes(reinterpret_cast<const char*>(blob), size);
    g_free(blob);
    if (hostile) {
      const auto at = bytes.find(placeholder);
      if (at == std::string::npos || text.size() > placeholder.size()) return false;
      std::string padded(text);
      padded.resize(placeholder.size(), 'x');
      bytes.replace(at, placeholder.size(), padded);
    }
    wire += bytes;
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", bus.socket().c_str());
  std::string got;
  bool cut_off = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send_all(fd, std::string(1, '\0') + "AUTH EXTERNAL " + hex_of(std::to_string(::geteuid())) +
                       "\r\n")) {
    // The bus's "OK <guid>" line, then the messages.
    pollfd ready{fd, POLLIN, 0};
    char line[256];
    const ssize_t n = ::poll(&ready, 1, static_cast<int>(testing::hang_bound(10s).count())) > 0
                          ? ::read(fd, line, sizeof line)
                          : -1;
    if (n > 3 && std::string_view(line, 3) == "OK " && send_all(fd, "BEGIN\r\n" + wire)) {
      cut_off = read_to_end(fd, got, testing::hang_bound(10s));
    }
  }
  ::close(fd);
  return cut_off;
}

// Calls a well-behaved client sends but the console must refuse: each gets a D-Bus error
// from the console's side of the bus, none reaches the console's handler, and the console
// answers the next call as ever.
TEST(ConsoleBus, HostileCallsGetADBusErrorAndTheConsoleKeepsAnswering) {
  if (const auto missing = testing::first_missing_tool({"dbus-daemon"})) {
    GTEST_SKIP() << *missing << " is not installed";
  }
  PrivateBus bus;
  ASSERT_TRUE(bus.ready());
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  ConsoleLoop console;
  GDBusConnection* caller = connect_to(bus);
  ASSERT_NE(caller, nullptr);
  ASSERT_TRUE(testing::poll_until([&] { return still_answers(caller); }, 20s)) << console.journal();

  constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
  constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
  const std::string overlong = [] {
    std::string text;
    while (text.size() < (1U << 20)) text += "诊所\u009b\u200e";
    return text;
  }();
  const struct {
    const char* name;
    const char* path;
    const char* iface;
    const char* method;
    std::function<GVariant*()> params;
    const char* error;
  } cases[] = {
      {"an unknown method", rc::OBJECT_PATH, rc::INTERFACE, "Reboot", [] { return nullptr; },
       kUnknownMethod},
      {"a method differing in case", rc::OBJECT_PATH, rc::INTERFACE, "status",
       [] { return nullptr; }, kUnknownMethod},
      {"an unknown interface", rc::OBJECT_PATH, "com.local.NimbraDeviceConsole.Control2", "Status",
       [] { return nullptr; }, kUnknownMethod},
      {"an unknown object", "/com/local/NimbraDeviceConsole/Other", rc::INTERFACE, "Status",
       [] { return nullptr; }, kUnknownMethod},
      {"the switch as a string", rc::OBJECT_PATH, rc::INTERFACE, "SetInspector",
       [] { return g_variant_new("(s)", "true"); }, kInvalidArgs},
      {"the switch as a number", rc::OBJECT_PATH, rc::INTERFACE, "SetScreen",
       [] { return g_variant_new("(i)", 1); }, kInvalidArgs},
      {"the switch in a variant", rc::OBJECT_PATH, rc::INTERFACE, "SetScreen",
       [] { return g_variant_new("(v)", g_variant_new_boolean(TRUE)); }, kInvalidArgs},
      {"the switch missing", rc::OBJECT_PATH, rc::INTERFACE, "SetInspector", [] { return nullptr; },
       kInvalidArgs},
      {"a second switch", rc::OBJECT_PATH, rc::INTERFACE, "SetInspector",
       [] { return g_variant_new("(bb)", TRUE, TRUE); }, kInvalidArgs},
      {"an argument where none is taken", rc::OBJECT_PATH, rc::INTERFACE, "Reload",
       [] { return g_variant_new("(b)", TRUE); }, kInvalidArgs},
      {"a megabyte of text with C1 controls", rc::OBJECT_PATH, rc::INTERFACE, "Status",
       [&] { return g_variant_new("(s)", overlong.c_str()); }, kInvalidArgs},
      {"control characters", rc::OBJECT_PATH, rc::INTERFACE, "Home",
       [] { return g_variant_new("(s)", "\x01\x1b]0;x\x07\x7f\r\n"); }, kInvalidArgs},
      {"16 MiB of bytes", rc::OBJECT_PATH, rc::INTERFACE, "Screenshot",
       [] { return one_argument(bytes_of_size(16U << 20)); }, kInvalidArgs},
      {"100000 strings", rc::OBJECT_PATH, rc::INTERFACE, "SetScreen",
       [] { return one_argument(many_strings(100000)); }, kInvalidArgs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int handled = console.handled();
    const auto answer = call_console(caller, c.path, c.iface, c.method, c.params());
    EXPECT_EQ(answer.error, c.error);
    EXPECT_EQ(console.handled(), handled) << "reached the console's handler";
    EXPECT_TRUE(still_answers(caller));
  }

  // Text that is not UTF-8, or holds NUL, is no D-Bus message at all: the bus ends the
  // connection of whoever sends it, and the console never sees it.
  for (const std::string_view text : {std::string_view("on\xe8\xaf"), std::string_view("o\0n", 3),
                                      std::string_view("\xc0\x80")}) {
    SCOPED_TRACE(::testing::Message() << "bytes " << hex_of(text));
    const int handled = console.handled();
    EXPECT_TRUE(sender_is_cut_off(bus, text));
    EXPECT_EQ(console.handled(), handled);
    EXPECT_TRUE(still_answers(caller));
  }

  // The console's own well-formed calls still work as before.
  const auto screen =
      call_console(caller, rc::OBJECT_PATH, rc::INTERFACE, "SetScreen", g_variant_new("(b)", TRUE));
  EXPECT_EQ(screen.error, "");
  EXPECT_EQ(screen.type, "(s)");
  g_dbus_connection_close_sync(caller, nullptr, nullptr);
  g_object_unref(caller);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace nimbra
