// Text fields and the drawn alert in a real GL context, driven frame by frame
// with synthetic input: focus by Tab and by click, the clipboard keys and the
// maximum length, the orange selection; the alert dialog's texts, buttons and
// its frame loop behind BTN_alert.
#include <GL/gl.h>
#include <SDL.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>

#include "OGL/OGL_context.h"
#include "OGL/OGL_font.h"
#include "OGL/OGL_window.h"
#include "TEX/TEX_manager.h"
#include "rig/nginx_rig.h"
#include "rig/toolkit.h"
#include "services/alert.h"
#include "widgets/butn.h"
#include "widgets/butn_alert.h"
#include "widgets/butn_field.h"
#include "services/hl_log.h"
#include "services/translate.h"
#include "ui_gl/gl_test_util.h"

namespace {

// Virtual key codes passed as the code argument of the router.
enum { CODE_TAB = 9, CODE_RETURN = 13 };

// Sets enter and escape as the frame loop's key router does.
struct router_delegate : window_delegate {
    // Keys the focus router takes, such as Tab or typing into a field, stop here. Only the rest
    // raise the enter or escape flags the alert reads.
    void key_down(int character, int code, int flags) override
    {
        if (focus_route_key(character, code, flags, true)) return;
        if (code == 13) ui_input.enter_pressed = true;
        if (code == 27) ui_input.escape_pressed = true;
    }
};

class FieldAndAlert : public ::testing::Test {
protected:
    // The window opens first with the router attached. Then input, dialog and focus are reset, so
    // no state carries over from an earlier test. Draw recording into drawn starts last.
    void SetUp() override
    {
        ASSERT_TRUE(gl_test::open_interface_window(tmp_, &dir, &delegate)) << SDL_GetError();
        ui_input = ui_input_state();
        BTN_set_dialog(0);
        focus_reset();
        BTN_record_draws(&drawn);
    }
    // Recording stops and focus and alert state are reset before the window closes.
    // close_interface_window comes last because it also runs the leak check.
    void TearDown() override
    {
        BTN_record_draws(nullptr);
        focus_reset();
        alert_set_dialog(nullptr);
        alert_set_ui_ready(false);
        gl_test::close_interface_window(tmp_);
    }

    // One frame: the input between frames, then the drawing.
    void frame(const std::function<void()>& input, const std::function<void()>& draw)
    {
        // The clock advances 0.04 each frame. Input runs after ui_begin_frame and before
        // focus_begin_frame, which is where the frame loop handles events.
        ui_begin_frame();
        ui_now += 0.04;
        if (input) input();
        focus_begin_frame();
        // Records are cleared each frame, so drew_text and text_y see only the last frame's
        // drawing.
        drawn.clear();
        int w = 0, h = 0;
        main_window_size(&w, &h);
        set_interface_projection(w, h);
        clear_frame(0, 0, 0);
        draw();
    }
    // Sends a press and then a release straight to the focus router, without going through the
    // window or the delegate.
    static void key(int character, int code, int modifiers = 0)
    {
        focus_route_key(character, code, modifiers, true);
        focus_route_key(character, code, modifiers, false);
    }
    // Only presses button 0. The release is a separate call, so a click can span frames: buttons
    // act on release.
    static void click(float x, float y)
    {
        ui_input.mouse_x = x;
        ui_input.mouse_y = y;
        ui_mouse_button(0, true);
    }
    static void release() { ui_mouse_button(0, false); }
    bool drew_text(const std::string& text) const
    {
        for (const btn_draw_record& r : drawn)
            if (r.kind == btn_draw_record::TEXT && r.text == text) return true;
        return false;
    }
    // Baseline (window units) of a drawn text, or -1.
    float text_y(const std::string& text) const
    {
        for (const btn_draw_record& r : drawn)
            if (r.kind == btn_draw_record::TEXT && r.text == text) return r.corners[0].y;
        return -1;
    }

    router_delegate delegate;
    std::vector<btn_draw_record> drawn;
    std::unique_ptr<rig::temp_dir> tmp_;
    std::string dir;
};

// Two fields, one above the other.
struct two_fields {
    // The two fields sit 30 units apart at x 100. Each allows 40 bytes, is 200 wide and does not
    // take focus on its own.
    std::string first = "alpha", second = "beta";
    bool first_changed = false, second_changed = false;
    void draw()
    {
        first_changed = BTN_field(100, 300, &first, 40, "First", 200, false);
        second_changed = BTN_field(100, 270, &second, 40, "Second", 200, false);
    }
};

}  // namespace

// Tab focuses the first field and selects its whole text, so 'x' replaces "alpha". Tab moves to
// the second field, and Tab from the last wraps to the first. Shift+Tab from the first goes back
// to the second, and "z!" replaces "y". Shift+Tab then selects "x" again, and backspace (8)
// empties the field.
TEST_F(FieldAndAlert, TabMovesFocusSelectsAllAndTypingReachesOnlyTheFocusedField)
{
    two_fields f;
    auto draw = [&] { f.draw(); };
    frame(nullptr, draw);
    // Before any key, no field has focus.
    EXPECT_EQ(focus_current(), 0);
    // Each step: keys between frames, then both texts after the frame.
    const struct {
        std::function<void()> input;
        const char *first, *second;
    } steps[] = {
        {[] { key(9, CODE_TAB); }, "alpha", "beta"},
        {[] { key('x', 'X'); }, "x", "beta"},  // Tab selected the whole text
        {[] { key(9, CODE_TAB); key('y', 'Y'); }, "x", "y"},
        {[] { key(9, CODE_TAB); }, "x", "y"},  // wraps to the first
        {[] { key(9, CODE_TAB, KEYMOD_SHIFT); key('z', 'Z'); key('!', 49, KEYMOD_SHIFT); }, "x", "z!"},
        {[] { key(9, CODE_TAB, KEYMOD_SHIFT); key(8, 8); }, "", "z!"},
    };
    for (const auto& s : steps) {
        frame(s.input, draw);
        EXPECT_EQ(f.first, s.first);
        EXPECT_EQ(f.second, s.second);
    }
}

TEST_F(FieldAndAlert, ClickPlacesTheCaretAtTheClick)
{
    std::string text = "abcdef";
    auto draw = [&] { BTN_field(100, 300, &text, 40, "", 200, false); };
    frame(nullptr, draw);
    FONT_obj* font = font_for_kind(FONT_REGULAR);
    const float after_c = font_text_width(font, "abc");
    ASSERT_GT(after_c, 5);
    // Half a unit past the width of "abc", just inside the field's box at y 303, the caret lands
    // after 'c'.
    frame([&] { click(100 + after_c + 0.5f, 303); }, draw);
    // The focus id packs the field's position as x * 8192 + y: 100 * 8192 + 300.
    EXPECT_EQ(focus_current(), 100 * 8192 + 300);
    frame([] { release(); key('X', 'X', KEYMOD_SHIFT); }, draw);
    EXPECT_EQ(text, "abcXdef");
    // A click with Shift held extends the selection from the caret.
    frame([&] {
        ui_input.shift = true;
        click(100 + font_text_width(font, "a"), 303);
    }, draw);
    frame([] { ui_input.shift = false; release(); key('-', 177); }, draw);
    EXPECT_EQ(text, "a-def");
}

TEST_F(FieldAndAlert, LongTextScrollsToKeepTheCaretInside)
{
    std::string text = "a text far longer than the narrow field it is typed into";
    auto draw = [&] { BTN_field(100, 300, &text, 200, "", 80, false); };
    // The caret line (window units) and where the text starts.
    auto caret_and_text_x = [&](float* caret, float* start) {
        for (const btn_draw_record& r : drawn) {
            // The caret is the line record in colour slot 54, taken half a unit left of its first
            // corner. The text's own record gives where the drawn text starts.
            if (r.kind == btn_draw_record::LINE && r.colour == 54) *caret = r.corners[0].x - 0.5f;
            if (r.kind == btn_draw_record::TEXT && r.text == text) *start = r.corners[0].x;
        }
    };
    // The field box in window units: 80 wide from the field's x of 100.
    const float left = ui_screen.origin_x + 100, right = left + 80;
    const struct {
        const char* what;
        std::function<void()> keys;
        bool scrolled;
    } steps[] = {
        {"Tab puts the caret at the end", [] { key(9, CODE_TAB); }, true},
        {"Home scrolls back", [] { key(0, 36); }, false},
        {"End again", [] { key(0, 35); }, true},
    };
    frame(nullptr, draw);
    for (const auto& s : steps) {
        frame(s.keys, draw);
        float caret = -1, start = -1;
        caret_and_text_x(&caret, &start);
        EXPECT_GE(caret, left) << s.what;
        EXPECT_LE(caret, right) << s.what;
        // A scrolled text starts left of the box; Home returns the start inside it.
        EXPECT_EQ(start < left, s.scrolled) << s.what;
    }
}

TEST_F(FieldAndAlert, ClipboardKeysAndTheMaximumLength)
{
    // One e-acute takes two bytes in UTF-8.
    const std::string e_acute = "\xC3\xA9";
    const struct {
        const char* what;
        std::string clipboard;
        int max;
        std::string want;
    } cases[] = {
        {"ASCII cut to the maximum", "0123456789ABCDEF", 8, "01234567"},
        {"fits", "0123", 8, "0123"},
        // 5 bytes allowed: two e-acutes (4 bytes), never half of the third
        {"UTF-8 cut at a character boundary", e_acute + e_acute + e_acute + e_acute, 5, e_acute + e_acute},
        {"line breaks of the copied text go", "ab\r\ncd\n", 8, "abcd"},
    };
    for (const auto& c : cases) {
        focus_reset();
        std::string text = "old";
        bool changed = false;
        auto draw = [&] { changed = BTN_field(100, 300, &text, c.max, "", 200, false); };
        set_clipboard_text(c.clipboard);
        frame(nullptr, draw);
        // Tab selects all of "old", so the paste replaces it instead of inserting.
        frame([] { key(9, CODE_TAB); }, draw);  // selects all
        // Ctrl+V arrives as control character 22 with code 'V'.
        frame([] { key(22, 'V', KEYMOD_CONTROL); }, draw);
        EXPECT_EQ(text, c.want) << c.what;
        EXPECT_TRUE(changed) << c.what;
        EXPECT_LE(int(text.size()), c.max) << c.what;
    }

    // Ctrl+C copies, Ctrl+X copies and deletes the selection.
    focus_reset();
    std::string text = "copy me";
    auto draw = [&] { BTN_field(100, 300, &text, 40, "", 200, false); };
    frame(nullptr, draw);
    frame([] { key(9, CODE_TAB); key(3, 'C', KEYMOD_CONTROL); }, draw);
    std::string clip;
    ASSERT_TRUE(get_clipboard_text(&clip));
    EXPECT_EQ(clip, "copy me");
    EXPECT_EQ(text, "copy me");
    // End collapses the selection, so Ctrl+X with nothing selected leaves the text unchanged.
    frame([] { key(0, 35); key(24, 'X', KEYMOD_CONTROL); }, draw);  // End: nothing selected, nothing cut
    EXPECT_EQ(text, "copy me");
    // Two Shift+Left (code 37) from the end select "me". Ctrl+X moves it to the clipboard and
    // leaves "copy ".
    frame([] { key(28, 37, KEYMOD_SHIFT); key(28, 37, KEYMOD_SHIFT); key(24, 'X', KEYMOD_CONTROL); }, draw);
    EXPECT_EQ(text, "copy ");
    ASSERT_TRUE(get_clipboard_text(&clip));
    EXPECT_EQ(clip, "me");
}

TEST_F(FieldAndAlert, FocusedSelectionIsDrawnOrangeInsideTheField)
{
    std::string text = "Selected text";
    bool take = false;
    auto draw = [&] { BTN_field(100, 300, &text, 40, "", 200, take); };
    // Orange pixels (slot 67) inside the field box, and anywhere outside it.
    auto count_orange = [&](int* outside) {
        // glReadPixels fills rows from the bottom up, matching ui_screen's y that grows upward.
        // The box starts 3 below the field's y and is 11 rows high, with one spare pixel on each
        // side.
        std::vector<unsigned char> px(size_t(ui_screen.window_width) * size_t(ui_screen.window_height) * 4);
        glReadPixels(0, 0, ui_screen.window_width, ui_screen.window_height, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        const int left = int(ui_screen.origin_x + 100), bottom = int(ui_screen.origin_y + 300 - 3);
        int inside = 0;
        *outside = 0;
        for (int y = 0; y < ui_screen.window_height; ++y)
            for (int x = 0; x < ui_screen.window_width; ++x) {
                const unsigned char* p = &px[(size_t(y) * size_t(ui_screen.window_width) + size_t(x)) * 4];
                if (!(p[0] > 240 && p[1] > 110 && p[1] < 145 && p[2] < 20)) continue;
                const bool in = x >= left - 1 && x <= left + 201 && y >= bottom && y <= bottom + 11;
                (in ? inside : *outside) += 1;
            }
        return inside;
    };
    int outside = 0;
    frame(nullptr, draw);
    EXPECT_EQ(count_orange(&outside), 0) << "no focus, no selection";
    take = true;  // take-focus selects the whole text
    frame(nullptr, draw);
    ASSERT_EQ(focus_current(), 100 * 8192 + 300);
    const float width = font_text_width(font_for_kind(FONT_REGULAR), text);
    // Filled orange must cover more than half of the text width times 11 rows.
    EXPECT_GT(count_orange(&outside), int(width * 11 * 0.5f)) << "a selection about the text's width and 11 high";
    EXPECT_EQ(outside, 0);
}

// ---- The drawn alert ----

namespace {

// The message and fourth text vary; the two details and the source location are fixed. The
// location shows as "(butn.cpp:611)" only for internal errors.
alert_request request_of(const std::string& message, const std::string& fourth, int kind)
{
    const std::string texts[4] = {message, "First detail", "Second detail", fourth};
    return alert_make_request(texts, kind, "core/ui/butn.cpp", 611);
}

}  // namespace

// A fourth text in brackets labels the single button without its brackets, replacing "Understood".
// A link is hidden and adds Learn More beside Understood. Any other fourth text is shown as it is.
TEST_F(FieldAndAlert, AlertDialogTextsAndButtons)
{
    const struct {
        const char* what;
        alert_request request;
        std::vector<std::string> shown, hidden;
    } cases[] = {
        {"a note labels the only button", request_of("Disk full", "[ Try again ]", ALERT_WARNING),
         {"Disk full", "First detail", "Second detail", "Try again"}, {"[ Try again ]", "Understood", "(butn.cpp:611)"}},
        {"a link shows Learn More", request_of("Read on", "http://example.invalid/help", ALERT_WARNING),
         {"Read on", "Learn More", "Understood"}, {"http://example.invalid/help"}},
        {"a plain fourth text is shown", request_of("Plain", "just words", ALERT_FATAL),
         {"Plain", "just words", "Understood"}, {"(butn.cpp:611)"}},
        {"an internal error shows where", request_of("Bad BTN_frame1 call!", "", ALERT_INTERNAL),
         {"Bad BTN_frame1 call!", "(butn.cpp:611)", "Understood"}, {}},
    };
    for (const auto& c : cases) {
        BTN_set_dialog(994);
        int language = 0;
        bool done = true;
        frame(nullptr, [&] { done = alert_dialog_frame(c.request, &language); });
        // Without input, the first frame never ends the dialog.
        EXPECT_FALSE(done) << c.what;
        for (const std::string& s : c.shown) EXPECT_TRUE(drew_text(s)) << c.what << ": " << s;
        for (const std::string& s : c.hidden) EXPECT_FALSE(drew_text(s)) << c.what << ": " << s;
    }
    // Texts run down the dialog in order, each where the one before ended.
    const alert_request r = request_of("Bad BTN_frame1 call!", "", ALERT_INTERNAL);
    int language = 0;
    frame(nullptr, [&] { alert_dialog_frame(r, &language); });
    // The message baseline sits 215 above the screen origin, and each later text is lower.
    EXPECT_FLOAT_EQ(text_y("Bad BTN_frame1 call!"), ui_screen.origin_y + 215);
    EXPECT_GT(text_y("Bad BTN_frame1 call!"), text_y("First detail"));
    EXPECT_GT(text_y("First detail"), text_y("Second detail"));
    EXPECT_GT(text_y("Second detail"), text_y("(butn.cpp:611)"));
}

TEST_F(FieldAndAlert, AlertAcknowledgedByReturnEscapeAndLearnMore)
{
    BTN_set_dialog(994);
    int language = 0;
    const struct {
        const char* what;
        int kind;
        std::function<void()> input;
        bool done;
    } cases[] = {
        {"Return", ALERT_WARNING, [] { ui_input.enter_pressed = true; }, true},
        {"Escape", ALERT_FATAL, [] { ui_input.escape_pressed = true; }, true},
        {"Escape does not answer the language prompt", ALERT_LANGUAGE, [] { ui_input.escape_pressed = true; }, false},
        {"nothing", ALERT_WARNING, nullptr, false},
    };
    for (const auto& c : cases) {
        const alert_request r = request_of("Message", "", c.kind);
        bool done = false;
        frame(c.input, [&] { done = alert_dialog_frame(r, &language); });
        EXPECT_EQ(done, c.done) << c.what;
    }

    // Learn More opens the link with the desktop's handler and acknowledges.
    const std::string out = dir + "opened.txt", script = dir + "open.sh";
    rig::write_file(script, "#!/bin/sh\nprintf '%s' \"$2\" > \"$1\".tmp; mv \"$1\".tmp \"$1\"\n");
    chmod(script.c_str(), 0755);
    const rig::scoped_env opener("SKYRELM_OPEN_COMMAND", script + " " + out);
    const alert_request r = request_of("Read on", "http://example.invalid/help", ALERT_WARNING);
    bool done = false;
    // The press at a third of the width, 18 up, lands on Learn More.
    frame([&] { click(ui_screen.width / 3, 18); }, [&] { done = alert_dialog_frame(r, &language); });
    EXPECT_FALSE(done) << "a button fires on release";
    frame([] { release(); }, [&] { done = alert_dialog_frame(r, &language); });
    EXPECT_TRUE(done);
    // The opener runs outside this process, so the test waits for its file before reading it.
    EXPECT_TRUE(rig::poll_until([&] { return rig::path_exists(out); }, 30, 10));
    EXPECT_EQ(rig::read_file(out), "http://example.invalid/help");
}

TEST_F(FieldAndAlert, LanguagePromptBindsTheRadiosToTheLanguage)
{
    BTN_set_dialog(994);
    const alert_request r = request_of("Choose", "", ALERT_LANGUAGE);
    int language = 0;
    frame(nullptr, [&] { alert_dialog_frame(r, &language); });
    EXPECT_EQ(ui_screen.title, r.title);
    EXPECT_TRUE(drew_text("Accept"));
    // The second radio row picks the second available language.
    const std::vector<int> languages = available_languages();
    ASSERT_GE(languages.size(), 2u);
    // A click at the second radio row, 25 left of centre and 3 above y 160, picks the second
    // available language.
    frame([&] { click(ui_screen.width / 2 - 25, 160 + 3); }, [&] { alert_dialog_frame(r, &language); });
    EXPECT_EQ(language, languages[1]);
}

TEST_F(FieldAndAlert, AlertRunsItsOwnFramesAndReturnsToThePage)
{
    // With the drawn alert installed and the interface ready, BTN_alert runs the dialog's own
    // frame loop and returns only when it is acknowledged.
    BTN_install_drawn_alert();
    alert_set_ui_ready(true);
    ui_input.mouse_x = 123;
    ui_input.mouse_y = 45;
    // Return arrives through the window once the dialog runs its frames.
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = SDLK_RETURN;
    e.key.state = SDL_PRESSED;
    e.key.windowID = SDL_GetWindowID(SDL_GL_GetCurrentWindow());
    ASSERT_EQ(SDL_PushEvent(&e), 1);
    // Raised inside a main-loop frame that draws nothing, the dialog's own
    // frames still draw: its panel is on screen, not the black of the clear.
    set_frame_drawing(false);
    BTN_alert("A warning", "", "", "", ALERT_WARNING, "test", 1);
    set_frame_drawing(true);
    // The offscreen driver keeps the presented frame readable; an X
    // window's front buffer can read back black before the server shows it.
    if (std::string(SDL_GetCurrentVideoDriver()) == "offscreen") {
        unsigned char centre[4] = {};
        glReadBuffer(GL_FRONT);
        glReadPixels(ui_screen.window_width / 2, ui_screen.window_height / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, centre);
        glReadBuffer(GL_BACK);
        EXPECT_GT(centre[0] + centre[1] + centre[2], 300) << "the alert was not drawn";
    }
    // After the alert, the dialog is back to 0 with 994 as the previous dialog, and the mouse
    // position set before the call is restored.
    EXPECT_EQ(ui_screen.dialog, 0);
    EXPECT_EQ(ui_screen.previous_dialog, 994);
    EXPECT_FLOAT_EQ(ui_input.mouse_x, 123);
    EXPECT_FLOAT_EQ(ui_input.mouse_y, 45);
    // The records still hold the dialog's last frame, since no page frame has run since.
    EXPECT_TRUE(drew_text("A warning"));
}
