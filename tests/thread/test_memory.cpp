// The memory reserve: released exactly once, and the allocation paths that
// must leave it alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "memory/UTL_memory.h"
#include "rig/toolkit.h"

namespace {

// Two allocations failing at the same moment both reach the handler: one
// frees the reserve and retries, the other fails with "bad allocation".
TEST(Memory, RacingFailuresReleaseTheReserveOnce)
{
    // Twenty rounds give the race repeated chances; each round calls init again so a reserve
    // exists before the two handlers race.
    for (int round = 0; round < 20; ++round) {
        UTL_memory_init();
        ASSERT_TRUE(UTL_memory_has_reserve());
        ASSERT_FALSE(UTL_memory_is_low());
        // The handler that init installed is called directly, as a failing operator new would call
        // it.
        std::new_handler handler = std::get_new_handler();
        ASSERT_NE(handler, nullptr);

        std::atomic<int> ready{0}, retried{0}, failed{0};
        auto fail_once = [&] {
            ++ready;
            // Both threads spin until both have arrived, so their handler calls overlap as closely
            // as possible.
            while (ready.load() < 2) {
            }
            try {
                handler();
                ++retried;
            } catch (const std::bad_alloc& e) {
                EXPECT_STREQ(e.what(), "bad allocation");
                ++failed;
            }
        };
        std::thread a(fail_once), b(fail_once);
        a.join();
        b.join();
        ASSERT_EQ(retried.load(), 1) << "round " << round;
        ASSERT_EQ(failed.load(), 1) << "round " << round;
        EXPECT_FALSE(UTL_memory_has_reserve());
        EXPECT_TRUE(UTL_memory_is_low());
    }
    // Clearing the handler keeps later allocation failures from being routed through the reserve.
    std::set_new_handler(nullptr);
}

TEST(Memory, FailedTrackedAllocationSetsTheFlagButKeepsTheReserve)
{
    UTL_memory_init();
    // A SIZE_MAX request cannot succeed; it must raise the low flag while the reserve stays held.
    EXPECT_EQ(UTL_memory_alloc(SIZE_MAX), nullptr);
    EXPECT_TRUE(UTL_memory_is_low());
    EXPECT_TRUE(UTL_memory_has_reserve());

    void* p = UTL_memory_alloc(64);
    EXPECT_NE(p, nullptr);
    std::free(p);

    // Releasing reports true only while a reserve is held, so a second release answers false.
    EXPECT_TRUE(UTL_memory_release_reserve());
    EXPECT_FALSE(UTL_memory_release_reserve());
    std::set_new_handler(nullptr);
}

TEST(Memory, HelpPageLivesOnTheLookupServer)
{
    rig::scoped_env lookup("SKYRELM_LOOKUP_URL", "http://127.0.0.1:8123/");
    EXPECT_EQ(UTL_memory_help_url(), "http://127.0.0.1:8123/_lookup_10_/no_mem.html");
    // With the variable unset, the help address falls back to an https URL.
    lookup.set(nullptr);
    EXPECT_EQ(UTL_memory_help_url().substr(0, 8), "https://");
}

}  // namespace
