// A mirror that takes every request and answers it badly is not a network
// that cannot be reached: the job retries it a bounded number of times, never
// says every server is paused, and then fails naming the mirror and what it
// did. A mirror that cannot be reached is still waited for without limit.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "installer/test_job_fixture.h"

namespace {

using namespace jobfix;

status_t curl_code(int value) { return make_status_code(STATUS_CURL, value); }

}  // namespace

TEST(bad_answers, classification_tells_cannot_connect_from_answers_badly)
{
    const status_t refused = curl_code(7);
    const status_t partial = curl_code(18);
    const status_t timed_out = curl_code(28);
    const status_t corrupt = make_status_code(STATUS_INSTALLER, ERR_CORRUPT_CONTENTS);
    const int32_t n = INS_BAD_ANSWER_ROUNDS;
    struct row {
        const char* name;
        status_t payload;
        bool answered;
        int mirror, mirrors;
        std::vector<int32_t> before;  // bad answers so far, by mirror
        ins_result_action want;
        bool every_mirror_lately = false;  // every mirror's last transfers were bad answers
    } rows[] = {
        {"cannot connect, never counted", refused, false, 0, 1, {n * 10}, RESULT_RETRY_NETWORK},
        {"a time-out before the request went out", timed_out, false, 0, 1, {n * 10}, RESULT_RETRY_NETWORK},
        {"first bad answer", partial, true, 0, 1, {}, RESULT_RETRY_BAD_ANSWER},
        {"a lone mirror's last allowed round", partial, true, 0, 1, {n - 2}, RESULT_RETRY_BAD_ANSWER},
        {"a lone mirror past its rounds", timed_out, true, 0, 1, {n - 1}, RESULT_FAIL_BAD_ANSWERS},
        {"the other mirror has not answered badly yet", partial, true, 0, 2, {n + 5, 0}, RESULT_RETRY_BAD_ANSWER},
        {"the other mirror is one round short", partial, true, 1, 2, {n, n - 2}, RESULT_RETRY_BAD_ANSWER},
        {"every mirror past its rounds", partial, true, 1, 2, {n, n - 1}, RESULT_FAIL_BAD_ANSWERS},
        {"a bad answer without a mirror is the network's", partial, true, -1, 1, {}, RESULT_RETRY_NETWORK},
        {"every mirror answers everything badly", partial, true, 0, 2, {}, RESULT_FAIL_BAD_ANSWERS, true},
        {"cannot connect, whatever the mirrors did before", refused, false, 0, 2, {}, RESULT_RETRY_NETWORK, true},
    };
    for (const row& r : rows) {
        ins_result_facts f;
        f.payload_code = r.payload;
        f.payload_answered = r.answered;
        f.payload_mirror = r.mirror;
        f.mirror_count = r.mirrors;
        f.bad_answers = r.before;
        f.every_mirror_answers_badly = r.every_mirror_lately;
        f.file_codes = {corrupt};  // never spends the bad-download budget
        f.bad_download_retries = 100;
        f.received = 101;
        EXPECT_EQ(ins_classify_result(f), r.want) << r.name;
    }
}

TEST(bad_answers, mirrors_answering_badly_end_the_job_naming_one)
{
    release rel;
    ASSERT_TRUE(rel.publish(small_product(2), small_rules()));
    rig::stall_server short_body, header_only, trickle, short_too;
    // Announced lengths within every payload's bound (the smallest is a few
    // dozen kilobytes), so only the shortfall is wrong.
    ASSERT_TRUE(short_body.start(60000, 1000, rig::stall_server::close));
    ASSERT_TRUE(header_only.start(60000, 0, rig::stall_server::close));
    ASSERT_TRUE(trickle.start(60000, 0, rig::stall_server::trickle));
    ASSERT_TRUE(short_too.start(50000, 10, rig::stall_server::close));
    rig::nginx_server dropping, drops_one, drops_it_too;
    ASSERT_TRUE(start_mirror(dropping, rel.pub(), "location /drop/ { return 444; }\n"));
    // Sound but for one file, which both close without an answer: the other
    // files keep coming, so only that file's rounds end the job.
    ASSERT_TRUE(start_mirror(drops_one, rel.pub(), "location = /v1/readme.txt { return 444; }\n"));
    ASSERT_TRUE(start_mirror(drops_it_too, rel.pub(), "location = /v1/readme.txt { return 444; }\n"));
    auto host = [](const rig::stall_server& s) { return "127.0.0.1:" + std::to_string(s.port()); };

    struct {
        const char* name;
        std::vector<ins_server> servers;
        status_t error;
        std::vector<std::string> words;
    } cases[] = {
        {"a body shorter than its length", {server_at(host(short_body), "/", "short")}, curl_code(18),
         {"answered badly", "ended before the length it announced", "1000 of the 60000 bytes"}},
        {"the connection closed after the header", {server_at(host(header_only), "/", "header only")},
         curl_code(18), {"answered badly", "0 of the 60000 bytes"}},
        {"the header one byte a second", {server_at(host(trickle), "/", "trickle")}, curl_code(28),
         {"answered badly", "stopped coming"}},
        {"closed without an answer", {server_at(dropping.host_port(), "/drop/", "dropping")}, curl_code(52),
         {"answered badly", "closed the connection without an answer"}},
        {"two mirrors, both short",
         {server_at(host(short_body), "/", "short"), server_at(host(short_too), "/", "short too")}, curl_code(18),
         {"answered badly", "every mirror answered"}},
        {"one file, on both mirrors",
         {server_at(drops_one.host_port(), "/", "one"), server_at(drops_it_too.host_port(), "/", "two")},
         curl_code(52), {"answered badly", "readme.txt", "every mirror answered"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig::remove_tree(rel.install());
        mkdir(rel.install().c_str(), 0755);
        ins_source src;
        ASSERT_TRUE(rel.load(&src));
        mark_needed(src, rel.install());
        ins_server_list list;
        list.servers = c.servers;
        ins_job_config cfg = job_config(&src, &list, rel.install());
        cfg.net.pause_scale = 0.02f;          // 10 s -> 0.2 s
        cfg.net.stall_limit_us = 1500 * 1000;  // a byte a second: the header never completes
        ins_job job(cfg);
        int next_submit = 0, next_done = 0;
        const drive_result d = drive(job, &next_submit, &next_done, -1, 60000);
        ASSERT_EQ(d.result, STEP_FAILED) << job.error_sentence();
        EXPECT_FALSE(d.saw_paused);
        EXPECT_EQ(job.error(nullptr, false), c.error) << job.error_sentence();
        EXPECT_GE(job.bad_answer_retries, INS_BAD_ANSWER_ROUNDS - 1);
        EXPECT_EQ(job.bad_download_retries, 0);
        const std::string sentence = job.error_sentence();
        bool names_a_mirror = false;
        for (const ins_server& s : c.servers) names_a_mirror = names_a_mirror || sentence.find(s.host) != std::string::npos;
        EXPECT_TRUE(names_a_mirror) << sentence;
        for (const std::string& w : c.words) EXPECT_NE(sentence.find(w), std::string::npos) << sentence;
        EXPECT_NE(sentence.find(std::to_string(INS_BAD_ANSWER_ROUNDS)), std::string::npos) << sentence;
        EXPECT_EQ(sentence.find("cannot be reached"), std::string::npos) << sentence;
        job.cancel();
        EXPECT_TRUE(check_intact(src, rel.install()));
    }
}

// Nothing listens: that is the network (or a mirror that is down), which
// may come back, so the job waits without a bound and says so.
TEST(bad_answers, a_mirror_that_cannot_be_reached_is_waited_for)
{
    release rel;
    ASSERT_TRUE(rel.publish(small_product(2), small_rules()));
    ins_source src;
    ASSERT_TRUE(rel.load(&src));
    mark_needed(src, rel.install());
    ins_server_list list;
    list.servers = {server_at("127.0.0.1:" + std::to_string(rig::free_port()), "/", "down")};
    ins_job_config cfg = job_config(&src, &list, rel.install());
    cfg.net.pause_scale = 0.001f;
    ins_job job(cfg);
    int next_submit = 0, next_done = 0;
    bool paused = false;
    int result = STEP_RUNNING;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (job.network_retries < INS_BAD_ANSWER_ROUNDS * 3 && std::chrono::steady_clock::now() < deadline) {
        result = job.step(&next_submit, -1, &next_done);
        ASSERT_TRUE(result == STEP_RUNNING || result == STEP_ALL_SERVERS_PAUSED) << job.error_sentence();
        paused = paused || result == STEP_ALL_SERVERS_PAUSED;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(job.network_retries, INS_BAD_ANSWER_ROUNDS * 3);
    EXPECT_EQ(job.bad_answer_retries, 0);
    EXPECT_TRUE(paused);
    const std::string sentence = job.error_sentence();
    EXPECT_NE(sentence.find("cannot be reached"), std::string::npos) << sentence;
    EXPECT_EQ(sentence.find("answered badly"), std::string::npos) << sentence;
    job.cancel();
}
