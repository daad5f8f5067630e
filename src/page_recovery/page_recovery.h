// Keeps the kiosk page alive on a station nobody watches: a web process that ends is replaced
// by a fresh console page, one that stops answering is ended first, and a web app that cannot
// be reached hands the window back to the console page (whose boot then shows the offline
// screen). Web processes that keep dying end the whole program, for its service manager to
// start it again. Each way back is told in one journal line once the console page is loaded
// again, so a technician can read afterwards what the station went through.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "page_recovery/web_process_probe.h"
#include "shell/page_watch.h"

namespace nimbra::page_recovery {

// How long the web process may leave a question unanswered, or WebKit find it unresponsive,
// before it is ended.
inline constexpr std::chrono::milliseconds UNRESPONSIVE_LIMIT{10'000};
// How often the web process is looked at. WebKit's own verdict comes only once input waits on
// the process, and an untouched station must not keep a frozen page for ever. The kernel is
// asked first (it wakes nothing); the process itself only when the kernel finds it stopped,
// busy or in uninterruptible sleep, or when QUIET_QUESTION_INTERVAL has passed without a
// question: questions wake both processes' IPC and memory threads, and an idle station pays
// for each.
inline constexpr std::chrono::milliseconds QUESTION_INTERVAL{2'000};
inline constexpr std::chrono::milliseconds QUIET_QUESTION_INTERVAL{30'000};
// CPU time within one interval that makes a process that is not running at that instant a
// suspect too: it has been working flat out in between.
inline constexpr std::chrono::milliseconds BUSY_CPU{QUESTION_INTERVAL / 2};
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
// Writes one line (without its line feed) where the service manager keeps it
// (shell::write_error_line for the real thing).
using Journal = std::function<void(const std::string& line)>;
// The kernel's view of the program's web processes (sample_web_processes for the real thing).
using WebProcessSampler = std::function<std::vector<ProcessSample>()>;

// The ways back since the program started, by what began them.
struct WaysBack {
  unsigned web_process_ended = 0;    // crashed, out of memory, or ended from outside
  unsigned web_process_hung = 0;     // ended by us because it stopped answering
  unsigned web_app_unreachable = 0;  // the web app could not be reached
  std::optional<Clock::time_point> last;
};

class PageRecovery final : public shell::PageWatcher,
                           public std::enable_shared_from_this<PageRecovery> {
 public:
  PageRecovery(std::shared_ptr<shell::PageControl> control, FatalExit fatal, Journal journal,
               std::function<Clock::time_point()> now = Clock::now,
               WebProcessSampler web_processes = [] { return sample_web_processes(); });

  // Starts asking the web process every QUESTION_INTERVAL. Once, after it is shared.
  void start();

  void web_process_gone(shell::WebProcessEnd why) override;
  void responsiveness_changed(bool responsive) override;
  void script_dialog_shown() override;
  [[nodiscard]] bool main_frame_load_failed(std::string_view uri, shell::LoadFailure why) override;
  void main_frame_loaded(std::string_view uri) override;

  // UI thread, as every event.
  [[nodiscard]] const WaysBack& ways_back() const noexcept { return ways_back_; }

 private:
  // A way back under way: what happened, and since when the console page has been coming.
  struct WayBack {
    std::string what;
    Clock::time_point since;
  };

  void tick();
  [[nodiscard]] bool worth_asking();
  void end_hung_process(const char* why);
  void begin_way_back(std::string what);
  void cut_way_back_short();

  std::shared_ptr<shell::PageControl> control_;
  FatalExit fatal_;
  Journal journal_;
  std::function<Clock::time_point()> now_;
  WebProcessSampler web_processes_;
  std::map<pid_t, std::chrono::milliseconds> cpu_;  // each web process's CPU time at the last tick
  unsigned quiet_ticks_ = 0;  // ticks since the last question
  std::optional<WayBack> way_back_;
  WaysBack ways_back_;
  const char* hang_reason_ = "";  // why the process being ended was ended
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
