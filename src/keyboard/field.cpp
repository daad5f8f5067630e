/*
 * Turns what is known of the focused field into one keyboard layout. Attribute text is first
 * mapped to a mode; the choice then asks the inhibit hint, the mode and the purpose in that order,
 * and the first that settles it wins. FieldFocus keeps the latest of each in one Field, so the
 * layout is worked out afresh whenever it is asked for.
 */
#include "keyboard/field.h"

#include <array>

namespace nimbra::keyboard {
namespace {

struct ModeWord {
  std::string_view text;
  InputMode mode;
};

constexpr std::array<ModeWord, 8> kModeWords = {{
    {"none", InputMode::none},
    {"text", InputMode::text},
    {"decimal", InputMode::decimal},
    {"numeric", InputMode::numeric},
    {"tel", InputMode::tel},
    {"search", InputMode::search},
    {"email", InputMode::email},
    {"url", InputMode::url},
}};

constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace

InputMode parse_input_mode(std::string_view value) noexcept {
  for (const ModeWord& word : kModeWords) {
    if (equals_ascii_case_insensitive(value, word.text)) return word.mode;
  }
  return InputMode::absent;
}

Layout choose_layout(const Field& field) noexcept {
  if (field.hints.inhibit_on_screen_keyboard) return Layout::none;
  switch (field.input_mode) {
    case InputMode::none:
      return Layout::none;
    case InputMode::decimal:
    case InputMode::numeric:
    case InputMode::tel:
      return Layout::numeric;
    case InputMode::email:
      // On a password field this mode falls through to the purpose, so inputmode="email" still
      // gives the password layout, while a numeric mode has already returned the pad.
      if (field.purpose != Purpose::password) return Layout::email;
      break;
    case InputMode::url:
      if (field.purpose != Purpose::password) return Layout::url;
      break;
    case InputMode::text:
    case InputMode::search:
    case InputMode::absent:
      break;
  }
  switch (field.purpose) {
    case Purpose::digits:
    case Purpose::number:
    case Purpose::phone:
      return Layout::numeric;
    case Purpose::email:
      return Layout::email;
    case Purpose::url:
      return Layout::url;
    case Purpose::password:
      return Layout::password;
    case Purpose::free_form:
      break;
  }
  return Layout::text;
}

// Leaves input_mode alone: the page script's report may have come before this call, and clearing
// it here would lose it.
void FieldFocus::focused(Purpose purpose, Hints hints) noexcept {
  focused_ = true;
  field_.purpose = purpose;
  field_.hints = hints;
}

// Unlike blurred(), this also forgets the field, so an old inputmode cannot shape the next page's
// field.
void FieldFocus::page_gone() noexcept {
  focused_ = false;
  field_ = Field{};
}

}  // namespace nimbra::keyboard
