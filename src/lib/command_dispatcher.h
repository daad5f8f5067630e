// The one handler for the console page's native commands.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "runtime/rendering_choice.h"
#include "runtime/runtime_state.h"
#include "runtime/touchscreen_probe.h"
#include "runtime/web_app_probe.h"
#include "shell/command_bridge.h"
#include "shell/page_rendering.h"
#include "wifi/wifi_control.h"

namespace nimbra::lib {

// The window's drawing mode set ahead of the hand-off, from the web app probe's answers. Made
// with the dispatcher, before the shell exists; the setup step connects the web view's switch
// once it has made the view. Any thread.
class ModeAheadOfHandOff {
 public:
  explicit ModeAheadOfHandOff(shell::PageRendering rendering) : rendering_(rendering) {}

  void connect(std::shared_ptr<shell::NextPageRendering> view);
  // The page asked for the touchscreen: the web app probe it asks next is its self-check's.
  void touchscreen_asked() const;
  // The page asks for the web app: the round the probe belongs to.
  [[nodiscard]] runtime::ProbeRound web_app_probe_asked() const;
  // What `outcome` asks of the view's mode (runtime::mode_ahead_after_probe), done; nothing
  // before a view is connected.
  void after_probe(const runtime::ProbeOutcome& outcome, runtime::ProbeRound round) const;
  // The web app drew CSS 3D and is composited from now on: the console page takes that mode
  // ahead of the next hand-off, as for a web app composited from the start.
  void web_app_composited() const;

 private:
  mutable shell::PageRendering rendering_;
  mutable std::mutex mutex_;
  std::shared_ptr<shell::NextPageRendering> view_;
  mutable bool touchscreen_asked_ = false;
};

class CommandDispatcher {
 public:
  // `mode_ahead`, when given, hears every answer of the web app probe before the page does;
  // `wifi` answers the Wi-Fi commands (none: they answer that Wi-Fi cannot be managed here).
  explicit CommandDispatcher(runtime::SharedRuntimeState state, runtime::TouchscreenScan scan = {},
                             std::shared_ptr<const ModeAheadOfHandOff> mode_ahead = nullptr,
                             std::shared_ptr<wifi::WifiControl> wifi = nullptr);

  // A shell::CommandHandler: runs on the UI thread; false leaves `reply` with the bridge,
  // which rejects the call as not found. Only the Wi-Fi commands read their arguments.
  bool operator()(std::string_view name, std::string_view args_json,
                  std::unique_ptr<shell::CommandReply>& reply) const;

  // What each command is handed.
  struct Parts {
    runtime::SharedRuntimeState state;
    runtime::TouchscreenScan scan;
    std::shared_ptr<const ModeAheadOfHandOff> mode_ahead;
    std::shared_ptr<wifi::WifiControl> wifi;
  };

 private:
  Parts parts_;
};

}  // namespace nimbra::lib
