// The on-screen keyboard in the real kiosk window: real taps (X pointer input) on fields of
// the web app's form page and on the keys where the keyboard draws them, the values the page
// reports, and the page's room above the keyboard.
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>
#include <string_view>

#include "e2e_checks.h"
#include "keyboard/key_grid.h"
#include "support/process_tree.h"

namespace nimbra::e2e {
namespace {

using keyboard::Layout;
using keyboard::Page;

// The keyboard as the window draws it on the test's screen (the window fills the screen).
class ScreenKeyboard {
 public:
  explicit ScreenKeyboard(const XSession& screen)
      : screen_(screen), geometry_(keyboard::plan_geometry(screen.width(), screen.height())) {}

  [[nodiscard]] int top() const { return screen_.height() - geometry_.height; }
  // The page's height with the keyboard up.
  [[nodiscard]] std::string shown() const {
    return "window.innerHeight === " + std::to_string(top());
  }
  [[nodiscard]] std::string hidden() const {
    return "window.innerHeight === " + std::to_string(screen_.height());
  }

  // Taps each label on the page of keys given.
  bool type(Layout layout, Page page, bool chinese,
            std::initializer_list<std::string_view> labels) {
    const auto keys = keyboard::place_keys(keyboard::key_rows(layout, page, chinese), geometry_);
    for (const auto label : labels) {
      const keyboard::PlacedKey* found = nullptr;
      for (const auto& placed : keys) {
        if (placed.key->label == label) found = &placed;
      }
      if (found == nullptr) {
        ADD_FAILURE() << "no key " << label;
        return false;
      }
      if (!screen_.click(found->rect.x + found->rect.width / 2,
                         top() + found->rect.y + found->rect.height / 2)) {
        return false;
      }
    }
    return true;
  }
  // Presses (down) or lets go of (up) the key with real X pointer input.
  bool hold(Layout layout, Page page, bool chinese, std::string_view label, bool down) {
    const auto keys = keyboard::place_keys(keyboard::key_rows(layout, page, chinese), geometry_);
    for (const auto& placed : keys) {
      if (placed.key->label != label) continue;
      const std::vector<std::string> argv =
          down ? std::vector<std::string>{"xdotool",
                                          "mousemove",
                                          std::to_string(placed.rect.x + placed.rect.width / 2),
                                          std::to_string(top() + placed.rect.y +
                                                         placed.rect.height / 2),
                                          "mousedown",
                                          "1"}
               : std::vector<std::string>{"xdotool", "mouseup", "1"};
      return testing::run_tool(argv, screen_.environment(), std::chrono::seconds(10)).status == 0;
    }
    return false;
  }
  // The first candidate sits right of the pinyin typed, at least a bar's height wide.
  bool tap_first_candidate(std::size_t letters) {
    const auto bar = keyboard::place_candidates({}, 0, false, letters, geometry_);
    return screen_.click(bar.composition.width + geometry_.bar_height / 2,
                         top() + geometry_.bar_height / 2);
  }
  // The colour in the middle of the candidate bar, right of the pinyin.
  [[nodiscard]] std::string bar_colour() const {
    return screen_.pixel(screen_.width() / 2, top() + geometry_.bar_height / 2);
  }
  // The middle of a key's top edge area, inside the key but clear of its label.
  [[nodiscard]] std::string key_colour(Layout layout, Page page, std::string_view label) const {
    const auto keys = keyboard::place_keys(keyboard::key_rows(layout, page, true), geometry_);
    for (const auto& placed : keys) {
      if (placed.key->label == label) {
        return screen_.pixel(placed.rect.x + placed.rect.width / 2, top() + placed.rect.y + 6);
      }
    }
    return {};
  }

 private:
  const XSession& screen_;
  keyboard::Geometry geometry_;
};

std::string value_is(const std::string& field, const std::string& value) {
  return "window.keyboardState.values." + field + " === " + nlohmann::json(value).dump();
}

class OnScreenKeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_E2E_TOOLS();
    ASSERT_TRUE(screen_.ready()) << screen_.problem();
    ASSERT_TRUE(station_.start_device_service("all-pass")) << station_.problem();
    ASSERT_TRUE(station_.start_web_app()) << station_.problem();
  }

  // The console handed over to the form page, the keyboard down.
  std::unique_ptr<ConsoleRun> start_form(std::vector<std::string> extra_settings = {}) {
    const std::string url = station_.web_app_url() + "keyboard";
    auto env = loopback_env_file(url);
    env.insert(env.end(), extra_settings.begin(), extra_settings.end());
    auto console = std::make_unique<ConsoleRun>(screen_, ConsoleProgram::harness,
                                                ConsoleSettings{env, {}, {}, {}});
    EXPECT_TRUE(console->wait_for(kChecksSettled)) << console->last_problem();
    EXPECT_TRUE(console->tap("enter-system")) << console->last_problem();
    EXPECT_TRUE(console->wait_for("location.href === '" + url +
                                  "' && document.readyState === 'complete' && "
                                  "window.keyboardState !== undefined"))
        << console->last_problem();
    return console;
  }

  XSession screen_;
  StationSimulators station_;
  ScreenKeyboard keys_{screen_};
};

TEST_F(OnScreenKeyboardTest, TapsTypeIntoEachKindOfFieldOfTheWebApp) {
  auto console = start_form();
  ASSERT_TRUE(console->wait_for(keys_.hidden())) << console->last_problem();

  // A name in Latin letters and digits into a text field: 中/英, capitals, the digit page.
  ASSERT_TRUE(console->tap("name"));
  ASSERT_TRUE(console->wait_for(keys_.shown())) << console->last_problem();
  EXPECT_EQ(keys_.key_colour(Layout::text, Page::letters, "q"), "#ffffff");
  ASSERT_TRUE(keys_.type(Layout::text, Page::letters, true, {"中/英"}));
  ASSERT_TRUE(
      keys_.type(Layout::text, Page::letters, false,
                 {"⇧", "z", "h", "a", "n", "g", "space", "⇧", "s", "a", "n", "space", "?123"}));
  ASSERT_TRUE(keys_.type(Layout::text, Page::symbols, false, {"1", "3", "8", "8", "⌫"}));
  EXPECT_TRUE(console->wait_for(value_is("name", "Zhang San 138"))) << console->last_problem();
  screen_.screenshot(artifact("keyboard-latin.png"));

  // 你好 by pinyin in the text area: the candidate bar, the first candidate tapped.
  ASSERT_TRUE(console->tap("notes"));
  ASSERT_TRUE(console->wait_for("document.activeElement.id === 'notes'"));
  ASSERT_TRUE(keys_.type(Layout::text, Page::letters, true, {"n", "i", "h", "a", "o"}));
  EXPECT_TRUE(poll_until([&] {
    return keys_.bar_colour() != keys_.key_colour(Layout::text, Page::letters, "?123") &&
           !keys_.bar_colour().empty();
  }));
  screen_.screenshot(artifact("keyboard-pinyin.png"));
  ASSERT_TRUE(keys_.tap_first_candidate(5));
  EXPECT_TRUE(console->wait_for(value_is("notes", "你好"))) << console->last_problem();

  // Digits into a tel field, on the numeric pad.
  ASSERT_TRUE(console->tap("phone"));
  ASSERT_TRUE(console->wait_for("document.activeElement.id === 'phone'"));
  ASSERT_TRUE(keys_.type(Layout::numeric, Page::numeric, false, {"1", "3", "8", "0", "0"}));
  EXPECT_TRUE(console->wait_for(value_is("phone", "13800"))) << console->last_problem();
  screen_.screenshot(artifact("keyboard-numeric.png"));

  // An email with @ from the email layout's own row.
  ASSERT_TRUE(console->tap("email"));
  ASSERT_TRUE(console->wait_for("document.activeElement.id === 'email'"));
  ASSERT_TRUE(
      keys_.type(Layout::email, Page::letters, false, {"z", "s", "@", "q", "q", ".", "c", "n"}));
  EXPECT_TRUE(console->wait_for(value_is("email", "zs@qq.cn"))) << console->last_problem();

  // A password: letters straight into the field, no candidate bar.
  ASSERT_TRUE(console->tap("password"));
  ASSERT_TRUE(console->wait_for("document.activeElement.id === 'password'"));
  const std::string empty_bar = keys_.bar_colour();
  ASSERT_TRUE(keys_.type(Layout::password, Page::letters, false, {"n", "i", "h", "a", "o"}));
  EXPECT_TRUE(console->wait_for(value_is("password", "nihao"))) << console->last_problem();
  EXPECT_EQ(keys_.bar_colour(), empty_bar);

  // The field at the bottom of the first screen stays in view above the keyboard.
  ASSERT_TRUE(console->tap("height"));
  ASSERT_TRUE(console->wait_for(
      "document.activeElement.id === 'height' && "
      "document.activeElement.getBoundingClientRect().bottom <= window.innerHeight && " +
      keys_.shown()))
      << console->last_problem();
  ASSERT_TRUE(keys_.type(Layout::numeric, Page::numeric, false, {"1", "7", "2", ".", "5"}));
  EXPECT_TRUE(console->wait_for(value_is("height", "172.5"))) << console->last_problem();

  // Backspace held down repeats until it is let go.
  ASSERT_TRUE(console->tap("name"));
  ASSERT_TRUE(console->wait_for("document.activeElement.id === 'name'"));
  ASSERT_TRUE(keys_.hold(Layout::text, Page::letters, true, "⌫", true));
  EXPECT_TRUE(console->wait_for("window.keyboardState.values.name.length <= 6"))
      << console->last_problem();
  ASSERT_TRUE(keys_.hold(Layout::text, Page::letters, true, "⌫", false));
  const auto left = console->evaluate("return window.keyboardState.values.name;");
  ASSERT_TRUE(left && left->is_string());
  EXPECT_TRUE(std::string("Zhang San 138").starts_with(left->get<std::string>())) << *left;

  // Enter submits the form, as the field expects.
  ASSERT_TRUE(console->tap("name"));
  ASSERT_TRUE(console->wait_for("document.activeElement.id === 'name'"));
  ASSERT_TRUE(keys_.type(Layout::text, Page::letters, true, {"↵"}));
  EXPECT_TRUE(console->wait_for("window.keyboardState.submitted === 1")) << console->last_problem();
}

TEST_F(OnScreenKeyboardTest, OpensOnlyForFieldsThatWantIt) {
  auto console = start_form();
  // The keyboard's page script reports in a world of its own: the web app can neither see
  // its handler nor post to it.
  EXPECT_EQ(console->evaluate("return typeof window.webkit?.messageHandlers?.nimbraKeyboardField;"),
            "undefined");
  // inputmode="none" closes the keyboard a text field opened; so does a button.
  for (const char* closer : {"scanner", "save"}) {
    SCOPED_TRACE(closer);
    ASSERT_TRUE(console->tap("name"));
    ASSERT_TRUE(console->wait_for(keys_.shown())) << console->last_problem();
    ASSERT_TRUE(console->tap(closer));
    EXPECT_TRUE(console->wait_for(keys_.hidden())) << console->last_problem();
  }
  // A tap outside any field (the form's margin) and a blur by the page close it too.
  ASSERT_TRUE(console->tap("name"));
  ASSERT_TRUE(console->wait_for(keys_.shown())) << console->last_problem();
  ASSERT_TRUE(screen_.click(10, 10));
  EXPECT_TRUE(console->wait_for(keys_.hidden())) << console->last_problem();
  ASSERT_TRUE(console->tap("age"));
  ASSERT_TRUE(console->wait_for(keys_.shown())) << console->last_problem();
  ASSERT_TRUE(console->evaluate("document.activeElement.blur(); return true;"));
  EXPECT_TRUE(console->wait_for(keys_.hidden())) << console->last_problem();

  // A web process that dies with the keyboard up: the console page comes back without it.
  ASSERT_TRUE(console->tap("name"));
  ASSERT_TRUE(console->wait_for(keys_.shown())) << console->last_problem();
  std::set<pid_t> web_processes;
  ASSERT_TRUE(poll_until([&] {
    return !(web_processes = testing::descendants_named(console->pid(), testing::kWebProcessName))
                .empty();
  }));
  for (const pid_t pid : web_processes) ::kill(pid, SIGKILL);
  EXPECT_TRUE(console->wait_for("location.protocol === 'nimbra:' && " + keys_.hidden()))
      << console->last_problem();
}

// What the web app cannot do to the keyboard: a focus event of its own making neither reopens
// the layout nor drops a composition under way, an inputmode of any length or form gets a
// layout, and nothing typed (a password among it) reaches standard error, the journal's feed.
TEST_F(OnScreenKeyboardTest, ThePageCannotSteerTheKeyboardAndNothingTypedIsLogged) {
  auto console = start_form();
  ASSERT_TRUE(console->tap("password"));
  ASSERT_TRUE(console->wait_for("document.activeElement.id === 'password'"));
  ASSERT_TRUE(
      keys_.type(Layout::password, Page::letters, false, {"q", "u", "i", "x", "o", "t", "e", "z"}));
  EXPECT_TRUE(console->wait_for(value_is("password", "quixotez"))) << console->last_problem();

  ASSERT_TRUE(console->tap("notes"));
  ASSERT_TRUE(console->wait_for("document.activeElement.id === 'notes'"));
  ASSERT_TRUE(keys_.type(Layout::text, Page::letters, true, {"n", "i", "h", "a", "o"}));
  ASSERT_TRUE(poll_until([&] {
    return keys_.bar_colour() != keys_.key_colour(Layout::text, Page::letters, "?123") &&
           !keys_.bar_colour().empty();
  }));
  // Its answer comes after the keyboard's world would have reported, on the same channel.
  ASSERT_TRUE(console->evaluate(
      "const field = document.activeElement;"
      "field.setAttribute('inputmode', 'numeric');"
      "for (const target of [field, document.body, document]) {"
      "  target.dispatchEvent(new FocusEvent('focusin', {bubbles: true, composed: true}));"
      "}"
      "field.removeAttribute('inputmode');"
      "return true;"));
  ASSERT_TRUE(console->evaluate("return true;"));
  ASSERT_TRUE(keys_.tap_first_candidate(5));
  EXPECT_TRUE(console->wait_for(value_is("notes", "你好"))) << console->last_problem();

  // inputmode values no page of ours writes: the field still gets a keyboard (the text layout,
  // as for no inputmode), and "none" in any case still hides it.
  const struct {
    const char* mode;  // a script expression
    bool shown;
  } modes[] = {
      {"'n'.repeat(1 << 20)", true},
      {"'numeric' + ' '.repeat(5000)", true},
      {"'\\ud800\\udfff\\ud800'.repeat(64)", true},
      {"'\\u0000none'", true},
      {"'数字键盘'.repeat(4)", true},
      {"'NONE'", false},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    ASSERT_TRUE(console->tap("save"));
    ASSERT_TRUE(console->wait_for(keys_.hidden())) << console->last_problem();
    ASSERT_TRUE(console->evaluate(std::string("document.getElementById('name').setAttribute("
                                              "'inputmode', ") +
                                  m.mode + "); return true;"));
    ASSERT_TRUE(console->tap("name"));
    ASSERT_TRUE(console->wait_for("document.activeElement.id === 'name'"));
    EXPECT_TRUE(console->wait_for(m.shown ? keys_.shown() : keys_.hidden()))
        << console->last_problem();
  }
  ASSERT_TRUE(console->evaluate(
      "document.getElementById('name').removeAttribute('inputmode'); return true;"));
  ASSERT_TRUE(console->tap("save"));
  ASSERT_TRUE(console->wait_for(keys_.hidden())) << console->last_problem();
  ASSERT_TRUE(console->tap("name"));
  EXPECT_TRUE(console->wait_for(keys_.shown())) << console->last_problem();

  const std::string errors = console->standard_error();
  for (const char* typed : {"quixotez", "nihao", "你好"}) {
    EXPECT_EQ(errors.find(typed), std::string::npos) << typed << " in:\n" << errors;
  }
}

TEST_F(OnScreenKeyboardTest, TheConsolePagesOwnFieldAndTheSettingOff) {
  {
    const std::string url = station_.web_app_url();
    ConsoleRun console(screen_, ConsoleProgram::harness, {loopback_env_file(url), {}, {}, {}});
    ASSERT_TRUE(console.wait_for(kChecksSettled)) << console.last_problem();
    // A field of the console page itself (nimbra://), as its own screens have them.
    ASSERT_TRUE(console.evaluate(
        "const f = document.createElement('input'); f.type = 'password';"
        "f.dataset.testid = 'console-field';"
        "f.style = 'position:fixed;left:40px;top:40px;width:400px;height:60px;z-index:99';"
        "document.body.append(f); return true;"));
    ASSERT_TRUE(console.tap("console-field"));
    ASSERT_TRUE(console.wait_for(keys_.shown())) << console.last_problem();
    ASSERT_TRUE(keys_.type(Layout::password, Page::letters, false, {"w", "i", "f", "i"}));
    EXPECT_TRUE(console.wait_for(
        "document.querySelector('[data-testid=\"console-field\"]').value === 'wifi'"))
        << console.last_problem();
  }
  // Off: no keyboard, and a hardware keyboard types as before.
  auto console = start_form({"NIMBRA_DEVICE_CONSOLE_KEYBOARD=off"});
  ASSERT_TRUE(console->tap("name"));
  ASSERT_TRUE(console->wait_for("document.activeElement.id === 'name'"));
  for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(screen_.key(key));
  EXPECT_TRUE(console->wait_for(value_is("name", "abc"))) << console->last_problem();
  EXPECT_EQ(console->evaluate("return window.innerHeight;"), screen_.height());
}

}  // namespace
}  // namespace nimbra::e2e
