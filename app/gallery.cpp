// The widget gallery ("--gallery"): the wizard window's look with a sample
// page, a second page with every control, and the drawn alert on F2.
// "--gallery_frames=N" closes it after N frames (smoke runs).
//
// Index
//   1. Window input -> widget input
//   2. The two pages
//   3. The frame loop
#include "app/gallery.h"
#include "app/main_loop.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "OGL/OGL_context.h"
#include "OGL/OGL_window.h"
#include "TEX/TEX_manager.h"
#include "thread/UTL_thread.h"
#include "ui/alert.h"
#include "ui/butn.h"
#include "ui/butn_alert.h"
#include "ui/butn_field.h"
#include "ui/hl_init.h"
#include "ui/hl_options.h"
#include "ui/translate.h"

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
};

// ---- 2. The two pages ----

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
};

const std::string k_steps[] = {"Look of the wizard", "Controls", "Alerts"};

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
    view.step_count = 3;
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
    view.next_is_quit = true;
    view.options = true;
    view.step_titles = k_steps;
    view.step_count = 3;
    view.current_step = 1;
    const int action = draw_wizard_window(view);
    if (action == WIZ_BACK) g.page = 0;
    if (action == WIZ_QUIT || action == WIZ_NEXT) *quit = true;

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

// ---- 3. The frame loop ----

double seconds_now() { return double(UTL_clock_us()) / 1e6; }

}  // namespace

int run_gallery()
{
    if (!open_main_window(800, 600)) {
        std::fprintf(stderr, "%s: no window could be opened\n", APP_VERSION_NAME);
        return 1;
    }
    gallery_delegate delegate;
    attach_window_delegate(&delegate);
    tman_init_defaults();
    main_window_size(&ui_screen.window_width, &ui_screen.window_height);
    ui_load_atlases(current_language());
    BTN_install_drawn_alert();
    alert_set_ui_ready(true);
    BTN_set_dialog(0);

    gallery_state g;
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
        bool quit = false;
        const int drawn_page = g.page;
        if (g.page == 0)
            sample_page(g);
        else
            controls_page(g, &quit);
        BTN_draw_popup_list();
        BTN_help_and_cursor(ui_screen.dialog);
        // The widget trace (SKYRELM_UI_TRACE), so tests drive the gallery as they drive the wizards.
        if (ui_trace_active()) ui_trace_frame(drawn_page == 0 ? "Widget gallery" : "Controls");
        tman_flush_deletions();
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
