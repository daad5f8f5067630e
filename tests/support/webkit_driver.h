// Driving a real WebKitGTK web view from a test on the UI thread: waiting by polling the
// main loop, running page script and reading its JSON result, watching signals, saving
// screenshots. Header-only: only display tests, which link GTK and WebKit, include it.
#pragma once

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/hang_bound.h"

namespace nimbra::testing {

inline constexpr std::chrono::milliseconds kPageLimit{20000};

// Runs the default main context until `ready` holds; false when `limit` passed first (a bound
// that only catches a hang).
inline bool wait_until(const std::function<bool()>& ready,
                       std::chrono::milliseconds limit = kPageLimit) {
  const auto deadline = std::chrono::steady_clock::now() + hang_bound(limit);
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Wakes at least every 10 ms, so a condition outside GLib is seen too.
    GSource* tick = g_timeout_source_new(10);
    g_source_set_callback(
        tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  return true;
}

// What a script came to: the JSON text of its value ("undefined" when it has none), made by
// the page's own JSON.stringify (WebKit's value transfer does not keep member order), or the
// exception's message.
struct ScriptResult {
  std::optional<std::string> json;
  std::string error;
};

// Runs `body` as the body of an async function in the main frame, in the page's world or in
// `world`, and waits for its promise to settle.
inline ScriptResult run_script(WebKitWebView* web_view, const std::string& body,
                               const char* world = nullptr,
                               std::chrono::milliseconds limit = kPageLimit) {
  struct Pending {
    bool done = false;
    ScriptResult result;
  };
  auto pending = std::make_shared<Pending>();
  auto* keep = new std::shared_ptr<Pending>(pending);
  const std::string wrapped =
      "const value = await (async () => {\n" + body +
      "\n})(); return value === undefined ? undefined : JSON.stringify(value);";
  webkit_web_view_call_async_javascript_function(
      web_view, wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, world, nullptr,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Pending>> owner(
            static_cast<std::shared_ptr<Pending>*>(data));
        auto& state = **owner;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (error != nullptr) {
          state.result.error = error->message;
          g_error_free(error);
        } else {
          char* json = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
          state.result.json = json != nullptr ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        }
        state.done = true;
      },
      keep);
  if (!wait_until([&] { return pending->done; }, limit)) return {std::nullopt, "script timed out"};
  return pending->result;
}

// Waits until the main frame shows a page whose URI starts with `prefix` and has finished
// loading.
inline bool wait_for_page(WebKitWebView* web_view, std::string_view prefix,
                          std::chrono::milliseconds limit = kPageLimit) {
  return wait_until(
      [&] {
        const gchar* uri = webkit_web_view_get_uri(web_view);
        return uri != nullptr && std::string_view(uri).starts_with(prefix) &&
               !webkit_web_view_is_loading(web_view);
      },
      limit);
}

inline std::string current_uri(WebKitWebView* web_view) {
  const gchar* uri = webkit_web_view_get_uri(web_view);
  return uri != nullptr ? uri : "";
}

// Writes what the web view shows to a PNG file.
inline bool save_snapshot(WebKitWebView* web_view, const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  struct Pending {
    bool done = false;
    bool saved = false;
    std::string path;
  };
  Pending pending{false, false, path.string()};
  webkit_web_view_get_snapshot(
      web_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto& state = *static_cast<Pending*>(data);
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (surface != nullptr) {
          state.saved =
              cairo_surface_write_to_png(surface, state.path.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(surface);
        }
        state.done = true;
      },
      &pending);
  // The callback holds a pointer to `pending`, so this waits for it however long it takes.
  while (!pending.done) g_main_context_iteration(nullptr, TRUE);
  return pending.saved;
}

// Every policy decision any web view is asked for, seen before any handler answers it.
class PolicyRecorder {
 public:
  struct Decision {
    WebKitPolicyDecisionType type;
    std::string uri;
  };

  PolicyRecorder() {
    signal_ = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    hook_ = g_signal_add_emission_hook(signal_, 0, on_emission, this, nullptr);
  }
  PolicyRecorder(const PolicyRecorder&) = delete;
  PolicyRecorder& operator=(const PolicyRecorder&) = delete;
  ~PolicyRecorder() { g_signal_remove_emission_hook(signal_, hook_); }

  [[nodiscard]] bool saw(WebKitPolicyDecisionType type, std::string_view uri_prefix) const {
    for (const auto& decision : decisions_) {
      if (decision.type == type && std::string_view(decision.uri).starts_with(uri_prefix))
        return true;
    }
    return false;
  }
  void clear() { decisions_.clear(); }

 private:
  static gboolean on_emission(GSignalInvocationHint*, guint count, const GValue* values,
                              gpointer data) {
    auto& self = *static_cast<PolicyRecorder*>(data);
    if (count < 3) return TRUE;
    auto* decision = WEBKIT_POLICY_DECISION(g_value_get_object(&values[1]));
    const auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2]));
    std::string uri;
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const gchar* target =
          webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      uri = target != nullptr ? target : "";
    }
    self.decisions_.push_back({type, std::move(uri)});
    return TRUE;
  }

  guint signal_ = 0;
  gulong hook_ = 0;
  std::vector<Decision> decisions_;
};

// How often a signal of `type` was emitted while the counter lived.
class SignalCounter {
 public:
  SignalCounter(GType type, const char* name) {
    signal_ = g_signal_lookup(name, type);
    hook_ = g_signal_add_emission_hook(
        signal_, 0,
        [](GSignalInvocationHint*, guint, const GValue*, gpointer data) -> gboolean {
          ++*static_cast<int*>(data);
          return TRUE;
        },
        &count_, nullptr);
  }
  SignalCounter(const SignalCounter&) = delete;
  SignalCounter& operator=(const SignalCounter&) = delete;
  ~SignalCounter() { g_signal_remove_emission_hook(signal_, hook_); }
  [[nodiscard]] int count() const { return count_; }

 private:
  guint signal_ = 0;
  gulong hook_ = 0;
  int count_ = 0;
};

// A toplevel window of this process that is shown and could take input: popup menus count;
// GTK's tooltip does not. WebKit gives the view the tooltip of the element under the pointer
// (a file input has one of its own, "No file selected"), and GTK shows it some 500 ms after
// the pointer came to rest there: a label that takes no input and goes with the next motion.
// When it comes depends on how busy the machine is, so it must not count as a window.
inline bool shown_as_window(GtkWindow* window) {
  return gtk_widget_get_mapped(GTK_WIDGET(window)) &&
         gtk_window_get_type_hint(window) != GDK_WINDOW_TYPE_HINT_TOOLTIP;
}

// The windows shown_as_window() counts.
inline int shown_windows() {
  int shown = 0;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (shown_as_window(GTK_WINDOW(item->data))) ++shown;
  }
  g_list_free(windows);
  return shown;
}

// Every shown toplevel window, tooltips included, named for a failure message: type, window
// type hint, title.
inline std::string describe_shown_windows() {
  std::string text;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    if (!gtk_widget_get_mapped(GTK_WIDGET(window))) continue;
    GEnumClass* hints = G_ENUM_CLASS(g_type_class_ref(GDK_TYPE_WINDOW_TYPE_HINT));
    const GEnumValue* hint = g_enum_get_value(hints, gtk_window_get_type_hint(window));
    const gchar* title = gtk_window_get_title(window);
    text += std::string(text.empty() ? "" : ", ") + G_OBJECT_TYPE_NAME(window) + " (" +
            (hint != nullptr ? hint->value_nick : "?") + ", \"" + (title != nullptr ? title : "") +
            "\")";
    g_type_class_unref(hints);
  }
  g_list_free(windows);
  return text;
}

}  // namespace nimbra::testing
