// Answers larger than a transfer allows: announced (a huge file) or endless
// (no length, never ends), and archives whose extra or oversized members must
// not reach the disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "rig/nginx_rig.h"
#include "rig/toolkit.h"
#include "sockets/UTL_http.h"

namespace {

// A zip holding directory.txt and an extra member of `extra_mib` MiB of zeros
// named extra.bin; or, with extra_mib < 0, a directory.txt of -extra_mib MiB.
void write_archive(const std::string& path, int extra_mib)
{
    std::vector<rig::zip_member> members;
    if (extra_mib >= 0) members.push_back({"directory.txt", "I\n1004\nINSTALLER\n"});
    else members.push_back({"directory.txt", "", static_cast<long>(-extra_mib) << 20});
    if (extra_mib > 0) members.push_back({"extra.bin", "", static_cast<long>(extra_mib) << 20});
    ASSERT_TRUE(rig::write_zip(path, members));
}

using rig::seconds_since;

}  // namespace

TEST(http_limits, oversized_answers_end_the_transfer_at_the_limit)
{
    rig::temp_dir root("http-limits");
    // 200 MiB announced by its length (a sparse file costs no disk).
    const std::string big = root / "big.bin";
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 200LL << 20), 0);
    ::close(fd);
    rig::nginx_server server;
    rig::nginx_options o;
    o.doc_root = root.path();
    ASSERT_TRUE(server.start(o)) << server.last_error();
    rig::stall_server endless;
    ASSERT_TRUE(endless.start(0, 0, rig::stall_server::endless));

    UTL_http_limits limits;
    limits.max_body = 1 << 20;
    for (const std::string& url : {server.url("/big.bin"), endless.url("/list.txt")}) {
        SCOPED_TRACE(url);
        const auto t0 = std::chrono::steady_clock::now();
        UTL_http_get_file t(url, "", 0, nullptr, limits);
        ASSERT_TRUE(t.wait_done(20000));
        EXPECT_LT(seconds_since(t0), 10.0);
        EXPECT_FALSE(t.is_ok());
        EXPECT_EQ(t.get_result(), make_status_code(STATUS_INSTALLER, ERR_ANSWER_TOO_LARGE));
        std::vector<uint8_t> body;
        t.take_body(body);
        EXPECT_LE(body.size(), limits.max_body);
    }
    // Within the limit the same answer is fine.
    limits.max_body = 256 << 20;
    UTL_http_get_file whole(server.url("/big.bin"), "", 0, nullptr, limits);
    ASSERT_TRUE(whole.wait_done(60000));
    EXPECT_TRUE(whole.is_ok()) << get_error_message(whole.get_result());
}

// Unpacking gives up only the destination's own entry, and only up to the
// unpacked limit: an extra member never lands beside it.
TEST(http_limits, unpacking_takes_only_the_named_entry_within_its_limit)
{
    rig::temp_dir root("http-unpack");
    write_archive(root / "extra.zip", 8);
    write_archive(root / "huge.zip", -8);
    rig::nginx_server server;
    rig::nginx_options o;
    o.doc_root = root.path();
    ASSERT_TRUE(server.start(o)) << server.last_error();
    rig::temp_dir out("http-unpack-out");

    UTL_http_limits limits;
    limits.max_unpacked = 4 << 20;
    {
        UTL_http_get_file t(server.url("/extra.zip"), out / "directory.txt", 1, nullptr, limits);
        ASSERT_TRUE(t.wait_done(20000));
        EXPECT_TRUE(t.is_ok()) << get_error_message(t.get_result());
        EXPECT_EQ(rig::read_file(out / "directory.txt"), "I\n1004\nINSTALLER\n");
        EXPECT_EQ(rig::list_tree(out.path()), std::vector<std::string>{"directory.txt"});
    }
    {
        UTL_http_get_file t(server.url("/huge.zip"), out / "directory.txt", 1, nullptr, limits);
        ASSERT_TRUE(t.wait_done(20000));
        EXPECT_FALSE(t.is_ok());
        EXPECT_EQ(t.get_result(), make_status_code(STATUS_INSTALLER, ERR_UNPACKS_TOO_LARGE));
        // The earlier manifest stays; nothing of the oversized one is left.
        EXPECT_EQ(rig::list_tree(out.path()), std::vector<std::string>{"directory.txt"});
        EXPECT_EQ(rig::read_file(out / "directory.txt"), "I\n1004\nINSTALLER\n");
    }
}
