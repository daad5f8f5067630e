/*
 * Answers WebKit's requests for the embedded page's scheme out of memory. Registration hands
 * WebKit a callback together with a borrowed pointer to the app definition. For each request the
 * callback checks the host, asks serve_asset for the body and its type, and wraps them in a stream
 * and a response with headers. Every path through it finishes the request once, either with that
 * response or with a not-found error.
 */
#include "shell/gtk/asset_scheme_handler.h"

#include <libsoup/soup.h>

#include <memory>
#include <string>

#include "shell/asset_scheme.h"
#include "shell/gtk/gobject_ref.h"

namespace nimbra::shell::gtk {
namespace {

constexpr std::string_view kAssetHost = "localhost";

void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found",
                              webkit_uri_scheme_request_get_uri(request));
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Hands the body to GLib without copying it: the string moves to the heap and is deleted when the
// last reference to the bytes goes. The data pointer is taken only after the move, since a short
// string keeps its characters inside the object itself.
GBytes* bytes_of(std::string body) {
  auto* owned = new std::string(std::move(body));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      owned);
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& app = *static_cast<const AppDefinition*>(data);
  // One origin for the page: nimbra://localhost. Another host would be a second origin
  // holding the same page, so it is not served.
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  // The encoded flag leaves percent escapes in the path as they are, which is the form serve_asset
  // expects.
  std::unique_ptr<GUri, decltype(&g_uri_unref)> parsed(
      g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr), g_uri_unref);
  // The null test has to precede the comparison, because a string_view cannot be made from a null
  // host; nimbra:/index.html, for instance, has none.
  if (!parsed || g_uri_get_host(parsed.get()) == nullptr ||
      g_uri_get_host(parsed.get()) != kAssetHost) {
    finish_not_found(request);
    return;
  }

  auto answer = serve_asset(app, g_uri_get_path(parsed.get()));
  if (!answer) {
    finish_not_found(request);
    return;
  }

  // Read before the next line moves the body out of the answer.
  const auto size = static_cast<gint64>(answer->body.size());
  GBytes* body = bytes_of(std::move(answer->body));
  auto stream = GObjectRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(body));
  // The stream holds its own reference, so ours can go here.
  g_bytes_unref(body);
  auto response = GObjectRef<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  // A string_view need not end in NUL, and the C calls below need a terminated string.
  const std::string content_type(answer->content_type);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  // The type goes into the headers too, or fetch() of an asset would see none.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  if (answer->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                answer->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes `headers`
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

// The const_cast only fits the pointer through gpointer; the callback reads it as const again. No
// destroy function is given, as the definition stays the caller's.
void register_asset_scheme(WebKitWebContext* context, const AppDefinition& app) {
  const std::string scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_asset_request,
                                         const_cast<AppDefinition*>(&app), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, scheme.c_str());
}

}  // namespace nimbra::shell::gtk
