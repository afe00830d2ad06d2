// The mirror rig's fault switches, seen by the installer's HTTP client.
#include <chrono>

#include <gtest/gtest.h>

#include "rig/mirror_rig.h"
#include "rig/publish.h"
#include "rig/toolkit.h"
#include "sockets/UTL_http.h"

TEST(MirrorRig, FaultSwitches)
{
    rig::mirror_rig_options options;
    options.mirrors = 2;
    options.first_byte_delay_ms = 400;
    options.slow_rate = "100k";
    rig::mirror_rig rig(options);
    ASSERT_TRUE(rig.start()) << rig.last_error();
    rig::temp_dir dir("skyrelm-rig");
    std::string big(300 * 1024, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 >> 3);
    ASSERT_TRUE(rig::write_product(dir / "p/", {{"common/big.bin", big}, {"packaging.txt", "plain *\n"}}));
    ASSERT_TRUE(rig.publish(dir / "p", "v1")) << rig.last_error();
    const std::string url = rig.mirror_base_url(1) + "v1/big.bin";
    // The client's stall limit is process-wide: back to what it was however
    // the test ends.
    struct stall_limit {
        const int64_t saved = UTL_http_get_stall_limit_us();
        explicit stall_limit(int64_t us) { UTL_http_set_stall_limit_us(us); }
        ~stall_limit() { UTL_http_set_stall_limit_us(saved); }
    };
    {
        const stall_limit short_stalls(1500000);
        // Lower bounds show each fault's delay; upper bounds only that nothing
        // waited for the default 30 s stall limit, so a loaded machine passes.
        struct Case { rig::mirror_fault fault; bool ok; status_t result; double min_s, max_s; } cases[] = {
            {rig::mirror_fault::none, true, 0, 0, 20},
            {rig::mirror_fault::slow_first_byte, true, 0, 0.39, 20},
            {rig::mirror_fault::slow_body, true, 0, 2.0, 20},  // 300 KiB at 100 KiB/s
            {rig::mirror_fault::unavailable, false, make_status_code(STATUS_HTTP, 503), 0, 20},
            {rig::mirror_fault::closed_connection, false, make_status_code(STATUS_CURL, 52), 0, 20},
            {rig::mirror_fault::stalled_body, false, make_status_code(STATUS_CURL, 28), 1.4, 20},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(static_cast<int>(c.fault));
            rig.set_fault(1, c.fault);
            const auto start = std::chrono::steady_clock::now();
            UTL_http_get_file transfer(url, "", 0, nullptr);
            ASSERT_TRUE(transfer.wait_done(25000));
            const double seconds = rig::seconds_since(start);
            EXPECT_EQ(transfer.is_ok(), c.ok);
            EXPECT_EQ(transfer.get_result(), c.result);
            EXPECT_GE(seconds, c.min_s);
            EXPECT_LE(seconds, c.max_s);
            if (c.ok) {
                std::vector<uint8_t> body;
                transfer.take_body(body);
                EXPECT_EQ(std::string(body.begin(), body.end()), big);
            }
        }
    }
    // Faults are per server: mirror 0 and the lookup server stayed healthy.
    UTL_http_get_file other(rig.mirror_base_url(0) + "v1/big.bin", "", 0, nullptr);
    ASSERT_TRUE(other.wait_done(10000));
    EXPECT_TRUE(other.is_ok());
    rig.set_lookup_fault(rig::mirror_fault::unavailable);
    UTL_http_get_file list(rig.lookup_url() + "/_lookup_10_/server_list_10.txt", "", 0, nullptr);
    ASSERT_TRUE(list.wait_done(10000));
    EXPECT_EQ(list.get_result(), make_status_code(STATUS_HTTP, 503));
    rig.set_lookup_fault(rig::mirror_fault::none);
    UTL_http_get_file page(rig.lookup_url() + "/_lookup_10_/new_full_installer_330.html", "", 0, nullptr);
    ASSERT_TRUE(page.wait_done(10000));
    EXPECT_TRUE(page.is_ok());
}
