#pragma once
// The install run: the one record that strings the engine's steps together
// for every kind of job (new install, update, scenery change, verify). Both
// front ends drive it: the window calls step() once a frame and draws the
// state, skyrelm-cli loops it and prints. Neither calls the scan, the plan,
// the folders, the deletion or the install job itself.
//
//   1. The request: what the front end asks for
//   2. States, failures, notices
//   3. The outcome: what the run did
//   4. ins_run: step, answers, progress, cancel
//
// A run takes the install folder's lock first and keeps it until it is
// destroyed. It reports and never talks: a question (a modified file, the
// next disc, a file that failed) is a state that waits for an answer call; a
// failure is the FAILED state with an outcome sentence that names its
// subject. Captions, dialogs and exit codes belong to the front ends.
//
// The run works on the process's install source, server list and install
// job; one run exists at a time. Main thread (or the CLI's loop) only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "installer/ins_job.h"
#include "installer/ins_lock.h"
#include "installer/ins_plan.h"
#include "installer/ins_resume.h"

class download_directory;

// ---------------------------------------------------------------------------
// 1. The request

enum class ins_run_kind {
    new_install,  // into a folder that does not exist yet; the run makes it
    update,       // bring an install up to date, or finish an unfinished one
    scenery,      // add and remove scenery cells; base files are left alone
    verify,       // scan and compare; changes nothing
};

enum class ins_run_source {
    mirrors,         // server list from the lookup server, manifest from a mirror
    discs,           // the DVD set in the optical drives
    already_loaded,  // install_source and server_list are filled (tests, a wizard's own source page)
};

// The scenery a new install starts with, before the cell edits.
enum class ins_run_scenery { default_regions, all, none };

// Cells the user added (value 1) or removed (0), applied in order: a
// rectangle of cells, or every cell the source offers.
struct ins_cell_edit {
    int west = 0, south = 0, east = 0, north = 0;  // inclusive cell indices
    bool all = false;
    int32_t value = 1;
};

struct ins_run_request {
    ins_run_kind kind = ins_run_kind::update;
    std::string install_dir;  // absolute, ends in '/'
    ins_run_source source = ins_run_source::mirrors;
    bool demo = false, cdn = false, beta = false;  // which release the lookup server names
    int32_t target_os = 3;                          // plan_scope::target_os
    // The user named the platform: a resume record still decides, with a notice.
    bool target_os_given = false;
    ins_run_scenery scenery = ins_run_scenery::default_regions;  // new install
    std::vector<ins_cell_edit> cells;                            // new install and scenery
    // Where the run's private temporary folder goes: base ends in '/'.
    std::string temp_base;
    std::string temp_prefix = "skyrelm-run-";
    // An update of a folder that does not exist is refused; without this it
    // installs into it (the window's update of a folder picked by hand).
    bool require_existing_folder = true;
    // Stop in CONFIRM with the plan and the disk space known, until confirm()
    // (the window's disk-space page, the map); otherwise go straight on.
    bool hold_for_confirm = false;
    // A file that fails during writing ends the run; otherwise FILE_ERROR
    // waits for answer_file_error.
    bool stop_on_file_error = true;
    // Eject a disc once the run has read what it needs from it.
    bool eject_spent_disc = false;
    // New install: make the folder only when the user confirms (the window's
    // wizard plans for a folder that does not exist yet); otherwise it is
    // made and locked first, so two installs into one path cannot both start.
    bool make_folder_on_confirm = false;
    // Install a release signed before the one recorded for the folder.
    bool allow_downgrade = false;
    // A completed new install adds desktop launchers (installer/ins_desktop.h)
    // when simulator_name (the simulator's file name) is set: the simulator's,
    // and the installer's running installer_program when that is not empty.
    std::string simulator_name, installer_program;
    // Pipeline sizing and test hooks; install_dir, scope and source are the run's.
    ins_job_config job;
};

// ---------------------------------------------------------------------------
// 2. States, failures, notices

enum class ins_run_state {
    locking,           // taking the folder's lock (a new install: making the folder)
    source,            // the resume record, the temporary folder, the disc set's manifest
    server_check,      // server list and manifest from the lookup server and a mirror
    scan,              // MD5 of the files already there
    plan,              // the scenery selection, the plan and its totals
    confirm,           // waits for confirm(); the selection may still change
    question,          // a modified file: waits for answer()
    disk_space,        // free space against what the plan installs
    writing,           // deletions, folders, then the install job
    waiting_for_disc,  // waits for look_for_disc() to find the disc
    file_error,        // a file failed: waits for answer_file_error()
    done,              // finished; see the outcome (incomplete when files failed)
    failed,            // the outcome says why
    cancelled,         // by the user; a new install's folder is gone
    stopped,           // stop(): the job ended for now; an update finishes it later
};
const char* ins_run_state_name(ins_run_state state);
bool ins_run_finished(ins_run_state state);  // done, failed, cancelled or stopped

enum class ins_run_failure {
    none,
    busy,               // another installer holds the folder; nothing was changed
    lock,               // the lock file cannot be used
    not_an_install,     // update, scenery, verify: the folder does not exist
    folder_exists,      // new install: the folder is already there
    folder_name,        // new install: the folder's name holds '/', '\' or ':'
    create_folder,      // new install: the folder cannot be made
    temp_folder,        // no private temporary folder
    no_disc,            // no disc of the set in any drive
    disc_set,           // the disc set cannot be read
    servers,            // no server list or manifest
    too_old,            // the published data needs a newer installer
    downgrade,          // the release is older than the folder's; see allow_downgrade
    scan,               // the scan failed
    resume_record,      // the resume record cannot be written
    no_space,           // the disk is too small for the plan
    folders,            // the folders of the plan cannot be made
    files,              // a file could not be installed
};

// Things worth telling the user while the run goes on; front ends word them.
enum class ins_run_notice_kind {
    os_from_record,      // a: the recorded platform tag, b: the given one
    resuming,            // the record of an unfinished new install steers the run
    release_changed,     // a: the release now, b: the recorded one
    record_damaged,      // a: the record's path, b: why; c: where it went (empty: left in place)
    record_cells,        // a: cells before, b: after, c: the record's start (scenery of an unfinished install)
    lock_not_held,       // verify without the lock; a: why
    servers_paused,      // a: the last error
    servers_back,
    registry,            // a: the folder, b: the registry file; it was not recorded
    desktop,             // a: the applications folder, b: why; the launchers were not written
    files_given,         // run as root: what is made under b goes to its owner a (a name, or "user N")
};
struct ins_run_notice {
    ins_run_notice_kind kind;
    std::string a, b, c;
};

// ---------------------------------------------------------------------------
// 3. The outcome

struct ins_space_check {
    bool known = false;  // statvfs answered
    uint64_t total_bytes = 0, free_bytes = 0;
    double need_bytes = 0;  // the plan's install size (its kilobytes are 1024 bytes)
    bool enough = true;     // free space above the need, or unknown
};
// The free space of the volume holding dir against the plan's totals; a
// folder not made yet is measured on the volume of the nearest folder above it.
ins_space_check ins_check_disk_space(const std::string& dir, const ins_plan_totals& totals);
// The same for a volume of that size and free space.
ins_space_check ins_space_of(uint64_t total_bytes, uint64_t free_bytes, const ins_plan_totals& totals);

// What verify found for one file that differs from the release.
enum class ins_difference { missing, older, modified, unwanted, not_a_file };
struct ins_run_difference {
    ins_difference what;
    std::string path;  // relative to the install folder
    std::string text;  // not_a_file: what is there instead
};

struct ins_run_outcome {
    ins_run_failure failure = ins_run_failure::none;
    status_t code = 0;
    std::string sentence;  // the failure as one sentence naming its subject
    std::string version;   // the release of the source
    ins_plan_totals totals;
    ins_space_check space;
    bool up_to_date = false;       // the plan had nothing to do
    bool writing_started = false;  // the folder may hold files of this run
    int kept_modified = 0;         // files the user changed and the plan leaves alone
    int deleted = 0;
    std::vector<ins_delete_failure> undeleted;
    int installed = 0;
    double installed_kb = 0;
    double seconds = 0;  // writing, from the job's start
    int retries = 0;
    int failed_files = 0;                   // files the user chose to go on past
    int file_errors = 0;                    // FILE_error states met
    // The file error at hand is a full disk: the job holds the files that
    // met it, and going on submits them again (a full disk is no failure of
    // the run unless the user stops there). Counted apart from file_errors.
    bool file_error_no_space = false;
    int no_space_pauses = 0;
    std::string file_error_sentence;        // the last of them
    status_t file_error_code = 0;
    ins_job_stats stats;
    int next_disc = 0;                      // stopped while waiting: the disc (from 1)
    std::string too_old_page;               // too_old: the page with the newer installer
    bool resumed = false;                   // a resume record steered the run
    ins_resume_record record;               // ... this one
    // verify
    int matching = 0;
    std::vector<ins_run_difference> differences;

    // Nothing failed, nothing stayed behind.
    bool complete() const
    {
        return failure == ins_run_failure::none && undeleted.empty() && failed_files == 0 && file_errors == 0;
    }
};

// ---------------------------------------------------------------------------
// 4. ins_run

// Progress of the state at hand, for the pages and the progress line.
struct ins_run_progress {
    float fraction = 0;  // 0..1 of the current state's work
    // server check
    int percent = 0;
    bool fetching_manifest = false;
    std::string manifest_server;
    float manifest_rate = 0;  // bytes per second, once known
    // scan
    int32_t scanned = 0, to_scan = 0;
    // writing
    std::vector<ins_server_row> rows;
    float done_kb = 0, total_kb = 0;
    bool fetched_all = false;      // only inflating and writing remain
    int32_t waiting_for = -1;      // the first group the job still waits for
    bool servers_paused = false;   // every server is timed out
};

class ins_run {
public:
    explicit ins_run(const ins_run_request& request);
    ~ins_run();
    ins_run(const ins_run&) = delete;
    ins_run& operator=(const ins_run&) = delete;

    // One non-blocking step (a state that waits for an answer just stays).
    ins_run_state step();
    ins_run_state state() const { return state_; }
    const ins_run_request& request() const { return request_; }
    const ins_run_outcome& outcome() const { return outcome_; }
    ins_run_progress progress() const;
    // Notices since the last call, oldest first.
    std::vector<ins_run_notice> take_notices();

    // ---- Answers
    // CONFIRM: go on with the plan as it stands.
    void confirm();
    // CONFIRM: a new selection of scenery cells; the totals and the disk
    // space follow at once.
    void set_selection(const int32_t* grid);
    const plan_scope& scope() const { return scope_; }
    // The cells the source offers (tile availability), once the source is loaded.
    const int32_t* availability() const { return availability_; }
    // QUESTION: the modified file, and whether it is to be deleted (no
    // longer used) or replaced.
    const std::string& question_path() const { return question_path_; }
    bool question_deleting() const { return question_deleting_; }
    // QUESTION: a plan_answer. Cancel ends the question and returns to
    // CONFIRM with nothing changed (the front end decides whether that
    // cancels the run).
    void answer(int plan_answer);
    // FILE_ERROR: go on with the other files, or stop (FAILED). For a full
    // disk going on retries the held files (once the user made room); while
    // the question waits, step() still takes what the job had in flight.
    void answer_file_error(bool go_on);
    // WAITING_FOR_DISC: the disc (from 1) the run waits for; look for it in
    // the drives now (after a media-arrival notice, or on a timer).
    int disc_needed() const { return disc_needed_; }
    bool look_for_disc();

    // The user cancels: work stops at once (the stages drain), a new
    // install's folder and what it holds is removed. Waits.
    void cancel();
    // The job ends for now and everything stays: an update finishes it
    // (the CLI without a terminal to ask for the next disc). Waits.
    void stop();

private:
    void set_state(ins_run_state s);
    void fail(ins_run_failure why, status_t code, const std::string& sentence);
    void note(ins_run_notice_kind kind, const std::string& a = "", const std::string& b = "",
              const std::string& c = "");
    void step_locking();
    bool make_new_folder();
    void give_made_files_to_the_owner();
    bool lock_existing_folder();
    void step_source();
    void step_server_check();
    void step_scan();
    void step_plan();
    void step_question();
    void step_disk_space();
    void step_writing();
    void load_record();
    void after_source_loaded();
    bool release_not_older();
    void apply_cells();
    void plan_totals_now();
    void verify_now();
    bool start_writing();
    void finish_job();
    void end_job_statistics(bool complete);
    bool find_disc(int32_t group);
    void clean_up_new_folder();

    ins_run_request request_;
    ins_run_state state_ = ins_run_state::locking;
    ins_run_outcome outcome_;
    std::vector<ins_run_notice> notices_;
    plan_scope scope_;
    int32_t availability_[TILE_CELL_COUNT] = {};
    ins_folder_lock lock_;
    ins_private_temp temp_;
    std::string temp_dir_;
    bool created_folder_ = false;
    bool gave_files_away_ = false;  // the made-file owner rule is ours to clear
    bool have_record_ = false;
    std::unique_ptr<download_directory> servers_;
    int32_t scan_next_ = 0;
    float scan_fraction_ = 0;
    bool scanning_ = false;
    // The modified-file answers of this plan: by full path, and for whole folders.
    std::vector<std::pair<std::string, int>> answers_;
    std::string question_path_;
    bool question_deleting_ = false;
    bool questions_done_ = false;
    // Writing
    bool prepared_ = false;
    bool job_running_ = false;
    int next_submit_ = 0, next_done_ = 0, current_disk_ = -1;
    int disc_needed_ = 0;
    int32_t disc_group_ = -1;
    bool paused_noticed_ = false;
    double job_started_at_ = 0;
    float outcome_manifest_rate_ = 0;  // bytes per second of the manifest transfer
};
