# cmake -DINPUT=<rgba file> -DOUTPUT=<cpp> -P embed_icon.cmake
file(SIZE ${INPUT} size)
if(NOT size EQUAL 4096)
  message(FATAL_ERROR "${INPUT} must hold 32x32 RGBA pixels (4096 bytes), not ${size}")
endif()
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT} "// Generated from icons/window-icon.rgba. Do not edit.
#include \"lib/window_icon.h\"

namespace nimbra::lib {
namespace {
constexpr std::uint8_t kPixels[4096] = {${bytes}};
}  // namespace
std::span<const std::uint8_t> window_icon_rgba() { return kPixels; }
}  // namespace nimbra::lib
")
