#pragma once
// The installer's concurrency tools: threads, a recursive mutex, a counting
// semaphore that costs one atomic operation when nobody has to wait, an
// unbounded message queue, the main thread's run loop and a worker pool.
//
// Sections:
//   1. Threads (create, join, sleep, processor count)
//   2. Mutex
//   3. Semaphore
//   4. Message queue
//   5. Threading start-up and shutdown, main-thread identity, alert reports
//   6. Run loop (work handed to the main thread)
//   7. Worker pool
//
// Queues in this unit, and their contracts:
//   - UTL_msg_queue: unbounded; push never blocks, pop blocks up to its
//     timeout while empty. The queue owns nothing: an item belongs to its
//     pusher until popped, then to the popper. Destroying a queue that still
//     holds items frees none of them.
//   - Run loop: a UTL_msg_queue of UTL_runloop_task*; any thread pushes, only
//     the main thread pops, never blocking (try-only). A task stays owned by
//     its poster's logic: the loop never deletes it (a one-shot task deletes
//     itself in run). At shutdown tasks still queued are neither run nor
//     deleted, and "WARNING: runloop not empty." is printed.
//   - Pool queue: a UTL_msg_queue of UTL_pool_task*; any thread pushes,
//     workers pop blocking without limit. A task whose run answers true is
//     deleted by the pool. At shutdown one null item per worker goes to the
//     front; tasks behind them are never run nor deleted.
//   - Alert report queues (warning, fatal): UTL_msg_queues of heap copies of
//     exce_class; worker threads push, the main thread takes them with
//     UTL_take_thread_report (which hands over a copy and frees the item).
//     Reports still queued at shutdown are freed unread.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "thread/exce_class.h"

// ---------------------------------------------------------------------------
// 1. Threads

// A timeout that never expires, for semaphore and queue waits.
constexpr int UTL_INFINITE = -1;

typedef int (*UTL_thread_func)(void* arg);

struct UTL_thread {
    pthread_t handle{};
    bool has_handle = false;  // cleared by UTL_join_thread
    long id = 0;              // process-unique number, 1 for the first thread made
};

// Starts fn(arg) on a new thread at once, with the default stack size. When
// the system refuses the thread (no memory for its stack, too many threads)
// the failure is logged and the answer is false: *out has no handle and
// *error (when given) holds the errno. Nothing is shown to the user here; the
// caller says what could not start. A thread started here may end itself
// with UTL_end_this_thread.
//
// fn runs inside the thread failure catch: whatever it throws ends the thread
// (exit code 0) and becomes an alert raised off the main thread. An
// exce_class is raised as it stands, std::bad_alloc gives the out-of-memory
// report, another std::exception "Caught an unhandled C++ exception" with its
// text, anything else "Caught an unhandled unknown exception" (both kind 3).
bool UTL_create_thread(UTL_thread_func fn, void* arg, UTL_thread* out, int* error = nullptr);

// Threads made from now on by UTL_create_thread run under Linux's batch
// scheduling policy (on) or the normal one (off, the default). A batch
// thread keeps its share of the processor, but a thread that wakes up, such
// as the window's main thread or the GL driver's, goes before it. The
// installer's window turns it on so that its frames are not held up while
// the engine's workers keep every core busy; the headless tools leave it off.
void UTL_set_workers_batch(bool on);

// Waits without limit for the thread, answers its exit code and releases the
// handle. A failed wait is logged and answers -1.
int UTL_join_thread(UTL_thread* thread);

// Sleeps for ms milliseconds; returns at once for ms <= 0.
void UTL_sleep(int ms);

// The number of processors the system reports (at least 1).
int UTL_cpu_count();

// A monotonic clock in microseconds, for measuring intervals.
int64_t UTL_clock_us();

// ---------------------------------------------------------------------------
// 2. Mutex: recursive, usable with std::lock_guard.

class UTL_mutex {
public:
    UTL_mutex();
    ~UTL_mutex();
    UTL_mutex(const UTL_mutex&) = delete;
    UTL_mutex& operator=(const UTL_mutex&) = delete;
    void lock();
    void unlock();

private:
    pthread_mutex_t m_mutex;
};

// ---------------------------------------------------------------------------
// 3. Semaphore
//
// count > 0: free permits. count < 0: minus the number of threads blocked on
// the wait object. acquire and release touch the wait object only when a
// thread must block or be woken; otherwise each is one atomic operation.

class UTL_semaphore {
public:
    explicit UTL_semaphore(int32_t initial = 0);
    UTL_semaphore(const UTL_semaphore&) = delete;
    UTL_semaphore& operator=(const UTL_semaphore&) = delete;

    // 1 when a permit was taken, 0 when not. timeout_ms 0 only tries;
    // UTL_INFINITE (any negative value) waits without limit.
    int acquire(int timeout_ms);
    // Gives back one permit, waking one blocked thread if any.
    void release();

    // For diagnostics and tests: the counter, and the number of wake-ups
    // posted to the wait object and not yet taken.
    int32_t count() const { return m_count.load(); }
    int pending_wakes();

    // For tests: called by a timed acquire right after its wait timed out,
    // before it stops being a waiter, so a release can be placed in that
    // window on cue. Null in normal runs.
    static void (*after_timeout_hook)(UTL_semaphore* sem);

private:
    // The blocking part: a plain counting semaphore without a maximum.
    void wait_signal();
    bool wait_signal_for(int timeout_ms);
    void post_signal();

    std::atomic<int32_t> m_count;
    std::mutex m_lock;
    std::condition_variable m_cond;
    int m_signals = 0;  // guarded by m_lock
};

// ---------------------------------------------------------------------------
// 4. Message queue (contract in the header comment)

class UTL_msg_queue {
public:
    UTL_msg_queue() : m_items_sem(0) {}
    UTL_msg_queue(const UTL_msg_queue&) = delete;
    UTL_msg_queue& operator=(const UTL_msg_queue&) = delete;

    // Appends at the tail (or inserts at the head), then counts the item.
    void push(void* item);
    void push_front(void* item);
    // Takes the item at the head. False when none came within the timeout;
    // a null item is a valid item and answers true.
    bool pop(void** item, int timeout_ms);
    bool empty();
    size_t size();

private:
    UTL_mutex m_lock;  // guards m_items only
    UTL_semaphore m_items_sem;
    std::deque<void*> m_items;
};

// ---------------------------------------------------------------------------
// 5. Threading start-up and shutdown; main-thread identity; alert reports

// Records the calling thread as the main thread, sets up the report queues
// and marks threading as up. With lock_main_thread the main thread is bound
// to the first processor. Calling it again while up does nothing.
void UTL_threads_init(bool lock_main_thread);

// Stops and joins the worker pool, warns about tasks left on the run loop,
// frees queued reports, marks threading as down and logs the clean exit.
void UTL_threads_shutdown();

bool UTL_threads_are_up();

enum UTL_report_queue { UTL_REPORT_WARNINGS = 0, UTL_REPORT_FATAL = 1 };

// Main thread: takes the oldest alert copy from one report queue; false when
// it is empty. Any thread may call it, but only the main thread should.
bool UTL_take_thread_report(UTL_report_queue which, exce_class* out);

// UTL_is_main_thread, UTL_post_thread_report and UTL_end_this_thread are
// declared in thread/exce_class.h.

// ---------------------------------------------------------------------------
// 6. Run loop

// A unit of work run once on the main thread. The run loop never deletes a
// task: a one-shot task deletes itself at the end of run.
class UTL_runloop_task {
public:
    virtual ~UTL_runloop_task() = default;
    virtual void run() = 0;
    virtual const char* name() const = 0;
};

// Any thread: queues the task for the main thread.
void UTL_runloop_post(UTL_runloop_task* task);

// Main thread: runs queued tasks, at most max_tasks of them, never waiting
// for more. Answers how many ran. Tasks posted meanwhile may run in the same
// call.
int UTL_runloop_run(int max_tasks);

// ---------------------------------------------------------------------------
// 7. Worker pool

// A background task. run gets the 1-based number of the worker running it
// and answers true when the pool shall delete the task afterwards.
class UTL_pool_task {
public:
    virtual ~UTL_pool_task() = default;
    virtual bool run(int worker) = 0;
    virtual const char* name() const = 0;
};

struct UTL_pool;

struct UTL_pool_worker_arg {
    UTL_pool* pool;
    int number;  // 1-based
};

struct UTL_pool {
    std::vector<UTL_thread> threads;
    std::vector<UTL_pool_worker_arg> args;
    UTL_msg_queue queue;
    std::atomic<int32_t> pending{0};  // posted and not yet finished
};

// Pool size: the processor count, or num_workers_option + 1 when the option
// was given (num_workers_option < 0 means absent); then one less, clamped to
// 1..32.
int UTL_pool_worker_count(int cpu_count, int num_workers_option);

void UTL_pool_start(UTL_pool* pool, int workers);
// Queues the task at the tail, or at the head with at_front.
void UTL_pool_post(UTL_pool* pool, UTL_pool_task* task, bool at_front);
// Ends every worker after at most its current task and joins them.
void UTL_pool_stop(UTL_pool* pool);

// The process's pool: logs the processor count, then starts the workers when
// threaded_avail is on, none otherwise (the installer never sets it, and
// nothing is posted to a pool without workers).
void UTL_pool_init(bool threaded_avail, int num_workers_option);
UTL_pool* UTL_process_pool();
