// What the console's control interface may see and do of the kiosk web view beyond the page
// controls (shell/page_watch.h): the address shown, a reload, a picture of what it shows, a
// reading of the console page. No GTK types here.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace nimbra::shell {

// UI thread only. Once the web view is gone each does nothing, and answers none.
class ControlledPage {
 public:
  virtual ~ControlledPage() = default;
  // The address of the page shown, as WebKit serialises it; empty before the first load.
  [[nodiscard]] virtual std::string uri() = 0;
  // When the page shown was committed (its first bytes replaced the page before).
  [[nodiscard]] virtual std::optional<std::chrono::system_clock::time_point> shown_since() = 0;
  // Loads the page shown again, as F5 does.
  virtual void reload() = 0;
  // A PNG of the whole window as the screen shows it (the page and the on-screen keyboard), or
  // none.
  virtual void snapshot_png(std::function<void(std::optional<std::string> png)> done) = 0;
  // The string value of `expression`, evaluated in a script world of the shell's own, and
  // only while the shell's asset scheme (the console page) is shown: the web app's pages are
  // never run anything. None otherwise, on a script error, or for a value that is no string.
  virtual void read_console_page(std::string expression,
                                 std::function<void(std::optional<std::string> value)> done) = 0;
  // When a touch, click or key last reached the kiosk window (its keyboard included); none
  // before the first.
  [[nodiscard]] virtual std::optional<std::chrono::steady_clock::time_point> last_input() {
    return std::nullopt;
  }
};

}  // namespace nimbra::shell
