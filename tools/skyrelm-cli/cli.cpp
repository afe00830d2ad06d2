// skyrelm-cli: the flows of the headless front end.
//
//   1. Terminal helpers: progress line, question, disc prompt
//   2. Steps: temp folder, manifest from the mirrors or a DVD set, scan
//   3. The job loop around install_step
//   4. Commands: update, install, scenery, verify
#include <poll.h>
#include <sys/stat.h>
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
#include "files/FILE_ops.h"
#include "installer/ins_job.h"
#include "installer/ins_lock.h"
#include "installer/ins_plan.h"
#include "installer/ins_registry.h"
#include "installer/ins_resume.h"
#include "installer/ins_scan_stages.h"
#include "installer/ins_server.h"
#include "installer/ins_source.h"
#include "ui/hl_log.h"
#include "ui/hl_options.h"

std::atomic<bool> cli_interrupted{false};
FILE* cli_out = stdout;

void say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(cli_out, format, args);
    va_end(args);
    std::fflush(cli_out);
}

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

void frame_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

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
    explicit progress_line(bool quiet) : quiet_(quiet), tty_(isatty(2) == 1) {}
    void show(const std::string& text, bool force = false)
    {
        if (quiet_) return;
        const double now = seconds_since(start_);
        if (!force && now - last_ < (tty_ ? 0.2 : 5.0)) return;
        last_ = now;
        if (tty_) {
            std::fprintf(stderr, "\r%-100.100s", text.c_str());
        } else {
            std::fprintf(stderr, "%s\n", text.c_str());
        }
        shown_ = true;
    }
    void end()
    {
        if (!quiet_ && tty_ && shown_) std::fputc('\n', stderr);
        shown_ = false;
        last_ = -100;
    }

private:
    bool quiet_, tty_;
    bool shown_ = false;
    clock_type::time_point start_ = clock_type::now();
    double last_ = -100;
};

// Reads one line from standard input; false at end of input or Ctrl-C.
bool read_answer_line(std::string& line)
{
    line.clear();
    for (;;) {
        if (cli_interrupted.load()) return false;
        pollfd p{0, POLLIN, 0};
        const int r = poll(&p, 1, 200);
        if (r < 0) continue;
        if (r == 0) continue;
        char c;
        const ssize_t got = read(0, &c, 1);
        if (got <= 0) return !line.empty();
        if (c == '\n') return true;
        if (c != '\r') line += c;
    }
}

// The modified-file question on the terminal, or a fixed policy.
class cli_question : public ins_plan_question {
public:
    explicit cli_question(int policy) : policy_(policy) {}
    int ask(const std::string& full_path, bool deleting) override
    {
        ++asked;
        if (policy_ == MODIFIED_KEEP) return ANSWER_KEEP;
        if (policy_ == MODIFIED_OVERWRITE) return ANSWER_REPLACE;
        const plan_question_texts t = make_plan_question_texts(full_path, deleting);
        std::fprintf(stderr, "\n%s\n  %s\n%s\n", t.lines[0].c_str(), t.lines[1].c_str(), t.lines[2].c_str());
        static const int order[] = {1, 2, 4, 5, 3};
        for (int a : order) std::fprintf(stderr, "  %d  %s\n", a, t.buttons[a - 1].c_str());
        for (;;) {
            std::fprintf(stderr, "Answer (1-5): ");
            std::fflush(stderr);
            std::string line;
            if (!read_answer_line(line)) {
                std::fprintf(stderr, "\n");
                return ANSWER_CANCEL;
            }
            if (line.size() == 1 && line[0] >= '1' && line[0] <= '5') return line[0] - '0';
        }
    }
    int asked = 0;

private:
    int policy_;
};

// ===========================================================================
// 2. Steps

struct run_state {
    const cli_args* args = nullptr;
    std::string temp;  // private temp folder, ends in '/'
    ins_private_temp temp_folder;
    ins_folder_lock lock;       // held on the install folder for the whole run
    bool created_folder = false;  // install: this run made the install folder
    bool job_started = false;     // files may have been written into it
    progress_line progress{false};
    std::string version;
    std::string resume_note;  // "resuming the install started on ...", while a resume record steers the job
    plan_scope scope;         // what the scan, the plan and the job cover; from the options and the command
    int32_t availability[TILE_CELL_COUNT] = {};  // tile availability grid of the loaded source
    ins_plan_totals totals;   // of the last plan of the loaded source
};

const char* const TEMP_PREFIX = "skyrelm-cli-";

// The private temp folder; folders that killed runs left behind go first.
bool make_temp(run_state& st)
{
    std::string base;
    os_folder(OS_DIR_TEMP, base);
    ins_clean_stale_temps(base, TEMP_PREFIX);
    const status_t code = st.temp_folder.create(base, TEMP_PREFIX);
    if (code) {
        std::fprintf(stderr, "skyrelm-cli: cannot create a temporary folder in %s: %s\n", base.c_str(),
                     get_error_message(code).c_str());
        return false;
    }
    st.temp = st.temp_folder.path();
    return true;
}

int fail(const std::string& what)
{
    std::fprintf(stderr, "skyrelm-cli: %s\n", what.c_str());
    log_line(LOG_ERROR, "INS", "skyrelm-cli: %s", what.c_str());
    return EXIT_FAILED;
}

int busy(const std::string& dir)
{
    std::fprintf(stderr, "skyrelm-cli: another installer is working on %s; nothing was changed (try again when "
                         "it has finished)\n", dir.c_str());
    log_line(LOG_ERROR, "INS", "skyrelm-cli: another installer is working on %s", dir.c_str());
    return EXIT_BUSY;
}

// Update, scenery and verify hold the folder for the whole run: a second job
// would delete this one's part files, or read a half-written folder. Install
// locks the folder as it creates it (cmd_install).
int lock_folder(run_state& st)
{
    const cli_args& a = *st.args;
    if (a.command == CMD_INSTALL || FILE_is_dir(a.install_dir) != 1) return EXIT_OK;  // the command says what is wrong
    const bool reading = a.command == CMD_VERIFY;
    const int r = st.lock.acquire(a.install_dir, reading ? INS_LOCK_SHARED : INS_LOCK_EXCLUSIVE);
    if (r == INS_LOCK_BUSY) return busy(a.install_dir);
    if (r != INS_LOCK_OK) {
        if (!reading) return fail("cannot lock " + a.install_dir + ": " + st.lock.error_text());
        std::fprintf(stderr, "skyrelm-cli: note: %s; verifying without the lock, so what another installer "
                             "changes meanwhile may show as differences\n", st.lock.error_text().c_str());
    }
    return EXIT_OK;
}

// Server list and manifest from the lookup server and the first mirror.
int fetch_manifest(run_state& st)
{
    const cli_args& a = *st.args;
    download_directory dd(a.demo, a.cdn, a.beta, st.temp);
    while (!dd.finished()) {
        if (cli_interrupted.load()) return EXIT_CANCELLED;
        dd.do_work();
        char text[96];
        std::snprintf(text, sizeof text, "Checking servers: %d%%", dd.progress());
        st.progress.show(text);
        frame_pause();
    }
    st.progress.end();
    if (dd.state == DD_TOO_OLD) {
        const ins_too_old_notice n = installer_too_old_notice(a.demo);
        return fail(n.message + " " + n.page_url);
    }
    if (dd.state == DD_FAILED)
        return fail("cannot get the release from the servers: " +
                    (dd.error_text.empty() ? get_error_message(dd.error) : dd.error_text));
    st.version = install_source.version_folder;
    say("Release %s from %zu server(s), %zu files in the manifest.\n", st.version.c_str(),
                server_list.servers.size(), install_source.groups.size());
    return EXIT_OK;
}

int load_dvd(run_state& st)
{
    reset_install_source(install_source);
    std::string message;
    const int r = load_dvd_source(install_source, st.temp, &message);
    if (r != 0) {
        if (r == LOAD_NO_DRIVE)
            return fail("no DVD of the set found (optical drives and SKYRELM_OPTICAL_ROOTS)");
        return fail("cannot read the DVD set (code " + std::to_string(r) + ")" +
                    (message.empty() ? "" : ": " + message));
    }
    st.version = install_source.version_folder;
    say("Release %s from the DVD set in %s, %zu files in the manifest.\n", st.version.c_str(),
                install_source.dvd_root.c_str(), install_source.groups.size());
    return EXIT_OK;
}

int load_source(run_state& st)
{
    const int r = st.args->dvd ? load_dvd(st) : fetch_manifest(st);
    if (r != EXIT_OK) return r;
    // A new source: its availability grid, and the totals of any plan of an
    // earlier source are void.
    build_tile_availability(install_source, st.availability);
    st.totals = ins_plan_totals{};
    return EXIT_OK;
}

// The file filters become part of the scope: the plan after the scan covers
// the same files.
int run_scan(run_state& st, bool base, bool tile, bool quick)
{
    st.scope.include_base_files = base;
    st.scope.include_tile_files = tile;
    scan_begin(st.args->install_dir, st.scope);
    int32_t next = 0;
    for (;;) {
        if (cli_interrupted.load()) {
            scan_cancel();
            st.progress.end();
            return EXIT_CANCELLED;
        }
        float fraction = 0;
        const int r = scan_step(next, quick, &fraction);
        if (r == SCAN_DONE) break;
        if (r == SCAN_FAILED) {
            scan_cancel();
            st.progress.end();
            std::string subject;
            const status_t code = scan_error(&subject);
            return fail("scan failed: " + get_error_message(code) + ": " + subject);
        }
        char text[96];
        std::snprintf(text, sizeof text, "Scanning existing files: %.0f%%", fraction * 100);
        st.progress.show(text);
        frame_pause();
    }
    st.progress.end();
    return EXIT_OK;
}

// Files the user changed and the plan leaves alone.
int count_kept_modified(const plan_scope& scope)
{
    int kept = 0;
    for (const ins_file_group& g : install_source.groups) {
        const ins_file_entry& e = g.current();
        if (!group_takes_part(e, scope) || e.install_mark || e.delete_mark) continue;
        if (classify_file(g) == HAVE_MODIFIED) ++kept;
    }
    return kept;
}

bool apply_cells(run_state& st, const std::vector<std::string>& specs, int value)
{
    for (const std::string& spec : specs) {
        if (spec == "all") {
            for (int i = 0; i < TILE_CELL_COUNT; ++i)
                if (st.availability[i]) st.scope.grid[i] = value;
            continue;
        }
        int w, s, e, n;
        if (!cli_parse_cells(spec, &w, &s, &e, &n)) return false;
        for (int x = w; x <= e; ++x)
            for (int y = s; y <= n; ++y) st.scope.grid[tile_cell_index(x, y)] = value;
    }
    return true;
}

// ===========================================================================
// 3. The job loop

struct job_outcome {
    int files = 0;
    double kb = 0;
    double seconds = 0;
    int retries = 0;
};

std::string progress_text(const std::vector<ins_server_row>& rows, double done_kb, double total_kb,
                          double elapsed)
{
    const double pct = total_kb > 0 ? 100.0 * done_kb / total_kb : 100.0;
    double rate_sum = 0;  // kB/s, 1000 bytes
    for (const ins_server_row& r : rows)
        if (r.rate >= 0) rate_sum += r.rate;
    if (rows.empty() && elapsed > 0) rate_sum = done_kb * 1.024 / elapsed;  // DVD: average so far
    const double left = (done_kb >= total_kb || rate_sum <= 0) ? 0 : (total_kb - done_kb) * 1.024 / rate_sum;
    char head[160];
    std::snprintf(head, sizeof head, "[%5.1f%%] %s of %s  %s/s  %s left", pct,
                  human_bytes(done_kb * 1024).c_str(), human_bytes(total_kb * 1024).c_str(),
                  human_bytes(rate_sum * 1000).c_str(), human_time(left).c_str());
    std::string text = head;
    bool any_up = rows.empty();
    for (const ins_server_row& r : rows) {
        text += " | " + r.label + (r.rate < 0 ? " paused" : " " + human_bytes(r.rate * 1000) + "/s");
        any_up = any_up || r.rate >= 0;
    }
    if (!any_up) text += " | no server can be reached at the moment";
    return text;
}

// Waits for the DVD holding the payload of `group`: polls the drives until
// one holds that payload. False when there is no terminal or on Ctrl-C.
bool wait_for_disc(run_state& st, int group, int* current_disk)
{
    const ins_file_entry& e = install_source.groups[group].current();
    if (e.disk == -1) {
        *current_disk = -1;
        return true;
    }
    const std::string rel = install_source.version_folder + "/" + payload_name(install_source, group);
    auto test = [&](const std::string& root) { return FILE_exists(root + rel) == 1; };
    std::string root = FILE_find_optical_drive(test);
    if (root.empty()) {
        std::fprintf(stderr, "\nPlease insert DVD number %d, then wait a few moments for the DVD to be "
                             "recognized by your computer.\n", e.disk + 1);
        if (!st.args->interactive) return false;
        std::fprintf(stderr, "(waiting; Ctrl-C cancels)\n");
        while (root.empty()) {
            if (cli_interrupted.load()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            root = FILE_find_optical_drive(test);
        }
    }
    install_source.dvd_root = root;
    *current_disk = e.disk;
    return true;
}

// Without a terminal to ask for the disc: which command goes on, and with
// which recorded job.
void say_next_disc(const run_state& st, int group)
{
    std::fprintf(stderr, "Run \"skyrelm-cli update %s --dvd\" with DVD number %d in the drive to go on%s.\n",
                 st.args->install_dir.c_str(), install_source.groups[group].current().disk + 1,
                 st.resume_note.empty() ? "" : (", " + st.resume_note).c_str());
}

int run_job(run_state& st, job_outcome& out, bool new_install)
{
    int next_submit = 0, next_done = 0;
    int current_disk = st.args->dvd ? 0 : -1;
    ins_job_config config;
    config.install_dir = st.args->install_dir;
    config.scope = st.scope;
    install_job().configure(config);
    st.job_started = true;
    if (st.args->dvd) {
        // Start with whichever disc the drive holds for the first file.
        for (int32_t g = 0; g < static_cast<int32_t>(install_source.groups.size()); ++g)
            if (install_source.groups[g].current().install_mark) {
                if (!wait_for_disc(st, g, &current_disk)) {
                    if (!cli_interrupted.load()) say_next_disc(st, g);
                    return EXIT_NEED_DISC;
                }
                break;
            }
    }
    const auto t0 = clock_type::now();
    bool warned_unreachable = false;
    for (;;) {
        if (cli_interrupted.load()) {
            st.progress.end();
            std::fprintf(stderr, "Cancelling...\n");
            cancel_job();
            // Only the folder this run created, and only while no other job can be in it.
            if (new_install && st.created_folder && st.lock.held()) {
                const status_t code = FILE_delete_dir_recursive(st.args->install_dir);
                if (code)
                    log_line(LOG_ERROR, "INS", "Recursive delete on %s failed: %s", st.args->install_dir.c_str(),
                             get_error_message(code).c_str());
            }
            return EXIT_CANCELLED;
        }
        const int r = install_step(&next_submit, current_disk, &next_done);
        std::vector<ins_server_row> rows;
        float done_kb = 0, total_kb = 0;
        job_progress(&rows, &done_kb, &total_kb);
        if (r == STEP_FINISHED) {
            st.progress.show(progress_text(rows, total_kb, total_kb, seconds_since(t0)), true);
            st.progress.end();
            break;
        }
        if (r == STEP_FAILED) {
            st.progress.end();
            const std::string message = install_job().error_sentence();
            cancel_job();
            return fail("install failed: " + message);
        }
        if (r == STEP_NEED_DISC) {
            st.progress.end();
            if (!wait_for_disc(st, next_submit, &current_disk)) {
                cancel_job();
                if (cli_interrupted.load()) return EXIT_CANCELLED;
                say_next_disc(st, next_submit);
                return EXIT_NEED_DISC;
            }
            continue;
        }
        if (r == STEP_ALL_SERVERS_PAUSED && !warned_unreachable) {
            std::string message;
            job_error(&message, false);
            st.progress.end();
            std::fprintf(stderr, "No server can be reached at the moment (%s); retrying.\n", message.c_str());
            warned_unreachable = true;
        } else if (r == STEP_RUNNING) {
            warned_unreachable = false;
        }
        st.progress.show(progress_text(rows, done_kb, total_kb, seconds_since(t0)));
        frame_pause();
    }
    const ins_job_stats s = job_stats();
    out.files = s.files;
    out.kb = s.total_kbytes;
    out.retries = s.retries;
    out.seconds = seconds_since(t0);
    return EXIT_OK;
}

// ===========================================================================
// 4. Commands

// Registers the folder; the engine's own warning goes to its console, so the
// user is told here when the folder did not make it into the registry.
void register_checked(const std::string& dir)
{
    register_install(dir);
    std::vector<char> bytes;
    const std::string file = registry_file_path();
    if (file.empty() || FILE_read_all(file, bytes) != 0 ||
        std::string(bytes.begin(), bytes.end()).find(dir + "\n") == std::string::npos)
        std::fprintf(stderr, "skyrelm-cli: warning: %s could not be recorded in the install registry %s\n",
                     dir.c_str(), file.c_str());
}

int check_space(const std::string& dir, const ins_plan_totals& totals)
{
    uint64_t free_bytes = 0;
    if (FILE_get_disk_space(dir, nullptr, &free_bytes) != 0) return EXIT_OK;  // cannot tell: go on
    const double need = totals.install_kb * 1024.0;
    if (need > static_cast<double>(free_bytes))
        return fail("not enough disk space: " + human_bytes(need) + " needed, " +
                    human_bytes(static_cast<double>(free_bytes)) + " free");
    return EXIT_OK;
}

// Plan with the question, folders, registration, deletion, job: the order of
// the install page.
int plan_and_install(run_state& st, const char* what, bool new_install)
{
    const cli_args& a = *st.args;
    cli_question question(a.modified);
    if (!build_plan(a.install_dir, st.scope, &question)) {
        say("Cancelled: nothing was changed.\n");
        return EXIT_CANCELLED;
    }
    st.totals = count_plan_totals();
    const ins_plan_totals totals = st.totals;
    const int kept = count_kept_modified(st.scope);
    if (totals.files_to_install == 0 && totals.files_to_delete == 0) {
        if (FILE_is_dir(a.install_dir) == 1) register_checked(a.install_dir);
        say("Summary: %s %s: already up to date (release %s)%s.\n", what, a.install_dir.c_str(),
                    st.version.c_str(), kept ? (", " + std::to_string(kept) + " modified file(s) kept").c_str() : "");
        return EXIT_NOTHING;
    }
    say("Plan: %d file(s) to install (%s to download), %d to delete, %d modified file(s) kept.\n",
                totals.files_to_install, human_bytes(totals.download_kb * 1024.0).c_str(), totals.files_to_delete,
                kept);
    auto folders = [&]() -> int {
        std::string failed;
        const status_t code = create_folders(a.install_dir, st.scope, install_source, &failed);
        if (code == 0) return EXIT_OK;
        return fail("cannot create the folders of " + a.install_dir + ": " + FILE_error_text(code, failed));
    };
    if (int r = folders()) return r;
    if (int r = check_space(a.install_dir, totals)) return r;
    register_checked(a.install_dir);
    const ins_delete_report deletion = delete_unwanted(a.install_dir);
    if (int r = folders()) return r;

    // Files that could not be deleted stay on disk: the run did not fully
    // succeed, whatever the job does after.
    auto report_undeleted = [&]() {
        if (deletion.failed.empty()) return;
        say("  could not delete %zu file(s):\n", deletion.failed.size());
        for (const ins_delete_failure& f : deletion.failed) {
            say("    %s: %s\n", f.path.c_str(), f.reason.c_str());
            log_line(LOG_ERROR, "INS", "skyrelm-cli: could not delete %s: %s", f.path.c_str(), f.reason.c_str());
        }
    };

    job_outcome out;
    int r = EXIT_OK;
    if (totals.files_to_install > 0) r = run_job(st, out, new_install);
    if (r != EXIT_OK) {
        say("Summary: %s %s: %s.\n", what, a.install_dir.c_str(),
                    r == EXIT_CANCELLED ? "cancelled" : r == EXIT_NEED_DISC ? "stopped, next DVD needed" : "failed");
        report_undeleted();
        return r;
    }
    const double rate = out.seconds > 0 ? out.kb * 1024.0 / out.seconds : 0;
    say("Summary: %s %s: %s, release %s.\n", what, a.install_dir.c_str(),
        deletion.failed.empty() ? "done" : "not complete", st.version.c_str());
    say("  installed %d file(s), %s in %.1f s (%s/s), deleted %d, kept %d modified, %d retr%s.\n",
                out.files, human_bytes(out.kb * 1024.0).c_str(), out.seconds, human_bytes(rate).c_str(),
                deletion.deleted, kept, out.retries, out.retries == 1 ? "y" : "ies");
    report_undeleted();
    return deletion.failed.empty() ? EXIT_OK : EXIT_FAILED;
}

const char* os_tag(int os)
{
    static const char* const tags[] = {"ALL", "APL", "IBM", "LIN"};
    return os >= 0 && os <= 3 ? tags[os] : "?";
}

std::string resume_note_of(const ins_resume_record& rec)
{
    return "resuming the install started on " + rec.started + ": " + std::to_string(resume_cell_count(rec)) +
           " scenery cells";
}

// The job a new install into this folder recorded and did not complete.
// Without a record: false, and the scenery on disk decides as for any
// install. A damaged record is outside input: say why, set it aside (never
// delete it) and fall back to the scenery on disk.
bool load_recorded_job(run_state& st, ins_resume_record* rec)
{
    const std::string& dir = st.args->install_dir;
    std::string problem;
    const int r = load_resume_record(dir, rec, &problem);
    if (r == RESUME_NONE) return false;
    if (r == RESUME_OK) {
        // The recorded platform is part of the job the user started.
        if (has_option("--os") && st.scope.target_os != rec->target_os)
            say("Ignoring --os=%s: the unfinished install is for %s.\n", os_tag(st.scope.target_os),
                os_tag(rec->target_os));
        st.scope.target_os = rec->target_os;
        st.resume_note = resume_note_of(*rec);
        return true;
    }
    std::string aside, what = "it was left in place";
    if (set_aside_resume_record(dir, &aside) == 0) what = "it was renamed to " + aside;
    std::fprintf(stderr, "skyrelm-cli: warning: the resume record %s cannot be used (%s); %s. The scenery "
                         "already on disk decides which scenery this job keeps.\n",
                 resume_record_path(dir).c_str(), problem.c_str(), what.c_str());
    log_line(LOG_WARN, "INS", "skyrelm-cli: resume record of %s not used (%s); %s", dir.c_str(), problem.c_str(),
             what.c_str());
    return false;
}

// Tells what the resumed job is, once the source is known.
void announce_resume(const run_state& st, const ins_resume_record& rec)
{
    say("Resuming the install started on %s: %d scenery cells, platform %s, release %s.\n", rec.started.c_str(),
        resume_cell_count(rec), os_tag(rec.target_os), rec.release.c_str());
    if (st.version != rec.release)
        say("The release is now %s: installing it with the selection recorded for %s.\n", st.version.c_str(),
            rec.release.c_str());
}

int cmd_update(run_state& st)
{
    const cli_args& a = *st.args;
    if (FILE_is_dir(a.install_dir) != 1)
        return fail(a.install_dir + " is not an install folder (use \"install\" for a new one)");
    ins_resume_record rec;
    const bool resuming = load_recorded_job(st, &rec);
    if (int r = load_source(st)) return r;
    if (resuming) announce_resume(st, rec);
    if (int r = run_scan(st, true, true, false)) return r;
    // Cells whose files were all still to come have nothing on disk yet:
    // only the record knows them.
    if (resuming) std::copy(rec.grid, rec.grid + TILE_CELL_COUNT, st.scope.grid);
    else select_installed_scenery(a.install_dir, st.scope);
    const int r = plan_and_install(st, "update of", false);
    if (!resuming) return r;
    if (r == EXIT_OK || r == EXIT_NOTHING) {
        remove_resume_record(a.install_dir);
        say("  Resumed the install started on %s: %d scenery cells; the install is complete.\n", rec.started.c_str(),
            resume_cell_count(rec));
    } else if (r != EXIT_NEED_DISC) {
        say("  The install started on %s is still unfinished; \"skyrelm-cli update\" goes on with it.\n",
            rec.started.c_str());
    }
    return r;
}

int install_into_new_folder(run_state& st);

// The folder is made by one mkdir and locked at once, so two installs into
// one new path cannot both start. A run that ends before its job wrote a file
// takes away what it created, and a rerun finds the path free again.
int cmd_install(run_state& st)
{
    const cli_args& a = *st.args;
    std::string bare = a.install_dir.substr(0, a.install_dir.size() - 1);
    const std::string name = bare.substr(bare.rfind('/') + 1);
    if (name.find_first_of("/\\:") != std::string::npos)
        return fail("the folder name may not hold '/', '\\' or ':'");
    const int e = ins_create_install_folder(a.install_dir, st.lock);
    if (e == EWOULDBLOCK || (e == EEXIST && ins_folder_busy(a.install_dir))) return busy(a.install_dir);
    if (e == EEXIST)
        return fail(a.install_dir + " already exists (use \"update\" to complete or refresh an install)");
    if (e) return fail("cannot create " + a.install_dir + ": " + install_path_problem(a.install_dir, e));
    st.created_folder = true;
    const int r = install_into_new_folder(st);
    if (r != EXIT_OK && r != EXIT_NOTHING && !st.job_started) {
        // Nothing was installed: the folder goes, and with it the job's record.
        remove_resume_record(a.install_dir);
        ins_remove_created_folder(a.install_dir);
    }
    return r;
}

int install_into_new_folder(run_state& st)
{
    const cli_args& a = *st.args;
    if (int r = load_source(st)) return r;
    if (int r = run_scan(st, true, true, false)) return r;
    for (int32_t& c : st.scope.grid) c = 0;
    if (a.scenery == "default") {
        select_default_scenery(st.scope);
    } else if (a.scenery == "all") {
        apply_cells(st, {"all"}, 1);
    } else if (a.scenery != "none") {
        std::vector<std::string> specs;
        size_t start = 0;
        while (start <= a.scenery.size()) {
            size_t comma = a.scenery.find(',', start);
            if (comma == std::string::npos) comma = a.scenery.size();
            if (comma > start) specs.push_back(a.scenery.substr(start, comma - start));
            start = comma + 1;
        }
        apply_cells(st, specs, 1);
    }
    // Recorded before anything is written, so that an update finishes this
    // job after a disc stop, a kill, a power cut or a failed mirror.
    const ins_resume_record rec = make_resume_record(install_source, st.scope.target_os, st.scope.grid);
    if (const status_t code = save_resume_record(a.install_dir, rec))
        return fail("cannot write " + resume_record_path(a.install_dir) + ": " + get_error_message(code));
    st.resume_note = resume_note_of(rec);
    const int r = plan_and_install(st, "install into", true);
    if (r == EXIT_OK || r == EXIT_NOTHING) {
        remove_resume_record(a.install_dir);
    } else if (r == EXIT_FAILED && st.job_started) {
        say("The install is unfinished: \"skyrelm-cli update %s%s\" finishes it (%s).\n", a.install_dir.c_str(),
            a.dvd ? " --dvd" : "", st.resume_note.c_str());
    }
    return r;
}

int cmd_scenery(run_state& st)
{
    const cli_args& a = *st.args;
    if (FILE_is_dir(a.install_dir) != 1) return fail(a.install_dir + " is not an install folder");
    ins_resume_record rec;
    const bool unfinished = load_recorded_job(st, &rec);
    if (int r = load_source(st)) return r;
    if (int r = run_scan(st, false, true, true)) return r;
    if (unfinished) std::copy(rec.grid, rec.grid + TILE_CELL_COUNT, st.scope.grid);
    else select_installed_scenery(a.install_dir, st.scope);
    apply_cells(st, a.add, 1);
    apply_cells(st, a.remove, 0);
    if (unfinished) {
        // This job installs scenery only: the record stays, with the cells
        // changed, for the update that finishes the rest.
        const int before = resume_cell_count(rec);
        std::copy(st.scope.grid, st.scope.grid + TILE_CELL_COUNT, rec.grid);
        if (const status_t code = save_resume_record(a.install_dir, rec))
            return fail("cannot write " + resume_record_path(a.install_dir) + ": " + get_error_message(code));
        st.resume_note = resume_note_of(rec);
        say("Unfinished install started on %s: the %d recorded scenery cells become %d.\n", rec.started.c_str(),
            before, resume_cell_count(rec));
    }
    const int r = plan_and_install(st, "scenery of", false);
    if (unfinished && r != EXIT_CANCELLED)
        say("  The install started on %s is not complete yet: \"skyrelm-cli update %s%s\" finishes it.\n",
            rec.started.c_str(), a.install_dir.c_str(), a.dvd ? " --dvd" : "");
    return r;
}

int cmd_verify(run_state& st)
{
    const cli_args& a = *st.args;
    if (FILE_is_dir(a.install_dir) != 1) return fail(a.install_dir + " is not an install folder");
    if (int r = load_source(st)) return r;
    if (int r = run_scan(st, true, true, false)) return r;
    select_installed_scenery(a.install_dir, st.scope);
    build_plan(a.install_dir, st.scope, nullptr);
    int missing = 0, outdated = 0, modified = 0, unwanted = 0, good = 0, special = 0;
    for (const ins_file_group& g : install_source.groups) {
        const ins_file_entry& e = g.current();
        if (!group_takes_part(e, st.scope)) continue;
        const file_state state = classify_file(g);
        if (state == HAVE_SPECIAL) {
            struct stat sst {};
            const status_t code = stat((a.install_dir + e.path).c_str(), &sst) == 0
                                      ? FILE_not_regular_status(sst.st_mode)
                                      : make_status_code(STATUS_INSTALLER, ERR_NOT_REGULAR_OTHER);
            say("  %-15s %s\n", "not a file", FILE_error_text(code, e.path).c_str());
            ++special;
            continue;
        }
        const char* what = nullptr;
        if (e.delete_mark) what = "no longer used", ++unwanted;
        else if (e.install_mark && state == HAVE_MISSING) what = "missing", ++missing;
        else if (e.install_mark && state == HAVE_OLDER) what = "older version", ++outdated;
        else if (e.install_mark && state == HAVE_MODIFIED) what = "modified", ++modified;
        else if (state == HAVE_MATCH) ++good;
        if (what) say("  %-15s %s\n", what, e.path.c_str());
    }
    const int differ = missing + outdated + modified + unwanted + special;
    say("Summary: verify of %s against release %s: %d file(s) match, %d missing, %d older version, "
                "%d modified, %d no longer used%s.\n",
                a.install_dir.c_str(), st.version.c_str(), good, missing, outdated, modified, unwanted,
                special ? (", " + std::to_string(special) + " not a regular file").c_str() : "");
    return differ ? EXIT_DIFFERS : EXIT_OK;
}

}  // namespace

bool cli_parse_cells(const std::string& spec, int* west, int* south, int* east, int* north)
{
    auto corner = [](const std::string& t, int* lon_cell, int* lat_cell) {
        if (t.size() != 7 || (t[0] != '+' && t[0] != '-') || (t[3] != '+' && t[3] != '-')) return false;
        for (int i : {1, 2, 4, 5, 6})
            if (t[i] < '0' || t[i] > '9') return false;
        const int lat = std::atoi(t.substr(0, 3).c_str());
        const int lon = std::atoi(t.substr(3).c_str());
        if (lat < -90 || lat > 80 || lon < -180 || lon > 170 || lat % 10 || lon % 10) return false;
        return tile_cell_of(lat, lon, lon_cell, lat_cell);
    };
    const size_t colon = spec.find(':');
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
    if (*east < *west) std::swap(*east, *west);
    if (*north < *south) std::swap(*north, *south);
    return true;
}

int cli_run(const cli_args& args)
{
    run_state st;
    st.args = &args;
    st.scope.target_os = args.target_os;
    st.progress = progress_line(args.quiet);
    int r = lock_folder(st);
    if (r == EXIT_OK && !make_temp(st)) r = EXIT_FAILED;
    if (r == EXIT_OK) {
        switch (args.command) {
        case CMD_UPDATE: r = cmd_update(st); break;
        case CMD_INSTALL: r = cmd_install(st); break;
        case CMD_SCENERY: r = cmd_scenery(st); break;
        case CMD_VERIFY: r = cmd_verify(st); break;
        }
    }
    st.temp_folder.remove();
    if (r == EXIT_CANCELLED && cli_interrupted.load()) say("Cancelled.\n");
    std::fflush(cli_out);
    return r;
}
