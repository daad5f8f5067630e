/*
 * Keeps the panel's wanted state in step with the decision and switches it only when the two
 * differ. Touches, an admin's word and the regular look at the page each update their part of the
 * shared state, then go through evaluate(), the one place that switches the panel. The object must
 * be owned by a shared_ptr before start() is called, since the callbacks reach it through weak
 * pointers.
 */
#include "lib/screen_sleep.h"

#include <utility>

#include "remote_control/console_status.h"

namespace nimbra::lib {
namespace {

using namespace std::chrono_literals;

// Cut to whole seconds: 12:00:00.9 counts as 12:00:00.
screen_power::Seconds now_seconds() {
  return std::chrono::time_point_cast<std::chrono::seconds>(ScreenSleep::Clock::now());
}

// The console page's boot, and its self-check while a row is still being checked: the
// station is being looked at. A self-check that has finished waits for the staff's tap and
// may sleep like any page.
bool page_starting(const remote_control::ConsolePageReading& reading) {
  if (reading.screen == remote_control::Screen::boot) return true;
  if (reading.screen != remote_control::Screen::self_check) return false;
  // An idle row counts like one being checked; a self-check with neither, or with no rows at all,
  // is not starting.
  for (const auto& row : reading.checks) {
    if (row.status == "checking" || row.status == "idle") return true;
  }
  return false;
}

}  // namespace

ScreenSleep::ScreenSleep(screen_power::Settings settings, std::shared_ptr<shell::ScreenPower> power,
                         std::shared_ptr<shell::PageControl> timer,
                         std::shared_ptr<shell::ControlledPage> page,
                         std::function<void(const std::string&)> journal)
    : settings_(std::move(settings)),
      power_(std::move(power)),
      timer_(std::move(timer)),
      page_(std::move(page)),
      journal_(std::move(journal)),
      last_input_(now_seconds()) {
  report_.way = power_->way();
  report_.since = Clock::now();
}

void ScreenSleep::start() {
  power_->watch_input([weak = weak_from_this()](bool while_asleep) {
    if (auto self = weak.lock()) self->input(while_asleep);
  });
  // Runs while starting_ still has its initial true, so the hold begins before the page has been
  // read even once.
  evaluate(std::nullopt);
  tick();
}

// While the panel is awake the touch is only noted, and the next evaluation takes it into account.
// The time is stored first, so that the evaluate() below already decides with it.
void ScreenSleep::input(bool while_asleep) {
  last_input_ = now_seconds();
  if (!while_asleep) return;
  // The touch wakes the panel, whatever put it to sleep; the admin's "off" ends with it.
  admin_.reset();
  evaluate(screen_power::Reason::touch);
}

void ScreenSleep::tick() {
  // The next tick is armed first, so neither the early return below nor a page that never answers
  // ends the chain; it ends once the object is gone.
  timer_->after(1000ms, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->tick();
  });
  const std::string uri = page_->uri();
  if (!uri.starts_with("nimbra:")) {
    starting_ = false;
    evaluate(std::nullopt);
    return;
  }
  page_->read_console_page(std::string(remote_control::CONSOLE_PAGE_READING),
                           [weak = weak_from_this()](std::optional<std::string> text) {
                             auto self = weak.lock();
                             if (!self) return;
                             // A page that does not answer is taken as starting: the panel
                             // stays on rather than going dark over a fault.
                             self->starting_ =
                                 !text || page_starting(remote_control::read_console_page(*text));
                             self->evaluate(std::nullopt);
                           });
}

std::string ScreenSleep::admin(bool on, const std::string& who) {
  const auto now = now_seconds();
  admin_ = screen_power::AdminChoice{on, now};
  // Without off hours the admin's "on" is a wake: the idle time counts from it again.
  if (on && settings_.off_hours.windows.empty()) {
    admin_.reset();
    last_input_ = now;
  }
  journal_("screen: " + who + " asked for the panel " + (on ? "on" : "off"));
  evaluate(screen_power::Reason::admin);
  // Built from on_ after evaluate(), so it tells the state decided on, not the one asked for.
  std::string answer = on_ ? "the panel is on" : "the panel is asleep";
  if (report_.next_change) {
    answer += " until " + remote_control::format_time(*report_.next_change);
  } else if (!on_) {
    answer += " until a touch wakes it";
  }
  return answer;
}

ScreenSleep::Report ScreenSleep::report() const {
  return report_;
}

void ScreenSleep::evaluate(std::optional<screen_power::Reason> cause) {
  const auto now = now_seconds();
  // While the page is starting, the hold moves along with the clock; afterwards it stays at the
  // last such moment: last seen starting at 12:00:29, it remains 12:00:29.
  if (starting_) held_until_ = now;
  const screen_power::Inputs inputs{
      .now = now,
      .last_input = last_input_,
      .starting = starting_,
      .held_until = held_until_,
      .wake_lock = false,
      .admin = admin_,
  };
  const screen_power::Decision decision = screen_power::decide(settings_, inputs, offset_);
  // Refreshed even when the panel stays as it is, since admin() reads it for its answer.
  report_.next_change = decision.next_change;
  if (decision.on == on_) {
    if (cause != screen_power::Reason::touch) report_.reason = decision.reason;
    return;
  }
  on_ = decision.on;
  // What caused this call goes before the decision's own reason; a tick passes no cause, so there
  // the decision's reason is journaled.
  const screen_power::Reason why = cause.value_or(decision.reason);
  report_.on = on_;
  report_.reason = why;
  report_.since = Clock::now();
  const bool powered = power_->set_asleep(!on_);
  std::string line = std::string("screen: the panel ") + (on_ ? "wakes" : "sleeps") + " (" +
                     std::string(screen_power::reason_name(why)) + ")";
  if (decision.next_change) {
    line += " until " + remote_control::format_time(*decision.next_change);
  }
  journal_(line);
  // Said once per object, at the first sleep where the power was not switched; later sleeps
  // journal only the change.
  if (!on_ && !powered && !cover_said_) {
    cover_said_ = true;
    if (power_->way() == shell::PanelSleepWay::cover) {
      journal_(
          "screen: this window system lets the console switch no panel power (no DPMS, no "
          "output power control); asleep, the window is covered in black and the panel stays "
          "lit");
    } else {
      journal_("screen: the window system did not switch the panel's power off (" +
               std::string(shell::sleep_way_name(power_->way())) +
               "); asleep, the window is covered in black and the panel stays lit");
    }
  }
}

}  // namespace nimbra::lib
