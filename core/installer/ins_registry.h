#pragma once
// The install registry: one line per Skyrelm-System folder this user
// installed, in "skyrelm_install_10.txt" in the local app-data folder
// ($XDG_DATA_HOME or ~/.local/share). Lines are only ever added at the end;
// folders that no longer exist are skipped when the list is read.
#include <string>
#include <vector>

// The registry file's full path; empty when there is no app-data folder.
std::string registry_file_path();

// Adds the folder (ending in '/') as the last line unless a byte-equal line
// is already there. Missing folders above the file are created (0700); the
// file is replaced whole (written beside it, then renamed), so a crash or a
// full disk never leaves a half line, and registrations of two processes are
// taken one after the other. Failures only print a warning: registration
// never stops an install.
void register_install(const std::string& install_dir);

// The registered folders that still exist, in file order.
extern std::vector<std::string> registered_installs;
void list_installs(std::vector<std::string>& installs = registered_installs);

enum install_path_check {
    INSTALL_PATH_OK = 0,
    INSTALL_PATH_BAD_NAME = 1,      // the folder name holds '/', '\' or ':'
    INSTALL_PATH_DENIED = 2,        // permission denied
    INSTALL_PATH_READ_ONLY = 3,     // read-only file system
    INSTALL_PATH_EXISTS = 4,        // the folder already exists
    INSTALL_PATH_OTHER = 5,         // any other failure (logged)
};

// Checks a new install folder by creating and removing it again. folder_name
// is the last component as the user typed it; full_path the whole folder.
int validate_install_path(const std::string& folder_name, const std::string& full_path);

// True while the folder holds a resume record (core/installer/ins_resume.h),
// readable or not: a new install into it was started and has not completed.
bool install_is_unfinished(const std::string& install_dir);

// Why a new install folder could not be created, for the user: mkdir's errno
// turned into a sentence that names the folder at fault ("the folder /a/b/
// does not exist", "permission denied: ...", "... is on a read-only file
// system").
std::string install_path_problem(const std::string& full_path, int error_number);
