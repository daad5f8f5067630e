/*
 * Carries out the requests that come in over the control channel: the caller is checked first, the
 * request is journaled, and then the page, the inspector or the panel is acted on and the answer
 * given. A status takes several steps that fill one shared record, each step starting the next
 * from its callback: the console page's reading, the question to the web process, and the folder
 * sizes on a detached thread that also sends the reply. The object has to be owned by a
 * shared_ptr, because that chain keeps it alive through shared_from_this().
 */
#include "lib/console_control.h"

#include <pwd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "page_recovery/web_process_probe.h"
#include "remote_control/access.h"
#include "remote_control/folder_size.h"

namespace nimbra::lib {
namespace {

using remote_control::WallClock;
using namespace std::chrono_literals;

// A web process that has not answered a question within this is reported as not answering
// (the recovery ends one after 10 s).
constexpr auto kAnswerWait = 2s;

// Wording for the journal; the two switches say which way they were asked to go. The last return
// is for a value outside the enum.
std::string_view method_name(const shell::ControlRequest& request) {
  switch (request.method) {
    case shell::ControlMethod::status:
      return "status";
    case shell::ControlMethod::reload:
      return "reload";
    case shell::ControlMethod::home:
      return "home";
    case shell::ControlMethod::screenshot:
      return "screenshot";
    case shell::ControlMethod::set_inspector:
      return request.on ? "inspector on" : "inspector off";
    case shell::ControlMethod::set_screen:
      return request.on ? "screen on" : "screen off";
  }
  return "?";
}

// The caller is described by uid alone when the lookup fails, finds no entry, or needs more than
// the 1024 bytes given. The name points into the local buffer, so it has to be used before
// returning.
std::string caller_name(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return remote_control::describe_caller(uid, std::nullopt);
  }
  return remote_control::describe_caller(uid, std::string_view(found->pw_name));
}

// `cpu` counts only with compositing: false and true together still give "no-compositing".
std::string_view mode_name(bool composited, bool cpu) {
  if (!composited) return "no-compositing";
  return cpu ? "cpu-compositing" : "compositing";
}

std::string compositing_for_3d_name(CompositingFor3d::State state) {
  switch (state) {
    case CompositingFor3d::State::watching:
      return "watching";
    case CompositingFor3d::State::switched:
      return "switched";
    case CompositingFor3d::State::remembered:
      return "remembered";
    case CompositingFor3d::State::not_watched:
    default:
      return "not-watched";
  }
}

// Goes by the scheme alone; an empty address, with no page shown yet, is not the console page.
bool on_console_page(std::string_view uri) {
  return uri.starts_with("nimbra:");
}

// Carries a time over to the wall clock by its age, as the two clocks need not share a starting
// point: something 90 s ago becomes the wall time now less 90 s. If the wall clock has been set
// since, the result follows the new setting.
WallClock::time_point wall_time_of(page_recovery::Clock::time_point at) {
  return WallClock::now() -
         std::chrono::duration_cast<WallClock::duration>(page_recovery::Clock::now() - at);
}

}  // namespace

// `inspector_switch` and `panel` may be empty, and requests for them are then answered with an
// error. The control, page, recovery and journal are used without a check, so they have to be
// given.
ConsoleControl::ConsoleControl(ConsoleFacts facts, std::shared_ptr<shell::PageControl> control,
                               std::shared_ptr<shell::ControlledPage> page,
                               std::shared_ptr<const page_recovery::PageRecovery> recovery,
                               std::optional<std::string> inspector,
                               InspectorSwitch inspector_switch,
                               std::function<void(const std::string&)> journal,
                               std::shared_ptr<ScreenSleep> panel)
    : facts_(std::move(facts)),
      control_(std::move(control)),
      page_(std::move(page)),
      recovery_(std::move(recovery)),
      inspector_(std::move(inspector)),
      inspector_switch_(std::move(inspector_switch)),
      journal_(std::move(journal)),
      panel_(std::move(panel)) {}

void ConsoleControl::handle(const shell::ControlCaller& caller,
                            const shell::ControlRequest& request, shell::ControlAnswer answer) {
  const auto access =
      remote_control::decide_access(remote_control::Caller{caller.uid, caller.groups},
                                    facts_.admin_group ? facts_.admin_group() : std::nullopt);
  const std::string who = caller_name(caller.uid);
  // A refusal is journaled for every method, status included, and nothing of the request is
  // carried out.
  if (access == remote_control::Access::refused) {
    journal_("control refused: " + who + " asked for " + std::string(method_name(request)) +
             " and is neither root nor in the group " + std::string(remote_control::ADMIN_GROUP));
    // The flag is true for a refused caller; a permitted request that fails is answered with
    // false, so the two can be told apart.
    answer(shell::ControlError{true, "only root and members of the group " +
                                         std::string(remote_control::ADMIN_GROUP) +
                                         " may control the console"});
    return;
  }
  // A status is only looked at: fleet tools ask for it often, and it changes nothing.
  if (request.method != shell::ControlMethod::status) {
    journal_("control: " + who + " asked for " + std::string(method_name(request)));
  }
  switch (request.method) {
    case shell::ControlMethod::status:
      gather_status(std::move(answer));
      return;
    case shell::ControlMethod::reload:
      page_->reload();
      answer(shell::ControlDone{});
      return;
    case shell::ControlMethod::home:
      // As after a lost web app: the console page's boot and self-check again.
      control_->load_start_page();
      answer(shell::ControlDone{});
      return;
    case shell::ControlMethod::screenshot:
      page_->snapshot_png([answer = std::move(answer)](std::optional<std::string> png) {
        if (png) {
          answer(shell::ControlBytes{std::move(*png)});
        } else {
          answer(shell::ControlError{false, "the window could not be captured"});
        }
      });
      return;
    case shell::ControlMethod::set_inspector: {
      if (!inspector_switch_) {
        answer(shell::ControlError{false, "the inspector cannot be switched here"});
        return;
      }
      auto switched = inspector_switch_(request.on);
      if (!switched) {
        // The request itself is already in the journal; this adds why it came to nothing.
        journal_("control: inspector not switched: " + switched.error());
        answer(shell::ControlError{false, switched.error()});
        return;
      }
      answer(shell::ControlText{*switched});
      return;
    }
    case shell::ControlMethod::set_screen:
      if (!panel_) {
        answer(shell::ControlError{false, "the panel's power cannot be switched here"});
        return;
      }
      answer(shell::ControlText{panel_->admin(request.on, who)});
      return;
  }
}

// The page's reading (console page only), then a question to the web process, then the folder
// sizes on a thread of their own (a large cache takes a while to walk), then the answer.
void ConsoleControl::gather_status(shell::ControlAnswer answer) {
  // Shared, because the callbacks and the thread below go on filling it after this function has
  // returned.
  auto status = std::make_shared<remote_control::ConsoleStatus>();
  status->version = facts_.version;
  status->started = facts_.started;
  const std::string uri = page_->uri();
  const bool console = on_console_page(uri);
  const CompositingFor3d::State for_3d = facts_.compositing_for_3d
                                             ? facts_.compositing_for_3d->state()
                                             : CompositingFor3d::State::not_watched;
  // The web app is composited either from the start or since the watch for 3D switched it; the
  // other states add nothing to what the facts say.
  const bool web_app_composited =
      facts_.rendering.other_pages_composited || for_3d == CompositingFor3d::State::switched;
  // The two kinds of page can be drawn in different modes, so the one shown now decides which flag
  // is reported.
  status->rendering =
      mode_name(console ? facts_.rendering.embedded_page_composited : web_app_composited,
                facts_.rendering.cpu_painting);
  status->compositing_for_3d = compositing_for_3d_name(for_3d);
  // An address of any length may be shown; the reply has room for a readable one.
  status->page = std::string(remote_control::cut_utf8(remote_control::page_address(uri), 2048));
  status->inspector = inspector_;
  if (inspector_) {
    // Said "on" only for a port WebKit holds itself: another process may have taken it first,
    // and an admin's tunnel would then reach that process.
    if (facts_.inspector_listens && !facts_.inspector_listens()) {
      status->inspector = std::nullopt;
      // Status is asked for often, so the journal gets this line once in the life of the object,
      // while each reply still reports the inspector as off.
      if (!said_inspector_missing_) {
        said_inspector_missing_ = true;
        journal_("inspector: nothing of the console listens at http://" + *inspector_ +
                 "/; reported off");
      }
    } else if (facts_.inspector_until) {
      // Rounded up, so 0.4 s left reads as 1 and not as already over; a time that has passed reads
      // as 0, not as a negative number.
      const auto left = std::chrono::ceil<std::chrono::seconds>(*facts_.inspector_until -
                                                                std::chrono::steady_clock::now());
      status->inspector_left = std::max(left, std::chrono::seconds(0));
    }
  }
  status->web_app_origin = facts_.web_app_origin;
  if (panel_) {
    const ScreenSleep::Report panel = panel_->report();
    status->panel_on = panel.on;
    status->panel_reason = std::string(screen_power::reason_name(panel.reason));
    status->panel_since = panel.since;
    status->panel_next_change = panel.next_change;
    status->panel_sleep_way = std::string(shell::sleep_way_name(panel.way));
  }
  const page_recovery::WaysBack& ways = recovery_->ways_back();
  status->recoveries = {ways.web_process_ended, ways.web_process_hung, ways.web_app_unreachable,
                        ways.last ? std::optional(wall_time_of(*ways.last)) : std::nullopt};
  status->data.path = facts_.store.data_folder;
  status->cache.path = facts_.store.cache_folder;
  // For the console page both values come from its own reading further down; for other pages the
  // address and the page's time are enough.
  if (!console) {
    status->screen =
        uri.empty() ? remote_control::Screen::unknown : remote_control::Screen::web_app;
    status->screen_since = page_->shown_since();
  }

  // Has to run once only, since it moves the answer on into the thread. The thread holds the
  // status by shared pointer and nothing of this object, so it can finish after the object is
  // gone.
  auto finish = [status, answer = std::move(answer)]() mutable {
    std::thread([status, answer = std::move(answer)] {
      // Nothing here may end the console: an exception in this thread would be std::terminate.
      // A folder that cannot be walked is told as such, and a status that cannot be put
      // together at all is an error reply.
      const auto size_of = [](const std::string& path) -> std::optional<std::uint64_t> {
        // An empty path means there is no folder to measure, so the size is left out of the status
        // and is not given as zero.
        if (path.empty()) return std::nullopt;
        try {
          return remote_control::folder_size(path);
        } catch (const std::exception&) {
          return std::nullopt;
        }
      };
      status->data.bytes = size_of(status->data.path);
      status->cache.bytes = size_of(status->cache.path);
      std::optional<std::string> text;
      try {
        text = remote_control::json_text(remote_control::to_json(*status));
      } catch (const std::exception& error) {
        answer(shell::ControlError{
            false, std::string("the status could not be put together: ") + error.what()});
        return;
      }
      answer(shell::ControlText{std::move(*text)});
    }).detach();
  };

  // `self` keeps this object, and so control_, alive until the page's reading has come back.
  auto ask_process = [self = shared_from_this(), status, finish = std::move(finish)]() mutable {
    // With no web process there is nobody to ask, so the status is finished at once with no
    // process id and no word on whether it answers.
    const auto processes = page_recovery::sample_web_processes();
    if (processes.empty()) {
      finish();
      return;
    }
    status->web_process = processes.front().pid;
    // Whichever comes first, the answer or the wait's end, finishes the status.
    auto once = std::make_shared<std::function<void(bool)>>(
        [status, finish = std::move(finish)](bool answered) mutable {
          status->web_process_answers = answered;
          finish();
        });
    // The first call takes the function out and runs it; the second finds it empty and returns. An
    // answer after 0.3 s reports true, and the timer at 2 s then does nothing. Without this the
    // answer would be moved from twice, and the status written while the thread reads it. No lock
    // guards the check, so both calls have to come on the same thread.
    auto done = [once](bool answered) {
      if (!*once) return;
      auto run = std::exchange(*once, nullptr);
      run(answered);
    };
    self->control_->ask_web_process([done] { done(true); });
    self->control_->after(kAnswerWait, [done] { done(false); });
  };

  // A page other than the console's own is not read; its screen was filled in above.
  if (!console) {
    ask_process();
    return;
  }
  page_->read_console_page(
      std::string(remote_control::CONSOLE_PAGE_READING),
      [status, ask_process = std::move(ask_process)](std::optional<std::string> text) mutable {
        if (text) {
          auto reading = remote_control::read_console_page(*text);
          status->screen = reading.screen;
          status->screen_since = reading.since;
          status->checks = std::move(reading.checks);
        }
        // Outside the condition, so a page that gave no reading still leads to an answer, with its
        // screen and checks left as they were.
        ask_process();
      });
}

}  // namespace nimbra::lib
