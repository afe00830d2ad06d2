#pragma once
// The install plan: what the job will do with each file of the install
// folder (write it, delete it, or leave it alone), decided by comparing the
// manifest's signatures with those the scan found on disk.
//
//   1. Job scope and the selection grid
//   2. Scan of existing files (one non-blocking step per frame)
//   3. The modified-file question (an interface the application supplies)
//   4. Plan, totals, folders, deletion, what a file on disk is
//   5. Scenery selection
//
// Everything here runs on one thread (the user-interface thread, or the
// headless front end's loop). The scan stages write only `have_signature`
// and `verified`; plan fields are read after the scan has completed.
#include <cstdint>
#include <string>
#include <vector>

#include "files/FILE_status.h"
#include "installer/ins_source.h"

// ---------------------------------------------------------------------------
// 1. Job scope

// What a scan, a plan or a job covers. The front end owns one and passes it
// to each call; the scan and the job keep a copy for their run, so editing
// the front end's scope (a preferences screen, the map page) never changes
// work that has already started.
struct plan_scope {
    // 36 x 18 scenery cells the user wants (element = longitude cell * 18 +
    // latitude cell), 1 = wanted.
    int32_t grid[TILE_CELL_COUNT] = {};
    // Files whose entry has is_tile 0 / 1 take part.
    bool include_base_files = true;
    bool include_tile_files = true;
    // The operating system the install is for: 0 only files common to all,
    // 1 Macintosh, 2 Windows, 3 Linux (the default of this build).
    int32_t target_os = 3;
};

// A group takes part when its current entry passes the scope's file-kind
// filters and is for every system or for the scope's target_os.
bool group_takes_part(const ins_file_entry& current, const plan_scope& scope);

// ---------------------------------------------------------------------------
// 2. Scan

// Keeps a copy of the scope and the install folder (ending in '/') for the
// next scan; a scan chain still left from an earlier scan is cancelled. The
// scan reads only the scope's file filters and target_os.
void scan_begin(const std::string& install_dir, const plan_scope& scope, ins_source& source = install_source);

enum scan_step_result { SCAN_RUNNING = 0, SCAN_DONE = 1, SCAN_FAILED = 2 };

// One frame of the scan: submits requests from next_group on without
// waiting, drains the results that are there. *fraction (may be null) is the
// share of groups already submitted. quick only tests whether files exist.
scan_step_result scan_step(int32_t& next_group, bool quick, float* fraction = nullptr);

// The code and subject of the error that ended a failed scan.
status_t scan_error(std::string* subject);

// Waits for what is in flight, then tears the chain down. Safe to call when
// no scan runs.
void scan_cancel();

// True while a scan chain exists (between the first step and its end).
bool scan_running();

// ---------------------------------------------------------------------------
// 3. The modified-file question

enum plan_answer {
    ANSWER_REPLACE = 1,         // overwrite (or delete) this file
    ANSWER_KEEP = 2,            // keep this file
    ANSWER_CANCEL = 3,          // cancel the whole installation
    ANSWER_REPLACE_FOLDER = 4,  // the same for every modified file of this folder
    ANSWER_KEEP_FOLDER = 5,
};

// Supplied by the application (the drawn modal screen, the terminal prompt,
// a fixed policy). Answers a plan_answer; anything else counts as cancel.
class ins_plan_question {
public:
    virtual ~ins_plan_question() = default;
    // deleting: the file is no longer used (else it is about to be replaced).
    virtual int ask(const std::string& full_path, bool deleting) = 0;
};

// The texts of the question, translated, for whoever draws it.
struct plan_question_texts {
    std::string lines[3];      // heading, the full path, the explanation
    std::string buttons[5];    // captions for answers 1..5
};
plan_question_texts make_plan_question_texts(const std::string& full_path, bool deleting);

// ---------------------------------------------------------------------------
// 4. Plan

// Marks every group (install_mark, delete_mark, progress_position). With a
// question, modified files are asked about (per-folder answers last for this
// call); without one they are replaced or deleted. Answers 1 when the plan is
// complete, 0 when the user cancelled in the question.
int build_plan(const std::string& install_dir, const plan_scope& scope, ins_plan_question* question,
               ins_source& source = install_source);

struct ins_plan_totals {
    float download_kb = 0;  // sum of download_kb of the files to install
    float install_kb = 0;   // sum of install_kb of the same
    int32_t files_to_install = 0;
    int32_t files_to_delete = 0;
};
// The totals belong to whoever shows them: a front end keeps the last ones
// and clears them itself when it loads a new source.

// Builds the plan without asking and answers its totals.
ins_plan_totals plan_totals(const std::string& install_dir, const plan_scope& scope,
                            ins_source& source = install_source);
// The totals of the marks an earlier plan left.
ins_plan_totals count_plan_totals(const ins_source& source = install_source);

// Creates the install folder, the folders of every file to install and the
// user folders. A folder link on the way is followed only when
// FILE_check_write_path allows it. Answers 0 or the code of the first install
// folder that could not be created or reached, and
// names that folder in *failed_folder when given.
status_t create_folders(const std::string& install_dir, const plan_scope& scope,
                        ins_source& source = install_source, std::string* failed_folder = nullptr);

// What delete_unwanted really did.
struct ins_delete_failure {
    std::string path;    // full path of the file still on disk
    std::string reason;  // why it could not be deleted
};
struct ins_delete_report {
    int deleted = 0;  // files removed (a file already gone is neither counted nor a failure)
    std::vector<ins_delete_failure> failed;
};

// Deletes every file with delete_mark, then the folders that became empty.
// Never reaches through a symbolic link below the install folder: a file
// whose folder is a link is left alone, logged and reported as a failure.
// A file that stays keeps its have_signature.
ins_delete_report delete_unwanted(const std::string& install_dir, ins_source& source = install_source);

// What the scan found at a group's path, against the signatures the group
// knows (its current entry and every older one). A file is modified when the
// group does not know its signature: the user's edit, not a release's file.
enum file_state {
    HAVE_MISSING = 0,   // nothing there, or the scan never reached it
    HAVE_MATCH = 1,     // the current signature
    HAVE_OLDER = 2,     // the signature of an older entry of the group
    HAVE_MODIFIED = 3,  // a signature the group does not know
    HAVE_SPECIAL = 4,   // a pipe, socket, device or folder where a file belongs
};
// A folder at the path counts as HAVE_SPECIAL, but as HAVE_MISSING for a
// file the release no longer has (GONE).
file_state classify_file(const ins_file_group& group);

// ---------------------------------------------------------------------------
// 5. Scenery selection

// 1 when any cell of the inclusive range is selected; 0 also for an empty range.
int cells_selected(int west, int south, int east, int north, const plan_scope& scope);

// Fills the scope's grid from the scenery on disk: a cell is selected when
// some "Global Scenery/<folder>/Earth nav data/<+LL+GGG>/" folder has an entry.
void select_installed_scenery(const std::string& install_dir, plan_scope& scope);

// Fills the scope's grid with the default regions of a new install.
void select_default_scenery(plan_scope& scope);
