// Checksum Reader and Checksum calc: the two stages of the existing-file scan.
#include "installer/ins_scan_stages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/FILE_ops.h"
#include "installer/ins_md5.h"

const char* const SIGNATURE_NONE = "NONE";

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
bool means_missing(int e) { return e == ENOENT || e == EINVAL || e == ENOTDIR; }

// Reads the whole open file into bytes; false with errno set on failure.
bool read_fd(int fd, int64_t size, std::vector<char>& bytes)
{
    bytes.resize(static_cast<size_t>(size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;  // shrank meanwhile: hash what is there
        done += static_cast<size_t>(got);
    }
    bytes.resize(done);
    return true;
}

}  // namespace

// ---------------------------------------------------------------- Checksum Reader

ins_checksum_reader::ins_checksum_reader(UTL_fifo* input_queue, UTL_fifo* output_queue,
                                         const ins_source& source, const std::string& install_dir)
    : UTL_fifo_processor(1, input_queue, output_queue, nullptr, "Checksum Reader"),
      source_(source), install_dir_(install_dir)
{
    start();
}

ins_checksum_reader::~ins_checksum_reader() { stop(); }

float ins_checksum_reader::process_one(ins_checksum_req* request, ins_checksum_data** out)
{
    auto* data = new ins_checksum_data;
    *out = data;
    data->group = request->group;
    data->quick = request->quick;
    delete request;

    const std::string path = install_dir_ + source_.groups[data->group].current().path;
    if (data->quick) {
        data->exists = FILE_exists(path) == 1;
        return 0;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (!means_missing(e)) set_error(data->error, e, path, __LINE__);
        return 0;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        set_error(data->error, errno, path, __LINE__);
    } else if (S_ISDIR(st.st_mode)) {
        set_error(data->error, EISDIR, path, __LINE__);
    } else if (st.st_size > SCAN_INLINE_LIMIT) {
        data->exists = true;
        data->streamed = true;
    } else if (!read_fd(fd, st.st_size, data->data)) {
        set_error(data->error, errno, path, __LINE__);
        data->data.clear();
    } else {
        data->exists = true;
    }
    ::close(fd);
    return 0;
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

float ins_checksum_calc::process_one(ins_checksum_data* data, ins_checksum_result** out)
{
    auto* result = new ins_checksum_result;
    *out = result;
    result->group = data->group;
    result->error = data->error;

    if (!result->error.code) {
        ins_file_entry& entry = source_.groups[data->group].current();
        std::string have = SIGNATURE_NONE;
        if (data->exists) {
            if (data->quick) {
                have = entry.signature;
            } else if (data->streamed) {
                const std::string path = install_dir_ + entry.path;
                std::string hex;
                const status_t code = ins_md5_file(path, &hex);
                if (code == errno_status(ENOENT)) {
                    hex = SIGNATURE_NONE;  // removed since the Reader saw it
                } else if (code) {
                    result->error = INS_ERROR(code, path);
                }
                have = hex;
            } else {
                have = ins_md5_hex(data->data.data(), data->data.size());
            }
        }
        if (!result->error.code) {
            entry.have_signature = have;
            entry.verified = have == entry.signature ? 1 : 0;
        }
    }
    delete data;
    return 0;
}
