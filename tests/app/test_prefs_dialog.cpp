// The General Preferences dialog in a real GL context: its widgets driven
// frame by frame through the program's own window delegate (the operating
// system pop-up, the language buttons, the proxy field, the ways to close
// it); its frames run by the main loop's one-frame step with events arriving
// through SDL, as they do in the program; and the program itself in a
// private Xvfb, opened by OPTIONS and driven with xdotool.
#include <SDL.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/gui_driver.h"
#include "app/main_loop.h"
#include "app/prefs_dialog.h"
#include "OGL/OGL_context.h"
#include "OGL/OGL_font.h"
#include "OGL/OGL_window.h"
#include "TEX/TEX_manager.h"
#include "rig/nginx_rig.h"
#include "sockets/UTL_http.h"
#include "widgets/butn.h"
#include "widgets/butn_field.h"
#include "services/hl_log.h"
#include "host/pref.h"
#include "services/translate.h"
#include "ui_gl/gl_test_util.h"


namespace {

class PrefsDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gl_test::open_interface_window(tmp_, &dir, &delegate)) << SDL_GetError();
        reload_language(LANG_ENGLISH);
        saved_proxy = UTL_http_get_proxy();
        UTL_http_set_proxy("");
        ui_input = ui_input_state();
        ui_now = 100;
        focus_reset();
        BTN_set_dialog(DIALOG_PREFS);
        BTN_record_draws(&drawn);
    }
    void TearDown() override
    {
        BTN_record_draws(nullptr);
        focus_reset();
        BTN_set_dialog(0);
        reload_language(LANG_ENGLISH);
        ui_reload_elements_if_needed(LANG_ENGLISH);
        installer_preferences.language.clear();
        UTL_http_set_proxy(saved_proxy);
        gl_test::close_interface_window(tmp_);
    }

    // One frame as the main loop runs it: the frame's input is cleared, the
    // window events arrive, then the dialog draws.
    bool frame(const std::function<void()>& events = nullptr)
    {
        ui_begin_frame();
        ui_now += 0.04;
        if (events) events();
        focus_begin_frame();
        drawn.clear();
        set_interface_projection(ui_screen.window_width, ui_screen.window_height);
        clear_frame(0, 0, 0);
        return prefs_dialog_frame(&target_os);
    }
    // Window pixels of a dialog point (y counted from the window's top).
    int px(float x) const { return int(x + ui_screen.origin_x); }
    int py(float y) const { return int(ui_screen.window_height - (y + ui_screen.origin_y)); }
    void press(float x, float y) { delegate.mouse_down(px(x), py(y), 0); }
    void release(float x, float y) { delegate.mouse_up(px(x), py(y), 0); }
    void click(float x, float y)
    {
        press(x, y);
        release(x, y);
    }
    void key(int character, int code)
    {
        delegate.key_down(character, code, 0);
        delegate.key_up(character, code, 0);
    }
    void type(const std::string& text)
    {
        // Letters and digits have key codes of their own; punctuation
        // arrives with its character only.
        for (char c : text) {
            const unsigned char u = static_cast<unsigned char>(c);
            key(c, std::isalnum(u) ? std::toupper(u) : 0);
        }
    }
    // Dialog position of a drawn text, or (-1, -1).
    bool text_at(const std::string& text, float* x, float* y) const
    {
        for (const btn_draw_record& r : drawn)
            if (r.kind == btn_draw_record::TEXT && r.text == text) {
                *x = r.corners[0].x - ui_screen.origin_x;
                *y = r.corners[0].y - ui_screen.origin_y;
                return true;
            }
        return false;
    }
    // Centres (dialog x) of the push buttons drawn lit in the last frame:
    // the lit bar's atlas strip starts at v 459.
    std::vector<float> lit_buttons() const
    {
        std::vector<float> out;
        for (const btn_draw_record& r : drawn) {
            if (r.kind != btn_draw_record::QUAD || r.texture != TEX_SLOT_INTERFACE) continue;
            const float v0 = std::min(r.corners[0].v, r.corners[2].v) * 512;
            const float u0 = std::min(r.corners[0].u, r.corners[2].u) * 512;
            if (std::abs(v0 - 459) < 0.5f && std::abs(u0 - 304) < 0.5f)  // the left cap only
                out.push_back(r.corners[0].x - ui_screen.origin_x);
        }
        return out;
    }

    skyrelm_window_delegate delegate;
    std::vector<btn_draw_record> drawn;
    std::unique_ptr<rig::temp_dir> tmp_;
    std::string dir, saved_proxy;
    int target_os = 2;
};

}  // namespace

// Opening the list and pressing on an item stores the item's system (index
// + 1); pressing beside the list keeps the stored value, even one the
// pop-up does not list.
TEST_F(PrefsDialog, PopUpSetsTheSystemToDownloadFor)
{
    struct Case {
        int stored;
        const char* item;  // nullptr: press beside the list
        int expected;
    } cases[] = {
        {2, "Linux", 3},
        {3, "Macintosh", 1},
        {1, "Windows", 2},
        {0, nullptr, 0},
    };
    for (const Case& c : cases) {
        target_os = c.stored;
        ASSERT_TRUE(frame());
        ASSERT_TRUE(frame([&] { click(250 + 10, 300 + 3); }));
        ASSERT_TRUE(BTN_popup_open());
        float x = 0, y = 0;
        if (c.item) {
            ASSERT_TRUE(text_at(c.item, &x, &y)) << c.item;
            x += 5, y += 4;
        } else {
            x = 600, y = 100;
        }
        ASSERT_TRUE(frame([&] { click(x, y); }));
        ASSERT_TRUE(frame());
        EXPECT_FALSE(BTN_popup_open());
        EXPECT_EQ(target_os, c.expected) << (c.item ? c.item : "beside");
        EXPECT_EQ(ui_screen.dialog, DIALOG_PREFS);
    }
}

// The field has the keyboard each time the dialog opens, its text selected
// (so typing replaces it), and each change is the process-wide proxy at
// once; the preferences saved at exit carry it, and an emptied field saves
// no proxy line.
TEST_F(PrefsDialog, TypedProxyHostIsTheProxyAtOnceAndIsSaved)
{
    UTL_http_set_proxy("old.example:3128");
    ASSERT_TRUE(frame());
    ASSERT_TRUE(frame([&] { key(29, 39); }));  // right: the caret leaves the selection
    BTN_set_dialog(0);
    BTN_set_dialog(DIALOG_PREFS);  // opened again
    ASSERT_TRUE(frame());
    EXPECT_NE(focus_current(), 0);
    ASSERT_TRUE(frame([&] { type("proxy.lan:8"); }));
    EXPECT_EQ(UTL_http_get_proxy(), "proxy.lan:8");
    ASSERT_TRUE(frame([&] { type("0"); }));
    EXPECT_EQ(UTL_http_get_proxy(), "proxy.lan:80");

    const std::string prefs = dir + "Skyrelm Installer.prf";
    save_installer_prefs(prefs);
    EXPECT_NE(rig::read_file(prefs).find("\n_proxy_host proxy.lan:80\n"), std::string::npos) << rig::read_file(prefs);

    ASSERT_TRUE(frame([&] { key(1, 36); }));  // Home
    ASSERT_TRUE(frame([&] {
        for (int i = 0; i < 12; ++i) key(127, 46);  // forward delete
    }));
    EXPECT_EQ(UTL_http_get_proxy(), "");
    save_installer_prefs(prefs);
    EXPECT_EQ(rig::read_file(prefs).find("_proxy_host"), std::string::npos) << rig::read_file(prefs);
}

// A language button makes its language current (the translations reload)
// and is the one drawn lit from the next frame on; the choice is kept for
// the preferences, and the frame's language step loads that language's
// button captions and, for Russian only, the faces 10 % narrower.
TEST_F(PrefsDialog, LanguageButtonMakesItsLanguageCurrent)
{
    const std::vector<int> languages = available_languages();
    ASSERT_GE(languages.size(), 4u) << "the default list has English and every embedded translation";
    ASSERT_TRUE(frame());
    EXPECT_EQ(lit_buttons().size(), 1u);
    const std::string sample = "Skyrelm 10: Check Disk Space";
    const float english_width = font_face_text_width(FACE_REGULAR, sample);
    for (size_t i = languages.size(); i-- > 0;) {
        const float x = float(i / 3) * 100 + 50, y = 250 - float(i % 3) * 20;
        ASSERT_TRUE(frame([&] { click(x, y); }));
        EXPECT_EQ(current_language(), languages[i]) << i;
        EXPECT_EQ(installer_preferences.language, get_language_code(languages[i]));
        ui_reload_elements_if_needed(current_language());
        EXPECT_EQ(ui_elements_language(), languages[i]);
        EXPECT_NEAR(font_face_text_width(FACE_REGULAR, sample) / english_width,
                    languages[i] == LANG_RUSSIAN ? 0.9 : 1.0, 0.02) << i;
        ASSERT_TRUE(frame());
        const std::vector<float> lit = lit_buttons();
        ASSERT_EQ(lit.size(), 1u) << i;
        EXPECT_NEAR(lit[0], x - 45, 1) << i;
        EXPECT_EQ(ui_screen.dialog, DIALOG_PREFS);
    }
}

// Escape, Return (the field does not take it) and a press on either close
// box close the dialog; a press elsewhere does not.
TEST_F(PrefsDialog, ClosesByEscapeReturnAndTheCloseBoxes)
{
    const float w = 700, h = 380;
    struct Case {
        const char* what;
        std::function<void()> events;
        bool closes;
    } cases[] = {
        {"Escape", [this] { key(27, 27); }, true},
        {"Return", [this] { key(13, 13); }, true},
        {"left close box", [&] { click(16, h - 10); }, true},
        {"right close box", [&] { click(w - 16, h - 10); }, true},
        {"title bar", [&] { click(w / 2, h - 10); }, false},
        {"a letter", [this] { key('q', 'Q'); }, false},
    };
    for (const Case& c : cases) {
        BTN_set_dialog(DIALOG_PREFS);
        ASSERT_TRUE(frame()) << c.what;
        ASSERT_NE(focus_current(), 0) << c.what;
        const bool open = frame(c.events);
        EXPECT_EQ(open, !c.closes) << c.what;
        EXPECT_EQ(ui_screen.dialog, c.closes ? 0 : DIALOG_PREFS) << c.what;
    }
}

namespace {

int g_loop_target_os = 2;

void draw_prefs_frame()
{
    on_frame_draw();
    prefs_dialog_frame(&g_loop_target_os);
}

void push_key(SDL_Keycode sym)
{
    for (Uint32 type : {SDL_KEYDOWN, SDL_KEYUP}) {
        SDL_Event e{};
        e.type = type;
        e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
        e.key.keysym.sym = sym;
        e.key.windowID = SDL_GetWindowID(SDL_GL_GetCurrentWindow());
        ASSERT_EQ(SDL_PushEvent(&e), 1);
    }
}

}  // namespace

// The main loop's frame step with keys arriving from the window between
// frames: the field that took the keyboard in one frame receives the keys
// of the next, and Escape then closes the dialog.
TEST_F(PrefsDialog, MainLoopFramesRouteWindowKeysToTheField)
{
    run_one_frame(draw_prefs_frame);
    ASSERT_NE(focus_current(), 0);
    push_key(SDLK_x);
    push_key(SDLK_y);
    run_one_frame(draw_prefs_frame);
    EXPECT_EQ(UTL_http_get_proxy(), "xy");
    EXPECT_EQ(ui_screen.dialog, DIALOG_PREFS);
    push_key(SDLK_ESCAPE);
    run_one_frame(draw_prefs_frame);
    EXPECT_EQ(ui_screen.dialog, 0);
}

// The screen runs its own frames until it is closed and leaves the wizard
// window (dialog 0) current.
TEST_F(PrefsDialog, ScreenRunsUntilClosedAndReturnsToTheWizardWindow)
{
    BTN_set_dialog(0);
    push_key(SDLK_RETURN);
    general_preferences_screen();
    EXPECT_EQ(ui_screen.dialog, 0);
    EXPECT_EQ(ui_screen.previous_dialog, DIALOG_PREFS);
    EXPECT_FALSE(quit_is_requested());
}

// ---- The program in a real X server ----

// OPTIONS on the web update's Welcome page opens the dialog; Windows is
// picked in the pop-up, a proxy host typed, Return closes it, and QUIT on
// the same page ends the program, whose saved preferences hold the proxy.
TEST(GuiPrefs, OptionsOnTheWelcomePageAndTheProxySavedAtExit)
{
    if (!gui::tools_present()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    rig::temp_dir tmp("skyrelm-gui-prefs");
    const std::string install = tmp.path() + "Skyrelm 10/";
    // An empty folder is no copy and would be refused: these folders make one.
    for (const char* sub : {"", "Airfoils", "Instructions", "Output", "Resources"})
        ASSERT_EQ(mkdir((install + sub).c_str(), 0755), 0);
    gui::session s(tmp.path());
    ASSERT_TRUE(s.start_display());
    ASSERT_TRUE(s.launch({install}));
    ASSERT_TRUE(s.click("nav", "OPTIONS"));
    ASSERT_TRUE(s.wait_for([](const gui::trace& t) { return t.dialog == DIALOG_PREFS; }, 30)) << s.log();
    ASSERT_TRUE(s.click("popup", "Operating System"));
    ASSERT_TRUE(s.click("item", "Windows"));
    ASSERT_TRUE(s.wait_for(
        [](const gui::trace& t) {
            const gui::widget* w = t.find("popup", "Operating System");
            return w && w->state == "Windows";
        },
        10));
    ASSERT_TRUE(s.type("proxy.lan:8080"));
    ASSERT_TRUE(s.key("Return"));
    ASSERT_TRUE(s.wait_page("Welcome", 10, 0));
    ASSERT_TRUE(s.click("nav", "QUIT"));
    EXPECT_EQ(s.wait_exit(20), 0);
    const std::string text = s.log();
    EXPECT_NE(text.find("Preferences: download for system 2"), std::string::npos) << text;
    // The wizard stayed on its page: Welcome was entered once.
    EXPECT_EQ(text.find("Page: Welcome"), text.rfind("Page: Welcome")) << text;
    const std::string prefs = rig::read_file(tmp.path() + "data/Skyrelm Installer.prf");
    EXPECT_NE(prefs.find("\n_proxy_host proxy.lan:8080\n"), std::string::npos) << prefs << "\n" << text;
}
