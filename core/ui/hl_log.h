#pragma once
// The installer's log: categorised, timestamped lines from any thread,
// buffered in memory and written to "Skyrelm Installer Log.txt".

enum log_level { LOG_DEBUG = 0, LOG_INFO = 1, LOG_WARN = 2, LOG_ERROR = 3 };

// One line "H:MM:SS.mmm L/CAT: message"; cut at 4096 bytes, newline added.
void log_line(int level, const char* category, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Writes every buffered line to the file and flushes the stream.
void flush_log();
