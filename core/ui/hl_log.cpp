// Placeholder until the log unit lands: lines are formatted and dropped.
#include "ui/hl_log.h"

#include <cstdarg>
#include <cstdio>

void log_line(int, const char*, const char* format, ...)
{
    char line[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
}

void flush_log() {}
