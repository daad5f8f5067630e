/*
 * Turns the console's state into a JSON reply, and such a reply into lines for a person, expecting
 * that text from the page or the bus may be malformed. On the sending side, read_console_page
 * takes what the page script returns, and to_json writes a filled ConsoleStatus as one object. On
 * the receiving side checked_status must come first: it establishes the members and types that
 * to_text then reads without testing them again. Strings from the reply pass through printable on
 * their way into those lines. Nothing here keeps state between calls.
 */
#include "remote_control/console_status.h"

#include <cstdio>
#include <ctime>
#include <iterator>

#include "url/url.h"

namespace nimbra::remote_control {
namespace {

using nlohmann::json;

// A reply bigger than this is not a status: seven check rows and two folders fit many times.
constexpr std::size_t MAX_REPLY = 64 * 1024;

std::optional<std::string> optional_time(const std::optional<WallClock::time_point>& at) {
  if (!at) return std::nullopt;
  return format_time(*at);
}

// An absent value is written as null, not left out, because checked_status refuses a reply in
// which such a member is missing.
json or_null(const std::optional<std::string>& value) {
  return value ? json(*value) : json();
}

// Strings pass through printable here, so callers may add the result to a line as it is. Null,
// fractions, lists and objects give `none`.
std::string text_of(const json& value, std::string_view none = "-") {
  if (value.is_string()) return printable(value.get<std::string>());
  if (value.is_number_unsigned() || value.is_number_integer()) return value.dump();
  if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
  return std::string(none);
}

// Divides by 1024 until the value is below that or the units run out: 1536 becomes "1.5 KiB",
// while 1023 stays "1023 B". Null, which to_json writes for a folder without a size, gives the
// words instead.
std::string size_text(const json& bytes) {
  if (!bytes.is_number_unsigned() && !bytes.is_number_integer()) return "could not be read";
  const double value = bytes.get<double>();
  constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double shown = value;
  std::size_t unit = 0;
  while (shown >= 1024 && unit + 1 < std::size(units)) {
    shown /= 1024;
    ++unit;
  }
  char text[48];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", shown, units[unit]);
  return text;
}

// What a member must be: each check names the member and the kinds it may have.
enum Kind : unsigned { text = 1, number = 2, flag = 4, null = 8, list = 16, object = 32 };

// `kinds` is a set of Kind bits of which one match suffices: text | null accepts a string or null.
// A number here is an integer, so 1.5 does not pass.
bool is(const json& value, unsigned kinds) {
  return ((kinds & text) && value.is_string()) ||
         ((kinds & number) && (value.is_number_integer() || value.is_number_unsigned())) ||
         ((kinds & flag) && value.is_boolean()) || ((kinds & null) && value.is_null()) ||
         ((kinds & list) && value.is_array()) || ((kinds & object) && value.is_object());
}

// Stops at the first problem and returns it as a phrase, such as "panel has no reason"; none means
// that all listed members fit. Members that are not listed are ignored, so a reply with additional
// ones still passes.
std::optional<std::string> check_members(
    const json& object, std::string_view where,
    std::initializer_list<std::pair<const char*, unsigned>> members) {
  if (!object.is_object()) return std::string(where) + " is not an object";
  for (const auto& [name, kinds] : members) {
    const auto found = object.find(name);
    if (found == object.end()) return std::string(where) + " has no " + name;
    if (!is(*found, kinds)) return std::string(where) + "'s " + name + " has the wrong type";
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The length of the UTF-8 sequence that starts `text`, 0 when none does (a stray continuation
// byte, an overlong form, a surrogate, beyond U+10FFFF or cut short).
std::size_t sequence_length(std::string_view text) noexcept {
  const auto byte = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  // Reads the first byte at once, so `text` must not be empty; the loop in printable sees to that.
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // what the second byte may be
  // C0 and C1 could only begin overlong two-byte forms, so the leads start at C2.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    // After E0 a second byte below A0 would make an overlong form; after ED one above 9F would
    // make a surrogate (U+D800 to U+DFFF).
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would lie beyond
    // U+10FFFF.
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // The size is tested first, so that the reads of the later bytes stay inside the text.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
  }
  return length;
}

// U+0080 to U+009F, encoded: C2 80 to C2 9F.
bool is_c1(std::string_view sequence) noexcept {
  // The lower bound needs no test: both callers look at valid UTF-8 by then, where the byte after
  // C2 is at least 80.
  return sequence.size() == 2 && static_cast<unsigned char>(sequence[0]) == 0xc2 &&
         static_cast<unsigned char>(sequence[1]) <= 0x9f;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = sequence_length(text);
    const auto byte = static_cast<unsigned char>(text[0]);
    if (length == 0 || is_c1(text.substr(0, length)) || byte < 0x20 || byte == 0x7f) {
      out += '?';
      text.remove_prefix(length == 0 ? 1 : length);
      continue;
    }
    out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  return out;
}

// When the text is longer than `limit`, text[limit] is the first byte left out. If that is a
// continuation byte, the cut moves back to the character's lead byte: with a limit of 64 and a
// two-byte character at offsets 63 and 64, 63 bytes remain.
std::string_view cut_utf8(std::string_view text, std::size_t limit) noexcept {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Back to the start of the character the cut falls in: at most three continuation bytes.
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80;
       ++back) {
    --end;
  }
  return text.substr(0, end);
}

// The dump leaves characters beyond ASCII unescaped, so a C1 control is still two raw bytes in it;
// the loop replaces that pair with an escape that a JSON reader turns back into the same
// character.
std::string json_text(const json& value) {
  const std::string dumped = value.dump(-1, ' ', false, json::error_handler_t::replace);
  // Outside strings JSON text is ASCII, so a C1 character can only stand inside one.
  std::string out;
  out.reserve(dumped.size());
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    if (i + 1 < dumped.size() && is_c1(std::string_view(dumped).substr(i, 2))) {
      char escaped[8];
      // For the lead byte C2 the second byte equals the code point, so C2 9B is written as 009b
      // after the backslash and u.
      std::snprintf(escaped, sizeof escaped, "\\u%04x",
                    static_cast<unsigned char>(dumped[i + 1]) & 0xffu);
      out += escaped;
      // Steps over the second byte of the pair, which the escape already stands for.
      ++i;
      continue;
    }
    out += dumped[i];
  }
  return out;
}

std::string_view screen_name(Screen screen) noexcept {
  for (const auto& entry : SCREEN_NAMES) {
    if (entry.screen == screen) return entry.name;
  }
  return "unknown";
}

// Screens that the console page has no phase for carry an empty one in the table. Skipping those
// keeps an empty phase from being taken for web_app, the first of them.
Screen screen_from_phase(std::string_view phase) noexcept {
  for (const auto& entry : SCREEN_NAMES) {
    if (!entry.phase.empty() && entry.phase == phase) return entry.screen;
  }
  return Screen::unknown;
}

std::string page_address(std::string_view uri) {
  const auto parsed = url::parse(uri);
  if (!parsed) return "(not a URL)";
  // An opaque path, as in a data: or mailto: URL, is content rather than a place and may be
  // private, so the scheme alone is shown.
  if (parsed->has_opaque_path()) return parsed->protocol();
  // Built up from the parts that may be shown rather than by cutting the address down, so a user
  // name, query or fragment is not copied in the first place.
  std::string shown = parsed->protocol();
  if (parsed->host_type() != url::host_kind::none) shown += "//" + parsed->host_with_port();
  shown += parsed->pathname();
  return shown;
}

std::string address_origin(std::string_view uri) {
  const auto parsed = url::parse(uri);
  if (!parsed || parsed->host_type() == url::host_kind::none) return "";
  return parsed->protocol() + "//" + parsed->host_with_port();
}

// gmtime_r fills a local structure, so concurrent calls share no buffer. A time that cannot be
// converted gives a fixed phrase rather than an error, so callers need no failure path.
std::string format_time(WallClock::time_point at) {
  const std::time_t seconds = WallClock::to_time_t(at);
  std::tm parts{};
  if (gmtime_r(&seconds, &parts) == nullptr) return "(no time)";
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) return "(no time)";
  return text;
}

// Each '{}' answer is an object without members, which read_console_page turns into a reading with
// an unknown screen. A missing, zero or non-numeric phase time becomes null, and missing row
// attributes become empty strings.
const std::string_view CONSOLE_PAGE_READING =
    "(() => {"
    // The page may have been replaced since the address was looked at (a hand-off that
    // committed in between): the web app's document is never read.
    " if (location.protocol !== 'nimbra:') return '{}';"
    " const root = document.querySelector('[data-phase]');"
    " if (!root) return '{}';"
    " const rows = [...document.querySelectorAll('[data-check]')].map((row) => ({"
    "  id: row.dataset.check || '', status: row.dataset.status || '', code: row.dataset.code || ''"
    " }));"
    " return JSON.stringify({ phase: root.dataset.phase || '',"
    "  since: Number(root.dataset.phaseSince) || null, checks: rows });"
    "})()";

// Starts from an empty reading and fills in phase, time and rows independently, so one bad member
// does not cost the others.
ConsolePageReading read_console_page(std::string_view text) {
  ConsolePageReading reading;
  if (text.size() > MAX_REPLY) return reading;
  // Parsed with exceptions off: broken JSON gives a discarded value, which is not an object and so
  // ends in the empty reading below.
  const json page = json::parse(text, nullptr, false);
  if (!page.is_object()) return reading;
  if (const auto phase = page.find("phase"); phase != page.end() && phase->is_string()) {
    reading.screen = screen_from_phase(phase->get<std::string>());
  }
  // Milliseconds since 1970, within this century: anything else is not a time the page took.
  constexpr std::int64_t from = 946'684'800'000, to = 4'102'444'800'000;
  if (const auto since = page.find("since"); since != page.end() && since->is_number()) {
    const double ms = since->get<double>();
    // The range is tested on the double, before the cast, because converting a value that does not
    // fit the integer is undefined behaviour.
    if (ms >= static_cast<double>(from) && ms < static_cast<double>(to)) {
      reading.since = WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
          std::chrono::milliseconds(static_cast<std::int64_t>(ms))));
    }
  }
  if (const auto checks = page.find("checks"); checks != page.end() && checks->is_array()) {
    for (const auto& row : *checks) {
      // With at most 16 rows and 64 bytes a field, the page cannot swell the status reply. Rows
      // that are skipped do not count towards the 16.
      if (reading.checks.size() == 16) break;
      if (!row.is_object()) continue;
      const auto field = [&row](const char* name) {
        const auto found = row.find(name);
        return found != row.end() && found->is_string()
                   ? std::string(cut_utf8(found->get_ref<const std::string&>(), 64))
                   : std::string();
      };
      // A row without an id could not be named in the status, so it is dropped; a missing status
      // or code merely stays empty.
      if (field("id").empty()) continue;
      reading.checks.push_back({field("id"), field("status"), field("code")});
    }
  }
  return reading;
}

// The nested braces become JSON objects because each inner pair starts with a string. Names and
// types must stay in step with checked_status and to_text: a required member renamed only here
// makes the tool refuse the reply.
json to_json(const ConsoleStatus& status) {
  json checks = json::array();
  for (const auto& row : status.checks) {
    checks.push_back({{"id", row.id}, {"status", row.status}, {"code", row.code}});
  }
  // Null for the size tells a folder that could not be read from an empty one, which has 0.
  const auto folder = [](const FolderUse& use) {
    return json{{"path", use.path}, {"bytes", use.bytes ? json(*use.bytes) : json()}};
  };
  return {
      {"version", status.version},
      {"startedAt", format_time(status.started)},
      {"rendering", status.rendering},
      {"screen", screen_name(status.screen)},
      {"screenSince", or_null(optional_time(status.screen_since))},
      {"checks", checks},
      {"page", status.page},
      {"webProcess",
       {{"pid", status.web_process ? json(*status.web_process) : json()},
        {"answers", status.web_process_answers ? json(*status.web_process_answers) : json()}}},
      {"recoveries",
       {{"webProcessEnded", status.recoveries.web_process_ended},
        {"webProcessHung", status.recoveries.web_process_hung},
        {"webAppUnreachable", status.recoveries.web_app_unreachable},
        {"lastAt", or_null(optional_time(status.recoveries.last))}}},
      {"dataFolder", folder(status.data)},
      {"cacheFolder", folder(status.cache)},
      {"inspector", or_null(status.inspector)},
      {"inspectorSecondsLeft",
       status.inspector_left ? json(status.inspector_left->count()) : json()},
      {"webAppOrigin", status.web_app_origin},
      {"panel",
       {{"on", status.panel_on},
        {"reason", status.panel_reason},
        {"since", or_null(optional_time(status.panel_since))},
        {"nextChange", or_null(optional_time(status.panel_next_change))},
        {"sleepWay", status.panel_sleep_way}}},
      {"compositingFor3d", status.compositing_for_3d},
  };
}

tl::expected<json, std::string> checked_status(std::string_view reply) {
  if (reply.size() > MAX_REPLY) return tl::unexpected(std::string("the status is too long"));
  json status = json::parse(reply, nullptr, false);
  if (status.is_discarded()) return tl::unexpected(std::string("the status is not JSON"));
  // The outer members come first because the steps below index them: on a non-const object, []
  // would add a missing member as null instead of reporting it.
  if (auto problem = check_members(status, "the status",
                                   {{"version", text},
                                    {"startedAt", text},
                                    {"rendering", text},
                                    {"screen", text},
                                    {"screenSince", text | null},
                                    {"checks", list},
                                    {"page", text},
                                    {"webProcess", object},
                                    {"recoveries", object},
                                    {"dataFolder", object},
                                    {"cacheFolder", object},
                                    {"inspector", text | null},
                                    {"panel", object},
                                    {"compositingFor3d", text}})) {
    return tl::unexpected(*problem);
  }
  if (auto problem = check_members(status["panel"], "panel",
                                   {{"on", flag},
                                    {"reason", text},
                                    {"since", text | null},
                                    {"nextChange", text | null},
                                    {"sleepWay", text}})) {
    return tl::unexpected(*problem);
  }
  // A console of an earlier version does not tell it.
  if (const auto left = status.find("inspectorSecondsLeft");
      left != status.end() && !is(*left, number | null)) {
    return tl::unexpected(std::string("the status's inspectorSecondsLeft has the wrong type"));
  }
  // Known to be a list by now, and an empty one passes. An element that is not an object is
  // reported by check_members.
  for (const auto& row : status["checks"]) {
    if (auto problem =
            check_members(row, "a check", {{"id", text}, {"status", text}, {"code", text}})) {
      return tl::unexpected(*problem);
    }
  }
  if (auto problem = check_members(status["webProcess"], "webProcess",
                                   {{"pid", number | null}, {"answers", flag | null}})) {
    return tl::unexpected(*problem);
  }
  // The counts are required even when 0, while lastAt is null as long as there has been no
  // recovery.
  if (auto problem = check_members(status["recoveries"], "recoveries",
                                   {{"webProcessEnded", number},
                                    {"webProcessHung", number},
                                    {"webAppUnreachable", number},
                                    {"lastAt", text | null}})) {
    return tl::unexpected(*problem);
  }
  for (const char* folder : {"dataFolder", "cacheFolder"}) {
    if (auto problem =
            check_members(status[folder], folder, {{"path", text}, {"bytes", number | null}})) {
      return tl::unexpected(*problem);
    }
  }
  return status;
}

// `status` must have passed checked_status: on a const object [] requires the member to exist, and
// get throws when the type is another.
std::string to_text(const json& status) {
  std::string out;
  const auto line = [&out](std::string_view label, const std::string& value) {
    out += label;
    // Pads the label to 16 bytes so that the values line up: "screen" gets 10 spaces. A longer
    // label, which a check's id can make, still gets one space.
    out.append(label.size() < 16 ? 16 - label.size() : 1, ' ');
    out += value;
    out += '\n';
  };
  std::string screen = text_of(status["screen"]);
  if (status["screenSince"].is_string()) screen += " since " + text_of(status["screenSince"]);
  line("screen", screen);
  for (const auto& row : status["checks"]) {
    std::string shown = text_of(row["status"]);
    // The parentheses are left out while a check has no outcome code.
    if (!row["code"].get<std::string>().empty()) shown += " (" + text_of(row["code"]) + ")";
    line("  " + text_of(row["id"]), shown);
  }
  line("page", text_of(status["page"]));
  const auto& web_process = status["webProcess"];
  std::string process =
      web_process["pid"].is_null() ? "none" : "pid " + text_of(web_process["pid"]);
  // Null means that the process was not asked, and then neither phrase is added.
  if (web_process["answers"].is_boolean()) {
    process += web_process["answers"].get<bool>() ? ", answers" : ", does not answer";
  }
  line("web process", process);
  const auto& recoveries = status["recoveries"];
  std::string recovered = text_of(recoveries["webProcessEnded"]) + " web process ended, " +
                          text_of(recoveries["webProcessHung"]) + " hung, " +
                          text_of(recoveries["webAppUnreachable"]) + " web app unreachable";
  if (recoveries["lastAt"].is_string()) recovered += "; last at " + text_of(recoveries["lastAt"]);
  line("recoveries", recovered);
  line("started", text_of(status["startedAt"]));
  line("version", text_of(status["version"]));
  line("drawing mode", text_of(status["rendering"]));
  line("css 3d", text_of(status["compositingFor3d"]));
  for (const auto& [label, member] :
       {std::pair{"data folder", "dataFolder"}, std::pair{"cache folder", "cacheFolder"}}) {
    line(label, size_text(status[member]["bytes"]) + " in " + text_of(status[member]["path"]));
  }
  std::string inspector = "off";
  if (status["inspector"].is_string()) {
    inspector = "on at http://" + text_of(status["inspector"]) + "/ (loopback only)";
    // Looked up with find, not [], because checked_status also accepts a reply without this
    // member.
    const auto left = status.find("inspectorSecondsLeft");
    if (left != status.end() && left->is_number_integer()) {
      // 754 seconds are shown as "12 min 34 s".
      const auto seconds = left->get<std::int64_t>();
      inspector += ", switches off in " + std::to_string(seconds / 60) + " min " +
                   std::to_string(seconds % 60) + " s";
    }
  }
  line("inspector", inspector);
  const auto& panel = status["panel"];
  std::string shown = panel["on"].get<bool>() ? "on" : "asleep";
  shown += " (" + text_of(panel["reason"]) + ")";
  // Either time may be null, and its phrase is then dropped; without a next change the line goes
  // straight on to the way the panel sleeps.
  if (panel["since"].is_string()) shown += " since " + text_of(panel["since"]);
  if (panel["nextChange"].is_string()) shown += "; changes at " + text_of(panel["nextChange"]);
  shown += "; sleeps by " + text_of(panel["sleepWay"]);
  line("panel", shown);
  return out;
}

}  // namespace nimbra::remote_control
