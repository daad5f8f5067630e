// Which keyboard a field gets: the purpose and hint WebKit reports, and the inputmode value
// the page gave, hostile ones included.
#include "keyboard/field.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbra::keyboard {
namespace {

// Gives each layout a word so that a failed comparison prints "numeric" rather than a bare number.
// ChooseLayout compares these words instead of the enum values, so a new layout needs its own
// distinct word here. The switch has no default, which lets a compiler that warns about unhandled
// enumerators point at the gap.
const char* name(Layout layout) {
  switch (layout) {
    case Layout::none:
      return "none";
    case Layout::text:
      return "text";
    case Layout::email:
      return "email";
    case Layout::url:
      return "url";
    case Layout::password:
      return "password";
    case Layout::numeric:
      return "numeric";
  }
  return "?";
}

TEST(InputMode, TheEightWordsAnyCaseAndNothingElse) {
  struct Case {
    std::string value;
    InputMode expected;
  };
  // The explicit length 5 keeps the NUL inside the value; built from the bare literal, the string
  // would stop at "none" and match. The dotted capital I (U+0130) lowercases to a form of "i"
  // under Unicode rules, so this case holds only while folding is limited to ASCII. Its literal is
  // split because a hex escape takes in every hex digit that follows, and "C" is one. The last
  // value is 1,048,576 letters long.
  const Case cases[] = {
      {"none", InputMode::none},
      {"NONE", InputMode::none},
      {"Numeric", InputMode::numeric},
      {"decimal", InputMode::decimal},
      {"tel", InputMode::tel},
      {"email", InputMode::email},
      {"url", InputMode::url},
      {"text", InputMode::text},
      {"search", InputMode::search},
      // HTML matches the attribute exactly: no trimming, no prefixes, no look-alikes.
      {"", InputMode::absent},
      {" none", InputMode::absent},
      {"none ", InputMode::absent},
      {"no", InputMode::absent},
      {"nonee", InputMode::absent},
      {std::string("none\0", 5), InputMode::absent},
      {"n\xc3\xb8ne", InputMode::absent},
      {"\xef\xbd\x8e\xef\xbd\x8f\xef\xbd\x8e\xef\xbd\x85", InputMode::absent},  // full-width
      {"NUMER\xc4\xb0"
       "C",
       InputMode::absent},
      {"\xff\xfe", InputMode::absent},
      {std::string(1 << 20, 'n'), InputMode::absent},
  };
  for (const Case& c : cases) {
    // Twenty bytes are enough to tell the cases apart and keep the megabyte value out of the log.
    // PrintToString escapes the bytes that are not printable.
    SCOPED_TRACE(testing::PrintToString(c.value.substr(0, 20)));
    EXPECT_EQ(parse_input_mode(c.value), c.expected);
  }
}

// The rows fix an order of precedence. The inhibit hint or inputmode none gives no keyboard, even
// for a password. Next, a numeric, decimal or tel mode gives the pad, so a password with numeric
// gets digits. After that a password stays a password: with mode email it still gets the password
// layout. Modes text and search choose nothing themselves, so an email field with mode text keeps
// the email layout.
TEST(ChooseLayout, ByInputModeThenByPurpose) {
  struct Case {
    const char* field;
    Field given;
    Layout expected;
  };
  // Only this hint is set; the others keep their defaults, so the two inhibit rows depend on it
  // alone.
  const Hints inhibit{.inhibit_on_screen_keyboard = true};
  const Case cases[] = {
      {"text", {}, Layout::text},
      {"textarea / contenteditable", {Purpose::free_form, {}, InputMode::absent}, Layout::text},
      {"search", {Purpose::free_form, {}, InputMode::search}, Layout::text},
      {"type=tel", {Purpose::phone, {}, InputMode::absent}, Layout::numeric},
      {"type=number", {Purpose::number, {}, InputMode::absent}, Layout::numeric},
      {"digits", {Purpose::digits, {}, InputMode::absent}, Layout::numeric},
      {"type=email", {Purpose::email, {}, InputMode::absent}, Layout::email},
      {"type=url", {Purpose::url, {}, InputMode::absent}, Layout::url},
      {"type=password", {Purpose::password, {}, InputMode::absent}, Layout::password},
      {"inputmode=numeric on text", {Purpose::free_form, {}, InputMode::numeric}, Layout::numeric},
      {"inputmode=decimal on text", {Purpose::free_form, {}, InputMode::decimal}, Layout::numeric},
      {"inputmode=tel on text", {Purpose::free_form, {}, InputMode::tel}, Layout::numeric},
      {"inputmode=email on text", {Purpose::free_form, {}, InputMode::email}, Layout::email},
      {"inputmode=url on text", {Purpose::free_form, {}, InputMode::url}, Layout::url},
      {"inputmode=text on email", {Purpose::email, {}, InputMode::text}, Layout::email},
      {"a PIN: password with inputmode=numeric",
       {Purpose::password, {}, InputMode::numeric},
       Layout::numeric},
      // A password never gets the letters with candidates, whatever the page says.
      {"password with inputmode=email",
       {Purpose::password, {}, InputMode::email},
       Layout::password},
      {"password with inputmode=url", {Purpose::password, {}, InputMode::url}, Layout::password},
      {"password with inputmode=text", {Purpose::password, {}, InputMode::text}, Layout::password},
      {"inputmode=none", {Purpose::free_form, {}, InputMode::none}, Layout::none},
      {"inputmode=none on a password", {Purpose::password, {}, InputMode::none}, Layout::none},
      {"inputmode=none on tel", {Purpose::phone, {}, InputMode::none}, Layout::none},
      {"WebKit's inhibit hint", {Purpose::free_form, inhibit, InputMode::absent}, Layout::none},
      {"inhibit hint beats inputmode",
       {Purpose::free_form, inhibit, InputMode::numeric},
       Layout::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // Compares the characters, not the pointers, and shows both words when they differ.
    EXPECT_STREQ(name(choose_layout(c.given)), name(c.expected));
  }
}

}  // namespace
}  // namespace nimbra::keyboard

namespace nimbra::keyboard {
namespace {

// The page's report and the focus arrive separately and in either order, so each is kept until its
// own side changes it. The layout must be worked out from both after every call.
TEST(FieldFocus, TheLastWordOfEitherSideCounts) {
  FieldFocus focus;
  EXPECT_EQ(focus.layout(), Layout::none);
  // The page's report usually comes first ...
  focus.reported(InputMode::numeric);
  EXPECT_EQ(focus.layout(), Layout::none);  // nothing editable has focus yet
  focus.focused(Purpose::free_form, {});
  // The report made before the focus was kept: free_form alone would have given text.
  EXPECT_EQ(focus.layout(), Layout::numeric);
  // ... but may come after: the next field's focus, then its report.
  focus.blurred();
  // Blurring drops the focus but not the report, so numeric still applies to the next field until
  // the page reports something else.
  focus.focused(Purpose::free_form, {});
  EXPECT_EQ(focus.layout(), Layout::numeric);
  // A report that arrives while a field has focus changes the layout at once, without another
  // focus call.
  focus.reported(InputMode::none);
  EXPECT_EQ(focus.layout(), Layout::none);
  // With the mode absent the purpose decides again, and free_form gives text.
  focus.reported(InputMode::absent);
  EXPECT_EQ(focus.layout(), Layout::text);
  focus.blurred();
  EXPECT_EQ(focus.layout(), Layout::none);
  // A page that goes away takes its report along.
  focus.reported(InputMode::none);
  // Without this call the reported none would outlive its page and leave the email field below
  // without a keyboard.
  focus.page_gone();
  focus.focused(Purpose::email, {});
  EXPECT_EQ(focus.layout(), Layout::email);
}

}  // namespace
}  // namespace nimbra::keyboard
