// The console's answers to its control interface: who may call (src/remote_control/access),
// the status gathered from the page, its web process, the recoveries and the folders, and the
// controls carried out on the kiosk web view. Every control and every refusal is one journal
// line naming the caller.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/screen_sleep.h"
#include "page_recovery/page_recovery.h"
#include "remote_control/console_status.h"
#include "shell/control_bus.h"
#include "shell/controlled_page.h"
#include "shell/page_rendering.h"
#include "shell/page_watch.h"
#include "shell/website_store.h"

namespace nimbra::lib {

// The web app's switch to compositing for CSS 3D as it stands (ConsoleStatus's
// compositing_for_3d); any thread.
class CompositingFor3d {
 public:
  enum class State { not_watched, watching, switched, remembered };
  explicit CompositingFor3d(State state) : state_(state) {}
  [[nodiscard]] State state() const noexcept { return state_.load(); }
  // The web app drew CSS 3D and its view was switched; only from watching.
  void switched() noexcept {
    State watching = State::watching;
    state_.compare_exchange_strong(watching, State::switched);
  }

 private:
  std::atomic<State> state_;
};

// What stays the same while the console runs.
struct ConsoleFacts {
  std::string version;
  remote_control::WallClock::time_point started;
  shell::PageRendering rendering;
  shell::WebsiteStore store;
  // The admin group's id as the machine knows it now (a group made after the start counts at
  // once), none while there is no such group.
  std::function<std::optional<gid_t>()> admin_group;
  // While the inspector is on: when it switches itself off, and whether WebKit in this
  // process really listens on its port (checked at each status).
  std::optional<std::chrono::steady_clock::time_point> inspector_until;
  std::function<bool()> inspector_listens;
  std::string web_app_origin;  // empty when the settings are bad
  // None: not watched.
  std::shared_ptr<const CompositingFor3d> compositing_for_3d;
};

// Turns the remote Web Inspector on or off; the loopback address it listens on while on, or
// why it could not. Its answer may come after the console has started again.
using InspectorSwitch = std::function<tl::expected<std::string, std::string>(bool on)>;

class ConsoleControl final : public std::enable_shared_from_this<ConsoleControl> {
 public:
  ConsoleControl(ConsoleFacts facts, std::shared_ptr<shell::PageControl> control,
                 std::shared_ptr<shell::ControlledPage> page,
                 std::shared_ptr<const page_recovery::PageRecovery> recovery,
                 std::optional<std::string> inspector, InspectorSwitch inspector_switch,
                 std::function<void(const std::string&)> journal,
                 std::shared_ptr<ScreenSleep> panel = nullptr);

  // UI thread: the bus glue's handler.
  void handle(const shell::ControlCaller& caller, const shell::ControlRequest& request,
              shell::ControlAnswer answer);

 private:
  void gather_status(shell::ControlAnswer answer);

  ConsoleFacts facts_;
  std::shared_ptr<shell::PageControl> control_;
  std::shared_ptr<shell::ControlledPage> page_;
  std::shared_ptr<const page_recovery::PageRecovery> recovery_;
  std::optional<std::string> inspector_;
  InspectorSwitch inspector_switch_;
  std::function<void(const std::string&)> journal_;
  bool said_inspector_missing_ = false;
  std::shared_ptr<ScreenSleep> panel_;
};

}  // namespace nimbra::lib
