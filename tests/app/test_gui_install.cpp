// The new-install and scenery wizards end to end in a real X server: a
// two-disc set in a folder that SKYRELM_OPTICAL_ROOTS names as the drive (a
// symbolic link, re-pointed from disc 1 to disc 2 for a disc change),
// `skyrelm-installer` driven with xdotool, every page shot, and the folder
// checked afterwards with `skyrelm-cli verify`.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "gui_driver.h"
#include "gui_dvd_rig.h"
#include "rig/nginx_rig.h"
#include "rig/publish.h"
#include "rig/toolkit.h"

namespace {

using gui::dvd_rig;
using gui::skip_without_tools;

// From Welcome to the Install page: disc 1 is found, the destination is the
// picked folder with the default name, the licence is agreed, the default
// scenery is kept; the usage-data box is cleared unless consent is given.
::testing::AssertionResult click_to_install(dvd_rig& r, gui::session& s, bool consent = true)
{
    if (!s.start_display()) return ::testing::AssertionFailure() << "no Xvfb";
    if (!s.launch({}, r.env())) return ::testing::AssertionFailure() << "the program did not start";
    if (!s.wait_page("Welcome")) return ::testing::AssertionFailure() << "no Welcome\n" << s.log();
    if (!s.click("nav", "CONTINUE")) return ::testing::AssertionFailure() << "no CONTINUE on Welcome\n" << s.log();
    // Verify Product passes itself over with disc 1 in the drive.
    if (!s.wait_page("Pick Destination")) return ::testing::AssertionFailure() << "no Pick Destination\n" << s.log();
    if (!s.click("button", "Change Destination")) return ::testing::AssertionFailure() << "no Change Destination";
    if (!s.wait_log("Destination " + r.install + ": 0")) return ::testing::AssertionFailure() << s.log();
    if (!s.click("nav", "CONTINUE")) return ::testing::AssertionFailure() << "no CONTINUE on Pick Destination";
    if (!s.wait_page("License")) return ::testing::AssertionFailure() << "no License\n" << s.log();
    const gui::trace licence = s.current();
    const gui::widget* next = licence.find("nav", "CONTINUE");
    if (!next || next->enabled) return ::testing::AssertionFailure() << "CONTINUE before the licence was agreed";
    if (!s.click("check", "I agree")) return ::testing::AssertionFailure() << "no agreement box";
    if (!consent && !s.click("check", "Send diagnostic"))
        return ::testing::AssertionFailure() << "no usage-data box";
    if (!s.click("nav", "CONTINUE")) return ::testing::AssertionFailure() << "no CONTINUE on License";
    if (!s.wait_page("Select Scenery")) return ::testing::AssertionFailure() << "no Select Scenery\n" << s.log();
    if (!s.click("nav", "CONTINUE", 60)) return ::testing::AssertionFailure() << "no CONTINUE on Select Scenery";
    if (!s.wait_page("Install")) return ::testing::AssertionFailure() << "no Install\n" << s.log();
    return ::testing::AssertionSuccess();
}

}  // namespace

// A new install from a two-disc set by clicks: the install asks for disc 2,
// which arrives in the drive; Finish says it worked, "Run Skyrelm Now"
// starts the installed simulator and ends with 0, skyrelm-cli verify finds
// the folder as the release has it, and the user's applications folder holds
// the copy's two launchers.
TEST(GuiInstall, NewInstallFromTwoDiscsThenVerifies)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    dvd_rig r;
    ASSERT_TRUE(r.build());
    gui::session s(r.tmp.path());
    ASSERT_TRUE(click_to_install(r, s, false));
    ASSERT_TRUE(s.wait_log("-> waiting for disc")) << s.log();
    ASSERT_TRUE(r.insert(2));
    ASSERT_TRUE(s.wait_log("Finish: ", 60)) << s.log();
    EXPECT_NE(s.log().find("Finish: Installation was successful."), std::string::npos) << s.log();
    ASSERT_TRUE(s.wait_page("Finish"));
    ASSERT_TRUE(s.click("button", "Run Skyrelm Now"));
    EXPECT_EQ(s.wait_exit(20), 0) << s.log();
    EXPECT_TRUE(rig::poll_until([&] { return rig::read_file(r.dest + "ran.txt") == "ran\n"; }, 20))
        << "the installed simulator did not run";
    ASSERT_EQ(unlink((r.dest + "ran.txt").c_str()), 0);

    const std::vector<std::string> launchers = rig::list_tree(s.folder() + "data/applications/");
    ASSERT_EQ(launchers.size(), 2u);
    for (const std::string& name : launchers)
        EXPECT_NE(rig::read_file(s.folder() + "data/applications/" + name).find("X-Skyrelm-Folder=" + r.install + "\n"),
                  std::string::npos)
            << name;

    const rig::run_result v = r.cli(s, {"verify", r.install, "--dvd"});
    EXPECT_EQ(v.code, 0) << v.out;
    EXPECT_NE(v.out.find("0 missing"), std::string::npos) << v.out;
    EXPECT_TRUE(rig::path_exists(r.install + "Global Scenery/Pack/Earth nav data/+50-010/+51-001.dsf"));
    EXPECT_FALSE(rig::path_exists(r.install + "Global Scenery/Pack/Earth nav data/+00+020"))
        << "a region outside the default selection was installed";
    EXPECT_NE(rig::read_file(s.folder() + "data/skyrelm_install_10.txt").find(r.install), std::string::npos);
    // The usage-data box was cleared: the new install says so.
    const std::string prefs = rig::read_file(r.install + "Output/preferences/Skyrelm Analytics.prf");
    EXPECT_NE(prefs.find("_send_analytics 1\n"), std::string::npos) << prefs;
}

// QUIT while the install waits for disc 2 asks first; "Cancel" ends the
// install, deletes the partial copy and the program ends with 0.
TEST(GuiInstall, CancellingANewInstallRemovesItsFolder)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    dvd_rig r;
    ASSERT_TRUE(r.build());
    gui::session s(r.tmp.path());
    ASSERT_TRUE(click_to_install(r, s));
    ASSERT_TRUE(s.wait_log("-> waiting for disc")) << s.log();
    ASSERT_TRUE(rig::path_exists(r.install + "Aircraft/Plane/plane.acf")) << "disc 1's files were not written";
    ASSERT_TRUE(s.click("nav", "QUIT"));
    ASSERT_TRUE(s.wait_for([](const gui::trace& t) { return t.dialog == 997; }, 30)) << s.log();
    ASSERT_TRUE(s.click("button", "Cancel"));
    EXPECT_EQ(s.wait_exit(30), 0) << s.log();
    EXPECT_FALSE(rig::path_exists(r.install)) << "the partial install is still there";
    EXPECT_EQ(rig::list_tree(r.dest), std::vector<std::string>{});
}

// The scenery wizard on a copy installed with the default regions: "Select
// All Scenery" adds the region outside them; Finish says scenery was
// installed and skyrelm-cli verify finds the folder whole.
TEST(GuiInstall, SceneryWizardAddsEveryRegion)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    dvd_rig r;
    ASSERT_TRUE(r.build());
    gui::session s(r.tmp.path());
    rig::run_result c = r.cli(s, {"install", r.install, "--dvd", "--scenery=default"});
    ASSERT_EQ(c.code, 0) << c.out;
    const std::string africa = r.install + "Global Scenery/Pack/Earth nav data/+00+020/+05+025.dsf";
    ASSERT_FALSE(rig::path_exists(africa));
    // Both discs in the drive's place: a scenery change reads whichever it needs.
    std::vector<std::string> env = r.env();
    env[0] = "SKYRELM_OPTICAL_ROOTS=" + r.set + "disc1:" + r.set + "disc2";

    ASSERT_TRUE(s.start_display());
    ASSERT_TRUE(s.launch({"SCN" + r.install}, env));
    ASSERT_TRUE(s.wait_log("Wizard: scenery of " + r.install)) << s.log();
    ASSERT_TRUE(s.click("nav", "CONTINUE"));
    ASSERT_TRUE(s.wait_page("Select New Scenery", 60)) << s.log();
    ASSERT_TRUE(s.click("nav", "SELECT ALL"));
    ASSERT_TRUE(s.wait_log("Scenery: ")) << s.log();
    ASSERT_TRUE(s.click("nav", "CONTINUE"));
    ASSERT_TRUE(s.wait_log("Finish: ", 60)) << s.log();
    EXPECT_NE(s.log().find("Finish: I have successfully installed more scenery"), std::string::npos) << s.log();
    ASSERT_TRUE(s.wait_page("Finish"));
    ASSERT_TRUE(s.click("nav", "QUIT"));
    EXPECT_EQ(s.wait_exit(20), 0) << s.log();

    EXPECT_EQ(rig::read_file(africa), "tile africa\n");
    c = r.cli(s, {"verify", r.install, "--dvd"});
    EXPECT_EQ(c.code, 0) << c.out;
}

// A quit the system asks for while the install waits for disc 2 cancels it as
// a confirmed QUIT would, without the question: the partial copy goes, the
// log says the install was interrupted, and the program ends with the code
// skyrelm-cli gives a cancelled run (4).
TEST(GuiInstall, QuitSignalCancelsANewInstall)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    for (int number : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE("signal " + std::to_string(number));
        dvd_rig r;
        ASSERT_TRUE(r.build());
        gui::session s(r.tmp.path());
        ASSERT_TRUE(click_to_install(r, s));
        ASSERT_TRUE(s.wait_log("-> waiting for disc")) << s.log();
        ASSERT_TRUE(rig::path_exists(r.install + "Aircraft/Plane/plane.acf"));
        ASSERT_TRUE(s.send_signal(number));
        EXPECT_EQ(s.wait_exit(3), 4) << s.log();
        EXPECT_NE(s.log().find("was interrupted by signal " + std::to_string(number)), std::string::npos) << s.log();
        EXPECT_FALSE(rig::path_exists(r.install)) << "the partial install is still there";
    }
}

// The window's close button during the install asks the question QUIT asks:
// Escape dismisses it and the install goes on; asked again, Tab to "Cancel"
// and Return cancel the install and remove the partial copy.
TEST(GuiInstall, CloseButtonAsksBeforeCancelling)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    dvd_rig r;
    ASSERT_TRUE(r.build());
    gui::session s(r.tmp.path());
    ASSERT_TRUE(click_to_install(r, s));
    ASSERT_TRUE(s.wait_log("-> waiting for disc")) << s.log();
    ASSERT_TRUE(s.close_window());
    ASSERT_TRUE(s.wait_for([](const gui::trace& t) { return t.dialog == 997; }, 30)) << s.log();
    ASSERT_TRUE(s.key("Escape"));
    ASSERT_TRUE(s.wait_for([](const gui::trace& t) { return t.dialog == 0 && t.page == "Install"; }, 30)) << s.log();
    EXPECT_TRUE(rig::path_exists(r.install + "Aircraft/Plane/plane.acf"));
    ASSERT_TRUE(s.close_window());
    ASSERT_TRUE(s.wait_for([](const gui::trace& t) { return t.dialog == 997; }, 30)) << s.log();
    ASSERT_TRUE(s.tab_to("Cancel")) << "focus: " << s.focus_label();
    ASSERT_TRUE(s.screenshot("focus-on-cancel"));
    ASSERT_TRUE(s.key("Return"));
    EXPECT_EQ(s.wait_exit(30), 0) << s.log();
    EXPECT_FALSE(rig::path_exists(r.install)) << "the partial install is still there";
}

// A new install from the two-disc set with the keyboard alone: Return on
// Welcome; Tab to "Change Destination" and Return; Tab into the name field
// and a new name typed; Return; Tab to the licence box and Space; Return on
// the licence and the scenery; disc 2 when asked; Escape on Finish quits.
// skyrelm-cli verify then checks the folder file by file against the release.
TEST(GuiInstall, KeyboardOnlyNewInstallFromDiscs)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    dvd_rig r;
    ASSERT_TRUE(r.build());
    const std::string install = r.dest + "Keyboard Copy/";
    gui::session s(r.tmp.path());
    ASSERT_TRUE(s.start_display());
    ASSERT_TRUE(s.launch({}, r.env()));
    ASSERT_TRUE(s.wait_page("Welcome"));
    ASSERT_TRUE(s.key("Return"));
    ASSERT_TRUE(s.wait_page("Pick Destination")) << s.log();
    ASSERT_TRUE(s.tab_to("Change Destination")) << "focus: " << s.focus_label();
    ASSERT_TRUE(s.screenshot("focus-on-change-destination"));
    ASSERT_TRUE(s.key("Return"));
    ASSERT_TRUE(s.wait_log("Destination " + r.install + ": 0")) << s.log();
    ASSERT_TRUE(s.tab_to("Install Name")) << "focus: " << s.focus_label();
    ASSERT_TRUE(s.type("Keyboard Copy"));
    ASSERT_TRUE(s.wait_log("Destination " + install + ": 0")) << s.log();
    ASSERT_TRUE(s.key("Return"));
    ASSERT_TRUE(s.wait_page("License")) << s.log();
    ASSERT_TRUE(s.tab_to("I agree")) << "focus: " << s.focus_label();
    ASSERT_TRUE(s.screenshot("focus-on-licence-box"));
    ASSERT_TRUE(s.key("space"));
    ASSERT_TRUE(s.wait_for([](const gui::trace& t) {
        const gui::widget* box = t.find("check", "I agree");
        return box && box->state == "1";
    }, 30));
    ASSERT_TRUE(s.key("Return"));
    ASSERT_TRUE(s.wait_page("Select Scenery")) << s.log();
    ASSERT_TRUE(s.wait_for([](const gui::trace& t) {
        const gui::widget* next = t.find("nav", "CONTINUE");
        return next && next->enabled;
    }, 60));
    ASSERT_TRUE(s.key("Return"));
    ASSERT_TRUE(s.wait_log("-> waiting for disc", 60)) << s.log();
    ASSERT_TRUE(r.insert(2));
    ASSERT_TRUE(s.wait_log("Finish: ", 60)) << s.log();
    EXPECT_NE(s.log().find("Finish: Installation was successful."), std::string::npos) << s.log();
    ASSERT_TRUE(s.wait_page("Finish"));
    ASSERT_TRUE(s.key("Escape"));
    EXPECT_EQ(s.wait_exit(20), 0) << s.log();

    const rig::run_result v = r.cli(s, {"verify", install, "--dvd"});
    EXPECT_EQ(v.code, 0) << v.out;
    EXPECT_NE(v.out.find("0 missing"), std::string::npos) << v.out;
}
