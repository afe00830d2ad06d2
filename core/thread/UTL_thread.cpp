// Threads, mutex, semaphore, message queue, run loop and worker pool.
//
// Sections:
//   1. Threads
//   2. Mutex
//   3. Semaphore
//   4. Message queue
//   5. Threading start-up and shutdown, main-thread identity, alert reports
//   6. Run loop
//   7. Worker pool
#include "thread/UTL_thread.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "memory/UTL_memory.h"
#include "thread/UTL_thread_end.h"
#include "thread/hl_thread.h"
#include "services/alert.h"
#include "services/hl_log.h"

// ---------------------------------------------------------------------------
// 1. Threads

namespace {

struct create_record {
    UTL_thread_func fn;
    void* arg;
};

std::atomic<long> g_thread_serial{0};
std::atomic<bool> g_workers_batch{false};

// The thread failure catch: every exception ends the thread's work here.
// Off the main thread BTN_alert posts fatal kinds and ends the thread by
// throwing the end signal; the outer catch takes that, and anything thrown
// while reporting, so a failing report can never re-enter the catch.
int run_caught(UTL_thread_func fn, void* arg)
{
    try {
        try {
            return fn(arg);
        } catch (const UTL_thread_end_signal&) {
            throw;
        } catch (const exce_class& e) {
            BTN_alert(e.texts[0], e.texts[1], e.texts[2], e.texts[3], e.kind,
                      e.source_module.c_str(), e.source_line);
        } catch (const std::bad_alloc&) {
            UTL_memory_out_of_memory();
        } catch (const std::exception& e) {
            BTN_alert("Caught an unhandled C++ exception", e.what(), "", "", ALERT_INTERNAL,
                      "hl_thread", 262);
        } catch (...) {
            BTN_alert("Caught an unhandled unknown exception", "", "", "", ALERT_INTERNAL,
                      "hl_thread", 264);
        }
    } catch (...) {
    }
    return 0;
}

void* create_trampoline(void* p)
{
    const create_record rec = *static_cast<create_record*>(p);
    delete static_cast<create_record*>(p);
    if (g_workers_batch.load()) {
        // Moving from the normal policy to batch needs no privilege. Five
        // nice levels down instead cost the installs about 7% of their
        // speed on a 2-core machine; a failure only leaves the thread as it
        // was.
        sched_param param{};
        pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
    }
    return reinterpret_cast<void*>(static_cast<intptr_t>(run_caught(rec.fn, rec.arg)));
}

}  // namespace

void UTL_set_workers_batch(bool on) { g_workers_batch.store(on); }

bool UTL_create_thread(UTL_thread_func fn, void* arg, UTL_thread* out, int* error)
{
    *out = UTL_thread{};
    if (error) *error = 0;
    auto* rec = new (std::nothrow) create_record{fn, arg};
    pthread_t handle;
    const int err = rec ? pthread_create(&handle, nullptr, create_trampoline, rec) : ENOMEM;
    if (err != 0) {
        // Memory for the stack (or the thread count) ran out: the caller
        // turns this into its own failure, which names what could not start.
        delete rec;
        if (error) *error = err;
        log_line(LOG_ERROR, "SYS", "A new thread could not be created: %s", std::strerror(err));
        return false;
    }
    out->handle = handle;
    out->has_handle = true;
    out->id = ++g_thread_serial;
    return true;
}

int UTL_join_thread(UTL_thread* thread)
{
    if (!thread->has_handle) return -1;
    void* result = nullptr;
    const int err = pthread_join(thread->handle, &result);
    thread->has_handle = false;
    if (err != 0) {
        log_line(LOG_ERROR, "SYS", "Wait on thread for cleanup failed with %d.\n", err);
        return -1;
    }
    return static_cast<int>(reinterpret_cast<intptr_t>(result));
}

void UTL_sleep(int ms)
{
    if (ms <= 0) return;
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int UTL_cpu_count()
{
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

int64_t UTL_clock_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---------------------------------------------------------------------------
// 2. Mutex

UTL_mutex::UTL_mutex()
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

UTL_mutex::~UTL_mutex() { pthread_mutex_destroy(&m_mutex); }
void UTL_mutex::lock() { pthread_mutex_lock(&m_mutex); }
void UTL_mutex::unlock() { pthread_mutex_unlock(&m_mutex); }

// ---------------------------------------------------------------------------
// 3. Semaphore

void (*UTL_semaphore::after_timeout_hook)(UTL_semaphore*) = nullptr;

UTL_semaphore::UTL_semaphore(int32_t initial) : m_count(initial) {}

int UTL_semaphore::acquire(int timeout_ms)
{
    if (timeout_ms == 0) {
        int32_t c = m_count.load();
        while (c > 0) {
            if (m_count.compare_exchange_weak(c, c - 1)) return 1;
        }
        return 0;
    }
    if (m_count.fetch_sub(1) > 0) return 1;  // a permit was free
    // Now counted as a waiter.
    if (timeout_ms < 0) {
        wait_signal();
        return 1;
    }
    if (wait_signal_for(timeout_ms)) return 1;
    if (after_timeout_hook) after_timeout_hook(this);
    // Timed out: stop being a waiter, unless a release already counted this
    // thread; its wake-up is then on the way and must be taken, or the wait
    // object would keep a stray wake-up and the permit would be lost.
    int32_t c = m_count.load();
    while (c < 0) {
        if (m_count.compare_exchange_weak(c, c + 1)) return 0;
    }
    wait_signal();
    return 1;
}

void UTL_semaphore::release()
{
    if (m_count.fetch_add(1) < 0) post_signal();
}

int UTL_semaphore::pending_wakes()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_signals;
}

void UTL_semaphore::wait_signal()
{
    std::unique_lock<std::mutex> hold(m_lock);
    m_cond.wait(hold, [this] { return m_signals > 0; });
    --m_signals;
}

bool UTL_semaphore::wait_signal_for(int timeout_ms)
{
    std::unique_lock<std::mutex> hold(m_lock);
    if (!m_cond.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                         [this] { return m_signals > 0; }))
        return false;
    --m_signals;
    return true;
}

void UTL_semaphore::post_signal()
{
    // Notify while holding the lock: the woken thread may destroy the
    // semaphore as soon as it returns.
    std::lock_guard<std::mutex> hold(m_lock);
    ++m_signals;
    m_cond.notify_one();
}

// ---------------------------------------------------------------------------
// 4. Message queue

void UTL_msg_queue::push(void* item)
{
    m_lock.lock();
    m_items.push_back(item);
    m_lock.unlock();
    m_items_sem.release();
}

void UTL_msg_queue::push_front(void* item)
{
    m_lock.lock();
    m_items.push_front(item);
    m_lock.unlock();
    m_items_sem.release();
}

bool UTL_msg_queue::pop(void** item, int timeout_ms)
{
    for (;;) {
        if (!m_items_sem.acquire(timeout_ms)) return false;
        m_lock.lock();
        if (!m_items.empty()) {
            *item = m_items.front();
            m_items.pop_front();
            m_lock.unlock();
            return true;
        }
        m_lock.unlock();
        if (timeout_ms >= 0) return false;
    }
}

bool UTL_msg_queue::empty()
{
    std::lock_guard<UTL_mutex> hold(m_lock);
    return m_items.empty();
}

size_t UTL_msg_queue::size()
{
    std::lock_guard<UTL_mutex> hold(m_lock);
    return m_items.size();
}

// ---------------------------------------------------------------------------
// 5. Threading start-up and shutdown, main-thread identity, alert reports

namespace {

std::atomic<bool> g_threads_up{false};
std::atomic<pthread_t> g_main_thread{};

// Created on first use and never destroyed, so a worker that reports during
// process exit never meets a destroyed queue.
UTL_msg_queue& report_queue(UTL_report_queue which)
{
    static UTL_msg_queue* queues[2] = {new UTL_msg_queue, new UTL_msg_queue};
    return *queues[which == UTL_REPORT_FATAL ? 1 : 0];
}

UTL_msg_queue& runloop_queue()
{
    static UTL_msg_queue* queue = new UTL_msg_queue;
    return *queue;
}

void free_reports(UTL_report_queue which)
{
    void* item = nullptr;
    while (report_queue(which).pop(&item, 0)) delete static_cast<exce_class*>(item);
}

void lock_to_first_processor()
{
    cpu_set_t before;
    CPU_ZERO(&before);
    unsigned long long mask = 0;
    if (sched_getaffinity(0, sizeof before, &before) == 0) {
        for (int i = 0; i < 64; ++i)
            if (CPU_ISSET(i, &before)) mask |= 1ull << i;
    }
    cpu_set_t first;
    CPU_ZERO(&first);
    CPU_SET(0, &first);
    if (sched_setaffinity(0, sizeof first, &first) == 0)
        log_line(LOG_INFO, "SYS", "Thread affinity was %llu is now 1.\n", mask);
}

}  // namespace

void UTL_threads_init(bool lock_main_thread)
{
    if (g_threads_up.load()) return;
    if (lock_main_thread) lock_to_first_processor();
    g_main_thread.store(pthread_self());
    report_queue(UTL_REPORT_WARNINGS);
    runloop_queue();
    g_threads_up.store(true);
}

void UTL_threads_shutdown()
{
    if (!g_threads_up.load()) return;
    UTL_pool_stop(UTL_process_pool());
    if (!runloop_queue().empty()) {
        console_line(LOG_WARN, "SYS", "WARNING: runloop not empty.");
        void* item = nullptr;
        while (runloop_queue().pop(&item, 0)) {
        }
    }
    free_reports(UTL_REPORT_WARNINGS);
    free_reports(UTL_REPORT_FATAL);
    g_threads_up.store(false);
    log_line(LOG_INFO, "SYS", "Clean exit from threads.\n");
}

bool UTL_threads_are_up() { return g_threads_up.load(); }

bool UTL_is_main_thread()
{
    if (!g_threads_up.load()) return true;
    return pthread_equal(pthread_self(), g_main_thread.load()) != 0;
}

void UTL_post_thread_report(const exce_class& report)
{
    if (report.kind == ALERT_WARNING)
        report_queue(UTL_REPORT_WARNINGS).push(new exce_class(report));
    else if (report.kind == ALERT_FATAL || report.kind == ALERT_INTERNAL)
        report_queue(UTL_REPORT_FATAL).push(new exce_class(report));
}

bool UTL_take_thread_report(UTL_report_queue which, exce_class* out)
{
    void* item = nullptr;
    if (!report_queue(which).pop(&item, 0) || !item) return false;
    exce_class* report = static_cast<exce_class*>(item);
    *out = *report;
    delete report;
    return true;
}

// ---------------------------------------------------------------------------
// 6. Run loop

void UTL_runloop_post(UTL_runloop_task* task) { runloop_queue().push(task); }

int UTL_runloop_run(int max_tasks)
{
    int ran = 0;
    while (ran < max_tasks) {
        void* item = nullptr;
        if (!runloop_queue().pop(&item, 0) || !item) break;
        static_cast<UTL_runloop_task*>(item)->run();
        ++ran;
    }
    return ran;
}

// ---------------------------------------------------------------------------
// 7. Worker pool

namespace {

int pool_worker(void* p)
{
    const UTL_pool_worker_arg* arg = static_cast<UTL_pool_worker_arg*>(p);
    UTL_pool* pool = arg->pool;
    for (;;) {
        void* item = nullptr;
        pool->queue.pop(&item, UTL_INFINITE);
        if (!item) return 0;
        UTL_pool_task* task = static_cast<UTL_pool_task*>(item);
        if (task->run(arg->number)) delete task;
        pool->pending.fetch_sub(1);
    }
}

}  // namespace

int UTL_pool_worker_count(int cpu_count, int num_workers_option)
{
    int n = num_workers_option >= 0 ? num_workers_option + 1 : cpu_count;
    n -= 1;
    if (n > 32) n = 32;
    if (n < 1) n = 1;
    return n;
}

void UTL_pool_start(UTL_pool* pool, int workers)
{
    // Both arrays are sized before any worker starts: workers hold pointers
    // into args.
    pool->threads.assign(workers, UTL_thread{});
    pool->args.resize(workers);
    for (int i = 0; i < workers; ++i) pool->args[i] = UTL_pool_worker_arg{pool, i + 1};
    for (int i = 0; i < workers; ++i)
        hl_start_thread(pool_worker, &pool->args[i], &pool->threads[i], true);
}

void UTL_pool_post(UTL_pool* pool, UTL_pool_task* task, bool at_front)
{
    pool->pending.fetch_add(1);
    if (at_front)
        pool->queue.push_front(task);
    else
        pool->queue.push(task);
}

void UTL_pool_stop(UTL_pool* pool)
{
    for (size_t i = 0; i < pool->threads.size(); ++i) pool->queue.push_front(nullptr);
    for (UTL_thread& t : pool->threads) UTL_join_thread(&t);
    pool->threads.clear();
    pool->args.clear();
    // Tasks still queued are dropped unrun, as the queue would be destroyed.
    void* item = nullptr;
    while (pool->queue.pop(&item, 0)) {
    }
}

UTL_pool* UTL_process_pool()
{
    static UTL_pool* pool = new UTL_pool;
    return pool;
}

void UTL_pool_init(bool threaded_avail, int num_workers_option)
{
    const int cpus = UTL_cpu_count();
    log_line(LOG_INFO, "SYS", "CPU count        : %d\n", cpus);
    if (threaded_avail)
        UTL_pool_start(UTL_process_pool(), UTL_pool_worker_count(cpus, num_workers_option));
}
