// The frame statistics the UI benchmark reads: the summary of known samples,
// and the file a real window writes when it closes.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <thread>

#include "OGL/OGL_window.h"
#include "gl_test_util.h"
#include "rig/nginx_rig.h"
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

// A window opened with SKYRELM_FRAME_STATS set writes its file when it
// closes: the first present on the monotonic clock, one work and one swap
// sample per frame after the first, each work sample covering what ran
// between two presents.
TEST(FrameStats, WindowWritesItsFileAtClose)
{
    gl_test::ignore_driver_leaks();
    rig::temp_dir tmp("skyrelm_stats");
    ASSERT_FALSE(tmp.path().empty());
    log_start(tmp.path() + "log.txt");
    if (!std::getenv("DISPLAY")) setenv("SDL_VIDEODRIVER", "offscreen", 1);
    const std::string file = tmp.path() + "stats.txt";
    setenv("SKYRELM_FRAME_STATS", file.c_str(), 1);
    const long long before = monotonic_us();
    const bool opened = open_main_window(320, 240);
    unsetenv("SKYRELM_FRAME_STATS");
    ASSERT_TRUE(opened);
    gl_test::pin_loaded_libraries();
    present_frame();
    const long long after_first = monotonic_us();
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        present_frame();
    }
    // Waiting to hold the frame rate down is not work.
    for (int i = 0; i < 2; ++i) {
        frame_idle_wait(0.2);
        present_frame();
    }
    // Skipped frames are frames (input was handled) but show nothing new:
    // the picture stands still from the last present to the next.
    for (int i = 0; i < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        skip_frame();
    }
    present_frame();
    EXPECT_FALSE(rig::path_exists(file)) << "written before the window closed";
    close_main_window();
    log_close();
    const std::string text = rig::read_file(file);
    EXPECT_EQ(value_of(text, "frames"), 9) << text;
    EXPECT_EQ(value_of(text, "presented"), 7) << text;
    for (const char* series : {"work_count", "work_cpu_count", "swap_count", "busy_count", "interval_count"})
        EXPECT_EQ(value_of(text, series), 8) << series << "\n" << text;
    EXPECT_EQ(value_of(text, "present_gap_count"), 6) << text;
    EXPECT_GE(value_of(text, "present_gap_max_us"), 80000) << text;
    EXPECT_LT(value_of(text, "interval_median_us"), 80000) << text;
    EXPECT_LT(value_of(text, "work_max_us"), 150000) << text;
    EXPECT_GE(value_of(text, "first_present_us"), before) << text;
    EXPECT_LE(value_of(text, "first_present_us"), after_first) << text;
    // Three of the frames after the first slept 3 ms before presenting: that
    // time passed, but hardly any of it on this thread's CPU clock.
    EXPECT_GE(value_of(text, "work_median_us"), 3000) << text;
    EXPECT_LT(value_of(text, "work_cpu_median_us"), 1500) << text;
    // The whole frame a user saw does count the wait; the time to make it
    // does not.
    EXPECT_GE(value_of(text, "interval_max_us"), 200000) << text;
    EXPECT_LT(value_of(text, "busy_max_us"), 150000) << text;
    EXPECT_FALSE(rig::path_exists(file + ".part"));
    gl_test::check_leaks_now();
}
