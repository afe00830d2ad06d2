#pragma once
// A two-disc DVD set for the window's tests: built with skyrelm-release from a
// small product, in a folder that SKYRELM_OPTICAL_ROOTS names as the drive (a
// symbolic link, re-pointed from one disc to another for a disc change).
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui_driver.h"
#include "rig/nginx_rig.h"
#include "rig/publish.h"

namespace gui {

inline bool skip_without_tools() { return !gui::tools_present(); }

inline std::string noise(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(random());
    return s;
}

inline const std::string GS = "common/Global Scenery/Pack/Earth nav data/";

// Disc 1 holds the program files, disc 2 the scenery of the default regions
// and the rest; one tile lies outside the default regions.
struct dvd_rig {
    rig::temp_dir tmp{"skyrelm-gui-dvd"};
    std::string set = tmp.path() + "set/", drive = tmp.path() + "drive", dest = tmp.path() + "dest/";
    std::string install = dest + "Skyrelm 10/";

    ::testing::AssertionResult build()
    {
        const std::vector<rig::product_file> files = {
            {"common/Readme.txt", "readme\n"},
            {"common/Aircraft/Plane/plane.acf", noise(400000, 1)},
            {GS + "+40-120/+42-118.dsf", "tile 42 -118\n"},
            {GS + "+40-120/+41-115.dsf", "tile 41 -115\n"},
            {GS + "+50-010/+51-001.dsf", "tile 51 -1\n"},
            {GS + "+00+020/+05+025.dsf", "tile africa\n"},
            {"common/Resources/a.txt", "a\n"},
            // Started by "Run Skyrelm Now", it leaves a note beside the install.
            {"Linux/Skyrelm", "#!/bin/sh\necho ran > \"$(dirname \"$0\")/../ran.txt\"\n"},
            {"Windows/Skyrelm.exe", "windows program\n"},
        };
        const std::string product = tmp.path() + "product/";
        if (!rig::write_product(product, files)) return ::testing::AssertionFailure() << "no product";
        std::string output;
        if (rig::run_release_tool({"build", "--product", product, "--version", "10.00r1", "--out", set, "--discs", "2"},
                                  &output) != 0)
            return ::testing::AssertionFailure() << output;
        if (mkdir(dest.c_str(), 0755) != 0) return ::testing::AssertionFailure() << "no " << dest;
        return insert(1);
    }
    // Two more discs in the set's folder: "scenery", a scenery-only set of
    // the same release, and "foreign", another product's disc.
    ::testing::AssertionResult build_other_discs()
    {
        const std::string product = tmp.path() + "scenery-product/";
        if (!rig::write_product(product, {{GS + "+40-120/+42-118.dsf", "tile 42 -118\n"}}))
            return ::testing::AssertionFailure() << "no product";
        std::string output;
        if (rig::run_release_tool({"build", "--product", product, "--version", "10.00r1", "--out",
                                   tmp.path() + "scenery-set/", "--discs", "1", "--product-key", "2"},
                                  &output) != 0)
            return ::testing::AssertionFailure() << output;
        if (rename((tmp.path() + "scenery-set/disc1").c_str(), (set + "scenery").c_str()) != 0 ||
            !rig::write_file(set + "foreign/dvd_version.txt", "Another Game 3 - disc 1\n") ||
            !rig::write_file(set + "foreign/setup.exe", "MZ\n"))
            return ::testing::AssertionFailure() << "cannot lay out the other discs";
        return ::testing::AssertionSuccess();
    }
    // The drive now holds that disc: the link is replaced in one rename.
    ::testing::AssertionResult insert(int disc) { return insert("disc" + std::to_string(disc)); }
    // By the disc's folder name in the set; "none" empties the drive.
    ::testing::AssertionResult insert(const std::string& disc)
    {
        const std::string next = drive + ".next";
        unlink(next.c_str());
        if (symlink((set + disc).c_str(), next.c_str()) != 0 ||
            rename(next.c_str(), drive.c_str()) != 0)
            return ::testing::AssertionFailure() << "cannot point the drive at " << disc;
        return ::testing::AssertionSuccess();
    }
    std::vector<std::string> env() const
    {
        return {"SKYRELM_OPTICAL_ROOTS=" + drive, "SKYRELM_FOLDER_PICKER=echo " + dest};
    }
    // skyrelm-cli with both discs in two drives.
    rig::run_result cli(const gui::session& s, const std::vector<std::string>& args) const
    {
        return rig::run_cli({"SKYRELM_OPTICAL_ROOTS=" + set + "disc1:" + set + "disc2",
                             "XDG_DATA_HOME=" + s.folder() + "data", "TMPDIR=" + tmp.path()},
                            args);
    }
};

}  // namespace gui
