#pragma once
// The one entry point for problems the user must see and for broken internal
// contracts. Kinds 0 and 1 return once acknowledged; 2 and 3 end the process
// (exit code 0 and 1), or the calling thread when raised off the main thread.
#include <string>

enum alert_kind {
    ALERT_LANGUAGE = 0,  // asks for the interface language
    ALERT_WARNING = 1,   // the caller carries on afterwards
    ALERT_FATAL = 2,     // ends the installer, exit code 0
    ALERT_INTERNAL = 3,  // broken contract, exit code 1
};

void BTN_alert(const std::string& message, const std::string& detail1,
               const std::string& detail2, const std::string& link_or_note,
               int kind, const char* source_module, int source_line);
