// Start-up decisions: the launch argument and the "--os" option.
#include <gtest/gtest.h>

#include "host/hl_start.h"

namespace {

TEST(LaunchArgument, Table)
{
    struct row {
        const char* argument;
        int beta_from_prefs;
        const char* path;
        const char* exe;
        bool scenery;
        int beta;
    } rows[] = {
        {"", 1, "", "Skyrelm", false, 1},  // no argument keeps the preference
        {"/sims/Skyrelm 10/", 1, "/sims/Skyrelm 10/", "Skyrelm", false, 0},
        {"SCNBTA/sims/Skyrelm 10/", 0, "/sims/Skyrelm 10/", "Skyrelm", true, 1},
        {"BTASCN/x/", 0, "SCN/x/", "Skyrelm", false, 1},  // SCN is only looked for first
        {"/sims/Skyrelm 10/Skyrelm", 0, "/sims/Skyrelm 10/", "Skyrelm", false, 0},
        {"SCN", 1, "SCN", "SCN", false, 0},         // three bytes: no prefix, its own folder
        {"Skyrelm.bin", 1, "", "Skyrelm.bin", false, 0},  // no '/': a new install
        {"SCN/a/", 0, "/a/", "Skyrelm", true, 0},
        {"/sims/x\\", 0, "/sims/", "x\\", false, 0},  // only '/' ends a folder
    };
    for (const auto& r : rows) {
        const launch_request got = parse_launch_argument(r.argument, r.beta_from_prefs, true);
        EXPECT_EQ(got.launch_path, r.path) << r.argument;
        EXPECT_EQ(got.sim_exe_name, r.exe) << r.argument;
        EXPECT_EQ(got.scenery_mode, r.scenery) << r.argument;
        EXPECT_EQ(got.beta_mode, r.beta) << r.argument;
    }
    EXPECT_EQ(parse_launch_argument("", 0, false).sim_exe_name, "Skyrelm-32bit");
}

TEST(LaunchArgument, TargetOsOption)
{
    struct row {
        bool present;
        const char* value;
        int expected;
    } rows[] = {
        {true, "ALL", TARGET_ALL}, {true, "APL", TARGET_APL}, {true, "IBM", TARGET_IBM}, {true, "LIN", TARGET_LIN},
        {true, "lin", TARGET_LIN}, {true, "LINUX", TARGET_LIN}, {true, "APL ", TARGET_LIN}, {false, "IBM", TARGET_LIN},
    };
    for (const auto& r : rows) EXPECT_EQ(target_os_from_option(r.present, r.value), r.expected) << r.value;
}

}  // namespace
