// The built shell on GTK 3: owns the event loop, runs the setup step once when it starts,
// makes windows and web views for it, and ends when the last window is gone.
#pragma once

#include <memory>

#include "shell/shell_builder.h"

namespace nimbra::shell::gtk {

// GTK must already be initialised on the calling thread.
[[nodiscard]] std::unique_ptr<App> make_gtk_app(AppDefinition definition, StateRegistry state,
                                                CommandHandler handler, SetupStep setup,
                                                PageRendering rendering,
                                                WebsiteStore store,
                                                KeyboardOptions keyboard = {});

}  // namespace nimbra::shell::gtk
