// Finds out whether the page shown draws CSS 3D (what only compositing draws right), from a
// script in a world of its own that the page can neither see nor drive.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>

namespace nimbra::shell::gtk {

inline constexpr const char* kCss3dWorld = "nimbra-css3d";
inline constexpr const char* kCss3dHandler = "nimbraCss3d";
// The one message the world's script sends; anything else reaching the handler is dropped.
inline constexpr const char* kCss3dMessage = "css-3d";

// The watching script, exposed for the benchmark that weighs its cost on a page.
extern const char* const kCss3dScript;

// Injects the script into every frame of every page but the embedded one from the next load
// on, and calls `found` on the UI thread for each well-formed report; the caller decides what
// a report from which page is worth. Until `web_view` is gone.
void watch_for_css3d(WebKitWebView* web_view, std::function<void()> found);

}  // namespace nimbra::shell::gtk
