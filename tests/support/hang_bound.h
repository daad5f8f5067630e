// The bounds tests put on waiting only catch a hang; where everything runs several times
// slower (the arm64 suites under qemu-user) they are stretched by NIMBRA_TEST_TIME_SCALE, a
// number of at least 1, instead of every wait being written longer. Header-only: the test
// harness program uses it without the rest of the test support.
#pragma once

#include <chrono>
#include <cstdlib>

namespace nimbra::testing {

// NIMBRA_TEST_TIME_SCALE, or 1 when it is unset or not a number of at least 1.
inline double time_scale() {
  static const double scale = [] {
    const char* text = std::getenv("NIMBRA_TEST_TIME_SCALE");
    if (text == nullptr) return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    return end != text && *end == '\0' && value >= 1.0 && value <= 100.0 ? value : 1.0;
  }();
  return scale;
}

// `limit` stretched by the time scale.
template <typename Rep, typename Period>
std::chrono::milliseconds hang_bound(std::chrono::duration<Rep, Period> limit) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) *
      time_scale()));
}

}  // namespace nimbra::testing
