#pragma once
// Private to the thread layer: what UTL_end_this_thread throws. The start
// routines of UTL_create_thread and hl_start_thread catch it and end the
// thread quietly with exit code 0. Nothing else may catch it, so code that
// runs on worker threads must not swallow every exception with catch (...).
struct UTL_thread_end_signal {};
