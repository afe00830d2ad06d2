// The main loop and its callbacks.
//
//   [clock]     frame clock
//   [delegate]  window events -> per-frame input
//   [frame]     frame start, draw callback, the wizard frame
//   [loop]      one frame, the main loop
#include "app/main_loop.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <time.h>
#include <vector>

#include <unistd.h>

#include "app/app_state.h"
#include "app/prefs_dialog.h"
#include "app/wizard.h"
#include "OGL/OGL_context.h"
#include "OGL/OGL_keys.h"
#include "OGL/OGL_window.h"
#include "TEX/TEX_manager.h"
#include "files/FILE_ops.h"
#include "installer/ins_copies.h"
#include "thread/UTL_thread.h"
#include "services/alert.h"
#include "widgets/butn.h"
#include "widgets/butn_field.h"
#include "services/hl_log.h"
#include "services/translate.h"

app_state app;
frame_clock main_clock;
frame_requests frame_input;
bool media_arrived = false;

namespace {

// The page whose widgets this frame drew (the trace must not name the page
// a click moved to before it has drawn anything).
std::string g_drawn_page;
wizard_func* g_drawn_by = nullptr;
void (*g_language_changed)() = nullptr;
// What it showed, and where: modal dialogs are drawn over it.
page_view g_drawn_view;
float g_page_origin[2] = {0, 0};
bool g_page_drawn = false;

bool g_quit = false;
int g_quit_signal = 0;
bool g_first_frame = true;

// The main loop draws a frame only when it shows something new: a page
// that stands still then costs the renderer nothing, and on a software
// renderer an install's workers keep the processor. A frame is drawn after
// any window event (input, expose, resize, focus), after a modal loop, when
// the last frame's widgets differed from the picture on screen (see
// BTN_frame_signature), and at least once a second; but never more than 30
// times a second, which is plenty for pages and leaves the rest to the
// workers.
struct redraw_state {
    bool forced = true;
    bool changed = false;
    uint64_t shown = 0;  // signature of the frame on screen
    double drawn_at = -1;
} g_redraw;

void force_redraw() { g_redraw.forced = true; }

// Set by a page whose job is writing (hurry_next_frame): the job's result
// queue is short, so the loop advances the job every few milliseconds, as
// the command line does, and leaves the page alone between the frames it
// draws, so the job keeps the processor.
bool (*g_advance)() = nullptr;

double monotonic_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

bool is_modal(int dialog)
{
    return dialog >= 991 && dialog <= 1006;
}

}  // namespace

// ===========================================================================
// [clock]
// ===========================================================================

void frame_clock::update(double now)
{
    if (first_ < 0) {
        first_ = last_ = now;
        return;
    }
    elapsed = now - first_;
    interval = (now - last_) / 8 + interval * 7 / 8;
    last_ = now;
}

void hurry_next_frame(bool (*advance)()) { g_advance = advance; }

void request_quit()
{
    g_quit = true;
}

bool quit_is_requested()
{
    return g_quit;
}

int quit_signal_taken()
{
    return g_quit_signal;
}

// ===========================================================================
// [delegate]
// ===========================================================================

void skyrelm_window_delegate::mouse_down(int x, int y, int button)
{
    force_redraw();
    ui_mouse_from_window(x, y);
    ui_mouse_button(button, true);
}

void skyrelm_window_delegate::mouse_up(int x, int y, int button)
{
    force_redraw();
    ui_mouse_from_window(x, y);
    ui_mouse_button(button, false);
}

void skyrelm_window_delegate::mouse_moved(int x, int y)
{
    force_redraw();
    ui_mouse_from_window(x, y);
}

void skyrelm_window_delegate::wheel(int x, int y, int axis, int amount)
{
    force_redraw();
    ui_mouse_from_window(x, y);
    // The total counts only turns a widget took, and no widget scrolls: the
    // wheel just moves the pointer.
    (void)axis;
    (void)amount;
}

void skyrelm_window_delegate::key_down(int character, int code, int flags)
{
    key(character, code, flags, true);
}

void skyrelm_window_delegate::key_up(int character, int code, int flags)
{
    key(character, code, flags, false);
}

// Keys of other layouts and input methods arrive only as text; ASCII already
// came with its key press.
void skyrelm_window_delegate::text_input(const std::string& utf8)
{
    force_redraw();
    focus_route_text(utf8);
}

void skyrelm_window_delegate::resized(int width, int height)
{
    force_redraw();
    if (width <= 0 || height <= 0) return;
    if (width == ui_screen.window_width && height == ui_screen.window_height) return;
    ui_screen.window_width = width;
    ui_screen.window_height = height;
    BTN_set_dialog(ui_screen.dialog);
}

void skyrelm_window_delegate::refresh()
{
    force_redraw();
    BTN_set_dialog(ui_screen.dialog);
}

// The close button is the page's QUIT: a running install asks first.
void skyrelm_window_delegate::close_requested()
{
    force_redraw();
    frame_input.close = true;
}

// The system does not wait for an answer: every loop ends (the modal ones
// see the quit request), and start-up cancels the page's work.
void skyrelm_window_delegate::quit_signalled(int signal_number)
{
    force_redraw();
    log_line(LOG_WARN, "APP", "Signal %d: quitting", signal_number);
    g_quit_signal = signal_number;
    request_quit();
}

void skyrelm_window_delegate::key(int character, int code, int flags, bool down)
{
    force_redraw();
    ui_input.shift = flags & KEY_SHIFT;
    ui_input.control = flags & KEY_CONTROL;
    if (focus_route_key(character, code, flags, down)) return;
    if (!down) return;
    frame_input.key_down = true;
    if (code == 13 || code == 187) {
        frame_input.advance = true;
        ui_input.enter_pressed = true;
    } else if (code == 27) {
        frame_input.cancel = true;
        ui_input.escape_pressed = true;
    } else if (code == 8 || code == 46) {
        frame_input.erase = true;
        ui_input.delete_pressed = true;
    }
    if (character >= 1 && character <= 127) frame_input.last_character = character;
}

namespace {

skyrelm_window_delegate g_delegate;

}  // namespace

void attach_main_delegate()
{
    attach_window_delegate(&g_delegate);
}

// ===========================================================================
// [frame]
// ===========================================================================

void raise_thread_reports()
{
    exce_class report;
    while (UTL_take_thread_report(UTL_REPORT_WARNINGS, &report))
        BTN_alert(report.texts[0], report.texts[1], report.texts[2], report.texts[3], report.kind,
                  report.source_module.c_str(), report.source_line);
    while (UTL_take_thread_report(UTL_REPORT_FATAL, &report))
        BTN_alert(report.texts[0], report.texts[1], report.texts[2], report.texts[3], report.kind,
                  report.source_module.c_str(), report.source_line);
}

int on_frame_start()
{
    const int wheel = frame_input.wheel;
    const int last_character = frame_input.last_character;
    frame_input = frame_requests();
    frame_input.wheel = wheel;
    frame_input.last_character = last_character;
    ui_begin_frame();
    if (ui_screen.dialog == -1 || g_first_frame) {
        BTN_set_dialog(ui_screen.dialog == -1 ? 0 : ui_screen.dialog);
        g_first_frame = false;
    }
    return 1;
}

namespace {

page_view to_page_view(const wizard_view& v, const wizard_func* page)
{
    page_view out;
    out.heading = v.heading;
    out.body = v.body;
    out.has_back = v.back_page != nullptr;
    out.has_next = v.next_page != nullptr;
    out.next_is_quit = v.next_page == page_quit;
    out.progress = v.progress_fraction;
    out.progress_text = v.progress_text;
    out.options = v.options_enabled;
    out.choice_count = int(std::min<size_t>(v.choice_labels.size(), 4));
    for (int i = 0; i < out.choice_count; ++i) out.choice_labels[i] = v.choice_labels[size_t(i)];
    static std::vector<std::string> titles;
    titles.clear();
    for (size_t i = 0; i < page->wizard.pages.size(); ++i) {
        titles.push_back(page->wizard.pages[i]->title);
        if (page->wizard.pages[i].get() == page) out.current_step = int(i);
    }
    out.step_titles = titles.data();
    out.step_count = int(titles.size());
    return out;
}

wizard_input input_of(int action)
{
    wizard_input in;
    switch (action) {
    case WIZ_QUIT: in.clicked = wizard_input::QUIT; break;
    case WIZ_BACK: in.clicked = wizard_input::BACK; break;
    case WIZ_NEXT: in.clicked = wizard_input::NEXT; break;
    case WIZ_OPTIONS: in.clicked = wizard_input::OPTIONS; break;
    default:
        if (action >= WIZ_CHOICE0) {
            in.clicked = wizard_input::CHOICE;
            in.choice = action - WIZ_CHOICE0;
        }
    }
    return in;
}

// Returns only when the simulator could not be started: the installer stays
// open on the page the user chose it from and says why.
void launch_simulator(wizard_func* back_to)
{
    const std::string program = app.install_dir + app.launch.sim_exe_name;
    if (const int err = make_simulator_runnable(program))
        log_line(LOG_WARN, "APP", "%s could not be made runnable: errno %d", program.c_str(), err);
    launch_and_quit(program, "", 1);
    const int why = access(program.c_str(), X_OK) == 0 ? 0 : errno;
    const std::string reason = why ? std::strerror(why) : translate("The system refused to start it.");
    log_line(LOG_ERROR, "APP", "Skyrelm could not be started: %s: %s", program.c_str(), reason.c_str());
    enter_page(back_to);
    flush_log();  // the alert waits for the user; the reason is in the log meanwhile
    BTN_alert(translate("Skyrelm could not be started."), program, reason, "", ALERT_WARNING, __FILE__, __LINE__);
}

}  // namespace

// The wizard window of one frame: the background first, then the page's
// body (its own widgets come on top of the background), then the window's
// texts and buttons from the view the body filled in this same frame, so
// what the user clicks is what this frame shows.
void set_language_change_handler(void (*handler)()) { g_language_changed = handler; }

void run_wizard_frame()
{
    if (!current_page || is_sentinel(current_page)) {
        request_quit();
        return;
    }
    wizard_func* const drew = current_page;
    g_drawn_page = drew->title;
    g_drawn_by = drew;
    draw_wizard_background();
    wizard_view view;
    current_page = drew->page_body(view);
    const bool body_launched = current_page == page_launch;
    // Tests read what the page says from the trace.
    if (ui_trace_active()) ui_trace_widget("body", 0, 0, 0, 0, true, "", view.body);
    g_drawn_view = to_page_view(view, drew);
    g_page_origin[0] = ui_screen.origin_x;
    g_page_origin[1] = ui_screen.origin_y;
    g_page_drawn = true;
    wizard_input input = input_of(draw_wizard_foreground(g_drawn_view));
    input.advance_key = frame_input.advance;
    // Escape and the window's close button are the QUIT the window shows
    // (the right-hand one on the last page), question included.
    if (input.clicked == wizard_input::NONE && (frame_input.cancel || frame_input.close))
        input.clicked = view.next_page == page_quit ? wizard_input::NEXT : wizard_input::QUIT;
    if (input.advance_key && advance_key_moves(view)) frame_input.advance = false;
    const wizard_outcome action = wizard_finish_frame(drew, view, input);
    if (current_page != drew) force_redraw();
    switch (action) {
    case FRAME_QUIT: request_quit(); break;
    // A page that launches from its body (one copy to run) would launch
    // again at once: the user goes back to where it was chosen.
    case FRAME_LAUNCH: launch_simulator(body_launched ? view.back_page : drew); break;
    case FRAME_OPTIONS: {
        const int language = current_language();
        general_preferences_screen();
        if (current_language() != language && g_language_changed) g_language_changed();
        break;
    }
    case FRAME_STAY: break;
    }
}

void on_frame_draw()
{
    main_clock.update(monotonic_seconds());
    ui_now = main_clock.elapsed;
    // After the window events: they were routed to the fields the last
    // frame drew, and this frame's fields register anew.
    focus_begin_frame();
    int width = 0, height = 0;
    main_window_size(&width, &height);
    set_interface_projection(width, height);
    clear_frame(0, 0, 0);
    if (!is_modal(ui_screen.dialog)) {
        run_wizard_frame();
        BTN_draw_popup_list();
        BTN_help_and_cursor(ui_screen.dialog);
    } else if (g_page_drawn) {
        // The page behind a question goes on (an install keeps installing),
        // so what shows there is never stale.
        wizard_view view;
        if (g_drawn_by && !is_sentinel(g_drawn_by) && g_drawn_by->backdrop(view))
            g_drawn_view = to_page_view(view, g_drawn_by);
        draw_wizard_backdrop(g_drawn_view, g_page_origin[0], g_page_origin[1]);
    }
    if (ui_screen.dialog != 994) {
        UTL_runloop_run(10);
        raise_thread_reports();
    }
    tman_flush_deletions();
    ui_reload_elements_if_needed(current_language());
    // Discs are looked for twice a second; the pages that wait for one
    // clear the flag.
    static FILE_media_watch media;
    static double last_media_look = -1;
    if (main_clock.elapsed - last_media_look >= 0.5) {
        last_media_look = main_clock.elapsed;
        if (media.changed()) media_arrived = true;
    }
    // The log reaches its file about once a second, so it can be followed
    // while the installer runs.
    static double last_flush = 0;
    if (main_clock.elapsed - last_flush >= 1) {
        last_flush = main_clock.elapsed;
        flush_log();
    }
}

// ===========================================================================
// [loop]
// ===========================================================================

namespace {
// What tests driving the window through the X server read (see butn.h).
void trace_frame()
{
    if (ui_trace_active()) ui_trace_frame(g_drawn_page);
}
}  // namespace

// Modal loops draw every frame, even when one starts inside a main-loop
// frame that draws nothing; the page under them is drawn again after.
void run_one_frame(void (*draw)())
{
    set_frame_drawing(true);
    on_frame_start();
    pump_window_events();
    draw();
    trace_frame();
    present_frame();
    force_redraw();
}

void run_main_loop()
{
    while (!quit_is_requested()) {
        on_frame_start();
        // With nothing to do the loop waits for input, which ends the wait
        // at once, but never more than 16 ms (4 ms while a job writes), so
        // progress pages keep moving; a frame that draws nothing costs well
        // under a millisecond.
        bool (*const advance)() = g_advance;
        g_advance = nullptr;
        wait_window_events(advance ? 4 : 16);
        const double now = monotonic_seconds();
        const double since = now - g_redraw.drawn_at;
        // While a job writes, its own figures redraw ten times a second: a
        // software renderer's frame would take the processor from the job.
        // Input still redraws at once.
        const double changed_gap = advance ? 0.1 : 0.032;
        const bool draw = (g_redraw.forced && since >= 0.032) || (g_redraw.changed && since >= changed_gap) ||
                          since >= 1;
        // Nothing to show and no input: only the job moves. The page runs
        // again when it draws, on input, or when the job needs it.
        if (advance && !draw && !g_redraw.forced) {
            if (advance()) g_advance = advance;
            // The job moved: its figures are due on the next drawn frame.
            g_redraw.changed = true;
            skip_frame();
            continue;
        }
        set_frame_drawing(draw);
        on_frame_draw();
        set_frame_drawing(true);
        const uint64_t signature = BTN_frame_signature();
        if (draw) {
            trace_frame();
            present_frame();
            g_redraw = redraw_state{false, false, signature, now};
        } else {
            g_redraw.changed = signature != g_redraw.shown;
            skip_frame();
        }
    }
}
