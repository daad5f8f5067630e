// The window's own on-screen keyboard: on, it sits below the web view in the kiosk window and
// opens for every editable field of whatever page is shown; off, the window leaves text input
// to the toolkit (a hardware keyboard, the system's input method).
#pragma once

#include "keyboard/pinyin_engine.h"

namespace nimbra::shell {

struct KeyboardOptions {
  bool enabled = false;
  // Called on the UI thread at the first Chinese letter typed, never before.
  keyboard::PinyinEngineLoader pinyin;
};

}  // namespace nimbra::shell
