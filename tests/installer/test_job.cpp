// The install job over real releases: mirrors on nginx, DVD sets in folders.
#include <gtest/gtest.h>

#include <atomic>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "services/hl_log.h"

#include "installer/test_job_fixture.h"
#include "rig/toolkit.h"

namespace {

using namespace jobfix;

TEST(install_job, new_install_from_two_mirrors)
{
    release rel;
    ASSERT_TRUE(rel.publish(small_product(), small_rules()));
    rig::nginx_server m1, m2;
    ASSERT_TRUE(start_mirror(m1, rel.pub()));
    ASSERT_TRUE(start_mirror(m2, rel.pub()));
    ins_source src;
    ASSERT_TRUE(rel.load(&src));
    const int wanted = mark_needed(src, rel.install());
    ASSERT_GT(wanted, 30);

    ins_server_list list;
    list.servers = {server_at(m1.host_port(), "/", "First mirror"), server_at(m2.host_port(), "/", "Second mirror")};
    ins_job_config cfg = job_config(&src, &list, rel.install());
    ins_job job(cfg);

    int next_submit = 0, next_done = 0;
    std::vector<ins_server_row> rows;
    float done = 0, total = 0;
    ASSERT_EQ(job.step(&next_submit, -1, &next_done), STEP_RUNNING);
    job.progress(&rows, &done, &total);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].label, "First mirror");
    EXPECT_EQ(rows[1].label, "Second mirror");
    EXPECT_GT(total, 0.0f);

    const drive_result d = drive(job, &next_submit, &next_done);
    ASSERT_EQ(d.result, STEP_FINISHED);
    EXPECT_TRUE(check_install(src, rel.install()));
    EXPECT_FALSE(job.built());
    const ins_job_stats s = job.stats();
    EXPECT_EQ(s.files, wanted);
    EXPECT_EQ(s.chunks, wanted - 2);  // the three plugins come in one archive
    EXPECT_EQ(s.retries, 0);
    EXPECT_FLOAT_EQ(s.total_kbytes, total);
    EXPECT_GT(s.dl_rate, 0.0f);
    EXPECT_EQ(next_submit, static_cast<int>(src.groups.size()));
    EXPECT_EQ(next_done, static_cast<int>(src.groups.size()));
    for (const ins_file_group& g : src.groups) {
        if (g.current().install_mark) {
            EXPECT_EQ(g.current().verified, 1) << g.current().path;
        }
    }
    // Both mirrors served payloads.
    EXPECT_NE(m1.access_log().find("GET /v1/"), std::string::npos);
    EXPECT_NE(m2.access_log().find("GET /v1/"), std::string::npos);
    // The Windows-only program was not marked and not installed.
    EXPECT_FALSE(rig::path_exists(rel.install() + "Skyrelm.exe"));

    // The statistics survive the teardown, for the front end's analytics.
    EXPECT_EQ(job.stats().files, wanted);
}

// Standard output of this process replaced by a pipe for the object's life:
// whatever is written to fd 1 meanwhile ends up in text().
class stdout_capture {
public:
    stdout_capture()
    {
        std::fflush(stdout);
        saved_ = dup(1);
        if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
        if (saved_ >= 0 && pipe_[1] >= 0) dup2(pipe_[1], 1);
    }
    ~stdout_capture() { restore(); }
    bool ok() const { return saved_ >= 0 && pipe_[0] >= 0; }
    std::string text()
    {
        restore();
        std::string out;
        char buf[4096];
        ssize_t n;
        while (pipe_[0] >= 0 && (n = read(pipe_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    void restore()
    {
        if (saved_ < 0) return;
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
        if (pipe_[1] >= 0) close(pipe_[1]);
        pipe_[1] = -1;
    }
    int saved_ = -1;
    int pipe_[2] = {-1, -1};
};

// A window has no standard output and the headless front end keeps its own
// there: the job's statistics reach the console callback, fd 1 sees nothing.
// Files are renamed into place unsynced; the job flushes every file system it
// wrote to once, at its end, and reports success only when that worked. The
// flush is a stand-in here: it records which file system it was given and
// answers the failure of the case (syncfs failing for real needs a dying disk).
namespace flushfake {
std::vector<dev_t> flushed;
int fail_with = 0;
std::atomic<bool> hold{false};  // a disk that takes its time: the flush waits while set
int flush(int fd)
{
    for (int waited = 0; hold && waited < 10000; ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    struct stat st;
    if (fstat(fd, &st) == 0) flushed.push_back(st.st_dev);
    if (fail_with) {
        errno = fail_with;
        return -1;
    }
    return ::syncfs(fd);
}
}  // namespace flushfake

TEST(install_job, success_waits_for_one_flush_of_each_file_system_written)
{
    struct flush_case {
        const char* name;
        bool plugins_on_tmpfs;  // Resources/plugins is a link to a folder on a tmpfs
        int fail_with;
    } cases[] = {
        {"one file system", false, 0},
        {"a folder link to another file system", true, 0},
        {"the flush fails", false, EIO},
        {"a slow flush", false, 0},
    };
    for (const flush_case& c : cases) {
        SCOPED_TRACE(c.name);
        release rel;
        ASSERT_TRUE(rel.publish(small_product(), small_rules()));
        rig::temp_dir other{"flush-other"};
        struct unmount {
            std::string dir;
            ~unmount() { if (!dir.empty()) umount2(dir.c_str(), MNT_DETACH); }
        } unmount_at_end;
        if (c.plugins_on_tmpfs) {
            if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
            if (mount("tmpfs", other.path().c_str(), "tmpfs", 0, "size=4m") != 0)
                GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
            unmount_at_end.dir = other.path();
            ASSERT_EQ(mkdir((rel.install() + "Resources").c_str(), 0755), 0);
            ASSERT_EQ(symlink(other.path().c_str(), (rel.install() + "Resources/plugins").c_str()), 0);
        }
        rig::nginx_server m;
        ASSERT_TRUE(start_mirror(m, rel.pub()));
        ins_source src;
        ASSERT_TRUE(rel.load(&src));
        mark_needed(src, rel.install());
        ins_server_list list;
        list.servers = {server_at(m.host_port(), "/", "Mirror")};
        ins_job_config cfg = job_config(&src, &list, rel.install());
        cfg.flush_file_system = flushfake::flush;
        flushfake::flushed.clear();
        flushfake::fail_with = c.fail_with;
        ins_job job(cfg);
        int next_submit = 0, next_done = 0;
        // A step never waits on the disk: while the flush is held, steps
        // after the chain has ended still answer that the job runs.
        const bool slow = std::string(c.name) == "a slow flush";
        flushfake::hold = slow;
        int steps_while_flushing = 0;
        const drive_result d = drive(job, &next_submit, &next_done, -1, 60000, [&] {
            if (slow && !job.built() && flushfake::hold && ++steps_while_flushing >= 3) flushfake::hold = false;
        });
        if (slow) {
            EXPECT_GE(steps_while_flushing, 3);
        }

        struct stat install_st, other_st;
        ASSERT_EQ(stat(rel.install().c_str(), &install_st), 0);
        ASSERT_EQ(stat(other.path().c_str(), &other_st), 0);
        // Everything is written before the flush, whatever it answers, and
        // the spool folder is gone.
        EXPECT_TRUE(check_install(src, rel.install()));
        struct stat spool_st;
        EXPECT_NE(stat((rel.install() + INS_SPOOL_FOLDER).c_str(), &spool_st), 0) << "the spool folder is left";
        if (c.fail_with) {
            EXPECT_EQ(d.result, STEP_FAILED);
            EXPECT_EQ(flushfake::flushed, std::vector<dev_t>{install_st.st_dev});
            EXPECT_EQ(job.error_subject(), rel.install());
            EXPECT_NE(job.error_sentence().find(rel.install()), std::string::npos) << job.error_sentence();
            EXPECT_NE(job.error_sentence().find("flushed"), std::string::npos) << job.error_sentence();
        } else {
            EXPECT_EQ(d.result, STEP_FINISHED) << job.error_sentence();
            std::vector<dev_t> want = {install_st.st_dev};
            if (c.plugins_on_tmpfs) want.push_back(other_st.st_dev);
            EXPECT_EQ(flushfake::flushed, want);
        }
    }
    flushfake::fail_with = 0;
}

TEST(install_job, statistics_go_to_the_console_callback_never_to_standard_output)
{
    release rel;
    ASSERT_TRUE(rel.publish(small_product(4), small_rules()));
    rig::nginx_server m;
    ASSERT_TRUE(start_mirror(m, rel.pub()));
    ins_source src;
    ASSERT_TRUE(rel.load(&src));
    ASSERT_GT(mark_needed(src, rel.install()), 0);
    ins_server_list list;
    list.servers = {server_at(m.host_port(), "/", "Mirror")};

    std::vector<std::string> lines;
    set_engine_console([](const char* line, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(line); },
                       &lines);
    drive_result d;
    std::string written;
    {
        stdout_capture capture;
        ASSERT_TRUE(capture.ok());
        ins_job job(job_config(&src, &list, rel.install()));
        int next_submit = 0, next_done = 0;
        d = drive(job, &next_submit, &next_done);
        job.report(true, 0);
        written = capture.text();
    }
    set_engine_console(nullptr, nullptr);
    ASSERT_EQ(d.result, STEP_FINISHED);
    EXPECT_EQ(written, "");

    auto has = [&](const std::string& start) {
        for (const std::string& l : lines)
            if (l.rfind(start, 0) == 0) return true;
        return false;
    };
    for (const char* start : {"Start time: ", "end time: ", "Net Read: ", "Decompress: ", "HDD Writer: ", "Files: ",
                              "Complete: yes", "Fatal Errors: 0"})
        EXPECT_TRUE(has(start)) << start;
    for (const std::string& l : lines) EXPECT_EQ(l.find('\n'), std::string::npos) << l;
}

TEST(install_job, folder_archive_missing_a_file_ends_with_a_clear_error)
{
    release rel;
    ASSERT_TRUE(rel.publish(small_product(4), small_rules()));
    // The mirror's folder archive lacks beta.dll (a stale or broken upload).
    const std::string zip = rel.version_dir() + "Resources/plugins.zip";
    ASSERT_TRUE(rig::write_zip(zip, {{"alpha.dll", std::string(3000, 'a')}, {"gamma.dll", std::string(1000, 'c')}}));
    rig::nginx_server m;
    ASSERT_TRUE(start_mirror(m, rel.pub()));
    ins_source src;
    ASSERT_TRUE(rel.load(&src));
    const int wanted = mark_needed(src, rel.install());
    ins_server_list list;
    list.servers = {server_at(m.host_port(), "/", "Mirror")};
    ins_job_config cfg = job_config(&src, &list, rel.install());
    ins_job job(cfg);
    int next_submit = 0, next_done = 0;
    const drive_result d = drive(job, &next_submit, &next_done);
    ASSERT_EQ(d.result, STEP_FAILED);
    std::string message;
    EXPECT_EQ(job.error(&message, false), make_status_code(STATUS_INSTALLER, ERR_CORRUPT_CONTENTS));
    EXPECT_EQ(message, "The downloaded file has corrupt contents.");
    EXPECT_EQ(job.error_subject(), "Resources/plugins/beta.dll-NONE");
    EXPECT_EQ(job.bad_download_retries, 5);  // retried, it might have been a mirror in mid-sync
    job.cancel();
    EXPECT_TRUE(check_intact(src, rel.install()));
    EXPECT_FALSE(rig::path_exists(rel.install() + "Resources/plugins/beta.dll"));
    EXPECT_EQ(rig::read_file(rel.install() + "Resources/plugins/alpha.dll"), std::string(3000, 'a'));
    EXPECT_LT(job.stats().files, wanted);
}

TEST(install_job, interrupted_install_finishes_on_the_second_run)
{
    release rel;
    ASSERT_TRUE(rel.publish(small_product(60), small_rules()));
    rig::nginx_server m;
    // A slow mirror (each answer waits 20 ms) so the first run is cut off.
    ASSERT_TRUE(start_mirror(m, rel.pub(), "location ~ ^/slow(/.*)$ { echo_sleep 0.02; echo_location $1; }\n"));
    ins_server_list list;
    list.servers = {server_at(m.host_port(), "/slow/", "Slow mirror")};

    ins_source src;
    ASSERT_TRUE(rel.load(&src));
    const int wanted = mark_needed(src, rel.install());
    int fetched = 0;
    {
        ins_job_config cfg = job_config(&src, &list, rel.install());
        ins_job job(cfg);
        int next_submit = 0, next_done = 0;
        for (int i = 0; i < 20000 && job.files_done < 8; ++i) {
            ASSERT_EQ(job.step(&next_submit, -1, &next_done), STEP_RUNNING);
            usleep(1000);
        }
        ASSERT_GE(job.files_done, 8);
        job.cancel();
        EXPECT_FALSE(job.built());
        EXPECT_EQ(job.received, job.submitted);
        // The statistics count what was fetched, not the requests the
        // cancel answered unread.
        const ins_job_stats cut = job.stats();
        EXPECT_LT(cut.files, wanted);
        EXPECT_GT(job.cancelled_unread, 0);
        EXPECT_LE(cut.chunks, cut.files);
        fetched = cut.files;
    }
    EXPECT_TRUE(check_intact(src, rel.install()));

    // Second run: only what is missing is fetched.
    ins_source again;
    ASSERT_TRUE(rel.load(&again));
    const int still = mark_needed(again, rel.install());
    EXPECT_GT(still, 0);
    EXPECT_EQ(still, wanted - fetched);
    list.servers = {server_at(m.host_port(), "/", "Mirror")};
    ins_job_config cfg = job_config(&again, &list, rel.install());
    ins_job job(cfg);
    int next_submit = 0, next_done = 0;
    ASSERT_EQ(drive(job, &next_submit, &next_done).result, STEP_FINISHED);
    EXPECT_EQ(job.stats().files, still);
    EXPECT_TRUE(check_install(again, rel.install()));
}

TEST(install_job, dvd_set_of_two_discs_with_a_disc_change)
{
    release rel;
    ASSERT_TRUE(rel.publish(small_product(40), small_rules(), 2));
    // The drive root is a symbolic link; re-pointing it changes the disc.
    const std::string drive_link = rel.root / "drive";
    ASSERT_EQ(symlink((rel.pub() + "disc1").c_str(), drive_link.c_str()), 0);
    rig::temp_dir temp("dvd-temp");
    ins_source src;
    std::string message;
    int loaded = -1;
    {
        const rig::scoped_env roots("SKYRELM_OPTICAL_ROOTS", drive_link);
        loaded = load_dvd_source(src, temp.path(), &message);
    }
    ASSERT_EQ(loaded, 0) << message;
    ASSERT_EQ(src.source_kind, dvd_set);
    mark_needed(src, rel.install());
    ASSERT_EQ(src.groups.front().current().disk, 0);
    ASSERT_EQ(src.groups.back().current().disk, 1);

    ins_job_config cfg;
    cfg.source = &src;
    cfg.install_dir = rel.install();
    ins_job job(cfg);
    int next_submit = 0, next_done = 0;
    drive_result d = drive(job, &next_submit, &next_done, 0);
    ASSERT_EQ(d.result, STEP_NEED_DISC);
    // Everything in flight came back before the job asked for the disc.
    EXPECT_EQ(job.submitted, job.received);
    const ins_file_entry& waiting = src.groups[static_cast<size_t>(next_submit)].current();
    EXPECT_EQ(waiting.disk, 1);
    std::vector<ins_server_row> rows;
    job.progress(&rows, nullptr, nullptr);
    EXPECT_TRUE(rows.empty());
    // The same disc again: still waiting.
    EXPECT_EQ(job.step(&next_submit, 0, &next_done), STEP_NEED_DISC);

    ASSERT_EQ(unlink(drive_link.c_str()), 0);
    ASSERT_EQ(symlink((rel.pub() + "disc2").c_str(), drive_link.c_str()), 0);
    d = drive(job, &next_submit, &next_done, 1);
    ASSERT_EQ(d.result, STEP_FINISHED);
    EXPECT_TRUE(check_install(src, rel.install()));
}

TEST(install_job, end_finishes_the_work_still_queued)
{
    release rel;
    ASSERT_TRUE(rel.publish(small_product(20), small_rules()));
    rig::nginx_server m;
    ASSERT_TRUE(start_mirror(m, rel.pub()));
    ins_source src;
    ASSERT_TRUE(rel.load(&src));
    const int wanted = mark_needed(src, rel.install());
    ins_server_list list;
    list.servers = {server_at(m.host_port(), "/", "Mirror")};
    ins_job_config cfg = job_config(&src, &list, rel.install());
    ins_job job(cfg);
    int next_submit = 0, next_done = 0;
    // One step submits every request; teardown right away still lets the
    // chain write them all and takes their results.
    ASSERT_EQ(job.step(&next_submit, -1, &next_done), STEP_RUNNING);
    EXPECT_EQ(next_submit, static_cast<int>(src.groups.size()));
    job.end();
    EXPECT_FALSE(job.built());
    EXPECT_EQ(job.received, job.submitted);
    EXPECT_EQ(job.stats().files, wanted);
    EXPECT_TRUE(check_install(src, rel.install()));
}

// The job writes what the plan marked within the scope it was configured
// with, as it was then: neither a mark an earlier plan left for another
// system nor the front end changing its scope afterwards reaches the disk.
TEST(install_job, installs_within_the_scope_it_was_started_with)
{
    release rel;
    ASSERT_TRUE(rel.publish(small_product(3), small_rules()));
    rig::nginx_server m;
    ASSERT_TRUE(start_mirror(m, rel.pub()));
    ins_source src;
    ASSERT_TRUE(rel.load(&src));
    plan_scope scope;  // the front end's: base and tile files of this build's system
    ASSERT_EQ(build_plan(rel.install(), scope, nullptr, src), 1);
    std::string foreign;
    for (ins_file_group& g : src.groups)
        if (g.current().platform == 2) {
            g.current().install_mark = 1;  // left by a plan for another system
            foreign = g.current().path;
        }
    ASSERT_FALSE(foreign.empty());
    ASSERT_EQ(create_folders(rel.install(), scope, src), 0);
    ins_server_list list;
    list.servers = {server_at(m.host_port(), "/", "Mirror")};
    ins_job_config cfg = job_config(&src, &list, rel.install());
    cfg.scope = scope;
    ins_job job(cfg);
    scope.target_os = 2;  // a preferences screen switches the system after the start
    int next_submit = 0, next_done = 0;
    ASSERT_EQ(drive(job, &next_submit, &next_done).result, STEP_FINISHED) << job.error_sentence();
    EXPECT_TRUE(check_install(src, rel.install()));
    EXPECT_FALSE(rig::path_exists(rel.install() + foreign));
    EXPECT_EQ(job.failed_files, 0);
}

TEST(install_job, content_delivery_download_uses_one_server_row)
{
    release rel;
    ASSERT_TRUE(rel.publish(small_product(5), small_rules()));
    rig::nginx_server cdn, unused;
    ASSERT_TRUE(start_mirror(cdn, rel.pub()));
    ASSERT_TRUE(start_mirror(unused, rel.pub()));
    ins_source src;
    ASSERT_TRUE(rel.load(&src, cdn_download));
    mark_needed(src, rel.install());
    ins_server_list list;
    list.servers = {server_at(cdn.host_port(), "/", "cdn host"), server_at(unused.host_port(), "/", "other")};
    ins_job_config cfg = job_config(&src, &list, rel.install());
    cfg.cdn_label = "Delivery network";
    ins_job job(cfg);
    int next_submit = 0, next_done = 0;
    ASSERT_EQ(job.step(&next_submit, -1, &next_done), STEP_RUNNING);
    std::vector<ins_server_row> rows;
    job.progress(&rows, nullptr, nullptr);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].label, "Delivery network");
    ASSERT_EQ(drive(job, &next_submit, &next_done).result, STEP_FINISHED);
    EXPECT_TRUE(check_install(src, rel.install()));
    EXPECT_EQ(unused.access_log().find("GET /v1/"), std::string::npos);
}

// The rate of a server row is what its mirror really delivers over time.
// nginx holds each answer to 128 KiB/s after its first second's worth, so
// of two mirrors' files the small ones come in one burst each and the large
// ones take seconds: timed file by file the rows read megabytes a second;
// over wall time most samples stay near what the run really brought in
// (payload bytes over the run's wall time). The meter's arithmetic is
// checked exactly, on given times, in test_rate_meter.cpp.
TEST(install_job, server_rows_read_what_the_mirrors_really_deliver)
{
    release rel;
    std::vector<rig::product_file> files;
    for (int i = 0; i < 36; ++i) {
        const size_t size = i % 6 == 3 ? 200000 + 5000 * i : 5000 + (i * 7919) % 15000;
        // Payloads as big as the files.
        files.push_back({"common/Resources/data/file" + std::to_string(i) + ".bin", rig::incompressible_bytes(size, 12345 + i)});
    }
    ASSERT_TRUE(rel.publish(files, ""));
    rig::nginx_server m1, m2;
    ASSERT_TRUE(start_mirror(m1, rel.pub(), "limit_rate 128k;\n"));
    ASSERT_TRUE(start_mirror(m2, rel.pub(), "limit_rate 128k;\n"));
    ins_source src;
    ASSERT_TRUE(rel.load(&src));
    ASSERT_EQ(mark_needed(src, rel.install()), 36);
    ins_server_list list;
    list.servers = {server_at(m1.host_port(), "/", "one"), server_at(m2.host_port(), "/", "two")};
    ins_job job(job_config(&src, &list, rel.install()));

    struct sample {
        double at;
        std::vector<float> rates;
    };
    std::vector<sample> samples;
    float total_kb = 0;
    int next_submit = 0, next_done = 0;
    const auto t0 = std::chrono::steady_clock::now();
    auto seconds = [&] { return rig::seconds_since(t0); };
    const drive_result d = drive(job, &next_submit, &next_done, -1, 60000, [&] {
        std::vector<ins_server_row> rows;
        float done = 0, total = 0;
        job.progress(&rows, &done, &total);
        if (total > 0) total_kb = total;
        sample s{seconds(), {}};
        for (const ins_server_row& row : rows) s.rates.push_back(row.rate);
        if (s.rates.size() == 2) samples.push_back(s);
    });
    const double run_seconds = seconds();
    ASSERT_EQ(d.result, STEP_FINISHED) << job.error_sentence();
    EXPECT_TRUE(check_install(src, rel.install()));

    const double real_kb = total_kb / run_seconds;
    int checked = 0;
    std::vector<std::string> outside;
    for (const sample& s : samples) {
        // The middle half of the run, when both mirrors have files to send.
        if (s.at < 0.25 * run_seconds || s.at > 0.75 * run_seconds) continue;
        ++checked;
        const double sum = s.rates[0] + s.rates[1];
        bool fine = sum >= 0.5 * real_kb && sum <= 2 * real_kb;
        // One mirror can run ahead for a while: nginx sends each answer's
        // first second's worth unlimited. Timed file by file, rows read ten
        // times the real rate and more.
        for (float r : s.rates) fine = fine && r >= 0.15 * real_kb && r <= 1.5 * real_kb;
        if (!fine)
            outside.push_back(std::to_string(s.rates[0]) + " + " + std::to_string(s.rates[1]) + " KB/s at " +
                              std::to_string(s.at) + " s");
    }
    // A loaded machine can hold one mirror's transfers back for a moment;
    // rows timed file by file would put nearly every sample outside.
    EXPECT_GT(checked, 10);
    EXPECT_LT(outside.size() * 2, static_cast<size_t>(checked))
        << outside.size() << " of " << checked << " samples off the real " << real_kb << " KB/s (" << total_kb
        << " KB in " << run_seconds << " s); first: " << (outside.empty() ? "" : outside.front());
}

TEST(install_job, refuses_to_start_without_source_servers_or_folder)
{
    rig::temp_dir dir("job-start");
    ins_server_list none, one;
    one.servers = {server_at("127.0.0.1:9", "/", "unused")};
    struct {
        const char* name;
        int kind;
        const ins_server_list* servers;
        std::string install_dir;
        status_t error;
    } cases[] = {
        {"no source loaded", SOURCE_NONE, &one, dir.path(), make_status_code(8, LOAD_UNREADABLE)},
        {"no server", mirror_download, &none, dir.path(), make_status_code(8, SERVER_LIST_NO_SERVER)},
        {"missing folder", mirror_download, &one, dir / "absent/", errno_status(ENOENT)},
        {"folder without its slash", mirror_download, &one, dir / "x", errno_status(ENOENT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ins_source src;
        src.source_kind = c.kind;
        ins_job_config cfg = job_config(&src, c.servers, c.install_dir);
        ins_job job(cfg);
        int next_submit = 0, next_done = 0;
        EXPECT_EQ(job.step(&next_submit, -1, &next_done), STEP_FAILED);
        EXPECT_EQ(job.error(nullptr, false), c.error);
        EXPECT_FALSE(job.built());
    }
    EXPECT_FALSE(rig::path_exists(dir / "absent"));
}

}  // namespace

namespace {

// What a drained result means, as a table: codes and counts in, action out.
TEST(install_job, results_are_classified_once)
{
    const status_t ok = 0;
    const status_t refused_connect = make_status_code(STATUS_CURL, 7);
    const status_t timed_out = make_status_code(STATUS_CURL, 28);
    const status_t too_many_redirects = make_status_code(STATUS_CURL, 47);
    const status_t write_error = make_status_code(STATUS_CURL, 23);
    const status_t not_found = make_status_code(STATUS_HTTP, 404);
    const status_t corrupt = make_status_code(STATUS_INSTALLER, ERR_CORRUPT_CONTENTS);
    const status_t zip_crc = make_status_code(STATUS_ZIP, -105);
    const status_t bomb = make_status_code(STATUS_INSTALLER, ERR_UNPACKS_TOO_LARGE);
    const status_t too_large = make_status_code(STATUS_INSTALLER, ERR_ANSWER_TOO_LARGE);
    const status_t disk_full = errno_status(ENOSPC);
    struct row {
        const char* name;
        status_t payload;
        int mirror;
        std::vector<status_t> files;
        int bad_retries, received, mirrors;
        std::vector<bool> refused;
        bool has_files;
        ins_result_action want;
    };
    const row rows[] = {
        {"all written", ok, -1, {ok, ok}, 0, 1, 2, {}, true, RESULT_DONE},
        {"network error", refused_connect, 0, {}, 0, 1, 2, {}, true, RESULT_RETRY_NETWORK},
        {"network error never spends the bad-download budget", timed_out, 1, {corrupt}, 9, 10, 2, {}, true,
         RESULT_RETRY_NETWORK},
        {"404 from one of two mirrors", not_found, 0, {}, 0, 1, 2, {}, true, RESULT_RETRY_ELSEWHERE},
        {"404 from the second mirror after the first", not_found, 1, {}, 0, 1, 2, {true, false}, true,
         RESULT_FAIL_EVERY_MIRROR},
        {"404 from the only mirror", not_found, 0, {}, 0, 1, 1, {}, true, RESULT_FAIL_EVERY_MIRROR},
        {"404 again from a mirror that failed it, another untried", not_found, 0, {}, 0, 1, 3, {true, false, false},
         true, RESULT_RETRY_ELSEWHERE},
        {"a mirror's protocol error", too_many_redirects, 2, {}, 0, 1, 3, {}, true, RESULT_RETRY_ELSEWHERE},
        {"oversized answer", too_large, 0, {}, 0, 1, 2, {false, true}, true, RESULT_FAIL_EVERY_MIRROR},
        {"archive bomb from a mirror", bomb, 1, {}, 0, 1, 2, {}, true, RESULT_RETRY_ELSEWHERE},
        {"archive bomb from a disc", bomb, -1, {}, 0, 1, 0, {}, true, RESULT_FAIL},
        {"404 without a mirror number", not_found, -1, {}, 0, 1, 2, {}, true, RESULT_FAIL},
        {"404 of a request without files", not_found, 0, {}, 0, 1, 2, {}, false, RESULT_FAIL},
        {"our own write error is no mirror's fault", write_error, 0, {}, 0, 1, 2, {}, true, RESULT_FAIL},
        {"corrupt file, budget left", ok, -1, {ok, corrupt}, 4, 10, 1, {}, true, RESULT_RETRY_BAD_DOWNLOAD},
        {"broken archive, budget left", zip_crc, 0, {}, 0, 1, 1, {}, true, RESULT_RETRY_BAD_DOWNLOAD},
        {"sixth bad download among 100 results", ok, -1, {corrupt}, 5, 100, 1, {}, true, RESULT_FAIL_BAD_DOWNLOADS},
        {"sixth bad download at exactly one in fifty", zip_crc, 0, {}, 5, 250, 1, {}, true,
         RESULT_FAIL_BAD_DOWNLOADS},
        {"sixth bad download under one in fifty", zip_crc, 0, {}, 5, 251, 1, {}, true, RESULT_RETRY_BAD_DOWNLOAD},
        {"a bad download beside a local error still retries", ok, -1, {disk_full, corrupt}, 0, 1, 1, {}, true,
         RESULT_RETRY_BAD_DOWNLOAD},
        {"disk full waits for space", ok, -1, {ok, disk_full}, 0, 1, 1, {}, true, RESULT_HOLD_NO_SPACE},
        {"a payload spooled to a full disk waits too", disk_full, 0, {}, 0, 1, 2, {}, true, RESULT_HOLD_NO_SPACE},
        {"cancelled", INS_CANCELLED, 0, {}, 0, 1, 2, {}, true, RESULT_FAIL},
    };
    for (const row& r : rows) {
        ins_result_facts f;
        f.payload_code = r.payload;
        f.payload_mirror = r.mirror;
        f.has_files = r.has_files;
        f.file_codes = r.files;
        f.bad_download_retries = r.bad_retries;
        f.received = r.received;
        f.mirror_count = r.mirrors;
        f.refused = r.refused;
        EXPECT_EQ(ins_classify_result(f), r.want) << r.name;
    }
}

}  // namespace
