// Optical drive roots, ejecting a folder root, and launching a program.
#include <chrono>
#include <cstdio>
#include <functional>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

#include <gtest/gtest.h>

#include "files/FILE_ops.h"
#include "rig/nginx_rig.h"
#include "rig/toolkit.h"

// The entries kept are the iso9660, udf and auto mounts in table order, while the ext4 root, the
// tmpfs line and the one-field broken line are left out. The octal escapes \040, \011 and \134
// come back as a space, a tab and a backslash. Each root ends with exactly one '/', so the sr1
// path that already ends in '/' is not doubled.
TEST(Drives, OpticalMountPointsFromTheMountTable)
{
    const std::string table =
        "/dev/sda1 / ext4 rw,relatime 0 0\n"
        "/dev/sr0 /media/cdrom0 iso9660 ro,nosuid 0 0\n"
        "tmpfs /tmp tmpfs rw 0 0\n"
        "/dev/loop3 /mnt/dvd\\040one udf ro 0 0\n"
        "/dev/cdrom1 /media/cd auto ro 0 0\n"
        "/dev/sr1 /media/tab\\011and\\134slash/ iso9660 ro 0 0\n"
        "broken-line\n";
    EXPECT_EQ(FILE_optical_mount_roots(table),
              (std::vector<std::string>{"/media/cdrom0/", "/mnt/dvd one/", "/media/cd/",
                                        "/media/tab\tand\\slash/"}));
}

TEST(Drives, ListedRootsComeFirstAndTheTestPicks)
{
    // The first folder is listed without a closing slash and the second with one, so the check
    // below also shows that each listed root gets exactly one '/'.
    rig::temp_dir tmp("skyrelm_files");
    for (const char* d : {"disc1", "disc2"}) mkdir((tmp.path() + d).c_str(), 0777);
    rig::write_file(tmp / "disc2/dvd_version.txt", "I\n10 version\n");
    // The listed roots lead the result, and the drive's own roots may follow, which is why only
    // the first two are checked.
    const rig::scoped_env roots_env("SKYRELM_OPTICAL_ROOTS", tmp.path() + "disc1:" + tmp.path() + "disc2/");

    std::vector<std::string> roots = FILE_optical_roots();
    ASSERT_GE(roots.size(), 2u);
    EXPECT_EQ(roots[0], tmp.path() + "disc1/");
    EXPECT_EQ(roots[1], tmp.path() + "disc2/");
    std::vector<std::string> asked;
    // The picker is asked root by root in list order until it answers true, so disc1 is refused,
    // disc2 is taken and there are exactly two calls.
    std::string found = FILE_find_optical_drive([&](const std::string& root) {
        asked.push_back(root);
        return FILE_exists(root + "dvd_version.txt") == 1;
    });
    EXPECT_EQ(found, tmp.path() + "disc2/");
    EXPECT_EQ(asked.size(), 2u);
    // A picker that accepts no root yields an empty string.
    EXPECT_EQ(FILE_find_optical_drive([](const std::string& root) { return root.empty(); }), "");

    // A folder root has nothing to eject.
    EXPECT_EQ(FILE_eject_media(tmp.path() + "disc2/"), 0);
}

// Polling for discs: each step changes the roots or their version file (or
// nothing) and the watch reports exactly the steps that changed something.
TEST(Drives, MediaWatchSeesDiscsComeAndGo)
{
    rig::temp_dir tmp("skyrelm_files");
    const std::string disc = tmp.path() + "disc/", version = disc + "dvd_version.txt";
    ASSERT_EQ(mkdir(disc.c_str(), 0755), 0);
    rig::scoped_env roots_env("SKYRELM_OPTICAL_ROOTS", disc);
    // The watch is built before any step, so the first changed() call only records what is there
    // and reports no change.
    FILE_media_watch watch;
    struct Step {
        const char* what;
        std::function<void()> act;
        bool changed;
    } steps[] = {
        {"first look", [] {}, false},
        {"nothing happened", [] {}, false},
        {"disc 1 inserted", [&] { rig::write_file(version, "I\n10 disc 1\n"); }, true},
        {"still disc 1", [] {}, false},
        {"disc 2 in its place", [&] {
             // Writing disc 2 beside the file and renaming it over the old one keeps the name the
             // same, so the watch must notice the new contents, not just a file coming or going.
             rig::write_file(version + ".new", "I\n10 disc 2\n");
             std::rename((version + ".new").c_str(), version.c_str());
         }, true},
        {"disc taken out", [&] { unlink(version.c_str()); }, true},
        {"another drive listed", [&] { roots_env.set((disc + ":" + tmp.path()).c_str()); }, true},
    };
    for (const Step& step : steps) {
        step.act();
        // Each call compares the roots and version file with what the previous call saw.
        EXPECT_EQ(watch.changed(), step.changed) << step.what;
    }
}

// A missing file, a file without execute permission and a folder all make launch_and_quit return
// -1 instead of exiting.
TEST(Launch, FailureReturnsAndKeepsRunning)
{
    rig::temp_dir tmp("skyrelm_files");
    rig::write_file(tmp / "not_executable", "#!/bin/sh\n");
    EXPECT_EQ(launch_and_quit(tmp.path() + "missing_program", "", 1), -1);
    EXPECT_EQ(launch_and_quit(tmp.path() + "not_executable", "", 1), -1);
    EXPECT_EQ(launch_and_quit(tmp.path(), "", 1), -1);
}

namespace {
int g_saved_flag = -1;
// The line is flushed at once so it reaches stdout before the launching process exits.
void record_shutdown(int save) { g_saved_flag = save; std::printf("shutdown save=%d\n", save); std::fflush(stdout); }
}  // namespace

TEST(LaunchDeathTest, SuccessStartsTheProgramAndExits)
{
    // Forked without re-running the test, so the child sees this temp folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The fast style forks the current process, so the temp folder made here is the same one the
    // child and the launched program see.
    rig::temp_dir tmp("skyrelm_files");
    // The program writes its arguments, one per line, so the split is visible.
    // It also records whether SIGPIPE reaches it with its default action.
    rig::write_file(tmp / "sim", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$(dirname \"$0\")/args.tmp\"\n"
                   "grep SigIgn /proc/$$/status >> \"$(dirname \"$0\")/args.tmp\"\n"
                   "mv \"$(dirname \"$0\")/args.tmp\" \"$(dirname \"$0\")/args.txt\"\n");
    chmod((tmp.path() + "sim").c_str(), 0755);
    // Both the shutdown handler and the ignored SIGPIPE are set before the fork, so the child
    // inherits them; the script then shows whether SIGPIPE is ignored in the program that gets
    // launched.
    FILE_set_shutdown_handler(record_shutdown);
    signal(SIGPIPE, SIG_IGN);
    // The program path has a trailing '/', and the argument string uses quotes around "two words"
    // and a double blank before three, which the expected lines show split into three arguments.
    EXPECT_EXIT(launch_and_quit(tmp.path() + "sim/", "one \"two words\"  three", 1), testing::ExitedWithCode(0),
                "");
    FILE_set_shutdown_handler(nullptr);
    signal(SIGPIPE, SIG_DFL);
    std::string args;
    // The launched program runs on after the child exits, so args.txt is polled up to 200 times 25
    // ms, about five seconds; the script's move from args.tmp means a file seen here is complete.
    for (int i = 0; i < 200 && args.empty(); ++i) {
        args = rig::read_file(tmp / "args.txt");
        if (args.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    const std::string expected = "one\ntwo words\nthree\nSigIgn:\t";
    ASSERT_EQ(args.compare(0, expected.size(), expected), 0) << args;
    // SigIgn is a hexadecimal mask where signal N is bit N-1, so SIGPIPE must be clear there.
    unsigned long long ignored = std::strtoull(args.c_str() + expected.size(), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << args;
}
