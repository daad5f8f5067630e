/*
 * Follows the engine files mapped into this process and starts the console again, at most once,
 * after they were replaced and the page has come to a quiet moment. The entry function takes the
 * first look and puts all state into one shared Watch, which a chain of timers then carries, each
 * look arming the next. A look that finds a replacement gathers what the page is doing, directly
 * or through the page's later answer, before the restart is decided.
 */
#include "lib/engine_restart.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <utility>

#include "engine_update/engine_update.h"
#include "remote_control/console_status.h"

namespace nimbra::lib {
namespace {

namespace eu = engine_update;
using namespace std::chrono_literals;

constexpr auto kLookEvery = 5s;

std::vector<eu::Mapping> own_mappings() {
  std::ifstream in("/proc/self/maps");
  std::ostringstream text;
  text << in.rdbuf();
  return eu::mapped_files(text.str());
}

struct Watch {
  std::shared_ptr<shell::PageControl> timer;
  std::shared_ptr<shell::ControlledPage> page;
  std::function<void(const std::string&)> journal;
  std::function<void()> start_again;
  std::vector<eu::Watched> watched;
  eu::ReplacementWatch replacement;
  eu::Clock::time_point started = eu::Clock::now();
  bool starting_again = false;
};

// Called anew at each look after a replacement, and from page answers that may come late. The flag
// is set before anything else happens, so an answer still under way cannot start the console
// twice.
void start_again_when_quiet(const std::shared_ptr<Watch>& watch, const std::string& changed,
                            const eu::Moment& moment) {
  if (watch->starting_again || !eu::quiet(moment)) return;
  watch->starting_again = true;
  watch->journal("engine update: WebKitGTK's files were replaced (" + changed +
                 "); the console starts again in place");
  watch->start_again();
}

void look(const std::shared_ptr<Watch>& watch) {
  if (watch->starting_again) return;
  const auto now = eu::Clock::now();
  watch->replacement.observe(eu::look_at(watch->watched, own_mappings()), now);
  const auto changed = watch->replacement.replaced(now);
  if (!changed) {
    watch->timer->after(kLookEvery, [watch] { look(watch); });
    return;
  }
  const std::string uri = watch->page->uri();
  const bool console_page = uri.starts_with("nimbra:");
  // The restart ends the loop; until the moment is quiet the looks go on.
  watch->timer->after(kLookEvery, [watch] { look(watch); });
  if (!console_page) {
    // Without any input so far, the idle time counts from the start of the watch: begun 40 s ago
    // and never touched gives 40 s.
    const auto input = watch->page->last_input().value_or(watch->started);
    start_again_when_quiet(watch, *changed, {false, false, now - input});
    return;
  }
  watch->page->read_console_page(
      std::string(remote_control::CONSOLE_PAGE_READING),
      [watch, changed = *changed](std::optional<std::string> text) {
        // An answer without text counts as no check running, so it does not hold the restart back.
        bool running = false;
        if (text) {
          for (const auto& row : remote_control::read_console_page(*text).checks) {
            running = running || row.status == "checking";
          }
        }
        start_again_when_quiet(watch, changed, {true, running, {}});
      });
}

}  // namespace

void watch_engine_updates(std::shared_ptr<shell::PageControl> timer,
                          std::shared_ptr<shell::ControlledPage> page,
                          std::function<void(const std::string&)> journal,
                          std::function<void()> start_again) {
  const auto mappings = own_mappings();
  auto watched = eu::watched_files(mappings);
  if (watched.empty()) return;  // linked some other way: nothing of the engine to follow
  eu::ReplacementWatch replacement(watched, eu::look_at(watched, mappings));
  if (!replacement.stale_at_start().empty()) {
    journal("engine update: " + replacement.stale_at_start().front() +
            " is not the file this console mapped; it starts again only when it changes again");
  }
  // The values follow the order of Watch's fields; the last two keep their defaults. The pending
  // callbacks hold the shared pointer and so keep the Watch alive.
  auto watch = std::make_shared<Watch>(Watch{std::move(timer), std::move(page), std::move(journal),
                                             std::move(start_again), std::move(watched),
                                             std::move(replacement)});
  watch->timer->after(kLookEvery, [watch] { look(watch); });
}

}  // namespace nimbra::lib
