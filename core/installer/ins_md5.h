#pragma once
// MD5 digests (RFC 1321) as the installer writes them: 32 lower-case
// hexadecimal digits. Used for manifest signatures, payload verification and
// the scan of an installed tree.
#include <atomic>
#include <cstddef>
#include <string>

#include "files/FILE_status.h"

// Digest of one byte range.
std::string ins_md5_hex(const void* data, size_t size);

// Incremental digest for data that arrives in pieces (large files, streams).
// Not copyable; one per thread.
class ins_md5 {
public:
    // Throws std::bad_alloc when there is no memory for the context.
    ins_md5();
    ~ins_md5();
    ins_md5(const ins_md5&) = delete;
    ins_md5& operator=(const ins_md5&) = delete;

    // Both throw std::bad_alloc when the digest cannot be set up (memory ran
    // out inside the library).
    void update(const void* data, size_t size);
    // Ends the digest and answers its text; the object starts over afterwards.
    std::string final_hex();

private:
    void start();
    void* ctx_;          // EVP_MD_CTX, kept opaque so callers need no OpenSSL headers
    bool ready_ = false;  // set up for a digest
};

// Digest of a whole regular file read in blocks. Answers 0, a class 4 code
// for the failing open or read, the code of FILE_not_regular_status for
// anything but a regular file (never opened), ERR_OUT_OF_MEMORY (class 7)
// when there is no memory for the block, or INS_CANCELLED when *cancel
// became true between blocks; *hex is empty on failure.
status_t ins_md5_file(const std::string& path, std::string* hex, const std::atomic<bool>* cancel = nullptr);
