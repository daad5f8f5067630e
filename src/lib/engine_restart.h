// The console starting again in place once WebKitGTK's files were replaced under it
// (src/engine_update decides): looked at every 5 s on the UI thread, the files and what the
// page is doing; at a quiet moment one journal line and `start_again`. Once per image: the
// new image looks afresh at what it mapped.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/controlled_page.h"
#include "shell/page_watch.h"

namespace nimbra::lib {

// UI thread. `start_again` closes the window and starts the console again in this process.
void watch_engine_updates(std::shared_ptr<shell::PageControl> timer,
                          std::shared_ptr<shell::ControlledPage> page,
                          std::function<void(const std::string&)> journal,
                          std::function<void()> start_again);

}  // namespace nimbra::lib
