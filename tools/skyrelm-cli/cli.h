#pragma once
// skyrelm-cli: the headless front end. A blocking loop around the install
// run the wizard pages step once a frame (installer/ins_run.h); no second
// copy of the job sequence.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Exit codes (also in --help and the README).
enum cli_exit {
    EXIT_OK = 0,          // done; for verify: the install matches the release
    EXIT_FAILED = 1,      // an error ended the run (message on standard error)
    EXIT_USAGE = 2,       // bad command line
    EXIT_NOTHING = 3,     // nothing to do: the install is already up to date
    EXIT_CANCELLED = 4,   // cancelled (Ctrl-C, or "cancel" answered to a question)
    EXIT_NEED_DISC = 5,   // the next DVD is needed and no terminal can ask for it
    EXIT_DIFFERS = 6,     // verify: files differ from the release
    EXIT_BUSY = 7,        // another installer is working on the folder; nothing was changed
};

enum cli_command { CMD_UPDATE, CMD_INSTALL, CMD_SCENERY, CMD_VERIFY };
enum cli_modified_policy { MODIFIED_ASK, MODIFIED_KEEP, MODIFIED_OVERWRITE };

struct cli_args {
    cli_command command = CMD_UPDATE;
    std::string install_dir;  // absolute, ends in '/'
    bool dvd = false;         // files come from a DVD set (optical roots)
    bool beta = false, demo = false, cdn = false;
    int modified = MODIFIED_KEEP;
    bool interactive = false;     // questions and disc prompts may read standard input
    int32_t target_os = 3;        // --os: 0 ALL, 1 APL, 2 IBM, 3 LIN
    std::string scenery = "default";       // install: which cells ("default", "all", "none", cells)
    std::vector<std::string> add, remove;  // scenery: cell specs
    std::string log_path;
    bool quiet = false;           // no progress line
    bool verbose = false;         // engine console lines on standard error
    bool allow_downgrade = false; // install a release older than the folder's
};

// Where the front end's own messages go. The engine's console lines
// (statistics, start and end times) go to standard output, which main points
// at standard error (--verbose) or nowhere.
extern FILE* cli_out;
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Ctrl-C: set by the signal handler, polled by every loop.
extern std::atomic<bool> cli_interrupted;

// Runs the command; answers a cli_exit code.
int cli_run(const cli_args& args);

// Parses "+40-120" (the south-west corner of a 10-degree cell), or
// "+30-130:+40-120" (a rectangle of cells, both corners included), into
// inclusive cell ranges. False when malformed.
bool cli_parse_cells(const std::string& spec, int* west, int* south, int* east, int* north);
