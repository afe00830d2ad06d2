// Text fields: the edit engine, keyboard focus among the fields of a frame.
//
// Index
//   1. text_edit_engine (selection in bytes, UTF-8 stepping, edit keys)
//   2. Key classes
//   3. Focus list and key routing
//   4. BTN_field (focus, keys, clipboard, scrolling, drawing)
#include "widgets/butn_field.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "OGL/OGL_context.h"
#include "OGL/OGL_font.h"
#include "OGL/OGL_keys.h"
#include "OGL/OGL_window.h"
#include "widgets/butn.h"

// ---- 1. text_edit_engine ----

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

size_t step_back(const std::string& s, size_t pos)
{
    if (pos == 0) return 0;
    --pos;
    while (pos > 0 && is_continuation(static_cast<unsigned char>(s[pos]))) --pos;
    return pos;
}

size_t step_forward(const std::string& s, size_t pos)
{
    if (pos >= s.size()) return s.size();
    ++pos;
    while (pos < s.size() && is_continuation(static_cast<unsigned char>(s[pos]))) ++pos;
    return pos;
}

// The start of the character that holds byte pos (pos itself on a boundary).
size_t char_boundary(const std::string& s, size_t pos)
{
    pos = std::min(pos, s.size());
    while (pos > 0 && pos < s.size() && is_continuation(static_cast<unsigned char>(s[pos]))) --pos;
    return pos;
}

size_t line_start(const std::string& s, size_t pos)
{
    const size_t nl = pos == 0 ? std::string::npos : s.rfind('\n', pos - 1);
    return nl == std::string::npos ? 0 : nl + 1;
}

size_t line_end(const std::string& s, size_t pos)
{
    const size_t nl = s.find('\n', pos);
    return nl == std::string::npos ? s.size() : nl;
}

size_t chars_between(const std::string& s, size_t from, size_t to)
{
    size_t n = 0;
    for (size_t i = from; i < to; i = step_forward(s, i)) ++n;
    return n;
}

// Up to column characters into the line that starts at start.
size_t column_in_line(const std::string& s, size_t start, size_t column)
{
    const size_t end = line_end(s, start);
    size_t pos = start;
    for (size_t i = 0; i < column && pos < end; ++i) pos = step_forward(s, pos);
    return pos;
}

enum { EDIT_HOME = 1, EDIT_END = 4, EDIT_BACKSPACE = 8, EDIT_LEFT = 28, EDIT_RIGHT = 29, EDIT_UP = 30,
       EDIT_DOWN = 31, EDIT_DELETE = 127 };

}  // namespace

void text_edit_engine::select_all()
{
    sel_start = 0;
    sel_end = text.size();
    caret_at_end = true;
}

void text_edit_engine::clamp_selection()
{
    sel_start = char_boundary(text, sel_start);
    sel_end = char_boundary(text, sel_end);
    if (sel_start > sel_end) std::swap(sel_start, sel_end);
}

void text_edit_engine::place_caret(size_t position, bool extend)
{
    clamp_selection();
    position = char_boundary(text, position);
    if (!extend) {
        sel_start = sel_end = position;
        caret_at_end = true;
        return;
    }
    const size_t anchor = caret_at_end ? sel_start : sel_end;
    sel_start = std::min(anchor, position);
    sel_end = std::max(anchor, position);
    caret_at_end = position >= anchor;
}

std::string text_edit_engine::selected() const
{
    if (sel_start >= sel_end || sel_end > text.size()) return std::string();
    return text.substr(sel_start, sel_end - sel_start);
}

void text_edit_engine::replace_selection(const std::string& with)
{
    clamp_selection();
    text.replace(sel_start, sel_end - sel_start, with);
    sel_start = sel_end = sel_start + with.size();
    caret_at_end = true;
}

void text_edit_engine::limit_length(size_t max_bytes)
{
    if (text.size() <= max_bytes) return;
    // Never leave half a character behind.
    text.resize(char_boundary(text, max_bytes));
    clamp_selection();
}

void text_edit_engine::key(const std::string& utf8, bool shift)
{
    if (utf8.empty()) return;
    clamp_selection();
    const unsigned char c = static_cast<unsigned char>(utf8[0]);
    const bool single = utf8.size() == 1;
    const size_t caret_pos = caret();
    const bool has_selection = sel_start < sel_end;

    if (single && (c == EDIT_BACKSPACE || c == EDIT_DELETE)) {
        if (!has_selection) {
            if (c == EDIT_BACKSPACE) {
                sel_start = step_back(text, caret_pos);
                sel_end = caret_pos;
            } else {
                sel_start = caret_pos;
                sel_end = step_forward(text, caret_pos);
            }
        }
        replace_selection(std::string());
        return;
    }
    if (single && (c == EDIT_LEFT || c == EDIT_RIGHT) && has_selection && !shift) {
        place_caret(c == EDIT_LEFT ? sel_start : sel_end, false);
        return;
    }
    size_t to;
    switch (single ? c : 0) {
    case EDIT_HOME: to = line_start(text, caret_pos); break;
    case EDIT_END: to = line_end(text, caret_pos); break;
    case EDIT_LEFT: to = step_back(text, caret_pos); break;
    case EDIT_RIGHT: to = step_forward(text, caret_pos); break;
    case EDIT_UP:
    case EDIT_DOWN: {
        // Same column on the line above or below; past the first or last
        // line, the start or the end of the text.
        const size_t start = line_start(text, caret_pos);
        const size_t column = chars_between(text, start, caret_pos);
        if (c == EDIT_UP)
            to = start == 0 ? 0 : column_in_line(text, line_start(text, start - 1), column);
        else {
            const size_t end = line_end(text, caret_pos);
            to = end == text.size() ? end : column_in_line(text, end + 1, column);
        }
        break;
    }
    default:
        // Other control characters have no meaning in a field.
        if (single && (c < 0x20 || c == 0x7F)) return;
        replace_selection(utf8);
        return;
    }
    place_caret(to, shift);
}

// ---- 2. Key classes ----

int focus_classify_key(int character, int key_code, int modifiers)
{
    if (key_code == KEY_CODE_BACKSPACE || key_code == KEY_CODE_DELETE) return KEYS_DELETE;
    if (key_code == KEY_CODE_TAB) return KEYS_TAB;
    // 187 and 188 are the keys that carry '=' and ',' on the keypads that send them as Enter.
    if (key_code == KEY_CODE_RETURN || key_code == 187 || key_code == 188) return KEYS_RETURN;
    if (key_code == KEY_CODE_ESCAPE) return KEYS_ESCAPE;
    if (key_code >= KEY_CODE_PAGE_UP && key_code <= KEY_CODE_DOWN) return KEYS_MOVE;
    if (character == '+' || character == '-') return KEYS_PLUS_MINUS;
    if (character >= '0' && character <= '9') return KEYS_DIGITS;
    if ((character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z')) return KEYS_LETTERS;
    const bool non_printable = character < 128 && (character < 0x20 || character == 0x7F);
    if (non_printable && (modifiers & KEYMOD_CONTROL) && (key_code == 'C' || key_code == 'V' || key_code == 'X'))
        return KEYS_CLIPBOARD;
    if (non_printable) return KEYS_OTHER;
    return KEYS_PRINTABLE;
}

// ---- 3. Focus list and key routing ----

namespace {

struct field_queue {
    int id = 0;
    int count = 0;
    focus_key keys[FIELD_KEY_QUEUE];
};

struct focus_entry {
    int id;
    int accepted;
    field_queue* queue;    // null for a control
    int activate_keys = 0;  // a control's CONTROL_* keys
};

struct focus_state {
    std::vector<focus_entry> list;     // fields drawn in this frame, in drawing order
    std::vector<field_queue*> queues;  // one per field drawn lately, kept across the frame start
    int focused = 0;
    bool changed = false;
    int dropped_keys = 0;
    // A control the keyboard activated: taken by its next drawing, or
    // dropped after one frame that did not draw it.
    int activated = 0;
    int activated_frames = 0;
};

focus_state& focus()
{
    static focus_state* state = new focus_state();  // main thread only; lives for the run
    return *state;
}

field_queue* queue_of(int id, bool create)
{
    focus_state& f = focus();
    for (field_queue* q : f.queues)
        if (q->id == id) return q;
    if (!create) return nullptr;
    field_queue* q = new field_queue();
    q->id = id;
    f.queues.push_back(q);
    return q;
}

const focus_entry* entry_of(int id)
{
    for (const focus_entry& e : focus().list)
        if (e.id == id) return &e;
    return nullptr;
}

void set_focus(int id)
{
    focus_state& f = focus();
    if (f.focused != id) f.changed = true;
    f.focused = id;
}

}  // namespace

void focus_begin_frame()
{
    focus_state& f = focus();
    // A field the last frame did not draw loses focus and its queue; the
    // queues of the others keep what was routed to them since.
    if (f.focused && !entry_of(f.focused)) f.focused = 0;
    for (size_t i = 0; i < f.queues.size();) {
        if (entry_of(f.queues[i]->id)) {
            ++i;
            continue;
        }
        delete f.queues[i];
        f.queues.erase(f.queues.begin() + long(i));
    }
    f.list.clear();
    f.changed = false;
    if (f.activated && f.activated_frames++ > 0) f.activated = 0;
}

void focus_reset()
{
    focus_state& f = focus();
    f.list.clear();
    for (field_queue* q : f.queues) delete q;
    f.queues.clear();
    set_focus(0);
    f.activated = 0;
}

int focus_current() { return focus().focused; }
bool focus_changed_this_frame() { return focus().changed; }

bool focus_register(int id, int accepted_keys, bool wants_focus)
{
    focus_state& f = focus();
    if (!entry_of(id)) f.list.push_back({id, accepted_keys, queue_of(id, true)});
    if (wants_focus) set_focus(id);
    return f.focused == id;
}

int focus_take_keys(int id, focus_key out[FIELD_KEY_QUEUE])
{
    field_queue* q = queue_of(id, false);
    if (!q) return 0;
    const int n = q->count;
    std::copy(q->keys, q->keys + n, out);
    q->count = 0;
    return n;
}

int focus_dropped_keys() { return focus().dropped_keys; }

int focus_control_id(int kind, float x, float y)
{
    // Apart from the fields' ids (below 2^23) and from each other.
    return 0x40000000 | ((kind & 0xF) << 26) | ((int(std::lround(x)) & 0x1FFF) << 13) | (int(std::lround(y)) & 0x1FFF);
}

bool focus_control(int id, int activate_keys, bool* focused)
{
    focus_state& f = focus();
    if (!entry_of(id)) f.list.push_back({id, 0, nullptr, activate_keys});
    if (focused) *focused = f.focused == id;
    if (f.activated != id) return false;
    f.activated = 0;
    return true;
}

void focus_mark(float left, float bottom, float width, float height, const std::string& label, bool outline)
{
    // Two units outside the control, two lines thick, in the selection colour.
    for (float d = 2; outline && d <= 3; d += 1) {
        const float x0 = left - d, y0 = bottom - d, x1 = left + width + d, y1 = bottom + height + d;
        BTN_draw_line(67, 1, x0, y0, x1, y0);
        BTN_draw_line(67, 1, x1, y0, x1, y1);
        BTN_draw_line(67, 1, x1, y1, x0, y1);
        BTN_draw_line(67, 1, x0, y1, x0, y0);
    }
    if (ui_trace_active()) ui_trace_widget("focus", left, bottom, width, height, true, "1", label);
}

bool focus_route_key(int character, int key_code, int modifiers, bool key_down)
{
    // The drawn alert owns the keyboard while it is up.
    if (ui_screen.dialog == DIALOG_ALERT) return false;
    focus_state& f = focus();
    const bool tab_down = key_down && key_code == KEY_CODE_TAB;
    const bool shift = (modifiers & KEYMOD_SHIFT) != 0;

    const focus_entry* current = f.focused ? entry_of(f.focused) : nullptr;
    if (f.focused && !current) set_focus(0);
    if (!current) {
        if (!tab_down || f.list.empty()) return false;
        set_focus(shift ? f.list.back().id : f.list.front().id);
        return true;
    }

    const int key_class = focus_classify_key(character, key_code, modifiers);
    if (tab_down && !(current->accepted & KEYS_TAB)) {
        const long n = long(f.list.size());
        const long at = current - f.list.data();
        set_focus(f.list[size_t((at + (shift ? n - 1 : 1)) % n)].id);
        return true;
    }
    if (!current->queue) {
        // A control: its activating keys act on a press, and their
        // releases go with them.
        const bool space = key_code == ' ' && (current->activate_keys & CONTROL_SPACE);
        const bool enter = key_class == KEYS_RETURN && (current->activate_keys & CONTROL_RETURN);
        if (!space && !enter) return false;
        if (key_down) {
            f.activated = current->id;
            f.activated_frames = 0;
        }
        return true;
    }
    if (!(current->accepted & key_class)) return false;
    field_queue* q = current->queue;
    if (q->count >= FIELD_KEY_QUEUE) {
        // A full queue drops the key, but it still belongs to the field.
        ++f.dropped_keys;
        return true;
    }
    const int flags = (modifiers & (KEYMOD_SHIFT | KEYMOD_CONTROL)) | (key_down ? 0 : KEYMOD_UP);
    q->keys[q->count++] = {character, key_code, flags, current->id};
    return true;
}

bool focus_route_text(const std::string& utf8)
{
    bool consumed = false;
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char lead = static_cast<unsigned char>(utf8[i]);
        const size_t next = step_forward(utf8, i);
        if (lead >= 0xC0) {
            // Lead byte bits, then six bits from each continuation byte.
            const int length = int(next - i);
            int code_point = lead & (0x7F >> length);
            for (size_t k = i + 1; k < next; ++k) code_point = (code_point << 6) | (utf8[k] & 0x3F);
            consumed |= focus_route_key(code_point, 0, 0, true);
        }
        i = next;
    }
    return consumed;
}

// ---- 4. BTN_field ----

namespace {

enum { FIELD_LINE_HEIGHT = 11 };

struct field_state {
    text_edit_engine engine;
    int current = 0;       // the field the engine edits
    float scroll_x = 0;
    int dragging = 0;      // the field the left button went down in
};

field_state& fields()
{
    static field_state* state = new field_state();  // main thread only; lives for the run
    return *state;
}

std::string utf8_of(int code_point)
{
    std::string s;
    const unsigned c = unsigned(code_point);
    if (c < 0x80) {
        s += char(c);
    } else if (c < 0x800) {
        s += char(0xC0 | (c >> 6));
        s += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += char(0xE0 | (c >> 12));
        s += char(0x80 | ((c >> 6) & 0x3F));
        s += char(0x80 | (c & 0x3F));
    } else if (c < 0x110000) {
        s += char(0xF0 | (c >> 18));
        s += char(0x80 | ((c >> 12) & 0x3F));
        s += char(0x80 | ((c >> 6) & 0x3F));
        s += char(0x80 | (c & 0x3F));
    }
    return s;
}

// The engine character of a queued key: the key codes of Home, End, the
// paging keys and Delete carry no character of their own.
int edit_character(const focus_key& k)
{
    switch (k.key_code) {
    case KEY_CODE_PAGE_UP: return 30;
    case KEY_CODE_PAGE_DOWN: return 31;
    case KEY_CODE_END: return 4;
    case KEY_CODE_HOME: return 1;
    case KEY_CODE_DELETE: return 127;
    default: return k.character;
    }
}

// The character boundary nearest to an x offset from the text's start.
size_t offset_at(FONT_obj* font, const std::string& text, float x)
{
    size_t best = 0;
    float best_distance = x < 0 ? -x : x;
    for (size_t pos = step_forward(text, 0); pos > 0 && pos <= text.size(); pos = step_forward(text, pos)) {
        const float w = font_text_width(font, text.data(), text.data() + pos);
        const float d = w > x ? w - x : x - w;
        if (d < best_distance) {
            best = pos;
            best_distance = d;
        }
        if (w > x || pos == text.size()) break;
    }
    return best;
}

void feed_keys(field_state& f, int id)
{
    focus_key keys[FIELD_KEY_QUEUE];
    const int n = focus_take_keys(id, keys);
    for (int i = 0; i < n; ++i) {
        const focus_key& k = keys[i];
        if (k.modifiers & KEYMOD_UP) continue;
        const bool control = (k.modifiers & KEYMOD_CONTROL) != 0;
        if (control && k.key_code == 'X') {
            if (f.engine.sel_start < f.engine.sel_end) {
                set_clipboard_text(f.engine.selected());
                f.engine.replace_selection(std::string());
            }
        } else if (control && k.key_code == 'C') {
            if (f.engine.sel_start < f.engine.sel_end) set_clipboard_text(f.engine.selected());
        } else if (control && k.key_code == 'V') {
            std::string pasted;
            if (get_clipboard_text(&pasted)) {
                // A field holds one line: line breaks of the copied text go.
                pasted.erase(std::remove_if(pasted.begin(), pasted.end(), [](char c) { return c == '\n' || c == '\r'; }),
                             pasted.end());
                f.engine.replace_selection(pasted);
            }
        } else {
            const int c = edit_character(k);
            if (c > 0) f.engine.key(utf8_of(c), (k.modifiers & KEYMOD_SHIFT) != 0);
        }
    }
}

// Keeps the caret inside the visible part of the field.
void scroll_to_caret(field_state& f, FONT_obj* font, float width)
{
    const std::string& t = f.engine.text;
    const float caret_x = font_text_width(font, t.data(), t.data() + f.engine.caret());
    const float visible = width - 2;
    if (caret_x - f.scroll_x > visible) f.scroll_x = caret_x - visible;
    if (caret_x < f.scroll_x) f.scroll_x = caret_x;
    const float slack = font_text_width(font, t) - visible;
    if (f.scroll_x > slack) f.scroll_x = slack;
    if (f.scroll_x < 0) f.scroll_x = 0;
}

}  // namespace

bool BTN_field(float x, float y, std::string* text, int max_length, const std::string& label, float width,
               bool take_focus)
{
    field_state& f = fields();
    FONT_obj* font = font_for_kind(FONT_REGULAR);
    const int id = int(x) * 8192 + int(y);
    const float mx = ui_input.mouse_x, my = ui_input.mouse_y;
    const bool clicked = !BTN_popup_open() && ui_input.down[0] && mx >= x && mx <= x + width && my >= y && my <= y + 8;
    const bool wants = clicked || (take_focus && focus_current() == 0 && !focus_changed_this_frame());
    // Focus that was dropped (a dialog switch) and is taken again is a new
    // focus even for the field the engine edited last.
    const bool had_focus = focus_current() == id;
    const bool focused = focus_register(id, FIELD_ACCEPTED_KEYS, wants);
    const std::string before = *text;
    const split_label parts = BTN_split_label(label);

    if (focused) {
        f.engine.text = *text;
        if (f.current != id || !had_focus) {
            f.scroll_x = 0;
            if (!clicked) f.engine.select_all();
            f.current = id;
        }
        f.engine.clamp_selection();
        if (clicked) {
            f.engine.place_caret(offset_at(font, f.engine.text, mx - (x - f.scroll_x)), ui_input.shift);
            f.dragging = id;
        } else if (ui_input.held[0] && f.dragging == id) {
            f.engine.place_caret(offset_at(font, f.engine.text, mx - (x - f.scroll_x)), true);
        }
        if (!ui_input.held[0] && !clicked) f.dragging = 0;
        feed_keys(f, id);
        if (f.engine.text != before && int(f.engine.text.size()) > max_length)
            f.engine.limit_length(size_t(max_length < 0 ? 0 : max_length));
        scroll_to_caret(f, font, width);
        *text = f.engine.text;
    } else if (f.current == id) {
        f.current = 0;  // coming back later is a new focus
    }

    BTN_frame1(9, x + width / 2 - 2, y + 3, width + 10, 62, 1);
    BTN_label2(x - 12, y, 0, parts.main, false, 1);
    BTN_label2(x + width + 6, y, 2, parts.second, false, 1);
    if (ui_trace_active()) ui_trace_widget("field", x, y - 3, width, FIELD_LINE_HEIGHT, true, focused ? "1" : "0", parts.main);
    if (focused) focus_mark(x - 5, y - 4, width + 10, FIELD_LINE_HEIGHT + 3, parts.main, false);

    const float scale = ui_screen.scale > 0 ? ui_screen.scale : 1;
    const scissor_saved saved = save_scissor();
    set_scissor((ui_screen.origin_x + x - 1) * scale, (ui_screen.origin_y + y - 3) * scale, (width + 2) * scale,
                FIELD_LINE_HEIGHT * scale);
    if (focused) {
        const std::string& t = f.engine.text;
        const float left = x - f.scroll_x;
        if (f.engine.sel_start < f.engine.sel_end) {
            const float x0 = font_text_width(font, t.data(), t.data() + f.engine.sel_start);
            const float x1 = font_text_width(font, t.data(), t.data() + f.engine.sel_end);
            BTN_fill_rect(67, 1, left + x0, y - 3, x1 - x0, FIELD_LINE_HEIGHT);
        }
        BTN_draw_text(54, left, y - 1, t, 0, FACE_REGULAR, ALIGN_LEFT, 1);
        const float caret_x = left + font_text_width(font, t.data(), t.data() + f.engine.caret());
        BTN_draw_line(54, 1, caret_x, y - 2, caret_x, y + 8);
    } else {
        BTN_draw_text(54, x, y - 1, *text, 0, FACE_REGULAR, ALIGN_LEFT, 1);
    }
    restore_scissor(saved);

    if (mx >= x && mx <= x + width && my >= y - 5 && my <= y + 15) ui_input.help_text = parts.tip;
    return *text != before;
}
