// Placeholder until the alert core lands: log the record, end on fatal kinds.
#include "ui/alert.h"

#include <cstdio>
#include <cstdlib>

#include "ui/hl_log.h"

void BTN_alert(const std::string& message, const std::string& detail1,
               const std::string& detail2, const std::string& link_or_note,
               int kind, const char* source_module, int source_line)
{
    std::fprintf(stderr, "%s\n%s\n%s\n%s\n(%s:%d)\n", message.c_str(), detail1.c_str(),
                 detail2.c_str(), link_or_note.c_str(), source_module, source_line);
    flush_log();
    if (kind >= ALERT_FATAL) std::exit(kind == ALERT_INTERNAL ? 1 : 0);
}
