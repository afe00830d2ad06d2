// The bounded queue between pipeline stages, and the stage statistics line.
#include "installer/ins_pipeline.h"

// A capacity below 1 becomes 1, so the modulo in push and pop never divides by zero; free_slots
// starts at that many, filled_slots at none.
UTL_fifo::UTL_fifo(int capacity)
    : free_slots(capacity < 1 ? 1 : capacity), filled_slots(0),
      slots(static_cast<size_t>(capacity < 1 ? 1 : capacity), nullptr)
{
}

bool UTL_fifo::push(void* item, int timeout_ms)
{
    // The slot is reserved before the mutex is taken, so a blocked push holds no lock while it
    // waits.
    if (!free_slots.acquire(timeout_ms)) return false;
    lock.lock();
    slots[tail] = item;
    tail = (tail + 1) % capacity();
    ++filled;
    lock.unlock();
    filled_slots.release();
    return true;
}

bool UTL_fifo::pop(void** item, int timeout_ms)
{
    // Each filled_slots count comes from one finished push, so head always holds an item here.
    if (!filled_slots.acquire(timeout_ms)) return false;
    lock.lock();
    *item = slots[head];
    slots[head] = nullptr;
    head = (head + 1) % capacity();
    --filled;
    lock.unlock();
    free_slots.release();
    return true;
}

int UTL_fifo::size()
{
    std::lock_guard<UTL_mutex> hold(lock);
    return filled;
}

std::string UTL_fifo_statistics_line(const std::string& name, int32_t wait_input_ms,
                                     int32_t work_ms, int32_t wait_output_ms)
{
    const double sum = static_cast<double>(wait_input_ms) + work_ms + wait_output_ms;
    // All totals 0 give scale 0, so every share prints 0.0; totals of 100, 300 and 100 ms print
    // 20.0%, 60.0% and 20.0%.
    const double scale = sum > 0 ? 100.0 / sum : 0.0;
    char line[512];
    std::snprintf(line, sizeof line, "%s: %.1f%% wait input, %.1f%% work, %.1f%% wait output.\n",
                  name.c_str(), wait_input_ms * scale, work_ms * scale, wait_output_ms * scale);
    return line;
}
