// The kiosk HTTP client: one per process, shared by every probe, with short time limits,
// no redirects and the Mozilla root set built into the program (plus the web app's own
// roots when the settings name them).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace nimbra::runtime {

// What one GET came to: a status code, or the client's one-line error description
// ("error sending request for url (https://host/)").
struct HttpStatus {
  long code = 0;
};
struct HttpFailure {
  std::string description;
};
using HttpOutcome = std::variant<HttpStatus, HttpFailure>;

class KioskHttpClient {
 public:
  virtual ~KioskHttpClient() = default;
  // Sends one GET for `url` and calls `done` exactly once, on a worker thread of the
  // client's own task runtime, when the response head has arrived or the request failed.
  // Never blocks the caller.
  virtual void get(std::string url, std::function<void(HttpOutcome)> done) = 0;
};

class TlsRootStore;

// Builds the process's client (and its worker), trusting `roots` and nothing of the
// station's store. The error text is the client's error description, printed by start-up
// after "failed to build kiosk HTTP client: ".
[[nodiscard]] std::variant<std::shared_ptr<KioskHttpClient>, std::string> build_kiosk_http_client(
    std::shared_ptr<TlsRootStore> roots);
// The same with the built-in public roots alone.
[[nodiscard]] std::variant<std::shared_ptr<KioskHttpClient>, std::string> build_kiosk_http_client();

}  // namespace nimbra::runtime
