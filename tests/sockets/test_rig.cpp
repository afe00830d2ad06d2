// The nginx rig itself: a stopped server is really gone, and one brought back
// on its old port serves again (mirror tests take servers down and up).
#include <gtest/gtest.h>

#include "rig/nginx_rig.h"
#include "sockets/UTL_http.h"

TEST(nginx_rig, stops_and_comes_back_on_the_same_port)
{
    rig::temp_dir docs("rig-docs");
    ASSERT_TRUE(rig::write_file(docs / "sub/a.txt", "a\n"));
    rig::nginx_server server;
    rig::nginx_options o;
    o.doc_root = docs.path();
    ASSERT_TRUE(server.start(o)) << server.last_error();
    const int port = server.port();

    server.stop();
    EXPECT_FALSE(rig::wait_for_port(port, 200));

    o.port = port;
    ASSERT_TRUE(server.start(o)) << server.last_error();
    EXPECT_EQ(port, server.port());
    UTL_http_get_file t(server.url("/sub/a.txt"), "", 0, nullptr);
    ASSERT_TRUE(t.wait_done(10000));
    EXPECT_TRUE(t.is_ok()) << t.get_result();
    EXPECT_TRUE(server.wait_access("GET /sub/a.txt", 1, 2000));
}
