// The kiosk window's 32 x 32 icon as raw RGBA pixels, rows top to bottom (4096 bytes).
#pragma once

#include <cstdint>
#include <span>

namespace nimbra::lib {

[[nodiscard]] std::span<const std::uint8_t> window_icon_rgba();

}  // namespace nimbra::lib
