// The widget layer: label conventions, frame geometry, dialog placement and
// navigation-button placement from the recorded draws (no GL context); the
// widgets' input rules frame by frame with synthetic input, labels and the
// help tip in a real GL context with generated atlases; and pixels of drawn
// frames and text.
#include <SDL.h>
#include <gtest/gtest.h>

#include <png.h>

#include <array>
#include <cmath>
#include <functional>
#include <memory>

#include "OGL/OGL_api.h"
#include "OGL/OGL_context.h"
#include "OGL/OGL_font.h"
#include "OGL/OGL_window.h"
#include "TEX/TEX_manager.h"
#include "gl_test_util.h"
#include "rig/nginx_rig.h"
#include "services/alert.h"
#include "widgets/butn.h"
#include "services/hl_log.h"

namespace {

struct alert_exit {
    int code;
};
[[noreturn]] void throwing_exit(int code) { throw alert_exit{code}; }
std::vector<std::string> g_boxes;
void record_box(const char*, const char* text) { g_boxes.push_back(text); }

// Records every draw for the scope.
struct recording {
    std::vector<btn_draw_record> draws;
    recording() { BTN_record_draws(&draws); }
    ~recording() { BTN_record_draws(nullptr); }
    std::vector<btn_draw_record> of(int kind, int texture = -1) const
    {
        std::vector<btn_draw_record> out;
        for (const btn_draw_record& d : draws)
            if (d.kind == kind && (texture < 0 || d.texture == texture)) out.push_back(d);
        return out;
    }
    const btn_draw_record* text(const std::string& s) const
    {
        for (const btn_draw_record& d : draws)
            if (d.kind == btn_draw_record::TEXT && d.text == s) return &d;
        return nullptr;
    }
};

// A dialog-0 screen of the given window size, clean input, nothing armed.
void fresh_screen(int width = 800, int height = 600)
{
    ui_screen.window_width = width;
    ui_screen.window_height = height;
    ui_screen.scale = 1;
    ui_input = ui_input_state{};
    ui_now = 100;
    ui_begin_frame();
    ui_mouse_button(0, false);  // a release ends anything armed by an earlier test
    ui_begin_frame();
    BTN_set_dialog(0);
}

// One frame of synthetic input: the mouse at (x, y) of the dialog, then the
// left button's events of this frame.
void frame(double t, float x, float y, bool press = false, bool release = false)
{
    ui_now = t;
    ui_begin_frame();
    ui_input.mouse_x = x;
    ui_input.mouse_y = y;
    if (press) ui_mouse_button(0, true);
    if (release) ui_mouse_button(0, false);
}

}  // namespace

// ---- Without a GL context ----

TEST(WidgetLabels, SplitIntoMainSecondAndTip)
{
    struct Case {
        std::string label, main, second, tip;
    } cases[] = {
        {"Left|Right{Tip", "Left", "Right", "Tip"},
        {"Left | Right { Tip", "Left", "Right", "Tip"},
        {"|Send reports", "", "Send reports", ""},
        {"Learn More { Click to learn more about how Corvane Research collects diagnostic information", "Learn More",
         "", "Click to learn more about how Corvane Research collects diagnostic information"},
        {"a|b|c", "a|b", "c", ""},
        {"a  |b", "a ", "b", ""},
        {"Plain", "Plain", "", ""},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        const split_label s = BTN_split_label(c.label);
        EXPECT_EQ(s.main, c.main) << c.label;
        EXPECT_EQ(s.second, c.second) << c.label;
        EXPECT_EQ(s.tip, c.tip) << c.label;
    }
}

TEST(WidgetFrames, ThreeSliceBarTilesTheMiddleAndCutsTheLastTile)
{
    // Spans in window units and atlas pixels: {x0, x1, u0, u1} per quad.
    struct Span {
        float x0, x1, u0, u1;
    };
    struct Case {
        int style;
        float centre_x, width;
        float height, v0, atlas_u, atlas_v;
        std::vector<Span> quads;
    } cases[] = {
        // w 100, L 150, c 10, tile 32: two whole tiles, the third cut at 240 (half a tile).
        {3, 200, 100, 26, 486, 512, 512,
         {{150, 160, 304, 314}, {160, 192, 314, 346}, {192, 224, 314, 346}, {224, 240, 314, 330}, {240, 250, 346, 356}}},
        // 51 rounds to 52 (half away from zero), the centre 200.5 to 201; w 52: one whole tile, no empty one.
        {3, 200.5f, 51, 26, 486, 512, 512, {{175, 185, 304, 314}, {185, 217, 314, 346}, {217, 227, 346, 356}}},
        // Extra width 2 on each side: w 64, L 68, c 26, tile 16 cut at 106.
        {10, 100, 60, 24, 488, 512, 512, {{68, 94, 357, 383}, {94, 106, 383, 395}, {106, 132, 399, 425}}},
        // Elements atlas: u over 1024, v over 128.
        {11, 100, 40, 31, 96, 1024, 128, {{80, 96, 926, 942}, {96, 104, 942, 950}, {104, 120, 958, 974}}},
        // Style 1 sits 3 lower.
        {1, 100, 20, 26, 487, 512, 512, {{90, 100, 1, 11}, {100, 110, 91, 101}}},
    };
    fresh_screen();
    for (const Case& c : cases) {
        recording rec;
        BTN_frame1(c.style, c.centre_x, 100, c.width, 62, 0.5f);
        const auto quads = rec.of(btn_draw_record::QUAD);
        ASSERT_EQ(quads.size(), c.quads.size()) << "style " << c.style << " width " << c.width;
        for (size_t i = 0; i < quads.size(); ++i) {
            const btn_draw_record& q = quads[i];
            const float bottom = 100 + (c.style <= 2 ? -3 : 0) - c.height / 2;
            EXPECT_FLOAT_EQ(q.corners[0].x, c.quads[i].x0) << "style " << c.style << " quad " << i;
            EXPECT_FLOAT_EQ(q.corners[2].x, c.quads[i].x1) << "style " << c.style << " quad " << i;
            EXPECT_NEAR(q.corners[0].u * c.atlas_u, c.quads[i].u0, 1e-3) << "style " << c.style << " quad " << i;
            EXPECT_NEAR(q.corners[2].u * c.atlas_u, c.quads[i].u1, 1e-3) << "style " << c.style << " quad " << i;
            EXPECT_FLOAT_EQ(q.corners[0].y, bottom) << "style " << c.style;
            EXPECT_FLOAT_EQ(q.corners[2].y, bottom + c.height) << "style " << c.style;
            EXPECT_NEAR(q.corners[0].v * c.atlas_v, c.v0, 1e-3) << "style " << c.style;
            EXPECT_NEAR(q.corners[2].v * c.atlas_v, c.v0 + c.height, 1e-3) << "style " << c.style;
            EXPECT_EQ(q.texture, c.style == 11 ? TEX_SLOT_ELEMENTS : TEX_SLOT_INTERFACE);
            EXPECT_EQ(q.colour, 62);
        }
    }
}

TEST(WidgetFrames, NineSliceBoxCoversTheOutsetRectangle)
{
    fresh_screen();
    recording rec;
    // Type 16 (side 100, corners 35, bands 30, outsets 9/14/4) at (10, 10), 200 x 100.
    BTN_frame2(16, 10, 10, 200, 100, "", 1);
    const auto quads = rec.of(btn_draw_record::QUAD, TEX_SLOT_INTERFACE);
    // Columns: corner, 4 whole tiles of 30, one cut to 28, corner; rows: band, one whole, one cut to 18, band.
    ASSERT_EQ(quads.size(), 7u * 4u);
    float left = 1e9, right = -1e9, bottom = 1e9, top = -1e9;
    for (const auto& q : quads) {
        left = std::min(left, q.corners[0].x);
        right = std::max(right, q.corners[2].x);
        bottom = std::min(bottom, q.corners[0].y);
        top = std::max(top, q.corners[2].y);
    }
    EXPECT_FLOAT_EQ(left, 1);
    EXPECT_FLOAT_EQ(right, 219);
    EXPECT_FLOAT_EQ(bottom, -4);
    EXPECT_FLOAT_EQ(top, 114);
    // The fifth column (row 0) is cut at 184 with its u interpolated: 238 + 30 * 28 / 30.
    const auto& cut = quads[5];
    EXPECT_FLOAT_EQ(cut.corners[0].x, 156);
    EXPECT_FLOAT_EQ(cut.corners[2].x, 184);
    EXPECT_NEAR(cut.corners[2].u * 512, 266, 1e-3);
    // The third row is cut at 84, its v interpolated: 388 + 40 * 18 / 40.
    const auto& cut_row = quads[2 * 7];
    EXPECT_FLOAT_EQ(cut_row.corners[0].y, 66);
    EXPECT_FLOAT_EQ(cut_row.corners[2].y, 84);
    EXPECT_NEAR(cut_row.corners[2].v * 512, 406, 1e-3);
}

TEST(WidgetFrames, ProgrammingErrorsRaiseTheInternalAlert)
{
    rig::temp_dir tmp("skyrelm_ui");
    ASSERT_FALSE(tmp.path().empty());
    alert_set_exit(throwing_exit);
    alert_set_message_box(record_box);
    struct Case {
        const char* text;
        const char* location;
        std::function<void()> call;
    } cases[] = {
        {"Bad BTN_frame1 call!", "(butn:611)", [] { BTN_frame1(14, 0, 0, 10, 62, 1); }},
        {"Bad BTN_frame2 call!", "(butn:678)", [] { BTN_frame2(13, 0, 0, 10, 10, "", 1); }},
        {"Found | char in text string!", "(butn:1328)", [] {
             int selected = 0;
             BTN_popup(100, 100, &selected, "Pick", "a|b", '-');
         }},
    };
    fresh_screen();
    for (const Case& c : cases) {
        g_boxes.clear();
        const std::string log_path = tmp.path() + c.location + ".txt";
        log_start(log_path);  // a fatal alert closes the log
        int code = -1;
        try {
            c.call();
        } catch (const alert_exit& e) {
            code = e.code;
        }
        EXPECT_EQ(code, 1) << c.text;
        ASSERT_EQ(g_boxes.size(), 1u) << c.text;
        EXPECT_NE(g_boxes[0].find(c.text), std::string::npos) << g_boxes[0];
        log_close();
        EXPECT_NE(rig::read_file(log_path).find(c.location), std::string::npos) << c.location;
    }
    alert_set_exit(nullptr);
    alert_set_message_box(nullptr);
}

TEST(WidgetDialogs, SizeAndCentreEachDialog)
{
    struct Case {
        int window_w, window_h, code;
        float width, height, origin_x, origin_y;
    } cases[] = {
        {800, 600, 998, 700, 380, 50, 110},
        {800, 600, 994, 420, 260, 190, 170},
        {801, 600, 994, 420, 260, 191, 170},    // 190.5 rounds away from zero
        {1600, 600, 994, 420, 260, 190, 170},   // wider than twice the height: the left half
        {1400, 600, 998, 700, 380, 0, 110},     // the left half is exactly as wide as the dialog
        {1800, 600, 994, 420, 260, 690, 170},   // three times the height: the whole width
        {600, 300, 998, 700, 380, 0, 0},        // too small: never a negative origin
        {800, 600, 0, 800, 600, 0, 0},
        {800, 600, -1, 1024, 768, 0, 0},
    };
    for (const Case& c : cases) {
        fresh_screen(c.window_w, c.window_h);
        ui_input.held[0] = ui_input.down[0] = true;
        ui_input.help_text = "tip";
        BTN_set_dialog(c.code);
        EXPECT_EQ(ui_screen.dialog, c.code);
        EXPECT_EQ(ui_screen.previous_dialog, 0);
        EXPECT_FLOAT_EQ(ui_screen.width, c.width) << c.window_w << " " << c.code;
        EXPECT_FLOAT_EQ(ui_screen.height, c.height) << c.window_w << " " << c.code;
        EXPECT_FLOAT_EQ(ui_screen.origin_x, c.origin_x) << c.window_w << "x" << c.window_h << " " << c.code;
        EXPECT_FLOAT_EQ(ui_screen.origin_y, c.origin_y) << c.window_w << "x" << c.window_h << " " << c.code;
        EXPECT_FALSE(ui_input.held[0] || ui_input.down[0]);
        EXPECT_TRUE(ui_input.help_text.empty());
    }
    BTN_set_dialog(998);
    EXPECT_EQ(ui_screen.title, "Prefs");
}

TEST(WidgetDialogs, ClosableDialogClosesOnATopCornerPressOrEscape)
{
    struct Case {
        float x, y;
        bool press, escape;
        bool closes;
    } cases[] = {
        {3, 379, true, false, true},      // left corner, outside the close box itself
        {690, 365, true, false, true},    // right corner
        {26, 379, true, false, false},    // just past the corner
        {350, 379, true, false, false},
        {350, 200, false, true, true},
        {3, 379, false, false, false},    // hovering is not pressing
    };
    for (const Case& c : cases) {
        fresh_screen();
        BTN_set_dialog(998);
        frame(200, c.x, c.y, c.press);
        ui_input.escape_pressed = c.escape;
        const int result = BTN_screen_frame(true, 16);
        EXPECT_EQ(result != 0, c.closes) << c.x << "," << c.y;
        EXPECT_EQ(ui_screen.dialog, c.closes ? 0 : 998) << c.x << "," << c.y;
        EXPECT_FALSE(c.closes && ui_input.escape_pressed);
    }
}

TEST(WidgetNav, SpriteWidthsFollowTheLanguageColumn)
{
    struct Case {
        int language, sprite, left, width;
    } cases[] = {
        {0, NAV_QUIT, 0, 56},      {0, NAV_CONTINUE, 145, 101}, {0, NAV_OPTIONS, 605, 86},
        {2, NAV_GO_BACK, 96, 85},  {2, NAV_OPTIONS, 762, 97},   {3, NAV_SELECT_NONE, 346, 76},
        {5, NAV_SELECT_ALL, 269, 152}, {7, NAV_CONTINUE, 145, 101},  // no atlas of its own: English
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nav_sprite_left(c.language, c.sprite), c.left) << c.language << " " << c.sprite;
        EXPECT_EQ(nav_sprite_width(c.language, c.sprite), c.width) << c.language << " " << c.sprite;
    }
}

TEST(WidgetNav, WizardButtonsSitTenUnitsApart)
{
    struct Case {
        bool next_is_quit, has_back, options;
        // sprite spans in drawing order: {x0, x1, u0 (pixels), alpha}
        std::vector<std::array<float, 4>> sprites;
    } cases[] = {
        // QUIT from 30 (56 wide), OPTIONS from QUIT's width (76) + 40, GO BACK (89 wide) ending at
        // 760 - 121, CONTINUE (101 wide) ending at 770: left to right, the order Tab follows.
        {false, true, true, {{30, 86, 0, 1}, {116, 202, 605, 1}, {550, 639, 56, 1}, {669, 770, 145, 1}}},
        {false, false, false, {{30, 86, 0, 1}, {116, 202, 605, 0.5f}, {550, 639, 56, 0.5f}, {669, 770, 145, 1}}},
        // The right-hand button reads QUIT; the left QUIT and OPTIONS are gone.
        {true, true, false, {{595, 684, 56, 1}, {714, 770, 0, 1}}},
    };
    for (const Case& c : cases) {
        fresh_screen();
        page_view view;
        view.has_next = true;
        view.next_is_quit = c.next_is_quit;
        view.has_back = c.has_back;
        view.options = c.options;
        recording rec;
        draw_wizard_window(view);
        std::vector<btn_draw_record> sprites;
        for (const auto& q : rec.of(btn_draw_record::QUAD, TEX_SLOT_ELEMENTS))
            if (q.colour == 113) sprites.push_back(q);
        ASSERT_EQ(sprites.size(), c.sprites.size());
        for (size_t i = 0; i < sprites.size(); ++i) {
            EXPECT_FLOAT_EQ(sprites[i].corners[0].x, c.sprites[i][0]) << i;
            EXPECT_FLOAT_EQ(sprites[i].corners[2].x, c.sprites[i][1]) << i;
            EXPECT_NEAR(sprites[i].corners[0].u * 1024, c.sprites[i][2], 1e-3) << i;
            EXPECT_FLOAT_EQ(sprites[i].alpha, c.sprites[i][3]) << i;
            EXPECT_FLOAT_EQ(sprites[i].corners[0].y, 12);
            EXPECT_FLOAT_EQ(sprites[i].corners[2].y, 34);
        }
    }
}

TEST(WidgetNav, WizardActionsReportOnlyEnabledButtons)
{
    struct Case {
        float x, y;
        bool has_back, options;
        int action;
    } cases[] = {
        {50, 20, true, true, WIZ_QUIT},   {150, 20, true, true, WIZ_OPTIONS}, {150, 20, true, false, WIZ_NONE},
        {700, 20, true, true, WIZ_NEXT},  {600, 20, true, true, WIZ_BACK},    {600, 20, false, true, WIZ_NONE},
        {400, 20, true, true, WIZ_NONE},
    };
    for (const Case& c : cases) {
        fresh_screen();
        page_view view;
        view.has_next = true;
        view.has_back = c.has_back;
        view.options = c.options;
        recording rec;  // nothing drawn without a context
        frame(200, c.x, c.y, true);
        EXPECT_EQ(draw_wizard_window(view), c.action) << c.x;
    }
}

// ---- Input rules, frame by frame ----

TEST(WidgetInput, PushButtonFiresOnlyOnAReleaseOverTheButtonItWasPressedOn)
{
    // The button is 100 wide at (200, 100); each step gives the button's
    // centre x this frame, the mouse, and the left button's events.
    struct Step {
        float button_x, mx, my;
        bool press, release;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        int fires;
    } cases[] = {
        {"press and release on it", {{200, 200, 100, true, false}, {200, 210, 105, false, true}}, 1},
        {"pressed, dragged off, released",
         {{200, 200, 100, true, false}, {200, 200, 130, false, false}, {200, 200, 130, false, true}}, 0},
        {"pressed off, released on", {{200, 200, 130, true, false}, {200, 200, 100, false, true}}, 0},
        {"pressed on, released off, then pressed off and released on",
         {{200, 200, 100, true, false},
          {200, 400, 100, false, true},
          {200, 400, 100, true, false},
          {200, 200, 100, false, true}},
         0},
        {"the button moved between press and release",
         {{200, 200, 100, true, false}, {230, 230, 100, false, false}, {230, 230, 100, false, true}}, 0},
        {"press and release within one frame", {{200, 200, 100, true, true}}, 1},
        {"two clicks", {{200, 200, 100, true, false}, {200, 200, 100, false, true}, {200, 200, 100, true, true}}, 2},
    };
    for (const Case& c : cases) {
        fresh_screen();
        int fires = 0;
        double t = 200;
        for (const Step& s : c.steps) {
            frame(t += 0.1, s.mx, s.my, s.press, s.release);
            fires += BTN_button(s.button_x, 100, 100, false, 1, "Go", "-");
        }
        frame(t += 0.1, 0, 0);
        fires += BTN_button(200, 100, 100, false, 1, "Go", "-");
        EXPECT_EQ(fires, c.fires) << c.what;
    }
}

TEST(WidgetInput, CheckBoxActsOnThePressAndASelectedRadioStaysSelected)
{
    fresh_screen();
    int value = 0;
    frame(200, 100, 104, true);
    EXPECT_TRUE(BTN_check(100, 100, &value, "Check"));
    EXPECT_EQ(value, 1);
    frame(200.1, 100, 104, false, true);
    EXPECT_FALSE(BTN_check(100, 100, &value, "Check")) << "the release does nothing";
    EXPECT_EQ(value, 1);
    frame(200.2, 100, 90, true);
    EXPECT_FALSE(BTN_check(100, 100, &value, "Check")) << "below the box";
    EXPECT_EQ(value, 1);

    struct Case {
        int selection, choice, after;
    } cases[] = {{2, 2, 2}, {2, 3, 3}};
    for (const Case& c : cases) {
        int selection = c.selection;
        frame(201, 100, 104, true);
        EXPECT_TRUE(BTN_radio(100, 100, &selection, c.choice, "Radio"));
        EXPECT_EQ(selection, c.after) << c.selection << " " << c.choice;
    }
}

TEST(WidgetPalette, SampledSlotsComeFromTheLegendPixels)
{
    palette_reset();
    // A 512 x 512 image, first row at the top, with a distinct colour on each legend pixel.
    std::vector<unsigned char> rgba(512 * 512 * 4, 0);
    struct Case {
        int slot, x, y;
    } cases[] = {{43, 319, 356}, {44, 319, 364}, {45, 319, 372}, {46, 319, 380}, {47, 319, 388},
                 {49, 319, 396}, {50, 319, 404}, {51, 319, 412}, {52, 319, 420}, {53, 395, 396},
                 {54, 319, 428}, {55, 319, 436}, {56, 319, 444}};
    for (const Case& c : cases) {
        unsigned char* p = &rgba[(c.y * 512 + c.x) * 4];
        p[0] = static_cast<unsigned char>(c.slot * 2);
        p[1] = static_cast<unsigned char>(c.slot * 3);
        p[2] = 255;
    }
    palette_sample_from_atlas(rgba.data(), 16, 16);
    EXPECT_FLOAT_EQ(ui_palette.rgb[52][0], 0.5f) << "an image too small for the legend changes nothing";
    palette_sample_from_atlas(rgba.data(), 512, 512);
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(ui_palette.rgb[c.slot][0], c.slot * 2 / 255.0f) << c.slot;
        EXPECT_FLOAT_EQ(ui_palette.rgb[c.slot][1], c.slot * 3 / 255.0f) << c.slot;
        EXPECT_FLOAT_EQ(ui_palette.rgb[c.slot][2], 1.0f) << c.slot;
    }
    EXPECT_FLOAT_EQ(ui_palette.rgb[48][0], (44 * 2 + 47 * 2) / 2 / 255.0f) << "the mean of 44 and 47";
    EXPECT_FLOAT_EQ(ui_palette.rgb[78][2], 0.8f) << "static slots stay";
    palette_reset();
}

TEST(WidgetInput, MouseStateFromWindowEvents)
{
    fresh_screen(800, 600);
    BTN_set_dialog(998);  // origin (50, 110)
    ui_mouse_from_window(150, 100);
    EXPECT_FLOAT_EQ(ui_input.mouse_x, 100);
    EXPECT_FLOAT_EQ(ui_input.mouse_y, 390);
    // {time, press or release, down, up, double, quick, held long, held very long}
    struct Step {
        double t;
        int event;  // 1 press, -1 release, 0 none
        bool down, up, twice, quick, held_long, held_very_long;
    } steps[] = {
        {200.0, 1, true, false, false, false, false, false},
        {200.1, -1, false, true, false, true, false, false},
        {200.3, 1, true, false, true, false, false, false},   // within the double-click time
        {200.6, 0, false, false, true, false, true, false},
        {201.5, -1, false, true, true, false, false, false},  // held 1.2 s: not quick
        {205.0, 1, true, false, false, false, false, false},
        {206.2, 0, false, false, false, false, true, true},
    };
    for (const Step& s : steps) {
        ui_now = s.t;
        ui_begin_frame();
        if (s.event) ui_mouse_button(0, s.event > 0);
        EXPECT_EQ(ui_input.down[0], s.down) << s.t;
        EXPECT_EQ(ui_input.up[0], s.up) << s.t;
        EXPECT_EQ(ui_input.double_click[0], s.twice) << s.t;
        if (s.up) {
            EXPECT_EQ(ui_input.quick[0], s.quick) << s.t;
        }
        EXPECT_EQ(ui_input.held_long[0], s.held_long) << s.t;
        EXPECT_EQ(ui_input.held_very_long[0], s.held_very_long) << s.t;
    }
    EXPECT_DOUBLE_EQ(ui_input.last_press_time[0], 205.0);
    EXPECT_DOUBLE_EQ(ui_input.last_activity_time, 205.0);
}

// ---- In a real GL context, with generated atlases ----

namespace {

using bytes = std::vector<uint8_t>;

bytes solid_png(int w, int h, uint8_t r, uint8_t g, uint8_t b)
{
    bytes px;
    for (int i = 0; i < w * h; ++i) px.insert(px.end(), {r, g, b, 255});
    return gl_test::make_png(w, h, PNG_COLOR_TYPE_RGBA, 8, px);
}

const uint8_t k_interface_rgb[3] = {200, 40, 40};

class WidgetsGL : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gl_test::open_test_window(tmp_, &dir, 320, 240)) << SDL_GetError();
        int w, h;
        main_window_size(&w, &h);
        struct Atlas {
            int slot, w, h;
            uint8_t r, g, b;
        } atlases[] = {{TEX_SLOT_INTERFACE, 512, 512, k_interface_rgb[0], k_interface_rgb[1], k_interface_rgb[2]},
                       {TEX_SLOT_ELEMENTS, 1024, 128, 40, 200, 40},
                       {TEX_SLOT_BACKGROUND, 1024, 1024, 40, 40, 200}};
        for (const Atlas& a : atlases) {
            const std::string path = dir + std::to_string(a.slot) + ".png";
            const bytes png = solid_png(a.w, a.h, a.r, a.g, a.b);
            rig::write_file(path, std::string(png.begin(), png.end()));
            ASSERT_EQ(tman_load(TEX_OPTIONAL, a.slot, 2360450, 0, path), a.slot);
        }
        fresh_screen(w, h);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    void TearDown() override
    {
        tman_shutdown();
        close_main_window();
        log_close();
        tmp_.reset();
        gl_test::check_leaks_now();
    }
    // Window pixel (x, y from the bottom).
    bytes pixel(int x, int y)
    {
        unsigned char p[4];
        glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
        return {p[0], p[1], p[2]};
    }
    std::unique_ptr<rig::temp_dir> tmp_;
    std::string dir;
};

}  // namespace

TEST_F(WidgetsGL, TwoLineLabelsSplitWhereTheLinesDifferLeast)
{
    struct Case {
        int mode;
        std::string text;
        bool lit;
        std::vector<std::string> lines;  // with two lines: first at y + 4, second at y - 6
    } cases[] = {
        {0, "one two three four", false, {"one two", "three four"}},
        {2, "abcde abcde abcde", false, {"abcde", "abcde abcde"}},  // equal difference: the earlier blank
        {2, "Installation-Folder", false, {"Installation-", "Folder"}},
        {0, "Choose a/folder please", false, {"Choose a/", "folder please"}},
        {0, "-Never split this long label", false, {"Never split this long label"}},
        {2, "Twelve bytes", false, {"Twelve bytes"}},
        {1, "one two three four", false, {"one two three four"}},
        {0, "one two three four", true, {"one two", "three four"}},
        {0, "", false, {}},
    };
    for (const Case& c : cases) {
        recording rec;
        BTN_label2(300, 100, c.mode, c.text, c.lit, 1);
        const auto texts = rec.of(btn_draw_record::TEXT);
        ASSERT_EQ(texts.size(), c.lines.size()) << c.text;
        for (size_t i = 0; i < texts.size(); ++i) {
            EXPECT_EQ(texts[i].text, c.lines[i]) << c.text;
            const float y = c.lines.size() == 2 ? (i == 0 ? 104 : 94) : 99;
            EXPECT_FLOAT_EQ(texts[i].corners[0].y, y) << c.text;
            EXPECT_EQ(texts[i].align, c.mode == 0 ? 2 : (c.mode == 2 ? 0 : 1)) << c.text;
            EXPECT_EQ(texts[i].colour, c.lit ? 95 : 52) << c.text;
        }
    }
}

TEST_F(WidgetsGL, CheckBoxLabelPartsAndTheHelpTipAfterOneSecondOfRest)
{
    int value = 0;
    const std::string tip = "Sends a report when something goes wrong";
    struct Case {
        double rest;
        bool tip_shown;
    } cases[] = {{0.5, false}, {0.99, false}, {1.2, true}};
    for (const Case& c : cases) {
        frame(300, 10, 10);
        ui_mouse_from_window(100, static_cast<int>(ui_screen.window_height - 104));  // a movement: activity now
        frame(300 + c.rest, 100, 104);
        recording rec;
        BTN_check(100, 100, &value, "Left text | Right text { " + tip, false);
        BTN_help_and_cursor(0);
        ASSERT_NE(rec.text("Left text"), nullptr);
        EXPECT_EQ(rec.text("Left text")->align, ALIGN_RIGHT);
        EXPECT_FLOAT_EQ(rec.text("Left text")->corners[0].x, 88);
        ASSERT_NE(rec.text("Right text"), nullptr);
        EXPECT_EQ(rec.text("Right text")->align, ALIGN_LEFT);
        EXPECT_FLOAT_EQ(rec.text("Right text")->corners[0].x, 112);
        const btn_draw_record* shown = rec.text(tip);
        EXPECT_EQ(shown != nullptr, c.tip_shown) << c.rest;
        if (shown) {
            EXPECT_EQ(shown->colour, 56);
        }
        EXPECT_TRUE(ui_input.help_text.empty()) << "the overlay clears the help text";
    }
}

TEST_F(WidgetsGL, PopUpOpensChoosesAndCloses)
{
    const std::string label =
        "Operating System to download Skyrelm for:|(Install and copy the entire Skyrelm folder to another computer "
        "if you like)";
    const float x = 160, y = 100;
    // Items stack downwards with the current one on the field: with the last
    // of three current, item i spans y - 2 + 12 * (2 - i) .. + 12.
    auto item_y = [&](int i) { return y - 2 + 12.0f * (2 - i) + 6; };
    int selected = 7;
    {
        recording rec;
        frame(400, 0, 0);
        EXPECT_FALSE(BTN_popup(x, y, &selected, label, "Macintosh-Windows-Linux", '-'));
        EXPECT_EQ(selected, 2) << "a stored 7 shows the last choice";
        ASSERT_NE(rec.text("Linux"), nullptr);
        EXPECT_EQ(rec.text("Linux")->colour, 47);
        // The main text left of the control, the second right of it (each long enough to take two lines).
        std::string left, right;
        for (const auto& t : rec.of(btn_draw_record::TEXT)) {
            if (t.align == ALIGN_RIGHT && t.corners[0].x < x) left += t.text + " ";
            if (t.align == ALIGN_LEFT && t.corners[0].x > x) right += t.text + " ";
        }
        EXPECT_EQ(left, "Operating System to download Skyrelm for: ");
        EXPECT_NE(right.find("(Install and copy"), std::string::npos) << right;
    }

    // Each case opens the list with a press on the field at time 400 and
    // then plays its own frames: {t, mouse y, press, release}.
    struct Step {
        double t;
        float my;
        bool press, release;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        bool open_after;
        int chosen;  // -1 none
    } cases[] = {
        {"press on an item", {{400.3, item_y(1), true, false}}, false, 1},
        {"release on an item 3 units away", {{400.2, item_y(0), false, true}}, false, 0},
        {"release where it was pressed, soon", {{400.2, y + 3, false, true}}, true, -1},
        {"release where it was pressed, after a second", {{401.2, y + 3, false, true}}, false, 2},
        {"press elsewhere", {{400.2, y + 3, false, true}, {400.5, y - 60, true, false}}, false, -1},
        {"release elsewhere", {{400.2, y - 60, false, true}}, true, -1},
    };
    for (const Case& c : cases) {
        selected = 2;
        frame(400, x, y + 3, true);
        BTN_popup(x, y, &selected, label, "Macintosh-Windows-Linux", '-');
        BTN_draw_popup_list();
        ASSERT_TRUE(BTN_popup_open()) << c.what;
        EXPECT_FALSE(ui_input.down[0]) << "the opening press is consumed";
        for (const Step& s : c.steps) {
            frame(s.t, x, s.my, s.press, s.release);
            BTN_popup(x, y, &selected, label, "Macintosh-Windows-Linux", '-');
            BTN_draw_popup_list();
        }
        EXPECT_EQ(BTN_popup_open(), c.open_after) << c.what;
        frame(410, x, y - 60);
        selected = 2;
        const bool chose = BTN_popup(x, y, &selected, label, "Macintosh-Windows-Linux", '-');
        EXPECT_EQ(chose, c.chosen >= 0) << c.what;
        if (c.chosen >= 0) {
            EXPECT_EQ(selected, c.chosen) << c.what;
        }
        BTN_set_dialog(0);  // closes a list left open
    }
}

TEST_F(WidgetsGL, FramesDrawTheAtlasInsideAndNothingOutside)
{
    BTN_button(160, 120, 100, false, 1, "", "-");
    BTN_frame2(16, 20, 20, 60, 40, "", 1);
    const bytes atlas(k_interface_rgb, k_interface_rgb + 3), clear{0, 0, 0};
    struct Case {
        int x, y;
        bool inside;
    } cases[] = {
        {160, 120, true}, {112, 110, true}, {207, 130, true}, {160, 140, false}, {100, 120, false},
        {50, 40, true},   {12, 7, true},    {5, 3, false},    {95, 40, false},
    };
    for (const Case& c : cases) EXPECT_EQ(pixel(c.x, c.y), c.inside ? atlas : clear) << c.x << "," << c.y;
}

TEST_F(WidgetsGL, ButtonLabelIsDrawnInsideTheButtonInItsPaletteColour)
{
    // Slot 52 pure green, so the text stands out against the atlas colour; the
    // dialog 100 units in, so text drawn without the origin would land left of
    // the button.
    ui_palette.rgb[52][0] = ui_palette.rgb[52][2] = 0;
    ui_palette.rgb[52][1] = 1;
    ui_screen.origin_x = 100;
    BTN_button(60, 120, 120, false, 1, "Continue", "-");
    int text_pixels = 0, outside = 0;
    std::vector<unsigned char> rgba(320 * 240 * 4);
    glReadPixels(0, 0, 320, 240, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    for (int py = 0; py < 240; ++py)
        for (int px = 0; px < 320; ++px) {
            const unsigned char* p = &rgba[(py * 320 + px) * 4];
            if (p[1] <= 120 || p[0] >= 100 || p[2] >= 100) continue;  // not the text's green
            if (px >= 100 && px <= 220 && py >= 107 && py <= 133)
                ++text_pixels;
            else
                ++outside;
        }
    EXPECT_GT(text_pixels, 20);
    EXPECT_EQ(outside, 0);
}

// The main loop draws a frame only when its signature differs from the
// picture on screen: the signature must follow every visible change and
// nothing else, and a frame run with drawing off must leave the picture alone.
TEST_F(WidgetsGL, SignatureFollowsWhatIsShownAndDrawingOffDrawsNothing)
{
    struct look {
        float button_x = 160;
        std::string text = "Continue";
        float frame_alpha = 1;
        float slot_52_red = 0.5f;
    };
    auto draw = [](const look& l) {
        ui_begin_frame();
        ui_palette.rgb[52][0] = l.slot_52_red;
        BTN_frame2(16, 20, 20, 60, 40, "", l.frame_alpha);
        BTN_button(l.button_x, 120, 100, false, 1, "", "-");
        BTN_draw_text(52, 30, 200, l.text, 0, FACE_REGULAR, ALIGN_LEFT, 1);
        return BTN_frame_signature();
    };
    const look base;
    const uint64_t shown = draw(base);
    EXPECT_EQ(draw(base), shown) << "the same picture twice";

    glClear(GL_COLOR_BUFFER_BIT);
    set_frame_drawing(false);
    EXPECT_EQ(draw(base), shown) << "drawing off changes what the widgets report";
    set_frame_drawing(true);
    EXPECT_EQ(pixel(160, 120), bytes({0, 0, 0})) << "a frame with drawing off drew the button";
    EXPECT_EQ(pixel(50, 40), bytes({0, 0, 0})) << "a frame with drawing off drew the frame";

    struct change {
        const char* what;
        look l;
    } changes[] = {{"button moved a unit", base}, {"text", base}, {"frame alpha", base}, {"palette colour", base}};
    changes[0].l.button_x = 161;
    changes[1].l.text = "Continuf";
    changes[2].l.frame_alpha = 0.5f;
    changes[3].l.slot_52_red = 0.6f;
    for (const change& c : changes) EXPECT_NE(draw(c.l), shown) << c.what;
    palette_reset();
}
