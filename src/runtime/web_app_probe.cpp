#include "runtime/web_app_probe.h"

#include <string>
#include <string_view>
#include <utility>

namespace nimbra::runtime {

namespace {

constexpr std::string_view kPass = "pass";
constexpr std::string_view kFail = "fail";

[[nodiscard]] WebAppProbe result(std::string_view status, std::string_view code,
                                 std::string message) {
  return WebAppProbe{std::string(status), std::string(code), std::move(message)};
}

[[nodiscard]] WebAppProbe status_result(long code) {
  if (code >= 200 && code <= 399) {
    return result(kPass, "web_app_reachable",
                  "远端系统可访问（HTTP " + std::to_string(code) + "）");
  }
  return result(kFail, "web_app_http_error", "远端系统返回 HTTP " + std::to_string(code));
}

[[nodiscard]] WebAppProbe failure_result(const HttpFailure& failure) {
  return result(kFail, "web_app_unreachable", "无法访问远端系统：" + failure.description);
}

}  // namespace

WebAppProbe web_app_probe_result(const HttpOutcome& outcome) {
  if (const auto* status = std::get_if<HttpStatus>(&outcome)) return status_result(status->code);
  return failure_result(std::get<HttpFailure>(outcome));
}

void probe(SharedRuntimeState state, std::function<void(ProbeOutcome)> done) {
  if (const auto* error = std::get_if<ConfigError>(&state->config)) {
    done(*error);
    return;
  }
  std::string url = std::get<DeviceConsoleConfig>(state->config).webAppUrl;
  KioskHttpClient& client = *state->http_client;
  // The request holds the state, so the client outlives it even if the caller lets go. It lets
  // go before answering: a caller that keeps the state until the answer then drops the last
  // reference itself and the client's worker is joined there, instead of the worker letting go
  // last and leaving itself running unjoined, possibly past the program's exit (where OpenSSL's
  // clean-up has gone and the worker's TLS error state is never freed).
  client.get(std::move(url),
             [state = std::move(state), done = std::move(done)](HttpOutcome outcome) mutable {
               state.reset();
               done(web_app_probe_result(outcome));
             });
}

}  // namespace nimbra::runtime
