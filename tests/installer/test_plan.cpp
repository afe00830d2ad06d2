// Install plan: scan of existing files, comparison rules, the modified-file
// question, totals, folders, deletion and the scenery grid, on small real
// folders.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "files/FILE_ops.h"
#include "installer/ins_md5.h"
#include "installer/ins_plan.h"
#include "installer/ins_scan_stages.h"
#include "rig/nginx_rig.h"
#include "services/hl_log.h"

namespace {

std::string md5(const std::string& s) { return ins_md5_hex(s.data(), s.size()); }

// One group per call; older signatures first, the current one last.
void add_group(ins_source& src, const std::string& path, std::vector<std::string> sigs, int platform = 0,
               float kb = 1.0f)
{
    ins_file_group g;
    for (const std::string& s : sigs) {
        ins_file_entry e;
        e.path = path;
        e.signature = s;
        e.platform = platform;
        e.download_kb = kb;
        e.install_kb = kb * 2;
        g.entries.push_back(e);
    }
    src.groups.push_back(g);
}

int run_scan(const std::string& dir, ins_source& src, bool quick, const plan_scope& scope = plan_scope{})
{
    scan_begin(dir, scope, src);
    int32_t next = 0;
    for (int frame = 0; frame < 100000; ++frame) {
        float fraction = -1;
        const int r = scan_step(next, quick, &fraction);
        EXPECT_GE(fraction, 0.0f);
        EXPECT_LE(fraction, 1.0f);
        if (r != SCAN_RUNNING) return r;
        usleep(200);
    }
    ADD_FAILURE() << "scan did not end";
    scan_cancel();
    return -1;
}

// Answers from a script, one per question, and records what was asked.
struct scripted_question : ins_plan_question {
    std::vector<int> answers;
    std::vector<std::string> asked;
    std::vector<bool> deleting;
    int ask(const std::string& full_path, bool del) override
    {
        asked.push_back(full_path);
        deleting.push_back(del);
        return asked.size() <= answers.size() ? answers[asked.size() - 1] : ANSWER_CANCEL;
    }
};

// Base and tile files of this build's system, every scenery cell wanted.
plan_scope whole_world()
{
    plan_scope scope;
    for (int32_t& c : scope.grid) c = 1;
    return scope;
}

struct plan_test : ::testing::Test {
    rig::temp_dir tmp{"skyrelm_plan"};
    std::string dir = tmp.path() + "Skyrelm/";
    ins_source src;
    plan_scope scope = whole_world();
    void put(const std::string& rel, const std::string& bytes) { ASSERT_TRUE(rig::write_file(dir + rel, bytes)); }
};

}  // namespace

// ---------------------------------------------------------------- scan

TEST_F(plan_test, ScanFindsSignaturesOfPresentMissingAndLargeFiles)
{
    const std::string big(SCAN_INLINE_LIMIT * 3 + 17, 'x');  // hashed from disk, not carried
    put("a.txt", "alpha");
    put("sub/b.txt", "changed by user");
    put("big.bin", big);
    add_group(src, "a.txt", {md5("alpha")});
    add_group(src, "sub/b.txt", {md5("beta")});
    add_group(src, "missing.txt", {md5("gamma")});
    add_group(src, "big.bin", {md5(big)});
    add_group(src, "win_only.dll", {md5("w")}, 2);  // not for this system: not scanned

    ASSERT_EQ(run_scan(dir, src, false), SCAN_DONE);
    EXPECT_FALSE(scan_running());
    EXPECT_EQ(src.groups[0].current().have_signature, md5("alpha"));
    EXPECT_EQ(src.groups[0].current().verified, 1);
    EXPECT_EQ(src.groups[1].current().have_signature, md5("changed by user"));
    EXPECT_EQ(src.groups[1].current().verified, 0);
    EXPECT_EQ(src.groups[2].current().have_signature, "NONE");
    EXPECT_EQ(src.groups[2].current().verified, 0);
    EXPECT_EQ(src.groups[3].current().have_signature, md5(big));
    EXPECT_EQ(src.groups[3].current().verified, 1);
    EXPECT_EQ(src.groups[4].current().have_signature, "");

    // A quick scan only tests existence and trusts what is there.
    for (auto& g : src.groups) g.current().have_signature.clear();
    ASSERT_EQ(run_scan(dir, src, true), SCAN_DONE);
    EXPECT_EQ(src.groups[1].current().have_signature, md5("beta"));
    EXPECT_EQ(src.groups[2].current().have_signature, "NONE");
}

TEST_F(plan_test, ScanOfMissingFolderMarksEverythingAbsent)
{
    add_group(src, "a.txt", {md5("a")});
    add_group(src, "b.txt", {"GONE"});
    ASSERT_EQ(run_scan(dir, src, false), SCAN_DONE);
    for (auto& g : src.groups) {
        EXPECT_EQ(g.current().have_signature, "NONE");
        EXPECT_EQ(g.current().verified, 0);
    }
}

// Files whose folder is not on disk are answered without reading them; a
// folder that cannot be looked at for another reason still fails the scan.
TEST_F(plan_test, ScanAnswersFilesOfMissingFoldersAndReportsOtherFolderFailures)
{
    struct row {
        const char* what;
        const char* path;  // the one group's path
        void (*layout)(plan_test&);
        int result;
        std::string have;  // for SCAN_DONE
    };
    const std::vector<row> rows = {
        {"nested folders missing", "gone/deeper/f.txt", [](plan_test&) {}, SCAN_DONE, "NONE"},
        {"a file where the folder should be", "plain/f.txt", [](plan_test& t) { t.put("plain", "x"); }, SCAN_DONE,
         "NONE"},
        {"folder there, file missing", "there/f.txt", [](plan_test& t) { t.put("there/other", "x"); }, SCAN_DONE,
         "NONE"},
        {"folder there, file there", "there/f.txt", [](plan_test& t) { t.put("there/f.txt", "abc"); }, SCAN_DONE,
         md5("abc")},
        {"folder is a link to itself", "loop/f.txt",
         [](plan_test& t) { ASSERT_EQ(symlink("loop", (t.dir + "loop").c_str()), 0); }, SCAN_FAILED, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        rig::temp_dir fresh{"skyrelm_plan_folders"};
        dir = fresh.path();
        r.layout(*this);
        src.groups.clear();
        // A missing folder before and after the row's group: answered the same way.
        add_group(src, "absent/a.txt", {md5("a")});
        add_group(src, r.path, {md5("abc")});
        add_group(src, "absent/b.txt", {md5("b")});
        ASSERT_EQ(run_scan(dir, src, false), r.result);
        if (r.result == SCAN_FAILED) {
            std::string subject;
            EXPECT_EQ(scan_error(&subject), errno_status(ELOOP));
            EXPECT_EQ(subject, dir + r.path);
            scan_cancel();
            continue;
        }
        EXPECT_EQ(src.groups[1].current().have_signature, r.have);
        EXPECT_EQ(src.groups[1].current().verified, r.have == md5("abc") ? 1 : 0);
        for (int g : {0, 2}) {
            EXPECT_EQ(src.groups[g].current().have_signature, "NONE") << g;
            EXPECT_EQ(src.groups[g].current().verified, 0) << g;
        }
    }
}

TEST_F(plan_test, ScanOfUnreadableEntryFailsWithItsPath)
{
    put("ok.txt", "fine");
    // A link to itself cannot be resolved (ELOOP). A folder at a file's path
    // is no such failure: the scan reports that file alone.
    ASSERT_EQ(symlink((dir + "is_a_loop").c_str(), (dir + "is_a_loop").c_str()), 0);
    add_group(src, "ok.txt", {md5("fine")});
    add_group(src, "is_a_loop", {md5("x")});
    ASSERT_EQ(run_scan(dir, src, false), SCAN_FAILED);
    std::string subject;
    EXPECT_EQ(scan_error(&subject), errno_status(ELOOP));
    EXPECT_EQ(subject, dir + "is_a_loop");
    scan_cancel();
    EXPECT_FALSE(scan_running());
}

TEST_F(plan_test, ScanWithMoreFilesThanTheQueuesHoldCompletes)
{
    std::map<int, std::string> body;
    for (int i = 0; i < 600; ++i) {
        body[i] = "file " + std::to_string(i);
        if (i % 3) put("many/" + std::to_string(i), body[i]);
        add_group(src, "many/" + std::to_string(i), {md5(body[i])});
    }
    ASSERT_EQ(run_scan(dir, src, false), SCAN_DONE);
    for (int i = 0; i < 600; ++i)
        EXPECT_EQ(src.groups[i].current().verified, i % 3 ? 1 : 0) << i;

    // Cancelling half-way drains and tears down without losing a record.
    scan_begin(dir, scope, src);
    int32_t next = 0;
    EXPECT_EQ(scan_step(next, false), SCAN_RUNNING);
    scan_cancel();
    EXPECT_FALSE(scan_running());
}

// ---------------------------------------------------------------- comparison rules

TEST_F(plan_test, ComparisonRulesWithAndWithoutAsking)
{
    const std::string v1 = md5("v1"), v2 = md5("v2"), mine = md5("mine");
    struct row {
        const char* what;
        std::vector<std::string> sigs;  // entries of the group, current last
        std::string have;
        bool tile_selected;
        int answer;            // 0: no question expected
        int install, del;      // marks when asking
        int install_no_ask, del_no_ask;
    };
    const std::vector<row> rows = {
        {"absent, wanted", {v2}, "NONE", true, 0, 1, 0, 1, 0},
        {"up to date", {v1, v2}, v2, true, 0, 0, 0, 0, 0},
        {"older known version", {v1, v2}, v1, true, 0, 1, 0, 1, 0},
        {"modified, overwrite", {v1, v2}, mine, true, ANSWER_REPLACE, 1, 0, 1, 0},
        {"modified, keep", {v1, v2}, mine, true, ANSWER_KEEP, 0, 0, 1, 0},
        {"gone, absent", {v1, "GONE"}, "NONE", true, 0, 0, 0, 0, 0},
        {"gone, known version", {v1, "GONE"}, v1, true, 0, 0, 1, 0, 1},
        {"gone, modified, delete", {v1, "GONE"}, mine, true, ANSWER_REPLACE, 0, 1, 0, 1},
        {"gone, modified, keep", {v1, "GONE"}, mine, true, ANSWER_KEEP, 0, 0, 0, 1},
        {"tile unselected, present", {v2}, v2, false, 0, 0, 1, 0, 1},
        {"tile unselected, absent", {v2}, "NONE", false, 0, 0, 0, 0, 0},
        {"tile unselected, modified", {v2}, mine, false, ANSWER_KEEP, 0, 0, 0, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        src.groups.clear();
        for (int32_t& c : scope.grid) c = 0;
        add_group(src, "d/f.txt", r.sigs);
        if (!r.tile_selected) {
            ins_file_entry& e = src.groups.back().current();
            e.is_tile = 1;
            e.west_cell = e.east_cell = 6;
            e.south_cell = e.north_cell = 13;
        }
        src.groups.back().current().have_signature = r.have;

        scripted_question q;
        q.answers = {r.answer};
        EXPECT_EQ(build_plan(dir, scope, &q, src), 1);
        EXPECT_EQ(q.asked.size(), r.answer ? 1u : 0u);
        if (r.answer && !q.asked.empty()) {
            EXPECT_EQ(q.asked[0], dir + "d/f.txt");
            EXPECT_EQ(q.deleting[0], r.del_no_ask == 1);
        }
        EXPECT_EQ(src.groups[0].current().install_mark, r.install);
        EXPECT_EQ(src.groups[0].current().delete_mark, r.del);

        EXPECT_EQ(build_plan(dir, scope, nullptr, src), 1);
        EXPECT_EQ(src.groups[0].current().install_mark, r.install_no_ask);
        EXPECT_EQ(src.groups[0].current().delete_mark, r.del_no_ask);
    }
}

TEST_F(plan_test, FolderAnswersApplyToLaterFilesOfThatFolderOnly)
{
    const std::string mine = md5("mine");
    for (const char* p : {"keep/a", "keep/b", "keep/sub/c", "repl/a", "repl/b", "other/a"}) {
        add_group(src, p, {md5("v")});
        src.groups.back().current().have_signature = mine;
    }
    scripted_question q;
    q.answers = {ANSWER_KEEP_FOLDER, ANSWER_REPLACE, ANSWER_REPLACE_FOLDER, ANSWER_KEEP};
    ASSERT_EQ(build_plan(dir, scope, &q, src), 1);
    EXPECT_EQ(q.asked, (std::vector<std::string>{dir + "keep/a", dir + "keep/sub/c", dir + "repl/a",
                                                 dir + "other/a"}));
    const int want[] = {0, 0, 1, 1, 1, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(src.groups[i].current().install_mark, want[i]) << i;

    // The folder decisions last for one plan: the next plan asks again.
    scripted_question again;
    again.answers = {ANSWER_CANCEL};
    EXPECT_EQ(build_plan(dir, scope, &again, src), 0);
    EXPECT_EQ(again.asked.size(), 1u);
}

TEST_F(plan_test, CancelEndsThePlanAndLaterGroupsGetNoMarks)
{
    add_group(src, "first", {md5("v")});
    src.groups.back().current().have_signature = "NONE";
    add_group(src, "modified", {md5("v")});
    src.groups.back().current().have_signature = md5("mine");
    add_group(src, "after", {md5("v")});
    src.groups.back().current().have_signature = "NONE";
    src.groups.back().current().install_mark = 1;  // left over from an earlier plan
    scripted_question q;
    q.answers = {ANSWER_CANCEL};
    EXPECT_EQ(build_plan(dir, scope, &q, src), 0);
    EXPECT_EQ(src.groups[0].current().install_mark, 1);
    EXPECT_EQ(src.groups[2].current().install_mark, 0);
}

TEST_F(plan_test, TotalsPositionsAndPlatformFilter)
{
    add_group(src, "a", {md5("a")}, 0, 10);
    add_group(src, "linux_only", {md5("l")}, 3, 30);
    add_group(src, "windows_only", {md5("w")}, 2, 50);
    add_group(src, "gone", {md5("g"), "GONE"}, 0, 5);
    for (auto& g : src.groups) g.current().have_signature = "NONE";
    src.groups[3].current().have_signature = md5("g");

    ins_plan_totals totals = plan_totals(dir, scope, src);
    EXPECT_EQ(totals.files_to_install, 2);
    EXPECT_EQ(totals.files_to_delete, 1);
    EXPECT_FLOAT_EQ(totals.download_kb, 40);
    EXPECT_FLOAT_EQ(totals.install_kb, 80);
    EXPECT_EQ(src.groups[2].current().install_mark, 0);
    EXPECT_FLOAT_EQ(src.groups[0].current().progress_position, 0.0f);
    EXPECT_FLOAT_EQ(src.groups[1].current().progress_position, 0.25f);
    EXPECT_FLOAT_EQ(src.groups[2].current().progress_position, 1.0f);

    scope.target_os = 2;
    plan_totals(dir, scope, src);
    EXPECT_EQ(src.groups[1].current().install_mark, 0);
    EXPECT_EQ(src.groups[2].current().install_mark, 1);

    for (auto& g : src.groups) g.current().have_signature = g.current().signature;
    src.groups[3].current().have_signature = "NONE";
    totals = plan_totals(dir, scope, src);
    EXPECT_EQ(totals.files_to_install, 0);
    for (auto& g : src.groups) EXPECT_FLOAT_EQ(g.current().progress_position, 0.5f);
}

// ---------------------------------------------------------------- folders and deletion

TEST_F(plan_test, CreateFoldersMakesInstallFileAndUserFolders)
{
    add_group(src, "Resources/plugins/x/a.dll", {md5("a")});
    add_group(src, "top.txt", {md5("t")});
    add_group(src, "unmarked/f", {md5("u")});
    src.groups[0].current().install_mark = 1;
    src.groups[1].current().install_mark = 1;
    const std::string deep = tmp.path() + "one/two/Skyrelm/";
    ASSERT_EQ(create_folders(deep, scope, src), 0);
    for (const char* f : {"Resources/plugins/x", "Output/FMS plans", "Output/logbooks", "Output/replays",
                          "Output/situations", "Output/preferences"})
        EXPECT_EQ(FILE_is_dir(deep + f), 1) << f;
    EXPECT_EQ(FILE_is_dir(deep + "unmarked"), 0);
    EXPECT_EQ(create_folders(deep, scope, src), 0);  // existing folders are fine

    // A file where a folder must go stops the step with its code.
    ASSERT_TRUE(rig::write_file(tmp.path() + "blocked/Resources", "a file"));
    EXPECT_NE(create_folders(tmp.path() + "blocked/", scope, src), 0);
}

TEST_F(plan_test, DeleteUnwantedRemovesFilesAndEmptiedFolders)
{
    put("a/b/c/only.txt", "1");
    put("a/keep.txt", "2");
    put("x/y.txt", "3");
    add_group(src, "a/b/c/only.txt", {"GONE"});
    add_group(src, "x/y.txt", {"GONE"});
    add_group(src, "never/there.txt", {"GONE"});  // failure is only logged
    for (auto& g : src.groups) g.current().delete_mark = 1;
    chmod((dir + "x/y.txt").c_str(), 0444);
    rig::log_capture log;
    delete_unwanted(dir, src);
    flush_log();
    EXPECT_FALSE(rig::path_exists(dir + "a/b"));
    EXPECT_TRUE(rig::path_exists(dir + "a/keep.txt"));
    // Every folder on the way is tried; one that keeps a file stays, and
    // the log says why.
    EXPECT_NE(rig::read_file(log.path()).find("Deleting file " + dir + "a/: Directory not empty"), std::string::npos)
        << rig::read_file(log.path());
    EXPECT_FALSE(rig::path_exists(dir + "x"));
    EXPECT_TRUE(rig::path_exists(dir));
    for (auto& g : src.groups) EXPECT_EQ(g.current().have_signature, "NONE");
}

TEST_F(plan_test, DeleteNeverReachesThroughALink)
{
    const std::string outside = tmp.path() + "outside/";
    ASSERT_TRUE(rig::write_file(outside + "victim.txt", "precious"));
    ASSERT_TRUE(rig::write_file(outside + "target.txt", "also precious"));
    chmod((outside + "target.txt").c_str(), 0444);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), (dir + "linked").c_str()), 0);
    ASSERT_EQ(symlink((outside + "target.txt").c_str(), (dir + "file_link").c_str()), 0);
    add_group(src, "linked/victim.txt", {"GONE"});
    add_group(src, "file_link", {"GONE"});
    for (auto& g : src.groups) g.current().delete_mark = 1;
    delete_unwanted(dir, src);
    EXPECT_EQ(rig::read_file(outside + "victim.txt"), "precious");
    EXPECT_TRUE(rig::path_exists(dir + "linked"));
    EXPECT_FALSE(rig::path_exists(dir + "file_link"));  // the link itself goes
    struct stat st {};
    ASSERT_EQ(stat((outside + "target.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
}
TEST(plan_file_state, ModifiedIsASignatureTheGroupDoesNotKnow)
{
    const std::string v1 = md5("v1"), v2 = md5("v2"), v3 = md5("v3"), mine = md5("mine");
    struct row {
        const char* what;
        std::vector<std::string> sigs;  // entries of the group, current last
        std::string have;
        file_state want;
    };
    const std::vector<row> rows = {
        {"never scanned", {v1, v2}, "", HAVE_MISSING},
        {"absent", {v1, v2}, "NONE", HAVE_MISSING},
        {"pipe or device", {v1, v2}, "SPECIAL", HAVE_SPECIAL},
        {"current", {v1, v2}, v2, HAVE_MATCH},
        {"current, no older entries", {v2}, v2, HAVE_MATCH},
        {"older entry", {v1, v2}, v1, HAVE_OLDER},
        {"oldest of several", {v1, v2, v3}, v1, HAVE_OLDER},
        {"unknown", {v1, v2}, mine, HAVE_MODIFIED},
        {"unknown, no older entries", {v2}, mine, HAVE_MODIFIED},
        {"dropped file, released version", {v1, "GONE"}, v1, HAVE_OLDER},
        {"dropped file, edited", {v1, "GONE"}, mine, HAVE_MODIFIED},
    };
    ASSERT_EQ(std::string(SIGNATURE_NONE), "NONE");
    ASSERT_EQ(std::string(SIGNATURE_SPECIAL), "SPECIAL");
    for (const row& r : rows) {
        ins_source src;
        add_group(src, "d/f.txt", r.sigs);
        src.groups.back().current().have_signature = r.have;
        EXPECT_EQ(classify_file(src.groups.back()), r.want) << r.what;
    }
}

// ---------------------------------------------------------------- scenery grid

TEST(plan_scenery, CellsSelectedRanges)
{
    plan_scope scope;
    scope.grid[6 * 18 + 13] = 1;
    struct row { int w, s, e, n, want; };
    const row rows[] = {{6, 13, 6, 13, 1}, {0, 0, 35, 17, 1}, {7, 13, 35, 17, 0}, {6, 14, 6, 17, 0},
                        {6, 13, 5, 13, 0} /* empty range */, {0, 0, 5, 17, 0}};
    for (const row& r : rows) EXPECT_EQ(cells_selected(r.w, r.s, r.e, r.n, scope), r.want);
}

TEST(plan_scenery, DefaultRegions)
{
    plan_scope scope;
    select_default_scenery(scope);
    const auto& grid = scope.grid;
    int count = 0;
    for (int v : grid) count += v;
    EXPECT_EQ(count, 8 * 5 + 3 * 3 + 5 * 4);
    EXPECT_EQ(grid[5 * 18 + 12], 1);
    EXPECT_EQ(grid[12 * 18 + 16], 1);
    EXPECT_EQ(grid[18 * 18 + 14], 1);
    EXPECT_EQ(grid[33 * 18 + 8], 1);
    EXPECT_EQ(grid[13 * 18 + 12], 0);
}

TEST(plan_scenery, InstalledSceneryFromNavDataFolders)
{
    rig::temp_dir tmp("skyrelm_scn");
    const std::string nav = tmp.path() + "Global Scenery/pack/Earth nav data/";
    ASSERT_TRUE(rig::write_file(nav + "+40-120/+42-118.dsf", "x"));
    ASSERT_TRUE(rig::write_file(tmp.path() + "Global Scenery/other/Earth nav data/-90-180/a.dsf", "x"));
    ASSERT_EQ(mkdir((nav + "+30+010").c_str(), 0755), 0);  // empty: not installed
    ASSERT_TRUE(rig::write_file(nav + "+41-120/x.dsf", "x"));  // not on the 10-degree lattice
    plan_scope scope = whole_world();
    select_installed_scenery(tmp.path(), scope);
    const auto& grid = scope.grid;
    int count = 0;
    for (int v : grid) count += v;
    EXPECT_EQ(count, 2);
    EXPECT_EQ(grid[6 * 18 + 13], 1);
    EXPECT_EQ(grid[0], 1);
}
