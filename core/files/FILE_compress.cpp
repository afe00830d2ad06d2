// Zip archive extraction.
//
// Sections:
//   memory source      minizip file functions over a byte range
//   entry names        the rule that keeps entries inside the output folder
//   output folder      walking below the output folder without following links
//   one entry          inflate, check, write beside, rename
//   zip_to_file        the walk over all entries, both sources
//   zip_extract_entry  one named entry, with a size cap
#include "files/FILE_compress.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "files/FILE_ops.h"
#include "services/hl_log.h"

namespace {

// Source name written into the failure log lines, beside a line number taken with __LINE__.
const char* const k_source_name = "FILE_compress.cpp";
const char* const k_log_cat = "ZIP";

// ---------------------------------------------------------------------------
// memory source

voidpf ZCALLBACK mem_open(voidpf opaque, const void*, int) { return opaque; }

// Copies at most size bytes from the current position and advances it; at or past the end it
// answers 0, the end of data. Example: length 100, position 90, size 64 gives 10 bytes and
// position 100.
uLong ZCALLBACK mem_read(voidpf, voidpf stream, void* buf, uLong size)
{
    auto* src = static_cast<zip_memory_source*>(stream);
    if (src->position >= src->length) return 0;
    uint64_t left = src->length - src->position;
    uLong n = left < size ? static_cast<uLong>(left) : size;
    std::memcpy(buf, src->start + src->position, n);
    src->position += n;
    return n;
}

// The byte range is read-only: every write reports 0 bytes written.
uLong ZCALLBACK mem_write(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK mem_tell(voidpf, voidpf stream)
{
    return static_cast<zip_memory_source*>(stream)->position;
}

// Positions are not bounded here; mem_read's end test is what keeps reads inside the range. An
// unknown origin answers -1 as a failed seek.
long ZCALLBACK mem_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    auto* src = static_cast<zip_memory_source*>(stream);
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: src->position = offset; break;
    case ZLIB_FILEFUNC_SEEK_CUR: src->position += offset; break;
    case ZLIB_FILEFUNC_SEEK_END: src->position = src->length + offset; break;
    default: return -1;
    }
    // A position past the end simply reads nothing.
    return 0;
}

// Nothing to release, as the range belongs to the caller; no error is ever reported.
int ZCALLBACK mem_close(voidpf, voidpf) { return 0; }
int ZCALLBACK mem_error(voidpf, voidpf) { return 0; }

// ---------------------------------------------------------------------------
// output folder

struct fd_guard {
    // Owns one descriptor and closes it on destruction or reset; a caller takes it over by copying
    // fd and setting fd to -1, as open_parent_dir does.
    int fd = -1;
    explicit fd_guard(int f = -1) : fd(f) {}
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    ~fd_guard() { reset(-1); }
    void reset(int f)
    {
        if (fd >= 0) ::close(fd);
        fd = f;
    }
};

// Splits on '/' and drops empty and "." components, so "a//./b/" gives {"a", "b"}; ".." is kept
// and left to zip_entry_name_is_safe to refuse.
std::vector<std::string> split_components(const std::string& name)
{
    std::vector<std::string> parts;
    size_t i = 0;
    // The bound is <= so a name without a final '/' still yields its last component; i then steps
    // past the end and the loop stops.
    while (i <= name.size()) {
        size_t j = name.find('/', i);
        if (j == std::string::npos) j = name.size();
        std::string part = name.substr(i, j - i);
        if (!part.empty() && part != ".") parts.push_back(part);
        i = j + 1;
    }
    return parts;
}

// Opens the folder that will hold the entry's last component: the output
// folder, then each folder of the entry's name below it. A symbolic link on
// the way is refused (ELOOP) rather than followed.
int open_parent_dir(const std::string& out_dir, const std::vector<std::string>& parts)
{
    std::string folder = out_dir;
    FILE_make_absolute(folder);
    // FILE_make_absolute puts the base folder in front of a relative output folder; an empty
    // result opens the working folder.
    fd_guard dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return -1;
    // Only the parts before the last are walked, each opened relative to the previous descriptor
    // with O_NOFOLLOW, so no path is looked up by name from the top again. Example: {"a","b","f"}
    // opens out_dir, then a, then b.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = ::openat(dir.fd, parts[i].c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return -1;
        dir.reset(next);
    }
    // Ownership passes to the caller, who must close the descriptor; clearing dir.fd stops the
    // guard from closing it.
    int fd = dir.fd;
    dir.fd = -1;
    return fd;
}

void log_entry_failure(status_t code, int line, const std::string& out_path)
{
    log_line(LOG_ERROR, k_log_cat, "Zip to file failed with error %d. file = %s line = %d. inFile=%s.\n",
             code, k_source_name, line, out_path.c_str());
}

// ---------------------------------------------------------------------------
// one entry

status_t make_folder_entry(const std::string& out_dir, const std::string& name)
{
    std::vector<std::string> parts = split_components(name);
    // A name with no components left is the output folder itself and needs nothing made.
    if (parts.empty()) return 0;  // "./" names the output folder itself
    fd_guard parent(open_parent_dir(out_dir, parts));
    if (parent.fd < 0) return system_status(errno);
    // An existing folder counts as success, so a folder listed by its own entry and again through
    // its files is fine.
    if (::mkdirat(parent.fd, parts.back().c_str(), 0777) != 0 && errno != EEXIST)
        return system_status(errno);
    return 0;
}

// Inflates the current entry into a file beside its final name, checks its
// CRC, then renames it into place.
status_t extract_current_entry(unzFile zf, const unz_file_info64& info, const std::string& out_dir,
                               const std::string& name, uint64_t max_bytes = UINT64_MAX)
{
    // Used for the log only; the file itself is reached through the descriptors below.
    const std::string out_path = out_dir + name;
    status_t code = 0;
    int line = 0;
    auto fail = [&](status_t c, int l) {
        code = c;
        line = l;
    };

    std::vector<std::string> parts = split_components(name);
    // The entry is opened first, so every later early return must close it again.
    int err = unzOpenCurrentFile(zf);
    if (err != UNZ_OK) {
        fail(make_status_code(STATUS_ZIP, err), __LINE__);
        log_entry_failure(code, line, out_path);
        return code;
    }

    fd_guard parent(open_parent_dir(out_dir, parts));
    if (parent.fd < 0) {
        fail(errno_status(errno), __LINE__);
        unzCloseCurrentFile(zf);
        log_entry_failure(code, line, out_path);
        return code;
    }

    // Shared by all calls in the process; with the pid it keeps temporary names apart across
    // threads and processes.
    static std::atomic<unsigned> serial{0};
    const std::string& leaf = parts.back();
    std::string temp_name;
    fd_guard out;
    // O_EXCL refuses any existing name, a link included; on EEXIST another serial is tried, up to
    // 100 times, while any other error stops at once.
    for (int attempt = 0; attempt < 100 && out.fd < 0; ++attempt) {
        char suffix[48];
        std::snprintf(suffix, sizeof suffix, ".%d-%u.unzip-tmp", static_cast<int>(::getpid()),
                      serial.fetch_add(1));
        // Keep the temporary name within NAME_MAX even for a long leaf.
        temp_name = "." + leaf.substr(0, 200) + suffix;
        out.reset(::openat(parent.fd, temp_name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (out.fd < 0 && errno != EEXIST) break;
    }
    if (out.fd < 0) {
        fail(errno_status(errno), __LINE__);
        unzCloseCurrentFile(zf);
        log_entry_failure(code, line, out_path);
        return code;
    }

    // Stream in pieces: the entry's declared size is outside input and is
    // only compared against, never allocated.
    std::vector<char> buf(64 * 1024);
    uint64_t total = 0;
    for (;;) {
        // A negative count is a minizip error; zero is the end of the entry's data.
        int n = unzReadCurrentFile(zf, buf.data(), static_cast<unsigned>(buf.size()));
        if (n < 0) {
            fail(make_status_code(STATUS_ZIP, n), __LINE__);
            break;
        }
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
        // Example: max_bytes 100000 and 64 KiB pieces: the second piece brings total to 131072 and
        // the loop stops before that piece is written.
        if (total > max_bytes) {
            // Stop at the cap, whatever the header claimed.
            fail(make_status_code(STATUS_INSTALLER, ERR_UNPACKS_TOO_LARGE), __LINE__);
            break;
        }
        const char* p = buf.data();
        size_t left = static_cast<size_t>(n);
        // write may take fewer bytes than asked; the rest is retried, and EINTR retries the same
        // piece.
        while (left > 0) {
            errno = 0;
            ssize_t w = ::write(out.fd, p, left);
            if (w < 0 && errno == EINTR) continue;
            // Zero bytes written with errno unset is reported as EIO below.
            if (w <= 0) break;
            p += w;
            left -= static_cast<size_t>(w);
        }
        if (left > 0) {
            fail(errno_status(errno ? errno : EIO), __LINE__);
            break;
        }
    }
    // Fewer bytes than the header declares fail the entry; more are bounded only by max_bytes.
    if (code == 0 && total < info.uncompressed_size)
        fail(make_status_code(STATUS_INSTALLER, ERR_ZIP_SHORT_READ), __LINE__);

    // Closing the entry checks its CRC.
    err = unzCloseCurrentFile(zf);
    if (code == 0 && err != UNZ_OK) fail(make_status_code(STATUS_ZIP, err), __LINE__);

    // The data must be on disk before the rename makes it visible under its final name.
    if (code == 0 && ::fsync(out.fd) != 0) fail(errno_status(errno), __LINE__);
    int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0 && code == 0) fail(errno_status(errno), __LINE__);
    // The rename replaces any file of that name only after every test passed; both names are
    // looked up in the same folder descriptor.
    if (code == 0 && ::renameat(parent.fd, temp_name.c_str(), parent.fd, leaf.c_str()) != 0)
        fail(errno_status(errno), __LINE__);
    // On failure the temporary file is removed, so an existing target keeps its contents.
    if (code != 0) {
        ::unlinkat(parent.fd, temp_name.c_str(), 0);
        log_entry_failure(code, line, out_path);
    }
    return code;
}

// ---------------------------------------------------------------------------
// zip_to_file

bool is_symlink_entry(const unz_file_info64& info)
{
    // Unix mode in the high half of the external attributes: S_IFLNK.
    const uLong link_bits = 0x80000000ul | 0x20000000ul;
    // Both bits must be set for an entry to count as a link.
    return (info.external_fa & link_bits) == link_bits;
}

// A prefix match: any name starting with these eight characters is skipped, entries below such a
// folder included.
bool is_macosx_entry(const char* name) { return std::strncmp(name, "__MACOSX", 8) == 0; }

status_t walk_archive(unzFile zf, const std::string& zip_name, const std::string& out_dir,
                      std::string* first_entry)
{
    status_t code = 0;
    int line = 0;
    bool entry_failed = false;

    // err carries the walk: it stays UNZ_OK while entries remain and becomes
    // UNZ_END_OF_LIST_OF_FILE after the last.
    int err = unzGoToFirstFile(zf);
    bool first = true;
    while (err == UNZ_OK) {
        unz_file_info64 info;
        char name_buf[256];
        // One byte less than the buffer is offered so a terminator always fits.
        err = unzGetCurrentFileInfo64(zf, &info, name_buf, sizeof name_buf - 1, nullptr, 0, nullptr, 0);
        if (err != UNZ_OK) {
            log_line(LOG_ERROR, k_log_cat, "unzGetCurrentFileInfo err != UNZ_OK! err=%d\n", err);
            code = make_status_code(STATUS_ZIP, err);
            line = __LINE__;
            break;
        }
        // Longer names are cut, as the reader always did.
        name_buf[sizeof name_buf - 1] = '\0';
        const std::string name(name_buf);
        // Recorded before any skip or test, so it may name an entry that is skipped or refused.
        if (first && first_entry) *first_entry = name;
        first = false;

        // A trailing '/' marks a folder entry; the link test applies only to files.
        const bool is_folder = !name.empty() && name.back() == '/';
        const bool skipped = is_macosx_entry(name_buf) || (!is_folder && is_symlink_entry(info));
        if (!skipped) {
            // A file entry whose name reduces to no components, such as ".", has no leaf name to
            // write to.
            if (!zip_entry_name_is_safe(name) || (!is_folder && split_components(name).empty())) {
                log_line(LOG_ERROR, k_log_cat, "Zip entry '%s' would land outside %s: refused.\n",
                         name.c_str(), out_dir.c_str());
                code = make_status_code(STATUS_ZIP, UNZ_BADZIPFILE);
                line = __LINE__;
                entry_failed = true;
                break;
            }
            // Called without max_bytes, so no size cap applies during the walk.
            code = is_folder ? make_folder_entry(out_dir, name)
                             : extract_current_entry(zf, info, out_dir, name);
            if (code != 0) {
                line = __LINE__;
                entry_failed = true;
                break;
            }
        }
        err = unzGoToNextFile(zf);
    }
    // Any stop other than the end of the list, such as a failed move to the next entry, is a
    // failure of its own.
    if (code == 0 && err != UNZ_END_OF_LIST_OF_FILE) {
        code = make_status_code(STATUS_ZIP, err);
        line = __LINE__;
    }
    // The archive is closed on every path, success or failure.
    unzClose(zf);
    if (code == 0) return 0;

    if (entry_failed) log_line(LOG_ERROR, k_log_cat, "UNZIP zip_to_file failed with err=%d\n", code);
    log_line(LOG_ERROR, k_log_cat,
             "Zip to file failed with error err = %d. file = %s line = %d. zip_file=%s, out_dir=%s.\n",
             code, k_source_name, line, zip_name.c_str(), out_dir.c_str());
    return code;
}

status_t report_open_failure(const std::string& zip_name, const std::string& out_dir, int line)
{
    log_line(LOG_ERROR, k_log_cat, "OK I am about to report that I could not open a zip file for extraction!\n");
    log_line(LOG_ERROR, k_log_cat, "That incoming file is %s\n", zip_name.c_str());
    log_line(LOG_ERROR, k_log_cat, "In c-form, it is %s\n", zip_name.c_str());
    log_line(LOG_ERROR, k_log_cat, "The size is %zu\n", zip_name.size());
    // Every open failure gets the installer's zip-open code, whatever minizip's reason was.
    status_t code = make_status_code(STATUS_INSTALLER, ERR_ZIP_OPEN);
    log_line(LOG_ERROR, k_log_cat,
             "Zip to file failed with error err = %d. file = %s line = %d. zip_file=%s, out_dir=%s.\n",
             code, k_source_name, line, zip_name.c_str(), out_dir.c_str());
    return code;
}

// minizip's C-stream file functions, opened through FILE_open_file; an
// archive to read must be a regular file (a pipe would block the open).
voidpf ZCALLBACK file_open(voidpf, const void* filename, int mode)
{
    const char* how = nullptr;
    // Only opens for reading take the regular-file path; everything else goes through stdio below.
    if (filename && (mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
        status_t refused = 0;
        const int fd = FILE_open_regular(static_cast<const char*>(filename), &refused);
        if (fd < 0) return nullptr;
        // fdopen takes over the descriptor; when it fails the descriptor is closed here so it does
        // not leak.
        FILE* stream = fdopen(fd, "rb");
        if (!stream) ::close(fd);
        return stream;
    }
    // An existing file is opened for update, a new one created and truncated.
    if (mode & ZLIB_FILEFUNC_MODE_EXISTING)
        how = "r+b";
    else if (mode & ZLIB_FILEFUNC_MODE_CREATE)
        how = "wb";
    // A null name, or a mode neither rule covers, answers null, which is a failed open.
    if (!filename || !how) return nullptr;
    return FILE_open_file(static_cast<const char*>(filename), how);
}

}  // namespace

// The record's own address becomes the opaque pointer; mem_open answers it as the stream, so every
// callback gets the record, which therefore must not move while the archive is open.
void zip_memory_source_setup(zip_memory_source& src, const void* start, size_t length)
{
    src.start = static_cast<const uint8_t*>(start);
    src.length = length;
    src.position = 0;
    src.funcs.zopen64_file = mem_open;
    src.funcs.zread_file = mem_read;
    src.funcs.zwrite_file = mem_write;
    src.funcs.ztell64_file = mem_tell;
    src.funcs.zseek64_file = mem_seek;
    src.funcs.zclose_file = mem_close;
    src.funcs.zerror_file = mem_error;
    src.funcs.opaque = &src;
}

// Components are compared whole, so "a..b" passes while "a/../b" and ".." fail; an empty
// component, as in "a//b", passes.
bool zip_entry_name_is_safe(const std::string& name)
{
    // A leading '/' makes a name absolute; a backslash anywhere refuses the name.
    if (name.empty() || name[0] == '/') return false;
    if (name.find('\\') != std::string::npos) return false;
    size_t i = 0;
    while (i <= name.size()) {
        size_t j = name.find('/', i);
        if (j == std::string::npos) j = name.size();
        if (name.compare(i, j - i, "..") == 0) return false;
        i = j + 1;
    }
    return true;
}

namespace {

// Opens an archive file by its absolute path (*path), with minizip reading
// through FILE_open_file.
unzFile open_zip_path(const std::string& zip_path, std::string* path)
{
    *path = zip_path;
    // A relative archive path is taken against FILE_base_folder; *path receives that absolute form
    // for the logs.
    FILE_make_absolute(*path);
    zlib_filefunc64_def funcs;
    fill_fopen64_filefunc(&funcs);
    // Only the open callback is replaced; reading, seeking and closing stay minizip's stdio
    // functions.
    funcs.zopen64_file = file_open;
    return unzOpen2_64(path->c_str(), &funcs);
}

}  // namespace

status_t zip_to_file(const std::string& zip_path, const std::string& out_dir, std::string* first_entry)
{
    std::string path;
    unzFile zf = open_zip_path(zip_path, &path);
    // On failure path already holds the absolute name, which the log shows.
    if (!zf) return report_open_failure(path, out_dir, __LINE__);
    return walk_archive(zf, path, out_dir, first_entry);
}

status_t zip_to_file(const void* start, size_t length, const std::string& out_dir, std::string* first_entry)
{
    zip_memory_source src;
    zip_memory_source_setup(src, start, length);
    // The empty name only reaches mem_open, which ignores it.
    unzFile zf = unzOpen2_64("", &src.funcs);
    if (!zf) return report_open_failure("", out_dir, __LINE__);
    return walk_archive(zf, "", out_dir, first_entry);
}

// ---------------------------------------------------------------------------
// zip_extract_entry

namespace {

status_t extract_named(unzFile zf, const std::string& zip_name, const std::string& entry, const std::string& out_dir,
                       uint64_t max_bytes)
{
    status_t code = 0;
    int line = 0;
    // An empty name fails the safety test first, so entry.back() is never read on an empty string;
    // a name ending in '/' is a folder and has no data to extract.
    if (!zip_entry_name_is_safe(entry) || entry.back() == '/') {
        code = make_status_code(STATUS_ZIP, UNZ_PARAMERROR);
        line = __LINE__;
    } else if (unzLocateFile(zf, entry.c_str(), 1) != UNZ_OK) {
        log_line(LOG_ERROR, k_log_cat, "The zip archive %s holds no entry %s.\n", zip_name.c_str(), entry.c_str());
        code = errno_status(ENOENT);
        line = __LINE__;
    } else {
        unz_file_info64 info;
        int err = unzGetCurrentFileInfo64(zf, &info, nullptr, 0, nullptr, 0, nullptr, 0);
        if (err != UNZ_OK) {
            code = make_status_code(STATUS_ZIP, err);
            line = __LINE__;
        } else if (info.uncompressed_size > max_bytes) {
            log_line(LOG_ERROR, k_log_cat, "The entry %s of %s declares %llu bytes; at most %llu are allowed.\n",
                     entry.c_str(), zip_name.c_str(), static_cast<unsigned long long>(info.uncompressed_size),
                     static_cast<unsigned long long>(max_bytes));
            code = make_status_code(STATUS_INSTALLER, ERR_UNPACKS_TOO_LARGE);
            line = __LINE__;
        } else {
            code = extract_current_entry(zf, info, out_dir, entry, max_bytes);
            line = __LINE__;
        }
    }
    // extract_named owns zf and closes it on every path.
    unzClose(zf);
    if (code != 0)
        log_line(LOG_ERROR, k_log_cat,
                 "Zip to file failed with error err = %d. file = %s line = %d. zip_file=%s, out_dir=%s.\n", code,
                 k_source_name, line, zip_name.c_str(), out_dir.c_str());
    return code;
}

}  // namespace

status_t zip_extract_entry(const std::string& zip_path, const std::string& entry, const std::string& out_dir,
                           uint64_t max_bytes)
{
    // Says why a pipe, device or folder is no archive, where the open below
    // would only fail.
    status_t refused = 0;
    // The descriptor serves only as a test and is closed at once; the archive is opened again by
    // path below.
    const int fd = FILE_open_regular(zip_path, &refused);
    if (fd < 0) {
        log_line(LOG_ERROR, k_log_cat, "%s", FILE_error_text(refused, zip_path).c_str());
        return refused;
    }
    ::close(fd);
    std::string path;
    unzFile zf = open_zip_path(zip_path, &path);
    if (!zf) return report_open_failure(path, out_dir, __LINE__);
    return extract_named(zf, path, entry, out_dir, max_bytes);
}

status_t zip_extract_entry(const void* start, size_t length, const std::string& entry, const std::string& out_dir,
                           uint64_t max_bytes)
{
    zip_memory_source src;
    zip_memory_source_setup(src, start, length);
    unzFile zf = unzOpen2_64("", &src.funcs);
    if (!zf) return report_open_failure("", out_dir, __LINE__);
    return extract_named(zf, "", entry, out_dir, max_bytes);
}
