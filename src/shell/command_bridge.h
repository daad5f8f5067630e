// The page-to-native command channel as the rest of the program sees it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace nimbra::shell {

// The one-shot reply of a page call. Either member may be called from any thread, and
// exactly one of them exactly once; the shell carries the answer to the UI thread.
class CommandReply {
 public:
  virtual ~CommandReply() = default;
  virtual void resolve(std::string json_text) = 0;
  virtual void reject(std::string message) = 0;
};

// Called on the UI thread for each page call. Returns false when it did not take the call
// (the reply is then left with the caller, which rejects with "Command <name> not found");
// when it returns true it has moved the reply out.
using CommandHandler = std::function<bool(std::string_view name, std::string_view args_json,
                                          std::unique_ptr<CommandReply>& reply)>;

// The name of the bridge object the shell installs on the embedded page's window:
// window.__NIMBRA_KIOSK__.invoke(command, args, options) -> Promise.
inline constexpr std::string_view kBridgeObjectName = "__NIMBRA_KIOSK__";

}  // namespace nimbra::shell
