// The largest response head the engine that shows the web app accepts: libsoup 3 (what the
// WebKitGTK network process loads pages with) is asked for heads of growing size from a
// loopback server, and the boundary is found by bisection, once for a head made of one huge
// header line and once for a head of many short lines. With a display, a real WebKit web view
// then loads a head at the boundary and one byte past it, to show the web view draws the same
// line. Prints figures; asserts nothing. The kiosk HTTP client's limit must not exceed them.
//
//   engine_head_limit            (under Xvfb for the web view rows; without one they are skipped)
//
// Head size here is every byte from the status line up to and including the blank line.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "support/loopback_server.h"

namespace {

using nimbra::test::LoopbackServer;

constexpr std::string_view kStatusLine = "HTTP/1.1 200 OK\r\n";
constexpr std::string_view kBodyHeaders = "Content-Length: 0\r\nConnection: close\r\n";

// A head of exactly `size` bytes: one filler header long enough to make up the size.
std::string one_line_head(std::size_t size) {
  std::string head(kStatusLine);
  head.append(kBodyHeaders);
  const std::size_t fixed = head.size() + std::string_view("X-Filler: \r\n\r\n").size();
  head.append("X-Filler: ").append(size - fixed, 'a').append("\r\n\r\n");
  return head;
}

// A head of exactly `size` bytes made of 30-byte header lines, the last one padded.
std::string many_lines_head(std::size_t size) {
  std::string head(kStatusLine);
  head.append(kBodyHeaders);
  std::size_t index = 0;
  const std::size_t closing = std::string_view("X-Pad: \r\n\r\n").size();
  while (size - head.size() > 30 + closing) {
    char line[32];
    std::snprintf(line, sizeof line, "X-Header-%07zu: 0123456789\r\n", index++);
    head.append(line);
  }
  const std::size_t pad = size - head.size() - closing;
  head.append("X-Pad: ").append(pad, 'b').append("\r\n\r\n");
  return head;
}

// libsoup's verdict on a 200 answer with this head: empty when accepted, else its error.
std::string soup_verdict(const std::string& head) {
  LoopbackServer server(nimbra::test::reply(head));
  SoupSession* session = soup_session_new();
  SoupMessage* message = soup_message_new("GET", server.url().c_str());
  GError* error = nullptr;
  GBytes* body = soup_session_send_and_read(session, message, nullptr, &error);
  std::string verdict;
  if (error != nullptr) {
    verdict = error->message;
    g_error_free(error);
  } else if (soup_message_get_status(message) != SOUP_STATUS_OK) {
    verdict = "status " + std::to_string(soup_message_get_status(message));
  }
  if (body != nullptr) g_bytes_unref(body);
  g_object_unref(message);
  g_object_unref(session);
  return verdict;
}

struct Boundary {
  std::size_t largest_accepted;
  std::string refusal;
};

template <typename MakeHead>
Boundary bisect(MakeHead make_head) {
  std::size_t accepted = 1024;  // both shapes fit here
  std::size_t refused = 1024 * 1024;
  std::string refusal = soup_verdict(make_head(refused));
  if (refusal.empty()) return {refused, "(nothing refused up to 1 MiB)"};
  while (refused - accepted > 1) {
    const std::size_t middle = accepted + (refused - accepted) / 2;
    std::string verdict = soup_verdict(make_head(middle));
    if (verdict.empty()) {
      accepted = middle;
    } else {
      refused = middle;
      refusal = std::move(verdict);
    }
  }
  return {accepted, refusal};
}

struct WebViewLoad {
  GMainLoop* loop;
  std::string outcome;
};

// A real web view loading the page: "loaded" or the load's error text.
std::string web_view_verdict(const std::string& head) {
  LoopbackServer server(nimbra::test::reply(head));
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  g_object_ref_sink(view);
  WebViewLoad load{g_main_loop_new(nullptr, FALSE), ""};
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char*, GError* error,
                                  gpointer data) -> gboolean {
                     auto& state = *static_cast<WebViewLoad*>(data);
                     state.outcome = error->message;
                     return FALSE;
                   }),
                   &load);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto& state = *static_cast<WebViewLoad*>(data);
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     if (state.outcome.empty()) state.outcome = "loaded";
                     g_main_loop_quit(state.loop);
                   }),
                   &load);
  webkit_web_view_load_uri(view, server.url().c_str());
  g_main_loop_run(load.loop);
  g_main_loop_unref(load.loop);
  g_object_unref(view);
  return load.outcome;
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("libsoup %u.%u.%u, WebKitGTK %u.%u.%u\n", soup_get_major_version(),
              soup_get_minor_version(), soup_get_micro_version(), webkit_get_major_version(),
              webkit_get_minor_version(), webkit_get_micro_version());
  const Boundary one_line = bisect(one_line_head);
  const Boundary many_lines = bisect(many_lines_head);
  std::printf("%-32s %12s  %s\n", "head shape", "largest ok", "refusal one byte past it");
  std::printf("%-32s %12zu  %s\n", "one huge header", one_line.largest_accepted,
              one_line.refusal.c_str());
  std::printf("%-32s %12zu  %s\n", "many 30-byte headers", many_lines.largest_accepted,
              many_lines.refusal.c_str());

  if (!gtk_init_check(&argc, &argv)) {
    std::printf("web view rows skipped: no display\n");
    return 0;
  }
  for (const auto& [name, boundary, make_head] :
       {std::tuple{"web view, one huge header", one_line, &one_line_head},
        std::tuple{"web view, many headers", many_lines, &many_lines_head}}) {
    const std::size_t at = boundary.largest_accepted;
    std::printf("%-32s %zu bytes: %s; %zu bytes: %s\n", name, at,
                web_view_verdict(make_head(at)).c_str(), at + 1,
                web_view_verdict(make_head(at + 1)).c_str());
  }
  return 0;
}
