/*
 * Runs one probe of the web app and gives its result as three lines on standard output and an exit
 * status. check_web_app builds the state the probe needs, then blocks on a future that the probe's
 * callback fulfils. The outcome is read twice, once for the text and once for the status, and each
 * text field passes through terminal_safe on its way out.
 */
#include "lib/web_app_check.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <utility>
#include <variant>

#include "lib/startup.h"
#include "runtime/config.h"
#include "runtime/http_client.h"
#include "runtime/runtime_state.h"
#include "runtime/web_app_trust.h"
#include "shell/standard_error.h"

namespace nimbra::lib {
namespace {

// The client ends every request within its own 5 s; this only keeps a broken client from
// holding the technician's shell.
constexpr auto kAnswerBound = std::chrono::seconds(15);

}  // namespace

std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, a byte from 0x80 up would be negative and pass the test for less than
    // 0x20, so compare it unsigned.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) {
      out.push_back('?');
    } else if (byte == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080 to U+009F are control characters too, two bytes each in UTF-8: C2 9B becomes a
      // single '?', while C2 A9 is kept whole.
      out.push_back('?');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

namespace {

// Line breaks inside a field become '?', so the report stays at three lines.
std::string report(std::string_view status, std::string_view code, std::string_view message) {
  std::string text;
  text.append("status: ").append(terminal_safe(status)).append("\n");
  text.append("code: ").append(terminal_safe(code)).append("\n");
  text.append("message: ").append(terminal_safe(message)).append("\n");
  return text;
}

}  // namespace

std::string web_app_check_report(const runtime::ProbeOutcome& outcome) {
  if (const auto* error = std::get_if<runtime::ConfigError>(&outcome)) {
    return report("fail", kConfigInvalidCode, error->message);
  }
  const auto& probe = std::get<runtime::WebAppProbe>(outcome);
  return report(probe.status, probe.code, probe.message);
}

// A configuration error holds no probe and so counts as not passed.
bool web_app_check_passed(const runtime::ProbeOutcome& outcome) noexcept {
  const auto* probe = std::get_if<runtime::WebAppProbe>(&outcome);
  return probe != nullptr && probe->status == "pass";
}

int check_web_app() {
  // The settings, the roots and the client exactly as start-up makes them.
  runtime::ConfigOutcome config = runtime::load_device_console_config();
  const auto* valid = std::get_if<runtime::DeviceConsoleConfig>(&config);
  const auto roots = runtime::kiosk_root_store(valid ? valid->webAppExtraRoots : "");
  auto client = runtime::build_kiosk_http_client(roots);
  if (const auto* error = std::get_if<std::string>(&client)) {
    shell::write_error_line("failed to build kiosk HTTP client: " + *error);
    return kStartupFailureStatus;
  }
  // `valid` points into `config`, so it must not be read after this move.
  auto state = std::make_shared<const runtime::RuntimeState>(runtime::RuntimeState{
      std::move(config), std::get<std::shared_ptr<runtime::KioskHttpClient>>(std::move(client))});

  // Shared with the callback, so an answer that comes after the time limit still finds a live
  // promise. A second answer would make set_value throw.
  auto answer = std::make_shared<std::promise<runtime::ProbeOutcome>>();
  std::future<runtime::ProbeOutcome> outcome = answer->get_future();
  runtime::probe(std::move(state),
                 [answer](runtime::ProbeOutcome result) { answer->set_value(std::move(result)); });
  if (outcome.wait_for(kAnswerBound) != std::future_status::ready) {
    shell::write_error_line("the web app probe gave no answer within 15 s");
    return 1;
  }
  const runtime::ProbeOutcome result = outcome.get();
  const std::string text = web_app_check_report(result);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return web_app_check_passed(result) ? 0 : 1;
}

}  // namespace nimbra::lib
