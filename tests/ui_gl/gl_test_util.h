#pragma once
// Leak checking around a GL context. The GL driver (Mesa with LLVM, loaded
// and unloaded by SDL) keeps allocations past its unloading, so what this
// thread allocates while a window is open is not checked; the check runs when
// the test ends, with the window closed. Libraries still loaded once the
// window is open are kept loaded, so leaks in them have names (see also
// __asan_default_options in test_window_gl.cpp).
#include <dlfcn.h>
#include <link.h>

#include <string>
#include <vector>

#include "OGL/OGL_window.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define SKYRELM_GL_LSAN 1
#endif

namespace gl_test {

// Writes down every call the window makes to its delegate, one line each.
struct recording_delegate : window_delegate {
    std::vector<std::string> calls;
    void key_down(int c, int code, int flags) override
    {
        calls.push_back("down " + std::to_string(c) + " " + std::to_string(code) + " " + std::to_string(flags));
    }
    void key_up(int c, int code, int flags) override
    {
        calls.push_back("up " + std::to_string(c) + " " + std::to_string(code) + " " + std::to_string(flags));
    }
    void text_input(const std::string& t) override { calls.push_back("text " + t); }
    void mouse_down(int x, int y, int b) override
    {
        calls.push_back("mdown " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(b));
    }
    void mouse_up(int x, int y, int b) override
    {
        calls.push_back("mup " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(b));
    }
    void wheel(int, int, int axis, int amount) override
    {
        calls.push_back("wheel " + std::to_string(axis) + " " + std::to_string(amount));
    }
    void close_requested() override { calls.push_back("close"); }
};


inline void ignore_driver_leaks()
{
#ifdef SKYRELM_GL_LSAN
    __lsan_disable();
#endif
}

// Keeps every library loaded so far loaded until the process ends.
inline void pin_loaded_libraries()
{
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void*) {
            if (info->dlpi_name && info->dlpi_name[0]) dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            return 0;
        },
        nullptr);
}

// Ends ignore_driver_leaks and checks for leaks now (once per process).
inline void check_leaks_now()
{
#ifdef SKYRELM_GL_LSAN
    __lsan_enable();
    __lsan_do_leak_check();
#endif
}

}  // namespace gl_test
