// What the setup step may do with the running shell: make the kiosk window and its web view
// from the application definition. No GTK types here; the GTK side defines the window and web
// view objects (src/shell/gtk/shell_objects.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "shell/controlled_page.h"
#include "shell/definition.h"
#include "shell/kiosk_window.h"
#include "shell/page_rendering.h"
#include "shell/page_watch.h"
#include "shell/screen_power.h"
#include "shell/state_registry.h"

namespace nimbra::shell {

struct ShellError {
  std::string message;
};
using ShellStatus = tl::expected<void, ShellError>;
template <typename T>
using ShellResult = tl::expected<T, ShellError>;

enum class NavigationVerdict {
  refused,
  allowed,
  // Allowed, and the page it loads may start media with sound without a gesture of its own.
  allowed_with_sound,
};

// Asked on the UI thread before every navigation of the web view, in any frame, with the
// target URI as WebKit serialises it.
using NavigationHook = std::function<NavigationVerdict(std::string_view uri)>;

// Asked on the UI thread when a load of the main frame failed because the web engine does not
// trust the server's certificate, with the URI and the chain the server sent (DER, its own
// certificate first). The host to accept that one certificate for, after which the shell
// loads the URI again; none lets the failure stand.
using CertificateHook = std::function<std::optional<std::string>(
    std::string_view uri, const std::vector<std::string>& chain)>;

class ShellWindow;   // a toplevel window made by the shell
class ShellWebView;  // a web view made by the shell, with the asset scheme and command bridge

// Handed to the setup step; valid for as long as the shell runs. UI thread only.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  [[nodiscard]] virtual const AppDefinition& definition() const = 0;
  [[nodiscard]] virtual const StateRegistry& state() const = 0;

  // A toplevel window as `window` describes it (title, size, decorations, keep-above,
  // resizable, visibility, the definition's icon). The loop ends once every window made here
  // has been closed again.
  [[nodiscard]] virtual ShellResult<std::shared_ptr<ShellWindow>> create_window(
      const WindowDefinition& window) = 0;
  // A web view loading `window`'s start page from the asset scheme, with `hook` deciding
  // every navigation and `certificates`, when given, a second look at refused certificates.
  [[nodiscard]] virtual ShellResult<std::shared_ptr<ShellWebView>> create_web_view(
      const WindowDefinition& window, NavigationHook hook, CertificateHook certificates) = 0;
  // Puts `web_view` into `window`, which must be alive and empty.
  [[nodiscard]] virtual ShellStatus attach(ShellWindow& window, ShellWebView& web_view) = 0;
  // The window-operations handle of `window`; cloneable, usable after the window is gone
  // (its operations then fail).
  [[nodiscard]] virtual KioskWindowHandle kiosk_window(ShellWindow& window) = 0;
  // Destroys `window` and whatever it holds, without ending the loop.
  virtual void discard(ShellWindow& window) = 0;
  // Ends the loop as a stop signal does: the windows close, and the loop ends once WebKit has
  // written what it holds (at most a few seconds); run() then returns 0.
  virtual void request_stop() = 0;

  // The controls of `web_view`'s page, whose start page is `window`'s.
  [[nodiscard]] virtual std::shared_ptr<PageControl> page_control(
      ShellWebView& web_view, const WindowDefinition& window) = 0;
  // Lets `watcher` hear what happens to `web_view`'s page from now on; it lives as long as
  // the web view.
  virtual void watch_page(ShellWebView& web_view, std::shared_ptr<PageWatcher> watcher) = 0;
  // What the console's control interface sees and does of `web_view`'s page.
  [[nodiscard]] virtual std::shared_ptr<ControlledPage> controlled_page(ShellWebView& web_view) = 0;
  // The switch of `web_view`'s drawing mode ahead of its next navigation; usable from any
  // thread, for as long as the caller keeps it (it does nothing once the web view is gone).
  [[nodiscard]] virtual std::shared_ptr<NextPageRendering> next_page_rendering(
      ShellWebView& web_view) = 0;
  // The panel's power under `window`, and the input that wakes it; one per process.
  [[nodiscard]] virtual std::shared_ptr<ScreenPower> screen_power(ShellWindow& window) = 0;
  // Lets `told` hear, on the UI thread, when `web_view` was switched to compositing because
  // a page of the web app drew CSS 3D (PageRendering::other_pages_composited_on_3d).
  virtual void when_composited_for_3d(ShellWebView& web_view, CompositedFor3d told) = 0;
};

}  // namespace nimbra::shell
