// Usage analytics: the buckets of a run's figures, the hits a collector
// receives field by field, consent, and a collector that is down, failing or
// slow.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "app/analytics.h"
#include "rig/nginx_rig.h"
#include "rig/toolkit.h"

namespace {

// A hit's fields, decoded only as far as the split on '&' and '='.
std::map<std::string, std::string> fields_of(const std::string& hit)
{
    std::map<std::string, std::string> out;
    std::stringstream in(hit);
    std::string pair;
    while (std::getline(in, pair, '&')) {
        const size_t eq = pair.find('=');
        EXPECT_EQ(out.count(pair.substr(0, eq)), 0u) << "field twice: " << pair;
        out[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
    }
    return out;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(line);
    return out;
}

// nginx that keeps every POSTed body of /collect, one per line, and answers
// the other paths as told.
bool start_collector(rig::nginx_server& server, const rig::temp_dir& dir, const std::string& other_locations = "")
{
    rig::nginx_options o;
    o.doc_root = dir.path();
    o.extra_http = "log_format bodies escape=none '$content_type $request_body';";
    o.extra_locations = "location = /collect { echo_read_request_body; access_log " + dir.path() +
                        "bodies.log bodies; echo ok; }\n" + other_locations;
    return server.start(o);
}

analytics_view fixed_view()
{
    analytics_view v;
    v.window_width = 800;
    v.window_height = 600;
    v.screen_width = 1920;
    v.screen_height = 1080;
    v.language = "fr";
    return v;
}

// Hands finished POSTs over until nothing is pending or the time is up.
bool drain(analytics_sender& sender, double seconds)
{
    return rig::poll_until(
        [&] {
            UTL_runloop_run(10);
            return sender.pending() == 0;
        },
        seconds);
}

}  // namespace

TEST(Analytics, BucketsOfARunsFigures)
{
    struct Case {
        double value;
        const char* decade;
    } decades[] = {{0, "0"},          {0.9, "0"},           {1, "1 - 9"},         {7, "1 - 9"},
                   {9.99, "1 - 9"},   {10, "10 - 99"},      {350, "100 - 999"},   {999, "100 - 999"},
                   {1000, "1000 - 9999"}, {-5, "0"},        {1e12, "1000000000000 - 9999999999999"}};
    for (const Case& c : decades) EXPECT_EQ(analytics_decade_bucket(c.value), c.decade) << c.value;

    struct Time {
        double seconds;
        const char* bucket;
    } times[] = {{0, "0 - 29"}, {29 * 60 + 59, "0 - 29"}, {30 * 60, "30 - 59"}, {45 * 60, "30 - 59"},
                 {61 * 60, "60 - 89"}};
    for (const Time& t : times) EXPECT_EQ(analytics_half_hour_bucket(t.seconds), t.bucket) << t.seconds;

    struct Errors {
        int count;
        const char* bucket;
    } errors[] = {{0, "0"}, {1, "1 - 9"}, {9, "1 - 9"}, {10, "10 - 19"}, {12, "10 - 19"}, {105, "100 - 109"}};
    for (const Errors& e : errors) EXPECT_EQ(analytics_error_bucket(e.count), e.bucket) << e.count;

    // A download of 350 files in 45 minutes without retries, product type 9.
    analytics_download d;
    d.stats.files = 350;
    d.stats.dl_time = 45 * 60;
    d.stats.retries = 0;
    d.product_type = 9;
    d.fatal_errors = 12;
    const std::string cds = make_custom_dimensions(make_download_dimensions(d, analytics_machine{}));
    const auto f = fields_of(cds.substr(1));
    EXPECT_EQ(f.at("cd1"), "100%20-%20999");
    EXPECT_EQ(f.at("cd4"), "30%20-%2059");
    EXPECT_EQ(f.at("cd7"), "0");
    EXPECT_EQ(f.count("cd8"), 0u) << "product type 9 has no text";
    EXPECT_EQ(f.at("cd12"), "10%20-%2019");
}

TEST(Analytics, CollectorReceivesTheHitsFieldByFieldOnlyWithConsent)
{
    rig::temp_dir dir("collector");
    rig::nginx_server collector;
    ASSERT_TRUE(start_collector(collector, dir)) << collector.last_error();

    for (const bool consent : {false, true}) {
        SCOPED_TRACE(consent ? "consent" : "no consent");
        ins_analytics_recorder recorder(
            std::make_unique<analytics_sender>(collector.url(""), "TID-1", "client-7", fixed_view),
            [&] { return consent; },
            // A driver's name is outside text: its '&' and '=' must not make fields.
            analytics_machine{"Some CPU - Speed: 3.2 GHz - Cores: 8", "Mesa & Co=llvmpipe", 16384});
        EXPECT_EQ(recorder.start_session("Skyrelm", "Skyrelm Installer 3.34r1"), consent);
        analytics_download d;
        d.stats.files = 42;
        d.stats.chunks = 7;
        d.stats.total_kbytes = 3 * 1024 * 1024;
        d.stats.dl_time = 95;
        d.stats.dl_rate = 2500;
        d.stats.dl_deviation = 40;
        d.stats.retries = 3;
        d.source_kind = 2;
        d.product_type = 1;
        d.complete = true;
        d.fatal_errors = 0;
        d.installation_type = 0;
        recorder.record_download_end(d);
        recorder.sender().send_event("Viewed", {{"Screen", "Select Folder"}});
        ASSERT_TRUE(drain(recorder.sender(), 20));
    }

    // The session start and the run's event go only with consent; a hit the
    // program sends directly (the screen view) is the sender's, not gated.
    std::vector<std::string> hits;
    for (const std::string& line : lines_of(rig::read_file(dir / "bodies.log"))) {
        const std::string type = "application/x-www-form-urlencoded ";
        EXPECT_EQ(line.compare(0, type.size(), type), 0) << line;
        hits.push_back(line.substr(std::min(line.size(), type.size())));
    }
    ASSERT_EQ(hits.size(), 4u);
    EXPECT_EQ(fields_of(hits[0]).at("t"), "screenview");
    EXPECT_EQ(fields_of(hits[0]).at("cd"), "Select%20Folder");
    hits.erase(hits.begin());
    const std::map<std::string, std::string> common = {
        {"v", "1"},        {"tid", "TID-1"},     {"cid", "client-7"}, {"an", "Skyrelm"},
        {"av", "Skyrelm%20Installer%203.34r1"}, {"vp", "800x600"},   {"ul", "fr"}, {"sr", "1920x1080"}};
    std::map<std::string, std::string> session = common;
    session.insert({{"t", "event"}, {"sc", "start"}, {"ni", "1"}, {"ec", "Session_Control"}, {"ea", "Start_Session"}});
    EXPECT_EQ(fields_of(hits[0]), session);

    std::map<std::string, std::string> ended = common;
    ended.insert({{"t", "event"},
                  {"ea", "app_action"},
                  {"ec", "Ended%20Download"},
                  {"el", "Ended%20Download"},
                  {"cd1", "10%20-%2099"},
                  {"cd2", "1%20-%209"},
                  {"cd3", "1000%20-%209999"},
                  {"cd4", "0%20-%2029"},
                  {"cd5", "1000%20-%209999"},
                  {"cd6", "10%20-%2099"},
                  {"cd7", "1%20-%209"},
                  {"cd8", "Global"},
                  {"cd9", "DVD"},
                  {"cd11", "Complete"},
                  {"cd12", "0"},
                  {"cd13", "New%20Install"},
                  {"cd16", "Linux"},
                  {"cd17", "Some%20CPU%20-%20Speed%3A%203.2%20GHz%20-%20Cores%3A%208"},
                  {"cd18", "Mesa%20%26%20Co%3Dllvmpipe"},
                  {"cd19", "16384"}});
    EXPECT_EQ(fields_of(hits[1]), ended);
    EXPECT_EQ(fields_of(hits[2]).at("cd10"), "Select%20Folder");
}

// A collector that cannot be reached, answers 500 or keeps the connection
// open: every hit is dropped after its one try, nothing is retried, and
// what waits is bounded.
TEST(Analytics, FailingCollectorsDropHitsWithoutBound)
{
    rig::temp_dir dir("collector");
    rig::nginx_server collector;
    ASSERT_TRUE(start_collector(collector, dir,
                                "location = /failing/collect { return 500; }\n"
                                "location = /slow/collect { echo_sleep 30; echo late; }\n"))
        << collector.last_error();
    struct Case {
        const char* what;
        std::string endpoint;
        int hits;
        size_t pending_at_most;  // right after queueing
    } cases[] = {
        {"nothing listens", "http://127.0.0.1:" + std::to_string(rig::free_port()), 3, 3},
        {"answers 500", collector.url("/failing"), 3, 3},
        {"never answers", collector.url("/slow"), 40, ANALYTICS_QUEUE_LIMIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ins_analytics_recorder recorder(std::make_unique<analytics_sender>(c.endpoint, "T", "C", fixed_view),
                                        [] { return true; }, analytics_machine{});
        analytics_dimensions dims = {{"Screen", "Select Folder"}};
        for (int i = 0; i < c.hits; ++i) recorder.sender().send_event("Ended Download", dims);
        EXPECT_LE(recorder.sender().pending(), c.pending_at_most);
        EXPECT_EQ(recorder.sender().dropped(), c.hits - static_cast<int>(recorder.sender().pending()));
        if (std::string(c.what) != "never answers") {
            EXPECT_TRUE(drain(recorder.sender(), 20)) << "each failed hit is dropped in turn";
        }
        // The one in flight is cancelled with the sender.
        UTL_runloop_run(100);
    }
    // The 500s were tried once each.
    EXPECT_EQ(collector.count_access("/failing/collect"), 3);
}

// The client id: random, made once in a folder that may not exist yet, the
// same on every later run; a file that is not one of ours is replaced.
TEST(Analytics, ClientIdIsKeptAndCarriesNothingButChance)
{
    rig::temp_dir dir("analytics-id");
    const std::string folder = dir / "not/made/yet/";
    const std::string first = analytics_client_id(folder);
    ASSERT_EQ(first.size(), 36u) << first;
    EXPECT_EQ(first[14], '4') << "a version 4 (random) id: " << first;
    EXPECT_EQ(analytics_client_id(folder), first);
    struct stat st {};
    ASSERT_EQ(stat((dir / "not").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    rig::temp_dir other("analytics-id");
    EXPECT_NE(analytics_client_id(other.path()), first);
    ASSERT_TRUE(rig::write_file(folder + "Skyrelm Installer Analytics Id.txt", "user@example.org\n"));
    const std::string replaced = analytics_client_id(folder);
    EXPECT_EQ(replaced.size(), 36u);
    EXPECT_EQ(replaced.find('@'), std::string::npos);
}
