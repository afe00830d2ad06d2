#pragma once
// Records of the install chain and the data they carry.
//
// Sections:
//   1. ins_error: the failure that travels inside a record
//   2. ins_byte_budget: how much payload data may be in flight
//   3. ins_data: payload or file bytes, in memory or in a spool file
//   4. ins_data_sink: collects streamed bytes into an ins_data
//   5. The records: ins_req_file, ins_encoded_file, ins_decoded_file,
//      ins_file_result
//
// Memory bound (the byte budget):
//   Downloaded and inflated bytes are held in memory only while the job's
//   byte budget allows it. Every byte of ins_data capacity in memory is
//   charged to the budget before it is allocated and given back when the
//   data is freed, so the memory held by records in all queues and stages
//   together never exceeds `memory_limit`, however many records the queue
//   capacities admit and however large the files are. A single item may hold
//   at most `item_limit` bytes in memory. Whatever does not fit -- a large
//   file, or any data while the budget is used up -- goes to a spool file in
//   the spool folder instead (beside the install folder's files, so the
//   writer can rename it into place). Nothing ever waits for memory it needs,
//   so the budget cannot deadlock the chain; the only wait is a reader that
//   holds back its next transfer while the spool files exceed `spool_limit`
//   (which bounds the disk used for data in flight) or, for a payload that
//   fits in memory, while more than half of `memory_limit` is in use (the
//   stages after the reader drain both without needing the reader, so that
//   wait always ends).
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "files/FILE_status.h"

// ---------------------------------------------------------------------------
// 1. ins_error

struct ins_error {
    status_t code = 0;        // 0 for success
    // The path or URL the error is about; for ERR_OUT_OF_MEMORY what could
    // not be done ("start the install's worker threads").
    std::string subject;
    const char* origin_file = "";
    int32_t origin_line = 0;
    // The Net Read stage (its mirror number in the job) whose answer caused
    // the error, -1 when no mirror did.
    int32_t mirror = -1;
    // A transfer failure after the server took the connection and the
    // request (a body shorter than announced, the connection closed or
    // stalled during the answer): the server answered badly, where a
    // failure without it is the network's (cannot connect).
    bool answered = false;
    std::string detail;       // optional words for the user, e.g. which file of an archive

    bool failed() const { return code != 0; }
};

// The request was cancelled (class 4, value 105); never logged.
constexpr status_t INS_CANCELLED = static_cast<status_t>((4u << 28) | 105u);

inline ins_error ins_make_error(status_t code, const std::string& subject, const char* file, int line)
{
    ins_error e;
    e.code = code;
    e.subject = subject;
    e.origin_file = file;
    e.origin_line = line;
    return e;
}
#define INS_ERROR(code, subject) ins_make_error((code), (subject), __FILE__, __LINE__)

// Logs "Error processing %s: %s (%s:%d)" unless the error is 0 or cancelled.
void ins_log_error(const ins_error& error);

// One sentence for the user that says what happened and names what it is
// about: "the mirror 127.0.0.1:8080 answered 404 Not Found for http://...",
// "the download of http://... from the mirror 127.0.0.1:8080 failed: ...;
// the mirror cannot be reached", "the mirror 127.0.0.1:8080 answered badly
// for http://...: its answer ended before the length it announced",
// "/inst/Resources/a.dat: Not a directory", "not enough memory to start the
// install's worker threads". Empty for code 0.
std::string ins_error_sentence(const ins_error& error);
// The same for a transfer of url from a server in the given role ("mirror",
// "lookup server").
std::string ins_transfer_sentence(status_t code, const std::string& url, const char* role);
// "host[:port]" of an http(s) URL; the URL itself when it has no host.
std::string ins_url_host(const std::string& url);

// ---------------------------------------------------------------------------
// 2. ins_byte_budget (see the header comment)

class ins_byte_budget {
public:
    ins_byte_budget(int64_t memory_limit, int64_t item_limit, int64_t spool_limit, const std::string& spool_dir);
    ins_byte_budget(const ins_byte_budget&) = delete;
    ins_byte_budget& operator=(const ins_byte_budget&) = delete;

    // Charges n bytes of memory when they fit, else changes nothing.
    bool try_take_memory(int64_t n);
    void give_memory(int64_t n);
    void add_spool(int64_t n) { spool_in_use_.fetch_add(n); }
    // Every byte ever written to a spool file by this budget's sinks.
    void count_spool_written(int64_t n) { spool_written_.fetch_add(n); }
    int64_t spool_written() const { return spool_written_.load(); }
    void remove_spool(int64_t n) { spool_in_use_.fetch_sub(n); }
    bool spool_full() const { return spool_in_use_.load() >= spool_limit_; }

    // A fresh file name in the spool folder (not created).
    std::string new_spool_path();
    const std::string& spool_dir() const { return spool_dir_; }

    int64_t memory_limit() const { return memory_limit_; }
    int64_t item_limit() const { return item_limit_; }
    int64_t memory_in_use() const { return memory_in_use_.load(); }
    int64_t peak_memory() const { return peak_memory_.load(); }
    int64_t spool_in_use() const { return spool_in_use_.load(); }
    int64_t spooled_items() const { return spooled_items_.load(); }
    void count_spooled_item() { spooled_items_.fetch_add(1); }

private:
    const int64_t memory_limit_, item_limit_, spool_limit_;
    const std::string spool_dir_;
    std::atomic<int64_t> memory_in_use_{0};
    std::atomic<int64_t> peak_memory_{0};
    std::atomic<int64_t> spool_in_use_{0};
    std::atomic<int64_t> spooled_items_{0};
    std::atomic<int64_t> spool_counter_{0};
    std::atomic<int64_t> spool_written_{0};
};

// ---------------------------------------------------------------------------
// 3. ins_data

// Bytes of one payload or file. Either in memory (charged to a budget) or in
// a spool file that this object owns: destroying or clearing it gives the
// memory back and deletes the spool file. Move-only.
class ins_data {
public:
    ins_data() = default;
    ~ins_data() { clear(); }
    ins_data(ins_data&& other) noexcept { take(other); }
    ins_data& operator=(ins_data&& other) noexcept
    {
        if (this != &other) {
            clear();
            take(other);
        }
        return *this;
    }
    ins_data(const ins_data&) = delete;
    ins_data& operator=(const ins_data&) = delete;

    uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool spooled() const { return !spool_path_.empty(); }
    // The bytes, when held in memory (null for spooled or empty data).
    const uint8_t* bytes() const { return buffer_.get(); }
    const std::string& spool_path() const { return spool_path_; }

    // Frees everything: memory back to the budget, spool file deleted.
    void clear();

    // Memory: makes room for `capacity` bytes in all, charging the growth to
    // the budget. False (nothing changed) when it exceeds the item limit or
    // the budget. Keeps the bytes already held.
    bool reserve(ins_byte_budget* budget, uint64_t capacity);
    uint64_t capacity() const { return capacity_; }
    // Appends within the reserved capacity.
    void append(const void* bytes, size_t n);
    // Writable memory of the reserved capacity, for readers that fill it
    // directly; set_size then says how much is valid.
    uint8_t* buffer() { return buffer_.get(); }
    void set_size(uint64_t n) { size_ = n; }

    // Spool: takes ownership of a finished file of n bytes.
    void adopt_spool(ins_byte_budget* budget, const std::string& path, uint64_t n);
    // Gives the spool file up (it was renamed into place); returns its path.
    std::string release_spool();

private:
    void take(ins_data& other);

    std::unique_ptr<uint8_t[]> buffer_;
    uint64_t size_ = 0;
    uint64_t capacity_ = 0;
    std::string spool_path_;
    ins_byte_budget* budget_ = nullptr;
};

// ---------------------------------------------------------------------------
// 4. ins_data_sink

// Collects a stream of bytes: in memory while the budget and the item limit
// allow, then in a new spool file (what was in memory moves there first).
class ins_data_sink {
public:
    // expected_size: the announced total, 0 when unknown; used to size the
    // memory at once or to go to the spool file straight away.
    ins_data_sink(ins_byte_budget* budget, uint64_t expected_size);
    ~ins_data_sink();
    ins_data_sink(const ins_data_sink&) = delete;
    ins_data_sink& operator=(const ins_data_sink&) = delete;

    // Announces the total size once it is known (before or between writes).
    void expect(uint64_t expected_size);
    // False after a spool write failure; error() then holds the class 4 code.
    bool write(const void* bytes, size_t n);
    // Ends the stream and hands the bytes over. 0, or the class 4 code of
    // the failure (out is then empty and any spool file removed).
    status_t finish(ins_data* out);
    // Drops what was collected.
    void discard();

    uint64_t size() const { return size_; }
    status_t error() const { return error_; }

private:
    bool spill();

    ins_byte_budget* budget_;
    ins_data memory_;
    uint64_t size_ = 0;
    std::string spool_path_;
    int fd_ = -1;
    status_t error_ = 0;
};

// ---------------------------------------------------------------------------
// 5. Records of the install chain. Each is owned by exactly one stage or
//    queue at a time and freed by the stage that consumes it.

// A payload to read: one group, or the consecutive groups of one folder
// archive.
struct ins_req_file {
    std::vector<int32_t> files;  // group indexes
    std::string payload_path;    // relative to the server's base URL, a full http URL, or a DVD path
    ins_error error;             // empty when created; a reader passes a set one through
    // Most bytes the payload may have by the manifest (its declared size and
    // the rounding of it; a small fixed bound when it declares none). 0: no
    // bound, only for requests made outside a job.
    uint64_t max_bytes = 0;
};

// A payload as read.
struct ins_encoded_file {
    std::vector<int32_t> files;
    ins_data data;
    std::string source;  // URL or path it was read from (on success)
    ins_error error;
    int32_t mirror = -1; // the Net Read stage's mirror number; -1 for a disc
};

struct ins_decoded_entry {
    int32_t group = -1;
    ins_data data;  // the file's contents
    ins_error error;
};

// A payload unpacked and verified.
struct ins_decoded_file {
    std::vector<int32_t> files;
    std::vector<ins_decoded_entry> entries;
    ins_error error;  // of the payload as a whole
};

struct ins_group_result {
    int32_t group = -1;
    ins_error error;
};

// What was written, one result per decoded entry.
struct ins_file_result {
    std::vector<ins_group_result> results;
    ins_error error;  // of the payload as a whole
    std::vector<int32_t> files;
};
