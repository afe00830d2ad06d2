// Bounded queue and generic stage: end markers, pauses cut short by
// teardown, back-pressure without loss, and the time totals.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "installer/ins_pipeline.h"
#include "rig/toolkit.h"

namespace {

struct rec {
    int id;
};

// Passes each record on and asks for a fixed pause after it.
class echo_stage : public UTL_fifo_processor<rec*, rec*> {
public:
    echo_stage(int worker_total, UTL_fifo* in, UTL_fifo* out, float pause_s,
               int64_t (*clock)() = UTL_clock_us, int64_t work_cost_us = 0)
        : UTL_fifo_processor(worker_total, in, out, nullptr, "Echo"), pause(pause_s),
          cost_us(work_cost_us)
    {
        clock_us = clock;
        start();
    }
    ~echo_stage() override { stop(); }

    std::atomic<int> processed{0};
    std::atomic<int> finished{0};

private:
    float process_one(rec* in, rec** out) override;
    void worker_finished() override { ++finished; }

    const float pause;
    const int64_t cost_us;
};

std::atomic<int64_t> g_fake_now{0};
int64_t fake_clock() { return g_fake_now.load(); }

float echo_stage::process_one(rec* in, rec** out)
{
    ++processed;
    if (cost_us) g_fake_now += cost_us;
    *out = in;
    return pause;
}

// Polls every millisecond, for 30 s at most.
bool wait_until(const std::function<bool()>& done) { return rig::poll_until(done, 30, 1); }

using rig::seconds_since;

TEST(Fifo, BoundedRingWithTimeouts)
{
    UTL_fifo q(3);
    EXPECT_EQ(q.capacity(), 3);
    void* item = nullptr;
    EXPECT_FALSE(q.pop(&item, 0));
    EXPECT_FALSE(q.pop(&item, 10));
    rec r[5] = {{0}, {1}, {2}, {3}, {4}};
    // Wraps around the ring twice.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.push(&r[i + round], 0));
        EXPECT_FALSE(q.push(&r[4], 0));
        EXPECT_FALSE(q.push(&r[4], 10));
        EXPECT_EQ(q.size(), 3);
        for (int i = 0; i < 3; ++i) {
            rec* got = nullptr;
            ASSERT_TRUE(q.pop(&got, 0));
            EXPECT_EQ(got, &r[i + round]);
        }
        EXPECT_EQ(q.size(), 0);
    }
}

TEST(FifoProcessor, EveryWorkerGetsOneEndMarkerAndCloseIsOnce)
{
    UTL_fifo in(16), out(16);
    echo_stage stage(4, &in, &out, 0);
    stage.close_input();
    stage.close_input();
    ASSERT_TRUE(wait_until([&] { return stage.finished.load() == 4; }));
    stage.stop();
    EXPECT_EQ(in.size(), 0);  // a second set of markers would still lie here
    EXPECT_EQ(out.size(), 0);
    EXPECT_EQ(stage.processed.load(), 0);
}

TEST(FifoProcessor, TeardownCutsALongPauseShortAndDrainsTheInput)
{
    UTL_fifo in(16), out(16);
    rec r[3] = {{0}, {1}, {2}};
    auto stage = std::make_unique<echo_stage>(1, &in, &out, 310.0f);
    for (rec& x : r) in.push(&x, UTL_INFINITE);
    ASSERT_TRUE(wait_until([&] { return stage->is_pausing(); }));
    EXPECT_EQ(stage->processed.load(), 1);

    const auto t0 = std::chrono::steady_clock::now();
    stage.reset();
    EXPECT_LT(seconds_since(t0), 30.0);  // the pause was 310 s
    EXPECT_EQ(out.size(), 3);
    EXPECT_EQ(in.size(), 0);
}

// Teardown landing while a worker is about to start its pause must not leave
// that worker sleeping through it.
TEST(FifoProcessor, TeardownRacingThePauseNeverWaitsItOut)
{
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) {
        UTL_fifo in(4), out(4);
        rec r{i};
        {
            echo_stage stage(2, &in, &out, 310.0f);
            in.push(&r, UTL_INFINITE);
        }
        rec* got = nullptr;
        ASSERT_TRUE(out.pop(&got, 0));
        EXPECT_EQ(got, &r);
    }
    EXPECT_LT(seconds_since(t0), 60.0);
}

TEST(FifoProcessor, FullOutputBlocksTheChainWithoutLosingRecords)
{
    const int out_cap = 4, in_cap = 8, workers = 2;
    UTL_fifo in(in_cap), out(out_cap);
    std::vector<rec> records(40);
    for (int i = 0; i < 40; ++i) records[i].id = i;

    echo_stage stage(workers, &in, &out, 0);
    int fed = 0;
    // Fill the chain: each worker holds one record it cannot push, and the
    // input queue fills behind them.
    while (fed < out_cap + workers + in_cap) in.push(&records[fed++], UTL_INFINITE);
    ASSERT_TRUE(wait_until([&] {
        return stage.processed.load() == out_cap + workers && in.size() == in_cap;
    }));
    UTL_sleep(50);
    EXPECT_EQ(stage.processed.load(), out_cap + workers);
    EXPECT_EQ(out.size(), out_cap);
    // The producer is now held back; a timed push leaves it the record.
    EXPECT_FALSE(in.push(&records[fed], 0));
    EXPECT_FALSE(in.push(&records[fed], 20));

    // The consumer resumes: every record comes out exactly once.
    std::set<int> seen;
    while (fed < 40) {
        if (in.push(&records[fed], 0)) ++fed;
        rec* got = nullptr;
        if (out.pop(&got, 1)) {
            EXPECT_TRUE(seen.insert(got->id).second) << got->id;
        }
    }
    // The end markers wait for room behind the last records, which wait for
    // the consumer: the producer closes while the consumer goes on.
    std::thread closer([&] { stage.close_input(); });
    while (seen.size() < 40) {
        rec* got = nullptr;
        if (!out.pop(&got, 20000)) break;
        EXPECT_TRUE(seen.insert(got->id).second) << got->id;
    }
    closer.join();
    EXPECT_EQ(seen.size(), 40u);
    stage.stop();
    EXPECT_EQ(stage.processed.load(), 40);
    EXPECT_EQ(out.size(), 0);
}

TEST(FifoProcessor, TimeTotalsGoToTheirBucket)
{
    UTL_fifo in(8), out(8);
    rec r[5] = {{0}, {1}, {2}, {3}, {4}};
    g_fake_now = 0;
    {
        // Only processing moves the fake clock: 7 ms per record.
        echo_stage stage(1, &in, &out, 0, fake_clock, 7000);
        for (rec& x : r) in.push(&x, UTL_INFINITE);
        stage.close_input();
        stage.stop();
        EXPECT_EQ(stage.total_work_ms(), 35);
        EXPECT_EQ(stage.total_wait_input_ms(), 0);
        EXPECT_EQ(stage.total_wait_output_ms(), 0);
        EXPECT_EQ(stage.statistics_line(),
                  "Echo: 0.0% wait input, 100.0% work, 0.0% wait output.\n");
    }
}

TEST(FifoProcessor, StatisticsLine)
{
    struct {
        int32_t in, work, out;
        const char* expected;
    } cases[] = {
        {0, 0, 0, "Net Read: 0.0% wait input, 0.0% work, 0.0% wait output.\n"},
        {1, 2, 1, "Net Read: 25.0% wait input, 50.0% work, 25.0% wait output.\n"},
        {1, 1, 1, "Net Read: 33.3% wait input, 33.3% work, 33.3% wait output.\n"},
        {2000000000, 2000000000, 0,
         "Net Read: 50.0% wait input, 50.0% work, 0.0% wait output.\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UTL_fifo_statistics_line("Net Read", c.in, c.work, c.out), c.expected);
}

}  // namespace
