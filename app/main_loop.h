#pragma once
// The main loop: one frame step (frame start, window events, draw) reused by
// modal dialogs, the frame clock, the window delegate that turns window
// events into the widgets' per-frame input, and the draw callback that runs
// the wizard frame, posted tasks, worker reports and texture deletions.
// Main thread only; no frame waits on the network or the disk.
#include <string>

#include "OGL/OGL_window.h"

// Seconds since the first update, and the smoothed frame interval (1/8 of
// the newest interval plus 7/8 of the previous value).
struct frame_clock {
    double elapsed = 0;
    double interval = 0;
    // now: a monotonic reading in seconds.
    void update(double now);

private:
    double first_ = -1, last_ = -1;
};
extern frame_clock main_clock;

void request_quit();
bool quit_is_requested();
// The quit signal that ended the main loop (see install_quit_signals), 0 for
// none: the page's work is then cancelled without a question.
int quit_signal_taken();

// Set by the window layer's media polling when a disc arrived; the DVD pages
// clear it.
extern bool media_arrived;

// Per-frame requests the key router raised when no text field took the key.
struct frame_requests {
    bool advance = false;  // Return or Enter
    bool cancel = false;   // Escape
    bool erase = false;    // Backspace or Delete
    bool close = false;    // the window's close button: the page's QUIT
    bool key_down = false;
    int last_character = 0;
    int wheel = 0;
};
extern frame_requests frame_input;

// Clears the per-frame requests and input flags; turns dialog -1 into 0.
int on_frame_start();
// One frame of the current page's wizard window: background, the page's
// body, the window's texts and buttons from the view the body filled, then
// the user's action and the transition.
void run_wizard_frame();
// Called after the General Preferences dialog changed the language.
void set_language_change_handler(void (*handler)());
// Clock, wizard frame or modal dialog, overlay, posted tasks (none while the
// alert shows), worker reports, texture deletions, elements atlas language.
void on_frame_draw();

// One iteration without waiting: frame start, every queued window event,
// the draw callback and the present. Modal dialogs call it once per pass.
void run_one_frame(void (*draw)());
// Until quit is requested. With no input it still runs a frame at least
// every 16 ms; it draws at most every 32 ms.
void run_main_loop();
// For the next frames of the main loop: a job is writing, and `advance`
// steps it (true while it only needs stepping). Until the page draws again
// (what only the job changed redraws every 100 ms) or input arrives, the
// loop calls just `advance`, every 4 ms.
void hurry_next_frame(bool (*advance)());

// Window events into the widgets' input: mouse and wheel in dialog units, keys
// offered to the text fields first, then the advance, cancel and erase
// requests; closing the window asks to quit. The gallery extends it.
class skyrelm_window_delegate : public window_delegate {
public:
    void mouse_down(int x, int y, int button) override;
    void mouse_up(int x, int y, int button) override;
    void mouse_moved(int x, int y) override;
    void wheel(int x, int y, int axis, int amount) override;
    void key_down(int character, int code, int flags) override;
    void key_up(int character, int code, int flags) override;
    void text_input(const std::string& utf8) override;
    void resized(int width, int height) override;
    void refresh() override;
    void close_requested() override;
    void quit_signalled(int signal_number) override;

private:
    void key(int character, int code, int flags, bool down);
};

// Installs the program's delegate on the main window (once the window exists).
void attach_main_delegate();

// Worker-thread alerts that reached the main thread are raised here: warnings
// as alerts that return, fatal ones as alerts that end the installer.
void raise_thread_reports();
