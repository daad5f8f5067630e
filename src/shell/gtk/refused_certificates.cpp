#include "shell/gtk/refused_certificates.h"

#include <set>
#include <utility>

namespace nimbra::shell::gtk {
namespace {

// Far beyond any real chain; only a bound on a chain that would not end.
constexpr std::size_t kMaxChainLength = 16;

struct Reviewer {
  CertificateHook hook;
  // The certificates allowed so far, with their hosts. One that fails again is left to the
  // page watcher instead of being allowed and loaded once more: never a loop.
  std::set<std::pair<std::string, std::string>> allowed;
};

struct Reload {
  GWeakRef web_view;
  std::string uri;
};

// After the failed load has finished ending: a load started from inside its own failure
// report would be ended with it.
gboolean load_again(gpointer data) {
  auto* reload = static_cast<Reload*>(data);
  if (auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&reload->web_view))) {
    webkit_web_view_load_uri(view, reload->uri.c_str());
    g_object_unref(view);
  }
  return G_SOURCE_REMOVE;
}

void free_reload(gpointer data) {
  auto* reload = static_cast<Reload*>(data);
  g_weak_ref_clear(&reload->web_view);
  delete reload;
}

gboolean on_load_failed_with_tls_errors(WebKitWebView* web_view, gchar* uri,
                                        GTlsCertificate* certificate, GTlsCertificateFlags,
                                        gpointer data) {
  auto& reviewer = *static_cast<Reviewer*>(data);
  if (uri == nullptr || certificate == nullptr) return FALSE;
  const std::vector<std::string> chain = certificate_chain(certificate);
  if (chain.empty()) return FALSE;
  const auto host = reviewer.hook(uri, chain);
  if (!host || !reviewer.allowed.emplace(*host, chain.front()).second) return FALSE;
  // This certificate, for this host: WebKit compares both before it lets a connection pass.
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(web_view),
                                                    certificate, host->c_str());
  auto* reload = new Reload{{}, uri};
  g_weak_ref_init(&reload->web_view, web_view);
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, load_again, reload, free_reload);
  return TRUE;
}

void free_reviewer(gpointer data, GClosure*) {
  delete static_cast<Reviewer*>(data);
}

}  // namespace

std::vector<std::string> certificate_chain(GTlsCertificate* certificate) {
  std::vector<std::string> chain;
  for (GTlsCertificate* link = certificate; link != nullptr && chain.size() < kMaxChainLength;
       link = g_tls_certificate_get_issuer(link)) {
    GByteArray* der = nullptr;
    g_object_get(link, "certificate", &der, nullptr);
    if (der == nullptr) break;
    chain.emplace_back(reinterpret_cast<const char*>(der->data), der->len);
    g_byte_array_unref(der);
  }
  return chain;
}

void review_refused_certificates(WebKitWebView* web_view, CertificateHook hook) {
  if (!hook) return;
  g_signal_connect_data(web_view, "load-failed-with-tls-errors",
                        G_CALLBACK(on_load_failed_with_tls_errors),
                        new Reviewer{std::move(hook), {}}, free_reviewer, GConnectFlags{});
}

}  // namespace nimbra::shell::gtk
