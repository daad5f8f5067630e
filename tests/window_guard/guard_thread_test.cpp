// The guard thread itself: it sleeps first, only posts (never touches the window), its checks
// reach the same decisions as run_guard_check, a reported change brings a check of a settled
// window forward, and it ends quietly once posting fails.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_kiosk_window.h"
#include "window_guard/window_guard.h"

namespace nimbra::window_guard {
namespace {

using namespace std::chrono_literals;
using testing::FakeKioskWindow;

// Only catches a hang; nothing here is timed beyond that.
constexpr auto HANG = 20s;

// A fake whose event loop is a queue the test drains on its own (UI) thread.
class QueuedWindow : public FakeKioskWindow {
 public:
  bool run_on_ui_thread(std::function<void()> task) override {
    std::lock_guard lock{mutex_};
    ++posts_;
    if (loop_ended_) return false;
    queue_.push_back(std::move(task));
    changed_.notify_all();
    return true;
  }

  // Waits for the next posted task and runs it here; false on a hang.
  bool run_next() {
    std::function<void()> task;
    {
      std::unique_lock lock{mutex_};
      if (!changed_.wait_for(lock, HANG, [&] { return !queue_.empty(); })) return false;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
    return true;
  }

  // Waits until a task is queued, without running it; false on a hang.
  bool wait_posted() {
    std::unique_lock lock{mutex_};
    return changed_.wait_for(lock, HANG, [&] { return !queue_.empty(); });
  }

  void end_loop() {
    std::lock_guard lock{mutex_};
    loop_ended_ = true;
    queue_.clear();  // tasks still queued when the loop ends are dropped with it
  }

  int posts() {
    std::lock_guard lock{mutex_};
    return posts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool loop_ended_ = false;
  int posts_ = 0;
};

const shell::Monitor PORTRAIT{{0, 0}, {1080, 1920}};

// Waits until the guard thread has let go of every copy of the handle.
bool guard_released(const std::weak_ptr<QueuedWindow>& window) {
  const auto deadline = std::chrono::steady_clock::now() + HANG;
  while (!window.expired()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(GuardThread, SleepsFirstPostsChecksAndStopsQuietlyWhenTheLoopIsGone) {
  auto window = std::make_shared<QueuedWindow>();
  window->settle_on(PORTRAIT);
  window->fullscreen = true;
  std::weak_ptr<QueuedWindow> watch = window;
  std::vector<std::string> exits;

  const auto started = std::chrono::steady_clock::now();
  spawn_window_guard(window, [&](const char* line, int) { exits.emplace_back(line); });
  ASSERT_TRUE(window->run_next()) << "no check was posted";
  EXPECT_GE(std::chrono::steady_clock::now() - started, GUARD_INTERVAL);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(window->run_next());

  EXPECT_EQ(window->foreign_calls, 0) << "the guard thread touched the window";
  EXPECT_TRUE(exits.empty());
  // Four settled checks: the first locked the size, the others left it alone.
  EXPECT_EQ(std::count(window->calls.begin(), window->calls.end(), "set_resizable(false)"), 1);
  EXPECT_EQ(std::count(window->calls.begin(), window->calls.end(), "is_fullscreen"), 4);

  window->end_loop();
  const int posts_at_end = window->posts();
  window.reset();
  EXPECT_TRUE(guard_released(watch)) << "the guard thread kept running after posting failed";
  EXPECT_TRUE(exits.empty());
  EXPECT_LE(posts_at_end, 6);
}

TEST(GuardThread, GivesUpOnTheTwentiethCheckOfAWindowThatNeverSettles) {
  auto window = std::make_shared<QueuedWindow>();
  window->current = PORTRAIT;  // stays 800 x 600 whatever is asked
  std::vector<std::pair<std::string, int>> exits;
  spawn_window_guard(window,
                     [&](const char* line, int status) { exits.emplace_back(line, status); });

  int checks = 0;
  while (exits.empty() && checks < 40) {
    ASSERT_TRUE(window->run_next());
    ++checks;
  }
  EXPECT_EQ(checks, 20);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].first, "kiosk window did not reach native fullscreen after 5000 ms\n");
  EXPECT_EQ(exits[0].second, 70);
  EXPECT_EQ(window->foreign_calls, 0);
  window->end_loop();
}

// With a safety tick of an hour, every check of the settled window here comes from a
// reported change; out of form, the short tick drives the repair.
TEST(GuardThread, ChecksASettledWindowWhenAChangeIsReportedAndRepairsOnTheShortTick) {
  auto window = std::make_shared<QueuedWindow>();
  window->kind.reports_changes = true;
  window->settle_on(PORTRAIT);
  window->fullscreen = true;
  std::vector<std::string> exits;
  spawn_window_guard(
      window, [&](const char* line, int) { exits.emplace_back(line); },
      {.unsettled = GUARD_INTERVAL, .settled = std::chrono::hours{1}});
  ASSERT_TRUE(window->run_next()) << "no first check";
  const auto fullscreen_requests = [&] {
    return std::count(window->calls.begin(), window->calls.end(), "set_fullscreen(true)");
  };

  // A change that leaves the window in form: one quiet check.
  ASSERT_TRUE(window->report_change());
  ASSERT_TRUE(window->run_next()) << "a reported change brought no check";
  EXPECT_EQ(fullscreen_requests(), 0);

  // A change reported while that check is on its way: the check may have looked before it, so
  // another follows.
  ASSERT_TRUE(window->report_change());
  ASSERT_TRUE(window->wait_posted());
  ASSERT_TRUE(window->report_change());
  ASSERT_TRUE(window->run_next());
  ASSERT_TRUE(window->run_next()) << "the change reported during a check was lost";

  // The window manager takes the window out of fullscreen: repaired at once, then checked on
  // the short tick (the window system here never settles it) until it is back.
  window->fullscreen = false;
  window->calls.clear();
  ASSERT_TRUE(window->report_change());
  ASSERT_TRUE(window->run_next());
  EXPECT_EQ(fullscreen_requests(), 1);
  window->fullscreen = false;
  ASSERT_TRUE(window->run_next()) << "no check on the short tick while out of form";
  EXPECT_EQ(fullscreen_requests(), 2);
  ASSERT_TRUE(window->run_next()) << "no check on the short tick once back in form";
  EXPECT_EQ(fullscreen_requests(), 2);
  ASSERT_TRUE(window->report_change());
  ASSERT_TRUE(window->run_next()) << "settled again, a reported change brought no check";

  EXPECT_EQ(window->foreign_calls, 0) << "the guard thread touched the window";
  EXPECT_TRUE(exits.empty());
  window->end_loop();
}

TEST(GuardThread, EndsAtOnceWhenTheLoopIsGoneBeforeTheFirstCheck) {
  auto window = std::make_shared<QueuedWindow>();
  window->end_loop();
  std::weak_ptr<QueuedWindow> watch = window;
  bool exited = false;
  spawn_window_guard(window, [&](const char*, int) { exited = true; });
  window.reset();
  EXPECT_TRUE(guard_released(watch));
  EXPECT_FALSE(exited);
  EXPECT_EQ(watch.lock(), nullptr);
}

}  // namespace
}  // namespace nimbra::window_guard
