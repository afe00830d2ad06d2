// The frame statistics the UI benchmark reads: the summary of known samples,
// and the file a real window writes when it closes.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "OGL/OGL_window.h"
#include "gl_test_util.h"
#include "rig/nginx_rig.h"
#include "rig/toolkit.h"
#include "services/hl_log.h"

namespace {

std::vector<unsigned> ramp(unsigned from, unsigned to)
{
    std::vector<unsigned> v;
    for (unsigned i = from; from <= to ? i <= to : i >= to; from <= to ? ++i : --i) v.push_back(i);
    return v;
}

long long monotonic_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

long long value_of(const std::string& text, const std::string& key)
{
    const size_t at = text.find(key + "=");
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + key.size() + 1));
}

}  // namespace

TEST(FrameStats, SeriesSummaryTable)
{
    std::vector<unsigned> shuffled21 = ramp(1, 21);
    std::swap(shuffled21[0], shuffled21[20]);
    std::swap(shuffled21[5], shuffled21[14]);
    struct row {
        const char* name;
        std::vector<unsigned> samples;
        const char* want;
    };
    const row rows[] = {
        {"none", {}, "work_count=0\n"},
        {"one", {7}, "work_count=1\nwork_median_us=7\nwork_p95_us=7\nwork_p99_us=7\nwork_max_us=7\n"},
        // Even count: the lower middle sample.
        {"four unsorted", {4, 1, 3, 2}, "work_count=4\nwork_median_us=2\nwork_p95_us=4\nwork_p99_us=4\nwork_max_us=4\n"},
        // 95% of 21 is 19.95: the 20th sample, not the 19th.
        {"21 shuffled", shuffled21, "work_count=21\nwork_median_us=11\nwork_p95_us=20\nwork_p99_us=21\nwork_max_us=21\n"},
        {"100 descending", ramp(100, 1),
         "work_count=100\nwork_median_us=50\nwork_p95_us=95\nwork_p99_us=99\nwork_max_us=100\n"},
        // The two slowest of 200 frames are above the 99th percentile.
        {"200 rising", ramp(1, 200),
         "work_count=200\nwork_median_us=100\nwork_p95_us=190\nwork_p99_us=198\nwork_max_us=200\n"},
    };
    for (const row& r : rows) EXPECT_EQ(frame_series_text("work", r.samples), r.want) << r.name;

    frame_samples samples;
    samples.work_cpu_us = {5};
    EXPECT_EQ(frame_stats_text(123456789, 0, 0, 1, frame_samples()),
              "frames=0\npresented=0\nswap_interval=1\nwork_count=0\nwork_cpu_count=0\nswap_count=0\n"
              "busy_count=0\ninterval_count=0\npresent_gap_count=0\n");
    EXPECT_EQ(frame_stats_text(123456789, 2, 1, 0, samples),
              "first_present_us=123456789\nframes=2\npresented=1\nswap_interval=0\nwork_count=0\nwork_cpu_count=1\n"
              "work_cpu_median_us=5\nwork_cpu_p95_us=5\nwork_cpu_p99_us=5\nwork_cpu_max_us=5\nswap_count=0\n"
              "busy_count=0\ninterval_count=0\npresent_gap_count=0\n");
}

namespace {

// The statistics' clocks, set by the test: the monotonic clock moves only
// when the test moves it or the idle wait "sleeps"; the CPU clock only when
// the test says the thread worked.
long long g_monotonic_us = 0, g_cpu_us = 0;
long long fake_monotonic() { return g_monotonic_us; }
long long fake_cpu() { return g_cpu_us; }
void fake_sleep(long long us) { g_monotonic_us += us; }

// A window with SKYRELM_FRAME_STATS set to a file of its temporary folder,
// on the test's clocks when asked; everything back at the end.
class FrameStatsWindow : public ::testing::Test {
protected:
    void open(bool fake_clocks)
    {
        gl_test::ignore_driver_leaks();
        if (fake_clocks) set_frame_clocks({fake_monotonic, fake_cpu, fake_sleep});
        log_start(tmp.path() + "log.txt");
        if (!std::getenv("DISPLAY")) driver.emplace("SDL_VIDEODRIVER", "offscreen");
        rig::scoped_env stats("SKYRELM_FRAME_STATS", file);
        ASSERT_TRUE(open_main_window(320, 240));
        gl_test::pin_loaded_libraries();
    }
    void TearDown() override
    {
        close_main_window();
        set_frame_clocks({});
        log_close();
        gl_test::check_leaks_now();
    }
    rig::temp_dir tmp{"skyrelm_stats"};
    const std::string file = tmp.path() + "stats.txt";
    std::optional<rig::scoped_env> driver;
};

}  // namespace

// A window opened with SKYRELM_FRAME_STATS set writes its file when it
// closes: the first present, then for each later frame its work (less the
// idle waits), the CPU time of that work, the swap, the whole interval, and
// for presented frames how long the picture stood still.
TEST_F(FrameStatsWindow, WindowWritesItsFileAtClose)
{
    g_monotonic_us = 1000000;
    g_cpu_us = 50000;
    ASSERT_NO_FATAL_FAILURE(open(true));
    present_frame();
    frame_samples want;
    auto frame = [&](long long wall_us, long long cpu_us, long long idle_us, bool present) {
        g_monotonic_us += wall_us;
        g_cpu_us += cpu_us;
        if (idle_us) frame_idle_wait(idle_us / 1e6);
        if (present) present_frame();
        else skip_frame();
        const auto u = [](long long v) { return static_cast<unsigned>(v); };
        want.work_us.push_back(u(wall_us));
        want.work_cpu_us.push_back(u(cpu_us));
        want.swap_us.push_back(0);
        want.busy_us.push_back(u(wall_us));
        want.interval_us.push_back(u(wall_us + idle_us));
    };
    // Three frames whose 3 ms mostly went to other threads.
    frame_stats_phase("Welcome");
    for (int i = 0; i < 3; ++i) frame(3000, 100, 0, true);
    // Waiting to hold the frame rate down is not work.
    for (int i = 0; i < 2; ++i) frame(0, 0, 200000, true);
    // Skipped frames are frames (input was handled) but show nothing new:
    // the picture stands still from the last present to the next.
    frame_stats_phase("Select Scenery");
    for (int i = 0; i < 2; ++i) frame(40000, 2000, 0, false);
    frame_stats_phase("Welcome");  // a phase named again goes on counting
    frame(1000, 1000, 0, true);
    want.present_gap_us = {3000, 3000, 3000, 200000, 200000, 81000};
    EXPECT_FALSE(rig::path_exists(file)) << "written before the window closed";
    close_main_window();

    const std::string text = rig::read_file(file);
    const long long swap_interval = value_of(text, "swap_interval");
    ASSERT_GE(swap_interval, 0) << text;
    // The start-up steps the window marked come last, on the real clock.
    const size_t steps = text.find("step_");
    EXPECT_NE(text.find("step_first_swap_called_us="), std::string::npos) << text;
    EXPECT_EQ(text.substr(0, steps), frame_stats_text(1000000, 9, 7, static_cast<int>(swap_interval), want));
    EXPECT_EQ(value_of(text, "first_present_us"), 1000000) << text;
    EXPECT_EQ(value_of(text, "work_median_us"), 3000) << text;
    EXPECT_EQ(value_of(text, "work_cpu_median_us"), 100) << text;
    EXPECT_EQ(value_of(text, "interval_max_us"), 200000) << text;
    EXPECT_EQ(value_of(text, "present_gap_count"), 6) << text;
    EXPECT_EQ(value_of(text, "phase_Welcome_frames"), 6) << text;
    EXPECT_EQ(value_of(text, "phase_Welcome_busy_max_us"), 3000) << text;
    EXPECT_EQ(value_of(text, "phase_Select_Scenery_frames"), 2) << text;
    EXPECT_EQ(value_of(text, "phase_Select_Scenery_busy_max_us"), 40000) << text;
    EXPECT_FALSE(rig::path_exists(file + ".part"));
}

// On the real clocks the first present is a CLOCK_MONOTONIC time.
TEST_F(FrameStatsWindow, RealClocksAreMonotonic)
{
    const long long before = monotonic_us();
    ASSERT_NO_FATAL_FAILURE(open(false));
    present_frame();
    const long long after_first = monotonic_us();
    frame_idle_wait(0.001);
    present_frame();
    close_main_window();
    const std::string text = rig::read_file(file);
    EXPECT_EQ(value_of(text, "frames"), 2) << text;
    EXPECT_GE(value_of(text, "first_present_us"), before) << text;
    EXPECT_LE(value_of(text, "first_present_us"), after_first) << text;
}
