#pragma once
// Process-wide values of the installer program, set at start-up and by the
// pages; main thread only.
#include <string>

#include "ui/hl_start.h"

struct app_state {
    launch_request launch;    // from the launch argument
    std::string install_dir;  // the chosen install folder, ending in '/'
    std::string temp_dir;     // this run's private temporary folder, ending in '/'
    float download_rate = 0;  // bytes per second last measured from a server
    bool resuming = false;    // the update finishes a new install's recorded job
};
extern app_state app;
