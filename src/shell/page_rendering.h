// How the kiosk window's web view draws its pages. WebKit either paints a page straight into
// the window or composites its layers (the mode that draws CSS 3D transforms with perspective
// and puts WebGL into the page); the embedded page and the remote web app may get different
// modes, switched as the view navigates from one to the other, or ahead of that navigation.
#pragma once

#include <functional>
#include <string>

namespace nimbra::shell {

struct PageRendering {
  // The pages of the shell's asset scheme (the console page).
  bool embedded_page_composited = false;
  // Every other page (the remote web app).
  bool other_pages_composited = true;
  // Layers painted by the CPU rather than by GL; applies to the whole web process, so it is
  // fixed before the first page loads.
  bool cpu_painting = false;
  // A composited frame redrawn only where it changed, rather than whole. Without a GPU each
  // composited frame is drawn by the CPU and copied to the window: whole, a small animation
  // costs what a full-screen one does.
  bool damage_only_compositing = false;
  // The window's picture made in the program's own memory and handed to the window system
  // finished (GTK's image rendering), rather than composed by the X server. WebKit hands
  // every frame of a composited page over as a whole-window image turned upside down; without
  // a GPU the X server then turns it back pixel by pixel on every frame, at several times the
  // cost of the frame itself. Read by GTK as it starts, so it is set before that; a
  // Wayland session draws in the program's memory anyway.
  bool window_painted_in_memory = false;
  // Every other page painted straight until it draws CSS 3D (an element under a 3D transform,
  // a perspective or preserve-3d), which only compositing draws right; the view is then
  // switched to compositing, live, once, and stays so for those pages. Only with
  // other_pages_composited off.
  bool other_pages_composited_on_3d = false;

  friend bool operator==(const PageRendering&, const PageRendering&) = default;
};

// The drawing mode of the page to come, set while the page before it is still shown. WebKit
// changes mode on a live view only after a pause in which the window keeps showing its last
// frame; made at the navigation, that pause falls between the operator's tap and the web app
// (about a second on a machine without a GPU). Made before, the page to come starts in its
// own mode. Any thread may call; the view is changed on the UI thread, and not at all once
// it is gone.
class NextPageRendering {
 public:
  virtual ~NextPageRendering() = default;
  // While the embedded page is shown: the mode of every other page (the web app's), which the
  // embedded page is then drawn in too. Nothing while another page is shown.
  virtual void prepare_for_other_page() = 0;
  // The shown page's own mode again, when the page it was prepared for is not coming.
  virtual void keep_shown_page_mode() = 0;
};

// Told on the UI thread, once, when the view was switched to compositing for a page that
// draws CSS 3D; with the address of that page.
using CompositedFor3d = std::function<void(const std::string& uri)>;

}  // namespace nimbra::shell
