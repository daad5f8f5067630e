// The pinyin engine of Debian's libgooglepinyin: its system dictionary only, read once, with
// no user dictionary (the library would otherwise learn every choice into a file).
#pragma once

#include <memory>
#include <string>

#include "keyboard/pinyin_engine.h"

namespace nimbra::keyboard {

// The packaged dictionary, at the path the library's package installs it for this build's
// architecture.
[[nodiscard]] std::string default_pinyin_dictionary();

// Loads `dictionary`; none when it cannot be read, or while another engine of this kind lives
// (the library keeps one decoder per process).
[[nodiscard]] std::unique_ptr<PinyinEngine> load_googlepinyin(const std::string& dictionary);

}  // namespace nimbra::keyboard
