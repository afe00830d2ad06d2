// Shared pages and dialogs of the wizards.
//
//   [modal]     opening a modal dialog, the two-choice question, the error
//               question, the modified-file question
//   [texts]     disk-space panel, install progress body
//   [run]       the install run the pages share
//   [source]    Verify Product
//   [dest]      Pick Destination of a new install
//   [selection] the scenery selection of a run (the map's place)
//   [servers]   Check Servers
//   [scan]      Scan Existing Files
//   [install]   Install
//   [picker]    the copy picker
#include "app/pages.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>

#include "app/analytics.h"
#include "app/app_state.h"
#include "app/main_loop.h"
#include "OGL/OGL_font.h"
#include "OGL/OGL_window.h"
#include "config/settings.h"
#include "files/FILE_ops.h"
#include "installer/ins_copies.h"
#include "installer/ins_registry.h"
#include "installer/ins_resume.h"
#include "installer/ins_source.h"
#include "host/pref.h"
#include "services/alert.h"
#include "services/hl_log.h"
#include "services/hl_options.h"
#include "services/translate.h"
#include "widgets/butn.h"
#include "widgets/butn_field.h"
#include "widgets/butn_map.h"

// ===========================================================================
// [modal]
// ===========================================================================

namespace {


// The widget layer sizes only its own dialogs; the wizards' dialogs are
// sized and centred here.
void open_modal(int code, const std::string& title, float width, float height)
{
    // The dialog is centred in the window and its origin is clamped at zero. For example, a
    // 700-wide dialog in a 1024-wide window gets origin_x round(162) = 162, while a 600-wide
    // window gives max(0, -50) = 0, so an oversized dialog hangs off the right and bottom edges
    // rather than the left and top.
    BTN_set_dialog(code);
    ui_screen.width = width;
    ui_screen.height = height;
    ui_screen.title = translate(title);
    ui_screen.origin_x = std::max(0.0f, std::round((ui_screen.window_width - width) / 2));
    ui_screen.origin_y = std::max(0.0f, std::round((ui_screen.window_height - height) / 2));
    // Font drawing takes the same origin, so the font_draw coordinates in the draw callbacks below
    // are measured from the dialog's corner.
    font_set_origin(ui_screen.origin_x, ui_screen.origin_y);
}

// There is one instance because a draw callback is a plain function pointer with no context.
// answer stays -1 until a button sets it, which is what run_modal waits on, so every question
// resets it before opening.
struct two_choice_dialog {
    std::string message, label1, sub1, label2, sub2;
    int answer = -1;
} g_two;

// on_frame_draw runs first: clock, page backdrop, posted tasks and worker reports. That work may
// open another dialog (an alert, for instance), and then nothing of this one is drawn; run_modal
// then sees the dialog code change and stops.
void draw_two_choices()
{
    on_frame_draw();
    if (ui_screen.dialog != DIALOG_TWO_CHOICES) return;
    const float w = ui_screen.width;
    BTN_screen_frame(false, 24);
    // The message sits above the buttons. Each button is centred at x 96 and is 100 wide, so it
    // spans 46 to 146. Each sub-line starts at 150, just right of its button, with 210 taken off
    // the width for that column. The two sub-lines are 25 apart, as the buttons are.
    font_draw(52, 20, 160, g_two.message, w - 40, FACE_REGULAR, ALIGN_LEFT, 1);
    font_draw(52, 150, 53, g_two.sub1, w - 210, FACE_REGULAR, ALIGN_LEFT, 1);
    font_draw(52, 150, 28, g_two.sub2, w - 210, FACE_REGULAR, ALIGN_LEFT, 1);
    // The first button answers 1 and the second 0. The else means at most one answer is taken in a
    // frame.
    if (BTN_button(96, 56, 100, false, 1, g_two.label1, "-")) g_two.answer = 1;
    else if (BTN_button(96, 31, 100, false, 1, g_two.label2, "-")) g_two.answer = 0;
}

// Holds the texts built by make_plan_question_texts and the answer, which is -1 until one of the
// five buttons gives 1 to 5.
struct plan_question_dialog {
    plan_question_texts texts;
    int answer = -1;
} g_plan_question;

void draw_plan_question()
{
    on_frame_draw();
    if (ui_screen.dialog != DIALOG_PLAN_QUESTION) return;
    const float w = ui_screen.width;
    BTN_screen_frame(false, 24);
    // The first line starts clear of the title bar.
    float y = font_draw(52, 20, ui_screen.height - 45, g_plan_question.texts.lines[0], w - 40, FACE_BOLD, ALIGN_LEFT, 1);
    y = font_draw(52, 20, y - 22, g_plan_question.texts.lines[1], w - 40, FACE_REGULAR, ALIGN_LEFT, 1);
    font_draw(52, 20, y - 22, g_plan_question.texts.lines[2], w - 40, FACE_REGULAR, ALIGN_LEFT, 1);
    // The five buttons are centred on the dialog at y 150, 125, 100, 75 and 50. Button i answers i
    // + 1, so no button can give the -1 that means unanswered.
    for (int i = 0; i < 5; ++i)
        if (BTN_button(w / 2, 150 - 25 * i, 300, false, 1, g_plan_question.texts.buttons[i], "-"))
            g_plan_question.answer = i + 1;
}

// Frames of a modal dialog until it has an answer, another dialog replaced
// it, Escape or the window's close button dismissed it, or the program quits.
int run_modal(int code, int* answer, void (*draw)())
{
    // Each pass is one full frame: run_one_frame clears frame_input, pumps the queued window
    // events and draws. The cancel/close check after it therefore sees only this pass's Escape or
    // close button. The loop ends on an answer, on another dialog taking over, or on a quit
    // request, for example from a signal.
    while (*answer < 0 && ui_screen.dialog == code && !quit_is_requested()) {
        run_one_frame(draw);
        if (*answer < 0 && (frame_input.cancel || frame_input.close)) break;
    }
    // Only this dialog is closed. If another dialog replaced it, that one stays open. A dismissed,
    // replaced or quit dialog returns the untouched -1.
    if (ui_screen.dialog == code) BTN_set_dialog(0);
    return *answer;
}

}  // namespace

// g_two is filled with answer -1 before the dialog opens, so the previous question's answer cannot
// end the loop at once. Returns 1 for the first choice and 0 for the second. Dismissal, quitting
// or replacement gives 3, which callers treat as neither choice.
int ask_two_choices(const std::string& message, const std::string& label1, const std::string& sub1,
                    const std::string& label2, const std::string& sub2)
{
    g_two = two_choice_dialog{message, label1, sub1, label2, sub2, -1};
    log_line(LOG_INFO, "APP", "Question: %s", message.c_str());
    // The title goes through translatable here and is translated in open_modal.
    open_modal(DIALOG_TWO_CHOICES, translatable("SAY INTENTIONS"), 700, 206);
    const int answer = run_modal(DIALOG_TWO_CHOICES, &g_two.answer, draw_two_choices);
    return answer < 0 ? 3 : answer;
}

// The specific error loses its trailing full stops because the template adds its own. For example,
// "Disk is full. " becomes "Disk is full", shown as "Disk is full." between the general error and
// the options.
int show_error_dialog(const std::string& general_error, const std::string& specific, const std::string& options,
                      const std::string& label1, const std::string& sub1, const std::string& label2,
                      const std::string& sub2)
{
    const std::string message =
        fill_template(translate("%1:general error%\n\n%2:specific error%.\n\n%3:options%"),
                      {general_error, without_full_stop(specific), options});
    return ask_two_choices(message, label1, sub1, label2, sub2);
}

// An unanswered dialog, whether dismissed, replaced or quit, is logged and returned as
// ANSWER_CANCEL; otherwise the answer is the button's 1 to 5.
int ask_plan_question(const std::string& full_path, bool deleting)
{
    g_plan_question = plan_question_dialog{make_plan_question_texts(full_path, deleting), -1};
    open_modal(DIALOG_PLAN_QUESTION, translatable("SAY INTENTIONS"), 700, 320);
    const int answer = run_modal(DIALOG_PLAN_QUESTION, &g_plan_question.answer, draw_plan_question);
    log_line(LOG_INFO, "APP", "Modified file %s: answer %d", full_path.c_str(), answer < 0 ? ANSWER_CANCEL : answer);
    return answer < 0 ? ANSWER_CANCEL : answer;
}

// ===========================================================================
// [texts]
// ===========================================================================

std::string without_full_stop(const std::string& sentence)
{
    // Every trailing run of dots and spaces goes: "Done. ." becomes "Done", "..." becomes empty,
    // and an empty string stays empty. Dots inside the sentence stay.
    std::string text = sentence;
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return text;
}

disk_space_report disk_space_report_of(const ins_space_check& space, const ins_plan_totals& totals,
                                       float rate_bytes_per_second, const std::string& enough_message,
                                       const std::string& too_little_message)
{
    // Bytes become decimal kilobytes, so 2,500,000 bytes show as 2500 kB. The enough flag is
    // copied from the space check and is never recomputed from these shown sizes.
    disk_space_report out;
    // The sizes show in the kilobytes of the size texts; the comparison is
    // the run's, in bytes.
    const double total_kb = double(space.total_bytes) / 1000, free_kb = double(space.free_bytes) / 1000;
    const float install_kb = totals.install_kb, download_kb = totals.download_kb;
    const std::string& status = space.enough ? enough_message : too_little_message;
    // With a positive rate, the download line gets a time of download_kb * 1000 / rate; for
    // example, 50,000 kB at 1,000,000 bytes a second gives 50. A rate of zero or below picks the
    // shorter template, whose status moves up to field 4.
    if (rate_bytes_per_second > 0)
        out.text = fill_template(
            translate("Disk size: %1:total disk space%\nFree disk space: %2:free disk space%\nDisk space needed to "
                      "install: %3:required disk space%\nDownload size: %4:download size% (%5:download time%)\n\n"
                      "%6:status message%"),
            {size_text(float(total_kb)), size_text(float(free_kb)), size_text(install_kb), size_text(download_kb),
             time_left_text(download_kb * 1000 / rate_bytes_per_second), status});
    else
        out.text = fill_template(
            translate("Disk size: %1:total disk space%\nFree disk space: %2:free disk space%\nDisk space needed to "
                      "install: %3:required disk space%\n\n%4:status message%"),
            {size_text(float(total_kb)), size_text(float(free_kb)), size_text(install_kb), status});
    out.enough = space.enough;
    return out;
}

// Returns 1 while the run has not measured the disk, so an unknown size never blocks going on.
// Otherwise it draws the panel and returns 1 or 0 from the report.
int disk_space_text(const ins_run& run, const std::string& enough_message, const std::string& too_little_message)
{
    const ins_run_outcome& o = run.outcome();
    if (!o.space.known) return 1;
    // No download has been timed yet: the manifest is too small a transfer
    // to foretell the payloads' time, so the panel names no time at all.
    const disk_space_report report = disk_space_report_of(o.space, o.totals, 0, enough_message, too_little_message);
    // The panel is drawn every frame, and this static keeps the last text logged, so the log gets
    // one line for each distinct text rather than one per frame.
    static std::string logged;
    if (report.text != logged) {
        logged = report.text;
        log_line(LOG_INFO, "APP", "Disk space: %s", report.text.c_str());
    }
    BTN_draw_text(52, 220, 130, report.text, 560, FACE_REGULAR, ALIGN_LEFT, 1);
    // Tests reading the trace get "1" or "0" for enough space, along with the text.
    if (ui_trace_active()) ui_trace_widget("space", 220, 130, 560, 0, true, report.enough ? "1" : "0", report.text);
    return report.enough ? 1 : 0;
}

// A row's rate sets its line: above zero means it is downloading, zero means it is being
// contacted, below zero means it failed. With no rows, the install is taken to be from DVD.
std::string install_progress_body(const std::vector<ins_server_row>& rows, float done_kb, float total_kb,
                                  float first_rate_kb)
{
    if (rows.empty()) return translate("Installing files from DVD.");
    // Only rows at zero or above count as working, so a body made only of failing servers says
    // downloading is impossible. The per-server lines are still added below.
    float sum = 0;
    bool any_working = false;
    for (const ins_server_row& row : rows)
        if (row.rate >= 0) {
            sum += row.rate;
            any_working = true;
        }
    std::string body;
    if (!any_working) {
        body = translate("Unable to download. Please check your internet connection.\nThe installer will try to "
                         "download again shortly.\nPress the Back button to cancel installation.\n");
    } else {
        // While every working server is still being contacted (sum 0), the time estimate uses
        // first_rate_kb, while the rate shown stays the sum. For example, rates 200 and 300 with
        // 1000 of 6000 done give (6000 - 1000) / 500 = 10.
        const float rate = sum > 0 ? sum : first_rate_kb;
        // Left is 0 once done reaches the total or when there is no rate at all, so the time is
        // never negative or a division by zero.
        const float left = done_kb < total_kb && rate > 0 ? (total_kb - done_kb) / rate : 0;
        body = fill_template(
            translate_plural(long(rows.size()),
                             "About %1:time% left in the install, downloading at %2:rate% from %3:number% download "
                             "server.",
                             "About %1:time% left in the install, downloading at %2:rate% from %3:number% download "
                             "servers."),
            {time_left_text(left), rate_text(sum), std::to_string(rows.size())});
    }
    for (const ins_server_row& row : rows) {
        // One paragraph is added per server, in row order, on the same three-way split of the
        // rate.
        if (row.rate > 0)
            body += fill_template(translate("\n\nDownloading at %1:rate% from %2:server%."),
                                  {rate_text(row.rate), row.label});
        else if (row.rate < 0)
            body += fill_template(translate("\n\nUnable to download from server %1:server%."), {row.label});
        else
            body += fill_template(translate("\n\nContacting %1:server%."), {row.label});
    }
    return body;
}

// ===========================================================================
// [run]
// ===========================================================================

ins_too_old_notice installer_too_old_notice(bool demo)
{
    // The same address is both named in the message and kept as page_url for opening. detail1
    // stays empty and note carries the button-like text.
    ins_too_old_notice notice;
    notice.message =
        translate(demo ? "This demo installer is too old; a newer one is available for download from"
                       : "This installer is too old; a newer one is available for download from") +
        " " + installer_too_old_page(demo) + ".";
    notice.detail1 = "";
    notice.detail2 = translate("Click the button below to get the newest installer.");
    notice.note = translate("[ Download Now ]");
    notice.page_url = installer_too_old_page(demo);
    return notice;
}

// Any previous run is destroyed first, so app.run always holds at most one run, built from this
// request.
void start_app_run(ins_run_kind kind, ins_run_source source, bool demo, bool cdn, bool beta, bool allow_downgrade)
{
    app.run.reset();
    ins_run_request r;
    r.kind = kind;
    r.install_dir = app.install_dir;
    r.source = source;
    r.demo = demo;
    r.cdn = cdn;
    r.beta = beta;
    r.target_os = app.scope.target_os;
    r.target_os_given = has_option("--os");
    r.temp_base = app.temp_dir;
    r.temp_prefix = "run-";
    r.require_existing_folder = false;
    // The pages step a run only as far as its confirm state; any_run_install::on_enter calls
    // confirm() to go on from there.
    r.hold_for_confirm = true;
    r.stop_on_file_error = false;
    r.eject_spent_disc = true;
    // Only a new install makes its folder, and only once confirmed.
    r.make_folder_on_confirm = kind == ins_run_kind::new_install;
    r.allow_downgrade = allow_downgrade;
    r.simulator_name = app.launch.sim_exe_name;
    os_folder(OS_PATH_THIS_APP, r.installer_program);
    // The installer's own folder loses a trailing slash, for example "/opt/inst/" becoming
    // "/opt/inst".
    if (!r.installer_program.empty() && r.installer_program.back() == '/') r.installer_program.pop_back();
    app.run = std::make_unique<ins_run>(r);
}

void end_app_run() { app.run.reset(); }

namespace {

// Between drawn frames: the run steps alone while it writes; anything else
// (a question, the end, a run let go) is the page's.
bool advance_app_run()
{
    // This is the main loop's between-frames step. It is false once the run is gone or has left
    // the writing state, and the loop then stops calling it until a page hurries it again.
    return app.run && step_app_run() == ins_run_state::writing;
}

}  // namespace

// Precondition: app.run exists, since it is dereferenced. A step that leaves the run writing asks
// the main loop to step it alone between drawn frames. Every notice the step raised is then
// drained into the log.
ins_run_state step_app_run()
{
    const ins_run_state state = app.run->step();
    if (state == ins_run_state::writing) hurry_next_frame(advance_app_run);
    for (const ins_run_notice& n : app.run->take_notices()) {
        switch (n.kind) {
        case ins_run_notice_kind::os_from_record:
            log_line(LOG_INFO, "APP", "The unfinished install is for %s, not %s", n.a.c_str(), n.b.c_str());
            break;
        case ins_run_notice_kind::resuming:
            log_line(LOG_INFO, "APP", "Resuming the install of %s started on %s", app.install_dir.c_str(),
                     app.run->outcome().record.started.c_str());
            break;
        case ins_run_notice_kind::release_changed:
            log_line(LOG_INFO, "APP", "The release is now %s; the install started with %s", n.a.c_str(), n.b.c_str());
            break;
        case ins_run_notice_kind::record_damaged:
            log_line(LOG_WARN, "APP", "Resume record %s not used (%s); set aside as %s", n.a.c_str(), n.b.c_str(),
                     n.c.c_str());
            break;
        case ins_run_notice_kind::record_cells:
            log_line(LOG_INFO, "APP", "Recorded scenery cells: %s become %s", n.a.c_str(), n.b.c_str());
            break;
        case ins_run_notice_kind::lock_not_held:
            log_line(LOG_WARN, "APP", "Without the folder's lock: %s", n.a.c_str());
            break;
        case ins_run_notice_kind::servers_paused:
            log_line(LOG_WARN, "APP", "No server can be reached at the moment (%s)", n.a.c_str());
            break;
        case ins_run_notice_kind::servers_back: log_line(LOG_INFO, "APP", "A server answers again"); break;
        case ins_run_notice_kind::desktop:
            log_line(LOG_WARN, "APP", "No desktop launchers were written in %s: %s", n.a.c_str(), n.b.c_str());
            break;
        // Nothing is logged for this notice here.
        case ins_run_notice_kind::files_given: break;  // the engine's log line says it
        case ins_run_notice_kind::registry:
            log_line(LOG_WARN, "APP", "%s could not be recorded in the install registry %s", n.a.c_str(), n.b.c_str());
            break;
        }
    }
    return state;
}

// Precondition: app.run exists. A run without a code gets the generic corrupt-contents code, so
// the Finish page always sees a failure. A busy folder gets its own sentence naming the folder;
// every other failure uses the run's sentence.
void take_run_failure(wizard_collection& wizard)
{
    const ins_run_outcome& o = app.run->outcome();
    wizard.error_code = o.code ? o.code : make_status_code(STATUS_INSTALLER, ERR_CORRUPT_CONTENTS);
    wizard.error_text = o.failure == ins_run_failure::busy
                            ? fill_template(translate("Another installer is working on %1:folder%; nothing was changed."),
                                            {app.install_dir})
                            : o.sentence;
}

// ===========================================================================
// [source]
// ===========================================================================

any_verify_src::any_verify_src(wizard_collection& owner, bool accept_scenery_only)
    : wizard_func(owner, translate("Verify Product")), accept_scenery_only_(accept_scenery_only)
{
}

// A run planned on an earlier source would install from a manifest that is
// gone: it ends before the source is read again.
void any_verify_src::probe()
{
    // The order matters: the run is ended before the source it planned from is reset and loaded
    // again from the disc into the temp folder.
    end_app_run();
    reset_install_source(install_source);
    std::string message;
    const int r = load_dvd_source(install_source, app.temp_dir, &message);
    log_line(LOG_INFO, "APP", "Disc probe: %d, version \"%s\", %zu files%s%s", r, install_source.version_folder.c_str(),
             install_source.groups.size(), message.empty() ? "" : ", ", message.c_str());
}

// The flag is cleared after the probe, so a disc event from before entering does not probe a
// second time on the first frame.
wizard_func* any_verify_src::on_enter()
{
    probe();
    media_arrived = false;
    return this;
}

bool any_verify_src::skip_when_going_back() { return install_source.source_kind == dvd_set; }

// A disc event since the last frame probes again, so inserting or swapping a disc is noticed while
// the page waits.
wizard_func* any_verify_src::page_body(wizard_view& view)
{
    if (media_arrived) {
        media_arrived = false;
        probe();
    }
    view.heading = translate("Verify Product");
    view.back_page = wizard.page_before(this);
    // A disc with a version file that does not load (another product's) is
    // not one to wait for.
    if (install_source.source_kind == dvd_set || !install_source.dvd_root.empty()) {
        // A loaded version folder with files moves to the next page at once. product_kind 2 is
        // refused with the scenery-only message unless this page accepts it; a failed load gets
        // the not-a-DVD message.
        if (!install_source.version_folder.empty() && !install_source.groups.empty()) {
            if (install_source.product_kind != 2 || accept_scenery_only_) return wizard.page_after(this);
            view.body = translate("This DVD contains only scenery.  Please insert your original Skyrelm 10 DVD to "
                                  "proceed.");
        } else {
            view.body = translate("This DVD does not appear to be an Skyrelm 10 DVD.");
        }
        return this;
    }
    // No disc yet: the page stays and waits for a media event.
    view.body = translate("If you have an Skyrelm DVD set, please insert disc 1 now.");
    return this;
}

// ===========================================================================
// [dest]
// ===========================================================================

any_pick_install::any_pick_install(wizard_collection& owner, bool space_blocks_continue, const texts& t)
    : wizard_func(owner, translate("Pick Destination")), space_blocks_continue_(space_blocks_continue), texts_(t)
{
    // The desktop is the default parent, and the name starts from the caller's texts.
    os_folder(OS_DIR_DESKTOP, desktop_);
    parent_ = desktop_;
    name_ = texts_.default_name;
}

wizard_func* any_pick_install::on_enter()
{
    // Each entry checks the folder again on the first frame, so a folder made or removed
    // meanwhile, or a run ended by another page, is noticed.
    revalidate_ = true;
    return this;
}

// Returns empty for a valid path. Any code not listed falls through to the generic cannot-install
// message naming the parent.
std::string any_pick_install::validation_text(int result, const std::string& parent, const std::string& name)
{
    switch (result) {
    case INSTALL_PATH_OK: return "";
    case INSTALL_PATH_BAD_NAME:
        return translate("Please pick a name for your Skyrelm folder that does not contain the slashes or the : "
                         "character.");
    case INSTALL_PATH_DENIED:
        return fill_template(translate("You do not have permission to install Skyrelm to the location "
                                       "'%1:parent folder%'.\n\nPlease pick a new installation location."),
                             {parent});
    case INSTALL_PATH_READ_ONLY:
        return fill_template(translate("The location '%1:parent folder%' is on a read-only DVD-ROM or drive.\n\n"
                                       "Please pick a new installation location."),
                             {parent});
    case INSTALL_PATH_EXISTS:
        return fill_template(translate("The folder '%1:install name%' already exists inside the folder "
                                       "'%2:parent folder%'.\n\nPlease change the install name or destination."),
                             {name, parent});
    default: break;
    }
    return fill_template(translate("Skyrelm cannot be installed to the location '%1:parent folder%'.\n\nPlease pick a "
                                   "new installation location."),
                         {parent});
}

wizard_func* any_pick_install::page_body(wizard_view& view)
{
    view.heading = fill_template(translate("Pick Install Destination for %1:install%."), {install_source.version_folder});
    view.back_page = wizard.page_before(this);
    // Drawn below the body text, which takes up to five lines here.
    if (BTN_button(500, 300, 250, false, 1, translate("Change Destination"), "") && !picking_)
        picking_ = pick_folder_start(translate("Select Destination"), texts_.picker_prompt, translate("Select"), parent_);
    // The picker is polled every frame. A chosen folder becomes the new parent and is validated
    // again. Cancelled or idle closes it, and any other state keeps polling.
    if (picking_) {
        std::string folder;
        const int state = pick_folder_poll(&folder);
        if (state == PICK_CHOSEN) {
            picking_ = false;
            parent_ = folder;
            revalidate_ = true;
        } else if (state == PICK_CANCELLED || state == PICK_IDLE) {
            picking_ = false;
        }
    }
    // "-": the label stays on one line.
    if (BTN_field(330, 262, &name_, 256, "-" + translate("Install Name:"), 420, false)) revalidate_ = true;
    // An empty name drops any plan and leaves the page without a next page. install_dir is then
    // just the parent.
    if (name_.empty()) {
        app.install_dir = parent_;
        end_app_run();
        view.body = texts_.no_name;
        return this;
    }
    // The parent is joined directly to the name, so "/home/u/Desktop/" and "Skyrelm 10" give
    // "/home/u/Desktop/Skyrelm 10/".
    app.install_dir = parent_ + name_ + "/";
    if (revalidate_) {
        revalidate_ = false;
        // The plan for another folder is void; a valid one is planned afresh.
        // Coming back to the same folder keeps the plan and the user's scenery.
        const bool same_plan = app.run && app.run->request().kind == ins_run_kind::new_install &&
                               app.run->request().install_dir == app.install_dir &&
                               app.run->state() != ins_run_state::failed;
        // A plan for another folder, or a failed one, is dropped before the new path is checked.
        if (!same_plan) end_app_run();
        // The result is kept in result_, so later frames reuse it until an edit, a pick or
        // re-entry asks for validation again.
        result_ = validate_install_path(name_, app.install_dir);
        log_line(LOG_INFO, "APP", "Destination %s: %d", app.install_dir.c_str(), result_);
        // An invalid path never keeps a run. A valid one plans a new install from the source
        // already loaded, unless the same plan was kept.
        if (result_ != INSTALL_PATH_OK) end_app_run();
        else if (!same_plan)
            start_app_run(ins_run_kind::new_install, ins_run_source::already_loaded, false, false, false);
    }
    if (result_ != INSTALL_PATH_OK) {
        view.body = validation_text(result_, parent_, name_);
        return this;
    }
    view.body = fill_template(translate("I will create the folder '%1:install name%' inside the folder "
                                        "'%2:parent folder%'."),
                              {name_, parent_});
    // The desktop note appears only when the parent is exactly the desktop folder found at
    // construction.
    if (parent_ == desktop_)
        view.body += fill_template(translate("\n\n(The folder %1:install name% will appear on your desktop.)"), {name_});
    if (!app.run) return this;
    // The run is stepped only until it finishes or reaches confirm. It is held there, so this page
    // plans but never starts writing.
    if (!ins_run_finished(app.run->state()) && app.run->state() != ins_run_state::confirm) step_app_run();
    // A failed plan replaces the body with its sentence and offers no next page.
    if (app.run->state() == ins_run_state::failed) {
        view.body = app.run->outcome().sentence;
        return this;
    }
    // Next is offered while the plan is still being made. At confirm, a disk without enough room
    // takes it away, but only for pages built with space_blocks_continue.
    view.next_page = wizard.page_after(this);
    if (app.run->state() == ins_run_state::confirm) {
        const int enough = disk_space_text(*app.run, texts_.enough_space, texts_.too_little_space);
        if (!enough && space_blocks_continue_) view.next_page = nullptr;
    }
    return this;
}

// ===========================================================================
// [selection]
// ===========================================================================

int scenery_selection_panel(ins_run& run)
{
    // The per-cell download sizes are cached across calls and rebuilt only when the loaded
    // manifest changes, judged by version folder and file count. size_t(-1) forces the first
    // build.
    const int32_t* offered = run.availability();
    // What each cell would download, summed once per loaded manifest: the
    // hover text reads it every frame.
    static std::string sized_version;
    static size_t sized_groups = size_t(-1);
    static int64_t cell_kb[TILE_CELL_COUNT];
    if (sized_version != install_source.version_folder || sized_groups != install_source.groups.size()) {
        sized_version = install_source.version_folder;
        sized_groups = install_source.groups.size();
        std::fill(cell_kb, cell_kb + TILE_CELL_COUNT, 0);
        for (const ins_file_group& g : install_source.groups) {
            const ins_file_entry& e = g.current();
            if (e.is_tile != 1) continue;
            // A tile entry adds its whole download_kb to every cell of its west..east by
            // south..north box inside the 36 by 18 grid. An 800 kB entry spanning cells 10 to 11
            // at row 5 adds 800 to each of the two.
            for (int x = e.west_cell; x <= e.east_cell; ++x)
                for (int y = e.south_cell; y <= e.north_cell; ++y)
                    if (x >= 0 && x < 36 && y >= 0 && y < 18) cell_kb[tile_cell_index(x, y)] += int64_t(e.download_kb);
        }
    }
    // The map edits a copy of the run's grid. Only when it reports a change is the run given the
    // new selection, which plans again.
    int32_t edited[TILE_CELL_COUNT];
    std::copy(run.scope().grid, run.scope().grid + TILE_CELL_COUNT, edited);
    // Only a changed selection plans again; painting itself costs nothing.
    if (BTN_world_map(MAP_PAGE_LEFT, MAP_PAGE_BOTTOM, offered, edited, cell_kb)) {
        run.set_selection(edited);
        int selected = 0;
        // Only cells both offered and selected count, so a selected cell with nothing offered adds
        // nothing.
        for (int i = 0; i < TILE_CELL_COUNT; ++i) selected += offered[i] && edited[i] ? 1 : 0;
        log_line(LOG_INFO, "APP", "Scenery: %d region(s) selected", selected);
    }
    // The count is taken from the run's scope after any change, so it is the selection the run
    // holds.
    int selected = 0;
    for (int i = 0; i < TILE_CELL_COUNT; ++i) selected += offered[i] && run.scope().grid[i] ? 1 : 0;
    return selected;
}

// ===========================================================================
// [servers]
// ===========================================================================

any_get_install_info_net::any_get_install_info_net(wizard_collection& owner, bool pass_over_for_dvd,
                                                   bool old_installer_demo, bool allow_beta,
                                                   const std::array<std::string, 4>& texts, ins_run_kind kind)
    : wizard_func(owner, translate("Check Servers")), pass_over_for_dvd_(pass_over_for_dvd),
      old_installer_demo_(old_installer_demo), allow_beta_(allow_beta), texts_(texts), kind_(kind)
{
}

// A loaded DVD set makes this page pass straight to the next when it is built to pass over; no
// network run is started. Otherwise a mirror run starts afresh on each entry. Beta is asked for
// only when both the page and the launch allow it.
wizard_func* any_get_install_info_net::on_enter()
{
    if (pass_over_for_dvd_ && install_source.source_kind == dvd_set) return wizard.page_after(this);
    downgrade_.clear();
    start_app_run(kind_, ins_run_source::mirrors, old_installer_demo_, pass_over_for_dvd_,
                  allow_beta_ && app.launch.beta_mode != 0);
    return this;
}

wizard_func* any_get_install_info_net::page_body(wizard_view& view)
{
    view.heading = texts_[0];
    view.back_page = wizard.page_before(this);
    // After a downgrade refusal there is no run. The page asks until the user goes back or
    // restarts the run with allow_downgrade set.
    if (!downgrade_.empty()) {
        // Installing an older release is the user's call, never the mirror's.
        view.body = fill_template(translate("%1:why%.\n\nInstall the older release anyway? Files of the newer "
                                            "release will be replaced by their older versions."),
                                  {downgrade_});
        if (BTN_button(500, 200, 200, false, 1,
                       translate("Install Older Release { Replace the installed release with the older one the "
                                 "servers offer."),
                       "")) {
            downgrade_.clear();
            start_app_run(kind_, ins_run_source::mirrors, old_installer_demo_, pass_over_for_dvd_,
                          allow_beta_ && app.launch.beta_mode != 0, true);
        }
        return this;
    }
    // Without a run, for example one let go elsewhere, the page returns to the one before.
    if (!app.run) return wizard.page_before(this);
    const ins_run_state state = step_app_run();
    const ins_run_progress p = app.run->progress();
    switch (state) {
    // Until the source is known, the bar follows the run. The caption and body name the manifest
    // server only while it is fetched.
    case ins_run_state::locking:
    case ins_run_state::source:
    case ins_run_state::server_check:
        view.progress_fraction = p.fraction;
        if (p.fetching_manifest) {
            view.progress_text = fill_template(texts_[3], {std::to_string(p.percent)});
            view.body = fill_template(texts_[2], {p.manifest_server});
        } else {
            view.body = texts_[1];
        }
        return this;
    case ins_run_state::failed:
        // The code is read before end_app_run, because the outcome goes with the run.
        if (app.run->outcome().failure == ins_run_failure::too_old) {
            const ins_too_old_notice notice = installer_too_old_notice(old_installer_demo_);
            const status_t code = app.run->outcome().code;
            end_app_run();
            BTN_alert(notice.message, notice.detail1, notice.detail2, notice.note, ALERT_WARNING, __FILE__, __LINE__);
            // An address that opens quits the installer; otherwise the failure goes to the last
            // page with the address.
            if (open_document_and_check(notice.page_url, 2)) {
                request_quit();
                return this;
            }
            // Without a browser the address is all the user has: the window
            // stays, and the Finish page names it.
            log_line(LOG_WARN, "APP", "%s could not be opened", notice.page_url.c_str());
            wizard.error_code = code ? code : make_status_code(STATUS_INSTALLER, ERR_CORRUPT_CONTENTS);
            wizard.error_text = fill_template(
                translate("no web browser could open %1:address%; please open it in your browser"), {notice.page_url});
            return wizard.pages.back().get();
        }
        // A beta request the servers have no version for becomes a question. Update (1) clears
        // beta_mode and restarts without beta; the other choice or a dismissal (3) goes back.
        if (allow_beta_ && app.launch.beta_mode != 0 &&
            app.run->outcome().code == make_status_code(STATUS_LOAD, LOAD_NO_VERSION)) {
            // No beta is published now: that is no failure, and the release
            // is there to be had.
            log_line(LOG_INFO, "APP", "No beta version is published");
            end_app_run();
            const int answer = ask_two_choices(
                translate("There is no beta version of Skyrelm 10 available right now.  You can update to the latest "
                          "release instead."),
                translate("Update"), translate("to the latest release."), translate("Go Back"),
                translate("to the first page."));
            if (answer != 1) return wizard.page_before(this);
            app.launch.beta_mode = 0;
            start_app_run(kind_, ins_run_source::mirrors, old_installer_demo_, pass_over_for_dvd_, false);
            return this;
        }
        // The refusal sentence is kept with its first letter capitalised. The cast to unsigned
        // char keeps toupper defined for bytes above 127. The run is let go, and the next frame
        // asks.
        if (app.run->outcome().failure == ins_run_failure::downgrade) {
            downgrade_ = app.run->outcome().sentence;
            if (!downgrade_.empty()) downgrade_[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(downgrade_[0])));
            end_app_run();
            return this;
        }
        // Any other failure lands on the last page with the run's code and sentence.
        take_run_failure(wizard);
        log_line(LOG_ERROR, "APP", "Server check failed: %s", wizard.error_text.c_str());
        return wizard.pages.back().get();
    // Any state past the server check means the manifest is in: the run is kept for the pages
    // after.
    case ins_run_state::scan:
    case ins_run_state::plan:
    case ins_run_state::confirm:
    case ins_run_state::question:
    case ins_run_state::disk_space:
    case ins_run_state::writing:
    case ins_run_state::waiting_for_disc:
    case ins_run_state::file_error:
    case ins_run_state::done:
    case ins_run_state::cancelled:
    case ins_run_state::stopped:
        log_line(LOG_INFO, "APP", "Release %s, %zu files in the manifest", install_source.version_folder.c_str(),
                 install_source.groups.size());
        return wizard.page_after(this);
    }
    return this;
}

// Leaving this page keeps the run.
void any_get_install_info_net::on_leave() {}

// ===========================================================================
// [scan]
// ===========================================================================

any_checksum::any_checksum(wizard_collection& owner, const std::string& heading, const std::string& body_template)
    : wizard_func(owner, translate("Scan Existing Files")), heading_(heading), body_template_(body_template)
{
}

// Only this constructor starts a run itself, and only when the source turns out to be a DVD set.
any_checksum::any_checksum(wizard_collection& owner, const std::string& heading, const std::string& body_template,
                           ins_run_kind start_for_disc)
    : any_checksum(owner, heading, body_template)
{
    start_for_disc_ = true;
    kind_ = start_for_disc;
}

// A disc install plans here from the loaded source; network runs come from the Check Servers page.
wizard_func* any_checksum::on_enter()
{
    if (start_for_disc_ && install_source.source_kind == dvd_set)
        start_app_run(kind_, ins_run_source::already_loaded, false, false, false);
    return this;
}

wizard_func* any_checksum::page_body(wizard_view& view)
{
    view.heading = heading_;
    view.body = fill_template(body_template_, {app.install_dir});
    view.back_page = wizard.page_before(this);
    // Without a run the page returns to the one before.
    if (!app.run) return wizard.page_before(this);
    const ins_run_state state = step_app_run();
    switch (state) {
    case ins_run_state::scan:
    case ins_run_state::plan: {
        const ins_run_progress p = app.run->progress();
        view.progress_text = fill_template(translate("Scanning %1:number% of %2:total% files."),
                                           {std::to_string(p.scanned), std::to_string(p.to_scan)});
        view.progress_fraction = p.fraction;
        return this;
    }
    // A failed scan goes to the last page with the run's failure; every other state moves on.
    case ins_run_state::failed:
        take_run_failure(wizard);
        return wizard.pages.back().get();
    case ins_run_state::locking:
    case ins_run_state::source:
    case ins_run_state::server_check:
    case ins_run_state::confirm:
    case ins_run_state::question:
    case ins_run_state::disk_space:
    case ins_run_state::writing:
    case ins_run_state::waiting_for_disc:
    case ins_run_state::file_error:
    case ins_run_state::done:
    case ins_run_state::cancelled:
    case ins_run_state::stopped: return wizard.page_after(this);
    }
    return this;
}

// ===========================================================================
// [install]
// ===========================================================================

any_run_install::any_run_install(wizard_collection& owner, bool delete_on_cancel,
                                 const std::array<std::string, 13>& texts, int analytics_kind)
    : wizard_func(owner, translate("Install")), delete_on_cancel_(delete_on_cancel), texts_(texts),
      analytics_kind_(analytics_kind)
{
}

// Counters and the progress cache restart on each entry. A missing run sends the user back.
// Otherwise confirm() lets the held run go on to writing.
wizard_func* any_run_install::on_enter()
{
    fatal_errors_ = 0;
    reported_ = false;
    shown_ = shown_progress();
    if (!app.run) return wizard.page_before(this);
    app.run->confirm();
    return this;
}

// True for the states in which the run works or waits for the user mid-install; on_leave cancels
// only then.
bool any_run_install::running() const
{
    if (!app.run) return false;
    switch (app.run->state()) {
    case ins_run_state::question:
    case ins_run_state::disk_space:
    case ins_run_state::writing:
    case ins_run_state::waiting_for_disc:
    case ins_run_state::file_error: return true;
    case ins_run_state::locking:
    case ins_run_state::source:
    case ins_run_state::server_check:
    case ins_run_state::scan:
    case ins_run_state::plan:
    case ins_run_state::confirm:
    case ins_run_state::done:
    case ins_run_state::failed:
    case ins_run_state::cancelled:
    case ins_run_state::stopped: return false;
    }
    return false;
}

// The statistics of the run reach the analytics recorder once, with this
// page's kind of installation.
void any_run_install::report(bool complete)
{
    // reported_ is cleared in on_enter, so each entry reports at most once.
    if (reported_ || !app.run) return;
    reported_ = true;
    app_analytics_download_end(app.run->outcome().stats, install_source, complete, fatal_errors_, analytics_kind_);
}

// The bar and the caption follow the job four times a second, and the rates
// at every other of those refreshes once the servers have sent anything:
// figures that change every frame cannot be read, and every frame the
// picture does not change is one the renderer does not draw, which leaves
// the processor to the install.
void any_run_install::progress(wizard_view& view)
{
    // Steady-clock seconds. Figures refresh when 0.25 s have passed. Rates refresh at each of
    // those while no server has sent anything, then once 0.45 s have passed: with refreshes at 0,
    // 0.25 and 0.5, rates update at 0 and 0.5.
    const double now =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    if (now - shown_.figures_at >= 0.25) {
        const bool rates_due = !shown_.rates_known || now - shown_.rates_at >= 0.45;
        shown_.figures_at = now;
        const ins_run_progress p = app.run->progress();
        const int groups = int(install_source.groups.size());
        // Progress names the first file still awaited by its group index. For example, 12 of 400
        // groups gives group 12's path; an index past the groups or everything fetched gives
        // "Finishing up...".
        shown_.fraction = p.fraction;
        // The request queue takes hundreds of files at once, so the submit
        // cursor reaches the end long before the bytes do: the caption names
        // the first file the install still waits for, and says "Finishing
        // up..." only once every payload has arrived and only inflating and
        // writing remain.
        if (p.waiting_for < 0) shown_.caption.clear();  // the job is not built yet
        else if (!p.fetched_all && p.waiting_for < groups)
            shown_.caption = fill_template(translate("Installing: %1:file%"),
                                           {install_source.groups[size_t(p.waiting_for)].current().path});
        else shown_.caption = translate("Finishing up...");
        if (rates_due) {
            shown_.rates_at = now;
            shown_.rates_known =
                std::any_of(p.rows.begin(), p.rows.end(), [](const ins_server_row& r) { return r.rate > 0; });
            // The manifest rate divided by 1024 is the fallback rate while servers are still being
            // contacted.
            shown_.body = install_progress_body(p.rows, p.done_kb, p.total_kb, p.manifest_rate / 1024);
        }
    }
    // The view is filled from the cache every frame, so between refreshes the picture, and its
    // frame signature, stays the same.
    view.progress_fraction = shown_.fraction;
    view.progress_text = shown_.caption;
    view.body = shown_.body;
}

wizard_func* any_run_install::page_body(wizard_view& view)
{
    view.heading = texts_[5];
    // GO BACK cancels the run after the same question as QUIT (see on_leave).
    view.back_page = wizard.page_before(this);
    if (!app.run) return wizard.page_before(this);
    ins_run& run = *app.run;
    const ins_run_state state = step_app_run();
    switch (state) {
    case ins_run_state::question:
        // An answer that puts the run back at confirm was a cancel: the user is told and returns
        // to the page before.
        if (!run.question_path().empty()) {
            run.answer(ask_plan_question(run.question_path(), run.question_deleting()));
            // Cancelled in the question: nothing was changed; back to the plan.
            if (run.state() == ins_run_state::confirm) {
                BTN_alert(fill_template(translate("You cancelled, so nothing was changed in %1:folder%."),
                                        {app.install_dir}),
                          "", translate("You can start again with CONTINUE when you are ready."), "", ALERT_WARNING,
                          __FILE__, __LINE__);
                return wizard.page_before(this);
            }
        }
        return this;
    case ins_run_state::waiting_for_disc:
        view.heading = texts_[6];
        view.body = fill_template(translate("Please insert DVD number %1:disk number%, then wait a few moments for the "
                                            "DVD to be recognized by your computer."),
                                  {std::to_string(run.disc_needed())});
        // A disc event makes the run look for the needed disc again.
        if (media_arrived) {
            media_arrived = false;
            run.look_for_disc();
        }
        return this;
    case ins_run_state::file_error: {
        const ins_run_outcome& o = run.outcome();
        // A full disk is a pause, not a damaged file: once the user made
        // room, going on installs the files it held, and the run can still
        // end complete.
        const bool no_space = o.file_error_no_space;
        log_line(LOG_WARN, "APP", "Error question: %s", o.file_error_sentence.c_str());
        // A full disk is not counted as a fatal error unless the user gives up on it. Every other
        // file error counts each time the question is shown.
        if (!no_space) {
            ++fatal_errors_;
            wizard.error_code = o.file_error_code;
            wizard.error_text = o.file_error_sentence;
        }
        const int answer = show_error_dialog(texts_[7], o.file_error_sentence, texts_[8], texts_[9], texts_[10],
                                             texts_[11], texts_[12]);
        // The first choice cancels the run, reports it incomplete and moves on. Any other answer,
        // dismissal's 3 included, tells the run to go on.
        if (answer == 1) {
            if (no_space) {
                ++fatal_errors_;
                wizard.error_code = o.file_error_code;
                wizard.error_text = o.file_error_sentence;
            }
            run.cancel();
            report(false);
            return wizard.page_after(this);
        }
        run.answer_file_error(true);
        return this;
    }
    case ins_run_state::done: {
        const ins_run_outcome& o = run.outcome();
        // The new install records the consent the user gave on the licence page.
        if (delete_on_cancel_ && o.totals.files_to_install > 0 &&
            !write_analytics_prefs(app.install_dir, app.analytics_opt_in ? 1 : 0))
            log_line(LOG_WARN, "APP", "The analytics preferences of %s could not be written", app.install_dir.c_str());
        // Files left behind set an EACCES status naming the first of them.
        if (!o.undeleted.empty()) {
            // Files left on disk make the run incomplete whatever the job did.
            wizard.error_code = make_status_code(STATUS_SYSTEM, EACCES);
            wizard.error_text = fill_template(translate("could not delete %1:path%: %2:reason%"),
                                              {o.undeleted[0].path, o.undeleted[0].reason});
        }
        // Failed files set an error only when none is set yet. For example, 3 failures become "3
        // files could not be installed".
        if (o.failed_files > 0 && wizard.error_code == 0) {
            wizard.error_code = make_status_code(STATUS_INSTALLER, ERR_CORRUPT_CONTENTS);
            wizard.error_text = fill_template(translate("%1:count% files could not be installed"),
                                              {std::to_string(o.failed_files)});
        }
        // Done always reports complete, even with the errors above.
        report(true);
        return wizard.page_after(this);
    }
    case ins_run_state::failed:
        take_run_failure(wizard);
        report(false);
        return wizard.page_after(this);
    case ins_run_state::cancelled:
    case ins_run_state::stopped:
        report(false);
        return wizard.page_after(this);
    // A run held at confirm again returns to the page before.
    case ins_run_state::confirm: return wizard.page_before(this);
    case ins_run_state::writing:
        progress(view);
        return this;
    case ins_run_state::locking:
    case ins_run_state::source:
    case ins_run_state::server_check:
    case ins_run_state::scan:
    case ins_run_state::plan:
    case ins_run_state::disk_space: return this;
    }
    return this;
}

// Left while the run works (QUIT, GO BACK or the window closed, after the
// question): the run is cancelled, and a new install's folder goes with it.
// The cancelled run is let go, so the pages before plan afresh.
void any_run_install::on_leave()
{
    // A run that is finished or still planning is left as it is.
    if (!running()) return;
    app.run->cancel();
    report(false);
    log_line(LOG_INFO, "APP", "The install was cancelled");
    end_app_run();
}

// Behind the stop question the install goes on and its figures move; a
// question of the run's own (a file that failed) holds it anyway.
bool any_run_install::backdrop(wizard_view& view)
{
    // Called while a modal dialog covers the page, instead of page_body. A false return leaves the
    // last view drawn.
    if (!app.run) return false;
    // Paused for space: the job still takes what it had in flight.
    if (app.run->state() == ins_run_state::file_error && app.run->outcome().file_error_no_space) step_app_run();
    // Only a writing run is stepped, and one that stops writing in this step is handed back to the
    // page after the dialog.
    if (app.run->state() != ins_run_state::writing) return false;
    if (step_app_run() != ins_run_state::writing) return false;  // the page takes it up after the question
    view.heading = texts_[5];
    progress(view);
    return true;
}

bool any_run_install::confirm_leave()
{
    // Only the first choice leaves. The second, or a dismissal (3), keeps the page.
    return ask_two_choices(texts_[0], texts_[1], texts_[2], texts_[3], texts_[4]) == 1;
}

// ===========================================================================
// [picker]
// ===========================================================================

namespace {
// Whether the folder picker is open, and the folder to restore if the pick is not a copy.
bool g_picking = false;
std::string g_before_pick;
}  // namespace

void refuse_folder_as_copy(const std::string& folder)
{
    log_line(LOG_WARN, "APP", "%s is not an installed copy of Skyrelm 10", folder.c_str());
    // The alert runs frames of its own, which leave the log as it is.
    flush_log();
    // The alert runs its own frames, so the log line is flushed before it.
    BTN_alert(translate("You selected the folder path:"), folder,
              translate("But it does not appear to be an installed copy of Skyrelm 10."),
              translate("Please be sure to select the folder that contains the Skyrelm application."), ALERT_WARNING,
              "ins_common", 229);
}

bool can_update_folder(const std::string& folder)
{
    // A folder counts when it is recognised as a copy or holds a resume record. Only an exists
    // result of 1 counts.
    return is_skyrelm_folder(folder) || FILE_exists(resume_record_path(folder)) == 1;
}

std::string apply_picked_folder(const std::string& picked, const std::string& previous)
{
    // The picked folder may lie inside a copy. Its root is registered and the list read again, so
    // it appears among the check boxes; no root keeps the previous choice.
    const std::string root = copy_root_of(picked);
    if (root.empty()) {
        refuse_folder_as_copy(picked);
        return previous;
    }
    register_install(root);
    list_installs();
    return root;
}

void show_copy_picker()
{
    // A single known copy is chosen when nothing else is.
    if (registered_installs.size() == 1 && app.install_dir.empty()) app.install_dir = registered_installs[0];
    float y = 400;
    // One check box per copy, from y 400 down by 25: three copies sit at 400, 375 and 350. Ticking
    // one makes it the install folder.
    for (const std::string& path : registered_installs) {
        int ticked = app.install_dir == path ? 1 : 0;
        if (BTN_check(250, y, &ticked, "|-" + path)) app.install_dir = path;
        y -= 25;
    }
    const std::string question =
        registered_installs.size() == 1 ? translate("Are you looking for a different copy of Skyrelm 10 on your computer?")
                                        : translate("Is the copy of Skyrelm 10 you're looking for missing from this list?");
    y -= 10;
    // The button is centred 285 + text width from the left: the text starts
    // at 240 so the button follows it.
    BTN_draw_text(52, 240, y, question, 0, FACE_REGULAR, ALIGN_LEFT, 1);
    const float text_width = font_face_text_width(FACE_REGULAR, question);
    // The question starts at 240, and the button's centre follows the text, capped at 400 of
    // width. A 120-wide question puts it at 405, and any longer than 400 at 685.
    const float button_x = 285 + std::min(text_width, 400.0f);
    // The folder before the pick is kept so a refused pick can restore it.
    if (BTN_button(button_x, y + 4, 80, false, 1, translate("Find It"), "") && !g_picking) {
        g_before_pick = app.install_dir;
        g_picking = pick_folder_start(translate("Select Skyrelm 10"), translate("Select Your Copy of Skyrelm 10."),
                                      translate("Select"), app.install_dir);
    }
    if (g_picking) {
        std::string folder;
        const int state = pick_folder_poll(&folder);
        // A chosen folder is replaced by its copy's root, or refused. Cancelled or idle just
        // closes the picker.
        if (state == PICK_CHOSEN) {
            g_picking = false;
            app.install_dir = apply_picked_folder(folder, g_before_pick);
        } else if (state == PICK_CANCELLED || state == PICK_IDLE) {
            g_picking = false;
        }
    }
}
