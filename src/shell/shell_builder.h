// Assembling the window shell: shared state, the one command handler and the setup step,
// then the build from the application definition and the run of the event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <variant>

#include "shell/app_handle.h"
#include "shell/command_bridge.h"
#include "shell/definition.h"
#include "shell/keyboard.h"
#include "shell/page_rendering.h"
#include "shell/state_registry.h"
#include "shell/website_store.h"

namespace nimbra::shell {

// Runs once, on the UI thread, when the event loop starts and before any window exists.
using SetupStep = std::function<ShellStatus(AppHandle& app)>;

// The built shell. run() is called once, on the thread that built it (the UI thread).
class App {
 public:
  virtual ~App() = default;
  // Runs the event loop: the setup step first, then until the last window is closed (0).
  // A failed setup step writes "Failed to setup app: error encountered during setup hook: "
  // and its text as one line to standard error and ends the loop with 101.
  [[nodiscard]] virtual int run() = 0;
};

inline constexpr int kShellFailureStatus = 101;

// Build failures: no graphical display (GTK would not initialise), or any other error.
struct NoDisplay {
  std::string message;
};
using BuildError = std::variant<NoDisplay, ShellError>;

class ShellBuilder {
 public:
  template <typename T>
  ShellBuilder& manage(std::shared_ptr<const T> value) {
    state_.manage<T>(std::move(value));
    return *this;
  }
  ShellBuilder& command_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
  }
  ShellBuilder& setup(SetupStep step) {
    setup_ = std::move(step);
    return *this;
  }
  // How the web views draw their pages; without it, WebKit's compositing mode for every page
  // but the embedded one.
  ShellBuilder& rendering(PageRendering rendering) {
    rendering_ = rendering;
    return *this;
  }

  // The GDK backends to try, first to last, as GDK_BACKEND spells them ("x11,wayland"); set
  // before GTK starts. Without it, or empty, GDK's own order (or the session's GDK_BACKEND).
  ShellBuilder& display_backends(std::string backends) {
    backends_ = std::move(backends);
    return *this;
  }

  // Where pages store their data; without it, nothing outlives the process.
  ShellBuilder& website_store(WebsiteStore store) {
    store_ = std::move(store);
    return *this;
  }

  // The window's own on-screen keyboard; without it, none.
  ShellBuilder& keyboard(KeyboardOptions options) {
    keyboard_ = std::move(options);
    return *this;
  }

  // Initialises GTK on the calling thread, which becomes the UI thread.
  [[nodiscard]] tl::expected<std::unique_ptr<App>, BuildError> build(AppDefinition definition) &&;

 private:
  StateRegistry state_;
  std::string backends_;
  CommandHandler handler_;
  SetupStep setup_;
  PageRendering rendering_;
  WebsiteStore store_;
  KeyboardOptions keyboard_;
};

}  // namespace nimbra::shell
