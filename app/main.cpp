// The installer executable. Host initialisation answers the informational
// options, writes the log and system report; the wizards are not part of
// this build yet. "--gallery" opens the window and draws the toolkit's
// primitives ("--gallery_frames=N" closes it after N frames).
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "OGL/OGL_context.h"
#include "OGL/OGL_window.h"
#include "TEX/TEX_manager.h"

#include "thread/UTL_thread.h"
#include "ui/hl_init.h"
#include "ui/hl_log.h"
#include "ui/hl_options.h"

namespace {

struct gallery_delegate : window_delegate {
    bool quit = false;
    void close_requested() override { quit = true; }
    void key_down(int, int code, int) override { quit |= code == 27; }
};

void gallery_quad(float x0, float y0, float x1, float y1, bool textured)
{
    // Clockwise: the interface's front faces.
    ogl_begin(PRIM_QUADS);
    if (textured) ogl_texcoord(0, 0);
    ogl_vertex(x0, y0);
    if (textured) ogl_texcoord(0, 1);
    ogl_vertex(x0, y1);
    if (textured) ogl_texcoord(1, 1);
    ogl_vertex(x1, y1);
    if (textured) ogl_texcoord(1, 0);
    ogl_vertex(x1, y0);
    ogl_end();
}

int run_gallery()
{
    if (!open_main_window(800, 600)) {
        std::fprintf(stderr, "%s: no window could be opened\n", APP_VERSION_NAME);
        return 1;
    }
    gallery_delegate delegate;
    attach_window_delegate(&delegate);
    tman_init_defaults();
    // An 8 x 8 checker of orange and dark blue.
    std::vector<uint8_t> checker;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const bool on = (x + y) % 2 == 0;
            checker.insert(checker.end(), {uint8_t(on ? 240 : 20), uint8_t(on ? 140 : 40), uint8_t(on ? 20 : 120), 255});
        }
    const int texture = tman_create_from_memory(2 | TEXF_NEAREST, checker.data(), 8, 8, "gallery-checker");
    const long frames = has_option("--gallery_frames") ? std::atol(option_value("--gallery_frames").c_str()) : -1;
    int w = 0, h = 0;
    main_window_size(&w, &h);
    for (long frame = 0; !delegate.quit && (frames < 0 || frame < frames); ++frame) {
        pump_window_events();
        set_interface_projection(w, h);
        clear_frame(0.08f, 0.09f, 0.12f);
        set_draw_state(1, 0, 1, 1, 1, 1);
        ogl_color(0.85f, 0.15f, 0.15f, 1);
        gallery_quad(40, 360, 240, 560, false);
        ogl_color(0.15f, 0.35f, 0.9f, 0.5f);
        gallery_quad(160, 280, 360, 480, false);
        ogl_color(0.2f, 0.85f, 0.3f, 1);
        ogl_begin(PRIM_LINES);
        for (int i = 0; i < 10; ++i) {
            ogl_vertex(420.5f, 380.5f + i * 16);
            ogl_vertex(760.5f, 380.5f + i * 16);
        }
        ogl_end();
        ogl_color(1, 1, 1, 1);
        ogl_begin(PRIM_LINE_LOOP);
        ogl_vertex(420.5f, 40.5f);
        ogl_vertex(760.5f, 40.5f);
        ogl_vertex(760.5f, 320.5f);
        ogl_vertex(420.5f, 320.5f);
        ogl_end();
        set_draw_state(1, 1, 1, 1, 1, 1);
        tman_bind(texture, 0);
        ogl_color(1, 1, 1, 1);
        gallery_quad(40, 40, 360, 240, true);
        set_draw_state(1, 0, 1, 1, 1, 1);
        // The scissor keeps the yellow bar inside the outlined box.
        const scissor_saved saved = save_scissor();
        set_scissor(420, 40, 340, 280);
        ogl_color(0.95f, 0.85f, 0.2f, 1);
        gallery_quad(380, 150, 800, 210, false);
        restore_scissor(saved);
        tman_flush_deletions();
        present_frame();
    }
    tman_shutdown();
    close_main_window();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    host_init(command_line_from_argv(argc, argv));
    if (has_option("--gallery")) {
        const int code = run_gallery();
        UTL_threads_shutdown();
        log_close();
        return code;
    }
    std::printf("%s: the installer window is not built yet; nothing more to do.\n", APP_VERSION_NAME);
    UTL_threads_shutdown();
    log_close();
    return 0;
}
