// Thread start with a handshake: the caller goes on only once the new thread
// runs. The failure catch itself sits in UTL_create_thread's start routine.
#include "thread/hl_thread.h"

#include "thread/UTL_thread_end.h"

namespace {

struct start_record {
    UTL_thread_func fn;
    void* arg;
    UTL_msg_queue* handshake;
    bool wants_gl_context;
};

int start_routine(void* p)
{
    // The record lives on the creator's stack until the handshake is popped:
    // copy what is needed before signalling.
    const start_record rec = *static_cast<start_record*>(p);
    // No shared drawing context exists here, so wants_gl_context has nothing
    // to set up.
    rec.handshake->push(nullptr);
    return rec.fn(rec.arg);
}

}  // namespace

bool hl_start_thread(UTL_thread_func fn, void* arg, UTL_thread* out, bool wants_gl_context, int* error)
{
    UTL_msg_queue handshake;
    start_record rec{fn, arg, &handshake, wants_gl_context};
    if (!UTL_create_thread(start_routine, &rec, out, error)) return false;
    void* item = nullptr;
    handshake.pop(&item, UTL_INFINITE);
    return true;
}

void UTL_end_this_thread()
{
    throw UTL_thread_end_signal{};
}
