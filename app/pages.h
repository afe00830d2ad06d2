#pragma once
// Pages and dialogs that several wizards share: the two-choice question, the
// error question, the modified-file question, the disk-space panel, the
// server check, the scan of existing files, the install step and the copy
// picker. Main thread only; no page waits on the network or the disk.
//
// The pages draw one install run (installer/ins_run.h, app.run): the server
// check starts it, every page steps it once a frame and shows its state, and
// the finish page ends it. No page strings the engine's steps together.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "app/wizard.h"
#include "installer/ins_run.h"
#include "installer/ins_server.h"

// ---- Modal dialogs ----

// Two choice buttons under a message; runs its own frames until one is
// picked: 1 the first, 0 the second, 3 when another dialog took its place.
int ask_two_choices(const std::string& message, const std::string& label1, const std::string& sub1,
                    const std::string& label2, const std::string& sub2);
// The error question: the general error, then the specific one (a sentence
// naming its subject), then the options.
int show_error_dialog(const std::string& general_error, const std::string& specific, const std::string& options,
                      const std::string& label1, const std::string& sub1, const std::string& label2,
                      const std::string& sub2);
// The modified-file question of the plan as a modal dialog; a plan_answer.
int ask_plan_question(const std::string& full_path, bool deleting);

// ---- Shared texts ----

// A sentence without its closing full stop, for templates that add their own.
std::string without_full_stop(const std::string& sentence);

// The disk-space text of the run's space check and plan totals, and whether
// the free space is greater than what the install needs.
struct disk_space_report {
    std::string text;
    bool enough = false;
};
disk_space_report disk_space_report_of(const ins_space_check& space, const ins_plan_totals& totals,
                                       float rate_bytes_per_second, const std::string& enough_message,
                                       const std::string& too_little_message);
// Draws the disk-space panel of the run; 1 when there is room (or the
// volume cannot be asked), else 0.
int disk_space_text(const ins_run& run, const std::string& enough_message, const std::string& too_little_message);

// The body of the install page's progress: time left, the summed rate, one
// line per server. Until a server has a rate, the time left comes from
// first_rate_kb (the manifest's transfer; 0 when unknown).
std::string install_progress_body(const std::vector<ins_server_row>& rows, float done_kb, float total_kb,
                                  float first_rate_kb = 0);

// ---- Installer too old ----

// The alert lines and the page to open when published data is newer than
// this installer.
struct ins_too_old_notice {
    std::string message, detail1, detail2, note;  // translated alert texts
    std::string page_url;                          // on the lookup server
};
ins_too_old_notice installer_too_old_notice(bool demo);

// ---- The run ----

// A new run for app.install_dir (an earlier one ends first; it holds the
// folder's lock until it is gone).
// A new install's folder is made only when the user confirms: the wizard
// plans it before it exists.
void start_app_run(ins_run_kind kind, ins_run_source source, bool demo, bool cdn, bool beta,
                   bool allow_downgrade = false);
// Ends the run and lets go of the folder.
void end_app_run();
// Steps the run once and logs its notices; answers the state.
ins_run_state step_app_run();
// The run's failure on the wizard: its error code and text.
void take_run_failure(wizard_collection& wizard);

// ---- Source check ----

// Waits for a program disc of the set (or, when accepted, a scenery-only
// one) and loads its manifest into install_source; passes itself over once
// a disc is loaded. A disc arriving raises media_arrived, which probes again.
class any_verify_src : public wizard_func {
public:
    any_verify_src(wizard_collection& owner, bool accept_scenery_only);
    wizard_func* on_enter() override;
    wizard_func* page_body(wizard_view& view) override;
    bool skip_when_going_back() override;

private:
    void probe();
    bool accept_scenery_only_;
};

// ---- Destination of a new install ----

// The parent folder (folder picker) and the install name; each change is
// validated (validate_install_path) and, when valid, starts the new-install
// run (kind new_install, source already loaded, folder made on confirm),
// stepped here until it holds its plan in CONFIRM for the disk-space panel.
class any_pick_install : public wizard_func {
public:
    struct texts {
        std::string default_name, no_name, picker_prompt, enough_space, too_little_space;
    };
    any_pick_install(wizard_collection& owner, bool space_blocks_continue, const texts& t);
    wizard_func* on_enter() override;
    wizard_func* page_body(wizard_view& view) override;

    // The validation result's body text; an empty string for 0.
    static std::string validation_text(int result, const std::string& parent, const std::string& name);

private:
    bool space_blocks_continue_;
    texts texts_;
    std::string parent_, name_, desktop_;
    bool revalidate_ = true, picking_ = false;
    int result_ = 5;
};

// ---- Scenery selection of a run in CONFIRM ----

// Where the world map picker goes: it edits the run's cells and hands every
// change to run.set_selection() (totals and disk space follow). Until the map
// is wired this draws the count of selected cells and the whole-world
// choices. Answers the number of cells selected.
int scenery_selection_panel(ins_run& run);

// ---- Server check ----

class any_get_install_info_net : public wizard_func {
public:
    // kind: the run it starts (update, or scenery for the scenery wizard).
    any_get_install_info_net(wizard_collection& owner, bool pass_over_for_dvd, bool old_installer_demo,
                             bool allow_beta, const std::array<std::string, 4>& texts,
                             ins_run_kind kind = ins_run_kind::update);
    wizard_func* on_enter() override;
    wizard_func* page_body(wizard_view& view) override;
    void on_leave() override;
    bool skip_when_going_back() override { return true; }

private:
    bool pass_over_for_dvd_, old_installer_demo_, allow_beta_;
    std::array<std::string, 4> texts_;
    std::string downgrade_;  // the run refused an older release: the question stands
    ins_run_kind kind_;
};

// ---- Scan of existing files ----

class any_checksum : public wizard_func {
public:
    any_checksum(wizard_collection& owner, const std::string& heading, const std::string& body_template);
    // Starts a run of that kind on app.install_dir when the source is a
    // loaded disc set (the server check, which starts it otherwise, was
    // passed over).
    any_checksum(wizard_collection& owner, const std::string& heading, const std::string& body_template,
                 ins_run_kind start_for_disc);
    wizard_func* on_enter() override;
    wizard_func* page_body(wizard_view& view) override;
    bool skip_when_going_back() override { return true; }

private:
    std::string heading_, body_template_;
    bool start_for_disc_ = false;
    ins_run_kind kind_ = ins_run_kind::update;
};

// ---- Install step ----

class any_run_install : public wizard_func {
public:
    any_run_install(wizard_collection& owner, bool delete_on_cancel, const std::array<std::string, 13>& texts,
                    int analytics_kind);
    wizard_func* on_enter() override;
    wizard_func* page_body(wizard_view& view) override;
    void on_leave() override;
    bool confirm_leave() override;
    bool backdrop(wizard_view& view) override;

private:
    bool running() const;
    void report(bool complete);
    void progress(wizard_view& view);
    // What the page shows, refreshed a few times a second (see progress).
    struct shown_progress {
        double figures_at = -1e9, rates_at = -1e9;  // steady-clock seconds
        bool rates_known = false;                    // a server's rate was above 0
        float fraction = 0;
        std::string caption, body;
    } shown_;
    int fatal_errors_ = 0;
    bool reported_ = false;
    bool delete_on_cancel_;
    std::array<std::string, 13> texts_;
    int analytics_kind_;
};

// ---- Copy picker ----

// Draws the picker inside the current page and updates app.install_dir.
void show_copy_picker();
// What "Find It" does with a picked folder: the copy it belongs to is
// registered and chosen; a folder inside no copy raises the alert and keeps
// the earlier choice. Answers the folder now chosen.
std::string apply_picked_folder(const std::string& picked, const std::string& previous);
// Whether a folder may be updated: a copy of Skyrelm 10, or a folder holding
// the record of an interrupted install.
bool can_update_folder(const std::string& folder);
// The alert that says a folder is not an installed copy.
void refuse_folder_as_copy(const std::string& folder);
