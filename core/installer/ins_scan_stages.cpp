// Checksum Reader and Checksum calc: the two stages of the existing-file scan.
#include "installer/ins_scan_stages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/FILE_ops.h"
#include "installer/ins_md5.h"
#include "ui/hl_log.h"

const char* const SIGNATURE_NONE = "NONE";
const char* const SIGNATURE_SPECIAL = "SPECIAL";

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
    if (cancel_.load()) {
        data->error = INS_ERROR(INS_CANCELLED, path);
        return 0;
    }
    if (data->quick) {
        data->exists = FILE_exists(path) == 1;
        return 0;
    }
    status_t refused = 0;
    const int fd = FILE_open_regular(path, &refused);
    if (fd < 0) {
        if (is_not_regular(refused)) {
            // Present, but nothing the installer reads or replaces: the plan
            // and the job report it by its path.
            data->exists = true;
            data->special = true;
            log_line(LOG_WARN, "INS", "%s", FILE_error_text(refused, path).c_str());
        } else if (!means_missing(refused)) {
            data->error = INS_ERROR(refused, path);
        }
        return 0;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        set_error(data->error, errno, path, __LINE__);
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

    if (!result->error.code && cancel_.load())
        result->error = INS_ERROR(INS_CANCELLED, install_dir_ + source_.groups[data->group].current().path);
    if (!result->error.code) {
        ins_file_entry& entry = source_.groups[data->group].current();
        std::string have = SIGNATURE_NONE;
        if (data->exists) {
            if (data->quick) {
                have = entry.signature;
            } else if (data->special) {
                have = SIGNATURE_SPECIAL;
            } else if (data->streamed) {
                const std::string path = install_dir_ + entry.path;
                std::string hex;
                const status_t code = ins_md5_file(path, &hex, &cancel_);
                if (code == errno_status(ENOENT)) {
                    hex = SIGNATURE_NONE;  // removed since the Reader saw it
                } else if (is_not_regular(code)) {
                    hex = SIGNATURE_SPECIAL;  // swapped since the Reader saw it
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
