// The log: line format, the four buffers and their spill, the 4096-byte cut,
// logging from several threads, and the header, report and options block of
// the real executable.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "host/hl_init.h"
#include "services/hl_log.h"
#include "services/hl_options.h"
#include "ui_test_util.h"
#include "rig/toolkit.h"

namespace {

// Each test gets its own log file in a temporary folder and a fixed clock.
class LogFile : public ::testing::Test {
protected:
    void SetUp() override { log.hold_clock(0); }
    void TearDown() override { parse_options(""); }
    rig::log_capture log;
    const std::string dir = log.dir(), path = log.path();
};

}  // namespace

TEST_F(LogFile, LineAtTwelveMinutes)
{
    log.hold_clock(12 * 60 + 7.25);
    log_line(LOG_ERROR, "INS", "Recursive delete on %s failed: %s", "C:/x/", "Directory not empty");
    EXPECT_EQ(rig::read_file(path), "") << "lines wait in the buffers until a flush";
    flush_log();
    EXPECT_EQ(rig::read_file(path), "0:12:07.250 E/INS: Recursive delete on C:/x/ failed: Directory not empty\n");
}

TEST(LogPrefix, Table)
{
    struct Case { double t; int level; const char* cat; const char* prefix; } cases[] = {
        {0, LOG_DEBUG, "NET", "0:00:00.000 D/NET: "},
        {59.9994, LOG_INFO, "SYS", "0:00:59.999 I/SYS: "},
        {3725.5, LOG_WARN, "INS", "1:02:05.500 W/INS: "},
        {36000 + 61.001, LOG_ERROR, "X", "10:01:01.001 E/X: "},
    };
    for (const Case& c : cases) EXPECT_EQ(log_prefix(c.t, c.level, c.cat), c.prefix) << c.t;
}

TEST_F(LogFile, NewlineAddedOnceAndLongLinesCut)
{
    log_line(LOG_INFO, "A", "ends with newline\n");
    log_line(LOG_INFO, "A", "no newline");
    const std::string big(5000, 'x');
    log_line(LOG_INFO, "A", "%s", big.c_str());
    log_line(LOG_INFO, "A", "after");
    flush_log();
    const std::string text = rig::read_file(path);
    const std::string prefix = "0:00:00.000 I/A: ";
    const std::string cut = prefix + std::string(4095 - 1 - prefix.size(), 'x') + "\n";
    EXPECT_EQ(text, prefix + "ends with newline\n" + prefix + "no newline\n" + cut + prefix + "after\n");
}

// 128-byte lines: 512 of them fill all four 16 KiB buffers exactly. The 513th
// pushes the oldest buffer (the first 128 lines) into the file; flush_log
// then writes the rest once, in order.
TEST_F(LogFile, FullBuffersSpillOldestFirst)
{
    const std::string prefix = log_prefix(0, LOG_INFO, "BUF");
    std::string expected;
    auto write = [&](int i) {
        char body[256];
        std::snprintf(body, sizeof body, "%05d", i);
        std::string msg = body + std::string(128 - prefix.size() - 5 - 1, '.');
        log_line(LOG_INFO, "BUF", "%s", msg.c_str());
        expected += prefix + msg + "\n";
    };
    ASSERT_EQ((prefix + std::string(128 - prefix.size() - 1, '.') + "\n").size(), 128u);

    for (int i = 0; i < 512; ++i) write(i);
    EXPECT_EQ(rig::read_file(path).size(), 0u);
    write(512);
    EXPECT_EQ(rig::read_file(path), expected.substr(0, 16384));
    flush_log();
    EXPECT_EQ(rig::read_file(path), expected);

    // After a flush the buffers still hold their text; it is not written twice.
    for (int i = 513; i < 1100; ++i) write(i);
    flush_log();
    EXPECT_EQ(rig::read_file(path), expected);
}

TEST_F(LogFile, LinesFromManyThreadsStayWhole)
{
    constexpr int threads = 4, lines = 3000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t] {
            for (int i = 0; i < lines; ++i) log_line(LOG_DEBUG, "THR", "thread %d line %05d end", t, i);
        });
    for (std::thread& th : pool) th.join();
    log_close();

    std::istringstream in(rig::read_file(path));
    std::string line;
    int count = 0, last[threads] = {-1, -1, -1, -1};
    while (std::getline(in, line)) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "0:00:00.000 D/THR: thread %d line %d end", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < threads);
        EXPECT_EQ(i, last[t] + 1) << "lines of one thread stay in order";
        last[t] = i;
        ++count;
    }
    EXPECT_EQ(count, threads * lines);
}

TEST_F(LogFile, OptionsBlock)
{
    struct Case { const char* options; const char* block; } cases[] = {
        {"", ""},
        {"SCN/home/me/",
         "-------------------------------------------------------------------\n"
         "Application was launched with the following command line options...\n"
         "\t'SCN/home/me/'\n"
         "-------------------------------------------------------------------\n\n"},
        {"--os=IBM --lang=de --force_run",
         "-------------------------------------------------------------------\n"
         "Application was launched with the following command line options...\n"
         "\t'--force_run'\n\t'--lang'='de'\n\t'--os'='IBM'\n"
         "-------------------------------------------------------------------\n\n"},
    };
    std::string expected;
    for (const Case& c : cases) {
        parse_options(c.options);
        host_write_options_block();
        expected += c.block;
    }
    EXPECT_EQ(rig::read_file(path), expected);
}

// A line written while no log is open reaches neither the file just closed
// nor, held back somewhere, the next log opened.
TEST_F(LogFile, LinesWithoutALogAreDropped)
{
    log_line(LOG_INFO, "X", "before the close");
    log_close();
    EXPECT_FALSE(log_is_open());
    log_line(LOG_INFO, "X", "nobody listens");
    flush_log();
    EXPECT_EQ(rig::read_file(path), "0:00:00.000 I/X: before the close\n");

    const std::string next = dir + "next.txt";
    ASSERT_EQ(log_start(next), LOG_OPENED);
    log_line(LOG_INFO, "X", "after the start");
    flush_log();
    EXPECT_EQ(rig::read_file(next), "0:00:00.000 I/X: after the start\n");
    EXPECT_EQ(rig::read_file(path), "0:00:00.000 I/X: before the close\n");
}

TEST(SystemReport, CpuInfoAndSummary)
{
    const auto cpus = parse_cpuinfo(
        rig::read_file(std::string(SKYRELM_SOURCE_DIR) + "/tests/fixtures/ui/cpuinfo_two_cpus.txt"));
    ASSERT_EQ(cpus.size(), 3u);
    EXPECT_EQ(cpus[0].name, "Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz");
    EXPECT_EQ(cpus[0].mhz, 3399);
    EXPECT_EQ(cpus[1].mhz, 800);
    EXPECT_FALSE(cpus[2].has_name);
    EXPECT_FALSE(cpus[2].has_mhz);

    struct Case { const char* name; int mhz; int cores; const char* summary; } cases[] = {
        {"Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz", 3399, 8, "Intel Core i7-4770 CPU - Speed: 3.2-3.6 GHz - Cores: 8"},
        {"Intel(R) Xeon(R) CPU @ 2.80GHz", 2800, 2, "Intel Xeon CPU - Speed: 2.8-3.2 GHz - Cores: 2"},
        {"AMD Ryzen 7 5800X 8-Core Processor", 3800, 16, "AMD Ryzen 7 5800X 8-Core Processor - Speed: 3.6-4.0 GHz - Cores: 16"},
        {"@odd", 399, 1, " - Speed: 0.0-0.4 GHz - Cores: 1"},
    };
    for (const Case& c : cases) EXPECT_EQ(make_cpu_summary(c.name, c.mhz, c.cores), c.summary) << c.name;

    EXPECT_EQ(make_os_tag(6, 1, true, 64), "LIN6.1_64_64bit");
    EXPECT_EQ(make_os_tag(4, 19, false, 32), "LIN4.19_32_32bit");
    EXPECT_EQ(parse_meminfo_total("MemFree: 1 kB\nMemTotal:       16318480 kB\n"), 16318480LL * 1024);
    EXPECT_EQ(parse_meminfo_total("nothing here\n"), -1);
}

// The executable's log: header, report, options block; "--log_path" with a
// blank in it; no block without options; crash-report runs write nothing.
TEST(HostInit, ExecutableWritesTheLog)
{
    const rig::temp_dir tmp("skyrelm_ui");
    const std::string dir = tmp.path();
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(mkdir((dir + "Desk top").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "config").c_str(), 0755), 0);
    rig::write_file(dir + "config/user-dirs.dirs", "# xdg\nXDG_DESKTOP_DIR=\"$HOME/Desk top\"\n");
    // No window can be had (the wizard would wait for a user): start-up ends
    // after the log with the window alert and the failure code 1.
    const std::vector<std::string> env = {"HOME=" + dir.substr(0, dir.size() - 1), "XDG_CONFIG_HOME=" + dir + "config",
                                          "SDL_VIDEODRIVER=dummy"};
    const std::string desktop_log = dir + "Desk top/Skyrelm Installer Log.txt";

    // No options: the desktop log, and no options block.
    rig::run_result r = ui_test::run_installer({}, env);
    EXPECT_EQ(r.code, 1) << r.err;
    const std::string plain = rig::read_file(desktop_log);
    EXPECT_EQ(plain.rfind("Installer log.txt for Skyrelm Installer 3.34r1 compiled on Nov 17 2015 12:43:53\n"
                          "Installer started on ",
                          0),
              0u)
        << plain;
    for (const char* piece : {"This is a 64-bit version of Linux.\n", "CPU type: ", "Physical Memory (total for computer): ",
                              "\nSkyrelm-System folder:'', case sensitive=0\n\n"})
        EXPECT_NE(plain.find(piece), std::string::npos) << piece;
    EXPECT_EQ(plain.find("command line options"), std::string::npos);

    // "--log_path" with a blank: the whole path is replaced; a launch argument
    // is a token of its own in the block.
    ASSERT_EQ(mkdir((dir + "my logs").c_str(), 0755), 0);
    const std::string custom = dir + "my logs/run one.txt";
    r = ui_test::run_installer({"--log_path=" + custom, "SCN/home/me/"}, env);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.out.rfind("Log path changed to: " + custom + "\n", 0), 0u) << r.out;
    const std::string with_block = rig::read_file(custom);
    EXPECT_NE(with_block.find("Application was launched with the following command line options...\n"
                              "\t'--log_path'='" + custom + "'\n\t'SCN/home/me/'\n"),
              std::string::npos)
        << with_block;

    // A crash-report run opens no log at all.
    const std::string crash_log = dir + "crash.txt";
    r = ui_test::run_installer({"--report_crash=1", "--dump_file=x.dmp", "--log_path=" + crash_log}, env);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_FALSE(rig::path_exists(crash_log));
}

// The window seam: a window that cannot be opened is a fatal alert (exit
// code 0) whose record closes the log; later steps never run.
namespace {
bool window_fails() { return false; }
bool interface_reached() { std::_Exit(4); }
}  // namespace

TEST(HostInitDeath, GraphicsFailureEndsStartUp)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* inherited = std::getenv("SKYRELM_HOST_DEATH_DIR");
    // Only the parent owns (and at its end removes) the folder.
    const std::unique_ptr<rig::temp_dir> own(inherited ? nullptr : new rig::temp_dir("skyrelm_ui"));
    const std::string dir = inherited ? inherited : own->path();
    ASSERT_FALSE(dir.empty());
    const rig::scoped_env death_dir("SKYRELM_HOST_DEATH_DIR", dir);
    const std::string log = dir + "host log.txt";

    EXPECT_EXIT(
        {
            host_window_steps steps;
            steps.open_window = window_fails;
            steps.load_interface = interface_reached;
            host_set_window_steps(steps);
            host_init("\"--log_path=" + log + "\"");
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "I could not set up the graphics for Skyrelm!");
    const std::string text = rig::read_file(log);
    EXPECT_EQ(text.rfind("Installer log.txt for ", 0), 0u);
    EXPECT_NE(text.find("| If you reset the resolution, you can try launching Skyrelm again, since I am "
                        "resetting Skyrelm to default resolution now.\n"),
              std::string::npos);
    EXPECT_NE(text.find("| (hl_init:1270)\n"), std::string::npos) << text;
}
