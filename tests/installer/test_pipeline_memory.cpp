// Memory that runs out inside a stage's work: the record made so far goes
// on marked as failed, the worker keeps working, and every input is still
// answered, so the chain never waits for a worker that is gone. A failed
// allocation cannot be had on cue at one point of the work from a real
// limit (the low-memory tests cap a whole child process instead), so the
// stage here throws std::bad_alloc as an allocation would.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "installer/ins_pipeline.h"
#include "services/alert.h"

namespace {

struct item {
    int id = 0;
    bool out_of_memory = false;
};

// Answers each input with a new record; runs out of memory on every third,
// after making its record.
class starving_stage : public UTL_fifo_processor<item*, item*> {
public:
    starving_stage(UTL_fifo* in, UTL_fifo* out, bool answers)
        : UTL_fifo_processor(2, in, out, nullptr, "Starving"), answers_(answers)
    {
        start();
    }
    ~starving_stage() override { stop(); }
    std::atomic<int> marked{0};

private:
    float process_one(item* in, item** out) override
    {
        auto* made = new item;
        *out = made;
        made->id = in->id;
        const int id = in->id;
        delete in;
        if (id % 3 == 0) throw std::bad_alloc();
        return 0;
    }
    bool answer_out_of_memory(item* out) override
    {
        if (!answers_) return false;
        out->out_of_memory = true;
        ++marked;
        return true;
    }
    const bool answers_;
};

// A worker that dies of the exception raises the out-of-memory alert, which
// ends the process: that must show as a failure, not as a quiet exit.
struct exit_is_failure {
    exit_is_failure()
    {
        alert_set_exit([](int code) {
            std::fprintf(stderr, "the out-of-memory alert ended the process (%d)\n", code);
            std::_Exit(3);
        });
    }
    ~exit_is_failure() { alert_set_exit(nullptr); }
};

}  // namespace

TEST(pipeline_memory, out_of_memory_in_the_work_is_answered_and_the_worker_goes_on)
{
    exit_is_failure guard;
    UTL_fifo in(64), out(64);
    starving_stage stage(&in, &out, true);
    ASSERT_EQ(stage.started_workers(), 2);
    constexpr int total = 30;
    for (int i = 0; i < total; ++i) {
        auto* it = new item;
        it->id = i;
        ASSERT_TRUE(in.push(it, 20000));
    }
    int answered = 0, failed = 0;
    for (int i = 0; i < total; ++i) {
        item* r = nullptr;
        ASSERT_TRUE(out.pop(&r, 30000)) << "only " << answered << " of " << total << " answered";
        ++answered;
        EXPECT_EQ(r->out_of_memory, r->id % 3 == 0) << r->id;
        failed += r->out_of_memory ? 1 : 0;
        delete r;
    }
    EXPECT_EQ(answered, total);
    EXPECT_EQ(failed, total / 3);
    EXPECT_EQ(stage.marked.load(), total / 3);
}
