// How the kiosk window's web view draws its pages. WebKit either paints a page straight into
// the window or composites its layers (the mode that draws CSS 3D transforms with perspective
// and puts WebGL into the page); the embedded page and the remote web app may get different
// modes, switched as the view navigates from one to the other.
#pragma once

namespace nimbra::shell {

struct PageRendering {
  // The pages of the shell's asset scheme (the console page).
  bool embedded_page_composited = false;
  // Every other page (the remote web app).
  bool other_pages_composited = true;
  // Layers painted by the CPU rather than by GL; applies to the whole web process, so it is
  // fixed before the first page loads.
  bool cpu_painting = false;

  friend bool operator==(const PageRendering&, const PageRendering&) = default;
};

}  // namespace nimbra::shell
