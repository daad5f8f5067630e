// nimbra-device-console-ctl against a stand-in that owns the console's name on a private bus
// and answers what a broken console, or anything else that got hold of the name, could: the
// wrong types, text that is no status, an image that is no PNG, errors of every kind. The tool
// must say so and fail, write no file, and print nothing that steers the terminal.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>

#include "remote_control/console_status.h"
#include "remote_control/control_names.h"
#include "support/child_process.h"

namespace nimbra {
namespace {

namespace rc = remote_control;
using namespace std::chrono_literals;

// How the stand-in answers a call: the reply message of its own making.
using Answer = std::function<GDBusMessage*(GDBusMessage* call)>;

// Owns the console's name on a bus of its own and answers every call to the console's object
// from a message filter, below any interface checking: whatever `Answer` makes goes out.
class StandIn {
 public:
  StandIn() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ctl-bus-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    std::ofstream(dir_ / "bus.conf")
        << "<busconfig><type>system</type><listen>unix:path=" << (dir_ / "socket").string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow user=\"*\"/><allow own=\"*\"/>"
           "<allow send_destination=\"*\" eavesdrop=\"false\"/>"
           "<allow receive_sender=\"*\"/></policy></busconfig>";
    daemon_ = std::make_unique<testing::ChildProcess>(std::vector<std::string>{
        "dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + (dir_ / "bus.conf").string()});
    if (!testing::poll_until([&] { return std::filesystem::exists(dir_ / "socket"); })) return;
    const std::string address = "unix:path=" + (dir_ / "socket").string();
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_ == nullptr) return;
    g_dbus_connection_add_filter(bus_, on_message, this, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", rc::BUS_NAME, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (owned != nullptr) {
      ready_ = true;
      g_variant_unref(owned);
    }
  }
  ~StandIn() {
    if (bus_ != nullptr) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (daemon_) daemon_->stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  void answer_with(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  testing::ToolResult ctl(std::vector<std::string> args) const {
    args.insert(args.begin(), NIMBRA_CTL_PROGRAM);
    // Standard error too: what the tool says is part of what is checked.
    std::string command;
    for (const auto& arg : args) command += "'" + arg + "' ";
    return testing::run_tool(
        {"sh", "-c", command + "2>&1"},
        {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "socket").string()}}, 60s);
  }

 private:
  // On GDBus's worker thread.
  static GDBusMessage* on_message(GDBusConnection* bus, GDBusMessage* message, gboolean incoming,
                                  gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        g_strcmp0(g_dbus_message_get_path(message), rc::OBJECT_PATH) != 0) {
      return message;
    }
    auto* self = static_cast<StandIn*>(data);
    Answer answer;
    {
      std::lock_guard lock(self->mutex_);
      answer = self->answer_;
    }
    GDBusMessage* reply = answer ? answer(message) : g_dbus_message_new_method_reply(message);
    g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
    g_object_unref(message);
    return nullptr;
  }

  std::filesystem::path dir_;
  std::unique_ptr<testing::ChildProcess> daemon_;
  GDBusConnection* bus_ = nullptr;
  bool ready_ = false;
  std::mutex mutex_;
  Answer answer_;
};

Answer reply(GVariant* value) {
  g_variant_ref_sink(value);
  return [value](GDBusMessage* call) {
    GDBusMessage* message = g_dbus_message_new_method_reply(call);
    g_dbus_message_set_body(message, value);
    return message;
  };
}

Answer fail_with(const char* name, std::string message) {
  return [name, message](GDBusMessage* call) {
    return g_dbus_message_new_method_error_literal(call, name, message.c_str());
  };
}

GVariant* bytes(const std::string& data) {
  return g_variant_new("(@ay)",
                       g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.data(), data.size(), 1));
}

bool steers_terminal(const std::string& text) {
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) return true;
  }
  return false;
}

TEST(CtlAgainstAHostilePeer, EveryBadReplyIsAFailureWithAReason) {
  if (const auto missing = testing::first_missing_tool({"dbus-daemon"})) {
    GTEST_SKIP() << *missing << " is not installed";
  }
  StandIn peer;
  ASSERT_TRUE(peer.ready());
  const std::string escape = "\x1b]0;owned\x07\x1b[2J";
  const std::string png_header = std::string("\x89PNG\r\n\x1a\n", 8) +
                                 std::string("\0\0\0\x0dIHDR", 8) +
                                 std::string("\0\0\0\x10\0\0\0\x10", 8) + std::string(13, '\0');
  const auto shot = peer.dir() / "shot.png";
  const struct {
    const char* what;
    std::vector<std::string> args;
    Answer answer;
    int status;
    const char* says;
  } cases[] = {
      {"a status of the wrong type", {"status"}, reply(g_variant_new("(i)", 7)), 1, "Status"},
      {"no status at all", {"status"}, reply(g_variant_new("()")), 1, "Status"},
      {"a status that is no JSON",
       {"status"},
       reply(g_variant_new("(s)", "<html>")),
       1,
       "not JSON"},
      {"a status without its members",
       {"status", "--json"},
       reply(g_variant_new("(s)", "{\"screen\":\"web-app\"}")),
       1,
       "has no"},
      {"a status with escapes where a type is wrong",
       {"status"},
       reply(g_variant_new("(s)", ("{\"version\":\"" + escape + "\"}").c_str())),
       1,
       "status"},
      {"a screenshot that is HTML",
       {"screenshot", shot.string()},
       reply(bytes("<html>not a picture</html>")),
       1,
       "not a PNG"},
      {"a screenshot of nothing", {"screenshot", shot.string()}, reply(bytes("")), 1, "not a PNG"},
      {"a screenshot as text",
       {"screenshot", shot.string()},
       reply(g_variant_new("(s)", "PNG IHDR")),
       1,
       "Screenshot"},
      {"a refusal with escapes in its message",
       {"reload"},
       fail_with(rc::ERROR_ACCESS_DENIED, "no " + escape),
       77,
       "not allowed"},
      {"a failure of the console",
       {"home"},
       fail_with(rc::ERROR_FAILED, "window gone"),
       1,
       "window gone"},
      {"an error name of its own",
       {"reload"},
       fail_with("org.example.Nonsense", "?"),
       1,
       "did not Reload"},
      {"an inspector reply of the wrong type",
       {"inspector", "on"},
       reply(g_variant_new("(b)", TRUE)),
       1,
       "SetInspector"},
      {"a screen reply of the wrong type",
       {"screen", "off"},
       reply(g_variant_new("(b)", TRUE)),
       1,
       "SetScreen"},
      {"a screen answer that would steer the terminal",
       {"screen", "on"},
       reply(g_variant_new("(s)", "\x1b]0;owned\x07the panel is on")),
       0,
       "?]0;owned?the panel is on"},
      {"a screen status that is no status",
       {"screen", "status"},
       reply(g_variant_new("(s)", "{\"panel\": 1}")),
       1,
       "cannot be read"},
  };
  for (const auto& c : cases) {
    peer.answer_with(c.answer);
    const auto result = peer.ctl(c.args);
    EXPECT_EQ(result.status, c.status) << c.what << ": " << result.out;
    EXPECT_NE(result.out.find(c.says), std::string::npos) << c.what << ": " << result.out;
    EXPECT_FALSE(steers_terminal(result.out)) << c.what << ": " << result.out;
    EXPECT_FALSE(std::filesystem::exists(shot)) << c.what;
  }
  // The same peer with a real answer: the tool takes it.
  peer.answer_with(reply(bytes(png_header)));
  const auto written = peer.ctl({"screenshot", shot.string()});
  EXPECT_EQ(written.status, 0) << written.out;
  EXPECT_EQ(written.out, shot.string() + ": 16 x 16 PNG\n");
}

TEST(CtlAgainstAHostilePeer, NoConsoleAndNoBusAreSaidAsSuch) {
  const auto nobody_there =
      testing::run_tool({"sh", "-c", std::string(NIMBRA_CTL_PROGRAM) + " status 2>&1"},
                        {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/nimbra/socket"}});
  EXPECT_EQ(nobody_there.status, 69) << nobody_there.out;
  EXPECT_NE(nobody_there.out.find("cannot reach the system bus"), std::string::npos)
      << nobody_there.out;
  const auto wrong = testing::run_tool(
      {"sh", "-c", std::string(NIMBRA_CTL_PROGRAM) + " inspector 0.0.0.0:9222 2>&1"});
  EXPECT_EQ(wrong.status, 2) << wrong.out;
  EXPECT_NE(wrong.out.find("usage:"), std::string::npos) << wrong.out;
}

}  // namespace
}  // namespace nimbra
