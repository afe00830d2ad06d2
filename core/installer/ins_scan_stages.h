#pragma once
// The scan chain: computes the signatures of the files already installed.
//
//   ins_checksum_req  --[Checksum Reader]-->  ins_checksum_data
//   ins_checksum_data --[Checksum calc]-->    ins_checksum_result
//
// A record carries a run of groups. Every request yields exactly one result
// answering each of its groups; failures travel inside the record. Checksum
// calc writes `have_signature` and `verified` of the groups it was given and
// nothing else; a group is in at most one record at a time.
//
// Memory: small files travel whole in the record (read by the Reader, hashed
// by calc) while the record's contents stay within SCAN_INLINE_LIMIT; other
// files are hashed by calc straight from disk in blocks, so the data in flight
// stays bounded by queue capacity x SCAN_INLINE_LIMIT whatever the file sizes.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "installer/ins_pipeline.h"
#include "installer/ins_source.h"
#include "installer/ins_records.h"

// The signature word of a file that is not on disk.
extern const char* const SIGNATURE_NONE;
// The signature word of a path that holds something other than a regular
// file (a named pipe, socket or device): never read, never replaced.
extern const char* const SIGNATURE_SPECIAL;
// The signature word of a path that holds a folder (or a link to one): the
// file is not there, and what is there is the user's or another release's.
extern const char* const SIGNATURE_FOLDER;

// Files up to this size are read by the Reader and carried in the record.
constexpr int64_t SCAN_INLINE_LIMIT = 256 * 1024;

// Capacity of the queue between the scan's two stages (file contents); the
// request and result queues hold small records and are wider (SCAN_WINDOW in
// ins_plan.cpp). The scan step pushes requests and pops results without
// waiting; the stages
// block on a full queue, so a scan that stops popping stalls the chain, never
// loses a record. Records belong to the queue or stage holding them; the
// stage that consumes one frees it. Cancel makes the stages answer the rest at
// once and takes every outstanding result before the chain is destroyed.
// With SCAN_INLINE_LIMIT, which bounds the bytes one data record carries, it
// bounds the file bytes in flight.
constexpr int SCAN_DATA_QUEUE_CAPACITY = 128;

// Groups one request carries at most. An up-to-date tree of small files costs
// a few system calls per file; one record per file added three queue
// hand-offs (and often thread wake-ups) to each, as much again.
constexpr int SCAN_BATCH_GROUPS = 32;

struct ins_checksum_req {
    std::vector<int32_t> groups;  // 1..SCAN_BATCH_GROUPS, each in no other record
    bool quick = false;           // only test whether the files exist
};

// One file of a data record.
struct ins_checksum_file {
    int32_t group = 0;
    bool exists = false;
    bool streamed = false;  // not carried: calc hashes the file from disk
    bool special = false;   // not a regular file; nothing was opened
    bool folder = false;    // with special: a folder stands at the path
    size_t offset = 0;      // contents: bytes[offset, offset + size) of the record
    size_t size = 0;
    ins_error error;
};

struct ins_checksum_data {
    bool quick = false;
    std::vector<ins_checksum_file> files;  // the request's groups, in its order
    // Contents of the files carried, at most SCAN_INLINE_LIMIT bytes in all:
    // a file that would pass that is streamed instead.
    std::vector<char> bytes;
};

struct ins_checksum_result {
    int32_t groups = 0;             // groups answered by this record
    std::vector<ins_error> errors;  // one per failed group, in the request's order
};

// "Checksum Reader": one worker per processor (1..8), so the kernel's part of
// opening and reading runs in parallel. Reads (or, when quick, only tests) the
// files install_dir + each group's current path. Only regular files are
// opened; any other type, a folder too, is answered as `special`. After cancel() every
// request is answered at once with the cancelled error for each group.
class ins_checksum_reader : public UTL_fifo_processor<ins_checksum_req*, ins_checksum_data*> {
public:
    ins_checksum_reader(UTL_fifo* input, UTL_fifo* output, const ins_source& source,
                        const std::string& install_dir);
    ~ins_checksum_reader() override;
    void cancel() { cancel_.store(true); }

protected:
    float process_one(ins_checksum_req* request, ins_checksum_data** out) override;
    bool answer_out_of_memory(ins_checksum_data* out) override;

private:
    // The folder of the file read last, open for lookups (one request's run).
    struct scan_folder {
        std::string path;  // absolute, with its trailing '/'
        int fd = -1;
        int open_errno = 0;
    };
    void read_one(const std::string& path, scan_folder& folder, ins_checksum_file& file,
                  std::vector<char>& bytes);

    const ins_source& source_;
    const std::string install_dir_;
    std::atomic<bool> cancel_{false};
};

// "Checksum calc": one worker per processor (1..8). Sets each group's
// `have_signature` ("NONE", "SPECIAL", "FOLDER", the signature itself for a
// quick scan, or the MD5 of the contents) and `verified`. After cancel() nothing more is
// hashed (a large file stops between blocks) and the results carry the
// cancelled error.
class ins_checksum_calc : public UTL_fifo_processor<ins_checksum_data*, ins_checksum_result*> {
public:
    ins_checksum_calc(UTL_fifo* input, UTL_fifo* output, ins_source& source,
                      const std::string& install_dir);
    ~ins_checksum_calc() override;
    void cancel() { cancel_.store(true); }

protected:
    float process_one(ins_checksum_data* data, ins_checksum_result** out) override;
    bool answer_out_of_memory(ins_checksum_result* out) override;

private:
    void hash_one(const ins_checksum_file& file, const char* bytes, bool quick, ins_error& error);

    ins_source& source_;
    const std::string install_dir_;
    std::atomic<bool> cancel_{false};
};

// Worker count of the processor-bound stages: processors clamped to 1..8.
int scan_worker_count();
