/*
 * Answers the page's native commands: the dispatcher finds the name in a table and hands the
 * matching function the shared parts, the arguments and the reply. A function answers at once from
 * what it has, or moves the reply into a shared pointer that its callback holds until the result
 * is in. The touchscreen and web app probes also share ModeAheadOfHandOff: the first marks the
 * next web app probe as the self-check's, and that probe's outcome then sets the view's drawing
 * mode. Its state is under a mutex because the outcome arrives on another thread.
 */
#include "lib/command_dispatcher.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "runtime/rendering_choice.h"
#include "wifi/wifi_json.h"

namespace nimbra::lib {
namespace {

using Reply = std::unique_ptr<shell::CommandReply>;
using Parts = CommandDispatcher::Parts;

// ordered_json keeps the order of insertion, where plain json would sort the keys and put
// touchRequired first. Invalid UTF-8 in the address is replaced in the output; the default handler
// would throw instead.
std::string config_json(const runtime::DeviceConsoleConfig& config) {
  // The page relies on this member order.
  nlohmann::ordered_json json;
  json["webAppUrl"] = config.webAppUrl;
  json["touchRequired"] = config.touchRequired;
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void get_device_console_config(const Parts& parts, std::string_view /*args*/, Reply reply) {
  if (const auto* error = std::get_if<runtime::ConfigError>(&parts.state->config)) {
    reply->reject(error->message);
    return;
  }
  reply->resolve(config_json(std::get<runtime::DeviceConsoleConfig>(parts.state->config)));
}

void probe_touchscreen(const Parts& parts, std::string_view /*args*/, Reply reply) {
  // Noted before the configuration is looked at, so the next web app probe counts as the
  // self-check's even when this command is rejected.
  if (parts.mode_ahead) parts.mode_ahead->touchscreen_asked();
  if (const auto* error = std::get_if<runtime::ConfigError>(&parts.state->config)) {
    reply->reject(error->message);
    return;
  }
  const bool required = std::get<runtime::DeviceConsoleConfig>(parts.state->config).touchRequired;
  reply->resolve(runtime::to_json(runtime::probe_touchscreen(required, parts.scan)));
}

void probe_web_app(const Parts& parts, std::string_view /*args*/, Reply reply) {
  // The task owns the reply; it answers from the HTTP client's worker when the head is in.
  std::shared_ptr<shell::CommandReply> owner(std::move(reply));
  // The round is settled when the page asks, not when the answer comes, since a touchscreen
  // command in between would set the flag again. Without mode_ahead the value is not used.
  const auto round =
      parts.mode_ahead ? parts.mode_ahead->web_app_probe_asked() : runtime::ProbeRound::boot;
  runtime::probe(parts.state, [owner, mode_ahead = parts.mode_ahead,
                               round](runtime::ProbeOutcome outcome) {
    // Before the page hears it: a green self-check finds the web app's mode already asked for.
    if (mode_ahead) mode_ahead->after_probe(outcome, round);
    if (const auto* error = std::get_if<runtime::ConfigError>(&outcome)) {
      owner->reject(error->message);
    } else {
      owner->resolve(runtime::to_json(std::get<runtime::WebAppProbe>(outcome)));
    }
  });
}

// The Wi-Fi commands hand their reply to the control, which answers on the UI thread; the
// bridge drops an answer whose page has gone meanwhile.
void list_wifi_networks(const Parts& parts, std::string_view /*args*/, Reply reply) {
  if (!parts.wifi) {
    // A console without Wi-Fi control resolves with a default overview; the page gets a normal
    // answer, not an error.
    reply->resolve(wifi::to_json(wifi::WifiOverview{}));
    return;
  }
  std::shared_ptr<shell::CommandReply> owner(std::move(reply));
  parts.wifi->list([owner](wifi::WifiOverview overview) { owner->resolve(wifi::to_json(overview)); });
}

void join_wifi_network(const Parts& parts, std::string_view args, Reply reply) {
  // Arguments are checked before the control, so malformed ones are rejected even where Wi-Fi
  // cannot be managed.
  auto request = wifi::parse_join_request(args);
  if (!request) {
    reply->reject(request.error());
    return;
  }
  // Copied because the request is moved into join() below, while the reply still has to name the
  // network.
  const std::string ssid = request->ssid;
  if (!parts.wifi) {
    reply->resolve(wifi::join_reply(wifi::JoinOutcome::network_manager_unavailable, ssid));
    return;
  }
  std::shared_ptr<shell::CommandReply> owner(std::move(reply));
  parts.wifi->join(std::move(*request), [owner, ssid](wifi::JoinOutcome outcome) {
    owner->resolve(wifi::join_reply(outcome, ssid));
  });
}

void forget_wifi_network(const Parts& parts, std::string_view args, Reply reply) {
  auto ssid = wifi::parse_network_name(args);
  if (!ssid) {
    reply->reject(ssid.error());
    return;
  }
  if (!parts.wifi) {
    reply->resolve(wifi::to_json(wifi::ForgetResult{0, wifi::WifiState::unavailable}));
    return;
  }
  std::shared_ptr<shell::CommandReply> owner(std::move(reply));
  parts.wifi->forget(std::move(*ssid),
                     [owner](wifi::ForgetResult result) { owner->resolve(wifi::to_json(result)); });
}

void enable_wifi(const Parts& parts, std::string_view /*args*/, Reply reply) {
  if (!parts.wifi) {
    reply->resolve(wifi::state_reply(wifi::WifiState::unavailable));
    return;
  }
  std::shared_ptr<shell::CommandReply> owner(std::move(reply));
  parts.wifi->enable([owner](wifi::WifiState state) { owner->resolve(wifi::state_reply(state)); });
}

struct Command {
  std::string_view name;
  void (*run)(const Parts&, std::string_view args, Reply);
};

constexpr Command kCommands[] = {
    {"get_device_console_config", get_device_console_config},
    {"probe_web_app", probe_web_app},
    {"probe_touchscreen", probe_touchscreen},
    {"list_wifi_networks", list_wifi_networks},
    {"join_wifi_network", join_wifi_network},
    {"forget_wifi_network", forget_wifi_network},
    {"enable_wifi", enable_wifi},
};

}  // namespace

// Until this is called, after_probe() finds no view and does nothing; an outcome that came earlier
// is not applied afterwards.
void ModeAheadOfHandOff::connect(std::shared_ptr<shell::NextPageRendering> view) {
  std::lock_guard lock(mutex_);
  view_ = std::move(view);
}

void ModeAheadOfHandOff::touchscreen_asked() const {
  std::lock_guard lock(mutex_);
  touchscreen_asked_ = true;
}

runtime::ProbeRound ModeAheadOfHandOff::web_app_probe_asked() const {
  std::lock_guard lock(mutex_);
  // Reading the flag clears it, so one touchscreen command marks one probe: touchscreen, probe,
  // probe gives self_check and then boot.
  const bool self_check = std::exchange(touchscreen_asked_, false);
  return self_check ? runtime::ProbeRound::self_check : runtime::ProbeRound::boot;
}

void ModeAheadOfHandOff::after_probe(const runtime::ProbeOutcome& outcome,
                                     runtime::ProbeRound round) const {
  std::shared_ptr<shell::NextPageRendering> view;
  shell::PageRendering rendering;
  {
    // View and rendering are copied under the lock and used after it is released, so no call into
    // the view runs with the mutex held. The copied pointer keeps the view's switch alive
    // meanwhile.
    std::lock_guard lock(mutex_);
    view = view_;
    rendering = rendering_;
  }
  if (!view) return;
  switch (runtime::mode_ahead_after_probe(rendering, outcome, round)) {
    case runtime::ModeAhead::prepare_for_web_app:
      view->prepare_for_other_page();
      break;
    case runtime::ModeAhead::keep_console_page_mode:
      view->keep_shown_page_mode();
      break;
    case runtime::ModeAhead::unchanged:
      break;
  }
}

// Switches nothing itself; the new value counts from the next after_probe() on.
void ModeAheadOfHandOff::web_app_composited() const {
  std::lock_guard lock(mutex_);
  rendering_.other_pages_composited = true;
}

CommandDispatcher::CommandDispatcher(runtime::SharedRuntimeState state,
                                     runtime::TouchscreenScan scan,
                                     std::shared_ptr<const ModeAheadOfHandOff> mode_ahead,
                                     std::shared_ptr<wifi::WifiControl> wifi)
    : parts_{std::move(state), std::move(scan), std::move(mode_ahead), std::move(wifi)} {}

// The reply is moved from only when a name matches exactly; on false the caller still holds it and
// can answer.
bool CommandDispatcher::operator()(std::string_view name, std::string_view args_json,
                                   Reply& reply) const {
  for (const auto& command : kCommands) {
    if (command.name == name) {
      command.run(parts_, args_json, std::move(reply));
      return true;
    }
  }
  return false;
}

}  // namespace nimbra::lib
