// Keeps the kiosk page alive on a station nobody watches: a web process that ends is replaced
// by a fresh console page, one that stops answering is ended first, and a web app that cannot
// be reached hands the window back to the console page (whose boot then shows the offline
// screen). Web processes that keep dying end the whole program, for its service manager to
// start it again.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>

#include "shell/page_watch.h"

namespace nimbra::page_recovery {

// How long the web process may leave a question unanswered, or WebKit find it unresponsive,
// before it is ended.
inline constexpr std::chrono::milliseconds UNRESPONSIVE_LIMIT{10'000};
// How often the web process is asked. WebKit's own verdict comes only once input waits on the
// process, and an untouched station must not keep a frozen page for ever.
inline constexpr std::chrono::milliseconds QUESTION_INTERVAL{2'000};
// Questions are asked and looked at on one timer of this interval, so a question left open
// is ended after exactly this many of its ticks.
static_assert(UNRESPONSIVE_LIMIT % QUESTION_INTERVAL == std::chrono::milliseconds::zero());
inline constexpr unsigned QUESTION_TICKS_TO_LIMIT = UNRESPONSIVE_LIMIT / QUESTION_INTERVAL;
// More ends of the web process than this within the window end the program.
inline constexpr std::size_t WEB_PROCESS_END_LIMIT = 5;
inline constexpr std::chrono::seconds WEB_PROCESS_END_WINDOW{60};

// The exit status and line of a program whose pages keep losing their web process
// (EX_TEMPFAIL: worth starting again).
inline constexpr int RECOVERY_EXIT_STATUS = 75;
inline constexpr const char* GIVE_UP_LINE =
    "kiosk web process ended more than 5 times within 60 s\n";

using Clock = std::chrono::steady_clock;
// Ends the process: writes `line` (with its line feed) to standard error, exits with `status`.
using FatalExit = std::function<void(const char* line, int status)>;

class PageRecovery final : public shell::PageWatcher,
                           public std::enable_shared_from_this<PageRecovery> {
 public:
  PageRecovery(std::shared_ptr<shell::PageControl> control, FatalExit fatal,
               std::function<Clock::time_point()> now = Clock::now);

  // Starts asking the web process every QUESTION_INTERVAL. Once, after it is shared.
  void start();

  void web_process_gone(shell::WebProcessEnd why) override;
  void responsiveness_changed(bool responsive) override;
  void script_dialog_shown() override;
  [[nodiscard]] bool main_frame_load_failed(std::string_view uri, shell::LoadFailure why) override;

 private:
  void tick();
  void end_hung_process();

  std::shared_ptr<shell::PageControl> control_;
  FatalExit fatal_;
  std::function<Clock::time_point()> now_;
  std::deque<Clock::time_point> ends_;  // within the last window
  bool responsive_ = true;              // WebKit's verdict
  unsigned hang_ = 0;        // counts WebKit's hangs, so a check of an earlier one does nothing
  unsigned asked_ = 0;       // questions sent so far
  unsigned waiting_ = 0;     // the unanswered question, 0 when none
  unsigned open_ticks_ = 0;  // ticks the unanswered question has been open
  bool in_dialog_ = false;   // waiting for the operator, not stuck
  bool ending_ = false;      // the hung process is being ended
};

}  // namespace nimbra::page_recovery
