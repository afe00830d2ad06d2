#pragma once
// The install job: turns a finished plan (the install_mark of each group)
// into files on disk through the install chain of installer/ins_stages.h.
//
// Sections:
//   1. Statistics, progress rows
//   2. Queue capacities, ins_job_config
//   3. What a result means: ins_classify_result
//   4. ins_job: step, progress, error, cancel, end, statistics, report
//   5. The process's job and its free functions
//
// The job is stepped once per frame by the install page (and in a loop by the
// headless front end); a step never blocks: it builds the chain on its first
// call, submits requests in manifest order as far as the request queue (400)
// takes them, drains the result queue (32), retries bad downloads within a
// budget and network failures without limit, moves a file that one mirror
// failed (an HTTP status) to the others, and tells the caller when every
// server is timed out or the next file lies on another disc. Only cancel and
// end wait, for the stages to drain.
//
// Queues of a running job: their capacities and contracts are declared with
// INS_*_QUEUE_CAPACITY in section 2 (see also installer/ins_pipeline.h).
//
// Memory: the payload bytes in flight are bounded by the job's byte budget
// (`memory_budget`, default 128 MiB; `item_limit` 16 MiB per payload or file
// in memory); larger data and anything beyond the budget streams through
// spool files in "<install_dir>.skyrelm-spool/", whose total is capped by
// `spool_limit` (readers hold back new transfers above it). See
// installer/ins_records.h for how the budget is charged.
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "installer/ins_plan.h"
#include "installer/ins_records.h"
#include "installer/ins_server.h"
#include "installer/ins_source.h"
#include "installer/ins_stages.h"

// ---------------------------------------------------------------------------
// 1. Statistics, progress rows

struct ins_job_stats {
    int32_t files = 0;         // files written
    int32_t chunks = 0;        // results received, less those a cancel answered unread (a folder
                               // archive counts once)
    float total_kbytes = 0;    // download_kb of the files written
    float dl_time = 0;         // seconds since the chain was built
    float dl_rate = 0;         // mean transfer rate over all Net Read stages, KB/s
    float dl_deviation = 0;    // pooled standard deviation of those rates
    int32_t retries = 0;       // network and bad-download retries
};

// One download server as the progress page shows it.
struct ins_server_row {
    std::string label;
    float rate = 0;  // kilobytes per second; -1 while the server is timed out
};

// Results of install_step.
enum install_step_result {
    STEP_RUNNING = 0,
    STEP_FINISHED = 1,           // chain torn down; see failed_files
    STEP_NEED_DISC = 2,          // the next file is on another disc, nothing in flight
    STEP_FAILED = 3,             // last_error holds why; stepping again goes on
    STEP_ALL_SERVERS_PAUSED = 4, // a retry waits while every server is timed out (never from a disc)
    STEP_NO_SPACE = 5,           // the disk is full: the job holds its files until retry_after_space()
};

// ---------------------------------------------------------------------------
// 2. Queue capacities, ins_job_config
//
// A record belongs to the queue or stage holding it; the stage that consumes
// it frees it. A stage blocks on a full output queue and so throttles the
// stages before it. At teardown the job first takes every outstanding result
// (so the writer never blocks on a full result queue), then ends the stages
// in chain order; the queues are destroyed last, empty.

// job -> readers. The job pushes without waiting: a first submission that
// does not fit is built again next step, a retry waits in `pending`. Bounds
// the requests alive at once whatever the manifest's size.
constexpr int INS_REQUEST_QUEUE_CAPACITY = 400;
// readers -> Decompress. Compressed payloads; their bytes are bounded by the
// byte budget, not by this count.
constexpr int INS_ENCODED_QUEUE_CAPACITY = 400;
// Decompress -> HDD Writer. Inflated files: the small capacity keeps little
// decoded data waiting for the disk.
constexpr int INS_DECODED_QUEUE_CAPACITY = 32;
// HDD Writer -> job. The job pops without waiting every step; a job that
// stops stepping stalls the writer after this many results, losing none.
constexpr int INS_RESULT_QUEUE_CAPACITY = 32;

// The most a payload whose manifest entry declares no size (0 or less) may
// bring: such entries are empty files, whose payload is a few hundred bytes.
constexpr uint64_t INS_UNDECLARED_PAYLOAD_MAX_BYTES = 64 * 1024;

struct ins_job_config {
    ins_source* source = &install_source;
    const ins_server_list* servers = &server_list;  // mirrors, or the content-delivery list
    std::string install_dir;                         // ends in '/'; must exist
    // The scope the plan was built for, copied: the job installs the groups
    // with install_mark that take part in it, whatever the front end's scope
    // becomes while the job runs.
    plan_scope scope;
    std::string cdn_label = "Skyrelm content delivery network";
    int64_t memory_budget = 128LL << 20;
    int64_t item_limit = 16LL << 20;
    int64_t spool_limit = 1LL << 30;
    int decompress_workers = 0;  // 0: one per processor, 1..8
    ins_net_options net;
    // Flushes the file system of an open folder (syncfs) when the job has
    // written everything; 0 or -1 with errno. Tests put in a failing one.
    int (*flush_file_system)(int fd) = nullptr;  // nullptr: syncfs
};

// ---------------------------------------------------------------------------
// 3. What a result means
//
// Every result the job drains is classified here, once, and the step only
// carries the answer out. The order of the rules matters: a network error
// never counts against the bad-download budget, and a mirror's own failure
// (installer/ins_stages.h ins_is_mirror_failure) moves the file to the other
// mirrors before anything else is considered.
//
// A network error comes in two kinds. "Cannot connect" (no connection, or
// the request never went out) is retried without limit: the network may
// come back. "Answers badly" (ins_error::answered: the server took the
// request, then its answer ended short, stopped or broke off) is the
// server's doing; it is retried until every mirror of the job has answered
// that request badly INS_BAD_ANSWER_ROUNDS times, or every mirror has
// answered its last INS_BAD_ANSWER_ROUNDS requests badly (so a mirror that
// answers nothing well ends the job after a few transfers, not after a round
// of every queued file), and then the job fails naming the mirror and what
// it did.

enum ins_result_action {
    RESULT_DONE = 0,              // no error: count the files written
    RESULT_RETRY_NETWORK,         // the network failed (cannot connect): retry, no budget
    RESULT_RETRY_BAD_ANSWER,      // a mirror answered badly; not yet every mirror, every round
    RESULT_FAIL_BAD_ANSWERS,      // every mirror answered it, or everything lately, badly too often
    RESULT_RETRY_ELSEWHERE,       // this mirror failed it; another has not yet
    RESULT_FAIL_EVERY_MIRROR,     // every mirror of the job has failed it
    RESULT_RETRY_BAD_DOWNLOAD,    // corrupt contents or a broken archive, within budget
    RESULT_FAIL_BAD_DOWNLOADS,    // the same beyond the budget
    RESULT_FAIL,                  // any other error (HTTP status on a disc, local files, ...)
    RESULT_HOLD_NO_SPACE,         // the disk (or the user's quota) is full: held until there is space
};

// What the classification looks at: the result's codes and the job's counts.
struct ins_result_facts {
    status_t payload_code = 0;        // the payload's error
    int32_t payload_mirror = -1;      // the mirror that caused it, -1 for none
    bool has_files = true;            // the request named at least one group
    std::vector<status_t> file_codes; // the error of every file result
    int32_t bad_download_retries = 0; // retries so far
    int32_t received = 0;             // results received, this one included
    int32_t mirror_count = 0;         // distinct mirrors of the job
    // Mirrors that failed this request before (by mirror number).
    std::vector<bool> refused;
    bool payload_answered = false;    // the payload's error is a bad answer (ins_error::answered)
    // Bad answers each mirror gave this request before (by mirror number).
    std::vector<int32_t> bad_answers;
    // Every mirror's last INS_BAD_ANSWER_ROUNDS transfers were answered badly.
    bool every_mirror_answers_badly = false;
};

// Rounds of bad answers from every mirror after which a request fails.
constexpr int32_t INS_BAD_ANSWER_ROUNDS = 3;

// Bad downloads are retried while fewer than five were, and beyond that only
// while they stay under one in fifty results.
bool ins_may_retry_bad_download(int32_t bad_download_retries, int32_t received);
// Corrupt contents, a zip archive error, or a 7-Zip one (not its out of memory).
bool ins_is_bad_download(status_t code);
// The disk or the user's quota is full (ENOSPC, EDQUOT).
bool ins_is_no_space(status_t code);
ins_result_action ins_classify_result(const ins_result_facts& facts);

// ---------------------------------------------------------------------------
// 4. ins_job

class ins_job {
public:
    ins_job() = default;
    explicit ins_job(const ins_job_config& config) : config_(config) {}
    ~ins_job();
    ins_job(const ins_job&) = delete;
    ins_job& operator=(const ins_job&) = delete;

    // Takes effect when the next chain is built.
    void configure(const ins_job_config& config) { config_ = config; }
    const ins_job_config& config() const { return config_; }

    // One non-blocking step (install_step_result). next_submit and next_done
    // are the caller's cursors into the manifest; current_disk is the disc in
    // the drive, -1 for downloads.
    install_step_result step(int* next_submit, int current_disk, int* next_done);

    // Server rows (mirror order), kilobytes done and in total.
    void progress(std::vector<ins_server_row>* rows, float* done_kb, float* total_kb) const;
    // Every request submitted so far has been fetched (or failed) by a
    // reading stage and no retry waits: with nothing left to submit, only
    // inflating, writing and verifying remain. False without a chain.
    bool fetched_all() const;
    // The first marked group whose result has not come back yet (the one
    // the install waits for); the manifest's size when none is left. The
    // next-done cursor of step() is past the highest finished group instead.
    int32_t first_open_group() const { return first_open_; }
    // The error that ended the job: code, and its message in *message. With
    // clear both are reset.
    status_t error(std::string* message, bool clear);
    // What the last error is about (a path or URL).
    const std::string& error_subject() const { return last_error_subject_; }
    // The last error as one sentence for the user: what happened, to which
    // file, folder or URL, and from which mirror (for a disc job, that the
    // disc's file is damaged or cut short). Empty when there is none.
    std::string error_sentence() const;

    // A full disk pauses the job: the first result that could not be written
    // for lack of space makes step() answer STEP_NO_SPACE, and it answers so
    // until this call; meanwhile nothing new is submitted, queued requests
    // are taken back, and the results still coming are taken (those that
    // met the full disk are held too). This submits every held file again.
    void retry_after_space();
    bool waiting_for_space() const { return held_for_space_; }

    // Stops a running job: readers answer what is left at once, the results
    // are taken and logged, then the chain is torn down. Waits.
    void cancel();
    // Tears the chain down and removes the spool folder; work still queued
    // is finished first. Waits; but a chain that lost a worker for lack of
    // memory is left behind (its threads idle) rather than waited for.
    void end();

    ins_job_stats stats() const;
    // Writes the statistics to standard output (downloads that wrote files);
    // what the front end does with them (analytics) is its own business.
    void report(bool complete, int fatal_errors) const;

    bool built() const { return decompressor_ != nullptr; }

    int32_t submitted = 0;
    int32_t received = 0;
    // Of those, requests a cancel answered unread: no chunk of the download.
    int32_t cancelled_unread = 0;
    int32_t files_done = 0;
    int32_t bad_download_retries = 0;
    int32_t network_retries = 0;
    // Of the network retries, those after a mirror answered badly.
    int32_t bad_answer_retries = 0;
    // Requests resubmitted because one mirror failed them (an HTTP status,
    // an oversized answer): the others serve the file; the job fails only
    // when every mirror has failed it.
    int32_t mirror_retries = 0;
    // Marked files whose result failed (the caller chose to go on after
    // STEP_FAILED): a finished job with failed_files > 0 is incomplete.
    int32_t failed_files = 0;
    // Times the disk was full, and files held for space and submitted again.
    int32_t no_space_pauses = 0;
    int32_t no_space_retries = 0;
    float done_kb = 0;
    float total_kb = 0;
    float start_time = 0;
    // Highest number of payload bytes held in memory by the last chain.
    int64_t peak_memory = 0;
    // Bytes the last chain wrote to spool files, in all.
    int64_t spool_written = 0;

private:
    // The disk is full: take the queued requests back and hold their files.
    void hold_for_space();
    bool held_for_space_ = false;
    std::vector<std::vector<int32_t>> held_;  // the files of each held request

    // Builds the chain; any failure, low memory too, comes back as the
    // job's error.
    status_t build();
    status_t build_chain();
    // Takes apart a chain that never got a request.
    void abandon_chain();
    void release_stages();
    install_step_result step_chain(int* next_submit, int current_disk, int* next_done);
    // A stage lost a worker to an exception it could not answer.
    bool lost_a_worker() const;
    // Leaves a chain that lost a worker behind (see end_stages).
    void abandon_lost_chain();
    // The job's error: memory ran out while doing this.
    void set_out_of_memory_error(const char* doing);
    ins_req_file* make_request(int first_group, int* after_run) const;
    std::string payload_path_for(int group) const;
    // The size bound of the payload holding this group (ins_req_file::max_bytes).
    uint64_t payload_limit(int group) const;
    // Queues a retry of files; true when every Net Read stage is timed out.
    bool queue_retry(const std::vector<int32_t>& files);
    bool all_readers_timed_out() const;
    // Every mirror has answered its last INS_BAD_ANSWER_ROUNDS transfers
    // badly (on every stage serving it).
    bool every_mirror_answers_badly() const;
    void set_error(const ins_error& e);
    void take_result_after_end(ins_file_result* r);
    void free_pending();
    // end without removing the spool folder (the finishing step leaves that
    // to its flush task).
    void end_stages();
    bool marked(int group) const;
    // The flush of every written file system, started when the chain has
    // ended; it runs on its own thread so a step (a frame of the window)
    // never waits on the disk. Answers the folder and errno that failed.
    struct flush_failure {
        std::string folder;
        int err = 0;
    };
    std::future<flush_failure> flushing_;
    double flush_started_ = 0;  // config_.net.clock() when the flush began
    install_step_result step_flush();
    // A group's result came back (written or failed).
    void settle(int32_t group);

    ins_job_config config_;
    std::unique_ptr<UTL_fifo> requests_, encoded_, decoded_, results_;
    std::unique_ptr<ins_byte_budget> budget_;
    std::unique_ptr<ins_mirror_pace> pace_;
    std::unique_ptr<ins_written_places> places_;
    int mirror_count_ = 0;  // distinct mirror URLs of the Net Read stages
    // Declared kilobytes and file count of each folder archive (by payload
    // name), over every group it holds, wanted or not; members declaring no
    // size add nothing to kb.
    struct archive_size {
        double kb = 0;
        int files = 0;
    };
    std::unordered_map<std::string, archive_size> folder_archives_;
    // Mirrors that failed a request, by the request's first group.
    std::map<int32_t, std::vector<bool>> refused_;
    // Bad answers of each mirror to a request, by the request's first group.
    std::map<int32_t, std::vector<int32_t>> bad_answers_;
    ins_stage_env env_;
    std::vector<std::unique_ptr<ins_url_reader>> net_readers_;
    std::unique_ptr<ins_dvd_reader> dvd_reader_;
    std::unique_ptr<ins_decompressor> decompressor_;
    std::unique_ptr<ins_hd_writer> writer_;
    std::vector<ins_req_file*> pending_;  // oldest first
    std::vector<char> settled_;           // by group: its result came back
    int32_t first_open_ = 0;
    status_t last_error_ = 0;
    std::string last_error_text_;
    std::string last_error_subject_;
    ins_error last_error_record_;
    ins_job_stats stats_snapshot_;
};

// ---------------------------------------------------------------------------
// 5. The process's job

ins_job& install_job();

install_step_result install_step(int* next_submit, int current_disk, int* next_done);
void job_progress(std::vector<ins_server_row>* rows, float* done_kb, float* total_kb);
status_t job_error(std::string* message, bool clear);
void cancel_job();
void end_job();
ins_job_stats job_stats();
void report_job(bool complete, int fatal_errors);
