// The installer program end to end in a real X server: a private Xvfb, a
// release on nginx mirrors on loopback, `skyrelm-installer FOLDER/` driven
// with xdotool through the web update wizard, screenshots of the progress and
// finish pages, every installed file checked against the release.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "installer/ins_md5.h"
#include "installer/ins_source.h"
#include "rig/mirror_rig.h"
#include "rig/nginx_rig.h"
#include "rig/publish.h"

extern char** environ;

namespace {

bool have(const char* program)
{
    return access(program, X_OK) == 0;
}

int xdotool(const std::string& display, std::vector<std::string> args)
{
    args.insert(args.begin(), {"/usr/bin/env", "DISPLAY=" + display, "/usr/bin/xdotool"});
    return rig::run(args).code;
}

std::string xdotool_out(const std::string& display, std::vector<std::string> args)
{
    args.insert(args.begin(), {"/usr/bin/env", "DISPLAY=" + display, "/usr/bin/xdotool"});
    return rig::run(args).out;
}

struct xvfb_server {
    pid_t pid = -1;
    std::string display;
    bool start()
    {
        int n = 90;
        for (; n < 250; ++n)
            if (access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) != 0) break;
        display = ":" + std::to_string(n);
        std::vector<std::string> args = {"Xvfb", display, "-screen", "0", "800x600x24", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid, "Xvfb", nullptr, nullptr, argv.data(), environ) != 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) != 0)
            if (std::chrono::steady_clock::now() > deadline) return false;
            else std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return true;
    }
    ~xvfb_server()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

}  // namespace

// A folder argument runs the web update: Welcome (Return), Check Servers and
// Scan move on by themselves, Check Disk Space (Return), Install, Finish
// (QUIT clicked at the right-hand button's place); the program exits 0 and
// the folder holds the release.
TEST(GuiUpdate, UpdatesAFolderThroughTheWizard)
{
    if (!have("/usr/bin/Xvfb") || !have("/usr/bin/xdotool") || !have("/usr/bin/import"))
        GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
    rig::temp_dir tmp("skyrelm-gui");
    const std::string product = tmp.path() + "product/";
    ASSERT_TRUE(rig::make_synthetic_product(product, 120, 6u << 20, 7));
    rig::mirror_rig_options options;
    options.mirrors = 2;
    options.slow_rate = "512k";  // the progress page stays up for a few seconds
    rig::mirror_rig mirrors(options);
    ASSERT_TRUE(mirrors.start()) << mirrors.last_error();
    ASSERT_TRUE(mirrors.publish(product, "10.00r1")) << mirrors.last_error();
    for (int i = 0; i < 2; ++i) mirrors.set_fault(i, rig::mirror_fault::slow_body);

    xvfb_server x;
    ASSERT_TRUE(x.start());
    const std::string install = tmp.path() + "Skyrelm 10/";
    ASSERT_EQ(mkdir(install.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tmp.path() + "home").c_str(), 0755), 0);
    const std::string log = tmp.path() + "installer log.txt";
    const std::string shots = std::getenv("SKYRELM_GUI_SHOTS") ? std::getenv("SKYRELM_GUI_SHOTS") : tmp.path();

    rig::run_options run;
    run.env = {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11", "HOME=" + tmp.path() + "home",
               "XDG_CONFIG_HOME=" + tmp.path() + "config", "XDG_DATA_HOME=" + tmp.path() + "data",
               "XDG_STATE_HOME=" + tmp.path() + "state", "TMPDIR=" + tmp.path(),
               "SKYRELM_LOOKUP_URL=" + mirrors.lookup_url(),
               // The GL driver's own allocations are not the installer's.
               "ASAN_OPTIONS=detect_leaks=0"};
    run.bound_seconds = 60;
    int phase = 0;
    double phase_started = 0;
    std::string window;
    bool progress_shot = false, finish_shot = false;
    run.during = [&](pid_t, double seconds) {
        const std::string text = rig::read_file(log);
        auto key_return = [&]() {
            if (window.empty()) window = xdotool_out(x.display, {"search", "--name", "Skyrelm-System"});
            while (!window.empty() && (window.back() == '\n' || window.back() == ' ')) window.pop_back();
            const size_t nl = window.find('\n');
            if (nl != std::string::npos) window.resize(nl);
            xdotool(x.display, {"windowfocus", "--sync", window});
            xdotool(x.display, {"key", "--window", window, "Return"});
        };
        switch (phase) {
        case 0:
            if (text.find("Page: Welcome") != std::string::npos && seconds > 1) {
                key_return();
                phase = 1;
            }
            break;
        case 1:
            if (text.find("Page: Check Disk Space") != std::string::npos) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                rig::run({"/usr/bin/env", "DISPLAY=" + x.display, "/usr/bin/import", "-window", "root",
                          shots + "disk_space.png"});
                key_return();
                phase = 2;
            }
            break;
        case 2:
            if (text.find("Page: Install") != std::string::npos) {
                phase = 3;
                phase_started = seconds;
            }
            break;
        case 3:
            if (text.find("Finish: ") != std::string::npos) {
                phase = 4;
                phase_started = seconds;
            } else if (!progress_shot && seconds - phase_started > 1.0) {
                progress_shot = rig::run({"/usr/bin/env", "DISPLAY=" + x.display, "/usr/bin/import", "-window", "root",
                                          shots + "progress.png"})
                                    .code == 0;
            }
            break;
        case 4:
            if (seconds - phase_started > 0.5) {
                finish_shot = rig::run({"/usr/bin/env", "DISPLAY=" + x.display, "/usr/bin/import", "-window", "root",
                                        shots + "finish.png"})
                                  .code == 0;
                // QUIT: the right-hand button ends at x 770, 12 above the bottom.
                xdotool(x.display, {"mousemove", "--window", window, "750", "577", "click", "1"});
                phase = 5;
            }
            break;
        default: break;
        }
    };
    const rig::run_result r =
        rig::run({rig::program_path("skyrelm-installer"), install, "--log_path=" + log}, run);
    const std::string text = rig::read_file(log);
    ASSERT_TRUE(r.ended) << "phase " << phase << "\n" << r.out << "\n" << text;
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(phase, 5) << text;
    EXPECT_TRUE(progress_shot);
    EXPECT_TRUE(finish_shot);
    EXPECT_NE(text.find("Finish: I have finished updating " + install + "."), std::string::npos) << text;

    // Every base file for Linux is there with the release's MD5; tiles stay
    // out (the folder had no scenery to keep).
    ins_source release;
    ASSERT_EQ(load_directory_manifest(mirrors.version_dir("10.00r1") + "directory.txt", release, mirror_download), 0);
    int checked = 0;
    for (const ins_file_group& g : release.groups) {
        const ins_file_entry& e = g.current();
        const bool wanted = e.signature != "GONE" && (e.platform == 0 || e.platform == 3) && !e.is_tile;
        const std::string path = install + e.path;
        if (!wanted) {
            EXPECT_FALSE(rig::path_exists(path)) << e.path;
            continue;
        }
        const std::string bytes = rig::read_file(path);
        EXPECT_EQ(ins_md5_hex(bytes.data(), bytes.size()), e.signature) << e.path;
        ++checked;
    }
    EXPECT_GT(checked, 100);
}

// Without a folder: the start page's "Run Skyrelm Now", then "Find It" with a
// picker that answers a folder deep inside an unregistered copy. The copy's
// root is registered, and as the only copy it starts at once: the simulator
// (a script the install left without execute bits) runs and the installer
// exits 0.
TEST(GuiUpdate, FindItRegistersTheCopyAndRunsIt)
{
    if (!have("/usr/bin/Xvfb") || !have("/usr/bin/xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed";
    rig::temp_dir tmp("skyrelm-gui");
    const std::string copy = tmp.path() + "My Copy/";
    for (const char* sub : {"", "Airfoils", "Instructions", "Output", "Resources", "Resources/plugins"})
        ASSERT_EQ(mkdir((copy + sub).c_str(), 0755), 0) << sub;
    const std::string marker = tmp.path() + "launched";
    ASSERT_TRUE(rig::write_file(copy + "Skyrelm", "#!/bin/sh\ntouch '" + marker + "'\n"));
    ASSERT_EQ(chmod((copy + "Skyrelm").c_str(), 0644), 0);
    xvfb_server x;
    ASSERT_TRUE(x.start());
    const std::string log = tmp.path() + "log.txt";
    rig::run_options run;
    run.env = {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11", "HOME=" + tmp.path(),
               "XDG_CONFIG_HOME=" + tmp.path() + "config", "XDG_DATA_HOME=" + tmp.path() + "data",
               "TMPDIR=" + tmp.path(), "SKYRELM_FOLDER_PICKER=echo " + copy + "Resources/plugins/",
               "ASAN_OPTIONS=detect_leaks=0"};
    run.bound_seconds = 40;
    int phase = 0, find_clicks = 0;
    double clicked_at = 0;
    std::string window;
    run.during = [&](pid_t, double elapsed) {
        const std::string text = rig::read_file(log);
        if (window.empty()) {
            window = xdotool_out(x.display, {"search", "--name", "Skyrelm-System"});
            window = window.substr(0, window.find('\n'));
        }
        if (phase == 0 && text.find("Page: Welcome") != std::string::npos && !window.empty()) {
            // The first choice button, centred at 500 and 350 above the bottom.
            xdotool(x.display, {"mousemove", "--window", window, "500", "250", "click", "1"});
            phase = 1;
        } else if ((phase == 1 && text.find("Page: Run Skyrelm") != std::string::npos) ||
                   (phase == 2 && elapsed > clicked_at + 3 &&
                    !rig::path_exists(tmp.path() + "data/skyrelm_install_10.txt"))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // "Find It" right of the question under the (empty) list; asked
            // again when no answer was taken within three seconds.
            xdotool(x.display, {"mousemove", "--window", window, "625", "206", "click", "1"});
            phase = 2;
            clicked_at = elapsed;
            ++find_clicks;
        }
    };
    const rig::run_result r = rig::run({rig::program_path("skyrelm-installer"), "--log_path=" + log}, run);
    ASSERT_TRUE(r.ended) << "phase " << phase;
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(rig::read_file(tmp.path() + "data/skyrelm_install_10.txt"), copy + "\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!rig::path_exists(marker) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(rig::path_exists(marker)) << "Find It clicked " << find_clicks << " time(s); the log:\n"
                                          << rig::read_file(log);
}
