// Whether the configured remote web app answers: one GET, turned into a probe result.
#pragma once

#include <functional>
#include <string>
#include <variant>

#include "runtime/probe_result.h"
#include "runtime/runtime_state.h"

namespace nimbra::runtime {

// The probe result, or the configuration error text (then nothing is sent).
using ProbeOutcome = std::variant<WebAppProbe, ConfigError>;

// Maps what the client saw to the operator-facing result.
[[nodiscard]] WebAppProbe web_app_probe_result(const HttpOutcome& outcome);

// Asynchronous: `done` runs once, on the HTTP client's worker thread (or at once, on the
// calling thread, for a configuration error).
void probe(SharedRuntimeState state, std::function<void(ProbeOutcome)> done);

}  // namespace nimbra::runtime
