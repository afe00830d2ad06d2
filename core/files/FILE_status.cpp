// Status codes and their messages: one lookup table per class.
#include "files/FILE_status.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "services/translate.h"

// Packs the class into the top four bits and the low 28 bits of the value, so class 4 with value 2
// gives 0x40000002 and class 5 with value -3 gives 0x5FFFFFFD. A zero value gives 0 whatever the
// class, so success stays 0. Class 8 lands in the sign bit, which makes the status_t negative.
status_t make_status_code(int cls, int value)
{
    if (value == 0) return 0;
    return static_cast<status_t>((static_cast<uint32_t>(cls) << 28) |
                                 (static_cast<uint32_t>(value) & 0x0FFFFFFFu));
}

// The shift is done on the unsigned form, so a class 8 code, negative as an int32_t, still reads 8
// rather than a sign-extended value.
int status_class_of(status_t code) { return static_cast<int>(static_cast<uint32_t>(code) >> 28); }

int status_value_of(status_t code)
{
    // Example: 0x5FFFFFFD keeps 0x0FFFFFFD; bit 27 is set, so the top nibble is filled with ones,
    // giving 0xFFFFFFFD, which is -3. A positive value at or above 0x08000000 therefore reads back
    // negative.
    uint32_t v = static_cast<uint32_t>(code) & 0x0FFFFFFFu;
    if (v & 0x08000000u) v |= 0xF0000000u;
    return static_cast<int32_t>(v);
}

status_t errno_status(int e)
{
    // Linux shares the catalogue's numbers up to 34; above that they differ.
    // Numbers without a catalogue entry move to 1000 + errno so they can never
    // borrow another error's text.
    int value = e;
    // Numbers of 34 or less pass unchanged, including 0 (success) and negative numbers. For
    // example, EDEADLK, 35 on Linux, becomes 36, and EOVERFLOW, 75, becomes 1075.
    if (e > 34) {
        switch (e) {
        case EDEADLK: value = 36; break;
        case ENAMETOOLONG: value = 38; break;
        case ENOLCK: value = 39; break;
        case ENOSYS: value = 40; break;
        case ENOTEMPTY: value = 41; break;
        case EILSEQ: value = 42; break;
        default: value = 1000 + e; break;
        }
    }
    return make_status_code(STATUS_ERRNO, value);
}

// The errno is kept exactly as given; get_error_message reads it back through strerror_r, not
// through the catalogue table.
status_t system_status(int e) { return make_status_code(STATUS_SYSTEM, e); }

namespace {

// Class 7 texts. An unlisted value gives null, which get_error_message turns into "Error 7:value".
// zip_text also borrows the 20001 entry.
const char* installer_text(int v)
{
    switch (v) {
    case 20001: return "We were unable to open a zip file. It may be missing or damaged";
    case 20002: return "We were unable to read from a zip file (short-read error). It may be missing or damaged";
    case 20003: return "We were unable to create a zip file";
    case 20004: return "We were unable to write to a zip file. It may be missing or damaged";
    case 20005: return "We cannot compress a zip file because its source file resource fork is more than 2 GB. The source file is probably damaged";
    case 20006: return "We could not open a file to read from it";
    case 20007: return "We were unable to connct to the network due to an internal reconnect error";
    case 20008: return "We wre unable to connect to the network due to a bad state error";
    case 20009: return "We could not allocate a connection to the network";
    case 20010: return "We could not write the incoming file from the web to disk";
    case 20011: return "We could not find the server over the network";
    case 20012: return "Part of the downloaded zip file is corrupted (the resource fork header is bad)";
    case 20016: return "The downloaded file has corrupt contents.";
    case 20017: return "The archive unpacks to more data than allowed";
    case 20018: return "The server's answer is larger than allowed";
    case 20030: return "The path is not a regular file (named pipe); it was neither read nor replaced";
    case 20031: return "The path is not a regular file (socket); it was neither read nor replaced";
    case 20032: return "The path is not a regular file (device); it was neither read nor replaced";
    case 20034: return "The path is not a regular file; it was neither read nor replaced";
    case 20035: return "The path is a symbolic link owned by another user; not followed";
    case 20036: return "The path is a symbolic link to a folder of another user; not followed";
    case 20040: return "Not enough memory";
    default: return nullptr;
    }
}

// Class 8 texts keyed by load_error. Value 2 has no entry, so it would read "Error 8:2".
const char* load_text(int v)
{
    switch (v) {
    case LOAD_ERR_NO_VERSION: return "The release names no version to install";
    case LOAD_ERR_UNREADABLE: return "The file could not be read or is empty";
    case LOAD_ERR_NO_SERVER: return "The server list names no usable server";
    case LOAD_ERR_BAD_HEADER: return "The file is of a newer format than this installer reads";
    case LOAD_ERR_NO_DRIVE: return "No drive holds a disc of this release";
    case LOAD_ERR_BAD_VERSION_FILE: return "The disc's dvd_version.txt is unreadable or damaged";
    case LOAD_ERR_UNSAFE_PATH: return "The manifest names a path the installer may not use";
    case LOAD_ERR_NOT_A_LIST: return "The answer is not a server list";
    case LOAD_ERR_NOT_GENUINE: return "The release could not be proved genuine";
    default: return nullptr;
    }
}

// Class 6 texts. The table also covers 0x4005 and 0x70057, which sevenzip_error does not name.
const char* sevenzip_text(int v)
{
    switch (v) {
    case 1: return "7-Zip data error";
    case 3: return "7-Zip CRC error";
    case 6: return "7-Zip archive error";
    case 0x4001: return "7-zip unimplemented operation";
    case 0x4005: return "7-zip failure";
    case 0x7000E: return "7-Zip is out of memory";
    case 0x70057: return "7-zip internal invalid argument";
    default: return nullptr;
    }
}

// minizip's own results, the zlib results it passes on, and the installer's
// "cannot open the archive" number, which the decompressor files in this class.
const char* zip_text(int v)
{
    switch (v) {
    // Borrowing the class 7 text makes "cannot open the archive" read the same in either class.
    case 20001: return installer_text(20001);
    case -1: return "the zip archive could not be read";
    case -2: return "zlib stream error";
    case -3: return "the compressed data in the zip archive is damaged";
    case -4: return "zlib is out of memory";
    case -5: return "the compressed data in the zip archive ends too early";
    case -100: return "end of zip archive";
    case -102: return "zlib param error";
    case -103: return "bad zip file";
    case -104: return "zlib internal error";
    case -105: return "zip CRC error";
    default: return nullptr;
    }
}

// Keys are in the catalogue's numbering as produced by errno_status, not Linux numbers above 34.
// Values 15, 26, 35 and 37 have no entry and go on to uncatalogued_errno_text.
const char* errno_text(int v)
{
    switch (v) {
    case 1: return "Operation not permitted. Perhaps you do not have access to a directory or file system";
    case 2: return "No such file or directory";
    case 3: return "No such process";
    case 4: return "Interrupted system call";
    case 5: return "Input/output error";
    case 6: return "Device not configured";
    case 7: return "Argument list too long";
    case 8: return "Exec format error";
    case 9: return "Bad file descriptor";
    case 10: return "No child processes";
    case 11: return "Resource temporarily unavailable";
    case 12: return "Out of memory";
    case 13: return "Permission denied. Perhaps you do not have access to a directory or file system";
    case 14: return "Bad address";
    case 16: return "Device busy";
    case 17: return "File exists";
    case 18: return "Cross-device link";
    case 19: return "Operation not supported by device";
    case 20: return "Not a directory";
    case 21: return "Is a directory";
    case 22: return "Invalid argument";
    case 23: return "Too many open files in system";
    case 24: return "Too many open files";
    case 25: return "Inappropriate ioctl for device";
    case 27: return "File too large";
    case 28: return "No space left on device. Perhaps your hard drive is full";
    case 29: return "Illegal seek";
    case 30: return "The destination file system is read-only";
    case 31: return "Too many links";
    case 32: return "Broken pipe";
    case 33: return "Numerical argument out of domain";
    case 34: return "Result too large";
    case 36: return "Resource deadlock avoided";
    case 38: return "File name too long";
    case 39: return "No locks available";
    case 40: return "Function not implemented";
    case 41: return "Directory not empty";
    case 42: return "Wide character encoding error";
    default: return nullptr;
    }
}

}  // namespace

// Unlisted statuses give null; http_text then writes, for example, "HTTP status 418".
const char* http_reason_phrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    default: return nullptr;
    }
}

namespace {

std::string http_text(int status)
{
    // The longest phrase plus a number fits well within 80 bytes, and snprintf would truncate
    // rather than overflow in any case.
    char text[80];
    const char* phrase = http_reason_phrase(status);
    if (phrase) std::snprintf(text, sizeof text, "%d %s", status, phrase);
    else std::snprintf(text, sizeof text, "HTTP status %d", status);
    return text;
}

// errno values without a catalogue entry are filed as 1000 + errno.
std::string uncatalogued_errno_text(int value)
{
    // Only values above 1000 came from errno_status's default case. Subtracting 1000 recovers the
    // Linux errno, so 1075 asks strerror_r for 75.
    if (value <= 1000) return {};
    char buffer[256];
    const char* message = strerror_r(value - 1000, buffer, sizeof buffer);
    // glibc answers "Unknown error N" for numbers it does not know. Rejecting that leaves the
    // caller with "Error 4:value", so the text cannot claim a cause.
    if (!message || !*message || std::strncmp(message, "Unknown error", 13) == 0) return {};
    return message;
}

// Held atomically so the network layer can set it while another thread formats a message. Null
// until FILE_set_curl_error_text is called.
std::atomic<const char* (*)(int)> g_curl_text{nullptr};

// Gives "Error class:value", for example "Error 4:1075". Forty bytes holds two full ints and the
// separator.
std::string fallback_text(int cls, int value)
{
    char text[40];
    std::snprintf(text, sizeof text, "Error %d:%d", cls, value);
    return text;
}

}  // namespace

// Passing null turns curl texts off again, so class 1 codes read "Error 1:value".
void FILE_set_curl_error_text(const char* (*text_of)(int curl_code)) { g_curl_text = text_of; }

std::string get_error_message(status_t code)
{
    // Success has no message, so callers can test the returned string for emptiness.
    if (code == 0) return {};
    const int cls = status_class_of(code);
    const int value = status_value_of(code);
    const char* text = nullptr;
    switch (cls) {
    case STATUS_CURL: {
        // Loading once means the test and the call below use the same pointer, even if it is
        // replaced meanwhile.
        const auto curl_text = g_curl_text.load();
        const char* text_of_curl = curl_text ? curl_text(value) : nullptr;
        return text_of_curl ? text_of_curl : fallback_text(cls, value);
    }
    case STATUS_SYSTEM: {
        char buffer[256];
        // GNU strerror_r may return a static string instead of filling buffer.
        const char* message = strerror_r(value, buffer, sizeof buffer);
        // An empty or null answer falls back, so the caller never gets an empty message for a
        // failure.
        if (message && *message) return message;
        return fallback_text(cls, value);
    }
    case STATUS_HTTP:
        // HTTP texts return here, before translate, so they stay in English.
        return http_text(value);
    case STATUS_ERRNO:
        text = errno_text(value);
        // An errno outside the table takes the system's wording, untranslated. When the system has
        // none either, text stays null and the code falls through to the fallback.
        if (!text) {
            std::string system_text = uncatalogued_errno_text(value);
            if (!system_text.empty()) return system_text;
        }
        break;
    case STATUS_ZIP: text = zip_text(value); break;
    case STATUS_7ZIP: text = sevenzip_text(value); break;
    case STATUS_INSTALLER: text = installer_text(value); break;
    case STATUS_LOAD: text = load_text(value); break;
    default: break;
    }
    // Only catalogue texts reach translate; curl, system, HTTP and uncatalogued errno texts have
    // already returned as they are.
    if (!text) return fallback_text(cls, value);
    return translate(text);
}
