// The installer program end to end in a real X server: a private Xvfb, a
// release on nginx mirrors on loopback, `skyrelm-installer` driven with
// xdotool (where to click comes from its widget trace), every page shot, the
// files on disk checked against the release afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <cstdlib>
#include <cstring>

#include "gui_driver.h"
#include "installer/ins_lock.h"
#include "installer/ins_md5.h"
#include "installer/ins_source.h"
#include "rig/mirror_rig.h"
#include "rig/nginx_rig.h"
#include "rig/publish.h"
#include "rig/toolkit.h"

namespace {

// A release on mirrors and an install folder, with the release's expected
// contents at hand.
struct update_rig {
    rig::temp_dir tmp{"skyrelm-gui"};
    rig::mirror_rig mirrors;
    std::string install = tmp.path() + "Skyrelm 10/";
    std::vector<std::string> versions;

    explicit update_rig(int count = 2, const std::string& rate = "512k")
        : mirrors([&] {
              rig::mirror_rig_options o;
              o.mirrors = count;
              o.slow_rate = rate;
              return o;
          }())
    {
    }
    // Release n (1, 2, ...): a product of 60 files of about 3 MB, new bytes per
    // release; published and made current.
    bool publish(int n)
    {
        const std::string product = tmp.path() + "product" + std::to_string(n) + "/";
        const std::string version = "10.00r" + std::to_string(n);
        if (!rig::make_synthetic_product(product, 60, 3u << 20, 6 + n)) return false;
        versions.push_back(version);
        return mirrors.publish(product, version);
    }
    std::vector<std::string> env() const { return {"SKYRELM_LOOKUP_URL=" + mirrors.lookup_url()}; }
    // Installs the current release with the headless front end.
    bool install_with_cli(const gui::session& s) const
    {
        const rig::run_result r = rig::run_cli(
            {"SKYRELM_LOOKUP_URL=" + mirrors.lookup_url(), "XDG_DATA_HOME=" + s.folder() + "data",
             "XDG_STATE_HOME=" + s.folder() + "state", "TMPDIR=" + s.folder()},
            {"install", install, "--scenery=none"});
        return r.code == 0;
    }
    ins_source release(const std::string& version) const
    {
        ins_source source;
        load_directory_manifest(mirrors.version_dir(version) + "directory.txt", source, mirror_download);
        return source;
    }
};

// Base files for Linux of the version are in the folder with their MD5,
// except those named in kept (relative paths, left as the user had them);
// files the version dropped and tiles are absent. Answers how many matched.
int expect_release_on_disk(const update_rig& r, const std::string& version,
                           const std::vector<std::string>& kept = {})
{
    int checked = 0;
    for (const ins_file_group& g : r.release(version).groups) {
        const ins_file_entry& e = g.current();
        const std::string path = r.install + e.path;
        if (std::find(kept.begin(), kept.end(), e.path) != kept.end()) continue;
        const bool wanted = e.signature != "GONE" && (e.platform == 0 || e.platform == 3) && !e.is_tile;
        if (!wanted) {
            EXPECT_FALSE(rig::path_exists(path)) << e.path;
            continue;
        }
        const std::string bytes = rig::read_file(path);
        EXPECT_EQ(ins_md5_hex(bytes.data(), bytes.size()), e.signature) << e.path;
        ++checked;
    }
    return checked;
}

// The registry lists the folder once, and the installer's preference file
// was written at exit.
void expect_registry_and_prefs(const gui::session& s, const std::string& install)
{
    EXPECT_NE(rig::read_file(s.folder() + "data/skyrelm_install_10.txt").find(install), std::string::npos);
    EXPECT_TRUE(rig::path_exists(s.folder() + "data/Skyrelm Installer.prf") ||
                rig::path_exists(s.folder() + "config/Skyrelm Installer.prf"))
        << "no preference file under " << s.folder();
}

// The start of most update tests: the mirrors up with release 1, which the
// headless front end installs, then release 2 published (unless only_1) and
// the display up.
::testing::AssertionResult installed_release_1(update_rig& r, gui::session& s, bool only_1 = false)
{
    if (!r.mirrors.start() || !r.publish(1)) return ::testing::AssertionFailure() << r.mirrors.last_error();
    if (!r.install_with_cli(s)) return ::testing::AssertionFailure() << "the headless install of release 1 failed";
    if (!only_1 && !r.publish(2)) return ::testing::AssertionFailure() << r.mirrors.last_error();
    if (!s.start_display()) return ::testing::AssertionFailure() << "no Xvfb";
    return ::testing::AssertionSuccess();
}

// Starts the program on the install and clicks CONTINUE on Welcome and, when
// past_disk_space, on Check Disk Space.
::testing::AssertionResult start_update(update_rig& r, gui::session& s, bool past_disk_space = true)
{
    if (!s.launch({r.install}, r.env())) return ::testing::AssertionFailure() << "the program did not start";
    if (!s.click("nav", "CONTINUE")) return ::testing::AssertionFailure() << "no CONTINUE on Welcome\n" << s.log();
    if (!s.wait_page("Check Disk Space", 60)) return ::testing::AssertionFailure() << "no Check Disk Space\n" << s.log();
    if (past_disk_space && !s.click("nav", "CONTINUE"))
        return ::testing::AssertionFailure() << "no CONTINUE on Check Disk Space\n" << s.log();
    return ::testing::AssertionSuccess();
}

// Waits for the Finish page (a QUIT clicked earlier could land on the page
// drawn before it), clicks QUIT and expects the program to end with 0.
::testing::AssertionResult quits_from_finish(gui::session& s)
{
    if (!s.wait_page("Finish")) return ::testing::AssertionFailure() << "no Finish page\n" << s.log();
    if (!s.click("nav", "QUIT")) return ::testing::AssertionFailure() << "no QUIT on Finish\n" << s.log();
    const int code = s.wait_exit(20);
    if (code != 0) return ::testing::AssertionFailure() << "the program ended with " << code << "\n" << s.log();
    return ::testing::AssertionSuccess();
}

bool skip_without_tools()
{
    return !gui::tools_present();
}

// A folder that passes as a copy of Skyrelm 10 without holding any release.
::testing::AssertionResult make_bare_copy(const std::string& folder)
{
    for (const char* sub : {"", "Airfoils", "Instructions", "Output", "Resources"})
        if (mkdir((folder + sub).c_str(), 0755) != 0)
            return ::testing::AssertionFailure() << "cannot make " << folder << sub;
    return ::testing::AssertionSuccess();
}

// The text the Finish page shows, from its log line.
std::string finish_text(const gui::session& s)
{
    const std::string log = s.log();
    const size_t at = log.find("Finish: ");
    if (at == std::string::npos) return "";
    return log.substr(at, log.find('\n', at) - at);
}

}  // namespace

// Release 1 on disk, release 2 on three mirrors of which one refuses (503),
// one closes connections and one is slow; by clicks from Welcome to Finish.
// The refusing mirror comes back while the install runs. Every file ends as
// release 2 has it.
TEST(GuiUpdate, UpdatesRelease1To2ByClicksThroughFaultyMirrors)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    update_rig r(3);
    gui::session s(r.tmp.path());
    ASSERT_TRUE(installed_release_1(r, s));
    r.mirrors.set_fault(0, rig::mirror_fault::unavailable);
    r.mirrors.set_fault(1, rig::mirror_fault::closed_connection);
    r.mirrors.set_fault(2, rig::mirror_fault::slow_body);
    ASSERT_TRUE(start_update(r, s));
    ASSERT_TRUE(s.wait_log("Page: Install")) << s.log();
    r.mirrors.set_fault(0, rig::mirror_fault::none);
    ASSERT_TRUE(s.wait_log("Finish: ", 90)) << s.log();
    EXPECT_NE(s.log().find("Finish: I have finished updating " + r.install + "."), std::string::npos) << s.log();
    ASSERT_TRUE(quits_from_finish(s));
    EXPECT_GT(expect_release_on_disk(r, "10.00r2"), 50);
    expect_registry_and_prefs(s, r.install);
}

// QUIT or GO BACK while the install runs asks first; "Stop" ends the
// update: QUIT ends the program, GO BACK returns to the Welcome page, from
// which a new run plans afresh. What is in the folder afterwards is whole: every file there
// has the MD5 of release 1 or of release 2, none is cut short, no temporary
// file is left behind.
TEST(GuiUpdate, StoppingAnUpdateLeavesOnlyWholeFiles)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    for (const std::string leave : {"QUIT", "GO BACK"}) {
        SCOPED_TRACE(leave);
        // Slow enough that the update is still running after a few seconds
        // with several connections per mirror.
        update_rig r(2, "16k");
        gui::session s(r.tmp.path());
        ASSERT_TRUE(installed_release_1(r, s));
        for (int i = 0; i < 2; ++i) r.mirrors.set_fault(i, rig::mirror_fault::slow_body);

        ASSERT_TRUE(start_update(r, s));
        ASSERT_TRUE(s.wait_log("Page: Install")) << s.log();
        // A mirror has sent a whole payload of release 2: the update is under
        // way, and at 16 KB/s far from done.
        ASSERT_TRUE(rig::poll_until(
            [&] {
                const std::string served = r.mirrors.mirror(0).access_log() + r.mirrors.mirror(1).access_log();
                return rig::count_of(served, "GET /skyrelm10/10.00r2/") >
                       rig::count_of(served, "GET /skyrelm10/10.00r2/directory.txt");
            },
            60))
            << s.log();
        ASSERT_TRUE(s.click("nav", leave));
        // The question first: "Continue" keeps the update going.
        ASSERT_TRUE(s.wait_for([](const gui::trace& t) { return t.dialog == 997; }, 30)) << s.log();
        ASSERT_TRUE(s.click("button", "Continue"));
        ASSERT_TRUE(s.wait_for([](const gui::trace& t) { return t.dialog == 0; }, 30));
        EXPECT_EQ(s.log().find("Finish: "), std::string::npos) << "the update ended although the user chose to go on";
        EXPECT_EQ(s.current().page, "Install");
        ASSERT_TRUE(s.click("nav", leave));
        ASSERT_TRUE(s.wait_for([](const gui::trace& t) { return t.dialog == 997; }, 30));
        ASSERT_TRUE(s.click("button", "Stop"));
        if (leave == "GO BACK") {
            ASSERT_TRUE(s.wait_log("The install was cancelled", 30)) << s.log();
            // The cancelled run is gone: the wizard goes back to its start.
            ASSERT_TRUE(s.wait_page("Welcome", 60)) << s.log();
            EXPECT_EQ(s.log().find("Finish: "), std::string::npos) << s.log();
            ASSERT_TRUE(s.click("nav", "QUIT"));
        }
        EXPECT_EQ(s.wait_exit(30), 0) << s.log();

        std::map<std::string, std::string> known;  // path -> MD5 of release 1 or 2
        int whole = 0, from_2 = 0;
        for (const std::string& version : r.versions)
            for (const ins_file_group& g : r.release(version).groups)
                known[g.current().path] += g.current().signature + " ";
        for (const ins_file_group& g : r.release("10.00r2").groups) {
            const ins_file_entry& e = g.current();
            const std::string path = r.install + e.path;
            if (e.is_tile || !rig::path_exists(path)) continue;
            const std::string bytes = rig::read_file(path);
            const std::string md5 = ins_md5_hex(bytes.data(), bytes.size());
            EXPECT_NE(known[e.path].find(md5), std::string::npos) << e.path << " is neither release's file";
            ++whole;
            from_2 += md5 == e.signature;
        }
        EXPECT_GT(whole, 50);
        EXPECT_LT(from_2, whole) << "the update was not stopped in the middle";
        const rig::run_result leftovers =
            rig::run({"/usr/bin/find", r.install, "-name", "*.part", "-o", "-name", "*.tmp*"});
        EXPECT_EQ(leftovers.out, "");
    }
}

// Two files the user edited, in two folders, both changed by release 2: the
// question comes as a dialog, once per folder; "keep every old file" for the
// first folder asked and "overwrite every old file" for the second is what
// ends on disk.
TEST(GuiUpdate, ModifiedFileQuestionAnsweredPerFolderThroughTheDialog)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    update_rig r(1);
    gui::session s(r.tmp.path());
    ASSERT_TRUE(installed_release_1(r, s));
    // Two edited files in each of two folders.
    std::map<std::string, std::vector<std::string>> edited;  // folder -> files
    for (const ins_file_group& g : r.release("10.00r2").groups) {
        const ins_file_entry& e = g.current();
        if (e.is_tile || e.signature == "GONE" || !rig::path_exists(r.install + e.path)) continue;
        const std::string folder = e.path.substr(0, e.path.rfind('/') + 1);
        if ((edited.size() < 2 || edited.count(folder)) && edited[folder].size() < 2) {
            edited[folder].push_back(e.path);
            ASSERT_TRUE(rig::write_file(r.install + e.path, "the user's own edit of " + e.path));
        }
    }
    ASSERT_EQ(edited.size(), 2u);

    ASSERT_TRUE(start_update(r, s));
    auto questions_answered = [&] {
        size_t n = 0;
        const std::string log = s.log();
        for (size_t at = log.find("Modified file "); at != std::string::npos; at = log.find("Modified file ", at + 1)) ++n;
        return n;
    };
    size_t answered = 0;
    for (const char* answer : {"KEEP EVERY OLD FILE IN THIS DIRECTORY", "OVERWRITE EVERY OLD FILE IN THIS DIRECTORY"}) {
        ASSERT_TRUE(s.wait_for([&](const gui::trace& t) { return t.dialog == 996 && questions_answered() == answered; },
                               30))
            << s.log();
        ASSERT_TRUE(s.click("button", answer));
        // The log is flushed about once a second.
        ASSERT_TRUE(s.wait_for([&](const gui::trace&) { return questions_answered() > answered; }, 30));
        ++answered;
    }
    ASSERT_TRUE(s.wait_log("Finish: ", 60)) << s.log();
    ASSERT_TRUE(quits_from_finish(s));

    // The log names the file each question was about.
    const std::string log = s.log();
    const size_t asked = log.find("Modified file " + r.install);
    ASSERT_NE(asked, std::string::npos) << log;
    const std::string first_path = log.substr(asked + 14 + r.install.size());
    const std::string first_folder = first_path.substr(0, first_path.rfind('/', first_path.find(": answer")) + 1);
    ASSERT_EQ(edited.count(first_folder), 1u) << first_folder;
    std::vector<std::string> kept;
    for (const auto& [folder, files] : edited)
        for (const std::string& file : files) {
            if (folder == first_folder) {
                EXPECT_EQ(rig::read_file(r.install + file), "the user's own edit of " + file);
                kept.push_back(file);
            }
        }
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_GT(expect_release_on_disk(r, "10.00r2", kept), 50);
}

// An install that has the current release: the scan finds nothing to do and
// the Finish page says so; a second start of the same folder says so again.
TEST(GuiUpdate, AlreadyUpToDate)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    update_rig r(1);
    gui::session s(r.tmp.path());
    ASSERT_TRUE(installed_release_1(r, s, true));
    ASSERT_TRUE(s.launch({r.install}, r.env()));
    ASSERT_TRUE(s.click("nav", "CONTINUE"));
    ASSERT_TRUE(s.wait_log("Finish: ", 60)) << s.log();
    EXPECT_NE(s.log().find("Finish: This copy of Skyrelm (" + r.install + ") is already up to date."),
              std::string::npos)
        << s.log();
    EXPECT_EQ(s.log().find("Page: Install"), std::string::npos);
    ASSERT_TRUE(quits_from_finish(s));
    EXPECT_GT(expect_release_on_disk(r, "10.00r1"), 50);
}

// Every mirror closes its connections: the server check cannot get the
// manifest from any of them and the Finish page gives the network text with
// the technical cause. Once the mirrors are back, a second run completes the update.
TEST(GuiUpdate, EveryMirrorDownThenASecondRunCompletes)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    update_rig r(2);
    gui::session s(r.tmp.path());
    ASSERT_TRUE(installed_release_1(r, s));
    for (int i = 0; i < 2; ++i) r.mirrors.set_fault(i, rig::mirror_fault::closed_connection);
    ASSERT_TRUE(s.launch({r.install}, r.env()));
    ASSERT_TRUE(s.click("nav", "CONTINUE"));
    ASSERT_TRUE(s.wait_log("Finish: ", 60)) << s.log();
    EXPECT_NE(s.log().find("Please check your internet connection and try again"), std::string::npos) << s.log();
    EXPECT_NE(s.log().find("Server returned nothing"), std::string::npos) << s.log();
    ASSERT_TRUE(quits_from_finish(s));

    for (int i = 0; i < 2; ++i) r.mirrors.set_fault(i, rig::mirror_fault::none);
    ASSERT_TRUE(start_update(r, s));
    ASSERT_TRUE(s.wait_log("Finish: I have finished updating", 90)) << s.log();
    ASSERT_TRUE(quits_from_finish(s));
    EXPECT_GT(expect_release_on_disk(r, "10.00r2"), 50);
}

// The whole update by keyboard, with one file the user edited: Return on
// Welcome and on Check Disk Space, Tab to "KEEP THE OLD FILE" in the question
// and Space; on Finish Return alone does not quit, Tab to QUIT and Return does.
TEST(GuiUpdate, KeyboardOnlyUpdate)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    update_rig r(2);
    ASSERT_TRUE(r.mirrors.start()) << r.mirrors.last_error();
    ASSERT_TRUE(r.publish(1)) << r.mirrors.last_error();
    gui::session s(r.tmp.path());
    ASSERT_TRUE(s.start_display());
    ASSERT_TRUE(r.install_with_cli(s));
    ASSERT_TRUE(r.publish(2)) << r.mirrors.last_error();
    std::string edited;
    for (const ins_file_group& g : r.release("10.00r2").groups)
        if (edited.empty() && !g.current().is_tile && g.current().signature != "GONE" &&
            rig::path_exists(r.install + g.current().path))
            edited = g.current().path;
    ASSERT_TRUE(rig::write_file(r.install + edited, "the user's own edit"));
    ASSERT_TRUE(s.launch({r.install}, r.env()));
    ASSERT_TRUE(s.wait_page("Welcome"));
    ASSERT_TRUE(s.key("Return"));
    ASSERT_TRUE(s.wait_page("Check Disk Space", 60)) << s.log();
    ASSERT_TRUE(s.key("Return"));
    ASSERT_TRUE(s.wait_for([](const gui::trace& t) { return t.dialog == 996; }, 60)) << s.log();
    ASSERT_TRUE(s.tab_to("KEEP THE OLD FILE")) << "focus: " << s.focus_label();
    ASSERT_TRUE(s.screenshot("focus-on-keep"));
    ASSERT_TRUE(s.key("space"));
    ASSERT_TRUE(s.wait_log("Finish: ", 90)) << s.log();
    // Return moves only to real pages; the Finish page's QUIT is a click.
    ASSERT_TRUE(s.wait_page("Finish"));
    ASSERT_TRUE(s.key("Return"));
    // The program takes events in order: once a button pressed after the
    // key has lit and gone dark again, frames after Return's have run.
    auto lit = [](const char* state) {
        return [state](const gui::trace& t) {
            const gui::widget* b = t.find("button", "Fly Skyrelm Now");
            return b && b->state == state;
        };
    };
    ASSERT_TRUE(s.press("button", "Fly Skyrelm Now")) << s.log();
    ASSERT_TRUE(s.wait_for(lit("1"), 30)) << "Return ended the program or left the page\n" << s.log();
    ASSERT_TRUE(s.release_at(5, 5));
    ASSERT_TRUE(s.wait_for(lit("0"), 30)) << s.log();
    EXPECT_TRUE(s.running());
    EXPECT_EQ(s.current().page, "Finish");
    ASSERT_TRUE(s.tab_to("QUIT"));
    ASSERT_TRUE(s.screenshot("focus-on-finish-quit"));
    ASSERT_TRUE(s.key("Return"));
    EXPECT_EQ(s.wait_exit(20), 0) << s.log();
    EXPECT_EQ(rig::read_file(r.install + edited), "the user's own edit");
    EXPECT_GT(expect_release_on_disk(r, "10.00r2", {edited}), 50);
    expect_registry_and_prefs(s, r.install);
}

// A quit the system asks for (logout's SIGTERM, SIGHUP, Ctrl-C's SIGINT)
// ends the program within two seconds, also while an alert waits for the
// user; on an account whose data folder is named but not made yet, the
// preference file is written all the same, into folders only the user may
// enter.
TEST(GuiUpdate, QuitSignalEndsTheProgramWithinTwoSeconds)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    struct row {
        int signal_number;
        bool alert;  // an alert is on screen when the signal comes
    };
    for (const row& c : {row{SIGTERM, false}, row{SIGHUP, false}, row{SIGINT, false}, row{SIGTERM, true}}) {
        SCOPED_TRACE("signal " + std::to_string(c.signal_number) + (c.alert ? " over an alert" : ""));
        rig::temp_dir tmp("skyrelm-gui");
        const std::string data = tmp.path() + "fresh/share/";
        std::vector<std::string> env = {"XDG_DATA_HOME=" + data};
        if (c.alert) {
            // Two copies are registered, and the picker answers a folder that is none.
            std::string registry;
            for (const char* name : {"Copy 1/", "Copy 2/"}) {
                const std::string copy = tmp.path() + name;
                for (const char* sub : {"", "Airfoils", "Instructions", "Output", "Resources", "Resources/plugins"})
                    ASSERT_EQ(mkdir((copy + sub).c_str(), 0755), 0);
                registry += copy + "\n";
            }
            ASSERT_TRUE(rig::write_file(data + "skyrelm_install_10.txt", registry));
            env.push_back("SKYRELM_FOLDER_PICKER=echo " + tmp.path());
        }
        gui::session s(tmp.path());
        ASSERT_TRUE(s.start_display());
        ASSERT_TRUE(s.launch({}, env));
        ASSERT_TRUE(s.wait_page("Welcome")) << s.log();
        if (c.alert) {
            ASSERT_TRUE(s.click("button", "Run Skyrelm Now"));
            ASSERT_TRUE(s.wait_page("Run Skyrelm")) << s.log();
            ASSERT_TRUE(s.click("button", "Find It"));
            ASSERT_TRUE(s.wait_for([](const gui::trace& t) { return t.dialog == 994; }, 30)) << s.log();
        }
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(s.send_signal(c.signal_number));
        const int code = s.wait_exit(2.0);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        EXPECT_EQ(code, 0) << "still running or killed after " << took << " s\n" << s.log();
        EXPECT_TRUE(rig::path_exists(data + "Skyrelm Installer.prf")) << s.log();
        if (!c.alert)
            for (const std::string& made : {tmp.path() + "fresh", data}) {
                struct stat st {};
                ASSERT_EQ(stat(made.c_str(), &st), 0) << made;
                EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
            }
    }
}

// SIGINT in the middle of an update cancels it as a confirmed QUIT would:
// the log says the job was interrupted, the program ends with the code
// skyrelm-cli gives a cancelled run (4), and no partial file is left.
TEST(GuiUpdate, SignalDuringAnUpdateCancelsIt)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    update_rig r(2, "16k");
    gui::session s(r.tmp.path());
    ASSERT_TRUE(installed_release_1(r, s));
    for (int i = 0; i < 2; ++i) r.mirrors.set_fault(i, rig::mirror_fault::slow_body);
    ASSERT_TRUE(start_update(r, s));
    ASSERT_TRUE(s.wait_log("Page: Install")) << s.log();
    // A payload of release 2 has come: the update is under way.
    ASSERT_TRUE(rig::poll_until(
        [&] {
            const std::string served = r.mirrors.mirror(0).access_log() + r.mirrors.mirror(1).access_log();
            return rig::count_of(served, "GET /skyrelm10/10.00r2/") >
                   rig::count_of(served, "GET /skyrelm10/10.00r2/directory.txt");
        },
        60))
        << s.log();
    ASSERT_TRUE(s.send_signal(SIGINT));
    EXPECT_EQ(s.wait_exit(3), 4) << s.log();
    EXPECT_NE(s.log().find("was interrupted by signal 2"), std::string::npos) << s.log();
    EXPECT_EQ(s.log().find("Finish: "), std::string::npos);
    const rig::run_result leftovers = rig::run({"/usr/bin/find", r.install, "-name", "*.part", "-o", "-name", "*.tmp*"});
    EXPECT_EQ(leftovers.out, "");
}

// Behind the question that QUIT asks during an update, the page goes on
// moving: two shots three seconds apart differ. "Stop" then ends it.
TEST(GuiUpdate, ProgressMovesBehindTheStopQuestion)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    update_rig r(2, "16k");
    gui::session s(r.tmp.path());
    ASSERT_TRUE(installed_release_1(r, s));
    for (int i = 0; i < 2; ++i) r.mirrors.set_fault(i, rig::mirror_fault::slow_body);
    ASSERT_TRUE(start_update(r, s));
    ASSERT_TRUE(s.wait_log("Page: Install")) << s.log();
    ASSERT_TRUE(rig::poll_until(
        [&] {
            const std::string served = r.mirrors.mirror(0).access_log() + r.mirrors.mirror(1).access_log();
            return rig::count_of(served, "GET /skyrelm10/10.00r2/") >
                   rig::count_of(served, "GET /skyrelm10/10.00r2/directory.txt");
        },
        60))
        << s.log();
    ASSERT_TRUE(s.click("nav", "QUIT"));
    ASSERT_TRUE(s.wait_for([](const gui::trace& t) { return t.dialog == 997; }, 30)) << s.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(s.screenshot("behind-question-1"));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(s.screenshot("behind-question-2"));
    ASSERT_EQ(s.current().dialog, 997) << "the question went away";
    EXPECT_NE(rig::read_file(s.shots_folder() + "behind-question-1.png"),
              rig::read_file(s.shots_folder() + "behind-question-2.png"))
        << "the page behind the question stood still";
    ASSERT_TRUE(s.click("button", "Stop"));
    EXPECT_EQ(s.wait_exit(30), 0) << s.log();
}

// Without a folder, with two copies registered: Welcome's "Run Skyrelm Now",
// then "Find It" with a picker that answers a folder deep inside an
// unregistered third copy. That copy's root is registered and chosen, and
// CONTINUE runs its simulator (a script the install left without execute
// bits); the installer exits 0. (The Welcome page offers running a copy only
// when one is registered.)
TEST(GuiUpdate, FindItRegistersTheCopyAndRunsIt)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    rig::temp_dir tmp("skyrelm-gui");
    const std::string copy = tmp.path() + "My Copy/", other1 = tmp.path() + "Other 1/", other2 = tmp.path() + "Other 2/";
    for (const std::string& c : {copy, other1, other2})
        for (const char* sub : {"", "Airfoils", "Instructions", "Output", "Resources", "Resources/plugins"})
            ASSERT_EQ(mkdir((c + sub).c_str(), 0755), 0) << c << sub;
    const std::string marker = tmp.path() + "launched";
    ASSERT_TRUE(rig::write_file(copy + "Skyrelm", "#!/bin/sh\ntouch '" + marker + "'\n"));
    ASSERT_EQ(chmod((copy + "Skyrelm").c_str(), 0644), 0);
    gui::session s(tmp.path());
    const std::string registry = tmp.path() + "data/skyrelm_install_10.txt";
    ASSERT_TRUE(rig::write_file(registry, other1 + "\n" + other2 + "\n"));
    ASSERT_TRUE(s.start_display());
    ASSERT_TRUE(s.launch({}, {"SKYRELM_FOLDER_PICKER=echo " + copy + "Resources/plugins/"}));
    ASSERT_TRUE(s.click("button", "Run Skyrelm Now"));
    ASSERT_TRUE(s.wait_page("Run Skyrelm")) << s.log();
    ASSERT_TRUE(s.click("button", "Find It")) << s.log();
    ASSERT_TRUE(s.wait_for([&](const gui::trace& t) {
        const gui::widget* b = t.find("check", copy);
        return b && b->state == "1";
    }, 30)) << s.log();
    EXPECT_EQ(rig::read_file(registry), other1 + "\n" + other2 + "\n" + copy + "\n");
    ASSERT_TRUE(s.click("nav", "CONTINUE"));
    EXPECT_EQ(s.wait_exit(30), 0) << s.log();
    EXPECT_TRUE(rig::poll_until([&] { return rig::path_exists(marker); }, 30)) << s.log();
}

// A server list newer than this installer: the alert says so and names the
// newer installer's page on the lookup server, and its button opens that
// page through the open command. When the page opens, the program ends by
// itself; when it cannot be opened, the window stays and the Finish page
// names the address.
TEST(GuiUpdate, InstallerTooOldOpensTheNewInstallersPage)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    for (const bool opens : {true, false}) {
        SCOPED_TRACE(opens ? "the page opens" : "no browser");
        update_rig r(1);
        ASSERT_TRUE(r.mirrors.start()) << r.mirrors.last_error();
        ASSERT_TRUE(r.publish(1)) << r.mirrors.last_error();
        ASSERT_TRUE(r.mirrors.write_server_list("I\n1001\nSERVERS\nFINAL 10.00r1\nSERVER " + r.mirrors.mirror_host(0) +
                                                "\n/skyrelm10/\nOne\n"));
        gui::session s(r.tmp.path());
        const std::string opened = r.tmp.path() + "opened.txt";
        ASSERT_TRUE(rig::write_file(r.tmp.path() + "open.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened +
                                                                  "'\nexit " + (opens ? "0" : "3") + "\n"));
        ASSERT_EQ(chmod((r.tmp.path() + "open.sh").c_str(), 0755), 0);
        ASSERT_TRUE(make_bare_copy(r.install));
        const std::vector<std::string> tree = rig::list_tree(r.install);
        ASSERT_TRUE(s.start_display());
        std::vector<std::string> env = r.env();
        env.push_back("SKYRELM_OPEN_COMMAND=" + r.tmp.path() + "open.sh");
        ASSERT_TRUE(s.launch({r.install}, env));
        ASSERT_TRUE(s.click("nav", "CONTINUE"));
        ASSERT_TRUE(s.wait_for([](const gui::trace& t) { return t.dialog == 994; }, 30)) << s.log();
        ASSERT_TRUE(s.click("button", "Download Now"));
        const std::string page = r.mirrors.lookup_url() + "/_lookup_10_/new_full_installer_330.html";
        if (opens) {
            EXPECT_EQ(s.wait_exit(20), 0) << s.log();
        } else {
            ASSERT_TRUE(s.wait_log("Finish: ", 30)) << s.log();
            EXPECT_NE(finish_text(s).find("no web browser could open " + page), std::string::npos) << s.log();
            EXPECT_TRUE(s.running());
            ASSERT_TRUE(quits_from_finish(s));
        }
        EXPECT_TRUE(rig::poll_until([&] { return !rig::read_file(opened).empty(); }, 30));
        EXPECT_EQ(rig::read_file(opened), page + "\n");
        EXPECT_NE(s.log().find("This installer is too old; a newer one is available for download from " + page + "."),
                  std::string::npos)
            << s.log();
        EXPECT_EQ(rig::list_tree(r.install), tree) << "the folder was changed";
    }
}

// The only mirror answers 404 once the install runs: the error question comes
// as a dialog; "Cancel" ends the update on the Finish page with the cause,
// and the folder keeps release 1 whole.
TEST(GuiUpdate, InstallErrorDialogCancelsTheUpdate)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    update_rig r(1);
    gui::session s(r.tmp.path());
    ASSERT_TRUE(installed_release_1(r, s));
    ASSERT_TRUE(start_update(r, s, false));
    r.mirrors.set_fault(0, rig::mirror_fault::not_found);
    ASSERT_TRUE(s.click("nav", "CONTINUE"));
    ASSERT_TRUE(s.wait_for([](const gui::trace& t) { return t.dialog == 997; }, 60)) << s.log();
    ASSERT_TRUE(s.click("button", "Cancel"));
    ASSERT_TRUE(s.wait_log("Finish: ", 30)) << s.log();
    EXPECT_NE(s.log().find("404"), std::string::npos) << s.log();
    EXPECT_EQ(s.log().find("Finish: I have finished"), std::string::npos) << s.log();
    // The engine's error lines end with the source file's name and line,
    // not with the path it was built from.
    const std::string log = s.log();
    const size_t error_at = log.find("Error processing ");
    ASSERT_NE(error_at, std::string::npos) << log;
    const std::string line = log.substr(error_at, log.find('\n', error_at) - error_at);
    const std::string origin = line.substr(line.rfind(" (") + 2);
    EXPECT_EQ(origin.find('/'), std::string::npos) << line;
    EXPECT_NE(origin.find(".cpp:"), std::string::npos) << line;
    ASSERT_TRUE(quits_from_finish(s));
    EXPECT_GT(expect_release_on_disk(r, "10.00r1"), 50);
}

// Updates that cannot start, one row each: the Finish page names the real
// cause, and no sentence in it ends with two full stops.
TEST(GuiUpdate, FinishNamesTheRealCause)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    enum class cause { busy, read_only, proxy };
    struct row {
        const char* name;
        cause what;
        std::vector<std::string> said, not_said;  // "@" is the install folder, "%" the proxy
    } rows[] = {
        {"AnotherInstallerHoldsTheFolder", cause::busy,
         {"(The technical problem was: Another installer is working on @; nothing was changed.)"}, {}},
        {"FolderOnAReadOnlyVolume", cause::read_only,
         {"You do not have permission to change the folder @, so Skyrelm cannot be updated there.  Nothing was "
          "changed."},
         {"try the updater again later"}},
        {"ProxyDoesNotAnswer", cause::proxy, {"Please check your internet connection", "the proxy % could not be reached"},
         {}},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        update_rig r(1);
        ASSERT_TRUE(r.mirrors.start()) << r.mirrors.last_error();
        ASSERT_TRUE(r.publish(1)) << r.mirrors.last_error();
        gui::session s(r.tmp.path());
        std::vector<std::string> env = r.env();
        std::unique_ptr<ins_folder_lock> held;
        bool mounted = false;
        // The temporary folder goes only once nothing is mounted in it.
        struct unmount_at_end {
            const bool& mounted;
            const std::string& folder;
            ~unmount_at_end()
            {
                if (mounted) rig::run({"/bin/umount", folder});
            }
        } unmount{mounted, r.install};
        const std::string proxy = "127.0.0.1:" + std::to_string(rig::free_port());
        switch (c.what) {
        case cause::busy:
            ASSERT_TRUE(make_bare_copy(r.install));
            held = std::make_unique<ins_folder_lock>();
            ASSERT_EQ(held->acquire(r.install, INS_LOCK_EXCLUSIVE), INS_LOCK_OK);
            break;
        case cause::read_only: {
            ASSERT_EQ(mkdir(r.install.c_str(), 0755), 0);
            if (rig::run({"/bin/mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", r.install}).code != 0)
                GTEST_SKIP() << "no tmpfs can be mounted here";
            mounted = true;
            for (const char* sub : {"Airfoils", "Instructions", "Output", "Resources"})
                ASSERT_EQ(mkdir((r.install + sub).c_str(), 0755), 0);
            ASSERT_EQ(rig::run({"/bin/mount", "-o", "remount,ro", r.install}).code, 0);
            break;
        }
        case cause::proxy:
            ASSERT_TRUE(make_bare_copy(r.install));
            ASSERT_TRUE(rig::write_file(s.folder() + "data/Skyrelm Installer.prf",
                                        "I\n10 version\n_proxy_host " + proxy + "\n"));
            break;
        }
        ASSERT_TRUE(s.start_display());
        ASSERT_TRUE(s.launch({r.install}, env));
        ASSERT_TRUE(s.click("nav", "CONTINUE"));
        const bool finished = s.wait_log("Finish: ", 60);
        const std::string text = finish_text(s);
        ASSERT_TRUE(finished) << s.log();
        auto filled = [&](std::string t) {
            for (size_t at; (at = t.find('@')) != std::string::npos;) t.replace(at, 1, r.install);
            for (size_t at; (at = t.find('%')) != std::string::npos;) t.replace(at, 1, proxy);
            return t;
        };
        for (const std::string& part : c.said) EXPECT_NE(text.find(filled(part)), std::string::npos) << text;
        for (const std::string& part : c.not_said) EXPECT_EQ(text.find(filled(part)), std::string::npos) << text;
        EXPECT_EQ(text.find(".."), std::string::npos) << text;
        ASSERT_TRUE(quits_from_finish(s));
    }
}

// The beta box ticked while no beta is published: the question says so and
// offers the release, which the update then installs. The disk-space panel
// names no download time: nothing has been timed that could foretell it.
TEST(GuiUpdate, NoBetaPublishedOffersTheRelease)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    update_rig r(1);
    gui::session s(r.tmp.path());
    ASSERT_TRUE(installed_release_1(r, s));
    ASSERT_TRUE(s.launch({"BTA" + r.install}, r.env()));
    ASSERT_TRUE(s.click("nav", "CONTINUE"));
    ASSERT_TRUE(s.wait_for([](const gui::trace& t) { return t.dialog == 997; }, 30)) << s.log();
    EXPECT_NE(s.log().find("Question: There is no beta version of Skyrelm 10 available right now.  You can update to "
                           "the latest release instead."),
              std::string::npos)
        << s.log();
    ASSERT_TRUE(s.click("button", "Update"));
    ASSERT_TRUE(s.wait_page("Check Disk Space", 60)) << s.log();
    ASSERT_TRUE(s.wait_log("Disk space: ", 10)) << s.log();
    const std::string log = s.log();
    const std::string panel = log.substr(log.find("Disk space: "), log.find('\n', log.find("Disk space: ")) -
                                                                         log.find("Disk space: "));
    EXPECT_NE(panel.find("Free disk space: "), std::string::npos) << panel;
    EXPECT_EQ(panel.find("second"), std::string::npos) << panel;
    ASSERT_TRUE(s.click("nav", "CONTINUE"));
    ASSERT_TRUE(s.wait_log("Finish: ", 90)) << s.log();
    EXPECT_NE(finish_text(s).find("I have finished updating " + r.install + "."), std::string::npos) << s.log();
    EXPECT_EQ(s.log().find("APP: Server check failed"), std::string::npos) << s.log();
    ASSERT_TRUE(quits_from_finish(s));
    EXPECT_GT(expect_release_on_disk(r, "10.00r2"), 50);
}

// CANCEL in the modified-file question: an alert says nothing was changed,
// the page is Check Disk Space again and the edited file is as the user
// left it.
TEST(GuiUpdate, CancelInTheModifiedFileQuestionSaysNothingChanged)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    update_rig r(1);
    gui::session s(r.tmp.path());
    ASSERT_TRUE(installed_release_1(r, s));
    std::string edited;
    for (const ins_file_group& g : r.release("10.00r2").groups) {
        const ins_file_entry& e = g.current();
        if (e.is_tile || e.signature == "GONE" || !rig::path_exists(r.install + e.path)) continue;
        edited = e.path;
        break;
    }
    ASSERT_FALSE(edited.empty());
    ASSERT_TRUE(rig::write_file(r.install + edited, "the user's own edit"));
    ASSERT_TRUE(start_update(r, s));
    ASSERT_TRUE(s.wait_for([](const gui::trace& t) { return t.dialog == 996; }, 60)) << s.log();
    ASSERT_TRUE(s.click("button", "CANCEL THE WHOLE INSTALLATION!"));
    ASSERT_TRUE(s.wait_for([](const gui::trace& t) { return t.dialog == 994; }, 30)) << s.log();
    ASSERT_TRUE(s.click("button", "Understood"));
    // The alert's record reaches the log once it is answered.
    ASSERT_TRUE(s.wait_log("You cancelled, so nothing was changed in " + r.install + ".", 10)) << s.log();
    ASSERT_TRUE(s.wait_for([](const gui::trace& t) { return t.page == "Check Disk Space" && t.dialog == 0; }, 30))
        << s.log();
    EXPECT_EQ(rig::read_file(r.install + edited), "the user's own edit");
    EXPECT_GT(expect_release_on_disk(r, "10.00r1", {edited}), 50);
    ASSERT_TRUE(s.click("nav", "QUIT"));
    EXPECT_EQ(s.wait_exit(20), 0) << s.log();
}

// A release that ships nothing in the folders that mark a copy, installed
// by the headless front end: the folder is still a copy, so the installer
// takes it as the folder to update without a word against it.
TEST(GuiUpdate, AFolderTheCliInstalledIsACopy)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    update_rig r(1);
    ASSERT_TRUE(r.mirrors.start()) << r.mirrors.last_error();
    const std::string product = r.tmp.path() + "small product/";
    ASSERT_TRUE(rig::write_product(product, {{"common/Resources/data.txt", std::string(5000, 'd')},
                                             {"common/Readme.txt", "readme\n"},
                                             {"Linux/Skyrelm", "#!/bin/sh\n"}}));
    ASSERT_TRUE(r.mirrors.publish(product, "10.00r1")) << r.mirrors.last_error();
    gui::session s(r.tmp.path());
    ASSERT_TRUE(r.install_with_cli(s));
    ASSERT_TRUE(s.start_display());
    ASSERT_TRUE(s.launch({r.install}, r.env()));
    ASSERT_TRUE(s.wait_for([](const gui::trace& t) { return t.page == "Welcome" && t.find("check", "Check for new betas"); },
                           30))
        << s.log();
    EXPECT_EQ(s.log().find("is not an installed copy"), std::string::npos) << s.log();
    EXPECT_EQ(s.current().dialog, 0);
    ASSERT_TRUE(s.click("nav", "CONTINUE"));
    ASSERT_TRUE(s.wait_log("Finish: ", 60)) << s.log();
    EXPECT_NE(finish_text(s).find("is already up to date"), std::string::npos) << s.log();
    ASSERT_TRUE(quits_from_finish(s));
}

// The disk fills up in the middle of an update (a real tmpfs, filled by
// another program's file): one question, however many files meet the full
// disk. Once the file is gone, Continue installs what was held, and the
// update ends complete with every file of release 2.
TEST(GuiUpdate, FullDiskAsksOnceAndContinueRetries)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    update_rig r(2, "32k");
    const std::string disk = r.tmp.path() + "disk/";
    ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=12m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    struct unmount {
        std::string dir;
        ~unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount_at_end{disk};
    r.install = disk + "Skyrelm 10/";
    gui::session s(r.tmp.path());
    ASSERT_TRUE(installed_release_1(r, s));
    for (int i = 0; i < 2; ++i) r.mirrors.set_fault(i, rig::mirror_fault::slow_body);
    ASSERT_TRUE(start_update(r, s));
    ASSERT_TRUE(s.wait_log("Page: Install")) << s.log();
    // Another program takes every free byte.
    const std::string filler = disk + "filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(1 << 16, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
    auto questions = [&] { return rig::count_of(s.log(), "Error question: "); };
    ASSERT_TRUE(s.wait_for([&](const gui::trace& t) { return t.dialog == 997 && questions() > 0; }, 60)) << s.log();
    EXPECT_NE(s.log().find("is full"), std::string::npos) << s.log();
    // What was in flight meets the full disk too while the question waits.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_EQ(unlink(filler.c_str()), 0);
    ASSERT_TRUE(s.tab_to("Continue")) << "focus: " << s.focus_label();
    ASSERT_TRUE(s.key("Return"));
    ASSERT_TRUE(s.wait_for([&](const gui::trace& t) { return t.page == "Finish" || questions() > 1; }, 120)) << s.log();
    EXPECT_EQ(questions(), 1) << s.log();
    ASSERT_TRUE(s.wait_log("Finish: ", 60)) << s.log();
    EXPECT_NE(s.log().find("Finish: I have finished updating " + r.install + "."), std::string::npos) << s.log();
    ASSERT_TRUE(quits_from_finish(s));
    EXPECT_GT(expect_release_on_disk(r, "10.00r2"), 50);
}
