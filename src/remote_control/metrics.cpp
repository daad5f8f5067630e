/*
 * Turns the console's status object into Prometheus text. to_metrics walks the FAMILIES table; a
 * row's function reads the status and appends samples, and family_text writes them under one HELP
 * and TYPE heading. The readers member, text, count and seconds_since_1970 answer a missing or
 * mistyped member with an empty result instead of throwing, so one bad member does not stop the
 * other families. Label values pass through label_value on their way out, which bounds and escapes
 * them.
 */
#include "remote_control/metrics.h"

#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "remote_control/console_status.h"

namespace nimbra::remote_control {
namespace {

using nlohmann::json;

using Labels = std::vector<std::pair<std::string_view, std::string>>;

// The value is already text and is written as it stands, without escaping, so the rows fill it
// from count, flag, seconds_since_1970 or a literal. Empty labels mean a line without braces.
struct Sample {
  Labels labels;
  std::string value;
};

// One family: its samples from the status. Adding a member of the status to the metrics is
// one more row in FAMILIES.
struct Family {
  std::string_view name;
  std::string_view type;
  std::string_view help;
  // Appends as many samples as the status supports. Appending none leaves the whole family out,
  // heading included.
  std::function<void(const json& status, std::vector<Sample>& out)> samples;
};

// Gives a reference to a shared null when `object` is not an object or lacks the name, so lookups
// can be nested without checks between them: member(member(status, "panel"), "on") is null when
// there is no panel. A found member is a reference into `object` and lives no longer than it does.
const json& member(const json& object, const char* name) {
  static const json none;
  if (!object.is_object()) return none;
  const auto found = object.find(name);
  return found == object.end() ? none : *found;
}

// Lets through whole numbers from 0 up, printed by dump without a fraction or exponent: 42 gives
// "42", while -1, 1.5 and "42" in quotes give none. The two tests are needed because the library
// keeps signed and unsigned integers apart.
std::optional<std::string> count(const json& value) {
  if (value.is_number_unsigned()) return value.dump();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.dump();
  return std::nullopt;
}

std::string flag(bool on) {
  return on ? "1" : "0";
}

// A value that is not a string becomes an empty one, which callers use as "absent".
std::string text(const json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// checked_status's times are format_time's: "2026-12-17T23:42:02Z".
std::optional<std::string> seconds_since_1970(const json& value) {
  // strptime returns where it stopped, so text left after the Z is refused as well as a mismatch.
  if (!value.is_string()) return std::nullopt;
  const std::string at = value.get<std::string>();
  std::tm parts{};
  const char* end = ::strptime(at.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the parts as UTC whatever the station's time zone; mktime would shift them by the
  // local offset. Its failure value, -1, is dropped by the test below.
  const std::time_t seconds = ::timegm(&parts);
  if (seconds <= 0) return std::nullopt;
  return std::to_string(seconds);
}

// The rows are written in this order. The first must stay nimbra_device_console_up, because
// down_metrics takes FAMILIES[0] for its 0 sample.
const Family FAMILIES[] = {
    {"nimbra_device_console_up", "gauge",
     "Whether the console answered its status on the system bus (1) or not (0).",
     [](const json&, std::vector<Sample>& out) {
       out.push_back({{}, "1"});
     }},
    {"nimbra_device_console_info", "gauge",
     "The console's version, the drawing mode of the page shown and the web app's origin; "
     "always 1.",
     [](const json& status, std::vector<Sample>& out) {
       // Written even when the members are missing; their labels are then empty.
       out.push_back({{{"version", text(member(status, "version"))},
                       {"rendering", text(member(status, "rendering"))},
                       {"web_app_origin", text(member(status, "webAppOrigin"))}},
                      "1"});
     }},
    {"nimbra_device_console_start_time_seconds", "gauge",
     "When the console (its current image) started, in seconds since 1970.",
     [](const json& status, std::vector<Sample>& out) {
       if (auto at = seconds_since_1970(member(status, "startedAt"))) out.push_back({{}, *at});
     }},
    {"nimbra_device_console_screen", "gauge", "The screen shown now (1) and the others (0).",
     [](const json& status, std::vector<Sample>& out) {
       const std::string shown = text(member(status, "screen"));
       bool known = false;
       // A first pass finds out whether the name is in the table at all. If it is not, the second
       // pass gives the 1 to the entry for Screen::unknown, so a missing or new screen name still
       // shows up.
       for (const auto& entry : SCREEN_NAMES) known = known || entry.name == shown;
       for (const auto& entry : SCREEN_NAMES) {
         const bool now = known ? entry.name == shown : entry.screen == Screen::unknown;
         out.push_back({{{"screen", std::string(entry.name)}}, flag(now)});
       }
     }},
    {"nimbra_device_console_screen_since_seconds", "gauge",
     "Since when the screen shown now is shown, in seconds since 1970.",
     [](const json& status, std::vector<Sample>& out) {
       if (auto at = seconds_since_1970(member(status, "screenSince"))) out.push_back({{}, *at});
     }},
    {"nimbra_device_console_self_check_passed", "gauge",
     "Each item of the self-check the console page shows: 1 passed, 0 failed or not yet "
     "decided.",
     [](const json& status, std::vector<Sample>& out) {
       const json& checks = member(status, "checks");
       if (!checks.is_array()) return;
       for (const auto& row : checks) {
         const std::string id = text(member(row, "id"));
         // A row that is not an object also ends here, since its id reads as empty.
         if (id.empty()) continue;
         // A status other than "pass", or none, counts as 0.
         out.push_back({{{"check", id}}, flag(text(member(row, "status")) == "pass")});
       }
     }},
    {"nimbra_device_console_recoveries_total", "counter",
     "Ways back to the console page since the console started, by kind.",
     [](const json& status, std::vector<Sample>& out) {
       const json& recoveries = member(status, "recoveries");
       for (const auto& [kind, name] : {std::pair{"web_process_ended", "webProcessEnded"},
                                        std::pair{"web_process_hung", "webProcessHung"},
                                        std::pair{"web_app_unreachable", "webAppUnreachable"}}) {
         // Kinds are judged one by one: a missing count drops its own sample and leaves the
         // others.
         if (auto value = count(member(recoveries, name))) {
           out.push_back({{{"kind", kind}}, *value});
         }
       }
     }},
    {"nimbra_device_console_web_process_answers", "gauge",
     "Whether the page's web process answered a question within 2 s (1) or not (0); no "
     "sample while there is no web process.",
     [](const json& status, std::vector<Sample>& out) {
       const json& answers = member(member(status, "webProcess"), "answers");
       // A null here gives no sample, which keeps "no web process" apart from "does not answer".
       if (answers.is_boolean()) out.push_back({{}, flag(answers.get<bool>())});
     }},
    {"nimbra_device_console_folder_bytes", "gauge",
     "Bytes in the web app's folders: data (what it keeps in the browser) and cache; no "
     "sample for a folder that could not be read.",
     [](const json& status, std::vector<Sample>& out) {
       for (const auto& [folder, name] :
            {std::pair{"data", "dataFolder"}, std::pair{"cache", "cacheFolder"}}) {
         if (auto bytes = count(member(member(status, name), "bytes"))) {
           out.push_back({{{"folder", folder}}, *bytes});
         }
       }
     }},
    {"nimbra_device_console_inspector_enabled", "gauge",
     "Whether WebKit's remote Web Inspector is on (loopback only).",
     [](const json& status, std::vector<Sample>& out) {
       // The status carries a string here while the inspector is on; null or a missing member
       // gives 0.
       out.push_back({{}, flag(member(status, "inspector").is_string())});
     }},
    {"nimbra_device_console_panel_on", "gauge",
     "Whether the panel is on (1) or asleep (0), with why it is so now and how it sleeps here "
     "(dpms: its power off; cover: a black picture).",
     [](const json& status, std::vector<Sample>& out) {
       const json& panel = member(status, "panel");
       const json& on = member(panel, "on");
       if (!on.is_boolean()) return;
       out.push_back({{{"reason", text(member(panel, "reason"))},
                       {"sleep_way", text(member(panel, "sleepWay"))}},
                      flag(on.get<bool>())});
     }},
    {"nimbra_device_console_panel_next_change_seconds", "gauge",
     "When the off hours or the idle time change the panel next, in seconds since 1970; no "
     "sample when only a touch, the page or an admin will.",
     [](const json& status, std::vector<Sample>& out) {
       if (auto at = seconds_since_1970(member(member(status, "panel"), "nextChange"))) {
         out.push_back({{}, *at});
       }
     }},
    {"nimbra_device_console_compositing_for_3d", "gauge",
     "Whether the web app was drawn composited because it draws CSS 3D (switched this run or "
     "remembered from an earlier one), by state; without a GPU in the automatic mode only.",
     [](const json& status, std::vector<Sample>& out) {
       const std::string state = text(member(status, "compositingFor3d"));
       // The four states are written each time, so a change moves the 1 from one series to
       // another. A state outside this list gives four zeros.
       for (const char* name : {"not-watched", "watching", "switched", "remembered"}) {
         out.push_back({{{"state", name}}, flag(state == name)});
       }
     }},
};

// The length of the UTF-8 sequence at `at`, or 0 when it is not a valid one (overlong forms,
// surrogates and values past U+10FFFF included).
std::size_t utf8_length(std::string_view text, std::size_t at) {
  // char may be signed, and the comparisons below need 0 to 255.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned value = 0;
  // 0xc0 and 0xc1 are left out because they could begin only overlong forms; 0xf5 and up would lie
  // past U+10FFFF.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    value = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    value = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    // Six bits come from each following byte: for C3 A9 the value starts at 3 and becomes 3 * 64 +
    // 0x29 = 233, U+00E9.
    value = (value << 6) | (byte(i) & 0x3f);
  }
  // The value shows what the lead byte cannot: E0 80 80 has the right shape but decodes to 0,
  // below the 0x800 where three bytes begin.
  if ((length == 3 && (value < 0x800 || (value >= 0xd800 && value <= 0xdfff))) ||
      (length == 4 && (value < 0x10000 || value > 0x10ffff))) {
    return 0;
  }
  return length;
}

// Gives one line with its newline, such as `nimbra_device_console_folder_bytes{folder="data"}
// 4096`.
std::string sample_line(std::string_view name, const Sample& sample) {
  std::string line(name);
  if (!sample.labels.empty()) {
    line += '{';
    for (std::size_t i = 0; i < sample.labels.size(); ++i) {
      if (i > 0) line += ',';
      line += sample.labels[i].first;
      line += "=\"";
      line += label_value(sample.labels[i].second);
      line += '"';
    }
    line += '}';
  }
  line += ' ';
  line += sample.value;
  line += '\n';
  return line;
}

std::string family_text(const Family& family, const std::vector<Sample>& samples) {
  std::string out;
  std::set<std::string> written;
  std::size_t kept = 0;
  for (const auto& sample : samples) {
    std::string line = sample_line(family.name, sample);
    // Two raw values may come out the same once bounded; the first one stays.
    const std::string series = line.substr(0, line.rfind(' '));
    // Label values may hold spaces but the sample's value does not, so the last space ends the
    // name and labels; `written` compares those and not the value.
    if (!written.insert(series).second) continue;
    // Counted after the duplicates are dropped, and for whichever family is being written, not
    // just the self-check.
    if (++kept > MAX_CHECK_SERIES) break;
    out += line;
  }
  // A heading without samples is not written.
  if (out.empty()) return out;
  return "# HELP " + std::string(family.name) + " " + std::string(family.help) + "\n# TYPE " +
         std::string(family.name) + " " + std::string(family.type) + "\n" + out;
}

}  // namespace

// Goes through the value character by character. An invalid byte or a control character becomes
// "?", while a newline is kept and escaped. The limit applies to the text before escaping, so 128
// quotes come out as 256 bytes.
std::string label_value(std::string_view value) {
  std::string out;
  std::size_t kept = 0;  // bytes of `value`'s characters taken so far, as shown
  for (std::size_t at = 0; at < value.size();) {
    std::size_t length = utf8_length(value, at);
    std::string_view piece = length == 0 ? std::string_view("?") : value.substr(at, length);
    const auto byte = static_cast<unsigned char>(piece.front());
    if (length == 1 && (byte < 0x20 || byte == 0x7f) && byte != '\n') piece = "?";
    // Checked before the piece is taken, so a character is not split: with 127 bytes kept, a
    // two-byte one ends the value at 127.
    if (kept + piece.size() > MAX_LABEL_VALUE_BYTES) break;
    kept += piece.size();
    if (piece == "\\") {
      out += "\\\\";
    } else if (piece == "\"") {
      out += "\\\"";
    } else if (piece == "\n") {
      out += "\\n";
    } else {
      out += piece;
    }
    at += length == 0 ? 1 : length;
  }
  return out;
}

std::string to_metrics(const json& status) {
  std::string out;
  for (const auto& family : FAMILIES) {
    std::vector<Sample> samples;
    family.samples(status, samples);
    out += family_text(family, samples);
  }
  return out;
}

// label_value turns a newline in `why` into a backslash and n, so the reason cannot run out of its
// comment line and be read as a sample.
std::string down_metrics(std::string_view why) {
  return "# the console did not answer: " + label_value(why) + "\n" +
         family_text(FAMILIES[0], {{{}, "0"}});
}

}  // namespace nimbra::remote_control
