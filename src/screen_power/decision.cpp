#include "screen_power/decision.h"

#include <algorithm>
#include <vector>

namespace nimbra::screen_power {
namespace {

struct State {
  bool on;
  Reason reason;
};

// The admin's word counts until the off hours change after it was given.
[[nodiscard]] bool admin_holds(const Settings& settings, const AdminChoice& choice, Seconds now,
                               const UtcOffset& offset) {
  const auto end = next_schedule_change(settings.off_hours, choice.at, offset);
  return !end || now < *end;
}

[[nodiscard]] State state_at(const Settings& settings, const Inputs& inputs,
                             const UtcOffset& offset) {
  if (inputs.admin && admin_holds(settings, *inputs.admin, inputs.now, offset)) {
    return {inputs.admin->on, Reason::admin};
  }
  if (inputs.wake_lock) return {true, Reason::wake_lock};
  if (inputs.starting) return {true, Reason::start_up};
  const Seconds active =
      inputs.held_until ? std::max(inputs.last_input, *inputs.held_until) : inputs.last_input;
  const auto quiet = inputs.now - active;
  if (in_off_window(settings.off_hours, inputs.now, offset)) {
    if (quiet < kWokenInWindow) return {true, Reason::touch};
    return {false, Reason::schedule};
  }
  if (settings.idle_minutes > 0) {
    if (quiet >= std::chrono::minutes(settings.idle_minutes)) return {false, Reason::idle};
    // A panel that would be off by the clock a moment ago is on because of a touch;
    // otherwise it is simply on outside the off hours.
  }
  return {true, Reason::schedule};
}

}  // namespace

std::string_view reason_name(Reason reason) noexcept {
  switch (reason) {
    case Reason::schedule:
      return "schedule";
    case Reason::idle:
      return "idle";
    case Reason::admin:
      return "admin";
    case Reason::touch:
      return "touch";
    case Reason::start_up:
      return "start-up";
    case Reason::wake_lock:
      return "wake-lock";
  }
  return "schedule";
}

Decision decide(const Settings& settings, const Inputs& inputs, const UtcOffset& offset) {
  const State now = state_at(settings, inputs, offset);
  Decision decision{now.on, now.reason, std::nullopt};
  // The page and the web app's hold change by events alone.
  if (inputs.starting || inputs.wake_lock) {
    if (!(inputs.admin && admin_holds(settings, *inputs.admin, inputs.now, offset))) {
      return decision;
    }
  }

  // The answer can change only where one of its rules changes: at an edge of the off hours
  // (and the admin's word ends at one), or where the last activity grows too old.
  std::vector<Seconds> candidates;
  Seconds from = inputs.now;
  for (int i = 0; i < 3; ++i) {
    const auto change = next_schedule_change(settings.off_hours, from, offset);
    if (!change) break;
    candidates.push_back(*change);
    from = *change;
  }
  const Seconds active =
      inputs.held_until ? std::max(inputs.last_input, *inputs.held_until) : inputs.last_input;
  candidates.push_back(active + kWokenInWindow);
  if (settings.idle_minutes > 0) {
    candidates.push_back(active + std::chrono::minutes(settings.idle_minutes));
  }
  std::sort(candidates.begin(), candidates.end());
  for (const Seconds at : candidates) {
    if (at <= inputs.now) continue;
    Inputs later = inputs;
    later.now = at;
    if (state_at(settings, later, offset).on != now.on) {
      decision.next_change = at;
      break;
    }
  }
  return decision;
}

}  // namespace nimbra::screen_power
