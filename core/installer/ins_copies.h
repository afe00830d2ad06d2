#pragma once
// Installed copies found on disk: what makes a folder a Skyrelm-System
// folder, the copy a picked folder belongs to, and readying a copy's
// simulator to be started.
#include <string>

// True when the folder (ending in '/') has sub-folders whose names contain
// each of "Airfoils", "Instructions", "Output" and "Resources". Files of those
// names do not count, nor do symbolic links.
bool is_skyrelm_folder(const std::string& folder);
// The sub-folders that mark a copy; every install makes them, so a folder
// the installer filled always passes the test above.
extern const char* const COPY_MARK_FOLDERS[4];

// The Skyrelm-System folder that holds the picked folder: the folder itself
// or the nearest one above it; empty when the walk reaches the top without
// finding one.
std::string copy_root_of(const std::string& picked);

// Before a launch: a simulator that an install left without execute
// permission (archives carry none) gets the owner's, group's and others'
// execute bits where it has the matching read bits. Only a regular file owned
// by this user is changed. Answers 0 or the errno of the failure.
int make_simulator_runnable(const std::string& program);
