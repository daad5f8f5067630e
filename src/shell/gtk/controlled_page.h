// The GTK/WebKit side of shell/controlled_page.h.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "shell/controlled_page.h"

namespace nimbra::shell::gtk {

// Holds `web_view` weakly; `console_scheme` is the asset scheme's name ("nimbra").
[[nodiscard]] std::shared_ptr<ControlledPage> make_controlled_page(WebKitWebView* web_view,
                                                                   std::string console_scheme);

}  // namespace nimbra::shell::gtk
