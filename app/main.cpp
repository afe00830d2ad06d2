// The installer executable. Start-up leaves the disc, initialises the host
// (options, log, system report), opens the window, loads the atlases and
// preferences, reads the launch argument and builds the wizard it asks for;
// the main loop runs it, and app_shutdown ends the process in a fixed order.
// "--gallery" opens the widget gallery (app/gallery.h).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/analytics.h"
#include "app/app_state.h"
#include "app/gallery.h"
#include "app/main_loop.h"
#include "app/pages.h"
#include "app/wizards.h"
#include "files/FILE_ops.h"
#include "installer/ins_temp.h"
#include "installer/ins_run.h"
#include "installer/ins_registry.h"
#include "installer/ins_source.h"
#include "services/alert.h"
#include "widgets/butn.h"
#include "widgets/butn_alert.h"
#include "host/pref.h"
#include "services/translate.h"

#include "OGL/OGL_context.h"
#include "OGL/OGL_font.h"
#include "OGL/OGL_shader.h"
#include "OGL/OGL_window.h"
#include "TEX/TEX_manager.h"

#include "thread/UTL_thread.h"
#include "host/hl_init.h"
#include "services/hl_log.h"
#include "services/hl_options.h"
#include "host/hl_start.h"

namespace {

const char* const TEMP_PREFIX = "skyrelm-installer-";
ins_private_temp g_temp;

// Run from a disc, the installer copies itself into the temporary folder and
// starts the copy, so the drive is free for disc changes. The copy goes into
// a folder of its own: in a shared temporary folder another account may hold
// a file under the copy's name, which must never be started. The folder
// carries the private temporary folders' prefix, so the copy removes it at
// its start-up once this process has gone.
// The root of the drive whose disc has a version file; empty when none has.
std::string disc_root()
{
    return FILE_find_optical_drive([](const std::string& r) {
        std::vector<char> bytes;
        return FILE_read_all(r + "dvd_version.txt", bytes) == 0 && !bytes.empty();
    });
}

void leave_the_disc()
{
    const std::string root = disc_root();
    if (root.empty()) return;
    std::string exe, temp;
    os_folder(1, exe);
    os_folder(OS_DIR_TEMP, temp);
    if (exe.compare(0, std::min(exe.size(), root.size()), root, 0, std::min(exe.size(), root.size())) != 0) return;
    ins_private_temp folder;
    if (folder.create(temp, TEMP_PREFIX) != 0) return;  // runs from the disc
    const std::string copy = folder.path() + path_file_name(exe);
    FILE_copy_file(exe, copy);
    FILE_clear_read_only(copy);  // files copied from a disc arrive read-only
    launch_and_quit(copy, "", 0);  // returns only when the copy could not be started
    folder.remove();
}

// The launch argument: the words of the command line that are not options.
std::string launch_argument_of(int argc, char** argv)
{
    std::string text;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.compare(0, 2, "--") == 0) continue;
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

// Linked shader programs are kept in the user's cache folder; without one,
// none are kept.
void keep_shader_binaries()
{
    const std::string cache = os_user_folder(OS_DIR_CACHE);
    if (!cache.empty()) shader_set_binary_cache(cache + "skyrelm/shaders/");
}

// The folders the program works with, as the system named them, for
// whoever reads the log of a failed run.
void log_os_folders()
{
    static const struct {
        int kind;
        const char* label;
    } folders[] = {{OS_DIR_THIS_APP, "os_dir_this_app\t\t="},
                   {OS_DIR_DESKTOP, "os_dir_desktop\t\t="},
                   {OS_DIR_DEFAULT_APPS, "os_dir_default_apps\t="},
                   {OS_DIR_TEMP, "os_dir_temp\t\t\t="},
                   {OS_DIR_PREFS, "os_dir_prefs\t\t\t="}};
    for (const auto& f : folders) {
        std::string path;
        os_folder(f.kind, path);
        log_write_direct("%s%s\n%s", f.label, path.c_str(), &f == &folders[4] ? "\n" : "");
    }
    flush_log();
}

// The language of this run, before any page is built. A disc in the drive
// names the languages it offers (its version file's LANG lines); among
// them, "--lang", else one the user picked on an earlier run, else the
// system's; when none fits, the user picks.
void settle_language()
{
    const std::string disc = disc_root();
    if (!disc.empty()) set_available_languages(disc + "dvd_version.txt");
    const std::vector<int> available = available_languages();
    auto offered = [&](int n) { return std::find(available.begin(), available.end(), n) != available.end(); };
    int language = choose_language();
    const int picked = language_of_code(installer_preferences.language);
    if (!has_option("--lang") && available.size() > 1 && offered(picked)) language = picked;
    host_language_prompt_wanted = !offered(language);
    const int shown = host_language_prompt_wanted ? LANG_ENGLISH : language;
    if (shown != current_language()) reload_language(shown);
    if (!host_language_prompt_wanted) return;
    log_line(LOG_INFO, "APP", "No language fits the system; asking the user");
    // Shown before any language is chosen, so it says it in each of them.
    BTN_alert("Choose your language. / Choisissez votre langue. / W\xC3\xA4hlen Sie Ihre Sprache. / "
              "\xD0\x92\xD1\x8B\xD0\xB1\xD0\xB5\xD1\x80\xD0\xB8\xD1\x82\xD0\xB5 "
              "\xD1\x8F\xD0\xB7\xD1\x8B\xD0\xBA. / Elija su idioma.",
              "", "", "", ALERT_LANGUAGE, __FILE__, __LINE__);
    installer_preferences.language = get_language_code(current_language());
}

// A mistyped folder must not become a new copy: what is neither a copy nor
// an interrupted install is refused (once, whatever rebuilds the wizard),
// and the user picks a copy.
bool g_folder_refused = false;

void refuse_a_folder_that_is_no_copy()
{
    if (app.launch.launch_path.empty() || app.launch.scenery_mode) return;
    std::string folder = app.launch.launch_path;
    if (can_update_folder(folder)) return;
    refuse_folder_as_copy(folder);
    g_folder_refused = true;
}

std::unique_ptr<wizard_collection> build_wizard()
{
    if (app.launch.launch_path.empty()) {
        log_line(LOG_INFO, "APP", "Wizard: new install");
        return std::make_unique<full_install_wizard>();
    }
    if (app.launch.scenery_mode) {
        log_line(LOG_INFO, "APP", "Wizard: scenery of %s", app.launch.launch_path.c_str());
        return std::make_unique<add_remove_scenery_wizard>(app.launch.launch_path, nullptr);
    }
    log_line(LOG_INFO, "APP", "Wizard: update of %s", app.launch.launch_path.c_str());
    return std::make_unique<net_update_wizard>(g_folder_refused ? std::string() : app.launch.launch_path, nullptr);
}

std::unique_ptr<wizard_collection> g_wizard;

// The pages translate their titles and texts when they are built, so a new
// language builds the wizard again and shows the same step in it. Languages
// change only on the pages that offer the preferences, before any job runs.
void rebuild_wizard_in_new_language()
{
    size_t step = 0;
    while (step < g_wizard->pages.size() && g_wizard->pages[step].get() != current_page) ++step;
    if (step == g_wizard->pages.size()) {
        log_line(LOG_WARN, "APP", "The page shown is not a step of the wizard; its texts change on the next run");
        return;
    }
    g_wizard->pages[step]->on_leave();
    g_wizard = build_wizard();
    current_page = nullptr;
    enter_page(g_wizard->pages[step].get());
}

void app_shutdown(int save_preferences)
{
    if (save_preferences) {
        if (!is_scripted_run()) {
            installer_preferences.get_beta = app.launch.beta_mode;
            save_installer_prefs();
        }
        UTL_threads_shutdown();
    }
    end_app_run();
    g_temp.remove();
    close_main_window();
    flush_log();
    log_close();
}

// The exit code of a run a signal cancelled: the one skyrelm-cli gives a
// cancelled run.
constexpr int EXIT_INTERRUPTED = 4;

// A quit the system asked for cancels the work under way as a confirmed
// QUIT does (a new install's folder goes with it), without the question.
int end_after_signal()
{
    const int signal_number = quit_signal_taken();
    if (!signal_number) return 0;
    const bool working = app.run && !ins_run_finished(app.run->state());
    if (!working) return 0;
    set_quit_signal_exit_code(EXIT_INTERRUPTED);
    const char* const state = ins_run_state_name(app.run->state());
    if (current_page && !is_sentinel(current_page)) current_page->on_leave();
    if (app.run && !ins_run_finished(app.run->state())) app.run->cancel();
    log_line(LOG_WARN, "APP", "The job on %s (%s) was interrupted by signal %d and cancelled", app.install_dir.c_str(),
             state, signal_number);
    return EXIT_INTERRUPTED;
}

void shutdown_for_alert()
{
    close_main_window();
}

}  // namespace

int main(int argc, char** argv)
{
    // Until the window exists, an alert can only reach the user this way.
    alert_set_message_box(show_system_message_box);
    leave_the_disc();
    note_startup_step("main");
    host_init(command_line_from_argv(argc, argv));
    note_startup_step("host");
    // Before any thread of ours (see start_video_system); a failure shows
    // when the window cannot open.
    start_video_system();
    install_quit_signals();
    // The atlases decode and the fonts are made while the window and its GL
    // context open.
    ui_prefetch_atlases(current_language());
    font_prefetch_kinds();
    keep_shader_binaries();
    note_startup_step("prefetch");
    if (has_option("--gallery")) {
        const int code = run_gallery();
        UTL_threads_shutdown();
        log_close();
        return code;
    }
    std::string temp;
    os_folder(OS_DIR_TEMP, temp);
    ins_clean_stale_temps(temp, TEMP_PREFIX);
    if (g_temp.create(temp, TEMP_PREFIX) == 0) app.temp_dir = g_temp.path();
    else app.temp_dir = temp;
    reset_install_source(install_source);

    if (!open_main_window(800, 600)) {
        // Shown in the system's box (there is no window to draw in); the run
        // failed, and its exit code says so.
        BTN_alert(translate("I could not set up the graphics for Skyrelm! I hope your monitor is at 1024x768 or "
                            "higher! It must be!"),
                  translate("You do not meet the system requirements or you do not have OpenGL drivers or you entered "
                            "a bad resolution in Skyrelm!"),
                  translate("You need at least 256 meg of RAM, 16 meg of VRAM, and OpenGl drivers for your 3-D "
                            "accelerator card!"),
                  translate("If you reset the resolution, you can try launching Skyrelm again, since I am resetting "
                            "Skyrelm to default resolution now."),
                  ALERT_WARNING, "hl_init", 1270);
        g_temp.remove();
        log_close();
        return 1;
    }
    alert_set_shutdown(shutdown_for_alert);
    FILE_set_shutdown_handler(app_shutdown);
    // An install keeps both cores of a small machine busy; the frames come
    // first (they take little), so the window answers the user throughout.
    UTL_set_workers_batch(true);
    attach_main_delegate();
    tman_init_defaults();
    palette_reset();
    ui_load_atlases(current_language());
    log_os_folders();
    alert_set_ui_ready(true);
    BTN_install_drawn_alert();

    app.scope.target_os = target_os_from_option(has_option("--os"), option_value("--os"));
    load_installer_prefs();
    app.launch = parse_launch_argument(launch_argument_of(argc, argv), installer_preferences.get_beta, os_is_64bit);
    log_line(LOG_INFO, "APP", "Launch folder \"%s\", simulator \"%s\", beta %d", app.launch.launch_path.c_str(),
             app.launch.sim_exe_name.c_str(), app.launch.beta_mode);

    settle_language();
    refuse_a_folder_that_is_no_copy();

    g_wizard = build_wizard();
    set_language_change_handler(rebuild_wizard_in_new_language);
    start_app_analytics();
    list_installs();
    enter_page(g_wizard->pages.front().get());
    run_main_loop();
    set_language_change_handler(nullptr);
    const int code = end_after_signal();
    app_shutdown(1);
    return code;
}
