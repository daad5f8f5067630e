// What the focused field asks of the keyboard, and the layout it gets: the input purpose and
// hints WebKit reports for the field's type, and the inputmode attribute our page script reads
// (WebKit does not pass that one on).
#pragma once

#include <cstdint>
#include <string_view>

namespace nimbra::keyboard {

// WebKit's input purposes, in WebKit's order.
enum class Purpose : std::uint8_t { free_form, digits, number, phone, url, email, password };

// The one hint that changes the choice: the field asks for no on-screen keyboard.
struct Hints {
  bool inhibit_on_screen_keyboard = false;
};

// The HTML inputmode attribute. `absent` also stands for a value HTML does not know, which a
// browser treats as if the attribute were missing.
enum class InputMode : std::uint8_t {
  absent,
  none,
  text,
  decimal,
  numeric,
  tel,
  search,
  email,
  url
};

// The attribute's value as the page gave it: ASCII case-insensitive, no trimming (HTML
// matches enumerated attributes exactly); anything else, however long, is `absent`.
[[nodiscard]] InputMode parse_input_mode(std::string_view value) noexcept;

enum class Layout : std::uint8_t {
  none,      // no keyboard: the field brings its own, or asks for none
  text,      // letters with pinyin, starting in Chinese, 中/英 to switch; digits and symbols
  email,     // Latin letters with @ and . on the first page
  url,       // Latin letters with / and .
  password,  // Latin letters and symbols, no candidates, nothing composed
  numeric,   // a pad of digits and the signs numbers and phone numbers use
};

struct Field {
  Purpose purpose = Purpose::free_form;
  Hints hints;
  InputMode input_mode = InputMode::absent;
};

// The inputmode attribute wins over the purpose where it names a kind of keyboard (as in
// browsers on phones); a password field keeps its letters unless it asks for digits (a PIN).
[[nodiscard]] Layout choose_layout(const Field& field) noexcept;

// The field that has focus, told in two ways that arrive in either order: the input method's
// focus with WebKit's purpose and hints, and the page script's report of the focused
// element's inputmode at every focus change. Whatever arrives last, the layout is the one of
// the field that has focus now.
class FieldFocus {
 public:
  void focused(Purpose purpose, Hints hints) noexcept;
  void blurred() noexcept { focused_ = false; }
  void reported(InputMode mode) noexcept { field_.input_mode = mode; }
  // The page went away (a new load, a web process gone): nothing has focus, nothing reported.
  void page_gone() noexcept;
  [[nodiscard]] Layout layout() const noexcept {
    return focused_ ? choose_layout(field_) : Layout::none;
  }

 private:
  bool focused_ = false;
  Field field_;
};

}  // namespace nimbra::keyboard
