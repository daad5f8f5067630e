// The panel's sleep and the input that wakes it, for a GtkWindow (src/shell/screen_power.h).
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "shell/screen_power.h"

namespace nimbra::shell::gtk {

// Takes over the process's GDK event handler (in front of GTK's own) for the waking input;
// one per process, made after GTK's start.
[[nodiscard]] std::shared_ptr<ScreenPower> make_screen_power(GtkWindow* window);

}  // namespace nimbra::shell::gtk
