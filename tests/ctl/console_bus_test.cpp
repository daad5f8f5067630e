// The console's side of the control interface (src/shell/control_bus) on a private system bus,
// with the real tool calling it: the name held by another process first, and the bus itself
// going away and coming back. The console takes the name as soon as it is free, serves again
// on the new bus, and is never ended by the bus's going.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "remote_control/console_status.h"
#include "remote_control/control_names.h"
#include "shell/control_bus.h"
#include "support/child_process.h"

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
          [](const shell::ControlCaller&, const shell::ControlRequest& request,
             shell::ControlAnswer answer) {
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

 private:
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

}  // namespace
}  // namespace nimbra
