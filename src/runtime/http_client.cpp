#include "runtime/http_client.h"

#include <curl/curl.h>

#include <string_view>
#include <utility>

#include "runtime/curl_handles.h"
#include "runtime/curl_task_runtime.h"
#include "runtime/http_client_for_tests.h"
#include "runtime/mozilla_roots.h"
#include "runtime/proxy_environment.h"
#include "runtime/tls_root_store.h"
#include "url/url.h"

namespace nimbra::runtime {

namespace {

// Name resolution, TCP, TLS and any proxy together.
constexpr long kConnectTimeoutMs = 3000;
// From the start of the request until the response head is in; the body is never read.
constexpr long kRequestTimeoutMs = 5000;
constexpr long kIdleConnectionMaxAgeSeconds = 90;
constexpr const char* kAcceptHeader = "accept: */*";
constexpr const char* kAllowedProtocols = "http,https";
// The web engine that loads the web app after the hand-off (libsoup 3 under WebKitGTK)
// refuses a response head larger than this ("Header too big"), whether it is one long
// line or many short ones; libcurl would take several times more. A probe must not pass
// a web app the window cannot show. Measured by bench/probe/engine_head_limit.cpp: the
// count runs from the status line up to the line before the blank line that ends the head.
constexpr std::size_t kMaxResponseHeadBytes = 64 * 1024;

[[nodiscard]] std::string error_for_url(std::string_view phrase, std::string_view url) {
  std::string text(phrase);
  text.append(" for url (").append(url).push_back(')');
  return text;
}

[[nodiscard]] std::string sending_error(std::string_view url) {
  return error_for_url("error sending request", url);
}

// What the client makes of a URL before sending: the URL libcurl is handed and its scheme,
// or why it refuses it.
struct RequestUrl {
  std::string href;
  std::string scheme;
};
using UrlCheck = std::variant<RequestUrl, HttpFailure>;

[[nodiscard]] bool curl_accepts(const std::string& href) {
  CurlUrl parsed(curl_url());
  return parsed && curl_url_set(parsed.get(), CURLUPART_URL, href.c_str(), 0) == CURLUE_OK;
}

[[nodiscard]] UrlCheck check_request_url(const std::string& text) {
  // A NUL would cut the text libcurl sees short and send somewhere else than asked.
  if (text.find('\0') != std::string::npos) return HttpFailure{"builder error"};
  // Our parser decides what the URL is, as it did for the settings and the window.
  const auto parsed = url::parse(text);
  if (!parsed) return HttpFailure{"builder error"};
  std::string href = parsed->href();
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return HttpFailure{error_for_url("builder error", href)};
  }
  // libcurl is stricter about host names than the URL Standard: it refuses a host such as
  // "a!b.example" that the Standard keeps as it is. No DNS name and no certificate holds
  // such characters, so a browser fails this request when it looks the name up; fail it
  // the same way, without anything sent.
  if (!curl_accepts(href)) return HttpFailure{sending_error(href)};
  return RequestUrl{std::move(href), std::string(parsed->scheme())};
}

// Called by libcurl on the worker for each new TLS connection, the origin's and an HTTPS
// proxy's alike; an error here fails that connection before its handshake.
CURLcode on_ssl_context(CURL*, void* ssl_context, void* roots) {
  return static_cast<TlsRootStore*>(roots)->attach_to(static_cast<SSL_CTX*>(ssl_context))
             ? CURLE_OK
             : CURLE_SSL_CACERT_BADFILE;
}

// The settings every request of the client shares.
[[nodiscard]] CURLcode apply_client_settings(CURL* easy, TlsRootStore& roots, curl_slist* headers) {
  const auto settings = {
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kAllowedProtocols),
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L),
      curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)),
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L),
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs),
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs),
      curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleConnectionMaxAgeSeconds),
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers),
      // The serialised URL is already normalised; send its path exactly as it is.
      curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L),
      curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L),
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L),
      // Only the client's own roots: no CA file or folder of the station. With none of
      // these set libcurl loads nothing itself and the store comes from on_ssl_context.
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr),
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr),
      curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr),
      curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr),
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context),
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &roots),
  };
  for (CURLcode code : settings) {
    if (code != CURLE_OK) return code;
  }
  return CURLE_OK;
}

class KioskRequest final : public CurlTransfer {
 public:
  KioskRequest(std::string url, std::shared_ptr<TlsRootStore> roots,
               std::function<void(HttpOutcome)> done)
      : url_(std::move(url)), roots_(std::move(roots)), done_(std::move(done)) {}

  [[nodiscard]] CURLcode configure(const std::string& proxy, const std::string& no_proxy) {
    headers_.reset(curl_slist_append(nullptr, kAcceptHeader));
    easy_.reset(curl_easy_init());
    if (!headers_ || !easy_) return CURLE_OUT_OF_MEMORY;
    CURL* easy = easy_.get();
    if (const CURLcode code = apply_client_settings(easy, *roots_, headers_.get());
        code != CURLE_OK) {
      return code;
    }
    const auto settings = {
        curl_easy_setopt(easy, CURLOPT_URL, url_.c_str()),
        // Always set, even empty: otherwise libcurl reads the environment by its own rules.
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str()),
        curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str()),
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &KioskRequest::on_header),
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this),
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &KioskRequest::on_body),
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this),
    };
    for (CURLcode code : settings) {
      if (code != CURLE_OK) return code;
    }
    return CURLE_OK;
  }

  [[nodiscard]] CURL* handle() const noexcept override { return easy_.get(); }

  void finish(CURLcode result) override {
    // Only a head that reached its blank line counts: libcurl also ends "successfully"
    // when the peer hangs up halfway through the headers. Otherwise the result code adds
    // nothing, since a complete head is the answer and the body was refused on purpose. A
    // status outside three digits ("000") is no answer a client can act on.
    const long code = head_status_;
    // libcurl stops on its own at a single header line past 100 KB, before we see it, and
    // that is the one way receiving a head runs out of memory.
    if (!head_complete_ && result == CURLE_OUT_OF_MEMORY) head_too_large_ = true;
    const bool answered = head_complete_ && code >= 100 && code <= 999;
    // Release the connection and the request before the caller hears of it.
    easy_.reset();
    auto done = std::move(done_);
    if (answered) {
      done(HttpStatus{code});
    } else if (head_too_large_) {
      done(HttpFailure{error_for_url("response head too large", url_)});
    } else {
      done(HttpFailure{sending_error(url_)});
    }
  }

 private:
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& request = *static_cast<KioskRequest*>(user);
    const size_t length = size * count;
    const std::string_view line(data, length);
    if (line != "\r\n" && line != "\n") {
      request.head_bytes_ += length;
      if (request.head_bytes_ <= kMaxResponseHeadBytes) return length;
      request.head_too_large_ = true;
      return 0;
    }
    long code = 0;
    curl_easy_getinfo(request.easy_.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code <= 199) {
      request.head_bytes_ = 0;  // an interim head, counted on its own; the final one follows
      return length;
    }
    request.head_status_ = code;
    request.head_complete_ = true;
    // With nothing to read, let libcurl end the exchange cleanly and keep the connection.
    if (code == 204 || code == 304) return length;
    curl_off_t content_length = -1;
    curl_easy_getinfo(request.easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &content_length);
    if (content_length == 0) return length;
    return 0;  // stop here: the body is never read
  }

  static size_t on_body(char*, size_t, size_t, void*) { return 0; }

  std::string url_;
  std::shared_ptr<TlsRootStore> roots_;  // easy_'s TLS callback uses it: must outlive it
  CurlSlist headers_;
  std::function<void(HttpOutcome)> done_;
  long head_status_ = 0;
  bool head_complete_ = false;
  std::size_t head_bytes_ = 0;  // of the head being read, blank line not counted
  bool head_too_large_ = false;
  CurlEasy easy_;  // last member: cleaned up before what it points to
};

class CurlKioskHttpClient final : public KioskHttpClient {
 public:
  CurlKioskHttpClient(std::shared_ptr<TlsRootStore> roots, ProxyEnvironment proxies,
                      std::unique_ptr<CurlTaskRuntime> runtime)
      : roots_(std::move(roots)), proxies_(std::move(proxies)), runtime_(std::move(runtime)) {}

  void get(std::string url, std::function<void(HttpOutcome)> done) override {
    UrlCheck check = check_request_url(url);
    if (auto* refused = std::get_if<HttpFailure>(&check)) {
      runtime_->post([done = std::move(done), failure = std::move(*refused)]() mutable {
        done(std::move(failure));
      });
      return;
    }
    auto& request_url = std::get<RequestUrl>(check);
    const std::string& proxy = proxy_for_scheme(proxies_, request_url.scheme);
    auto request =
        std::make_unique<KioskRequest>(std::move(request_url.href), roots_, std::move(done));
    if (request->configure(proxy, proxies_.no_proxy) != CURLE_OK) {
      std::shared_ptr<KioskRequest> failed = std::move(request);
      runtime_->post([failed] { failed->finish(CURLE_FAILED_INIT); });
      return;
    }
    runtime_->submit(std::move(request));
  }

 private:
  std::shared_ptr<TlsRootStore> roots_;
  ProxyEnvironment proxies_;
  std::unique_ptr<CurlTaskRuntime> runtime_;  // last member: stops before the rest goes
};

[[nodiscard]] std::variant<std::shared_ptr<KioskHttpClient>, std::string> build_client(
    std::shared_ptr<TlsRootStore> shared_roots) {
  auto started = CurlTaskRuntime::start();
  if (auto* error = std::get_if<std::string>(&started)) return std::move(*error);
  // Without OpenSSL under libcurl the roots could not be handed over, and verifying
  // against nothing is no option: refuse to build rather than run unprotected.
  if (auto problem = curl_tls_backend_problem()) return std::move(*problem);
  // Parsed on the worker at the first HTTPS connection, not here on the UI thread.
  if (!shared_roots) return std::string("no root certificates");
  // Try the settings once now, so a libcurl that lacks one fails start-up, not every probe.
  CurlEasy scratch(curl_easy_init());
  CurlSlist headers(curl_slist_append(nullptr, kAcceptHeader));
  if (!scratch || !headers) return std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  if (const CURLcode code = apply_client_settings(scratch.get(), *shared_roots, headers.get());
      code != CURLE_OK) {
    return std::string(curl_easy_strerror(code));
  }
  return std::shared_ptr<KioskHttpClient>(std::make_shared<CurlKioskHttpClient>(
      std::move(shared_roots), proxy_environment_of_process(),
      std::move(std::get<std::unique_ptr<CurlTaskRuntime>>(started))));
}

}  // namespace

std::variant<std::shared_ptr<KioskHttpClient>, std::string> build_kiosk_http_client(
    std::shared_ptr<TlsRootStore> roots) {
  return build_client(std::move(roots));
}

std::variant<std::shared_ptr<KioskHttpClient>, std::string> build_kiosk_http_client() {
  return build_client(std::make_shared<TlsRootStore>(std::string(mozilla_root_bundle())));
}

std::variant<std::shared_ptr<KioskHttpClient>, std::string> build_kiosk_http_client_for_tests(
    const std::string& extra_roots_pem) {
  // Unchecked, unlike the setting's file, so that tests can hand over damaged bundles.
  std::string roots(mozilla_root_bundle());
  roots.push_back('\n');
  roots.append(extra_roots_pem);
  return build_client(std::make_shared<TlsRootStore>(std::move(roots)));
}

}  // namespace nimbra::runtime
