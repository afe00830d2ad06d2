#pragma once
// Status codes: one 32-bit number per failure, 0 for success. The top four
// bits say where it came from, the low 28 bits hold the (signed) value.
#include <cstdint>
#include <string>

using status_t = int32_t;

enum status_class {
    STATUS_CURL = 1,      // libcurl result of a transfer
    STATUS_HTTP = 2,      // HTTP response other than 200
    STATUS_SYSTEM = 3,    // errno of a failing system call, strerror text
    STATUS_ERRNO = 4,     // C errno in the catalogue's numbering
    STATUS_ZIP = 5,       // minizip result
    STATUS_7ZIP = 6,      // 7-Zip payload reader result (sevenzip_error)
    STATUS_INSTALLER = 7, // the installer's own errors 20001..20016
    STATUS_LOAD = 8,      // a server list, manifest or DVD version file that would not load
};

// Values of STATUS_LOAD: the loaders' results (installer/ins_source.h
// ins_load_result, installer/ins_server.h). Pinned: the numbers are the
// loaders' own.
enum load_error {
    LOAD_ERR_NO_VERSION = 1,
    LOAD_ERR_UNREADABLE = 3,
    LOAD_ERR_NO_SERVER = 4,
    LOAD_ERR_BAD_HEADER = 5,
    LOAD_ERR_NO_DRIVE = 6,
    LOAD_ERR_BAD_VERSION_FILE = 7,
    LOAD_ERR_UNSAFE_PATH = 8,
    LOAD_ERR_NOT_A_LIST = 9,
    LOAD_ERR_NOT_GENUINE = 10,
};

// Values of STATUS_7ZIP: the catalogue's 7-Zip results that the payload
// reader gives (installer/ins_sevenzip.h).
enum sevenzip_error {
    SEVENZIP_DATA_ERROR = 1,         // the compressed data does not decode
    SEVENZIP_CRC_ERROR = 3,          // the entry's CRC-32 does not match what it unpacked to
    SEVENZIP_ARCHIVE_ERROR = 6,      // not a 7-Zip archive, a damaged header, or not one plain file
    SEVENZIP_UNSUPPORTED = 0x4001,   // encrypted, or a method this build cannot decode
    SEVENZIP_OUT_OF_MEMORY = 0x7000E,
};

// The installer's own numbered errors (class 7).
enum installer_error {
    ERR_ZIP_OPEN = 20001,
    ERR_ZIP_SHORT_READ = 20002,
    ERR_CORRUPT_CONTENTS = 20016,
    // Beyond the published catalogue: outside input that grew past its bound.
    ERR_UNPACKS_TOO_LARGE = 20017,  // an archive member inflates past its declared or allowed size
    ERR_ANSWER_TOO_LARGE = 20018,   // a server's answer is larger than allowed
    // Local files the installer will not open, replace or pass through.
    ERR_NOT_REGULAR_PIPE = 20030,
    ERR_NOT_REGULAR_SOCKET = 20031,
    ERR_NOT_REGULAR_DEVICE = 20032,
    ERR_NOT_REGULAR_OTHER = 20034,
    ERR_FOREIGN_LINK = 20035,
    ERR_LINK_TO_FOREIGN = 20036,
    // The system gave no memory for a task's threads or records.
    ERR_OUT_OF_MEMORY = 20040,
};

status_t make_status_code(int status_class, int value);
int status_class_of(status_t code);
int status_value_of(status_t code);  // sign-extended from bit 27

// Class 4 code for a Linux errno, renumbered onto the catalogue's table.
status_t errno_status(int linux_errno);
// Class 3 code carrying the errno of a failing system call.
status_t system_status(int linux_errno);

// User text for any code; never fails (falls back to "Error class:value").
// HTTP statuses read as "404 Not Found"; zip and zlib results, and errno
// values outside the catalogue's table, get words too.
std::string get_error_message(status_t code);

// The text of a libcurl result, set by the network layer, which opens the
// library at run time; class 1 codes read "Error 1:value" in a program
// without it or when text_of answers null.
void FILE_set_curl_error_text(const char* (*text_of)(int curl_code));

// The reason phrase of an HTTP status ("Not Found"), or null when unknown.
const char* http_reason_phrase(int status);
