#pragma once
// Preference files: "I" / "10 version" header, then one "key value" line per
// setting. The installer keeps its own file between runs, and a new install
// receives an analytics preference file for the simulator.
//
// A preference file is outside input: one that is missing, unreadable or has
// a wrong header gives no values (every setting keeps its default) and a log
// line, never more. Writing goes beside the file and renames it into place,
// so a crash never leaves a half-written file.
#include <map>
#include <string>

#include "files/FILE_ops.h"

enum pref_mode { PREF_READ = 0, PREF_WRITE = 1 };

struct pref_file {
    int mode = PREF_READ;
    std::map<std::string, std::string> values;  // filled when reading
    x_ofstream stream;                           // open while writing
    std::string path;
};

// Reading loads every key; writing replaces the file (on pref_close) and
// writes the header. Answers false when a file to write cannot be opened
// (the output layer has raised its alert).
bool pref_open(pref_file& file, const std::string& path, int mode);
// Reading: "--pref:" + key on the command line wins, then the file; true
// when either had the key, value unchanged otherwise. Writing: writes the
// line and answers false. A value holding a line break is written without
// it, so a value can never add lines (keys) of its own.
bool pref_string(pref_file& file, const std::string& key, std::string& value);
bool pref_int(pref_file& file, const std::string& key, int& value);
void pref_close(pref_file& file);

// The values the installer keeps between runs.
struct installer_prefs {
    std::string messages[4];  // "_message_1".."_message_4", kept and written back
    int get_beta = 0;         // check for new betas
    std::string language;     // "_language": the code the user picked ("de"); empty: the system's
};
extern installer_prefs installer_preferences;

// "Skyrelm Installer.prf" in the local app-data folder; empty when the
// system names none.
std::string installer_prefs_path();
// Start-up: the kept texts, the beta choice and the process-wide proxy
// (a missing key keeps the current proxy).
void load_installer_prefs(const std::string& path = installer_prefs_path());
// Normal exit, except in scripted runs ("--fps_test", "--qa_script",
// "--script"), where nothing is written.
void save_installer_prefs(const std::string& path = installer_prefs_path());

// Writes install_dir + "Output/preferences/Skyrelm Analytics.prf" for a new
// install: "_send_analytics" (consent + 1) and the proxy host when set.
// Answers false when the file could not be written.
bool write_analytics_prefs(const std::string& install_dir, int analytics_consent);
