// A folder where a release file belongs: the scan reports it for that file
// alone, the plan sends the file to the writer, and the writer takes the
// place of an empty folder but never of one that holds anything.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "installer/ins_plan.h"
#include "installer/ins_scan_stages.h"
#include "installer/test_job_fixture.h"

namespace {

using namespace jobfix;

// Builds one group whose entries all share the path, one entry per signature, each declared as 1
// KB to download and 1 KB to install.
void add_group(ins_source& src, const std::string& path, const std::vector<std::string>& signatures)
{
    ins_file_group g;
    for (const std::string& s : signatures) {
        ins_file_entry e;
        e.path = path;
        e.signature = s;
        e.download_kb = e.install_kb = 1;
        g.entries.push_back(e);
    }
    src.groups.push_back(g);
}

// Scans until the scan leaves SCAN_RUNNING or 30 seconds pass, with `next` as the cursor and a 500
// µs sleep between steps. A scan still running at the deadline is cancelled and returns
// SCAN_RUNNING, so the caller's check against SCAN_DONE fails instead of hanging the test.
int scan_all(const std::string& install_dir, ins_source& src, const plan_scope& scope)
{
    scan_begin(install_dir, scope, src);
    int32_t next = 0;
    int result = SCAN_RUNNING;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((result = scan_step(next, false)) == SCAN_RUNNING && std::chrono::steady_clock::now() < deadline)
        usleep(500);
    if (result == SCAN_RUNNING) scan_cancel();
    return result;
}

// Counts each question the plan asks and answers ANSWER_KEEP. The test expects zero questions, so
// the plan must settle every folder case on its own.
struct never_asked : ins_plan_question {
    int asked = 0;
    int ask(const std::string&, bool) override { return ++asked, ANSWER_KEEP; }
};

}  // namespace

TEST(folder_in_the_way, scan_lists_it_for_that_file_and_the_plan_writes_there)
{
    rig::temp_dir dir("skyrelm-folder");
    const std::string install = dir.path();
    // Docs holds a user file, Empty is an empty folder, Old holds a file, good.txt matches its
    // signature, and Linked is a symbolic link to the Docs folder.
    ASSERT_TRUE(rig::write_file(install + "Docs/user notes.txt", "mine"));
    ASSERT_EQ(mkdir((install + "Empty").c_str(), 0755), 0);
    ASSERT_TRUE(rig::write_file(install + "Old/kept.txt", "mine too"));
    ASSERT_TRUE(rig::write_file(install + "good.txt", "good"));
    ASSERT_EQ(symlink((install + "Docs").c_str(), (install + "Linked").c_str()), 0);

    ins_source src;
    add_group(src, "Docs", {md5_of("docs")});
    add_group(src, "Empty", {md5_of("empty")});
    add_group(src, "Old", {md5_of("old"), "GONE"});  // the release dropped the file Old
    add_group(src, "good.txt", {md5_of("good")});
    add_group(src, "Linked", {md5_of("linked")});
    plan_scope scope;
    ASSERT_EQ(scan_all(install, src, scope), SCAN_DONE);
    // Rows follow the order of the add_group calls, because the loop below pairs them with the
    // groups by index. A null `have` skips the signature check for that row.
    struct {
        const char* path;
        const char* have;
        file_state state;
        int install_mark, delete_mark;
    } expected[] = {
        {"Docs", SIGNATURE_FOLDER, HAVE_SPECIAL, 1, 0},
        {"Empty", SIGNATURE_FOLDER, HAVE_SPECIAL, 1, 0},
        {"Old", SIGNATURE_FOLDER, HAVE_MISSING, 0, 0},
        {"good.txt", nullptr, HAVE_MATCH, 0, 0},
        {"Linked", SIGNATURE_FOLDER, HAVE_SPECIAL, 1, 0},
    };
    never_asked question;
    ASSERT_EQ(build_plan(install, scope, &question, src), 1);
    EXPECT_EQ(question.asked, 0);
    // The ASSERT_EQ on the path stops the loop at the first row that no longer lines up with its
    // group, so later rows are not checked against the wrong group.
    for (size_t i = 0; i < src.groups.size(); ++i) {
        const ins_file_entry& e = src.groups[i].current();
        SCOPED_TRACE(expected[i].path);
        ASSERT_EQ(e.path, expected[i].path);
        if (expected[i].have) {
            EXPECT_EQ(e.have_signature, expected[i].have);
        }
        // Only the row expected to be HAVE_MATCH counts as verified; each folder row stays
        // unverified.
        EXPECT_EQ(e.verified, expected[i].state == HAVE_MATCH ? 1 : 0);
        EXPECT_EQ(classify_file(src.groups[i]), expected[i].state);
        EXPECT_EQ(e.install_mark, expected[i].install_mark);
        EXPECT_EQ(e.delete_mark, expected[i].delete_mark);
    }
    // Nothing of the user's went with the plan or the deletion.
    const ins_delete_report deleted = delete_unwanted(install, src);
    // No deletions and no failures: the Old folder stays with kept.txt inside, although the
    // release dropped the file Old.
    EXPECT_EQ(deleted.deleted, 0);
    EXPECT_TRUE(deleted.failed.empty());
    EXPECT_EQ(rig::read_file(install + "Docs/user notes.txt"), "mine");
    EXPECT_EQ(rig::read_file(install + "Old/kept.txt"), "mine too");
}

// From real nginx: an empty folder in the way gives way to the file; one
// that holds a file fails that file, by its path, and keeps what it holds.
TEST(folder_in_the_way, writer_replaces_an_empty_folder_only)
{
    release rel;
    // The release has files named Docs and Manual where the install folder will hold folders by
    // those names.
    ASSERT_TRUE(rel.publish({{"common/Docs", "docs became a file\n"},
                             {"common/Manual", std::string(4000, 'm')},
                             {"common/readme.txt", "Read me first.\n"}},
                            "plain Docs\n"));
    rig::nginx_server mirror;
    ASSERT_TRUE(start_mirror(mirror, rel.pub()));
    struct {
        const char* name;
        const char* user_file;  // inside Docs/, or none: Docs/ is empty
        int result;
    } cases[] = {
        {"empty folders", nullptr, STEP_FINISHED},
        {"a folder with the user's file", "Docs/notes.txt", STEP_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rebuilds the install folder from nothing, so the first case's writes cannot
        // reach the second.
        rig::remove_tree(rel.install());
        ASSERT_EQ(mkdir(rel.install().c_str(), 0755), 0);
        ASSERT_EQ(mkdir((rel.install() + "Docs").c_str(), 0755), 0);
        // Manual stays empty in both cases, so in the second case only Docs, which holds the
        // user's file, can fail.
        ASSERT_EQ(mkdir((rel.install() + "Manual").c_str(), 0755), 0);
        if (c.user_file) {
            ASSERT_TRUE(rig::write_file(rel.install() + c.user_file, "the user's"));
        }
        ins_source src;
        ASSERT_TRUE(rel.load(&src));
        plan_scope scope;
        ASSERT_EQ(scan_all(rel.install(), src, scope), SCAN_DONE);
        ASSERT_EQ(build_plan(rel.install(), scope, nullptr, src), 1);
        // Three files: Docs, Manual and readme.txt, with both folders in the way still counted as
        // files to install.
        ASSERT_EQ(count_plan_totals(src).files_to_install, 3);
        ins_server_list list;
        list.servers = {server_at(mirror.host_port(), "/", "mirror")};
        ins_job job(job_config(&src, &list, rel.install()));
        int next_submit = 0, next_done = 0;
        const drive_result d = drive(job, &next_submit, &next_done, -1, 30000);
        ASSERT_EQ(d.result, c.result) << job.error_sentence();
        if (c.result == STEP_FINISHED) {
            EXPECT_TRUE(check_install(src, rel.install()));
            continue;
        }
        // The failure is reported as the EISDIR errno status, with the Docs path as its subject
        // and as part of the sentence the user reads.
        EXPECT_EQ(job.error(nullptr, false), errno_status(EISDIR));
        EXPECT_EQ(job.error_subject(), rel.install() + "Docs");
        const std::string sentence = job.error_sentence();
        EXPECT_NE(sentence.find(rel.install() + "Docs"), std::string::npos) << sentence;
        EXPECT_NE(sentence.find("folder"), std::string::npos) << sentence;
        // Exactly one failed file: the folder holding the user's file, and no other file of the
        // release.
        EXPECT_EQ(job.failed_files, 1);
        // The job is cancelled before the checks that the user's file is unchanged and that
        // leftovers finds nothing under the install folder.
        job.cancel();
        EXPECT_EQ(rig::read_file(rel.install() + c.user_file), "the user's");
        EXPECT_TRUE(leftovers(rel.install()).empty());
    }
}
