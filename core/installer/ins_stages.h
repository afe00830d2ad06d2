#pragma once
// The stages of the install chain:
//
//   request queue -> Net Read (one per mirror) or DVD Read -> encoded queue
//     -> Decompress (one worker per processor, 1..8) -> decoded queue
//     -> HDD Writer (4 workers) -> result queue
//
// Sections:
//   1. Shared setting of the stages (ins_stage_env, ins_mirror_pace,
//      ins_rate_meter, ins_net_options)
//   2. ins_url_reader   "Net Read"
//   3. ins_dvd_reader   "DVD Read"
//   4. ins_decompressor "Decompress"
//   5. ins_hd_writer    "HDD Writer"
//
// Every stage answers each record with exactly one record; failures travel
// inside it (ins_error), never as a lost record. Each stage reads the groups
// of the install source; only the writer changes plan fields (have_signature
// and verified of the groups it was given). Payload bytes stay within the
// job's byte budget (installer/ins_records.h).
//
// Files on disk are only ever replaced whole: the writer puts the new bytes
// beside the target (or into the spool folder inside the install folder),
// then renames them over the target. A failed payload writes nothing, so the
// file already on disk stays as it was. Files are not synced one by one: the
// job flushes each file system the writer used once, before it reports
// success (ins_written_places).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "installer/ins_pipeline.h"
#include "installer/ins_records.h"
#include "installer/ins_server.h"
#include "installer/ins_source.h"

// ---------------------------------------------------------------------------
// 1. Shared setting

class ins_mirror_pace;
class ins_written_places;

struct ins_stage_env {
    ins_source* source = nullptr;   // read by every stage
    std::string install_dir;        // ends in '/'
    ins_byte_budget* budget = nullptr;
    ins_mirror_pace* pace = nullptr;  // the job's Net Read rates; none: no slow-mirror rule
    ins_written_places* places = nullptr;  // where the writer put files; none: not kept
};

// One folder on each file system the writer has put a file on (a folder link
// inside the install folder may lead to another disk), so the job can flush
// each of them once. Shared by the writer's workers.
class ins_written_places {
public:
    // Notes the folder of a file just written; a folder seen before costs a
    // lookup, a new one a stat.
    void note(const std::string& file);
    // One folder per file system, in the order first seen.
    std::vector<std::string> folders() const;

private:
    mutable std::mutex mutex_;
    std::set<std::string> seen_;
    std::vector<std::pair<uint64_t, std::string>> by_device_;
};

// The latest rate of every Net Read stage of a job, so that a stage can tell
// that its own transfer is far slower than the other mirrors manage.
class ins_mirror_pace {
public:
    explicit ins_mirror_pace(int mirrors) : rates_(mirrors > 0 ? mirrors : 1) {}
    // Kilobytes (1000 bytes) per second of mirror's last transfers.
    void note(int mirror, float kb_per_second);
    // The best rate of the other mirrors, kilobytes per second (0: none known).
    float best_other(int mirror) const;

private:
    std::vector<std::atomic<float>> rates_;
};

// What one Net Read stage delivers over wall time: bytes counted as they
// arrive, in quarter-second buckets over the last three seconds, so a file
// that comes in one burst, or time spent waiting between files, weighs as
// it happened. Reading divides by the time the window covers since the
// first transfer began, never by less than a second: a first burst does not
// read as a huge rate. The transfer adds, the progress rows read.
class ins_rate_meter {
public:
    static constexpr int64_t BUCKET_US = 250 * 1000;
    static constexpr int BUCKETS = 12;
    static constexpr int64_t MIN_SPAN_US = 1000 * 1000;

    // A transfer begins: the meter's time starts with the first one.
    void begin(int64_t now_us);
    // Bytes that arrived at now_us.
    void add(int64_t now_us, uint64_t bytes);
    // Kilobytes (1000 bytes) per second over the window ending at now_us; 0
    // before the first transfer.
    float kb_per_second(int64_t now_us) const;

private:
    mutable std::mutex lock_;
    int64_t first_us_ = -1;
    int64_t bucket_[BUCKETS] = {};  // which quarter second each slot holds
    uint64_t bytes_[BUCKETS] = {};
};

// True for failures that are the answering mirror's own: an HTTP status, a
// protocol error of the server (not one of the network errors, not our own
// side), or an answer or archive larger than allowed. The job pauses that
// mirror and fetches the file from the others.
bool ins_is_mirror_failure(status_t code);

// Name of the spool folder inside the install folder.
extern const char* const INS_SPOOL_FOLDER;  // ".skyrelm-spool/"
// Suffix of the file written beside a target before it is renamed over it.
extern const char* const INS_PART_SUFFIX;   // ".skyrelm-part"

// Seconds since the engine first asked: the program clock of the stages and
// the job.
float ins_program_clock();

struct ins_net_options {
    // A transfer that receives nothing for this long is ended as timed out.
    int64_t stall_limit_us = 60 * 1000000LL;
    // Multiplies the pause of the server health rule; tests shorten pauses.
    float pause_scale = 1.0f;
    // The clock of the health rule and of timed_out().
    float (*clock)() = ins_program_clock;
    // Slow-mirror rule: a transfer that over slow_window_us brings less than
    // slow_floor bytes per second, while another mirror of the job manages
    // slow_ratio times that rate, is ended like a timed-out one (the file
    // goes to the other mirrors, this one pauses).
    int64_t slow_window_us = 10 * 1000000LL;
    double slow_floor = 64 * 1024;
    double slow_ratio = 10;
};

// ---------------------------------------------------------------------------
// 2. Net Read

class ins_url_reader : public UTL_fifo_processor<ins_req_file*, ins_encoded_file*> {
public:
    // base_url: server_base_url of the mirror, or "" when requests carry full
    // URLs.
    // mirror: this stage's number in the job (errors carry it; the pace is
    // kept under it). Stages serving one URL share a number.
    ins_url_reader(UTL_fifo* requests, UTL_fifo* encoded, const std::string& base_url,
                   const ins_stage_env& env, const ins_net_options& options = ins_net_options(), int mirror = 0);
    ~ins_url_reader() override;

    // From now on every request is answered at once with INS_CANCELLED; a
    // running transfer and a running pause end.
    void cancel();
    // The server is timed out after a network error (its pause runs).
    bool timed_out() const;
    // Current download rate, kilobytes (1000 bytes) per second: the bytes
    // received over the last seconds of wall time (ins_rate_meter).
    float rate() const;

    // Running statistics of the per-transfer rates (Welford), for the job's
    // statistics.
    struct rate_stats {
        int32_t count = 0;
        double mean = 0;
        double m2 = 0;  // sum of squared deviations
    };
    rate_stats stats() const;

    // Requests answered so far: fetched, failed or cancelled.
    int32_t answered() const { return answered_.load(); }
    // Transfers in a row that the server answered badly (ins_error::answered),
    // since its last good one; one it could not be reached for counts neither way.
    int32_t bad_answer_streak() const { return bad_answer_streak_.load(); }
    // This stage's mirror number in the job.
    int mirror() const { return mirror_; }

    const std::string& base_url() const { return base_url_; }
    // The URL a payload path is fetched from: server_file_url of the base
    // and a relative path; a full http(s) URL with its blanks encoded.
    static std::string make_url(const std::string& base_url, const std::string& payload_path);

protected:
    float process_one(ins_req_file* request, ins_encoded_file** out) override;
    void worker_finished() override;
    bool answer_out_of_memory(ins_encoded_file* out) override;

private:
    void add_rate_sample(double seconds, double kilobytes);

    const std::string base_url_;
    const ins_stage_env env_;
    const ins_net_options options_;
    const int mirror_;
    std::atomic<bool> cancel_{false};
    void* curl_ = nullptr;  // CURL*, one per stage, made on first use
    ins_server_health health_;
    std::atomic<float> paused_until_{-1e30f};
    std::atomic<int32_t> answered_{0};
    std::atomic<int32_t> bad_answer_streak_{0};

    mutable std::mutex rate_lock_;
    rate_stats stats_;
    ins_rate_meter meter_;
};

// ---------------------------------------------------------------------------
// 3. DVD Read

class ins_dvd_reader : public UTL_fifo_processor<ins_req_file*, ins_encoded_file*> {
public:
    ins_dvd_reader(UTL_fifo* requests, UTL_fifo* encoded, const ins_stage_env& env);
    ~ins_dvd_reader() override;
    void cancel();
    // Requests answered so far: read, failed or cancelled.
    int32_t answered() const { return answered_.load(); }

protected:
    float process_one(ins_req_file* request, ins_encoded_file** out) override;
    bool answer_out_of_memory(ins_encoded_file* out) override;

private:
    const ins_stage_env env_;
    std::atomic<bool> cancel_{false};
    std::atomic<int32_t> answered_{0};
};

// ---------------------------------------------------------------------------
// 4. Decompress

class ins_decompressor : public UTL_fifo_processor<ins_encoded_file*, ins_decoded_file*> {
public:
    // workers <= 0: one per processor, clamped to 1..8.
    ins_decompressor(UTL_fifo* encoded, UTL_fifo* decoded, const ins_stage_env& env, int worker_threads = 0);
    ~ins_decompressor() override;

protected:
    float process_one(ins_encoded_file* in, ins_decoded_file** out) override;
    void worker_finished() override;
    bool answer_out_of_memory(ins_decoded_file* out) override;

private:
    const ins_stage_env env_;
};

// ---------------------------------------------------------------------------
// 5. HDD Writer

// Several workers, so that writing overlaps inflating and page-cache stalls.
// Records never share a group, so workers never write one file.
class ins_hd_writer : public UTL_fifo_processor<ins_decoded_file*, ins_file_result*> {
public:
    ins_hd_writer(UTL_fifo* decoded, UTL_fifo* results, const ins_stage_env& env, int worker_threads = 4);
    ~ins_hd_writer() override;

protected:
    float process_one(ins_decoded_file* in, ins_file_result** out) override;
    bool answer_out_of_memory(ins_file_result* out) override;

private:
    const ins_stage_env env_;
};

// Replaces the file at target with the data: written beside it (or renamed
// from its spool file), then renamed over it, without a sync of its own (the
// job flushes the file system at its end). A symbolic link at
// target is replaced itself; an empty folder is removed first; a pipe,
// socket or device is left alone and answered with FILE_not_regular_status,
// a folder that holds anything with the EISDIR status. 0 or the code; on failure the old
// file is untouched and nothing is left beside it. The folders on the way
// are the caller's to check (FILE_check_write_path).
status_t ins_replace_file(const std::string& target, ins_data& data);
