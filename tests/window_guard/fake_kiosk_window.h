// A scripted stand-in for the kiosk window: it answers from fields the test sets, records
// every call in order, and fails a chosen operation on demand. Like the real window, the
// sizes it reports change only when the test says the window system has acted, never within
// the call that asked for them; "is fullscreen" answers the mode last requested unless the
// test says otherwise. A change the window system reports is the test calling report_change.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/kiosk_window.h"

namespace nimbra::window_guard::testing {

inline std::string describe(const shell::Point& p) {
  return std::to_string(p.x) + "," + std::to_string(p.y);
}
inline std::string describe(const shell::Size& s) {
  return std::to_string(s.width) + "x" + std::to_string(s.height);
}

class FakeKioskWindow : public shell::KioskWindow {
 public:
  // Answers.
  std::optional<shell::Monitor> current;
  std::optional<shell::Monitor> primary;
  shell::Size inner{800, 600};
  // None: the platform reports no position.
  std::optional<shell::Point> where = shell::Point{0, 0};
  bool fullscreen = false;
  shell::WindowPlatform kind;
  bool resizable = true;
  // Operation name (as recorded, without arguments) -> error text it fails with.
  std::map<std::string, std::string> failing;
  // Queued UI tasks; run_on_ui_thread refuses once `loop_gone` is set.
  std::vector<std::function<void()>> posted;
  bool loop_gone = false;

  std::vector<std::string> calls;
  // Window operations made on another thread than the one that created the fake.
  std::thread::id ui_thread = std::this_thread::get_id();
  int foreign_calls = 0;

  shell::WindowStatus set_decorations(bool on) override {
    return record("set_decorations", on ? "true" : "false");
  }
  shell::WindowStatus set_always_on_top(bool on) override {
    return record("set_always_on_top", on ? "true" : "false");
  }
  shell::WindowStatus set_resizable(bool on) override {
    auto done = record("set_resizable", on ? "true" : "false");
    if (done) resizable = on;
    return done;
  }
  shell::WindowStatus set_position(shell::Point p) override {
    return record("set_position", describe(p));
  }
  shell::WindowStatus set_size(shell::Size s) override { return record("set_size", describe(s)); }
  shell::WindowStatus set_fullscreen(bool on) override {
    auto done = record("set_fullscreen", on ? "true" : "false");
    if (done) fullscreen = on;
    return done;
  }
  shell::WindowStatus show() override { return record("show", ""); }
  shell::WindowStatus focus() override { return record("focus", ""); }
  shell::WindowResult<std::optional<shell::Monitor>> current_monitor() override {
    return answer("current_monitor", current);
  }
  shell::WindowResult<std::optional<shell::Monitor>> primary_monitor() override {
    return answer("primary_monitor", primary);
  }
  shell::WindowResult<shell::Size> inner_size() override { return answer("inner_size", inner); }
  shell::WindowResult<std::optional<shell::Point>> position() override {
    return answer("position", where);
  }
  shell::WindowResult<bool> is_fullscreen() override { return answer("is_fullscreen", fullscreen); }
  shell::WindowResult<bool> is_resizable() override { return answer("is_resizable", resizable); }
  // Not a window operation: not recorded.
  shell::WindowPlatform platform() override { return kind; }
  bool run_on_ui_thread(std::function<void()> task) override {
    calls.emplace_back("run_on_ui_thread");
    if (loop_gone) return false;
    posted.push_back(std::move(task));
    return true;
  }
  // Not a window operation: not recorded.
  void watch_changes(std::function<void()> changed) override { watcher_ = std::move(changed); }

  // The window system reports a change, as the real window does on the UI thread; false when
  // nobody watches.
  bool report_change() {
    if (!watcher_) return false;
    watcher_();
    return true;
  }

  // The window system has done what was asked: the window covers `monitor`.
  void settle_on(const shell::Monitor& monitor) {
    current = monitor;
    inner = monitor.size;
    if (where) where = monitor.position;
  }

 private:
  shell::WindowStatus record(const std::string& name, const std::string& argument) {
    if (std::this_thread::get_id() != ui_thread) ++foreign_calls;
    calls.push_back(argument.empty() ? name : name + "(" + argument + ")");
    if (auto it = failing.find(name); it != failing.end()) {
      return tl::unexpected(shell::WindowError{it->second});
    }
    return {};
  }
  std::function<void()> watcher_;

  template <typename T>
  shell::WindowResult<T> answer(const std::string& name, T value) {
    if (auto done = record(name, ""); !done) return tl::unexpected(done.error());
    return value;
  }
};

}  // namespace nimbra::window_guard::testing
