// The one handler for the console page's native commands.
#pragma once

#include <memory>
#include <string_view>

#include "runtime/runtime_state.h"
#include "runtime/touchscreen_probe.h"
#include "shell/command_bridge.h"

namespace nimbra::lib {

class CommandDispatcher {
 public:
  explicit CommandDispatcher(runtime::SharedRuntimeState state, runtime::TouchscreenScan scan = {});

  // A shell::CommandHandler: runs on the UI thread; false leaves `reply` with the bridge,
  // which rejects the call as not found. Arguments are ignored: no command takes any.
  bool operator()(std::string_view name, std::string_view args_json,
                  std::unique_ptr<shell::CommandReply>& reply) const;

 private:
  runtime::SharedRuntimeState state_;
  runtime::TouchscreenScan scan_;
};

}  // namespace nimbra::lib
