#pragma once
// The one entry point for problems the user must see and for broken internal
// contracts. Kinds 0 and 1 return once acknowledged; 2 and 3 end the process
// (exit code 0 and 1), or the calling thread when raised off the main thread.
//
// The core here decides the route (worker thread, scripted run, message box,
// drawn dialog), writes the framed log record and ends the process. Drawing
// belongs to the window layer, which plugs in through the hooks below.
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

// ---- What the drawn dialog needs ----

enum alert_fourth_text { ALERT_TEXT_PLAIN = 0, ALERT_TEXT_LINK = 1, ALERT_TEXT_NOTE = 2 };

// How the fourth text shows for an alert of this kind: a link ("http://" or
// "https://" and more), a note ("[ words ]", which becomes the button label)
// or plain text. Kind 0 always shows it plain.
int alert_classify_fourth_text(const std::string& text, int kind);

// "(" + file name after its last '/' or '\\' + ":" + line + ")".
std::string alert_location_text(const char* source_module, int source_line);

struct alert_request {
    std::string texts[4];    // message, detail 1, detail 2, link or note
    int kind = ALERT_WARNING;
    std::string location;    // alert_location_text; shown for kind 3
    int fourth = ALERT_TEXT_PLAIN;
    std::string button;      // translated "Understood", the note's words, or "Accept"
    std::string learn_more;  // translated "Learn More" when the fourth text is a link
    std::string title;       // translated "Language/" for kind 0, else empty
};

// Builds the request the dialog draws (texts translated here where the alert
// owns them).
alert_request alert_make_request(const std::string texts[4], int kind,
                                 const char* source_module, int source_line);

// ---- Hooks set by the layers above ----

// The drawn "BE ADVISED" dialog: runs its own frames and returns once the
// user acknowledged (for kind 0, after choosing the language).
void alert_set_dialog(void (*show_dialog)(const alert_request& request));

// The system message box used before the drawn interface exists or while
// another alert shows. Without a hook the text goes to standard error, so no
// automated run ever waits for a person.
void alert_set_message_box(void (*show_box)(const char* caption, const char* text));

// Called before a fatal alert closes the log and exits (window, network).
void alert_set_shutdown(void (*shutdown)());

// Replaces the process exit (tests). The hook must not return; if it does,
// the process exits anyway.
void alert_set_exit(void (*exit_process)(int code));

// Set by start-up once the interface atlas is loaded and the palette sampled.
void alert_set_ui_ready(bool ready);
bool alert_ui_ready();
