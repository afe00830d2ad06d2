// The per-server pause rule, driven by an injected clock.
#include <gtest/gtest.h>

#include "installer/ins_server.h"

TEST(ServerHealth, PauseSequenceAndReset)
{
    ins_server_health health;
    const status_t timeout = make_status_code(STATUS_CURL, 28);
    struct Step { float now; float pause; int count; } steps[] = {
        {100, 10, 1}, {101, 70, 2}, {102, 130, 3}, {103, 190, 4}, {104, 250, 5},
        {105, 310, 6}, {106, 310, 7},
        // 300 s after the end of the last time-out is not yet "more than 300"
        {106 + 310 + 300, 310, 8},
        // more than 300 s past the last time-out's end: back to the first pause
        {716 + 310 + 300.5f, 10, 1},
    };
    for (const Step& s : steps) {
        EXPECT_FLOAT_EQ(server_health_on_error(health, "http://127.0.0.1:1/pub/", timeout, s.now), s.pause)
            << "at " << s.now;
        EXPECT_EQ(health.error_count, s.count) << "at " << s.now;
        EXPECT_FLOAT_EQ(health.timeout_end, s.now + s.pause);
    }
}

TEST(ServerHealth, QuickFailuresThenQuietPeriod)
{
    // Three errors in quick succession pause 10, 70 and 130 s; a further error
    // more than 300 s after the end of the last time-out pauses 10 s again.
    ins_server_health health;
    const status_t refused = make_status_code(STATUS_CURL, 7);
    EXPECT_FLOAT_EQ(server_health_on_error(health, "u", refused, 0), 10);
    EXPECT_FLOAT_EQ(server_health_on_error(health, "u", refused, 1), 70);
    EXPECT_FLOAT_EQ(server_health_on_error(health, "u", refused, 2), 130);
    EXPECT_FLOAT_EQ(server_health_on_error(health, "u", refused, 2 + 130 + 301), 10);
}

TEST(ServerValues, HostPathName)
{
    struct Case { const char* value; bool ok; const char* host; const char* path; } cases[] = {
        {"mirror.example/pub/", true, "mirror.example", "/pub/"},
        {"127.0.0.1:8080/a/b/", true, "127.0.0.1:8080", "/a/b/"},
        {"h/pub", true, "h", "/pub/"},
        {"h/", true, "h", "/"},
        {"nohost", false, "", ""},
        {"/pub/", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        ins_server server;
        ASSERT_EQ(server_from_value(c.value, &server), c.ok) << c.value;
        if (!c.ok) continue;
        EXPECT_EQ(server.host, c.host);
        EXPECT_EQ(server.path, c.path);
        EXPECT_EQ(server.name, c.value);
        EXPECT_EQ(server_base_url(server), std::string("http://") + c.host + c.path);
    }
}
