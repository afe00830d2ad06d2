// The installer's start in a real X server: what the launch argument
// selects, the run-simulator wizard with several copies, leaving the disc,
// and damaged preference files. Each run ends with the files on disk checked.
#include <gtest/gtest.h>

#include <algorithm>

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <ostream>
#include <thread>

#include "gui_driver.h"
#include "rig/nginx_rig.h"
#include "rig/toolkit.h"

namespace {

bool skip_without_tools() { return !gui::tools_present(); }

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The new-install wizard's Welcome with no copy registered: CONTINUE on,
// no choices, no beta check box.
bool is_install_welcome(const gui::trace& t)
{
    const gui::widget* next = t.find("nav", "CONTINUE");
    return t.page == "Welcome" && t.dialog == 0 && next && next->enabled && !t.find("button", "Run Skyrelm Now") &&
           !t.find("check", "Check for new betas");
}

// The scenery wizard's Welcome: like the one above (the log tells them apart).
bool is_scenery_welcome(const gui::trace& t) { return is_install_welcome(t); }

// The update wizard's Welcome: the beta check box, no start-page choices.
bool is_update_welcome(const gui::trace& t)
{
    return t.page == "Welcome" && t.dialog == 0 && t.find("check", "Check for new betas") &&
           !t.find("button", "Run Skyrelm Now");
}

std::string prefs_path(const gui::session& s) { return s.folder() + "data/Skyrelm Installer.prf"; }

// A copy of Skyrelm 10 on disk: the folders that mark one, and a simulator
// that writes where it was started from, where it ran and its arguments.
void make_copy(const std::string& copy, const std::string& record)
{
    for (const char* sub : {"", "Airfoils", "Instructions", "Output", "Resources"})
        ASSERT_EQ(mkdir((copy + sub).c_str(), 0755), 0) << copy << sub;
    ASSERT_TRUE(rig::write_file(copy + "Skyrelm", "#!/bin/sh\n{ echo \"program $0\"; echo \"folder $(pwd)\"; "
                                                  "echo \"arguments $#\"; for a; do echo \"argument $a\"; done; } > '" +
                                                      record + ".part' && mv '" + record + ".part' '" + record +
                                                      "'\n"));
    ASSERT_EQ(chmod((copy + "Skyrelm").c_str(), 0755), 0);
}

// The file once it is there (an empty text after 30 s without it).
std::string wait_for_file(const std::string& path)
{
    rig::poll_until([&] { return rig::path_exists(path); }, 30, 50);
    return rig::read_file(path);
}

}  // namespace

// ===========================================================================
// The launch argument
// ===========================================================================

namespace {

// refused: the update wizard, after the alert that the folder is no copy.
enum class wizard_kind { install, update, scenery, refused };

struct launch_case {
    const char* name;
    std::vector<std::string> args;  // "@" is the update folder (ends in '/')
    int beta_in_prefs;              // "_get_beta" of the preference file before the run
    const char* folder;             // expected launch folder ("@" as above)
    const char* simulator;
    int beta;
    wizard_kind wizard;        // the wizard the argument selects
    const char* also_logged;   // a further line the run must log, or ""
};

using W = wizard_kind;
const launch_case launch_cases[] = {
    {"NoArgument", {}, 0, "", "Skyrelm", 0, W::install, "Wizard: new install"},
    {"NoArgumentKeepsBetaOfPrefs", {}, 1, "", "Skyrelm", 1, W::install, ""},
    {"FolderTurnsBetaOff", {"@"}, 1, "@", "Skyrelm", 0, W::update, "Wizard: update of @"},
    {"FolderInTwoWords", {"@My", "Copy/"}, 0, "@My Copy/", "Skyrelm", 0, W::update, ""},
    {"BetaFolder", {"BTA@"}, 0, "@", "Skyrelm", 1, W::update, ""},
    {"SceneryFolder", {"SCN@"}, 0, "@", "Skyrelm", 0, W::scenery, "Wizard: scenery of @"},
    {"SceneryBetaFolder", {"SCNBTA@"}, 0, "@", "Skyrelm", 1, W::scenery, "Wizard: scenery of @"},
    {"SceneryAloneIsAFolder", {"SCN"}, 1, "SCN", "SCN", 0, W::refused, "Wizard: update of SCN"},
    // What is neither a copy nor an interrupted install is not updated.
    {"MistypedFolder", {"@typo/"}, 0, "@typo/", "Skyrelm", 0, W::refused, "@typo/ is not an installed copy"},
    {"EmptyFolder", {"@Empty/"}, 0, "@Empty/", "Skyrelm", 0, W::refused, "@Empty/ is not an installed copy"},
    {"InterruptedInstall", {"@Resumed/"}, 0, "@Resumed/", "Skyrelm", 0, W::update, "Wizard: update of @Resumed/"},
    {"ExecutableInFolder", {"@Skyrelm-beta"}, 0, "@", "Skyrelm-beta", 0, W::update, ""},
    {"ExecutableWithoutFolder", {"Skyrelm.exe"}, 1, "", "Skyrelm.exe", 0, W::install, "Wizard: new install"},
};

// gtest names a failing row by this.
void PrintTo(const launch_case& c, std::ostream* out) { *out << c.name; }

class GuiLaunchArgument : public ::testing::TestWithParam<launch_case> {};

}  // namespace

// One run per row: the log names the folder, simulator and beta choice the
// argument gave, the window shows the page they select, QUIT ends with 0,
// and the preference file written at exit holds that beta choice.
TEST_P(GuiLaunchArgument, SelectsTheWizardAndSaysWhy)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    const launch_case& c = GetParam();
    rig::temp_dir tmp("skyrelm-gui-start");
    const std::string folder = tmp.path() + "Sky/";
    // Sky/ and Sky/My Copy/ are copies; Empty/ is a bare folder and
    // Resumed/ holds only the record of an interrupted install.
    for (const char* sub : {"", "My Copy/", "Empty/", "Resumed/"})
        ASSERT_EQ(mkdir((folder + sub).c_str(), 0755), 0) << sub;
    for (const char* copy : {"", "My Copy/"})
        for (const char* mark : {"Airfoils", "Instructions", "Output", "Resources"})
            ASSERT_EQ(mkdir((folder + copy + mark).c_str(), 0755), 0) << copy << mark;
    ASSERT_TRUE(rig::write_file(folder + "Resumed/.skyrelm-resume.txt", "interrupted\n"));
    const std::vector<std::string> tree_before = rig::list_tree(folder);
    gui::session s(tmp.path());
    ASSERT_TRUE(rig::write_file(prefs_path(s), "I\n10 version\n_get_beta " + std::to_string(c.beta_in_prefs) + "\n"));
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(replace_all(a, "@", folder));

    ASSERT_TRUE(s.start_display());
    ASSERT_TRUE(s.launch(args));
    const std::string launch_line = "Launch folder \"" + replace_all(c.folder, "@", folder) + "\", simulator \"" +
                                    c.simulator + "\", beta " + std::to_string(c.beta);
    ASSERT_TRUE(s.wait_log(launch_line)) << s.log();
    if (c.wizard == W::refused) {
        ASSERT_TRUE(s.wait_for([](const gui::trace& t) { return t.dialog == 994; }, 20)) << s.log();
        ASSERT_TRUE(s.click("button", "Understood"));
        EXPECT_TRUE(s.wait_log("But it does not appear to be an installed copy of Skyrelm 10.", 5)) << s.log();
    }
    ASSERT_TRUE(s.wait_for(c.wizard == W::update || c.wizard == W::refused ? is_update_welcome
                           : c.wizard == W::scenery ? is_scenery_welcome
                                                    : is_install_welcome,
                           20))
        << s.log();
    ASSERT_TRUE(s.wait_log("Page: Welcome")) << s.log();
    if (*c.also_logged) {
        EXPECT_TRUE(s.wait_log(replace_all(c.also_logged, "@", folder), 5)) << s.log();
    }
    // Start-up names the folders it works with.
    EXPECT_NE(s.log().find("os_dir_temp\t\t\t=" + tmp.path() + "\nos_dir_prefs\t\t\t=" + tmp.path() + "data/\n\n"),
              std::string::npos)
        << s.log();
    if (c.wizard == W::update || c.wizard == W::refused) {
        const gui::trace shown = s.current();
        const gui::widget* beta = shown.find("check", "Check for new betas");
        ASSERT_NE(beta, nullptr);
        EXPECT_EQ(beta->state, std::to_string(c.beta));
    }
    ASSERT_TRUE(s.click("nav", "QUIT"));
    EXPECT_EQ(s.wait_exit(20), 0) << s.log();

    EXPECT_EQ(rig::read_file(prefs_path(s)), "I\n10 version\n_get_beta " + std::to_string(c.beta) + "\n");
    // Nothing was installed or registered, and the folders are as they were.
    EXPECT_FALSE(rig::path_exists(s.folder() + "data/skyrelm_install_10.txt"));
    EXPECT_EQ(rig::list_tree(folder), tree_before);
}

INSTANTIATE_TEST_SUITE_P(Rows, GuiLaunchArgument, ::testing::ValuesIn(launch_cases),
                         [](const ::testing::TestParamInfo<launch_case>& row) { return row.param.name; });

// ===========================================================================
// The run-simulator wizard with several copies
// ===========================================================================

// Two registered copies: "Run Skyrelm Now" shows both as check boxes, none
// ticked and CONTINUE off until one is picked; the second one picked,
// CONTINUE starts its simulator, with no arguments, and the installer ends
// with 0.
TEST(GuiRunSimulator, PicksTheSecondOfTwoCopiesAndRunsIt)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    rig::temp_dir tmp("skyrelm-gui-start");
    const std::string first = tmp.path() + "First Copy/", second = tmp.path() + "Second Copy/";
    const std::string record = tmp.path() + "launched.txt";
    make_copy(first, record);
    make_copy(second, record);
    gui::session s(tmp.path());
    const std::string registry = s.folder() + "data/skyrelm_install_10.txt";
    ASSERT_TRUE(rig::write_file(registry, first + "\n" + second + "\n"));

    ASSERT_TRUE(s.start_display());
    ASSERT_TRUE(s.launch({}));
    ASSERT_TRUE(s.click("button", "Run Skyrelm Now"));
    ASSERT_TRUE(s.wait_page("Run Skyrelm")) << s.log();
    ASSERT_TRUE(s.wait_for([&](const gui::trace& t) { return t.find("check", second) != nullptr; }, 30));
    const gui::trace picker = s.current();
    const gui::widget* box1 = picker.find("check", first);
    const gui::widget* box2 = picker.find("check", second);
    ASSERT_TRUE(box1 && box2);
    EXPECT_EQ(box1->state, "0");
    EXPECT_EQ(box2->state, "0");
    EXPECT_LT(box1->top, box2->top) << "the registry's order, top down";
    const gui::widget* next = picker.find("nav", "CONTINUE");
    ASSERT_NE(next, nullptr);
    EXPECT_FALSE(next->enabled) << "no copy is picked yet";
    EXPECT_NE(picker.find("button", "Find It"), nullptr);

    ASSERT_TRUE(s.click("check", second));
    ASSERT_TRUE(s.wait_for([&](const gui::trace& t) {
        const gui::widget* b = t.find("check", second);
        return b && b->state == "1";
    }, 30));
    const gui::trace picked = s.current();
    ASSERT_NE(picked.find("check", first), nullptr);
    EXPECT_EQ(picked.find("check", first)->state, "0");
    ASSERT_TRUE(s.click("nav", "CONTINUE"));
    EXPECT_EQ(s.wait_exit(20), 0) << s.log();

    const std::string ran = wait_for_file(record);
    EXPECT_NE(ran.find("program " + second + "Skyrelm\n"), std::string::npos) << ran;
    EXPECT_NE(ran.find("arguments 0\n"), std::string::npos) << ran;
    EXPECT_NE(s.log().find("Launching: " + second + "Skyrelm with \n"), std::string::npos) << s.log();
    EXPECT_EQ(rig::read_file(registry), first + "\n" + second + "\n");
    EXPECT_NE(rig::read_file(prefs_path(s)).find("_get_beta 0\n"), std::string::npos);
}

// "Find It" with two copies registered: the folder picker's answer, a folder
// inside a third copy, registers that copy's root after the other two; it is
// ticked, and CONTINUE runs it.
TEST(GuiRunSimulator, FindItAddsAThirdCopy)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    rig::temp_dir tmp("skyrelm-gui-start");
    const std::string first = tmp.path() + "First/", second = tmp.path() + "Second/", third = tmp.path() + "Third/";
    const std::string record = tmp.path() + "launched.txt";
    make_copy(first, record);
    make_copy(second, record);
    make_copy(third, record);
    gui::session s(tmp.path());
    const std::string registry = s.folder() + "data/skyrelm_install_10.txt";
    ASSERT_TRUE(rig::write_file(registry, first + "\n" + second + "\n"));

    ASSERT_TRUE(s.start_display());
    ASSERT_TRUE(s.launch({}, {"SKYRELM_FOLDER_PICKER=echo " + third + "Output/"}));
    ASSERT_TRUE(s.click("button", "Run Skyrelm Now"));
    ASSERT_TRUE(s.wait_page("Run Skyrelm")) << s.log();
    ASSERT_TRUE(s.click("button", "Find It"));
    ASSERT_TRUE(s.wait_for([&](const gui::trace& t) {
        const gui::widget* b = t.find("check", third);
        return b && b->state == "1";
    }, 30)) << s.log();
    EXPECT_EQ(rig::read_file(registry), first + "\n" + second + "\n" + third + "\n");
    const gui::trace picker = s.current();
    EXPECT_EQ(picker.find("check", first)->state, "0");
    EXPECT_EQ(picker.find("check", second)->state, "0");
    ASSERT_TRUE(s.click("nav", "CONTINUE"));
    EXPECT_EQ(s.wait_exit(20), 0) << s.log();
    const std::string ran = wait_for_file(record);
    EXPECT_NE(ran.find("program " + third + "Skyrelm\n"), std::string::npos) << ran;
}

// ===========================================================================
// Leaving the disc
// ===========================================================================

namespace {

// While alive, orphans of this process's children become its children, so a
// test can wait for a process its child started and get its exit code.
class subreaper {
public:
    subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Running processes whose executable lies under the folder, but not under
// except (both end in '/').
std::vector<std::pair<pid_t, std::string>> programs_under(const std::string& folder, const std::string& except)
{
    std::vector<std::pair<pid_t, std::string>> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (const dirent* e = readdir(proc)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        char exe[PATH_MAX];
        const ssize_t n = readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), exe, sizeof exe - 1);
        if (n <= 0) continue;
        const std::string path(exe, static_cast<size_t>(n));
        if (path.compare(0, folder.size(), folder) == 0 && path.compare(0, except.size(), except) != 0)
            found.emplace_back(pid, path);
    }
    closedir(proc);
    // A child the program forked and has not yet replaced by exec (the
    // desktop bus start-up of the video system does that) shows the same
    // file: only the program itself counts.
    auto parent_of = [](pid_t pid) {
        const std::string status = rig::read_file("/proc/" + std::to_string(pid) + "/status");
        const size_t at = status.find("\nPPid:");
        return at == std::string::npos ? pid_t(0) : pid_t(std::atoi(status.c_str() + at + 7));
    };
    std::vector<std::pair<pid_t, std::string>> programs;
    for (const auto& f : found) {
        const pid_t parent = parent_of(f.first);
        const bool forked = std::any_of(found.begin(), found.end(), [parent](const auto& o) { return o.first == parent; });
        if (!forked) programs.push_back(f);
    }
    return programs;
}

}  // namespace

// The program started from a folder that is an optical drive (it holds
// dvd_version.txt): it copies itself out of the drive into the temporary
// folder, starts the copy without arguments and ends with 0 before opening a
// window. The copy shows the new-install Welcome; QUIT ends it with 0. The disc is
// left as it was.
TEST(GuiStart, LeavesTheDiscAndRunsItsCopy)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    rig::temp_dir tmp("skyrelm-gui-start");
    const std::string disc = tmp.path() + "disc/";
    ASSERT_TRUE(rig::write_file(disc + "dvd_version.txt", "10.00r1\n"));
    ASSERT_EQ(rig::run({"/bin/cp", rig::program_path("skyrelm-installer"), disc + "skyrelm-installer"}).code, 0);
    // Files on a disc are read-only.
    ASSERT_EQ(chmod((disc + "skyrelm-installer").c_str(), 0555), 0);
    ASSERT_EQ(chmod((disc + "dvd_version.txt").c_str(), 0444), 0);
    const std::vector<std::string> disc_before = rig::list_tree(disc);
    gui::session s(tmp.path());
    subreaper adopt_orphans;

    ASSERT_TRUE(s.start_display());
    s.set_program(disc + "skyrelm-installer");
    ASSERT_TRUE(s.launch({}, {"SKYRELM_OPTICAL_ROOTS=" + disc}));
    EXPECT_EQ(s.wait_exit(20), 0);
    EXPECT_FALSE(rig::path_exists(s.folder() + "trace.txt")) << "the program on the disc opened a window";
    std::vector<std::pair<pid_t, std::string>> copies;
    rig::poll_until([&] { return !(copies = programs_under(tmp.path(), disc)).empty(); }, 30, 50);
    ASSERT_EQ(copies.size(), 1u) << "no copy of the installer runs from the temporary folder";
    const auto [copy_pid, copy_path] = copies.front();
    s.adopt(copy_pid);
    EXPECT_EQ(copy_path.compare(0, s.folder().size(), s.folder()), 0) << copy_path << " is not in TMPDIR";
    // The copy may already have removed its folder: its file is read through
    // the running process.
    const std::string running = "/proc/" + std::to_string(copy_pid) + "/exe";
    EXPECT_TRUE(rig::read_file(running) == rig::read_file(rig::program_path("skyrelm-installer")))
        << "the copy differs from the program on the disc";
    struct stat st {};
    ASSERT_EQ(stat(running.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IWUSR) << "the copy is still read-only";

    ASSERT_TRUE(s.wait_for(is_install_welcome, 30)) << "the copy's window did not come";
    // The copy was started without arguments, so its log is in the usual place.
    const std::string copy_log = s.folder() + "home/Skyrelm Installer Log.txt";
    ASSERT_TRUE(s.click("nav", "QUIT"));
    EXPECT_EQ(s.wait_exit(20), 0);
    EXPECT_NE(rig::read_file(copy_log).find("Launch folder \"\", simulator \"Skyrelm\", beta 0"), std::string::npos)
        << rig::read_file(copy_log);
    EXPECT_EQ(rig::list_tree(disc), disc_before);
    EXPECT_TRUE(programs_under(tmp.path(), disc).empty());
    // Nothing of either run is left in the temporary folder.
    for (const std::string& entry : rig::list_tree(s.folder()))
        if (entry.compare(0, 5, "disc/") != 0) {
            EXPECT_EQ(entry.find("skyrelm-installer"), std::string::npos) << entry;
        }
}

// ===========================================================================
// Damaged preference files
// ===========================================================================

namespace {

struct prefs_case {
    const char* name;
    std::string before;        // the file as the program finds it
    const char* logged;        // what the log says about it ("" when the file is usable as it is)
    bool alert;                // an alert comes before the start page
    std::string after;         // the file the program writes at exit
};

const std::string header = "I\n10 version\n";

const prefs_case prefs_cases[] = {
    // Not a preference file at all: nothing is kept.
    {"RandomBytes", "\x9c" + rig::incompressible_bytes(4095, 7), "has no preference header of version 10", false,
     header + "_get_beta 0\n"},
    {"Empty", "", "is empty or cannot be read", false, header + "_get_beta 0\n"},
    {"WrongVersion", "I\n11 version\n_message_1 old\n_get_beta 1\n", "has no preference header of version 10", false,
     header + "_get_beta 0\n"},
    {"WrongFirstLetter", "X\n10 version\n_message_1 old\n_get_beta 1\n", "has no preference header of version 10",
     false, header + "_get_beta 0\n"},
    {"CutInTheHeader", "I\n1", "has no preference header of version 10", false, header + "_get_beta 0\n"},
    // Damage after good lines: the good lines are kept, unknown keys are not.
    {"CutInAKey", header + "_message_1 kept text\n_get_beta 1\n_proxy_ho", "", false,
     header + "_message_1 kept text\n_get_beta 1\n"},
    {"CutInAValue", header + "_get_beta 1\n_message_2 half a mess", "", false,
     header + "_message_2 half a mess\n_get_beta 1\n"},
    {"RandomAfterGoodLines", header + "_message_4 kept\n_get_beta 1\n" + rig::incompressible_bytes(4096, 11), "", false,
     header + "_message_4 kept\n_get_beta 1\n"},
    {"CarriageReturns", "I\r\n10 version\r\n_message_3 windows\r\n_get_beta 1\r\n", "", false,
     header + "_message_3 windows\n_get_beta 1\n"},
    // A key twice: the alert, and the later value.
    {"KeyTwice", header + "_message_1 first\n_get_beta 1\n_message_1 second\n", "A prefs tag is being read twice",
     true, header + "_message_1 second\n_get_beta 1\n"},
    {"VeryLongLines", header + "_message_1 " + std::string(300000, 'x') + "\n" + std::string(300000, 'y') + "\n" +
                          "_get_beta 1\n",
     "", false, header + "_message_1 " + std::string(300000, 'x') + "\n_get_beta 1\n"},
};

void PrintTo(const prefs_case& c, std::ostream* out) { *out << c.name; }

class GuiDamagedPrefs : public ::testing::TestWithParam<prefs_case> {};

}  // namespace

// The program starts on the damaged file, shows the new-install Welcome, says what
// was wrong, quits with 0 and leaves a well-formed file with the values
// that were readable.
TEST_P(GuiDamagedPrefs, StartsAndRewritesTheFile)
{
    if (skip_without_tools()) GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    const prefs_case& c = GetParam();
    rig::temp_dir tmp("skyrelm-gui-start");
    gui::session s(tmp.path());
    ASSERT_TRUE(rig::write_file(prefs_path(s), c.before));

    ASSERT_TRUE(s.start_display());
    ASSERT_TRUE(s.launch({}));
    if (c.alert) {
        ASSERT_TRUE(s.wait_for([](const gui::trace& t) { return t.dialog == 994; }, 20)) << s.log();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        s.screenshot("00-alert");
        ASSERT_TRUE(s.click("button", ""));
    }
    ASSERT_TRUE(s.wait_for(is_install_welcome, 20)) << s.log();
    if (*c.logged) {
        EXPECT_TRUE(s.wait_log(c.logged, 30)) << s.log();
    }
    ASSERT_TRUE(s.click("nav", "QUIT"));
    EXPECT_EQ(s.wait_exit(20), 0) << s.log();
    if (!*c.logged) {
        EXPECT_EQ(s.log().find("preference"), std::string::npos) << s.log();
    }
    EXPECT_EQ(rig::read_file(prefs_path(s)), c.after);
}

INSTANTIATE_TEST_SUITE_P(Rows, GuiDamagedPrefs, ::testing::ValuesIn(prefs_cases),
                         [](const ::testing::TestParamInfo<prefs_case>& row) { return row.param.name; });

// A shared temporary folder (sticky, world-writable) where another account
// left a program under the name the installer's copy would take: run from
// the disc by an ordinary user, the installer must not start that program;
// its own copy starts instead, from a folder of its own.
TEST(GuiStart, LeavingTheDiscNeverStartsAnotherUsersFile)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    rig::temp_dir tmp("skyrelm-gui-start");
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    const std::string disc = tmp.path() + "disc/", shared = tmp.path() + "shared/";
    ASSERT_TRUE(rig::write_file(disc + "dvd_version.txt", "10.00r1\n"));
    ASSERT_EQ(rig::run({"/bin/cp", rig::program_path("skyrelm-installer"), disc + "skyrelm-installer"}).code, 0);
    ASSERT_EQ(chmod((disc + "skyrelm-installer").c_str(), 0555), 0);
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string planted_ran = shared + "planted-ran";
    ASSERT_TRUE(rig::write_file(shared + "skyrelm-installer", "#!/bin/sh\ntouch '" + planted_ran + "'\n"));
    ASSERT_EQ(chmod((shared + "skyrelm-installer").c_str(), 0755), 0);
    subreaper adopt_orphans;

    const pid_t original = rig::spawn(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env", "-u", "DISPLAY",
         "SDL_VIDEODRIVER=offscreen", "ASAN_OPTIONS=detect_leaks=0", "HOME=" + shared, "XDG_DATA_HOME=" + shared,
         "XDG_CONFIG_HOME=" + shared, "XDG_STATE_HOME=" + shared, "TMPDIR=" + shared,
         "SKYRELM_OPTICAL_ROOTS=" + disc, disc + "skyrelm-installer"},
        tmp.path() + "output.txt");
    ASSERT_GT(original, 0);
    EXPECT_EQ(rig::wait_child(original), 0) << rig::read_file(tmp.path() + "output.txt");
    std::vector<std::pair<pid_t, std::string>> copies;
    rig::poll_until(
        [&] { return !(copies = programs_under(shared, disc)).empty() || rig::path_exists(planted_ran); }, 30, 50);
    for (const auto& [pid, path] : copies) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_FALSE(rig::path_exists(planted_ran)) << "the installer started the other account's program";
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_NE(copies.front().second, shared + "skyrelm-installer");
    EXPECT_EQ(rig::read_file(shared + "skyrelm-installer"), "#!/bin/sh\ntouch '" + planted_ran + "'\n");
}

// ===========================================================================
// No window
// ===========================================================================

// A display that does not answer: the graphics alert reaches the user
// without a window (standard error here, where no message box can show),
// the log holds it, and the run ends with a failure code.
TEST(GuiStart, NoWindowSaysWhyAndFails)
{
    rig::temp_dir tmp("skyrelm-gui-start");
    rig::run_options o;
    o.env = {"DISPLAY=:97531", "SDL_VIDEODRIVER=x11", "HOME=" + tmp.path(), "XDG_DATA_HOME=" + tmp.path() + "data",
             "XDG_CONFIG_HOME=" + tmp.path() + "config", "XDG_STATE_HOME=" + tmp.path() + "state",
             "XDG_CACHE_HOME=" + tmp.path() + "cache", "TMPDIR=" + tmp.path()};
    o.split_stderr = true;
    o.bound_seconds = 60;
    const rig::run_result r =
        rig::run({rig::program_path("skyrelm-installer"), "--log_path=" + tmp.path() + "log.txt"}, o);
    ASSERT_TRUE(r.ended) << r.err;
    EXPECT_NE(r.code, 0) << r.err;
    const std::string said = "I could not set up the graphics for Skyrelm! I hope your monitor is at 1024x768 or "
                             "higher! It must be!";
    EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
    EXPECT_NE(rig::read_file(tmp.path() + "log.txt").find(said), std::string::npos);
}
