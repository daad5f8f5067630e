// The Wi-Fi commands as the console page calls them, against NetworkManager on a private
// system bus (python3-dbusmock with our station template): every outcome a join can have, the
// list, forgetting, switching Wi-Fi on, and a NetworkManager or bus that goes away mid-join.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lib/command_dispatcher.h"
#include "network_manager/network_manager_wifi.h"
#include "support/hang_bound.h"
#include "support/station_bus.h"

namespace nimbra::network_manager {
namespace {

using namespace std::chrono_literals;
using testing::hang_bound;
using testing::StationBus;

struct Answer {
  int count = 0;
  std::optional<std::string> result;
  std::optional<std::string> error;
};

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
  void start(bool with_network_manager = true) {
    bus_ = std::make_unique<StationBus>(with_network_manager);
    ASSERT_TRUE(bus_->ready()) << bus_->problem();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
    Limits limits;
    limits.join = hang_bound(kJoinLimit);
    control_ = make_network_manager_wifi(limits);
    dispatcher_ = std::make_unique<lib::CommandDispatcher>(nullptr, runtime::TouchscreenScan{},
                                                           nullptr, control_);
  }

  void TearDown() override {
    // Whatever the control still has on the main context runs out before the next case.
    dispatcher_.reset();
    control_.reset();
    bus_.reset();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  // Sends the call and turns the main context, as the UI thread does, until its one answer.
  std::shared_ptr<Answer> send(const std::string& command, const std::string& args) {
    auto answer = std::make_shared<Answer>();
    std::unique_ptr<shell::CommandReply> reply = std::make_unique<RecordingReply>(answer);
    EXPECT_TRUE((*dispatcher_)(command, args, reply)) << command;
    EXPECT_EQ(answer->count, 0) << command << " answered before the call returned";
    return answer;
  }

  static bool turn_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  nlohmann::json wait(const std::shared_ptr<Answer>& answer, std::chrono::milliseconds limit = 10s) {
    if (!turn_until([&] { return answer->count > 0; }, hang_bound(limit))) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    // Exactly one answer, also after the control has had time to send another.
    turn_until([] { return false; }, 50ms);
    EXPECT_EQ(answer->count, 1);
    if (answer->error) {
      ADD_FAILURE() << "rejected: " << *answer->error;
      return {};
    }
    return nlohmann::json::parse(*answer->result);
  }

  nlohmann::json call(const std::string& command, const std::string& args = "{}") {
    return wait(send(command, args));
  }

  static std::string join_args(const std::string& ssid, const std::string& security,
                               const std::string& password = "", bool hidden = false) {
    nlohmann::json args{{"ssid", ssid}, {"security", security}, {"hidden", hidden}};
    if (!password.empty()) args["password"] = password;
    return args.dump();
  }

  std::unique_ptr<StationBus> bus_;
  std::shared_ptr<wifi::WifiControl> control_;
  std::unique_ptr<lib::CommandDispatcher> dispatcher_;
};

// The air of the join cases: every kind of network the screen meets.
void station_air(StationBus& bus) {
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

TEST_F(WifiCommands, EveryOutcomeOfAJoin) {
  start();
  station_air(*bus_);
  struct Case {
    const char* name;
    std::string args;
    const char* outcome;
    bool saved_after;  // whether NetworkManager keeps a connection for it
  };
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
    if (args.contains("password")) {
      EXPECT_EQ(reply.dump().find(args["password"].get<std::string>()), std::string::npos)
          << c.name << ": the password went back to the page";
    }
    const auto ssid = nlohmann::json::parse(c.args)["ssid"].get<std::string>();
    const auto saved = bus_->saved_connections();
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
  EXPECT_EQ(names, (std::vector<std::string>{"诊所", "Staff", "Guest"}));
  EXPECT_EQ(list["networks"][1]["security"], "enterprise");
  EXPECT_EQ(list["networks"][0]["bars"], 4);

  EXPECT_EQ(call("join_wifi_network", join_args("Guest", "open"))["outcome"], "connected");
  list = call("list_wifi_networks");
  // The one in use comes first and stays there.
  EXPECT_EQ(list["networks"][0]["ssid"], "Guest");
  EXPECT_EQ(list["networks"][0]["inUse"], true);
  EXPECT_EQ(list["networks"][0]["saved"], true);

  const auto forgot = call("forget_wifi_network", R"({"ssidHex":"4775657374"})");
  EXPECT_EQ(forgot["forgotten"], 1);
  EXPECT_TRUE(bus_->saved_connections().empty());
  EXPECT_EQ(call("forget_wifi_network", R"({"ssid":"Guest"})")["forgotten"], 0);
}

TEST_F(WifiCommands, SavedNetworkRejoinsAndTakesANewPassword) {
  start();
  bus_->add_wifi_device();
  bus_->add_network("诊所", 82, "wpa-psk", "correct horse");
  EXPECT_EQ(call("join_wifi_network", join_args("诊所", "wpa-psk", "correct horse"))["outcome"],
            "connected");
  // Saved: joined again without a password, and a changed one replaces the old, no twin.
  EXPECT_EQ(call("join_wifi_network", join_args("诊所", "wpa-psk"))["outcome"], "connected");
  EXPECT_EQ(call("join_wifi_network", join_args("诊所", "wpa-psk", "wrong password"))["outcome"],
            "wrong_password");
  EXPECT_EQ(bus_->saved_connections().size(), 1U);
}

TEST_F(WifiCommands, WifiOffNoDeviceAndNoNetworkManager) {
  start();
  EXPECT_EQ(call("list_wifi_networks")["state"], "no_device");
  EXPECT_EQ(call("join_wifi_network", join_args("Guest", "open"))["outcome"], "device_unavailable");

  bus_->add_wifi_device();
  bus_->add_network("Guest", 64, "open", "");
  bus_->set_manager_property("WirelessEnabled", g_variant_new_boolean(FALSE));
  auto list = call("list_wifi_networks");
  EXPECT_EQ(list["state"], "wifi_disabled");
  EXPECT_TRUE(list["networks"].empty());
  EXPECT_EQ(call("join_wifi_network", join_args("Guest", "open"))["outcome"], "wifi_disabled");
  EXPECT_EQ(call("enable_wifi")["state"], "ready");
  EXPECT_EQ(call("list_wifi_networks")["networks"].size(), 1U);

  bus_->set_manager_property("WirelessHardwareEnabled", g_variant_new_boolean(FALSE));
  EXPECT_EQ(call("list_wifi_networks")["state"], "hardware_disabled");

  bus_->stop_network_manager();
  EXPECT_EQ(call("list_wifi_networks")["state"], "unavailable");
  EXPECT_EQ(call("join_wifi_network", join_args("Guest", "open"))["outcome"],
            "network_manager_unavailable");
  EXPECT_EQ(call("enable_wifi")["state"], "unavailable");
}

TEST_F(WifiCommands, NoSystemBusAtAll) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/nimbra-test-bus", 1);
  control_ = make_network_manager_wifi();
  dispatcher_ = std::make_unique<lib::CommandDispatcher>(nullptr, runtime::TouchscreenScan{},
                                                         nullptr, control_);
  EXPECT_EQ(call("list_wifi_networks")["state"], "unavailable");
  EXPECT_EQ(call("join_wifi_network", join_args("Guest", "open"))["outcome"],
            "network_manager_unavailable");
  EXPECT_EQ(call("forget_wifi_network", R"({"ssid":"Guest"})")["state"], "unavailable");
}

TEST_F(WifiCommands, NetworkManagerOrTheBusGoingAwayMidJoin) {
  for (const bool whole_bus : {false, true}) {
    start();
    bus_->add_wifi_device();
    bus_->add_network("Basement", 20, "wpa-psk", "basement1", "silent");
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

TEST_F(WifiCommands, HostileArgumentsAreRefusedWithoutTheBus) {
  control_ = make_network_manager_wifi();
  dispatcher_ = std::make_unique<lib::CommandDispatcher>(nullptr, runtime::TouchscreenScan{},
                                                         nullptr, control_);
  const std::pair<const char*, const char*> cases[] = {
      {"join_wifi_network", ""},
      {"join_wifi_network", "[]"},
      {"join_wifi_network", R"({"ssid":{"a":1},"security":"open"})"},
      {"join_wifi_network", R"({"ssid":"x","security":"open","hidden":1})"},
      {"join_wifi_network", R"({"ssidHex":"0","security":"open"})"},
      {"forget_wifi_network", "{}"},
      {"forget_wifi_network", R"({"ssid":""})"},
      {"forget_wifi_network", "\"Guest\""},
  };
  for (const auto& [command, args] : cases) {
    auto answer = std::make_shared<Answer>();
    std::unique_ptr<shell::CommandReply> reply = std::make_unique<RecordingReply>(answer);
    ASSERT_TRUE((*dispatcher_)(command, args, reply));
    EXPECT_EQ(answer->count, 1) << command << " " << args;
    EXPECT_TRUE(answer->error.has_value()) << command << " " << args;
  }
}

}  // namespace
}  // namespace nimbra::network_manager
