// The panel's sleep while the console runs: asks src/screen_power's decision once a second, at
// every waking touch and at every admin's word, and switches the panel through the shell
// (src/shell/screen_power.h). Each change is one journal line saying why. The web app and the
// console's own watch and recovery run on while the panel sleeps.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "screen_power/decision.h"
#include "shell/controlled_page.h"
#include "shell/page_watch.h"
#include "shell/screen_power.h"

namespace nimbra::lib {

class ScreenSleep final : public std::enable_shared_from_this<ScreenSleep> {
 public:
  using Clock = std::chrono::system_clock;

  ScreenSleep(screen_power::Settings settings, std::shared_ptr<shell::ScreenPower> power,
              std::shared_ptr<shell::PageControl> timer,
              std::shared_ptr<shell::ControlledPage> page,
              std::function<void(const std::string&)> journal);

  // UI thread: hears the window's input and starts the once-a-second look.
  void start();

  // UI thread: the admin's word; the answer for the tool.
  [[nodiscard]] std::string admin(bool on, const std::string& who);

  struct Report {
    bool on = true;
    screen_power::Reason reason = screen_power::Reason::schedule;
    std::optional<Clock::time_point> since;
    std::optional<Clock::time_point> next_change;
    shell::PanelSleepWay way = shell::PanelSleepWay::cover;
  };
  [[nodiscard]] Report report() const;

 private:
  void input(bool while_asleep);
  void tick();
  void evaluate(std::optional<screen_power::Reason> cause);

  screen_power::Settings settings_;
  std::shared_ptr<shell::ScreenPower> power_;
  std::shared_ptr<shell::PageControl> timer_;
  std::shared_ptr<shell::ControlledPage> page_;
  std::function<void(const std::string&)> journal_;
  screen_power::UtcOffset offset_ = screen_power::system_utc_offset();

  screen_power::Seconds last_input_;
  bool starting_ = true;
  std::optional<screen_power::Seconds> held_until_;
  std::optional<screen_power::AdminChoice> admin_;
  bool on_ = true;
  bool cover_said_ = false;
  Report report_;
};

}  // namespace nimbra::lib
