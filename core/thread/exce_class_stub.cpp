// Placeholder until the thread layer lands.
#include "thread/exce_class.h"

#include <thread>

bool UTL_is_main_thread() { return true; }
void UTL_post_thread_report(const exce_class&) {}
[[noreturn]] void UTL_end_this_thread() { throw 0; }
