#pragma once
// Drives the real skyrelm-installer in a private Xvfb the way a user does:
// X events through xdotool, screenshots with ImageMagick's import. Where to
// click comes from the program's widget trace (SKYRELM_UI_TRACE, see
// core/widgets/butn.h): a widget is found by kind and label, and the click goes
// to the middle of its rectangle. Every page the session sees is shot into
// the session's folder; a failing test keeps the shots and the log (their
// place is printed), and so does every test when SKYRELM_GUI_SHOTS names a
// folder.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace gui {

struct widget {
    std::string kind, state, label;
    int left = 0, top = 0, width = 0, height = 0;
    bool enabled = false;
};

struct trace {
    std::string page;
    int dialog = 0;
    std::vector<widget> widgets;
    std::vector<widget> texts;  // the drawn lines of text (kind "text", label the line)
    // The first widget of that kind whose label holds the text; null when none.
    const widget* find(const std::string& kind, const std::string& label) const;
};
trace parse_trace(const std::string& text);

// Whether Xvfb, xdotool and import are installed.
bool tools_present();

class session {
public:
    // folder: the test's temporary folder (ends with '/'); HOME and the XDG
    // folders of the program live in it, the log is folder + "log.txt".
    explicit session(const std::string& folder);
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    bool start_display();
    // Starts skyrelm-installer with args (--log_path is added) and extra
    // "NAME=value" environment entries; does not wait.
    bool launch(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
    // The program the next launch starts in place of this build's
    // skyrelm-installer (a copy of it elsewhere); empty for the build's own.
    void set_program(const std::string& path) { program_path_ = path; }
    // The folder the next launch starts in (the program's base folder for
    // relative paths); empty: this process's.
    void set_working_folder(const std::string& path) { working_folder_ = path; }
    // Follows another process as the session's program from now on (one the
    // program started and this process reaps as its subreaper).
    void adopt(pid_t pid);

    trace current() const;
    std::string log() const;
    // Polls the trace (and takes a screenshot of each new page or dialog)
    // until done holds; false after seconds or when the program ended.
    bool wait_for(const std::function<bool(const trace&)>& done, double seconds);
    bool wait_page(const std::string& page, double seconds = 30, int dialog = 0);
    bool wait_log(const std::string& text, double seconds = 30);
    // Waits until the widget is there and enabled, then clicks its middle.
    // The trace shows the page last drawn: after something that changes
    // the page (a log line seen, a click), wait for the new page first.
    bool click(const std::string& kind, const std::string& label, double seconds = 30);
    // A left click at window pixel (x, y); a press at (x0, y0), moves to
    // (x1, y1) in steps, a release there.
    bool click_at(int x, int y);
    bool drag(int x0, int y0, int x1, int y1);
    // Moves the pointer to window pixel (x, y) without a click.
    bool move_to(int x, int y);
    // Presses the left button on the middle of the widget (once it is there
    // and enabled) and holds it; a held "button" widget reads state "1".
    bool press(const std::string& kind, const std::string& label, double seconds = 30);
    // Moves to window pixel (x, y) and lets the left button go there.
    bool release_at(int x, int y);
    // Keys as xdotool names them ("Return", "Tab", "shift+Tab", "space").
    bool key(const std::string& keys);
    bool type(const std::string& text);
    bool screenshot(const std::string& name);
    // The window manager's close request (WM_DELETE_WINDOW), as the title
    // bar's close button sends it.
    bool close_window();
    // Sends the signal to the program.
    bool send_signal(int number);
    // The label of the control that has the keyboard focus (the trace's
    // "focus" line), empty when none has.
    std::string focus_label() const;
    // Presses keys (Tab, or shift+Tab) until the focus is on a control whose
    // label holds the text; false after most presses.
    bool tab_to(const std::string& label, const std::string& keys = "Tab", int most = 12);

    // Waits for the program to end by itself: its exit code, or -1 when it
    // was still running after seconds (it is then killed) or a signal ended it.
    int wait_exit(double seconds);
    bool running();
    pid_t pid() const { return program_; }

    const std::string& display() const { return display_; }
    const std::string& folder() const { return folder_; }
    std::string shots_folder() const { return folder_ + "shots/"; }

private:
    std::string window();
    bool xdotool(std::vector<std::string> args);
    // Moves to the widget's middle, then the xdotool button action there.
    bool mouse_on(const std::string& kind, const std::string& label, double seconds, const std::string& action);

    std::string folder_, display_, window_, last_shot_key_, program_path_, working_folder_;
    pid_t xvfb_ = -1, program_ = -1;
    int exit_code_ = -1, shots_ = 0;
    bool ended_ = false;
};

}  // namespace gui
