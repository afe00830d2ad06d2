// The install-folder lock, new install folders and private temporary folders,
// against real files, links, pipes, processes and file systems.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>

#include "installer/ins_lock.h"
#include "rig/nginx_rig.h"

namespace {

// A forked child that runs `take` (through the engine), reports on a pipe
// whether it worked, and then waits to be killed. -1 when `take` failed.
pid_t child_holding(const std::function<bool()>& take)
{
    // The pipe carries a single byte from the child. The parent blocks on it until `take` has run,
    // so when a pid comes back, whatever `take` set up already exists.
    int p[2];
    if (pipe(p) != 0) return -1;
    const pid_t pid = fork();
    // In the child, the result goes up the pipe as 'y' or 'n'. The child then pauses for good, so
    // anything its process holds stays held until the parent kills it. If the write fails, it
    // leaves with _exit and never returns into the copied test body.
    if (pid == 0) {
        close(p[0]);
        const char c = take() ? 'y' : 'n';
        if (write(p[1], &c, 1) != 1) _exit(1);
        for (;;) pause();
    }
    // The parent closes its write end so that, if the child dies without writing, read sees end of
    // file and `c` stays 'n'.
    close(p[1]);
    char c = 'n';
    if (pid < 0 || read(p[0], &c, 1) != 1) c = 'n';
    close(p[0]);
    // A child whose `take` failed is killed and reaped before -1 is returned, so no process is
    // left running. A failed fork (pid < 0) has nothing to clean up.
    if (c != 'y' && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// Reaping after SIGKILL means the process no longer exists when this returns. The tests rely on
// that to find its lock free and its pid gone.
void kill_child(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A pid no process has: above the kernel's largest.
long dead_pid()
{
    // This value is a fallback, replaced by the kernel's own limit read from /proc when the file
    // can be read; the pid one above the limit can belong to no process.
    long max = 4194304;
    std::ifstream("/proc/sys/kernel/pid_max") >> max;
    return max + 1;
}

// lstat does not follow the link, so this is true only for the link itself. It is false when the
// path does not exist.
bool is_link(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

TEST(folder_lock, ExclusiveAndSharedHolders)
{
    // Every test in this file works in a fresh temporary folder made by rig::temp_dir, so lock
    // files from one test cannot reach another.
    rig::temp_dir tmp("skyrelm_lock");
    const std::string dir = tmp.path();
    ins_folder_lock a, b, c;
    // On a folder that has never been locked, the busy probe answers false. The next check shows
    // it also creates nothing.
    EXPECT_FALSE(ins_folder_busy(dir));
    EXPECT_FALSE(rig::path_exists(dir + INS_LOCK_FILE)) << "probing creates nothing";

    ASSERT_EQ(a.acquire(dir, INS_LOCK_EXCLUSIVE), INS_LOCK_OK);
    // While another object holds the lock exclusively, both modes return BUSY at once rather than
    // waiting, and the refused object is left holding nothing.
    EXPECT_EQ(b.acquire(dir, INS_LOCK_EXCLUSIVE), INS_LOCK_BUSY);
    EXPECT_EQ(b.acquire(dir, INS_LOCK_SHARED), INS_LOCK_BUSY);
    EXPECT_FALSE(b.held());
    EXPECT_TRUE(ins_folder_busy(dir));

    // Releasing frees the lock but keeps the lock file, which later acquires reuse.
    a.release();
    EXPECT_FALSE(ins_folder_busy(dir));
    EXPECT_TRUE(rig::path_exists(dir + INS_LOCK_FILE)) << "the lock file stays";

    // Readers share; a writer waits for all of them.
    ASSERT_EQ(a.acquire(dir, INS_LOCK_SHARED), INS_LOCK_OK);
    EXPECT_EQ(b.acquire(dir, INS_LOCK_SHARED), INS_LOCK_OK);
    EXPECT_EQ(c.acquire(dir, INS_LOCK_EXCLUSIVE), INS_LOCK_BUSY);
    EXPECT_TRUE(ins_folder_busy(dir));
    a.release();
    // With `a` gone, `b` alone still keeps the writer out; only after the last reader releases
    // does `c` get in.
    EXPECT_EQ(c.acquire(dir, INS_LOCK_EXCLUSIVE), INS_LOCK_BUSY);
    b.release();
    EXPECT_EQ(c.acquire(dir, INS_LOCK_EXCLUSIVE), INS_LOCK_OK);
}

TEST(folder_lock, HolderKilledLeavesNoLock)
{
    rig::temp_dir tmp("skyrelm_lock");
    const std::string dir = tmp.path();
    const pid_t holder = child_holding([&] {
        // The lock is static so it outlives the lambda's return and stays held while the child
        // pauses; a local would end with the lambda.
        static ins_folder_lock held;  // kept until the child is killed
        return held.acquire(dir, INS_LOCK_EXCLUSIVE) == INS_LOCK_OK;
    });
    ASSERT_GT(holder, 0);
    ins_folder_lock mine;
    // A lock held by another live process reads as BUSY. Once that process is killed, the same
    // object acquires it, so a dead holder leaves nothing behind that blocks.
    EXPECT_EQ(mine.acquire(dir, INS_LOCK_EXCLUSIVE), INS_LOCK_BUSY);
    kill_child(holder);
    EXPECT_EQ(mine.acquire(dir, INS_LOCK_EXCLUSIVE), INS_LOCK_OK);
}

TEST(folder_lock, LinksPipesAndFoldersAtTheLockPathAreRefused)
{
    rig::temp_dir tmp("skyrelm_lock");
    // Each row names a case and plants a non-regular file at the lock path; `outside` is a path in
    // the temp folder but outside the install folder.
    struct row {
        const char* what;
        std::function<bool(const std::string& lock, const std::string& outside)> plant;
    };
    const row rows[] = {
        {"link to a file", [](const std::string& lock, const std::string& outside) {
             return rig::write_file(outside, "precious\n") && symlink(outside.c_str(), lock.c_str()) == 0;
         }},
        {"dangling link", [](const std::string& lock, const std::string& outside) {
             return symlink(outside.c_str(), lock.c_str()) == 0;
         }},
        {"pipe", [](const std::string& lock, const std::string&) { return mkfifo(lock.c_str(), 0644) == 0; }},
        {"folder", [](const std::string& lock, const std::string&) { return mkdir(lock.c_str(), 0755) == 0; }},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Both paths share the row's number because `n++` comes only on the second line. For
        // example, the first row uses install0/ and outside0.txt.
        const std::string dir = tmp.path() + "install" + std::to_string(n) + "/";
        const std::string outside = tmp.path() + "outside" + std::to_string(n++) + ".txt";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_TRUE(r.plant(dir + INS_LOCK_FILE, outside));
        // Only "link to a file" creates the outside file. For the dangling link, the check below
        // proves that acquire did not create a file through the link.
        const bool outside_existed = rig::path_exists(outside);

        ins_folder_lock lock;
        EXPECT_EQ(lock.acquire(dir, INS_LOCK_EXCLUSIVE), INS_LOCK_FAILED);  // and returns: a pipe is not waited on
        EXPECT_FALSE(lock.held());
        // The error text must name the full lock path so the user can see which entry is wrong.
        EXPECT_NE(lock.error_text().find(dir + INS_LOCK_FILE), std::string::npos) << lock.error_text();
        EXPECT_EQ(lock.acquire(dir, INS_LOCK_SHARED), INS_LOCK_FAILED);
        // The busy probe does not report a refused lock path as busy.
        EXPECT_FALSE(ins_folder_busy(dir));
        // Nothing behind the link was created or changed.
        EXPECT_EQ(rig::path_exists(outside), outside_existed);
        if (outside_existed) {
            EXPECT_EQ(rig::read_file(outside), "precious\n");
        }
    }
}

TEST(folder_lock, ReadOnlyFolderLocksThroughAnExistingFile)
{
    // Mounting needs root, so without it the test is skipped rather than failed.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
    rig::temp_dir tmp("skyrelm_lock");
    const std::string with = tmp.path() + "with/", without = tmp.path() + "without/";
    for (const std::string& d : {with, without}) {
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        if (mount("tmpfs", d.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount tmpfs here";
    }
    // Only `with` gets a lock file, and it is written before the remount makes both folders
    // read-only. `without` is left needing to create one.
    ASSERT_TRUE(rig::write_file(with + INS_LOCK_FILE, ""));
    for (const std::string& d : {with, without})
        ASSERT_EQ(mount("tmpfs", d.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"), 0);

    ins_folder_lock a, b;
    // On a read-only file system the existing file still gives real locking: a shared holder keeps
    // an exclusive request BUSY.
    EXPECT_EQ(a.acquire(with, INS_LOCK_SHARED), INS_LOCK_OK);
    EXPECT_EQ(b.acquire(with, INS_LOCK_EXCLUSIVE), INS_LOCK_BUSY);
    // Without a lock file, acquiring needs to create one, which fails with EROFS and shows up as
    // FAILED.
    EXPECT_EQ(b.acquire(without, INS_LOCK_SHARED), INS_LOCK_FAILED);
    EXPECT_EQ(b.error_number(), EROFS) << b.error_text();
    a.release();
    umount(with.c_str());
    umount(without.c_str());
}

TEST(new_install_folder, CreatedLockedAndUndoneOnlyForWhatItMade)
{
    rig::temp_dir tmp("skyrelm_lock");
    const std::string dir = tmp.path() + "Skyrelm/";
    ins_folder_lock lock, second;
    // Intermediate folders are not created; a missing parent gives ENOENT.
    EXPECT_EQ(ins_create_install_folder(tmp.path() + "no/parent/Skyrelm/", second), ENOENT);

    // Success returns 0 with the given lock object already holding the new folder.
    ASSERT_EQ(ins_create_install_folder(dir, lock), 0);
    EXPECT_TRUE(lock.held());
    EXPECT_TRUE(ins_folder_busy(dir));
    EXPECT_EQ(ins_create_install_folder(dir, second), EEXIST);  // one mkdir: an existing path is never shared
    EXPECT_FALSE(second.held());

    // An existing folder gets no lock file from a refused create.
    const std::string existing = tmp.path() + "Existing/";
    ASSERT_EQ(mkdir(existing.c_str(), 0755), 0);
    // A folder that already existed gets EEXIST, and no lock file is left in it.
    EXPECT_EQ(ins_create_install_folder(existing, second), EEXIST);
    EXPECT_FALSE(rig::path_exists(existing + INS_LOCK_FILE));

    // Undo: empty folders and the lock file go; a file, a link and an
    // outside folder reached through that link stay.
    const std::string outside = tmp.path() + "outside/";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "Output").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "Output/replays").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "Resources").c_str(), 0755), 0);
    ASSERT_TRUE(rig::write_file(dir + "Resources/mine.txt", "mine\n"));
    ASSERT_EQ(symlink(outside.c_str(), (dir + "Output/elsewhere").c_str()), 0);
    // Removal fails while anything is left in the folder. The empty Output/replays still goes,
    // while Output, which holds the link, stays, and the link is not followed into `outside`.
    EXPECT_FALSE(ins_remove_created_folder(dir));
    EXPECT_EQ(rig::list_tree(dir), (std::vector<std::string>{"Output/", "Output/elsewhere", "Resources/",
                                                             "Resources/mine.txt"}));
    EXPECT_TRUE(rig::path_exists(outside));

    ASSERT_EQ(unlink((dir + "Resources/mine.txt").c_str()), 0);
    ASSERT_EQ(unlink((dir + "Output/elsewhere").c_str()), 0);
    // Once the file and the link are gone, every remaining folder is empty, so the whole tree is
    // removed and true is returned.
    EXPECT_TRUE(ins_remove_created_folder(dir));
    EXPECT_FALSE(rig::path_exists(dir));
    EXPECT_TRUE(rig::path_exists(outside));
}

TEST(private_temp, OnlyFoldersOfGoneProcessesAreCleaned)
{
    rig::temp_dir tmp("skyrelm_lock");
    const std::string base = tmp.path() + "base/", prefix = "skyrelm-cli-";
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    // Folders named with this pid belong to no running process.
    const std::string dead = prefix + std::to_string(dead_pid());
    const std::string victim = tmp.path() + "victim/";
    ASSERT_TRUE(rig::write_file(victim + "keep.txt", "keep\n"));

    // A run killed mid-way, with a file and a link to the victim inside.
    std::string killed_path;
    // A second pipe carries the child's temp path back. The child writes it inside `take`, before
    // the ready byte, so one read gets it all.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const pid_t killed = child_holding([&] {
        static ins_private_temp t;
        if (t.create(base, prefix) != 0) return false;
        const std::string path = t.path();
        return rig::write_file(path + "directory.txt", "x") &&
               symlink(victim.c_str(), (path + "to_victim").c_str()) == 0 &&
               write(p[1], path.data(), path.size()) == static_cast<ssize_t>(path.size());
    });
    close(p[1]);
    ASSERT_GT(killed, 0);
    char buf[512];
    const ssize_t got = read(p[0], buf, sizeof buf);
    close(p[0]);
    ASSERT_GT(got, 0);
    killed_path.assign(buf, static_cast<size_t>(got));
    // Once the child is killed, its folder, with the file and the link inside, is stale.
    kill_child(killed);

    // A run still alive, and this process's own folder.
    const pid_t alive = child_holding([&] {
        static ins_private_temp t;
        return t.create(base, prefix) == 0;
    });
    ASSERT_GT(alive, 0);
    ins_private_temp own;
    ASSERT_EQ(own.create(base, prefix), 0);
    // rfind with position 0 is a prefix test: the path must start with, for example,
    // base/skyrelm-cli-1234-.
    EXPECT_EQ(own.path().rfind(base + prefix + std::to_string(getpid()) + "-", 0), 0u) << own.path();

    struct row {
        std::string name;
        std::function<bool(const std::string&)> make;
        bool removed;
    };
    auto folder = [](const std::string& path) { return rig::write_file(path + "/f.txt", "f"); };
    // Only "-nomark" is removed. "-abc" is built the same way and differs only in having a shorter
    // tail, yet it is kept, as are a link named like a stale folder and a folder whose owner
    // marker is a link.
    const std::vector<row> rows = {
        {dead + "-nomark", folder, true},  // killed before its marker was in place
        {dead + "-linkxy", [&](const std::string& path) { return symlink(victim.c_str(), path.c_str()) == 0; },
         false},
        {dead + "-markln", [&](const std::string& path) {
             return folder(path) && symlink((victim + "keep.txt").c_str(), (path + "/.skyrelm-owner").c_str()) == 0;
         }, false},
        {dead + "-abc", folder, false},
        {prefix + "notes", folder, false},
        {"other-" + std::to_string(dead_pid()) + "-abcdef", folder, false},
    };
    std::vector<row> all = rows;
    if (geteuid() == 0)  // another user's folder, under this user's pattern
        all.push_back({dead + "-other1", [&](const std::string& path) {
                           // Only when run as root, the folder is handed to uid 65534, so it
                           // matches the pattern but belongs to another user; it is kept.
                           return folder(path) && chown(path.c_str(), 65534, 65534) == 0;
                       }, false});
    for (const row& r : all) ASSERT_TRUE(r.make(base + r.name)) << r.name;

    // The two folders removed are the killed run's folder and "-nomark"; the live child's folder
    // and this process's own folder are not touched.
    EXPECT_EQ(ins_clean_stale_temps(base, prefix), 2);
    EXPECT_FALSE(rig::path_exists(killed_path));
    for (const row& r : all) EXPECT_EQ(rig::path_exists(base + r.name), !r.removed) << r.name;
    // The link is left as a link, and nothing under `victim` was followed into or changed.
    EXPECT_TRUE(is_link(base + dead + "-linkxy"));
    EXPECT_EQ(rig::list_tree(victim), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(rig::read_file(victim + "keep.txt"), "keep\n");
    EXPECT_TRUE(rig::path_exists(own.path() + ".skyrelm-owner"));

    kill_child(alive);
    // With the live child killed, its folder becomes the one stale entry.
    EXPECT_EQ(ins_clean_stale_temps(base, prefix), 1);  // now that it is gone
    const std::string own_path = own.path();
    // remove() deletes this process's own folder, marker included.
    own.remove();
    EXPECT_FALSE(rig::path_exists(own_path));
}
