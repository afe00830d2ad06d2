// The drawn "BE ADVISED" dialog (994). The alert core decides when it shows;
// this unit draws it and runs its frames until the user acknowledges.
//
// Index
//   1. alert_dialog_frame (one frame: texts, buttons, language choice)
//   2. The dialog hook (switch to 994, frame loop, switch back)
#include "widgets/butn_alert.h"

#include <chrono>
#include <thread>
#include <vector>

#include "OGL/OGL_context.h"
#include "OGL/OGL_font.h"
#include "OGL/OGL_window.h"
#include "thread/UTL_thread.h"
#include "services/alert.h"
#include "widgets/butn.h"
#include "widgets/butn_field.h"
#include "services/translate.h"

namespace {

enum { ALERT_DIALOG = DIALOG_ALERT, ALERT_TEXT_TOP = 215, ALERT_BUTTON_Y = 18 };

}  // namespace

// ---- 1. alert_dialog_frame ----

bool alert_dialog_frame(const alert_request& request, int* language)
{
    const float width = ui_screen.width;
    const float scale = ui_screen.scale > 0 ? ui_screen.scale : 1;
    // The whole window, not only the dialog, goes to the background colour.
    BTN_fill_rect(43, 1, -ui_screen.origin_x, -ui_screen.origin_y, float(ui_screen.window_width) / scale,
                  float(ui_screen.window_height) / scale);
    if (request.kind == ALERT_LANGUAGE) ui_screen.title = request.title;
    BTN_screen_frame(false, 24);  // 994 has no close boxes
    BTN_sub_frame(0, 16, -1, 35, -1, -1, std::string());

    // Each text starts where the one before ended, with a blank line between.
    const float wrap = 0.9f * width;
    float y = ALERT_TEXT_TOP;
    std::vector<const std::string*> lines = {&request.texts[0], nullptr, &request.texts[1], nullptr,
                                             &request.texts[2], nullptr};
    if (request.fourth == ALERT_TEXT_PLAIN) lines.push_back(&request.texts[3]);
    if (request.kind == ALERT_INTERNAL) {
        lines.push_back(nullptr);
        lines.push_back(&request.location);
    }
    static const std::string blank = " ";
    for (const std::string* text : lines) y = BTN_draw_text(52, 20, y, text ? *text : blank, wrap, FACE_REGULAR, ALIGN_LEFT, 1);

    if (request.kind == ALERT_LANGUAGE && language) {
        const std::vector<int> choices = available_languages();
        for (size_t i = 0; i < choices.size(); ++i)
            BTN_radio(width / 2 - 25, 180 - 20 * float(i), language, choices[i], get_language_label(choices[i]));
    }

    float main_x = width / 2;
    if (request.fourth == ALERT_TEXT_LINK) {
        if (BTN_button(width / 3, ALERT_BUTTON_Y, 0, false, 1, request.learn_more, "-")) {
            // Reading more also acknowledges the alert.
            ui_input.enter_pressed = true;
            open_document(request.texts[3]);
        }
        main_x = 2 * width / 3;
    }
    const bool pressed = BTN_button(main_x, ALERT_BUTTON_Y, 0, false, 1, request.button, "-");
    return pressed || ui_input.enter_pressed || (request.kind != ALERT_LANGUAGE && ui_input.escape_pressed);
}

// ---- 2. The dialog hook ----

namespace {

double seconds_now() { return double(UTL_clock_us()) / 1e6; }

void show_drawn_alert(const alert_request& request)
{
    if (!main_window_open()) return;
    const int interrupted = ui_screen.dialog;
    const float mouse_x = ui_input.mouse_x, mouse_y = ui_input.mouse_y;
    const std::string title = ui_screen.title;

    // Whatever the interrupted frame left behind: no clipping, plain
    // blending, and drawing on (a main-loop frame that repeats the picture
    // runs with it off, and an alert can be raised inside one).
    restore_scissor(scissor_saved());
    set_frame_drawing(true);
    main_window_size(&ui_screen.window_width, &ui_screen.window_height);
    BTN_set_dialog(ALERT_DIALOG);
    int language = current_language();
    const double frame_seconds = 1.0 / 30;
    // A quit the system asks for does not wait for the user.
    for (bool done = false; !done && main_window_open() && !quit_signal();) {
        const double started = seconds_now();
        ui_begin_frame();
        ui_now = started;
        pump_window_events();
        int w = 0, h = 0;
        main_window_size(&w, &h);
        set_interface_projection(w, h);
        clear_frame(0, 0, 0);
        set_draw_state(1, 0, 1, 1, 1, 1);
        done = alert_dialog_frame(request, &language);
        ui_trace_frame("");
        present_frame();
        const double left = frame_seconds - (seconds_now() - started);
        if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
    }
    ui_input.enter_pressed = ui_input.escape_pressed = false;
    if (request.kind == ALERT_LANGUAGE && language != current_language()) reload_language(language);
    // Fatal kinds never return to the page; the core ends the installer.
    if (request.kind <= ALERT_WARNING) {
        BTN_set_dialog(interrupted);
        ui_screen.title = title;
        ui_input.mouse_x = mouse_x;
        ui_input.mouse_y = mouse_y;
    }
}

}  // namespace

void BTN_install_drawn_alert() { alert_set_dialog(show_drawn_alert); }
