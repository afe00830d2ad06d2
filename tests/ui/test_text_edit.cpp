// The text-edit engine (selection in bytes over UTF-8), key classes and the
// keyboard focus among the fields of a frame, without a window.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "widgets/butn.h"
#include "widgets/butn_field.h"

namespace {

// These sizes are what the byte offsets in the tables below are counted in.
const std::string k_e_acute = "\xC3\xA9";   // 2 bytes
const std::string k_euro = "\xE2\x82\xAC";  // 3 bytes

// A row gives the starting text, the selection as byte offsets sel_start <= sel_end, and
// caret_at_end, which tells which end holds the caret while the other end is the anchor. Then come
// the key with its shift state, and the state expected afterwards.
struct edit_case {
    const char* what;
    std::string text;
    size_t sel_start, sel_end;
    bool caret_at_end;
    std::string key;
    bool shift;
    std::string want_text;
    size_t want_start, want_end;
    bool want_caret_at_end;
};

}  // namespace

TEST(TextEdit, KeysTable)
{
    // The keys reach text_edit_engine::key as these one-byte control strings, while printable keys
    // arrive as their UTF-8 text.
    const std::string home = "\x01", end = "\x04", back = "\x08", left = "\x1C", right = "\x1D", up = "\x1E",
                      down = "\x1F", del = "\x7F";
    // In ae, "a" is at byte 0 and e-acute covers bytes 1 to 2, so offset 3 is the end. In euros,
    // the two euro signs sit at 0..2 and 3..5, followed by x at 6.
    const std::string ae = "a" + k_e_acute;  // a at 0, e-acute at 1..2
    const std::string euros = k_euro + k_euro + "x";
    // Some rows worked through. For "shift+right shrinks a backward selection", the caret is at 0
    // with the anchor at 6, and right moves the caret over one euro sign to 3, giving 3..6 with
    // the caret still at the start. For "up keeps the column", the caret at 5 is column 1 of "de",
    // so up lands on column 1 of "abc", which is offset 1. For "typing at a caret inside a
    // character", the caret at 2 is inside e-acute, so x goes in at 1 and the caret ends at 2.
    const edit_case cases[] = {
        {"backspace ASCII", "abc", 3, 3, true, back, false, "ab", 2, 2, true},
        {"backspace a whole 2-byte character", ae, 3, 3, true, back, false, "a", 1, 1, true},
        {"backspace a whole 3-byte character", "b" + k_euro, 4, 4, true, back, false, "b", 1, 1, true},
        {"backspace at the start", "abc", 0, 0, true, back, false, "abc", 0, 0, true},
        {"backspace deletes the selection", "hello", 1, 4, true, back, false, "ho", 1, 1, true},
        {"forward delete a 3-byte character", k_euro + "b", 0, 0, true, del, false, "b", 0, 0, true},
        {"forward delete at the end", "ab", 2, 2, true, del, false, "ab", 2, 2, true},
        {"forward delete deletes the selection", "hello", 1, 4, false, del, false, "ho", 1, 1, true},
        {"right over a 3-byte character", euros, 0, 0, true, right, false, euros, 3, 3, true},
        {"right at the end", "ab", 2, 2, true, right, false, "ab", 2, 2, true},
        {"left over a 2-byte character", ae, 3, 3, true, left, false, ae, 1, 1, true},
        {"shift+left selects a whole character", ae, 3, 3, true, left, true, ae, 1, 3, false},
        {"shift+right grows from the anchor", euros, 0, 3, true, right, true, euros, 0, 6, true},
        {"shift+right shrinks a backward selection", euros, 0, 6, false, right, true, euros, 3, 6, false},
        {"left collapses a selection to its start", "hello", 1, 4, true, left, false, "hello", 1, 1, true},
        {"right collapses a selection to its end", "hello", 1, 4, false, right, false, "hello", 4, 4, true},
        {"home", "abc", 2, 2, true, home, false, "abc", 0, 0, true},
        {"shift+home", "abc", 3, 3, true, home, true, "abc", 0, 3, false},
        {"end", "abc", 1, 1, true, end, false, "abc", 3, 3, true},
        {"shift+end keeps the anchor", "abcd", 1, 2, false, end, true, "abcd", 2, 4, true},
        {"up in one line reaches the start", "abc", 2, 2, true, up, false, "abc", 0, 0, true},
        {"down in one line reaches the end", "abc", 1, 1, true, down, false, "abc", 3, 3, true},
        {"up keeps the column", "abc\nde", 5, 5, true, up, false, "abc\nde", 1, 1, true},
        {"down to a shorter line stops at its end", "abc\nde", 3, 3, true, down, false, "abc\nde", 6, 6, true},
        {"typing replaces the selection", "hello", 1, 4, true, "X", false, "hXo", 2, 2, true},
        {"typing a 2-byte character", "ab", 1, 1, true, k_e_acute, false, "a" + k_e_acute + "b", 3, 3, true},
        {"typing at a caret inside a character goes before it", ae, 2, 2, true, "x", false, "ax" + k_e_acute, 2, 2,
         true},
        {"a tab character is not typed", "ab", 1, 1, true, "\t", false, "ab", 1, 1, true},
    };
    for (const edit_case& c : cases) {
        text_edit_engine e;
        e.text = c.text;
        e.sel_start = c.sel_start;
        e.sel_end = c.sel_end;
        e.caret_at_end = c.caret_at_end;
        // key is the engine's single entry for typing and movement. One call applies one key to
        // the state set above.
        e.key(c.key, c.shift);
        EXPECT_EQ(e.text, c.want_text) << c.what;
        EXPECT_EQ(e.sel_start, c.want_start) << c.what;
        EXPECT_EQ(e.sel_end, c.want_end) << c.what;
        EXPECT_EQ(e.caret_at_end, c.want_caret_at_end) << c.what;
    }
}

TEST(TextEdit, PlaceCaretAndLimitLength)
{
    text_edit_engine e;
    e.text = "a" + k_euro + "b";
    // Offset 2 falls inside the euro sign, which covers bytes 1 to 3, so the caret moves back to
    // 1.
    e.place_caret(2, false);  // inside the euro sign
    EXPECT_EQ(e.caret(), 1u);
    // 99 is clamped to the text end at 5, and with shift the anchor stays at 1, so the euro sign
    // and "b" are selected.
    e.place_caret(99, true);
    EXPECT_EQ(e.selected(), k_euro + "b");
    // Moving the caret with shift to 0, before the anchor at 1, flips the selection to 0..1, and
    // the caret is now at its start.
    e.place_caret(0, true);  // across the anchor
    EXPECT_EQ(e.selected(), "a");
    EXPECT_FALSE(e.caret_at_end);

    // limit_length keeps at most max bytes and moves the cut back to a character start. For two
    // euro signs and a max of 5, the cut at 5 falls in the second sign (bytes 3 to 5) and moves
    // back to 3. The selection is clamped to the new end.
    const struct {
        std::string text;
        size_t max;
        std::string want;
    } cuts[] = {
        {"abcdef", 4, "abcd"},
        {"abcd", 4, "abcd"},
        {"ab" + k_e_acute, 3, "ab"},       // the cut would fall inside e-acute
        {k_euro + k_euro, 5, k_euro},      // and inside the second euro sign
        {k_euro + k_euro, 6, k_euro + k_euro},
        {k_euro, 0, ""},
    };
    for (const auto& c : cuts) {
        text_edit_engine t;
        t.text = c.text;
        t.select_all();
        t.limit_length(c.max);
        EXPECT_EQ(t.text, c.want) << c.max;
        EXPECT_EQ(t.sel_end, c.want.size()) << c.max;
        EXPECT_LE(t.sel_start, t.sel_end);
    }
}

// focus_classify_key sorts a key press into one class from its character, its key code and its
// modifiers. The rows show that Ctrl with 'C', 'V' or 'X' is a clipboard key, while Ctrl+'A' and a
// plain 'V' with character 22 are not. They also show that characters above the ASCII range with
// code 0 count as printable.
TEST(FocusKeys, Classes)
{
    const struct {
        int character, code, modifiers, want;
    } cases[] = {
        {8, 8, 0, KEYS_DELETE},         {0, 46, 0, KEYS_DELETE},      {9, 9, 0, KEYS_TAB},
        {9, 9, KEYMOD_SHIFT, KEYS_TAB}, {13, 13, 0, KEYS_RETURN},     {13, 187, 0, KEYS_RETURN},
        {13, 188, 0, KEYS_RETURN},      {27, 27, 0, KEYS_ESCAPE},     {0, 33, 0, KEYS_MOVE},
        {0, 36, 0, KEYS_MOVE},          {28, 37, 0, KEYS_MOVE},       {31, 40, 0, KEYS_MOVE},
        {'+', 107, 0, KEYS_PLUS_MINUS}, {'-', 177, 0, KEYS_PLUS_MINUS}, {'7', 55, 0, KEYS_DIGITS},
        {'7', 103, 0, KEYS_DIGITS},     {'a', 65, 0, KEYS_LETTERS},   {'Z', 90, KEYMOD_SHIFT, KEYS_LETTERS},
        {3, 'C', KEYMOD_CONTROL, KEYS_CLIPBOARD}, {22, 'V', KEYMOD_CONTROL, KEYS_CLIPBOARD},
        {24, 'X', KEYMOD_CONTROL, KEYS_CLIPBOARD}, {1, 'A', KEYMOD_CONTROL, KEYS_OTHER},
        {22, 'V', 0, KEYS_OTHER},       {0, 112, 0, KEYS_OTHER},      {' ', 32, 0, KEYS_PRINTABLE},
        {'(', 57, KEYMOD_SHIFT, KEYS_PRINTABLE}, {0xE9, 0, 0, KEYS_PRINTABLE}, {0x20AC, 0, 0, KEYS_PRINTABLE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(focus_classify_key(c.character, c.code, c.modifiers), c.want)
            << c.character << " " << c.code << " " << c.modifiers;
    // Text fields take none of the Tab, Return, Escape or other classes, which leaves those keys
    // to the focus list or to the rest of the interface.
    EXPECT_EQ(FIELD_ACCEPTED_KEYS & (KEYS_TAB | KEYS_RETURN | KEYS_ESCAPE | KEYS_OTHER), 0);
}

namespace {

// These three values serve only as distinct field ids. Registration order, not their size, decides
// the Tab order.
const int k_first = 100 * 8192 + 200, k_second = 100 * 8192 + 170, k_third = 100 * 8192 + 140;

// One frame that draws the given fields, in order.
void frame_with(std::initializer_list<int> ids)
{
    // Beginning a frame and registering the fields again rebuilds the focus list, as each drawn
    // frame would. The order of ids is the Tab order.
    focus_begin_frame();
    for (int id : ids) focus_register(id, FIELD_ACCEPTED_KEYS, false);
}

// Takes every key queued for the field, which empties the queue, and keeps only the characters of
// presses. Releases flagged with KEYMOD_UP are skipped.
std::string taken_text(int id)
{
    focus_key keys[FIELD_KEY_QUEUE];
    const int n = focus_take_keys(id, keys);
    std::string s;
    for (int i = 0; i < n; ++i)
        if (!(keys[i].modifiers & KEYMOD_UP)) s += char(keys[i].character);
    return s;
}

// Focus state is global, so it is reset both before and after each test.
struct Focus : ::testing::Test {
    void SetUp() override { focus_reset(); }
    void TearDown() override { focus_reset(); }
};

}  // namespace

TEST_F(Focus, TabOrderAndTyping)
{
    frame_with({k_first, k_second, k_third});
    EXPECT_FALSE(focus_route_key('a', 65, 0, true)) << "no focus, a letter is not taken";
    // The last argument is true for a press and false for a release. Only a Tab press moves focus.
    EXPECT_FALSE(focus_route_key(9, 9, 0, false)) << "a Tab release does not move focus";

    // Each step: a key, whether the focus list takes it, the focus after it.
    const struct {
        int character, code, modifiers;
        bool consumed;
        int focused;
    } steps[] = {
        {9, 9, 0, true, k_first},                // Tab with no focus: the first field
        {9, 9, 0, true, k_second},
        {9, 9, 0, true, k_third},
        {9, 9, 0, true, k_first},                // wraps
        {9, 9, KEYMOD_SHIFT, true, k_third},     // Shift+Tab wraps backwards
        {9, 9, KEYMOD_SHIFT, true, k_second},
        {9, 9, KEYMOD_SHIFT, true, k_first},
        {13, 13, 0, false, k_first},             // Return, Escape, F1: not for fields
        {27, 27, 0, false, k_first},
        {0, 112, 0, false, k_first},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(focus_route_key(s.character, s.code, s.modifiers, true), s.consumed) << s.code;
        EXPECT_EQ(focus_current(), s.focused) << s.code;
        // A new frame follows each key, as in the running interface, so every step routes against
        // a freshly registered list.
        frame_with({k_first, k_second, k_third});
    }
    EXPECT_TRUE(focus_route_key('h', 72, 0, true));
    EXPECT_TRUE(focus_route_key('h', 72, 0, false));
    EXPECT_TRUE(focus_route_key('i', 73, 0, true));
    EXPECT_TRUE(focus_route_text("a" + k_e_acute));  // only the e-acute goes through text
    // The queue outlives the start of the next frame until the field takes it.
    frame_with({k_first, k_second, k_third});
    focus_key keys[FIELD_KEY_QUEUE];
    // Four keys are queued for the focused field: the h press, the h release, the i press and the
    // e-acute from the text. The "a" of the text adds no entry.
    ASSERT_EQ(focus_take_keys(k_first, keys), 4);
    EXPECT_EQ(keys[1].modifiers, KEYMOD_UP);
    EXPECT_EQ(keys[3].character, 0xE9);
    EXPECT_EQ(keys[3].target, k_first);
    EXPECT_EQ(focus_take_keys(k_first, keys), 0) << "taking empties the queue";
    EXPECT_EQ(taken_text(k_second), "") << "only the focused field gets keys";
}

TEST_F(Focus, FocusDroppedWhenTheFieldIsNotDrawn)
{
    frame_with({k_first, k_second});
    ASSERT_TRUE(focus_route_key(9, 9, 0, true));
    ASSERT_EQ(focus_current(), k_first);
    frame_with({k_second});  // the focused field is gone
    // The field that held focus was not registered this frame, so routing drops the focus to 0 and
    // the letter is not taken.
    EXPECT_FALSE(focus_route_key('a', 65, 0, true));
    EXPECT_EQ(focus_current(), 0);
    // With focus gone, Tab starts again from the first field drawn, which is now k_second.
    EXPECT_TRUE(focus_route_key(9, 9, 0, true));
    EXPECT_EQ(focus_current(), k_second);
    frame_with({});
    EXPECT_FALSE(focus_route_key(9, 9, 0, true)) << "Tab with no field drawn";
    EXPECT_EQ(focus_current(), 0);
}

TEST_F(Focus, NothingRoutedWhileTheAlertIsUp)
{
    frame_with({k_first, k_second});
    ASSERT_TRUE(focus_route_key(9, 9, 0, true));
    // The test stands for the alert being up by setting the shared ui_screen.dialog to 994. The
    // old value is saved so it can be put back, keeping later tests unaffected.
    const int dialog = ui_screen.dialog;
    ui_screen.dialog = 994;
    EXPECT_FALSE(focus_route_key(9, 9, 0, true));
    EXPECT_FALSE(focus_route_key('a', 65, 0, true));
    // While the alert is up, the focus stays where it was, but no key is routed to it.
    EXPECT_EQ(focus_current(), k_first);
    ui_screen.dialog = dialog;
    EXPECT_TRUE(focus_route_key('a', 65, 0, true));
}

TEST_F(Focus, RegistrationTakesFocusAndFlagsTheChange)
{
    focus_begin_frame();
    // Without a request and with no field focused, registering returns false.
    EXPECT_FALSE(focus_register(k_first, FIELD_ACCEPTED_KEYS, false));
    // Registering with true takes the focus and returns true. The change stays flagged until the
    // next frame begins.
    EXPECT_TRUE(focus_register(k_second, FIELD_ACCEPTED_KEYS, true));
    EXPECT_TRUE(focus_changed_this_frame());
    focus_begin_frame();
    EXPECT_FALSE(focus_changed_this_frame());
    // k_second still holds focus from the previous frame, so a plain registration returns true,
    // yet no change is flagged.
    EXPECT_TRUE(focus_register(k_second, FIELD_ACCEPTED_KEYS, false));
    focus_reset();
    EXPECT_EQ(focus_current(), 0);
}

TEST_F(Focus, FullQueueDropsFurtherKeys)
{
    frame_with({k_first});
    ASSERT_TRUE(focus_route_key(9, 9, 0, true));
    // focus_dropped_keys counts across the process, so the test compares the difference rather
    // than the value itself.
    const int dropped_before = focus_dropped_keys();
    std::string typed;
    // Six keys more than FIELD_KEY_QUEUE are typed. A dropped key is still reported as taken, so
    // every call returns true.
    for (int i = 0; i < FIELD_KEY_QUEUE + 6; ++i) {
        const char c = char('a' + i % 26);
        typed += c;
        EXPECT_TRUE(focus_route_key(c, 65 + i % 26, 0, true));
    }
    EXPECT_EQ(taken_text(k_first), typed.substr(0, FIELD_KEY_QUEUE));
    // Only the first FIELD_KEY_QUEUE letters reach the field, and the six extra are counted as
    // dropped.
    EXPECT_EQ(focus_dropped_keys() - dropped_before, 6);
    // Emptied, the queue takes keys again.
    EXPECT_TRUE(focus_route_key('z', 90, 0, true));
    EXPECT_EQ(taken_text(k_first), "z");
}
