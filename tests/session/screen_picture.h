// The picture the screen turn test draws and looks for: an arrow pointing up, with a flag on one
// side of its shaft (a mirror image is told from a turn) and a square in one corner, on a dark
// ground. Given in fractions of the screen as its client sees it (the turned, logical screen),
// so the drawing client and the test's expectation are the same data.
#pragma once

#include <array>
#include <cstdint>

namespace nimbra::session {

struct Colour {
  std::uint8_t r, g, b;
};

enum class Part : std::uint8_t { ground, shaft, head, flag, corner };

inline constexpr std::array<Colour, 5> kPalette{{
    {0x10, 0x20, 0x40},  // ground
    {0xf0, 0xf0, 0xf0},  // shaft
    {0xe0, 0x20, 0x20},  // head
    {0x20, 0xc0, 0x40},  // flag
    {0xf0, 0xd0, 0x20},  // corner
}};

struct Box {
  double left, top, right, bottom;
  [[nodiscard]] constexpr bool holds(double x, double y) const noexcept {
    return x >= left && x < right && y >= top && y < bottom;
  }
};

inline constexpr Box kShaft{0.20, 0.30, 0.30, 0.62};
inline constexpr Box kFlag{0.30, 0.44, 0.44, 0.52};
inline constexpr Box kCorner{0.78, 0.84, 0.94, 0.95};
// The head: a triangle with its tip up, over the shaft.
inline constexpr double kTipX = 0.25, kTipY = 0.08, kBaseY = 0.30, kBaseLeft = 0.10,
                        kBaseRight = 0.40;

[[nodiscard]] constexpr bool in_head(double x, double y) noexcept {
  if (y < kTipY || y >= kBaseY) return false;
  const double spread = (y - kTipY) / (kBaseY - kTipY);
  return x >= kTipX - spread * (kTipX - kBaseLeft) && x < kTipX + spread * (kBaseRight - kTipX);
}

// What the picture has at (x, y), both 0..1 of the logical screen, left to right and top down.
[[nodiscard]] constexpr Part part_at(double x, double y) noexcept {
  if (in_head(x, y)) return Part::head;
  if (kShaft.holds(x, y)) return Part::shaft;
  if (kFlag.holds(x, y)) return Part::flag;
  if (kCorner.holds(x, y)) return Part::corner;
  return Part::ground;
}

static_assert(part_at(0.25, 0.10) == Part::head && part_at(0.25, 0.5) == Part::shaft);
static_assert(part_at(0.15, 0.48) == Part::ground && part_at(0.35, 0.48) == Part::flag,
              "the flag is on one side only");

}  // namespace nimbra::session
