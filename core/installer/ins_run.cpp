// The install run: one record strings the engine's steps together.
//
//   [names]     state names, disk space
//   [life]      construction, step, notices, failures
//   [locking]   the folder's lock, or a new folder
//   [source]    resume record, temporary folder, discs, server check
//   [scan]      the scan of existing files
//   [plan]      scenery selection, plan, totals, verify
//   [answers]   confirm, selection, modified files, file errors, discs
//   [writing]   record, space, deletions, folders, registry, the job
//   [ending]    cancel, stop, the new folder's clean-up
#include "installer/ins_run.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "files/FILE_ops.h"
#include "installer/ins_desktop.h"
#include "installer/ins_registry.h"
#include "installer/ins_server.h"
#include "installer/ins_sign.h"
#include "installer/ins_source.h"
#include "services/hl_log.h"

// ===========================================================================
// [names]
// ===========================================================================

const char* ins_run_state_name(ins_run_state state)
{
    switch (state) {
    case ins_run_state::locking: return "locking";
    case ins_run_state::source: return "source";
    case ins_run_state::server_check: return "server check";
    case ins_run_state::scan: return "scan";
    case ins_run_state::plan: return "plan";
    case ins_run_state::confirm: return "confirm";
    case ins_run_state::question: return "question";
    case ins_run_state::disk_space: return "disk space";
    case ins_run_state::writing: return "writing";
    case ins_run_state::waiting_for_disc: return "waiting for disc";
    case ins_run_state::file_error: return "file error";
    case ins_run_state::done: return "done";
    case ins_run_state::failed: return "failed";
    case ins_run_state::cancelled: return "cancelled";
    case ins_run_state::stopped: return "stopped";
    }
    return "?";
}

bool ins_run_finished(ins_run_state state)
{
    // The four finished states: step() does nothing in them, cancel() and stop() return at once,
    // and the destructor calls stop() only when the run is not yet in one of them.
    return state == ins_run_state::done || state == ins_run_state::failed || state == ins_run_state::cancelled ||
           state == ins_run_state::stopped;
}

ins_space_check ins_space_of(uint64_t total_bytes, uint64_t free_bytes, const ins_plan_totals& totals)
{
    // Space is enough only when the free bytes are strictly more than the need. For example,
    // install_kb 1,000,000 gives need_bytes 1,024,000,000, and exactly that many free bytes still
    // counts as not enough.
    ins_space_check c;
    c.known = true;
    c.total_bytes = total_bytes;
    c.free_bytes = free_bytes;
    // The manifest's kilobytes are 1024 bytes.
    c.need_bytes = double(totals.install_kb) * 1024.0;
    c.enough = double(free_bytes) > c.need_bytes;
    return c;
}

ins_space_check ins_check_disk_space(const std::string& dir, const ins_plan_totals& totals)
{
    // A new install is planned before its folder exists: the volume that
    // will hold it is the one of the deepest folder above it that exists.
    std::string on = dir;
    // Each pass drops the trailing slashes and takes the folder above, until an existing folder is
    // found or the path is down to one character.
    while (on.size() > 1 && FILE_is_dir(on) != 1) {
        std::string bare = on;
        while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
        on = path_folder(bare);
    }
    uint64_t total = 0, free_bytes = 0;
    // The volume of that folder itself, not of the folder above it: a
    // destination may be a mount point of its own.
    if (FILE_get_disk_space(on + ".", &total, &free_bytes) != 0) {
        // When the volume cannot be asked, the check is returned with `known` left at its default,
        // but need_bytes is still filled in so the size can be shown.
        ins_space_check unknown;  // cannot tell: go on
        unknown.need_bytes = double(totals.install_kb) * 1024.0;
        return unknown;
    }
    return ins_space_of(total, free_bytes, totals);
}

namespace {

double now_seconds()
{
    // Steady-clock seconds from an arbitrary epoch: only differences mean anything, as in
    // job_started_at_ and the job's seconds in end_job_statistics.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const char* os_tag(int os)
{
    // Platform numbers 0 to 3 map to the four tags in order, and anything else shows as "?". The
    // tags are used only in the notice about the record's platform.
    static const char* const tags[] = {"ALL", "APL", "IBM", "LIN"};
    return os >= 0 && os <= 3 ? tags[os] : "?";
}

std::string human_bytes(double bytes)
{
    // Decimal units, unlike the manifest's 1024-byte kilobytes. For example, 1,500,000 bytes
    // prints "1.5 MB", 2,345,000,000 prints "2.35 GB" and 999 prints "999 B".
    char text[32];
    if (bytes >= 1e9) std::snprintf(text, sizeof text, "%.2f GB", bytes / 1e9);
    else if (bytes >= 1e6) std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    else if (bytes >= 1e3) std::snprintf(text, sizeof text, "%.1f kB", bytes / 1e3);
    else std::snprintf(text, sizeof text, "%.0f B", bytes);
    return text;
}

// The modified-file answers given so far; a file not answered yet is held
// back as the next question.
class recorded_answers : public ins_plan_question {
public:
    // The class keeps a reference to the run's answer list, so it must not outlive it;
    // step_question builds it as a local for one plan pass.
    explicit recorded_answers(const std::vector<std::pair<std::string, int>>& answers) : answers_(answers) {}
    int ask(const std::string& full_path, bool deleting) override
    {
        const std::string folder = path_folder(full_path);
        // A file matches either its own answer or a folder-wide answer stored under its folder.
        // answer() stores folder answers under path_folder of the asked path, so both sides are
        // built the same way.
        for (const auto& a : answers_)
            if (a.first == full_path || (a.first == folder && (a.second == ANSWER_REPLACE_FOLDER ||
                                                               a.second == ANSWER_KEEP_FOLDER)))
                return a.second;
        // If several files are unanswered in one pass, the last one asked overwrites pending.
        // ANSWER_CANCEL ends the plan pass, and step_question then takes pending as the next
        // question.
        pending = full_path;
        pending_deleting = deleting;
        return ANSWER_CANCEL;
    }
    std::string pending;
    bool pending_deleting = false;

private:
    const std::vector<std::pair<std::string, int>>& answers_;
};

}  // namespace

// ===========================================================================
// [life]
// ===========================================================================

ins_run::ins_run(const ins_run_request& request) : request_(request)
{
    // The platform starts as the request's, and load_record may replace it with the one in a
    // resume record.
    scope_.target_os = request_.target_os;
}

ins_run::~ins_run()
{
    // Stopping first releases the job, the scan and, before any writing, a folder this run made.
    // Only then are the servers and the temporary folder dropped.
    if (!ins_run_finished(state_)) stop();
    servers_.reset();
    temp_.remove();
    // Called with an empty folder and ids 0, and only when give_made_files_to_the_owner handed
    // files over during this run.
    if (gave_files_away_) FILE_give_made_files_to(std::string(), 0, 0);
}

// Root in a folder another account owns (or, for a new install, under a
// parent it owns): what the run makes there goes to that account, which
// could otherwise no longer lock, resume or update its own install.
void ins_run::give_made_files_to_the_owner()
{
    // Only a root process changes whose files it makes; any other account keeps its own.
    if (geteuid() != 0) return;
    std::string folder = request_.install_dir;
    struct stat st {};
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // The loop walks up to the nearest path that exists. For example, for "/srv/u/sim/new" where
    // only "/srv/u" exists, stat fails on "new" and "sim" and succeeds on "/srv/u".
    while (stat(folder.c_str(), &st) != 0 && folder.size() > 1) {
        const size_t slash = folder.rfind('/');
        folder = slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
    }
    // If nothing was found, st stays zeroed, so S_ISDIR fails and nothing is handed over. A
    // root-owned folder also needs no handover.
    if (!S_ISDIR(st.st_mode) || st.st_uid == 0) return;
    FILE_give_made_files_to(request_.install_dir, st.st_uid, st.st_gid);
    gave_files_away_ = true;
    log_line(LOG_INFO, "INS", "Running as root in a folder of user %u: what is made under %s goes to that user.",
             static_cast<unsigned>(st.st_uid), request_.install_dir.c_str());
    // getpwuid can return null for an id with no account; the notice then names the numeric id
    // instead.
    const passwd* account = getpwuid(st.st_uid);
    note(ins_run_notice_kind::files_given,
         account ? std::string(account->pw_name) : "user " + std::to_string(st.st_uid), request_.install_dir);
}

void ins_run::set_state(ins_run_state s)
{
    // Setting the state it already has neither logs nor changes anything.
    if (s == state_) return;
    log_line(LOG_INFO, "INS", "Run of %s: %s -> %s", request_.install_dir.c_str(), ins_run_state_name(state_),
             ins_run_state_name(s));
    state_ = s;
}

void ins_run::note(ins_run_notice_kind kind, const std::string& a, const std::string& b, const std::string& c)
{
    // Notices queue up until the caller collects them with take_notices.
    notices_.push_back(ins_run_notice{kind, a, b, c});
}

std::vector<ins_run_notice> ins_run::take_notices()
{
    std::vector<ins_run_notice> out;
    // The swap leaves the queue empty, so each notice is delivered exactly once.
    out.swap(notices_);
    return out;
}

void ins_run::fail(ins_run_failure why, status_t code, const std::string& sentence)
{
    // A later fail() overwrites an earlier failure's reason, code and sentence.
    outcome_.failure = why;
    outcome_.code = code;
    outcome_.sentence = sentence;
    log_line(LOG_ERROR, "INS", "%s", sentence.c_str());
    if (scanning_) {
        scan_cancel();
        scanning_ = false;
    }
    if (job_running_) {
        cancel_job();
        job_running_ = false;
        // A job cut off here is reported as incomplete.
        end_job_statistics(false);
    }
    // A new install that wrote nothing leaves nothing behind; one that did
    // keeps its files and its record, for the update that finishes it.
    if (created_folder_ && !outcome_.writing_started) clean_up_new_folder();
    set_state(ins_run_state::failed);
}

ins_run_state ins_run::step()
{
    // The confirm and waiting_for_disc states advance only through the caller (confirm(),
    // answer(), look_for_disc()), so step() leaves them as they are.
    switch (state_) {
    case ins_run_state::locking: step_locking(); break;
    case ins_run_state::source: step_source(); break;
    case ins_run_state::server_check: step_server_check(); break;
    case ins_run_state::scan: step_scan(); break;
    case ins_run_state::plan: step_plan(); break;
    case ins_run_state::question: step_question(); break;
    case ins_run_state::disk_space: step_disk_space(); break;
    case ins_run_state::writing: step_writing(); break;
    case ins_run_state::file_error:
        // Paused for space: what was in flight still comes back, and is held.
        if (outcome_.file_error_no_space && job_running_) install_step(&next_submit_, current_disk_, &next_done_);
        break;
    case ins_run_state::confirm:
    case ins_run_state::waiting_for_disc:
    case ins_run_state::done:
    case ins_run_state::failed:
    case ins_run_state::cancelled:
    case ins_run_state::stopped: break;
    }
    return state_;
}

ins_run_progress ins_run::progress() const
{
    ins_run_progress p;
    switch (state_) {
    case ins_run_state::server_check:
        if (servers_) {
            p.percent = servers_->progress();
            // Percent becomes a fraction: for example, 50 becomes 0.5.
            p.fraction = float(p.percent) * 0.01f;
            p.fetching_manifest = servers_->state == DD_FETCH_MANIFEST;
            if (!server_list.servers.empty()) p.manifest_server = server_list.servers[0].name;
        }
        break;
    case ins_run_state::scan:
        p.scanned = scan_next_;
        p.to_scan = int32_t(install_source.groups.size());
        p.fraction = scan_fraction_;
        break;
    case ins_run_state::writing:
    case ins_run_state::waiting_for_disc:
    case ins_run_state::file_error:
        if (job_running_) {
            job_progress(&p.rows, &p.done_kb, &p.total_kb);
            // A job with a total of zero kilobytes reports a fraction of 0 rather than dividing by
            // zero.
            p.fraction = p.total_kb > 0 ? p.done_kb / p.total_kb : 0;
            // Everything counts as fetched only once every group has been submitted and the job
            // reports that it has fetched all of them.
            p.fetched_all = next_submit_ >= int(install_source.groups.size()) && install_job().fetched_all();
            p.waiting_for = install_job().first_open_group();
            p.servers_paused = paused_noticed_;
        }
        break;
    case ins_run_state::locking:
    case ins_run_state::source:
    case ins_run_state::plan:
    case ins_run_state::confirm:
    case ins_run_state::question:
    case ins_run_state::disk_space:
    case ins_run_state::done:
    case ins_run_state::failed:
    case ins_run_state::cancelled:
    case ins_run_state::stopped: break;
    }
    // The last manifest rate measured during the server check is reported in every state.
    p.manifest_rate = outcome_manifest_rate_;
    return p;
}

// ===========================================================================
// [locking]
// ===========================================================================

void ins_run::step_locking()
{
    const std::string& dir = request_.install_dir;
    // The handover comes first, so a folder that make_new_folder creates below already goes to the
    // owner.
    give_made_files_to_the_owner();
    if (request_.kind == ins_run_kind::new_install) {
        std::string bare = dir;
        while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
        // The name is the text after the last slash. With no slash, npos + 1 wraps to 0 and the
        // whole path is taken. For example, "/games/Sky:relm" is refused.
        const std::string name = bare.substr(bare.rfind('/') + 1);
        if (name.find_first_of("/\\:") != std::string::npos)
            return fail(ins_run_failure::folder_name, 0, "the folder name may not hold '/', '\\' or ':'");
        // With make_folder_on_confirm the folder is only checked for now and is created in
        // step_question. lstat makes even a dangling link at that path count as existing.
        if (request_.make_folder_on_confirm) {
            struct stat st {};
            if (lstat(bare.c_str(), &st) == 0)
                return fail(ins_run_failure::folder_exists, make_status_code(STATUS_SYSTEM, EEXIST),
                            dir + " already exists");
        } else if (!make_new_folder()) {
            return;
        }
        return set_state(ins_run_state::source);
    }
    // A missing folder is accepted only for an update that does not require an existing folder;
    // every other kind fails here.
    if (FILE_is_dir(dir) != 1 && (request_.require_existing_folder || request_.kind != ins_run_kind::update))
        return fail(ins_run_failure::not_an_install, make_status_code(STATUS_SYSTEM, ENOENT),
                    dir + " is not an install folder");
    set_state(ins_run_state::source);
}

// One mkdir, locked at once: two installs into one new path cannot both start.
bool ins_run::make_new_folder()
{
    const std::string& dir = request_.install_dir;
    // EWOULDBLOCK means another installer holds the lock. EEXIST also counts as busy when that
    // folder is in use; otherwise it is an ordinary existing folder.
    const int e = ins_create_install_folder(dir, lock_);
    if (e == EWOULDBLOCK || (e == EEXIST && ins_folder_busy(dir)))
        fail(ins_run_failure::busy, make_status_code(STATUS_SYSTEM, EBUSY),
             "another installer is working on " + dir + "; nothing was changed");
    else if (e == EEXIST)
        fail(ins_run_failure::folder_exists, make_status_code(STATUS_SYSTEM, EEXIST), dir + " already exists");
    else if (e)
        fail(ins_run_failure::create_folder, make_status_code(STATUS_SYSTEM, e),
             "cannot create " + dir + ": " + install_path_problem(dir, e));
    else
        created_folder_ = true;
    // created_folder_ is set only on success, so cleanup never touches a folder this run did not
    // make.
    return e == 0;
}

// An existing folder is locked once the source is known: a run that ends
// at the server check (no server, an installer too old) leaves the folder
// untouched. The lock comes before the resume record and the scan, so both
// read a folder no other job changes.
bool ins_run::lock_existing_folder()
{
    const std::string& dir = request_.install_dir;
    // A new install is locked in make_new_folder, and a missing folder has nothing to lock.
    if (request_.kind == ins_run_kind::new_install || FILE_is_dir(dir) != 1) return true;  // nothing to lock
    // A verify only reads, so it takes a shared lock, and failing to get one is just a notice.
    // Writing kinds fail unless they hold the exclusive lock.
    const bool reading = request_.kind == ins_run_kind::verify;
    const int r = lock_.acquire(dir, reading ? INS_LOCK_SHARED : INS_LOCK_EXCLUSIVE);
    if (r == INS_LOCK_BUSY) {
        fail(ins_run_failure::busy, make_status_code(STATUS_SYSTEM, EBUSY),
             "another installer is working on " + dir + "; nothing was changed");
        return false;
    }
    if (r != INS_LOCK_OK) {
        if (!reading) {
            fail(ins_run_failure::lock, make_status_code(STATUS_SYSTEM, lock_.error_number()),
                 "cannot lock " + dir + ": " + lock_.error_text());
            return false;
        }
        note(ins_run_notice_kind::lock_not_held, lock_.error_text());
    }
    return true;
}

// ===========================================================================
// [source]
// ===========================================================================

// The job a new install into this folder recorded and did not complete.
// Without a record the scenery on disk decides. A damaged record is outside
// input: it is set aside (never deleted), with a notice.
void ins_run::load_record()
{
    // Only update and scenery jobs use a record; a new install writes one and a verify ignores it.
    if (request_.kind != ins_run_kind::update && request_.kind != ins_run_kind::scenery) return;
    const std::string& dir = request_.install_dir;
    if (FILE_is_dir(dir) != 1) return;
    std::string problem;
    ins_resume_record rec;
    const int r = load_resume_record(dir, &rec, &problem);
    if (r == RESUME_NONE) return;
    if (r == RESUME_OK) {
        // The recorded platform is part of the job the user started; it
        // decides before the scan, which skips other platforms' files.
        if (request_.target_os_given && scope_.target_os != rec.target_os)
            note(ins_run_notice_kind::os_from_record, os_tag(rec.target_os), os_tag(scope_.target_os));
        scope_.target_os = rec.target_os;
        have_record_ = true;
        outcome_.resumed = true;
        outcome_.record = rec;
        note(ins_run_notice_kind::resuming);
        return;
    }
    std::string aside;
    // If setting it aside fails, aside is emptied, and both the log and the notice then say the
    // record was left in place.
    if (set_aside_resume_record(dir, &aside) != 0) aside.clear();
    log_line(LOG_WARN, "INS", "Resume record of %s not used (%s); %s", dir.c_str(), problem.c_str(),
             aside.empty() ? "left in place" : ("set aside as " + aside).c_str());
    note(ins_run_notice_kind::record_damaged, resume_record_path(dir), problem, aside);
}

void ins_run::step_source()
{
    // Stale temporary folders from earlier runs are cleared before this run's own is made. Without
    // a temp base, the system temporary folder is used.
    if (!request_.temp_base.empty()) {
        ins_clean_stale_temps(request_.temp_base, request_.temp_prefix);
        const status_t code = temp_.create(request_.temp_base, request_.temp_prefix);
        if (code)
            return fail(ins_run_failure::temp_folder, code,
                        "cannot create a temporary folder in " + request_.temp_base + ": " + get_error_message(code));
        temp_dir_ = temp_.path();
    } else {
        os_folder(OS_DIR_TEMP, temp_dir_);
    }
    switch (request_.source) {
    case ins_run_source::already_loaded: return after_source_loaded();
    case ins_run_source::mirrors:
        // The download directory is polled by step_server_check until it finishes.
        servers_ = std::make_unique<download_directory>(request_.demo, request_.cdn, request_.beta, temp_dir_);
        return set_state(ins_run_state::server_check);
    case ins_run_source::discs: {
        // The source is reset before reading the discs, so nothing of an earlier source stays in
        // it.
        reset_install_source(install_source);
        std::string message;
        const int r = load_dvd_source(install_source, temp_dir_, &message);
        // LOAD_NO_DRIVE means no disc of the set was found. Any other result that is not LOAD_OK
        // is a set that could not be read, and its code goes into the sentence.
        if (r == LOAD_NO_DRIVE)
            return fail(ins_run_failure::no_disc, make_status_code(STATUS_SYSTEM, ENOENT),
                        "no DVD of the set found (optical drives and SKYRELM_OPTICAL_ROOTS)");
        if (r != LOAD_OK)
            return fail(ins_run_failure::disc_set, make_status_code(STATUS_INSTALLER, ERR_CORRUPT_CONTENTS),
                        "cannot read the DVD set (code " + std::to_string(r) + ")" +
                            (message.empty() ? "" : ": " + message));
        return after_source_loaded();
    }
    }
}

void ins_run::step_server_check()
{
    download_directory& dd = *servers_;
    // Each step does one piece of the server work. The manifest rate is kept even when the check
    // later fails.
    dd.do_work();
    if (dd.manifest_rate > 0) outcome_manifest_rate_ = dd.manifest_rate;
    if (!dd.finished()) return;
    if (dd.state == DD_TOO_OLD) {
        outcome_.too_old_page = installer_too_old_page(request_.demo);
        servers_.reset();
        return fail(ins_run_failure::too_old, make_status_code(STATUS_INSTALLER, ERR_CORRUPT_CONTENTS),
                    "the published release needs a newer installer: " + outcome_.too_old_page);
    }
    if (dd.state == DD_FAILED) {
        const status_t code = dd.error;
        const std::string text = dd.error_text.empty() ? get_error_message(dd.error) : dd.error_text;
        servers_.reset();
        return fail(ins_run_failure::servers, code, "cannot get the release from the servers: " + text);
    }
    // The servers are dropped on every outcome before the run moves on.
    servers_.reset();
    after_source_loaded();
}

// A rollback to an older signed release is refused unless asked for: a
// mirror could otherwise serve an old release with known faults, validly signed.
bool ins_run::release_not_older()
{
    ins_recorded_release installed;
    // A verify changes nothing, so any release may be checked, and the request may allow a
    // rollback.
    if (request_.kind == ins_run_kind::verify || request_.allow_downgrade) return true;
    // An install with no readable recorded release cannot be compared, so it is let through.
    if (!ins_read_recorded_release(request_.install_dir, &installed)) return true;
    // A missing signing time on either side, or an equal time, is let through. For example, a
    // source signed at 100 against an installed release signed at 200 is refused.
    if (!install_source.signed_time || !installed.signed_time || install_source.signed_time >= installed.signed_time)
        return true;
    fail(ins_run_failure::downgrade, make_status_code(STATUS_LOAD, LOAD_NOT_GENUINE),
         "the release " + install_source.version_folder + " (signed " + ins_sign_time_text(install_source.signed_time) +
             ") is older than the release " + installed.folder + " (signed " +
             ins_sign_time_text(installed.signed_time) + ") installed in " + request_.install_dir +
             "; nothing was changed");
    return false;
}

// A new source: its availability grid; the scan follows.
void ins_run::after_source_loaded()
{
    // Order matters: the lock first, then the rollback check, then the record, whose platform the
    // scan below must already use.
    if (!lock_existing_folder()) return;
    if (!release_not_older()) return;
    load_record();
    outcome_.version = install_source.version_folder;
    build_tile_availability(install_source, availability_);
    // Totals from an earlier source are cleared, so nothing stale shows before the plan.
    outcome_.totals = ins_plan_totals{};
    // The notice says that the release now offered differs from the one the interrupted install
    // started with.
    if (have_record_ && outcome_.record.release != outcome_.version)
        note(ins_run_notice_kind::release_changed, outcome_.version, outcome_.record.release);
    // The file filters become part of the scope: the plan covers what the scan covered.
    const bool scenery = request_.kind == ins_run_kind::scenery;
    // A scenery job leaves the base files out of both the scan and the plan.
    scope_.include_base_files = !scenery;
    scope_.include_tile_files = true;
    scan_begin(request_.install_dir, scope_);
    scan_next_ = 0;
    scan_fraction_ = 0;
    // Marked as scanning so that fail(), cancel() or stop() cancels the scan.
    scanning_ = true;
    set_state(ins_run_state::scan);
}

// ===========================================================================
// [scan]
// ===========================================================================

void ins_run::step_scan()
{
    // A scenery change only asks whether files exist.
    const bool quick = request_.kind == ins_run_kind::scenery;
    // Each step scans from scan_next_, which scan_step advances, and updates the fraction shown by
    // progress().
    const int r = scan_step(scan_next_, quick, &scan_fraction_);
    if (r == SCAN_RUNNING) return;
    scanning_ = false;
    if (r == SCAN_FAILED) {
        std::string subject;
        const status_t code = scan_error(&subject);
        // The scan is cancelled before failing so that its state is released; fail() skips this
        // because scanning_ is already false.
        scan_cancel();
        return fail(ins_run_failure::scan, code, "scan failed: " + get_error_message(code) + ": " + subject);
    }
    set_state(ins_run_state::plan);
}

// ===========================================================================
// [plan]
// ===========================================================================

void ins_run::apply_cells()
{
    // Edits are applied in request order, so a later edit overrides an earlier one on the same
    // cell.
    for (const ins_cell_edit& c : request_.cells) {
        if (c.all) {
            // An edit for all cells touches only the cells the release has scenery for.
            for (int i = 0; i < TILE_CELL_COUNT; ++i)
                if (availability_[i]) scope_.grid[i] = c.value;
            continue;
        }
        // The ranges are inclusive and not checked against availability. For example, west 1, east
        // 2, south 3, north 3 sets the two cells (1,3) and (2,3).
        for (int x = c.west; x <= c.east; ++x)
            for (int y = c.south; y <= c.north; ++y) scope_.grid[tile_cell_index(x, y)] = c.value;
    }
}

void ins_run::plan_totals_now()
{
    // The disk space is checked against the new totals each time, so the confirm step can show
    // whether the selection fits.
    outcome_.totals = plan_totals(request_.install_dir, scope_);
    outcome_.space = ins_check_disk_space(request_.install_dir, outcome_.totals);
}

void ins_run::step_plan()
{
    const std::string& dir = request_.install_dir;
    switch (request_.kind) {
    case ins_run_kind::new_install:
        // The grid is cleared first, so only the chosen defaults, or the available cells, plus the
        // edits are selected.
        std::fill(scope_.grid, scope_.grid + TILE_CELL_COUNT, 0);
        switch (request_.scenery) {
        case ins_run_scenery::default_regions: select_default_scenery(scope_); break;
        case ins_run_scenery::all:
            for (int i = 0; i < TILE_CELL_COUNT; ++i) scope_.grid[i] = availability_[i] ? 1 : 0;
            break;
        case ins_run_scenery::none: break;
        }
        apply_cells();
        break;
    case ins_run_kind::update:
        // Cells whose files were all still to come have nothing on disk yet:
        // only the record knows them.
        if (have_record_) std::copy(outcome_.record.grid, outcome_.record.grid + TILE_CELL_COUNT, scope_.grid);
        else select_installed_scenery(dir, scope_);
        break;
    case ins_run_kind::scenery:
        if (have_record_) std::copy(outcome_.record.grid, outcome_.record.grid + TILE_CELL_COUNT, scope_.grid);
        else select_installed_scenery(dir, scope_);
        apply_cells();
        break;
    case ins_run_kind::verify:
        // A verify ends here without finish_job: nothing is registered, recorded or removed.
        select_installed_scenery(dir, scope_);
        verify_now();
        return set_state(ins_run_state::done);
    }
    plan_totals_now();
    // A new install always goes on even with nothing to do, so that its folder, registration and
    // desktop entries are made.
    const bool nothing = outcome_.totals.files_to_install == 0 && outcome_.totals.files_to_delete == 0;
    // A selection the user may still change keeps the run open even when it
    // asks for nothing yet.
    const bool selection_open = request_.hold_for_confirm && request_.kind != ins_run_kind::update;
    if (nothing && !selection_open && request_.kind != ins_run_kind::new_install) {
        outcome_.up_to_date = true;
        return finish_job();
    }
    if (request_.hold_for_confirm) return set_state(ins_run_state::confirm);
    confirm();
}

void ins_run::verify_now()
{
    // A plan without questions marks each group; the marks and the file states together give the
    // differences.
    build_plan(request_.install_dir, scope_, nullptr);
    for (const ins_file_group& g : install_source.groups) {
        const ins_file_entry& e = g.current();
        if (!group_takes_part(e, scope_)) continue;
        const file_state state = classify_file(g);
        // A special file is reported with the reason its stat mode gives, or with a generic code
        // if it can no longer be read by stat.
        if (state == HAVE_SPECIAL) {
            struct stat st {};
            const status_t code = stat((request_.install_dir + e.path).c_str(), &st) == 0
                                      ? FILE_not_regular_status(st.st_mode)
                                      : make_status_code(STATUS_INSTALLER, ERR_NOT_REGULAR_OTHER);
            outcome_.differences.push_back({ins_difference::not_a_file, e.path, FILE_error_text(code, e.path)});
            continue;
        }
        // The order decides each case: a delete mark wins, then each install reason in turn. Only
        // a group that matches and needs no change counts as matching.
        if (e.delete_mark) outcome_.differences.push_back({ins_difference::unwanted, e.path, ""});
        else if (e.install_mark && state == HAVE_MISSING) outcome_.differences.push_back({ins_difference::missing, e.path, ""});
        else if (e.install_mark && state == HAVE_OLDER) outcome_.differences.push_back({ins_difference::older, e.path, ""});
        else if (e.install_mark && state == HAVE_MODIFIED)
            outcome_.differences.push_back({ins_difference::modified, e.path, ""});
        else if (state == HAVE_MATCH) ++outcome_.matching;
    }
}

// ===========================================================================
// [answers]
// ===========================================================================

void ins_run::confirm()
{
    // A call from step_plan arrives in the plan state, a call from the caller in confirm. Earlier
    // answers are dropped so that every question is asked again.
    if (state_ != ins_run_state::confirm && state_ != ins_run_state::plan) return;
    answers_.clear();
    question_path_.clear();
    set_state(ins_run_state::question);
}

void ins_run::set_selection(const int32_t* grid)
{
    // A new grid is taken only while waiting for confirmation. The totals are computed again, but
    // nothing is written until confirm() is called.
    if (state_ != ins_run_state::confirm) return;
    std::copy(grid, grid + TILE_CELL_COUNT, scope_.grid);
    plan_totals_now();
}

// Every answer plans again from the start with the answers so far: per-folder
// answers then pass over the rest of their folder, as in one pass.
void ins_run::step_question()
{
    // A folder held back by make_folder_on_confirm is made at the first question step. If that
    // fails, fail() has already ended the run.
    if (request_.kind == ins_run_kind::new_install && !created_folder_ && !make_new_folder()) return;
    recorded_answers q(answers_);
    // build_plan succeeds only once every modified file has an answer. Until then the pass stops
    // at the first unanswered file, which becomes the question.
    if (build_plan(request_.install_dir, scope_, &q)) {
        question_path_.clear();
        outcome_.totals = count_plan_totals();
        int kept = 0;
        for (const ins_file_group& g : install_source.groups) {
            const ins_file_entry& e = g.current();
            // Kept files are groups in scope that have neither mark but are modified on disk, that
            // is, files the user chose to keep.
            if (group_takes_part(e, scope_) && !e.install_mark && !e.delete_mark && classify_file(g) == HAVE_MODIFIED)
                ++kept;
        }
        outcome_.kept_modified = kept;
        // Every change was to a file the user keeps: nothing is left to do.
        if (outcome_.totals.files_to_install == 0 && outcome_.totals.files_to_delete == 0) {
            outcome_.up_to_date = true;
            return finish_job();
        }
        return set_state(ins_run_state::disk_space);
    }
    // The run stays in the question state, and every later step plans again and asks the same file
    // until answer() is given.
    question_path_ = q.pending;
    question_deleting_ = q.pending_deleting;
}

void ins_run::answer(int plan_answer)
{
    if (state_ != ins_run_state::question || question_path_.empty()) return;
    switch (plan_answer) {
    case ANSWER_REPLACE:
    case ANSWER_KEEP: answers_.emplace_back(question_path_, plan_answer); break;
    case ANSWER_REPLACE_FOLDER:
    case ANSWER_KEEP_FOLDER: answers_.emplace_back(path_folder(question_path_), plan_answer); break;
    // Any other answer, such as a cancel, discards all answers and returns to confirm with the
    // totals of the unanswered plan.
    default:
        // Nothing was changed: back to the plan as it stood.
        answers_.clear();
        question_path_.clear();
        plan_totals_now();
        return set_state(ins_run_state::confirm);
    }
    question_path_.clear();
}

void ins_run::answer_file_error(bool go_on)
{
    if (state_ != ins_run_state::file_error) return;
    // After a full disk, a retry needs the job told that space may be back. Other errors simply go
    // on writing.
    if (go_on && outcome_.file_error_no_space) {
        outcome_.file_error_no_space = false;
        install_job().retry_after_space();
        return set_state(ins_run_state::writing);
    }
    if (go_on) return set_state(ins_run_state::writing);
    // Giving up after a full disk is reported as no space; any other file error is reported as a
    // failed install.
    if (outcome_.file_error_no_space)
        return fail(ins_run_failure::no_space, outcome_.file_error_code, outcome_.file_error_sentence);
    fail(ins_run_failure::files, outcome_.file_error_code, "install failed: " + outcome_.file_error_sentence);
}

bool ins_run::find_disc(int32_t group)
{
    const ins_file_entry& e = install_source.groups[size_t(group)].current();
    // A disk number of -1 means the file needs no disc.
    if (e.disk == -1) {
        current_disk_ = -1;
        return true;
    }
    // A drive counts as holding the right disc only if this group's payload is on it under the
    // release folder.
    const std::string rel = install_source.version_folder + "/" + payload_name(install_source, group);
    const std::string root = FILE_find_optical_drive([&](const std::string& r) { return FILE_exists(r + rel) == 1; });
    if (root.empty()) {
        // disc_needed_ is one-based for the user: a file on disk 0 asks for disc 1. The group is
        // kept so look_for_disc can retry it.
        disc_needed_ = e.disk + 1;
        disc_group_ = group;
        return false;
    }
    install_source.dvd_root = root;
    current_disk_ = e.disk;
    disc_needed_ = 0;
    return true;
}

bool ins_run::look_for_disc()
{
    // The caller polls this while waiting. It only moves the run back to writing once the disc is
    // found.
    if (state_ != ins_run_state::waiting_for_disc) return false;
    if (!find_disc(disc_group_)) return false;
    set_state(ins_run_state::writing);
    return true;
}

// ===========================================================================
// [writing]
// ===========================================================================

void ins_run::step_disk_space()
{
    const std::string& dir = request_.install_dir;
    // The free space of the volume against the install size, both in bytes
    // (the manifest's kilobytes are 1024 bytes).
    outcome_.space = ins_check_disk_space(dir, outcome_.totals);
    // For example, a need of 3.2 GB against 1.5 GB free reads "3.20 GB needed, 1.50 GB free".
    if (!outcome_.space.enough)
        return fail(ins_run_failure::no_space, make_status_code(STATUS_SYSTEM, ENOSPC),
                    "not enough disk space: " + human_bytes(outcome_.space.need_bytes) + " needed, " +
                        human_bytes(double(outcome_.space.free_bytes)) + " free");
    // A new install records what the user asked for before anything is
    // written, so an update finishes it after a disc stop, a kill or a
    // failed mirror.
    if (request_.kind == ins_run_kind::new_install) {
        // The record is written before any payload, so a run that dies later leaves its job behind
        // for an update.
        outcome_.record = make_resume_record(install_source, scope_.target_os, scope_.grid);
        if (const status_t code = save_resume_record(dir, outcome_.record))
            return fail(ins_run_failure::resume_record, code,
                        "cannot write " + resume_record_path(dir) + ": " + get_error_message(code));
        have_record_ = true;
    } else if (request_.kind == ins_run_kind::scenery && have_record_) {
        // This job installs scenery only: the record keeps the changed cells
        // for the update that finishes the rest.
        const int before = resume_cell_count(outcome_.record);
        std::copy(scope_.grid, scope_.grid + TILE_CELL_COUNT, outcome_.record.grid);
        if (const status_t code = save_resume_record(dir, outcome_.record))
            return fail(ins_run_failure::resume_record, code,
                        "cannot write " + resume_record_path(dir) + ": " + get_error_message(code));
        note(ins_run_notice_kind::record_cells, std::to_string(before),
             std::to_string(resume_cell_count(outcome_.record)), outcome_.record.started);
    }
    set_state(ins_run_state::writing);
}

// Deletions come before the folders: a file that became a folder in this
// release must be gone before its folder can be made.
bool ins_run::start_writing()
{
    const std::string& dir = request_.install_dir;
    // Both flags are set before anything can fail, so step_writing never prepares twice and fail()
    // keeps the files already changed.
    prepared_ = true;
    outcome_.writing_started = true;
    // Failed deletions are logged and reported but do not stop the install.
    const ins_delete_report deletion = delete_unwanted(dir);
    outcome_.deleted = deletion.deleted;
    outcome_.undeleted = deletion.failed;
    for (const ins_delete_failure& f : deletion.failed)
        log_line(LOG_ERROR, "INS", "Could not delete %s: %s", f.path.c_str(), f.reason.c_str());
    std::string failed;
    const status_t code = create_folders(dir, scope_, install_source, &failed);
    if (code) {
        fail(ins_run_failure::folders, code, "cannot create the folders of " + dir + ": " + FILE_error_text(code, failed));
        return false;
    }
    register_install(dir);
    std::vector<char> bytes;
    const std::string file = registry_file_path();
    // The registry file is read back, and a notice follows if it cannot be read or has no line for
    // this folder.
    if (file.empty() || FILE_read_all(file, bytes) != 0 ||
        std::string(bytes.begin(), bytes.end()).find(dir + "\n") == std::string::npos)
        note(ins_run_notice_kind::registry, dir, file);
    // With only deletions to do, the run ends here, and step_writing stops because this returns
    // false.
    if (outcome_.totals.files_to_install == 0) {
        finish_job();
        return false;
    }
    ins_job_config config = request_.job;
    config.install_dir = dir;
    config.scope = scope_;
    config.source = &install_source;
    install_job().configure(config);
    next_submit_ = next_done_ = 0;
    // A disc set starts at disc 0; other sources use -1 for no disc.
    current_disk_ = install_source.source_kind == dvd_set ? 0 : -1;
    job_running_ = true;
    job_started_at_ = now_seconds();
    // Only the first group marked for install decides which disc is needed first.
    if (install_source.source_kind == dvd_set) {
        // Start with whichever disc the drive holds for the first file.
        for (int32_t g = 0; g < int32_t(install_source.groups.size()); ++g)
            if (install_source.groups[size_t(g)].current().install_mark) {
                if (!find_disc(g)) {
                    set_state(ins_run_state::waiting_for_disc);
                    return false;
                }
                break;
            }
    }
    return true;
}

void ins_run::step_writing()
{
    // start_writing runs once; a false result means it has already failed, finished or is waiting
    // for a disc.
    if (!prepared_ && !start_writing()) return;
    const install_step_result r = install_step(&next_submit_, current_disk_, &next_done_);
    switch (r) {
    case STEP_FINISHED: return finish_job();
    case STEP_NEED_DISC:
        // The spent disc is ejected only on request. Clearing the root makes find_disc search all
        // drives for the next one.
        if (request_.eject_spent_disc) FILE_eject_media(install_source.dvd_root);
        install_source.dvd_root.clear();
        if (!find_disc(next_submit_)) set_state(ins_run_state::waiting_for_disc);
        return;
    case STEP_FAILED: {
        ++outcome_.file_errors;
        std::string message;
        outcome_.file_error_sentence = install_job().error_sentence();
        outcome_.file_error_code = job_error(&message, true);
        // The job's own sentence is preferred; the message from job_error is used only when that
        // sentence is empty.
        if (outcome_.file_error_sentence.empty()) outcome_.file_error_sentence = message;
        if (request_.stop_on_file_error)
            return fail(ins_run_failure::files, outcome_.file_error_code,
                        "install failed: " + outcome_.file_error_sentence);
        return set_state(ins_run_state::file_error);
    }
    case STEP_NO_SPACE: {
        ++outcome_.no_space_pauses;
        const std::string subject = install_job().error_subject();
        std::string message;
        outcome_.file_error_code = job_error(&message, true);
        outcome_.file_error_sentence =
            "the disk holding " + request_.install_dir + " is full (" + subject + " could not be written); make room on it" +
            (request_.stop_on_file_error ? " and run the update again" : ", then continue");
        if (request_.stop_on_file_error)
            return fail(ins_run_failure::no_space, outcome_.file_error_code, outcome_.file_error_sentence);
        outcome_.file_error_no_space = true;
        return set_state(ins_run_state::file_error);
    }
    case STEP_ALL_SERVERS_PAUSED:
        // Each pause and each recovery is noticed once, not on every step.
        if (!paused_noticed_) {
            std::string message;
            job_error(&message, false);
            note(ins_run_notice_kind::servers_paused, message);
            paused_noticed_ = true;
        }
        return;
    case STEP_RUNNING:
        if (paused_noticed_) {
            paused_noticed_ = false;
            note(ins_run_notice_kind::servers_back);
        }
        return;
    }
}

void ins_run::end_job_statistics(bool complete)
{
    const ins_job_stats s = job_stats();
    outcome_.stats = s;
    outcome_.installed = s.files;
    outcome_.installed_kb = s.total_kbytes;
    outcome_.retries = s.retries;
    // A job that never started reports zero seconds.
    outcome_.seconds = job_started_at_ > 0 ? now_seconds() - job_started_at_ : 0;
    report_job(complete, outcome_.file_errors);
}

// The run is over and did what it could: the record of an unfinished new
// install goes once nothing is left to do.
void ins_run::finish_job()
{
    if (job_running_) {
        job_running_ = false;
        outcome_.failed_files = install_job().failed_files;
        // The job counts as complete only with no failed files and no file errors.
        end_job_statistics(outcome_.failed_files == 0 && outcome_.file_errors == 0);
    }
    if (outcome_.up_to_date && FILE_is_dir(request_.install_dir) == 1 && request_.kind != ins_run_kind::verify) {
        register_install(request_.install_dir);
    }
    // Only new installs and updates record the release or remove the resume record; a scenery job
    // leaves both for the update.
    const bool record_job = request_.kind == ins_run_kind::new_install || request_.kind == ins_run_kind::update;
    if (record_job && outcome_.complete())
        ins_write_recorded_release(request_.install_dir, {install_source.version_folder, install_source.signed_time});
    if (record_job && have_record_ && outcome_.complete()) remove_resume_record(request_.install_dir);
    // Desktop entries are written only for a completed new install with a simulator name; a
    // failure is only a notice.
    if (request_.kind == ins_run_kind::new_install && !request_.simulator_name.empty() && outcome_.complete()) {
        const int err =
            write_desktop_entries(request_.install_dir, request_.simulator_name, request_.installer_program);
        if (err) note(ins_run_notice_kind::desktop, desktop_applications_folder(), std::strerror(err));
    }
    set_state(ins_run_state::done);
}

// ===========================================================================
// [ending]
// ===========================================================================

void ins_run::clean_up_new_folder()
{
    // Only a folder this run made, and only while its lock is still held.
    if (!created_folder_ || !lock_.held()) return;  // only our folder, and only while no other job can be in it
    const std::string& dir = request_.install_dir;
    // Only cancel() reaches here after writing started, since fail() and stop() call this only
    // before any writing. Everything already written is then deleted.
    if (outcome_.writing_started) {
        const status_t code = FILE_delete_dir_recursive(dir);
        if (code) log_line(LOG_ERROR, "INS", "Recursive delete on %s failed: %s", dir.c_str(), get_error_message(code).c_str());
    } else {
        // Before any writing only the record and the folder itself are removed.
        remove_resume_record(dir);
        ins_remove_created_folder(dir);
    }
    created_folder_ = false;
}

void ins_run::cancel()
{
    if (ins_run_finished(state_)) return;
    if (scanning_) {
        scan_cancel();
        scanning_ = false;
    }
    servers_.reset();
    if (job_running_) {
        cancel_job();
        job_running_ = false;
        end_job_statistics(false);
    }
    // A cancel removes a folder this run made, even after writing started; stop keeps it.
    clean_up_new_folder();
    set_state(ins_run_state::cancelled);
}

void ins_run::stop()
{
    if (ins_run_finished(state_)) return;
    if (scanning_) {
        scan_cancel();
        scanning_ = false;
    }
    servers_.reset();
    if (job_running_) {
        cancel_job();
        job_running_ = false;
        end_job_statistics(false);
    }
    // The disc being waited for is reported, so the user knows which disc a later run will ask
    // for.
    outcome_.next_disc = disc_needed_;
    // Before any file was written a new folder holds nothing worth keeping.
    if (created_folder_ && !outcome_.writing_started) clean_up_new_folder();
    set_state(ins_run_state::stopped);
}
