// The install run: one record strings the engine's steps together for every
// kind of job. A table of (kind of job, what is on disk, resume record,
// answers) against the states passed through and the outcome, on a real
// release served by nginx.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "installer/ins_run.h"
#include "installer/test_job_fixture.h"
#include "rig/toolkit.h"

namespace {

using namespace jobfix;
using S = ins_run_state;

struct run_trace {
    std::vector<S> states;
    std::vector<std::string> questions;  // paths asked about, relative
    std::vector<ins_run_notice_kind> notices;
};

// Steps a run like a front end: the answers go to the questions in order; a
// run back in CONFIRM (the question was cancelled) is cancelled.
run_trace drive_run(ins_run& run, const std::string& dir, std::vector<int> answers)
{
    run_trace t;
    t.states.push_back(run.state());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ins_run_finished(run.state()) && std::chrono::steady_clock::now() < end) {
        const S s = run.step();
        for (const ins_run_notice& n : run.take_notices()) t.notices.push_back(n.kind);
        if (t.states.back() != s) t.states.push_back(s);
        if (s == S::question && !run.question_path().empty()) {
            t.questions.push_back(run.question_path().substr(dir.size()));
            const int a = answers.empty() ? ANSWER_CANCEL : answers.front();
            if (!answers.empty()) answers.erase(answers.begin());
            run.answer(a);
        } else if (s == S::confirm) {
            run.cancel();
            t.states.push_back(run.state());
        } else if (s == S::writing) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return t;
}

std::string names(const std::vector<S>& states)
{
    std::string out;
    for (S s : states) out += std::string(out.empty() ? "" : ", ") + ins_run_state_name(s);
    return out;
}

}  // namespace

TEST(install_run, sequence_by_kind_of_job_disk_and_answers)
{
    release rel;
    ASSERT_TRUE(rel.publish(small_product(12), small_rules()));
    rig::nginx_server m;
    ASSERT_TRUE(start_mirror(m, rel.pub()));
    // The registry of installs goes into the test's own folder.
    rig::scoped_env home("XDG_DATA_HOME", rel.root / "data");
    const std::string edited = "common/Aircraft/part 0/file3.acf";

    struct Case {
        const char* name;
        ins_run_kind kind;
        std::function<void(release&, const std::string& dir)> before;  // what is on disk
        std::vector<int> answers;
        std::vector<S> states;
        ins_run_failure failure;
        std::function<void(const ins_run_outcome&, const run_trace&, const std::string& dir)> check;
        int32_t target_os = 3;
        bool new_folder = false;
        bool folder_on_confirm = false;
    };
    // A run that brings the folder to the release for a platform.
    auto installed = [&](int32_t os) {
        return [&, os](release&, const std::string& dir) {
            ins_run_request r;
            r.install_dir = dir;
            r.source = ins_run_source::already_loaded;
            r.target_os = os;
            ins_run run(r);
            drive_run(run, dir, {});
            ASSERT_EQ(run.state(), S::done) << run.outcome().sentence;
        };
    };
    auto edited_file = [&](release& rl, const std::string& dir) {
        installed(3)(rl, dir);
        ASSERT_TRUE(rig::write_file(dir + "Aircraft/part 0/file3.acf", "the user's own edit"));
    };
    const std::vector<S> full = {S::locking, S::source, S::scan, S::plan, S::question, S::disk_space, S::writing, S::done};
    const std::vector<S> nothing = {S::locking, S::source, S::scan, S::plan, S::done};
    const Case cases[] = {
        {"update of an empty folder", ins_run_kind::update, nullptr, {}, full, ins_run_failure::none,
         [&](const ins_run_outcome& o, const run_trace&, const std::string& dir) {
             EXPECT_TRUE(o.complete());
             EXPECT_EQ(o.installed, o.totals.files_to_install);
             EXPECT_TRUE(check_install(install_source, dir));
         }},
        {"update of an up-to-date folder", ins_run_kind::update, installed(3), {}, nothing, ins_run_failure::none,
         [&](const ins_run_outcome& o, const run_trace&, const std::string&) { EXPECT_TRUE(o.up_to_date); }},
        {"modified file kept", ins_run_kind::update, edited_file, {ANSWER_KEEP},
         {S::locking, S::source, S::scan, S::plan, S::question, S::done}, ins_run_failure::none,
         [&](const ins_run_outcome& o, const run_trace& t, const std::string& dir) {
             EXPECT_EQ(t.questions, std::vector<std::string>{"Aircraft/part 0/file3.acf"});
             EXPECT_TRUE(o.up_to_date);
             EXPECT_EQ(o.kept_modified, 1);
             EXPECT_EQ(rig::read_file(dir + "Aircraft/part 0/file3.acf"), "the user's own edit");
         }},
        {"modified file replaced", ins_run_kind::update, edited_file, {ANSWER_REPLACE_FOLDER}, full,
         ins_run_failure::none,
         [&](const ins_run_outcome& o, const run_trace& t, const std::string& dir) {
             EXPECT_EQ(t.questions.size(), 1u);
             EXPECT_EQ(o.installed, 1);
             EXPECT_TRUE(check_install(install_source, dir));
         }},
        {"question cancelled", ins_run_kind::update, edited_file, {ANSWER_CANCEL},
         {S::locking, S::source, S::scan, S::plan, S::question, S::confirm, S::cancelled}, ins_run_failure::none,
         [&](const ins_run_outcome& o, const run_trace&, const std::string& dir) {
             EXPECT_FALSE(o.writing_started);
             EXPECT_EQ(rig::read_file(dir + "Aircraft/part 0/file3.acf"), "the user's own edit");
         }},
        {"new install", ins_run_kind::new_install, nullptr, {}, full, ins_run_failure::none,
         [&](const ins_run_outcome& o, const run_trace&, const std::string& dir) {
             EXPECT_TRUE(o.complete());
             EXPECT_TRUE(check_install(install_source, dir));
             EXPECT_FALSE(rig::path_exists(resume_record_path(dir))) << "the record of a completed install stays";
         },
         3, true},
        // The window plans a new install before the folder exists.
        {"new install whose folder is made on confirm", ins_run_kind::new_install, nullptr, {}, full,
         ins_run_failure::none,
         [&](const ins_run_outcome& o, const run_trace&, const std::string& dir) {
             EXPECT_TRUE(o.complete());
             EXPECT_TRUE(check_install(install_source, dir));
         },
         3, true, true},
        {"new install into a folder that exists", ins_run_kind::new_install, nullptr, {}, {S::locking, S::failed},
         ins_run_failure::folder_exists, nullptr},
        {"verify of a folder missing a file", ins_run_kind::verify,
         [&](release& rl, const std::string& dir) {
             installed(3)(rl, dir);
             ASSERT_EQ(unlink((dir + "readme.txt").c_str()), 0);
         },
         {}, nothing, ins_run_failure::none,
         [&](const ins_run_outcome& o, const run_trace&, const std::string& dir) {
             ASSERT_EQ(o.differences.size(), 1u);
             EXPECT_EQ(o.differences[0].what, ins_difference::missing);
             EXPECT_EQ(o.differences[0].path, "readme.txt");
             EXPECT_FALSE(rig::path_exists(dir + "readme.txt")) << "verify changed the folder";
         }},
        // The window used to read the record after the scan, which had
        // skipped the recorded platform's files: it installed them again.
        {"resume record's platform decides before the scan", ins_run_kind::update,
         [&](release& rl, const std::string& dir) {
             installed(2)(rl, dir);
             int32_t grid[TILE_CELL_COUNT] = {};
             ASSERT_EQ(save_resume_record(dir, make_resume_record(install_source, 2, grid)), 0);
         },
         {}, nothing, ins_run_failure::none,
         [&](const ins_run_outcome& o, const run_trace& t, const std::string& dir) {
             EXPECT_TRUE(o.up_to_date) << o.totals.files_to_install << " file(s) to install";
             EXPECT_TRUE(o.resumed);
             EXPECT_NE(std::find(t.notices.begin(), t.notices.end(), ins_run_notice_kind::os_from_record),
                       t.notices.end());
             EXPECT_FALSE(rig::path_exists(resume_record_path(dir))) << "the completed job's record stays";
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(rel.load(&install_source));
        server_list.servers = {server_at(m.host_port(), "/", "Mirror")};
        const std::string dir = rel.root / ("case" + std::to_string(n++) + "/");
        if (!c.new_folder) {
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        }
        if (c.before) c.before(rel, dir);
        // The marks of a run before go with a fresh load.
        ASSERT_TRUE(rel.load(&install_source));
        ins_run_request r;
        r.kind = c.kind;
        r.install_dir = dir;
        r.source = ins_run_source::already_loaded;
        r.target_os = c.target_os;
        r.target_os_given = true;
        r.make_folder_on_confirm = c.folder_on_confirm;
        ins_run run(r);
        const run_trace t = drive_run(run, dir, c.answers);
        EXPECT_EQ(names(t.states), names(c.states));
        EXPECT_EQ(run.outcome().failure, c.failure) << run.outcome().sentence;
        if (c.check) c.check(run.outcome(), t, dir);
    }
    server_list.servers.clear();
    install_source = ins_source();
}

// The manifest's kilobytes are 1024 bytes: the free space must hold the
// install size in those (the window once compared kilobytes of 1000).
TEST(install_run, disk_space_is_compared_in_bytes)
{
    struct Case {
        uint64_t free_bytes;
        float install_kb;
        bool enough;
    } cases[] = {
        {1024001, 1000, true},
        {1024000, 1000, false},  // equal is not enough
        {1010000, 1000, false},  // enough only in kilobytes of 1000
        {0, 0, false},
    };
    for (const Case& c : cases) {
        ins_plan_totals totals;
        totals.install_kb = c.install_kb;
        const ins_space_check s = ins_space_of(1ULL << 40, c.free_bytes, totals);
        EXPECT_EQ(s.enough, c.enough) << c.free_bytes << " free for " << c.install_kb << " KB";
        EXPECT_DOUBLE_EQ(s.need_bytes, c.install_kb * 1024.0);
    }
}

// The window plans a new install before its folder exists: the space asked
// is that of the volume that will hold the folder, the deepest existing one
// above it.
TEST(install_run, disk_space_of_a_folder_not_made_yet_is_its_parents)
{
    rig::temp_dir tmp("skyrelm-run-space");
    ins_plan_totals totals;
    totals.install_kb = 1;
    const ins_space_check parent = ins_check_disk_space(tmp.path(), totals);
    ASSERT_TRUE(parent.known);
    for (const std::string& dir : {tmp.path() + "New Install/", tmp.path() + "a/b/c/", tmp.path() + "x"}) {
        const ins_space_check s = ins_check_disk_space(dir, totals);
        EXPECT_TRUE(s.known) << dir;
        EXPECT_EQ(s.total_bytes, parent.total_bytes) << dir;
        EXPECT_FALSE(rig::path_exists(dir)) << dir << " was made by asking";
    }
}

// A destination that is a mount point of its own: the space is that of the
// mounted volume, not of the one the mount point sits on.
TEST(install_run, disk_space_of_a_new_folder_on_a_mount_point)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    rig::temp_dir tmp("skyrelm-run-space");
    const std::string mnt = tmp.path() + "mnt/";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m"), 0);
    ins_plan_totals totals;
    totals.install_kb = 2048;
    const ins_space_check s = ins_check_disk_space(mnt + "New Install/", totals);
    umount2(mnt.c_str(), MNT_DETACH);
    EXPECT_EQ(s.total_bytes, 1u << 20);
    EXPECT_FALSE(s.enough);
}

// A scenery run held for confirmation waits in CONFIRM even while its
// selection asks for nothing, so a map can change it: every set_selection
// moves the totals and the disk space, and confirm() installs what is chosen.
TEST(install_run, scenery_selection_changes_while_held_for_confirm)
{
    release rel;
    std::vector<rig::product_file> files = small_product(4);
    const std::string gs = "common/Global Scenery/Pack/Earth nav data/";
    files.push_back({gs + "+40-120/+42-118.dsf", std::string(5000, 'n')});
    files.push_back({gs + "+00+020/+05+025.dsf", std::string(4000, 's')});
    ASSERT_TRUE(rel.publish(files, small_rules()));
    rig::nginx_server m;
    ASSERT_TRUE(start_mirror(m, rel.pub()));
    // The registry of installs goes into the test's own folder.
    rig::scoped_env home("XDG_DATA_HOME", rel.root / "data");
    const std::string dir = rel.install();
    server_list.servers = {server_at(m.host_port(), "/", "Mirror")};
    {
        ASSERT_TRUE(rel.load(&install_source));
        ins_run_request r;
        r.kind = ins_run_kind::new_install;
        r.install_dir = dir + "copy/";
        r.source = ins_run_source::already_loaded;
        r.scenery = ins_run_scenery::none;
        ins_run base(r);
        drive_run(base, r.install_dir, {});
        ASSERT_EQ(base.state(), S::done) << base.outcome().sentence;
    }
    ASSERT_TRUE(rel.load(&install_source));
    ins_run_request r;
    r.kind = ins_run_kind::scenery;
    r.install_dir = dir + "copy/";
    r.source = ins_run_source::already_loaded;
    r.hold_for_confirm = true;
    ins_run run(r);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (run.step() != S::confirm && !ins_run_finished(run.state()) && std::chrono::steady_clock::now() < end) {
    }
    ASSERT_EQ(run.state(), S::confirm) << run.outcome().sentence;
    EXPECT_EQ(run.outcome().totals.files_to_install, 0);

    int32_t all[TILE_CELL_COUNT], none[TILE_CELL_COUNT] = {};
    for (int i = 0; i < TILE_CELL_COUNT; ++i) all[i] = run.availability()[i] ? 1 : 0;
    struct Step {
        const int32_t* grid;
        int to_install;
    } steps[] = {{all, 2}, {none, 0}, {all, 2}};
    for (const Step& st : steps) {
        run.set_selection(st.grid);
        EXPECT_EQ(run.state(), S::confirm);
        EXPECT_EQ(run.outcome().totals.files_to_install, st.to_install);
        EXPECT_TRUE(run.outcome().space.known);
    }
    run.confirm();
    drive_run(run, r.install_dir, {});
    EXPECT_EQ(run.state(), S::done) << run.outcome().sentence;
    EXPECT_EQ(rig::read_file(r.install_dir + "Global Scenery/Pack/Earth nav data/+00+020/+05+025.dsf"),
              std::string(4000, 's'));
    server_list.servers.clear();
    install_source = ins_source();
}

// Root installing or updating where another account owns the folder: what
// the run makes goes to that account, which could otherwise no longer lock,
// resume or update its own install.
TEST(install_run, root_gives_what_it_makes_to_the_folders_owner)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const uid_t owner = rig::other_account::ID;
    release rel;
    ASSERT_TRUE(rel.publish(small_product(4), small_rules()));
    rig::nginx_server m;
    ASSERT_TRUE(start_mirror(m, rel.pub()));
    rig::scoped_env home("XDG_DATA_HOME", rel.root / "data");
    ASSERT_EQ(chown(rel.install().c_str(), owner, owner), 0);
    server_list.servers = {server_at(m.host_port(), "/", "Mirror")};
    const std::string dir = rel.install() + "copy/";

    // What under dir (the folder too) is not the owner's.
    auto not_owned = [&] {
        std::vector<std::string> wrong;
        struct stat st {};
        if (stat(dir.c_str(), &st) != 0 || st.st_uid != owner) wrong.push_back("(the folder)");
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
            const std::string path = entry.path().string();
            if (lstat(path.c_str(), &st) == 0 && (st.st_uid != owner || st.st_gid != owner))
                wrong.push_back(path.substr(dir.size()));
        }
        return wrong;
    };

    struct Job {
        const char* what;
        ins_run_kind kind;
        std::vector<rig::product_file> extra;  // published as v2 before the job
    } jobs[] = {
        {"new install under the account's folder", ins_run_kind::new_install, {}},
        {"update adding a file in a new folder", ins_run_kind::update,
         {{"common/Aircraft/New Plane/plane.acf", std::string(4000, 'p')}}},
    };
    for (const Job& job : jobs) {
        SCOPED_TRACE(job.what);
        if (!job.extra.empty()) {
            std::vector<rig::product_file> files = small_product(4);
            files.insert(files.end(), job.extra.begin(), job.extra.end());
            rel.version = "v2";
            ASSERT_TRUE(rel.publish(files, small_rules()));
        }
        ASSERT_TRUE(rel.load(&install_source));
        ins_run_request r;
        r.kind = job.kind;
        r.install_dir = dir;
        r.source = ins_run_source::already_loaded;
        r.scenery = ins_run_scenery::none;
        ins_run run(r);
        const run_trace t = drive_run(run, dir, {});
        ASSERT_EQ(run.state(), S::done) << run.outcome().sentence;
        EXPECT_EQ(std::count(t.notices.begin(), t.notices.end(), ins_run_notice_kind::files_given), 1);
        EXPECT_EQ(not_owned(), std::vector<std::string>());
    }
    EXPECT_EQ(rig::read_file(dir + "Aircraft/New Plane/plane.acf"), std::string(4000, 'p'));
    server_list.servers.clear();
    install_source = ins_source();
}
