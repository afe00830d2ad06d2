// skyrelm-cli against itself and against the places it writes: two real runs
// on one install folder (a slow mirror keeps the first one working), a run
// killed with SIGKILL, folders that cannot be made, a disk too small, and
// where the log goes.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rig/mirror_rig.h"
#include "rig/nginx_rig.h"
#include "rig/publish.h"
#include "rig/toolkit.h"

namespace {

using rig::run_result;

// Runs skyrelm-cli (see rig::cli_command).
run_result run_cli(const std::vector<std::string>& env, const std::vector<std::string>& args)
{
    // Passes straight through to the rig's runner; the fixture's start method is the background
    // counterpart.
    return rig::run_cli(env, args);
}

// Rereads the whole file on each poll until text shows up; poll_until is given seconds, so 60000
// ms becomes 60.0.
bool wait_for_text(const std::string& file, const std::string& text, int timeout_ms)
{
    return rig::poll_until([&] { return rig::read_file(file).find(text) != std::string::npos; }, timeout_ms / 1000.0);
}

using rig::incompressible_bytes;

// Only big.bin changes with big_bytes and seed, so two releases built with different seeds differ
// in that file alone, which is the one the tests compare after an update.
std::vector<rig::product_file> release(size_t big_bytes, unsigned seed)
{
    return {
        {"common/Readme.txt", "readme\n"},
        {"common/Resources/a.txt", "a\n"},
        {"common/Resources/slow/big.bin", incompressible_bytes(big_bytes, seed)},
        {"common/Global Scenery/Pack/Earth nav data/+00+020/+05+025.dsf", "tile\n"},
        {"Linux/Skyrelm", "linux program\n"},
    };
}

// Runs on one folder, from a one-mirror rig whose mirror can be made slow.
struct cli_lock : ::testing::Test {
    rig::temp_dir tmp{"skyrelm-cli-lock"};
    std::string install = tmp.path() + "Skyrelm-System/";
    std::string temp = tmp.path() + "runtmp/";   // TMPDIR of the runs
    std::string state = tmp.path() + "state/";   // XDG_STATE_HOME of the runs
    // Made on the first serve call only, so a test that never serves never starts a mirror.
    std::unique_ptr<rig::mirror_rig> mirrors;
    // The lookup URL must stay the last entry, because serve overwrites env.back() once the mirror
    // is up.
    std::vector<std::string> env;
    // Counts publishes: the Nth serve writes product folder N and publishes it as release rN, so a
    // second serve offers a newer release to update.
    int published = 0;

    void SetUp() override
    {
        // TMPDIR must exist before any run; temp_leftovers lists it to prove runs remove their
        // temp folders.
        ASSERT_EQ(mkdir(temp.c_str(), 0755), 0);
        // Until serve replaces it, the lookup URL points at port 1 on localhost.
        env = {"XDG_DATA_HOME=" + tmp.path() + "appdata", "XDG_STATE_HOME=" + state, "TMPDIR=" + temp,
               "SKYRELM_LOOKUP_URL=http://127.0.0.1:1"};
    }

    void serve(const std::vector<rig::product_file>& files)
    {
        if (!mirrors) {
            rig::mirror_rig_options options;
            // The rate used while the slow_body fault is on; it keeps a 200000-byte payload
            // downloading long enough for the second runs to meet a busy folder.
            options.slow_rate = "24k";
            mirrors = std::make_unique<rig::mirror_rig>(options);
            ASSERT_TRUE(mirrors->start()) << mirrors->last_error();
            env.back() = "SKYRELM_LOOKUP_URL=" + mirrors->lookup_url();
        }
        const std::string product = tmp.path() + "product" + std::to_string(++published) + "/";
        ASSERT_TRUE(rig::write_product(product, files));
        ASSERT_TRUE(mirrors->publish(product, "r" + std::to_string(published))) << mirrors->last_error();
    }

    // Index 0 is the rig's only mirror.
    void slow(bool on) { mirrors->set_fault(0, on ? rig::mirror_fault::slow_body : rig::mirror_fault::none); }

    // Starts a run in the background; its output goes to out_file.
    pid_t start(const std::vector<std::string>& args, const std::string& out_file)
    {
        // Returns the child's pid; callers check it is above zero and reap it with
        // rig::wait_child.
        return rig::spawn(rig::cli_command(env, args), out_file);
    }

    std::vector<std::string> temp_leftovers() { return rig::list_tree(temp); }
};

}  // namespace

TEST_F(cli_lock, SecondRunOnABusyFolderIsRefusedAndChangesNothing)
{
    // The first install uses the small release at full speed. The larger release is published only
    // afterwards, so the update's download is the slow one.
    serve(release(40000, 1));
    ASSERT_EQ(run_cli(env, {"install", install, "--scenery=none"}).code, 0);
    serve(release(200000, 2));
    slow(true);

    const std::string out = tmp.path() + "first.txt";
    const pid_t first = start({"update", install, "--modified=keep"}, out);
    ASSERT_GT(first, 0);
    // The second runs start only after the first run has printed "Plan:".
    ASSERT_TRUE(wait_for_text(out, "Plan:", 60000)) << rig::read_file(out);

    const std::vector<std::vector<std::string>> second_runs = {
        {"update", install},
        {"verify", install},
        {"scenery", install, "--add=+00+020"},
        {"install", install},
    };
    // Every command, update, verify, scenery and install alike, must be refused with code 7 and
    // the folder named.
    for (const auto& args : second_runs) {
        const run_result r = run_cli(env, args);
        EXPECT_EQ(r.code, 7) << args[0] << ": " << r.out;
        EXPECT_NE(r.out.find("another installer is working on " + install), std::string::npos) << r.out;
    }
    // The refusals must not disturb the first run, which still ends with code 0.
    EXPECT_EQ(rig::wait_child(first), 0) << rig::read_file(out);

    // The refused runs logged elsewhere instead of emptying the first run's log.
    const std::string first_log = rig::read_file(state + "skyrelm/skyrelm-cli.log");
    EXPECT_NE(first_log.find("Locked the install folder " + install + " (exclusive)"), std::string::npos)
        << first_log.substr(0, 3000);
    // A refused run writes skyrelm-cli-2.log instead.
    EXPECT_NE(rig::read_file(state + "skyrelm/skyrelm-cli-2.log").find("another installer is working on"),
              std::string::npos);

    slow(false);
    const run_result check = run_cli(env, {"verify", install});
    EXPECT_EQ(check.code, 0) << check.out;
    // Seed 2 is the second release, so the update really replaced big.bin.
    EXPECT_EQ(rig::read_file(install + "Resources/slow/big.bin"), incompressible_bytes(200000, 2));
    EXPECT_TRUE(temp_leftovers().empty());
}

TEST_F(cli_lock, SecondInstallIntoOneNewPathIsRefusedAndCancelRemovesOnlyTheFirst)
{
    serve(release(200000, 3));
    slow(true);
    const std::string out = tmp.path() + "first.txt";
    const pid_t first = start({"install", install, "--scenery=none"}, out);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(wait_for_text(out, "Plan:", 60000)) << rig::read_file(out);
    // Waits until the first install has created something inside the new folder, so the check
    // after the refusal shows the second run removed nothing.
    ASSERT_TRUE(rig::poll_until([&] { return rig::path_exists(install + "Output/replays"); }, 60))
        << rig::read_file(out);

    const run_result second = run_cli(env, {"install", install, "--scenery=none"});
    EXPECT_EQ(second.code, 7) << second.out;
    EXPECT_NE(second.out.find("another installer is working on " + install), std::string::npos) << second.out;
    EXPECT_TRUE(rig::path_exists(install + "Output/replays")) << "the second run took nothing away";

    // SIGINT cancels the first run: it must exit with code 4 and remove the folder it created.
    kill(first, SIGINT);
    EXPECT_EQ(rig::wait_child(first), 4) << rig::read_file(out);
    EXPECT_FALSE(rig::path_exists(install));
}

TEST_F(cli_lock, KilledRunBlocksNothingAndItsTempFolderGoes)
{
    serve(release(200000, 4));
    slow(true);
    const std::string out = tmp.path() + "killed.txt";
    const pid_t killed = start({"install", install, "--scenery=none"}, out);
    ASSERT_GT(killed, 0);
    ASSERT_TRUE(wait_for_text(out, "Plan:", 60000)) << rig::read_file(out);
    kill(killed, SIGKILL);
    rig::wait_child(killed);
    // SIGKILL gives the run no chance to clean up. This assertion makes the final empty-temp check
    // prove that the next run removes the leftover.
    ASSERT_FALSE(temp_leftovers().empty()) << "a killed run leaves its temp folder";

    slow(false);
    const run_result next = run_cli(env, {"update", install});
    EXPECT_EQ(next.code, 0) << next.out;
    EXPECT_EQ(rig::read_file(install + "Resources/slow/big.bin"), incompressible_bytes(200000, 4));
    // The streamed front() is only evaluated when the expectation fails, that is when the list is
    // not empty.
    EXPECT_TRUE(temp_leftovers().empty()) << temp_leftovers().front();
}

TEST_F(cli_lock, InstallSaysWhyTheFolderCannotBeMade)
{
    const std::string parent_file = tmp.path() + "file.txt", root_only = tmp.path() + "rootonly/";
    ASSERT_TRUE(rig::write_file(parent_file, "x"));
    ASSERT_EQ(mkdir(root_only.c_str(), 0755), 0);
    // A run as another user needs its own temp and state folders.
    const std::string open_dir = tmp.path() + "open/";
    // The mode given to mkdir is reduced by the umask, so chmod sets 0777 explicitly for the other
    // account.
    ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    const std::vector<std::string> nobody_env = {"TMPDIR=" + open_dir, "XDG_STATE_HOME=" + open_dir + "state",
                                                 "XDG_DATA_HOME=" + open_dir + "data",
                                                 "SKYRELM_LOOKUP_URL=http://127.0.0.1:1"};
    std::optional<rig::other_account> nobody;
    struct row {
        std::string target, says;
        bool other_user;
    };
    std::vector<row> rows = {
        {tmp.path() + "no/parent/Skyrelm/", "the folder " + tmp.path() + "no/parent/ does not exist", false},
        {parent_file + "/Skyrelm/", parent_file + " is not a folder", false},
    };
    // Running as another account needs root, so the permission row is added only then; the first
    // two rows run as any user.
    if (geteuid() == 0) {
        nobody.emplace();
        ASSERT_EQ(nobody->error(), "");
        rows.push_back({root_only + "Skyrelm/", "permission denied: this user may not create folders in " + root_only,
                        true});
    }
    for (const row& r : rows) {
        const run_result result =
            r.other_user ? rig::run(nobody->command(nobody_env, {"install", r.target})) : run_cli(env, {"install", r.target});
        EXPECT_EQ(result.code, 1) << result.out;
        EXPECT_NE(result.out.find("cannot create " + r.target + ": " + r.says), std::string::npos) << result.out;
        // Each failure must leave the target path uncreated, with exit code 1 and "cannot create
        // <target>: <reason>".
        EXPECT_FALSE(rig::path_exists(r.target));
    }
}

TEST_F(cli_lock, RefusedForLackOfSpaceLeavesNothingBehind)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
    const std::string small = tmp.path() + "small/";
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    // A 128k tmpfs cannot hold the 400000-byte file of release 5, so the space check must refuse
    // the install.
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=128k") != 0) GTEST_SKIP() << "cannot mount tmpfs here";
    // Detaches the mount on scope exit, including when an assertion returns early.
    struct unmount {
        std::string dir;
        ~unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } guard{small};
    // A file that was there before the run; the listing must still show exactly this file
    // afterwards.
    ASSERT_TRUE(rig::write_file(small + "keep.txt", "keep\n"));
    serve(release(400000, 5));

    // Two attempts show the first refusal left no lock or partial folder that would change the
    // second result.
    for (int attempt = 0; attempt < 2; ++attempt) {  // the rerun finds the path free again
        const run_result r = run_cli(env, {"install", small + "Skyrelm/", "--scenery=none"});
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_NE(r.out.find("not enough disk space"), std::string::npos) << r.out;
        EXPECT_EQ(rig::list_tree(small), std::vector<std::string>{"keep.txt"});
    }
}

TEST_F(cli_lock, DefaultLogIsInTheUsersStateFolder)
{
    const std::string home = tmp.path() + "home/", victim = tmp.path() + "victim.txt";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_TRUE(rig::write_file(victim, "precious\n"));
    // Without XDG_STATE_HOME: ~/.local/state/skyrelm/, made private.
    std::vector<std::string> home_env = {"-u", "XDG_STATE_HOME", "HOME=" + home, "TMPDIR=" + temp};
    run_result r = run_cli(home_env, {"verify", tmp.path() + "none"});
    EXPECT_EQ(r.code, 1) << r.out;
    const std::string folder = home + ".local/state/skyrelm/";
    EXPECT_NE(rig::read_file(folder + "skyrelm-cli.log").find("is not an install folder"), std::string::npos);
    for (const std::string& d : {home + ".local", home + ".local/state", folder}) {
        struct stat st {};
        ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
        // Masking with 077 keeps the group and other permission bits; each folder must have none
        // of them.
        EXPECT_EQ(st.st_mode & 077, 0u) << d;
    }
    EXPECT_TRUE(temp_leftovers().empty()) << temp_leftovers().front();

    // With it, and with a link planted where the log goes: nothing is written through it.
    ASSERT_EQ(mkdir((state).c_str(), 0755), 0);
    ASSERT_EQ(mkdir((state + "skyrelm").c_str(), 0700), 0);
    // The log path is a symlink to victim. The run must warn and write no log, and victim's
    // contents must stay "precious\n".
    ASSERT_EQ(symlink(victim.c_str(), (state + "skyrelm/skyrelm-cli.log").c_str()), 0);
    r = run_cli(env, {"verify", tmp.path() + "none"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("warning: no log file: " + state + "skyrelm/skyrelm-cli.log is a symbolic link"),
              std::string::npos) << r.out;
    EXPECT_EQ(rig::read_file(victim), "precious\n");
}
