// Checksum Reader and Checksum calc: the two stages of the existing-file scan.
#include "installer/ins_scan_stages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

#include "files/FILE_ops.h"
#include "installer/ins_md5.h"
#include "services/hl_log.h"

const char* const SIGNATURE_NONE = "NONE";
const char* const SIGNATURE_SPECIAL = "SPECIAL";
const char* const SIGNATURE_FOLDER = "FOLDER";

int scan_worker_count()
{
    const int n = UTL_cpu_count();
    return n < 1 ? 1 : (n > 8 ? 8 : n);
}

namespace {

void set_error(ins_error& error, int linux_errno, const std::string& subject, int line)
{
    error = ins_make_error(errno_status(linux_errno), subject, __FILE__, line);
}

// A missing file is no error: it simply is not installed. EINVAL stands for
// a name the file system cannot hold, which cannot be installed either.
bool means_missing(status_t code)
{
    return code == errno_status(ENOENT) || code == errno_status(EINVAL) || code == errno_status(ENOTDIR);
}

bool is_not_regular(status_t code)
{
    return status_class_of(code) == STATUS_INSTALLER && status_value_of(code) >= ERR_NOT_REGULAR_PIPE &&
           status_value_of(code) <= ERR_NOT_REGULAR_OTHER;
}

// A folder where a file belongs (FILE_not_regular_status of a folder).
bool is_folder(status_t code) { return code == errno_status(EISDIR); }

// Reads up to size bytes of the open file onto the end of bytes; answers the
// count read (less when the file shrank meanwhile), -1 with errno set.
ssize_t append_fd(int fd, size_t size, std::vector<char>& bytes)
{
    const size_t start = bytes.size();
    bytes.resize(start + size);
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, bytes.data() + start + done, size - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int saved = errno;
            bytes.resize(start);
            errno = saved;
            return -1;
        }
        if (got == 0) break;  // shrank meanwhile: hash what is there
        done += static_cast<size_t>(got);
    }
    bytes.resize(start + done);
    return static_cast<ssize_t>(done);
}

}  // namespace

// ---------------------------------------------------------------- Checksum Reader

ins_checksum_reader::ins_checksum_reader(UTL_fifo* input_queue, UTL_fifo* output_queue,
                                         const ins_source& source, const std::string& install_dir)
    : UTL_fifo_processor(scan_worker_count(), input_queue, output_queue, nullptr, "Checksum Reader"),
      source_(source), install_dir_(install_dir)
{
    start();
}

ins_checksum_reader::~ins_checksum_reader() { stop(); }

bool ins_checksum_reader::answer_out_of_memory(ins_checksum_data* data)
{
    // Every file is answered, and none with contents that may be cut: each
    // not failed already fails for lack of memory, and the scan with it.
    const status_t code = make_status_code(STATUS_INSTALLER, ERR_OUT_OF_MEMORY);
    for (ins_checksum_file& file : data->files) {
        if (file.error.failed()) continue;
        try {
            file.error = INS_ERROR(code, "read " + source_.groups[file.group].current().path);
        } catch (const std::bad_alloc&) {
            file.error.code = code;  // named by what it was doing only: no room for more
            file.error.subject.clear();
            file.error.subject = "read";
        }
    }
    return true;
}

float ins_checksum_reader::process_one(ins_checksum_req* request, ins_checksum_data** out)
{
    std::unique_ptr<ins_checksum_req> hold(request);
    auto* data = new ins_checksum_data;
    *out = data;
    data->quick = request->quick;
    data->files.resize(request->groups.size());
    for (size_t i = 0; i < request->groups.size(); ++i) data->files[i].group = request->groups[i];
    scan_folder folder;
    for (size_t i = 0; i < request->groups.size(); ++i) {
        ins_checksum_file& file = data->files[i];
        const std::string path = install_dir_ + source_.groups[file.group].current().path;
        if (cancel_.load()) {
            file.error = INS_ERROR(INS_CANCELLED, path);
        } else if (data->quick) {
            file.exists = FILE_exists(path) == 1;
        } else {
            read_one(path, folder, file, data->bytes);
        }
    }
    if (folder.fd >= 0) ::close(folder.fd);
    return 0;
}

// Five system calls for a small file: stat (so that nothing but a regular
// file is ever opened), open, fstat (what was really opened, and its size),
// one read, close. The open is non-blocking in case a pipe took the file's
// place after the stat; for a regular file the flag changes nothing, so it
// stays set. Stat and open go from the file's folder, opened once per run of
// files in it, so the kernel does not walk the whole path twice per file.
void ins_checksum_reader::read_one(const std::string& path, scan_folder& folder, ins_checksum_file& file,
                                   std::vector<char>& bytes)
{
    std::string absolute = path;
    FILE_make_absolute(absolute);
    const size_t slash = absolute.rfind('/');
    const char* leaf = absolute.c_str() + slash + 1;
    if (folder.path.size() != slash + 1 || absolute.compare(0, slash + 1, folder.path) != 0) {
        if (folder.fd >= 0) ::close(folder.fd);
        folder.path.assign(absolute, 0, slash + 1);
        folder.fd = ::open(folder.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        folder.open_errno = folder.fd < 0 ? errno : 0;
    }
    struct stat st {};
    status_t refused = 0;
    int fd = -1;
    if (folder.fd < 0) {
        refused = errno_status(folder.open_errno);  // what a stat of the file would have met
    } else if (::fstatat(folder.fd, leaf, &st, 0) != 0) {
        refused = errno_status(errno);
    } else if (!S_ISREG(st.st_mode)) {
        refused = FILE_not_regular_status(st.st_mode);
    } else if ((fd = ::openat(folder.fd, leaf, O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        refused = errno_status(errno);
    } else if (::fstat(fd, &st) != 0) {
        set_error(file.error, errno, path, __LINE__);
        ::close(fd);
        return;
    } else if (!S_ISREG(st.st_mode)) {
        refused = FILE_not_regular_status(st.st_mode);
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        if (is_not_regular(refused) || is_folder(refused)) {
            // Present, but nothing the installer reads or replaces: the plan
            // and the job report it by its path. One file's problem, never
            // the whole scan's.
            file.exists = true;
            file.special = true;
            file.folder = is_folder(refused);
            log_line(LOG_WARN, "INS", "%s", FILE_error_text(refused, path).c_str());
        } else if (!means_missing(refused)) {
            file.error = INS_ERROR(refused, path);
        }
        return;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    if (st.st_size > SCAN_INLINE_LIMIT || bytes.size() + size > static_cast<size_t>(SCAN_INLINE_LIMIT)) {
        file.exists = true;
        file.streamed = true;
    } else {
        file.offset = bytes.size();
        const ssize_t got = append_fd(fd, size, bytes);
        if (got < 0) {
            set_error(file.error, errno, path, __LINE__);
        } else {
            file.exists = true;
            file.size = static_cast<size_t>(got);
        }
    }
    ::close(fd);
}

// ---------------------------------------------------------------- Checksum calc

ins_checksum_calc::ins_checksum_calc(UTL_fifo* input_queue, UTL_fifo* output_queue, ins_source& source,
                                     const std::string& install_dir)
    : UTL_fifo_processor(scan_worker_count(), input_queue, output_queue, nullptr, "Checksum calc"),
      source_(source), install_dir_(install_dir)
{
    start();
}

ins_checksum_calc::~ins_checksum_calc() { stop(); }

bool ins_checksum_calc::answer_out_of_memory(ins_checksum_result* result)
{
    // With no room even for that, the worker ends and the scan sees it gone.
    try {
        result->errors.clear();
        result->errors.push_back(
            INS_ERROR(make_status_code(STATUS_INSTALLER, ERR_OUT_OF_MEMORY), "check the installed files"));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

float ins_checksum_calc::process_one(ins_checksum_data* data, ins_checksum_result** out)
{
    std::unique_ptr<ins_checksum_data> hold(data);
    auto* result = new ins_checksum_result;
    *out = result;
    result->groups = static_cast<int32_t>(data->files.size());
    for (const ins_checksum_file& file : data->files) {
        ins_error error = file.error;
        if (!error.code) hash_one(file, data->bytes.data() + file.offset, data->quick, error);
        if (error.code) result->errors.push_back(error);
    }
    return 0;
}

void ins_checksum_calc::hash_one(const ins_checksum_file& file, const char* bytes, bool quick, ins_error& error)
{
    ins_file_entry& entry = source_.groups[file.group].current();
    if (cancel_.load()) {
        error = INS_ERROR(INS_CANCELLED, install_dir_ + entry.path);
        return;
    }
    std::string have = SIGNATURE_NONE;
    if (file.exists) {
        if (quick) {
            have = entry.signature;
        } else if (file.special) {
            have = file.folder ? SIGNATURE_FOLDER : SIGNATURE_SPECIAL;
        } else if (file.streamed) {
            const std::string path = install_dir_ + entry.path;
            std::string hex;
            const status_t code = ins_md5_file(path, &hex, &cancel_);
            if (code == errno_status(ENOENT)) {
                hex = SIGNATURE_NONE;  // removed since the Reader saw it
            } else if (is_not_regular(code)) {
                hex = SIGNATURE_SPECIAL;  // swapped since the Reader saw it
            } else if (is_folder(code)) {
                hex = SIGNATURE_FOLDER;
            } else if (code) {
                error = INS_ERROR(code, path);
                return;
            }
            have = hex;
        } else {
            have = ins_md5_hex(bytes, file.size);
        }
    }
    entry.have_signature = have;
    entry.verified = have == entry.signature ? 1 : 0;
}
