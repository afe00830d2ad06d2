#pragma once
// Host initialisation: options, log file with its header and system report,
// threading and network, then the window steps that the window layer plugs in.
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// ---- Values of the system report, kept for other units ----
extern bool os_is_64bit;           // the kernel runs 64-bit
extern std::string os_tag;         // "LIN%d.%d_%d_%dbit": kernel version, system bits, program bits
extern std::string cpu_summary;    // "%s - Speed: %s GHz - Cores: %d"
extern int64_t virtual_memory_mb;  // the process's address space in MiB
// No available language fitted: English is loaded and the user should be
// asked (the language alert, once the drawn interface exists).
extern bool host_language_prompt_wanted;

// The steps that need the window layer. Each may stay null (a headless run
// skips it). Set before host_init.
struct host_window_steps {
    // Window and GL context. False: the graphics cannot be set up (fatal alert).
    bool (*open_window)() = nullptr;
    // Map and background textures and the interface atlas. False: the atlas
    // cannot be read (fatal alert).
    bool (*load_interface)() = nullptr;
    // Fonts and widgets.
    void (*init_interface)() = nullptr;
    // Second preferences set and the loading-screen messages.
    void (*finish)() = nullptr;
};
void host_set_window_steps(const host_window_steps& steps);

// The whole sequence. Informational options end the process here (exit 0).
void host_init(const std::string& command_line);

// ---- Pieces of the sequence (host_init runs them in this order) ----

// Desktop + "Skyrelm Installer Log.txt", or the whole "--log_path" value
// (then "Log path changed to: %s\n" goes to standard output).
std::string host_log_path();
// "--report_crash" or "--send_report": such a run opens no log file.
bool host_is_crash_report_run();
void host_write_log_header(std::time_t started);
void host_write_system_report();
// Nothing when no option was given.
void host_write_options_block();

// ---- Report helpers, separate so they can be fed fixed inputs ----

struct cpu_info_entry {
    std::string name;  // "model name"
    bool has_name = false;
    int mhz = 0;       // "cpu MHz", whole megahertz
    bool has_mhz = false;
};
// One entry per processor block of /proc/cpuinfo text.
std::vector<cpu_info_entry> parse_cpuinfo(const std::string& text);
// Name cut before " @", "(R)" and "(TM)" removed, speed as a 400 MHz band.
std::string make_cpu_summary(const std::string& name, int mhz, int cores);
std::string make_os_tag(int major, int minor, bool system_64bit, int program_bits);
// The "MemTotal" of /proc/meminfo text in bytes; -1 when missing.
int64_t parse_meminfo_total(const std::string& text);
