#pragma once
// The reader of 7-Zip payloads (packaging 0x80, "the file alone in
// path.7z"): the archive's one entry, unpacked in blocks into the job's byte
// budget (memory, or a spool file past the item limit), never past a cap.
//
// The archive must hold exactly one entry and it must be a plain file: a
// link, a folder, a second entry, or a name that is absolute or climbs out
// with ".." refuse the whole payload. The entry's name is never used: the
// caller writes the bytes under its own path.
#include <cstdint>
#include <string>

#include "installer/ins_records.h"

struct ins_7z_result {
    // The archive's fault: a class 6 code (sevenzip_error), or the class 7
    // ERR_UNPACKS_TOO_LARGE when the entry would pass the cap. 0 otherwise.
    status_t code = 0;
    // A failure to keep the bytes (no room for the spool file): the class 4
    // code of the sink. 0 otherwise.
    status_t local = 0;
    // For a too-large entry: the size its header declares when that alone
    // refused it (nothing unpacked), else 0 (cut off while unpacking).
    uint64_t declared = 0;
    std::string detail;  // what was wrong, for the user (may be empty)
    std::string md5;     // of the bytes unpacked, 32 hex digits, on success
};

// Unpacks the archive held in `archive` (in memory or in its spool file)
// into *out, at most `cap` bytes. On success *out holds the entry's bytes
// and the result its MD5; on any failure *out is left empty and no spool
// file remains. Throws std::bad_alloc only when the budget's own memory
// (not the decoder's) cannot be had.
ins_7z_result ins_unpack_7z(const ins_data& archive, ins_byte_budget* budget, uint64_t cap, ins_data* out);
