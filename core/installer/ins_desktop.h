#pragma once
// Desktop launchers of an installed copy: freedesktop ".desktop" files in the
// user's applications folder ($XDG_DATA_HOME/applications, else
// ~/.local/share/applications), one for the copy's simulator and one for the
// installer with the actions "Update" and "Add or Remove Scenery". Their file
// names come from the install folder, so each copy has its own pair, and each
// file names its folder in the key X-Skyrelm-Folder. Launchers whose folder
// is gone are removed with nothing else.
#include <string>

// The applications folder (ending in '/'); empty when there is no data folder.
std::string desktop_applications_folder();

// One argument of an Exec line as the file holds it: quoted when it needs
// to be, with the quoting and string escapes of the Desktop Entry
// Specification, and '%' doubled so no field code is read into it.
std::string desktop_exec_argument(const std::string& argument);

// The launcher files of the install folder (ending in '/'): the simulator's
// and the installer's, in the applications folder.
std::string desktop_simulator_file(const std::string& install_dir);
std::string desktop_installer_file(const std::string& install_dir);

// Writes both launchers for the install folder: the simulator's runs
// install_dir + simulator_name; the installer's runs installer_program (no
// installer launcher when it is empty). Each file is written beside its
// place and renamed into it. Answers 0, or the errno of the first failure
// (what was written stays).
int write_desktop_entries(const std::string& install_dir, const std::string& simulator_name,
                          const std::string& installer_program);

// Removes the launchers this installer wrote whose install folder no longer
// exists; files of other programs, and launchers of existing copies, stay.
// Answers how many were removed.
int remove_orphan_desktop_entries();
