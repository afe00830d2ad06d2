/*
 * Drives the program's window in tests: a private virtual X server, the program launched with its
 * home, config, data, state, temp folders and trace file inside the session folder, then its
 * widget trace read back to find pages and widgets and xdotool used to click and type at their
 * window coordinates. start_display must run before launch, because launch and every input call
 * pass its display. wait_for is the polling loop behind every wait and mouse action, and it also
 * screenshots each new page or dialog once. The destructor stops both processes and keeps the
 * screenshots and logs of a failing test.
 */
#include "gui_driver.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "rig/nginx_rig.h"
#include "rig/toolkit.h"

// The test process's own environment: spawn merges it with the test's entries, and start_display
// hands it to Xvfb unchanged.
extern char** environ;

namespace gui {

namespace {

using clock_type = std::chrono::steady_clock;

// The poll interval of every waiting loop here (wait_for, window, wait_exit).
void nap() { std::this_thread::sleep_for(std::chrono::milliseconds(40)); }

// Starts args[0], searched in PATH, with stdin from /dev/null and stdout and stderr both appended
// to output. The child gets this process's environment minus every entry whose NAME= matches one
// in env, then env itself: env {"HOME=/x/home"} replaces the inherited HOME. The answer only says
// whether the spawn succeeded, not how the program ran.
bool spawn(pid_t* pid, std::vector<std::string> args, const std::vector<std::string>& env, const std::string& output,
           const std::string& working_folder = "")
{
    std::vector<char*> argv, envp;
    // args is taken by value so data() yields writable char pointers that live until posix_spawnp
    // has returned.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> merged;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& mine : env)
            if (entry.compare(0, entry.find('=') + 1, mine, 0, mine.find('=') + 1) == 0) replaced = true;
        if (!replaced) merged.push_back(entry);
    }
    merged.insert(merged.end(), env.begin(), env.end());
    for (std::string& e : merged) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The dup2 comes after the open, so fd 2 becomes a copy of the file just opened on fd 1 and
    // both streams land in one file in order.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // addchdir_np is a glibc extension; an empty working_folder leaves the child in the test's
    // current directory.
    if (!working_folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());
    const int rc = posix_spawnp(pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0;
}

// atoi: a malformed number field reads as 0 instead of failing the parse.
int to_int(const std::string& s) { return std::atoi(s.c_str()); }

}  // namespace

// The first widget of that kind, in trace order, whose label contains label; an empty label
// matches the first of the kind, which focus_label relies on.
const widget* trace::find(const std::string& kind, const std::string& label) const
{
    for (const widget& w : widgets)
        if (w.kind == kind && w.label.find(label) != std::string::npos) return &w;
    return nullptr;
}

// One record per line, fields separated by tabs. A line counts only when its first field and field
// count match: page (2), dialog (2), widget (9: kind, left, top, width, height, enabled as "1",
// state, label) or text (6); anything else is ignored, and a later page or dialog line overwrites
// an earlier one.
trace parse_trace(const std::string& text)
{
    trace t;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        size_t start = 0;
        for (;;) {
            const size_t tab = line.find('\t', start);
            // An empty line still yields one empty field, so f[0] below always exists.
            f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        if (f[0] == "page" && f.size() == 2) t.page = f[1];
        if (f[0] == "dialog" && f.size() == 2) t.dialog = to_int(f[1]);
        if (f[0] == "widget" && f.size() == 9) {
            widget w;
            w.kind = f[1];
            w.left = to_int(f[2]);
            w.top = to_int(f[3]);
            w.width = to_int(f[4]);
            w.height = to_int(f[5]);
            w.enabled = f[6] == "1";
            w.state = f[7];
            w.label = f[8];
            t.widgets.push_back(w);
        }
        // Text records go to texts, not widgets, so find never returns them.
        if (f[0] == "text" && f.size() == 6) {
            widget w;
            w.kind = "text";
            w.left = to_int(f[1]);
            w.top = to_int(f[2]);
            w.width = to_int(f[3]);
            w.height = to_int(f[4]);
            w.label = f[5];
            t.texts.push_back(w);
        }
    }
    return t;
}

// Fixed paths: a test can skip itself when any of these is not executable.
bool tools_present()
{
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/import"})
        if (access(tool, X_OK) != 0) return false;
    return true;
}

// folder_ is joined to names without a separator, so it must end in one; mkdir failures, such as a
// folder that already exists, are ignored.
session::session(const std::string& folder) : folder_(folder)
{
    mkdir(shots_folder().c_str(), 0755);
    for (const char* sub : {"home", "config", "data", "state"}) mkdir((folder_ + sub).c_str(), 0755);
}

// The program is killed only if running() never saw it end, and both processes are reaped so none
// is left behind.
session::~session()
{
    if (program_ > 0 && !ended_) {
        kill(program_, SIGKILL);
        waitpid(program_, nullptr, 0);
    }
    if (xvfb_ > 0) {
        kill(xvfb_, SIGTERM);
        waitpid(xvfb_, nullptr, 0);
    }
    // A failing test keeps what it saw; SKYRELM_GUI_SHOTS=FOLDER keeps it always.
    const char* wanted = std::getenv("SKYRELM_GUI_SHOTS");
    // HasFailure looks at the current test. The kept folder is named after the test and this
    // process's id, so parallel runs do not overwrite each other.
    if (::testing::Test::HasFailure() || (wanted && *wanted)) {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string base = wanted && *wanted ? std::string(wanted) + "/" : "/tmp/skyrelm-gui-failed/";
        const std::string kept = base + std::string(info ? info->name() : "test") + "-" + std::to_string(getpid()) + "/";
        rig::run({"/bin/mkdir", "-p", kept});
        rig::run({"/bin/cp", "-r", shots_folder(), folder_ + "log.txt", folder_ + "output.txt", kept});
        std::printf("screenshots and log kept in %s\n", kept.c_str());
    }
}

bool session::start_display()
{
    // Xvfb picks a free display itself and writes its number to the pipe:
    // tests running side by side never share one.
    int fds[2];
    // Both pipe ends close on exec; the dup2 onto fd 3 makes a copy without that flag, so the
    // write end reaches Xvfb only as fd 3.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (folder_ + "xvfb.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&xvfb_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Closing this copy of the write end lets the read below see end of file if Xvfb dies before
    // writing, instead of blocking forever.
    close(fds[1]);
    std::string number;
    char c = 0;
    // The number ends with a line end once the server is ready.
    while (rc == 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (rc != 0 || number.empty()) return false;
    display_ = ":" + number;
    return true;
}

// Runs program_path_, or the built installer when none is set, with the caller's args and a log
// path in the session folder. Each env entry replaces the default of the same name and, through
// spawn, the inherited one. A new launch clears ended_ and the cached window id, since the window
// belongs to the new process.
bool session::launch(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    std::vector<std::string> argv = {program_path_.empty() ? rig::program_path("skyrelm-installer") : program_path_};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--log_path=" + folder_ + "log.txt");
    std::vector<std::string> all_env = {"DISPLAY=" + display_, "SDL_VIDEODRIVER=x11", "HOME=" + folder_ + "home",
                                        "XDG_CONFIG_HOME=" + folder_ + "config", "XDG_DATA_HOME=" + folder_ + "data",
                                        "XDG_STATE_HOME=" + folder_ + "state", "TMPDIR=" + folder_,
                                        "SKYRELM_UI_TRACE=" + folder_ + "trace.txt",
                                        // The GL driver's own allocations are not the installer's.
                                        "ASAN_OPTIONS=detect_leaks=0"};
    // The test's own entries replace these defaults.
    for (const std::string& mine : env)
        all_env.erase(std::remove_if(all_env.begin(), all_env.end(),
                                     [&](const std::string& e) {
                                         return e.compare(0, e.find('=') + 1, mine, 0, mine.find('=') + 1) == 0;
                                     }),
                      all_env.end());
    all_env.insert(all_env.end(), env.begin(), env.end());
    ended_ = false;
    window_.clear();
    // The old trace goes first, so a wait_page cannot succeed on the previous run's pages.
    unlink((folder_ + "trace.txt").c_str());
    return spawn(&program_, argv, all_env, folder_ + "output.txt", working_folder_);
}

// Takes over a process started elsewhere: running, wait_exit, send_signal and the destructor then
// treat it as the program.
void session::adopt(pid_t pid)
{
    program_ = pid;
    ended_ = false;
    window_.clear();
}

// Parses whatever the file holds now; a missing trace gives an empty page and dialog 0.
trace session::current() const { return parse_trace(rig::read_file(folder_ + "trace.txt")); }

std::string session::log() const { return rig::read_file(folder_ + "log.txt"); }

// Reaps without blocking. Once reaped, ended_ stays true until launch or adopt, and exit_code_ is
// the exit status, or -1 when a signal ended the program.
bool session::running()
{
    if (program_ <= 0 || ended_) return false;
    int status = 0;
    if (waitpid(program_, &status, WNOHANG) == program_) {
        ended_ = true;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }
    return true;
}

// Polls the trace until done holds; false when the program has ended or seconds passed. done is
// checked before running, so a condition met in the final trace still counts.
bool session::wait_for(const std::function<bool(const trace&)>& done, double seconds)
{
    const auto start = clock_type::now();
    for (;;) {
        const trace t = current();
        const std::string key = t.page + "/" + std::to_string(t.dialog);
        if (!t.page.empty() && key != last_shot_key_) {
            last_shot_key_ = key;
            // Let the new page draw once more before it is shot.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            std::string name = t.page;
            for (char& c : name)
                if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
            std::string file = std::to_string(++shots_);
            // Shot numbers pad to two digits: shot 3 of page "Scenery map" with no dialog becomes
            // "03-Scenery_map".
            if (file.size() < 2) file.insert(0, 1, '0');
            file += "-" + name + (t.dialog ? "-dialog" + std::to_string(t.dialog) : "");
            screenshot(file);
            // A page that went by while it was shot may not be what the
            // picture shows: that shot goes, and the next look shoots the
            // page that stands.
            const trace after = current();
            if (after.page + "/" + std::to_string(after.dialog) != key) {
                std::remove((shots_folder() + file + ".png").c_str());
                // The number is reused by the next shot, so the kept files stay consecutive.
                --shots_;
            }
        }
        if (done(t)) return true;
        if (!running() || rig::seconds_since(start) > seconds) return false;
        nap();
    }
}

bool session::wait_page(const std::string& page, double seconds, int dialog)
{
    return wait_for([&](const trace& t) { return t.page == page && t.dialog == dialog; }, seconds);
}

bool session::wait_log(const std::string& text, double seconds)
{
    // The log file is reread on every poll; the trace still drives screenshots meanwhile.
    return wait_for([&](const trace&) { return log().find(text) != std::string::npos; }, seconds);
}

// Searches by window title and keeps the first id printed, cached until launch or adopt clears it.
// After 30 seconds or once the program ends it answers empty, and every input method then returns
// false.
std::string session::window()
{
    // The window may be mapped a moment after the first trace was written.
    const auto start = clock_type::now();
    while (window_.empty() && rig::seconds_since(start) < 30 && running()) {
        const std::string found =
            rig::run({"/usr/bin/env", "DISPLAY=" + display_, "/usr/bin/xdotool", "search", "--name", "Skyrelm-System"})
                .out;
        window_ = found.substr(0, found.find('\n'));
        if (window_.empty()) nap();
    }
    return window_;
}

// The env prefix sets DISPLAY so xdotool reaches this session's server, not the test's own
// display.
bool session::xdotool(std::vector<std::string> args)
{
    args.insert(args.begin(), {"/usr/bin/env", "DISPLAY=" + display_, "/usr/bin/xdotool"});
    return rig::run(args).code == 0;
}

bool session::click(const std::string& kind, const std::string& label, double seconds)
{
    return mouse_on(kind, label, seconds, "click");
}

// Button down with no release, for a drag that release_at finishes.
bool session::press(const std::string& kind, const std::string& label, double seconds)
{
    return mouse_on(kind, label, seconds, "mousedown");
}

bool session::release_at(int x, int y)
{
    if (window().empty()) return false;
    return xdotool({"mousemove", "--window", window(), std::to_string(x), std::to_string(y), "mouseup", "1"});
}

// Waits for an enabled widget of that kind and label, then acts at its centre with integer halves:
// left 100, width 41 gives x 120. Coordinates are relative to the window, as the trace's are.
bool session::mouse_on(const std::string& kind, const std::string& label, double seconds, const std::string& action)
{
    widget target;
    const bool found = wait_for(
        [&](const trace& t) {
            const widget* w = t.find(kind, label);
            // The widget is copied inside the predicate because the trace it lies in is gone once
            // wait_for returns.
            if (w && w->enabled) target = *w;
            return w && w->enabled;
        },
        seconds);
    if (!found || window().empty()) return false;
    return xdotool({"mousemove", "--window", window(), std::to_string(target.left + target.width / 2),
                    std::to_string(target.top + target.height / 2), action, "1"});
}

bool session::click_at(int x, int y)
{
    if (window().empty()) return false;
    return xdotool({"mousemove", "--window", window(), std::to_string(x), std::to_string(y), "click", "1"});
}

bool session::move_to(int x, int y)
{
    if (window().empty()) return false;
    return xdotool({"mousemove", "--window", window(), std::to_string(x), std::to_string(y)});
}

// Four moves 60 ms apart with integer steps: from x 0 to 10 they land on 2, 5, 7 and 10. The final
// mouseup has no window and releases wherever the pointer is.
bool session::drag(int x0, int y0, int x1, int y1)
{
    if (window().empty()) return false;
    if (!xdotool({"mousemove", "--window", window(), std::to_string(x0), std::to_string(y0), "mousedown", "1"}))
        return false;
    // Frames in between, so the program sees the button held while it moves.
    const int steps = 4;
    for (int i = 1; i <= steps; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        const int x = x0 + (x1 - x0) * i / steps, y = y0 + (y1 - y0) * i / steps;
        if (!xdotool({"mousemove", "--window", window(), std::to_string(x), std::to_string(y)})) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return xdotool({"mouseup", "1"});
}

bool session::key(const std::string& keys)
{
    if (window().empty()) return false;
    // --sync waits until the window has keyboard focus; its result is ignored and the keys are
    // sent anyway.
    xdotool({"windowfocus", "--sync", window()});
    return xdotool({"key", "--window", window(), keys});
}

bool session::type(const std::string& text)
{
    if (window().empty()) return false;
    xdotool({"windowfocus", "--sync", window()});
    // 30 ms between characters, so each one reaches the program as its own key event.
    return xdotool({"type", "--window", window(), "--delay", "30", text});
}

bool session::screenshot(const std::string& name)
{
    // Captures the whole root window of the virtual screen, not just the program's window.
    return rig::run({"/usr/bin/env", "DISPLAY=" + display_, "/usr/bin/import", "-window", "root",
                     shots_folder() + name + ".png"})
               .code == 0;
}

// Only while the program is not known to have ended, so a reaped pid is never signalled.
bool session::send_signal(int number) { return program_ > 0 && !ended_ && kill(program_, number) == 0; }

// The label of the first focus record, empty when no control shows focus.
std::string session::focus_label() const
{
    const trace t = current();
    const widget* f = t.find("focus", "");
    return f ? f->label : std::string();
}

// Presses keys at most most times. Each time it waits up to 3 seconds for the focus label to leave
// its old value (a lone control never does, so that wait runs out), then succeeds once the label
// contains label.
bool session::tab_to(const std::string& label, const std::string& keys, int most)
{
    for (int i = 0; i < most; ++i) {
        const std::string before = focus_label();
        if (!key(keys)) return false;
        // The frame after the key moves the mark (a single control keeps it).
        wait_for([&](const trace& t) {
            const widget* f = t.find("focus", "");
            return f && f->label != before;
        }, 3);
        if (focus_label().find(label) != std::string::npos) return true;
    }
    return false;
}

// Sends the window a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW, as a window manager's
// close does. The answer says the event was sent and flushed, not that the program closed;
// wait_exit tells that.
bool session::close_window()
{
    if (window().empty()) return false;
    // xdotool of this Debian has no such command: a ClientMessage through
    // libX11 from Python's ctypes.
    static const char* const script = R"(
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
d = x.XOpenDisplay(None)
if not d: sys.exit(1)
w = int(sys.argv[1])
e = Event()
e.xclient.type = 33
e.xclient.window = w
e.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
e.xclient.format = 32
e.xclient.l[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
sys.exit(0 if x.XSendEvent(d, w, 0, 0, ctypes.byref(e)) and x.XFlush(d) is not None else 1)
)";
    // The window id goes to the script as argv[1], in the decimal form the title search printed.
    return rig::run({"/usr/bin/env", "DISPLAY=" + display_, "/usr/bin/python3", "-c", script, window()}).code == 0;
}

// The exit code when the program ends in time. On timeout it is killed and the answer is -1; -1
// also for a death by signal or when nothing was launched.
int session::wait_exit(double seconds)
{
    const auto start = clock_type::now();
    while (running()) {
        if (rig::seconds_since(start) > seconds) {
            kill(program_, SIGKILL);
            waitpid(program_, nullptr, 0);
            ended_ = true;
            return -1;
        }
        nap();
    }
    return ended_ ? exit_code_ : -1;
}

}  // namespace gui
