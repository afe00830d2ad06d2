// Records of the install chain: errors, the byte budget, payload data and
// the sink that streams into it.
#include "installer/ins_records.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "files/FILE_ops.h"
#include "sockets/UTL_curl.h"
#include "sockets/UTL_http.h"
#include "services/hl_log.h"

void ins_log_error(const ins_error& error)
{
    // A zero code means no error, and a cancellation is not logged as one, so neither writes a
    // line.
    if (error.code == 0 || error.code == INS_CANCELLED) return;
    // The file's name is enough to find the line; the build's folder is noise.
    const char* file = error.origin_file ? error.origin_file : "";
    // Keeps only the text after the last '/', so an origin of "src/core/installer/ins_job.cpp" is
    // logged as "ins_job.cpp"; an origin without a slash is kept whole.
    if (const char* slash = std::strrchr(file, '/')) file = slash + 1;
    log_line(LOG_ERROR, "INS", "Error processing %s: %s (%s:%d)", error.subject.c_str(),
             get_error_message(error.code).c_str(), file, error.origin_line);
}

std::string ins_url_host(const std::string& url)
{
    // Answers the text between "://" and the next '/', with any port kept; a string without "://"
    // comes back whole, and a host with no path after it runs to the end of the string.
    size_t start = url.find("://");
    if (start == std::string::npos) return url;
    start += 3;
    const size_t end = url.find('/', start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

namespace {

bool is_url(const std::string& s)
{
    // The comparison is case-sensitive and matches only these two schemes, so an upper-case scheme
    // or any other scheme is not treated as a URL.
    return s.compare(0, 7, "http://") == 0 || s.compare(0, 8, "https://") == 0;
}

}  // namespace

std::string ins_transfer_sentence(status_t code, const std::string& url, const char* role)
{
    // No error gives an empty sentence, so callers can append the result without testing the code
    // first.
    if (code == 0) return {};
    // role names the kind of server in the sentence, for example "the mirror" followed by the host
    // that ins_url_host takes from url.
    const std::string server = std::string("the ") + role + " " + ins_url_host(url);
    const std::string message = get_error_message(code);
    switch (status_class_of(code)) {
    case STATUS_HTTP: return server + " answered " + message + " for " + url;
    case STATUS_CURL: {
        // Through a proxy, a connection that fails is most often the proxy's.
        const std::string proxy = UTL_http_get_proxy();
        if (proxy.empty()) return "the download of " + url + " from " + server + " failed: " + message;
        // Only a failure to resolve or to connect is blamed on the proxy; any other transfer error
        // through a proxy names both the proxy and the server.
        const int value = status_value_of(code);
        if (value == CURLE_COULDNT_RESOLVE_PROXY || value == CURLE_COULDNT_CONNECT)
            return "the proxy " + proxy + " could not be reached for the download of " + url + " from " + server +
                   ": " + message;
        return "the download of " + url + " from " + server + " through the proxy " + proxy + " failed: " + message;
    }
    case STATUS_ZIP: return server + " sent " + url + ", which cannot be unpacked: " + message;
    case STATUS_7ZIP:
        // Running out of memory while unpacking is a local failure, so the server is not named in
        // that sentence.
        if (code == make_status_code(STATUS_7ZIP, SEVENZIP_OUT_OF_MEMORY)) return "not enough memory to unpack " + url;
        return server + " sent " + url + ", which cannot be unpacked: " + message;
    default: break;
    }
    // Installer codes fall through the class switch and are matched one by one here; anything
    // still unmatched ends as "url: message".
    if (code == make_status_code(STATUS_INSTALLER, ERR_ANSWER_TOO_LARGE))
        return server + " sent more data than allowed for " + url;
    if (code == make_status_code(STATUS_INSTALLER, ERR_UNPACKS_TOO_LARGE))
        return server + " sent " + url + ", which unpacks to more data than allowed";
    if (code == make_status_code(STATUS_INSTALLER, ERR_CORRUPT_CONTENTS))
        return server + " sent " + url + " with corrupt contents";
    if (code == make_status_code(STATUS_INSTALLER, ERR_ZIP_OPEN) ||
        code == make_status_code(STATUS_INSTALLER, ERR_ZIP_SHORT_READ))
        return server + " sent " + url + ", which cannot be unpacked: " + message;
    return url + ": " + message;
}

namespace {

// What a server that took the request did wrong, by the transfer's result.
std::string bad_answer_words(status_t code)
{
    // Only a transfer result is worded as a fault of an answer already under way; any other code
    // falls back to the generic message.
    if (status_class_of(code) == STATUS_CURL) {
        switch (status_value_of(code)) {
        case CURLE_PARTIAL_FILE: return "its answer ended before the length it announced";
        case CURLE_GOT_NOTHING: return "it closed the connection without an answer";
        case CURLE_OPERATION_TIMEDOUT: return "its answer stopped coming";
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR: return "the connection broke during its answer";
        default: break;
        }
    }
    return get_error_message(code);
}

}  // namespace

std::string ins_error_sentence(const ins_error& error)
{
    if (error.code == 0) return {};
    std::string sentence;
    // The branches are tested in order: out of memory first, then a URL subject whose server
    // answered, a URL with a network error, any other URL, a corrupt download, and finally a file
    // error.
    if (error.code == make_status_code(STATUS_INSTALLER, ERR_OUT_OF_MEMORY)) {
        // The subject says what could not be done.
        sentence = "not enough memory to " + error.subject;
    } else if (is_url(error.subject) && error.answered) {
        sentence = "the mirror " + ins_url_host(error.subject) + " answered badly for " + error.subject + ": " +
                   bad_answer_words(error.code);
    } else if (is_url(error.subject) && UTL_http_is_network_error(error.code)) {
        sentence = ins_transfer_sentence(error.code, error.subject, "mirror") + "; the mirror cannot be reached";
    } else if (is_url(error.subject)) {
        sentence = ins_transfer_sentence(error.code, error.subject, "mirror");
    } else if (error.code == make_status_code(STATUS_INSTALLER, ERR_CORRUPT_CONTENTS)) {
        // The subject is "path-digest" (what the file's bytes hash to).
        const size_t dash = error.subject.rfind('-');
        // The split is at the last '-', so dashes inside the path survive: "maps/a-b.dds-9f3c"
        // gives the path "maps/a-b.dds" and the digest "9f3c". A subject with no dash is printed
        // whole.
        if (dash == std::string::npos)
            sentence = "the downloaded file " + error.subject + " has corrupt contents";
        else
            sentence = "the downloaded file " + error.subject.substr(0, dash) +
                       " has corrupt contents (its MD5 is " + error.subject.substr(dash + 1) +
                       ", not the one the release lists)";
    } else {
        sentence = FILE_error_text(error.code, error.subject);
    }
    // The detail is appended after whichever branch built the sentence.
    if (!error.detail.empty()) sentence += " (" + error.detail + ")";
    return sentence;
}

// ---------------------------------------------------------------------------
// ins_byte_budget

ins_byte_budget::ins_byte_budget(int64_t memory_limit, int64_t item_limit, int64_t spool_limit,
                                 const std::string& spool_dir)
    : memory_limit_(memory_limit), item_limit_(item_limit), spool_limit_(spool_limit), spool_dir_(spool_dir)
{
}

bool ins_byte_budget::try_take_memory(int64_t n)
{
    // On failure, compare_exchange_weak reloads used with the current total, so the limit is
    // checked again against fresh numbers. A take that would pass memory_limit_ is refused and
    // leaves the total unchanged.
    int64_t used = memory_in_use_.load();
    do {
        if (used + n > memory_limit_) return false;
    } while (!memory_in_use_.compare_exchange_weak(used, used + n));
    int64_t peak = peak_memory_.load();
    // Raises the peak to used + n unless another thread has already recorded a value at least as
    // high; a failed exchange reloads peak before the test is made again.
    while (used + n > peak && !peak_memory_.compare_exchange_weak(peak, used + n)) {
    }
    return true;
}

void ins_byte_budget::give_memory(int64_t n) { memory_in_use_.fetch_sub(n); }

std::string ins_byte_budget::new_spool_path()
{
    // Built by plain concatenation, so spool_dir_ must end in a separator. fetch_add answers the
    // old counter, so the first path of a process is "<dir><pid>_1.spool".
    return spool_dir_ + std::to_string(getpid()) + "_" + std::to_string(spool_counter_.fetch_add(1) + 1) + ".spool";
}

// ---------------------------------------------------------------------------
// ins_data

void ins_data::take(ins_data& other)
{
    // The budget accounting moves with the buffer and the spool file. Zeroing other keeps its
    // clear or destructor from giving back memory or unlinking a file it no longer owns.
    buffer_ = std::move(other.buffer_);
    size_ = other.size_;
    capacity_ = other.capacity_;
    spool_path_ = std::move(other.spool_path_);
    budget_ = other.budget_;
    other.size_ = other.capacity_ = 0;
    other.spool_path_.clear();
    other.budget_ = nullptr;
}

void ins_data::clear()
{
    if (buffer_) {
        buffer_.reset();
        // Gives back capacity_ rather than size_, because reserve took the whole capacity growth
        // from the budget.
        if (budget_) budget_->give_memory(static_cast<int64_t>(capacity_));
    }
    if (!spool_path_.empty()) {
        unlink(spool_path_.c_str());
        if (budget_) budget_->remove_spool(static_cast<int64_t>(size_));
        spool_path_.clear();
    }
    size_ = capacity_ = 0;
    budget_ = nullptr;
}

bool ins_data::reserve(ins_byte_budget* budget, uint64_t capacity)
{
    // Spooled data cannot grow in memory. A capacity already reached succeeds without touching the
    // budget, and budget must be non-null whenever growth is needed.
    if (spooled()) return false;
    if (capacity <= capacity_) return true;
    // Memory taken from one budget must be given back to that same budget, so growing under a
    // different budget is refused.
    if (budget_ && budget_ != budget) return false;
    if (static_cast<int64_t>(capacity) > budget->item_limit()) return false;
    // Only the growth is charged: going from 64 KiB to 128 KiB takes 64 KiB more. The item limit,
    // however, is checked against the whole new capacity.
    const int64_t growth = static_cast<int64_t>(capacity - capacity_);
    if (!budget->try_take_memory(growth)) return false;
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[capacity]);
    if (!grown) {
        // A failed allocation returns the share it took, so the budget's total stays equal to the
        // capacity actually held.
        budget->give_memory(growth);
        return false;
    }
    if (size_) std::memcpy(grown.get(), buffer_.get(), size_);
    buffer_ = std::move(grown);
    capacity_ = capacity;
    budget_ = budget;
    return true;
}

void ins_data::append(const void* bytes, size_t n)
{
    // There is no bounds check; the caller must already have reserved at least size_ + n, as
    // ins_data_sink::write does.
    std::memcpy(buffer_.get() + size_, bytes, n);
    size_ += n;
}

void ins_data::adopt_spool(ins_byte_budget* budget, const std::string& path, uint64_t n)
{
    // Releases any previous buffer or spool file first, so its budget share is returned before the
    // new file is counted.
    clear();
    spool_path_ = path;
    size_ = n;
    budget_ = budget;
    if (budget_) budget_->add_spool(static_cast<int64_t>(n));
}

std::string ins_data::release_spool()
{
    std::string path = std::move(spool_path_);
    // A moved-from string has an unspecified value, so it is cleared explicitly. The file is not
    // unlinked; the caller owns it from here on.
    spool_path_.clear();
    if (budget_) budget_->remove_spool(static_cast<int64_t>(size_));
    size_ = capacity_ = 0;
    budget_ = nullptr;
    return path;
}

// ---------------------------------------------------------------------------
// ins_data_sink

namespace {

bool write_fully(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            // An interrupted write is retried, and a short write continues from where it stopped.
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

ins_data_sink::ins_data_sink(ins_byte_budget* budget, uint64_t expected_size) : budget_(budget)
{
    expect(expected_size);
}

// A sink destroyed before finish drops its bytes and removes its spool file.
ins_data_sink::~ins_data_sink() { discard(); }

void ins_data_sink::expect(uint64_t expected_size)
{
    // Reserves ahead only while the data is still in memory and no error has occurred. A
    // reservation the budget refuses sends the sink straight to a spool file.
    if (expected_size == 0 || fd_ >= 0 || error_) return;
    if (expected_size <= memory_.capacity()) return;
    if (!memory_.reserve(budget_, expected_size)) spill();
}

bool ins_data_sink::spill()
{
    // Calling spill again once spooling has started does nothing.
    if (fd_ >= 0) return true;
    spool_path_ = budget_->new_spool_path();
    fd_ = ::open(spool_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        error_ = errno_status(errno);
        spool_path_.clear();
        return false;
    }
    budget_->count_spooled_item();
    // When copying fails, fd_ and spool_path_ are left set, so finish or discard still closes and
    // unlinks the file.
    if (memory_.size() && !write_fully(fd_, memory_.bytes(), memory_.size())) {
        error_ = errno_status(errno);
        return false;
    }
    budget_->count_spool_written(static_cast<int64_t>(memory_.size()));
    memory_.clear();
    return true;
}

bool ins_data_sink::write(const void* bytes, size_t n)
{
    if (error_) return false;
    if (n == 0) return true;
    if (fd_ < 0) {
        const uint64_t need = size_ + n;
        if (need > memory_.capacity()) {
            // Grow geometrically so appends stay cheap; fall back to the exact
            // size, then to the spool file.
            uint64_t want = memory_.capacity() ? memory_.capacity() * 2 : 64 * 1024;
            // For example, capacity 64 KiB and need 70 KiB ask for 128 KiB; capacity 128 KiB and
            // need 300 KiB ask for exactly 300 KiB.
            if (want < need) want = need;
            if (!memory_.reserve(budget_, want) && !memory_.reserve(budget_, need) && !spill()) return false;
        }
    }
    // Tested again rather than with else, because the spill just above may have opened the file
    // for this very write.
    if (fd_ >= 0) {
        if (!write_fully(fd_, static_cast<const uint8_t*>(bytes), n)) {
            error_ = errno_status(errno);
            return false;
        }
        budget_->count_spool_written(static_cast<int64_t>(n));
    } else {
        memory_.append(bytes, n);
    }
    // size_ counts every byte accepted, whether it went to memory or to the file; adopt_spool uses
    // it as the spool's size.
    size_ += n;
    return true;
}

status_t ins_data_sink::finish(ins_data* out)
{
    out->clear();
    if (fd_ >= 0) {
        // A failed close counts as an error only when no earlier one was recorded. On any error
        // the partial spool file is removed and out stays empty.
        if (::close(fd_) != 0 && !error_) error_ = errno_status(errno);
        fd_ = -1;
        if (error_) {
            unlink(spool_path_.c_str());
            spool_path_.clear();
            size_ = 0;
            return error_;
        }
        out->adopt_spool(budget_, spool_path_, size_);
        spool_path_.clear();
    } else {
        if (error_) return error_;
        *out = std::move(memory_);
    }
    size_ = 0;
    return 0;
}

void ins_data_sink::discard()
{
    // Closing and unlinking here covers a spill that failed halfway as well as one that succeeded.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!spool_path_.empty()) {
        unlink(spool_path_.c_str());
        spool_path_.clear();
    }
    memory_.clear();
    size_ = 0;
}
