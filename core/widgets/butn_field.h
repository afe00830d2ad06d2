#pragma once
// Text fields, the shared text-edit engine and keyboard focus among the
// fields of a frame. Every field drawn in a frame registers in the focus
// list; the key router offers each key event to the focus list before
// anything else, and the focused field takes the keys it accepts from its
// queue when it is drawn.
#include <string>

// Accepted-key classes of a field.
enum focus_key_class {
    KEYS_TAB = 0x1, KEYS_RETURN = 0x2, KEYS_DELETE = 0x4, KEYS_ESCAPE = 0x8, KEYS_MOVE = 0x10,
    KEYS_LETTERS = 0x20, KEYS_DIGITS = 0x40, KEYS_PLUS_MINUS = 0x80, KEYS_PRINTABLE = 0x100,
    KEYS_CLIPBOARD = 0x200, KEYS_OTHER = 0x400,
};
enum { FIELD_ACCEPTED_KEYS = 0x3F4, FIELD_KEY_QUEUE = 64 };

// Modifier flags on a queued key.
enum { KEYMOD_SHIFT = 0x1, KEYMOD_CONTROL = 0x4, KEYMOD_UP = 0x10 };

// The class of a key event (character, key code, modifier flags).
int focus_classify_key(int character, int key_code, int modifiers);

// Start of a frame: empties the list (focus is kept until a frame no longer
// draws the focused field).
void focus_begin_frame();
// Dialog switch: empties the list and drops focus.
void focus_reset();
// Offers a key event to the focused field; true when the focus list consumed
// it (Tab routing, or a key the focused field accepts).
bool focus_route_key(int character, int key_code, int modifiers, bool key_down);
// Typed text beyond ASCII (keys a layout reports only as text): each such
// character is offered as a key down with that character (a code point) and
// key code 0. ASCII is skipped, its key events carry it already.
bool focus_route_text(const std::string& utf8);
// Identity of the focused field (int(x) * 8192 + int(y)), 0 for none.
int focus_current();
// Whether focus moved to another field (or to none) since the frame started.
bool focus_changed_this_frame();

// One queued key of a field: character, key code, KEYMOD_* flags, field id.
struct focus_key {
    int character, key_code, modifiers, target;
};
// A field drawn in this frame joins the list (once per frame, in drawing
// order); it takes focus when it wants it. Answers whether it has focus.
bool focus_register(int id, int accepted_keys, bool wants_focus);
// Hands over the keys queued for the field since it last took them, oldest
// first, and empties its queue. At most FIELD_KEY_QUEUE are kept: keys
// routed to a full queue are dropped (still consumed), counted here.
int focus_take_keys(int id, focus_key out[FIELD_KEY_QUEUE]);
int focus_dropped_keys();

// Controls (push, check, radio and navigation buttons, pop-ups) share the
// list with the fields: Tab and Shift+Tab move through all of them in
// drawing order, and a control gets focus only from them. The keys that
// activate a focused control: Space for every control, Return only where
// it says so (push and navigation buttons), so that Return on a focused
// check box still advances the page.
enum { CONTROL_SPACE = 0x1, CONTROL_RETURN = 0x2 };
// The identity of the control of that kind (a small number) at (x, y).
int focus_control_id(int kind, float x, float y);
// A control drawn in this frame joins the list; *focused says whether it has
// focus (it then draws the focus mark). True once when the keyboard
// activated it.
bool focus_control(int id, int activate_keys, bool* focused);
// The focus mark around a control's rectangle (interface units), and its
// line in the widget trace ("focus", with the control's label). A text
// field shows its focus with the caret: only the trace line.
void focus_mark(float left, float bottom, float width, float height, const std::string& label, bool outline = true);

// The text field at (x, y): true in the frame its text changed. The text is
// cut back to max_length bytes when typing or pasting passes it.
bool BTN_field(float x, float y, std::string* text, int max_length, const std::string& label, float width,
               bool take_focus);

// The edit engine on its own (selection in bytes, UTF-8 aware), so the
// editing rules can be driven without a window. Key characters: 1 Home,
// 4 End, 8 Backspace, 28 left, 29 right, 30 up, 31 down, 127 forward delete;
// anything else replaces the selection.
struct text_edit_engine {
    std::string text;
    size_t sel_start = 0, sel_end = 0;
    bool caret_at_end = true;

    size_t caret() const { return caret_at_end ? sel_end : sel_start; }
    void select_all();
    // Orders the selection and moves both ends into the text, onto
    // character starts.
    void clamp_selection();
    // Cuts the text to at most max_bytes, back to a character boundary.
    void limit_length(size_t max_bytes);
    void place_caret(size_t position, bool extend);
    // A key given as UTF-8 bytes (one key character or the typed text).
    void key(const std::string& utf8, bool shift);
    std::string selected() const;
    void replace_selection(const std::string& with);
};
