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

// ---- The engine's console ----
//
// The few low-level statistics and warnings the engine shows beside the log
// (stage timings, job start and end, run totals). The engine never writes to
// standard output: a window has none, and a headless front end keeps it for
// its own text. Each line goes to the log and, when the front end set one, to
// its console callback.

// Called with one line, without its newline, from whichever thread wrote it;
// calls do not overlap. user is the pointer given to set_engine_console.
using engine_console_fn = void (*)(const char* line, void* user);
// nullptr: lines go to the log only (the default). Any thread.
void set_engine_console(engine_console_fn console, void* user);
// Formats one line for the log (level, category as for log_line) and the
// console; a trailing newline of the text is dropped.
void console_line(int level, const char* category, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// ---- Host-layer control (start-up, shutdown, tests) ----

enum log_open_result { LOG_OPENED = 0, LOG_OPEN_BUSY = 1, LOG_OPEN_FAILED = 2 };

// Creates the four line buffers and opens the log file, emptying it. Only a
// plain file of this user with no other name is used, never one reached
// through a symbolic link, so a link or hard link planted in a shared folder
// empties nothing. The file stays locked (flock) while open and is emptied
// only once held: a second process never wipes a log a live one is writing
// (LOG_OPEN_BUSY, the file untouched). A file that cannot be used leaves the
// log failed: its writes are lost quietly; *why (when given) says why.
// Before log_start, and in crash-report runs that never call it, log lines
// are dropped. Calling it again closes the previous log first.
int log_start(const std::string& path, std::string* why = nullptr);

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
