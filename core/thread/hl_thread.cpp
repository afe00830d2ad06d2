// Thread start with a handshake, and the catch at the top of every worker
// thread that turns an escaping exception into an alert.
#include "thread/hl_thread.h"

#include <exception>
#include <new>

#include "memory/UTL_memory.h"
#include "thread/UTL_thread_end.h"
#include "ui/alert.h"

namespace {

struct start_record {
    UTL_thread_func fn;
    void* arg;
    UTL_msg_queue* handshake;
    bool wants_gl_context;
};

// Runs the thread body; every exception ends the thread's work here. Off the
// main thread BTN_alert posts fatal kinds and ends the thread by throwing the
// end signal; the outer catch takes that, and anything thrown while
// reporting, so a failing report can never re-enter the catch.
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

int start_routine(void* p)
{
    // The record lives on the creator's stack until the handshake is popped:
    // copy what is needed before signalling.
    const start_record rec = *static_cast<start_record*>(p);
    // No shared drawing context exists here, so wants_gl_context has nothing
    // to set up.
    rec.handshake->push(nullptr);
    return run_caught(rec.fn, rec.arg);
}

}  // namespace

bool hl_start_thread(UTL_thread_func fn, void* arg, UTL_thread* out, bool wants_gl_context)
{
    UTL_msg_queue handshake;
    start_record rec{fn, arg, &handshake, wants_gl_context};
    if (!UTL_create_thread(start_routine, &rec, out)) return false;
    void* item = nullptr;
    handshake.pop(&item, UTL_INFINITE);
    return true;
}

void UTL_end_this_thread()
{
    throw UTL_thread_end_signal{};
}
