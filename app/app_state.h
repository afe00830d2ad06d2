#pragma once
// Process-wide values of the installer program, set at start-up and by the
// pages; main thread only.
#include <memory>
#include <string>

#include "installer/ins_run.h"
#include "host/hl_start.h"

struct app_state {
    launch_request launch;    // from the launch argument
    std::string install_dir;  // the chosen install folder, ending in '/'
    std::string temp_dir;     // this process's private temporary folder, ending in '/'
    bool analytics_opt_in = false;  // the user agreed to anonymous usage analytics
    plan_scope scope;         // the user's wishes (platform); each run copies them
    // The install run the pages draw, from the server check to the finish
    // page; it holds the install folder's lock while it lives.
    std::unique_ptr<ins_run> run;
};
extern app_state app;
