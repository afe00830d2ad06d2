// The wizards of this build.
//
//   [update]   web update wizard: Welcome, Pick Destination, Check Disk Space, Finish
//   [run]      run-simulator wizard
#include "app/wizards.h"

#include <algorithm>
#include <cerrno>

#include "app/app_state.h"
#include "app/pages.h"
#include "config/settings.h"
#include "OGL/OGL_window.h"
#include "installer/ins_registry.h"
#include "installer/ins_source.h"
#include "sockets/UTL_http.h"
#include "widgets/butn.h"
#include "services/hl_log.h"
#include "services/translate.h"

// ===========================================================================
// [update]
// ===========================================================================

void open_support_page()
{
    // The page lives on the lookup server. A failure to open it is only logged, so the page stays
    // as it was.
    if (!open_document(settings_lookup_url() + "/_lookup_10_/installer_support_330.html"))
        log_line(LOG_WARN, "APP", "The support page could not be opened");
}

namespace {

// on_enter refreshes registered_installs each time the page is entered, going back included,
// before the body reads them.
class net_start : public wizard_func {
public:
    explicit net_start(wizard_collection& owner) : wizard_func(owner, translate("Welcome")) {}
    wizard_func* on_enter() override
    {
        list_installs();
        return this;
    }
    wizard_func* page_body(wizard_view& view) override
    {
        // The folder is chosen again every frame: a folder given to the wizard wins, a single
        // registered copy is taken, and otherwise it is cleared for the picker. The cast holds
        // because only net_update_wizard adds this page.
        const std::string& given = static_cast<net_update_wizard&>(wizard).install_name_given;
        if (!given.empty()) app.install_dir = given;
        else if (registered_installs.size() == 1) app.install_dir = registered_installs[0];
        else app.install_dir.clear();
        view.heading = translate("Skyrelm 10 Web Updater");
        view.body = translate("I will guide you through the process of updating your copy of Skyrelm 10 to the "
                              "latest version.");
        view.options_enabled = true;
        view.back_page = wizard.page_before(this);
        view.next_page = wizard.page_after(this);
        // The checkbox writes app.launch.beta_mode directly, with no confirm step.
        BTN_check(250, 300, &app.launch.beta_mode,
                  translate("|Check for new betas as well as updates. Leave this off unless you want to participate "
                            "in the Skyrelm beta program!"));
        return this;
    }
};

class net_pick_dest : public wizard_func {
public:
    explicit net_pick_dest(wizard_collection& owner) : wizard_func(owner, translate("Pick Destination")) {}
    wizard_func* page_body(wizard_view& view) override
    {
        view.heading = translate("Pick Destination");
        view.options_enabled = true;
        // With fewer than two registered copies the single-copy sentence is shown.
        // show_copy_picker draws the choice and updates app.install_dir.
        view.body = registered_installs.size() < 2
                        ? translate("I found the following copy of Skyrelm 10 to update.")
                        : translate("You have more than one copy of Skyrelm 10 installed on this computer.  ") +
                              translate("Please select which copy of Skyrelm 10 you would like to update.");
        show_copy_picker();
        view.back_page = wizard.page_before(this);
        // CONTINUE stays disabled until the picker has chosen a folder.
        if (!app.install_dir.empty()) view.next_page = wizard.page_after(this);
        return this;
    }
};

// The run waits here with its plan: the totals and the disk space come from
// it, and CONTINUE lets it go on (on the install page).
class net_check_disk : public wizard_func {
public:
    explicit net_check_disk(wizard_collection& owner) : wizard_func(owner, translate("Check Disk Space")) {}
    wizard_func* page_body(wizard_view& view) override
    {
        view.heading = translate("Check Disk Space");
        view.back_page = wizard.page_before(this);
        // With no run yet the body answers the earlier page. That is a body move, so it leaves
        // without asking confirm_leave.
        if (!app.run) return wizard.page_before(this);
        const ins_run& run = *app.run;
        // A failed run jumps to the last page, net_done, which shows the error that
        // take_run_failure put on the wizard.
        if (run.state() == ins_run_state::failed) {
            take_run_failure(wizard);
            return wizard.pages.back().get();
        }
        // A finished run with nothing newer skips the install page and goes straight to the finish
        // page.
        if (run.state() == ins_run_state::done && run.outcome().up_to_date) return wizard.pages.back().get();
        const ins_plan_totals& totals = run.outcome().totals;
        const bool enough = disk_space_text(run, translate("You have enough free disk space to update Skyrelm 10"),
                                            translate("You do not have enough free disk space to update Skyrelm 10."));
        // Too little space leaves CONTINUE disabled, so the page holds until space is freed. A
        // volume that cannot be asked counts as enough.
        if (!enough) {
            view.body = translate("There is a newer version of Skyrelm 10 available, but you do not have enough free "
                                  "disk space to download and install the update.\n\nPlease free some space on your "
                                  "hard drive.");
            return this;
        }
        view.next_page = wizard.page_after(this);
        view.body = fill_template(translate("You are about to download %1:download size% of compressed data to update "
                                            "to %2:install name%."),
                                  {size_text(totals.download_kb), run.outcome().version});
        return this;
    }
};

class net_done : public wizard_func {
public:
    explicit net_done(wizard_collection& owner) : wizard_func(owner, translate("Finish")) {}
    wizard_func* on_enter() override
    {
        // The run ends here and lets go of the folder; it has removed the
        // record of an unfinished install it completed.
        had_work_ = app.run && !app.run->outcome().up_to_date &&
                    (app.run->outcome().totals.files_to_install > 0 || app.run->outcome().totals.files_to_delete > 0);
        end_app_run();
        // The text is built once on entry, so every later frame shows the same result.
        text_ = net_done_text(wizard.error_code, wizard.error_text, had_work_, app.install_dir);
        log_line(LOG_INFO, "APP", "Finish: %s", text_.c_str());
        return this;
    }
    void on_leave() override
    {
        // Clearing the error here means the next pass through this wizard starts from no error.
        wizard.error_code = 0;
        wizard.error_text.clear();
    }
    wizard_func* page_body(wizard_view& view) override
    {
        view.heading = translate("Finshed Web Update");
        view.back_page = wizard.parent_page;
        view.next_page = page_quit;
        view.body = text_;
        // After an error only the support button is offered. On success the one choice leads to
        // page_launch, which wizard_finish_frame turns into FRAME_LAUNCH.
        if (wizard.error_code) {
            if (BTN_button(500, 250, 150, false, 1,
                           translate("Contact Support { Click here to go to a web page with contact information for "
                                     "Customer Support."),
                           ""))
                open_support_page();
        } else {
            view.choice_labels.push_back(translate("Fly Skyrelm Now"));
            view.choice_pages.push_back(page_launch);
        }
        return this;
    }

private:
    bool had_work_ = false;
    std::string text_;
};

}  // namespace

// System errors EACCES, EPERM and EROFS get the permission sentence with the folder, network
// errors get the connection sentence, and any other code gets the general one. The technical text
// follows in parentheses. Its own full stop is removed because the template adds one, so
// "Connection reset." stays "Connection reset.".
std::string net_done_text(int error_code, const std::string& error_text, bool had_work,
                          const std::string& install_dir)
{
    if (error_code) {
        const bool denied = error_code == make_status_code(STATUS_SYSTEM, EACCES) ||
                            error_code == make_status_code(STATUS_SYSTEM, EPERM) ||
                            error_code == make_status_code(STATUS_SYSTEM, EROFS);
        const std::string general =
            denied ? fill_template(translate("You do not have permission to change the folder %1:install path%, so "
                                             "Skyrelm cannot be updated there.  Nothing was changed."),
                                   {install_dir})
            : UTL_http_is_network_error(error_code)
                ? translate("There was a problem updating Skyrelm.  Please check your internet connection and try "
                            "again, or contact Corvane Research tech support for help.")
                : translate("There was a problem updating Skyrelm.  Please try the updater again later or contact "
                            "Corvane Research tech support for help.");
        return general + "\n\n" +
               fill_template(translate("(The technical problem was: %1:cryptic error message%.)"),
                             {without_full_stop(error_text)});
    }
    // Without an error, had_work picks "finished updating" over "already up to date".
    if (had_work) return fill_template(translate("I have finished updating %1:install path%."), {install_dir});
    return fill_template(translate("This copy of Skyrelm (%1:install path%) is already up to date."), {install_dir});
}

// The order of adding is the page order. net_done must stay last, because net_check_disk jumps to
// pages.back() on failure or when up to date. Pick Destination is added only when no folder was
// given.
net_update_wizard::net_update_wizard(const std::string& folder, wizard_func* parent)
    : wizard_collection(parent), install_name_given(folder)
{
    add_page<net_start>();
    if (install_name_given.empty()) add_page<net_pick_dest>();
    add_page<any_get_install_info_net>(
        false, false, true,
        std::array<std::string, 4>{
            translate("Search for Updates"),
            translate("I am contacting the Skyrelm web site to find a server to download the update from."),
            translate("I am downloading patch info from %1:server name%."),
            translate("I am checking the net for the latest version of Skyrelm 10 right now, and I am %1:progress%% "
                      "done checking.")});
    add_page<any_checksum>(translate("Checking Installed Files"),
                           translate("I am scanning %1:folder path% to see what files need updating."));
    add_page<net_check_disk>();
    add_page<any_run_install>(
        false,
        std::array<std::string, 13>{
            translate("Are you sure you want to stop the update? Skyrelm 10 will not be usable until the update is "
                      "finished.  You can resume the update later."),
            translate("Stop"), translate("the update."), translate("Continue"), translate("the update process."),
            translate("Updating"), "", translate("An error occurred during update:"),
            translate("You can continue with the update and attempt to repair the damaged files later, or you can "
                      "stop the update and try again later."),
            translate("Cancel"), translate("the update."), translate("Continue"), translate("the update.")},
        1);
    add_page<net_done>();
}

// ===========================================================================
// [run]
// ===========================================================================

namespace {

// With exactly one registered copy the body answers page_launch at once, so the frame ends with
// FRAME_LAUNCH before the picker is drawn. Otherwise CONTINUE launches once a copy is picked.
class pick_run_sim : public wizard_func {
public:
    explicit pick_run_sim(wizard_collection& owner) : wizard_func(owner, translate("Run Skyrelm")) {}
    wizard_func* page_body(wizard_view& view) override
    {
        view.heading = translate("Run Skyrelm");
        view.back_page = wizard.page_before(this);
        if (registered_installs.size() == 1) {
            app.install_dir = registered_installs[0];
            return page_launch;
        }
        show_copy_picker();
        if (!app.install_dir.empty()) view.next_page = page_launch;
        view.body = translate("You have more than one copy of Skyrelm 10 installed on this computer.  ") +
                    translate("Please pick which copy of Skyrelm 10 you would like to run.");
        return this;
    }
};

}  // namespace

// A single page: its GO BACK leads to the parent page through page_before.
run_sim_wizard::run_sim_wizard(wizard_func* parent) : wizard_collection(parent)
{
    add_page<pick_run_sim>();
}
