#pragma once
// The resume record of a new install: what the user asked for (release,
// platform, scenery cells, source, start date), kept in a small text file
// inside the install folder from before the first payload until the job has
// completed. An update or scenery job that finds it finishes the job the
// user started, instead of guessing the scenery from what is on disk.
//
//   1. The record and its file
//   2. Save, load, remove, set aside
//
// The file is outside input when read back: anything that does not parse
// exactly is refused with a reason, and nothing here deletes a record it
// could not read.
#include <cstdint>
#include <string>

#include "files/FILE_status.h"
#include "installer/ins_source.h"

// ---------------------------------------------------------------------------
// 1. The record

// Text file in the installer's standard header form: "I", "10 version",
// "RESUME", then one keyword line per field and "END".
constexpr const char* RESUME_RECORD_NAME = ".skyrelm-resume.txt";
constexpr int RESUME_RECORD_VERSION = 10;
// Far above the largest record (every cell listed), far below anything that
// could cost memory.
constexpr int64_t RESUME_RECORD_MAX_BYTES = 64 * 1024;

struct ins_resume_record {
    std::string release;                  // version folder the install started with
    int32_t target_os = 3;                // plan_scope::target_os
    int32_t source_kind = SOURCE_NONE;    // where the files came from (ins_source_kind)
    std::string started;                  // UTC, "YYYY-MM-DDTHH:MM:SSZ"
    int32_t grid[TILE_CELL_COUNT] = {};   // selected scenery cells, like plan_scope::grid
};

// install_dir + RESUME_RECORD_NAME.
std::string resume_record_path(const std::string& install_dir);

// A record of the current job: the loaded source's version folder and kind,
// the given target system and grid (a plan_scope's) and the present time.
ins_resume_record make_resume_record(const ins_source& source, int32_t target_os, const int32_t* grid);

// Number of selected cells of the record's grid.
int resume_cell_count(const ins_resume_record& record);

// ---------------------------------------------------------------------------
// 2. Save, load, remove, set aside

// Writes the record atomically (beside, synced, renamed over). The install
// folder must exist. 0 or the code of the failure.
status_t save_resume_record(const std::string& install_dir, const ins_resume_record& record);

enum resume_load_result {
    RESUME_NONE = 0,     // no record: the install is not an unfinished new install
    RESUME_OK = 1,       // *record holds the recorded job
    RESUME_DAMAGED = 2,  // something is there but it is no valid record; *problem says why
};

// Reads and checks the record. Only a regular file up to the size cap is
// opened; a link, pipe or folder in its place counts as damaged. On
// RESUME_DAMAGED *record is left as it was.
int load_resume_record(const std::string& install_dir, ins_resume_record* record, std::string* problem);

// The record file text for a record.
std::string format_resume_record(const ins_resume_record& record);

// Removes the record once its job has completed. A missing record is no
// error.
status_t remove_resume_record(const std::string& install_dir);

// Renames a damaged record to a free name beside it (RESUME_RECORD_NAME +
// ".damaged", then ".damaged2" ...), so it is kept for the user but no longer
// steers jobs. 0 with *aside_path set, or the code of the failure.
status_t set_aside_resume_record(const std::string& install_dir, std::string* aside_path);
