// The console's control interface on the system bus: the bus's name, the calls, and the
// credentials of each caller as the bus daemon knows them. No decisions here: each call goes
// to a handler with its caller, and the handler's answer goes back. GLib's GIO only.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace nimbra::shell {

struct ControlCaller {
  uid_t uid = static_cast<uid_t>(-1);
  std::vector<gid_t> groups;  // empty when the bus daemon does not tell them
};

enum class ControlMethod { status, reload, home, screenshot, set_inspector, set_screen };

struct ControlRequest {
  ControlMethod method = ControlMethod::status;
  bool on = false;  // set_inspector, set_screen
};

struct ControlDone {};
struct ControlText {
  std::string text;
};
struct ControlBytes {
  std::string bytes;
};
struct ControlError {
  bool refused = false;  // the caller may not: AccessDenied; otherwise the control failed
  std::string message;
};
using ControlReply = std::variant<ControlDone, ControlText, ControlBytes, ControlError>;
using ControlAnswer = std::function<void(ControlReply)>;
// Called on the UI thread; `answer` once, on any thread, now or later.
using ControlHandler =
    std::function<void(const ControlCaller&, const ControlRequest&, ControlAnswer answer)>;

// Starts owning the control interface's name on the system bus (DBUS_SYSTEM_BUS_ADDRESS, or
// the system's own) and serving calls with `handler`, from the UI thread's main loop, on a
// connection of its own. A machine without a system bus has no control, silently; a bus that
// refuses the name (its policy file is missing) or a name another process holds is one line
// through `journal`, and the console waits in the bus's queue for the name. A bus that goes
// away is connected to again, and the name owned again, once it is back. None of it stops
// the console.
void serve_control_bus(ControlHandler handler, std::function<void(const std::string&)> journal);

}  // namespace nimbra::shell
