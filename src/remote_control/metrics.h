// What `nimbra-device-console-ctl metrics` prints: the console's status in Prometheus' text
// exposition format, for node_exporter's textfile collector, so that a fleet's stations show
// up in the monitoring the admins already run and the console listens on no port of its own.
//
// Made from checked_status's object (the same reply `status --json` shows), so a member the
// status gains is one family here. Every text that comes from the reply (check ids, versions,
// origins) is a label value: made valid UTF-8 without control characters, cut to a bounded
// length and escaped as the format asks, and a label set is written once, however often the
// reply repeats it, because the collector throws away a whole file with a duplicate series.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace nimbra::remote_control {

// Longer label values are cut (at a character's boundary) to this many bytes.
inline constexpr std::size_t MAX_LABEL_VALUE_BYTES = 128;
// More self-check rows than this are not a console's: the rest are left out.
inline constexpr std::size_t MAX_CHECK_SERIES = 32;

// `value` as a label value between the quotes: bounded, printable, escaped.
[[nodiscard]] std::string label_value(std::string_view value);

// The families of a console that answered with `status` (checked_status's object); members of
// the wrong type leave out their samples, never the rest.
[[nodiscard]] std::string to_metrics(const nlohmann::json& status);

// What is known of a console that did not answer: `nimbra_device_console_up 0`, with why as a
// comment line.
[[nodiscard]] std::string down_metrics(std::string_view why);

}  // namespace nimbra::remote_control
