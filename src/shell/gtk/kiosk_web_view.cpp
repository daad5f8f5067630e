#include "shell/gtk/kiosk_web_view.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "shell/asset_scheme.h"
#include "shell/gtk/asset_scheme_handler.h"
#include "shell/gtk/command_channel.h"
#include "shell/gtk/css3d_watch.h"
#include "shell/gtk/refused_certificates.h"
#include "shell/gtk/ui_thread.h"

namespace nimbra::shell::gtk {
namespace {

bool allowed(const NavigationHook& hook, const gchar* uri) {
  return uri != nullptr && hook(uri) != NavigationVerdict::refused;
}

// Every frame's navigation goes to the hook; refused ones are dropped without a word. A page
// allowed sound gets WebKit's website policies that let its media play with sound unasked;
// every other page keeps WebKit's default (muted media only).
void decide_navigation(WebKitPolicyDecision* decision, const NavigationHook& hook) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const NavigationVerdict verdict = uri != nullptr ? hook(uri) : NavigationVerdict::refused;
  if (verdict == NavigationVerdict::allowed_with_sound) {
    auto policies = GObjectRef<WebKitWebsitePolicies>::adopt(
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
    webkit_policy_decision_use_with_policies(decision, policies.get());
  } else if (verdict == NavigationVerdict::allowed) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
}

// A kiosk has one window. A link that asks for a new one (target="_blank") is followed in
// this view when the hook allows its target, as a tap on it would be expected to do
// something; otherwise it is dropped like any refused navigation.
void decide_new_window(WebKitWebView* web_view, WebKitPolicyDecision* decision,
                       const NavigationHook& hook) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const gchar* uri = webkit_uri_request_get_uri(request);
  const bool follow = allowed(hook, uri);
  webkit_policy_decision_ignore(decision);
  if (follow) webkit_web_view_load_request(web_view, request);
}

gboolean on_decide_policy(WebKitWebView* web_view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  const auto& hook = *static_cast<const NavigationHook*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      decide_navigation(decision, hook);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      decide_new_window(web_view, decision, hook);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
    default:
      return FALSE;  // WebKit's own answer
  }
}

// window.open() and friends: never a second web view.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

// window.close() from any page must not take the kiosk window down; only the window itself
// closes.
void on_close(WebKitWebView*, gpointer) {}

// A refused navigation ends as a policy-interrupted or cancelled load; WebKit must not put
// an error page in place of the page that stays. Other failures keep WebKit's behaviour.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer) {
  return g_error_matches(error, WEBKIT_POLICY_ERROR,
                         WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
         g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
}

// No native menu (Back, Reload, Inspect Element ...) on a kiosk, whatever page is shown.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  return TRUE;
}

// The remote inspector's pages are listed only with the developer extras on, which would also
// let a keyboard at the station open WebKit's own inspector window: never here.
gboolean on_inspector_window(WebKitWebInspector*, gpointer) {
  return TRUE;
}

// No native way out of the kiosk for whatever page is shown: a file chooser would browse the
// station's disk, a print dialog is a window of its own, and every permission a page may ask
// for (camera, microphone, location, notifications, pointer lock, clipboard ...) is refused
// here, in one place. The page's own alert, confirm and prompt stay: WebKit draws them inside
// the view.
gboolean on_run_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
  webkit_file_chooser_request_cancel(request);
  return TRUE;
}

gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer) {
  return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// Nothing is saved to the station's disk but what pages store in the website data folder:
// anything WebKit would download is cancelled.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

void free_hook(gpointer data, GClosure*) {
  delete static_cast<NavigationHook*>(data);
}

// ---- Drawing mode per page ----
// WebKit takes a changed policy on a live view for the next page it loads, when it is set
// before that navigation starts (set when the load has started, it is too late). So the mode
// follows the navigation decision; the console page and the web app each get their own in
// the one view (docs/benchmarks.md, "Rendering by page and by machine"). The console may set
// the web app's mode earlier still, while its own page is shown (NextPageRendering below):
// the navigation then finds the mode it needs already set.

WebKitHardwareAccelerationPolicy acceleration_policy(bool composited) {
  return composited ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                    : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

bool is_embedded_page(std::string_view uri) {
  return uri.starts_with(kAssetScheme) && uri.substr(kAssetScheme.size()).starts_with(':');
}

void set_composited(WebKitWebView* web_view, bool composited) {
  WebKitSettings* settings = webkit_web_view_get_settings(web_view);
  const WebKitHardwareAccelerationPolicy policy = acceleration_policy(composited);
  if (webkit_settings_get_hardware_acceleration_policy(settings) != policy) {
    webkit_settings_set_hardware_acceleration_policy(settings, policy);
  }
}

// WebKit's switches for drawing a composited frame only where it changed, each as it must be
// for that: the damage used when compositing, and kept as separate regions (one region around
// a corner animation and a clock in the other corner would be nearly the whole screen). A
// WebKit without them keeps its own way.
void composite_damage_only(WebKitSettings* settings) {
  struct Switch {
    const char* feature;
    gboolean enabled;
  };
  constexpr Switch kSwitches[] = {
      {"PropagateDamagingInformation", TRUE},
      {"UseDamagingInformationForCompositing", TRUE},
      {"UnifyDamagedRegions", FALSE},
  };
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    for (const Switch& wanted : kSwitches) {
      if (g_strcmp0(webkit_feature_get_identifier(feature), wanted.feature) == 0) {
        webkit_settings_set_feature_enabled(settings, feature, wanted.enabled);
      }
    }
  }
  webkit_feature_list_unref(features);
}

void apply_page_rendering(WebKitWebView* web_view, std::string_view uri,
                          const PageRendering& rendering) {
  set_composited(web_view, is_embedded_page(uri) ? rendering.embedded_page_composited
                                                 : rendering.other_pages_composited);
}

// The view's modes as they stand: the web app's becomes composited for good once it drew
// CSS 3D. Shared by every handler below and kept on the view, so that the switch ahead of the
// navigation and the status see it too.
struct LiveRendering {
  PageRendering rendering;
  NavigationHook hook;  // a copy of the view's own: only a navigation it allows may switch
  std::string start_uri;
  CompositedFor3d told;
  bool switched_for_3d = false;
};
using SharedRendering = std::shared_ptr<LiveRendering>;

constexpr const char* kLiveRenderingData = "nimbra-live-rendering";

SharedRendering live_rendering(WebKitWebView* web_view) {
  auto* shared =
      static_cast<SharedRendering*>(g_object_get_data(G_OBJECT(web_view), kLiveRenderingData));
  return shared != nullptr ? *shared : nullptr;
}

// Runs before the view's navigation handler and leaves the decision to it. Only a change of
// kind switches, so that frames inside a page (the decision does not tell them from the main
// frame) keep that page's mode.
gboolean on_decide_policy_for_rendering(WebKitWebView* web_view, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  const auto& live = **static_cast<const SharedRendering*>(data);
  const gchar* target = webkit_uri_request_get_uri(
      webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision))));
  const gchar* shown = webkit_web_view_get_uri(web_view);
  if (target == nullptr || shown == nullptr) return FALSE;
  if (is_embedded_page(target) != is_embedded_page(shown) && allowed(live.hook, target)) {
    apply_page_rendering(web_view, target, live.rendering);
  }
  return FALSE;
}

// Whatever page got committed keeps its kind's mode for the pages after it.
void on_load_changed_for_rendering(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const gchar* uri = webkit_web_view_get_uri(web_view);
  if (uri != nullptr) {
    apply_page_rendering(web_view, uri, (*static_cast<const SharedRendering*>(data))->rendering);
  }
}

// A web process that ends takes the page with it, and what comes next in this kiosk is the
// start page loaded afresh (page recovery). WebKit launches the new web process before it asks
// about that navigation, in the mode set then: it must be the start page's own. Launched
// composited (after the web app, or prepared for it) and switched to straight painting at the
// navigation and back again ahead of the next hand-off, the new page's animations stood still
// for good.
void on_web_process_terminated_for_rendering(WebKitWebView* web_view,
                                             WebKitWebProcessTerminationReason, gpointer data) {
  const auto& live = **static_cast<const SharedRendering*>(data);
  apply_page_rendering(web_view, live.start_uri, live.rendering);
}

void free_shared_rendering(gpointer data, GClosure*) {
  delete static_cast<SharedRendering*>(data);
}

// WebKit 2.50 composites a live page's layers as their style next changes: a 3D transform
// that stays put (set by a style sheet, or a class once) stayed flat after the switch. A page
// zoom a thousandth off and back a moment later gives every element a new style, and so every
// layer its composited form, without a change to the page's document, its focus or its
// scroll positions; the page's layout moves by a fraction of a pixel for that moment.
constexpr double kRestyleZoom = 1.001;
constexpr guint kRestyleMs = 250;

void restyle_for_compositing(WebKitWebView* web_view) {
  const double zoom = webkit_web_view_get_zoom_level(web_view);
  webkit_web_view_set_zoom_level(web_view, zoom * kRestyleZoom);
  auto* weak = new GWeakRef;
  g_weak_ref_init(weak, web_view);
  struct Restore {
    GWeakRef* view;
    double zoom;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kRestyleMs,
      [](gpointer data) -> gboolean {
        const auto* restore = static_cast<Restore*>(data);
        if (auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(restore->view))) {
          webkit_web_view_set_zoom_level(view, restore->zoom);
          g_object_unref(view);
        }
        return G_SOURCE_REMOVE;
      },
      new Restore{weak, zoom},
      [](gpointer data) {
        auto* restore = static_cast<Restore*>(data);
        g_weak_ref_clear(restore->view);
        delete restore->view;
        delete restore;
      });
}

// A page of the web app drew CSS 3D: composited from now on, this page at once. WebKit
// switches a live page without a reload, keeping its state, after a pause in which the window
// shows its last frame. Reports of the console page, or after the switch, change nothing.
void switch_for_css3d(WebKitWebView* web_view, LiveRendering& live) {
  const gchar* shown = webkit_web_view_get_uri(web_view);
  if (live.switched_for_3d || !live.rendering.other_pages_composited_on_3d || shown == nullptr ||
      is_embedded_page(shown)) {
    return;
  }
  live.switched_for_3d = true;
  live.rendering.other_pages_composited = true;
  set_composited(web_view, true);
  restyle_for_compositing(web_view);
  if (live.told) live.told(shown);
}

// Connected before the navigation handler and the page watch.
void follow_page_rendering(WebKitWebView* web_view, const PageRendering& rendering,
                           const NavigationHook& hook, const std::string& start_uri) {
  auto live = std::make_shared<LiveRendering>(LiveRendering{rendering, hook, start_uri, {}});
  g_object_set_data_full(G_OBJECT(web_view), kLiveRenderingData, new SharedRendering(live),
                         [](gpointer data) { delete static_cast<SharedRendering*>(data); });
  g_signal_connect_data(web_view, "decide-policy", G_CALLBACK(on_decide_policy_for_rendering),
                        new SharedRendering(live), free_shared_rendering, GConnectFlags{});
  g_signal_connect_data(web_view, "load-changed", G_CALLBACK(on_load_changed_for_rendering),
                        new SharedRendering(live), free_shared_rendering, GConnectFlags{});
  g_signal_connect_data(web_view, "web-process-terminated",
                        G_CALLBACK(on_web_process_terminated_for_rendering),
                        new SharedRendering(live), free_shared_rendering, GConnectFlags{});
  if (rendering.other_pages_composited_on_3d) {
    // The watch's handler goes with the view's content manager; the view is alive whenever it
    // is called, as the manager's messages come from the view's pages.
    std::weak_ptr<LiveRendering> weak = live;
    watch_for_css3d(web_view, [web_view, weak] {
      if (auto held = weak.lock()) switch_for_css3d(web_view, *held);
    });
  }
}

// Ahead of the navigation. Each call is carried out on the UI thread against the page shown
// then, with the view's modes as they stand then; the object stays alive until its queued work
// has run.
class GtkNextPageRendering final : public NextPageRendering,
                                   public std::enable_shared_from_this<GtkNextPageRendering> {
 public:
  explicit GtkNextPageRendering(WebKitWebView* web_view) { g_weak_ref_init(&web_view_, web_view); }
  ~GtkNextPageRendering() override { g_weak_ref_clear(&web_view_); }
  GtkNextPageRendering(const GtkNextPageRendering&) = delete;
  GtkNextPageRendering& operator=(const GtkNextPageRendering&) = delete;

  void prepare_for_other_page() override {
    on_ui_thread([](WebKitWebView* view, std::string_view shown, const PageRendering& rendering) {
      if (is_embedded_page(shown)) set_composited(view, rendering.other_pages_composited);
    });
  }

  void keep_shown_page_mode() override { on_ui_thread(apply_page_rendering); }

 private:
  using Step = void (*)(WebKitWebView*, std::string_view, const PageRendering&);

  void on_ui_thread(Step step) {
    static_cast<void>(post_to_ui_thread([self = shared_from_this(), step] {
      auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&self->web_view_));
      if (view == nullptr) return;
      const SharedRendering live = live_rendering(view);
      if (const gchar* shown = webkit_web_view_get_uri(view); shown != nullptr && live) {
        step(view, shown, live->rendering);
      }
      g_object_unref(view);
    }));
  }

  GWeakRef web_view_;
};

// ---- Memory the web process hands back ----
// Loading a page leaves the web process holding malloc pages it has freed and caches it no
// longer needs: on the console page its footprint (private dirty anonymous memory, as WebKit
// counts it) is 38 MiB once the page has settled and 13 MiB after a release
// (docs/benchmarks.md, "Memory"). WebKit releases (caches purged, then malloc_trim) when one
// of its checks, every 30 s, finds the footprint over a fraction of the process's memory
// limit: by default a third of up to 3 GiB, which a kiosk page never reaches. Here that
// fraction is kReleaseAboveMiB: the console page gets one release in its first half minute
// and none after, while it stays below; a web app above it gets one every check, as any
// page over the default threshold would. The memory limit, the check interval and the strict
// threshold (where WebKit also drops decoded images and compiled script) stay WebKit's own.
constexpr double kReleaseAboveMiB = 24;

using MemoryPressureSettingsPtr =
    std::unique_ptr<WebKitMemoryPressureSettings, decltype(&webkit_memory_pressure_settings_free)>;

MemoryPressureSettingsPtr web_process_memory_pressure() {
  MemoryPressureSettingsPtr settings(webkit_memory_pressure_settings_new(),
                                     &webkit_memory_pressure_settings_free);
  const double fraction =
      kReleaseAboveMiB / webkit_memory_pressure_settings_get_memory_limit(settings.get());
  // A machine so small that the limit is near the threshold keeps WebKit's defaults.
  if (fraction < webkit_memory_pressure_settings_get_strict_threshold(settings.get())) {
    webkit_memory_pressure_settings_set_conservative_threshold(settings.get(), fraction);
  }
  return settings;
}

// ---- What pages store ----
// A browser profile: WebKit keeps localStorage, IndexedDB, service workers and their caches
// under the data folder and the HTTP disk cache under the cache folder; cookies are kept only
// when told where (libsoup's SQLite file, written as each cookie changes). Without a data
// folder nothing outlives the process.
constexpr const char* kCookieFile = "cookies.sqlite";

GObjectRef<WebKitWebsiteDataManager> website_data_manager(const WebsiteStore& store) {
  if (store.data_folder.empty()) {
    return GObjectRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
  }
  auto data = GObjectRef<WebKitWebsiteDataManager>::adopt(
      webkit_website_data_manager_new("base-data-directory", store.data_folder.c_str(),
                                      "base-cache-directory", store.cache_folder.c_str(), nullptr));
  const std::string cookies = store.data_folder + "/" + kCookieFile;
  webkit_cookie_manager_set_persistent_storage(
      webkit_website_data_manager_get_cookie_manager(data.get()), cookies.c_str(),
      WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  return data;
}

// Empty when bubblewrap can make the namespaces WebKit's sandbox asks for here, else why not:
// tried once with the same program WebKit starts its web processes through, since what it needs
// (a user namespace unless root, no chroot around it, its namespaces allowed) is the
// system's to give.
std::string sandbox_blocker() {
  // Switched off by WebKit's own setting (a build root without namespaces): nothing to try.
  if (g_getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS") != nullptr) return {};
  const char* argv[] = {
      "/usr/bin/bwrap", "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/",
      "/bin/true",      nullptr};
  gchar* error_text = nullptr;
  gint status = 0;
  GError* error = nullptr;
  std::string blocker;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL,
                    nullptr, nullptr, nullptr, &error_text, &status, &error)) {
    blocker = error->message;
    g_error_free(error);
  } else if (!g_spawn_check_wait_status(status, nullptr)) {
    blocker = error_text != nullptr ? error_text : "";
    while (!blocker.empty() && (blocker.back() == '\n' || blocker.back() == '\r'))
      blocker.pop_back();
    if (const auto line = blocker.find('\n'); line != std::string::npos) blocker.resize(line);
    if (blocker.size() > 200) blocker.resize(200);
    if (blocker.empty()) blocker = "bubblewrap failed";
  }
  g_free(error_text);
  return blocker;
}

}  // namespace

GObjectRef<WebKitWebContext> make_web_context(const AppDefinition& app,
                                              const PageRendering& rendering,
                                              const WebsiteStore& store) {
  // Read by each web process as it starts, before any exists; a value the station's session
  // sets itself is left alone.
  if (rendering.cpu_painting) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  auto data = website_data_manager(store);
  const auto memory_pressure = web_process_memory_pressure();
  auto context = GObjectRef<WebKitWebContext>::adopt(
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(),
                                      "memory-pressure-settings", memory_pressure.get(), nullptr)));
  // The web app's script runs in the web processes, and every process of the kiosk user holds
  // the Wi-Fi rights the console's own screen needs. WebKit's sandbox (bubblewrap, with
  // xdg-dbus-proxy before the session bus) gives each web process a view of the machine without
  // the system bus, /run/user and the network, so only this process can reach NetworkManager.
  // It must be on before the first web process starts.
  // Where bubblewrap cannot make its namespaces (no user namespaces, a chroot), it
  // cannot start and WebKit would end the program at its first web process: the station would
  // never show a page. There the web processes run as before, said once on standard error.
  if (const std::string blocker = sandbox_blocker(); blocker.empty()) {
    webkit_web_context_set_sandbox_enabled(context.get(), TRUE);
  } else {
    std::fprintf(stderr,
                 "web processes: not sandboxed: bubblewrap cannot run here (%s); the web "
                 "app's processes reach what the kiosk user can\n",
                 blocker.c_str());
  }
  register_asset_scheme(context.get(), app);
  g_signal_connect(context.get(), "download-started", G_CALLBACK(on_download_started), nullptr);
  return context;
}

ShellResult<GObjectRef<WebKitWebView>> make_kiosk_web_view(
    WebKitWebContext* context, std::shared_ptr<const CommandHandler> handler, NavigationHook hook,
    CertificateHook certificates, const std::string& start_uri, const PageRendering& rendering) {
  if (!handler || !*handler) return tl::unexpected(ShellError{"no command handler was set"});
  if (!hook) return tl::unexpected(ShellError{"the web view needs a navigation hook"});

  auto settings = GObjectRef<WebKitSettings>::adopt(webkit_settings_new());
  // The console sets WebKit's inspector server address only while an admin has the remote
  // inspector on (src/lib/console_restart.h); its pages can be inspected from afar only then.
  const bool remote_inspector = g_getenv("WEBKIT_INSPECTOR_HTTP_SERVER") != nullptr;
  webkit_settings_set_enable_developer_extras(settings.get(), remote_inspector);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_hardware_acceleration_policy(
      settings.get(),
      acceleration_policy(is_embedded_page(start_uri) ? rendering.embedded_page_composited
                                                      : rendering.other_pages_composited));
  if (rendering.damage_only_compositing) composite_damage_only(settings.get());
  auto manager = GObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  auto web_view = GObjectRef<WebKitWebView>::share(WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings.get(),
                   "user-content-manager", manager.get(), nullptr)));

  if (auto installed = install_command_channel(manager.get(), web_view.get(), std::move(handler));
      !installed) {
    return tl::unexpected(installed.error());
  }

  struct Signal {
    const char* name;
    GCallback callback;
  };
  const Signal signals[] = {
      {"create", G_CALLBACK(on_create)},
      {"close", G_CALLBACK(on_close)},
      {"load-failed", G_CALLBACK(on_load_failed)},
      {"context-menu", G_CALLBACK(on_context_menu)},
      {"run-file-chooser", G_CALLBACK(on_run_file_chooser)},
      {"print", G_CALLBACK(on_print)},
      {"permission-request", G_CALLBACK(on_permission_request)},
  };
  for (const auto& signal : signals) {
    g_signal_connect(web_view.get(), signal.name, signal.callback, nullptr);
  }
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(web_view.get());
  g_signal_connect(inspector, "open-window", G_CALLBACK(on_inspector_window), nullptr);
  g_signal_connect(inspector, "attach", G_CALLBACK(on_inspector_window), nullptr);
  // Before any page watcher: a certificate accepted here never reaches page recovery.
  if (certificates) review_refused_certificates(web_view.get(), std::move(certificates));
  follow_page_rendering(web_view.get(), rendering, hook, start_uri);
  g_signal_connect_data(web_view.get(), "decide-policy", G_CALLBACK(on_decide_policy),
                        new NavigationHook(std::move(hook)), free_hook, GConnectFlags{});

  webkit_web_view_load_uri(web_view.get(), start_uri.c_str());
  return web_view;
}

std::shared_ptr<NextPageRendering> make_next_page_rendering(WebKitWebView* web_view) {
  return std::make_shared<GtkNextPageRendering>(web_view);
}

void when_composited_for_3d(WebKitWebView* web_view, CompositedFor3d told) {
  if (const SharedRendering live = live_rendering(web_view)) live->told = std::move(told);
}

}  // namespace nimbra::shell::gtk
