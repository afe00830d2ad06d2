// The baseline of the start-up benchmark (bench/ui_run.sh): the least a
// program can do to show the installer's window. It asks SDL for the same
// window and framebuffer as the window layer (800 x 600, "Skyrelm-System",
// not resizable, GL 2.1 compatibility, 8-bit RGBA, 16-bit depth, sRGB-capable
// when the display has such a visual, swap interval 1), clears one frame,
// presents it and exits. Links only SDL2 and GL.
//
// Like the installer, it notes the CLOCK_MONOTONIC time at which the first
// swap returned, as "first_present_us=" on standard output and, when
// SKYRELM_FRAME_STATS names a file, in that file.
#include <SDL.h>
#include <SDL_opengl.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

namespace {

long long monotonic_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// The same start-up marks as the installer's, for the steps both take.
std::string g_steps;
void note_step(const char* name)
{
    g_steps += std::string("step_") + name + "_us=" + std::to_string(monotonic_us()) + "\n";
}

void set_attributes(bool srgb)
{
    SDL_GL_ResetAttributes();
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 1);
    SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 16);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_FRAMEBUFFER_SRGB_CAPABLE, srgb ? 1 : 0);
}

}  // namespace

int main()
{
    note_step("main");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        std::fprintf(stderr, "ui_bare: %s\n", SDL_GetError());
        return 1;
    }
    note_step("video");
    SDL_Window* window = nullptr;
    for (bool srgb : {true, false}) {
        set_attributes(srgb);
        window = SDL_CreateWindow("Skyrelm-System", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 800, 600,
                                  SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN);
        if (window) break;
    }
    if (window) note_step("window");
    SDL_GLContext context = window ? SDL_GL_CreateContext(window) : nullptr;
    if (!context || SDL_GL_MakeCurrent(window, context) != 0) {
        std::fprintf(stderr, "ui_bare: %s\n", SDL_GetError());
        return 1;
    }
    note_step("context");
    SDL_GL_SetSwapInterval(1);
    const int swap_interval = SDL_GL_GetSwapInterval();
    glClearColor(0.08f, 0.09f, 0.12f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    note_step("first_swap_called");
    SDL_GL_SwapWindow(window);
    const long long first_present_us = monotonic_us();

    std::printf("first_present_us=%lld\n", first_present_us);
    const char* path = std::getenv("SKYRELM_FRAME_STATS");
    if (path && *path) {
        FILE* f = std::fopen(path, "w");
        if (!f ||
            std::fprintf(f, "first_present_us=%lld\nframes=1\nswap_interval=%d\n%s", first_present_us, swap_interval,
                         g_steps.c_str()) < 0 ||
            std::fclose(f) != 0) {
            std::fprintf(stderr, "ui_bare: unable to write %s\n", path);
            return 1;
        }
    }
    SDL_GL_DeleteContext(context);
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}
