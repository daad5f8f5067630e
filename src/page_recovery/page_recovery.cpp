#include "page_recovery/page_recovery.h"

#include <string>
#include <utility>

#include "shell/asset_scheme.h"

namespace nimbra::page_recovery {
namespace {

bool on_console_page(std::string_view uri) {
  return uri.starts_with(shell::kAssetScheme) &&
         uri.substr(shell::kAssetScheme.size()).starts_with(':');
}

}  // namespace

PageRecovery::PageRecovery(std::shared_ptr<shell::PageControl> control, FatalExit fatal,
                           std::function<Clock::time_point()> now)
    : control_(std::move(control)), fatal_(std::move(fatal)), now_(std::move(now)) {}

void PageRecovery::start() {
  tick();
}

// One timer for the questions and their limit: a settled page costs the UI thread one wake
// every QUESTION_INTERVAL, not one more per question when its limit comes round.
void PageRecovery::tick() {
  if (waiting_ == 0) {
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
  } else if (++open_ticks_ >= QUESTION_TICKS_TO_LIMIT && !in_dialog_) {
    // An alert waits for the operator for as long as it takes; a question open that long
    // otherwise means the process is stuck.
    end_hung_process();
  }
  control_->after(QUESTION_INTERVAL, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->tick();
  });
}

void PageRecovery::script_dialog_shown() {
  in_dialog_ = true;
}

void PageRecovery::web_process_gone(shell::WebProcessEnd) {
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
    fatal_(GIVE_UP_LINE, RECOVERY_EXIT_STATUS);
    return;
  }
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
    if (self && hang == self->hang_ && !self->responsive_) self->end_hung_process();
  });
}

void PageRecovery::end_hung_process() {
  if (ending_) return;
  ending_ = true;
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
      control_->load_start_page();
      return true;
  }
  return false;
}

}  // namespace nimbra::page_recovery
