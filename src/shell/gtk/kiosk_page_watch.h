// The GTK/WebKit side of shell/page_watch.h: WebKit's signals about a web view's page told to
// a PageWatcher, and the PageControl that acts on the web view.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "shell/page_watch.h"

namespace nimbra::shell::gtk {

// Connects `watcher` to `web_view`'s web-process, responsiveness and load-failure signals; it
// lives as long as the web view. TLS failures are always taken over: never an error page
// that could offer to go on regardless.
void watch_kiosk_page(WebKitWebView* web_view, std::shared_ptr<PageWatcher> watcher);

// Controls of `web_view` that hold it weakly; `start_uri` is the page load_start_page loads.
[[nodiscard]] std::shared_ptr<PageControl> make_page_control(WebKitWebView* web_view,
                                                             std::string start_uri);

// How WebKit's failure of a main-frame load is told to a watcher.
[[nodiscard]] LoadFailure classify_load_failure(const GError* error);

}  // namespace nimbra::shell::gtk
