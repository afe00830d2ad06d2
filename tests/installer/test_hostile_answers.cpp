// What a mirror may send for one request, and what the installer asks for:
// answers for files whose manifest entry declares no size, and request paths
// holding bytes that mean something in a URL.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "installer/ins_server.h"
#include "installer/test_job_fixture.h"
#include "rig/mirror_rig.h"
#include "sockets/UTL_http.h"

namespace {

using namespace jobfix;

int find_group(const ins_source& src, const std::string& path)
{
    for (size_t i = 0; i < src.groups.size(); ++i)
        if (src.groups[i].current().path == path) return static_cast<int>(i);
    return -1;
}

}  // namespace

// The release builder declares 0 KB for an empty plain file. A mirror that
// answers such a request with a megabyte, or with a body that never ends,
// is cut off after a few dozen kilobytes and named; the disk and memory
// never see the rest.
TEST(hostile_answers, undeclared_size_is_a_small_bound)
{
    release rel;
    ASSERT_TRUE(rel.publish({{"common/empty.txt", ""}, {"common/readme.txt", "Read me first.\n"}}, "plain *.txt\n"));
    rig::temp_dir swollen("swollen");
    ASSERT_EQ(std::system(("cp -a '" + rel.pub() + ".' '" + swollen.path() + "'").c_str()), 0);
    ASSERT_EQ(truncate((swollen.path() + rel.version + "/empty.txt").c_str(), 1 << 20), 0);
    rig::nginx_server swollen_mirror;
    ASSERT_TRUE(start_mirror(swollen_mirror, swollen.path()));
    rig::stall_server endless;
    ASSERT_TRUE(endless.start(0, 0, rig::stall_server::endless));

    struct {
        const char* name;
        std::string host;
    } cases[] = {
        {"a megabyte with its length announced", swollen_mirror.host_port()},
        {"a body without length that never ends", "127.0.0.1:" + std::to_string(endless.port())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig::remove_tree(rel.install());
        mkdir(rel.install().c_str(), 0755);
        ins_source src;
        ASSERT_TRUE(rel.load(&src));
        const int empty = find_group(src, "empty.txt");
        ASSERT_GE(empty, 0);
        ASSERT_EQ(src.groups[static_cast<size_t>(empty)].current().download_kb, 0.0f);
        ASSERT_EQ(src.groups[static_cast<size_t>(empty)].current().packaging, PACK_PLAIN);
        for (ins_file_group& g : src.groups) g.current().install_mark = 0;
        src.groups[static_cast<size_t>(empty)].current().install_mark = 1;
        ins_server_list list;
        list.servers = {server_at(c.host, "/", "hostile")};
        ins_job_config cfg = job_config(&src, &list, rel.install());
        cfg.net.pause_scale = 0.02f;
        ins_job job(cfg);
        int next_submit = 0, next_done = 0;
        // ASSERT: without the bound the endless case would fill the disk.
        const drive_result d = drive(job, &next_submit, &next_done, -1, 30000);
        ASSERT_EQ(d.result, STEP_FAILED) << job.error_sentence();
        ASSERT_EQ(job.error(nullptr, false), make_status_code(STATUS_INSTALLER, ERR_ANSWER_TOO_LARGE))
            << job.error_sentence();
        const std::string sentence = job.error_sentence();
        EXPECT_NE(sentence.find("empty.txt"), std::string::npos) << sentence;
        EXPECT_NE(sentence.find(c.host), std::string::npos) << sentence;
        EXPECT_NE(sentence.find(std::to_string(INS_UNDECLARED_PAYLOAD_MAX_BYTES)), std::string::npos) << sentence;
        job.cancel();
        EXPECT_LT(job.spool_written, 256 * 1024);
        EXPECT_LT(job.peak_memory, 1 << 20);
        EXPECT_FALSE(rig::path_exists(rel.install() + "empty.txt"));
        EXPECT_TRUE(leftovers(rel.install()).empty());
    }
}

// Every byte of a request path that is not unreserved (or '/') travels
// percent-encoded; a full URL given as a payload path keeps its form.
TEST(hostile_answers, request_paths_are_percent_encoded)
{
    struct {
        const char* base;
        std::string path;
        const char* url;
    } cases[] = {
        {"http://m/pub/", "v1/a.txt", "http://m/pub/v1/a.txt"},
        {"http://m/pub/", "v1/a-b_c.d~e/F9", "http://m/pub/v1/a-b_c.d~e/F9"},
        {"http://m/pub/", "v1/50% off #1?.txt", "http://m/pub/v1/50%25%20off%20%231%3F.txt"},
        {"http://m/pub/", "v1/\xC3\xBC\xFF\x01.dat", "http://m/pub/v1/%C3%BC%FF%01.dat"},
        {"http://m/pub/", "v1/a+b&c=d;e:f@g,h!i'j(k)l*m$n[o]p", "http://m/pub/v1/a%2Bb%26c%3Dd%3Be%3Af%40g%2Ch%21i%27j%28k%29l%2Am%24n%5Bo%5Dp"},
        {"http://m/my pub/", "v 1/x", "http://m/my%20pub/v%201/x"},
        {"http://m/pub/", "https://other/x y.zip", "https://other/x%20y.zip"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ins_url_reader::make_url(c.base, c.path), c.url) << c.path;
    }
    EXPECT_EQ(UTL_http_encode_path("a%2Fb"), "a%252Fb");  // an escape in a name is a name
}

// A release whose version folder and file names hold '#', '?', '%', blanks
// and non-ASCII bytes installs from real nginx: every request names the
// file itself, not a cut-off or re-read path.
TEST(hostile_answers, names_holding_url_characters_are_fetched_as_themselves)
{
    release rel;
    rel.version = "v #1?50%";
    ASSERT_TRUE(rel.publish({{"common/Docs/50% off #1?.txt", "plain with odd name\n"},
                             {"common/Docs/\xC3\xBC ber #2.dat", std::string(3000, 'u')},
                             {"common/odd #dir?/a%20b.acf", std::string(2000, 'o')},
                             {"common/odd #dir?/c.acf", std::string(1000, 'c')},
                             {"common/readme.txt", "Read me first.\n"}},
                            "plain *.txt\nzip_folder *.acf\n"));
    rig::nginx_server mirror;
    ASSERT_TRUE(start_mirror(mirror, rel.pub()));
    ins_source src;
    ASSERT_TRUE(rel.load(&src));
    ASSERT_EQ(mark_needed(src, rel.install()), 5);
    ins_server_list list;
    list.servers = {server_at(mirror.host_port(), "/", "odd names")};
    ins_job job(job_config(&src, &list, rel.install()));
    int next_submit = 0, next_done = 0;
    ASSERT_EQ(drive(job, &next_submit, &next_done, -1, 30000).result, STEP_FINISHED) << job.error_sentence();
    EXPECT_TRUE(check_install(src, rel.install()));
    EXPECT_EQ(job.mirror_retries + job.bad_download_retries + job.network_retries, 0);
    // nginx logs the request line as sent: the encoded names, no raw '#'.
    const std::string log = mirror.access_log();
    EXPECT_NE(log.find("/v%20%231%3F50%25/Docs/50%25%20off%20%231%3F.txt"), std::string::npos) << log;
    EXPECT_NE(log.find("/odd%20%23dir%3F.zip"), std::string::npos) << log;
}

// The manifest of such a version comes from the mirror the same way.
TEST(hostile_answers, manifest_of_a_version_folder_with_url_characters)
{
    rig::mirror_rig mirrors;
    ASSERT_TRUE(mirrors.start()) << mirrors.last_error();
    rig::temp_dir dir("skyrelm-odd");
    ASSERT_TRUE(rig::write_product(dir / "product/", {{"common/readme.txt", "hello\n"}}));
    ASSERT_TRUE(mirrors.publish(dir / "product", "10.00 #r1?%")) << mirrors.last_error();
    mirrors.set_lookup_env();
    rig::temp_dir temp("skyrelm-odd-temp");
    ins_source source;
    ins_server_list list;
    download_directory dd(false, false, false, temp.path(), source, list);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!dd.finished() && std::chrono::steady_clock::now() < deadline) {
        dd.do_work();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(dd.state, DD_DONE) << dd.error_text << " " << get_error_message(dd.error);
    EXPECT_EQ(source.version_folder, "10.00 #r1?%");
    ASSERT_EQ(source.groups.size(), 1u);
    EXPECT_EQ(source.groups[0].current().path, "readme.txt");
}
