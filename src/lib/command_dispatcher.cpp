#include "lib/command_dispatcher.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "runtime/web_app_probe.h"

namespace nimbra::lib {
namespace {

using Reply = std::unique_ptr<shell::CommandReply>;

std::string config_json(const runtime::DeviceConsoleConfig& config) {
  // The page relies on this member order.
  nlohmann::ordered_json json;
  json["webAppUrl"] = config.webAppUrl;
  json["touchRequired"] = config.touchRequired;
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void get_device_console_config(const runtime::SharedRuntimeState& state,
                               const runtime::TouchscreenScan&, Reply reply) {
  if (const auto* error = std::get_if<runtime::ConfigError>(&state->config)) {
    reply->reject(error->message);
    return;
  }
  reply->resolve(config_json(std::get<runtime::DeviceConsoleConfig>(state->config)));
}

void probe_touchscreen(const runtime::SharedRuntimeState& state,
                       const runtime::TouchscreenScan& scan, Reply reply) {
  if (const auto* error = std::get_if<runtime::ConfigError>(&state->config)) {
    reply->reject(error->message);
    return;
  }
  const bool required = std::get<runtime::DeviceConsoleConfig>(state->config).touchRequired;
  reply->resolve(runtime::to_json(runtime::probe_touchscreen(required, scan)));
}

void probe_web_app(const runtime::SharedRuntimeState& state, const runtime::TouchscreenScan&,
                   Reply reply) {
  // The task owns the reply; it answers from the HTTP client's worker when the head is in.
  std::shared_ptr<shell::CommandReply> owner(std::move(reply));
  runtime::probe(state, [owner](runtime::ProbeOutcome outcome) {
    if (const auto* error = std::get_if<runtime::ConfigError>(&outcome)) {
      owner->reject(error->message);
    } else {
      owner->resolve(runtime::to_json(std::get<runtime::WebAppProbe>(outcome)));
    }
  });
}

struct Command {
  std::string_view name;
  void (*run)(const runtime::SharedRuntimeState&, const runtime::TouchscreenScan&, Reply);
};

constexpr Command kCommands[] = {
    {"get_device_console_config", get_device_console_config},
    {"probe_web_app", probe_web_app},
    {"probe_touchscreen", probe_touchscreen},
};

}  // namespace

CommandDispatcher::CommandDispatcher(runtime::SharedRuntimeState state,
                                     runtime::TouchscreenScan scan)
    : state_(std::move(state)), scan_(std::move(scan)) {}

bool CommandDispatcher::operator()(std::string_view name, std::string_view /*args_json*/,
                                   Reply& reply) const {
  for (const auto& command : kCommands) {
    if (command.name == name) {
      command.run(state_, scan_, std::move(reply));
      return true;
    }
  }
  return false;
}

}  // namespace nimbra::lib
