#pragma once
// Pages and dialogs that several wizards share: the two-choice question, the
// error question, the modified-file question, the disk-space panel, the
// server check, the scan of existing files, the install step and the copy
// picker. Main thread only; no page waits on the network or the disk.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "app/wizard.h"
#include "installer/ins_lock.h"
#include "installer/ins_plan.h"
#include "installer/ins_job.h"
#include "installer/ins_server.h"

// ---- Modal dialogs ----

// Two choice buttons under a message; runs its own frames until one is
// picked: 1 the first, 0 the second, 3 when another dialog took its place.
int ask_two_choices(const std::string& message, const std::string& label1, const std::string& sub1,
                    const std::string& label2, const std::string& sub2);
// The job's last error as the specific error of the question.
int show_error_dialog(const std::string& general_error, const std::string& options, const std::string& label1,
                      const std::string& sub1, const std::string& label2, const std::string& sub2);
// The modified-file question of the plan as a modal dialog.
class dialog_plan_question : public ins_plan_question {
public:
    int ask(const std::string& full_path, bool deleting) override;
};

// ---- Shared texts ----

// The disk-space text of a volume (kilobytes of 1000 bytes) and whether the
// free space is greater than what the install needs.
struct disk_space_report {
    std::string text;
    bool enough = false;
};
disk_space_report disk_space_report_of(double total_kb, double free_kb, float install_kb, float download_kb,
                                       float rate_bytes_per_second, const std::string& enough_message,
                                       const std::string& too_little_message);
// Draws the disk-space panel for install_dir; 1 when there is room (or the
// volume cannot be asked), else 0.
int disk_space_text(const std::string& enough_message, const std::string& too_little_message);

// The body of the install page's progress: time left, the summed rate, one
// line per server.
std::string install_progress_body(const std::vector<ins_server_row>& rows, float done_kb, float total_kb);

// ---- The install folder's lock ----

// Held from the scan until the wizard's run has ended, so no other installer
// works on the folder meanwhile. Empty text: acquired.
std::string lock_install_folder(const std::string& install_dir);
void unlock_install_folder();

// ---- Server check ----

class any_get_install_info_net : public wizard_func {
public:
    any_get_install_info_net(wizard_collection& owner, bool pass_over_for_dvd, bool old_installer_demo,
                             bool allow_beta, const std::array<std::string, 4>& texts);
    wizard_func* on_enter() override;
    wizard_func* page_body(wizard_view& view) override;
    void on_leave() override;
    bool skip_when_going_back() override { return true; }

private:
    bool pass_over_for_dvd_, old_installer_demo_, allow_beta_;
    std::array<std::string, 4> texts_;
    std::unique_ptr<download_directory> server_task_;
};

// ---- Scan of existing files ----

class any_checksum : public wizard_func {
public:
    any_checksum(wizard_collection& owner, bool base_files, bool tile_files, bool quick_scan,
                 const std::string& heading, const std::string& body_template);
    wizard_func* on_enter() override;
    wizard_func* page_body(wizard_view& view) override;
    void on_leave() override;
    bool skip_when_going_back() override { return true; }

private:
    int32_t scan_position_ = 0;
    bool scan_active_ = false;
    bool base_files_, tile_files_, quick_scan_;
    std::string heading_, body_template_;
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

private:
    void stop_and_report(bool complete);
    void progress(wizard_view& view);
    // What the page shows, refreshed a few times a second (see progress).
    struct shown_progress {
        double figures_at = -1e9, rates_at = -1e9;  // steady-clock seconds
        bool rates_known = false;                    // a server's rate was above 0
        float fraction = 0;
        std::string caption, body;
    } shown_;
    int fatal_errors_ = 0;
    int file_index_ = 0, first_open_file_ = 0, waiting_index_ = 0, current_disk_ = -1;
    bool running_ = false, waiting_for_disc_ = false;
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
