// One guard check against a window that answers at once: the guard's own share of a check,
// apart from what the window operations cost in GTK and the window system (measure.sh).
#include <benchmark/benchmark.h>

#include "window_guard/window_guard.h"

namespace {

using namespace nimbra;

// Settled over a portrait monitor; every request succeeds and changes nothing.
class SettledWindow final : public shell::KioskWindow {
 public:
  shell::WindowStatus set_decorations(bool) override { return {}; }
  shell::WindowStatus set_always_on_top(bool) override { return {}; }
  shell::WindowStatus set_resizable(bool) override { return {}; }
  shell::WindowStatus set_position(shell::Point) override { return {}; }
  shell::WindowStatus set_size(shell::Size) override { return {}; }
  shell::WindowStatus set_fullscreen(bool) override { return {}; }
  shell::WindowStatus show() override { return {}; }
  shell::WindowStatus focus() override { return {}; }
  shell::WindowResult<std::optional<shell::Monitor>> current_monitor() override { return monitor_; }
  shell::WindowResult<std::optional<shell::Monitor>> primary_monitor() override { return monitor_; }
  shell::WindowResult<shell::Size> inner_size() override { return monitor_->size; }
  shell::WindowResult<std::optional<shell::Point>> position() override {
    return std::optional<shell::Point>{monitor_->position};
  }
  shell::WindowResult<bool> is_fullscreen() override { return true; }
  shell::WindowResult<bool> is_resizable() override { return false; }
  shell::WindowPlatform platform() override { return {}; }
  bool run_on_ui_thread(std::function<void()>) override { return false; }
  void watch_changes(std::function<void()>) override {}

 private:
  std::optional<shell::Monitor> monitor_ = shell::Monitor{{0, 0}, {1080, 1920}};
};

void settled_check(benchmark::State& state) {
  SettledWindow window;
  window_guard::FullscreenAttempts attempts;
  const window_guard::FatalExit fatal = [](const char*, int) {};
  for (auto _ : state) {
    window_guard::run_guard_check(window, attempts, fatal);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(settled_check);

}  // namespace

BENCHMARK_MAIN();
