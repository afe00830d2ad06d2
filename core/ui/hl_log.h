#pragma once
// The installer's log: categorised, timestamped lines from any thread,
// buffered in memory and written to "Skyrelm Installer Log.txt".
#include <string>

enum log_level { LOG_DEBUG = 0, LOG_INFO = 1, LOG_WARN = 2, LOG_ERROR = 3 };

// One line "H:MM:SS.mmm L/CAT: message"; cut at 4096 bytes, newline added.
void log_line(int level, const char* category, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Writes every buffered line to the file and flushes the stream.
void flush_log();

// ---- Host-layer control (start-up, shutdown, tests) ----

// Creates the four line buffers and opens (truncating) the log file. A file
// that cannot be opened leaves the log failed: its writes are lost quietly.
// Before log_start, and in crash-report runs that never call it, log lines
// are dropped. Calling it again closes the previous log first.
void log_start(const std::string& path);

// Writes buffered lines, closes the file and drops the buffers.
void log_close();

// True while a log file is open for writing.
bool log_is_open();

// Header and report text written straight to the file (not buffered), then
// flushed. Main thread only.
void log_write_direct(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Seconds since start-up for the line prefix. nullptr restores the default
// clock, which counts from the start of the process.
void log_set_clock(double (*elapsed_seconds)());

// The line prefix for a time and level: "%d:%02d:%06.3f %s%s: ".
std::string log_prefix(double elapsed_seconds, int level, const char* category);
