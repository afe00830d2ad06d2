#pragma once
// The installer's one window and its GL context, its input, and the few
// system services the pages need (clipboard, folder picker, opening a
// document or web page, display mode). Everything here runs on the main
// thread; nothing here blocks a frame.
#include <string>
#include <vector>

// What the widget layer implements to receive the window's input. Positions
// are window pixels, x to the right and y downwards.
class window_delegate {
public:
    virtual ~window_delegate() = default;
    virtual void resized(int /*width*/, int /*height*/) {}
    virtual void refresh() {}
    // character, key code and flags of OGL_keys.h
    virtual void key_down(int /*character*/, int /*code*/, int /*flags*/) {}
    virtual void key_up(int /*character*/, int /*code*/, int /*flags*/) {}
    // Text typed (UTF-8), as the keyboard layout and input method make it.
    virtual void text_input(const std::string& /*utf8*/) {}
    virtual void mouse_moved(int /*x*/, int /*y*/) {}
    // button 0 left, 1 right; the middle button is not reported
    virtual void mouse_down(int /*x*/, int /*y*/, int /*button*/) {}
    virtual void mouse_up(int /*x*/, int /*y*/, int /*button*/) {}
    // axis 0 vertical; amount in whole notches, forward positive
    virtual void wheel(int /*x*/, int /*y*/, int /*axis*/, int /*amount*/) {}
    virtual void focus_changed(bool /*focused*/) {}
    // The user asked to close the window; it stays until shutdown.
    virtual void close_requested() {}
    // The system asked the program to end (SIGTERM, SIGHUP, SIGINT); once.
    virtual void quit_signalled(int /*signal_number*/) {}
};

// Where the window goes: centred on the display when its size is known,
// else at the option values; a display too small for it makes the window
// 1024 x 768 and fills log_text.
struct window_placement {
    int x = 0, y = 0, width = 0, height = 0;
    std::string log_text;
};
window_placement place_main_window(int display_width, int display_height, int option_x, int option_y, int width,
                                   int height);

// Starts SDL's video system once (open_main_window does it when nobody did);
// false when it cannot start. Starting it may fork a helper (the desktop
// bus), and a child forked while another thread holds a lock it then needs
// never gets to exec: the program starts it before its own threads.
bool start_video_system();

// ---- Quit signals ----
// SIGTERM (a session's logout), SIGHUP and SIGINT ask the program to end: the
// next event pump hands the first one to the delegate (quit_signalled), and
// quit_signal() tells every loop, a modal one included, to stop. Whatever
// the program does then, it has ended two seconds after the signal (with
// the exit code set_quit_signal_exit_code gave, 128 + the signal before
// that); a second signal ends it at once. Installed once, after
// start_video_system and before any thread of the program.
void install_quit_signals();
// The signal that asked, 0 while none did.
int quit_signal();
// The exit code of a program that the two seconds ran out on.
void set_quit_signal_exit_code(int code);

// Opens the window (at the size the interface asks for; 800 x 600 at
// start-up) with its OpenGL 2.1+ compatibility context, runs
// detect_capabilities and sets the initial GL state. False when the window
// or its context cannot be made.
bool open_main_window(int width = 800, int height = 600);
void close_main_window();
bool main_window_open();
void attach_window_delegate(window_delegate* delegate);
// The window's drawable size in pixels.
void main_window_size(int* width, int* height);
// The size of the first display's desktop in pixels; 0 x 0 when unknown.
void desktop_size(int* width, int* height);
// Hands every waiting event to the delegate; never waits.
void pump_window_events();
// Waits up to the time for an event, then hands every waiting one over.
void wait_window_events(int milliseconds);
// Shows the finished frame.
void present_frame();
// Ends a frame that drew nothing new: the window keeps showing the last one.
void skip_frame();
// Sleeps to hold the frame rate down; the frame statistics leave this time
// out of the program's own work.
void frame_idle_wait(double seconds);
// The achieved anti-aliasing level (0..4).
int window_aa_level();

// ---- Frame statistics ----
// When SKYRELM_FRAME_STATS names a file (read when the window opens), the
// window notes the CLOCK_MONOTONIC time at which the first frame's swap
// returned and, for every later frame (presented or skipped):
//   work      from the previous frame's end to the start of this one's swap,
//             less frame_idle_wait and wait_window_events (the program's own
//             work)
//   work_cpu  the main thread's CPU time in that span
//   swap      the time spent in the swap (0 when skipped)
//   busy      work + swap: how long the frame took to make, during which
//             input waits
//   interval  from the previous frame's end to this one's, waits included
//   present_gap  (presented frames only) the time since the last present:
//             how long the picture stood still
// A frame whose busy time reaches 40 ms is also logged ("Long frame N: ...")
// so that the lines around it tell what it was doing.
// close_main_window writes the summary to that file. The benchmarks read it;
// nothing is noted when the variable is unset.
struct frame_samples {
    std::vector<unsigned> work_us, work_cpu_us, swap_us, busy_us, interval_us, present_gap_us;
};

// "NAME_count=", then NAME_median_us, NAME_p95_us, NAME_p99_us and
// NAME_max_us when there are samples, one key=value per line. The
// percentiles are nearest-rank: the smallest sample with at least that share
// of the samples at or below it.
std::string frame_series_text(const std::string& name, std::vector<unsigned> samples);
// The whole file: first_present_us (once a frame was presented), frames,
// presented, swap_interval, then the work, work_cpu, swap, busy, interval
// and present_gap series.
std::string frame_stats_text(long long first_present_us, long long frames, long long presented, int swap_interval,
                             const frame_samples& samples);
// Names the phase (a page, say) that the frames from now on belong to; the
// statistics then also give, per phase, "phase_<name>_frames=" and
// "phase_<name>_busy_max_us=" (characters other than letters and digits in
// the name become '_'). A phase named again goes on counting.
void frame_stats_phase(const std::string& name);
// Start-up marks for the frame statistics: the CLOCK_MONOTONIC time at
// which a step of start-up ended, written as "step_<name>_us=" lines beside
// first_present_us. Kept from any thread before the window opens; cheap.
void note_startup_step(const char* name);
// The clocks the statistics read (microseconds) and the sleep of
// frame_idle_wait, replaceable so a test can set the time itself; a null
// member keeps the real one (CLOCK_MONOTONIC, the thread's CPU clock, a
// real sleep).
struct frame_clocks {
    long long (*monotonic_us)() = nullptr;
    long long (*thread_cpu_us)() = nullptr;
    void (*sleep_us)(long long microseconds) = nullptr;
};
void set_frame_clocks(const frame_clocks& clocks);

// ---- System services ----

void set_clipboard_text(const std::string& text);
// A non-empty copy of the clipboard's plain text; false when there is none.
bool get_clipboard_text(std::string* text);
double double_click_time();
struct display_mode {
    int width = 0, height = 0, bits_per_pixel = 0, refresh = 0;
};
// False when the mode does not report width, height and bits per pixel.
bool get_display_mode(int monitor, display_mode* mode);

// The folder picker runs as its own process (zenity, or the command in
// SKYRELM_FOLDER_PICKER) while frames go on: start it, then poll each frame.
enum pick_state { PICK_IDLE = 0, PICK_RUNNING = 1, PICK_CHOSEN = 2, PICK_CANCELLED = 3 };
// False when a picker is running or its answer has not been polled yet, or
// when it cannot be started.
bool pick_folder_start(const std::string& title, const std::string& message, const std::string& button,
                       const std::string& start_folder);
// PICK_CHOSEN hands over the folder (ending in '/') and makes the picker idle
// again; PICK_CANCELLED likewise without a folder.
int pick_folder_poll(std::string* folder);

// Opens a file or web address with the desktop's handler (xdg-open, or the
// command in SKYRELM_OPEN_COMMAND). Returns at once; false when the command
// cannot be started.
bool open_document(const std::string& path_or_url);
// The same, for when nothing else is left to do: false also when the
// command ends with a failure within the given seconds (xdg-open does when
// no browser is set up). A command still running then counts as opened.
bool open_document_and_check(const std::string& path_or_url, double seconds);
// The system's message box (SDL's, without a window of ours), also written
// to standard error, which is all there is without a display.
void show_system_message_box(const char* caption, const char* text);

// Splits a command from the environment into its words (blanks separate; no
// quoting, no shell).
std::vector<std::string> split_command(const std::string& command);
