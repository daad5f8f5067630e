// The console page, built and compressed into the executable at build time.
#pragma once

#include <span>

#include "shell/definition.h"

namespace nimbra::lib {

[[nodiscard]] std::span<const shell::EmbeddedAsset> embedded_page_assets();

}  // namespace nimbra::lib
