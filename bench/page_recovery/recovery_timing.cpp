// Times the console's recovery in its own process (the program's start-up with a hook on the
// kiosk web view): from the moment its web process is killed, or stopped and then tapped with
// real X input, to the console page painted again (its boot screen in the document and two
// animation frames after it). Prints one line per round and a summary; asserts nothing.
//
//   page_recovery_timing               needs DISPLAY (bench/page_recovery/measure.sh)
//
// One run is four deaths and one hang: a sixth end of the web process within a minute would
// end the program, as it is meant to.
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "lib/startup.h"
#include "shell/gtk/shell_objects.h"
#include "support/process_tree.h"
#include "support/webkit_driver.h"

namespace {

using Clock = std::chrono::steady_clock;
using nimbra::testing::run_script;
using nimbra::testing::wait_until;

std::set<pid_t> web_processes() {
  return nimbra::testing::descendants_named(getpid(), nimbra::testing::kWebProcessName);
}

bool painted_boot(WebKitWebView* view) {
  return wait_until(
      [&] {
        const auto shown = run_script(
            view,
            "if (!document.querySelector('[data-testid=\"boot-screen\"]')) return false;"
            "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
            "return true;");
        return shown.json == "true";
      },
      std::chrono::seconds(60));
}

// The page off its boot screen (offline or self-check), so the next boot screen is new.
bool past_boot(WebKitWebView* view) {
  return wait_until(
      [&] {
        return run_script(view,
                          "return location.href.startsWith('nimbra:') && "
                          "!document.querySelector('[data-testid=\"boot-screen\"]');")
                   .json == "true";
      },
      std::chrono::seconds(60));
}

void tap(int x, int y) {
  const std::string command =
      "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "xdotool failed\n");
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void summary(const char* what, std::vector<double> figures) {
  if (figures.empty()) return;
  std::sort(figures.begin(), figures.end());
  std::printf("%-34s median %.2f s  min %.2f s  max %.2f s  (%zu rounds)\n", what,
              figures[figures.size() / 2], figures.front(), figures.back(), figures.size());
}

}  // namespace

constexpr int kDeaths = 4;
constexpr int kHangs = 1;

int main() {
  // Nothing to reach: the console ends each boot on its offline screen.
  setenv("NIMBRA_WEB_APP_URL", "http://127.0.0.1:9/", 1);
  setenv("NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP", "true", 1);
  setenv("NIMBRA_DEVICE_CONSOLE_ENV_FILE", "/nonexistent/device-console.env", 1);

  static int status = 0;
  nimbra::lib::RunOptions options;
  options.after_setup = [](nimbra::shell::ShellWebView& web_view) {
    WebKitWebView* view = web_view.native();
    std::vector<double> deaths, hangs;
    for (int round = 1; round <= kDeaths && status == 0; ++round) {
      if (!past_boot(view)) break;
      const auto victims = web_processes();
      const auto start = Clock::now();
      for (const pid_t pid : victims) kill(pid, SIGKILL);
      if (!painted_boot(view)) {
        status = 1;
        break;
      }
      deaths.push_back(seconds_since(start));
      std::printf("death %d: console page painted again after %.2f s\n", round, deaths.back());
      std::fflush(stdout);
    }
    // A hang is noticed once input waits on the web process; the tap follows the stop at once,
    // as an operator's would on a frozen screen.
    for (int round = 1; round <= kHangs && status == 0; ++round) {
      if (!past_boot(view)) break;
      const auto victims = web_processes();
      const auto start = Clock::now();
      for (const pid_t pid : victims) kill(pid, SIGSTOP);
      tap(540, 960);
      if (!painted_boot(view)) {
        status = 1;
        break;
      }
      hangs.push_back(seconds_since(start));
      for (const pid_t pid : web_processes()) kill(pid, SIGCONT);
      std::printf("hang %d: console page painted again after %.2f s\n", round, hangs.back());
      std::fflush(stdout);
    }
    summary("web process killed -> painted:", deaths);
    summary("web process stopped -> painted:", hangs);
    if (deaths.empty()) status = 1;
    gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))));
  };
  const int ran = nimbra::lib::run(options);
  std::fflush(nullptr);
  std::_Exit(ran != 0 ? ran : status);
}
