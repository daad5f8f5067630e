#include "page_recovery/page_recovery.h"

#include <cstdio>
#include <string>
#include <utility>

#include "shell/asset_scheme.h"
#include "shell/standard_error.h"
#include "url/url.h"

namespace nimbra::page_recovery {
namespace {

bool on_console_page(std::string_view uri) {
  return uri.starts_with(shell::kAssetScheme) &&
         uri.substr(shell::kAssetScheme.size()).starts_with(':');
}

// Where a lost web app was, for the journal: its origin only. The rest of an address (path,
// query, user name) may carry what a journal must not keep, and WebKit's failed address is
// the web app's to choose.
std::string origin_of(std::string_view uri) {
  const auto parsed = url::parse(uri);
  if (!parsed || parsed->host().empty()) return "an address without a host";
  // No name the network could look up is longer.
  if (parsed->host().size() > 253) return "an address with an overlong host";
  return parsed->protocol() + "//" + parsed->host_with_port();
}

std::string seconds(Clock::duration span) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(span).count());
  return text;
}

const char* what_ended(shell::WebProcessEnd why) {
  switch (why) {
    case shell::WebProcessEnd::crashed:
      return "kiosk web process crashed";
    case shell::WebProcessEnd::exceeded_memory_limit:
      return "kiosk web process exceeded its memory limit";
    case shell::WebProcessEnd::terminated_on_request:
      break;
  }
  return "kiosk web process was ended";
}

constexpr const char* kNoAnswer = "kiosk web process did not answer for 10 s and was ended";
constexpr const char* kUnresponsive =
    "kiosk web process was unresponsive for 10 s and was ended";

bool suspect_state(char state) {
  // Running or waiting for a core, stopped (by a signal or a tracer), or in uninterruptible
  // sleep: anything but the sleep of a process waiting for work.
  return state == 'R' || state == 'T' || state == 't' || state == 'D';
}

}  // namespace

PageRecovery::PageRecovery(std::shared_ptr<shell::PageControl> control, FatalExit fatal,
                           Journal journal, std::function<Clock::time_point()> now,
                           WebProcessSampler web_processes)
    : control_(std::move(control)),
      fatal_(std::move(fatal)),
      journal_(std::move(journal)),
      now_(std::move(now)),
      web_processes_(std::move(web_processes)) {}

void PageRecovery::start() {
  tick();
}

// One timer for the looks, the questions and their limit: a settled page costs the UI thread
// one wake every QUESTION_INTERVAL, and its web process none unless a question is asked.
void PageRecovery::tick() {
  if (waiting_ == 0) {
    if (worth_asking()) {
      const unsigned question = ++asked_;
      waiting_ = question;  // before asking: the answer may come at once
      open_ticks_ = 0;
      control_->ask_web_process([weak = weak_from_this(), question] {
        auto self = weak.lock();
        if (self && self->waiting_ == question) {
          self->waiting_ = 0;
          self->in_dialog_ = false;  // it answers again, so whatever dialog there was is closed
        }
      });
    }
  } else if (++open_ticks_ >= QUESTION_TICKS_TO_LIMIT && !in_dialog_) {
    // An alert waits for the operator for as long as it takes; a question open that long
    // otherwise means the process is stuck.
    end_hung_process(kNoAnswer);
  }
  control_->after(QUESTION_INTERVAL, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->tick();
  });
}

// Whether the web processes should be asked now: the kernel finds one of them not waiting for
// work, or busy since the last look, or it has been quiet for long enough; and always when the
// kernel does not say (no process found), as a process that cannot be seen cannot be cleared.
bool PageRecovery::worth_asking() {
  const std::vector<ProcessSample> samples = web_processes_();
  bool suspect = samples.empty() || ++quiet_ticks_ * QUESTION_INTERVAL >= QUIET_QUESTION_INTERVAL;
  std::map<pid_t, std::chrono::milliseconds> cpu;
  for (const ProcessSample& sample : samples) {
    if (suspect_state(sample.state)) suspect = true;
    if (const auto before = cpu_.find(sample.pid);
        before != cpu_.end() && sample.cpu - before->second >= BUSY_CPU) {
      suspect = true;
    }
    cpu[sample.pid] = sample.cpu;
  }
  cpu_ = std::move(cpu);
  if (suspect) quiet_ticks_ = 0;
  return suspect;
}

void PageRecovery::script_dialog_shown() {
  in_dialog_ = true;
}

// A way back cut short by the next fault is told as it stands.
void PageRecovery::cut_way_back_short() {
  if (!way_back_) return;
  journal_(way_back_->what + "; the next fault came before the console page loaded");
  way_back_.reset();
}

void PageRecovery::begin_way_back(std::string what) {
  cut_way_back_short();
  way_back_ = WayBack{std::move(what), now_()};
  ways_back_.last = way_back_->since;
}

void PageRecovery::web_process_gone(shell::WebProcessEnd why) {
  const bool ended_by_us = ending_ && why == shell::WebProcessEnd::terminated_on_request;
  // Whatever hang there was ended with the process; the new one has not been asked yet.
  responsive_ = true;
  ++hang_;
  waiting_ = 0;
  in_dialog_ = false;
  ending_ = false;

  const Clock::time_point now = now_();
  while (!ends_.empty() && now - ends_.front() >= WEB_PROCESS_END_WINDOW) ends_.pop_front();
  ends_.push_back(now);
  if (ends_.size() > WEB_PROCESS_END_LIMIT) {
    cut_way_back_short();
    fatal_(GIVE_UP_LINE, RECOVERY_EXIT_STATUS);
    return;
  }
  // A hang's way back is timed from the end of the process, as a crash's is.
  ++(ended_by_us ? ways_back_.web_process_hung : ways_back_.web_process_ended);
  begin_way_back(ended_by_us ? hang_reason_ : what_ended(why));
  // Not a reload of what was shown: the web app may be what killed it, and the console page
  // checks the station again before it hands over.
  control_->load_start_page();
}

void PageRecovery::responsiveness_changed(bool responsive) {
  if (responsive == responsive_) return;
  responsive_ = responsive;
  const unsigned hang = ++hang_;
  if (responsive) return;
  control_->after(UNRESPONSIVE_LIMIT, [weak = weak_from_this(), hang] {
    auto self = weak.lock();
    if (self && hang == self->hang_ && !self->responsive_) self->end_hung_process(kUnresponsive);
  });
}

void PageRecovery::end_hung_process(const char* why) {
  if (ending_) return;
  ending_ = true;
  hang_reason_ = why;
  // WebKit reports the end as any other, and web_process_gone loads the console page.
  control_->terminate_web_process();
}

bool PageRecovery::main_frame_load_failed(std::string_view uri, shell::LoadFailure why) {
  switch (why) {
    case shell::LoadFailure::cancelled:
    case shell::LoadFailure::refused:
      // The page that was there stays; an error page would only hide it.
      return true;
    case shell::LoadFailure::unreachable:
      // The console page is served by the program itself; should it ever fail, going back to
      // it would only fail again.
      if (on_console_page(uri)) return false;
      ++ways_back_.web_app_unreachable;
      begin_way_back("kiosk web app at " + origin_of(uri) + " could not be reached");
      control_->load_start_page();
      return true;
  }
  return false;
}

void PageRecovery::main_frame_loaded(std::string_view uri) {
  if (!way_back_ || !on_console_page(uri)) return;
  journal_(way_back_->what + "; console page loaded again after " +
           seconds(now_() - way_back_->since));
  way_back_.reset();
}

}  // namespace nimbra::page_recovery
