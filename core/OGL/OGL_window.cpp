// The SDL2 backend: the window, its GL context, events to the delegate, and
// the system services. All platform state sits in one record (g_win).
//
// Index
//   1. The state record
//   2. Placement and opening the window
//   3. Initial GL state
//   4. Events
//   5. Presenting, closing, frame statistics
//   6. Clipboard, display mode, double-click time
//   7. Helper processes: folder picker, opening documents
#include "OGL/OGL_window.h"

#include <SDL.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "OGL/OGL_api.h"
#include "OGL/OGL_context.h"
#include "OGL/OGL_extensions.h"
#include "OGL/OGL_font.h"
#include "OGL/OGL_keys.h"
#include "OGL/OGL_shader.h"
#include "services/hl_log.h"
#include "services/hl_options.h"

extern char** environ;

// ---- 1. The state record ----

namespace {

// One folder picker at a time: PICK_IDLE, then PICK_RUNNING while the child runs, then PICK_CHOSEN
// or PICK_CANCELLED until pick_folder_poll takes the answer and puts it back to PICK_IDLE. The
// thread reads the child's output and records the result.
struct picker_job {
    std::thread thread;
    std::mutex lock;
    // The child's pid while it runs, else -1. It is read under lock by close_main_window to send
    // SIGTERM, so it is guarded like state.
    pid_t pid = -1;
    int state = PICK_IDLE;  // guarded by lock
    std::string folder;     // guarded by lock
};

// Noted only while stats_path is set (SKYRELM_FRAME_STATS).
struct frame_stats {
    // Empty means statistics are off. end_frame then only swaps, and the fields below stay
    // untouched.
    std::string path;
    int swap_interval = 0;
    long long frames = 0;
    long long presented = 0;
    // Monotonic microseconds at the end of the first frame. That frame is not sampled.
    long long first_present_us = 0;
    long long last_present_us = 0;
    // End of the previous end_frame call, in wall time and in thread CPU time. The next frame's
    // work is measured from these.
    long long last_return_us = 0;
    long long last_return_cpu_us = 0;
    long long idle_us = 0;  // slept in frame_idle_wait since the last swap
    frame_samples samples;
    // Frames since each frame_stats_phase, by phase, in the order first named.
    struct phase {
        std::string name;
        long long frames = 0;
        long long busy_max_us = 0;
    };
    // Entries are never removed. current_phase indexes this vector, and -1 means no phase has been
    // named yet.
    std::vector<phase> phases;
    int current_phase = -1;
};

// Every platform call here reads or writes this one record. close_main_window puts it back to an
// empty window, so it can be opened again.
struct window_state {
    SDL_Window* window = nullptr;
    SDL_GLContext context = nullptr;
    window_delegate* delegate = nullptr;
    int aa_level = 0;
    // Drawable size in pixels, which can differ from the window size. It is re-read after creation
    // and on each size change.
    int width = 0, height = 0;
    bool sdl_video = false;
    key_translator keys;
    gl_thread_state draw_state;
    // Generated once the context is current, and dropped with the context.
    unsigned queries[12] = {};
    picker_job picker;
    std::mutex openers_lock;
    // One thread per started opener, each waiting for its process to end. All are joined in
    // close_main_window.
    std::vector<std::thread> openers;
    frame_stats stats;
};

window_state g_win;

}  // namespace

// ---- 2. Placement and opening the window ----

window_placement place_main_window(int display_width, int display_height, int option_x, int option_y, int width,
                                   int height)
{
    // Centres the window when the display size is known; otherwise the option offsets stand.
    // Example: display 1920x1080, window 1280x800 gives x=320, y=140. Display 800x600 with the
    // same window gives 0,0 and size 1024x768; the position is worked out from the requested size,
    // not the fallback.
    window_placement p{option_x, option_y, width, height, ""};
    if (display_width > 0) p.x = std::max(0, (display_width - width) / 2);
    if (display_height > 0) p.y = std::max(0, (display_height - height) / 2);
    if ((display_width > 0 && display_width < width) || (display_height > 0 && display_height < height)) {
        p.log_text = "The window was last: " + std::to_string(width) + "," + std::to_string(height) +
                     " and my monitor is " + std::to_string(display_width) + "," + std::to_string(display_height) +
                     ".  Setting window to 1024x768 it fits on screen.";
        p.width = 1024;
        p.height = 768;
    }
    return p;
}

namespace {

void set_gl_attributes(bool srgb)
{
    // Clears what an earlier pass of the sRGB loop set, so each attempt asks only for what
    // follows.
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

void initial_gl_state()
{
    // Byte alignment lets rows of any width be packed and unpacked without row padding.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    const GLfloat ambient[4] = {0, 0, 0, 0};
    glLightModelfv(GL_LIGHT_MODEL_AMBIENT, ambient);
    glAlphaFunc(GL_GREATER, 0);
    glShadeModel(GL_SMOOTH);
    glColorMaterial(GL_FRONT, GL_AMBIENT_AND_DIFFUSE);
    glEnable(GL_COLOR_MATERIAL);
    glFogi(GL_FOG_MODE, GL_LINEAR);
    glHint(GL_FOG_HINT, GL_FASTEST);
    glEnable(GL_DITHER);
    glDisable(GL_COLOR_LOGIC_OP);
    glLightModeli(GL_LIGHT_MODEL_COLOR_CONTROL, GL_SEPARATE_SPECULAR_COLOR);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glDepthFunc(GL_LEQUAL);
    // Clockwise faces are front faces, and back faces are culled.
    glFrontFace(GL_CW);
    glCullFace(GL_BACK);
    glEnable(GL_CULL_FACE);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_TEXTURE_1D);
    glDisable(GL_NORMALIZE);
    glDisable(GL_SCISSOR_TEST);
    g_win.aa_level > 0 ? glEnable(GL_MULTISAMPLE) : glDisable(GL_MULTISAMPLE);
    // Depth writes start off, so drawing code must turn them on where it needs them.
    glDepthMask(GL_FALSE);
    if (g_ogl_caps.seamless_avail) glEnable(GL_TEXTURE_CUBE_MAP_SEAMLESS);
    // Drains any error flags raised by the calls above, so the next glGetError reports only later
    // calls.
    while (glGetError() != GL_NO_ERROR) {
    }
}

}  // namespace

// ---- Quit signals ----

namespace {

// Number of the first quit signal, or 0 for none. It is written in the handler, hence
// sig_atomic_t.
volatile sig_atomic_t g_quit_signal = 0;
// When 0 or more, both the handler and the watchdog exit with it; otherwise they use 128 plus the
// signal number (SIGTERM 15 gives 143).
volatile sig_atomic_t g_quit_exit_code = -1;
// The last signal passed to the delegate. While it differs from g_quit_signal, a signal is waiting
// to be handed on.
int g_quit_signal_handed = 0;
sem_t g_quit_watchdog;

// A second signal exits at once without cleanup. The first is only recorded, and the watchdog is
// woken through sem_post, which may be called from a handler.
void on_quit_signal(int number)
{
    if (g_quit_signal != 0) _exit(g_quit_exit_code >= 0 ? g_quit_exit_code : 128 + number);
    g_quit_signal = number;
    sem_post(&g_quit_watchdog);
}

}  // namespace

void install_quit_signals()
{
    // Repeated calls do nothing, so there is only one watchdog thread and one semaphore.
    static bool installed = false;
    if (installed) return;
    installed = true;
    sem_init(&g_quit_watchdog, 0, 0);
    // The watchdog sleeps until a signal came, then gives the program two
    // seconds: a dialog that blocks (the system message box) or a shutdown
    // that hangs must not keep a logout waiting.
    std::thread([] {
        // A signal can interrupt the wait; it is retried until the semaphore is really posted.
        while (sem_wait(&g_quit_watchdog) != 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1900));
        const int number = g_quit_signal;
        log_line(LOG_ERROR, "OGL", "Still running two seconds after signal %d: ending now", number);
        flush_log();
        _exit(g_quit_exit_code >= 0 ? g_quit_exit_code : 128 + number);
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    // sa_flags stays 0, so no SA_RESTART: interrupted system calls fail with EINTR, which the wait
    // loops in this file retry.
    for (int number : {SIGTERM, SIGHUP, SIGINT}) sigaction(number, &sa, nullptr);
}

int quit_signal() { return g_quit_signal; }

void set_quit_signal_exit_code(int code) { g_quit_exit_code = code; }

bool start_video_system()
{
    // Later calls succeed at once while the video subsystem is up.
    if (g_win.sdl_video) return true;
    // The program handles the quit signals itself (install_quit_signals).
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        log_line(LOG_ERROR, "OGL", "Unable to start the video system: %s", SDL_GetError());
        return false;
    }
    g_win.sdl_video = true;
    return true;
}

bool open_main_window(int width, int height)
{
    // An open window is kept as it is; the requested size is ignored.
    if (g_win.window) return true;
    if (!start_video_system()) return false;
    note_startup_step("video");
    log_line(LOG_INFO, "OGL", "Video driver: %s", SDL_GetCurrentVideoDriver());
    // These offsets only count for an axis whose display size is unknown, because
    // place_main_window replaces them when the size is known.
    const int option_x = has_option("--monitor_offset_x") ? std::atoi(option_value("--monitor_offset_x").c_str()) : 0;
    const int option_y = has_option("--monitor_offset_y") ? std::atoi(option_value("--monitor_offset_y").c_str()) : 0;
    display_mode mode;
    get_display_mode(0, &mode);
    const window_placement place = place_main_window(mode.width, mode.height, option_x, option_y, width, height);
    if (!place.log_text.empty()) log_line(LOG_INFO, "OGL", "%s", place.log_text.c_str());

    // Alpha in the framebuffer is asked for; the sRGB-capable request is
    // dropped when the display has no such visual.
    for (bool srgb : {true, false}) {
        set_gl_attributes(srgb);
        g_win.window = SDL_CreateWindow("Skyrelm-System", place.x, place.y, place.width, place.height,
                                        SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN);
        if (g_win.window) break;
        log_line(LOG_WARN, "OGL", "No window with %s framebuffer: %s", srgb ? "an sRGB-capable" : "this",
                 SDL_GetError());
    }
    if (!g_win.window) return false;
    note_startup_step("window");
    // A failure here goes through close_main_window, which copes with a window that has no context
    // yet.
    g_win.context = SDL_GL_CreateContext(g_win.window);
    if (!g_win.context || SDL_GL_MakeCurrent(g_win.window, g_win.context) != 0) {
        log_line(LOG_ERROR, "OGL", "Unable to make the OpenGL context: %s", SDL_GetError());
        close_main_window();
        return false;
    }
    SDL_GL_GetDrawableSize(g_win.window, &g_win.width, &g_win.height);
    // Vertical sync where the driver offers a swap interval.
    if (SDL_GL_SetSwapInterval(1) != 0) log_line(LOG_INFO, "OGL", "No swap interval: %s", SDL_GetError());
    note_startup_step("context");
    // This must come before initial_gl_state, which reads aa_level and g_ogl_caps.
    g_win.aa_level = detect_capabilities(0);
    note_startup_step("capabilities");
    initial_gl_state();
    OGL_setup_ctx_for_thread(&g_win.draw_state);
    // Attribute 0 stays enabled for the life of the context.
    ogl.EnableVertexAttribArray(0);
    ogl.GenQueries(12, g_win.queries);
    int alpha = 0;
    SDL_GL_GetAttribute(SDL_GL_ALPHA_SIZE, &alpha);
    log_line(LOG_INFO, "OGL", "Window %dx%d at %d,%d, alpha bits %d", g_win.width, g_win.height, place.x, place.y,
             alpha);
    // Each open starts a fresh record. Statistics are on only when SKYRELM_FRAME_STATS is set to a
    // non-empty path.
    g_win.stats = frame_stats();
    const char* stats_path = std::getenv("SKYRELM_FRAME_STATS");
    if (stats_path && *stats_path) {
        g_win.stats.path = stats_path;
        // Records the interval actually in effect, which may differ from the 1 asked for above.
        g_win.stats.swap_interval = SDL_GL_GetSwapInterval();
        // A minute at 60 Hz without growing.
        for (auto* v : {&g_win.stats.samples.work_us, &g_win.stats.samples.work_cpu_us, &g_win.stats.samples.swap_us})
            v->reserve(4096);
    }
    return true;
}

bool main_window_open() { return g_win.window != nullptr; }
void attach_window_delegate(window_delegate* delegate) { g_win.delegate = delegate; }
int window_aa_level() { return g_win.aa_level; }

void main_window_size(int* width, int* height)
{
    *width = g_win.width;
    *height = g_win.height;
}

void desktop_size(int* width, int* height)
{
    SDL_DisplayMode mode {};
    // Checking SDL_WasInit first lets this be called before the video system starts. It gives 0x0
    // when the size is unknown.
    const bool known = SDL_WasInit(SDL_INIT_VIDEO) && SDL_GetDesktopDisplayMode(0, &mode) == 0;
    *width = known ? mode.w : 0;
    *height = known ? mode.h : 0;
}

// ---- 4. Events ----

namespace {

void key_event(const SDL_KeyboardEvent& e)
{
    // The translator can swallow an event by leaving send false. The delegate is not checked here;
    // only pump_window_events calls this, and it does so only with a delegate attached.
    const key_input in = key_input_from_sdl(e.keysym.sym, e.keysym.mod, e.type == SDL_KEYDOWN, e.repeat != 0);
    const key_output out = g_win.keys.translate(in);
    if (!out.send) return;
    if (out.down)
        g_win.delegate->key_down(out.character, out.code, out.flags);
    else
        g_win.delegate->key_up(out.character, out.code, out.flags);
}

void window_event(const SDL_WindowEvent& e)
{
    window_delegate* d = g_win.delegate;
    switch (e.event) {
    case SDL_WINDOWEVENT_SIZE_CHANGED:
        // The size is re-read before the delegate hears of the change, so main_window_size already
        // gives the new size.
        SDL_GL_GetDrawableSize(g_win.window, &g_win.width, &g_win.height);
        d->resized(g_win.width, g_win.height);
        break;
    case SDL_WINDOWEVENT_EXPOSED: d->refresh(); break;
    case SDL_WINDOWEVENT_FOCUS_GAINED: d->focus_changed(true); break;
    case SDL_WINDOWEVENT_FOCUS_LOST: d->focus_changed(false); break;
    case SDL_WINDOWEVENT_CLOSE: d->close_requested(); break;
    default: break;
    }
}

// Left is 0, right is 1, and any other button is -1, which the callers drop.
int button_number(Uint8 button) { return button == SDL_BUTTON_LEFT ? 0 : button == SDL_BUTTON_RIGHT ? 1 : -1; }

// Seconds and nanoseconds become microseconds: 2 s and 500000000 ns give 2500000.
long long clock_us(clockid_t clock)
{
    timespec t;
    clock_gettime(clock, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Optional replacements for the clock and sleep calls, set by set_frame_clocks. Each null member
// falls back to the system call.
frame_clocks g_frame_clocks;

long long monotonic_us()
{
    return g_frame_clocks.monotonic_us ? g_frame_clocks.monotonic_us() : clock_us(CLOCK_MONOTONIC);
}

long long thread_cpu_us()
{
    return g_frame_clocks.thread_cpu_us ? g_frame_clocks.thread_cpu_us() : clock_us(CLOCK_THREAD_CPUTIME_ID);
}

}  // namespace

void wait_window_events(int milliseconds)
{
    // A null event only waits for one to be queued; pumping takes them. The
    // wait is idle time, not the program's work.
    const long long start = g_win.stats.path.empty() ? 0 : monotonic_us();
    const int got = SDL_WaitEventTimeout(nullptr, milliseconds);
    if (!g_win.stats.path.empty()) g_win.stats.idle_us += monotonic_us() - start;
    // Pumps when an event came, and also when a quit signal is waiting, so a signal that ended the
    // wait still reaches the delegate.
    if (got == 1 || g_quit_signal != g_quit_signal_handed) pump_window_events();
}

void pump_window_events()
{
    // Each signal is handed on once. Without a delegate it stays waiting until one is attached and
    // the next pump runs.
    if (g_quit_signal != g_quit_signal_handed && g_win.delegate) {
        g_quit_signal_handed = g_quit_signal;
        g_win.delegate->quit_signalled(g_quit_signal_handed);
    }
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        // Callbacks start once the delegate is attached.
        window_delegate* d = g_win.delegate;
        // Events taken before a delegate is attached are discarded, not kept for later.
        if (!d) continue;
        switch (e.type) {
        case SDL_QUIT: d->close_requested(); break;
        case SDL_WINDOWEVENT: window_event(e.window); break;
        case SDL_KEYDOWN: case SDL_KEYUP: key_event(e.key); break;
        case SDL_TEXTINPUT: d->text_input(e.text.text); break;
        case SDL_MOUSEMOTION: d->mouse_moved(e.motion.x, e.motion.y); break;
        case SDL_MOUSEBUTTONDOWN:
            if (button_number(e.button.button) >= 0) d->mouse_down(e.button.x, e.button.y, button_number(e.button.button));
            break;
        case SDL_MOUSEBUTTONUP:
            if (button_number(e.button.button) >= 0) d->mouse_up(e.button.x, e.button.y, button_number(e.button.button));
            break;
        case SDL_MOUSEWHEEL: {
            float amount = e.wheel.preciseY;
            // A flipped wheel reports the opposite sign; negating it gives the delegate one
            // meaning for positive values.
            if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) amount = -amount;
            // Whole notches only: half a notch is nothing.
            d->wheel(e.wheel.mouseX, e.wheel.mouseY, 0, static_cast<int>(std::trunc(amount)));
            break;
        }
        default: break;
        }
    }
}

// ---- 5. Presenting, closing ----

namespace {
std::mutex g_steps_lock;
// At most 64 names with their monotonic times. It is guarded because note_startup_step takes a
// lock and may be called from other threads.
std::vector<std::pair<std::string, long long>> g_steps;  // guarded by g_steps_lock
}  // namespace

void note_startup_step(const char* name)
{
    const long long now = clock_us(CLOCK_MONOTONIC);
    std::lock_guard<std::mutex> guard(g_steps_lock);
    if (g_steps.size() < 64) g_steps.emplace_back(name, now);
}

namespace {

// The text goes to "<path>.part" and is then renamed over the path, so a reader never sees a
// half-written file. The record is reset at the end, which clears path and turns statistics off.
void write_frame_stats()
{
    frame_stats& st = g_win.stats;
    std::string text = frame_stats_text(st.first_present_us, st.frames, st.presented, st.swap_interval, st.samples);
    {
        std::lock_guard<std::mutex> guard(g_steps_lock);
        for (const auto& [name, us] : g_steps) text += "step_" + name + "_us=" + std::to_string(us) + "\n";
    }
    for (const frame_stats::phase& p : st.phases) {
        std::string key = p.name;
        // Characters other than letters and digits become '_', so "load map" gives keys
        // "phase_load_map_...".
        for (char& c : key)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        text += "phase_" + key + "_frames=" + std::to_string(p.frames) + "\n";
        text += "phase_" + key + "_busy_max_us=" + std::to_string(p.busy_max_us) + "\n";
    }
    const std::string temp = st.path + ".part";
    FILE* f = std::fopen(temp.c_str(), "w");
    const bool written = f && std::fputs(text.c_str(), f) >= 0;
    const bool closed = f && std::fclose(f) == 0;
    if (!written || !closed || std::rename(temp.c_str(), st.path.c_str()) != 0)
        log_line(LOG_WARN, "OGL", "Unable to write the frame statistics to %s", st.path.c_str());
    st = frame_stats();
}

// Closes one frame of the statistics; swap tells a presented frame from a
// skipped one.
void end_frame(bool swap)
{
    frame_stats& st = g_win.stats;
    // With statistics off, a presented frame only swaps and nothing is timed.
    if (st.path.empty()) {
        if (swap) SDL_GL_SwapWindow(g_win.window);
        return;
    }
    // CPU time tells our own work from time the scheduler gave to others.
    const long long start_cpu = thread_cpu_us();
    const long long start = monotonic_us();
    if (st.frames == 0) note_startup_step("first_swap_called");
    if (swap) SDL_GL_SwapWindow(g_win.window);
    const long long end = monotonic_us();
    // The first frame carries the one-time loading; only its end is noted.
    if (st.frames == 0) {
        st.first_present_us = end;
    } else {
        // Work is the time since the last return, minus what was spent waiting. Example: last
        // return 1000, start 18000, idle 10000 gives work 7000; a swap of 9000 then makes busy
        // 16000.
        const long long work = std::max(0LL, start - st.last_return_us - st.idle_us);
        st.samples.work_us.push_back(static_cast<unsigned>(work));
        // The casts to unsigned assume each span fits in 32 bits of microseconds, about 71
        // minutes.
        st.samples.busy_us.push_back(static_cast<unsigned>(work + end - start));
        st.samples.work_cpu_us.push_back(static_cast<unsigned>(start_cpu - st.last_return_cpu_us));
        st.samples.swap_us.push_back(static_cast<unsigned>(end - start));
        st.samples.interval_us.push_back(static_cast<unsigned>(end - st.last_return_us));
        // Only presented frames give a gap, so a gap can span skipped frames.
        if (swap) st.samples.present_gap_us.push_back(static_cast<unsigned>(end - st.last_present_us));
        if (st.current_phase >= 0) {
            // current_phase is only set by frame_stats_phase to a valid index, and phases never
            // shrink.
            frame_stats::phase& p = st.phases[static_cast<size_t>(st.current_phase)];
            ++p.frames;
            p.busy_max_us = std::max(p.busy_max_us, work + end - start);
        }
        // A frame a user would see stall is named in the log, among the
        // lines of what the program was doing then.
        if (work + end - start >= 40000)
            log_line(LOG_INFO, "OGL", "Long frame %lld: work %lld us, swap %lld us", st.frames, work, end - start);
    }
    if (swap) {
        st.last_present_us = end;
        ++st.presented;
    }
    st.last_return_us = end;
    // CPU time is read after the swap, so the swap's own CPU is left out of the next frame's
    // work_cpu.
    st.last_return_cpu_us = thread_cpu_us();
    // Idle time counts toward one frame only.
    st.idle_us = 0;
    ++st.frames;
}

}  // namespace

// Does nothing with statistics off. A name seen before makes its entry current again, so frames of
// a repeated phase add up in one entry.
void frame_stats_phase(const std::string& name)
{
    frame_stats& st = g_win.stats;
    if (st.path.empty()) return;
    for (size_t i = 0; i < st.phases.size(); ++i)
        if (st.phases[i].name == name) {
            st.current_phase = static_cast<int>(i);
            return;
        }
    st.phases.push_back({name, 0, 0});
    st.current_phase = static_cast<int>(st.phases.size() - 1);
}

void present_frame()
{
    if (!g_win.window) return;
    // Sets generic attribute 2's current value to (1,1,1,1) before the swap.
    ogl.VertexAttrib4f(2, 1, 1, 1, 1);
    end_frame(true);
}

// Counts a frame in the statistics without swapping; it adds no present_gap sample.
void skip_frame()
{
    if (g_win.window) end_frame(false);
}

void frame_idle_wait(double seconds)
{
    if (seconds <= 0) return;
    const long long start = monotonic_us();
    // The hook takes microseconds: 0.0125 s becomes 12500.
    if (g_frame_clocks.sleep_us) g_frame_clocks.sleep_us(static_cast<long long>(seconds * 1e6));
    else std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    if (!g_win.stats.path.empty()) g_win.stats.idle_us += monotonic_us() - start;
}

void set_frame_clocks(const frame_clocks& clocks) { g_frame_clocks = clocks; }

// Takes the samples by value, so the caller's series is not sorted.
std::string frame_series_text(const std::string& name, std::vector<unsigned> samples)
{
    std::string out = name + "_count=" + std::to_string(samples.size()) + "\n";
    // An empty series gives only its count line.
    if (samples.empty()) return out;
    std::sort(samples.begin(), samples.end());
    auto rank = [&samples](size_t percent) {
        // Nearest rank is the ceiling of n*p/100, but at least 1, and used 1-based. For 10 samples
        // the median is the 5th smallest, and p95 and p99 are both the 10th; for a single sample
        // every rank is that sample.
        return samples[std::max<size_t>((samples.size() * percent + 99) / 100, 1) - 1];
    };
    out += name + "_median_us=" + std::to_string(rank(50)) + "\n";
    out += name + "_p95_us=" + std::to_string(rank(95)) + "\n";
    out += name + "_p99_us=" + std::to_string(rank(99)) + "\n";
    out += name + "_max_us=" + std::to_string(samples.back()) + "\n";
    return out;
}

std::string frame_stats_text(long long first_present_us, long long frames, long long presented, int swap_interval,
                             const frame_samples& samples)
{
    std::string out;
    // With no frame, first_present_us is left out rather than written as 0.
    if (frames > 0) out += "first_present_us=" + std::to_string(first_present_us) + "\n";
    out += "frames=" + std::to_string(frames) + "\n";
    out += "presented=" + std::to_string(presented) + "\n";
    out += "swap_interval=" + std::to_string(swap_interval) + "\n";
    return out + frame_series_text("work", samples.work_us) + frame_series_text("work_cpu", samples.work_cpu_us) +
           frame_series_text("swap", samples.swap_us) + frame_series_text("busy", samples.busy_us) +
           frame_series_text("interval", samples.interval_us) +
           frame_series_text("present_gap", samples.present_gap_us);
}

// Releases things in dependency order: helper threads, then statistics, then GL objects while the
// context is still current, then the window and the video subsystem. Each step checks its own
// state, so this also serves to clean up after a partly opened window.
void close_main_window()
{
    {
        std::lock_guard<std::mutex> guard(g_win.picker.lock);
        // Ending the picker closes its output, which ends the reading thread's loop.
        if (g_win.picker.pid > 0) kill(g_win.picker.pid, SIGTERM);
    }
    // Joined after the lock is released, because the thread takes the same lock before it
    // finishes.
    if (g_win.picker.thread.joinable()) g_win.picker.thread.join();
    // No lock is needed once the thread is joined. An answer nobody polled is dropped.
    g_win.picker.state = PICK_IDLE;
    {
        std::lock_guard<std::mutex> guard(g_win.openers_lock);
        // Waits for every opener process to exit, so closing can wait on those helpers.
        for (std::thread& t : g_win.openers) t.join();
        g_win.openers.clear();
    }
    if (!g_win.stats.path.empty()) write_frame_stats();
    if (g_win.context) {
        // Program and texture names are dropped while the context is current; the next context
        // rebuilds them on use.
        shader_forget_programs();
        font_forget_textures();
        SDL_GL_MakeCurrent(g_win.window, nullptr);
        SDL_GL_DeleteContext(g_win.context);
        g_win.context = nullptr;
        OGL_release_ctx_for_thread();
    }
    if (g_win.window) SDL_DestroyWindow(g_win.window);
    g_win.window = nullptr;
    // The delegate must be attached again after a new open.
    g_win.delegate = nullptr;
    if (g_win.sdl_video) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    g_win.sdl_video = false;
}

// ---- 6. Clipboard, display mode, double-click time ----

void set_clipboard_text(const std::string& text) { SDL_SetClipboardText(text.c_str()); }

bool get_clipboard_text(std::string* text)
{
    // An empty clipboard gives false and leaves *text unchanged.
    if (!SDL_HasClipboardText()) return false;
    char* s = SDL_GetClipboardText();
    const bool ok = s && *s;
    if (ok) *text = s;
    SDL_free(s);
    return ok;
}

double double_click_time()
{
    // SDL's own rule: the hint, else half a second.
    const char* hint = SDL_GetHint(SDL_HINT_MOUSE_DOUBLE_CLICK_TIME);
    // A hint that is not a number gives 0 ms.
    const int ms = hint && *hint ? std::atoi(hint) : 500;
    return ms / 1000.0;
}

bool get_display_mode(int monitor, display_mode* mode)
{
    SDL_DisplayMode m;
    if (SDL_GetCurrentDisplayMode(monitor, &m) != 0) return false;
    mode->width = m.w;
    mode->height = m.h;
    mode->bits_per_pixel = static_cast<int>(SDL_BITSPERPIXEL(m.format));
    mode->refresh = m.refresh_rate;
    // The fields are filled in even when the result is false because a value is zero.
    return m.w > 0 && m.h > 0 && mode->bits_per_pixel > 0;
}

// ---- 7. Helper processes ----

std::vector<std::string> split_command(const std::string& command)
{
    // Words split on spaces and tabs only, with no quoting, so no argument can contain a space. "a
    // b\tc" gives three words.
    std::vector<std::string> words;
    std::string word;
    for (char c : command) {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

namespace {

// Starts argv with its standard output on a pipe (read end in *out_fd, or
// -1 for none wanted); the pid, or -1.
pid_t spawn(const std::vector<std::string>& args, int* out_fd)
{
    if (args.empty()) return -1;
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2] = {-1, -1};
    // O_CLOEXEC keeps both pipe ends out of every child; the dup onto fd 1 in this child is not
    // close-on-exec, so only its stdout stays open.
    if (out_fd && pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The helper's input is /dev/null, so it can never read the program's terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd) posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A new session keeps the helper out of this process group, so terminal signals such as Ctrl-C
    // do not reach it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    // The name is searched on PATH, and the child gets this process's environment.
    if (posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (out_fd) {
        // The parent drops its write end, so the reader sees end of file once the child's stdout
        // closes.
        close(fds[1]);
        if (pid < 0)
            close(fds[0]);
        else
            *out_fd = fds[0];
    }
    return pid;
}

// Waits through EINTR and gives the exit code, or -1 when the child did not exit normally (for
// example when a signal ended it).
int wait_for(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool pick_folder_start(const std::string& title, const std::string& /*message*/, const std::string& /*button*/,
                       const std::string& start_folder)
{
    picker_job& job = g_win.picker;
    {
        std::lock_guard<std::mutex> guard(job.lock);
        // Running, or its answer not yet taken by pick_folder_poll: a second
        // picker would lose that answer.
        if (job.state != PICK_IDLE) return false;
    }
    // Joins a thread from an earlier pick that has finished; its state is already PICK_IDLE here.
    if (job.thread.joinable()) job.thread.join();
    std::vector<std::string> args;
    // SKYRELM_FOLDER_PICKER replaces the whole command; title and start folder are then not
    // passed.
    const char* replaced = std::getenv("SKYRELM_FOLDER_PICKER");
    if (replaced && *replaced) {
        args = split_command(replaced);
    } else {
        args = {"zenity", "--file-selection", "--directory", "--title=" + title};
        if (!start_folder.empty())
            args.push_back("--filename=" + start_folder + (start_folder.back() == '/' ? "" : "/"));
    }
    int fd = -1;
    const pid_t pid = spawn(args, &fd);
    if (pid < 0) {
        log_line(LOG_ERROR, "OGL", "Unable to start the folder picker %s", args.empty() ? "" : args[0].c_str());
        return false;
    }
    // The lock is held while the thread starts, so the thread's final update waits until the job
    // is fully set up.
    std::lock_guard<std::mutex> guard(job.lock);
    job.pid = pid;
    job.state = PICK_RUNNING;
    job.folder.clear();
    // Captures the job by reference; g_win is a namespace-level object, so it outlives the thread.
    job.thread = std::thread([&job, pid, fd] {
        std::string out;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                // Output beyond 64 KiB is dropped, but reading goes on to end of file so the child
                // is never blocked on a full pipe.
                if (out.size() < 65536) out.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        close(fd);
        const int code = wait_for(pid);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        std::lock_guard<std::mutex> g(job.lock);
        job.pid = -1;
        // A non-zero exit, as when the dialog is cancelled, or empty output counts as cancelled.
        if (code == 0 && !out.empty()) {
            if (out.back() != '/') out += '/';
            job.folder = out;
            job.state = PICK_CHOSEN;
        } else {
            job.state = PICK_CANCELLED;
        }
    });
    return true;
}

// Returns the state seen. A finished answer is handed over once, the state goes back to PICK_IDLE,
// and the thread, which is past its last locked step, is joined. folder may be null.
int pick_folder_poll(std::string* folder)
{
    picker_job& job = g_win.picker;
    int state;
    {
        std::lock_guard<std::mutex> guard(job.lock);
        state = job.state;
        if (state == PICK_CHOSEN || state == PICK_CANCELLED) {
            if (state == PICK_CHOSEN && folder) *folder = job.folder;
            job.state = PICK_IDLE;
        }
    }
    if ((state == PICK_CHOSEN || state == PICK_CANCELLED) && job.thread.joinable()) job.thread.join();
    return state;
}

namespace {
// Starts the desktop's opener (or SKYRELM_OPEN_COMMAND) for the path; -1
// when it could not be started.
pid_t start_opener(const std::string& path_or_url)
{
    const char* replaced = std::getenv("SKYRELM_OPEN_COMMAND");
    // The path is appended as one final argument, not split like the command.
    std::vector<std::string> args = replaced && *replaced ? split_command(replaced) : std::vector<std::string>{"xdg-open"};
    args.push_back(path_or_url);
    const pid_t pid = spawn(args, nullptr);
    if (pid < 0) log_line(LOG_ERROR, "OGL", "Unable to start %s for %s", args[0].c_str(), path_or_url.c_str());
    return pid;
}
}  // namespace

// Does not wait: a thread reaps the opener, so it leaves no zombie, and it is joined at shutdown.
bool open_document(const std::string& path_or_url)
{
    const pid_t pid = start_opener(path_or_url);
    if (pid < 0) return false;
    // Reaped off the frame; joined at shutdown.
    std::lock_guard<std::mutex> guard(g_win.openers_lock);
    g_win.openers.emplace_back([pid] { wait_for(pid); });
    return true;
}

// Polls every 20 ms until the opener exits or the time runs out. Only a zero exit status gives
// true from the loop. An opener still running at the deadline, or a non-positive time, gives true,
// and the opener is then reaped in the background.
bool open_document_and_check(const std::string& path_or_url, double seconds)
{
    const pid_t pid = start_opener(path_or_url);
    if (pid < 0) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            if (!ok) log_line(LOG_ERROR, "OGL", "The opener could not open %s", path_or_url.c_str());
            return ok;
        }
        // A waitpid error other than EINTR gives false, and that child is not reaped.
        if (done < 0 && errno != EINTR) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard<std::mutex> guard(g_win.openers_lock);
    g_win.openers.emplace_back([pid] { wait_for(pid); });
    return true;
}

void show_system_message_box(const char* caption, const char* text)
{
    // The text goes to stderr first, so it stays on record even if the box cannot be shown or
    // blocks.
    std::fprintf(stderr, "%s\n%s\n", caption, text);
    std::fflush(stderr);
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, caption, text, nullptr);
}
