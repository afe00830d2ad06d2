#pragma once
// A copy of an alert that travels from a worker thread to the main thread,
// and the hooks the alert core uses off the main thread. Implemented by the
// thread layer (UTL_thread).
#include <string>

struct exce_class {
    std::string texts[4];  // message, detail 1, detail 2, link or note
    int kind = 0;          // alert kind (ui/alert.h)
    std::string source_module;
    int source_line = 0;
};

// True on the thread that initialised threading, or before threading is up.
bool UTL_is_main_thread();

// Queues a copy for the main thread: kind 1 on the warning queue, kinds 2
// and 3 on the fatal queue; kind 0 is dropped.
void UTL_post_thread_report(const exce_class& report);

// Ends the calling worker thread: unwinds to the thread wrapper's start
// routine, which swallows it quietly. Only for threads started through the
// thread layer.
[[noreturn]] void UTL_end_this_thread();
