// What the end-to-end tests read off the page and the peers, shared by their test programs.
#pragma once

#include <gtest/gtest.h>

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
