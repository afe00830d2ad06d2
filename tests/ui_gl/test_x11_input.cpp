// Real X input reaching the delegate: a private Xvfb server started by the
// test, the window on SDL's X11 driver, keys, text, clicks and the wheel
// sent with xdotool.
#include <SDL.h>
#include <gtest/gtest.h>

#include <memory>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "OGL/OGL_window.h"
#include "gl_test_util.h"
#include "services/hl_log.h"
#include "rig/nginx_rig.h"
#include "rig/toolkit.h"
#include "ui/ui_test_util.h"

// Xlib's macros (None, Bool, ...) only after everything else.
#include <SDL_syswm.h>


extern char** environ;

namespace {


// xdotool's exit code (-1 when it could not run).
int xdotool(std::vector<std::string> args)
{
    args.insert(args.begin(), "/usr/bin/xdotool");
    return rig::run(args).code;
}

class X11Input : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/xdotool", X_OK) != 0)
            GTEST_SKIP() << "Xvfb and xdotool are not installed";
        gl_test::ignore_driver_leaks();
        tmp_.reset(new rig::temp_dir("skyrelm_ui"));
        dir = tmp_->path();
        log_start(dir + "log.txt");
        // A display number of our own, free by its lock file.
        for (display = 70; display < 200; ++display)
            if (access(("/tmp/.X" + std::to_string(display) + "-lock").c_str(), F_OK) != 0) break;
        const std::string name = ":" + std::to_string(display);
        std::vector<std::string> args = {"Xvfb", name, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawnp(&xvfb, "Xvfb", nullptr, nullptr, argv.data(), environ), 0);
        saved_display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
        setenv("DISPLAY", name.c_str(), 1);
        rig::poll_until([&] { return access(("/tmp/.X11-unix/X" + std::to_string(display)).c_str(), F_OK) == 0; },
                        30, 50);
        setenv("SDL_VIDEODRIVER", "x11", 1);
        ASSERT_TRUE(open_main_window(800, 600)) << SDL_GetError();
        gl_test::pin_loaded_libraries();
        attach_window_delegate(&rec);
        pump_for(300);
        const std::string wid = std::to_string(window_id());
        ASSERT_EQ(xdotool({"windowfocus", "--sync", wid}), 0);
        pump_for(200);
        rec.calls.clear();
    }
    void TearDown() override
    {
        close_main_window();
        if (xvfb > 0) {
            kill(xvfb, SIGTERM);
            waitpid(xvfb, nullptr, 0);
        }
        unsetenv("SDL_VIDEODRIVER");
        if (saved_display.empty())
            unsetenv("DISPLAY");
        else
            setenv("DISPLAY", saved_display.c_str(), 1);
        log_close();
        tmp_.reset();
        if (xvfb > 0) gl_test::check_leaks_now();
    }
    static unsigned long window_id()
    {
        SDL_Window* w = SDL_GL_GetCurrentWindow();
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        return w && SDL_GetWindowWMInfo(w, &info) ? info.info.x11.window : 0;
    }
    void pump_for(int ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            pump_window_events();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::unique_ptr<rig::temp_dir> tmp_;
    std::string dir, saved_display;
    int display = 0;
    pid_t xvfb = -1;
    gl_test::recording_delegate rec;
};

}  // namespace

TEST_F(X11Input, KeysTextClicksAndWheel)
{
    const std::string wid = std::to_string(window_id());
    ASSERT_EQ(xdotool({"key", "--window", wid, "Left", "KP_5"}), 0);
    ASSERT_EQ(xdotool({"keydown", "--window", wid, "Shift_L", "keydown", "--window", wid, "a", "keyup", "--window",
                   wid, "a", "keyup", "--window", wid, "Shift_L"}),
              0);
    ASSERT_EQ(xdotool({"mousemove", "--window", wid, "30", "40", "click", "3", "click", "4", "click", "2"}), 0);
    // A last left arrow marks the end: X delivers in order, so once its key
    // up is here everything sent before it has been handled.
    ASSERT_EQ(xdotool({"key", "--window", wid, "Left"}), 0);
    std::vector<std::string> keys_and_mouse;
    const bool all_there = rig::poll_until([&] {
        pump_window_events();
        keys_and_mouse.clear();
        for (const std::string& c : rec.calls)
            if (c.rfind("text", 0) != 0) keys_and_mouse.push_back(c);
        return std::count(keys_and_mouse.begin(), keys_and_mouse.end(), "up 28 37 16") == 2;
    }, 30, 5);
    EXPECT_TRUE(all_there);
    const std::vector<std::string> want = {
        "down 28 37 8",  "up 28 37 16",      // left arrow
        "down 53 101 8", "up 53 101 16",     // keypad 5 (Num Lock off still gives '5')
        "down 65 65 9",  "up 65 65 17",      // Shift+A; the Shift keys themselves send nothing
        "mdown 30 40 1", "mup 30 40 1",      // right button
        "wheel 0 1",                         // one notch forward; the middle button is not reported
        "down 28 37 8",  "up 28 37 16",      // the closing left arrow
    };
    EXPECT_EQ(keys_and_mouse, want);
    bool typed_a = false;
    for (const std::string& c : rec.calls) typed_a |= c == "text A";
    EXPECT_TRUE(typed_a) << "the typed text arrives beside the key events";
}
