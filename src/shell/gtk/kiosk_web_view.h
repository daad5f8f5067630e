// The web view of a kiosk window: the shared web context with the asset scheme, the
// command bridge, and the signal handlers that keep it a single-window, single-purpose view.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "shell/app_handle.h"
#include "shell/command_bridge.h"
#include "shell/definition.h"
#include "shell/gtk/gobject_ref.h"
#include "shell/page_rendering.h"
#include "shell/website_store.h"

namespace nimbra::shell::gtk {

// The context serving `app`'s embedded page (`app` must outlive it), keeping what pages store
// where `store` says. Its web processes paint as `rendering` says.
[[nodiscard]] GObjectRef<WebKitWebContext> make_web_context(const AppDefinition& app,
                                                            const PageRendering& rendering,
                                                            const WebsiteStore& store);

// A new web view in `context` with the command bridge to `handler`, `hook` deciding every
// navigation and `certificates` (optional) taking a second look at a refused certificate; it
// starts loading `start_uri` at once. Each page it loads is composited or not as `rendering`
// says for its kind.
[[nodiscard]] ShellResult<GObjectRef<WebKitWebView>> make_kiosk_web_view(
    WebKitWebContext* context, std::shared_ptr<const CommandHandler> handler, NavigationHook hook,
    CertificateHook certificates, const std::string& start_uri, const PageRendering& rendering);

// The switch of a kiosk web view's drawing mode ahead of a navigation, with the view's modes
// as they stand; holds the view weakly and changes it on the UI thread.
[[nodiscard]] std::shared_ptr<NextPageRendering> make_next_page_rendering(WebKitWebView* web_view);

// `told` hears of the kiosk web view's switch to compositing for CSS 3D (with its rendering's
// other_pages_composited_on_3d); UI thread.
void when_composited_for_3d(WebKitWebView* web_view, CompositedFor3d told);

}  // namespace nimbra::shell::gtk
