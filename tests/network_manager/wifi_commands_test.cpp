// The Wi-Fi commands as the console page calls them, against NetworkManager on a private
// system bus (python3-dbusmock with our station template): every outcome a join can have, the
// list, forgetting, switching Wi-Fi on, and a NetworkManager or bus that goes away mid-join.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/command_dispatcher.h"
#include "network_manager/network_manager_wifi.h"
#include "support/hang_bound.h"
#include "support/station_bus.h"
#include "wifi/join_request.h"

namespace nimbra::network_manager {
namespace {

using namespace std::chrono_literals;
using testing::hang_bound;
using testing::StationBus;

// What one command replied. The test and the RecordingReply share it, so it can still be read
// after the control has destroyed the reply object, and it can be polled while the command is
// under way.
struct Answer {
  // Counts resolve and reject together, so a second answer of either kind shows up as 2 even where
  // it overwrites the first one's text.
  int count = 0;
  // Set by resolve to the raw JSON text, which wait() parses. Both this and the error stay empty
  // until the command answers.
  std::optional<std::string> result;
  std::optional<std::string> error;
};

// Stands in for the page's side of a call. It only writes into the shared Answer and parses
// nothing, so a test can tell a refusal (error set) from an outcome (result set).
class RecordingReply : public shell::CommandReply {
 public:
  explicit RecordingReply(std::shared_ptr<Answer> answer) : answer_(std::move(answer)) {}
  void resolve(std::string json) override {
    ++answer_->count;
    answer_->result = std::move(json);
  }
  void reject(std::string message) override {
    ++answer_->count;
    answer_->error = std::move(message);
  }

 private:
  std::shared_ptr<Answer> answer_;
};

// The join limit the tests give the control: a network that never answers is found out in
// this time instead of a minute.
constexpr auto kJoinLimit = 2500ms;

class WifiCommands : public ::testing::Test {
 protected:
  // Brings up the private bus first and points the environment at it before the control exists, so
  // that the control finds this bus and not the machine's own. A test without a bus of the
  // fixture's skips this and builds the control itself. The call limit can be shortened for cases
  // in which calls are never answered.
  void start(bool with_network_manager = true,
             std::chrono::milliseconds call_limit = wifi::CALL_TIME_LIMIT) {
    bus_ = std::make_unique<StationBus>(with_network_manager);
    ASSERT_TRUE(bus_->ready()) << bus_->problem();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
    Limits limits;
    // The control gets the same hang_bound(kJoinLimit) that NetworkManagerOrTheBusGoingAwayMidJoin
    // later measures against. Change one without the other and "sooner than the time limit" no
    // longer means anything.
    limits.join = hang_bound(kJoinLimit);
    limits.call = hang_bound(call_limit);
    control_ = make_network_manager_wifi(limits);
    // Only the Wi-Fi control is real here; the two null arguments and the empty touchscreen scan
    // fill the other places, so these tests must send nothing but Wi-Fi commands.
    dispatcher_ = std::make_unique<lib::CommandDispatcher>(nullptr, runtime::TouchscreenScan{},
                                                           nullptr, control_);
  }

  // Tests that loop over cases also call this by hand at the end of a round, and gtest then runs
  // it once more. That is harmless: the pointers are already null, the context has nothing left to
  // do and the variable is already unset.
  void TearDown() override {
    // Whatever the control still has on the main context runs out before the next case.
    dispatcher_.reset();
    // The dispatcher shares ownership of the control, so the control goes away only once both have
    // let go of it. Both do so before the bus is stopped, so the control does not see its bus
    // vanish during an ordinary clean-up.
    control_.reset();
    bus_.reset();
    // With FALSE the iteration does not block and returns false once nothing was ready to
    // dispatch, so the loop ends as soon as the context is idle.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  // Sends the call and turns the main context, as the UI thread does, until its one answer.
  std::shared_ptr<Answer> send(const std::string& command, const std::string& args) {
    // Nothing here turns the main context; that is left to wait() and turn_until(). A test can
    // therefore put several calls in flight at once and collect their answers in any order.
    auto answer = std::make_shared<Answer>();
    std::unique_ptr<shell::CommandReply> reply = std::make_unique<RecordingReply>(answer);
    // The dispatcher gets the reply by reference to its unique_ptr, so it can take the reply over
    // for a later answer. It has to return true for a command it handles.
    EXPECT_TRUE((*dispatcher_)(command, args, reply)) << command;
    // An answer from inside the call would mean the command was refused before any work began.
    // HostileArgumentsAreRefusedWithoutTheBus checks that opposite case and therefore does not use
    // send().
    EXPECT_EQ(answer->count, 0) << command << " answered before the call returned";
    return answer;
  }

  // Turns the main context until the condition holds or the limit has passed. The condition is
  // looked at first, so one that already holds returns true at once, whatever the limit. The limit
  // is checked between iterations, so a single long callback can overrun it.
  static bool turn_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Sleeps only when nothing was ready, so pending work is dispatched without delay and an
      // idle wait does not burn a processor core.
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Waits for the answer to a call made with send() and parses it. No answer, or a rejection, is
  // recorded as a test failure and gives null JSON, so a test that expects a refusal has to read
  // the Answer itself.
  nlohmann::json wait(const std::shared_ptr<Answer>& answer,
                      std::chrono::milliseconds limit = 10s) {
    if (!turn_until([&] { return answer->count > 0; }, hang_bound(limit))) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    // Exactly one answer, also after the control has had time to send another.
    turn_until([] { return false; }, 50ms);
    // Checked after the extra 50 ms of turning: a control that answered once on success and again
    // from a leftover timer would show 2 here.
    EXPECT_EQ(answer->count, 1);
    if (answer->error) {
      ADD_FAILURE() << "rejected: " << *answer->error;
      return {};
    }
    return nlohmann::json::parse(*answer->result);
  }

  // One command from start to end, for tests that have nothing to do while it runs. Because it
  // goes through wait(), a command that rejects instead of resolving fails the test.
  nlohmann::json call(const std::string& command, const std::string& args = "{}") {
    return wait(send(command, args));
  }

  // Builds the arguments as the page would. The SSID and the password must be valid UTF-8, since
  // dump() throws on anything else; names cut in the middle of a character are sent as ssidHex
  // instead.
  static std::string join_args(const std::string& ssid, const std::string& security,
                               const std::string& password = "", bool hidden = false) {
    nlohmann::json args{{"ssid", ssid}, {"security", security}, {"hidden", hidden}};
    // An empty password leaves the key out altogether. That is how a test asks to join with
    // whatever NetworkManager has saved.
    if (!password.empty()) args["password"] = password;
    return args.dump();
  }

  std::unique_ptr<StationBus> bus_;
  // Shared with the dispatcher. Tests that need other limits or another bus replace this and the
  // dispatcher together, or the dispatcher would go on using the old control.
  std::shared_ptr<wifi::WifiControl> control_;
  std::unique_ptr<lib::CommandDispatcher> dispatcher_;
};

// The air of the join cases: every kind of network the screen meets.
void station_air(StationBus& bus) {
  // The text after the password picks how the simulated join goes: "portal" ends at a login page,
  // "silent" never finishes and "dhcp" gets no address. The final true makes a network hidden. The
  // numbers are signal strengths, by which the list is sorted.
  bus.add_wifi_device();
  bus.add_network("诊所", 82, "wpa-psk", "correct horse");
  bus.add_network("Guest", 64, "open", "");
  bus.add_network("Lobby", 55, "wpa-psk", "welcome123", "portal");
  bus.add_network("Staff", 71, "enterprise", "");
  bus.add_network("Basement", 20, "wpa-psk", "basement1", "silent");
  bus.add_network("Annex", 40, "wpa-psk", "annex1234", "dhcp");
  bus.add_network("Lab-5G", 90, "wpa-psk", "hidden123", "join", true);
  bus.add_network("Lab-WPA3", 60, "sae", "长密码");
}

// Runs the joins one after another on a single bus, so each case starts from what the earlier ones
// left behind, saved connections included.
TEST_F(WifiCommands, EveryOutcomeOfAJoin) {
  start();
  station_air(*bus_);
  struct Case {
    const char* name;
    std::string args;
    const char* outcome;
    bool saved_after;  // whether NetworkManager keeps a connection for it
  };
  // The order matters. "Annex" fails twice before the last case joins it without a password, and
  // that case expects "wrong_password" only because neither failure left a saved connection with a
  // key in it.
  const Case cases[] = {
      {"secured, right password", join_args("诊所", "wpa-psk", "correct horse"), "connected", true},
      {"wrong password", join_args("Lab-WPA3", "sae", "not-it"), "wrong_password", false},
      {"open network at once", join_args("Guest", "open"), "connected", true},
      {"login page", join_args("Lobby", "wpa-psk", "welcome123"), "portal", true},
      {"802.1X", join_args("Staff", "enterprise"), "needs_technician", false},
      {"password too short for WPA", join_args("Annex", "wpa-psk", "short"), "password_invalid",
       false},
      {"no address from DHCP", join_args("Annex", "wpa-psk", "annex1234"), "no_address", false},
      {"out of range", join_args("Far away", "wpa-psk", "whatever1"), "out_of_range", false},
      {"hidden, asked for by name", join_args("Lab-5G", "wpa-psk", "hidden123", true), "connected",
       true},
      {"never answers", join_args("Basement", "wpa-psk", "basement1"), "timed_out", false},
      {"secured, no password and nothing saved", join_args("Annex", "wpa-psk"), "wrong_password",
       false},
  };
  for (const auto& c : cases) {
    const auto reply = call("join_wifi_network", c.args);
    EXPECT_EQ(reply.value("outcome", ""), c.outcome) << c.name;
    const auto args = nlohmann::json::parse(c.args);
    // Searches the whole reply, not one field. The passwords in this table are plain ASCII without
    // quotes or backslashes, so JSON escaping could not hide one that came back.
    if (args.contains("password")) {
      EXPECT_EQ(reply.dump().find(args["password"].get<std::string>()), std::string::npos)
          << c.name << ": the password went back to the page";
    }
    const auto ssid = nlohmann::json::parse(c.args)["ssid"].get<std::string>();
    const auto saved = bus_->saved_connections();
    // Counts the name exactly: a good join must leave one connection, so a duplicate (2) fails
    // just as a missing one (0) does.
    EXPECT_EQ(std::count(saved.begin(), saved.end(), ssid), c.saved_after ? 1 : 0)
        << c.name << ": a failed join leaves nothing to retry at boot, a good one is kept";
  }
}

TEST_F(WifiCommands, ListsOneRowPerNameAndForgets) {
  start();
  bus_->add_wifi_device();
  bus_->add_network("诊所", 82, "wpa-psk", "correct horse");
  bus_->add_network("Guest", 64, "open", "");
  bus_->add_network("Staff", 71, "enterprise", "");
  bus_->add_network("Lab-5G", 90, "wpa-psk", "hidden123", "join", true);
  // A second access point of the same network, weaker.
  bus_->add_network("诊所", 30, "wpa-psk", "correct horse");

  auto list = call("list_wifi_networks");
  EXPECT_EQ(list["state"], "ready");
  std::vector<std::string> names;
  for (const auto& row : list["networks"]) names.push_back(row["ssid"]);
  // Strongest first: 82, 71, 64. The second access point of "诊所" at 30 is folded into the row of
  // the first; had it set the strength, the name would have come last. "Lab-5G" is the strongest
  // of all at 90, but it is hidden and gets no row.
  EXPECT_EQ(names, (std::vector<std::string>{"诊所", "Staff", "Guest"}));
  EXPECT_EQ(list["networks"][1]["security"], "enterprise");
  EXPECT_EQ(list["networks"][0]["bars"], 4);

  EXPECT_EQ(call("join_wifi_network", join_args("Guest", "open"))["outcome"], "connected");
  list = call("list_wifi_networks");
  // The one in use comes first and stays there.
  EXPECT_EQ(list["networks"][0]["ssid"], "Guest");
  // "Guest" at 64 now stands before 82 and 71, so being in use outranks signal strength in the
  // sort.
  EXPECT_EQ(list["networks"][0]["inUse"], true);
  EXPECT_EQ(list["networks"][0]["saved"], true);

  // The hex digits are the bytes of "Guest" (47 75 65 73 74), the form the page can use for names
  // that are not valid text.
  const auto forgot = call("forget_wifi_network", R"({"ssidHex":"4775657374"})");
  EXPECT_EQ(forgot["forgotten"], 1);
  EXPECT_TRUE(bus_->saved_connections().empty());
  // Forgetting the same network again, this time by its text name, is no error: the call resolves
  // and reports that 0 connections were removed.
  EXPECT_EQ(call("forget_wifi_network", R"({"ssid":"Guest"})")["forgotten"], 0);
}

// A saved connection as NetworkManager holds it: its settings, its key and its file on disk,
// each printed in GVariant's text form.
struct SavedProfile {
  std::string settings;
  std::string secrets;
  std::string disk;
  // Compares the printed texts exactly, so even a changed value type or a reordered key counts as
  // a change to the profile.
  bool operator==(const SavedProfile&) const = default;
};

// Releases a reply whose content does not matter to the test. Null, for a call that gave no reply,
// is accepted.
void drop(GVariant* reply) {
  if (reply != nullptr) g_variant_unref(reply);
}

// Takes over the reply and releases it, so the caller must not use it again. TRUE prints type
// annotations, which makes int32 5 and uint32 5 differ. A missing reply becomes "(none)", and two
// missing replies compare equal, so a comparison needs a separate check that there was something
// to compare.
std::string printed(GVariant* reply) {
  if (reply == nullptr) return "(none)";
  gchar* text = g_variant_print(reply, TRUE);
  std::string out = text;
  g_free(text);
  g_variant_unref(reply);
  return out;
}

// Gives the path only when exactly one connection is saved. None, several or a failed call all
// give an empty string, which callers check before using it.
std::string only_connection_path(StationBus& bus) {
  GVariant* reply = bus.call("/org/freedesktop/NetworkManager/Settings",
                             "org.freedesktop.NetworkManager.Settings", "ListConnections", nullptr);
  if (reply == nullptr) return {};
  GVariant* paths = g_variant_get_child_value(reply, 0);
  std::string path;
  if (g_variant_n_children(paths) == 1) {
    const gchar* first = nullptr;
    // The "&o" format lends a pointer into the variant instead of copying, so the text has to be
    // copied into the string before the variants are released below.
    g_variant_get_child(paths, 0, "&o", &first);
    path = first;
  }
  g_variant_unref(paths);
  g_variant_unref(reply);
  return path;
}

// Reads the profile from three places, because NetworkManager leaves keys out of GetSettings and
// hands them out only through GetSecrets. StoredSettings is a method of the mock and gives what
// would be on disk.
SavedProfile profile_of(StationBus& bus, const std::string& path) {
  constexpr const char* kConnection = "org.freedesktop.NetworkManager.Settings.Connection";
  return {printed(bus.call(path.c_str(), kConnection, "GetSettings", nullptr)),
          printed(bus.call(path.c_str(), kConnection, "GetSecrets",
                           g_variant_new("(s)", "802-11-wireless-security"))),
          printed(bus.mock("StoredSettings", g_variant_new("(o)", path.c_str())))};
}

// Follows one profile through its life: created by a join, edited by a technician, rejoined from
// the saved key, tried with a wrong password and finally given a new key. Each step relies on the
// profile the previous one left.
TEST_F(WifiCommands, SavedNetworkRejoinsAndTakesANewPassword) {
  start();
  bus_->add_wifi_device();
  bus_->add_network("诊所", 82, "wpa-psk", "correct horse");
  EXPECT_EQ(call("join_wifi_network", join_args("诊所", "wpa-psk", "correct horse"))["outcome"],
            "connected");
  // A technician's own settings in the saved profile (as nmcli would write them).
  const std::string path = only_connection_path(*bus_);
  ASSERT_FALSE(path.empty());
  std::string uuid;
  {
    GVariant* reply = bus_->call(path.c_str(), "org.freedesktop.NetworkManager.Settings.Connection",
                                 "GetSettings", nullptr);
    ASSERT_NE(reply, nullptr);
    const gchar* text = nullptr;
    GVariant* settings = g_variant_get_child_value(reply, 0);
    GVariant* connection = g_variant_lookup_value(settings, "connection", G_VARIANT_TYPE_VARDICT);
    ASSERT_NE(connection, nullptr);
    // The text is borrowed from the connection dictionary, so it is copied into uuid before the
    // three references are released.
    ASSERT_TRUE(g_variant_lookup(connection, "uuid", "&s", &text));
    uuid = text;
    g_variant_unref(connection);
    g_variant_unref(settings);
    g_variant_unref(reply);
  }
  // An Update replaces the whole profile, so this text repeats the uuid, the SSID and the key as
  // well as the technician's additions. The six SSID bytes are "诊所" in UTF-8, three to each
  // character.
  const std::string technician_text =
      "{'connection': {'id': <'诊所'>, 'type': <'802-11-wireless'>, 'uuid': <'" + uuid +
      "'>, 'autoconnect-priority': <int32 5>},"
      " '802-11-wireless': {'ssid': <[byte 0xe8, 0xaf, 0x8a, 0xe6, 0x89, 0x80]>, 'mode': "
      "<'infrastructure'>,"
      " 'cloned-mac-address': <'permanent'>},"
      " '802-11-wireless-security': {'key-mgmt': <'wpa-psk'>, 'psk': <'correct horse'>,"
      " 'psk-flags': <uint32 0>, 'pmf': <int32 3>},"
      " 'ipv4': {'method': <'auto'>, 'dns-search': <['clinic.local']>, 'route-metric': <int64 50>},"
      " 'ipv6': {'method': <'ignore'>}}";
  GVariant* technician = g_variant_parse(G_VARIANT_TYPE("a{sa{sv}}"), technician_text.c_str(),
                                         nullptr, nullptr, nullptr);
  ASSERT_NE(technician, nullptr);
  // Update takes a single argument of type a{sa{sv}}, and a D-Bus call passes its arguments as a
  // tuple, hence the tuple of one.
  drop(bus_->call(path.c_str(), "org.freedesktop.NetworkManager.Settings.Connection", "Update",
                  g_variant_new_tuple(&technician, 1)));
  const SavedProfile before = profile_of(*bus_, path);
  // Makes sure the snapshot really holds the key. Without this, the equality check after the wrong
  // password could pass on two snapshots that both lack it.
  ASSERT_NE(before.secrets.find("correct horse"), std::string::npos) << before.secrets;

  // Saved: joined again without a password. A wrong one fails and leaves the profile exactly as
  // it was, in NetworkManager's memory and on disk, so the network still joins without one.
  EXPECT_EQ(call("join_wifi_network", join_args("诊所", "wpa-psk"))["outcome"], "connected");
  EXPECT_EQ(call("join_wifi_network", join_args("诊所", "wpa-psk", "wrong password"))["outcome"],
            "wrong_password");
  EXPECT_EQ(profile_of(*bus_, path), before);
  EXPECT_EQ(call("join_wifi_network", join_args("诊所", "wpa-psk"))["outcome"], "connected");

  // The network's key changes: the new one joins and is kept, on disk too, in the same profile
  // with the technician's settings; no twin.
  bus_->add_network("诊所", 82, "wpa-psk", "battery staple");
  // The profile still holds "correct horse" while the network now wants "battery staple", so a
  // join from the saved key has to report a wrong password instead of timing out.
  EXPECT_EQ(call("join_wifi_network", join_args("诊所", "wpa-psk"))["outcome"], "wrong_password");
  EXPECT_EQ(call("join_wifi_network", join_args("诊所", "wpa-psk", "battery staple"))["outcome"],
            "connected");
  const SavedProfile after = profile_of(*bus_, path);
  EXPECT_NE(after.disk.find("battery staple"), std::string::npos) << after.disk;
  EXPECT_EQ(after.disk.find("correct horse"), std::string::npos) << after.disk;
  // Settings that only the technician wrote, each looked for both in memory and on disk. If the
  // control rebuilt the profile from the SSID and the password, these would be the ones to go
  // missing.
  for (const char* kept : {"clinic.local", "route-metric", "cloned-mac-address", "'pmf'",
                           "autoconnect-priority", "'ignore'"}) {
    EXPECT_NE(after.settings.find(kept), std::string::npos) << kept << " in " << after.settings;
    EXPECT_NE(after.disk.find(kept), std::string::npos) << kept << " on disk " << after.disk;
  }
  // Still one connection, so the new key went into the existing profile and not into a second one
  // of the same name.
  EXPECT_EQ(bus_->saved_connections().size(), 1U);
  EXPECT_EQ(call("join_wifi_network", join_args("诊所", "wpa-psk"))["outcome"], "connected");
}

// Another account on the bus emits NetworkManager's signals (broadcast, and to each connection
// by name), and NetworkManager's own name emits them with types of its own invention: neither
// decides a join, which follows only what NetworkManager really does.
TEST_F(WifiCommands, ForgedSignalsDecideNothing) {
  start();
  const std::string device = bus_->add_wifi_device();
  bus_->add_network("Basement", 20, "wpa-psk", "basement1", "silent");
  bus_->add_network("诊所", 82, "wpa-psk", "correct horse");
  GError* error = nullptr;
  // A separate connection gets a unique name of its own from the bus, so its signals carry a
  // sender other than NetworkManager's. The message-bus flag makes GIO register with the bus,
  // without which nothing could be sent.
  GDBusConnection* neighbour = g_dbus_connection_new_for_address_sync(
      bus_->address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(neighbour, nullptr) << error->message;

  // Sends the whole set of false signals once. The empty target stands for a broadcast; the others
  // are the unique names on the bus, the control's own among them, because a signal addressed
  // directly can arrive without a matching subscription.
  const auto forge = [&] {
    std::vector<std::string> targets{""};
    GVariant* names = g_dbus_connection_call_sync(neighbour, "org.freedesktop.DBus",
                                                  "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(names, nullptr);
    GVariantIter* iter = nullptr;
    g_variant_get(names, "(as)", &iter);
    const gchar* name = nullptr;
    while (g_variant_iter_next(iter, "&s", &name)) {
      // Only unique names, which begin with a colon, are kept. Well-known names belong to
      // connections that already have a unique name in the list.
      if (name[0] == ':') targets.emplace_back(name);
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    for (const auto& target : targets) {
      const gchar* to = target.empty() ? nullptr : target.c_str();
      // The review's sequence: need-auth, then failed for "no secrets"; and "activated".
      for (const auto& [state, old, reason] :
           {std::tuple{50U, 30U, 0U}, std::tuple{120U, 50U, 7U}, std::tuple{100U, 70U, 0U}}) {
        // The arguments are the new state, the old state and the reason. The last triple claims
        // success, so a join that believed the forger could go wrong in either direction.
        g_dbus_connection_emit_signal(neighbour, to, device.c_str(),
                                      "org.freedesktop.NetworkManager.Device", "StateChanged",
                                      g_variant_new("(uuu)", state, old, reason), nullptr);
      }
      // Covers the active connection paths ending in 0 to 3 instead of asking which one the join
      // was given.
      for (int n = 0; n < 4; ++n) {
        const std::string active =
            "/org/freedesktop/NetworkManager/ActiveConnection/" + std::to_string(n);
        for (const auto& [state, reason] : {std::pair{4U, 9U}, std::pair{2U, 0U}}) {
          g_dbus_connection_emit_signal(
              neighbour, to, active.c_str(), "org.freedesktop.NetworkManager.Connection.Active",
              "StateChanged", g_variant_new("(uu)", state, reason), nullptr);
        }
      }
      // NetworkManager "leaving the bus".
      g_dbus_connection_emit_signal(
          neighbour, to, "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
          g_variant_new("(sss)", "org.freedesktop.NetworkManager", ":1.1", ""), nullptr);
    }
    // Waits until the queued signals have been written out, so they are on their way before the
    // test goes on to wait for the join's answer.
    g_dbus_connection_flush_sync(neighbour, nullptr, nullptr);
    // NetworkManager's own name, with the wrong types.
    const std::pair<const char*, const char*> odd[] = {
        {"org.freedesktop.NetworkManager.Device", "(s)"},
        {"org.freedesktop.NetworkManager.Device", "(uu)"},
        {"org.freedesktop.NetworkManager.Device", "(iii)"},
    };
    for (const auto& [iface, type] : odd) {
      // Each value is wrapped as a variant because the mock's EmitSignal takes its arguments as an
      // array of variants, which the "@av" below inserts as it is.
      GVariant* args = std::string_view(type) == "(s)" ? g_variant_new_parsed("[<'failed'>]")
                       : std::string_view(type) == "(uu)"
                           ? g_variant_new_parsed("[<uint32 120>, <uint32 7>]")
                           : g_variant_new_parsed("[<120>, <50>, <7>]");
      std::string signature(type);
      // EmitSignal wants the bare argument types, so the outer parentheses are cut off: "(uu)"
      // becomes "uu".
      signature = signature.substr(1, signature.size() - 2);
      // The mock sends this itself, so the signal carries NetworkManager's real name. A check of
      // the sender lets it through, and only a check of the argument types keeps it from being
      // misread.
      drop(bus_->call(device.c_str(), "org.freedesktop.DBus.Mock", "EmitSignal",
                      g_variant_new("(sss@av)", iface, "StateChanged", signature.c_str(), args)));
    }
  };

  const struct {
    const char* network;
    const char* password;
    const char* outcome;
  } cases[] = {
      {"Basement", "basement1", "timed_out"},  // never answers: the time limit, not the forger
      {"诊所", "correct horse", "connected"},  // joins for real despite the forged failure
  };
  for (const auto& c : cases) {
    // Asks the mock how many activations it has been asked for. No reply counts as 0, so the wait
    // below simply polls again.
    const auto activations = [&] {
      GVariant* count = bus_->mock("ActivationCount", nullptr);
      guint32 n = 0;
      if (count != nullptr) {
        g_variant_get(count, "(u)", &n);
        g_variant_unref(count);
      }
      return n;
    };
    // The counter runs on across the cases, so the wait compares with its value before this join
    // and not with 0.
    const guint32 earlier = activations();
    auto answer = send("join_wifi_network", join_args(c.network, "wpa-psk", c.password));
    // The forged signals go out only once the activation has been asked for, when the join is
    // listening for state changes; sent earlier, they would prove nothing. Turning the context
    // meanwhile is what lets the join get that far.
    ASSERT_TRUE(turn_until([&] { return activations() > earlier; }, hang_bound(5s)));
    forge();
    EXPECT_EQ(wait(answer).value("outcome", ""), c.outcome) << c.network;
  }
  g_object_unref(neighbour);
}

// A bus that takes the connection and never says a word: every Wi-Fi call answers
// "unavailable" at the time limit, the UI thread turning all along, and the next call tries
// the bus afresh.
TEST_F(WifiCommands, ABusThatNeverAnswers) {
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char dir[] = "/tmp/wifi-sec-mute-bus-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/bus";
  const int mute = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(mute, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(mute, 16), 0);  // connections wait in the backlog, never accepted
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
  Limits limits;
  // Only the call limit is shortened. The join has to end by it too, as
  // "network_manager_unavailable", because it never gets as far as an activation that the longer
  // join limit would cover.
  limits.call = 800ms;
  control_ = make_network_manager_wifi(limits);
  dispatcher_ = std::make_unique<lib::CommandDispatcher>(nullptr, runtime::TouchscreenScan{},
                                                         nullptr, control_);
  int ticks = 0;
  // Counts up every 20 ms, but only while the main context is being turned. A control that blocked
  // the thread for its 800 ms would leave the count where it was.
  const guint ticker = g_timeout_add(
      20, [](gpointer data) -> gboolean { return ++*static_cast<int*>(data), G_SOURCE_CONTINUE; },
      &ticks);
  for (int round = 0; round < 2; ++round) {
    // All four commands wait on the mute bus at the same time, so each must get its own answer
    // even though they share one failed connection attempt or make several.
    auto list = send("list_wifi_networks", "{}");
    auto join = send("join_wifi_network", join_args("Guest", "open"));
    auto forget = send("forget_wifi_network", R"({"ssid":"Guest"})");
    auto enable = send("enable_wifi", "{}");
    const int ticks_before = ticks;
    EXPECT_EQ(wait(list, 5s)["state"], "unavailable") << round;
    EXPECT_EQ(wait(join, 5s)["outcome"], "network_manager_unavailable") << round;
    EXPECT_EQ(wait(forget, 5s)["state"], "unavailable") << round;
    EXPECT_EQ(wait(enable, 5s)["state"], "unavailable") << round;
    EXPECT_GT(ticks, ticks_before) << "the main context stopped turning";
  }
  // The timer holds a pointer to the local ticks, so it has to be removed before the test returns.
  g_source_remove(ticker);
  ::close(mute);
  ::unlink(path.c_str());
  ::rmdir(dir);
}

// NetworkManager answering a call in a type it never uses, or taking the call and never
// answering it while the rest of it goes on answering: every command gets its clear answer (a
// join within its time limit), and the UI thread's main context turns all along.
TEST_F(WifiCommands, RepliesOfTheWrongTypeAndCallsNeverAnswered) {
  // Each case gets a fresh bus and breaks one D-Bus method on it, either with a reply of the wrong
  // type or by holding the call, then sends one command and checks the answer.
  constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
  constexpr const char* kConnection = "org.freedesktop.NetworkManager.Settings.Connection";
  // One broken method. The strings are borrowed literals, so a Fault can be copied freely, and the
  // held variants below are made by copying the wrong-type one.
  struct Fault {
    const char* path;  // empty: the saved connection's
    const char* iface;
    const char* method;
    const char* in_sig;
    const char* out_sig;
    const char* reply;  // Python for the mock; none: the call is held
  };
  const Fault objects_as_strings{
      "/org/freedesktop", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", "", "as",
      "ret = ['/x']"};
  Fault objects_held = objects_as_strings;
  objects_held.reply = nullptr;
  const Fault activation_as_text{kManagerPath,
                                 "org.freedesktop.NetworkManager",
                                 "AddAndActivateConnection",
                                 "a{sa{sv}}oo",
                                 "s",
                                 "ret = 'x'"};
  Fault activation_held = activation_as_text;
  // A held call is declared with the type NetworkManager really uses, so the silence is the only
  // thing wrong with it.
  activation_held.out_sig = "oo";
  activation_held.reply = nullptr;
  const Fault saved_activation_as_number{
      kManagerPath, "org.freedesktop.NetworkManager", "ActivateConnection", "ooo", "u", "ret = 7"};
  Fault saved_activation_held = saved_activation_as_number;
  saved_activation_held.out_sig = "o";
  saved_activation_held.reply = nullptr;
  const Fault settings_as_number{"", kConnection, "GetSettings", "", "i", "ret = 42"};
  Fault settings_held = settings_as_number;
  settings_held.out_sig = "a{sa{sv}}";
  settings_held.reply = nullptr;
  const Fault switch_held{kManagerPath, "org.freedesktop.DBus.Properties", "Set", "ssv", "",
                          nullptr};
  const Fault delete_held{"", kConnection, "Delete", "", "", nullptr};

  const std::string guest = join_args("Guest", "open");
  const std::string clinic = join_args("诊所", "wpa-psk", "correct horse");
  // The expected answer depends on how far the command gets. Without the object list nothing can
  // start, so it is unavailable. Once an activation is asked for, a reply of the wrong type is
  // "failed" and silence is "timed_out". A saved network's settings are not essential: listing
  // stays "ready" and joining still connects.
  const struct {
    const char* name;
    Fault fault;
    bool saved_first;  // "Guest" joined and saved before the fault
    const char* command;
    std::string args;
    const char* field;
    const char* expected;
  } cases[] = {
      {"the objects as strings: list", objects_as_strings, false, "list_wifi_networks", "{}",
       "state", "unavailable"},
      {"the objects as strings: join", objects_as_strings, false, "join_wifi_network", clinic,
       "outcome", "network_manager_unavailable"},
      {"the objects as strings: forget", objects_as_strings, true, "forget_wifi_network",
       R"({"ssid":"Guest"})", "state", "unavailable"},
      {"the objects never come: list", objects_held, false, "list_wifi_networks", "{}", "state",
       "unavailable"},
      {"the objects never come: join", objects_held, false, "join_wifi_network", clinic, "outcome",
       "network_manager_unavailable"},
      {"the objects never come: Wi-Fi on", objects_held, false, "enable_wifi", "{}", "state",
       "unavailable"},
      {"a new network's activation as text", activation_as_text, false, "join_wifi_network", clinic,
       "outcome", "failed"},
      {"a new network's activation never answered", activation_held, false, "join_wifi_network",
       clinic, "outcome", "timed_out"},
      {"a saved network's activation as a number", saved_activation_as_number, true,
       "join_wifi_network", guest, "outcome", "failed"},
      {"a saved network's activation never answered", saved_activation_held, true,
       "join_wifi_network", guest, "outcome", "timed_out"},
      {"a saved network's settings as a number: list", settings_as_number, true,
       "list_wifi_networks", "{}", "state", "ready"},
      {"a saved network's settings never come: list", settings_held, true, "list_wifi_networks",
       "{}", "state", "ready"},
      {"a saved network's settings never come: join", settings_held, true, "join_wifi_network",
       guest, "outcome", "connected"},
      {"switching Wi-Fi on never answered", switch_held, false, "enable_wifi", "{}", "state",
       "ready"},
      {"forgetting never answered", delete_held, true, "forget_wifi_network", R"({"ssid":"Guest"})",
       "state", "ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 800 ms for a call is well below the join limit of 2.5 s, so held calls other than an
    // activation give up early and leave the join time to go on.
    start(true, 800ms);
    station_air(*bus_);
    std::string path = c.fault.path;
    if (c.saved_first) {
      // Has to happen before the fault is installed, since this join needs the very methods that
      // the fault breaks.
      ASSERT_EQ(call("join_wifi_network", guest)["outcome"], "connected");
      if (path.empty()) path = only_connection_path(*bus_);
    }
    // Only faults on the saved connection leave the path empty, and those cases save one first. An
    // empty path here means the connection was not found, and the fault would break nothing.
    ASSERT_FALSE(path.empty());
    if (c.fault.reply != nullptr) {
      // Replaces the method with one that runs the given Python line, for example ret = 42 where a
      // dictionary of settings is due.
      drop(bus_->call(path.c_str(), "org.freedesktop.DBus.Mock", "AddMethod",
                      g_variant_new("(sssss)", c.fault.iface, c.fault.method, c.fault.in_sig,
                                    c.fault.out_sig, c.fault.reply)));
    } else {
      drop(bus_->mock("HoldCalls", g_variant_new("(sssss)", path.c_str(), c.fault.iface,
                                                 c.fault.method, c.fault.in_sig, c.fault.out_sig)));
    }
    // Starts counting only after the set-up, so the ticks show that the context turned during this
    // one command.
    int ticks = 0;
    const guint ticker = g_timeout_add(
        20, [](gpointer data) -> gboolean { return ++*static_cast<int*>(data), G_SOURCE_CONTINUE; },
        &ticks);
    auto answer = send(c.command, c.args);
    // A join ends at its time limit at the latest; the rest at a call's.
    const auto reply = wait(answer, kJoinLimit + 5s);
    EXPECT_EQ(reply.value(c.field, ""), c.expected) << reply.dump();
    EXPECT_GT(ticks, 0) << "the main context stopped turning";
    g_source_remove(ticker);
    // NetworkManager still answers the next look at the station.
    EXPECT_TRUE(call("list_wifi_networks").contains("state"));
    // Takes the broken bus down at the end of the round, because the next round's start() builds a
    // new bus and a new control.
    TearDown();
  }
}

TEST_F(WifiCommands, WifiOffNoDeviceAndNoNetworkManager) {
  // The bus starts with NetworkManager but no Wi-Fi device. The test then changes one thing at a
  // time, so each state follows from the step just before it.
  start();
  EXPECT_EQ(call("list_wifi_networks")["state"], "no_device");
  EXPECT_EQ(call("join_wifi_network", join_args("Guest", "open"))["outcome"], "device_unavailable");

  bus_->add_wifi_device();
  bus_->add_network("Guest", 64, "open", "");
  bus_->set_manager_property("WirelessEnabled", g_variant_new_boolean(FALSE));
  auto list = call("list_wifi_networks");
  EXPECT_EQ(list["state"], "wifi_disabled");
  // The list is present but empty while Wi-Fi is off, although "Guest" is still in the air; it
  // comes back once enable_wifi has run.
  EXPECT_TRUE(list["networks"].empty());
  EXPECT_EQ(call("join_wifi_network", join_args("Guest", "open"))["outcome"], "wifi_disabled");
  EXPECT_EQ(call("enable_wifi")["state"], "ready");
  EXPECT_EQ(call("list_wifi_networks")["networks"].size(), 1U);

  // WirelessEnabled is on again by now, so this shows that the hardware switch is reported as a
  // state of its own and not as "wifi_disabled".
  bus_->set_manager_property("WirelessHardwareEnabled", g_variant_new_boolean(FALSE));
  EXPECT_EQ(call("list_wifi_networks")["state"], "hardware_disabled");

  // Takes away NetworkManager but leaves the bus up, unlike NoSystemBusAtAll, where there is not
  // even a connection. The page gets the same answers in both.
  bus_->stop_network_manager();
  EXPECT_EQ(call("list_wifi_networks")["state"], "unavailable");
  EXPECT_EQ(call("join_wifi_network", join_args("Guest", "open"))["outcome"],
            "network_manager_unavailable");
  EXPECT_EQ(call("enable_wifi")["state"], "unavailable");
}

TEST_F(WifiCommands, NoSystemBusAtAll) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/nimbra-test-bus", 1);
  // Does not use start(), since there is no bus to build. The default limits will do: the socket
  // path does not exist, so connecting fails at once and no time limit is waited out.
  control_ = make_network_manager_wifi();
  dispatcher_ = std::make_unique<lib::CommandDispatcher>(nullptr, runtime::TouchscreenScan{},
                                                         nullptr, control_);
  EXPECT_EQ(call("list_wifi_networks")["state"], "unavailable");
  EXPECT_EQ(call("join_wifi_network", join_args("Guest", "open"))["outcome"],
            "network_manager_unavailable");
  EXPECT_EQ(call("forget_wifi_network", R"({"ssid":"Guest"})")["state"], "unavailable");
}

// One round loses only NetworkManager and the other the whole bus connection. The control learns
// of these in different ways, but both must end the join with the same outcome.
TEST_F(WifiCommands, NetworkManagerOrTheBusGoingAwayMidJoin) {
  for (const bool whole_bus : {false, true}) {
    start();
    bus_->add_wifi_device();
    bus_->add_network("Basement", 20, "wpa-psk", "basement1", "silent");
    // Taken before the join is sent, so the time measured below also includes getting the join
    // under way and is, if anything, too long.
    const auto started = std::chrono::steady_clock::now();
    auto answer = send("join_wifi_network", join_args("Basement", "wpa-psk", "basement1"));
    // Under way: the activation was asked for and is going nowhere.
    ASSERT_TRUE(turn_until(
        [&] {
          GVariant* count = bus_->mock("ActivationCount", nullptr);
          guint32 n = 0;
          if (count != nullptr) {
            g_variant_get(count, "(u)", &n);
            g_variant_unref(count);
          }
          // Stopping anything before the activation was asked for would test a join that never
          // began, so the test first waits for the mock to count one.
          return n > 0;
        },
        hang_bound(5s)));
    if (whole_bus) {
      bus_->stop_bus();
    } else {
      bus_->stop_network_manager();
    }
    const auto reply = wait(answer);
    EXPECT_EQ(reply.value("outcome", ""), "network_manager_unavailable") << whole_bus;
    // Told when it happened, not at the join's time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, hang_bound(kJoinLimit)) << whole_bus;
    TearDown();
  }
}

// Two calls overlap: the list is asked for while the join is still running and is collected first.
// Waiting for it also moves the join on, and wait() returns properly for the join even if its
// answer has already come.
TEST_F(WifiCommands, AnswerAfterThePageHasGoneChangesNothing) {
  start();
  bus_->add_wifi_device();
  bus_->add_network("诊所", 82, "wpa-psk", "correct horse");
  // The page that asked is gone: its reply is still answered once (the bridge drops it), the
  // join still completes, and the next page's calls are answered as usual.
  auto first = send("join_wifi_network", join_args("诊所", "wpa-psk", "correct horse"));
  auto second = send("list_wifi_networks", "{}");
  EXPECT_EQ(wait(second)["state"], "ready");
  EXPECT_EQ(wait(first)["outcome"], "connected");
  EXPECT_EQ(call("list_wifi_networks")["networks"][0]["inUse"], true);
}

// What a page can send that parses: names of any bytes and length, passwords no security
// takes. Each gets an outcome, and the reply is JSON that names the network readably.
TEST_F(WifiCommands, HostileNamesAndPasswordsGetAnOutcome) {
  start();
  station_air(*bus_);
  // Eleven characters of three bytes are 33 bytes; cut to 32, the last one lacks its final byte.
  // The name is as long as an SSID may be, yet it is not valid UTF-8, so it is sent as hex.
  const std::string cut(std::string("诊所诊所诊所诊所诊所诊").substr(0, 32));  // ends mid-character
  // Unlike the arguments in HostileArgumentsAreRefusedWithoutTheBus, these are well formed and
  // must resolve with an outcome. The password with a NUL states its length, 3 + 1 + 3 = 7 bytes,
  // because a string built from the bare literal would end at the NUL.
  const struct {
    const char* name;
    std::string args;
    const char* outcome;
  } cases[] = {
      {"a megabyte of password", join_args("诊所", "wpa-psk", std::string(1 << 20, 'a')),
       "password_invalid"},
      {"control characters in a WPA password", join_args("诊所", "wpa-psk", "correct\x01horse"),
       "password_invalid"},
      {"a newline in a WPA3 password", join_args("Lab-WPA3", "sae", "长密\n码"),
       "password_invalid"},
      {"NUL in a WPA3 password",
       nlohmann::json{
           {"ssid", "Lab-WPA3"}, {"security", "sae"}, {"password", std::string("长\0码", 7)}}
           .dump(),
       "password_invalid"},
      {"non-ASCII in a WPA password", join_args("诊所", "wpa-psk", "密码密码密码密码"),
       "password_invalid"},
      {"a name cut mid-character",
       nlohmann::json{{"ssidHex", wifi::to_hex(cut)}, {"security", "open"}}.dump(), "out_of_range"},
      {"control characters in a name", join_args("\x01\x1b[2J\x7f", "open"), "out_of_range"},
      {"a name of 32 bytes", join_args(std::string(32, 'x'), "open"), "out_of_range"},
  };
  for (const auto& c : cases) {
    const auto reply = call("join_wifi_network", c.args);
    EXPECT_EQ(reply.value("outcome", ""), c.outcome) << c.name;
    EXPECT_TRUE(reply.contains("ssid")) << c.name;
  }
  // Covers the table as a whole: no refused password and no name out of range may leave a
  // connection behind that NetworkManager would retry.
  EXPECT_TRUE(bus_->saved_connections().empty());
}

// NetworkManager's objects with properties of types it never sends, and names of any bytes:
// the list leaves out or makes sense of what it cannot use, and still answers.
TEST_F(WifiCommands, OddPropertiesFromNetworkManager) {
  start();
  const std::string device = bus_->add_wifi_device();
  bus_->add_network("Guest", 64, "open", "");
  bus_->add_network("Clinic", 70, "wpa-psk", "correct horse");
  constexpr const char* kAp = "org.freedesktop.NetworkManager.AccessPoint";
  constexpr const char* kDevice = "org.freedesktop.NetworkManager.Device";
  constexpr const char* kWireless = "org.freedesktop.NetworkManager.Device.Wireless";
  // Sets one property on the mock from GVariant text, so a case can give it any type: "'strong'"
  // is a string where "uint32 1" is a number.
  const auto set = [&](const std::string& path, const char* iface, const char* name,
                       const char* value) {
    GVariant* parsed = g_variant_new_parsed(value);
    drop(bus_->mock("SetProperty", g_variant_new("(sssv)", path.c_str(), iface, name, parsed)));
  };
  // The access points' paths, as the device lists them.
  GVariant* reply = bus_->call(device.c_str(), "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", kWireless, "AccessPoints"));
  ASSERT_NE(reply, nullptr);
  std::vector<std::string> aps;
  {
    GVariant* boxed = nullptr;
    // Get returns its value inside a variant. Unpacking gives a new reference, so both the inner
    // value and the reply have to be released after the paths are copied.
    g_variant_get(reply, "(v)", &boxed);
    GVariantIter iter;
    g_variant_iter_init(&iter, boxed);
    const gchar* path = nullptr;
    while (g_variant_iter_next(&iter, "&o", &path)) aps.emplace_back(path);
    g_variant_unref(boxed);
    g_variant_unref(reply);
  }
  ASSERT_EQ(aps.size(), 2U);
  // The changes pile up, so the order of the cases matters. Clinic's strength of 70 becomes text
  // in the second case and its usable value is lost, which is why the later rows put the renamed
  // network, still at 64, ahead of it. Names that are not valid UTF-8 appear as their hex digits.
  const struct {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> rows;  // ssid of each row, strongest first
  } cases[] = {
      {"a name as text, not bytes", [&] { set(aps[0], kAp, "Ssid", "'Guest'"); }, {"Clinic"}},
      {"strength as a string", [&] { set(aps[1], kAp, "Strength", "'strong'"); }, {"Clinic"}},
      {"flags of the wrong type", [&] { set(aps[1], kAp, "RsnFlags", "'wpa'"); }, {"Clinic"}},
      {"a name of invalid UTF-8",
       [&] { set(aps[0], kAp, "Ssid", "[byte 0xff, 0xfe, 0x41]"); },
       {"fffe41", "Clinic"}},
      {"a name cut mid-character",
       [&] { set(aps[0], kAp, "Ssid", "[byte 0xe8, 0xaf, 0x8a, 0xe6, 0x89]"); },
       {"e8af8ae689", "Clinic"}},
      {"a name of 33 bytes and more",
       [&] {
         std::string bytes = "[byte 0x6e";
         // One byte from the start of the text and 32 from the loop make 33, one more than an SSID
         // can have, so this access point gets no row.
         for (int i = 1; i < 33; ++i) bytes += ", 0x6e";
         set(aps[0], kAp, "Ssid", (bytes + "]").c_str());
       },
       {"Clinic"}},
      {"an empty name", [&] { set(aps[0], kAp, "Ssid", "@ay []"); }, {"Clinic"}},
      {"a name of NULs", [&] { set(aps[0], kAp, "Ssid", "[byte 0, 0]"); }, {"Clinic"}},
      {"access points as strings",
       [&] { set(device, kWireless, "AccessPoints", "['/a', '/b']"); },
       {}},
      {"the device's state as text", [&] { set(device, kDevice, "State", "'activated'"); }, {}},
      {"Wi-Fi switched on as a number",
       [&] {
         set("/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager", "WirelessEnabled",
             "uint32 1");
       },
       {}},
  };
  for (const auto& c : cases) {
    c.change();
    const auto list = call("list_wifi_networks");
    ASSERT_TRUE(list.contains("state")) << c.name;
    std::vector<std::string> rows;
    for (const auto& row : list["networks"]) {
      rows.push_back(row["ssid"]);
      // Also requires bars to be a number: get<int>() throws on a text value, so an odd strength
      // must not pass through to the page.
      EXPECT_GE(row["bars"].get<int>(), 0) << c.name;
    }
    // Rows are compared only when the list is ready. For the last cases, where the device or the
    // Wi-Fi switch itself is unreadable, another state is accepted as long as the call answers.
    if (list["state"] == "ready") {
      EXPECT_EQ(rows, c.rows) << c.name << ": " << list.dump();
    }
  }
}

TEST_F(WifiCommands, HostileArgumentsAreRefusedWithoutTheBus) {
  control_ = make_network_manager_wifi();
  dispatcher_ = std::make_unique<lib::CommandDispatcher>(nullptr, runtime::TouchscreenScan{},
                                                         nullptr, control_);
  // Arguments that must be rejected outright. Several sit just past a limit: the text names ending
  // in X are 33 characters, the long hex name runs from 00 to 20 and so is 33 bytes, and "0" is
  // half a byte. A name of exactly 32 bytes is accepted in HostileNamesAndPasswordsGetAnOutcome.
  const std::pair<const char*, const char*> cases[] = {
      {"join_wifi_network", ""},
      {"join_wifi_network", "[]"},
      {"join_wifi_network", R"({"ssid":{"a":1},"security":"open"})"},
      {"join_wifi_network", R"({"ssid":"x","security":"open","hidden":1})"},
      {"join_wifi_network", R"({"ssidHex":"0","security":"open"})"},
      {"forget_wifi_network", "{}"},
      {"forget_wifi_network", R"({"ssid":""})"},
      {"forget_wifi_network", "\"Guest\""},
      // Names too long, of the wrong type, or not text at all.
      {"join_wifi_network", R"({"ssid":"0123456789abcdef0123456789abcdefX","security":"open"})"},
      {"join_wifi_network",
       R"({"ssidHex":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20","security":"open"})"},
      {"join_wifi_network", R"({"ssid":["Guest"],"security":"open"})"},
      {"join_wifi_network", R"({"ssid":7,"security":"open"})"},
      {"join_wifi_network", R"({"ssid":null,"security":"open"})"},
      {"join_wifi_network", R"({"ssidHex":"zz","security":"open"})"},
      {"join_wifi_network", R"({"ssidHex":4775,"security":"open"})"},
      // Text that is not UTF-8 (a character cut in two), or not JSON.
      {"join_wifi_network", "{\"ssid\":\"\xe8\xaf\",\"security\":\"open\"}"},
      {"join_wifi_network",
       "{\"ssid\":\"Guest\",\"security\":\"wpa-psk\",\"password\":\"\xe5\xaf\"}"},
      {"join_wifi_network", "{\"ssid\":\"Guest\",\"security\":\"open\""},
      {"join_wifi_network", R"({"ssid":"Gu\u0000est","security":"open"} trailing)"},
      // Security and the rest of the wrong type or unknown.
      {"join_wifi_network", R"({"ssid":"Guest"})"},
      {"join_wifi_network", R"({"ssid":"Guest","security":"WPA-PSK"})"},
      {"join_wifi_network", R"({"ssid":"Guest","security":1})"},
      {"join_wifi_network", R"({"ssid":"Guest","security":"open","password":12345678})"},
      {"join_wifi_network", R"({"ssid":"Guest","security":"open","password":null})"},
      {"join_wifi_network", R"({"ssid":"Guest","security":"open","hidden":"true"})"},
      {"forget_wifi_network", R"({"ssid":"0123456789abcdef0123456789abcdefX"})"},
      {"forget_wifi_network", R"({"ssidHex":""})"},
  };
  // 100000 nested arrays, closed properly, so this is valid JSON of the wrong shape. It has to be
  // refused without using up the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string huge = R"({"ssid":")" + std::string(1 << 20, 'x') + R"(","security":"open"})";
  // These entries only point into deep and huge, so both strings have to stay alive and unchanged
  // until the loop below is done.
  const std::pair<const char*, const char*> computed[] = {{"join_wifi_network", deep.c_str()},
                                                          {"join_wifi_network", huge.c_str()},
                                                          {"forget_wifi_network", deep.c_str()}};
  std::vector<std::pair<const char*, const char*>> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(computed), std::end(computed));
  for (const auto& [command, args] : all) {
    auto answer = std::make_shared<Answer>();
    std::unique_ptr<shell::CommandReply> reply = std::make_unique<RecordingReply>(answer);
    ASSERT_TRUE((*dispatcher_)(command, args, reply));
    // The context is never turned here, so a count of 1 proves that the refusal came from inside
    // the call, before any bus traffic could be answered. The arguments are cut to 80 characters
    // to keep the megabyte cases out of the failure message.
    EXPECT_EQ(answer->count, 1) << command << " " << std::string(args).substr(0, 80);
    EXPECT_TRUE(answer->error.has_value()) << command << " " << std::string(args).substr(0, 80);
  }
}

}  // namespace
}  // namespace nimbra::network_manager
