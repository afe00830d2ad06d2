// Faults during an install: broken mirrors, every mirror down, corrupt and
// truncated payloads, a full disk and a killed process. Each case ends with a
// correct install or a clear error, and never with a damaged file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>

#include "installer/test_job_fixture.h"
#include "rig/toolkit.h"

namespace {

using namespace jobfix;

ins_job_config config_for(ins_source& src, const ins_server_list& list, const release& rel)
{
    ins_job_config cfg = job_config(&src, &list, rel.install());
    cfg.net.stall_limit_us = 300 * 1000;
    return cfg;
}

// One of two mirrors misbehaves; the other is sound and serves every file.
TEST(install_faults, one_bad_mirror_of_two)
{
    release rel;
    ASSERT_TRUE(rel.publish(small_product(40), small_rules()));
    rig::nginx_server good, bad;
    // The sound mirror answers after 20 ms, so the bad one surely gets requests.
    ASSERT_TRUE(start_mirror(good, rel.pub(), "location ~ ^/slow(/.*)$ { echo_sleep 0.02; echo_location $1; }\n"));
    ASSERT_TRUE(start_mirror(bad, rel.pub(), "location /busy/ { return 503; }\nlocation /drop/ { return 444; }\n"));
    rig::stall_server stall;
    ASSERT_TRUE(stall.start(200000, 1000));
    const std::string stall_host = "127.0.0.1:" + std::to_string(stall.port());
    const std::string refusing_host = "127.0.0.1:" + std::to_string(rig::free_port());

    struct {
        const char* name;
        ins_server server;
    } cases[] = {
        {"refusing connections", server_at(refusing_host, "/", "refusing")},
        {"closing connections", server_at(bad.host_port(), "/drop/", "closing")},
        {"stalling mid-body", server_at(stall_host, "/", "stalling")},
        // An HTTP status is that mirror's failure: it pauses, the other serves.
        {"answering 503", server_at(bad.host_port(), "/busy/", "busy")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig::remove_tree(rel.install());
        mkdir(rel.install().c_str(), 0755);
        ins_source src;
        ASSERT_TRUE(rel.load(&src));
        mark_needed(src, rel.install());
        ins_server_list list;
        list.servers = {c.server, server_at(good.host_port(), "/slow/", "good")};
        ins_job job(config_for(src, list, rel));
        int next_submit = 0, next_done = 0;
        bool bad_row_paused = false, good_row_paused = false;
        const drive_result d = drive(job, &next_submit, &next_done, -1, 60000, [&] {
            std::vector<ins_server_row> rows;
            job.progress(&rows, nullptr, nullptr);
            if (rows.size() == 2) {
                bad_row_paused = bad_row_paused || rows[0].rate < 0;
                good_row_paused = good_row_paused || rows[1].rate < 0;
            }
        });
        ASSERT_EQ(d.result, STEP_FINISHED) << job.error_sentence();
        EXPECT_FALSE(good_row_paused);
        EXPECT_TRUE(check_install(src, rel.install()));
        EXPECT_GE(job.network_retries + job.mirror_retries, 1);
        EXPECT_TRUE(bad_row_paused);
        EXPECT_EQ(job.stats().retries, job.network_retries + job.mirror_retries);
    }
}

TEST(install_faults, every_mirror_down_then_back)
{
    release rel;
    ASSERT_TRUE(rel.publish(small_product(10), small_rules()));
    rig::nginx_server m1, m2;
    ASSERT_TRUE(start_mirror(m1, rel.pub()));
    ASSERT_TRUE(start_mirror(m2, rel.pub()));
    const int p1 = m1.port(), p2 = m2.port();
    m1.stop();
    m2.stop();
    ins_source src;
    ASSERT_TRUE(rel.load(&src));
    mark_needed(src, rel.install());
    ins_server_list list;
    list.servers = {server_at("127.0.0.1:" + std::to_string(p1), "/", "one"),
                    server_at("127.0.0.1:" + std::to_string(p2), "/", "two")};
    ins_job_config cfg = config_for(src, list, rel);
    cfg.net.pause_scale = 0.02f;  // 10 s -> 0.2 s
    ins_job job(cfg);
    int next_submit = 0, next_done = 0;
    int r = STEP_RUNNING;
    for (int i = 0; i < 20000 && r != STEP_ALL_SERVERS_PAUSED; ++i) {
        r = job.step(&next_submit, -1, &next_done);
        ASSERT_NE(r, STEP_FAILED);
        ASSERT_NE(r, STEP_FINISHED);
        usleep(500);
    }
    ASSERT_EQ(r, STEP_ALL_SERVERS_PAUSED);
    std::string message;
    EXPECT_EQ(job.error(&message, true), make_status_code(STATUS_CURL, 7));  // could not connect
    std::vector<ins_server_row> rows;
    job.progress(&rows, nullptr, nullptr);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_LT(rows[0].rate, 0.0f);
    EXPECT_LT(rows[1].rate, 0.0f);
    EXPECT_EQ(job.stats().files, 0);

    // The mirrors come back on their ports; the waiting retries go through.
    ASSERT_TRUE(start_mirror(m1, rel.pub(), "", p1));
    ASSERT_TRUE(start_mirror(m2, rel.pub(), "", p2));
    ASSERT_EQ(drive(job, &next_submit, &next_done).result, STEP_FINISHED);
    EXPECT_TRUE(check_install(src, rel.install()));
    EXPECT_EQ(job.bad_download_retries, 0);
    EXPECT_GE(job.network_retries, 2);
}

// Replaces a zip-per-file payload with a sound archive of other contents.
void corrupt_payload(const release& rel, const ins_file_entry& e)
{
    const std::string zip = rel.version_dir() + e.path + ".zip";
    const std::string member = path_file_name(e.path);
    ASSERT_TRUE(rig::write_zip(zip, {{member, "not the published bytes"}}));
}

TEST(install_faults, corrupt_and_truncated_payloads)
{
    release rel;
    ASSERT_TRUE(rel.publish(small_product(90), small_rules()));
    rig::nginx_server m;
    // Under /later/ a second request for a payload waits until 2 s after the
    // first: time for the test to put the good payload back once nginx has
    // logged the bad one, before the retry is served.
    rig::nginx_options later;
    later.doc_root = rel.pub();
    later.extra_http = "limit_req_zone $uri zone=again_later:1m rate=30r/m;\n";
    later.extra_locations = "location /later/ { limit_req zone=again_later burst=1000; rewrite ^/later(/.*)$ $1 break; }\n";
    ASSERT_TRUE(m.start(later)) << m.last_error();

    struct {
        const char* name;
        int corrupt;        // zip payloads replaced by wrong contents, first ones in manifest order
        bool repair;        // put the good payloads back once each was fetched bad
        bool truncate;      // instead: cut the first zip payload short
        int result;
        status_t error;
    } cases[] = {
        {"five corrupt, clean on retry", 5, true, false, STEP_FINISHED, 0},
        {"six corrupt in the first hundred", 6, false, false, STEP_FAILED,
         make_status_code(STATUS_INSTALLER, ERR_CORRUPT_CONTENTS)},
        {"a truncated zip", 0, false, true, STEP_FAILED, make_status_code(STATUS_ZIP, ERR_ZIP_OPEN)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig::remove_tree(rel.install());
        mkdir(rel.install().c_str(), 0755);
        ins_source src;
        ASSERT_TRUE(rel.load(&src));
        mark_needed(src, rel.install());
        struct payload {
            std::string zip, bytes, request;  // request: as nginx logs it
            bool put_back = false;
        };
        std::vector<payload> saved;
        for (const ins_file_group& g : src.groups) {
            const ins_file_entry& e = g.current();
            if (!e.install_mark || e.packaging != PACK_ZIP_FILE) continue;
            if (static_cast<int>(saved.size()) == std::max(c.corrupt, c.truncate ? 1 : 0)) break;
            const std::string zip = rel.version_dir() + e.path + ".zip";
            saved.push_back({zip, rig::read_file(zip), rig::logged_get("/later/" + rel.version + "/" + e.path + ".zip")});
            if (c.truncate) ASSERT_TRUE(rig::write_file(zip, saved.back().bytes.substr(0, 100)));
            else corrupt_payload(rel, e);
        }
        ins_server_list list;
        list.servers = {server_at(m.host_port(), c.repair ? "/later/" : "/", "Mirror")};
        ins_job job(config_for(src, list, rel));
        int next_submit = 0, next_done = 0;
        const drive_result d = drive(job, &next_submit, &next_done, -1, 60000, [&] {
            if (!c.repair) return;
            const std::string served = m.access_log();
            for (payload& p : saved) {
                if (p.put_back || served.find(p.request) == std::string::npos) continue;
                ASSERT_TRUE(rig::write_file(p.zip, p.bytes));
                p.put_back = true;
            }
        });
        for (const payload& p : saved) ASSERT_TRUE(rig::write_file(p.zip, p.bytes));
        ASSERT_EQ(d.result, c.result);
        EXPECT_EQ(job.bad_download_retries, 5);
        if (c.result == STEP_FINISHED) {
            EXPECT_TRUE(check_install(src, rel.install()));
            for (const payload& p : saved) EXPECT_TRUE(p.put_back) << p.request;
        } else {
            EXPECT_EQ(job.error(nullptr, false), c.error);
            // 5 bad downloads are retried; the sixth, within 100 results, is not.
            EXPECT_LT(job.received, 100);
            job.cancel();
            EXPECT_TRUE(check_intact(src, rel.install()));
        }
    }
}

// A full disk pauses the job with one answer, not one per file: nothing
// fails, nothing new is fetched while it lasts, and once the volume has room
// again the held files are fetched and written and the install is whole.
TEST(install_faults, full_disk_pauses_then_retries_once_there_is_space)
{
    release rel;
    ASSERT_TRUE(rig::make_synthetic_product(rel.product(), 60, 30u << 20, 7));
    ASSERT_TRUE(rel.publish({}, ""));
    if (mount("tmpfs", rel.install().c_str(), "tmpfs", 0, "size=20m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    struct unmount {
        std::string dir;
        ~unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount_at_end{rel.install()};
    ins_source src;
    ASSERT_TRUE(rel.load(&src));
    mark_needed(src, rel.install());
    rig::nginx_server m;
    ASSERT_TRUE(start_mirror(m, rel.pub()));
    ins_server_list list;
    list.servers = {server_at(m.host_port(), "/", "Mirror")};
    ins_job job(config_for(src, list, rel));
    int next_submit = 0, next_done = 0;
    int r = STEP_RUNNING;
    for (int i = 0; i < 60000 && r != STEP_NO_SPACE && r != STEP_FAILED && r != STEP_FINISHED; ++i) {
        r = job.step(&next_submit, -1, &next_done);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(r, STEP_NO_SPACE) << job.error_sentence();
    std::string message;
    EXPECT_EQ(job.error(&message, false), errno_status(ENOSPC)) << message << " " << job.error_subject();
    EXPECT_EQ(job.error_subject().rfind(rel.install(), 0), 0u) << job.error_subject();
    // Held: a second of steps takes what was in flight and fetches nothing new.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(job.step(&next_submit, -1, &next_done), STEP_NO_SPACE);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const int32_t submitted = job.submitted;
    EXPECT_EQ(job.received, submitted) << "requests still out while the disk is full";
    EXPECT_EQ(job.failed_files, 0);
    EXPECT_EQ(job.no_space_pauses, 1);

    ASSERT_EQ(mount("tmpfs", rel.install().c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0) << std::strerror(errno);
    job.retry_after_space();
    const drive_result d = drive(job, &next_submit, &next_done);
    ASSERT_EQ(d.result, STEP_FINISHED) << job.error_sentence();
    EXPECT_GT(job.no_space_retries, 0);
    EXPECT_EQ(job.failed_files, 0);
    EXPECT_TRUE(check_install(src, rel.install()));
}

// The child half of killed_process_then_run_again, which starts it in a
// process of its own (disabled: no run of the suite starts it by itself);
// installs until killed.
TEST(install_faults, DISABLED_child_for_kill)
{
    const char* pub = std::getenv("SKYRELM_KILL_CHILD_PUB");
    if (!pub) GTEST_SKIP() << "run by killed_process_then_run_again only";
    ins_source src;
    load_directory_manifest(std::string(pub) + "v1/directory.txt", src, mirror_download);
    src.version_folder = "v1";
    const std::string install = std::getenv("SKYRELM_KILL_CHILD_INSTALL");
    mark_needed(src, install);
    ins_server_list list;
    list.servers = {server_at(std::getenv("SKYRELM_KILL_CHILD_HOST"), "/slow/", "slow")};
    ins_job_config cfg = job_config(&src, &list, install);
    ins_job job(cfg);
    int next_submit = 0, next_done = 0;
    drive(job, &next_submit, &next_done, -1, 120000);
}

TEST(install_faults, killed_process_then_run_again)
{
    release rel;
    ASSERT_TRUE(rig::make_synthetic_product(rel.product(), 80, 8u << 20, 11));
    ASSERT_TRUE(rel.publish({}, ""));
    rig::nginx_server m;
    // Each answer waits 50 ms, so the child is surely killed part way.
    ASSERT_TRUE(start_mirror(m, rel.pub(), "location ~ ^/slow(/.*)$ { echo_sleep 0.05; echo_location $1; }\n"));
    ins_source src;
    ASSERT_TRUE(rel.load(&src));
    const int wanted = mark_needed(src, rel.install());

    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    const std::string child_out = rel.root / "child.txt";
    const pid_t child = rig::spawn({"/usr/bin/env", "SKYRELM_KILL_CHILD_PUB=" + rel.pub(),
                                    "SKYRELM_KILL_CHILD_INSTALL=" + rel.install(),
                                    "SKYRELM_KILL_CHILD_HOST=" + m.host_port(), exe, "--gtest_also_run_disabled_tests",
                                    "--gtest_filter=install_faults.DISABLED_child_for_kill"},
                                   child_out);
    ASSERT_GT(child, 0);

    // Kill it once a good part of the files is written.
    int present = 0;
    rig::poll_until([&] {
        present = 0;
        for (const ins_file_group& g : src.groups)
            if (rig::path_exists(rel.install() + g.current().path)) ++present;
        return present >= wanted / 3;
    }, 60, 10);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    ASSERT_EQ(rig::wait_child(child), -1) << "the child ended before it was killed: " << rig::read_file(child_out);
    ASSERT_GE(present, wanted / 3);
    EXPECT_TRUE(check_intact(src, rel.install(), true));

    // Run again: what is missing or incomplete is installed, leftovers go.
    ins_source again;
    ASSERT_TRUE(rel.load(&again));
    const int still = mark_needed(again, rel.install());
    EXPECT_GT(still, 0);
    EXPECT_LT(still, wanted);
    ins_server_list list;
    list.servers = {server_at(m.host_port(), "/", "Mirror")};
    ins_job job(config_for(again, list, rel));
    int next_submit = 0, next_done = 0;
    ASSERT_EQ(drive(job, &next_submit, &next_done).result, STEP_FINISHED);
    EXPECT_TRUE(check_install(again, rel.install()));
}

}  // namespace
