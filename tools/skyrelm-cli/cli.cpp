// skyrelm-cli: the flows of the headless front end.
//
//   1. Terminal helpers: progress line, answers
//   2. Texts of the run's states, failures and notices
//   3. The loop around the run (installer/ins_run.h): questions, discs, Ctrl-C
//   4. Commands: what each says when its run has ended
#include <poll.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cli.h"
#include "config/settings.h"
#include "files/FILE_ops.h"
#include "files/FILE_text.h"
#include "host/hl_start.h"
#include "installer/ins_run.h"
#include "installer/ins_server.h"
#include "installer/ins_source.h"
#include "services/hl_log.h"
#include "services/hl_options.h"

// Drives one installer run from the parsed arguments to an exit code. cli_run builds the request
// with request_of, then drive steps the run in a loop: it prints notices, the source, the plan and
// a progress line, answers modified-file questions from the terminal or a fixed policy, and waits
// for discs. Once the run ends, summarise and say_unfinished, or verify_summary for verify, print
// the closing lines and may change the exit code. All terminal text goes through printable, so
// control characters from outside text are escaped. Both drive and read_answer_line poll
// cli_interrupted; once it is set, the run is cancelled on the next pass.
std::atomic<bool> cli_interrupted{false};
// The stream say writes to; standard output unless it is pointed elsewhere.
FILE* cli_out = stdout;

namespace {

// Names, paths and messages come from manifests, mirrors and discs: what
// reaches the terminal shows their control characters escaped (a release
// name must not clear the screen). The line breaks are our own.
std::string printable(const std::string& text)
{
    // Splits on '\n', escapes each piece and joins the pieces with the original breaks. Because
    // the loop runs while start <= size, a trailing newline yields an empty last piece: "a\nb\n"
    // gives "a", "b", "" and comes back as "a\nb\n". Empty text makes one pass and returns "".
    std::string out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out += text_escape_controls(text.substr(start, end - start));
        if (end < text.size()) out += '\n';
        start = end + 1;
    }
    return out;
}

void print_to(FILE* to, const char* format, va_list args)
{
    // The first vsnprintf only measures the text and uses up its va_list, so it works on a copy
    // and the second pass reuses the original args. A negative count means a format error, and
    // nothing is printed.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) return;
    // One extra byte for the terminator vsnprintf writes; the resize drops it again.
    std::string text(size_t(n) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, args);
    text.resize(size_t(n));
    std::fputs(printable(text).c_str(), to);
    // Flushed on every call, so each line appears at once, even when output is piped.
    std::fflush(to);
}

// Standard error, escaped like say().
void tell(const char* format, ...) __attribute__((format(printf, 1, 2)));
void tell(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    print_to(stderr, format, args);
    va_end(args);
}

}  // namespace

// Like tell, but writes to cli_out instead of standard error.
void say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    print_to(cli_out, format, args);
    va_end(args);
}

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// A 5 ms pause between run steps, so the loop does not spin the CPU.
void frame_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

// Decimal units: 2516582000 bytes gives "2.52 GB", 1500 gives "1.5 kB" and 999 gives "999 B".
std::string human_bytes(double bytes)
{
    char text[32];
    if (bytes >= 1e9) std::snprintf(text, sizeof text, "%.2f GB", bytes / 1e9);
    else if (bytes >= 1e6) std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    else if (bytes >= 1e3) std::snprintf(text, sizeof text, "%.1f kB", bytes / 1e3);
    else std::snprintf(text, sizeof text, "%.0f B", bytes);
    return text;
}

std::string human_time(double s)
{
    // Negative times show as zero; the rest round to the nearest second. For example, 3725.4 s
    // becomes 3725, shown as "1:02:05", and 59.6 s becomes 60, shown as "1:00".
    if (s < 0) s = 0;
    const long t = static_cast<long>(s + 0.5);
    char text[32];
    if (t >= 3600) std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
    else std::snprintf(text, sizeof text, "%ld:%02ld", t / 60, t % 60);
    return text;
}

// ===========================================================================
// 1. Terminal helpers

// One status line: redrawn in place on a terminal, else printed every few
// seconds so logs of scripted runs stay short.
class progress_line {
public:
    // Redraws in place only when standard error is a terminal.
    explicit progress_line(bool quiet) : quiet_(quiet), tty_(isatty(2) == 1) {}
    void show(const std::string& text, bool force = false)
    {
        if (quiet_) return;
        const double now = seconds_since(start_);
        // Lines are throttled to one per 0.2 s on a terminal and one per 5 s otherwise; force
        // bypasses this, as for the final 100% line.
        if (!force && now - last_ < (tty_ ? 0.2 : 5.0)) return;
        last_ = now;
        const std::string shown = printable(text);
        if (tty_) {
            // '\r' returns to the start of the line, and the text is padded or cut to exactly 100
            // columns, so a shorter line fully covers a longer one drawn before it.
            std::fprintf(stderr, "\r%-100.100s", shown.c_str());
        } else {
            std::fprintf(stderr, "%s\n", shown.c_str());
        }
        shown_ = true;
    }
    void end()
    {
        // Ends the redrawn line, so the next message starts on a new line rather than after the
        // status text.
        if (!quiet_ && tty_ && shown_) std::fputc('\n', stderr);
        shown_ = false;
        // Resets last_ so the next show prints at once: now minus -100 is always past either
        // threshold.
        last_ = -100;
    }

private:
    bool quiet_, tty_;
    bool shown_ = false;
    clock_type::time_point start_ = clock_type::now();
    // Starts at -100 so the first show is never throttled.
    double last_ = -100;
};

// Reads one line from standard input; false at end of input or Ctrl-C.
bool read_answer_line(std::string& line)
{
    line.clear();
    for (;;) {
        if (cli_interrupted.load()) return false;
        pollfd p{0, POLLIN, 0};
        // Polls in 200 ms slices, so Ctrl-C is noticed within that time even while no key is
        // typed. A failed poll, such as one interrupted by a signal, is simply retried.
        const int r = poll(&p, 1, 200);
        if (r < 0) continue;
        if (r == 0) continue;
        char c;
        const ssize_t got = read(0, &c, 1);
        // At end of input, a partly typed line still counts as an answer; with nothing typed it is
        // false.
        if (got <= 0) return !line.empty();
        if (c == '\n') return true;
        // Carriage returns are dropped, so CRLF input gives the same line as LF input.
        if (c != '\r') line += c;
    }
}

// ===========================================================================
// 2. Texts of the run's states, failures and notices

const char* os_tag(int os)
{
    static const char* const tags[] = {"ALL", "APL", "IBM", "LIN"};
    // Only platform numbers 0 to 3 have a tag; any other number shows as "?".
    return os >= 0 && os <= 3 ? tags[os] : "?";
}

std::string resume_note_of(const ins_resume_record& rec)
{
    return "resuming the install started on " + rec.started + ": " + std::to_string(resume_cell_count(rec)) +
           " scenery cells";
}

std::string progress_text(const ins_run_progress& p, double elapsed)
{
    const double done_kb = p.done_kb, total_kb = p.total_kb;
    // When the total is zero, the progress shows as 100%.
    const double pct = total_kb > 0 ? 100.0 * done_kb / total_kb : 100.0;
    // Rates are in kB/s of 1000 bytes, while done_kb and total_kb count 1024 bytes; the factor
    // 1.024 converts between the two. For example, 1024 KB left at 1024 kB/s gives 1.024 s, shown
    // as "0:01".
    double rate_sum = 0;  // kB/s, 1000 bytes
    for (const ins_server_row& r : p.rows)
        if (r.rate >= 0) rate_sum += r.rate;
    // With no server rows the source is the DVD, so the rate is the average since the job began.
    if (p.rows.empty() && elapsed > 0) rate_sum = done_kb * 1.024 / elapsed;  // DVD: average so far
    const double left = (done_kb >= total_kb || rate_sum <= 0) ? 0 : (total_kb - done_kb) * 1.024 / rate_sum;
    char head[160];
    std::snprintf(head, sizeof head, "[%5.1f%%] %s of %s  %s/s  %s left", pct,
                  human_bytes(done_kb * 1024).c_str(), human_bytes(total_kb * 1024).c_str(),
                  human_bytes(rate_sum * 1000).c_str(), human_time(left).c_str());
    std::string text = head;
    // A DVD run counts as up, so the "no server" tail appears only when every server row is
    // paused.
    bool any_up = p.rows.empty();
    for (const ins_server_row& r : p.rows) {
        text += " | " + r.label + (r.rate < 0 ? " paused" : " " + human_bytes(r.rate * 1000) + "/s");
        any_up = any_up || r.rate >= 0;
    }
    if (!any_up) text += " | no server can be reached at the moment";
    return text;
}

void say_notice(const ins_run_notice& n)
{
    // Informational notes go to cli_out; warnings and server trouble go to standard error.
    switch (n.kind) {
    case ins_run_notice_kind::os_from_record:
        say("Ignoring --os=%s: the unfinished install is for %s.\n", n.b.c_str(), n.a.c_str());
        break;
    case ins_run_notice_kind::record_damaged: {
        const std::string what = n.c.empty() ? "it was left in place" : "it was renamed to " + n.c;
        tell("skyrelm-cli: warning: the resume record %s cannot be used (%s); %s. The scenery "
                             "already on disk decides which scenery this job keeps.\n",
                     n.a.c_str(), n.b.c_str(), what.c_str());
        break;
    }
    case ins_run_notice_kind::lock_not_held:
        tell("skyrelm-cli: note: %s; verifying without the lock, so what another installer "
                             "changes meanwhile may show as differences\n", n.a.c_str());
        break;
    case ins_run_notice_kind::registry:
        tell("skyrelm-cli: warning: %s could not be recorded in the install registry %s\n",
                     n.a.c_str(), n.b.c_str());
        break;
    case ins_run_notice_kind::desktop:
        tell("skyrelm-cli: warning: no desktop launchers were written in %s: %s\n", n.a.c_str(), n.b.c_str());
        break;
    case ins_run_notice_kind::servers_paused:
        tell("No server can be reached at the moment (%s); retrying.\n", n.a.c_str());
        break;
    case ins_run_notice_kind::files_given:
        say("Running as root: what this job makes in %s goes to its owner, %s, who can go on updating it.\n",
            n.b.c_str(), n.a.c_str());
        break;
    case ins_run_notice_kind::record_cells:
        say("Unfinished install started on %s: the %s recorded scenery cells become %s.\n", n.c.c_str(), n.a.c_str(),
            n.b.c_str());
        break;
    case ins_run_notice_kind::resuming:
    case ins_run_notice_kind::release_changed:
    case ins_run_notice_kind::servers_back: break;  // said with the release, or not worth a line
    }
}

int fail(const std::string& what)
{
    tell("skyrelm-cli: %s\n", what.c_str());
    log_line(LOG_ERROR, "INS", "skyrelm-cli: %s", what.c_str());
    // Says the failure on standard error, logs it and answers the generic failure code.
    return EXIT_FAILED;
}

int failure_exit(const cli_args& a, const ins_run_outcome& o)
{
    switch (o.failure) {
    // A busy folder is the only failure with its own exit code (EXIT_BUSY); the other cases here
    // add advice to the text and exit through fail.
    case ins_run_failure::busy:
        tell("skyrelm-cli: another installer is working on %s; nothing was changed (try again when "
                             "it has finished)\n", a.install_dir.c_str());
        log_line(LOG_ERROR, "INS", "skyrelm-cli: another installer is working on %s", a.install_dir.c_str());
        return EXIT_BUSY;
    case ins_run_failure::not_an_install:
        return fail(a.install_dir + " is not an install folder" +
                    (a.command == CMD_UPDATE ? " (use \"install\" for a new one)" : ""));
    case ins_run_failure::folder_exists:
        return fail(a.install_dir + " already exists (use \"update\" to complete or refresh an install)");
    case ins_run_failure::too_old: {
        return fail(std::string(a.demo ? "This demo installer is too old" : "This installer is too old") +
                    "; a newer one is available for download from " + settings_web_url() + ". " +
                    installer_too_old_page(a.demo));
    }
    case ins_run_failure::downgrade:
        return fail(o.sentence + " (--allow-downgrade installs it anyway)");
    case ins_run_failure::none:
    case ins_run_failure::lock:
    case ins_run_failure::folder_name:
    case ins_run_failure::create_folder:
    case ins_run_failure::temp_folder:
    case ins_run_failure::no_disc:
    case ins_run_failure::disc_set:
    case ins_run_failure::servers:
    case ins_run_failure::scan:
    case ins_run_failure::resume_record:
    case ins_run_failure::no_space:
    case ins_run_failure::folders:
    case ins_run_failure::files: break;
    }
    // Every other failure uses the sentence the run composed for it.
    return fail(o.sentence);
}

// Said once the source is known: the release, and the job a resume record
// steers.
void say_source(const cli_args& a, const ins_run& run)
{
    const ins_run_outcome& o = run.outcome();
    // Counts are the sizes of the global source and server lists after the run has filled them.
    if (a.dvd)
        say("Release %s from the DVD set in %s, %zu files in the manifest.\n", o.version.c_str(),
            install_source.dvd_root.c_str(), install_source.groups.size());
    else
        say("Release %s from %zu server(s), %zu files in the manifest.\n", o.version.c_str(),
            server_list.servers.size(), install_source.groups.size());
    if (!o.resumed) return;
    const ins_resume_record& rec = o.record;
    say("Resuming the install started on %s: %d scenery cells, platform %s, release %s.\n", rec.started.c_str(),
        resume_cell_count(rec), os_tag(rec.target_os), rec.release.c_str());
    // When a resumed install's recorded release differs from the current one, the run installs the
    // new release with the old selection.
    if (o.version != rec.release)
        say("The release is now %s: installing it with the selection recorded for %s.\n", o.version.c_str(),
            rec.release.c_str());
}

// ===========================================================================
// 3. The loop around the run

ins_run_request request_of(const cli_args& a)
{
    ins_run_request r;
    // Maps the command to the kind of run.
    switch (a.command) {
    case CMD_UPDATE: r.kind = ins_run_kind::update; break;
    case CMD_INSTALL: r.kind = ins_run_kind::new_install; break;
    case CMD_SCENERY: r.kind = ins_run_kind::scenery; break;
    case CMD_VERIFY: r.kind = ins_run_kind::verify; break;
    }
    r.install_dir = a.install_dir;
    r.source = a.dvd ? ins_run_source::discs : ins_run_source::mirrors;
    r.demo = a.demo;
    r.cdn = a.cdn;
    r.beta = a.beta;
    r.target_os = a.target_os;
    // Records whether --os was given explicitly, separate from its value, so the run can tell a
    // default from a request.
    r.target_os_given = has_option("--os");
    r.allow_downgrade = a.allow_downgrade;
    os_folder(OS_DIR_TEMP, r.temp_base);
    r.temp_prefix = "skyrelm-cli-";
    // Turns a cell spec into an edit: value 1 selects and 0 deselects. "all" covers every cell. A
    // spec cli_parse_cells rejects is dropped without a message.
    auto add = [&](const std::string& spec, int32_t value) {
        ins_cell_edit e;
        e.value = value;
        if (spec == "all") e.all = true;
        else if (!cli_parse_cells(spec, &e.west, &e.south, &e.east, &e.north)) return;
        r.cells.push_back(e);
    };
    // Only install reads the scenery choice. "default" and "all" are whole-map choices; "none"
    // adds no cells. Anything else is a comma list of specs with empty pieces skipped, so
    // "+40-120,,+30+000:+50+020" adds two edits.
    if (a.command == CMD_INSTALL) {
        if (a.scenery == "default") r.scenery = ins_run_scenery::default_regions;
        else if (a.scenery == "all") r.scenery = ins_run_scenery::all;
        else {
            r.scenery = ins_run_scenery::none;
            size_t start = 0;
            while (a.scenery != "none" && start <= a.scenery.size()) {
                size_t comma = a.scenery.find(',', start);
                if (comma == std::string::npos) comma = a.scenery.size();
                if (comma > start) add(a.scenery.substr(start, comma - start), 1);
                start = comma + 1;
            }
        }
    }
    // Additions are queued before removals, each list in its given order.
    for (const std::string& spec : a.add) add(spec, 1);
    for (const std::string& spec : a.remove) add(spec, 0);
    // The installer's launcher runs the window program built beside this one.
    struct utsname system {};
    // If uname fails, the machine is treated as not 64-bit when picking the window program's name.
    r.simulator_name = default_sim_exe_name(uname(&system) == 0 && machine_is_64bit(system.machine));
    std::string here;
    os_folder(OS_DIR_THIS_APP, here);
    // The launcher gets an installer program only when an executable of that name sits in this
    // program's folder.
    if (access((here + "skyrelm-installer").c_str(), X_OK) == 0) r.installer_program = here + "skyrelm-installer";
    return r;
}

// The modified-file question on the terminal, or the fixed policy.
int ask_modified(const cli_args& a, const std::string& full_path, bool deleting)
{
    // With a fixed policy the question is answered without being shown.
    if (a.modified == MODIFIED_KEEP) return ANSWER_KEEP;
    if (a.modified == MODIFIED_OVERWRITE) return ANSWER_REPLACE;
    const plan_question_texts t = make_plan_question_texts(full_path, deleting);
    tell("\n%s\n  %s\n%s\n", t.lines[0].c_str(), t.lines[1].c_str(), t.lines[2].c_str());
    // Buttons are listed in the order 1, 2, 4, 5, 3, but each number still maps to buttons[number
    // - 1]. Any reply other than a single digit from 1 to 5 is asked again.
    static const int order[] = {1, 2, 4, 5, 3};
    for (int answer : order) tell("  %d  %s\n", answer, t.buttons[answer - 1].c_str());
    for (;;) {
        tell("Answer (1-5): ");
        std::fflush(stderr);
        std::string line;
        if (!read_answer_line(line)) {
            tell("\n");
            // End of input or Ctrl-C counts as cancel.
            return ANSWER_CANCEL;
        }
        if (line.size() == 1 && line[0] >= '1' && line[0] <= '5') return line[0] - '0';
    }
}

// The run, stepped until it ends: EXIT_OK once it is done (the command's
// summary follows), else the exit code of how it ended.
int drive(const cli_args& a, ins_run& run, progress_line& progress)
{
    // These flags make each message, and the automatic confirm, happen once per run.
    bool confirmed = false, source_said = false, plan_said = false, disc_asked = false;
    ins_run_state before = run.state();
    const auto t0 = clock_type::now();
    auto job_t0 = t0;
    for (;;) {
        if (cli_interrupted.load()) {
            progress.end();
            // "Cancelling..." is said only where cancelling may take a moment: while writing or
            // waiting for a disc.
            if (run.state() == ins_run_state::writing || run.state() == ins_run_state::waiting_for_disc)
                tell("Cancelling...\n");
            run.cancel();
            return EXIT_CANCELLED;
        }
        const ins_run_state s = run.step();
        for (const ins_run_notice& n : run.take_notices()) {
            // Ends the status line first, so a notice never shares a line with it.
            progress.end();
            say_notice(n);
        }
        const ins_run_outcome& o = run.outcome();
        // The source is said the first time the run reaches scan or plan.
        if (!source_said && (s == ins_run_state::scan || s == ins_run_state::plan)) {
            progress.end();
            say_source(a, run);
            source_said = true;
        }
        // The plan is said on the step that leaves the question state for something other than
        // another question or the confirm state, and only if there is work to do.
        if (!plan_said && before == ins_run_state::question && s != ins_run_state::question &&
            s != ins_run_state::confirm && !o.up_to_date) {
            say("Plan: %d file(s) to install (%s to download), %d to delete, %d modified file(s) kept.\n",
                o.totals.files_to_install, human_bytes(o.totals.download_kb * 1024.0).c_str(),
                o.totals.files_to_delete, o.kept_modified);
            plan_said = true;
        }
        // The job clock restarts only on entering writing from another phase, so the rate leaves
        // out scanning and planning; coming back from a disc wait keeps it running.
        if (s == ins_run_state::writing && before != ins_run_state::writing &&
            before != ins_run_state::waiting_for_disc)
            job_t0 = clock_type::now();
        before = s;
        const ins_run_progress p = run.progress();
        switch (s) {
        case ins_run_state::server_check: {
            char text[96];
            std::snprintf(text, sizeof text, "Checking servers: %d%%", p.percent);
            progress.show(text);
            break;
        }
        case ins_run_state::scan: {
            char text[96];
            std::snprintf(text, sizeof text, "Scanning existing files: %.0f%%", p.fraction * 100);
            progress.show(text);
            break;
        }
        case ins_run_state::confirm:
            // Back from the question with "cancel": nothing was changed.
            if (confirmed) {
                progress.end();
                say("Cancelled: nothing was changed.\n");
                run.cancel();
                return EXIT_CANCELLED;
            }
            // The first confirm is accepted automatically; reaching confirm again means the
            // questions ended in cancel.
            confirmed = true;
            run.confirm();
            break;
        case ins_run_state::question:
            // An empty path means there is nothing to ask on this step.
            if (!run.question_path().empty()) {
                progress.end();
                // Marks the run confirmed, so a later return to confirm is taken as a cancel.
                confirmed = true;
                run.answer(ask_modified(a, run.question_path(), run.question_deleting()));
            }
            break;
        case ins_run_state::writing:
            // Cleared while writing, so the next disc change prompts again.
            disc_asked = false;
            // Until the job is built its total is unknown, not "100% of 0 B".
            if (p.total_kb > 0) progress.show(progress_text(p, seconds_since(job_t0)));
            break;
        case ins_run_state::waiting_for_disc:
            if (!disc_asked) {
                progress.end();
                tell("\nPlease insert DVD number %d, then wait a few moments for the DVD to be "
                                     "recognized by your computer.\n", run.disc_needed());
                // Without interactive mode the run stops instead of waiting, and the message says
                // how to continue with the right disc.
                if (!a.interactive) {
                    const int disc = run.disc_needed();
                    run.stop();
                    const ins_run_outcome& out = run.outcome();
                    tell(
                                 "Run \"skyrelm-cli update %s --dvd\" with DVD number %d in the drive to go on%s.\n",
                                 a.install_dir.c_str(), disc,
                                 out.record.started.empty() ? "" : (", " + resume_note_of(out.record)).c_str());
                    return EXIT_NEED_DISC;
                }
                tell("(waiting; Ctrl-C cancels)\n");
                disc_asked = true;
            }
            // Checks for the disc every 300 ms or so.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            run.look_for_disc();
            break;
        case ins_run_state::file_error: run.answer_file_error(false); break;
        case ins_run_state::done:
            // The final line is forced to 100% by setting done and total to the planned download.
            if (o.writing_started && o.totals.files_to_install > 0) {
                ins_run_progress last = p;
                last.done_kb = last.total_kb = float(o.totals.download_kb);
                progress.show(progress_text(last, seconds_since(job_t0)), true);
            }
            progress.end();
            return EXIT_OK;
        case ins_run_state::failed: progress.end(); return failure_exit(a, o);
        case ins_run_state::cancelled: progress.end(); return EXIT_CANCELLED;
        case ins_run_state::stopped: progress.end(); return EXIT_NEED_DISC;
        case ins_run_state::locking:
        case ins_run_state::source:
        case ins_run_state::plan:
        case ins_run_state::disk_space: break;
        }
        frame_pause();
    }
}

// ===========================================================================
// 4. Commands: what each says when its run has ended

void say_undeleted(const ins_run_outcome& o)
{
    if (o.undeleted.empty()) return;
    say("  could not delete %zu file(s):\n", o.undeleted.size());
    for (const ins_delete_failure& f : o.undeleted) {
        say("    %s: %s\n", f.path.c_str(), f.reason.c_str());
        log_line(LOG_ERROR, "INS", "skyrelm-cli: could not delete %s: %s", f.path.c_str(), f.reason.c_str());
    }
}

// The summary of a command that changes the folder; answers the exit code.
int summarise(const cli_args& a, const ins_run& run, int r)
{
    const ins_run_outcome& o = run.outcome();
    const char* what = a.command == CMD_INSTALL ? "install into" : a.command == CMD_SCENERY ? "scenery of" : "update of";
    // An up-to-date folder exits with EXIT_NOTHING rather than EXIT_OK.
    if (r == EXIT_OK && o.up_to_date) {
        say("Summary: %s %s: already up to date (release %s)%s.\n", what, a.install_dir.c_str(), o.version.c_str(),
            o.kept_modified ? (", " + std::to_string(o.kept_modified) + " modified file(s) kept").c_str() : "");
        return EXIT_NOTHING;
    }
    if (r != EXIT_OK) {
        // Failed, cancelled or stopped runs get a summary line only if writing began; undeleted
        // files are listed in every case.
        if (o.writing_started)
            say("Summary: %s %s: %s.\n", what, a.install_dir.c_str(),
                r == EXIT_CANCELLED ? "cancelled" : r == EXIT_NEED_DISC ? "stopped, next DVD needed" : "failed");
        say_undeleted(o);
        return r;
    }
    // installed_kb converted to bytes per second, with 0 when no time was measured.
    const double rate = o.seconds > 0 ? o.installed_kb * 1024.0 / o.seconds : 0;
    say("Summary: %s %s: %s, release %s.\n", what, a.install_dir.c_str(), o.undeleted.empty() ? "done" : "not complete",
        o.version.c_str());
    say("  installed %d file(s), %s in %.1f s (%s/s), deleted %d, kept %d modified, %d retr%s.\n", o.installed,
        human_bytes(o.installed_kb * 1024.0).c_str(), o.seconds, human_bytes(rate).c_str(), o.deleted,
        o.kept_modified, o.retries, o.retries == 1 ? "y" : "ies");
    say_undeleted(o);
    // A run that finished but left files undeleted still exits as a failure.
    return o.undeleted.empty() ? EXIT_OK : EXIT_FAILED;
}

// What is left of an unfinished new install once the run has ended.
void say_unfinished(const cli_args& a, const ins_run& run, int r)
{
    const ins_run_outcome& o = run.outcome();
    const std::string dvd = a.dvd ? " --dvd" : "";
    switch (a.command) {
    case CMD_UPDATE:
        // For update, lines appear only when a resume record was used; a missing disc already had
        // its own message.
        if (!o.resumed) return;
        if (r == EXIT_OK || r == EXIT_NOTHING)
            say("  Resumed the install started on %s: %d scenery cells; the install is complete.\n",
                o.record.started.c_str(), resume_cell_count(o.record));
        else if (r != EXIT_NEED_DISC)
            say("  The install started on %s is still unfinished; \"skyrelm-cli update\" goes on with it.\n",
                o.record.started.c_str());
        return;
    case CMD_INSTALL:
        // A new install that failed after writing began can be finished with update; the note
        // gives the resume record's details.
        if (r == EXIT_FAILED && o.writing_started)
            say("The install is unfinished: \"skyrelm-cli update %s%s\" finishes it (%s).\n", a.install_dir.c_str(),
                dvd.c_str(), resume_note_of(o.record).c_str());
        return;
    case CMD_SCENERY:
        if (o.resumed && r != EXIT_CANCELLED)
            say("  The install started on %s is not complete yet: \"skyrelm-cli update %s%s\" finishes it.\n",
                o.record.started.c_str(), a.install_dir.c_str(), dvd.c_str());
        return;
    case CMD_VERIFY: return;
    }
}

int verify_summary(const cli_args& a, const ins_run& run)
{
    const ins_run_outcome& o = run.outcome();
    int missing = 0, outdated = 0, modified = 0, unwanted = 0, special = 0;
    for (const ins_run_difference& d : o.differences) {
        const char* what = "";
        switch (d.what) {
        // Comma expressions set the label and count the kind in one statement.
        case ins_difference::missing: what = "missing", ++missing; break;
        case ins_difference::older: what = "older version", ++outdated; break;
        case ins_difference::modified: what = "modified", ++modified; break;
        case ins_difference::unwanted: what = "no longer used", ++unwanted; break;
        case ins_difference::not_a_file: what = "not a file", ++special; break;
        }
        // Entries that are not regular files show the run's text, not the path.
        say("  %-15s %s\n", what, d.what == ins_difference::not_a_file ? d.text.c_str() : d.path.c_str());
    }
    say("Summary: verify of %s against release %s: %d file(s) match, %d missing, %d older version, "
        "%d modified, %d no longer used%s.\n",
        a.install_dir.c_str(), o.version.c_str(), o.matching, missing, outdated, modified, unwanted,
        special ? (", " + std::to_string(special) + " not a regular file").c_str() : "");
    // Any difference at all gives EXIT_DIFFERS.
    return o.differences.empty() ? EXIT_OK : EXIT_DIFFERS;
}

}  // namespace

bool cli_parse_cells(const std::string& spec, int* west, int* south, int* east, int* north)
{
    auto corner = [](const std::string& t, int* lon_cell, int* lat_cell) {
        // A corner has seven characters: a sign and two digits of latitude, then a sign and three
        // of longitude. For example, "+40-120" means latitude 40, longitude -120.
        if (t.size() != 7 || (t[0] != '+' && t[0] != '-') || (t[3] != '+' && t[3] != '-')) return false;
        for (int i : {1, 2, 4, 5, 6})
            if (t[i] < '0' || t[i] > '9') return false;
        const int lat = std::atoi(t.substr(0, 3).c_str());
        const int lon = std::atoi(t.substr(3).c_str());
        // Corners must be whole multiples of 10 within -90..80 latitude and -180..170 longitude;
        // tile_cell_of then turns them into cell indices.
        if (lat < -90 || lat > 80 || lon < -180 || lon > 170 || lat % 10 || lon % 10) return false;
        return tile_cell_of(lat, lon, lon_cell, lat_cell);
    };
    const size_t colon = spec.find(':');
    // A single corner gives a one-cell range, with east equal to west and north equal to south.
    if (colon == std::string::npos) {
        if (!corner(spec, west, south)) return false;
        *east = *west;
        *north = *south;
        return true;
    }
    int w2, s2;
    if (!corner(spec.substr(0, colon), west, south) || !corner(spec.substr(colon + 1), &w2, &s2)) return false;
    *east = w2;
    *north = s2;
    // Each axis is ordered on its own, so "+50+020:+30+000" gives the same rectangle as
    // "+30+000:+50+020".
    if (*east < *west) std::swap(*east, *west);
    if (*north < *south) std::swap(*north, *south);
    return true;
}

int cli_run(const cli_args& args)
{
    progress_line progress(args.quiet);
    ins_run run(request_of(args));
    int r = drive(args, run, progress);
    if (args.command == CMD_VERIFY) {
        // The verify listing is printed only after a run that completed; its result replaces
        // EXIT_OK.
        if (r == EXIT_OK) r = verify_summary(args, run);
    } else {
        // summarise may change the code (EXIT_NOTHING, EXIT_FAILED), and say_unfinished works from
        // that changed code.
        r = summarise(args, run, r);
        say_unfinished(args, run, r);
    }
    // A bare "Cancelled." only after Ctrl-C; a cancel from the question has already said its own
    // line.
    if (r == EXIT_CANCELLED && cli_interrupted.load()) say("Cancelled.\n");
    std::fflush(cli_out);
    return r;
}
