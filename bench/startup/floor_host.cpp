// The floor of this stack: the least a GTK 3 + WebKitGTK program does to show the console
// page over the whole monitor. One fullscreen window, one web view, the built page served from
// a directory by a URI scheme of its own. The console's start-up figures are read against it.
//
//   startup_floor_host PAGE_DIR [default|never|always]
//
// The second argument is WebKit's hardware-acceleration policy; "never" turns the compositing
// mode off. The page is at floor://localhost/.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Control runs from main, which prepares the web context, settings and window, into the GTK main
// loop; from there WebKit calls on_page_request for loads under the registered scheme. That
// handler turns the URL into a file below the page directory, once servable and content_type_of
// have both accepted its path. The handler reaches the directory string through a pointer into
// main, and the scheme has to be registered before the first load.
constexpr std::string_view kScheme = "floor";
constexpr std::string_view kHost = "localhost";

struct CompositingChoice {
  std::string_view name;
  std::optional<WebKitHardwareAccelerationPolicy> policy;  // none: WebKit's default
};

constexpr std::array kCompositingChoices{
    CompositingChoice{"default", std::nullopt},
    CompositingChoice{"never", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER},
    CompositingChoice{"always", WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS},
};

struct ContentType {
  std::string_view extension;
  const char* type;
};

constexpr std::array kContentTypes{
    ContentType{".html", "text/html"},    ContentType{".js", "text/javascript"},
    ContentType{".css", "text/css"},      ContentType{".png", "image/png"},
    ContentType{".svg", "image/svg+xml"}, ContentType{".json", "application/json"},
    ContentType{".woff2", "font/woff2"},
};

struct GFreeDeleter {
  void operator()(void* data) const noexcept { g_free(data); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct UriUnref {
  void operator()(GUri* uri) const noexcept { g_uri_unref(uri); }
};

// Extensions are compared with the end of the path, case included, and a path that matches none
// gives no value, which the caller answers with not found. So /app.js is text/javascript, while
// /app.js.map is refused.
[[nodiscard]] std::optional<const char*> content_type_of(std::string_view path) {
  for (const ContentType& entry : kContentTypes) {
    if (path.ends_with(entry.extension)) return entry.type;
  }
  return std::nullopt;
}

// Only plain paths below the page directory: no "..", no encoded separators.
[[nodiscard]] bool servable(std::string_view path) {
  // The leading slash matters because the path is appended straight to the page directory. The
  // percent test works because the caller parses the URI with its escapes left in.
  return path.starts_with('/') && path.find("..") == std::string_view::npos &&
         path.find('%') == std::string_view::npos && path.find('\\') == std::string_view::npos;
}

// A request has to be finished, with a stream or with an error, or its load stays pending. The
// error still belongs to this function after the call, so it is freed here.
void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found",
                              webkit_uri_scheme_request_get_uri(request));
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& page_dir = *static_cast<const std::string*>(data);
  const std::unique_ptr<GUri, UriUnref> uri(
      g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr));
  // The null test comes before the comparison because building a string_view from a null host is
  // undefined.
  if (!uri || g_uri_get_host(uri.get()) == nullptr || g_uri_get_host(uri.get()) != kHost) {
    finish_not_found(request);
    return;
  }
  std::string path = g_uri_get_path(uri.get());
  if (path.empty() || path == "/") path = "/index.html";
  const auto type = content_type_of(path);
  if (!servable(path) || !type) {
    finish_not_found(request);
    return;
  }

  gchar* contents = nullptr;
  gsize size = 0;
  if (!g_file_get_contents((page_dir + path).c_str(), &contents, &size, nullptr)) {
    finish_not_found(request);
    return;
  }
  // The bytes take over the contents without a copy and free them with the last reference. The
  // stream holds a reference of its own, so this one can go at once.
  GBytes* bytes = g_bytes_new_take(contents, size);
  const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(size), *type);
}

[[nodiscard]] std::optional<CompositingChoice> compositing_choice(std::string_view name) {
  for (const CompositingChoice& choice : kCompositingChoices) {
    if (choice.name == name) return choice;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const auto choice = compositing_choice(argc >= 3 ? argv[2] : "default");
  if (argc < 2 || argc > 3 || !choice) {
    std::fprintf(stderr, "usage: startup_floor_host PAGE_DIR [default|never|always]\n");
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "cannot open a display\n");
    return 1;
  }
  const GCharPtr absolute(g_canonicalize_filename(argv[1], nullptr));
  // The request handler reads this string through a pointer, so it must outlive the context;
  // declared earlier, it is destroyed later.
  const std::string page_dir(absolute.get());

  // Ephemeral like the console's, so both leave the disk alone and cache the same way.
  const GObjectPtr<WebKitWebContext> context(webkit_web_context_new_ephemeral());
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(context.get(), scheme.c_str(), on_page_request,
                                         const_cast<std::string*>(&page_dir), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context.get()), scheme.c_str());

  const GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  // With "default" the setter is not called at all, which leaves the policy of the fresh settings
  // object as it is.
  if (choice->policy)
    webkit_settings_set_hardware_acceleration_policy(settings.get(), *choice->policy);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // The context is a construct-only property, so the view must get it at creation and not through
  // a setter afterwards.
  GtkWidget* web_view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                                "settings", settings.get(), nullptr));
  gtk_container_add(GTK_CONTAINER(window), web_view);
  gtk_window_fullscreen(GTK_WINDOW(window));
  const std::string start = scheme + "://" + std::string(kHost) + "/index.html";
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web_view), start.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
