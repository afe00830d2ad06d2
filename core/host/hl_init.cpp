// Host initialisation.
//
// Sections: report values | report helpers | log path | header and report |
//           options block | the sequence
#include "host/hl_init.h"
#include "host/hl_start.h"

#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "files/FILE_ops.h"
#include "memory/UTL_memory.h"
#include "thread/UTL_thread.h"
#include "services/alert.h"
#include "services/hl_log.h"
#include "services/hl_options.h"
#include "services/translate.h"

// ---------------------------------------------------------------- report values

bool os_is_64bit = false;
// Set by host_write_system_report through make_os_tag from the uname release.
std::string os_tag;
// Rebuilt whenever a cpuinfo entry supplies a name or a speed, so it ends as the summary built for
// the last such entry.
std::string cpu_summary;
// Stays 0 when /proc/meminfo yields no total, because it is set only on that branch.
int64_t virtual_memory_mb = 0;
// Set by host_init when the chosen language is negative or not among the available ones.
bool host_language_prompt_wanted = false;

namespace {

// Window-layer callbacks. They are used only if host_set_window_steps ran before host_init, and
// each empty one is skipped.
host_window_steps g_steps;

const char k_log_file_name[] = "Skyrelm Installer Log.txt";

std::string read_whole_file(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    // An unreadable file yields an empty string, which the parsers below treat as having no data.
    if (!in) return std::string();
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    // Empty or all-whitespace input gives an empty string.
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

void remove_all(std::string& s, const char* what)
{
    const size_t n = std::strlen(what);
    // The search resumes at the erase position, so text joined by a removal is checked again.
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p)) s.erase(p, n);
}

}  // namespace

// ---------------------------------------------------------------- report helpers

std::vector<cpu_info_entry> parse_cpuinfo(const std::string& text)
{
    std::vector<cpu_info_entry> cpus;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = trim(line.substr(0, colon));
        const std::string value = trim(line.substr(colon + 1));
        // Each 'processor' line starts a new entry. Name and speed lines before the first one are
        // ignored, and repeated lines overwrite the current entry.
        if (key == "processor") {
            cpus.emplace_back();
        } else if (!cpus.empty() && key == "model name") {
            cpus.back().name = value;
            cpus.back().has_name = true;
        } else if (!cpus.empty() && key == "cpu MHz") {
            // atoi stops at the point, so '2400.000' gives 2400.
            cpus.back().mhz = std::atoi(value.c_str());
            cpus.back().has_mhz = true;
        }
    }
    return cpus;
}

std::string make_cpu_summary(const std::string& name, int mhz, int cores)
{
    std::string short_name = name;
    const size_t at = short_name.find('@');
    // The character before '@' is cut as well; an '@' at position 0 clears the whole name.
    if (at != std::string::npos) short_name.erase(at > 0 ? at - 1 : 0);
    remove_all(short_name, "(R)");
    remove_all(short_name, "(TM)");
    // The speed is shown as a 400 MHz band: 2500 gives band 2400 and the text 2.4-2.8, while 0
    // gives 0.0-0.4.
    const int band = mhz / 400 * 400;
    char speed[64];
    std::snprintf(speed, sizeof speed, "%0.1f-%0.1f", band / 1000.0, (band + 400) / 1000.0);
    char out[512];
    std::snprintf(out, sizeof out, "%s - Speed: %s GHz - Cores: %d", short_name.c_str(), speed, cores);
    return out;
}

std::string make_os_tag(int major, int minor, bool system_64bit, int program_bits)
{
    char tag[64];
    // Kernel 5.15 on a 64-bit system in a 64-bit build gives LIN5.15_64_64bit.
    std::snprintf(tag, sizeof tag, "LIN%d.%d_%d_%dbit", major, minor, system_64bit ? 64 : 32, program_bits);
    return tag;
}

int64_t parse_meminfo_total(const std::string& text)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 9, "MemTotal:") != 0) continue;
        long long kib = 0;
        // The line's value is read as KiB and returned in bytes, and -1 means no MemTotal line
        // parsed.
        if (std::sscanf(line.c_str() + 9, "%lld", &kib) == 1) return static_cast<int64_t>(kib) * 1024;
    }
    return -1;
}

// ---------------------------------------------------------------- log path

std::string host_log_path()
{
    // A given log path is used as it stands and announced on stdout; otherwise the log goes in the
    // desktop folder under the fixed name.
    if (has_option("--log_path")) {
        const std::string path = option_value("--log_path");
        std::printf("Log path changed to: %s\n", path.c_str());
        std::fflush(stdout);
        return path;
    }
    std::string desktop;
    os_folder(OS_DIR_DESKTOP, desktop);
    return desktop + k_log_file_name;
}

bool host_is_crash_report_run() { return has_option("--report_crash") || has_option("--send_report"); }

// ---------------------------------------------------------------- header and report

void host_write_log_header(std::time_t started)
{
    std::tm local{};
    localtime_r(&started, &local);
    char when[64];
    asctime_r(&local, when);  // ends in '\n'
    log_write_direct("Installer log.txt for %s compiled on Nov 17 2015 12:43:53\n", APP_VERSION_NAME);
    // asctime_r's own newline and this format's newline leave an empty line after the start time.
    log_write_direct("Installer started on %s\n", when);
    log_write_direct("This log file is generated automatically by Corvane Research applications and contains "
                     "diagnostics about your graphics hardware, installation, and any error conditions.\n");
    log_write_direct("If you need to contact tech support or file a bug, please send us this file. NOTE: this "
                     "file is rewritten every time you start ANY of your Skyrelm-System applications.\n\n");
}

void host_write_system_report()
{
    struct utsname uts;
    if (uname(&uts) != 0)
        BTN_alert("rel_assert Error! Possibly an out of range vector! Attach the debugger and see who called this!",
                  "uname", "MACIBM_init", "Please report this to Corvane Research.", ALERT_INTERNAL, "hl_init",
                  1038);
    int major = 0, minor = 0;
    // Only the first two numbers of the release are parsed, and they stay 0 when the release does
    // not start with them.
    std::sscanf(uts.release, "%d.%d", &major, &minor);
    log_write_direct("Linux %d.%d (build %s/%s)\n", major, minor, uts.release, uts.version);

    const std::string machine = uts.machine;
    os_is_64bit = machine_is_64bit(machine);
    // The last field is this build's pointer width in bits, which can differ from the system's.
    os_tag = make_os_tag(major, minor, os_is_64bit, static_cast<int>(sizeof(void*) * 8));
    log_write_direct(os_is_64bit ? "This is a 64-bit version of Linux.\n" : "This is a 32-bit version of Linux.\n");
    log_write_direct("CPU type: %s\n", uts.machine);

    const int64_t physical = parse_meminfo_total(read_whole_file("/proc/meminfo"));
    if (physical < 0) {
        log_write_direct("Unable to get memory info.\n");
    } else {
        // The address space the process may use: its limit when one is set,
        // else the user half that the kernel gives a process.
        uint64_t virtual_bytes = sizeof(void*) == 8 ? (uint64_t(1) << 47) : (uint64_t(3) << 30);
        struct rlimit lim;
        // Example: a 2 GiB address-space limit in a 64-bit build replaces the 2^47 default with
        // 2147483648, and virtual_memory_mb becomes 2048.
        if (getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < virtual_bytes)
            virtual_bytes = lim.rlim_cur;
        log_write_direct("Physical Memory (total for computer): %lld\n", static_cast<long long>(physical));
        log_write_direct("Maximum Virtual Memory (for Skyrelm only): %llu\n",
                         static_cast<unsigned long long>(virtual_bytes));
        virtual_memory_mb = static_cast<int64_t>(virtual_bytes / 1048576);
    }

    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // A count below one, including a failed sysconf, is taken as one.
    if (cores < 1) cores = 1;
    std::string name;
    int mhz = 0;
    for (const cpu_info_entry& cpu : parse_cpuinfo(read_whole_file("/proc/cpuinfo"))) {
        std::string line = "CPU 0: ";
        if (cpu.has_name) {
            line += cpu.name + " ";
            name = cpu.name;
            // A name line is summarised with the speed known so far, which is the previous entry's
            // speed when this entry's speed line comes later.
            cpu_summary = make_cpu_summary(name, mhz, static_cast<int>(cores));
        }
        line += " Speed (mhz): ";
        if (cpu.has_mhz) {
            line += std::to_string(cpu.mhz);
            mhz = cpu.mhz;
            cpu_summary = make_cpu_summary(name, mhz, static_cast<int>(cores));
        }
        log_write_direct("%s\n", line.c_str());
    }

    // The host layer leaves the base folder empty (host_init): relative paths
    // resolve against the current directory.
    log_write_direct("\nSkyrelm-System folder:'%s', case sensitive=%d\n\n", FILE_base_folder.c_str(),
                     FILE_base_folder_case_sensitive);
    flush_log();
}

// ---------------------------------------------------------------- options block

void host_write_options_block()
{
    const auto& options = all_options();
    // Nothing is written when no options were given.
    if (options.empty()) return;
    log_write_direct("-------------------------------------------------------------------\n");
    log_write_direct("Application was launched with the following command line options...\n");
    for (const auto& [name, value] : options) {
        if (value.empty())
            log_write_direct("\t'%s'\n", name.c_str());
        else
            log_write_direct("\t'%s'='%s'\n", name.c_str(), value.c_str());
    }
    log_write_direct("-------------------------------------------------------------------\n\n");
}

// ---------------------------------------------------------------- the sequence

void host_set_window_steps(const host_window_steps& steps) { g_steps = steps; }

void host_init(const std::string& command_line)
{
    parse_command_line(command_line);  // informational options end here
    translate_apply_options();
    // Clearing the base folder also turns off the base-folder part of xmap's relative-path check.
    FILE_base_folder.clear();
    FILE_base_folder_case_sensitive = 0;

    const bool crash_report = host_is_crash_report_run();
    const std::string log_path = host_log_path();
    if (crash_report) {
        // Read and otherwise unused: a crash-report run writes no log.
        (void)option_value("--dump_file");
        (void)option_value("--report_crash");
    } else {
        // The desktop folder may be named but not made yet.
        if (!has_option("--log_path")) FILE_make_private_folders(path_folder(log_path));
        // Only a log path taken from the desktop gets its folder made first; a --log_path folder
        // is used as it stands.
        log_start(log_path);
    }

    // These run in crash-report runs too, where log_start was never called.
    host_write_log_header(std::time(nullptr));
    host_write_system_report();
    host_write_options_block();

    // Threads are set up before the window steps and before the worker pool.
    UTL_threads_init(has_option("--lock_main_thread"));
    // Held from here on, so running out of memory can still be reported.
    UTL_memory_init();

    // ---- window steps: supplied by the window layer ----
    if (g_steps.open_window && !g_steps.open_window())
        BTN_alert("I could not set up the graphics for Skyrelm! I hope your monitor is at 1024x768 or higher! It must be!",
                  "You do not meet the system requirements or you do not have OpenGL drivers or you entered a bad "
                  "resolution in Skyrelm!",
                  "You need at least 256 meg of RAM, 16 meg of VRAM, and OpenGl drivers for your 3-D accelerator card!",
                  "If you reset the resolution, you can try launching Skyrelm again, since I am resetting Skyrelm to "
                  "default resolution now.",
                  ALERT_FATAL, "hl_init", 1270);
    // Without --num_workers the pool gets -1; a non-numeric value becomes 0 through atoi.
    UTL_pool_init(false, has_option("--num_workers") ? std::atoi(option_value("--num_workers").c_str()) : -1);
    if (g_steps.load_interface && !g_steps.load_interface())
        BTN_alert("I cannot open the graphics interface file!",
                  "It seems that you have moved this program out of the Skyrelm-System folder!",
                  "NO! NO! Create a shortcut if you want, but do not move the Skyrelm application itself out of the "
                  "Skyrelm-System folder that it came in!",
                  "", ALERT_FATAL, "hl_init", 1369);
    // Unlike the steps before it, its result is not checked.
    if (g_steps.init_interface) g_steps.init_interface();

    // The language: the one that fits among the available ones, else English
    // with the language prompt wanted.
    int language = choose_language();
    const std::vector<int> available = available_languages();
    // Example: a chosen language missing from the available list, or a negative choice, turns the
    // prompt on and loads English.
    host_language_prompt_wanted =
        language < 0 || std::find(available.begin(), available.end(), language) == available.end();
    reload_language(host_language_prompt_wanted ? LANG_ENGLISH : language);

    // The network library opens with the first transfer (sockets/UTL_curl.h),
    // which warns then if it cannot.

    if (g_steps.finish) g_steps.finish();
}
