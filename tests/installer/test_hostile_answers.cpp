// What a mirror may send for one request: answers for files whose manifest
// entry declares no size.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "installer/test_job_fixture.h"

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
