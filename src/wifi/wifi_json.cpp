/*
 * Builds the compact JSON replies to the Wi-Fi commands from their results. Each function fills an
 * ordered object, so keys appear in the order written, and passes it to dump for the text.
 */
#include "wifi/wifi_json.h"

#include <nlohmann/json.hpp>

namespace nimbra::wifi {
namespace {

std::string dump(const nlohmann::ordered_json& json) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default one would throw.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string to_json(const WifiOverview& overview) {
  nlohmann::ordered_json json;
  json["state"] = state_code(overview.state);
  // Set before the loop so that an empty list is sent as [] and the key is present in each state.
  json["networks"] = nlohmann::ordered_json::array();
  for (const auto& network : overview.networks) {
    nlohmann::ordered_json row;
    row["ssid"] = display_name(network.ssid);
    // The exact name, since display_name falls back to hex for bytes that are not UTF-8.
    row["ssidHex"] = to_hex(network.ssid);
    row["signal"] = network.signal;
    row["bars"] = signal_bars(network.signal);
    row["security"] = security_code(network.security);
    row["inUse"] = network.in_use;
    row["saved"] = network.saved;
    json["networks"].push_back(std::move(row));
  }
  return dump(json);
}

std::string join_reply(JoinOutcome outcome, std::string_view ssid) {
  nlohmann::ordered_json json;
  json["outcome"] = outcome_code(outcome);
  json["ssid"] = display_name(ssid);
  return dump(json);
}

std::string to_json(const ForgetResult& result) {
  nlohmann::ordered_json json;
  json["forgotten"] = result.forgotten;
  json["state"] = state_code(result.state);
  return dump(json);
}

std::string state_reply(WifiState state) {
  nlohmann::ordered_json json;
  json["state"] = state_code(state);
  return dump(json);
}

}  // namespace nimbra::wifi
