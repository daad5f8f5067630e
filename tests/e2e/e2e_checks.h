// What the end-to-end tests read off the page and the peers, shared by their test programs.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "console_run.h"
#include "station_simulators.h"
#include "support/child_process.h"
#include "support/x_session.h"

namespace nimbra::e2e {

using testing::poll_until;
using testing::WindowGeometry;
using testing::WindowView;

#define REQUIRE_E2E_TOOLS()                                                             \
  if (const auto missing =                                                              \
          ::nimbra::testing::XSession::missing_tool({"xdpyinfo", "convert", "node"})) { \
    GTEST_SKIP() << *missing << " is not installed; the end-to-end tests need it";      \
  }

// Where the screenshots go: artifacts/e2e/ in the source tree, looked at by people.
inline std::filesystem::path artifact(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path(NIMBRA_SOURCE_DIR) / "artifacts" / "e2e";
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  return dir / name;
}

// Where "下一步" sits: the right one of the self-check's two footer buttons (1.25rem side
// padding, 1rem between them), 3.5rem high above a bottom padding of 3vh.
struct Point {
  int x, y;
};
struct NextButton {
  Point centre;  // where the operator taps
  Point paint;   // clear of the white label, for reading its colour
};
inline NextButton next_button(const XSession& screen) {
  const int column = (screen.width() - 2 * 20 - 16) / 2;
  const int y = screen.height() - static_cast<int>(std::lround(0.03 * screen.height())) - 28;
  return {{screen.width() - 20 - column / 2, y}, {screen.width() - 20 - column + 24, y}};
}

// The ready "下一步" is painted with a blue-to-green gradient; disabled it is grey (#3a3f45).
inline bool painted_ready(const std::string& colour) {
  if (colour.size() != 7) return false;
  const int r = std::stoi(colour.substr(1, 2), nullptr, 16);
  const int g = std::stoi(colour.substr(3, 2), nullptr, 16);
  const int b = std::stoi(colour.substr(5, 2), nullptr, 16);
  return g > r + 60 && b > r + 60;
}

// Page conditions, as page script expressions.
inline std::string shown(const std::string& test_id) {
  return "document.querySelector('[data-testid=\"" + test_id + "\"]') !== null";
}
inline const std::string kChecksSettled =
    "document.querySelectorAll('[data-check]').length === 6 && "
    "[...document.querySelectorAll('[data-check]')].every((r) => r.dataset.status !== 'checking' "
    "&& r.dataset.status !== 'idle') && "
    "!document.querySelector('[data-testid=\"recheck\"]').disabled";

// One self-check row as the operator reads it.
struct CheckRow {
  std::string status;   // data-status
  std::string message;  // the line under the label
  std::string word;     // the status word at the right
};

inline std::map<std::string, CheckRow> check_rows(ConsoleRun& console) {
  std::map<std::string, CheckRow> rows;
  const auto value = console.evaluate(
      "return [...document.querySelectorAll('[data-check]')].map((r) => [r.dataset.check, "
      "r.dataset.status, r.querySelector('.check-message').textContent.trim(), "
      "r.querySelector('.check-status').textContent.trim()]);");
  if (!value || !value->is_array()) return rows;
  for (const auto& row : *value) {
    rows[row[0].get<std::string>()] = {row[1].get<std::string>(), row[2].get<std::string>(),
                                       row[3].get<std::string>()};
  }
  return rows;
}

// The web app requests that came from a web view (not from the console's own probe, which
// sends no user agent): the navigations a user would see.
inline std::vector<nlohmann::json> web_view_requests(const StationSimulators& station) {
  std::vector<nlohmann::json> found;
  for (const auto& request : station.web_app_requests()) {
    const auto agent = request.value("user-agent", nlohmann::json());
    if (agent.is_string() && agent.get<std::string>().find("AppleWebKit") != std::string::npos &&
        request.value("path", "") == "/") {
      found.push_back(request);
    }
  }
  return found;
}

}  // namespace nimbra::e2e
