// Semaphore counting rules, message queue, run loop, worker pool and the
// cross-thread alert hooks.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <stdexcept>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "memory/UTL_memory.h"
#include "thread/UTL_thread.h"
#include "services/hl_log.h"
#include "thread/hl_thread.h"
#include "rig/toolkit.h"

namespace {

// ---------------------------------------------------------------------------
// Semaphore

TEST(Semaphore, TryAcquireTakesOnlyFreePermits)
{
    UTL_semaphore none(0);
    EXPECT_EQ(none.acquire(0), 0);
    EXPECT_EQ(none.count(), 0);

    UTL_semaphore two(2);
    EXPECT_EQ(two.acquire(0), 1);
    EXPECT_EQ(two.acquire(0), 1);
    EXPECT_EQ(two.acquire(0), 0);
    EXPECT_EQ(two.count(), 0);
    two.release();
    EXPECT_EQ(two.count(), 1);
    EXPECT_EQ(two.acquire(50), 1);
    EXPECT_EQ(two.pending_wakes(), 0);
}

TEST(Semaphore, TimedOutAcquireLeavesTheCounterAsItWas)
{
    UTL_semaphore sem(0);
    EXPECT_EQ(sem.acquire(20), 0);
    EXPECT_EQ(sem.count(), 0);
    EXPECT_EQ(sem.pending_wakes(), 0);

    // With another thread blocked (counter -1), a timed-out waiter must put
    // the counter back to -1, so that the next release still wakes the
    // blocked thread.
    std::atomic<int> got{-1};
    std::thread blocked([&] { got = sem.acquire(UTL_INFINITE); });
    while (sem.count() != -1) std::this_thread::yield();
    EXPECT_EQ(sem.acquire(20), 0);
    EXPECT_EQ(sem.count(), -1);
    sem.release();
    blocked.join();
    EXPECT_EQ(got.load(), 1);
    EXPECT_EQ(sem.count(), 0);
    EXPECT_EQ(sem.pending_wakes(), 0);
}

// A release racing a waiter whose 1 ms wait is running out: however the race
// falls, the one permit ends either with the waiter or in the counter, never
// both and never lost, and no stray wake-up is left behind. The delay counts
// from the moment the waiter is about to wait, so a slow thread start on a
// loaded machine does not push every release ahead of the wait; rounds go on
// until both outcomes have been seen.
TEST(Semaphore, ReleaseRacingTimeoutWakesTheWaiterExactlyOnce)
{
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delay_us(0, 2500);
    int taken = 0, timed_out = 0;
    for (int i = 0; i < 600 || ((taken == 0 || timed_out == 0) && i < 6000); ++i) {
        UTL_semaphore sem(0);
        int got = -1;
        std::atomic<bool> waiting{false};
        std::thread waiter([&] {
            waiting = true;
            got = sem.acquire(1);
        });
        while (!waiting) std::this_thread::yield();
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::microseconds(delay_us(rng));
        while (std::chrono::steady_clock::now() < until) {
        }
        sem.release();
        waiter.join();
        ASSERT_EQ(got + sem.count(), 1) << "iteration " << i;
        ASSERT_EQ(sem.pending_wakes(), 0) << "iteration " << i;
        (got == 1 ? taken : timed_out)++;
    }
    // Both outcomes must have occurred, or the race was never exercised.
    EXPECT_GT(taken, 0);
    EXPECT_GT(timed_out, 0);
}

// The narrow case of the race above, placed on cue: the release lands after
// the wait timed out but before the waiter stopped counting itself.
TEST(Semaphore, ReleaseJustAfterTimeoutIsTakenNotLost)
{
    UTL_semaphore sem(0);
    UTL_semaphore::after_timeout_hook = [](UTL_semaphore* s) {
        std::thread releaser([s] { s->release(); });
        releaser.join();
    };
    const int got = sem.acquire(5);
    UTL_semaphore::after_timeout_hook = nullptr;
    EXPECT_EQ(got, 1);
    EXPECT_EQ(sem.count(), 0);
    EXPECT_EQ(sem.pending_wakes(), 0);
}

TEST(Semaphore, BlockedThreadsAreWokenOnePerRelease)
{
    UTL_semaphore sem(0);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] { woken += sem.acquire(UTL_INFINITE); });
    while (sem.count() != -4) std::this_thread::yield();
    for (int i = 0; i < 4; ++i) sem.release();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 4);
    EXPECT_EQ(sem.count(), 0);
    EXPECT_EQ(sem.pending_wakes(), 0);
}

// ---------------------------------------------------------------------------
// Message queue

TEST(MsgQueue, FifoOrderFrontInsertAndTimeouts)
{
    UTL_msg_queue q;
    void* item = &q;
    EXPECT_FALSE(q.pop(&item, 0));
    EXPECT_FALSE(q.pop(&item, 10));

    int a = 1, b = 2, c = 3;
    q.push(&a);
    q.push(&b);
    q.push_front(&c);
    q.push(nullptr);
    EXPECT_EQ(q.size(), 4u);
    const void* expected[] = {&c, &a, &b, nullptr};
    for (const void* e : expected) {
        ASSERT_TRUE(q.pop(&item, 0));
        EXPECT_EQ(item, e);
    }
    EXPECT_TRUE(q.empty());

    // A blocked pop is served by a push from another thread.
    std::thread producer([&] {
        UTL_sleep(20);
        q.push(&a);
    });
    ASSERT_TRUE(q.pop(&item, UTL_INFINITE));
    EXPECT_EQ(item, &a);
    producer.join();
}

// ---------------------------------------------------------------------------
// Threads

int return_argument(void* arg) { return *static_cast<int*>(arg); }

TEST(Thread, JoinAnswersTheExitCodeOnce)
{
    int code = 42;
    UTL_thread t;
    ASSERT_TRUE(UTL_create_thread(return_argument, &code, &t));
    EXPECT_TRUE(t.has_handle);
    EXPECT_GT(t.id, 0);
    EXPECT_EQ(UTL_join_thread(&t), 42);
    EXPECT_FALSE(t.has_handle);
    EXPECT_EQ(UTL_join_thread(&t), -1);  // the handle was consumed
    EXPECT_GE(UTL_cpu_count(), 1);
}

// The installer's window makes its workers yield to its frames: a thread
// made after the setting runs under the batch policy, one made after it is
// turned off under the normal one.
int own_policy(void* out)
{
    *static_cast<int*>(out) = sched_getscheduler(0);
    return 0;
}

TEST(Thread, WorkersMadeAfterTheSettingRunAsBatch)
{
    for (bool batch : {true, false}) {
        UTL_set_workers_batch(batch);
        int seen = -100;
        UTL_thread t;
        ASSERT_TRUE(UTL_create_thread(own_policy, &seen, &t));
        EXPECT_EQ(UTL_join_thread(&t), 0);
        EXPECT_EQ(seen, batch ? SCHED_BATCH : SCHED_OTHER) << batch;
    }
    UTL_set_workers_batch(false);
}

struct main_thread_probe {
    std::atomic<int> is_main{-1};
};

int probe_main(void* arg)
{
    static_cast<main_thread_probe*>(arg)->is_main = UTL_is_main_thread() ? 1 : 0;
    return 0;
}

TEST(Thread, MainThreadIdentity)
{
    UTL_threads_init(false);
    EXPECT_TRUE(UTL_threads_are_up());
    EXPECT_TRUE(UTL_is_main_thread());
    main_thread_probe probe;
    UTL_thread t;
    ASSERT_TRUE(hl_start_thread(probe_main, &probe, &t, false));
    UTL_join_thread(&t);
    EXPECT_EQ(probe.is_main.load(), 0);
    UTL_threads_shutdown();
    EXPECT_FALSE(UTL_threads_are_up());
    EXPECT_TRUE(UTL_is_main_thread());  // before threading is up, every thread counts
}

// The path the alert core takes off the main thread: post a copy, and for
// fatal kinds end the thread at once.
struct report_case {
    int kind;
    bool ends_thread;
};

int post_and_maybe_end(void* arg)
{
    const report_case* c = static_cast<report_case*>(arg);
    exce_class r;
    r.texts[0] = "message " + std::to_string(c->kind);
    r.texts[3] = "http://example.invalid/";
    r.kind = c->kind;
    r.source_module = "test_thread";
    r.source_line = 7;
    UTL_post_thread_report(r);
    if (c->ends_thread) UTL_end_this_thread();
    return 5;  // reached only when the thread goes on
}

TEST(Thread, ReportsReachTheirQueueAndFatalKindsEndTheThread)
{
    UTL_threads_init(false);
    const report_case cases[] = {{0, false}, {1, false}, {2, true}, {3, true}};
    for (const report_case& c : cases) {
        for (bool wrapped : {false, true}) {
            UTL_thread t;
            ASSERT_TRUE(wrapped ? hl_start_thread(post_and_maybe_end, (void*)&c, &t, false)
                                : UTL_create_thread(post_and_maybe_end, (void*)&c, &t));
            EXPECT_EQ(UTL_join_thread(&t), c.ends_thread ? 0 : 5) << "kind " << c.kind;
        }
    }
    exce_class r;
    ASSERT_TRUE(UTL_take_thread_report(UTL_REPORT_WARNINGS, &r));
    EXPECT_EQ(r.kind, 1);
    ASSERT_TRUE(UTL_take_thread_report(UTL_REPORT_WARNINGS, &r));
    EXPECT_FALSE(UTL_take_thread_report(UTL_REPORT_WARNINGS, &r));
    int fatal_kinds[4] = {};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(UTL_take_thread_report(UTL_REPORT_FATAL, &r));
        EXPECT_EQ(r.texts[0], "message " + std::to_string(r.kind));
        EXPECT_EQ(r.texts[3], "http://example.invalid/");
        EXPECT_EQ(r.source_module, "test_thread");
        EXPECT_EQ(r.source_line, 7);
        fatal_kinds[r.kind]++;
    }
    EXPECT_EQ(fatal_kinds[2], 2);
    EXPECT_EQ(fatal_kinds[3], 2);
    EXPECT_FALSE(UTL_take_thread_report(UTL_REPORT_FATAL, &r));
    UTL_threads_shutdown();
}

// Whatever a thread body throws ends up as an alert raised off the main
// thread, which the alert core posts to the report queues.
struct throw_case {
    const char* what;
    int exit_code;
    UTL_report_queue queue;
    exce_class expected;
};

int throw_by_case(void* arg)
{
    const std::string what = static_cast<throw_case*>(arg)->what;
    if (what == "std") throw std::runtime_error("disk on fire");
    if (what == "int") throw 17;
    if (what == "oom") throw std::bad_alloc();
    exce_class e;
    e.texts[0] = "Own record";
    e.texts[1] = "detail";
    e.texts[3] = "[ Fine ]";
    e.kind = what == "warning" ? 1 : 2;
    e.source_module = "ins_job";
    e.source_line = 99;
    throw e;
}

exce_class record(std::vector<std::string> texts, int kind, const char* module, int line)
{
    exce_class r;
    for (size_t i = 0; i < texts.size(); ++i) r.texts[i] = texts[i];
    r.kind = kind;
    r.source_module = module;
    r.source_line = line;
    return r;
}

TEST(Thread, FailureCatchTurnsExceptionsIntoAlerts)
{
    UTL_threads_init(false);
    UTL_memory_init();
    const rig::scoped_env lookup("SKYRELM_LOOKUP_URL", "http://127.0.0.1:8123");
    throw_case cases[] = {
        {"std", 0, UTL_REPORT_FATAL,
         record({"Caught an unhandled C++ exception", "disk on fire"}, 3, "hl_thread", 262)},
        {"int", 0, UTL_REPORT_FATAL,
         record({"Caught an unhandled unknown exception"}, 3, "hl_thread", 264)},
        {"warning", 0, UTL_REPORT_WARNINGS,
         record({"Own record", "detail", "", "[ Fine ]"}, 1, "ins_job", 99)},
        {"fatal", 0, UTL_REPORT_FATAL,
         record({"Own record", "detail", "", "[ Fine ]"}, 2, "ins_job", 99)},
        {"oom", 0, UTL_REPORT_FATAL,
         record({"Skyrelm is totally out of memory.",
                 "Next time, turn down your rendering settings or remove add-ons to avoid this "
                 "problem.",
                 "If you cannot restart Skyrelm you may have to delete your preferences, in the "
                 "Output folder.",
                 "http://127.0.0.1:8123/_lookup_10_/no_mem.html"},
                2, "UTL_memory", 0)},
    };
    for (int n = 0; n < 10; ++n) {
        throw_case& c = cases[n / 2];
        const bool wrapped = n % 2;
        SCOPED_TRACE(std::string(c.what) + (wrapped ? " hl_start_thread" : " UTL_create_thread"));
        UTL_thread t;
        ASSERT_TRUE(wrapped ? hl_start_thread(throw_by_case, &c, &t, false)
                            : UTL_create_thread(throw_by_case, &c, &t));
        EXPECT_EQ(UTL_join_thread(&t), c.exit_code);
        exce_class got, other;
        ASSERT_TRUE(UTL_take_thread_report(c.queue, &got));
        EXPECT_FALSE(UTL_take_thread_report(UTL_REPORT_WARNINGS, &other));
        EXPECT_FALSE(UTL_take_thread_report(UTL_REPORT_FATAL, &other));
        for (int i = 0; i < 4; ++i) EXPECT_EQ(got.texts[i], c.expected.texts[i]) << i;
        EXPECT_EQ(got.kind, c.expected.kind);
        EXPECT_EQ(got.source_module, c.expected.source_module);
        if (c.expected.source_line) {
            EXPECT_EQ(got.source_line, c.expected.source_line);
        }
    }
    EXPECT_FALSE(UTL_memory_has_reserve());  // the out-of-memory report gave it back
    std::set_new_handler(nullptr);
    UTL_threads_shutdown();
}

// ---------------------------------------------------------------------------
// Run loop

struct counting_task : UTL_runloop_task {
    std::atomic<int>* runs;
    explicit counting_task(std::atomic<int>* r) : runs(r) {}
    void run() override
    {
        ++*runs;
        delete this;
    }
    const char* name() const override { return "counting_task"; }
};

TEST(RunLoop, RunsAtMostTheMaximumPerCall)
{
    UTL_threads_init(false);
    std::atomic<int> runs{0};
    for (int i = 0; i < 6; ++i) UTL_runloop_post(new counting_task(&runs));
    std::thread poster([&] {
        for (int i = 0; i < 6; ++i) UTL_runloop_post(new counting_task(&runs));
    });
    poster.join();
    EXPECT_EQ(UTL_runloop_run(10), 10);
    EXPECT_EQ(runs.load(), 10);
    EXPECT_EQ(UTL_runloop_run(10), 2);
    EXPECT_EQ(UTL_runloop_run(10), 0);
    EXPECT_EQ(runs.load(), 12);

    // A task left over at shutdown is reported, neither run nor deleted.
    counting_task left(&runs);
    UTL_runloop_post(&left);
    std::vector<std::string> console;
    set_engine_console([](const char* line, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(line); },
                       &console);
    testing::internal::CaptureStdout();
    UTL_threads_shutdown();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    set_engine_console(nullptr, nullptr);
    EXPECT_EQ(console, std::vector<std::string>{"WARNING: runloop not empty."});
    EXPECT_EQ(runs.load(), 12);
}

// ---------------------------------------------------------------------------
// Worker pool

TEST(Pool, WorkerCountTable)
{
    struct {
        int cpus, option, expected;
    } cases[] = {
        {8, 4, 4},    {8, 0, 1},    {8, 100, 32}, {1, -1, 1},
        {64, -1, 32}, {4, -1, 3},   {2, -1, 1},   {33, -1, 32},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UTL_pool_worker_count(c.cpus, c.option), c.expected)
            << c.cpus << " cpus, option " << c.option;
}

struct order_log {
    std::mutex lock;
    std::vector<std::string> names;
    std::atomic<int> deleted{0};
};

struct named_task : UTL_pool_task {
    order_log* log;
    std::string label;
    UTL_semaphore* gate;     // waited on before finishing, when set
    UTL_semaphore* started;  // released on start, when set
    named_task(order_log* l, std::string n, UTL_semaphore* g = nullptr,
               UTL_semaphore* s = nullptr)
        : log(l), label(std::move(n)), gate(g), started(s)
    {
    }
    ~named_task() override { ++log->deleted; }
    bool run(int worker) override
    {
        if (started) started->release();
        if (gate) gate->acquire(UTL_INFINITE);
        std::lock_guard<std::mutex> hold(log->lock);
        log->names.push_back(label + "@" + std::to_string(worker));
        return true;
    }
    const char* name() const override { return label.c_str(); }
};

TEST(Pool, AtFrontTaskRunsBeforeQueuedOnes)
{
    order_log log;
    UTL_semaphore gate(0), started(0);
    UTL_pool pool;
    UTL_pool_start(&pool, 1);
    UTL_pool_post(&pool, new named_task(&log, "blocker", &gate, &started), false);
    started.acquire(UTL_INFINITE);
    UTL_pool_post(&pool, new named_task(&log, "a"), false);
    UTL_pool_post(&pool, new named_task(&log, "b"), false);
    UTL_pool_post(&pool, new named_task(&log, "urgent"), true);
    EXPECT_EQ(pool.pending.load(), 4);
    gate.release();
    while (pool.pending.load() != 0) UTL_sleep(1);
    UTL_pool_stop(&pool);
    const std::vector<std::string> expected = {"blocker@1", "urgent@1", "a@1", "b@1"};
    EXPECT_EQ(log.names, expected);
    EXPECT_EQ(log.deleted.load(), 4);
}

TEST(Pool, StopEndsWorkersAfterTheirCurrentTask)
{
    order_log log;
    UTL_semaphore gate(0), started(0);
    UTL_pool pool;
    UTL_pool_start(&pool, 2);
    for (int i = 0; i < 2; ++i)
        UTL_pool_post(&pool, new named_task(&log, "busy", &gate, &started), false);
    started.acquire(UTL_INFINITE);
    started.acquire(UTL_INFINITE);
    named_task behind(&log, "behind");
    UTL_pool_post(&pool, &behind, false);
    std::thread stopper([&] { UTL_pool_stop(&pool); });
    while (pool.queue.size() != 3) UTL_sleep(1);  // two end items ahead of "behind"
    gate.release();
    gate.release();
    stopper.join();
    EXPECT_EQ(log.names.size(), 2u);
    for (const std::string& n : log.names) EXPECT_EQ(n.substr(0, 5), "busy@");
    EXPECT_TRUE(pool.threads.empty());
}

}  // namespace
