// The native end of the command bridge on one web view: the message handler in our script
// world, the two bridge scripts, and the replies carried back to the page.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>

#include "shell/app_handle.h"
#include "shell/command_bridge.h"

namespace nimbra::shell::gtk {

// Installs the bridge into `manager`, which belongs to `web_view` alone. `handler` is called
// on the UI thread for each call from the embedded page; calls it does not take are rejected
// with "Command <name> not found".
[[nodiscard]] ShellStatus install_command_channel(WebKitUserContentManager* manager,
                                                  WebKitWebView* web_view,
                                                  std::shared_ptr<const CommandHandler> handler);

}  // namespace nimbra::shell::gtk
