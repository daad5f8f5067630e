// The GTK objects behind the shell's window and web view handles, for the shell itself and
// for tests that drive the real widgets.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app_handle.h"
#include "shell/gtk/gobject_ref.h"

namespace nimbra::shell {

class ShellWindow {
 public:
  explicit ShellWindow(gtk::GObjectRef<GtkWindow> window) : window_(std::move(window)) {}
  [[nodiscard]] GtkWindow* native() const noexcept { return window_.get(); }

 private:
  gtk::GObjectRef<GtkWindow> window_;
};

class ShellWebView {
 public:
  explicit ShellWebView(gtk::GObjectRef<WebKitWebView> web_view) : web_view_(std::move(web_view)) {}
  [[nodiscard]] WebKitWebView* native() const noexcept { return web_view_.get(); }

 private:
  gtk::GObjectRef<WebKitWebView> web_view_;
};

}  // namespace nimbra::shell
