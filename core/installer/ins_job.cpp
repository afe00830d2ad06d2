// The install job driver.
//
//   [classify]  what a result means: ins_classify_result
//   [build]     building the chain
//   [step]      submission, draining, retries, disc changes, the end
//   [teardown]  cancel_job and end_job
//   [report]    progress rows, errors, statistics, report_job
//   [process]   the process's job and its free functions
#include "installer/ins_job.h"

#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "files/FILE_ops.h"
#include "sockets/UTL_http.h"
#include "services/hl_log.h"

// Destruction goes through cancel, which does nothing for a job whose chain was never built;
// otherwise the readers are cancelled and end() drains the chain and deletes the spool folder.
ins_job::~ins_job() { cancel(); }

bool ins_job::marked(int group) const
{
    // The group must index src.groups, because the index is not checked. Only the group's current
    // entry decides.
    const ins_file_entry& e = config_.source->groups[static_cast<size_t>(group)].current();
    // A group is wanted only when its current entry carries a nonzero install mark and also takes
    // part under the job's scope.
    return e.install_mark != 0 && group_takes_part(e, config_.scope);
}

// The loaders' results travel as STATUS_LOAD codes, whose values the status
// layer names (and words) by number.
static_assert(+LOAD_NO_VERSION == +LOAD_ERR_NO_VERSION && +LOAD_UNREADABLE == +LOAD_ERR_UNREADABLE &&
                  +SERVER_LIST_NO_SERVER == +LOAD_ERR_NO_SERVER && +LOAD_BAD_HEADER == +LOAD_ERR_BAD_HEADER &&
                  +LOAD_NO_DRIVE == +LOAD_ERR_NO_DRIVE && +LOAD_BAD_VERSION_FILE == +LOAD_ERR_BAD_VERSION_FILE &&
                  +LOAD_UNSAFE_PATH == +LOAD_ERR_UNSAFE_PATH && +SERVER_LIST_NOT_A_LIST == +LOAD_ERR_NOT_A_LIST &&
                  +LOAD_NOT_GENUINE == +LOAD_ERR_NOT_GENUINE,
              "loader results and STATUS_LOAD values differ");

// ===========================================================================
// [classify]
// ===========================================================================

bool ins_is_bad_download(status_t code)
{
    // A 7-Zip payload that cannot be unpacked is one too, unless only our
    // memory ran out.
    if (status_class_of(code) == STATUS_7ZIP) return code != make_status_code(STATUS_7ZIP, SEVENZIP_OUT_OF_MEMORY);
    // Apart from 7-Zip failures, only a failed content check and every code of the ZIP class count
    // as a bad download. Network, disk and other errors never do.
    return code == make_status_code(STATUS_INSTALLER, ERR_CORRUPT_CONTENTS) || status_class_of(code) == STATUS_ZIP;
}

bool ins_may_retry_bad_download(int32_t bad_download_retries, int32_t received)
{
    // The first five bad downloads are always retried, since counts 0 to 4 are below 5. After that
    // a retry needs fifty results received per bad download so far. For example, with 6 retries
    // already made, more than 300 results must have arrived.
    return bad_download_retries < 5 || bad_download_retries * 50 < received;
}

bool ins_is_no_space(status_t code)
{
    // Only these two errno statuses mean a full disk, and a zero code (success) never does. A full
    // disk pauses the job instead of failing it.
    return code != 0 && (code == errno_status(ENOSPC) || code == errno_status(EDQUOT));
}

// The checks run in a fixed order, and the first that matches decides: network errors, then one
// mirror's own failure, then bad downloads, then a full disk, then plain failure or success. A
// code that fits more than one class is handled by the earliest.
ins_result_action ins_classify_result(const ins_result_facts& f)
{

    if (UTL_http_is_network_error(f.payload_code)) {
        // A network error with no answer, no known mirror or no files is retried without limit.
        // The caller reports "all servers paused" only when every reader has timed out.
        if (!f.payload_answered || f.payload_mirror < 0 || !f.has_files) return RESULT_RETRY_NETWORK;
        if (f.every_mirror_answers_badly) return RESULT_FAIL_BAD_ANSWERS;
        // This answer counts; the request fails once the mirror that
        // answered best so far has answered badly as often as allowed.
        const size_t n = static_cast<size_t>(std::max(f.mirror_count, f.payload_mirror + 1));
        int32_t rounds = INT32_MAX;
        for (size_t m = 0; m < n; ++m) {
            int32_t count = m < f.bad_answers.size() ? f.bad_answers[m] : 0;
            if (m == static_cast<size_t>(f.payload_mirror)) ++count;
            // rounds ends as the smallest bad-answer count of any mirror, counting this answer.
            // For example, with counts [2,0,1] and mirror 1 answering badly, the counts become
            // [2,1,1] and rounds is 1. The request fails only once even the best mirror has
            // reached INS_BAD_ANSWER_ROUNDS.
            rounds = std::min(rounds, count);
        }
        return rounds >= INS_BAD_ANSWER_ROUNDS ? RESULT_FAIL_BAD_ANSWERS : RESULT_RETRY_BAD_ANSWER;
    }

    if (ins_is_mirror_failure(f.payload_code) && f.payload_mirror >= 0 && f.has_files) {
        // Clones of one server share its number; mirrors beyond the job's
        // count (none in practice) count as tried.
        const size_t n = static_cast<size_t>(std::max(f.mirror_count, f.payload_mirror + 1));
        for (size_t m = 0; m < n; ++m) {
            // A mirror counts as tried if it sent this result or refused this request before.
            // Mirrors past the end of the refused vector count as untried.
            const bool tried = m == static_cast<size_t>(f.payload_mirror) || (m < f.refused.size() && f.refused[m]);
            // For example, with 3 mirrors, refused [true] and mirror 1 reporting, mirror 2 is
            // untried and the request goes elsewhere. It fails only when all 3 have failed it.
            if (!tried) return RESULT_RETRY_ELSEWHERE;
        }
        return RESULT_FAIL_EVERY_MIRROR;
    }

    // bad and failed each look at the payload code and at every file code together. One corrupt
    // member makes the whole request a bad download.
    bool bad = ins_is_bad_download(f.payload_code);
    bool failed = f.payload_code != 0;
    for (status_t c : f.file_codes) {
        bad = bad || ins_is_bad_download(c);
        failed = failed || c != 0;
    }
    // A bad download takes precedence over a full disk, so a corrupt payload is retried or fails
    // instead of pausing the job.
    if (bad) {
        return ins_may_retry_bad_download(f.bad_download_retries, f.received) ? RESULT_RETRY_BAD_DOWNLOAD
                                                                              : RESULT_FAIL_BAD_DOWNLOADS;
    }
    // Nothing is wrong with the file: it waits for space and counts against
    // no budget.
    bool no_space = ins_is_no_space(f.payload_code);
    for (status_t c : f.file_codes) no_space = no_space || ins_is_no_space(c);
    if (no_space) return RESULT_HOLD_NO_SPACE;
    // Any remaining nonzero code fails the request with no retry.
    return failed ? RESULT_FAIL : RESULT_DONE;
}

// ===========================================================================
// [build]
// ===========================================================================

status_t ins_job::build()
{
    // Low memory shows here first: the chain's threads and records. It ends
    // the job with a sentence, never the process.
    const status_t out_of_memory = make_status_code(STATUS_INSTALLER, ERR_OUT_OF_MEMORY);
    status_t result = 0;
    // build_chain allocates queues, stages and threads. An allocation failure at any point is
    // caught here, and abandon_chain releases whatever stages already exist.
    try {
        result = build_chain();
    } catch (const std::bad_alloc&) {
        abandon_chain();
        set_error(INS_ERROR(out_of_memory, "set up the install"));
        return last_error_;
    }
    if (result != 0) return result;
    // Every stage needs a worker; one with fewer than it asked for only
    // works slower.
    std::string refused_stage;
    int refused_errno = 0;
    // The check records only the first stage that started no worker, along with its errno. A stage
    // that started some but fewer workers than it asked for is only logged.
    auto check = [&](const auto& stage) {
        if (!stage) return;
        if (stage->started_workers() == 0 && refused_stage.empty()) {
            refused_stage = stage->stage_name();
            refused_errno = stage->start_error();
        } else if (stage->started_workers() < stage->worker_count()) {
            log_line(LOG_WARN, "INS", "%s runs %d of its %d workers: %s", stage->stage_name().c_str(),
                     stage->started_workers(), stage->worker_count(), std::strerror(stage->start_error()));
        }
    };
    // The order follows the chain, readers first and writer last, so the stage that gets reported
    // is the earliest one without a thread.
    for (const auto& reader : net_readers_) check(reader);
    check(dvd_reader_);
    check(decompressor_);
    check(writer_);
    if (refused_stage.empty()) return 0;
    // The half-built chain goes before the error is recorded, so a later build starts from
    // nothing.
    abandon_chain();
    ins_error e = INS_ERROR(out_of_memory, "start the install's worker threads");
    e.detail = "the system refused a thread for " + refused_stage + ": " + std::strerror(refused_errno);
    log_line(LOG_ERROR, "INS", "%s", ins_error_sentence(e).c_str());
    set_error(e);
    return last_error_;
}

void ins_job::abandon_chain()
{
    // Nothing was submitted: each stage only has to see its end markers.
    release_stages();
    // places_ and bad_answers_ can already hold entries from build_chain. They are dropped so the
    // next build starts fresh.
    places_.reset();
    bad_answers_.clear();
    FILE_delete_dir_recursive(config_.install_dir + INS_SPOOL_FOLDER);
}

status_t ins_job::build_chain()
{
    // The install folder must already exist and must end in '/'. The spool folder name and "." are
    // appended to it without a separator.
    ins_source& src = *config_.source;
    const int kind = src.source_kind;
    // Only these three source kinds can be installed. Anything else means no source was loaded.
    if (kind != mirror_download && kind != dvd_set && kind != cdn_download) {
        set_error(INS_ERROR(make_status_code(STATUS_LOAD, LOAD_UNREADABLE), "no install source is loaded"));
        return last_error_;
    }
    if ((kind == mirror_download || kind == cdn_download) && config_.servers->servers.empty()) {
        set_error(INS_ERROR(make_status_code(STATUS_LOAD, SERVER_LIST_NO_SERVER), "the server list names no server"));
        return last_error_;
    }
    // Rejected here: an empty path, a path without a trailing slash, or a path that is not a
    // directory. Each gets an ENOENT status with the path as subject.
    if (config_.install_dir.empty() || config_.install_dir.back() != '/' || !FILE_is_dir(config_.install_dir)) {
        set_error(INS_ERROR(errno_status(ENOENT), config_.install_dir));
        return last_error_;
    }
    // Spool files of an interrupted run are worthless: start empty.
    const std::string spool = config_.install_dir + INS_SPOOL_FOLDER;
    // The old spool is deleted first, so mkdir normally creates the folder. EEXIST is still
    // tolerated.
    FILE_delete_dir_recursive(spool);
    if (mkdir(spool.c_str(), 0755) != 0 && errno != EEXIST) {
        set_error(INS_ERROR(errno_status(errno), spool));
        return last_error_;
    }
    FILE_give_made_file(spool);

    console_line(LOG_INFO, "INS", "Start time: %f", static_cast<double>(config_.net.clock()));
    // Data flows requests → reader → encoded → decompressor → decoded → writer → results.
    // step_chain fills the first queue and drains the last.
    requests_.reset(new UTL_fifo(INS_REQUEST_QUEUE_CAPACITY));
    encoded_.reset(new UTL_fifo(INS_ENCODED_QUEUE_CAPACITY));
    decoded_.reset(new UTL_fifo(INS_DECODED_QUEUE_CAPACITY));
    results_.reset(new UTL_fifo(INS_RESULT_QUEUE_CAPACITY));
    // The budget caps memory, item count and spool size. Every stage reaches it through env_, so
    // it has to exist before any stage is made.
    budget_.reset(new ins_byte_budget(config_.memory_budget, config_.item_limit, config_.spool_limit, spool));
    env_.source = &src;
    env_.install_dir = config_.install_dir;
    env_.budget = budget_.get();
    env_.pace = nullptr;
    places_.reset(new ins_written_places);
    // Each folder noted in places_ is flushed once the install finishes.
    places_->note(config_.install_dir + ".");  // the install folder's own file system first
    env_.places = places_.get();
    mirror_count_ = 0;
    refused_.clear();
    bad_answers_.clear();
    folder_archives_.clear();
    // folder_archives_ sums, per payload name, the declared kilobytes and the member count of
    // ZIP-folder groups. For example, members declaring 10 KB and 0 KB give kb 10 and files 2.
    // payload_limit reads these totals.
    for (int32_t g = 0; g < static_cast<int32_t>(src.groups.size()); ++g) {
        const ins_file_entry& e = src.groups[static_cast<size_t>(g)].current();
        if (e.packaging != PACK_ZIP_FOLDER) continue;
        archive_size& a = folder_archives_[payload_name(src, g)];
        // A member that declares nothing adds only its kilobyte of slack.
        if (e.download_kb > 0) a.kb += e.download_kb;
        a.files += 1;
    }

    if (kind == dvd_set) {
        dvd_reader_.reset(new ins_dvd_reader(requests_.get(), encoded_.get(), env_));
    } else {
        // Clones of one server share its mirror number: a file one of them
        // fails, the others would fail too.
        std::vector<std::string> urls;
        if (kind == mirror_download)
            for (const ins_server& s : config_.servers->servers) urls.push_back(server_base_url(s));
        else
            urls.push_back(server_base_url(config_.servers->servers.front()));
        std::vector<std::string> distinct;
        std::vector<int> numbers;
        for (const std::string& url : urls) {
            auto at = std::find(distinct.begin(), distinct.end(), url);
            // A URL not seen before gets the next new index, distinct.size(), because it is
            // numbered before being added. For example, URLs [A,B,A] get numbers [0,1,0] and
            // mirror_count_ becomes 2.
            numbers.push_back(static_cast<int>(at - distinct.begin()));
            if (at == distinct.end()) distinct.push_back(url);
        }
        mirror_count_ = static_cast<int>(distinct.size());
        pace_.reset(new ins_mirror_pace(mirror_count_));
        env_.pace = pace_.get();
        for (size_t i = 0; i < urls.size(); ++i)
            net_readers_.emplace_back(
                new ins_url_reader(requests_.get(), encoded_.get(), urls[i], env_, config_.net, numbers[i]));
    }
    // The decompressor and writer are shared by all readers, whatever the source kind.
    decompressor_.reset(new ins_decompressor(encoded_.get(), decoded_.get(), env_, config_.decompress_workers));
    writer_.reset(new ins_hd_writer(decoded_.get(), results_.get(), env_));

    // All counters restart for each build. The report and the retry budgets read them.
    submitted = received = cancelled_unread = files_done = 0;
    bad_download_retries = network_retries = mirror_retries = failed_files = 0;
    bad_answer_retries = no_space_pauses = no_space_retries = 0;
    held_for_space_ = false;
    held_.clear();
    // settle(-1) marks no group. It only moves first_open_ past the unwanted groups at the front.
    settled_.assign(src.groups.size(), 0);
    first_open_ = 0;
    settle(-1);
    done_kb = 0;
    total_kb = 0;
    // total_kb is the declared size of the wanted groups. done_kb grows toward it as groups
    // finish, for the progress bar.
    for (size_t g = 0; g < src.groups.size(); ++g)
        if (marked(static_cast<int>(g))) total_kb += src.groups[g].current().download_kb;
    start_time = config_.net.clock();
    peak_memory = 0;
    spool_written = 0;
    return 0;
}

// ===========================================================================
// [step]
// ===========================================================================

std::string ins_job::payload_path_for(int group) const
{
    const ins_source& src = *config_.source;
    std::string path = src.version_folder + "/" + payload_name(src, group);
    // On a disc the same relative path is rooted at the disc's mount point. Downloads keep it
    // relative to the mirror's base URL.
    if (src.source_kind == dvd_set) path = src.dvd_root + path;
    return path;
}

ins_req_file* ins_job::make_request(int first, int* after_run) const
{
    const ins_source& src = *config_.source;
    const ins_file_entry& head = src.groups[static_cast<size_t>(first)].current();
    // The caller owns the request. step_chain deletes it if the queue refuses it.
    auto* req = new ins_req_file;
    req->files.push_back(first);
    *after_run = first + 1;
    // A ZIP-folder run takes the following wanted groups that share the folder and the disk.
    // Unwanted groups are skipped without ending the run.
    if (head.packaging == PACK_ZIP_FOLDER) {
        // The following wanted groups of the same folder share the archive.
        const std::string folder = path_folder(head.path);
        const int n = static_cast<int>(src.groups.size());
        for (int j = first + 1; j < n; ++j) {
            const ins_file_entry& e = src.groups[static_cast<size_t>(j)].current();
            if (!marked(j)) continue;
            // For example, with groups 4, 5 and 6 in folder a (5 unwanted) and group 7 in folder
            // b, the request holds [4,6] and *after_run becomes 7.
            if (e.packaging != PACK_ZIP_FOLDER || path_folder(e.path) != folder || e.disk != head.disk) break;
            req->files.push_back(j);
            *after_run = j + 1;
        }
    }
    req->payload_path = payload_path_for(first);
    req->max_bytes = payload_limit(first);
    return req;
}

uint64_t ins_job::payload_limit(int group) const
{
    const ins_source& src = *config_.source;
    const ins_file_entry& e = src.groups[static_cast<size_t>(group)].current();
    double kb = e.download_kb;
    int files = 1;
    if (e.packaging == PACK_ZIP_FOLDER) {
        auto it = folder_archives_.find(payload_name(src, group));
        // A ZIP-folder member is limited by its whole archive: the summed kilobytes and member
        // count from build_chain.
        if (it != folder_archives_.end()) {
            kb = it->second.kb;
            files = it->second.files;
        }
    }
    // No declared size is no licence to send without end: the release
    // builder writes 0 for every empty file.
    if (!(kb > 0)) return INS_UNDECLARED_PAYLOAD_MAX_BYTES + static_cast<uint64_t>(files - 1) * 1024;
    // Sizes are whole or rounded kilobytes: a kilobyte per file and a little
    // more, so only an answer far past the declared size is refused.
    return static_cast<uint64_t>(std::ceil(kb)) * 1024 + static_cast<uint64_t>(files) * 1024 + 64 * 1024;
}

bool ins_job::every_mirror_answers_badly() const
{
    // A disc job has no mirrors, so its answers are never bad.
    if (net_readers_.empty()) return false;
    std::vector<bool> well(static_cast<size_t>(mirror_count_), false);
    for (const auto& r : net_readers_)
        if (r->bad_answer_streak() < INS_BAD_ANSWER_ROUNDS && r->mirror() >= 0 && r->mirror() < mirror_count_)
            well[static_cast<size_t>(r->mirror())] = true;
    return std::find(well.begin(), well.end(), true) == well.end();
}

bool ins_job::all_readers_timed_out() const
{
    // A disc has no servers to wait for: its retries simply run.
    if (net_readers_.empty()) return false;
    // One reader still within its time is enough for the answer to be false.
    for (const auto& r : net_readers_)
        if (!r->timed_out()) return false;
    return true;
}

bool ins_job::queue_retry(const std::vector<int32_t>& files)
{
    auto* req = new ins_req_file;
    req->files = files;
    // files must be non-empty. The path and size limit come from its highest group number.
    const int head = *std::max_element(files.begin(), files.end());
    req->payload_path = payload_path_for(head);
    req->max_bytes = payload_limit(head);
    // While older retries wait in pending_, new ones queue behind them, so resubmission keeps its
    // order.
    if (pending_.empty() && requests_->push(req, 0)) ++submitted;
    else pending_.push_back(req);
    // The result tells the caller whether every server is paused, so it can report
    // STEP_ALL_SERVERS_PAUSED.
    return all_readers_timed_out();
}

void ins_job::set_error(const ins_error& e)
{
    // error() returns the code and text. error_sentence() builds its words from the whole record.
    last_error_record_ = e;
    last_error_ = e.code;
    last_error_text_ = get_error_message(e.code);
    last_error_subject_ = e.subject;
}

install_step_result ins_job::step(int* next_submit, int current_disk, int* next_done)
{
    try {
        // An allocation failure anywhere in a step fails the job instead of escaping to the
        // caller.
        return step_chain(next_submit, current_disk, next_done);
    } catch (const std::bad_alloc&) {
        set_out_of_memory_error("go on with the install");
        return STEP_FAILED;
    }
}

void ins_job::set_out_of_memory_error(const char* doing)
{
    // Memory may be gone for good: fall back to what needs no allocation.
    try {
        set_error(INS_ERROR(make_status_code(STATUS_INSTALLER, ERR_OUT_OF_MEMORY), doing));
    } catch (const std::bad_alloc&) {
        // If even the message cannot be built, only the code changes. The text and subject of any
        // earlier error remain.
        last_error_ = make_status_code(STATUS_INSTALLER, ERR_OUT_OF_MEMORY);
        last_error_record_.code = last_error_;
    }
}

bool ins_job::lost_a_worker() const
{
    for (const auto& reader : net_readers_)
        if (reader->lost_a_worker()) return true;
    // A stage that lost a worker reports it here. Every stage that exists is asked.
    return (dvd_reader_ && dvd_reader_->lost_a_worker()) || (decompressor_ && decompressor_->lost_a_worker()) ||
           (writer_ && writer_->lost_a_worker());
}

install_step_result ins_job::step_chain(int* next_submit, int current_disk, int* next_done)
{
    // Once the final flush has started, every step only polls it.
    if (flushing_.valid()) return step_flush();
    ins_source& src = *config_.source;
    const int n = static_cast<int>(src.groups.size());
    // The chain is built on the first step, lazily, and building it resets all counters.
    if (!built() && build() != 0) return STEP_FAILED;
    // A worker ended on an exception it could not answer (memory ran out):
    // what it held never comes back, so the job cannot finish.
    if (lost_a_worker()) {
        set_out_of_memory_error("keep the install's worker threads running");
        return STEP_FAILED;
    }

    // 1. Retries that did not fit before (not while the disk is full).
    while (!held_for_space_ && !pending_.empty() && requests_->push(pending_.front(), 0)) {
        pending_.erase(pending_.begin());
        ++submitted;
    }

    // 2. Both cursors rest on wanted groups.
    while (*next_submit < n && !marked(*next_submit)) ++*next_submit;
    while (*next_done < n && !marked(*next_done)) ++*next_done;

    // 3. Submit in manifest order, as far as the queue takes requests.
    while (!held_for_space_ && *next_submit < n) {
        const ins_file_entry& e = src.groups[static_cast<size_t>(*next_submit)].current();
        if (!marked(*next_submit)) {
            ++*next_submit;
            continue;
        }
        // A file on another disc stops submission. Step 7 asks for the disc only once everything
        // in flight has returned.
        if (e.disk != current_disk) break;
        int after = 0;
        ins_req_file* req = make_request(*next_submit, &after);
        if (!requests_->push(req, 0)) {
            // The cursor has not moved, so the same request is built again on the next step.
            delete req;  // built again next step
            break;
        }
        ++submitted;
        *next_submit = after;
    }

    // 4. Drain the results; ins_classify_result decides what each means.
    ins_file_result* r = nullptr;
    while (results_->pop(&r, 0)) {
        // Each path below, whether continue or return, frees the result through this owner.
        std::unique_ptr<ins_file_result> result(r);
        ++received;

        // A wanted file the payload did not hold (a folder archive without
        // it) is a bad download too: its file was not written.
        if (!result->error.failed()) {
            for (int32_t g : result->files) {
                bool present = false;
                for (const ins_group_result& gr : result->results) present = present || gr.group == g;
                if (!present && marked(g)) {
                    ins_group_result missing;
                    missing.group = g;
                    missing.error = INS_ERROR(make_status_code(STATUS_INSTALLER, ERR_CORRUPT_CONTENTS),
                                              src.groups[static_cast<size_t>(g)].current().path + "-NONE");
                    result->results.push_back(missing);
                }
            }
        }

        ins_result_facts facts;
        facts.payload_code = result->error.code;
        facts.payload_mirror = result->error.mirror;
        facts.has_files = !result->files.empty();
        for (const ins_group_result& gr : result->results) facts.file_codes.push_back(gr.error.code);
        facts.bad_download_retries = bad_download_retries;
        facts.received = received;
        facts.mirror_count = mirror_count_;
        facts.payload_answered = result->error.answered;
        // bad_answers and refused are the histories of this request, stored under its first group.
        // Retries carry the same files and find them again.
        facts.every_mirror_answers_badly = result->error.answered && every_mirror_answers_badly();
        if (facts.has_files) {
            auto at = refused_.find(result->files.front());
            if (at != refused_.end()) facts.refused = at->second;
            auto bad = bad_answers_.find(result->files.front());
            if (bad != bad_answers_.end()) facts.bad_answers = bad->second;
        }
        const ins_result_action action = ins_classify_result(facts);

        switch (action) {
        case RESULT_HOLD_NO_SPACE: {
            // The cause is the payload's error, or else the first file error that reports a full
            // disk.
            const ins_error* cause = result->error.failed() ? &result->error : nullptr;
            for (const ins_group_result& gr : result->results)
                if (!cause && ins_is_no_space(gr.error.code)) cause = &gr.error;
            if (cause) ins_log_error(*cause);
            held_.push_back(result->files);
            // Results that arrive while already paused only add their files to held_. The first
            // one pauses the job and returns; later results are drained on later steps.
            if (held_for_space_) continue;
            if (cause) set_error(*cause);
            hold_for_space();
            return STEP_NO_SPACE;
        }

        // Network retries draw on no budget and are counted only for the statistics.
        case RESULT_RETRY_NETWORK:
            ins_log_error(result->error);
            ++network_retries;
            if (queue_retry(result->files)) {
                set_error(result->error);
                return STEP_ALL_SERVERS_PAUSED;
            }
            continue;

        case RESULT_RETRY_BAD_ANSWER:
        case RESULT_FAIL_BAD_ANSWERS: {
            // The mirror answers, only badly: no "every server is paused"
            // while it sits out its pause; the retries are bounded instead.
            ins_log_error(result->error);
            if (action == RESULT_RETRY_BAD_ANSWER) {
                std::vector<int32_t>& counts = bad_answers_[result->files.front()];
                // The count vector grows to cover the reporting mirror. A mirror number beyond
                // mirror_count_ still gets a slot.
                counts.resize(static_cast<size_t>(std::max(mirror_count_, result->error.mirror + 1)), 0);
                ++counts[static_cast<size_t>(result->error.mirror)];
                ++network_retries;
                ++bad_answer_retries;
                // The return value is ignored, because a mirror that answers is not a paused
                // server.
                queue_retry(result->files);
                continue;
            }
            // Once the request fails, its histories are dropped and each of its wanted groups
            // counts as failed.
            bad_answers_.erase(result->files.front());
            refused_.erase(result->files.front());
            for (int32_t g : result->files)
                if (marked(g)) ++failed_files;
            ins_error failure = result->error;
            const std::string rounds = std::to_string(INS_BAD_ANSWER_ROUNDS);
            const std::string who = mirror_count_ > 1 ? "every mirror answered " : "it answered ";
            // For example, with 3 mirrors that all answered badly, the detail ends "every mirror
            // answered its last N requests badly", where N is INS_BAD_ANSWER_ROUNDS.
            failure.detail += std::string(failure.detail.empty() ? "" : "; ") +
                              (facts.every_mirror_answers_badly ? who + "its last " + rounds + " requests badly"
                                                                : who + "this request badly " + rounds + " times");
            log_line(LOG_ERROR, "INS", "Giving up on %s: %s.", result->error.subject.c_str(),
                     failure.detail.c_str());
            set_error(failure);
            return STEP_FAILED;
        }

        case RESULT_RETRY_ELSEWHERE:
        case RESULT_FAIL_EVERY_MIRROR: {
            // One mirror's own failure: it pauses (its stage already does)
            // and the others serve the file, until every mirror has failed it.
            ins_log_error(result->error);
            if (action == RESULT_RETRY_ELSEWHERE) {
                // This records that the mirror refused the request. ins_classify_result then fails
                // the request once every mirror is in this record or is the one reporting.
                std::vector<bool>& refused = refused_[result->files.front()];
                refused.resize(static_cast<size_t>(std::max(mirror_count_, result->error.mirror + 1)), false);
                refused[static_cast<size_t>(result->error.mirror)] = true;
                log_line(LOG_ERROR, "INS", "Asking the other mirrors for %s.", result->error.subject.c_str());
                ++mirror_retries;
                if (queue_retry(result->files)) {
                    set_error(result->error);
                    return STEP_ALL_SERVERS_PAUSED;
                }
                continue;
            }
            refused_.erase(result->files.front());
            for (int32_t g : result->files)
                if (marked(g)) ++failed_files;
            ins_error failure = result->error;
            // With a single mirror, the mirror's own detail stays.
            if (mirror_count_ > 1) failure.detail = "no mirror could serve it; each one failed";
            set_error(failure);
            return STEP_FAILED;
        }

        case RESULT_RETRY_BAD_DOWNLOAD: {
            ins_log_error(result->error);
            for (const ins_group_result& gr : result->results) ins_log_error(gr.error);
            log_line(LOG_ERROR, "INS", "We will retry the file to see if we can get a clean download.");
            ++bad_download_retries;
            if (queue_retry(result->files)) {
                const ins_error* cause = &result->error;
                for (const ins_group_result& gr : result->results)
                    if (!cause->failed() && gr.error.failed()) cause = &gr.error;
                set_error(*cause);
                return STEP_ALL_SERVERS_PAUSED;
            }
            continue;
        }

        case RESULT_FAIL_BAD_DOWNLOADS:
        case RESULT_FAIL: {
            ins_log_error(result->error);
            // A failed payload has its error logged once. Otherwise each file's error is logged,
            // and the first failed file becomes the job's error.
            const ins_error* failure = result->error.failed() ? &result->error : nullptr;
            for (const ins_group_result& gr : result->results) {
                if (!result->error.failed()) ins_log_error(gr.error);
                if (!failure && gr.error.failed()) failure = &gr.error;
            }
            // The sum follows the failures it sums up.
            if (action == RESULT_FAIL_BAD_DOWNLOADS)
                log_line(LOG_ERROR, "INS", "Halting on our %d bad DL of %d tickets.", bad_download_retries, received);
            for (int32_t g : result->files) {
                // A group counts as written only if the payload succeeded and its own result did
                // not fail. For example, a run [4,6] where only 6 failed adds one to failed_files.
                bool written = !result->error.failed();
                for (const ins_group_result& gr : result->results)
                    if (gr.group == g && gr.error.failed()) written = false;
                if (marked(g) && !written) ++failed_files;
                // Failed groups are settled too, so first_open_ does not stall on them.
                settle(g);
            }
            set_error(*failure);
            return STEP_FAILED;
        }

        case RESULT_DONE:
            break;
        }

        // A finished request needs no retry history any more.
        if (!result->files.empty()) {
            refused_.erase(result->files.front());
            bad_answers_.erase(result->files.front());
        }
        for (const ins_group_result& gr : result->results) {
            // Only wanted groups count. next_done moves past the highest finished group, even if
            // groups before it are still open.
            if (gr.group < 0 || !marked(gr.group)) continue;
            ++files_done;
            done_kb += src.groups[static_cast<size_t>(gr.group)].current().download_kb;
            *next_done = std::max(*next_done, gr.group + 1);
            settle(gr.group);
        }
    }

    // 5.
    while (*next_done < n && !marked(*next_done)) ++*next_done;
    if (held_for_space_) return STEP_NO_SPACE;

    // 6. Finished.
    const bool idle = submitted == received && pending_.empty();
    if (*next_submit >= n && idle) {
        console_line(LOG_INFO, "INS", "end time: %f", static_cast<double>(config_.net.clock()));
        // The folder list is copied out before end_stages. The flush runs on its own thread and
        // uses only values it captured.
        std::vector<std::string> folders = places_->folders();
        end_stages();
        // A flush function given in the config replaces syncfs. It receives a directory descriptor
        // and returns 0 on success.
        int (*flush)(int) = config_.flush_file_system ? config_.flush_file_system : ::syncfs;
        flush_started_ = static_cast<double>(config_.net.clock());
        // Removing the spool folder and flushing both wait on the disk, after
        // a large install for hundreds of milliseconds (the journal commits
        // the data first): never on the stepping thread, which draws frames.
        const std::string spool = config_.install_dir + INS_SPOOL_FOLDER;
        auto flush_all = [folders = std::move(folders), flush, spool] {
            FILE_delete_dir_recursive(spool);
            for (const std::string& folder : folders) {
                const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                int err = 0;
                if (fd < 0) err = errno;
                else if (flush(fd) != 0) err = errno ? errno : EIO;
                if (fd >= 0) ::close(fd);
                // The first folder that cannot be opened or flushed ends the loop, and its name
                // and errno are returned.
                if (err) return flush_failure{folder, err};
            }
            return flush_failure{};
        };
        try {
            flushing_ = std::async(std::launch::async, flush_all);
        } catch (const std::system_error&) {
            // No thread to spare: flush on this step instead, late but sure.
            log_line(LOG_WARN, "INS", "No thread for the final flush; flushing while the step waits.");
            // A deferred future runs the lambda on this thread during wait(), so step_flush finds
            // it ready.
            flushing_ = std::async(std::launch::deferred, flush_all);
            flushing_.wait();
        }
        return step_flush();
    }
    // 7. The next wanted file lies on another disc.
    if (idle && *next_submit < n && marked(*next_submit) &&
        src.groups[static_cast<size_t>(*next_submit)].current().disk != current_disk)
        return STEP_NEED_DISC;
    return STEP_RUNNING;
}

void ins_job::hold_for_space()
{
    held_for_space_ = true;
    ++no_space_pauses;
    // What the readers have not taken yet would only meet the full disk too.
    ins_req_file* req = nullptr;
    int taken = 0;
    // Requests still in the queue are taken back. submitted drops by one for each, so the idle
    // check stays correct once they are resubmitted.
    while (requests_->pop(&req, 0)) {
        held_.push_back(req->files);
        delete req;
        --submitted;
        ++taken;
    }
    // Waiting retries join the held files too. free_pending deletes the requests after their file
    // lists have been copied.
    for (ins_req_file* p : pending_) held_.push_back(p->files);
    free_pending();
    log_line(LOG_ERROR, "INS", "The disk is full: the install waits for space (%d requests taken back).", taken);
}

void ins_job::retry_after_space()
{
    if (!held_for_space_) return;
    held_for_space_ = false;
    std::vector<std::vector<int32_t>> held;
    held.swap(held_);
    for (const std::vector<int32_t>& files : held) {
        // no_space_retries counts files, not requests. The held requests go back in the order they
        // were held.
        no_space_retries += int32_t(files.size());
        queue_retry(files);
    }
    log_line(LOG_INFO, "INS", "Space again: %zu requests submitted again.", held.size());
}

// The writer renames files into place without syncing them; success is
// reported only once every file system it wrote to has been flushed.
install_step_result ins_job::step_flush()
{
    // This only polls, so the stepping thread never blocks on the disk. get() consumes the future,
    // so it is called once.
    if (flushing_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return STEP_RUNNING;
    const flush_failure failed = flushing_.get();
    // Success is reported only after every written file system has been flushed. Otherwise a crash
    // could lose files that were renamed into place.
    if (!failed.err) {
        log_line(LOG_INFO, "INS", "Flushed to disk in %.3f s",
                 static_cast<double>(config_.net.clock()) - flush_started_);
        return STEP_FINISHED;
    }
    ins_error e = INS_ERROR(errno_status(failed.err), failed.folder);
    e.detail = "the installed files could not be flushed to disk";
    log_line(LOG_ERROR, "INS", "syncfs of %s failed: %s", failed.folder.c_str(), std::strerror(failed.err));
    set_error(e);
    return STEP_FAILED;
}

// ===========================================================================
// [teardown]
// ===========================================================================

void ins_job::free_pending()
{
    // The pending requests are owned here. This deletes them before forgetting them.
    for (ins_req_file* p : pending_) delete p;
    pending_.clear();
}

// A result taken while tearing down: logged and counted, never retried.
void ins_job::take_result_after_end(ins_file_result* r)
{
    // Results of cancelled requests are counted apart, so the chunk statistic excludes them.
    std::unique_ptr<ins_file_result> result(r);
    ++received;
    if (result->error.code == INS_CANCELLED) ++cancelled_unread;
    ins_log_error(result->error);
    for (const ins_group_result& gr : result->results) {
        ins_log_error(gr.error);
        // A group counts as done only if both its payload and its own result succeeded and it was
        // wanted.
        if (result->error.failed() || gr.error.failed() || gr.group < 0 || !marked(gr.group)) continue;
        ++files_done;
        done_kb += config_.source->groups[static_cast<size_t>(gr.group)].current().download_kb;
    }
}

void ins_job::cancel()
{
    if (!built()) return;
    // Readers are cancelled before end(), so in-flight downloads stop instead of being waited out
    // while end() drains them.
    for (auto& reader : net_readers_) reader->cancel();
    if (dvd_reader_) dvd_reader_->cancel();
    end();
}

void ins_job::end()
{
    // Unlike cancel, end lets readers finish what they already took. Both of them delete the spool
    // folder.
    if (!built()) return;
    end_stages();
    FILE_delete_dir_recursive(config_.install_dir + INS_SPOOL_FOLDER);
}

void ins_job::abandon_lost_chain()
{
    // A stage lost a worker with records in flight: its queues may stay full
    // and the stages before it blocked on them, so taking the chain apart
    // would wait for ever. Memory ran out and the job is over; the chain
    // is left as it stands (its threads wait idle) and the job forgets it.
    log_line(LOG_ERROR, "INS", "A worker of the install ended for lack of memory; its work is left behind.");
    // Statistics and budget figures are saved first, because the stages they are read from are
    // about to be forgotten.
    stats_snapshot_ = stats();
    peak_memory = budget_ ? budget_->peak_memory() : 0;
    spool_written = budget_ ? budget_->spool_written() : 0;
    for (auto& reader : net_readers_) (void)reader.release();
    net_readers_.clear();
    (void)dvd_reader_.release();
    (void)decompressor_.release();
    (void)writer_.release();
    (void)requests_.release();
    (void)encoded_.release();
    (void)decoded_.release();
    (void)results_.release();
    (void)budget_.release();
    (void)pace_.release();
    env_.budget = nullptr;
    env_.pace = nullptr;
    env_.places = nullptr;
    pending_.clear();
    refused_.clear();
    bad_answers_.clear();
    // received is set equal to submitted, so the job looks idle and no later drain waits for
    // results that will not come.
    received = submitted;
}

void ins_job::end_stages()
{
    // Unpushed retries are dropped. Only requests already in the queue are finished.
    free_pending();
    // Finish what is in flight: paused readers wake, and every outstanding
    // result is taken so the writer never waits on a full result queue.
    for (auto& reader : net_readers_) reader->end_pauses();
    ins_file_result* r = nullptr;
    while (received < submitted) {
        // The pop waits with a bound, so every round also checks for a lost worker instead of
        // blocking for ever.
        if (results_->pop(&r, 100)) {
            try {
                take_result_after_end(r);
            } catch (const std::bad_alloc&) {
                // Only its log line is lost; the record was freed.
            }
        } else if (lost_a_worker()) {
            // A stage that lost a worker may never send its results, so the chain is left behind
            // instead of drained.
            abandon_lost_chain();
            return;
        }
    }
    // The snapshot is taken while the readers still exist. stats() falls back to it after the
    // chain is gone.
    stats_snapshot_ = stats();
    peak_memory = budget_->peak_memory();
    spool_written = budget_->spool_written();

    release_stages();
    bad_answers_.clear();
}

// The stages end (every reader's end markers go in before any reader is
// waited for: they share the request queue), then the queues and the
// budget they used.
void ins_job::release_stages()
{
    // Stages go before the queues they hold, and the budget goes last among what they use.
    dvd_reader_.reset();
    // Every reader's input is closed before any reader is destroyed. Otherwise destroying one
    // could wait on a request queue that the others still read.
    for (auto& reader : net_readers_) reader->close_input();
    while (!net_readers_.empty()) net_readers_.pop_back();
    decompressor_.reset();
    writer_.reset();
    requests_.reset();
    encoded_.reset();
    decoded_.reset();
    results_.reset();
    budget_.reset();
    env_.budget = nullptr;
    env_.pace = nullptr;
    env_.places = nullptr;
    pace_.reset();
    refused_.clear();
}

// ===========================================================================
// [report]
// ===========================================================================

void ins_job::progress(std::vector<ins_server_row>* rows, float* done, float* total) const
{
    if (rows) {
        rows->clear();
        const int kind = config_.source->source_kind;
        // Each row is one reader, in server-list order. A CDN source shows the configured label
        // instead of a server name.
        for (size_t i = 0; i < net_readers_.size(); ++i) {
            ins_server_row row;
            if (kind == cdn_download) row.label = config_.cdn_label;
            else if (i < config_.servers->servers.size()) row.label = config_.servers->servers[i].name;
            // A rate of -1 marks a reader that has timed out.
            row.rate = net_readers_[i]->timed_out() ? -1.0f : net_readers_[i]->rate();
            rows->push_back(row);
        }
    }
    if (done) *done = done_kb;
    if (total) *total = total_kb;
}

void ins_job::settle(int32_t group)
{
    // An out-of-range group, such as -1, marks nothing and only advances first_open_.
    if (group >= 0 && static_cast<size_t>(group) < settled_.size()) settled_[static_cast<size_t>(group)] = 1;
    const int32_t n = static_cast<int32_t>(settled_.size());
    while (first_open_ < n && (!marked(first_open_) || settled_[static_cast<size_t>(first_open_)])) ++first_open_;
}

bool ins_job::fetched_all() const
{
    if (!built() || !pending_.empty()) return false;
    // The request counts as fetched when the readers have answered every submitted request and no
    // retry is waiting. Decompressing and writing may still be running.
    int32_t answered = dvd_reader_ ? dvd_reader_->answered() : 0;
    for (const auto& reader : net_readers_) answered += reader->answered();
    return answered >= submitted;
}

status_t ins_job::error(std::string* message, bool clear)
{
    const status_t code = last_error_;
    if (message) *message = last_error_text_;
    // Clearing resets all four parts, so error_sentence then returns an empty string.
    if (clear) {
        last_error_ = 0;
        last_error_text_.clear();
        last_error_subject_.clear();
        last_error_record_ = ins_error();
    }
    return code;
}

std::string ins_job::error_sentence() const
{
    if (!last_error_) return {};
    const ins_error& e = last_error_record_;
    if (config_.source->source_kind == dvd_set && ins_is_bad_download(e.code)) {
        // Read from a disc, not downloaded: the disc or its copy is at fault.
        std::string sentence;
        if (e.code == make_status_code(STATUS_INSTALLER, ERR_CORRUPT_CONTENTS)) {
            // The subject ends in "-digest" after the path. For example, "x/y-Z" gives the path
            // "x/y" and the digest "Z".
            const size_t dash = e.subject.rfind('-');
            const std::string path = dash == std::string::npos ? e.subject : e.subject.substr(0, dash);
            sentence = "the file " + path + " read from the disc has corrupt contents";
            if (dash != std::string::npos)
                sentence += " (its MD5 is " + e.subject.substr(dash + 1) + ", not the one the release lists)";
        } else {
            sentence = "the file " + e.subject + " on the disc cannot be unpacked: " + get_error_message(e.code);
        }
        sentence += "; the disc may be damaged or the file on it cut short";
        if (!e.detail.empty()) sentence += " (" + e.detail + ")";
        return sentence;
    }
    return ins_error_sentence(e);
}

ins_job_stats ins_job::stats() const
{
    // Before a build, or after the chain is gone, the saved snapshot stands in for live counters.
    if (!built()) return stats_snapshot_;
    ins_job_stats s;
    s.files = files_done;
    s.chunks = received - cancelled_unread;
    s.total_kbytes = done_kb;
    s.dl_time = config_.net.clock() - start_time;
    double weighted = 0, count = 0, m2 = 0, dof = 0;
    for (const auto& reader : net_readers_) {
        const ins_url_reader::rate_stats rs = reader->stats();
        // Reader rates are pooled. The mean is weighted by sample count, and the deviation pools
        // m2 over the sum of (count - 1). For example, counts 3 and 1 with means 10 and 20 give a
        // rate of (30 + 20) / 4 = 12.5.
        weighted += rs.mean * rs.count;
        count += rs.count;
        m2 += rs.m2;
        dof += rs.count > 0 ? rs.count - 1 : 0;
    }
    s.dl_rate = count > 0 ? static_cast<float>(weighted / count) : 0.0f;
    s.dl_deviation = dof > 0 ? static_cast<float>(std::sqrt(m2 / dof)) : 0.0f;
    s.retries = network_retries + bad_download_retries + mirror_retries;
    return s;
}

void ins_job::report(bool complete, int fatal_errors) const
{
    const ins_job_stats s = stats();
    // Only downloads that finished some files print the report. Disc installs print nothing.
    if (s.files > 0 && config_.source->source_kind != dvd_set) {
        console_line(LOG_INFO, "INS", "Files: %d", s.files);
        console_line(LOG_INFO, "INS", "Chunks: %d", s.chunks);
        console_line(LOG_INFO, "INS", "Total kbytes: %f", static_cast<double>(s.total_kbytes));
        console_line(LOG_INFO, "INS", "DL Time: %f", static_cast<double>(s.dl_time));
        console_line(LOG_INFO, "INS", "DL Rate: %f", static_cast<double>(s.dl_rate));
        console_line(LOG_INFO, "INS", "DL deviation: %f", static_cast<double>(s.dl_deviation));
        console_line(LOG_INFO, "INS", "Retries: %d", s.retries);
        console_line(LOG_INFO, "INS", "Source: %d", config_.source->source_kind);
        console_line(LOG_INFO, "INS", "Complete: %s", complete ? "yes" : "no");
        console_line(LOG_INFO, "INS", "Fatal Errors: %d", fatal_errors);
    }
}

// ===========================================================================
// [process]
// ===========================================================================

ins_job& install_job()
{
    // There is one job per process, made on first use. At exit its destructor cancels any chain
    // still running.
    static ins_job job;
    return job;
}

install_step_result install_step(int* next_submit, int current_disk, int* next_done)
{
    // The free functions only forward to the one job, so callers share its cursors, state and
    // error.
    return install_job().step(next_submit, current_disk, next_done);
}

void job_progress(std::vector<ins_server_row>* rows, float* done_kb, float* total_kb)
{
    install_job().progress(rows, done_kb, total_kb);
}

// The message and clear arguments behave as in ins_job::error.
status_t job_error(std::string* message, bool clear) { return install_job().error(message, clear); }
void cancel_job() { install_job().cancel(); }
void end_job() { install_job().end(); }
ins_job_stats job_stats() { return install_job().stats(); }
void report_job(bool complete, int fatal_errors) { install_job().report(complete, fatal_errors); }
