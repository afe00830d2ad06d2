#pragma once
// The wizards of this build: the web update wizard, the run-simulator wizard
// and the start page that offers them when no folder was given.
#include <string>

#include "app/wizard.h"

class net_update_wizard : public wizard_collection {
public:
    // folder: the copy to update (ending in '/'); empty lets the user pick
    // one of the registered copies.
    net_update_wizard(const std::string& folder, wizard_func* parent);
    std::string install_name_given;
};

class run_sim_wizard : public wizard_collection {
public:
    explicit run_sim_wizard(wizard_func* parent);
};

// Without a folder argument: the new-install wizard is not part of this
// build, so one page offers running an installed copy or updating one.
class start_wizard : public wizard_collection {
public:
    start_wizard();
    run_sim_wizard run_sim;
    net_update_wizard update;
};

// The web update's result text for a run: its error (0 for none) and
// message, whether the plan had files to fetch or delete, and the folder.
std::string net_done_text(int error_code, const std::string& error_text, bool had_work,
                          const std::string& install_dir);
