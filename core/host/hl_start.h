#pragma once
// Start-up decisions that come from the launch argument and the options:
// which folder and job the installer works on, the simulator's file name and
// the platform to download for.
#include <string>

enum target_os { TARGET_ALL = 0, TARGET_APL = 1, TARGET_IBM = 2, TARGET_LIN = 3 };

struct launch_request {
    std::string launch_path;   // the Skyrelm-System folder to work on; empty for a new install
    std::string sim_exe_name;  // the simulator's file name in that folder
    bool scenery_mode = false; // "SCN": the scenery wizard
    int beta_mode = 0;         // "BTA": updates fetch betas
};

// "Skyrelm", then "-32bit" unless the system is 64-bit.
std::string default_sim_exe_name(bool os_is_64bit);
// Whether the kernel's machine name (uname) is a 64-bit system's.
bool machine_is_64bit(const std::string& machine);

// The launch argument rules: "SCN" then "BTA" prefixes (each only on a text
// longer than three bytes), any argument turns the preferences' beta choice
// off, and an argument not ending in '/' names the simulator itself.
launch_request parse_launch_argument(const std::string& argument, int beta_from_prefs, bool os_is_64bit);

// The "--os" option: "ALL", "APL", "IBM" or "LIN" exactly; anything else
// (or no option) gives the Linux build's default, TARGET_LIN.
int target_os_from_option(bool present, const std::string& value);
