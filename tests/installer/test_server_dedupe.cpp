// A server list that names one mirror many times: the mirror counts once,
// so the job makes one reading stage for it, not one per line.
#include <gtest/gtest.h>

#include "installer/ins_server.h"
#include "installer/test_job_fixture.h"

namespace {

using namespace jobfix;

// FINAL v1 gives the list a version folder, so every load here succeeds; the tests look only at
// the servers.
const std::string HEAD = "I\n1000 version\nSERVERS\nFINAL v1\n";

// Builds one three-line server entry in the list format.
std::string server_entry(const std::string& host, const std::string& path, const std::string& name)
{
    return "SERVER " + host + "\n" + path + "\n" + name + "\n";
}

}  // namespace

TEST(ServerListDedupe, RepeatedMirrorCountsOnce)
{
    // The first one.example entry is followed by 10000 more with the same host and path but other
    // names. two.example is inserted after the 5001st repeat. Then come a host differing only in
    // letter case with no closing slash, and one.example with another path.
    std::string text = HEAD + server_entry("one.example", "/pub/", "Mirror One");
    for (int i = 0; i < 10000; ++i) {
        text += server_entry("one.example", "/pub/", "again " + std::to_string(i));
        if (i == 5000) text += server_entry("two.example:8080", "/x/", "Mirror Two");
    }
    text += server_entry("ONE.example", "/pub", "same host, other case, no closing slash");
    text += server_entry("one.example", "/other/", "same host, other path");
    rig::temp_dir dir("skyrelm-list");
    ASSERT_TRUE(rig::write_file(dir / "server_list_10.txt", text));

    // The expected URLs show that hosts are compared without case and paths after the closing '/'
    // is added. They also show that order follows first appearance, that an added server already
    // in the list is dropped, and that clones asked for with server_clone are kept though they
    // repeat.
    struct {
        const char* name;
        ins_server_overrides overrides;
        std::vector<std::string> urls;
    } cases[] = {
        {"the list alone", {}, {"http://one.example/pub/", "http://two.example:8080/x/", "http://one.example/other/"}},
        {"an added server already listed", {"", {}, {"one.example/pub/", "three.example/t/"}, 0},
         {"http://one.example/pub/", "http://two.example:8080/x/", "http://one.example/other/",
          "http://three.example/t/"}},
        {"clones stay: they are asked for", {"", {}, {}, 2},
         {"http://one.example/pub/", "http://two.example:8080/x/", "http://one.example/other/",
          "http://one.example/pub/", "http://one.example/pub/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ins_server_list list;
        std::string message;
        ASSERT_EQ(load_server_list(dir / "server_list_10.txt", list, c.overrides, &message), LOAD_OK) << message;
        std::vector<std::string> urls;
        for (const ins_server& s : list.servers) urls.push_back(server_base_url(s));
        EXPECT_EQ(urls, c.urls);
        EXPECT_EQ(list.servers.front().name, "Mirror One");  // the first entry of a mirror stands
    }
}

// From a real list to a real job: a thousand lines of one nginx mirror give
// one reading stage, which installs the release.
TEST(ServerListDedupe, JobReadsARepeatedMirrorOnce)
{
    release rel;
    ASSERT_TRUE(rel.publish(small_product(4), small_rules()));
    rig::nginx_server mirror;
    ASSERT_TRUE(start_mirror(mirror, rel.pub()));
    std::string text = HEAD;
    // A thousand entries all naming the same host, port and path "/".
    for (int i = 0; i < 1000; ++i) text += server_entry(mirror.host_port(), "/", "Mirror " + std::to_string(i));
    ASSERT_TRUE(rig::write_file(rel.root / "server_list_10.txt", text));
    ins_server_list list;
    std::string message;
    ASSERT_EQ(load_server_list(rel.root / "server_list_10.txt", list, {}, &message), LOAD_OK) << message;
    ASSERT_EQ(list.servers.size(), 1u);

    ins_source src;
    ASSERT_TRUE(rel.load(&src));
    mark_needed(src, rel.install());
    // The job is built from the loaded source, the one-server list and the install folder.
    ins_job job(job_config(&src, &list, rel.install()));
    int next_submit = 0, next_done = 0;
    // The first step must leave the job running, and the progress then shows one server row, not a
    // thousand.
    ASSERT_EQ(job.step(&next_submit, -1, &next_done), STEP_RUNNING) << job.error_sentence();
    std::vector<ins_server_row> rows;
    job.progress(&rows, nullptr, nullptr);
    EXPECT_EQ(rows.size(), 1u);
    ASSERT_EQ(drive(job, &next_submit, &next_done, -1, 30000).result, STEP_FINISHED) << job.error_sentence();
    EXPECT_TRUE(check_install(src, rel.install()));
}
