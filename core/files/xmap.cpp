// The mapped reader: loading (mmap or embedded resource), the header check,
// the text scanner and the binary reads.
//
// Index
//   [load]     open / close, root-relative path rules
//   [header]   check_file
//   [scan]     blanks, line ends, keywords, words, lines, fields, numbers
//   [binary]   read_byte / read_int16 / read_int32
#include "files/xmap.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/FILE_ops.h"
#include "files/resources.h"
#include "memory/UTL_memory.h"
#include "services/alert.h"
#include "services/hl_log.h"

namespace {

// Paths starting with this prefix name an embedded file, and the text after it is the name passed
// to find_resource. sizeof counts the terminating zero, so subtracting one gives the nine visible
// characters.
const char k_resource_prefix[] = "RESOURCE:";
const size_t k_resource_prefix_length = sizeof k_resource_prefix - 1;

// mmap needs a file offset that is a multiple of the page size. The size is asked for once and
// cached in a function-local static, and 4096 is used when sysconf reports no positive value.
int64_t allocation_granularity()
{
    static const int64_t g = [] {
        long page = sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<int64_t>(page) : int64_t(4096);
    }();
    return g;
}

inline bool blank_byte(char c) { return c == ' ' || c == '\t'; }
// A zero byte also counts as a line end, so text with embedded zeros is split into lines there.
inline bool line_end_byte(char c) { return c == 0 || c == '\n' || c == '\r'; }

// Relative paths name files inside the Skyrelm-System folder with '/' only.
// A breach is a bug in the caller, so it ends the installer.
void check_root_relative(const std::string& path)
{
    // This check runs only when a base folder is set. The base folder's text anywhere in the path
    // raises the alert, not only at its front. With the empty base folder that host_init leaves,
    // the check is skipped.
    const std::string& base = FILE_base_folder;
    if (!base.empty() && path.size() >= base.size() && path.find(base) != std::string::npos) {
        BTN_alert("retry: We are getting a file string that is not Skyrelm-System relative!",
                  "This is illegal! All paths must be Skyrelm-System relative!",
                  "The path in question is:", path, ALERT_INTERNAL, "xmap", __LINE__);
    }
    // A backslash or a colon anywhere in the path raises this alert.
    if (path.find_first_of("\\:") != std::string::npos) {
        BTN_alert("OOPS!", "I got a bad dirchar! I only want '/'!", "The path in question is:", path,
                  ALERT_INTERNAL, "xmap", __LINE__);
    }
}

// The bytes of [offset, offset + length), read into the heap; MAP_FAILED
// when they cannot all be read.
void* read_range(int fd, int64_t offset, size_t length)
{
    char* buf = static_cast<char*>(std::malloc(length));
    if (!buf) return MAP_FAILED;
    size_t got = 0;
    while (got < length) {
        ssize_t n = pread(fd, buf + got, length - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
        // EINTR only retries. A zero return means the file ended before length bytes arrived,
        // which fails like an error and frees the buffer.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::free(buf);
            return MAP_FAILED;
        }
        got += static_cast<size_t>(n);
    }
    return buf;
}

}  // namespace

// ===========================================================================
// [load]
// ===========================================================================

xmap::xmap(const std::string& file_path, int64_t offset, int64_t length) { open(file_path, offset, length); }

// Releases the view through close, whichever way it was obtained.
xmap::~xmap() { close(); }

void xmap::open(const std::string& file_path, int64_t offset, int64_t length)
{
    // Whatever was loaded goes first, embedded or not, so nothing leaks.
    close();
    // A negative offset reads from the file start.
    if (offset < 0) offset = 0;
    const int64_t granularity = allocation_granularity();
    // Example with 4096-byte pages: offset 5000 gives map_offset 4096 and lead_in 904.
    const int64_t map_offset = offset - offset % granularity;
    const int64_t lead_in = offset - map_offset;
    // A requested length of 100 becomes 1004 mapped from 4096, and the cursor is later put 904
    // bytes in, on byte 5000. A zero length stays zero so the to-end case below can still tell it
    // apart.
    if (length != 0) length += lead_in;
    path = file_path;

    // Embedded files ignore offset and length and are served whole. An unknown or empty resource
    // leaves the reader unloaded, with path still recorded for messages.
    if (path.compare(0, k_resource_prefix_length, k_resource_prefix) == 0) {
        resource_range r = find_resource(path.c_str() + k_resource_prefix_length);
        if (r.begin && r.end > r.begin) {
            start = cursor = reinterpret_cast<const char*>(r.begin);
            end = reinterpret_cast<const char*>(r.end);
            borrowed = 1;
        }
        return;
    }

    // Only relative paths go through the base-folder and separator rules.
    if (!FILE_is_absolute(path)) check_root_relative(path);
    std::string abs = path;
    FILE_make_absolute(abs);

    // A pipe at the path would block the open until someone writes to it.
    status_t refused = 0;
    int fd = FILE_open_regular(abs, &refused);
    if (fd < 0) {
        // Only refusals whose status class is STATUS_INSTALLER are logged; any other refusal
        // returns silently.
        if (status_class_of(refused) == STATUS_INSTALLER)
            log_line(LOG_ERROR, "SYS", "%s", FILE_error_text(refused, path).c_str());
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        log_line(LOG_ERROR, "SYS", "GetFileSize failed for %s", path.c_str());
        ::close(fd);
        return;
    }
    // Folders and devices have no stable byte range to map.
    if (!S_ISREG(st.st_mode) || st.st_size == 0) {
        ::close(fd);
        return;
    }
    const int64_t size = st.st_size;
    if (length == 0) {
        // With offset 5000 in a 10000-byte file, the view runs from 4096 to the end, which is 5904
        // bytes. An offset at or past the end is only logged here, and loading continues.
        const int64_t remaining = size - offset;
        if (remaining <= 0)
            log_line(LOG_WARN, "SYS",
                     "Warning: remaining file space is %" PRId64 " and offset is %" PRId64 " for file %s",
                     remaining, offset, path.c_str());
        // Map from the rounded offset to the end of the file.
        length = size - map_offset;
    }

    void* view = MAP_FAILED;
    int map_error = EINVAL;
    bool heap = false;
    // A view reaching past the end of the file would fault on first touch.
    if (length > 0 && map_offset < size && length <= size - map_offset) {
        view = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_PRIVATE, fd,
                    static_cast<off_t>(map_offset));
        if (view == MAP_FAILED) {
            map_error = errno;
            // Some file systems cannot map files; their bytes are read instead.
            if (map_error != ENOMEM) {
                view = read_range(fd, map_offset, static_cast<size_t>(length));
                heap = view != MAP_FAILED;
            }
        }
    }
    ::close(fd);  // the view keeps the file's pages reachable on its own
    if (view == MAP_FAILED) {
        log_line(LOG_ERROR, "SYS", "Mem file error.  Err=%d, file=%s", map_error, abs.c_str());
        // Running out of address space is the one failure the user must hear
        // about; the alert ends the installer (or this worker thread).
        if (map_error == ENOMEM) UTL_memory_out_of_memory();
        return;
    }
    // start is the view's first byte, so the lead-in bytes before the requested offset lie between
    // start and cursor.
    map_base_ = view;
    map_length_ = static_cast<size_t>(length);
    heap_ = heap;
    start = static_cast<const char*>(view);
    end = start + length;
    cursor = start + lead_in;
}

void xmap::close()
{
    // With map_base_ null, as on an unloaded reader, nothing is released. Borrowed resource bytes
    // are never freed. Every pointer and flag returns to the unloaded state, which open relies on
    // when it begins with close.
    if (!borrowed && map_base_) {
        if (heap_) std::free(map_base_);
        else munmap(map_base_, map_length_);
    }
    map_base_ = nullptr;
    heap_ = false;
    map_length_ = 0;
    start = cursor = end = nullptr;
    borrowed = 0;
}

// ===========================================================================
// [header]
// ===========================================================================

int xmap::check_file(int type, const int* versions, const char* keyword, std::string* notice)
{
    // Any type other than the two enum values answers 0 after the alert.
    if (type != XMAP_BINARY && type != XMAP_TEXT) {
        BTN_alert("Bad check_file type!", path, "", "", ALERT_INTERNAL, "xmap", __LINE__);
        return 0;
    }
    if (!loaded()) return 0;
    // The header is always read from the first byte, wherever earlier reads left the cursor.
    cursor = start;
    int version = 0;
    if (type == XMAP_BINARY) {
        uint8_t b = read_byte();
        if (b != 'a' && b != 'i') return 0;
        // Setting swap before read_int32 makes the version itself follow the byte order that the
        // first byte announced.
        swap = (b == 'a') ? 1 : 0;
        version = read_int32();
    } else {
        // The three-byte marker is skipped only when the file is longer than three bytes.
        if (end - start > 3 && std::memcmp(start, "\xEF\xBB\xBF", 3) == 0) cursor += 3;
        uint8_t b = read_byte();
        // The first byte is taken and the rest of that line is skipped before the letter is
        // checked. Text headers leave swap untouched.
        read_line(nullptr);
        if (b != 'A' && b != 'I') return 0;
        // The version is the first word of the next non-empty line, and what follows it on that
        // line goes to notice.
        version = read_int();
        read_line(notice);
    }
    bool accepted = false;
    // A null list accepts nothing. Since 0 ends the list, a version of 0 can never be accepted.
    // For versions {3, 4, 0}, a header version of 4 is accepted and returned.
    for (const int* v = versions; v && *v != 0; ++v)
        if (*v == version) accepted = true;
    if (!accepted) return 0;
    if (keyword) {
        // The keyword must be followed by a blank or a line end, and on a match the rest of its
        // line is skipped.
        if (!match_word(keyword, 1, 0)) return 0;
        read_line(nullptr);
    }
    return version;
}

// ===========================================================================
// [scan]
// ===========================================================================

void xmap::skip_blanks()
{
    while (cursor < end && blank_byte(*cursor)) ++cursor;
}

// Crosses any run of line ends and blanks, so empty lines and the next line's indentation are
// consumed together.
void xmap::skip_line_ends_and_blanks()
{
    while (cursor < end && (line_end_byte(*cursor) || blank_byte(*cursor))) ++cursor;
}

// The end of the data counts as a line end, so a last line without a newline still ends.
int xmap::is_line_end() const { return (cursor >= end || line_end_byte(*cursor)) ? 1 : 0; }

int xmap::is_blank() const { return (cursor < end && blank_byte(*cursor)) ? 1 : 0; }

int xmap::match_word(const char* keyword, int line_end_ok, char delimiter)
{
    // mark is taken after the blanks, so they stay consumed when the match fails. For keyword FOO,
    // 'FOO bar' matches and leaves the cursor on the blank, while 'FOOBAR' fails because B is
    // neither a blank, a line end nor the delimiter.
    skip_blanks();
    const char* mark = cursor;
    const char* k = keyword;
    while (*k && cursor < end && *cursor == *k) {
        ++cursor;
        ++k;
    }
    if (*k == 0) {
        if (line_end_ok && cursor >= end) return 1;
        if (cursor < end) {
            if (blank_byte(*cursor)) return 1;
            if (line_end_ok && line_end_byte(*cursor)) return 1;
            if (delimiter != 0 && *cursor == delimiter) return 1;
        }
    }
    cursor = mark;
    return 0;
}

int xmap::match_line_prefix(const char* keyword)
{
    // Unlike match_word, mark is taken before the blanks, so a failed match restores them too. An
    // empty keyword matches any line.
    const char* mark = cursor;
    skip_blanks();
    const char* k = keyword;
    while (*k && cursor < end && *cursor == *k) {
        ++cursor;
        ++k;
    }
    if (*k == 0) {
        read_line(nullptr);
        return 1;
    }
    cursor = mark;
    return 0;
}

void xmap::read_word(std::string* out)
{
    skip_blanks();
    const char* from = cursor;
    while (cursor < end && !blank_byte(*cursor) && !line_end_byte(*cursor)) ++cursor;
    if (out) out->assign(from, cursor);
}

void xmap::read_line(std::string* out)
{
    skip_blanks();
    const char* from = cursor;
    while (cursor < end && !line_end_byte(*cursor)) ++cursor;
    if (out) out->assign(from, cursor);
    skip_line_ends_and_blanks();
}

void xmap::read_line_raw(std::string* out)
{
    // At most one leading blank is dropped, so two spaces then x gives one space then x.
    if (cursor < end && blank_byte(*cursor)) ++cursor;
    const char* from = cursor;
    while (cursor < end && !line_end_byte(*cursor)) ++cursor;
    if (out) out->assign(from, cursor);
    skip_line_ends_and_blanks();
}

int xmap::read_until(std::string* out, char delimiter)
{
    skip_blanks();
    const char* from = cursor;
    // Example with ',': 'abc,def' gives abc, leaves the cursor on d and answers 1, while 'abc def'
    // gives abc, stops on the blank and answers 0.
    while (cursor < end && *cursor != delimiter && !blank_byte(*cursor) && !line_end_byte(*cursor))
        ++cursor;
    if (out) out->assign(from, cursor);
    if (cursor < end && *cursor == delimiter) {
        ++cursor;
        return 1;
    }
    return 0;
}

void xmap::read_field(std::string* out, char delimiter)
{
    skip_blanks();
    const char* from = cursor;
    while (cursor < end && *cursor != delimiter && !line_end_byte(*cursor)) ++cursor;
    if (out) out->assign(from, cursor);
    // The delimiter is consumed but a line end is not, so the caller still sees where the line
    // ends.
    if (cursor < end && !line_end_byte(*cursor)) ++cursor;
}

int32_t xmap::read_int()
{
    skip_blanks();
    bool negative = false;
    if (cursor < end && *cursor == '-') {
        negative = true;
        ++cursor;
    }
    // A '-' followed by '+' ends positive, so '-+5' reads 5.
    if (cursor < end && *cursor == '+') {
        negative = false;
        ++cursor;
    }
    // Wrapping 32-bit arithmetic; bytes are not checked to be digits.
    uint32_t value = 0;
    while (cursor < end && !blank_byte(*cursor) && !line_end_byte(*cursor)) {
        // For '-12', value becomes 12 and the unsigned negation returns -12. '4294967297' wraps to
        // 1.
        value = value * 10u + static_cast<uint32_t>(static_cast<unsigned char>(*cursor) - '0');
        ++cursor;
    }
    return static_cast<int32_t>(negative ? 0u - value : value);
}

double xmap::read_double()
{
    skip_blanks();
    double sign = 1.0;
    double sum = 0.0;
    double divisor = 1.0;
    bool fraction = false;
    // A sign counts wherever it appears in the word, and the last one wins. Each digit after the
    // point multiplies divisor by ten, so '-3.25' gives sum 325, divisor 100 and -3.25.
    while (cursor < end && !blank_byte(*cursor) && !line_end_byte(*cursor)) {
        char c = *cursor++;
        if (c == '-') {
            sign = -1.0;
        } else if (c == '+') {
            sign = 1.0;
        } else if (c == '.') {
            fraction = true;
        } else {
            sum = sum * 10.0 + (static_cast<unsigned char>(c) - '0');
            if (fraction) divisor *= 10.0;
        }
    }
    return sum / divisor * sign;
}

// ===========================================================================
// [binary]
// ===========================================================================

bool xmap::has_bytes(size_t n)
{
    // A null cursor means nothing is loaded, which counts as too few bytes. The read then answers
    // 0 and leaves the cursor where it was.
    if (cursor && static_cast<size_t>(end - cursor) >= n) return true;
    BTN_alert("Trying to scan beyond the end of the file!", path, "", "", ALERT_WARNING, "xmap",
              __LINE__);
    return false;
}

uint8_t xmap::read_byte()
{
    if (!has_bytes(1)) return 0;
    return static_cast<uint8_t>(*cursor++);
}

int16_t xmap::read_int16()
{
    if (!has_bytes(2)) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(cursor);
    // Bytes 01 02 read as 513 normally and as 258 with swap set.
    uint16_t v = swap ? static_cast<uint16_t>((p[0] << 8) | p[1]) : static_cast<uint16_t>(p[0] | (p[1] << 8));
    cursor += 2;
    return static_cast<int16_t>(v);
}

int32_t xmap::read_int32()
{
    if (!has_bytes(4)) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(cursor);
    // Bytes 01 00 00 00 read as 1 normally and as 16777216 with swap set.
    uint32_t v = swap ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]
                      : uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    cursor += 4;
    return static_cast<int32_t>(v);
}
