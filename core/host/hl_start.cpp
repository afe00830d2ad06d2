// Start-up decisions from the launch argument and the options.
#include "host/hl_start.h"

#include "files/FILE_ops.h"

std::string default_sim_exe_name(bool os_is_64bit)
{
    return os_is_64bit ? "Skyrelm" : "Skyrelm-32bit";
}

bool machine_is_64bit(const std::string& machine)
{
    return machine.find("64") != std::string::npos || machine == "s390x";
}

launch_request parse_launch_argument(const std::string& argument, int beta_from_prefs, bool os_is_64bit)
{
    launch_request r;
    r.sim_exe_name = default_sim_exe_name(os_is_64bit);
    r.beta_mode = beta_from_prefs;
    std::string& path = r.launch_path;
    path = argument;
    // The prefix counts only when more follows it, so an argument of just "SCN" is kept as a path
    // rather than turning on scenery mode.
    if (path.size() > 3 && path.compare(0, 3, "SCN") == 0) {
        r.scenery_mode = true;
        path.erase(0, 3);
    }
    // Any remaining argument overrides the preferences' beta choice, and only an explicit "BTA"
    // after it turns betas back on.
    if (!path.empty()) {
        r.beta_mode = 0;
        if (path.size() > 3 && path.compare(0, 3, "BTA") == 0) {
            r.beta_mode = 1;
            path.erase(0, 3);
        }
    }
    // A path not ending in '/' names the simulator: its file name replaces the default and its
    // folder part becomes the launch path.
    if (!path.empty() && path.back() != '/') {
        r.sim_exe_name = path_file_name(path);
        path = path_folder(path);
    }
    return r;
}

int target_os_from_option(bool present, const std::string& value)
{
    static const char* const names[] = {"ALL", "APL", "IBM", "LIN"};
    // The index into names equals the matching target_os value, so "IBM" gives 2 (TARGET_IBM).
    if (present)
        for (int i = 0; i < 4; ++i)
            if (value == names[i]) return i;
    return TARGET_LIN;
}
