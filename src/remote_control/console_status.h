// What `nimbra-device-console-ctl status` shows: the console's own account of itself, as one
// JSON object on the bus (for fleet tools) and as lines for a person. Nothing secret goes in:
// no query string, fragment or user name of an address, no cookie, no setting's value but the
// web app's origin and path.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace nimbra::remote_control {

using WallClock = std::chrono::system_clock;

// The screen the window shows: one of the console page's, or the web app.
enum class Screen { boot, offline, wifi, self_check, web_app, unknown };

struct ScreenName {
  Screen screen;
  std::string_view name;   // in the reply
  std::string_view phase;  // what the console page's root element says (data-phase)
};
inline constexpr ScreenName SCREEN_NAMES[] = {
    {Screen::boot, "boot", "boot"},   {Screen::offline, "offline", "offline"},
    {Screen::wifi, "wifi", "wifi"},   {Screen::self_check, "self-check", "active"},
    {Screen::web_app, "web-app", ""}, {Screen::unknown, "unknown", ""},
};
[[nodiscard]] std::string_view screen_name(Screen screen) noexcept;
// The console page's phase as its root element says it; unknown for anything else.
[[nodiscard]] Screen screen_from_phase(std::string_view phase) noexcept;

// One self-check row as the console page shows it.
struct CheckRow {
  std::string id;
  std::string status;  // "pass", "fail", "checking", ...
  std::string code;    // the outcome code, empty while there is none
};

// The ways back to the console page since the console started (src/page_recovery).
struct RecoveryCounts {
  unsigned web_process_ended = 0;    // crashed, out of memory, or ended from outside
  unsigned web_process_hung = 0;     // did not answer for 10 s and was ended
  unsigned web_app_unreachable = 0;  // the web app could not be reached
  std::optional<WallClock::time_point> last;
};

struct FolderUse {
  std::string path;
  std::optional<std::uint64_t> bytes;  // none when the folder could not be read
};

struct ConsoleStatus {
  std::string version;
  WallClock::time_point started;
  std::string rendering;  // the drawing mode of the page shown
  Screen screen = Screen::unknown;
  std::optional<WallClock::time_point> screen_since;
  std::vector<CheckRow> checks;  // on the self-check screen
  std::string page;              // origin and path of the page shown
  std::optional<pid_t> web_process;
  std::optional<bool> web_process_answers;  // none when it was not asked (no web process)
  RecoveryCounts recoveries;
  FolderUse data;
  FolderUse cache;
  std::optional<std::string> inspector;  // the loopback address while the inspector is on
  // While the inspector is on: how long until it switches itself off.
  std::optional<std::chrono::seconds> inspector_left;
  std::string web_app_origin;  // the settings' web app, scheme, host and port; empty when bad
  // The panel: on or asleep, the reason (schedule, idle, admin, touch, start-up, wake-lock),
  // since when, when the rules change it next (none: only a touch, the page or the admin
  // will), and how it sleeps here (dpms: its power; cover: a black picture).
  bool panel_on = true;
  std::string panel_reason = "schedule";
  std::optional<WallClock::time_point> panel_since;
  std::optional<WallClock::time_point> panel_next_change;
  std::string panel_sleep_way = "cover";
  // The web app's switch to compositing for CSS 3D (a machine without a GPU, automatic mode):
  // "not-watched" (the setting or the GPU decides), "watching" (painted straight until it
  // draws CSS 3D), "switched" (it did, this run), "remembered" (composited from the start, as
  // it drew CSS 3D before).
  std::string compositing_for_3d = "not-watched";
};

// The address without what may carry secrets: scheme, host, port and path only. A string
// that is no URL at all is shown as "(not a URL)".
[[nodiscard]] std::string page_address(std::string_view uri);
// Scheme, host and port alone; empty for a string that is no URL with a host.
[[nodiscard]] std::string address_origin(std::string_view uri);

// `text` with control characters (C0, DEL and C1) and bytes that are no UTF-8 as '?': fit
// for a terminal, whatever sent it (a terminal that is not in UTF-8 takes a lone 0x9b for CSI).
[[nodiscard]] std::string printable(std::string_view text);

// At most `limit` bytes of `text`, cut before a character rather than inside one.
[[nodiscard]] std::string_view cut_utf8(std::string_view text, std::size_t limit) noexcept;

// The JSON text of `value` with invalid UTF-8 as U+FFFD (never an exception) and the C1
// controls escaped, so that it may go to a terminal as it is.
[[nodiscard]] std::string json_text(const nlohmann::json& value);

// UTC, to the second: "2026-12-17T23:42:02Z".
[[nodiscard]] std::string format_time(WallClock::time_point at);

[[nodiscard]] nlohmann::json to_json(const ConsoleStatus& status);

// What the console page says of itself on its root element and its check rows, read by
// CONSOLE_PAGE_READING in the page's document.
struct ConsolePageReading {
  Screen screen = Screen::unknown;
  std::optional<WallClock::time_point> since;
  std::vector<CheckRow> checks;
};
// A script expression whose value is the JSON text that read_console_page takes.
extern const std::string_view CONSOLE_PAGE_READING;
// What of `text` can be used: values of the wrong type, or out of bounds, are left out.
[[nodiscard]] ConsolePageReading read_console_page(std::string_view text);

// The reply read back by the tool: the same members with the same types, or what is wrong
// with it (a console of another version, or something else answering on the bus).
[[nodiscard]] tl::expected<nlohmann::json, std::string> checked_status(std::string_view reply);

// Lines for a person, from checked_status's object. Control characters in any text become
// '?', so a reply cannot move the terminal's cursor or retitle it.
[[nodiscard]] std::string to_text(const nlohmann::json& status);

}  // namespace nimbra::remote_control
