#pragma once
// Process-wide values of the installer program, set at start-up and by the
// pages; main thread only.
#include <string>

#include "ui/hl_start.h"

struct app_state {
    launch_request launch;    // from the launch argument
    std::string install_dir;  // the chosen install folder, ending in '/'
};
extern app_state app;
