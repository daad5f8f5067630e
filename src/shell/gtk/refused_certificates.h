// The GTK/WebKit side of CertificateHook: WebKit's report of a main-frame load that failed on
// the server's certificate, the chain read out of its GTlsCertificate, and the one certificate
// the hook accepts allowed for the host it names before the page is loaded again.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "shell/app_handle.h"

namespace nimbra::shell::gtk {

// Connects `hook` to `web_view`'s TLS failures; it lives as long as the web view. A failure
// the hook does not take goes on to the handlers connected after it.
void review_refused_certificates(WebKitWebView* web_view, CertificateHook hook);

// The certificates of `certificate` and its issuers as the connection had them, DER each,
// the server's own first.
[[nodiscard]] std::vector<std::string> certificate_chain(GTlsCertificate* certificate);

}  // namespace nimbra::shell::gtk
