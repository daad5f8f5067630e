// Device and logical pixels of the GTK window operations, including values no sane monitor
// reports: they must come back as errors, not as wrapped numbers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "shell/gtk/gtk_kiosk_window.h"

namespace nimbra::shell::gtk {
namespace {

// Positions scale into signed 32-bit coordinates but sizes into unsigned 32-bit ones, so the same
// product can pass as one and fail as the other: INT_MAX times 2 is 4294967294, which fits a width
// yet is refused as an x. INT_MAX times 3 is 6442450941, too large even for a width.
TEST(MonitorInDevicePixels, ScalesGeometryOrRefusesWhatDoesNotFit) {
  struct Case {
    const char* name;
    LogicalRect geometry;
    int scale;
    bool ok;
    // Read only when `ok` is true; refused rows leave it empty.
    Monitor expected;
  };
  const Case cases[] = {
      {"portrait, scale 1", {0, 0, 1080, 1920}, 1, true, {{0, 0}, {1080, 1920}}},
      {"scale 2", {0, 0, 1920, 1080}, 2, true, {{0, 0}, {3840, 2160}}},
      {"second monitor, scale 2", {1920, 0, 1920, 1080}, 2, true, {{3840, 0}, {3840, 2160}}},
      {"left of the primary", {-1280, -100, 1280, 1024}, 1, true, {{-1280, -100}, {1280, 1024}}},
      {"scale 0 taken as 1", {0, 0, 800, 600}, 0, true, {{0, 0}, {800, 600}}},
      {"negative scale taken as 1", {0, 0, 800, 600}, -3, true, {{0, 0}, {800, 600}}},
      {"empty monitor", {0, 0, 0, 0}, 1, true, {{0, 0}, {0, 0}}},
      {"largest int size, scale 2",
       {0, 0, INT_MAX, INT_MAX},
       2,
       true,
       {{0, 0}, {4294967294u, 4294967294u}}},
      {"negative width", {0, 0, -1, 1080}, 1, false, {}},
      {"negative height", {0, 0, 1920, INT_MIN}, 1, false, {}},
      {"size overflows 32 bits", {0, 0, INT_MAX, 10}, 3, false, {}},
      {"x overflows", {INT_MAX, 0, 10, 10}, 2, false, {}},
      {"y underflows", {0, INT_MIN, 10, 10}, 2, false, {}},
      {"huge scale", {1, 1, 1, 1}, INT_MAX, true, {{INT_MAX, INT_MAX}, {INT_MAX, INT_MAX}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = monitor_in_device_pixels(c.geometry, c.scale);
    // Must be an ASSERT: the lines below read either the error or the value, and each exists only
    // if the outcome is the expected one. A mismatch ends the test, so later rows do not run.
    ASSERT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_FALSE(result.error().message.empty());
      continue;
    }
    EXPECT_EQ(result->position.x, c.expected.position.x);
    EXPECT_EQ(result->position.y, c.expected.position.y);
    EXPECT_EQ(result->size, c.expected.size);
  }
}

// Plain integer division truncates towards zero and would turn -3 at scale 2 into -1; the expected
// answer is -2. For positive values the two agree: 3841 at scale 2 gives 1920.
TEST(PointInLogicalPixels, RoundsTowardsNegativeInfinity) {
  struct Case {
    Point device;
    int scale;
    LogicalPoint expected;
  };
  const Case cases[] = {
      {{0, 0}, 1, {0, 0}},
      {{3840, 2160}, 2, {1920, 1080}},
      {{3841, 1}, 2, {1920, 0}},
      {{-1, -3}, 2, {-1, -2}},
      {{-3840, 0}, 2, {-1920, 0}},
      {{INT32_MIN, INT32_MAX}, 1, {INT32_MIN, INT32_MAX}},
      {{INT32_MIN, INT32_MAX}, 2, {INT32_MIN / 2, INT32_MAX / 2}},
      {{100, 100}, 0, {100, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.device.x) + "," + std::to_string(c.device.y) + " scale " +
                 std::to_string(c.scale));
    // Returns a plain point, with no error to check: dividing by a scale of at least 1 cannot
    // leave the int range.
    const LogicalPoint got = point_in_logical_pixels(c.device, c.scale);
    EXPECT_EQ(got.x, c.expected.x);
    EXPECT_EQ(got.y, c.expected.y);
  }
}

// Rounding up keeps the logical size from falling short of the device size: 3841 at scale 2 gives
// 1921, which covers 3842. The limit applies after rounding, so UINT32_MAX - 1 at scale 2 is
// exactly INT_MAX and passes, while UINT32_MAX rounds up to 2147483648 and is refused.
TEST(SizeInLogicalPixels, RoundsUpAndRefusesSizesTheToolkitCannotTake) {
  struct Case {
    Size device;
    int scale;
    bool ok;
    LogicalSize expected;
  };
  const Case cases[] = {
      {{1080, 1920}, 1, true, {1080, 1920}},
      {{3840, 2160}, 2, true, {1920, 1080}},
      {{3841, 1}, 2, true, {1921, 1}},
      {{1, 1}, 3, true, {1, 1}},
      {{INT_MAX, INT_MAX}, 1, true, {INT_MAX, INT_MAX}},
      {{UINT32_MAX - 1, UINT32_MAX - 1}, 2, true, {INT_MAX, INT_MAX}},
      {{UINT32_MAX, 10}, 2, false, {}},
      {{0, 1920}, 1, false, {}},
      {{1080, 0}, 2, false, {}},
      {{static_cast<std::uint32_t>(INT_MAX) + 1, 10}, 1, false, {}},
      {{10, UINT32_MAX}, 1, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.device.width) + "x" + std::to_string(c.device.height) +
                 " scale " + std::to_string(c.scale));
    const auto result = size_in_logical_pixels(c.device, c.scale);
    ASSERT_EQ(result.has_value(), c.ok);
    // A refused row has no value to compare.
    if (!c.ok) continue;
    EXPECT_EQ(result->width, c.expected.width);
    EXPECT_EQ(result->height, c.expected.height);
  }
}

}  // namespace
}  // namespace nimbra::shell::gtk
