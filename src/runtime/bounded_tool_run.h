// Runs an outside tool the way the kiosk can afford on its UI thread: no input, its output
// captured up to a cap, and killed (with anything it started) when it overstays its limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace nimbra::runtime {

struct ToolLimits {
  std::chrono::milliseconds run_limit{3000};
  std::size_t output_cap = std::size_t{1} << 20;  // standard output kept, in bytes
};

// The tool's standard output when it exited with status 0 within the limits; none when it
// could not start, failed, was killed by a signal, ran too long or wrote more than the cap.
// argv[0] is looked up on PATH unless it holds a '/'. Standard error is read and dropped.
[[nodiscard]] std::optional<std::string> run_tool(const std::vector<std::string>& argv,
                                                  const ToolLimits& limits);

}  // namespace nimbra::runtime
