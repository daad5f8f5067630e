// The screen turn test's client: one window over the whole (turned) screen, drawing the
// picture of screen_picture.h without smoothing, so that every pixel is one of its colours. On
// X11 a window of the screen's size at its origin (no window manager is needed); under a
// Wayland compositor a fullscreen one, as the console is.
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <gtk/gtk.h>

#include "screen_picture.h"

namespace {

using namespace nimbra::session;

void fill(cairo_t* cr, Part part) {
  const Colour c = kPalette[static_cast<int>(part)];
  cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
  cairo_fill(cr);
}

gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer) {
  const double w = gtk_widget_get_allocated_width(widget);
  const double h = gtk_widget_get_allocated_height(widget);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo_rectangle(cr, 0, 0, w, h);
  fill(cr, Part::ground);
  for (const auto& [box, part] : {std::pair{kShaft, Part::shaft}, std::pair{kFlag, Part::flag},
                                  std::pair{kCorner, Part::corner}}) {
    cairo_rectangle(cr, box.left * w, box.top * h, (box.right - box.left) * w,
                    (box.bottom - box.top) * h);
    fill(cr, part);
  }
  cairo_move_to(cr, kTipX * w, kTipY * h);
  cairo_line_to(cr, kBaseRight * w, kBaseY * h);
  cairo_line_to(cr, kBaseLeft * w, kBaseY * h);
  cairo_close_path(cr);
  fill(cr, Part::head);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GdkDisplay* display = gdk_display_get_default();
  bool x11 = false;
#ifdef GDK_WINDOWING_X11
  x11 = GDK_IS_X11_DISPLAY(display);
#endif
  GtkWidget* window = gtk_window_new(x11 ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "screen picture");
  gtk_widget_set_app_paintable(window, TRUE);
  if (x11) {
    GdkRectangle screen;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, 0), &screen);
    gtk_window_move(GTK_WINDOW(window), screen.x, screen.y);
    gtk_window_set_default_size(GTK_WINDOW(window), screen.width, screen.height);
  } else {
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_fullscreen(GTK_WINDOW(window));
  }
  g_signal_connect(window, "draw", G_CALLBACK(on_draw), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
