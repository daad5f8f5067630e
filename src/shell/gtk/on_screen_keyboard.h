// The on-screen keyboard in the kiosk window: a keyboard widget below the web view in one
// vertical box, so that the page gets the space above the keyboard while it is up and the
// whole window again when it goes; WebKit's input method for the view is ours, and tells the
// keyboard when an editable field gets or loses focus and what the field is for.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/keyboard.h"

namespace nimbra::shell::gtk {

// Puts `web_view` (not yet in any container) and the keyboard into `window`. The keyboard
// lives as long as the window's content.
void add_web_view_with_keyboard(GtkWindow* window, WebKitWebView* web_view,
                                KeyboardOptions options);

// The name of the script world the keyboard's page script runs in; no page script can see it.
inline constexpr const char* kKeyboardWorld = "nimbra-keyboard";

}  // namespace nimbra::shell::gtk
