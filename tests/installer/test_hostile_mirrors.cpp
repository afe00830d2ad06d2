// Mirrors that attack or fail the installer: payloads that inflate far past
// their declared size, HTTP errors from some mirrors, a mirror that trickles.
// Each costs a clear error or a slower job, never the disk, and one sick
// mirror never ends a job the others can serve.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "installer/test_job_fixture.h"
#include "rig/toolkit.h"

namespace {

using namespace jobfix;

int find_group(const ins_source& src, const std::string& path)
{
    for (size_t i = 0; i < src.groups.size(); ++i)
        if (src.groups[i].current().path == path) return static_cast<int>(i);
    return -1;
}

// Writes a zip at zip_path whose one member (named like the file) inflates
// to `mib` MiB of zeros: a few dozen kilobytes on the wire.
void write_bomb(const std::string& zip_path, const std::string& member, int mib)
{
    ASSERT_TRUE(rig::write_zip(zip_path, {{member, "", static_cast<long>(mib) << 20}}));
}

}  // namespace

// Payloads far past what the manifest declares for a file of a few KB: a
// zip member that inflates to 64 MiB (refused from its header) and a 32 MiB
// download (cut off by its announced length). Each costs kilobytes, never
// the disk or memory; a sound mirror then serves the file, and without one
// the job fails promptly, naming the payload and the mirror.
TEST(hostile_mirrors, oversized_payloads_cost_kilobytes)
{
    release rel;
    ASSERT_TRUE(rel.publish(small_product(10), small_rules()));
    const std::string victim = "Aircraft/part 0/file3.acf";
    // Trees identical to the release but for that one payload.
    rig::temp_dir bombed("bombed"), swollen("swollen");
    for (const rig::temp_dir* tree : {&bombed, &swollen})
        ASSERT_EQ(std::system(("cp -a '" + rel.pub() + ".' '" + tree->path() + "'").c_str()), 0);
    write_bomb(bombed.path() + rel.version + "/" + victim + ".zip", "file3.acf", 64);
    ASSERT_EQ(truncate((swollen.path() + rel.version + "/" + victim + ".zip").c_str(), 32 << 20), 0);

    rig::nginx_server bomb_mirror, swollen_mirror, good;
    ASSERT_TRUE(start_mirror(bomb_mirror, bombed.path()));
    ASSERT_TRUE(start_mirror(swollen_mirror, swollen.path()));
    // The sound mirror answers late, so the hostile one takes nearly every
    // payload while the sound one waits on its first.
    ASSERT_TRUE(start_mirror(good, rel.pub(), "location ~ ^/slow(/.*)$ { echo_sleep 0.3; echo_location $1; }\n"));

    struct {
        const char* name;
        rig::nginx_server* evil;
        bool with_good_mirror;
        int result;
        int error;  // installer error of a failed job
    } cases[] = {
        {"bomb on the only mirror", &bomb_mirror, false, STEP_FAILED, ERR_UNPACKS_TOO_LARGE},
        {"bomb on one of two mirrors", &bomb_mirror, true, STEP_FINISHED, 0},
        {"32 MiB download on the only mirror", &swollen_mirror, false, STEP_FAILED, ERR_ANSWER_TOO_LARGE},
        {"32 MiB download on one of two mirrors", &swollen_mirror, true, STEP_FINISHED, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig::remove_tree(rel.install());
        mkdir(rel.install().c_str(), 0755);
        ins_source src;
        ASSERT_TRUE(rel.load(&src));
        ASSERT_GE(find_group(src, victim), 0);
        ASSERT_LT(src.groups[static_cast<size_t>(find_group(src, victim))].current().install_kb, 8.0f);
        mark_needed(src, rel.install());
        ins_server_list list;
        list.servers = {server_at(c.evil->host_port(), "/", "evil")};
        if (c.with_good_mirror) list.servers.push_back(server_at(good.host_port(), "/slow/", "good"));
        ins_job_config cfg = job_config(&src, &list, rel.install());
        cfg.net.pause_scale = 0.02f;
        ins_job job(cfg);
        int next_submit = 0, next_done = 0;
        const std::string victim_get = rig::logged_get("/" + rel.version + "/" + victim + ".zip");
        const int evil_served_before = rig::count_of(c.evil->access_log(), victim_get);
        const auto t0 = std::chrono::steady_clock::now();
        const drive_result d = drive(job, &next_submit, &next_done, -1, 60000);
        ASSERT_EQ(d.result, c.result) << job.error_sentence();
        if (c.result == STEP_FAILED) {
            EXPECT_LT(rig::seconds_since(t0), 10.0);  // not five retries of it
            EXPECT_EQ(job.error(nullptr, false), make_status_code(STATUS_INSTALLER, c.error));
            const std::string sentence = job.error_sentence();
            EXPECT_NE(sentence.find("file3.acf"), std::string::npos) << sentence;          // which payload
            EXPECT_NE(sentence.find(c.evil->host_port()), std::string::npos) << sentence;  // which mirror
            EXPECT_EQ(job.bad_download_retries, 0);
            job.cancel();
            EXPECT_TRUE(check_intact(src, rel.install()));
        } else {
            EXPECT_TRUE(check_install(src, rel.install()));
            ASSERT_GT(rig::count_of(c.evil->access_log(), victim_get), evil_served_before)
                << "the sound mirror served the payload first: the case shows nothing";
            EXPECT_GE(job.mirror_retries, 1);
        }
        // Neither spool files nor memory ever held the oversized bytes.
        EXPECT_LT(job.spool_written, 256 * 1024);
        EXPECT_LT(job.peak_memory, 4 << 20);
    }
}

// One mirror answers 503, one 404: the third serves every file. When every
// mirror answers 404 for a file, the job fails promptly and says so.
TEST(hostile_mirrors, http_errors_of_some_mirrors_move_files_to_the_others)
{
    release rel;
    ASSERT_TRUE(rel.publish(small_product(30), small_rules()));
    rig::nginx_server bad, good;
    ASSERT_TRUE(start_mirror(bad, rel.pub(), "location /busy/ { return 503; }\nlocation /gone/ { return 404; }\n"));
    // The sound mirror answers after 20 ms, so the bad ones surely get requests.
    ASSERT_TRUE(start_mirror(good, rel.pub(), "location ~ ^/slow(/.*)$ { echo_sleep 0.02; echo_location $1; }\n"));

    {
        SCOPED_TRACE("503 and 404 among three mirrors");
        ins_source src;
        ASSERT_TRUE(rel.load(&src));
        mark_needed(src, rel.install());
        ins_server_list list;
        list.servers = {server_at(bad.host_port(), "/busy/", "busy"), server_at(bad.host_port(), "/gone/", "gone"),
                        server_at(good.host_port(), "/slow/", "good")};
        ins_job_config cfg = job_config(&src, &list, rel.install());
        cfg.net.pause_scale = 0.01f;
        ins_job job(cfg);
        int next_submit = 0, next_done = 0;
        // Each pause is logged as it begins; a pause of a few milliseconds
        // can fall between two looks at the progress rows.
        rig::log_capture log;
        const drive_result d = drive(job, &next_submit, &next_done, -1, 60000);
        ASSERT_EQ(d.result, STEP_FINISHED) << job.error_sentence();
        EXPECT_TRUE(check_install(src, rel.install()));
        EXPECT_GE(job.mirror_retries, 2);
        EXPECT_EQ(job.stats().retries, job.mirror_retries + job.network_retries);
        const std::string text = log.text();
        for (size_t i = 0; i < 3; ++i) {
            const int pauses = rig::count_of(text, "Server " + server_base_url(list.servers[i]) + " hit error");
            if (i < 2) EXPECT_GE(pauses, 1) << list.servers[i].name;
            else EXPECT_EQ(pauses, 0) << list.servers[i].name;
        }
    }
    {
        SCOPED_TRACE("every mirror answers 404 for one file");
        rig::remove_tree(rel.install());
        mkdir(rel.install().c_str(), 0755);
        ins_source src;
        ASSERT_TRUE(rel.load(&src));
        const std::string missing = rel.version_dir() + "Aircraft/part 1/file12.acf.zip";
        ASSERT_EQ(std::remove(missing.c_str()), 0) << std::strerror(errno);
        mark_needed(src, rel.install());
        ins_server_list list;
        list.servers = {server_at(good.host_port(), "/", "one"), server_at(bad.host_port(), "/", "two"),
                        server_at(good.host_port(), "/", "one again")};
        ins_job_config cfg = job_config(&src, &list, rel.install());
        cfg.net.pause_scale = 0.01f;
        ins_job job(cfg);
        int next_submit = 0, next_done = 0;
        const auto t0 = std::chrono::steady_clock::now();
        const drive_result d = drive(job, &next_submit, &next_done, -1, 60000);
        ASSERT_EQ(d.result, STEP_FAILED);
        EXPECT_LT(rig::seconds_since(t0), 10.0);
        EXPECT_EQ(job.error(nullptr, false), make_status_code(STATUS_HTTP, 404));
        const std::string sentence = job.error_sentence();
        EXPECT_NE(sentence.find("answered 404 Not Found for http://"), std::string::npos) << sentence;
        EXPECT_NE(sentence.find("file12.acf.zip"), std::string::npos) << sentence;
        EXPECT_NE(sentence.find("no mirror could serve it"), std::string::npos) << sentence;
        job.cancel();
        EXPECT_TRUE(check_intact(src, rel.install()));
    }
}

// A mirror that sends a byte a second loses its files to the others and the
// job ends in seconds; before, each file it took cost minutes.
TEST(hostile_mirrors, trickling_mirror_loses_its_files)
{
    release rel;
    ASSERT_TRUE(rel.publish(small_product(30), small_rules()));
    rig::nginx_server one, two, trickle;
    ASSERT_TRUE(start_mirror(one, rel.pub()));
    ASSERT_TRUE(start_mirror(two, rel.pub()));
    ASSERT_TRUE(start_mirror(trickle, rel.pub(), "limit_rate 1;\n"));
    ins_source src;
    ASSERT_TRUE(rel.load(&src));
    mark_needed(src, rel.install());
    ins_server_list list;
    list.servers = {server_at(trickle.host_port(), "/", "trickle"), server_at(one.host_port(), "/", "one"),
                    server_at(two.host_port(), "/", "two")};
    ins_job_config cfg = job_config(&src, &list, rel.install());
    cfg.net.slow_window_us = 1000 * 1000;
    ins_job job(cfg);
    int next_submit = 0, next_done = 0;
    rig::log_capture log;
    const auto t0 = std::chrono::steady_clock::now();
    const drive_result d = drive(job, &next_submit, &next_done, -1, 30000);
    ASSERT_EQ(d.result, STEP_FINISHED) << "after " << rig::seconds_since(t0) << " s";
    EXPECT_TRUE(check_install(src, rel.install()));
    EXPECT_GE(job.network_retries, 1);
    const std::string text = log.text();
    EXPECT_GE(rig::count_of(text, "Server " + server_base_url(list.servers[0]) + " hit error"), 1) << text;
    EXPECT_EQ(rig::count_of(text, "Server " + server_base_url(list.servers[1]) + " hit error"), 0) << text;
    EXPECT_EQ(rig::count_of(text, "Server " + server_base_url(list.servers[2]) + " hit error"), 0) << text;
}

// A lone slow mirror is the network's pace, not a fault: its transfers run on.
TEST(hostile_mirrors, lone_slow_mirror_keeps_its_transfers)
{
    release rel;
    ASSERT_TRUE(rel.publish(small_product(2), small_rules()));
    rig::nginx_server slow;
    ASSERT_TRUE(start_mirror(slow, rel.pub(), "limit_rate 4k;\n"));
    ins_source src;
    ASSERT_TRUE(rel.load(&src));
    mark_needed(src, rel.install());
    ins_server_list list;
    list.servers = {server_at(slow.host_port(), "/", "slow")};
    ins_job_config cfg = job_config(&src, &list, rel.install());
    cfg.net.slow_window_us = 300 * 1000;
    ins_job job(cfg);
    int next_submit = 0, next_done = 0;
    ASSERT_EQ(drive(job, &next_submit, &next_done, -1, 60000).result, STEP_FINISHED);
    EXPECT_TRUE(check_install(src, rel.install()));
    EXPECT_EQ(job.network_retries, 0);
}

// What the user reads for each kind of failure: what happened, and to what.
TEST(hostile_mirrors, error_sentences_name_their_subject)
{
    const std::string url = "http://127.0.0.1:8080/skyrelm10/v1/Resources.zip";
    auto error = [](status_t code, const std::string& subject, const std::string& detail = "") {
        ins_error e = INS_ERROR(code, subject);
        e.detail = detail;
        return e;
    };
    struct {
        ins_error e;
        std::vector<std::string> parts;  // each must appear
    } cases[] = {
        {error(make_status_code(STATUS_HTTP, 404), url),
         {"the mirror 127.0.0.1:8080 answered 404 Not Found for " + url}},
        {error(make_status_code(STATUS_HTTP, 503), url), {"127.0.0.1:8080 answered 503 Service Unavailable", url}},
        {error(make_status_code(STATUS_CURL, 7), url), {"the download of " + url, "127.0.0.1:8080", "failed: "}},
        {error(errno_status(ENOTDIR), "/inst/Resources/a.dat"), {"/inst/Resources/a.dat: Not a directory"}},
        {error(errno_status(EACCES), "/inst/x"), {"/inst/x: Permission denied"}},
        {error(make_status_code(STATUS_ZIP, ERR_ZIP_OPEN), url),
         {url, "cannot be unpacked", "unable to open a zip file"}},
        {error(make_status_code(STATUS_ZIP, -1), url), {url, "the zip archive could not be read"}},
        {error(make_status_code(STATUS_INSTALLER, ERR_CORRUPT_CONTENTS), "Resources/a.dat-0123abcd"),
         {"Resources/a.dat has corrupt contents", "0123abcd"}},
        {error(make_status_code(STATUS_INSTALLER, ERR_UNPACKS_TOO_LARGE), url, "Resources/a.dat would unpack to 2 GB"),
         {"127.0.0.1:8080 sent " + url, "more data than allowed", "Resources/a.dat would unpack"}},
    };
    for (const auto& c : cases) {
        const std::string sentence = ins_error_sentence(c.e);
        for (const std::string& part : c.parts) EXPECT_NE(sentence.find(part), std::string::npos) << sentence;
        EXPECT_EQ(sentence.find("Error "), std::string::npos) << sentence;
    }
    EXPECT_EQ(ins_error_sentence(ins_error()), "");
}
