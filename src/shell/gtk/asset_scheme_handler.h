// Serving the embedded page to WebKit under nimbra://localhost.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/definition.h"

namespace nimbra::shell::gtk {

// Registers the asset scheme on `context`: answered from `app`'s embedded files (which must
// outlive the context), marked secure, and display-isolated so that pages of other schemes
// can neither frame it, link to it nor fetch from it (history still goes back to it).
void register_asset_scheme(WebKitWebContext* context, const AppDefinition& app);

}  // namespace nimbra::shell::gtk
