// The wizards that work from the disc set: the new install and the scenery
// change. Their pages draw the one install run (app.run) and never step the
// engine themselves.
//
//   [install]  new install: Welcome, Verify Product, Check Servers (passed
//              over), Pick Destination, License, Select Scenery, Install, Finish
//   [scenery]  scenery change: Welcome, Verify Product, Check Servers, Select
//              Skyrelm, Scan, Select New Scenery, Install, Finish
#include <array>

#include "app/analytics.h"
#include "app/app_state.h"
#include "app/main_loop.h"
#include "app/pages.h"
#include "app/wizards.h"
#include "OGL/OGL_font.h"
#include "OGL/OGL_window.h"
#include "config/settings.h"
#include "installer/ins_registry.h"
#include "installer/ins_source.h"
#include "sockets/UTL_http.h"
#include "widgets/butn.h"
#include "services/hl_log.h"
#include "services/translate.h"

// ===========================================================================
// [install]
// ===========================================================================

namespace {

// A disc set of product kind 2 is treated as scenery only. The welcome page then offers no fresh
// install, and it hides the update and second-copy choices.
bool scenery_only_set() { return install_source.source_kind == dvd_set && install_source.product_kind == 2; }

// The welcome page of the full install wizard. With no install registered it leads into this
// wizard; otherwise it offers the first pages of the run, scenery and update sub-wizards, or a
// second install.
class dvd_start : public wizard_func {
public:
    explicit dvd_start(wizard_collection& owner) : wizard_func(owner, translate("Welcome")) {}
    wizard_func* on_enter() override
    {
        // Each entry rereads the registered installs, clears the chosen folder and ends any run.
        // Coming back here from a later page therefore starts over, while probe keeps a disc that
        // is already loaded.
        list_installs();
        app.install_dir.clear();
        end_app_run();
        probe();
        return this;
    }
    wizard_func* page_body(wizard_view& view) override
    {
        // The disc is probed on entry and when one arrives (the window polls
        // the drives), not every frame.
        if (media_arrived) {
            // The flag is cleared first, so one arrival causes one reload. The source is reset
            // before probe, because probe returns early while a disc set is loaded and would keep
            // the old one.
            media_arrived = false;
            reset_install_source(install_source);
            probe();
        }
        // The cast holds because only full_install_wizard adds this page.
        auto& owner = static_cast<full_install_wizard&>(wizard);
        view.heading = translate("Skyrelm 10 Installer / Updater");
        view.options_enabled = true;
        // Another product's disc (its version file does not load) is no
        // Skyrelm disc: the welcome is the one without a disc.
        const bool disc = !install_source.dvd_root.empty() && install_source.source_kind == dvd_set;
        // With nothing installed, a scenery-only disc gets no next page, so the user cannot go on
        // until the sim is installed. Any other disc, or no disc at all, may start a fresh
        // install.
        if (registered_installs.empty()) {
            if (disc && scenery_only_set()) {
                view.body = fill_template(translate("This DVD (%1:dvd name%) contains global scenery.  You must "
                                                    "install the sim before you install the global scenery."),
                                          {install_source.version_folder});
            } else if (disc) {
                view.body = fill_template(translate("Welcome to the Skyrelm 10 Installer.  I will guide you through "
                                                    "the process of installing %1:install name%."),
                                          {install_source.version_folder});
                view.next_page = wizard.page_after(this);
            } else {
                view.body = translate("Welcome to the Skyrelm 10 Installer.  I will guide you through the process of "
                                      "installing Skyrelm 10.");
                view.next_page = wizard.page_after(this);
            }
            return this;
        }
        view.body = translate("You already have Skyrelm 10 installed on this computer.  What would you like to do?");
        // choice_labels and choice_pages are paired by index, so each label must be pushed
        // together with its page. Run and scenery change are offered in every case, and update and
        // second copy only for a disc that is not scenery-only.
        view.choice_labels = {translate("Run Skyrelm Now"), translate("Add Or Remove Scenery")};
        view.choice_pages = {owner.run_wizard->pages.front().get(), owner.scenery_wizard->pages.front().get()};
        if (!scenery_only_set()) {
            view.choice_labels.push_back(translate("Update Skyrelm"));
            view.choice_pages.push_back(owner.update_wizard->pages.front().get());
            view.choice_labels.push_back(translate("Install A Second Copy of Skyrelm"));
            view.choice_pages.push_back(wizard.page_after(this));
        }
        return this;
    }

private:
    // A disc loaded already (coming back from a later page) is kept.
    void probe()
    {
        // A loaded disc set is kept, so leaving and reentering the page does not reread the disc.
        if (install_source.source_kind == dvd_set && !install_source.dvd_root.empty()) return;
        reset_install_source(install_source);
        load_dvd_source(install_source, app.temp_dir);
    }
};

// The licence page also carries the analytics consent box. The page is redrawn each frame, and
// app.analytics_opt_in is the box's only state.
class see_eula : public wizard_func {
public:
    explicit see_eula(wizard_collection& owner) : wizard_func(owner, translate("License")) {}
    wizard_func* page_body(wizard_view& view) override
    {
        // The flag is read before the box is drawn, so a tick made during this frame can be seen
        // at the end.
        const bool opted_before = app.analytics_opt_in;
        view.heading = translate("End User License Agreement");
        view.body = translate("You agree to use Skyrelm only for NON-COMMERCIAL use.\n\n") +
                    translate("You agree to not make copies of Skyrelm.\n\n") +
                    translate("You agree to not distribute the artwork from Skyrelm, OR ANY DERIVATIVE OF THAT "
                              "ARTWORK, without permission from Corvane Research.");
        view.back_page = wizard.page_before(this);
        BTN_check(250, 280, &agreed_, translate("|-I agree to the terms of the EULA."));
        // Next appears only while agreed_ is set. agreed_ lives in the page object, so a return to
        // this page keeps the tick.
        if (agreed_) view.next_page = wizard.page_after(this);
        BTN_draw_text(52, 230, 240,
                      translate("Help make Skyrelm better by allowing Skyrelm to send us information about how you use "
                                "it. We do not collect personally identifying information."),
                      540, FACE_REGULAR, ALIGN_LEFT, 1);
        // The box is drawn from a local int copy of the flag, because BTN_check takes an int
        // pointer; the copy is written back in the same frame.
        int opt_in = app.analytics_opt_in ? 1 : 0;
        BTN_check(250, 185, &opt_in,
                  translate("|Send diagnostic and usage data to Corvane Research. { If you check this, Skyrelm will "
                            "send usage data to Corvane Research so we can learn how you use Skyrelm and make it "
                            "better."));
        app.analytics_opt_in = opt_in != 0;
        // The document opens only on a click. A failure is logged, and the page goes on drawing.
        if (BTN_button(500, 140, 150, false, 1,
                       translate("Learn More { Click to learn more about how Corvane Research collects diagnostic "
                                 "information"),
                       "") &&
            !open_document(settings_lookup_url() + "/_lookup_10_/installer_about_analytics.html"))
            log_line(LOG_WARN, "APP", "The analytics page could not be opened");
        // Only an off-to-on change within this frame calls the consent hook. The wizard's
        // constructor ticks the box, so opted_before stays true until the user unticks it. The
        // hook fires on a later re-tick, and start_session still refuses a second start. Unticking
        // does not end a session, but later hits check the flag again.
        if (!opted_before && app.analytics_opt_in) app_analytics_consent_given();
        return this;
    }

private:
    int agreed_ = 0;
};

// The run waits in CONFIRM with the plan of the chosen cells; the selection
// panel changes them through the run, and CONTINUE lets the run go on.
class dvd_scenery_install : public wizard_func {
public:
    explicit dvd_scenery_install(wizard_collection& owner) : wizard_func(owner, translate("Select Scenery")) {}
    wizard_func* page_body(wizard_view& view) override
    {
        view.heading = translate("Select Scenery");
        view.back_page = wizard.page_before(this);
        // Without a run there is nothing to pick, so the page before is returned instead of this
        // one.
        if (!app.run) return wizard.page_before(this);
        ins_run& run = *app.run;
        // While the run is still planning, each frame steps it once and shows a waiting text. The
        // selection panel needs the run to stand in confirm.
        if (!ins_run_finished(run.state()) && run.state() != ins_run_state::confirm) {
            step_app_run();
            view.body = translate("Planning the install...");
            return this;
        }
        // A run that finished without reaching confirm is handed to take_run_failure. The wizard
        // then goes to its last page, the finish page, which reads wizard.error_code.
        if (run.state() != ins_run_state::confirm) {
            take_run_failure(wizard);
            return wizard.pages.back().get();
        }
        view.body = translate("Please pick the scenery you would like to install now.  You can use this installer to "
                              "add more scenery or remove scenery later.  If you fly into an area with no scenery "
                              "installed, you will see only ocean.\n\nClick on the world map to pick select regions "
                              "to install.");
        scenery_selection_panel(run);
        // Next shows only while disk_space_text reports enough room for the current selection, so
        // picking more cells can take it away again.
        if (disk_space_text(run,
                            translate("You have enough free disk space to install Skyrelm 10 with the selected "
                                      "scenery."),
                            translate("You do not have enough free disk space to install Skyrelm 10 with the selected "
                                      "scenery; change the install location to another hard driver or select less "
                                      "scenery.")))
            view.next_page = wizard.page_after(this);
        return this;
    }
};

class dvd_done_install : public wizard_func {
public:
    explicit dvd_done_install(wizard_collection& owner) : wizard_func(owner, translate("Finish")) {}
    wizard_func* on_enter() override
    {
        // The run is ended on entry, before the error code is read and the text is built.
        end_app_run();
        // The update wizard is built only on success, from the chosen install folder. A failed
        // install therefore never offers Check For Updates.
        if (wizard.error_code == 0)
            update_ = std::make_unique<net_update_wizard>(app.install_dir, wizard.pages.front().get());
        if (wizard.error_code) {
            // UTL_http_is_network_error decides which of two texts is shown. A network error
            // points the user to the connection, any other error to trying later. error_text
            // follows in brackets in both cases.
            const std::string general =
                UTL_http_is_network_error(wizard.error_code)
                    ? translate("There was a problem installing Skyrelm 10.  Please check your internet connection "
                                "and try again, or contact Corvane Research tech support for help.")
                    : translate("There was a problem installing Skyrelm 10.  Please try the installer again later or "
                                "contact Corvane Research tech support for help.");
            text_ = general + "\n\n" +
                    fill_template(translate("(The technical problem was: %1:cryptic error message%.)"),
                                  {wizard.error_text});
        } else {
            text_ = translate("Installation was successful.");
        }
        log_line(LOG_INFO, "APP", "Finish: %s", text_.c_str());
        return this;
    }
    void on_leave() override
    {
        // The error is cleared on leaving, so a later entry starts from what the next run reports,
        // not from an old failure.
        wizard.error_code = 0;
        wizard.error_text.clear();
    }
    wizard_func* page_body(wizard_view& view) override
    {
        view.heading = translate("Finished Installing Skyrelm");
        // Back goes to the welcome page, whose on_enter ends the run and clears the folder.
        view.back_page = wizard.pages.front().get();
        view.next_page = page_quit;
        view.body = text_;
        if (wizard.error_code) {
            if (BTN_button(500, 250, 150, false, 1,
                           translate("Contact Support { Click here to go to a web page with contact information for "
                                     "Customer Support."),
                           ""))
                open_support_page();
            return this;
        }
        // Check For Updates is offered only for a disc install whose update wizard was built. A
        // failed install has already returned above without any choice.
        if (install_source.source_kind == dvd_set && update_) {
            view.choice_labels.push_back(translate("Check For Updates"));
            view.choice_pages.push_back(update_->pages.front().get());
        }
        view.choice_labels.push_back(translate("Run Skyrelm Now"));
        view.choice_pages.push_back(page_launch);
        return this;
    }

private:
    std::unique_ptr<net_update_wizard> update_;
    std::string text_;
};

}  // namespace

// Pages run in the order they are added, and page_before and page_after follow that order. The
// three sub-wizards are each given the welcome page; dvd_start reads their first pages for its
// choices on every frame.
full_install_wizard::full_install_wizard()
{
    // The flag is set when the wizard is built, so see_eula's opted_before stays true until the
    // user unticks the box.
    app.analytics_opt_in = true;  // the licence page's consent box starts ticked
    wizard_func* first = add_page<dvd_start>();
    add_page<any_verify_src>(false);
    // Only a title is given; the other three texts of this page are empty.
    add_page<any_get_install_info_net>(true, false, false, std::array<std::string, 4>{
                                                               translate("Check Servers"), "", "", ""});
    add_page<any_pick_install>(
        false, any_pick_install::texts{
                   "Skyrelm 10", translate("Please pick a name for your Skyrelm 10 installation..."),
                   translate("Pick a folder to install Skyrelm 10 into."),
                   translate("You have enough free disk space to install Skyrelm 10 at this location."),
                   translate("You do not have enough free disk space to install Skyrelm 10 at this location.  You can "
                             "install to a different location, or save disk space by installing only some of the "
                             "global scenery.")});
    add_page<see_eula>();
    add_page<dvd_scenery_install>();
    add_page<any_run_install>(
        true,
        std::array<std::string, 13>{
            translate("Are you sure you want to cancel the installation?  This will delete the partially installed "
                      "copy of Skyrelm 10."),
            translate("Cancel"), translate("the installation and delete partial installation."), translate("Continue"),
            translate("the installation process."), translate("Installing Skyrelm"),
            translate("Installing Scenery - Please change DVDs"), translate("An error occurred during installation:"),
            translate("You can continue with the installation and attempt to repair the damaged files later, or you "
                      "can cancel the installation."),
            translate("Cancel"), translate("the install."), translate("Continue"), translate("the install.")},
        0);
    add_page<dvd_done_install>();
    // The sub-wizards are made after this wizard's pages, each with first, the welcome page.
    update_wizard = std::make_unique<net_update_wizard>("", first);
    run_wizard = std::make_unique<run_sim_wizard>(first);
    scenery_wizard = std::make_unique<add_remove_scenery_wizard>("", first);
}

// ===========================================================================
// [scenery]
// ===========================================================================

namespace {

class add_remove_scenery_standalone_start : public wizard_func {
public:
    explicit add_remove_scenery_standalone_start(wizard_collection& owner) : wizard_func(owner, translate("Welcome")) {}
    wizard_func* on_enter() override
    {
        // The cast holds because only add_remove_scenery_wizard adds this page. Copying its folder
        // takes the place of dvd_pick_scenery, which is added only when no folder is given.
        app.install_dir = static_cast<add_remove_scenery_wizard&>(wizard).install_folder;
        return this;
    }
    wizard_func* page_body(wizard_view& view) override
    {
        view.heading = translate("Skyrelm 10 Installer");
        view.body = translate("Welcome to the Skyrelm 10 Installer / Updater.  I will guide you through the process of "
                              "adding and removing scenery.");
        view.options_enabled = true;
        view.back_page = wizard.page_before(this);
        view.next_page = wizard.page_after(this);
        return this;
    }
};

class dvd_pick_scenery : public wizard_func {
public:
    explicit dvd_pick_scenery(wizard_collection& owner) : wizard_func(owner, translate("Select Skyrelm")) {}
    wizard_func* on_enter() override
    {
        // Entering ends any run and clears the folder, so the user picks a copy anew each time.
        end_app_run();
        app.install_dir.clear();
        return this;
    }
    wizard_func* page_body(wizard_view& view) override
    {
        view.heading = translate("Select Skyrelm 10 to Add or Remove Scenery");
        view.back_page = wizard.page_before(this);
        show_copy_picker();
        // Next appears only once a copy has been chosen and app.install_dir is no longer empty.
        if (!app.install_dir.empty()) view.next_page = wizard.page_after(this);
        // The wording follows the number of registered installs: one text for fewer than two, a
        // longer one asking the user to choose for more.
        view.body = registered_installs.size() < 2
                        ? translate("I found the following copy of Skyrelm 10 to add scenery to.")
                        : translate("You have more than one copy of Skyrelm 10 installed on this computer.  ") +
                              translate("Please pick which copy of Skyrelm 10 you would like to add scenery to.");
        return this;
    }
};

// Every entry starts from what is on disk: the scan page before it starts a
// new run, whose plan selects the installed cells.
class dvd_edit_scenery : public wizard_func {
public:
    explicit dvd_edit_scenery(wizard_collection& owner) : wizard_func(owner, translate("Select New Scenery")) {}
    wizard_func* page_body(wizard_view& view) override
    {
        view.heading = translate("Select Scenery");
        view.back_page = wizard.page_before(this);
        // As on the install wizard's selection page, a missing run sends the wizard back to the
        // page before.
        if (!app.run) return wizard.page_before(this);
        ins_run& run = *app.run;
        // The run is stepped once per frame until it stands in confirm or finishes. Unlike the
        // install wizard's page, no waiting text is shown meanwhile.
        if (!ins_run_finished(run.state()) && run.state() != ins_run_state::confirm) {
            step_app_run();
            return this;
        }
        // Only a failed run is taken as a failure. Any other finished state goes to the finish
        // page with no error, which then reports an update.
        if (run.state() != ins_run_state::confirm) {
            if (run.state() == ins_run_state::failed) take_run_failure(wizard);
            return wizard.pages.back().get();
        }
        view.body = translate("Click on the world map to select what scenery you would like to install.  Scenery that "
                              "you deselect will be removed; scenery that you select will be installed.  If you fly "
                              "into an area with no scenery installed, you will see only ocean.");
        scenery_selection_panel(run);
        if (disk_space_text(run, translate("You have enough free disk space to install this scenery."),
                            translate("You do not have enough free disk space to install this scenery.")))
            view.next_page = wizard.page_after(this);
        return this;
    }
};

class dvd_done_scenery : public wizard_func {
public:
    explicit dvd_done_scenery(wizard_collection& owner) : wizard_func(owner, translate("Finish")) {}
    wizard_func* on_enter() override
    {
        // Both totals are read before end_app_run ends the run, and they choose among four texts.
        // 12 files to install and 0 to delete give the "installed more scenery" wording; none of
        // either gives the "updated" wording.
        const bool installing = app.run && app.run->outcome().totals.files_to_install > 0;
        const bool deleting = app.run && app.run->outcome().totals.files_to_delete > 0;
        end_app_run();
        // The update wizard is built only on success and returns to the page that opened this
        // wizard.
        if (wizard.error_code == 0) update_ = std::make_unique<net_update_wizard>(app.install_dir, wizard.parent_page);
        if (wizard.error_code) {
            text_ = installing ? (deleting ? translate("There were errors while adding and removing your scenery.")
                                           : translate("There were errors while installing your scenery."))
                    : deleting ? translate("There were errors while removing your scenery.")
                               : translate("There were errors while updating your scenery.");
            text_ += UTL_http_is_network_error(wizard.error_code)
                         ? translate("  Some of your scenery may not be usable.  Please check your internet "
                                     "connection and try again, or contact Corvane Research tech support for help.")
                         : translate("  Some of your scenery may not be usable.  Please try the installer again later "
                                     "or contact Corvane Research tech support for help.");
            text_ += "\n\n" + fill_template(translate("(The technical problem was: %1:cryptic error message%.)"),
                                            {wizard.error_text});
        } else {
            text_ = installing ? (deleting ? translate("I have successfully added and removed scenery to match your "
                                                       "choices on the map.")
                                           : translate("I have successfully installed more scenery to match your "
                                                       "choices on the map."))
                    : deleting ? translate("I have successfully removed scenery to match your choices on the map.")
                               : translate("I have successfully updated scenery to match your choices on the map.");
        }
        log_line(LOG_INFO, "APP", "Finish: %s", text_.c_str());
        return this;
    }
    void on_leave() override
    {
        // The error is cleared on leaving, so the next visit shows only what the next run reports.
        wizard.error_code = 0;
        wizard.error_text.clear();
    }
    wizard_func* page_body(wizard_view& view) override
    {
        view.heading = translate("Finished With Add/Remove Scenery");
        // Back returns to the page that opened this wizard, not to its own first page.
        view.back_page = wizard.parent_page;
        view.next_page = page_quit;
        view.body = text_;
        if (wizard.error_code) {
            if (BTN_button(500, 300, 150, false, 1,
                           translate("Contact Support { Click here to go to a web page with contact information for "
                                     "Customer Support."),
                           ""))
                open_support_page();
            return this;
        }
        if (update_) {
            view.choice_labels.push_back(translate("Check For Updates"));
            view.choice_pages.push_back(update_->pages.front().get());
        }
        view.choice_labels.push_back(translate("Run Skyrelm Now"));
        view.choice_pages.push_back(page_launch);
        return this;
    }

private:
    std::unique_ptr<net_update_wizard> update_;
    std::string text_;
};

}  // namespace

// With a folder given, the wizard opens on the standalone welcome and has no picker. Without one
// it has no welcome and adds dvd_pick_scenery after the server check. In both cases scan,
// selection, install and finish follow in that order, and the finish page must stay last because
// the selection page jumps to pages.back().
add_remove_scenery_wizard::add_remove_scenery_wizard(const std::string& folder, wizard_func* parent)
    : wizard_collection(parent), install_folder(folder)
{
    if (!install_folder.empty()) add_page<add_remove_scenery_standalone_start>();
    add_page<any_verify_src>(true);
    add_page<any_get_install_info_net>(
        true, false, false,
        std::array<std::string, 4>{
            translate("Check Servers"),
            translate("I am contacting the Skyrelm web site to find a server to download the scenery from."),
            translate("I am downloading patch info from %1:server name%."),
            translate("I am downloading product information and I am %1:progress%% done checking.")},
        ins_run_kind::scenery);
    if (install_folder.empty()) add_page<dvd_pick_scenery>();
    add_page<any_checksum>(translate("Scanning Skyrelm 10 for Installed Scenery"),
                           translate("I am scanning %1:install folder% to see what scenery you already have "
                                     "installed.\n\nNote: I am only checking for the scenery that comes with Skyrelm.  "
                                     "This scan will not show any custom scenery add-ons that you have installed."),
                           ins_run_kind::scenery);
    add_page<dvd_edit_scenery>();
    add_page<any_run_install>(
        false,
        std::array<std::string, 13>{
            translate("Are you sure you want to stop scenery installation?  You can add or remove more scenery later."),
            translate("Stop"), translate("the scenery install."), translate("Continue"), translate("the scenery install."),
            translate("Installing New Scenery"), translate("Installing Scenery - Please change DVDs"),
            translate("An error occurred during scenery installation:"),
            translate("You can continue with the installation and attempt to reinstall the damaged files later, or you "
                      "can stop the installation"),
            translate("Stop"), translate("the scenery install."), translate("Continue"), translate("the scenery install.")},
        2);
    add_page<dvd_done_scenery>();
}
