#pragma once
// The pipeline framework: bounded queues of record pointers between stages,
// and the generic stage whose worker threads pop a record, process it and
// push the result on.
//
// Sections:
//   1. UTL_fifo: the bounded queue
//   2. UTL_fifo_processor: the stage
//
// UTL_fifo contract:
//   - Capacity: fixed at creation (UTL_FIFO_DEFAULT_CAPACITY unless given;
//     each chain names its own, with its contract, where it declares them:
//     INS_*_QUEUE_CAPACITY in installer/ins_job.h, SCAN_DATA_QUEUE_CAPACITY in
//     installer/ins_scan_stages.h).
//   - Blocking: push blocks while the queue is full, pop while it is empty,
//     each up to its timeout (0 only tries; UTL_INFINITE never gives up).
//     Nothing is held while blocked, so a stuck producer never stalls a
//     consumer of another queue.
//   - Ownership: the queue owns nothing. A pointer belongs to whoever pushed
//     it until it is popped, then to the popper. A timed push that fails
//     leaves the pointer with the caller.
//   - Shutdown: destroying a queue frees none of the pointers still inside;
//     whoever tears a chain down drains them first. Queues outlive the
//     stages that use them.
//
// UTL_fifo_processor contract:
//   - Each worker pops from input, calls process_one and pushes exactly one
//     output record per input record (failures travel inside the record).
//   - End of input: one end marker per worker, pushed by close_input (or by
//     stop). A worker that pops an end marker leaves; markers are not passed
//     on to the next stage. Several stages may share one input queue, so a
//     marker ends whichever worker takes it.
//   - Lifetime: workers call virtual functions, so they may run only while
//     the most-derived object exists. The most-derived class calls start()
//     as the last step of its constructor and stop() as the first step of its
//     destructor. stop() wakes a pausing worker, closes the input if nobody
//     did, lets the workers drain what lies before the end markers, joins
//     them and writes the statistics line to the engine console (ui/hl_log.h).
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "thread/UTL_thread.h"
#include "thread/hl_thread.h"
#include "services/hl_log.h"

// ---------------------------------------------------------------------------
// 1. UTL_fifo

constexpr int UTL_FIFO_DEFAULT_CAPACITY = 128;

class UTL_fifo {
public:
    explicit UTL_fifo(int capacity = UTL_FIFO_DEFAULT_CAPACITY);
    UTL_fifo(const UTL_fifo&) = delete;
    UTL_fifo& operator=(const UTL_fifo&) = delete;

    // False when no slot freed up within the timeout; the caller keeps item.
    bool push(void* item, int timeout_ms);
    // False when nothing came within the timeout.
    bool pop(void** item, int timeout_ms);
    template <class T>
    bool pop(T** item, int timeout_ms)
    {
        void* p = nullptr;
        if (!pop(&p, timeout_ms)) return false;
        *item = static_cast<T*>(p);
        return true;
    }

    int capacity() const { return static_cast<int>(slots.size()); }
    // Filled slots at this moment (for progress displays and tests).
    int size();

private:
    UTL_mutex lock;  // held only while a slot and head or tail change
    UTL_semaphore free_slots;
    UTL_semaphore filled_slots;
    int head = 0;   // next slot to pop
    int tail = 0;   // next slot to fill
    int filled = 0;
    std::vector<void*> slots;
};

// ---------------------------------------------------------------------------
// 2. UTL_fifo_processor

// "<name>: a% wait input, b% work, c% wait output.\n", each total as a share
// of their sum; all 0.0 when nothing was measured.
std::string UTL_fifo_statistics_line(const std::string& name, int32_t wait_input_ms,
                                     int32_t work_ms, int32_t wait_output_ms);

// In and Out are the record pointer types popped and pushed, e.g.
// UTL_fifo_processor<ins_req_file*, ins_encoded_file*>.
template <class In, class Out>
class UTL_fifo_processor {
public:
    UTL_fifo_processor(int worker_count, UTL_fifo* input_queue, UTL_fifo* output_queue,
                       In end, const std::string& stage_name)
        : name(stage_name), input(input_queue), output(output_queue), end_marker(end),
          worker_count_(worker_count < 1 ? 1 : worker_count)
    {
    }
    virtual ~UTL_fifo_processor() { stop(); }
    UTL_fifo_processor(const UTL_fifo_processor&) = delete;
    UTL_fifo_processor& operator=(const UTL_fifo_processor&) = delete;

    // Starts the workers. For tests, clock_us may replace the interval clock
    // before this call. When the system refuses a thread (memory ran out) no
    // more are tried: started_workers() says how many run, start_error() the
    // errno, and the stage works (or, with none, only ends) with those.
    void start()
    {
        if (!workers.empty()) return;
        workers.resize(worker_count_);
        for (UTL_thread& t : workers) {
            live_.fetch_add(1);  // before it runs, so it is never seen as lost
            if (!hl_start_thread(worker_entry, this, &t, false, &start_error_)) {
                live_.fetch_sub(1);
                break;
            }
            ++started_;
        }
    }
    int started_workers() const { return started_; }
    // Workers running now. Before the input is closed, fewer than started
    // means a worker ended on an exception it could not answer (memory ran
    // out): what it held is lost, so whoever waits for it must stop waiting.
    int live_workers() const { return live_.load(); }
    bool lost_a_worker() const { return !input_closed.load() && live_.load() < started_; }
    const std::string& stage_name() const { return name; }
    int start_error() const { return start_error_; }

    // The producer has nothing more to send: one end marker per worker goes
    // into input, waiting for room as long as needed. Only the first call
    // pushes.
    void close_input()
    {
        if (input_closed.exchange(true)) return;
        // One marker for each worker started, whether or not it still runs:
        // stages may share one input queue (the mirrors' readers do), and a
        // worker of one takes any stage's marker, so only the started count
        // adds up to every worker's end. A worker lost to an exception
        // leaves its marker in the queue.
        for (int i = 0; i < started_; ++i) input->push(end_marker, UTL_INFINITE);
    }

    // Ends any pause at once, and keeps workers from pausing again. Returns
    // once no worker is pausing. For stage cancel and teardown.
    void end_pauses()
    {
        no_more_pauses.store(true);
        if (pausing.load() == 1) {
            wake.release();
            while (pausing.load() != 0) sched_yield();
        }
    }

    // Teardown (see the header comment). Safe to call more than once.
    void stop()
    {
        if (stopped) return;
        stopped = true;
        if (workers.empty()) return;
        end_pauses();
        close_input();
        for (UTL_thread& t : workers) UTL_join_thread(&t);
        console_line(LOG_INFO, "INS", "%s", statistics_line().c_str());
    }

    std::string statistics_line() const
    {
        return UTL_fifo_statistics_line(name, wait_input_ms.load(), work_ms.load(),
                                        wait_output_ms.load());
    }

    int worker_count() const { return worker_count_; }
    bool is_pausing() const { return pausing.load() == 1; }
    int32_t total_wait_input_ms() const { return wait_input_ms.load(); }
    int32_t total_work_ms() const { return work_ms.load(); }
    int32_t total_wait_output_ms() const { return wait_output_ms.load(); }

    int64_t (*clock_us)() = UTL_clock_us;

protected:
    // Takes ownership of input, creates *output and answers the seconds the
    // worker shall pause before its next input (0 for none).
    virtual float process_one(In input_record, Out* output_record) = 0;
    // Runs on each worker thread after it left its loop.
    virtual void worker_finished() {}
    // process_one threw std::bad_alloc after making *output: marks output
    // as failed for lack of memory and answers true, or answers false to end
    // the worker. Must not allocate much.
    virtual bool answer_out_of_memory(Out /*output*/) { return false; }
    // The worker thread's body. Stages do not override it.
    virtual void fifo_processor_worker()
    {
        int64_t in_us = 0, work_us = 0, out_us = 0;
        int64_t t0 = clock_us();
        In record{};
        input->pop(&record, UTL_INFINITE);
        int64_t t1 = clock_us();
        in_us += t1 - t0;
        while (record != end_marker) {
            Out result{};
            float pause = 0;
            try {
                pause = process_one(record, &result);
            } catch (const std::bad_alloc&) {
                // Memory ran out inside the work. The record made so far
                // carries that failure on, so every input is still answered
                // and the chain never waits for a worker that is gone; a
                // stage without such a record ends this worker as before.
                if (!result || !answer_out_of_memory(result)) throw;
            }
            const int64_t t2 = clock_us();
            work_us += t2 - t1;
            output->push(result, UTL_INFINITE);
            const int64_t t3 = clock_us();
            out_us += t3 - t2;
            if (pause > 0 && !no_more_pauses.load()) {
                int32_t idle = 0;
                // One worker pauses at a time; the others go straight on.
                if (pausing.compare_exchange_strong(idle, 1)) {
                    // Checked after claiming the pause: a teardown that saw
                    // pausing == 0 has already set no_more_pauses.
                    if (!no_more_pauses.load())
                        wake.acquire(static_cast<int>(pause * 1000.0f));
                    pausing.store(0);
                }
            }
            input->pop(&record, UTL_INFINITE);
            t1 = clock_us();
            in_us += t1 - t3;
        }
        wait_input_ms.fetch_add(static_cast<int32_t>(in_us / 1000));
        work_ms.fetch_add(static_cast<int32_t>(work_us / 1000));
        wait_output_ms.fetch_add(static_cast<int32_t>(out_us / 1000));
        worker_finished();
    }

    const std::string name;
    UTL_fifo* const input;   // not owned
    UTL_fifo* const output;  // not owned
    const In end_marker;

private:
    static int worker_entry(void* self)
    {
        auto* stage = static_cast<UTL_fifo_processor*>(self);
        // Counted down however the worker leaves, an exception included.
        struct live_count {
            std::atomic<int>& live;
            ~live_count() { live.fetch_sub(1); }
        } counted{stage->live_};
        stage->fifo_processor_worker();
        return 0;
    }

    const int worker_count_;
    std::vector<UTL_thread> workers;
    int started_ = 0;
    int start_error_ = 0;
    std::atomic<int> live_{0};
    std::atomic<bool> input_closed{false};
    bool stopped = false;
    UTL_semaphore wake{0};
    std::atomic<int32_t> pausing{0};
    std::atomic<bool> no_more_pauses{false};
    std::atomic<int32_t> wait_input_ms{0};
    std::atomic<int32_t> wait_output_ms{0};
    std::atomic<int32_t> work_ms{0};
};
