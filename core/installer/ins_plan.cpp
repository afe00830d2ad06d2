// The install plan.
//
//   1. Job scope
//   2. Scan (scan_begin, scan_step, scan_error, scan_cancel)
//   3. Question texts
//   4. Plan (build_plan, plan_totals, create_folders, delete_unwanted)
//   5. Scenery selection
#include "installer/ins_plan.h"
#include "installer/ins_copies.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <set>

#include "files/FILE_ops.h"
#include "installer/ins_pipeline.h"
#include "installer/ins_scan_stages.h"
#include "services/hl_log.h"
#include "services/translate.h"

// ===========================================================================
// 1. Job scope

bool group_takes_part(const ins_file_entry& e, const plan_scope& scope)
{
    const bool kind_ok =
        (e.is_tile == 1 && scope.include_tile_files) || (e.is_tile == 0 && scope.include_base_files);
    return kind_ok && (e.platform == 0 || e.platform == scope.target_os);
}

namespace {

// Every folder of a relative path ("a/b/c" gives "a/" and "a/b/").
void add_ancestors(const std::string& rel, std::set<std::string>& folders)
{
    for (size_t i = rel.find('/'); i != std::string::npos; i = rel.find('/', i + 1))
        folders.insert(rel.substr(0, i + 1));
}

bool already_exists(status_t code)
{
    const int cls = status_class_of(code);
    return (cls == STATUS_SYSTEM || cls == STATUS_ERRNO) && status_value_of(code) == 17;
}

bool is_symlink(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    struct stat st {};
    return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// True when some folder between install_dir and the file is a symbolic link
// (the install folder itself may be one: the user chose it).
bool passes_through_link(const std::string& install_dir, const std::string& rel)
{
    for (size_t i = rel.find('/'); i != std::string::npos; i = rel.find('/', i + 1))
        if (is_symlink(install_dir + rel.substr(0, i))) return true;
    return false;
}

}  // namespace

// ===========================================================================
// 2. Scan

namespace {

// Slots of the request and result queues. A scan step submits only what
// fits, so these bound the files a frame can hand over (x SCAN_BATCH_GROUPS):
// at 128 files a 200,000-file scan took 1,500 frames however fast the disk
// answered. Both records are small; the data queue between the stages, whose records carry file
// contents, keeps SCAN_DATA_QUEUE_CAPACITY and so bounds the bytes in flight.
constexpr int SCAN_WINDOW = 8192;

// Folder checks a scan step may make on this thread (see folder_missing).
constexpr int SCAN_FOLDER_CHECKS_PER_STEP = 256;

struct scan_chain {
    std::unique_ptr<UTL_fifo> requests, data, results;
    std::unique_ptr<ins_checksum_reader> reader;
    std::unique_ptr<ins_checksum_calc> calc;
    std::unique_ptr<ins_checksum_req> batch;  // groups gathered, not yet submitted
    int32_t submitted = 0;  // groups, not records
    int32_t received = 0;
    std::string last_folder;  // relative folder checked last, and whether it is missing
    bool last_folder_missing = false;
};

struct scan_state {
    std::string install_dir;
    ins_source* source = &install_source;
    plan_scope scope;  // the caller's, as it was when the scan began
    std::unique_ptr<scan_chain> chain;
    status_t error = 0;
    std::string error_subject;
};

scan_state g_scan;

void teardown_chain()
{
    if (!g_scan.chain) return;
    scan_chain& c = *g_scan.chain;
    // Stages first (each drains what lies before its end markers), then queues.
    c.reader.reset();
    c.calc.reset();
    c.batch.reset();
    c.requests.reset();
    c.data.reset();
    c.results.reset();
    g_scan.chain.reset();
}

enum folder_state { FOLDER_THERE, FOLDER_MISSING, FOLDER_UNCHECKED };

// Whether the folder of `rel` exists below install_dir. When it does not,
// none of its files can: the Reader would answer "missing" for each of them
// after one failed open and three queue hand-offs (an install into an empty
// folder). Consecutive groups share their folder, so this is one stat per
// folder, at most *checks_left per step. Only "no such folder" counts as
// missing; any other failure (no permission, a loop) goes to the Reader,
// which reports it.
folder_state check_folder(scan_chain& c, const std::string& rel, int* checks_left)
{
    const size_t slash = rel.rfind('/');
    if (slash == std::string::npos) return FOLDER_THERE;  // the install folder exists
    if (c.last_folder.size() == slash + 1 && rel.compare(0, slash + 1, c.last_folder) == 0)
        return c.last_folder_missing ? FOLDER_MISSING : FOLDER_THERE;
    if (*checks_left <= 0) return FOLDER_UNCHECKED;
    --*checks_left;
    c.last_folder.assign(rel, 0, slash + 1);
    struct stat st {};
    if (::stat((g_scan.install_dir + c.last_folder).c_str(), &st) == 0)
        c.last_folder_missing = !S_ISDIR(st.st_mode);  // a file there: opening below it fails with ENOTDIR
    else
        c.last_folder_missing = errno == ENOENT || errno == ENOTDIR;
    return c.last_folder_missing ? FOLDER_MISSING : FOLDER_THERE;
}

}  // namespace

void scan_begin(const std::string& install_dir, const plan_scope& scope, ins_source& source)
{
    scan_cancel();
    g_scan.scope = scope;
    g_scan.install_dir = install_dir;
    g_scan.source = &source;
    g_scan.error = 0;
    g_scan.error_subject.clear();
}

namespace {
scan_step_result scan_step_chain(int32_t& next_group, bool quick, float* fraction);
}

scan_step_result scan_step(int32_t& next_group, bool quick, float* fraction)
{
    try {
        return scan_step_chain(next_group, quick, fraction);
    } catch (const std::bad_alloc&) {
        g_scan.error = make_status_code(STATUS_INSTALLER, ERR_OUT_OF_MEMORY);
        g_scan.error_subject.clear();
        return SCAN_FAILED;
    }
}

namespace {

scan_step_result scan_step_chain(int32_t& next_group, bool quick, float* fraction)
{
    ins_source& source = *g_scan.source;
    const int32_t count = static_cast<int32_t>(source.groups.size());
    if (fraction) *fraction = count ? static_cast<float>(next_group) / count : 0.0f;

    if (!g_scan.chain && FILE_is_dir(g_scan.install_dir) != 1) {
        for (ins_file_group& g : source.groups) {
            ins_file_entry& e = g.current();
            e.have_signature = SIGNATURE_NONE;
            e.verified = e.signature == SIGNATURE_NONE ? 1 : 0;
        }
        next_group = count;
        if (fraction) *fraction = count ? 1.0f : 0.0f;
        return SCAN_DONE;
    }

    if (!g_scan.chain) {
        // Low memory shows here first; it fails the scan with a sentence,
        // never the process.
        int refused_errno = 0;
        try {
            auto c = std::make_unique<scan_chain>();
            c->requests = std::make_unique<UTL_fifo>(SCAN_WINDOW);
            c->data = std::make_unique<UTL_fifo>(SCAN_DATA_QUEUE_CAPACITY);
            c->results = std::make_unique<UTL_fifo>(SCAN_WINDOW);
            c->reader = std::make_unique<ins_checksum_reader>(c->requests.get(), c->data.get(), source,
                                                              g_scan.install_dir);
            c->calc = std::make_unique<ins_checksum_calc>(c->data.get(), c->results.get(), source,
                                                          g_scan.install_dir);
            g_scan.chain = std::move(c);
        } catch (const std::bad_alloc&) {
            refused_errno = ENOMEM;
        }
        if (g_scan.chain && g_scan.chain->reader->started_workers() == 0)
            refused_errno = g_scan.chain->reader->start_error();
        else if (g_scan.chain && g_scan.chain->calc->started_workers() == 0)
            refused_errno = g_scan.chain->calc->start_error();
        if (refused_errno) {
            teardown_chain();
            g_scan.error = make_status_code(STATUS_INSTALLER, ERR_OUT_OF_MEMORY);
            g_scan.error_subject = std::string("the scan's worker threads could not be started (") +
                                   std::strerror(refused_errno) + ")";
            log_line(LOG_ERROR, "INS", "Scan of %s: not enough memory: %s", g_scan.install_dir.c_str(),
                     g_scan.error_subject.c_str());
            return SCAN_FAILED;
        }
    }
    scan_chain& c = *g_scan.chain;

    // Hands the gathered batch to the Reader unless its queue is full.
    auto submit = [&c]() {
        const int32_t n = static_cast<int32_t>(c.batch->groups.size());
        if (!c.requests->push(c.batch.get(), 0)) return false;
        c.batch.release();
        c.submitted += n;
        return true;
    };
    int folder_checks = SCAN_FOLDER_CHECKS_PER_STEP;
    bool queue_full = c.batch && !submit();
    for (; !queue_full && next_group < count; ++next_group) {
        ins_file_entry& e = source.groups[next_group].current();
        if (!group_takes_part(e, g_scan.scope)) continue;
        const folder_state folder = check_folder(c, e.path, &folder_checks);
        if (folder == FOLDER_UNCHECKED) break;  // next frame
        if (folder == FOLDER_MISSING) {
            // What the scan stages would write for a file that is not there.
            e.have_signature = SIGNATURE_NONE;
            e.verified = e.signature == SIGNATURE_NONE ? 1 : 0;
            continue;
        }
        if (!c.batch) {
            c.batch = std::make_unique<ins_checksum_req>();
            c.batch->quick = quick;
            c.batch->groups.reserve(SCAN_BATCH_GROUPS);
        }
        c.batch->groups.push_back(next_group);
        if (static_cast<int>(c.batch->groups.size()) >= SCAN_BATCH_GROUPS) queue_full = !submit();
    }
    // A part batch goes at once: waiting for more would only delay it.
    if (c.batch && !queue_full) submit();
    if (fraction) *fraction = count ? static_cast<float>(next_group) / count : 0.0f;

    // A stage worker that ended on an exception it could not answer
    // (memory ran out) took its records with it: the scan cannot complete.
    if (c.reader->lost_a_worker() || c.calc->lost_a_worker()) {
        g_scan.error = make_status_code(STATUS_INSTALLER, ERR_OUT_OF_MEMORY);
        g_scan.error_subject.clear();
        g_scan.error_subject = "a scan worker stopped";
        return SCAN_FAILED;
    }

    ins_checksum_result* result = nullptr;
    while (c.results->pop(&result, 0)) {
        c.received += result->groups;
        for (const ins_error& error : result->errors) ins_log_error(error);
        if (!result->errors.empty()) {
            g_scan.error = result->errors.front().code;
            g_scan.error_subject = result->errors.front().subject;
            delete result;
            return SCAN_FAILED;
        }
        delete result;
    }

    if (next_group >= count && !c.batch && c.received == c.submitted) {
        teardown_chain();
        return SCAN_DONE;
    }
    return SCAN_RUNNING;
}

}  // namespace

status_t scan_error(std::string* subject)
{
    if (subject) *subject = g_scan.error_subject;
    return g_scan.error;
}

void scan_cancel()
{
    if (!g_scan.chain) return;
    scan_chain& c = *g_scan.chain;
    // What is still queued is answered at once, so an interrupt ends the
    // scan promptly however much is left to read.
    c.reader->cancel();
    c.calc->cancel();
    while (c.received < c.submitted) {
        ins_checksum_result* result = nullptr;
        if (!c.results->pop(&result, 100)) {
            if (c.reader->lost_a_worker() || c.calc->lost_a_worker()) {
                // Its records never come back, and the stages before it may
                // wait on a full queue: the chain is left behind, idle.
                log_line(LOG_ERROR, "INS", "A scan worker ended for lack of memory; its work is left behind.");
                (void)g_scan.chain.release();
                return;
            }
            continue;
        }
        c.received += result->groups;
        for (const ins_error& error : result->errors) ins_log_error(error);
        delete result;
    }
    teardown_chain();
}

bool scan_running() { return g_scan.chain != nullptr; }

// ===========================================================================
// 3. Question texts

plan_question_texts make_plan_question_texts(const std::string& full_path, bool deleting)
{
    plan_question_texts t;
    if (deleting) {
        t.lines[0] = translate("I am about to DELETE:");
        t.lines[2] = translate("because we no longer use this file, but it appears you have modified it. What to do?");
        t.buttons[0] = translate("DELETE THE OLD FILE");
        t.buttons[3] = translate("DELETE EVERY OLD FILE IN THIS DIRECTORY");
    } else {
        t.lines[0] = translate("I am about to install:");
        t.lines[2] = translate("but it appears you have modified this file. What to do?");
        t.buttons[0] = translate("OVERWRITE THE OLD FILE");
        t.buttons[3] = translate("OVERWRITE EVERY OLD FILE IN THIS DIRECTORY");
    }
    t.lines[1] = full_path;
    t.buttons[1] = translate("KEEP THE OLD FILE");
    t.buttons[2] = translate("CANCEL THE WHOLE INSTALLATION!");
    t.buttons[4] = translate("KEEP EVERY OLD FILE IN THIS DIRECTORY");
    return t;
}

// ===========================================================================
// 4. Plan

int build_plan(const std::string& install_dir, const plan_scope& scope, ins_plan_question* question,
               ins_source& source)
{
    std::set<std::string> replace_all, keep_all;  // folders decided for this plan only
    int complete = 1;

    for (ins_file_group& group : source.groups) {
        ins_file_entry& e = group.current();
        e.install_mark = 0;
        e.delete_mark = 0;
        if (!complete || !group_takes_part(e, scope)) continue;

        const std::string& want = e.signature;
        const std::string& have = e.have_signature;
        const file_state state = classify_file(group);
        bool wanted = want != SIGNATURE_GONE;
        const bool present = state != HAVE_MISSING;
        bool up_to_date = state == HAVE_MATCH;
        if (e.is_tile == 1 && !cells_selected(e.west_cell, e.south_cell, e.east_cell, e.north_cell, scope)) {
            wanted = false;
            up_to_date = false;
        }

        if (!present) {
            e.install_mark = wanted ? 1 : 0;
            continue;
        }
        bool may_touch = true;
        if (state == HAVE_SPECIAL && have == SIGNATURE_FOLDER && !wanted) {
            // A folder where an unwanted file would be: never deleted as if
            // it were that file.
            may_touch = false;
        } else if (state == HAVE_SPECIAL) {
            // A pipe, socket, device or folder where a file belongs is no
            // user's edit to keep quietly: the marks send it to the writer
            // or the deletion, which refuse it by its path and fail that
            // file (the writer takes the place of an empty folder).
        } else if (up_to_date) {
            may_touch = false;
        } else if (state == HAVE_MODIFIED && question) {
            const std::string full_path = install_dir + e.path;
            const std::string folder = path_folder(full_path);
            if (replace_all.count(folder)) {
                may_touch = true;
            } else if (keep_all.count(folder)) {
                may_touch = false;
            } else {
                console_line(LOG_INFO, "INS", "File: %s  sig_want=%s  sig_have=%s", full_path.c_str(),
                             want.c_str(), have.c_str());
                switch (question->ask(full_path, !wanted)) {
                case ANSWER_REPLACE: may_touch = true; break;
                case ANSWER_KEEP: may_touch = false; break;
                case ANSWER_REPLACE_FOLDER: may_touch = true; replace_all.insert(folder); break;
                case ANSWER_KEEP_FOLDER: may_touch = false; keep_all.insert(folder); break;
                default: complete = 0; continue;  // cancelled: the marks so far stay
                }
            }
        }
        e.install_mark = (may_touch && wanted) ? 1 : 0;
        e.delete_mark = (may_touch && !wanted) ? 1 : 0;
    }
    if (!complete) return 0;

    double total = 0;
    for (const ins_file_group& g : source.groups)
        if (g.current().install_mark) total += g.current().install_kb;
    double before = 0;
    for (ins_file_group& g : source.groups) {
        ins_file_entry& e = g.current();
        e.progress_position = total > 0 ? static_cast<float>(before / total) : 0.5f;
        if (e.install_mark) before += e.install_kb;
    }
    return 1;
}

ins_plan_totals plan_totals(const std::string& install_dir, const plan_scope& scope, ins_source& source)
{
    build_plan(install_dir, scope, nullptr, source);
    return count_plan_totals(source);
}

ins_plan_totals count_plan_totals(const ins_source& source)
{
    ins_plan_totals t;
    for (const ins_file_group& g : source.groups) {
        const ins_file_entry& e = g.current();
        if (e.install_mark) {
            t.download_kb += e.download_kb;
            t.install_kb += e.install_kb;
            ++t.files_to_install;
        }
        if (e.delete_mark) ++t.files_to_delete;
    }
    return t;
}

status_t create_folders(const std::string& install_dir, const plan_scope& scope, ins_source& source,
                        std::string* failed_folder)
{
    // The install folder, one level at a time; never the root itself.
    std::string bare = install_dir;
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    std::vector<std::string> levels;
    for (size_t i = bare.find('/', 1); i != std::string::npos; i = bare.find('/', i + 1))
        levels.push_back(bare.substr(0, i));
    levels.push_back(bare);
    for (const std::string& level : levels) {
        const status_t code = FILE_make_dir(level);
        if (code && !already_exists(code)) {
            if (failed_folder) *failed_folder = level;
            return code;
        }
    }

    std::set<std::string> folders;
    for (const ins_file_group& g : source.groups) {
        const ins_file_entry& e = g.current();
        if (e.install_mark && group_takes_part(e, scope)) add_ancestors(e.path, folders);
    }
    // A folder link on the way is followed only under the link rule of
    // FILE_check_write_path; the check covers the folder itself, which may
    // already exist as a link.
    auto make_checked = [&](const std::string& rel, std::string* refused) {
        std::string subject;
        status_t code = FILE_check_write_path(install_dir, rel.back() == '/' ? rel : rel + "/", &subject);
        if (code) {
            *refused = subject;
            return code;
        }
        code = FILE_make_dir(install_dir + rel);
        if (code && !already_exists(code)) {
            *refused = install_dir + rel;
            return code;
        }
        return status_t(0);
    };
    for (const std::string& rel : folders) {  // sorted: parents before children
        std::string refused;
        const status_t code = make_checked(rel, &refused);
        if (code) {
            if (failed_folder) *failed_folder = refused;
            return code;
        }
    }

    static const char* const user_folders[] = {"Output/",           "Output/FMS plans", "Output/logbooks",
                                               "Output/replays",    "Output/situations", "Resources/",
                                               "Output/preferences"};
    for (const char* rel : user_folders) {
        std::string refused;
        const status_t code = make_checked(rel, &refused);
        // The user's folders are a convenience: the install goes on without one.
        if (code)
            log_line(LOG_WARN, "INS", "Folder %s of %s not made: %s", refused.c_str(), install_dir.c_str(),
                     get_error_message(code).c_str());
    }
    // A copy is known by these folders; a release that ships nothing in one
    // of them must still leave a folder that is found as a copy.
    for (const char* mark : COPY_MARK_FOLDERS) {
        std::string refused;
        const status_t code = make_checked(std::string(mark) + "/", &refused);
        if (code) {
            if (failed_folder) *failed_folder = refused;
            return code;
        }
    }
    return 0;
}

ins_delete_report delete_unwanted(const std::string& install_dir, ins_source& source)
{
    ins_delete_report report;
    std::set<std::string> folders;
    for (ins_file_group& g : source.groups) {
        ins_file_entry& e = g.current();
        if (!e.delete_mark) continue;
        const std::string full = install_dir + e.path;
        std::string why;
        if (passes_through_link(install_dir, e.path)) {
            why = "not deleted: a folder on its way is a symbolic link";
        } else {
            // A link as the file itself is removed as a link; its target's
            // permissions are never touched.
            if (!is_symlink(full)) FILE_clear_read_only(full);
            const status_t code = FILE_delete_file(full);
            if (code == 0) {
                ++report.deleted;
            } else if (status_value_of(code) != ENOENT) {
                why = get_error_message(code);
            }
        }
        log_line(LOG_INFO, "INS", "Deleting file %s: %s\n", full.c_str(), why.c_str());
        add_ancestors(e.path, folders);
        if (!why.empty()) {
            // Still on disk: the scan's signature stays true for the next plan.
            report.failed.push_back({full, why});
            continue;
        }
        e.verified = 0;
        e.have_signature = SIGNATURE_NONE;
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {  // deepest first
        const std::string folder = install_dir + *it;
        if (is_symlink(folder) || FILE_is_dir(folder) != 1) continue;
        // Every such folder is tried: only an empty one goes, and the log
        // says why another one stayed.
        const status_t code = FILE_delete_file(folder);
        log_line(LOG_INFO, "INS", "Deleting file %s: %s\n", folder.c_str(),
                 code ? get_error_message(code).c_str() : "");
    }
    return report;
}

file_state classify_file(const ins_file_group& group)
{
    const std::string& have = group.current().have_signature;
    if (have.empty() || have == SIGNATURE_NONE) return HAVE_MISSING;
    if (have == SIGNATURE_SPECIAL) return HAVE_SPECIAL;
    // A folder where a file the release dropped once stood is not that
    // file: nothing to list or delete.
    if (have == SIGNATURE_FOLDER) return group.current().signature == SIGNATURE_GONE ? HAVE_MISSING : HAVE_SPECIAL;
    if (have == group.current().signature) return HAVE_MATCH;
    for (const ins_file_entry& older : group.entries)
        if (have == older.signature) return HAVE_OLDER;
    return HAVE_MODIFIED;
}

// ===========================================================================
// 5. Scenery selection

int cells_selected(int west, int south, int east, int north, const plan_scope& scope)
{
    const int32_t* grid = scope.grid;
    for (int x = west; x <= east; ++x)
        for (int y = south; y <= north; ++y)
            if (x >= 0 && x < TILE_LON_CELLS && y >= 0 && y < TILE_LAT_CELLS && grid[x * TILE_LAT_CELLS + y] == 1)
                return 1;
    return 0;
}

void select_installed_scenery(const std::string& install_dir, plan_scope& scope)
{
    int32_t* grid = scope.grid;
    for (int i = 0; i < TILE_CELL_COUNT; ++i) grid[i] = 0;
    const std::string scenery = install_dir + "Global Scenery/";
    std::vector<std::string> packs, cells, inside;
    std::vector<int> pack_is_folder, cell_is_folder, inside_is_folder;
    const int n = FILE_get_dir_contents(scenery, LIST_ALL, packs, pack_is_folder);
    for (int p = 0; p < n; ++p) {
        if (!pack_is_folder[p]) continue;
        const std::string nav = scenery + packs[p] + "/Earth nav data/";
        const int m = FILE_get_dir_contents(nav, LIST_ALL, cells, cell_is_folder);
        for (int c = 0; c < m; ++c) {
            if (!cell_is_folder[c]) continue;
            // Only names exactly of the "%+03d%+04d" form on the 10-degree lattice count.
            int lat = 0, lon = 0;
            char text[16];
            if (std::sscanf(cells[c].c_str(), "%d%d", &lat, &lon) != 2) continue;
            if (lat < -90 || lat > 80 || lon < -180 || lon > 170 || lat % 10 || lon % 10) continue;
            std::snprintf(text, sizeof text, "%+03d%+04d", lat, lon);
            if (cells[c] != text) continue;
            int x = 0, y = 0;
            if (tile_cell_of(lat, lon, &x, &y) &&
                FILE_get_dir_contents(nav + cells[c] + "/", LIST_ALL, inside, inside_is_folder) > 0)
                grid[tile_cell_index(x, y)] = 1;
        }
    }
}

void select_default_scenery(plan_scope& scope)
{
    int32_t* grid = scope.grid;
    for (int i = 0; i < TILE_CELL_COUNT; ++i) grid[i] = 0;
    auto fill = [grid](int x0, int x1, int y0, int y1) {
        for (int x = x0; x <= x1; ++x)
            for (int y = y0; y <= y1; ++y) grid[x * TILE_LAT_CELLS + y] = 1;
    };
    fill(5, 12, 12, 16);
    fill(17, 19, 13, 15);
    fill(29, 33, 5, 8);
}
