// Alerts: the fourth-text classification and dialog request, the route an
// alert takes (scripted run, message box, drawn dialog, re-entered), the
// framed log record, and the real process exit with its codes.
#include <gtest/gtest.h>

#include "thread/UTL_thread.h"
#include "services/alert.h"
#include "services/hl_log.h"
#include "services/hl_options.h"
#include "ui_test_util.h"
#include "rig/toolkit.h"

namespace {

// alert_exit carries the exit code out of BTN_alert as an exception, so a test sees the code while
// the test process keeps running; SetUp installs throwing_exit as the exit hook.
struct alert_exit { int code; };
[[noreturn]] void throwing_exit(int code) { throw alert_exit{code}; }

// The hooks below write these; every test that counts them resets both counters first, and
// g_box_text keeps only the last box's text.
int g_boxes = 0, g_dialogs = 0;
std::string g_box_text;
alert_request g_last_request;
void count_box(const char*, const char* text) { ++g_boxes; g_box_text = text; }
void count_dialog(const alert_request& r) { ++g_dialogs; g_last_request = r; }
// Raises a second alert from inside the dialog hook, so the outer alert is still open while the
// inner one runs.
void reentering_dialog(const alert_request&)
{
    ++g_dialogs;
    BTN_alert("inner", "", "", "", ALERT_WARNING, "inner.cpp", 7);
}
class Alert : public ::testing::Test {
protected:
    // Holding the clock makes every log prefix read "0:00:00.000", which framed_record relies on.
    // The dialog hook and the ready flag are left for each test to set.
    void SetUp() override
    {
        log.hold_clock();
        g_boxes = g_dialogs = 0;
        alert_set_exit(throwing_exit);
        alert_set_message_box(count_box);
    }
    // Every hook, the ready flag and the options go back to their defaults, so options such as
    // "--qa_script" set by Routes cannot reach the next test.
    void TearDown() override
    {
        alert_set_exit(nullptr);
        alert_set_message_box(nullptr);
        alert_set_dialog(nullptr);
        alert_set_ui_ready(false);
        parse_options("");
    }
    // Runs one alert; answers the exit code, or -1 when BTN_alert returned.
    int raise(int kind, const std::string& message = "msg", const char* module = "core/ui/x.cpp")
    {
        try {
            BTN_alert(message, message.empty() ? "" : "d1", "", "", kind, module, 42);
        } catch (const alert_exit& e) {
            return e.code;
        }
        return -1;
    }
    rig::log_capture log{false};  // each test starts its logs in log.dir()
    // This is initialised from log, so it must stay declared after log; members are built in
    // declaration order.
    const std::string dir = log.dir();
};

std::string framed_record(const char* level, const char* texts[4], const char* location)
{
    const std::string p = std::string("0:00:00.000 ") + level + "SYS: ";
    const std::string rule = "+-------------------------------------------------------------------------------\n";
    std::string r = p + rule;
    for (int i = 0; i < 4; ++i) r += p + "| " + texts[i] + "\n";
    return r + p + "| " + location + "\n" + p + rule;
}

}  // namespace

TEST(AlertText, FourthTextAndLocation)
{
    // Going by these rows, a link needs a scheme and at least 8 bytes. A note needs "[ " and " ]"
    // around at least one byte, so 6 bytes at least. Kind 0 always shows the text plain, and kind
    // 3 with ordinary words stays plain.
    struct Case { const char* text; int kind; int shows; } cases[] = {
        {"http://www.skyrelm.example/support.html", 1, ALERT_TEXT_LINK},
        {"https://x", 2, ALERT_TEXT_LINK},
        {"http://x", 3, ALERT_TEXT_LINK},
        {"http://", 1, ALERT_TEXT_PLAIN},  // needs at least 8 bytes
        {"[ Download Now ]", 1, ALERT_TEXT_NOTE},
        {"[ ab ]", 1, ALERT_TEXT_NOTE},
        {"[  ]", 1, ALERT_TEXT_PLAIN},     // shorter than 6 bytes
        {"[ab ]", 1, ALERT_TEXT_PLAIN},
        {"[ ab]", 1, ALERT_TEXT_PLAIN},
        {"[ Download Now ]", 0, ALERT_TEXT_PLAIN},  // the language prompt shows it plain
        {"http://x.example", 0, ALERT_TEXT_PLAIN},
        {"Please report this to Corvane Research.", 3, ALERT_TEXT_PLAIN},
        {"", 1, ALERT_TEXT_PLAIN},
    };
    for (const Case& c : cases) EXPECT_EQ(alert_classify_fourth_text(c.text, c.kind), c.shows) << c.text;

    // Only the part after the last '/' or '\\' is kept, whichever separator comes later:
    // "a/b\\c.cpp" gives "(c.cpp:1)". A bare name is kept whole, and an empty module still gives
    // "(:0)".
    struct Loc { const char* module; int line; const char* text; } locs[] = {
        {"hl_init", 1038, "(hl_init:1038)"},
        {"/work/core/ui/hl_init.cpp", 12, "(hl_init.cpp:12)"},
        {"C:\\src\\x.cpp", 5, "(x.cpp:5)"},
        {"a/b\\c.cpp", 1, "(c.cpp:1)"},
        {"", 0, "(:0)"},
    };
    for (const Loc& l : locs) EXPECT_EQ(alert_location_text(l.module, l.line), l.text) << l.module;
}

TEST(AlertText, DialogRequestButtons)
{
    // A note loses its brackets and becomes the button label. A link keeps "Understood" and adds
    // "Learn More". Kind 0 gets "Accept" and the title "Language/".
    struct Case { int kind; const char* fourth; const char* button; const char* learn_more; const char* title; } cases[] = {
        {1, "[ Download Now ]", "Download Now", "", ""},
        {2, "http://x.example/a.html", "Understood", "Learn More", ""},
        {3, "plain words", "Understood", "", ""},
        {0, "", "Accept", "", "Language/"},
    };
    for (const Case& c : cases) {
        const std::string texts[4] = {"m", "", "", c.fourth};
        const alert_request r = alert_make_request(texts, c.kind, "src/mod.cpp", 9);
        EXPECT_EQ(r.button, c.button) << c.fourth;
        EXPECT_EQ(r.learn_more, c.learn_more) << c.fourth;
        EXPECT_EQ(r.title, c.title) << c.fourth;
        // The location depends only on the module and line passed in, so it is the same for every
        // kind.
        EXPECT_EQ(r.location, "(mod.cpp:9)");
    }
}

TEST_F(Alert, Routes)
{
    // Columns: the options, whether the drawn interface is ready, the alert kind, whether all
    // texts are empty, the expected box and dialog counts, whether a record is logged, and the
    // exit code (-1 when BTN_alert returned). Kind 0 outside scripts is shown but logs no record.
    // Kind 2 exits with 0 unless the run is scripted.
    struct Case {
        const char* options; bool ui_ready; int kind; bool empty;
        int boxes, dialogs; bool record; int exit_code;
    } cases[] = {
        // Scripted runs: log record only; fatal kinds exit with 1.
        {"--qa_script", false, 1, false, 0, 0, true, -1},
        {"--qa_script", true, 0, false, 0, 0, true, -1},
        {"--qa_script", true, 2, false, 0, 0, true, 1},
        {"--fps_test --load_smo=a", false, 3, false, 0, 0, true, 1},
        // "--script" is scripted but still shows alerts.
        {"--script", false, 1, false, 1, 0, true, -1},
        // Before the drawn interface: the message box.
        {"", false, 0, false, 1, 0, false, -1},
        {"", false, 1, false, 1, 0, true, -1},
        {"", false, 2, false, 1, 0, true, 0},
        {"", false, 3, false, 1, 0, true, 1},
        // The drawn dialog; nothing to show when every text is empty.
        {"", true, 0, false, 0, 1, false, -1},
        {"", true, 1, false, 0, 1, true, -1},
        {"", true, 2, true, 0, 0, true, 0},
        {"", true, 3, false, 0, 1, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "options '" << c.options << "' ui " << c.ui_ready << " kind " << c.kind);
        // Each row logs into its own file named by its row index, so the fifth row uses
        // "log4.txt"; a record left by an earlier row cannot satisfy a later one.
        const std::string path = dir + "log" + std::to_string(&c - cases) + ".txt";
        log_start(path);
        parse_options(c.options);
        alert_set_ui_ready(c.ui_ready);
        // Routes sets the dialog hook per case because TearDown clears it only after the whole
        // loop.
        alert_set_dialog(count_dialog);
        g_boxes = g_dialogs = 0;

        EXPECT_EQ(raise(c.kind, c.empty ? "" : "msg"), c.exit_code);
        EXPECT_EQ(g_boxes, c.boxes);
        EXPECT_EQ(g_dialogs, c.dialogs);
        // Lines wait in the log's buffers until a flush, so without this the file could still be
        // empty when it is read.
        flush_log();
        const std::string text = rig::read_file(path);
        EXPECT_EQ(text.find("| (x.cpp:42)") != std::string::npos, c.record) << text;
    }
}

TEST_F(Alert, RecordAndMessageBoxText)
{
    const std::string path = dir + "log.txt";
    log_start(path);
    // The interface is not ready, so the warning goes to the message box. The box joins the four
    // texts with newlines, and the empty third text leaves "\n\n" in the middle.
    BTN_alert("Cannot read.", "The disc is dirty.", "", "[ Retry Now ]", ALERT_WARNING, "core/files/FILE_ops.cpp", 311);
    EXPECT_EQ(g_box_text, "Cannot read.\nThe disc is dirty.\n\n[ Retry Now ]");
    flush_log();
    const char* texts[4] = {"Cannot read.", "The disc is dirty.", "", "[ Retry Now ]"};
    EXPECT_EQ(rig::read_file(path), framed_record("W/", texts, "(FILE_ops.cpp:311)"));
}

TEST_F(Alert, ReenteredAlertEndsWithCodeOne)
{
    const std::string path = dir + "log.txt";
    log_start(path);
    alert_set_ui_ready(true);
    alert_set_dialog(reentering_dialog);
    // Both alerts are warnings, which alone return without exiting (see Routes), yet the nested
    // run ends with code 1.
    EXPECT_EQ(raise(ALERT_WARNING), 1);
    EXPECT_EQ(g_dialogs, 1);
    EXPECT_EQ(g_boxes, 1);  // the inner alert falls back to the message box
    EXPECT_EQ(g_box_text, "inner\n\n\n");
    const std::string text = rig::read_file(path);  // log_close ran before the exit
    EXPECT_NE(text.find("| (inner.cpp:7)"), std::string::npos) << text;
    EXPECT_EQ(text.find("| (x.cpp:42)"), std::string::npos) << "the outer alert never finished";
}

// The real exit, in a child process.
TEST(AlertDeath, FatalKindsEndTheProcess)
{
    // The threadsafe style re-runs this test in a fresh process: the child
    // finds the parent's folder through the environment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe child starts with this variable set by the parent's scoped_env below, so both
    // processes use the same folder.
    const char* inherited = std::getenv("SKYRELM_ALERT_DEATH_DIR");
    // Only the parent owns (and at its end removes) the folder.
    const std::unique_ptr<rig::temp_dir> own(inherited ? nullptr : new rig::temp_dir("skyrelm_ui"));
    const std::string dir = inherited ? inherited : own->path();
    ASSERT_FALSE(dir.empty());
    const rig::scoped_env death_dir("SKYRELM_ALERT_DEATH_DIR", dir);
    const std::string log3 = dir + "kind3.txt", log2 = dir + "kind2.txt", logq = dir + "qa.txt";

    // The child does not run the fixture, so it holds the clock itself. The death test matches the
    // heading and the first text that the alert writes to stderr.
    EXPECT_EXIT(
        {
            rig::log_capture::hold_clock();
            log_start(log3);
            BTN_alert("Broken contract.", "index 9 of 3", "", "Please report this to Corvane Research.",
                      ALERT_INTERNAL, "core/installer/plan.cpp", 77);
        },
        ::testing::ExitedWithCode(1), "Skyrelm-System Message\nBroken contract.");
    const char* texts[4] = {"Broken contract.", "index 9 of 3", "", "Please report this to Corvane Research."};
    // The parent reads the log the child left behind before it exited; internal alerts are logged
    // at level "E/".
    EXPECT_EQ(rig::read_file(log3), framed_record("E/", texts, "(plan.cpp:77)"));

    // Outside scripts the fatal kind ends the process with code 0.
    EXPECT_EXIT(
        {
            log_start(log2);
            BTN_alert("I cannot open the graphics interface file!", "", "", "", ALERT_FATAL, "hl_init", 1369);
        },
        ::testing::ExitedWithCode(0), "Skyrelm-System Message");
    EXPECT_NE(rig::read_file(log2).find("| (hl_init:1369)"), std::string::npos);

    // Scripted: no message box, exit code 1 even for kind 2.
    EXPECT_EXIT(
        {
            parse_options("--qa_script");
            log_start(logq);
            BTN_alert("fatal in a script", "", "", "", ALERT_FATAL, "x.cpp", 1);
        },
        ::testing::ExitedWithCode(1), "^$");
    EXPECT_NE(rig::read_file(logq).find("| fatal in a script"), std::string::npos);
}

namespace {

// returned records whether BTN_alert came back on the worker thread.
struct worker_job {
    int kind;
    bool returned = false;
};

int raise_on_worker(void* arg)
{
    worker_job* job = static_cast<worker_job*>(arg);
    BTN_alert("From a worker.", "d1", "d2", "[ Okay ]", job->kind, "core/installer/stage.cpp", 88);
    job->returned = true;
    // 5 reaches the joiner only when the alert returned; in the cases where it ends the thread,
    // the join reports 0 instead.
    return 5;
}

}  // namespace

// Off the main thread an alert shows nothing: kind 1 goes to the warning
// queue and the thread carries on, kinds 2 and 3 go to the fatal queue and
// end the thread, kind 0 is dropped.
TEST_F(Alert, FromWorkerThreads)
{
    // Both queues are drained first, so reports left by earlier tests cannot be taken as this
    // test's.
    UTL_threads_init(false);
    exce_class drained;
    while (UTL_take_thread_report(UTL_REPORT_WARNINGS, &drained)) {}
    while (UTL_take_thread_report(UTL_REPORT_FATAL, &drained)) {}

    // queue -1 means the report lands in neither queue.
    struct Case { int kind; bool returned; int queue; } cases[] = {
        {ALERT_LANGUAGE, true, -1},
        {ALERT_WARNING, true, UTL_REPORT_WARNINGS},
        {ALERT_FATAL, false, UTL_REPORT_FATAL},
        {ALERT_INTERNAL, false, UTL_REPORT_FATAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        worker_job job{c.kind};
        UTL_thread thread;
        ASSERT_TRUE(UTL_create_thread(raise_on_worker, &job, &thread));
        const int code = UTL_join_thread(&thread);
        EXPECT_EQ(job.returned, c.returned);
        EXPECT_EQ(code, c.returned ? 5 : 0);
        // Nothing is shown off the main thread, so neither hook is called.
        EXPECT_EQ(g_boxes + g_dialogs, 0);

        exce_class warning, fatal;
        // Both queues are taken on every row, so a report cannot carry over into the next row's
        // checks.
        const bool got_warning = UTL_take_thread_report(UTL_REPORT_WARNINGS, &warning);
        const bool got_fatal = UTL_take_thread_report(UTL_REPORT_FATAL, &fatal);
        EXPECT_EQ(got_warning, c.queue == UTL_REPORT_WARNINGS);
        EXPECT_EQ(got_fatal, c.queue == UTL_REPORT_FATAL);
        if (got_warning || got_fatal) {
            // The queued report keeps the kind, the texts and the source position given to
            // BTN_alert.
            const exce_class& r = got_warning ? warning : fatal;
            EXPECT_EQ(r.kind, c.kind);
            EXPECT_EQ(r.texts[0], "From a worker.");
            EXPECT_EQ(r.texts[3], "[ Okay ]");
            EXPECT_EQ(r.source_module, "core/installer/stage.cpp");
            EXPECT_EQ(r.source_line, 88);
        }
    }
}
