// The recovery decisions against a fake page, a hand-moved clock and a scripted kernel: what it
// loads, ends, asks and schedules for each thing that happens to the page, what it writes to
// the journal, and when it gives up on the program.
#include "page_recovery/page_recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nimbra::page_recovery {
namespace {

using namespace std::chrono_literals;
using shell::LoadFailure;
using shell::WebProcessEnd;

// Records what recovery asks of the page. Timers run on a hand-moved clock; questions to the
// web process wait until the test answers them.
class FakePage : public shell::PageControl {
 public:
  std::vector<std::string> calls;
  std::vector<std::function<void()>> questions;  // unanswered, oldest first
  Clock::time_point now{};

  void load_start_page() override { calls.emplace_back("load_start_page"); }
  void terminate_web_process() override { calls.emplace_back("terminate_web_process"); }
  void ask_web_process(std::function<void()> answered) override {
    questions.push_back(std::move(answered));
  }
  void after(std::chrono::milliseconds delay, std::function<void()> task) override {
    timers_.push_back({now + delay, std::move(task)});
  }

  // Moves the clock on by `span`, running each timer that comes due on the way in order.
  void advance(std::chrono::milliseconds span) {
    const Clock::time_point until = now + span;
    for (;;) {
      auto next = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->due <= until && (next == timers_.end() || it->due < next->due)) next = it;
      }
      if (next == timers_.end()) break;
      now = next->due;
      auto task = std::move(next->task);
      timers_.erase(next);
      task();
    }
    now = until;
  }
  void answer_all() {
    for (auto& answered : std::exchange(questions, {})) answered();
  }
  [[nodiscard]] std::size_t pending_timers() const { return timers_.size(); }

 private:
  struct Timer {
    Clock::time_point due;
    std::function<void()> task;
  };
  std::vector<Timer> timers_;
};

struct Exit {
  std::string line;
  int status = 0;
};

// The page, the program's exit, its journal and what the kernel says of its web processes:
// nothing unless a test says (then every tick asks, as where /proc shows no process).
struct Subject {
  std::shared_ptr<FakePage> page = std::make_shared<FakePage>();
  std::optional<Exit> exit;
  std::vector<std::string> journal;
  std::vector<ProcessSample> kernel;
  std::shared_ptr<PageRecovery> recovery = std::make_shared<PageRecovery>(
      page,
      [this](const char* line, int status) {
        exit = Exit{line, status};
      },
      [this](const std::string& line) { journal.push_back(line); }, [this] { return page->now; },
      [this] { return kernel; });
};

const std::vector<std::string> kLoad{"load_start_page"};

TEST(PageRecovery, AnyEndOfTheWebProcessLoadsTheConsolePageAfresh) {
  for (const auto why : {WebProcessEnd::crashed, WebProcessEnd::exceeded_memory_limit,
                         WebProcessEnd::terminated_on_request}) {
    SCOPED_TRACE(static_cast<int>(why));
    Subject s;
    s.recovery->web_process_gone(why);
    EXPECT_EQ(s.page->calls, kLoad);
    EXPECT_FALSE(s.exit);
  }
}

// What the control interface's status counts: each way back by what began it, and when the
// last began; a cancelled or refused load and the console page's own failure are none.
TEST(PageRecovery, WaysBackAreCountedByWhatBeganThem) {
  Subject s;
  EXPECT_EQ(s.recovery->ways_back().web_process_ended, 0U);
  EXPECT_FALSE(s.recovery->ways_back().last);
  s.recovery->web_process_gone(WebProcessEnd::crashed);
  s.page->advance(20s);
  s.recovery->web_process_gone(WebProcessEnd::exceeded_memory_limit);
  s.recovery->main_frame_loaded("nimbra://localhost/index.html");
  s.page->advance(20s);
  static_cast<void>(
      s.recovery->main_frame_load_failed("https://h5.example/", LoadFailure::unreachable));
  const Clock::time_point unreachable_at = s.page->now;
  static_cast<void>(
      s.recovery->main_frame_load_failed("https://h5.example/", LoadFailure::cancelled));
  static_cast<void>(
      s.recovery->main_frame_load_failed("https://elsewhere.example/", LoadFailure::refused));
  static_cast<void>(s.recovery->main_frame_load_failed("nimbra://localhost/index.html",
                                                       LoadFailure::unreachable));
  s.recovery->main_frame_loaded("nimbra://localhost/index.html");
  // A process that stops answering is ended by the recovery: a hang, not an end.
  s.recovery->responsiveness_changed(false);
  s.page->advance(UNRESPONSIVE_LIMIT);
  ASSERT_EQ(s.page->calls.back(), "terminate_web_process");
  EXPECT_EQ(s.recovery->ways_back().last, unreachable_at) << "a hang counts once it is ended";
  s.recovery->web_process_gone(WebProcessEnd::terminated_on_request);
  const WaysBack& ways = s.recovery->ways_back();
  EXPECT_EQ(ways.web_process_ended, 2U);
  EXPECT_EQ(ways.web_process_hung, 1U);
  EXPECT_EQ(ways.web_app_unreachable, 1U);
  EXPECT_EQ(ways.last, s.page->now);
  EXPECT_FALSE(s.exit);
}

TEST(PageRecovery, MoreThanFiveEndsWithinSixtySecondsEndTheProgram) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> ends;  // since the start
    std::optional<std::size_t> fatal_at;          // index of the end that gives up
  };
  const Case cases[] = {
      {"five at once", {0ms, 0ms, 0ms, 0ms, 0ms}, std::nullopt},
      {"six at once", {0ms, 0ms, 0ms, 0ms, 0ms, 0ms}, 5},
      {"the sixth just inside the minute", {0ms, 1s, 2s, 3s, 4s, 59'999ms}, 5},
      {"the sixth as the first leaves the minute", {0ms, 1s, 2s, 3s, 4s, 60s}, std::nullopt},
      {"a steady end every 12 s for ever",
       {0s, 12s, 24s, 36s, 48s, 60s, 72s, 84s, 96s, 108s},
       std::nullopt},
      {"quiet first, then a burst", {0s, 100s, 101s, 102s, 103s, 104s, 105s}, 6},
      {"a burst after old ones that have left the minute",
       {0s, 1s, 2s, 3s, 4s, 70s, 71s, 72s, 73s, 74s},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Subject s;
    for (std::size_t i = 0; i < c.ends.size(); ++i) {
      s.page->now = Clock::time_point{} + c.ends[i];
      s.recovery->web_process_gone(WebProcessEnd::crashed);
      if (s.exit) {
        EXPECT_EQ(std::optional<std::size_t>(i), c.fatal_at);
        break;
      }
    }
    if (c.fatal_at) {
      ASSERT_TRUE(s.exit);
      EXPECT_EQ(s.exit->line, "kiosk web process ended more than 5 times within 60 s\n");
      EXPECT_EQ(s.exit->status, 75);
      // Each end before the last loaded the console page; the last loads nothing.
      EXPECT_EQ(s.page->calls.size(), *c.fatal_at);
    } else {
      EXPECT_FALSE(s.exit);
      EXPECT_EQ(s.page->calls.size(), c.ends.size());
    }
  }
}

// What happens to the web process, step by step on the clock, and what recovery asks of the
// page. Recovery asks the web process a question every 2 s and WebKit gives its own verdict;
// either one left standing for 10 s ends the process, unless the page waits on an alert.
TEST(PageRecovery, AWebProcessThatStopsAnsweringForTheLimitIsEnded) {
  enum Kind { wait, answer, unresponsive, responsive, dialog, gone, drop_recovery };
  struct Step {
    Kind kind;
    std::chrono::milliseconds span = 0ms;  // for wait
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> terminate{"terminate_web_process"};
  const auto answering_for = [](int seconds) {
    std::vector<Step> steps;
    for (int s = 0; s < seconds; ++s) steps.insert(steps.end(), {{answer}, {wait, 1s}});
    return steps;
  };
  const Case cases[] = {
      {"a process that answers is left alone", answering_for(120), {}},
      {"no answer for just under 10 s: left alone", {{wait, 9'999ms}}, {}},
      {"no answer for 10 s", {{wait, 10s}}, terminate},
      {"no answer for a minute: ended once", {{wait, 60s}}, terminate},
      {"answers, then stops: 10 s from the first question left open",
       {{answer}, {wait, 2s}, {wait, 9'999ms}},
       {}},
      {"answers, then stops, for good", {{answer}, {wait, 2s}, {wait, 10s}}, terminate},
      {"an answer just in time, then none", {{wait, 9s}, {answer}, {wait, 30s}}, terminate},
      {"ended, gone, and the new process answers",
       [&] {
         std::vector<Step> steps{{wait, 10s}, {gone}};
         const auto rest = answering_for(60);
         steps.insert(steps.end(), rest.begin(), rest.end());
         return steps;
       }(),
       {"terminate_web_process", "load_start_page"}},
      {"ended, gone, and the new process hangs too",
       {{wait, 10s}, {gone}, {wait, 12s}},
       {"terminate_web_process", "load_start_page", "terminate_web_process"}},
      {"WebKit's verdict alone, while questions are answered",
       [&] {
         std::vector<Step> steps{{unresponsive}};
         const auto rest = answering_for(10);
         steps.insert(steps.end(), rest.begin(), rest.end());
         return steps;
       }(),
       terminate},
      {"WebKit's verdict taken back in time",
       [&] {
         std::vector<Step> steps{{unresponsive}, {answer}, {wait, 5s}, {responsive}};
         const auto rest = answering_for(30);
         steps.insert(steps.end(), rest.begin(), rest.end());
         return steps;
       }(),
       {}},
      {"both at once: ended once", {{unresponsive}, {wait, 30s}}, terminate},
      {"an alert waits for the operator as long as it takes", {{dialog}, {wait, 600s}}, {}},
      {"the alert is answered and the process answers again",
       [&] {
         std::vector<Step> steps{{dialog}, {wait, 25s}};
         const auto rest = answering_for(60);
         steps.insert(steps.end(), rest.begin(), rest.end());
         return steps;
       }(),
       {}},
      {"the alert is answered, then the process stops answering",
       {{dialog}, {wait, 25s}, {answer}, {wait, 12s}},
       terminate},
      {"an alert of the ended process does not shield the new one",
       {{dialog}, {gone}, {wait, 12s}},
       {"load_start_page", "terminate_web_process"}},
      {"the watcher is gone", {{drop_recovery}, {wait, 60s}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Subject s;
    s.recovery->start();
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case wait:
          s.page->advance(step.span);
          break;
        case answer:
          s.page->answer_all();
          break;
        case unresponsive:
          s.recovery->responsiveness_changed(false);
          break;
        case responsive:
          s.recovery->responsiveness_changed(true);
          break;
        case dialog:
          s.recovery->script_dialog_shown();
          break;
        case gone:
          s.recovery->web_process_gone(WebProcessEnd::terminated_on_request);
          break;
        case drop_recovery:
          s.recovery.reset();
          break;
      }
    }
    EXPECT_EQ(s.page->calls, c.calls);
    EXPECT_FALSE(s.exit);
  }
}

// A settled station idles with the watch on: each pending timer is one more wake of the UI
// thread, so questions that are answered must not leave timers of their own behind.
TEST(PageRecovery, AnAnsweringProcessIsWatchedWithOneTimer) {
  Subject s;
  s.recovery->start();
  for (int question = 0; question < 30; ++question) {
    ASSERT_EQ(s.page->questions.size(), 1U) << "question " << question;
    s.page->answer_all();
    EXPECT_EQ(s.page->pending_timers(), 1U) << "question " << question;
    s.page->advance(QUESTION_INTERVAL);
  }
  EXPECT_TRUE(s.page->calls.empty());
}

TEST(PageRecovery, AWebAppThatCannotBeReachedHandsTheWindowBackToTheConsolePage) {
  struct Case {
    const char* name;
    std::string uri;
    LoadFailure why;
    bool handled;  // false: WebKit shows its error page
    bool loads_console;
  };
  const Case cases[] = {
      {"web app refused the connection", "https://h5.example/station/", LoadFailure::unreachable,
       true, true},
      {"plain http web app on the local network", "http://192.168.1.20:8080/",
       LoadFailure::unreachable, true, true},
      {"a navigation that was cancelled", "https://h5.example/other", LoadFailure::cancelled, true,
       false},
      {"a navigation the hook refused", "https://elsewhere.example/", LoadFailure::refused, true,
       false},
      {"the console page itself: going back would fail again", "nimbra://localhost/index.html",
       LoadFailure::unreachable, false, false},
      {"a cancelled load of the console page", "nimbra://localhost/index.html",
       LoadFailure::cancelled, true, false},
      {"no address at all", "", LoadFailure::unreachable, true, true},
      {"a scheme that only starts like the console's", "nimbrax://localhost/",
       LoadFailure::unreachable, true, true},
      {"the console's scheme name as a host", "https://nimbra/", LoadFailure::unreachable, true,
       true},
      {"an address with a NUL and a huge path",
       std::string("https://h5.example/\0", 20) + std::string(1 << 20, 'a'),
       LoadFailure::unreachable, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Subject s;
    EXPECT_EQ(s.recovery->main_frame_load_failed(c.uri, c.why), c.handled);
    EXPECT_EQ(s.page->calls, c.loads_console ? kLoad : std::vector<std::string>{});
    EXPECT_EQ(s.page->pending_timers(), 0U);
  }
}

// The kernel is looked at every tick and the web process asked only when the kernel finds it
// stopped, running, in uninterruptible sleep or busy since the last look, or once 30 s have
// passed without a question. Each case scripts one process's state and CPU time, tick by
// tick, and names the ticks (0 = at start) on which a question is asked; no question is
// answered here, so a question asked stays open until its limit ends the process.
TEST(PageRecovery, TheKernelIsAskedFirstAndTheProcessOnlyWhenItLooksStuck) {
  struct Look {
    char state;
    std::chrono::milliseconds cpu;
  };
  struct Case {
    const char* name;
    std::vector<Look> looks;   // tick by tick; the last one holds after
    int ticks;                 // how many ticks to run
    std::vector<int> asked;    // ticks on which a question was asked
    bool answer;               // answer each question at once
  };
  const auto sleeping = [](std::size_t n) { return std::vector<Look>(n, Look{'S', 100ms}); };
  const Case cases[] = {
      {"asleep and idle: a question every 30 s only", sleeping(1), 46, {14, 29, 44}, true},
      {"stopped", {{'S', 0ms}, {'S', 0ms}, {'T', 0ms}}, 4, {2}, false},
      {"stopped by a tracer", {{'S', 0ms}, {'t', 0ms}}, 3, {1}, false},
      {"running flat out", {{'S', 0ms}, {'R', 1'900ms}}, 3, {1}, false},
      {"in uninterruptible sleep", {{'S', 0ms}, {'D', 0ms}}, 3, {1}, false},
      {"asleep at the look but busy in between",
       {{'S', 0ms}, {'S', 1'000ms}, {'S', 1'000ms}},
       4,
       {1},
       true},
      {"asleep, a little work in between", {{'S', 0ms}, {'S', 900ms}, {'S', 1'800ms}}, 4, {}, true},
      {"a zombie is WebKit's to report", {{'Z', 0ms}}, 10, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Subject s;
    std::vector<int> asked;
    for (int tick = 0; tick < c.ticks; ++tick) {
      const Look look = c.looks[std::min<std::size_t>(tick, c.looks.size() - 1)];
      s.kernel = {{4242, look.state, look.cpu}};
      const std::size_t before = s.page->questions.size();
      if (tick == 0) {
        s.recovery->start();
      } else {
        s.page->advance(QUESTION_INTERVAL);
      }
      if (s.page->questions.size() > before) asked.push_back(tick);
      if (c.answer) s.page->answer_all();
    }
    EXPECT_EQ(asked, c.asked);
    EXPECT_TRUE(s.page->calls.empty());
  }
}

// A process that stops at any moment is ended 10 to 12 s later, the kernel telling on it at the
// next tick and its question then left open for the limit.
TEST(PageRecovery, AStoppedProcessIsEndedWithinTwelveSecondsOfStopping) {
  for (const auto into_tick : {0ms, 1ms, 1'000ms, 1'999ms}) {
    SCOPED_TRACE(into_tick.count());
    Subject s;
    s.kernel = {{4242, 'S', 0ms}};
    s.recovery->start();
    s.page->answer_all();
    s.page->advance(10 * QUESTION_INTERVAL + into_tick);
    s.page->answer_all();
    s.kernel = {{4242, 'T', 0ms}};
    const Clock::time_point stopped = s.page->now;
    Clock::time_point ended{};
    for (int ms = 0; ms < 20'000 && ended == Clock::time_point{}; ms += 1) {
      s.page->advance(1ms);
      if (!s.page->calls.empty()) ended = s.page->now;
    }
    ASSERT_NE(ended, Clock::time_point{}) << "never ended";
    EXPECT_GE(ended - stopped, 10s);
    EXPECT_LE(ended - stopped, 12s);
  }
}

// What a technician reads afterwards: one line per way back, written when the console page
// has loaded again, with how long that took; nothing for a station that runs as it should.
TEST(PageRecovery, EachWayBackIsOneJournalLineOnceTheConsolePageHasLoaded) {
  enum Kind { crashed, out_of_memory, gone_on_request, unanswered, unresponsive, lost, loaded, wait };
  struct Step {
    Kind kind;
    std::string uri = {};  // for lost and loaded
    std::chrono::milliseconds span = 0ms;  // for wait
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> journal;
  };
  const std::string console = "nimbra://localhost/index.html";
  const Case cases[] = {
      {"a station that runs as it should",
       {{loaded, console}, {wait, {}, 60s}, {loaded, "https://h5.example/"}, {loaded, console}},
       {}},
      {"a crash",
       {{crashed}, {wait, {}, 840ms}, {loaded, console}},
       {"kiosk web process crashed; console page loaded again after 0.84 s"}},
      {"over its memory limit",
       {{out_of_memory}, {wait, {}, 1'500ms}, {loaded, console}},
       {"kiosk web process exceeded its memory limit; console page loaded again after 1.50 s"}},
      {"ended by something else",
       {{gone_on_request}, {wait, {}, 1s}, {loaded, console}},
       {"kiosk web process was ended; console page loaded again after 1.00 s"}},
      {"no answer: timed from its end, not from the hang",
       {{unanswered}, {wait, {}, 700ms}, {loaded, console}},
       {"kiosk web process did not answer for 10 s and was ended; console page loaded again "
        "after 0.70 s"}},
      {"WebKit's verdict",
       {{unresponsive}, {wait, {}, 2s}, {loaded, console}},
       {"kiosk web process was unresponsive for 10 s and was ended; console page loaded again "
        "after 2.00 s"}},
      {"a lost web app, by its origin only",
       {{lost, "https://user:secret@h5.example:8443/station/7?token=abc#x"},
        {wait, {}, 250ms},
        {loaded, console}},
       {"kiosk web app at https://h5.example:8443 could not be reached; console page loaded again "
        "after 0.25 s"}},
      {"a load of the web app or a failed one does not end the way back",
       {{crashed},
        {loaded, "https://h5.example/"},
        {loaded, "nimbrax://localhost/"},
        {wait, {}, 3s},
        {loaded, console},
        {loaded, console}},
       {"kiosk web process crashed; console page loaded again after 3.00 s"}},
      {"the next fault before the console page loaded",
       {{crashed}, {wait, {}, 1s}, {lost, "http://192.168.1.20:8080/"}, {wait, {}, 2s}, {loaded, console}},
       {"kiosk web process crashed; the next fault came before the console page loaded",
        "kiosk web app at http://192.168.1.20:8080 could not be reached; console page loaded "
        "again after 2.00 s"}},
      {"never loaded: nothing claims it was",
       {{crashed}, {wait, {}, 600s}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Subject s;
    s.recovery->start();
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case crashed:
          s.recovery->web_process_gone(WebProcessEnd::crashed);
          break;
        case out_of_memory:
          s.recovery->web_process_gone(WebProcessEnd::exceeded_memory_limit);
          break;
        case gone_on_request:
          s.recovery->web_process_gone(WebProcessEnd::terminated_on_request);
          break;
        case unanswered:
          s.page->advance(UNRESPONSIVE_LIMIT);
          ASSERT_EQ(s.page->calls.back(), "terminate_web_process");
          s.recovery->web_process_gone(WebProcessEnd::terminated_on_request);
          break;
        case unresponsive:
          s.page->answer_all();
          s.recovery->responsiveness_changed(false);
          for (int tick = 0; tick < 5; ++tick) {
            s.page->advance(QUESTION_INTERVAL);
            s.page->answer_all();
          }
          ASSERT_EQ(s.page->calls.back(), "terminate_web_process");
          s.recovery->web_process_gone(WebProcessEnd::terminated_on_request);
          break;
        case lost:
          EXPECT_TRUE(s.recovery->main_frame_load_failed(step.uri, LoadFailure::unreachable));
          break;
        case loaded:
          s.recovery->main_frame_loaded(step.uri);
          break;
        case wait:
          s.page->advance(step.span);
          s.page->answer_all();
          break;
      }
    }
    EXPECT_EQ(s.journal, c.journal);
    EXPECT_FALSE(s.exit);
  }
}

// The failed address is the web app's to choose: whatever it holds, the line names an origin
// or says there was none, in printable text of a bounded length.
TEST(PageRecovery, ALostWebAppsAddressCannotShapeItsJournalLine) {
  const std::string console = "nimbra://localhost/index.html";
  struct Case {
    const char* name;
    std::string uri;
    std::string where;  // what the line says after "kiosk web app at "
  };
  const Case cases[] = {
      {"empty", "", "an address without a host"},
      {"not an address", "no such thing", "an address without a host"},
      {"a line feed and a fake second line", "http://h5.exa\nmple/\nkiosk web process crashed",
       "http://h5.example"},
      {"a NUL and a huge path", std::string("https://h5.example/\0", 20) + std::string(1 << 20, 'a'),
       "https://h5.example"},
      {"a huge host", "https://" + std::string(1 << 16, 'a') + ".example/",
       "an address with an overlong host"},
      {"escapes in the host", "https://%1b%5b31m.example/", ""},
      {"a data URL", "data:text/html,<h1>x</h1>", "an address without a host"},
      {"file", "file:///etc/passwd", "an address without a host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Subject s;
    static_cast<void>(s.recovery->main_frame_load_failed(c.uri, LoadFailure::unreachable));
    s.recovery->main_frame_loaded(console);
    ASSERT_EQ(s.journal.size(), 1U);
    const std::string& line = s.journal.front();
    const std::string prefix = "kiosk web app at ";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    if (!c.where.empty()) {
      EXPECT_EQ(line, prefix + c.where +
                          " could not be reached; console page loaded again after 0.00 s");
    }
    EXPECT_LT(line.size(), 400U);
    for (const char ch : line) {
      EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << "byte " << static_cast<int>(ch) << " in " << line;
    }
  }
}

// The give-up says what it was in the middle of before its own line.
TEST(PageRecovery, TheGiveUpFollowsTheWayBackItCutShort) {
  Subject s;
  for (int end = 0; end < 6; ++end) s.recovery->web_process_gone(WebProcessEnd::crashed);
  ASSERT_TRUE(s.exit);
  EXPECT_EQ(s.exit->status, 75);
  const std::string cut = "kiosk web process crashed; the next fault came before the console page loaded";
  EXPECT_EQ(s.journal, std::vector<std::string>(5, cut));
}

}  // namespace
}  // namespace nimbra::page_recovery
