/*
 * Turns WebKit's reports about the focused field into a drawn keyboard, and touches on it back
 * into text and key events. Two sources choose the layout: the input method context, with purpose
 * and hints, and a script in its own world, with the inputmode. Both end in update(), which opens
 * the layout, sizes the widget and slides it in or out. A touch goes from press() through typing_,
 * whose effects apply() hands to the context or the web view. The revealer owns the keyboard
 * object, and the signal callbacks look it up there.
 */
#include "shell/gtk/on_screen_keyboard.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "keyboard/field.h"
#include "keyboard/key_grid.h"
#include "keyboard/key_repeat.h"
#include "keyboard/typing.h"

namespace nimbra::shell::gtk {
namespace {

using keyboard::Effect;
using keyboard::KeyAction;
using keyboard::Layout;

constexpr const char* kKeyboardData = "nimbra-on-screen-keyboard";
// kFieldScript spells this name out in its text, so the two must change together; otherwise the
// script finds no handler and returns without listening.
constexpr const char* kFieldHandler = "nimbraKeyboardField";
// How the keyboard comes and goes; short, so the field is typed into at once.
constexpr guint kSlideMs = 120;
// The longest inputmode value worth sending: the longest word is seven letters.
constexpr int kMaxReportedMode = 16;

// Runs in its own world at every focus change of every frame: reads the focused element's
// inputmode (through open shadow roots) with this world's own DOM functions, which the page
// cannot replace, and posts it. Pages cannot post to this handler: it exists in this world only.
constexpr const char* kFieldScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.nimbraKeyboardField;
  if (!handler) return;
  const focused = () => {
    let element = document.activeElement;
    while (element && element.shadowRoot && element.shadowRoot.activeElement) {
      element = element.shadowRoot.activeElement;
    }
    return element;
  };
  document.addEventListener('focusin', (event) => {
    // A page's own dispatchEvent is not a focus change: it would reopen the layout and drop a
    // composition under way.
    if (!event.isTrusted) return;
    const element = focused();
    const mode = element && element.getAttribute ? element.getAttribute('inputmode') : null;
    handler.postMessage(typeof mode === 'string' ? mode.slice(0, 16) : '');
  }, true);
})();)JS";

// Keeps the caret's field in view once the page has the space above the keyboard.
constexpr const char* kRevealScript = R"JS((() => {
  let element = document.activeElement;
  while (element && element.shadowRoot && element.shadowRoot.activeElement) {
    element = element.shadowRoot.activeElement;
  }
  if (element && element !== document.body && element.scrollIntoView) {
    element.scrollIntoView({block: 'nearest', inline: 'nearest'});
  }
})();)JS";

// Purposes without a case of their own get the free-form one, so a value added to WebKit's enum
// still brings up a keyboard.
keyboard::Purpose purpose_of(WebKitInputPurpose purpose) {
  switch (purpose) {
    case WEBKIT_INPUT_PURPOSE_DIGITS:
      return keyboard::Purpose::digits;
    case WEBKIT_INPUT_PURPOSE_NUMBER:
      return keyboard::Purpose::number;
    case WEBKIT_INPUT_PURPOSE_PHONE:
      return keyboard::Purpose::phone;
    case WEBKIT_INPUT_PURPOSE_URL:
      return keyboard::Purpose::url;
    case WEBKIT_INPUT_PURPOSE_EMAIL:
      return keyboard::Purpose::email;
    case WEBKIT_INPUT_PURPOSE_PASSWORD:
      return keyboard::Purpose::password;
    case WEBKIT_INPUT_PURPOSE_FREE_FORM:
    default:
      return keyboard::Purpose::free_form;
  }
}

class OnScreenKeyboard;

// ---- The input method WebKit talks to ----
struct NimbraInputMethod {
  // Must stay the first member: GObject and owner() treat a pointer to the context and a pointer
  // to this struct as the same address.
  WebKitInputMethodContext parent;
  OnScreenKeyboard* keyboard;  // cleared when the keyboard goes
};
struct NimbraInputMethodClass {
  WebKitInputMethodContextClass parent_class;
};

// The macro also declares nimbra_input_method_init and nimbra_input_method_class_init, which are
// defined below the keyboard class because they lead to its methods.
GType nimbra_input_method_get_type();
G_DEFINE_TYPE(NimbraInputMethod, nimbra_input_method, WEBKIT_TYPE_INPUT_METHOD_CONTEXT)

OnScreenKeyboard* owner(WebKitInputMethodContext* context) {
  // Null before the keyboard's constructor has set it and after its destructor has cleared it, so
  // every caller has to check.
  return reinterpret_cast<NimbraInputMethod*>(context)->keyboard;
}

// Holds the state of one keyboard: what is focused, what is being typed, where the keys are. The
// widgets and the web view are plain pointers without a reference; only context_ is owned. The
// context and the repeat timer point back to this object, so both must be cut loose before it
// goes.
class OnScreenKeyboard {
 public:
  OnScreenKeyboard(GtkWindow* window, WebKitWebView* web_view, GtkWidget* revealer, GtkWidget* area,
                   KeyboardOptions options)
      : window_(window),
        web_view_(web_view),
        revealer_(revealer),
        area_(area),
        typing_(std::move(options.pinyin)) {
    context_ =
        static_cast<NimbraInputMethod*>(g_object_new(nimbra_input_method_get_type(), nullptr));
    // Set before the view receives the context, so that a focus report arriving from then on finds
    // its keyboard.
    context_->keyboard = this;
    webkit_web_view_set_input_method_context(web_view_, WEBKIT_INPUT_METHOD_CONTEXT(context_));
  }
  ~OnScreenKeyboard() {
    // The timer holds a bare pointer to this object and would fire into freed memory if it
    // outlived it.
    stop_repeat();
    // The view keeps a reference of its own, so the context can live on after the unref below;
    // with the pointer cleared its callbacks do nothing.
    context_->keyboard = nullptr;
    g_object_unref(context_);
  }
  // A copy would drop the context's reference a second time and stop a timer that is not its own.
  OnScreenKeyboard(const OnScreenKeyboard&) = delete;
  OnScreenKeyboard& operator=(const OnScreenKeyboard&) = delete;

  // ---- What the field and the page say ----
  void focus_in() {
    // The description goes into focus_ first, because update() reads the layout from there.
    take_field_description();
    update(true);
  }
  // WebKit moves its focus from one editable field to the next without a focus-out and
  // focus-in; the next field's purpose and hints change the context's properties instead.
  void description_changed() {
    // The properties can change while no field has the focus; without this check such a change
    // could bring the keyboard up.
    if (!focused_) return;
    take_field_description();
    // False keeps the page and the composition when the layout stays the same; a different layout
    // is still opened afresh.
    update(false);
  }
  void focus_out() {
    focused_ = false;
    focus_.blurred();
    update(false);
  }
  // The caret moved by other means (a tap in the field): the composition is dropped.
  void reset() {
    if (typing_.composition().empty()) return;
    typing_.close();
    gtk_widget_queue_draw(area_);
  }
  // The page script reports at every focus change, the move from one field to the next
  // included: a new field starts on its layout's first page.
  void reported(std::string_view mode) {
    focus_.reported(keyboard::parse_input_mode(mode));
    update(true);
  }
  void page_gone() {
    focused_ = false;
    focus_.page_gone();
    update(false);
  }

  // ---- The widget ----
  gboolean draw(cairo_t* cr);
  gboolean press(double x, double y);
  gboolean release();
  void window_resized() {
    // A hidden keyboard needs no size yet: update() plans it again before sliding it in.
    if (focus_.layout() != Layout::none) size_to_window();
  }
  void web_view_resized() {
    const int height = gtk_widget_get_allocated_height(GTK_WIDGET(web_view_));
    // Only a shrinking view can push the field out of sight. Going from 1000 to 960 pixels runs
    // the script, going back to 1000 only records the height. The first allocation never runs it,
    // as the recorded height starts at 0. While the keyboard slides in, each step that shrinks the
    // view counts.
    if (focus_.layout() != Layout::none && height < last_view_height_) {
      webkit_web_view_evaluate_javascript(web_view_, kRevealScript, -1, kKeyboardWorld, nullptr,
                                          nullptr, nullptr, nullptr);
    }
    last_view_height_ = height;
  }

 private:
  void take_field_description() {
    auto* context = WEBKIT_INPUT_METHOD_CONTEXT(context_);
    const WebKitInputHints hints = webkit_input_method_context_get_input_hints(context);
    focused_ = true;
    focus_.focused(purpose_of(webkit_input_method_context_get_input_purpose(context)),
                   {.inhibit_on_screen_keyboard = (hints & WEBKIT_INPUT_HINT_INHIBIT_OSK) != 0});
  }

  // A new field (or a new word about it) opens the layout afresh; none hides the keyboard.
  void update(bool new_field) {
    const Layout layout = focus_.layout();
    // The repeat and the pressed key belong to the page shown so far. Both are dropped before
    // open() or close() can change the keys, so that a held backspace does not go on into the next
    // field.
    stop_repeat();
    pressed_ = nullptr;
    if (layout == Layout::none) {
      typing_.close();
      gtk_revealer_set_reveal_child(GTK_REVEALER(revealer_), FALSE);
      return;
    }
    // Without a new field, an unchanged layout is left alone: a repeated notification must not
    // throw away a half-typed composition.
    if (new_field || layout != typing_.layout()) typing_.open(layout);
    // Sized before it is revealed, so the slide heads for the right height from the start.
    size_to_window();
    gtk_revealer_set_reveal_child(GTK_REVEALER(revealer_), TRUE);
    gtk_widget_queue_draw(area_);
  }

  void size_to_window() {
    const int width = gtk_widget_get_allocated_width(GTK_WIDGET(window_));
    const int height = gtk_widget_get_allocated_height(GTK_WIDGET(window_));
    // Planned from the window and not from the drawing area, whose height is the result of this
    // plan.
    const keyboard::Geometry geometry = keyboard::plan_geometry(width, height);
    // This also runs from size-allocate and from draw(). Asking for a size only when the plan
    // changed keeps those from queueing one resize after another.
    if (geometry.height != geometry_.height || geometry.width != geometry_.width) {
      geometry_ = geometry;
      // The -1 leaves the width to the box; only the height is requested.
      gtk_widget_set_size_request(area_, -1, geometry_.height);
    }
  }

  // Carries out the effects in the order given, since a single press may yield several and the
  // field must see them in sequence.
  void apply(const std::vector<Effect>& effects) {
    for (const Effect& effect : effects) {
      switch (effect.kind) {
        case Effect::Kind::commit:
          // WebKit listens for this signal on its context and inserts the text into the focused
          // field.
          g_signal_emit_by_name(context_, "committed", effect.text.c_str());
          break;
        case Effect::Kind::backspace:
          send_key(GDK_KEY_BackSpace);
          break;
        case Effect::Kind::enter:
          send_key(GDK_KEY_Return);
          break;
      }
    }
    gtk_widget_queue_draw(area_);
  }

  // The field's own key, as a hardware keyboard would send it: the page sees the key events
  // and does what it does for them (a form submits on Enter, a text area gets a new line).
  void send_key(guint keyval) {
    GtkWidget* view = GTK_WIDGET(web_view_);
    GdkWindow* window = gtk_widget_get_window(view);
    // A view that is not realized has no window, and a key event cannot be built without one.
    if (window == nullptr) return;
    GdkDisplay* display = gdk_window_get_display(window);
    GdkDevice* device = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    guint16 keycode = 0;
    guint8 group = 0;
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    // The first key that yields this symbol supplies the hardware code and group. If the keymap
    // has none, both stay 0 and the event carries the symbol alone.
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys,
                                          &count) &&
        count > 0) {
      keycode = static_cast<guint16>(keys[0].keycode);
      group = static_cast<guint8>(keys[0].group);
    }
    g_free(keys);
    // Press and release go out as a pair at once, so the page never sees a key stay down, not even
    // while backspace is held and repeats.
    for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      // gdk_event_free() drops a reference to the window, so the event needs one of its own.
      event->key.window = GDK_WINDOW(g_object_ref(window));
      event->key.send_event = FALSE;
      // Inside the repeat timer there is no current event, and GTK then returns GDK_CURRENT_TIME.
      event->key.time = gtk_get_current_event_time();
      event->key.state = 0;
      event->key.keyval = keyval;
      event->key.hardware_keycode = keycode;
      event->key.group = group;
      if (device != nullptr) gdk_event_set_device(event, device);
      // Delivered straight to the view, so it does not depend on which widget of the window has
      // GTK's focus.
      gtk_widget_event(view, event);
      gdk_event_free(event);
    }
  }

  void start_repeat() {
    // One source at a time: overwriting the id of a running timer would leave nothing to stop it
    // with.
    stop_repeat();
    repeat_source_ =
        g_timeout_add(static_cast<guint>(keyboard::kRepeatDelay.count()), on_repeat_delay, this);
  }
  void stop_repeat() {
    if (repeat_source_ != 0) g_source_remove(repeat_source_);
    // Zero means no timer; removing the same id twice would make GLib complain, or hit another
    // source.
    repeat_source_ = 0;
  }
  static gboolean on_repeat_delay(gpointer data) {
    auto* self = static_cast<OnScreenKeyboard*>(data);
    // The interval timer's id replaces that of the delay before the first repeat is applied, so
    // any stop_repeat() from here on removes the timer that keeps running. The delay itself ends
    // by its return value.
    self->repeat_source_ =
        g_timeout_add(static_cast<guint>(keyboard::kRepeatInterval.count()), on_repeat, self);
    // The first repeat comes right as the delay ends, not one interval later.
    on_repeat(data);
    return G_SOURCE_REMOVE;
  }
  static gboolean on_repeat(gpointer data) {
    auto* self = static_cast<OnScreenKeyboard*>(data);
    // The id is cleared because returning G_SOURCE_REMOVE destroys the source.
    if (self->pressed_ == nullptr || self->pressed_->action != KeyAction::backspace) {
      self->repeat_source_ = 0;
      return G_SOURCE_REMOVE;
    }
    // Each repeat is a full press, so typing_ decides anew every time what the backspace acts on.
    self->apply(self->typing_.press(*self->pressed_));
    return G_SOURCE_CONTINUE;
  }

  // The views refer to the candidates' own text and are meant to be used up before typing_
  // changes.
  std::vector<std::string_view> candidate_texts() const {
    std::vector<std::string_view> texts;
    for (const auto& candidate : typing_.candidates()) texts.push_back(candidate.text);
    return texts;
  }
  // Shared by draw() and press(), so a tap is judged by the same placement rule the bar is painted
  // with.
  keyboard::CandidateBar candidate_bar() const {
    const auto texts = candidate_texts();
    return keyboard::place_candidates(texts, typing_.first_shown(),
                                      typing_.has_previous_candidates(),
                                      typing_.composition().size(), geometry_);
  }

  void draw_text(cairo_t* cr, const keyboard::Rect& rect, std::string_view text, int size, double r,
                 double g, double b) const;

  GtkWindow* window_;
  WebKitWebView* web_view_;
  GtkWidget* revealer_;
  GtkWidget* area_;
  NimbraInputMethod* context_ = nullptr;
  keyboard::FieldFocus focus_;
  bool focused_ = false;  // an editable field has WebKit's input focus
  keyboard::Typing typing_;
  keyboard::Geometry geometry_{};
  std::vector<keyboard::PlacedKey> placed_;  // as last drawn
  // Borrowed from placed_ and compared by address in draw(); null whenever no key is held or the
  // page may have changed.
  const keyboard::Key* pressed_ = nullptr;
  guint repeat_source_ = 0;
  int last_view_height_ = 0;
};

void OnScreenKeyboard::draw_text(cairo_t* cr, const keyboard::Rect& rect, std::string_view text,
                                 int size, double r, double g, double b) const {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("Sans");
  // An absolute size is independent of the screen's font resolution. Pango counts in units of
  // 1/1024, so a size of 20 becomes 20480.
  pango_font_description_set_absolute_size(font, static_cast<double>(size) * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  // Leaves 2 pixels free on either side: a cell 60 wide gives 56 for the text. The floor of 1
  // keeps the value positive in a very narrow cell, since a negative width means no limit to
  // Pango.
  pango_layout_set_width(layout, std::max(rect.width - 4, 1) * PANGO_SCALE);
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
  int text_width = 0;
  int text_height = 0;
  pango_layout_get_pixel_size(layout, &text_width, &text_height);
  cairo_set_source_rgb(cr, r, g, b);
  // Pango centres the line across the width set above; only the height is centred here. A text 20
  // high in a cell 50 high starts 15 below its top.
  cairo_move_to(cr, rect.x + 2, rect.y + (rect.height - text_height) / 2.0);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

void rounded_rect(cairo_t* cr, const keyboard::Rect& r, double radius) {
  const double x = r.x;
  const double y = r.y;
  const double w = r.width;
  const double h = r.height;
  // Corners may not overlap: for a key 10 wide and 40 high, a radius of 8 is cut to 5.
  radius = std::min({radius, w / 2, h / 2});
  // Starts without a current point; otherwise cairo would draw a line to the first arc from
  // wherever earlier drawing ended.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - radius, y + radius, radius, -G_PI / 2, 0);
  cairo_arc(cr, x + w - radius, y + h - radius, radius, 0, G_PI / 2);
  cairo_arc(cr, x + radius, y + h - radius, radius, G_PI / 2, G_PI);
  cairo_arc(cr, x + radius, y + radius, radius, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
}

gboolean OnScreenKeyboard::draw(cairo_t* cr) {
  size_to_window();
  cairo_set_source_rgb(cr, 0.82, 0.84, 0.87);
  cairo_paint(cr);
  placed_ = keyboard::place_keys(typing_.rows(), geometry_);

  // The candidate bar: the pinyin typed and its candidates.
  if (typing_.shows_candidate_bar() && !typing_.composition().empty()) {
    const keyboard::CandidateBar bar = candidate_bar();
    draw_text(cr, bar.composition, typing_.composition(), geometry_.font_size * 3 / 4, 0.35, 0.38,
              0.42);
    for (const keyboard::CandidateCell& cell : bar.cells) {
      // The index counts through the whole candidate list, so the blue marks the first candidate
      // of all and not the first cell of a later page.
      draw_text(cr, cell.rect, typing_.candidates()[cell.index].text, geometry_.font_size,
                cell.index == 0 ? 0.05 : 0.1, cell.index == 0 ? 0.35 : 0.1,
                cell.index == 0 ? 0.75 : 0.1);
    }
    if (bar.previous_page)
      draw_text(cr, *bar.previous_page, "‹", geometry_.font_size, 0.2, 0.2, 0.2);
    if (bar.next_page) draw_text(cr, *bar.next_page, "›", geometry_.font_size, 0.2, 0.2, 0.2);
  }

  // A tenth of the row height, at least 3: rows of 60 get 6, rows of 20 get 3.
  const double radius = std::max(geometry_.row_height / 10.0, 3.0);
  for (const keyboard::PlacedKey& placed : placed_) {
    const keyboard::Key& key = *placed.key;
    const bool is_pressed = pressed_ == &key;
    const bool is_on = (key.action == KeyAction::shift && typing_.shifted());
    const bool is_character = key.action == KeyAction::character || key.action == KeyAction::space;
    // The order decides where states overlap: a shift key that is both held and on shows as
    // pressed.
    if (is_pressed) {
      cairo_set_source_rgb(cr, 0.23, 0.51, 0.96);
    } else if (is_on) {
      cairo_set_source_rgb(cr, 0.75, 0.85, 1.0);
    } else if (is_character) {
      cairo_set_source_rgb(cr, 1, 1, 1);
    } else {
      cairo_set_source_rgb(cr, 0.69, 0.72, 0.76);
    }
    rounded_rect(cr, placed.rect, radius);
    cairo_fill(cr);
    std::string label(key.label);
    if (key.action == KeyAction::language) label = typing_.chinese() ? "中" : "英";
    // Changes the drawn label only, and only a single ASCII letter: "q" shows as "Q", while longer
    // labels and other scripts stay as they are.
    if (typing_.shifted() && key.action == KeyAction::character && label.size() == 1 &&
        label[0] >= 'a' && label[0] <= 'z') {
      label[0] = static_cast<char>(label[0] - 'a' + 'A');
    }
    const double shade = is_pressed ? 1.0 : 0.1;
    // Labels longer than 3 bytes are drawn at three quarters of the size, 18 instead of 24. One
    // Chinese character takes 3 bytes in UTF-8 and keeps the full size. The language key is exempt
    // because its drawn label is not key.label.
    draw_text(cr, placed.rect, label,
              key.label.size() > 3 && key.action != KeyAction::language
                  ? geometry_.font_size * 3 / 4
                  : geometry_.font_size,
              shade, shade, shade);
  }
  return TRUE;
}

gboolean OnScreenKeyboard::press(double x, double y) {
  // The bar height and the key positions below depend on the geometry, so it is brought up to date
  // before the point is compared with them.
  size_to_window();
  const int px = static_cast<int>(x);
  const int py = static_cast<int>(y);
  if (py < geometry_.bar_height) {
    if (!typing_.shows_candidate_bar() || typing_.composition().empty()) return TRUE;
    const keyboard::CandidateBar bar = candidate_bar();
    for (const keyboard::CandidateCell& cell : bar.cells) {
      if (cell.rect.contains(px, py)) {
        // Returns at once, because choosing changes the candidates and the cells in `bar` no
        // longer match them.
        apply(typing_.choose(cell.index));
        return TRUE;
      }
    }
    // Moves on by the number of cells that fitted, which varies with the candidates' widths: after
    // a page of 6, the next starts 6 further on.
    if (bar.next_page && bar.next_page->contains(px, py)) typing_.next_candidates(bar.cells.size());
    if (bar.previous_page && bar.previous_page->contains(px, py)) typing_.previous_candidates();
    gtk_widget_queue_draw(area_);
    return TRUE;
  }
  // The keys of the page as it is now, not as last drawn: a tap that follows a page change
  // before the redraw lands on the new page.
  placed_ = keyboard::place_keys(typing_.rows(), geometry_);
  const keyboard::PlacedKey* hit = keyboard::key_at(placed_, px, py);
  // A tap that hits no key is still consumed.
  if (hit == nullptr) return TRUE;
  pressed_ = hit->key;
  // Acted on at the press, so the character shows while the finger is still down.
  const keyboard::Key key = *hit->key;
  // Works on a copy of the key, as the press can switch the page and with it the keys `hit` refers
  // to.
  apply(typing_.press(key));
  // A page change replaces the keys: nothing of the old page stays pressed.
  if (key.action != KeyAction::character && key.action != KeyAction::backspace &&
      key.action != KeyAction::space && key.action != KeyAction::enter) {
    pressed_ = nullptr;
  }
  // Started after the first press has been applied, so a short tap deletes once and only a held
  // key goes on.
  if (key.action == KeyAction::backspace) start_repeat();
  gtk_widget_queue_draw(area_);
  return TRUE;
}

gboolean OnScreenKeyboard::release() {
  // Stopped whatever pressed_ says, since the key may have been dropped by update() in the
  // meantime.
  stop_repeat();
  if (pressed_ != nullptr) {
    pressed_ = nullptr;
    gtk_widget_queue_draw(area_);
  }
  return TRUE;
}

// ---- Input method virtual functions ----
void im_focus_in(WebKitInputMethodContext* context) {
  if (auto* keyboard = owner(context)) keyboard->focus_in();
}
void im_focus_out(WebKitInputMethodContext* context) {
  if (auto* keyboard = owner(context)) keyboard->focus_out();
}
void im_reset(WebKitInputMethodContext* context) {
  if (auto* keyboard = owner(context)) keyboard->reset();
}
// Keys of a hardware keyboard go to the page as they are.
gboolean im_filter_key_event(WebKitInputMethodContext*, GdkEventKey*) {
  // The Backspace and Return events made by send_key() arrive at the same view, so claiming keys
  // here could keep them from the page too.
  return FALSE;
}
// The composition shows in the keyboard's own bar, never inside the field.
void im_get_preedit(WebKitInputMethodContext*, gchar** text, GList** underlines, guint* cursor) {
  // The caller frees the text, so even an empty one has to be allocated.
  if (text != nullptr) *text = g_strdup("");
  if (underlines != nullptr) *underlines = nullptr;
  if (cursor != nullptr) *cursor = 0;
}
void im_set_enable_preedit(WebKitInputMethodContext*, gboolean) {}
void im_notify_cursor_area(WebKitInputMethodContext*, int, int, int, int) {}
void im_notify_surrounding(WebKitInputMethodContext*, const gchar*, guint, guint, guint) {}

// Serves both properties and reads both anew each time. When purpose and hints change one after
// the other, the last notification settles the layout.
void on_description_notify(GObject* context, GParamSpec*, gpointer) {
  if (auto* keyboard = owner(WEBKIT_INPUT_METHOD_CONTEXT(context))) keyboard->description_changed();
}

void nimbra_input_method_init(NimbraInputMethod* self) {
  // Runs inside g_object_new(), before the constructor can store its pointer; a notification in
  // between finds null and is ignored.
  self->keyboard = nullptr;
  g_signal_connect(self, "notify::input-purpose", G_CALLBACK(on_description_notify), nullptr);
  g_signal_connect(self, "notify::input-hints", G_CALLBACK(on_description_notify), nullptr);
}

void nimbra_input_method_class_init(NimbraInputMethodClass* klass) {
  auto* im = WEBKIT_INPUT_METHOD_CONTEXT_CLASS(klass);
  im->notify_focus_in = im_focus_in;
  im->notify_focus_out = im_focus_out;
  im->reset = im_reset;
  im->filter_key_event = im_filter_key_event;
  im->get_preedit = im_get_preedit;
  im->set_enable_preedit = im_set_enable_preedit;
  im->notify_cursor_area = im_notify_cursor_area;
  im->notify_surrounding = im_notify_surrounding;
}

// ---- Signals, wired in one place ----
OnScreenKeyboard* keyboard_of(gpointer revealer) {
  return static_cast<OnScreenKeyboard*>(g_object_get_data(G_OBJECT(revealer), kKeyboardData));
}

gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer revealer) {
  if (auto* keyboard = keyboard_of(revealer)) return keyboard->draw(cr);
  return FALSE;
}
gboolean on_button_press_event(GtkWidget*, GdkEventButton* event, gpointer revealer) {
  // On a quick double tap GDK sends two plain presses and an extra double-press event. Dropping
  // the extra one makes two characters out of two taps, not three.
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return TRUE;
  if (auto* keyboard = keyboard_of(revealer)) return keyboard->press(event->x, event->y);
  return FALSE;
}
gboolean on_button_release_event(GtkWidget*, GdkEventButton*, gpointer revealer) {
  if (auto* keyboard = keyboard_of(revealer)) return keyboard->release();
  return FALSE;
}
void on_window_size_allocate(GtkWidget*, GdkRectangle*, gpointer revealer) {
  if (auto* keyboard = keyboard_of(revealer)) keyboard->window_resized();
}
void on_web_view_size_allocate(GtkWidget*, GdkRectangle*, gpointer revealer) {
  if (auto* keyboard = keyboard_of(revealer)) keyboard->web_view_resized();
}
// A page that goes (a new load, its web process gone) takes its focused field along: no
// keyboard stays up over the page that comes next.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer revealer) {
  // Later stages of the same load are ignored: by then the new page may have focused a field of
  // its own, whose keyboard must stay.
  if (event != WEBKIT_LOAD_STARTED) return;
  if (auto* keyboard = keyboard_of(revealer)) keyboard->page_gone();
}
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                               gpointer revealer) {
  if (auto* keyboard = keyboard_of(revealer)) keyboard->page_gone();
}
void on_field_reported(WebKitUserContentManager*, WebKitJavascriptResult* result,
                       gpointer revealer) {
  auto* keyboard = keyboard_of(revealer);
  if (keyboard == nullptr || result == nullptr) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Anything but a short string (what our script sends) counts as no inputmode.
  std::string mode;
  if (value != nullptr && jsc_value_is_string(value)) {
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // Counted in bytes while the script cuts at 16 characters, so a long value outside ASCII can
    // exceed the limit and then counts as empty.
    if (data != nullptr && size <= static_cast<gsize>(kMaxReportedMode)) mode.assign(data, size);
    g_bytes_unref(bytes);
  }
  // Reported even when empty, because the focus change itself makes the layout start over.
  keyboard->reported(mode);
}

void delete_keyboard(gpointer data) {
  delete static_cast<OnScreenKeyboard*>(data);
}

}  // namespace

// Builds the widgets, hands the keyboard to the revealer, connects the signals, installs the page
// script and only then puts the box into the window.
void add_web_view_with_keyboard(GtkWindow* window, WebKitWebView* web_view,
                                KeyboardOptions options) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(web_view), TRUE, TRUE, 0);

  GtkWidget* revealer = gtk_revealer_new();
  gtk_revealer_set_transition_type(GTK_REVEALER(revealer), GTK_REVEALER_TRANSITION_TYPE_SLIDE_UP);
  gtk_revealer_set_transition_duration(GTK_REVEALER(revealer), kSlideMs);
  gtk_revealer_set_reveal_child(GTK_REVEALER(revealer), FALSE);
  GtkWidget* area = gtk_drawing_area_new();
  // Taps on the keyboard must leave the keyboard focus with the page's field.
  gtk_widget_set_can_focus(area, FALSE);
  gtk_widget_set_can_focus(revealer, FALSE);
  // A drawing area does not ask for button events by itself; without this mask press() and
  // release() would never be reached.
  gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  gtk_container_add(GTK_CONTAINER(revealer), area);
  gtk_box_pack_end(GTK_BOX(box), revealer, FALSE, FALSE, 0);
  gtk_widget_set_name(revealer, "nimbra-keyboard");

  auto* keyboard = new OnScreenKeyboard(window, web_view, revealer, area, std::move(options));
  // From here the revealer owns the keyboard and deletes it when it is finalized or the data is
  // replaced.
  g_object_set_data_full(G_OBJECT(revealer), kKeyboardData, keyboard, delete_keyboard);

  // Each handler goes with the revealer, before the keyboard it reaches is deleted.
  const auto connect = [revealer](gpointer instance, const char* signal, GCallback callback) {
    g_signal_connect_object(instance, signal, callback, revealer, GConnectFlags{});
  };
  connect(area, "draw", G_CALLBACK(on_draw));
  connect(area, "button-press-event", G_CALLBACK(on_button_press_event));
  connect(area, "button-release-event", G_CALLBACK(on_button_release_event));
  connect(window, "size-allocate", G_CALLBACK(on_window_size_allocate));
  connect(web_view, "size-allocate", G_CALLBACK(on_web_view_size_allocate));
  connect(web_view, "load-changed", G_CALLBACK(on_load_changed));
  connect(web_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated));

  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(web_view);
  // The script is added only if the handler could be registered, and after it. Without it the
  // keyboard still works from the purpose and hints the context reports.
  if (webkit_user_content_manager_register_script_message_handler_in_world(manager, kFieldHandler,
                                                                           kKeyboardWorld)) {
    // The detail after the colons limits the callback to this handler's messages; others
    // registered on the same manager do not reach it.
    connect(manager, (std::string("script-message-received::") + kFieldHandler).c_str(),
            G_CALLBACK(on_field_reported));
    WebKitUserScript* script = webkit_user_script_new_for_world(
        kFieldScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kKeyboardWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    // The manager holds its own reference to the script.
    webkit_user_script_unref(script);
  }

  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show(area);
  // Showing the revealer does not unfold it: its child stays hidden until update() asks for it.
  gtk_widget_show(revealer);
  gtk_widget_show(box);
}

}  // namespace nimbra::shell::gtk
