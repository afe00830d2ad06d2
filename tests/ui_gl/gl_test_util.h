#pragma once
// Leak checking around a GL context. The GL driver (Mesa with LLVM, loaded
// and unloaded by SDL) keeps allocations past its unloading, so what this
// thread allocates while a window is open is not checked; the check runs when
// the test ends, with the window closed. Libraries still loaded once the
// window is open are kept loaded, so leaks in them have names (see also
// __asan_default_options in test_window_gl.cpp).
#include <dlfcn.h>
#include <link.h>
#include <png.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "OGL/OGL_window.h"
#include "TEX/TEX_manager.h"
#include "rig/nginx_rig.h"
#include "widgets/butn.h"
#include "services/hl_log.h"
#include "services/translate.h"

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

// The set-up of every GL test: driver leaks ignored, a log in a fresh
// temporary folder (*dir), and the main window opened with SDL's offscreen
// driver when no display is set. False when the window did not open.
inline bool open_test_window(std::unique_ptr<rig::temp_dir>& tmp, std::string* dir, int width, int height)
{
    ignore_driver_leaks();
    tmp.reset(new rig::temp_dir("skyrelm_ui"));
    *dir = tmp->path();
    if (dir->empty()) return false;
    log_start(*dir + "log.txt");
    if (!std::getenv("DISPLAY")) setenv("SDL_VIDEODRIVER", "offscreen", 1);
    if (!open_main_window(width, height)) return false;
    pin_loaded_libraries();
    return true;
}

// A PNG of w x h in memory; rows given top row first, each w * channels bytes.
inline std::vector<uint8_t> make_png(int w, int h, int color_type, int depth, const std::vector<uint8_t>& top_first,
                                     const std::vector<png_color>& palette = {}, double gamma_chunk = 0)
{
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto* sink = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
            sink->insert(sink->end(), data, data + n);
        },
        [](png_structp) {});
    png_set_IHDR(png, info, w, h, depth, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    if (gamma_chunk > 0) png_set_gAMA(png, info, gamma_chunk);
    png_write_info(png, info);
    const size_t row = top_first.size() / h;
    for (int y = 0; y < h; ++y) png_write_row(png, const_cast<uint8_t*>(&top_first[y * row]));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Ends ignore_driver_leaks and checks for leaks now (once per process).
inline void check_leaks_now()
{
#ifdef SKYRELM_GL_LSAN
    __lsan_enable();
    __lsan_do_leak_check();
#endif
}

// The installer's window as the widgets see it: 800 x 600, the delegate
// attached, the default textures and the English atlases loaded.
inline bool open_interface_window(std::unique_ptr<rig::temp_dir>& tmp, std::string* dir, window_delegate* delegate)
{
    if (!open_test_window(tmp, dir, 800, 600)) return false;
    attach_window_delegate(delegate);
    main_window_size(&ui_screen.window_width, &ui_screen.window_height);
    tman_init_defaults();
    ui_load_atlases(LANG_ENGLISH);
    return true;
}

// Undoes open_interface_window and checks for leaks.
inline void close_interface_window(std::unique_ptr<rig::temp_dir>& tmp)
{
    attach_window_delegate(nullptr);
    tman_shutdown();
    close_main_window();
    log_close();
    tmp.reset();
    check_leaks_now();
}

}  // namespace gl_test
