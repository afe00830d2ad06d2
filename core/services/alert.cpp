// The alert core: routing, the framed log record and the exit codes.
//
// Route of one alert, first match wins:
//   worker thread    -> copy posted to the main thread's report queues
//   scripted run     -> log record only ("--fps_test", "--qa_script")
//   no drawn UI yet, or another alert is up -> system message box
//   otherwise        -> drawn dialog (hook), when any text is non-empty
// then the log record (kinds 1..3 and re-entered alerts) and, for fatal kinds
// and re-entered alerts, shutdown with exit code 0 (kind 2) or 1.
#include "services/alert.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "thread/exce_class.h"
#include "services/hl_log.h"
#include "services/hl_options.h"
#include "services/translate.h"

namespace {

const char k_caption[] = "Skyrelm-System Message";
const char k_record_rule[] = "+-------------------------------------------------------------------------------";

void (*g_dialog)(const alert_request&) = nullptr;
void (*g_message_box)(const char*, const char*) = nullptr;
void (*g_shutdown)() = nullptr;
void (*g_exit)(int) = nullptr;
std::atomic<bool> g_ui_ready{false};
bool g_showing = false;  // main thread only

bool starts_with(const std::string& s, const char* prefix)
{
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

void stderr_message_box(const char* caption, const char* text)
{
    std::fprintf(stderr, "%s\n%s\n", caption, text);
    std::fflush(stderr);
}

void write_record(const std::string texts[4], const std::string& location, int kind)
{
    const int level = kind >= ALERT_FATAL ? LOG_ERROR : kind == ALERT_WARNING ? LOG_WARN : LOG_INFO;
    log_line(level, "SYS", "%s", k_record_rule);
    for (int i = 0; i < 4; ++i) log_line(level, "SYS", "| %s", texts[i].c_str());
    log_line(level, "SYS", "| %s", location.c_str());
    log_line(level, "SYS", "%s", k_record_rule);
}

[[noreturn]] void end_installer(int code)
{
    if (g_shutdown) g_shutdown();
    log_close();
    std::fflush(nullptr);
    if (g_exit) g_exit(code);
    // Other threads may still run: leave without static destructors.
    std::_Exit(code);
}

}  // namespace

int alert_classify_fourth_text(const std::string& text, int kind)
{
    if (kind < ALERT_WARNING || kind > ALERT_INTERNAL) return ALERT_TEXT_PLAIN;
    if (text.size() >= 8 && (starts_with(text, "http://") || starts_with(text, "https://")))
        return ALERT_TEXT_LINK;
    if (text.size() >= 6 && text[0] == '[' && text[1] == ' ' && text[text.size() - 2] == ' ' &&
        text.back() == ']')
        return ALERT_TEXT_NOTE;
    return ALERT_TEXT_PLAIN;
}

std::string alert_location_text(const char* source_module, int source_line)
{
    std::string file = source_module ? source_module : "";
    const size_t cut = file.find_last_of("/\\");
    if (cut != std::string::npos) file.erase(0, cut + 1);
    return "(" + file + ":" + std::to_string(source_line) + ")";
}

alert_request alert_make_request(const std::string texts[4], int kind, const char* source_module,
                                 int source_line)
{
    alert_request r;
    for (int i = 0; i < 4; ++i) r.texts[i] = texts[i];
    r.kind = kind;
    r.location = alert_location_text(source_module, source_line);
    r.fourth = alert_classify_fourth_text(texts[3], kind);
    if (kind == ALERT_LANGUAGE) {
        r.title = translate("Language/");
        r.button = translate("Accept");
    } else if (r.fourth == ALERT_TEXT_NOTE) {
        r.button = texts[3].substr(2, texts[3].size() - 4);
    } else {
        r.button = translate("Understood");
    }
    if (r.fourth == ALERT_TEXT_LINK) r.learn_more = translate("Learn More");
    return r;
}

void BTN_alert(const std::string& message, const std::string& detail1,
               const std::string& detail2, const std::string& link_or_note,
               int kind, const char* source_module, int source_line)
{
    const std::string texts[4] = {message, detail1, detail2, link_or_note};

    // Worker threads never touch the interface: the main thread shows the copy.
    if (!UTL_is_main_thread()) {
        if (kind == ALERT_LANGUAGE) return;
        exce_class report;
        for (int i = 0; i < 4; ++i) report.texts[i] = texts[i];
        report.kind = kind;
        report.source_module = source_module ? source_module : "";
        report.source_line = source_line;
        UTL_post_thread_report(report);
        if (kind >= ALERT_FATAL) UTL_end_this_thread();
        return;
    }

    const std::string location = alert_location_text(source_module, source_line);

    // Scripted runs must never wait for a person.
    if (has_option("--fps_test") || has_option("--qa_script")) {
        write_record(texts, location, kind);
        flush_log();
        if (kind >= ALERT_FATAL) end_installer(1);
        return;
    }

    const bool reentered = g_showing;
    bool any_text = false;
    for (const std::string& t : texts) any_text |= !t.empty();

    {
        // Restored on the way out, also when a test's exit hook unwinds.
        struct showing_scope {
            bool saved = g_showing;
            showing_scope() { g_showing = true; }
            ~showing_scope() { g_showing = saved; }
        } showing;
        if (!g_ui_ready || reentered || (!g_dialog && any_text)) {
            const std::string box = message + "\n" + detail1 + "\n" + detail2 + "\n" + link_or_note;
            (g_message_box ? g_message_box : stderr_message_box)(k_caption, box.c_str());
        } else if (any_text) {
            g_dialog(alert_make_request(texts, kind, source_module, source_line));
        }
    }

    if (kind >= ALERT_WARNING || reentered) write_record(texts, location, kind);
    if (kind >= ALERT_FATAL || reentered) end_installer(kind == ALERT_INTERNAL || reentered ? 1 : 0);
    flush_log();
}

void alert_set_dialog(void (*show_dialog)(const alert_request&)) { g_dialog = show_dialog; }
void alert_set_message_box(void (*show_box)(const char*, const char*)) { g_message_box = show_box; }
void alert_set_shutdown(void (*shutdown)()) { g_shutdown = shutdown; }
void alert_set_exit(void (*exit_process)(int)) { g_exit = exit_process; }
void alert_set_ui_ready(bool ready) { g_ui_ready = ready; }
bool alert_ui_ready() { return g_ui_ready; }
