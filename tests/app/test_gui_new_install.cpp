// The new-install wizard's early pages in a real X server, one program run
// per row: what Welcome and Verify Product say about the disc in the drive,
// what Pick Destination says about the folder and name, and a simulator that
// cannot be started. Each row checks the page's words (the widget trace
// carries the body text) and that nothing on disk changed.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gui_driver.h"
#include "gui_dvd_rig.h"
#include "rig/nginx_rig.h"
#include "rig/toolkit.h"

namespace {

using gui::dvd_rig;
using gui::skip_without_tools;

// The body as the trace holds it: line breaks read as blanks.
std::string flat(std::string text)
{
    for (char& c : text)
        if (c == '\n') c = ' ';
    return text;
}

std::string body_of(const gui::trace& t)
{
    const gui::widget* body = t.find("body", "");
    return body ? body->label : std::string();
}

// Waits until the page shows the body; false (with what it showed) after 30 s.
::testing::AssertionResult wait_body(gui::session& s, const std::string& page, const std::string& body)
{
    if (s.wait_for([&](const gui::trace& t) { return t.page == page && flat(body_of(t)) == flat(body); }, 30))
        return ::testing::AssertionSuccess();
    const gui::trace t = s.current();
    return ::testing::AssertionFailure() << "page \"" << t.page << "\" says\n  " << body_of(t) << "\nnot\n  "
                                         << flat(body) << "\n"
                                         << s.log();
}

bool continue_enabled(const gui::trace& t)
{
    const gui::widget* next = t.find("nav", "CONTINUE");
    return next && next->enabled;
}

// Everything below the folders, as listed, with each file's bytes.
std::vector<std::string> snapshot(const std::vector<std::string>& roots)
{
    std::vector<std::string> out;
    for (const std::string& root : roots)
        for (const std::string& name : rig::list_tree(root))
            out.push_back(root + name + "\n" + (name.back() == '/' ? "" : rig::read_file(root + name)));
    return out;
}

const char* const WELCOME_NO_DISC =
    "Welcome to the Skyrelm 10 Installer.  I will guide you through the process of installing Skyrelm 10.";
const char* const INSERT_DISC_1 = "If you have an Skyrelm DVD set, please insert disc 1 now.";

// ===========================================================================
// The disc in the drive
// ===========================================================================

struct disc_case {
    const char* name;
    const char* at_start;   // the disc in the drive when the program starts ("none": empty)
    const char* welcome;    // Welcome's body
    bool welcome_continue;  // Welcome's CONTINUE enabled
    const char* inserted;   // the disc put in while Verify Product waits; null: the row ends on Welcome
    const char* verify;     // then Verify Product's body
};

const disc_case disc_cases[] = {
    {"SceneryOnlyAtStart", "scenery",
     "This DVD (10.00r1) contains global scenery.  You must install the sim before you install the global scenery.",
     false, nullptr, nullptr},
    {"SceneryOnlyInserted", "none", WELCOME_NO_DISC, true, "scenery",
     "This DVD contains only scenery.  Please insert your original Skyrelm 10 DVD to proceed."},
    {"ForeignDiscInserted", "none", WELCOME_NO_DISC, true, "foreign",
     "This DVD does not appear to be an Skyrelm 10 DVD."},
    {"ForeignDiscReplacedByDisc1", "foreign", WELCOME_NO_DISC, true, "disc1", nullptr},
};

class GuiVerifyProduct : public ::testing::TestWithParam<disc_case> {};

std::string disc_case_name(const ::testing::TestParamInfo<disc_case>& info) { return info.param.name; }

// Welcome says what the disc at start-up is; CONTINUE (where enabled) leads
// to Verify Product, which asks for disc 1 (or, for a disc it cannot use,
// says why); the disc inserted then is probed and named. A foreign disc
// replaced by disc 1 lets the wizard go on to Pick Destination. Neither the
// discs nor the destination change.
TEST_P(GuiVerifyProduct, SaysWhatTheDiscIs)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    const disc_case& c = GetParam();
    dvd_rig r;
    ASSERT_TRUE(r.build());
    ASSERT_TRUE(r.build_other_discs());
    ASSERT_TRUE(r.insert(std::string(c.at_start)));
    const std::vector<std::string> before = snapshot({r.set, r.dest});
    gui::session s(r.tmp.path());
    ASSERT_TRUE(s.start_display());
    ASSERT_TRUE(s.launch({}, r.env()));
    ASSERT_TRUE(wait_body(s, "Welcome", c.welcome));
    EXPECT_EQ(continue_enabled(s.current()), c.welcome_continue);
    if (c.welcome_continue) {
        ASSERT_TRUE(s.click("nav", "CONTINUE"));
        if (std::string(c.at_start) == "foreign")
            ASSERT_TRUE(wait_body(s, "Verify Product", "This DVD does not appear to be an Skyrelm 10 DVD."));
        else
            ASSERT_TRUE(wait_body(s, "Verify Product", INSERT_DISC_1));
        EXPECT_FALSE(continue_enabled(s.current()));
        ASSERT_TRUE(r.insert(std::string(c.inserted)));
        if (c.verify) {
            ASSERT_TRUE(wait_body(s, "Verify Product", c.verify));
            EXPECT_FALSE(continue_enabled(s.current()));
        } else {
            ASSERT_TRUE(s.wait_page("Pick Destination")) << s.log();
        }
    }
    ASSERT_TRUE(s.click("nav", "QUIT"));
    EXPECT_EQ(s.wait_exit(20), 0) << s.log();
    ASSERT_TRUE(r.insert(std::string(c.at_start)));
    EXPECT_EQ(snapshot({r.set, r.dest}), before);
}

INSTANTIATE_TEST_SUITE_P(Rows, GuiVerifyProduct, ::testing::ValuesIn(disc_cases), disc_case_name);

// ===========================================================================
// The destination
// ===========================================================================

// A small file system mounted over a folder for one test; unmounted at the end.
struct scoped_tmpfs {
    std::string at;
    bool mounted = false;
    scoped_tmpfs(const std::string& folder, const std::string& options) : at(folder)
    {
        mounted = mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~scoped_tmpfs()
    {
        if (mounted) umount2(at.c_str(), MNT_DETACH);
    }
    bool remount_read_only() { return mount("tmpfs", at.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0; }
};

// Fills the file system holding the folder: a file of whatever still fits.
bool fill(const std::string& folder)
{
    FILE* f = std::fopen((folder + "filler").c_str(), "wb");
    if (!f) return false;
    static const std::string block(65536, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
    return true;
}

enum class dest_setup { none, existing_folder, read_only, full };

struct dest_case {
    const char* name;
    dest_setup setup;
    const char* typed;      // typed over the install name; null keeps "Skyrelm 10"
    const char* result;     // the log's validation result
    const char* body;       // @P@ the parent folder; @N@ the install name
    bool can_continue;      // CONTINUE on Pick Destination
};

const dest_case dest_cases[] = {
    {"NameWithColon", dest_setup::none, "Sky:relm", "1",
     "Please pick a name for your Skyrelm folder that does not contain the slashes or the : character.", false},
    {"ExistingFolder", dest_setup::existing_folder, nullptr, "4",
     "The folder '@N@' already exists inside the folder '@P@'.\n\nPlease change the install name or destination.",
     false},
    {"ReadOnlyFileSystem", dest_setup::read_only, nullptr, "3",
     "The location '@P@' is on a read-only DVD-ROM or drive.\n\nPlease pick a new installation location.", false},
    // The folder could be made, but nothing fits: the disk-space panel says
    // so (it is drawn below the body), and Select Scenery will not go on.
    {"FullFileSystem", dest_setup::full, nullptr, "0", "I will create the folder '@N@' inside the folder '@P@'.",
     true},
};

class GuiPickDestination : public ::testing::TestWithParam<dest_case> {};

std::string dest_case_name(const ::testing::TestParamInfo<dest_case>& info) { return info.param.name; }

// The folder picker answers the prepared folder; the page shows the text of
// the check's result and enables CONTINUE only when the folder can be made.
// Nothing in the destination is made, changed or removed.
TEST_P(GuiPickDestination, SaysWhyAndLosesNothing)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    const dest_case& c = GetParam();
    if ((c.setup == dest_setup::read_only || c.setup == dest_setup::full) && geteuid() != 0)
        GTEST_SKIP() << "mounting a file system needs root";
    dvd_rig r;
    ASSERT_TRUE(r.build());
    std::unique_ptr<scoped_tmpfs> fs;
    if (c.setup == dest_setup::read_only || c.setup == dest_setup::full) {
        fs = std::make_unique<scoped_tmpfs>(r.dest, "size=256k,mode=0755");
        ASSERT_TRUE(fs->mounted) << "tmpfs: " << std::strerror(errno);
    }
    if (c.setup == dest_setup::existing_folder) {
        ASSERT_TRUE(rig::write_file(r.install + "keep.txt", "the user's file\n"));
    }
    if (c.setup == dest_setup::read_only) {
        ASSERT_TRUE(rig::write_file(r.dest + "other.txt", "the user's file\n"));
        ASSERT_TRUE(fs->remount_read_only());
    }
    if (c.setup == dest_setup::full) {
        ASSERT_TRUE(fill(r.dest));
    }
    const std::string name = c.typed ? c.typed : "Skyrelm 10";
    const std::vector<std::string> before = snapshot({r.dest});

    gui::session s(r.tmp.path());
    ASSERT_TRUE(s.start_display());
    ASSERT_TRUE(s.launch({}, r.env()));
    ASSERT_TRUE(s.wait_page("Welcome"));
    ASSERT_TRUE(s.click("nav", "CONTINUE"));
    ASSERT_TRUE(s.wait_page("Pick Destination")) << s.log();
    ASSERT_TRUE(s.click("button", "Change Destination"));
    ASSERT_TRUE(s.wait_log("Destination " + r.dest + "Skyrelm 10/: ")) << s.log();
    if (c.typed) {
        // The caret goes to the end of the name, which is then typed anew.
        ASSERT_TRUE(s.click("field", "Install Name"));
        ASSERT_TRUE(s.key("End"));
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(s.key("BackSpace"));
        ASSERT_TRUE(s.type(c.typed));
    }
    ASSERT_TRUE(s.wait_log("Destination " + r.dest + name + "/: " + c.result + "\n")) << s.log();
    std::string body = rig::fill_template(c.body, {{"P", r.dest}, {"N", name}});
    ASSERT_TRUE(wait_body(s, "Pick Destination", body));
    EXPECT_EQ(continue_enabled(s.current()), c.can_continue);
    s.screenshot("destination");
    if (c.setup == dest_setup::full) {
        const std::string too_little = "You do not have enough free disk space to install Skyrelm 10 at this "
                                       "location.  You can install to a different location, or save disk space by "
                                       "installing only some of the global scenery.";
        ASSERT_TRUE(s.wait_for([&](const gui::trace& t) {
            const gui::widget* space = t.find("space", "");
            return space && space->state == "0" && space->label.find(too_little) != std::string::npos;
        }, 30)) << "no disk-space panel saying there is too little room";
        ASSERT_TRUE(s.click("nav", "CONTINUE"));
        ASSERT_TRUE(s.wait_page("License"));
        ASSERT_TRUE(s.click("check", "I agree"));
        ASSERT_TRUE(s.click("nav", "CONTINUE"));
        ASSERT_TRUE(s.wait_page("Select Scenery")) << s.log();
        ASSERT_TRUE(wait_body(s, "Select Scenery",
                              "Please pick the scenery you would like to install now.  You can use this installer to "
                              "add more scenery or remove scenery later.  If you fly into an area with no scenery "
                              "installed, you will see only ocean.\n\nClick on the world map to pick select regions "
                              "to install."));
        ASSERT_TRUE(s.wait_for([](const gui::trace& t) {
            const gui::widget* next = t.find("nav", "CONTINUE");
            const gui::widget* space = t.find("space", "");
            return next && !next->enabled && space && space->state == "0";
        }, 30)) << "CONTINUE on Select Scenery with no room";
    }
    ASSERT_TRUE(s.click("nav", "QUIT"));
    EXPECT_EQ(s.wait_exit(20), 0) << s.log();
    EXPECT_EQ(snapshot({r.dest}), before);
}

INSTANTIATE_TEST_SUITE_P(Rows, GuiPickDestination, ::testing::ValuesIn(dest_cases), dest_case_name);

// ===========================================================================
// A simulator that cannot be started
// ===========================================================================

struct launch_case {
    const char* name;
    bool present;  // the simulator file is there (owned by another user, not executable)
    const char* reason;
};

const launch_case launch_cases[] = {
    {"Missing", false, "No such file or directory"},
    {"NotExecutable", true, "Permission denied"},
};

class GuiLaunchFailure : public ::testing::TestWithParam<launch_case> {};

std::string launch_case_name(const ::testing::TestParamInfo<launch_case>& info) { return info.param.name; }

// "Run Skyrelm Now" with the only registered copy's simulator missing or not
// executable: the installer stays open, says why in an alert, and is back
// on Welcome afterwards, where QUIT ends it with 0.
TEST_P(GuiLaunchFailure, StaysOpenAndSaysWhy)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    const launch_case& c = GetParam();
    if (c.present && geteuid() != 0) GTEST_SKIP() << "a file of another user needs root";
    rig::temp_dir tmp("skyrelm-gui-launch");
    const std::string copy = tmp.path() + "Copy/";
    for (const char* sub : {"", "Airfoils", "Instructions", "Output", "Resources"})
        ASSERT_EQ(mkdir((copy + sub).c_str(), 0755), 0);
    if (c.present) {
        ASSERT_TRUE(rig::write_file(copy + "Skyrelm", "#!/bin/sh\nexit 0\n"));
        ASSERT_EQ(chmod((copy + "Skyrelm").c_str(), 0644), 0);
        ASSERT_EQ(chown((copy + "Skyrelm").c_str(), 65534, 65534), 0);
    }
    gui::session s(tmp.path());
    ASSERT_TRUE(rig::write_file(s.folder() + "data/skyrelm_install_10.txt", copy + "\n"));
    ASSERT_TRUE(s.start_display());
    ASSERT_TRUE(s.launch({}, {"SKYRELM_OPTICAL_ROOTS=" + tmp.path() + "no-drive"}));
    ASSERT_TRUE(s.click("button", "Run Skyrelm Now"));
    ASSERT_TRUE(s.wait_for([](const gui::trace& t) { return t.dialog == 994; }, 30)) << s.log();
    EXPECT_TRUE(s.wait_log("Skyrelm could not be started: " + copy + "Skyrelm: " + c.reason)) << s.log();
    EXPECT_TRUE(s.running());
    ASSERT_TRUE(s.key("Return"));
    ASSERT_TRUE(s.wait_for([](const gui::trace& t) { return t.dialog == 0 && t.page == "Welcome"; }, 30)) << s.log();
    ASSERT_NE(s.current().find("button", "Run Skyrelm Now"), nullptr);
    ASSERT_TRUE(s.click("nav", "QUIT"));
    EXPECT_EQ(s.wait_exit(20), 0) << s.log();
    EXPECT_EQ(rig::list_tree(copy).size(), c.present ? 5u : 4u);
}

INSTANTIATE_TEST_SUITE_P(Rows, GuiLaunchFailure, ::testing::ValuesIn(launch_cases), launch_case_name);

}  // namespace
