#pragma once
// The wizards: the new install from the disc set (with the choice among the
// copies already installed), the web update, the scenery change and the
// run-simulator wizard.
#include <memory>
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

// Adds and removes scenery cells of an installed copy from the disc set.
// folder: the copy (ending in '/'); empty lets the user pick a registered one.
class add_remove_scenery_wizard : public wizard_collection {
public:
    add_remove_scenery_wizard(const std::string& folder, wizard_func* parent);
    std::string install_folder;
};

// Without a folder argument: a new install from the disc set, or, when copies
// are registered, the choice among running, changing the scenery of,
// updating or installing another copy.
class full_install_wizard : public wizard_collection {
public:
    full_install_wizard();
    // Built after the pages, whose first one is their parent.
    std::unique_ptr<net_update_wizard> update_wizard;
    std::unique_ptr<run_sim_wizard> run_wizard;
    std::unique_ptr<add_remove_scenery_wizard> scenery_wizard;
};

// Opens the support page of the maker's lookup server in the web browser.
void open_support_page();

// The web update's result text for a run: its error (0 for none) and
// message, whether the plan had files to fetch or delete, and the folder.
std::string net_done_text(int error_code, const std::string& error_text, bool had_work,
                          const std::string& install_dir);
