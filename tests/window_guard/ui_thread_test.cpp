// Posting work to the UI thread: from other threads and from the UI thread itself the task
// runs later, on the thread iterating the default main context, in order; after the loop has
// ended, posting is refused and the task dropped unrun.
#include "shell/gtk/ui_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace nimbra::shell::gtk {
namespace {

using namespace std::chrono_literals;

// Iterates the default context until `done` or a hang.
template <typename Done>
bool iterate_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(PostToUiThread, RunsTasksLaterOnTheLoopThreadInOrder) {
  const auto ui = std::this_thread::get_id();
  std::vector<int> ran;
  std::vector<std::thread::id> ran_on;

  EXPECT_TRUE(post_to_ui_thread([&] {
    ran.push_back(1);
    ran_on.push_back(std::this_thread::get_id());
  }));
  EXPECT_TRUE(ran.empty()) << "a task posted on the UI thread ran inside the call";

  std::thread other([&] {
    for (int i = 2; i <= 4; ++i) {
      EXPECT_TRUE(post_to_ui_thread([&, i] {
        ran.push_back(i);
        ran_on.push_back(std::this_thread::get_id());
      }));
    }
  });
  other.join();
  EXPECT_EQ(ran.size(), 0u) << "a task posted from another thread ran on that thread";

  ASSERT_TRUE(iterate_until([&] { return ran.size() == 4; }));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
  for (const auto id : ran_on) EXPECT_EQ(id, ui);
}

TEST(PostToUiThread, RefusesEmptyTasks) {
  EXPECT_FALSE(post_to_ui_thread({}));
}

// Ending the loop is for good, so it happens in a child process of its own; the child's
// failures come back through its exit status and the messages on its standard error.
TEST(PostToUiThreadDeathTest, RefusesEverythingOnceTheLoopHasEnded) {
  const auto after_the_loop = [] {
    int failures = 0;
    const auto check = [&](bool ok, const char* what) {
      if (!ok) std::fprintf(stderr, "FAILED: %s\n", what), ++failures;
    };
    check(!ui_loop_ended(), "loop reported ended before it was marked");
    auto witness = std::make_shared<int>(0);
    bool ran = false;
    check(post_to_ui_thread([&ran, witness] { ran = true; }), "posting before the end");
    mark_ui_loop_ended();
    check(ui_loop_ended(), "loop not reported ended");
    check(!post_to_ui_thread([&ran, witness] { ran = true; }), "posting after the end accepted");
    check(witness.use_count() == 2, "a refused task was kept");
    std::thread other([&] { check(!post_to_ui_thread([] {}), "posting from another thread"); });
    other.join();
    // What was queued before the end is dropped, not run against a window that is gone.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    check(!ran, "a task queued before the end ran after it");
    check(witness.use_count() == 1, "a dropped task was not freed");
    std::exit(failures == 0 ? 0 : 1);
  };
  EXPECT_EXIT(after_the_loop(), ::testing::ExitedWithCode(0), "^$");
}

TEST(PostToUiThread, FreesEachTaskOnceItHasRun) {
  auto witness = std::make_shared<int>(0);
  bool ran = false;
  ASSERT_TRUE(post_to_ui_thread([&ran, witness] { ran = true; }));
  EXPECT_EQ(witness.use_count(), 2);
  ASSERT_TRUE(iterate_until([&] { return ran; }));
  EXPECT_EQ(witness.use_count(), 1);
}

}  // namespace
}  // namespace nimbra::shell::gtk
