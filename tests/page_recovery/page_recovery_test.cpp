// The recovery decisions against a fake page and a hand-moved clock: what it loads, ends and
// schedules for each thing that happens to the page, and when it gives up on the program.
#include "page_recovery/page_recovery.h"

#include <gtest/gtest.h>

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

struct Subject {
  std::shared_ptr<FakePage> page = std::make_shared<FakePage>();
  std::optional<Exit> exit;
  std::shared_ptr<PageRecovery> recovery = std::make_shared<PageRecovery>(
      page,
      [this](const char* line, int status) {
        exit = Exit{line, status};
      },
      [this] { return page->now; });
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

}  // namespace
}  // namespace nimbra::page_recovery
