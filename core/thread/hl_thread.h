#pragma once
// Starting worker threads that run inside the thread failure catch.
#include "thread/UTL_thread.h"

// Starts fn(arg) on a new thread and returns only once that thread runs.
// fn runs inside the thread failure catch, as for UTL_create_thread. Answers
// false when the thread could not be created (*out then has no handle, and
// *error, when given, the errno).
//
// wants_gl_context asks for a drawing context shared with the main thread's;
// this build has none to offer, so the thread always runs without one.
bool hl_start_thread(UTL_thread_func fn, void* arg, UTL_thread* out, bool wants_gl_context, int* error = nullptr);
