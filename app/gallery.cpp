// The widget gallery ("--gallery"): the wizard window's look with a sample
// page, a second page with every control, a third with the world map
// scenery picker, and the drawn alert on F2. "--gallery_frames=N" closes it
// after N frames (smoke runs); "--gallery_page=N" opens page N (0..2). With
// SKYRELM_UI_TRACE set it writes the widget trace like the wizards do.
//
// Index
//   1. Window input -> widget input
//   2. The pages
//   3. The frame loop
#include "app/gallery.h"
#include "app/main_loop.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "OGL/OGL_context.h"
#include "OGL/OGL_window.h"
#include "TEX/TEX_manager.h"
#include "thread/UTL_thread.h"
#include "services/alert.h"
#include "widgets/butn.h"
#include "widgets/butn_alert.h"
#include "widgets/butn_field.h"
#include "widgets/butn_map.h"
#include "host/hl_init.h"
#include "services/hl_options.h"
#include "services/translate.h"

// ---- 1. Window input -> widget input ----

namespace {

enum { KEY_CODE_ESCAPE = 27, KEY_CODE_F2 = 113 };

// The program's own input handling, plus the gallery's two keys.
struct gallery_delegate : skyrelm_window_delegate {
    bool raise_alert = false;

    void key_down(int character, int code, int flags) override
    {
        skyrelm_window_delegate::key_down(character, code, flags);
        // Neither key is one a text field takes. Escape also acknowledges an
        // alert; only on a page it closes the gallery.
        if (code == KEY_CODE_ESCAPE && ui_screen.dialog == 0) request_quit();
        if (code == KEY_CODE_F2 && ui_screen.dialog == 0) raise_alert = true;
    }
    // The gallery has nothing to lose: its close button simply quits.
    void close_requested() override { request_quit(); }
};

// ---- 2. The pages ----

struct gallery_state {
    int page = 0;
    int check_a = 1, check_b = 0, check_small = 1;
    int radio = 1;
    int popup = 2;
    std::string name = "Skyrelm 10";
    std::string folder = "/home/pilot/Skyrelm 10/";
    std::string digits = "12345";
    int pushes = 0;
    bool raise_alert = false;
    // The map page: sample scenery and sizes (no engine here).
    int32_t available[MAP_CELL_COUNT] = {};
    int32_t selection[MAP_CELL_COUNT] = {};
    int64_t cell_kb[MAP_CELL_COUNT] = {};
    int map_changes = 0;
};

const std::string k_steps[] = {"Look of the wizard", "Controls", "World map", "Alerts"};
const int k_step_count = 4;
const char* const k_page_titles[] = {"Look of the wizard", "Controls", "World map"};

// Sample scenery: rectangles of land by south-west corners in degrees
// (south, west, north, east, all included), sizes that vary from cell to
// cell; the middle of North America and of Europe selected.
void fill_sample_map(gallery_state& g)
{
    const int regions[][4] = {
        {20, -130, 60, -60}, {-60, -80, 10, -40}, {30, -10, 60, 40}, {-40, 10, 30, 40},
        {10, 60, 50, 130},   {-40, 110, -20, 150}, {60, -170, 60, -140},
    };
    for (const auto& r : regions)
        for (int lat = r[0]; lat <= r[2]; lat += 10)
            for (int lon = r[1]; lon <= r[3]; lon += 10) {
                const int cell = map_cell_index((lon + 180) / 10, (lat + 90) / 10);
                g.available[cell] = 1;
                g.cell_kb[cell] = 40000 + (cell * 7919 % 23) * 37000;
            }
    const int selected[][4] = {{30, -110, 40, -80}, {40, 0, 50, 10}};
    for (const auto& r : selected)
        for (int lat = r[0]; lat <= r[2]; lat += 10)
            for (int lon = r[1]; lon <= r[3]; lon += 10) g.selection[map_cell_index((lon + 180) / 10, (lat + 90) / 10)] = 1;
}

void sample_page(gallery_state& g)
{
    page_view view;
    view.heading = "Widget gallery";
    view.body = "This page shows the wizard window as every page draws it: the step titles on the left, a heading, "
                "body text wrapped to the panel, three choices and a progress bar. CONTINUE leads to the controls; "
                "F2 or the last choice raises a sample warning.";
    view.choice_labels[0] = "A first choice";
    view.choice_labels[1] = "Show the controls";
    view.choice_labels[2] = "Raise a sample warning";
    view.choice_count = 3;
    view.progress = 0.4f;
    view.progress_text = "Installing: 412 of 1030 files, 40 percent";
    view.has_next = true;
    view.step_titles = k_steps;
    view.step_count = k_step_count;
    view.current_step = 0;
    const int action = draw_wizard_window(view);
    if (action == WIZ_NEXT || action == WIZ_CHOICE0 + 1) g.page = 1;
    if (action == WIZ_CHOICE0 + 2) g.raise_alert = true;
}

void controls_page(gallery_state& g, bool* quit)
{
    page_view view;
    view.heading = "Controls";
    view.has_back = true;
    view.has_next = true;
    view.options = true;
    view.step_titles = k_steps;
    view.step_count = k_step_count;
    view.current_step = 1;
    const int action = draw_wizard_window(view);
    if (action == WIZ_BACK) g.page = 0;
    if (action == WIZ_NEXT) g.page = 2;
    if (action == WIZ_QUIT) *quit = true;

    BTN_check(330, 430, &g.check_a, "Check box|with a second text");
    BTN_check(330, 405, &g.check_b, "Unchecked {A help tip shows after the mouse rests here for a second.");
    BTN_check(330, 380, &g.check_small, "Small form", true);
    BTN_radio(560, 430, &g.radio, 0, "|First choice");
    BTN_radio(560, 405, &g.radio, 1, "|Second choice");
    BTN_radio(560, 380, &g.radio, 2, "|Third choice");
    BTN_field(330, 340, &g.name, 24, "Name|up to 24 bytes", 160, true);
    BTN_field(330, 315, &g.folder, 200, "Folder", 300, false);
    BTN_field(330, 290, &g.digits, 8, "Number {Tab and Shift+Tab move between the fields.", 80, false);
    BTN_popup(420, 250, &g.popup, "Operating System|to download for", "Macintosh-Windows-Linux", '-');
    if (BTN_button(330, 200, 0, false, 1, "Push button", std::to_string(g.pushes) + " pushes")) ++g.pushes;
    BTN_button(330, 170, 140, g.radio == 2, 2, "Lit when third", "-");
    if (BTN_button(330, 140, 0, false, 1, "Raise a warning {Shows the BE ADVISED dialog.", "-")) g.raise_alert = true;
}

// The picker where the scenery pages put it; the body counts the changes it
// reported, as a page would recompute its totals on each.
void map_page(gallery_state& g, bool* quit)
{
    page_view view;
    view.heading = "World map";
    view.has_back = true;
    view.has_next = true;
    view.next_is_quit = true;
    view.step_titles = k_steps;
    view.step_count = k_step_count;
    view.current_step = 2;
    int selected = 0, available = 0;
    for (int cell = 0; cell < MAP_CELL_COUNT; ++cell) {
        available += g.available[cell] ? 1 : 0;
        selected += g.available[cell] && g.selection[cell] ? 1 : 0;
    }
    view.body = "Click a cell or drag a rectangle to paint cells with scenery. " + std::to_string(selected) + " of " +
                std::to_string(available) + " cells selected; the selection changed " +
                std::to_string(g.map_changes) + " times.";
    draw_wizard_background();
    if (BTN_world_map(MAP_PAGE_LEFT, MAP_PAGE_BOTTOM, g.available, g.selection, g.cell_kb)) ++g.map_changes;
    const int action = draw_wizard_foreground(view);
    if (action == WIZ_BACK) g.page = 1;
    if (action == WIZ_QUIT || action == WIZ_NEXT) *quit = true;
}

// ---- 3. The frame loop ----

double seconds_now() { return double(UTL_clock_us()) / 1e6; }

}  // namespace

int run_gallery()
{
    if (!open_main_window(800, 600)) {
        std::fprintf(stderr, "%s: no window could be opened\n", APP_VERSION_NAME);
        return 1;
    }
    note_startup_step("window_open");
    gallery_delegate delegate;
    attach_window_delegate(&delegate);
    tman_init_defaults();
    main_window_size(&ui_screen.window_width, &ui_screen.window_height);
    ui_load_atlases(current_language());
    note_startup_step("atlases");
    BTN_install_drawn_alert();
    alert_set_ui_ready(true);
    BTN_set_dialog(0);

    gallery_state g;
    fill_sample_map(g);
    if (has_option("--gallery_page")) g.page = std::max(0, std::min(2, std::atoi(option_value("--gallery_page").c_str())));
    const long frames = has_option("--gallery_frames") ? std::atol(option_value("--gallery_frames").c_str()) : -1;
    const double frame_seconds = 1.0 / 30;
    for (long frame = 0; !quit_is_requested() && (frames < 0 || frame < frames); ++frame) {
        const double started = seconds_now();
        ui_begin_frame();
        ui_now = started;
        pump_window_events();
        focus_begin_frame();
        ui_reload_elements_if_needed(current_language());
        int w = 0, h = 0;
        main_window_size(&w, &h);
        set_interface_projection(w, h);
        clear_frame(0, 0, 0);
        set_draw_state(1, 0, 1, 1, 1, 1);
        if (frame == 0) note_startup_step("frame_cleared");
        bool quit = false;
        const int page = g.page;
        if (page == 0)
            sample_page(g);
        else if (page == 1)
            controls_page(g, &quit);
        else
            map_page(g, &quit);
        BTN_draw_popup_list();
        BTN_help_and_cursor(ui_screen.dialog);
        if (ui_trace_active()) ui_trace_frame(k_page_titles[page]);
        tman_flush_deletions();
        if (frame == 0) note_startup_step("frame_drawn");
        present_frame();
        if (quit) request_quit();
        if (g.raise_alert || delegate.raise_alert) {
            g.raise_alert = delegate.raise_alert = false;
            BTN_alert("The gallery raised this warning to show the drawn dialog.",
                      "Detail lines follow the message, each wrapped to the dialog and a blank line apart.",
                      "Return, Escape or the button below closes it.", "[ Back to the gallery ]", ALERT_WARNING,
                      __FILE__, __LINE__);
        }
        const double left = frame_seconds - (seconds_now() - started);
        frame_idle_wait(left);
    }
    alert_set_ui_ready(false);
    alert_set_dialog(nullptr);
    tman_shutdown();
    close_main_window();
    return 0;
}
