#pragma once
// Process-wide values of the installer program, set at start-up and by the
// pages; main thread only.
#include <string>

#include "installer/ins_plan.h"
#include "ui/hl_start.h"

struct app_state {
    launch_request launch;    // from the launch argument
    std::string install_dir;  // the chosen install folder, ending in '/'
    std::string temp_dir;     // this run's private temporary folder, ending in '/'
    float download_rate = 0;  // bytes per second last measured from a server
    bool resuming = false;    // the update finishes a new install's recorded job
    bool analytics_opt_in = false;  // the user agreed to anonymous usage analytics
    plan_scope scope;         // what the scan, the plan and the job cover
    ins_plan_totals totals;   // of the last plan, for the pages to show
};
extern app_state app;
