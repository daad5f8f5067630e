// nimbra-device-console-ctl against a stand-in that owns the console's name on a private bus
// and answers what a broken console, or anything else that got hold of the name, could: the
// wrong types, text that is no status, an image that is no PNG, errors of every kind. The tool
// must say so and fail, write no file, and print nothing that steers the terminal.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
  // The bus policy the tool reads the kiosk user from: by default the stand-in's own user, as
  // if it were the console.
  void kiosk_user(const std::string& user) {
    std::ofstream(dir_ / "policy.conf")
        << "<busconfig><!-- <policy user=\"root\"><allow own=\"" << rc::BUS_NAME
        << "\"/></policy> --><policy user=\"" << user << "\"><allow own=\"" << rc::BUS_NAME
        << "\"/></policy></busconfig>";
  }
  testing::ToolResult ctl(std::vector<std::string> args) {
    if (!std::filesystem::exists(dir_ / "policy.conf")) kiosk_user(std::to_string(::geteuid()));
    args.insert(args.begin(), NIMBRA_CTL_PROGRAM);
    // Standard error too: what the tool says is part of what is checked.
    std::string command;
    for (const auto& arg : args) command += "'" + arg + "' ";
    return testing::run_tool(
        {"sh", "-c", command + "2>&1"},
        {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "socket").string()},
         {"NIMBRA_DEVICE_CONSOLE_BUS_POLICY", (dir_ / "policy.conf").string()}},
        60s);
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

// C0 controls but the newline, DEL, C1 controls (U+0080-U+009F), and bytes that are no UTF-8
// (a terminal that is not in UTF-8 takes a lone 0x9b for CSI).
bool steers_terminal(const std::string& text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\n') || byte == 0x7f) return true;
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      return true;
    }
  }
  return false;
}

// A status as a console sends it, with `text` in every field a peer fills.
std::string status_with(const std::string& text) {
  rc::ConsoleStatus status;
  status.version = text;
  status.page = text;
  status.checks = {{text, text, text}};
  return rc::to_json(status).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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
      {"C1 controls in a status",
       {"status"},
       reply(g_variant_new("(s)", status_with("a\xc2\x9b"
                                              "2J\xc2\x9d"
                                              "0;x\xc2\x9c")
                                      .c_str())),
       0,
       "a?2J?0;x?"},
      {"C1 controls in a status as JSON",
       {"status", "--json"},
       reply(g_variant_new("(s)", status_with("a\xc2\x9b"
                                              "2J")
                                      .c_str())),
       0,
       "a\\u009b2J"},
      {"C1 controls in an inspector answer",
       {"inspector", "off"},
       reply(g_variant_new("(s)",
                           "off\xc2\x9b"
                           "2J")),
       0,
       "off?2J"},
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

// What node_exporter would get: metrics that promtool takes, whatever the peer said. A reply
// that is no status is a console that did not answer (up 0, exit 0, the timer's run
// succeeds); a status whose texts would break the format comes out escaped; a refusal is the
// caller's mistake and gives no metrics.
TEST(CtlAgainstAHostilePeer, MetricsAlwaysParseAndSayWhatIsKnown) {
  if (const auto missing = testing::first_missing_tool({"dbus-daemon", "promtool"})) {
    GTEST_SKIP() << *missing << " is not installed";
  }
  StandIn peer;
  ASSERT_TRUE(peer.ready());
  const std::string break_out = "x\"} 1\nnimbra_device_console_up{a=\"\\\x1b[2J检";
  rc::ConsoleStatus hostile;
  hostile.version = break_out;
  hostile.rendering = std::string(5000, 'r');
  hostile.screen = rc::Screen::web_app;
  hostile.checks = {{break_out, "pass", ""}, {break_out, "fail", ""}, {"\n", "fail", ""}};
  hostile.web_app_origin = "https://\"evil\".example\n";
  const std::string hostile_status = rc::to_json(hostile).dump();
  const auto file = peer.dir() / "nimbra-device-console.prom";
  const struct {
    const char* what;
    Answer answer;
    int status;
    const char* says;
  } cases[] = {
      {"no JSON", reply(g_variant_new("(s)", "<html>")), 0, "\nnimbra_device_console_up 0\n"},
      {"the wrong type", reply(g_variant_new("(i)", 7)), 0, "\nnimbra_device_console_up 0\n"},
      {"an error", fail_with(rc::ERROR_FAILED, "gone\n# TYPE x counter"), 0,
       "\nnimbra_device_console_up 0\n"},
      {"texts that would break the format", reply(g_variant_new("(s)", hostile_status.c_str())), 0,
       "\nnimbra_device_console_up 1\n"},
      {"a refusal", fail_with(rc::ERROR_ACCESS_DENIED, "no"), 77, "not allowed"},
  };
  for (const auto& c : cases) {
    peer.answer_with(c.answer);
    std::filesystem::remove(file);
    const auto printed = peer.ctl({"metrics"});
    EXPECT_EQ(printed.status, c.status) << c.what << ": " << printed.out;
    EXPECT_NE(printed.out.find(c.says), std::string::npos) << c.what << ": " << printed.out;
    EXPECT_FALSE(steers_terminal(printed.out)) << c.what << ": " << printed.out;
    const auto written = peer.ctl({"metrics", file.string()});
    EXPECT_EQ(written.status, c.status) << c.what << ": " << written.out;
    if (c.status != 0) {
      EXPECT_FALSE(std::filesystem::exists(file)) << c.what;
      continue;
    }
    const auto checked =
        testing::run_tool({"sh", "-c", "promtool check metrics < '" + file.string() + "' 2>&1"});
    EXPECT_EQ(checked.status, 0) << c.what << ": " << checked.out << "\n" << printed.out;
    EXPECT_EQ(checked.out, "") << c.what;  // not even a lint
  }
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

// The tool believes only a process of the kiosk user, as the bus daemon vouches for it: the
// user the console's bus policy lets own the name. Anything else holding the name is named as
// such, and nothing of its reply is shown or written.
TEST(CtlAgainstAHostilePeer, ANameHeldByAnotherUserIsNotBelieved) {
  if (const auto missing = testing::first_missing_tool({"dbus-daemon"})) {
    GTEST_SKIP() << *missing << " is not installed";
  }
  StandIn peer;
  ASSERT_TRUE(peer.ready());
  const auto shot = peer.dir() / "shot.png";
  peer.answer_with(reply(g_variant_new("(s)", status_with("stand-in").c_str())));
  ASSERT_EQ(peer.ctl({"status"}).status, 0) << "the stand-in as the kiosk user is the console";
  const struct {
    const char* what;
    std::string policy_user;  // empty: no policy file at all
    const char* says;
  } cases[] = {
      {"a kiosk user of another uid", "65534", "not of the kiosk user (uid 65534)"},
      {"a kiosk user by a name of another uid", "nobody", "not of the kiosk user"},
      {"a kiosk user that does not exist", "no-such-kiosk-user", "does not exist"},
      {"a policy that names no owner", "", "names no one user"},
  };
  for (const auto& c : cases) {
    if (c.policy_user.empty()) {
      std::ofstream(peer.dir() / "policy.conf") << "<busconfig></busconfig>";
    } else {
      peer.kiosk_user(c.policy_user);
    }
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"status"}, {"status", "--json"}, {"screenshot", shot.string()}, {"reload"}}) {
      const auto result = peer.ctl(args);
      EXPECT_EQ(result.status, 1) << c.what << ": " << result.out;
      EXPECT_NE(result.out.find(c.says), std::string::npos) << c.what << ": " << result.out;
      EXPECT_EQ(result.out.find("stand-in"), std::string::npos) << c.what << ": " << result.out;
      EXPECT_FALSE(std::filesystem::exists(shot)) << c.what;
    }
  }
}

// A bus socket that takes the connection and never says a word: the tool gives up and says so.
TEST(CtlAgainstAHostilePeer, ABusThatNeverAnswersIsNoBus) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("ctl-silent-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "socket").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 8), 0);  // never accepted: the kernel completes the connection alone
  const auto silent =
      testing::run_tool({"sh", "-c", std::string(NIMBRA_CTL_PROGRAM) + " status 2>&1"},
                        {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + path}}, 60s);
  ::close(fd);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(silent.status, 69) << silent.out;
  EXPECT_NE(silent.out.find("cannot reach the system bus: it did not answer"), std::string::npos)
      << silent.out;
}

}  // namespace
}  // namespace nimbra
