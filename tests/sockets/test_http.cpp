// HTTP transfers against a real nginx on 127.0.0.1 (and the stall server for
// a body that stops halfway).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/utsname.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "files/FILE_compress.h"
#include "rig/nginx_rig.h"
#include "rig/toolkit.h"
#include "sockets/UTL_curl.h"
#include "sockets/UTL_http.h"

namespace {

// SKYRELM_SOURCE_DIR is a string literal joined to the rest at compile time, so fixtures are read
// from the source tree.
const std::string k_fixtures = SKYRELM_SOURCE_DIR "/tests/fixtures/zip/";

// Status codes built the way get_result() reports them, so table rows compare with it directly.
status_t curl_code(int v) { return make_status_code(STATUS_CURL, v); }
status_t http_code(int v) { return make_status_code(STATUS_HTTP, v); }

// Moves the in-memory body out of the transfer; called here for transfers that were given no
// destination file.
std::string body_of(UTL_http_get_file& t)
{
    std::vector<uint8_t> body;
    t.take_body(body);
    return std::string(body.begin(), body.end());
}

// One nginx for the whole suite: files, fault locations and a POST echo.
class http_test : public ::testing::Test {
protected:
    // Documents and one nginx are made once and shared by every test; tests only read them, and
    // add access-log lines.
    static void SetUpTestSuite()
    {
        s_docs = new rig::temp_dir("http-docs");
        const std::string& d = s_docs->path();
        // The space in the name checks URL escaping; the access log shows it as %20.
        ASSERT_TRUE(rig::write_file(d + "my file.txt", "spaced name\n"));
        ASSERT_TRUE(rig::write_file(d + "lookup.txt", "I\n10 version\nLOOKUP\n"));
        // Copies a fixture zip; the unpacking case below reads its result as Temp/directory.txt.
        ASSERT_TRUE(rig::write_file(d + "pack.zip", rig::read_file(k_fixtures + "good/directory_only.zip")));
        // 1 MiB served under /slow/ at 64k per second takes about 16 seconds, long enough to
        // cancel it in mid-body.
        ASSERT_TRUE(rig::write_file(d + "big.bin", std::string(1024 * 1024, 'b')));
        s_nginx = new rig::nginx_server;
        rig::nginx_options o;
        o.doc_root = d;
        // /nolen flushes "part 1" and sleeps 0.4 s, so a body with no length comes in two pieces;
        // /moved redirects to a real file, /loop to itself, /to_file to a file: URL; /post answers
        // with method, content type and body on one line.
        o.extra_locations =
            "location /nolen { echo 'part 1'; echo_flush; echo_sleep 0.4; echo 'part 2'; }\n"
            "location /busy { return 503; }\n"
            "location /drop { return 444; }\n"
            "location /moved { return 302 /lookup.txt; }\n"
            "location /loop { return 302 /loop; }\n"
            "location /to_file { return 302 file:///etc/hostname; }\n"
            "location /slow/ { alias " + d + "; limit_rate 64k; }\n"
            "location /post { echo_read_request_body;"
            " echo \"$request_method [$http_content_type] [$request_body]\"; }\n";
        ASSERT_TRUE(s_nginx->start(o)) << s_nginx->last_error();
    }
    static void TearDownTestSuite()
    {
        // The server is stopped first, before its document root is removed.
        delete s_nginx;
        delete s_docs;
        s_nginx = nullptr;
        s_docs = nullptr;
    }
    // Puts the stall limit back to 30 s (30000000 µs) after every test, so the 1 s set in
    // body_stopping_halfway cannot reach other tests, even when an ASSERT left it early.
    void TearDown() override { UTL_http_set_stall_limit_us(30000000); }

    static rig::temp_dir* s_docs;
    static rig::nginx_server* s_nginx;
};

rig::temp_dir* http_test::s_docs = nullptr;
rig::nginx_server* http_test::s_nginx = nullptr;

}  // namespace

TEST_F(http_test, outcome_of_a_get_by_server_answer)
{
    // Free a moment ago and never bound, so a connection to it is refused.
    const int refused_port = rig::free_port();
    struct row {
        std::string url;
        int state;
        status_t result;
        bool network_error;
        const char* body;
    };
    // Each row: URL, expected end state, result status, whether that status counts as a network
    // error, and the expected body (nullptr: body not checked).
    const std::vector<row> table = {
        // Each space goes out as %20; curl would refuse the raw URL.
        {s_nginx->url("/my file.txt"), UTL_http_get_file::STATE_OK, 0, false, "spaced name\n"},
        {s_nginx->url("/missing.txt"), UTL_http_get_file::STATE_FAILED, http_code(404), false, nullptr},
        {s_nginx->url("/busy"), UTL_http_get_file::STATE_FAILED, http_code(503), false, nullptr},
        {s_nginx->url("/drop"), UTL_http_get_file::STATE_FAILED, curl_code(52), true, nullptr},
        {"http://127.0.0.1:" + std::to_string(refused_port) + "/x", UTL_http_get_file::STATE_FAILED, curl_code(7),
         true, nullptr},
        {s_nginx->url("/moved"), UTL_http_get_file::STATE_OK, 0, false, "I\n10 version\nLOOKUP\n"},
        {s_nginx->url("/loop"), UTL_http_get_file::STATE_FAILED, curl_code(47), false, nullptr},
        // Only http and https are spoken, also after a redirection.
        {"file:///etc/hostname", UTL_http_get_file::STATE_FAILED, curl_code(1), false, nullptr},
        {s_nginx->url("/to_file"), UTL_http_get_file::STATE_FAILED, curl_code(1), false, nullptr},
    };
    // Started after the table is built, so the captured log holds only lines from these transfers.
    rig::log_capture log;
    for (const row& r : table) {
        SCOPED_TRACE(r.url);
        UTL_http_get_file t(r.url, "", 0, nullptr);
        // 10 s is only an upper bound; a transfer that passes ends far sooner.
        ASSERT_TRUE(t.wait_done(10000));
        EXPECT_TRUE(t.wait_done(0));  // a second wait succeeds as well
        EXPECT_EQ(r.state == UTL_http_get_file::STATE_OK, t.is_ok());
        EXPECT_TRUE(t.is_done());
        EXPECT_EQ(r.result, t.get_result());
        EXPECT_EQ(r.network_error, UTL_http_is_network_error(t.get_result()));
        if (r.body) {
            EXPECT_EQ(r.body, body_of(t));
            // A complete body leaves the progress at exactly 100.
            EXPECT_EQ(100.0f, t.get_progress());
        }
    }
    // Read after every transfer has ended; the spaced name is logged escaped, over HTTP/1.1, with
    // status 200.
    const std::string access = s_nginx->access_log();
    EXPECT_NE(std::string::npos, access.find("\"GET /my%20file.txt HTTP/1.1\" 200"));
    // The combined format quotes the user agent, so this finds the agent string the transfers
    // sent.
    EXPECT_NE(std::string::npos, access.find("\"" + UTL_http_user_agent() + "\""));

    // Only the three lines below are checked; the other failing rows' lines are not looked for.
    const std::string text = log.text();
    for (const std::string& line : {
             "E/NET: Download failed with http error: 404 for URL " + s_nginx->url("/missing.txt") + "\n",
             "E/NET: Download failed with http error: 503 for URL " + s_nginx->url("/busy") + "\n",
             "E/NET: Download failed with error: 52 for URL " + s_nginx->url("/drop") + "\n",
         })
        EXPECT_NE(std::string::npos, text.find(line)) << line << text;
}

TEST_F(http_test, body_goes_to_a_file_or_is_unpacked_beside_it)
{
    rig::temp_dir out("http-out");
    // Temp is made beforehand as the folder the unpacking destinations point into.
    ASSERT_EQ(0, ::mkdir((out / "Temp").c_str(), 0755));
    {
        // Mode 0: the body is written to the destination file as it came.
        UTL_http_get_file t(s_nginx->url("/lookup.txt"), out / "lookup.txt", 0, nullptr);
        ASSERT_TRUE(t.wait_done(10000));
        EXPECT_TRUE(t.is_ok());
        EXPECT_EQ("I\n10 version\nLOOKUP\n", rig::read_file(out / "lookup.txt"));
    }
    {
        // Mode 1: the zip body is unpacked instead, and directory.txt is read from what it left in
        // Temp.
        UTL_http_get_file t(s_nginx->url("/pack.zip"), out / "Temp/directory.txt", 1, nullptr);
        ASSERT_TRUE(t.wait_done(10000));
        EXPECT_TRUE(t.is_ok());
        EXPECT_EQ("I\n10 version\nDIRECTORY\n", rig::read_file(out / "Temp/directory.txt"));
    }
    // Started after the two successful transfers, so the text holds only the failures below.
    rig::log_capture log;
    // A body that is no archive: the transfer went well, the result is the
    // unpacking's failure.
    {
        UTL_http_get_file t(s_nginx->url("/lookup.txt"), out / "Temp/x.txt", 1, nullptr);
        ASSERT_TRUE(t.wait_done(10000));
        EXPECT_EQ(UTL_http_get_file::STATE_FAILED, t.is_ok() ? 1 : 2);
        EXPECT_EQ(make_status_code(STATUS_INSTALLER, ERR_ZIP_OPEN), t.get_result());
    }
    // A destination folder that does not exist: a disk error.
    {
        // The missing parent folder surfaces as ENOENT, reported as an errno status.
        UTL_http_get_file t(s_nginx->url("/lookup.txt"), out / "nowhere/lookup.txt", 0, nullptr);
        ASSERT_TRUE(t.wait_done(10000));
        EXPECT_FALSE(t.is_ok());
        EXPECT_EQ(errno_status(ENOENT), t.get_result());
    }
    const std::string text = log.text();
    const std::string url = s_nginx->url("/lookup.txt");
    EXPECT_NE(std::string::npos,
              text.find("E/NET: Decompression error: We were unable to open a zip file. It may be missing or "
                        "damaged for URL " + url + "\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("E/NET: Disk error: " + get_error_message(errno_status(ENOENT)) +
                                           " for URL " + url + "\n"))
        << text;
    // Neither failure left a file behind: no x.txt and no nowhere/; list_tree sorts, so "Temp/"
    // precedes "Temp/directory.txt" and "lookup.txt".
    std::vector<std::string> expected = {"Temp/", "Temp/directory.txt", "lookup.txt"};
    EXPECT_EQ(expected, rig::list_tree(out.path()));
}

TEST_F(http_test, body_without_length_keeps_progress_unknown)
{
    // /nolen sends no Content-Length, so the transfer has no total to measure progress against.
    UTL_http_get_file t(s_nginx->url("/nolen"), "", 0, nullptr);
    bool saw_other = false;
    // Polled every 20 ms across the 0.4 s gap between the two parts; any value other than -1 seen
    // before the end fails the test.
    while (!t.wait_done(20))
        if (t.get_progress() != -1.0f) saw_other = true;
    EXPECT_FALSE(saw_other);
    EXPECT_EQ(-1.0f, t.get_progress());
    EXPECT_TRUE(t.is_ok());
    EXPECT_EQ("part 1\npart 2\n", body_of(t));
}

// A body that stops halfway: held open it ends at the stall limit as timed
// out; cut short it ends at once as a partial file.
TEST_F(http_test, body_stopping_halfway)
{
    // 1 s instead of 30 s, so the held-open row ends after about a second.
    UTL_http_set_stall_limit_us(1000000);
    struct row {
        rig::stall_server::mode mode;
        status_t result;
        double min_seconds;
    };
    // Held open, the transfer ends with 28 no sooner than the 1 s limit; closed early, it ends
    // with 18 at once, so no lower bound.
    const std::vector<row> table = {
        {rig::stall_server::hold, curl_code(28), 1.0},
        {rig::stall_server::close, curl_code(18), 0.0},
    };
    for (const row& r : table) {
        SCOPED_TRACE(r.mode == rig::stall_server::hold ? "held open" : "closed");
        rig::log_capture log;
        rig::stall_server stall;
        // 100000 bytes announced and 50000 sent, so progress stops at 50000 / 100000 = 50 percent,
        // as checked below.
        ASSERT_TRUE(stall.start(100000, 50000, r.mode));
        auto t0 = std::chrono::steady_clock::now();
        UTL_http_get_file t(stall.url("/half.bin"), "", 0, nullptr);
        ASSERT_TRUE(t.wait_done(20000));
        // Measured from before the transfer was made, so connecting counts too.
        double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(r.result, t.get_result());
        EXPECT_FALSE(t.is_ok());
        EXPECT_TRUE(UTL_http_is_network_error(t.get_result()));
        EXPECT_EQ(50.0f, t.get_progress());
        EXPECT_GE(waited, r.min_seconds);  // not before the stall limit
        // The logged number is the status's value, such as 28 for the held row.
        const std::string line = "E/NET: Download failed with error: " + std::to_string(status_value_of(r.result)) +
                                 " for URL " + stall.url("/half.bin") + "\n";
        EXPECT_NE(std::string::npos, log.text().find(line)) << line;
    }
}

TEST_F(http_test, destroying_a_running_transfer_cancels_it)
{
    // Records what the transfer's thread saw at its very end.
    struct recorder : UTL_http_subscriber {
        // http_done runs on the transfer's thread, so the fields are atomics that the test reads
        // after the object is gone.
        std::atomic<int> calls{0};
        std::atomic<bool> ok{true};
        std::atomic<status_t> result{0};
        UTL_http_get_file* t = nullptr;
        void http_done() override
        {
            // Turns false only for a transfer that is done and not ok; a good end leaves it true.
            ok = t->is_ok() || !t->is_done();
            result = t->get_result();
            ++calls;
        }
    } sub;
    // /slow/ serves big.bin at 64k per second, so the whole body would take about 16 s.
    auto t = std::make_unique<UTL_http_get_file>(s_nginx->url("/slow/big.bin"), "", 0, &sub);
    sub.t = t.get();
    // Wait until bytes flow, so the cancel hits a transfer in mid-body.
    for (int i = 0; i < 500 && t->get_progress() <= 0.0f; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Bytes have arrived but the transfer has not ended.
    ASSERT_GT(t->get_progress(), 0.0f);
    ASSERT_FALSE(t->is_done());

    auto t0 = std::chrono::steady_clock::now();
    // Destroying the object cancels the transfer; the checks below show its thread ended, with
    // result 28, before reset returned.
    t.reset();
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(1, sub.calls.load());  // the thread had ended before the object went
    EXPECT_FALSE(sub.ok.load());     // failed, not finished well
    EXPECT_EQ(curl_code(28), sub.result.load());
    // Far below the roughly 16 s the whole body would take.
    EXPECT_LT(waited, 5.0);
}

TEST_F(http_test, post_sends_its_body_with_its_content_type_and_an_empty_one_bare)
{
    struct row {
        std::string body;
        std::string type;
        std::string answer;
    };
    // Third row: the empty body goes out without the given type, so the answer shows an empty body
    // and a type other than application/json.
    const std::vector<row> table = {
        {"{\"v\":1,\"t\":\"event\"}", "application/json", "POST [application/json] [{\"v\":1,\"t\":\"event\"}]\n"},
        {"v=1&t=event", "application/x-www-form-urlencoded", "POST [application/x-www-form-urlencoded] [v=1&t=event]\n"},
        {"", "application/json", "POST [application/x-www-form-urlencoded] []\n"},
    };
    for (const row& r : table) {
        SCOPED_TRACE(r.body);
        // This constructor takes a request body and its content type instead of a destination and
        // mode.
        UTL_http_get_file t(s_nginx->url("/post"), r.body, r.type, nullptr);
        ASSERT_TRUE(t.wait_done(10000));
        EXPECT_TRUE(t.is_ok()) << t.get_result();
        EXPECT_EQ(r.answer, body_of(t));
    }
}

// A second nginx forwards to the first: with the proxy set, requests reach
// the first server through it; with it empty, they go direct even when the
// environment names a proxy.
TEST_F(http_test, proxy_setting_is_followed)
{
    // The proxy nginx needs a document root but serves nothing from it; every path is forwarded by
    // proxy_pass.
    rig::temp_dir empty_root("http-proxy-root");
    rig::nginx_server proxy;
    rig::nginx_options o;
    o.doc_root = empty_root.path();
    o.extra_locations = "location / { proxy_pass http://" + s_nginx->host_port() + "; }\n";
    ASSERT_TRUE(proxy.start(o)) << proxy.last_error();

    const std::string via_proxy = "GET " + s_nginx->url("/lookup.txt");
    struct row {
        std::string setting;
        bool env_proxy;
        bool through_proxy;
    };
    // Rows: proxy set; setting empty; setting empty with http_proxy in the environment, which must
    // not be used.
    const std::vector<row> table = {
        {proxy.host_port(), false, true},
        {"", false, false},
        {"", true, false},
    };
    for (const row& r : table) {
        SCOPED_TRACE(r.setting + (r.env_proxy ? " with http_proxy set" : ""));
        UTL_http_set_proxy(r.setting);
        EXPECT_EQ(r.setting, UTL_http_get_proxy());
        // nullptr removes http_proxy for rows that must run without it.
        rig::scoped_env env_proxy("http_proxy", r.env_proxy ? ("http://" + proxy.host_port()).c_str() : nullptr);
        // Counts taken before the request, since both servers' logs grow across rows.
        const int proxied_before = proxy.count_access(via_proxy);
        const int served_before = s_nginx->count_access("GET /lookup.txt");
        UTL_http_get_file t(s_nginx->url("/lookup.txt"), "", 0, nullptr);
        ASSERT_TRUE(t.wait_done(10000));
        env_proxy.set(nullptr);
        EXPECT_TRUE(t.is_ok()) << t.get_result();
        EXPECT_EQ("I\n10 version\nLOOKUP\n", body_of(t));
        // nginx may write the line a moment after the client has the last byte, hence a wait
        // rather than a count.
        ASSERT_TRUE(s_nginx->wait_access("GET /lookup.txt", served_before + 1, 2000));
        if (r.through_proxy) {
            EXPECT_TRUE(proxy.wait_access(via_proxy, proxied_before + 1, 2000));
        }
        // An exact count, so a row meant to go direct fails if the proxy saw one more request.
        EXPECT_EQ(proxied_before + (r.through_proxy ? 1 : 0), proxy.count_access(via_proxy));
    }
    // Back to direct, so later tests see no proxy setting.
    UTL_http_set_proxy("");
}

TEST(http, network_error_codes_and_os_tag)
{
    // An HTTP status and an errno status with the same number 28 as a network curl code are not
    // network errors: the kind of status decides, not the number alone.
    const std::vector<std::pair<status_t, bool>> codes = {
        {curl_code(5), true},   {curl_code(6), true},   {curl_code(7), true},   {curl_code(18), true},
        {curl_code(28), true},  {curl_code(52), true},  {curl_code(55), true},  {curl_code(56), true},
        {curl_code(22), false}, {curl_code(35), false}, {http_code(404), false}, {http_code(28), false},
        {0, false},             {make_status_code(STATUS_ERRNO, 28), false},
    };
    for (const auto& [code, expected] : codes) EXPECT_EQ(expected, UTL_http_is_network_error(code)) << code;

    // The tag names this kernel's major.minor and a 64-bit build.
    utsname u{};
    ASSERT_EQ(0, ::uname(&u));
    int major = 0, minor = 0;
    // A release such as "6.8.0-45-generic" gives major 6 and minor 8.
    ASSERT_EQ(2, std::sscanf(u.release, "%d.%d", &major, &minor));
    const std::string tag = UTL_http_os_tag();
    // For that kernel the tag must start with "LIN6.8_".
    EXPECT_EQ(0u, tag.find("LIN" + std::to_string(major) + "." + std::to_string(minor) + "_"));
    EXPECT_EQ("_64bit", tag.substr(tag.size() - 6));

    const std::string agent = UTL_http_user_agent();
    EXPECT_EQ("Skyrelm Installer 3.34r1-final-" + tag, agent);
    // The beta setting changes the channel word in the agent; switched off again, the agent equals
    // the one read before.
    UTL_http_set_beta_channel(true);
    EXPECT_EQ("Skyrelm Installer 3.34r1-beta-" + UTL_http_os_tag(), UTL_http_user_agent());
    UTL_http_set_beta_channel(false);
    EXPECT_EQ(agent, UTL_http_user_agent());
}

// libcurl is opened at run time: the real library gives every entry point
// and its texts reach the status messages; a missing one is refused with
// its name.
TEST(http, curl_library_opens_at_run_time)
{
    const curl_functions* lib = curl_library();
    ASSERT_NE(nullptr, lib);
    // Opened once: a second call returns the same table.
    EXPECT_EQ(lib, curl_library());
    // Texts for curl statuses come from the library's own easy_strerror.
    EXPECT_EQ(get_error_message(curl_code(CURLE_COULDNT_RESOLVE_HOST)), lib->easy_strerror(CURLE_COULDNT_RESOLVE_HOST));
    EXPECT_EQ("Couldn't resolve host name", get_error_message(curl_code(CURLE_COULDNT_RESOLVE_HOST)));

    curl_functions other{};
    std::string error;
    // A separate open fills its own table; the same easy_perform address shows it found the same
    // loaded library.
    ASSERT_TRUE(curl_open_library("libcurl.so.4", &other, &error)) << error;
    EXPECT_EQ(lib->easy_perform, other.easy_perform);

    curl_functions missing{};
    EXPECT_FALSE(curl_open_library("libcurl-not-here.so.4", &missing, &error));
    EXPECT_NE(std::string::npos, error.find("libcurl-not-here.so.4")) << error;
    // A failed open leaves the table's entries null.
    EXPECT_EQ(nullptr, missing.easy_init);
}
