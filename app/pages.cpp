// Shared pages and dialogs of the wizards.
//
//   [modal]     opening a modal dialog, the two-choice question, the error
//               question, the modified-file question
//   [texts]     disk-space panel, install progress body
//   [lock]      the install folder's lock
//   [servers]   Check Servers
//   [scan]      Scan Existing Files
//   [install]   Install
//   [picker]    the copy picker
#include "app/pages.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

#include "app/app_state.h"
#include "app/main_loop.h"
#include "OGL/OGL_font.h"
#include "OGL/OGL_window.h"
#include "config/settings.h"
#include "files/FILE_ops.h"
#include "installer/ins_copies.h"
#include "installer/ins_registry.h"
#include "installer/ins_source.h"
#include "ui/alert.h"
#include "ui/butn.h"
#include "ui/hl_log.h"
#include "ui/pref.h"
#include "ui/translate.h"

// ===========================================================================
// [modal]
// ===========================================================================

namespace {

enum { DIALOG_PLAN_QUESTION = 996, DIALOG_TWO_CHOICES = 997 };

// The widget layer sizes only its own dialogs; the wizards' dialogs are
// sized and centred here.
void open_modal(int code, const std::string& title, float width, float height)
{
    BTN_set_dialog(code);
    ui_screen.width = width;
    ui_screen.height = height;
    ui_screen.title = translate(title);
    ui_screen.origin_x = std::max(0.0f, std::round((ui_screen.window_width - width) / 2));
    ui_screen.origin_y = std::max(0.0f, std::round((ui_screen.window_height - height) / 2));
    font_set_origin(ui_screen.origin_x, ui_screen.origin_y);
}

struct two_choice_dialog {
    std::string message, label1, sub1, label2, sub2;
    int answer = -1;
} g_two;

void draw_two_choices()
{
    on_frame_draw();
    if (ui_screen.dialog != DIALOG_TWO_CHOICES) return;
    const float w = ui_screen.width;
    BTN_screen_frame(false, 24);
    font_draw(52, 20, 160, g_two.message, w - 40, FACE_REGULAR, ALIGN_LEFT, 1);
    font_draw(52, 150, 53, g_two.sub1, w - 210, FACE_REGULAR, ALIGN_LEFT, 1);
    font_draw(52, 150, 28, g_two.sub2, w - 210, FACE_REGULAR, ALIGN_LEFT, 1);
    if (BTN_button(96, 56, 100, false, 1, g_two.label1, "-")) g_two.answer = 1;
    else if (BTN_button(96, 31, 100, false, 1, g_two.label2, "-")) g_two.answer = 0;
}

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
    for (int i = 0; i < 5; ++i)
        if (BTN_button(w / 2, 150 - 25 * i, 300, false, 1, g_plan_question.texts.buttons[i], "-"))
            g_plan_question.answer = i + 1;
}

// Frames of a modal dialog until it has an answer, another dialog replaced it
// or the user closed the window.
int run_modal(int code, int* answer, void (*draw)())
{
    while (*answer < 0 && ui_screen.dialog == code && !quit_is_requested()) run_one_frame(draw);
    if (ui_screen.dialog == code) BTN_set_dialog(0);
    return *answer;
}

}  // namespace

int ask_two_choices(const std::string& message, const std::string& label1, const std::string& sub1,
                    const std::string& label2, const std::string& sub2)
{
    g_two = two_choice_dialog{message, label1, sub1, label2, sub2, -1};
    open_modal(DIALOG_TWO_CHOICES, "SAY INTENTIONS", 700, 206);
    const int answer = run_modal(DIALOG_TWO_CHOICES, &g_two.answer, draw_two_choices);
    return answer < 0 ? 3 : answer;
}

int show_error_dialog(const std::string& general_error, const std::string& options, const std::string& label1,
                      const std::string& sub1, const std::string& label2, const std::string& sub2)
{
    std::string specific = install_job().error_sentence();
    if (specific.empty()) job_error(&specific, false);
    const std::string message =
        fill_template(translate("%1:general error%\n\n%2:specific error%.\n\n%3:options%"),
                      {general_error, specific, options});
    return ask_two_choices(message, label1, sub1, label2, sub2);
}

int dialog_plan_question::ask(const std::string& full_path, bool deleting)
{
    g_plan_question = plan_question_dialog{make_plan_question_texts(full_path, deleting), -1};
    open_modal(DIALOG_PLAN_QUESTION, "SAY INTENTIONS", 700, 320);
    const int answer = run_modal(DIALOG_PLAN_QUESTION, &g_plan_question.answer, draw_plan_question);
    log_line(LOG_INFO, "APP", "Modified file %s: answer %d", full_path.c_str(), answer < 0 ? ANSWER_CANCEL : answer);
    return answer < 0 ? ANSWER_CANCEL : answer;
}

// ===========================================================================
// [texts]
// ===========================================================================

disk_space_report disk_space_report_of(double total_kb, double free_kb, float install_kb, float download_kb,
                                       float rate_bytes_per_second, const std::string& enough_message,
                                       const std::string& too_little_message)
{
    disk_space_report out;
    const std::string& status = double(install_kb) > free_kb ? too_little_message : enough_message;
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
    out.enough = free_kb > double(install_kb);
    return out;
}

int disk_space_text(const std::string& enough_message, const std::string& too_little_message)
{
    uint64_t total = 0, free_bytes = 0;
    if (FILE_get_disk_space(app.install_dir, &total, &free_bytes) != 0) return 1;
    const disk_space_report report =
        disk_space_report_of(double(total) / 1000, double(free_bytes) / 1000, app.totals.install_kb,
                             app.totals.download_kb, app.download_rate, enough_message, too_little_message);
    BTN_draw_text(52, 230, 130, report.text, 540, FACE_REGULAR, ALIGN_LEFT, 1);
    return report.enough ? 1 : 0;
}

std::string install_progress_body(const std::vector<ins_server_row>& rows, float done_kb, float total_kb)
{
    if (rows.empty()) return translate("Installing files from DVD.");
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
                         "download again shortly.\nPress the Quit button to cancel installation.\n");
    } else {
        const float left = done_kb < total_kb && sum > 0 ? (total_kb - done_kb) / sum : 0;
        body = fill_template(
            translate_plural(long(rows.size()),
                             "About %1:time% left in the install, downloading at %2:rate% from %3:number% download "
                             "server.",
                             "About %1:time% left in the install, downloading at %2:rate% from %3:number% download "
                             "servers."),
            {time_left_text(left), rate_text(sum), std::to_string(rows.size())});
    }
    for (const ins_server_row& row : rows) {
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
// [lock]
// ===========================================================================

namespace {
ins_folder_lock g_folder_lock;
std::string g_locked_dir;
}  // namespace

std::string lock_install_folder(const std::string& install_dir)
{
    if (g_folder_lock.held() && g_locked_dir == install_dir) return "";
    unlock_install_folder();
    if (FILE_is_dir(install_dir) != 1) return "";  // nothing to lock: the scan finds every file missing
    const int r = g_folder_lock.acquire(install_dir, INS_LOCK_EXCLUSIVE);
    if (r == INS_LOCK_OK) {
        g_locked_dir = install_dir;
        return "";
    }
    if (r == INS_LOCK_BUSY)
        return fill_template(translate("Another installer is working on %1:folder%; nothing was changed."),
                             {install_dir});
    return g_folder_lock.error_text();
}

void unlock_install_folder()
{
    if (g_folder_lock.held()) g_folder_lock.release();
    g_locked_dir.clear();
}

// ===========================================================================
// [servers]
// ===========================================================================

any_get_install_info_net::any_get_install_info_net(wizard_collection& owner, bool pass_over_for_dvd,
                                                   bool old_installer_demo, bool allow_beta,
                                                   const std::array<std::string, 4>& texts)
    : wizard_func(owner, translate("Check Servers")), pass_over_for_dvd_(pass_over_for_dvd),
      old_installer_demo_(old_installer_demo), allow_beta_(allow_beta), texts_(texts)
{
}

wizard_func* any_get_install_info_net::on_enter()
{
    if (pass_over_for_dvd_ && install_source.source_kind == dvd_set) return wizard.page_after(this);
    return this;
}

wizard_func* any_get_install_info_net::page_body(wizard_view& view)
{
    view.heading = texts_[0];
    view.back_page = wizard.page_before(this);
    if (!server_task_)
        server_task_ = std::make_unique<download_directory>(old_installer_demo_, pass_over_for_dvd_,
                                                            allow_beta_ && app.launch.beta_mode != 0, app.temp_dir);
    download_directory& task = *server_task_;
    switch (task.state) {
    case DD_START:
    case DD_FETCH_LIST:
        view.body = texts_[1];
        view.progress_fraction = float(task.progress()) * 0.01f;
        task.do_work();
        break;
    case DD_FETCH_MANIFEST: {
        view.progress_text = fill_template(texts_[3], {std::to_string(task.progress())});
        view.progress_fraction = float(task.progress()) * 0.01f;
        const std::string name = server_list.servers.empty() ? "" : server_list.servers[0].name;
        view.body = fill_template(texts_[2], {name});
        task.do_work();
        break;
    }
    case DD_DONE:
        if (task.manifest_rate > 0) app.download_rate = task.manifest_rate;
        app.totals = ins_plan_totals();
        log_line(LOG_INFO, "APP", "Release %s, %zu files in the manifest", install_source.version_folder.c_str(),
                 install_source.groups.size());
        server_task_.reset();
        return wizard.page_after(this);
    case DD_FAILED:
        wizard.error_code = task.error;
        wizard.error_text = task.error_text.empty() ? get_error_message(task.error) : task.error_text;
        log_line(LOG_ERROR, "APP", "Server check failed: %s", wizard.error_text.c_str());
        server_task_.reset();
        return wizard.pages.back().get();
    case DD_TOO_OLD: {
        const ins_too_old_notice notice = installer_too_old_notice(old_installer_demo_);
        server_task_.reset();
        BTN_alert(notice.message, notice.detail1, notice.detail2, notice.note, ALERT_WARNING, __FILE__, __LINE__);
        open_document(notice.page_url);
        request_quit();
        break;
    }
    default: break;
    }
    return this;
}

void any_get_install_info_net::on_leave()
{
    server_task_.reset();
}

// ===========================================================================
// [scan]
// ===========================================================================

any_checksum::any_checksum(wizard_collection& owner, bool base_files, bool tile_files, bool quick_scan,
                           const std::string& heading, const std::string& body_template)
    : wizard_func(owner, translate("Scan Existing Files")), base_files_(base_files), tile_files_(tile_files),
      quick_scan_(quick_scan), heading_(heading), body_template_(body_template)
{
}

wizard_func* any_checksum::on_enter()
{
    scan_position_ = 0;
    scan_active_ = false;
    const std::string busy = lock_install_folder(app.install_dir);
    if (!busy.empty()) {
        wizard.error_code = make_status_code(STATUS_SYSTEM, EBUSY);
        wizard.error_text = busy;
        return wizard.pages.back().get();
    }
    // The plan after the scan covers the same files.
    app.scope.include_base_files = base_files_;
    app.scope.include_tile_files = tile_files_;
    scan_begin(app.install_dir, app.scope);
    return this;
}

wizard_func* any_checksum::page_body(wizard_view& view)
{
    view.heading = heading_;
    view.body = fill_template(body_template_, {app.install_dir});
    view.back_page = wizard.page_before(this);
    float fraction = 0;
    const int r = scan_step(scan_position_, quick_scan_, &fraction);
    scan_active_ = true;
    if (r == SCAN_DONE) {
        scan_active_ = false;
        return wizard.page_after(this);
    }
    if (r == SCAN_FAILED) {
        std::string subject;
        wizard.error_code = scan_error(&subject);
        wizard.error_text = get_error_message(wizard.error_code) + (subject.empty() ? "" : ": " + subject);
        scan_cancel();
        scan_active_ = false;
        return wizard.pages.back().get();
    }
    view.progress_text = fill_template(translate("Scanning %1:number% of %2:total% files."),
                                       {std::to_string(scan_position_), std::to_string(install_source.groups.size())});
    view.progress_fraction = fraction;
    return this;
}

void any_checksum::on_leave()
{
    if (scan_active_) scan_cancel();
    scan_active_ = false;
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

wizard_func* any_run_install::on_enter()
{
    fatal_errors_ = 0;
    file_index_ = first_open_file_ = 0;
    shown_ = shown_progress();
    running_ = waiting_for_disc_ = false;
    current_disk_ = install_source.source_kind == dvd_set ? 0 : -1;
    dialog_plan_question question;
    if (!build_plan(app.install_dir, app.scope, &question)) return wizard.page_before(this);
    app.totals = count_plan_totals();
    std::string failed;
    status_t code = create_folders(app.install_dir, app.scope, install_source, &failed);
    if (code) {
        log_line(LOG_ERROR, "APP", "Folders of %s: %s", app.install_dir.c_str(), FILE_error_text(code, failed).c_str());
        return wizard.page_before(this);
    }
    register_install(app.install_dir);
    const ins_delete_report deletion = delete_unwanted(app.install_dir);
    if (!deletion.failed.empty()) {
        // Files left on disk make the run incomplete whatever the job does.
        for (const ins_delete_failure& f : deletion.failed)
            log_line(LOG_ERROR, "APP", "Could not delete %s: %s", f.path.c_str(), f.reason.c_str());
        wizard.error_code = make_status_code(STATUS_SYSTEM, EACCES);
        wizard.error_text = fill_template(translate("could not delete %1:path%: %2:reason%"),
                                          {deletion.failed[0].path, deletion.failed[0].reason});
    }
    code = create_folders(app.install_dir, app.scope, install_source, &failed);
    if (code) return wizard.page_before(this);
    ins_job_config config;
    config.install_dir = app.install_dir;
    config.scope = app.scope;
    install_job().configure(config);
    return this;
}

void any_run_install::stop_and_report(bool complete)
{
    if (!complete) {
        cancel_job();
        if (delete_on_cancel_) {
            const status_t code = FILE_delete_dir_recursive(app.install_dir);
            if (code)
                log_line(LOG_ERROR, "INS", "Recursive delete on %s failed: %s", app.install_dir.c_str(),
                         get_error_message(code).c_str());
        }
    }
    report_job(complete, fatal_errors_, analytics_kind_);
    running_ = false;
}

// The bar and the caption follow the job four times a second, and the rates
// at every other of those refreshes once the servers have sent anything:
// figures that change every frame cannot be read, and every frame the
// picture does not change is one the renderer does not draw, which leaves
// the processor to the install.
void any_run_install::progress(wizard_view& view)
{
    const double now =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    if (now - shown_.figures_at >= 0.25) {
        const bool rates_due = !shown_.rates_known || now - shown_.rates_at >= 0.45;
        shown_.figures_at = now;
        std::vector<ins_server_row> rows;
        float done_kb = 0, total_kb = 0;
        job_progress(&rows, &done_kb, &total_kb);
        const int groups = int(install_source.groups.size());
        shown_.fraction = first_open_file_ < 0 ? 0
                          : first_open_file_ >= groups
                              ? 1
                              : install_source.groups[size_t(first_open_file_)].current().progress_position;
        if (total_kb > 0) shown_.fraction = done_kb / total_kb;
        // The request queue takes hundreds of files at once, so the submit
        // cursor reaches the end long before the bytes do: the caption names
        // the first file the install still waits for, and says "Finishing
        // up..." only once every payload has arrived and only inflating and
        // writing remain.
        const bool fetched = file_index_ >= groups && install_job().fetched_all();
        const int waiting_for = install_job().first_open_group();
        shown_.caption = !fetched && waiting_for >= 0 && waiting_for < groups
                             ? fill_template(translate("Installing: %1:file%"),
                                             {install_source.groups[size_t(waiting_for)].current().path})
                             : translate("Finishing up...");
        if (rates_due) {
            shown_.rates_at = now;
            shown_.rates_known =
                std::any_of(rows.begin(), rows.end(), [](const ins_server_row& r) { return r.rate > 0; });
            shown_.body = install_progress_body(rows, done_kb, total_kb);
        }
    }
    view.progress_fraction = shown_.fraction;
    view.progress_text = shown_.caption;
    view.body = shown_.body;
}

wizard_func* any_run_install::page_body(wizard_view& view)
{
    view.heading = texts_[5];
    // GO BACK stays disabled: the job starts with the first frame, and going
    // back from a running install would only cancel it, which QUIT does
    // after asking.
    if (app.totals.files_to_install == 0) {
        // Only deletions: they are done.
        report_job(true, fatal_errors_, analytics_kind_);
        return wizard.page_after(this);
    }
    if (running_ && waiting_for_disc_) {
        view.heading = texts_[6];
        const ins_file_entry& file = install_source.groups[size_t(waiting_index_)].current();
        view.body = fill_template(translate("Please insert DVD number %1:disk number%, then wait a few moments for the "
                                            "DVD to be recognized by your computer."),
                                  {std::to_string(file.disk + 1)});
        if (file.disk == -1) {
            current_disk_ = -1;
            waiting_for_disc_ = false;
        } else if (media_arrived) {
            media_arrived = false;
            const std::string payload = install_source.version_folder + "/" + payload_name(install_source, waiting_index_);
            const std::string root = FILE_find_optical_drive(
                [&](const std::string& r) { return FILE_exists(r + payload) == 1; });
            if (!root.empty()) {
                install_source.dvd_root = root;
                current_disk_ = file.disk;
                waiting_for_disc_ = false;
            }
        }
        return this;
    }
    running_ = true;
    const int r = install_step(&file_index_, current_disk_, &first_open_file_);
    switch (r) {
    case STEP_NEED_DISC:
        waiting_index_ = file_index_;
        waiting_for_disc_ = true;
        FILE_eject_media(install_source.dvd_root);
        install_source.dvd_root.clear();
        return this;
    case STEP_FINISHED:
        running_ = false;
        if (delete_on_cancel_ && !write_analytics_prefs(app.install_dir, 1))
            log_line(LOG_WARN, "APP", "The analytics preferences of %s could not be written", app.install_dir.c_str());
        if (install_job().failed_files > 0 && wizard.error_code == 0) {
            wizard.error_code = make_status_code(STATUS_INSTALLER, ERR_CORRUPT_CONTENTS);
            wizard.error_text = fill_template(translate("%1:count% files could not be installed"),
                                              {std::to_string(install_job().failed_files)});
        }
        report_job(true, fatal_errors_, analytics_kind_);
        return wizard.page_after(this);
    case STEP_FAILED: {
        ++fatal_errors_;
        const int answer = show_error_dialog(texts_[7], texts_[8], texts_[9], texts_[10], texts_[11], texts_[12]);
        const std::string sentence = install_job().error_sentence();
        std::string message;
        wizard.error_code = job_error(&message, true);
        wizard.error_text = sentence.empty() ? message : sentence;
        if (answer == 1) {
            stop_and_report(false);
            return wizard.page_after(this);
        }
        return this;
    }
    case STEP_RUNNING:
    case STEP_ALL_SERVERS_PAUSED:
        progress(view);
        return this;
    default: return this;
    }
}

void any_run_install::on_leave()
{
    if (running_) stop_and_report(false);
}

bool any_run_install::confirm_leave()
{
    return ask_two_choices(texts_[0], texts_[1], texts_[2], texts_[3], texts_[4]) == 1;
}

// ===========================================================================
// [picker]
// ===========================================================================

namespace {
bool g_picking = false;
std::string g_before_pick;
}  // namespace

std::string apply_picked_folder(const std::string& picked, const std::string& previous)
{
    const std::string root = copy_root_of(picked);
    if (root.empty()) {
        BTN_alert(translate("You selected the folder path:"), picked,
                  translate("But it does not appear to be an installed copy of Skyrelm 10."),
                  translate("Please be sure to select the folder that contains the Skyrelm application."),
                  ALERT_WARNING, "ins_common", 229);
        return previous;
    }
    register_install(root);
    list_installs();
    return root;
}

void show_copy_picker()
{
    if (registered_installs.size() == 1 && app.install_dir.empty()) app.install_dir = registered_installs[0];
    float y = 400;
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
    const float button_x = 285 + std::min(text_width, 400.0f);
    if (BTN_button(button_x, y + 4, 80, false, 1, translate("Find It"), "") && !g_picking) {
        g_before_pick = app.install_dir;
        g_picking = pick_folder_start(translate("Select Skyrelm 10"), translate("Select Your Copy of Skyrelm 10."),
                                      translate("Select"), app.install_dir);
    }
    if (g_picking) {
        std::string folder;
        const int state = pick_folder_poll(&folder);
        if (state == PICK_CHOSEN) {
            g_picking = false;
            app.install_dir = apply_picked_folder(folder, g_before_pick);
        } else if (state == PICK_CANCELLED || state == PICK_IDLE) {
            g_picking = false;
        }
    }
}
