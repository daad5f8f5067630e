// The guard's decisions and the exact order of its window operations, against a scripted
// window.
#include "window_guard/window_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake_kiosk_window.h"
#include "shell/gtk/gtk_kiosk_window.h"

namespace nimbra::window_guard {
namespace {

using shell::Monitor;
using shell::Size;
using testing::describe;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeKioskWindow;
using Calls = std::vector<std::string>;

// The two monitors share an edge but differ in origin and size: PORTRAIT spans x 0 to 1079 and
// SIDE starts at 1080. A recorded set_position or set_size therefore shows which of them was
// chosen.
const Monitor PORTRAIT{{0, 0}, {1080, 1920}};
const Monitor SIDE{{1080, 0}, {1920, 1080}};

// ---------------------------------------------------------------------------------------
// initialize_window

TEST(InitializeWindow, PlacesTheHiddenWindowOverTheMonitorBeforeShowingIt) {
  FakeKioskWindow window;
  // Both monitors are set and they differ, so the expected set_position(1080,0) shows that the
  // current one wins. The primary is still asked for, and that query is part of the expected
  // order.
  window.current = SIDE;
  window.primary = PORTRAIT;
  ASSERT_TRUE(initialize_window(window));
  EXPECT_THAT(
      window.calls,
      ElementsAre("set_resizable(true)", "set_decorations(false)", "set_always_on_top(true)",
                  "current_monitor", "primary_monitor", "set_position(1080,0)",
                  "set_size(1920x1080)", "set_fullscreen(true)", "show", "focus"));
}

// Every operation of initialize_window, failing in turn: the error comes back unchanged and
// nothing after the failing operation runs (above all, the window is never shown half-made).
TEST(InitializeWindow, StopsAtTheFirstFailingOperation) {
  // Bare operation names in the order of the success test above. Each serves as the key of the
  // failure to inject and, through its index, as the expected number of calls, so a new operation
  // has to be inserted here at its exact place.
  const Calls order{"set_resizable",
                    "set_decorations",
                    "set_always_on_top",
                    "current_monitor",
                    "primary_monitor",
                    "set_position",
                    "set_size",
                    "set_fullscreen",
                    "show",
                    "focus"};
  // The loop variable has to stay a reference: the call count below is worked out from its address
  // inside the vector, which a copy would not have.
  for (const std::string& failing : order) {
    SCOPED_TRACE("failing: " + failing);
    FakeKioskWindow window;
    // With a monitor available the run gets past the choice of monitor, so the later operations
    // are reached too. The primary can stay unset because it is queried in any case.
    window.current = PORTRAIT;
    window.failing[failing] = failing + " broke";
    const auto result = initialize_window(window);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, failing + " broke");
    ASSERT_FALSE(window.calls.empty());
    // Calls are recorded with their arguments, as in "set_size(1080x1920)", so only the leading
    // name is compared.
    EXPECT_EQ(window.calls.back().substr(0, failing.size()), failing);
    // The address difference is the index of the failing name. For set_position it is 5, so 6
    // calls are expected: the five before it and the failing one, which is recorded as well.
    EXPECT_EQ(window.calls.size(), static_cast<std::size_t>(&failing - order.data()) + 1);
  }
}

TEST(InitializeWindow, WithNoMonitorFailsWithoutShowingTheWindow) {
  FakeKioskWindow window;
  const auto result = initialize_window(window);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "kiosk monitor is missing");
  // The three window settings come before the monitor lookup, so they have already been made when
  // it fails. The list ends at primary_monitor: no placing, no fullscreen request and no show.
  EXPECT_THAT(window.calls,
              ElementsAre("set_resizable(true)", "set_decorations(false)",
                          "set_always_on_top(true)", "current_monitor", "primary_monitor"));
}

// ---------------------------------------------------------------------------------------
// resize_to_current_monitor

TEST(ResizeToCurrentMonitor, ChoosesTheMonitorAndMovesBeforeResizing) {
  struct Case {
    const char* name;
    std::optional<Monitor> current;
    std::optional<Monitor> primary;
    Calls expected;
    // Null when the call is to succeed, otherwise the exact error message.
    const char* error;
  };
  const Case cases[] = {
      {"current wins over primary",
       SIDE,
       PORTRAIT,
       {"current_monitor", "primary_monitor", "set_position(1080,0)", "set_size(1920x1080)"},
       nullptr},
      {"current without primary",
       SIDE,
       std::nullopt,
       {"current_monitor", "primary_monitor", "set_position(1080,0)", "set_size(1920x1080)"},
       nullptr},
      {"primary when no current",
       std::nullopt,
       PORTRAIT,
       {"current_monitor", "primary_monitor", "set_position(0,0)", "set_size(1080x1920)"},
       nullptr},
      {"negative origin",
       Monitor{{-1920, -200}, {1920, 1080}},
       PORTRAIT,
       {"current_monitor", "primary_monitor", "set_position(-1920,-200)", "set_size(1920x1080)"},
       nullptr},
      {"neither",
       std::nullopt,
       std::nullopt,
       {"current_monitor", "primary_monitor"},
       "kiosk monitor is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKioskWindow window;
    window.current = c.current;
    window.primary = c.primary;
    const auto result = resize_to_current_monitor(window);
    // The calls are compared in both outcomes, so the "neither" case also shows that nothing is
    // moved or resized without a monitor.
    EXPECT_THAT(window.calls, ElementsAreArray(c.expected));
    if (c.error == nullptr) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.error);
    }
  }
}

// ---------------------------------------------------------------------------------------
// enforce_window

const Calls SETTLED_QUERIES{"set_decorations(false)",
                            "set_always_on_top(true)",
                            "current_monitor",
                            "inner_size",
                            "position",
                            "is_fullscreen",
                            "is_resizable"};
// The same with a size that does not match: the position is not asked.
const Calls MISMATCH_QUERIES{"set_decorations(false)", "set_always_on_top(true)",
                             "current_monitor",        "inner_size",
                             "is_fullscreen",          "is_resizable"};

// Takes the head by value, so the shared query lists can be passed in and extended without being
// changed themselves.
Calls concat(Calls head, const Calls& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Each case runs a single pass. A pass that finds the window out of form requests the repair and
// still reports false: whether the repair worked is left to the next check, since nothing is
// queried again after the requests.
TEST(EnforceWindow, ChecksAndRepairsInTheExactOrder) {
  struct Case {
    const char* name;
    std::function<void(FakeKioskWindow&)> arrange;
    bool settled;
    Calls expected;
  };
  // The repair looks the monitors up again, so current_monitor appears twice in an unsettled pass:
  // once for the comparison, once for the placing. The fullscreen request comes last, after
  // position and size.
  const Calls repair_portrait{"current_monitor", "primary_monitor", "set_position(0,0)",
                              "set_size(1080x1920)", "set_fullscreen(true)"};
  const Case cases[] = {
      {"settled and still resizable: locked",
       [](FakeKioskWindow& w) {
         w.settle_on(PORTRAIT);
         w.fullscreen = true;
       },
       true, concat(SETTLED_QUERIES, {"set_resizable(false)"})},
      {"settled and already locked: nothing changes",
       [](FakeKioskWindow& w) {
         w.settle_on(PORTRAIT);
         w.fullscreen = true;
         w.resizable = false;
       },
       true, SETTLED_QUERIES},
      {"size differs, locked: unlocked before the repair",
       [](FakeKioskWindow& w) {
         w.current = PORTRAIT;
         // Only the height is wrong. The lock has to be lifted before set_size, so that the repair
         // does not ask a window locked to its size for a new one.
         w.inner = {1080, 1000};
         w.fullscreen = true;
         w.resizable = false;
       },
       false, concat(concat(MISMATCH_QUERIES, {"set_resizable(true)"}), repair_portrait)},
      {"size differs, already resizable",
       [](FakeKioskWindow& w) {
         w.current = PORTRAIT;
         // One pixel too narrow is already a mismatch: here the size has to match exactly, unlike
         // the at-least rule for compositors that place windows. As the window is not locked, no
         // set_resizable(true) is expected.
         w.inner = {1079, 1920};
         w.fullscreen = true;
       },
       false, concat(MISMATCH_QUERIES, repair_portrait)},
      // Moved off the monitor's corner (un-fullscreened and dragged), its size unchanged: the
      // desktop shows along two edges, so it is not settled.
      {"right size, moved off the corner",
       [](FakeKioskWindow& w) {
         w.settle_on(PORTRAIT);
         // Size and fullscreen both match, so the position alone makes this window unsettled. It
         // is also why the position query shows up in the expected calls.
         w.where = shell::Point{50, 50};
         w.fullscreen = true;
         w.resizable = false;
       },
       false, concat(concat(SETTLED_QUERIES, {"set_resizable(true)"}), repair_portrait)},
      {"no position reported: size and fullscreen decide",
       [](FakeKioskWindow& w) {
         w.where.reset();
         w.settle_on(PORTRAIT);
         w.fullscreen = true;
         w.resizable = false;
       },
       true, SETTLED_QUERIES},
      // Never requested, or the window manager reports it has left fullscreen.
      {"right size and place but not fullscreen",
       [](FakeKioskWindow& w) {
         // The fullscreen flag keeps its initial false while size and place are right, so that
         // flag alone decides. All queries still run before the repair starts.
         w.settle_on(PORTRAIT);
         w.resizable = false;
       },
       false, concat(concat(SETTLED_QUERIES, {"set_resizable(true)"}), repair_portrait)},
      {"no current monitor: inner size not asked, primary used",
       [](FakeKioskWindow& w) {
         w.primary = PORTRAIT;
         // The size would fit the primary monitor, yet the pass is not settled: without a current
         // monitor there is nothing to compare with, so neither size nor position is queried and
         // the repair falls back to the primary.
         w.inner = PORTRAIT.size;
         w.fullscreen = true;
       },
       false,
       concat({"set_decorations(false)", "set_always_on_top(true)", "current_monitor",
               "is_fullscreen", "is_resizable"},
              repair_portrait)},
      {"moved to another monitor: placed over the new one",
       [](FakeKioskWindow& w) {
         // The window still has the size of PORTRAIT, 1080x1920, while its current monitor is SIDE
         // with 1920x1080. The size mismatch alone triggers the repair, which then goes to the
         // current monitor and not to the primary.
         w.current = SIDE;
         w.primary = PORTRAIT;
         w.inner = PORTRAIT.size;
         w.fullscreen = true;
       },
       false,
       concat(MISMATCH_QUERIES, {"current_monitor", "primary_monitor", "set_position(1080,0)",
                                 "set_size(1920x1080)", "set_fullscreen(true)"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKioskWindow window;
    c.arrange(window);
    const auto result = enforce_window(window);
    // This checks only that no operation failed. Whether the window was settled is the value
    // inside the result, compared on the next line; mixing up the two would accept an unsettled
    // window.
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, c.settled);
    EXPECT_THAT(window.calls, ElementsAreArray(c.expected));
  }
}

// Where the compositor places fullscreen windows (Wayland): no keep-above request every pass,
// no moves or resizes, no size lock; settled once the compositor says fullscreen and the window
// has at least the output's size (a window spread over two outputs is more than one).
TEST(EnforceWindow, LeavesPlacementToACompositorThatPlacesWindows) {
  // The two flags are switched off together here, so these cases pin down the combination and not
  // the effect of each flag alone.
  const shell::WindowPlatform wayland{.places_window = false, .reports_keep_above = false};
  // Compared with SETTLED_QUERIES, the keep-above request and the position are gone. The same list
  // serves settled and unsettled windows, as the position is asked in neither.
  const Calls queries{"set_decorations(false)", "current_monitor", "inner_size", "is_fullscreen",
                      "is_resizable"};
  // The monitors are still looked up although nothing is placed on them, so a missing monitor
  // remains an error on this path.
  const Calls ask_fullscreen{"current_monitor", "primary_monitor", "set_fullscreen(true)"};
  struct Case {
    const char* name;
    std::function<void(FakeKioskWindow&)> arrange;
    bool settled;
    Calls expected;
  };
  const Case cases[] = {
      {"fullscreen over its output", [](FakeKioskWindow& w) { w.settle_on(PORTRAIT); }, true,
       queries},
      {"spread over two outputs side by side",
       [](FakeKioskWindow& w) {
         w.current = PORTRAIT;
         // 3000 x 1920 against an output of 1080 x 1920: wider is accepted. An exact comparison
         // would never settle here and would repeat the fullscreen request on every check.
         w.inner = {1080 + 1920, 1920};
       },
       true, queries},
      {"smaller than its output",
       [](FakeKioskWindow& w) {
         w.current = PORTRAIT;
         // Half the width at full height: one side falling short is enough to be unsettled.
         w.inner = {540, 1920};
       },
       false, concat(queries, ask_fullscreen)},
      {"the compositor took fullscreen away",
       [](FakeKioskWindow& w) {
         w.settle_on(PORTRAIT);
         // The size still fits, so the fullscreen state alone decides.
         w.fullscreen = false;
       },
       false, concat(queries, ask_fullscreen)},
      {"locked from before: unlocked so it can follow the compositor",
       [](FakeKioskWindow& w) {
         w.current = PORTRAIT;
         w.inner = {800, 600};
         // A leftover lock is lifted before fullscreen is requested. In the settled cases above
         // the window is resizable and no set_resizable(false) is expected, so on this path the
         // lock is not put back.
         w.resizable = false;
       },
       false, concat(concat(queries, {"set_resizable(true)"}), ask_fullscreen)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKioskWindow window;
    window.kind = wayland;
    // These defaults have to be set before arrange runs, because a case may override them, as the
    // one that loses fullscreen does.
    window.where.reset();
    window.fullscreen = true;
    c.arrange(window);
    const auto result = enforce_window(window);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, c.settled);
    EXPECT_THAT(window.calls, ElementsAreArray(c.expected));
  }

  // With neither a current nor a primary monitor the result is an error and not just "unsettled".
  // run_guard_check ends the process on an error at once instead of counting it as one more
  // attempt.
  FakeKioskWindow gone;
  gone.kind = wayland;
  const auto result = enforce_window(gone);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "kiosk monitor is missing");
}

TEST(InitializeWindow, AsksACompositorThatPlacesWindowsOnlyForFullscreen) {
  FakeKioskWindow window;
  // Only set_position and set_size drop out of the sequence. The keep-above request is still made
  // once here, although enforce_window leaves it out of its passes for such a window.
  window.kind = {.places_window = false, .reports_keep_above = false};
  window.current = SIDE;
  ASSERT_TRUE(initialize_window(window));
  EXPECT_THAT(
      window.calls,
      ElementsAre("set_resizable(true)", "set_decorations(false)", "set_always_on_top(true)",
                  "current_monitor", "primary_monitor", "set_fullscreen(true)", "show", "focus"));
}

TEST(EnforceWindow, PassesTheFirstErrorUpUnchanged) {
  struct Case {
    const char* failing;
    // Chooses the path that reaches the failing operation. The queries and the final lock run on a
    // settled window; set_resizable is reached there because the window is still resizable. The
    // last four operations run only in a repair.
    bool settled_window;
  };
  const Case cases[] = {
      {"set_decorations", true}, {"set_always_on_top", true}, {"current_monitor", true},
      {"inner_size", true},      {"position", true},          {"is_fullscreen", true},
      {"is_resizable", true},    {"set_resizable", true},     {"primary_monitor", false},
      {"set_position", false},   {"set_size", false},         {"set_fullscreen", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    FakeKioskWindow window;
    window.settle_on(PORTRAIT);
    window.fullscreen = c.settled_window;
    // Overrides the size given by settle_on, so it has to come after that call.
    if (!c.settled_window) window.inner = {1, 1};
    window.failing[c.failing] = "display went away";
    const auto result = enforce_window(window);
    ASSERT_FALSE(result);
    // The message arrives without any prefix; the words "failed to enforce native kiosk
    // fullscreen: " are added further up, by run_guard_check.
    EXPECT_EQ(result.error().message, "display went away");
    EXPECT_EQ(window.calls.back().substr(0, std::string{c.failing}.size()), c.failing);
  }
}

// With a scale factor of 2, the 1920 x 1080 logical monitor is 3840 x 2160 device pixels; a
// window allocated 1920 x 1080 logical pixels is what reports 3840 x 2160.
TEST(EnforceWindow, ComparesAndSetsDevicePixelsOfAScaledMonitor) {
  // 1920 x 2 = 3840 and 1080 x 2 = 2160. The guard compares and sets only device pixels, so the
  // scaling has to happen before the monitor reaches it.
  const auto monitor = shell::gtk::monitor_in_device_pixels({0, 0, 1920, 1080}, 2);
  ASSERT_TRUE(monitor);
  EXPECT_EQ(describe(monitor->size), "3840x2160");

  FakeKioskWindow window;
  window.current = *monitor;
  window.fullscreen = true;
  window.inner = {1920, 1080};  // the logical size, as if someone forgot to scale
  auto result = enforce_window(window);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  // The size requested is the monitor's in device pixels, not the logical one. The full order of
  // calls is covered by the tests above, so finding this one is enough.
  EXPECT_THAT(window.calls, ::testing::Contains("set_size(3840x2160)"));

  window.inner = {3840, 2160};
  result = enforce_window(window);
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
}

// ---------------------------------------------------------------------------------------
// run_guard_check: the attempt counter and the two ways of ending the process

struct Exit {
  // The complete text passed to the exit function, including its final newline.
  std::string line;
  int status;
  int check;  // 1-based number of the check that ended the process
  // Lets whole vectors of exits be compared with EXPECT_EQ.
  friend bool operator==(const Exit&, const Exit&) = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it in failure messages.
// PrintToString quotes the line and shows its newline as an escape, so a missing one is visible.
void PrintTo(const Exit& e, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(e.line) << ", " << e.status << ", check " << e.check
      << "}";
}

// Runs one check per entry of `script`: 'S' the window is settled, 'F' it has left kiosk form,
// 'E' an operation fails, 'N' no monitor is reported. Stops at the first exit.
struct GuardRun {
  // A list and not an optional, so that a check calling the exit function twice would show up as
  // two entries.
  std::vector<Exit> exits;
  // The attempt counter as the last check left it.
  std::uint32_t count = 0;
};
GuardRun run_script(const std::string& script) {
  GuardRun run;
  FakeKioskWindow window;
  FullscreenAttempts attempts;
  int check = 0;
  // Records the exit and returns, where the real exit function ends the process. It captures check
  // by reference and so stores the number of the check that is running.
  const FatalExit fatal = [&](const char* line, int status) {
    run.exits.push_back({line, status, check});
  };
  for (const char step : script) {
    ++check;
    // Each check gets a fresh window, so no injected failure or lock carries over. Only attempts
    // lives through the whole script, which makes it the sole memory between checks.
    window = FakeKioskWindow{};
    window.fullscreen = true;
    window.primary = PORTRAIT;
    switch (step) {
      case 'S':
        window.settle_on(PORTRAIT);
        break;
      case 'F':
        window.current = PORTRAIT;
        // Fullscreen and on its monitor, but 66 pixels short in height, so the size alone makes
        // the check fail.
        window.inner = {1080, 1854};
        break;
      case 'E':
        // is_resizable is queried whether or not the window is settled, so the failure is reached
        // on either path and before any repair.
        window.failing["is_resizable"] = "the window is gone";
        break;
      case 'N':
        // A fresh window has no current monitor, so dropping the primary leaves none at all.
        window.primary.reset();
        break;
    }
    run_guard_check(window, attempts, fatal);
    // Stands in for the process having ended. Without it, the "SSS" after 20 failures would still
    // run and reset the counter, hiding the expected 20.
    if (!run.exits.empty()) break;
  }
  run.count = attempts.count.load();
  return run;
}

TEST(RunGuardCheck, CountsConsecutiveFailuresAndEndsTheProcessOnlyWhenItMust) {
  // The 5000 ms in the line match 20 failed checks at the short tick of 250 ms.
  const std::string give_up = "kiosk window did not reach native fullscreen after 5000 ms\n";
  struct Case {
    const char* name;
    std::string script;
    std::vector<Exit> exits;
    std::uint32_t count;
  };
  // A settled check sets the counter back to 0, so 38 failures split by one 'S' cause no exit.
  // After "SSS" the twentieth failure is check 23. An error exits at once and is not counted:
  // "SSFE" ends with the count at 1, from its single 'F'.
  const Case cases[] = {
      {"settled for a long time", std::string(200, 'S'), {}, 0},
      {"repaired within a few checks", "SSFFFS", {}, 0},
      {"repairing", "SFF", {}, 2},
      {"19 failed, one settled, 19 more",
       std::string(19, 'F') + "S" + std::string(19, 'F'),
       {},
       19},
      {"20 failed in a row", std::string(19, 'F') + "F" + "SSS", {{give_up, 70, 20}}, 20},
      {"20 failed after a settled stretch", "SSS" + std::string(20, 'F'), {{give_up, 70, 23}}, 20},
      {"operation error",
       "SSFE",
       {{"failed to enforce native kiosk fullscreen: the window is gone\n", 70, 4}},
       1},
      {"monitors disappear",
       "SN",
       {{"failed to enforce native kiosk fullscreen: kiosk monitor is missing\n", 70, 2}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GuardRun run = run_script(c.script);
    EXPECT_EQ(run.exits, c.exits);
    EXPECT_EQ(run.count, c.count);
  }
}

TEST(RunGuardCheck, HonoursTheLimitOfTheRecord) {
  FakeKioskWindow window;
  window.current = PORTRAIT;  // inner size stays 800 x 600: never settles
  FullscreenAttempts attempts;
  attempts.limit = 3;
  std::vector<int> exits_at;
  int check = 0;
  for (; check < 5; ++check) {
    // The exit function returns here, so checking goes on past the limit. The counter is not reset
    // by reporting, and the test on it has to be "at least the limit": with equality, only check 3
    // would report.
    run_guard_check(window, attempts, [&](const char*, int) { exits_at.push_back(check + 1); });
  }
  EXPECT_THAT(exits_at, ElementsAre(3, 4, 5));  // every check from the limit on
}

// ---------------------------------------------------------------------------------------
// GuardPace: when the next check is due

// Each case is a script of what the guard thread, its checks and the window system did, and
// when the next check is then due: milliseconds after the start, or "now".
TEST(GuardPace, ChecksASettledWindowOnReportsAndOthersOnTheShortTick) {
  using Clock = GuardPace::Clock;
  // All times are passed in, so the test runs on made-up time without sleeping.
  const Clock::time_point start{};
  // A post is a check being sent off, settled and unsettled are its result coming back, and a
  // change is a report from the window system. Only a post carries a time, because the next due
  // time is counted from the last post and not from its result.
  struct Step {
    enum Kind { post, settled, unsettled, change } kind;
    int at_ms = 0;  // for post
  };
  using S = Step;
  struct Case {
    const char* name;
    bool changes_reported;
    std::vector<Step> steps;
    std::optional<int> due_ms;  // none: at once
  };
  // Two intervals run through the cases: 250 ms while out of form or when changes may go
  // unreported, 5000 ms otherwise. A post uses up the changes reported before it, but one reported
  // after it survives the result: post 5250, change, settled is due at once. A post without a
  // result waits the long interval, 300 + 5000.
  const Case cases[] = {
      {"first check after the short tick", true, {}, 250},
      {"a change before the first check does not hurry it", true, {{S::change}}, 250},
      {"settled where every change is reported: the safety tick",
       true,
       {{S::post, 250}, {S::settled}},
       250 + 5000},
      {"settled where changes may go unreported: the short tick",
       false,
       {{S::post, 250}, {S::settled}},
       500},
      {"a reported change of a settled window: at once",
       true,
       {{S::post, 250}, {S::settled}, {S::change}},
       std::nullopt},
      {"also where changes may go unreported", false,
       {{S::post, 250}, {S::settled}, {S::change}}, std::nullopt},
      {"out of form: a repair's events do not hurry the next check",
       true,
       {{S::post, 250}, {S::unsettled}, {S::change}, {S::change}},
       500},
      {"the check that follows a change sees it: no second one",
       true,
       {{S::post, 250}, {S::settled}, {S::change}, {S::post, 900}, {S::settled}},
       900 + 5000},
      {"a change while a check is on its way: another check once it has run",
       true,
       {{S::post, 250}, {S::settled}, {S::post, 5250}, {S::change}, {S::settled}},
       std::nullopt},
      {"a check that never comes back is posted again on the tick",
       true,
       {{S::post, 250}, {S::settled}, {S::change}, {S::post, 300}},
       300 + 5000},
      {"repaired: back to the safety tick",
       true,
       {{S::post, 250}, {S::unsettled}, {S::post, 500}, {S::settled}},
       500 + 5000},
      {"settled, then out of form: the short tick",
       true,
       {{S::post, 250}, {S::settled}, {S::change}, {S::post, 700}, {S::unsettled}},
       950},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuardPace pace{start, c.changes_reported};
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::post:
          // Counted from the start and not from the previous step, so times in a script have to
          // rise.
          pace.posted(start + std::chrono::milliseconds{step.at_ms});
          break;
        case Step::settled:
          pace.checked(true);
          break;
        case Step::unsettled:
          pace.checked(false);
          break;
        case Step::change:
          pace.changed();
          break;
      }
    }
    // "At once" is the earliest time the clock can express, which lies before any present moment;
    // due() has to return exactly this value.
    const Clock::time_point expected =
        c.due_ms ? start + std::chrono::milliseconds{*c.due_ms} : Clock::time_point::min();
    EXPECT_EQ(pace.due(), expected);
  }
}

// The real exit: the whole line on standard error, status 70, nothing else.
TEST(ExitProcessDeathTest, WritesTheLineAndEndsWithTheStatus) {
  FakeKioskWindow window;  // no monitor at all
  // The counter is at 0, so this exit comes from the error alone, at the first check.
  FullscreenAttempts attempts;
  // The statement runs in a child process, so the exit does not end the test and changes made
  // there to window and attempts do not come back. The anchored pattern covers the whole of
  // standard error, so extra output would fail the test.
  EXPECT_EXIT(run_guard_check(window, attempts, exit_process), ::testing::ExitedWithCode(70),
              "^failed to enforce native kiosk fullscreen: kiosk monitor is missing\n$");
  window.current = PORTRAIT;
  // One below the default limit of 20: the single check that follows fails and is the twentieth.
  attempts.count = 19;
  EXPECT_EXIT(run_guard_check(window, attempts, exit_process), ::testing::ExitedWithCode(70),
              "^kiosk window did not reach native fullscreen after 5000 ms\n$");
}

}  // namespace
}  // namespace nimbra::window_guard
