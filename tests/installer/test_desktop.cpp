// Desktop launchers of installed copies, read and started by GLib's launcher
// (GIO's desktop-entry code, through python3-gi), as a desktop would start
// them: the simulator and the installer's two actions get their folders as
// single arguments whatever the folder's name holds; launchers of copies
// that are gone are removed, and nothing else is.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installer/ins_desktop.h"
#include "installer/ins_registry.h"
#include "rig/nginx_rig.h"
#include "rig/toolkit.h"

namespace {

const char* const PYTHON = "/usr/bin/python3";

bool gio_present()
{
    return access(PYTHON, X_OK) == 0 &&
           rig::run({PYTHON, "-c", "import gi; gi.require_version('Gio', '2.0'); from gi.repository import Gio"}).code == 0;
}

// Starts the launcher (or one of its actions) the way a desktop does.
int launch(const std::string& desktop_file, const std::string& action = "")
{
    const std::string script =
        "import sys, gi\n"
        "gi.require_version('Gio', '2.0')\n"
        "from gi.repository import Gio\n"
        "info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])\n"
        "if info is None: sys.exit(3)\n"
        "if sys.argv[2]: info.launch_action(sys.argv[2], None)\n"
        "else: sys.exit(0 if info.launch([], None) else 4)\n";
    return rig::run({PYTHON, "-c", script, desktop_file, action}).code;
}

// A program that writes its name and arguments, one per line, to a file.
bool write_recorder(const std::string& program, const std::string& record)
{
    return rig::write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + record + "'\n") &&
           chmod(program.c_str(), 0755) == 0;
}

std::string wait_record(const std::string& record)
{
    rig::poll_until([&] { return rig::path_exists(record) && !rig::read_file(record).empty(); }, 10);
    const std::string text = rig::read_file(record);
    unlink(record.c_str());
    return text;
}

struct desktop_test : ::testing::TestWithParam<const char*> {
    rig::temp_dir tmp{"skyrelm_desktop"};
    const rig::scoped_env data_home{"XDG_DATA_HOME", tmp.path() + "data"};
};

const char* const folder_names[] = {
    "Skyrelm 10",
    "100% sure %f %u",
    "it's \"quoted\" $HOME `id` back\\slash",
    "tilde~ semi; pipe| amp& <angle> #hash* ?(paren)",
    "  two  blanks  ",
};

}  // namespace

// Each launcher starts its program with the folder as one argument, byte for
// byte, and the update and scenery actions hand the installer the folder and
// "SCN" + folder.
TEST_P(desktop_test, LaunchersStartTheirProgramsWithTheFolderWhole)
{
    if (!gio_present()) GTEST_SKIP() << "python3-gi is needed";
    const std::string install = tmp.path() + GetParam() + "/";
    ASSERT_EQ(mkdir(install.c_str(), 0755), 0);
    const std::string record = tmp.path() + "record.txt", installer = install + "skyrelm-installer";
    ASSERT_TRUE(write_recorder(install + "Skyrelm", record));
    ASSERT_TRUE(write_recorder(installer, record));

    ASSERT_EQ(write_desktop_entries(install, "Skyrelm", installer), 0);
    const std::string sim = desktop_simulator_file(install), inst = desktop_installer_file(install);
    EXPECT_EQ(sim.compare(0, tmp.path().size() + 18, tmp.path() + "data/applications/"), 0) << sim;

    ASSERT_EQ(launch(sim), 0) << rig::read_file(sim);
    EXPECT_EQ(wait_record(record), install + "Skyrelm\n") << rig::read_file(sim);
    ASSERT_EQ(launch(inst), 0) << rig::read_file(inst);
    EXPECT_EQ(wait_record(record), installer + "\n") << rig::read_file(inst);
    ASSERT_EQ(launch(inst, "update"), 0);
    EXPECT_EQ(wait_record(record), installer + "\n" + install + "\n") << rig::read_file(inst);
    ASSERT_EQ(launch(inst, "scenery"), 0);
    EXPECT_EQ(wait_record(record), installer + "\nSCN" + install + "\n") << rig::read_file(inst);
}

INSTANTIATE_TEST_SUITE_P(Folders, desktop_test, ::testing::ValuesIn(folder_names));

// Two copies get two pairs of launchers. Once one copy's folder is gone,
// reading the copies list removes that copy's pair and nothing else: the
// other copy's, another program's file, and a look-alike that names a
// folder it was not written for stay.
TEST(desktop_entries, GoWithTheirFolderAndNothingElse)
{
    rig::temp_dir tmp{"skyrelm_desktop"};
    const rig::scoped_env data_home{"XDG_DATA_HOME", tmp.path() + "data"};
    const std::string a = tmp.path() + "A/", b = tmp.path() + "B/", apps = tmp.path() + "data/applications/";
    ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
    ASSERT_EQ(write_desktop_entries(a, "Skyrelm", "/usr/bin/skyrelm-installer"), 0);
    ASSERT_EQ(write_desktop_entries(b, "Skyrelm", "/usr/bin/skyrelm-installer"), 0);
    ASSERT_NE(desktop_simulator_file(a), desktop_simulator_file(b));
    ASSERT_TRUE(rig::write_file(apps + "other.desktop", "[Desktop Entry]\nX-Skyrelm-Folder=" + tmp.path() + "gone/\n"));
    ASSERT_TRUE(rig::write_file(apps + "skyrelm-10-mine.desktop",
                                "[Desktop Entry]\nX-Skyrelm-Folder=" + tmp.path() + "gone/\n"));
    const std::vector<std::string> before = rig::list_tree(apps);
    ASSERT_EQ(before.size(), 6u);

    std::vector<std::string> copies;
    list_installs(copies);
    EXPECT_EQ(rig::list_tree(apps), before) << "launchers of existing copies were removed";

    rig::remove_tree(a);
    list_installs(copies);
    std::vector<std::string> expected;
    for (const std::string& name : before)
        if (apps + name != desktop_simulator_file(a) && apps + name != desktop_installer_file(a))
            expected.push_back(name);
    EXPECT_EQ(expected.size(), 4u);
    EXPECT_EQ(rig::list_tree(apps), expected);
}
