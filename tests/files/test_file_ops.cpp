// File operations on real files in a temporary folder: listing order,
// folders, deletes that meet symbolic links, copies, whole-file reads and
// atomic writes, headers written by ouf_open.
#include <cerrno>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "files/FILE_ops.h"
#include "rig/nginx_rig.h"
#include "files/xmap.h"

namespace {

// The returned count must match the number of names, and flags must hold one entry per name.
std::vector<std::string> list(const std::string& folder, int kind, std::vector<int>* flags = nullptr)
{
    std::vector<std::string> names;
    std::vector<int> f;
    int n = FILE_get_dir_contents(folder, kind, names, f);
    EXPECT_EQ(n, static_cast<int>(names.size()));
    EXPECT_EQ(names.size(), f.size());
    if (flags) *flags = f;
    return names;
}

// A small tmpfs mounted over a folder, for writes that must fail on cue.
struct small_tmpfs {
    std::string dir;
    bool mounted = false;
    small_tmpfs(const std::string& folder, const char* options) : dir(folder)
    {
        mkdir(dir.c_str(), 0777);
        // Mounting needs privileges; without them mounted stays false and the test skips.
        mounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
    }
    bool remount_read_only()
    {
        return mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    ~small_tmpfs()
    {
        // A detached unmount succeeds even if something still holds the mount, and since the tmpfs
        // is declared after the temp folder it is unmounted before that folder is removed.
        if (mounted) umount2(dir.c_str(), MNT_DETACH);
    }
};

}  // namespace

TEST(FileOps, ListingKindsOrderAndFlags)
{
    rig::temp_dir tmp("skyrelm_files");
    for (const char* name : {"beta", "Alpha", "alpha2", "ALPHA", ".hidden"}) rig::write_file(tmp / name, "x");
    mkdir((tmp.path() + "sub").c_str(), 0777);
    mkdir((tmp.path() + "outside").c_str(), 0777);
    symlink((tmp.path() + "outside").c_str(), (tmp.path() + "zlink").c_str());

    std::vector<int> flags;
    // LIST_NO_DOT_NAMES drops .hidden, leaving seven of the eight entries, sorted with case
    // folded.
    std::vector<std::string> names = list(tmp.path(), LIST_NO_DOT_NAMES, &flags);
    ASSERT_EQ(names.size(), 7u);
    // Alpha and ALPHA compare equal once folded; either may come first.
    EXPECT_TRUE((names[0] == "Alpha" && names[1] == "ALPHA") || (names[0] == "ALPHA" && names[1] == "Alpha"));
    EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()),
              (std::vector<std::string>{"alpha2", "beta", "outside", "sub", "zlink"}));
    // Flags are 1 only for the real folders outside and sub; the link zlink gets 0 even though it
    // points at a folder.
    EXPECT_EQ(std::vector<int>(flags.begin() + 2, flags.end()), (std::vector<int>{0, 0, 1, 1, 0}));

    names = list(tmp.path(), LIST_ALL);
    ASSERT_EQ(names.size(), 8u);
    // With LIST_ALL the dot name is included and sorts before every letter.
    EXPECT_EQ(names[0], ".hidden");

    // A missing folder given with its closing '/' yields an empty list rather than an exit.
    EXPECT_TRUE(list(tmp.path() + "missing/", LIST_ALL).empty());
}

TEST(FileOpsDeathTest, ListingWithoutTrailingSlashIsABrokenContract)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A folder path without a closing '/' ends the process with code 1 and that message; the
    // threadsafe style runs the test in a fresh process.
    EXPECT_EXIT(list("/nonexistent/folder", LIST_ALL), testing::ExitedWithCode(1),
                "Working path does not appear to be a directory!");
}

TEST(FileOps, FoldersAndExistence)
{
    rig::temp_dir tmp("skyrelm_files");
    rig::write_file(tmp / "file.txt", "x");
    // Only one level is made: an existing folder gives EEXIST, a missing parent ENOENT.
    EXPECT_EQ(FILE_make_dir(tmp.path() + "new/"), 0);
    EXPECT_EQ(FILE_make_dir(tmp.path() + "new/"), system_status(EEXIST));
    EXPECT_EQ(FILE_make_dir(tmp.path() + "a/b/"), system_status(ENOENT));

    // FILE_exists gives 1 only for a file; folders, with or without a trailing '/', and the root
    // give 0 there and 1 from FILE_is_dir.
    struct { std::string path; int exists; int is_dir; } cases[] = {
        {tmp.path() + "file.txt", 1, 0}, {tmp.path() + "new/", 0, 1}, {tmp.path() + "new", 0, 1},
        {tmp.path() + "nothing", 0, 0},  {"/", 0, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FILE_exists(c.path), c.exists) << c.path;
        EXPECT_EQ(FILE_is_dir(c.path), c.is_dir) << c.path;
    }

    EXPECT_EQ(static_cast<uint32_t>(FILE_delete_file("")), 0x40000002u);
    rig::write_file(tmp / "new/inner", "x");
    // FILE_delete_file also removes folders, but only empty ones, refusing a full one with
    // ENOTEMPTY.
    EXPECT_EQ(FILE_delete_file(tmp.path() + "new/"), system_status(ENOTEMPTY));
    EXPECT_EQ(FILE_delete_file(tmp.path() + "new/inner"), 0);
    EXPECT_EQ(FILE_delete_file(tmp.path() + "new/"), 0);
    EXPECT_EQ(FILE_is_dir(tmp.path() + "new/"), 0);
    EXPECT_EQ(FILE_delete_file(tmp.path() + "gone.txt"), system_status(ENOENT));

    chmod((tmp.path() + "file.txt").c_str(), 0444);
    // Clearing read-only on a 0444 file adds the owner's write bit, giving 0644.
    EXPECT_EQ(FILE_clear_read_only(tmp.path() + "file.txt"), 0);
    struct stat st;
    ASSERT_EQ(stat((tmp.path() + "file.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(FILE_clear_read_only(tmp.path() + "gone.txt"), system_status(ENOENT));

    // Both outputs start at 7 to show a failed call leaves them untouched; the later call passes
    // null for total and uses a file path rather than a folder.
    uint64_t total = 7, free_bytes = 7;
    EXPECT_EQ(FILE_get_disk_space(tmp.path() + "gone/x.txt", &total, &free_bytes), system_status(ENOENT));
    EXPECT_EQ(total, 7u);
    EXPECT_EQ(free_bytes, 7u);
    EXPECT_EQ(FILE_get_disk_space(tmp.path() + "file.txt", nullptr, &free_bytes), 0);
    EXPECT_NE(free_bytes, 7u);
}

TEST(FileOps, RecursiveDeleteNeverFollowsLinks)
{
    rig::temp_dir tmp("skyrelm_files");
    const std::string outside = tmp.path() + "outside/";
    const std::string tree = tmp.path() + "tree/";
    for (const std::string& d : {outside, outside + "deep/", tree, tree + "sub/", tree + "sub/subsub/"})
        mkdir(d.c_str(), 0777);
    rig::write_file(tmp / "outside/keep.txt", "keep");
    rig::write_file(tmp / "outside/deep/keep2.txt", "keep2");
    rig::write_file(tmp / "tree/a.txt", "a");
    rig::write_file(tmp / "tree/sub/b.txt", "b");
    rig::write_file(tmp / "tree/sub/subsub/.c", "c");
    // Absolute, relative and dangling links, to folders and to a file, are placed at several
    // depths; deleting the tree must remove the links themselves and leave everything under
    // outside.
    symlink(outside.c_str(), (tree + "link_to_outside").c_str());
    symlink((outside + "keep.txt").c_str(), (tree + "sub/link_to_file").c_str());
    symlink("../../outside/deep", (tree + "sub/subsub/relative_link").c_str());
    symlink((tmp.path() + "nowhere").c_str(), (tree + "dangling").c_str());

    EXPECT_EQ(FILE_delete_dir_recursive(tree), 0);
    EXPECT_EQ(access(tree.c_str(), F_OK), -1);
    EXPECT_EQ(rig::read_file(tmp / "outside/keep.txt"), "keep");
    EXPECT_EQ(rig::read_file(tmp / "outside/deep/keep2.txt"), "keep2");

    // A folder path that is itself a link: the link goes, the target stays.
    const std::string root_link = tmp.path() + "root_link";
    symlink(outside.c_str(), root_link.c_str());
    // When the folder path given is itself a link, only the link goes and its target's files stay.
    EXPECT_EQ(FILE_delete_dir_recursive(root_link + "/"), 0);
    struct stat st;
    EXPECT_NE(lstat(root_link.c_str(), &st), 0);
    EXPECT_EQ(rig::read_file(tmp / "outside/keep.txt"), "keep");

    EXPECT_EQ(FILE_delete_dir_recursive(tmp.path() + "missing/"), system_status(ENOENT));
}

TEST(FileOps, CopyFilesAndTrees)
{
    rig::temp_dir tmp("skyrelm_files");
    mkdir((tmp.path() + "src").c_str(), 0777);
    mkdir((tmp.path() + "src/sub").c_str(), 0777);
    rig::write_file(tmp / "src/run.sh", "#!/bin/sh\n");
    chmod((tmp.path() + "src/run.sh").c_str(), 0755);
    rig::write_file(tmp / "src/sub/data.bin", std::string(300000, '\x5A'));
    rig::write_file(tmp / "dest_old.txt", "old old old");

    // Copying over an existing file replaces its contents and takes the source's mode, 0755 here.
    EXPECT_EQ(FILE_copy_file(tmp.path() + "src/run.sh", tmp.path() + "dest_old.txt"), 0);
    EXPECT_EQ(rig::read_file(tmp / "dest_old.txt"), "#!/bin/sh\n");
    struct stat st;
    ASSERT_EQ(stat((tmp.path() + "dest_old.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);  // an executable stays executable

    EXPECT_EQ(FILE_copy_recursive(tmp.path() + "src", tmp.path() + "dst"), 0);
    EXPECT_EQ(rig::read_file(tmp / "dst/run.sh"), "#!/bin/sh\n");
    EXPECT_EQ(rig::read_file(tmp / "dst/sub/data.bin"), std::string(300000, '\x5A'));

    // A missing source gives ENOENT, a folder source EISDIR, and a destination in a missing folder
    // ENOENT.
    EXPECT_EQ(FILE_copy_file(tmp.path() + "none", tmp.path() + "x"), system_status(ENOENT));
    EXPECT_EQ(FILE_copy_file(tmp.path() + "src", tmp.path() + "x"), system_status(EISDIR));
    EXPECT_EQ(FILE_copy_file(tmp.path() + "src/run.sh", tmp.path() + "no/x"), system_status(ENOENT));
    // The failed copies leave no stray or temporary files behind.
    EXPECT_EQ(list(tmp.path(), LIST_ALL), (std::vector<std::string>{"dest_old.txt", "dst", "src"}));
}

TEST(FileOps, WholeFileReadAndWrite)
{
    rig::temp_dir tmp("skyrelm_files");
    std::vector<char> bytes{'s', 't', 'a', 'l', 'e'};
    // The length 7 keeps the embedded NUL, and reading replaces the five stale bytes rather than
    // appending to them.
    EXPECT_EQ(FILE_write_all(tmp.path() + "f.bin", std::string("one\0two", 7)), 0);
    EXPECT_EQ(FILE_read_all(tmp.path() + "f.bin", bytes), 0);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string("one\0two", 7));
    chmod((tmp.path() + "f.bin").c_str(), 0640);
    // Replacing the file keeps the 0640 mode it was given.
    EXPECT_EQ(FILE_write_all(tmp.path() + "f.bin", "replaced"), 0);
    EXPECT_EQ(rig::read_file(tmp / "f.bin"), "replaced");
    struct stat st;
    ASSERT_EQ(stat((tmp.path() + "f.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(FILE_write_all(tmp.path() + "empty", "", 0), 0);
    EXPECT_EQ(FILE_read_all(tmp.path() + "empty", bytes), 0);
    EXPECT_TRUE(bytes.empty());

    // Files that cannot be read leave the array empty and say why.
    struct { std::string path; int err; } bad[] = {
        {tmp.path() + "missing", ENOENT}, {tmp.path(), EISDIR}, {tmp.path() + "f.bin/x", ENOTDIR},
    };
    for (const auto& c : bad) {
        // Each case starts with three bytes so that the empty result shows a failed read clears
        // the array.
        bytes.assign(3, 'x');
        EXPECT_EQ(FILE_read_all(c.path, bytes), errno_status(c.err)) << c.path;
        EXPECT_TRUE(bytes.empty());
    }
    EXPECT_EQ(FILE_write_all(tmp.path() + "no/f.bin", "x"), errno_status(ENOENT));
    // The failed write leaves no temporary file in the folder.
    EXPECT_EQ(list(tmp.path(), LIST_ALL), (std::vector<std::string>{"empty", "f.bin"}));
}

TEST(FileOps, FailedWritesLeaveTheOldFile)
{
    rig::temp_dir tmp("skyrelm_files");
    small_tmpfs fs(tmp.path() + "small", "size=64k");
    if (!fs.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string dir = fs.dir + "/";
    const std::string big(1 << 20, 'B');
    ASSERT_EQ(FILE_write_all(dir + "data.txt", "old contents"), 0);

    uint64_t total = 0, free_bytes = 0;
    EXPECT_EQ(FILE_get_disk_space(dir + "data.txt", &total, &free_bytes), 0);
    // The reported total equals the 64k size the tmpfs was mounted with.
    EXPECT_EQ(total, 65536u);
    EXPECT_LE(free_bytes, total);

    // The 1 MiB write cannot fit in 64k, and the old file is still whole after the failure.
    EXPECT_EQ(FILE_write_all(dir + "data.txt", big), errno_status(ENOSPC));
    EXPECT_EQ(rig::read_file(tmp / "small/data.txt"), "old contents");
    // A missing source fails with ENOENT before any write to the destination.
    EXPECT_EQ(FILE_copy_file(tmp.path() + "big", dir + "data.txt"), system_status(ENOENT));
    rig::write_file(tmp / "big", big);
    EXPECT_EQ(FILE_copy_file(tmp.path() + "big", dir + "data.txt"), system_status(ENOSPC));
    EXPECT_EQ(rig::read_file(tmp / "small/data.txt"), "old contents");
    {
        x_ofstream out;
        // Opening succeeds because the header fits; the shortage only shows when the stream is
        // closed, and the old file must still be there afterwards.
        ASSERT_EQ(ouf_open(out, dir + "data.txt", OUF_TEXT, 10, "no-copyright-string"), 1);
        out << big;
        out.close();
        EXPECT_TRUE(out.fail());
    }
    EXPECT_EQ(rig::read_file(tmp / "small/data.txt"), "old contents");
    EXPECT_EQ(list(dir, LIST_ALL), (std::vector<std::string>{"data.txt"}));  // no leftovers

    // After a read-only remount the write fails with EROFS and the old contents remain.
    ASSERT_TRUE(fs.remount_read_only());
    EXPECT_EQ(FILE_write_all(dir + "data.txt", "new"), errno_status(EROFS));
    EXPECT_EQ(rig::read_file(tmp / "small/data.txt"), "old contents");
}

TEST(FileOps, OufOpenHeaders)
{
    rig::temp_dir tmp("skyrelm_files");
    {
        x_ofstream out;
        // One missing folder level is created; the extension is lower-cased.
        ASSERT_EQ(ouf_open(out, tmp.path() + "Prefs/SETUP.PRF", OUF_TEXT, 10, "no-copyright-string"), 1);
        out << "SERVERS\n" << 2.5 << "\n";
    }
    EXPECT_EQ(list(tmp.path() + "Prefs/", LIST_ALL), (std::vector<std::string>{"SETUP.prf"}));
    EXPECT_EQ(rig::read_file(tmp / "Prefs/SETUP.prf"), "I\n10 version\nSERVERS\n2.500000\n");
    xmap m(tmp.path() + "Prefs/SETUP.prf");
    const int v10[] = {10, 0};
    // The accepted versions are given as {10, 0}, the header check returns the 10 it found, and
    // the next read takes the value after SERVERS.
    EXPECT_EQ(m.check_file(XMAP_TEXT, v10, "SERVERS", nullptr), 10);
    EXPECT_EQ(m.read_double(), 2.5);

    {
        x_ofstream out;
        ASSERT_EQ(ouf_open(out, tmp.path() + "data.bin", OUF_BINARY, 0x01020304, "no-copyright-string"), 1);
    }
    // A binary header is 'i' followed by the four version bytes, lowest first.
    EXPECT_EQ(rig::read_file(tmp / "data.bin"), std::string("i\x04\x03\x02\x01", 5));
    {
        x_ofstream out;
        ASSERT_EQ(ouf_open(out, tmp.path() + "n.txt", OUF_TEXT, 7, " (c) Maker"), 1);
    }
    EXPECT_EQ(rig::read_file(tmp / "n.txt"), "I\n7 version (c) Maker\n");

    // Two missing levels: a warning, and nothing is written.
    x_ofstream out;
    testing::internal::CaptureStderr();
    // Two missing folder levels make ouf_open return 0 with a message on stderr, leave the stream
    // closed and create no folder.
    EXPECT_EQ(ouf_open(out, tmp.path() + "a/b/c.txt", OUF_TEXT, 10, "no-copyright-string"), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("I could not save the file!"), std::string::npos);
    EXPECT_FALSE(out.is_open());
    EXPECT_EQ(FILE_is_dir(tmp.path() + "a/"), 0);
}

TEST(FileOpsDeathTest, OufOpenBadType)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    x_ofstream out;
    // A type value that ouf_open does not accept ends the process with code 1 and that message.
    EXPECT_EXIT(ouf_open(out, "/nonexistent/x.txt", 7, 10, "no-copyright-string"), testing::ExitedWithCode(1),
                "Bad ouf_open type!");
}
