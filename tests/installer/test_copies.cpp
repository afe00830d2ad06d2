// Installed copies on disk: the folder test, the walk up from a picked
// folder, and readying the simulator's execute bits.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "installer/ins_copies.h"
#include "rig/nginx_rig.h"

namespace {

// Creates each named subfolder under root by writing an empty ".keep" file inside it. Root must
// end in '/' because names are appended directly. A failed write records a failure naming that
// folder and returns from this helper only.
void make_dirs(const std::string& root, std::initializer_list<const char*> names)
{
    for (const char* n : names) ASSERT_TRUE(rig::write_file(root + n + "/.keep", "")) << n;
}

TEST(Copies, WhatMakesASkyrelmFolder)
{
    rig::temp_dir dir("skyrelm_copies");
    const std::string real = dir / "real/", words = dir / "words/", files = dir / "files/", partial = dir / "partial/";
    const std::string linked = dir / "linked/";
    // Only real and words are expected to pass. Words has "Old Airfoils" in place of "Airfoils".
    // Files holds plain files, partial lacks Resources, and linked has Resources only as a symlink
    // to a real folder.
    make_dirs(real, {"Airfoils", "Instructions", "Output", "Resources"});
    make_dirs(words, {"Old Airfoils", "Instructions", "Output", "Resources"});
    for (const char* n : {"Airfoils", "Instructions", "Output", "Resources"}) ASSERT_TRUE(rig::write_file(files + n, "x"));
    make_dirs(partial, {"Airfoils", "Instructions", "Output"});
    make_dirs(linked, {"Airfoils", "Instructions", "Output"});
    ASSERT_EQ(symlink((real + "Resources").c_str(), (linked + "Resources").c_str()), 0);

    struct row {
        std::string folder;
        bool expected;
    } rows[] = {{real, true}, {words, true}, {files, false}, {partial, false}, {linked, false}, {dir / "missing/", false}};
    for (const auto& r : rows) EXPECT_EQ(is_skyrelm_folder(r.folder), r.expected) << r.folder;
}

TEST(Copies, APickedFolderLeadsToItsCopy)
{
    rig::temp_dir dir("skyrelm_copies");
    const std::string copy = dir / "sims/Skyrelm 10/";
    make_dirs(copy, {"Airfoils", "Instructions", "Output", "Resources/plugins"});
    // The copy's own folder is answered unchanged, with its trailing '/'. A subfolder at any depth
    // below it also yields it.
    EXPECT_EQ(copy_root_of(copy), copy);
    EXPECT_EQ(copy_root_of(copy + "Resources"), copy);  // without a final '/'
    EXPECT_EQ(copy_root_of(copy + "Resources/plugins/"), copy);
    EXPECT_EQ(copy_root_of(dir / "sims/"), "");  // walks to the top, finds none
}

TEST(Copies, SimulatorGetsExecuteBitsWhereItCanBeRead)
{
    rig::temp_dir dir("skyrelm_copies");
    const std::string sim = dir / "Skyrelm";
    ASSERT_TRUE(rig::write_file(sim, "#!/bin/sh\n"));
    // Each read bit gains the matching execute bit. 0640 has owner and group read, so it becomes
    // 0750. 0600 has only owner read, so only the owner gains execute. 0755 stays as it is.
    struct row {
        mode_t before, after;
    } rows[] = {{0644, 0755}, {0600, 0700}, {0640, 0750}, {0755, 0755}};
    for (const auto& r : rows) {
        // The mode is reset every round because the previous call changed it.
        ASSERT_EQ(chmod(sim.c_str(), r.before), 0);
        EXPECT_EQ(make_simulator_runnable(sim), 0);
        struct stat st {};
        ASSERT_EQ(stat(sim.c_str(), &st), 0);
        // Masking with 07777 drops the file-type bits from st_mode. A failure prints the starting
        // mode in octal.
        EXPECT_EQ(st.st_mode & 07777, r.after) << std::oct << r.before;
    }

    // A link at the simulator's name is refused and its target left alone.
    const std::string target = dir / "elsewhere", link = dir / "linked-sim";
    ASSERT_TRUE(rig::write_file(target, "x"));
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_NE(make_simulator_runnable(link), 0);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // A file that does not exist is also answered with nonzero.
    EXPECT_NE(make_simulator_runnable(dir / "missing"), 0);
}

}  // namespace
