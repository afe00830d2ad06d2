// The stages of the install chain.
//
//   [clock]       ins_program_clock
//   [netread]     ins_url_reader: URL rules, transfer, stall, rate meter, health
//   [dvdread]     ins_dvd_reader
//   [decompress]  ins_decompressor: plain payloads, inflating members, 7-Zip
//                 payloads, verification
//   [writer]      ins_hd_writer and ins_replace_file
#include "installer/ins_stages.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>

#include <fcntl.h>
#include <libdeflate.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/FILE_compress.h"
#include "files/FILE_ops.h"
#include "installer/ins_md5.h"
#include "installer/ins_sevenzip.h"
#include "sockets/UTL_curl.h"
#include "sockets/UTL_http.h"
#include "services/hl_log.h"

const char* const INS_SPOOL_FOLDER = ".skyrelm-spool/";
const char* const INS_PART_SUFFIX = ".skyrelm-part";

namespace {

int decompress_workers(int asked)
{
    if (asked > 0) return asked;
    int n = UTL_cpu_count();
    return n < 1 ? 1 : (n > 8 ? 8 : n);
}

// Counts a request as answered when the stage's process_one returns, on
// every path.
struct count_answer {
    std::atomic<int32_t>& count;
    ~count_answer() { count.fetch_add(1); }
};

const ins_file_entry& current_entry(const ins_stage_env& env, int32_t group)
{
    return env.source->groups[static_cast<size_t>(group)].current();
}

// The failure of a record whose work ran out of memory: "<doing> <the
// first file's path>", read as "not enough memory to <doing> <path>".
ins_error out_of_memory(const ins_stage_env& env, const std::vector<int32_t>& files, const char* doing)
{
    std::string what = doing;
    if (!files.empty() && files.front() >= 0) what += " " + current_entry(env, files.front()).path;
    return INS_ERROR(make_status_code(STATUS_INSTALLER, ERR_OUT_OF_MEMORY), what);
}

// The same where memory may be gone for good: without room for the path,
// only what was being done (short enough to need no allocation).
void mark_out_of_memory(ins_error& error, const ins_stage_env& env, const std::vector<int32_t>& files,
                        const char* doing)
{
    try {
        error = out_of_memory(env, files, doing);
    } catch (const std::bad_alloc&) {
        error.code = make_status_code(STATUS_INSTALLER, ERR_OUT_OF_MEMORY);
        error.subject.clear();
        error.subject = doing;
        error.detail.clear();
        error.origin_file = __FILE__;
        error.origin_line = __LINE__;
        error.mirror = -1;
        error.answered = false;
    }
}

}  // namespace

// ===========================================================================
// [clock]
// ===========================================================================

float ins_program_clock()
{
    static const int64_t start = UTL_clock_us();
    return static_cast<float>(static_cast<double>(UTL_clock_us() - start) / 1e6);
}

// ===========================================================================
// [netread]
// ===========================================================================

namespace {

struct transfer_state {
    ins_data_sink* sink = nullptr;
    std::atomic<bool>* cancel = nullptr;
    int64_t stall_limit_us = 0;
    int64_t last_data_us = 0;
    bool sized = false;
    bool stalled = false;
    bool cancelled = false;
    bool sink_failed = false;
    const curl_functions* lib = nullptr;
    CURL* curl = nullptr;
    ins_rate_meter* meter = nullptr;
    // Slow-mirror rule: bytes seen when the current window began.
    const ins_net_options* options = nullptr;
    ins_mirror_pace* pace = nullptr;
    int mirror = 0;
    int64_t window_start_us = 0;
    int64_t window_start_bytes = 0;
    bool slow = false;
    double slow_rate = 0;   // bytes per second of the window that ended it
    double others_rate = 0; // what another mirror managed meanwhile
    // The payload's bound by the manifest (0: none declared); an answer that
    // announces or brings more is ended at once.
    uint64_t max_bytes = 0;
    uint64_t received = 0;
    bool too_large = false;
    // Memory ran out while keeping the bytes (an exception must not cross
    // libcurl's C frames: the callback ends the transfer instead).
    bool out_of_memory = false;
};

size_t write_cb(char* data, size_t size, size_t count, void* user)
{
    auto* st = static_cast<transfer_state*>(user);
    const size_t n = size * count;
    st->last_data_us = UTL_clock_us();
    st->meter->add(st->last_data_us, n);
    if (!st->sized) {
        st->sized = true;
        curl_off_t length = -1;
        if (st->lib->easy_getinfo(st->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
            if (st->max_bytes && static_cast<uint64_t>(length) > st->max_bytes) {
                st->too_large = true;
                return 0;
            }
            try {
                st->sink->expect(static_cast<uint64_t>(length));
            } catch (const std::bad_alloc&) {
                st->out_of_memory = true;
                return 0;
            }
        }
    }
    st->received += n;
    if (st->max_bytes && st->received > st->max_bytes) {
        st->too_large = true;
        return 0;
    }
    try {
        if (!st->sink->write(data, n)) {
            st->sink_failed = true;
            return 0;
        }
    } catch (const std::bad_alloc&) {
        st->out_of_memory = true;
        return 0;
    }
    return n;
}

// Ends the transfer when, over a whole window, it brought less than the
// floor while another mirror is far faster. A lone slow mirror (or one as
// slow as the rest) keeps its transfers: the network is slow, not the mirror.
bool too_slow(transfer_state* st, int64_t now, curl_off_t received)
{
    if (!st->pace || st->options->slow_window_us <= 0) return false;
    const int64_t elapsed = now - st->window_start_us;
    if (elapsed < st->options->slow_window_us) return false;
    const double rate = static_cast<double>(received - st->window_start_bytes) * 1e6 / static_cast<double>(elapsed);
    st->window_start_us = now;
    st->window_start_bytes = received;
    if (rate >= st->options->slow_floor) return false;
    const double others = static_cast<double>(st->pace->best_other(st->mirror)) * 1000.0;
    if (others <= 0 || others < rate * st->options->slow_ratio) return false;
    st->slow_rate = rate;
    st->others_rate = others;
    return true;
}

int progress_cb(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t)
{
    auto* st = static_cast<transfer_state*>(user);
    if (st->cancel->load()) {
        st->cancelled = true;
        return 1;
    }
    const int64_t now = UTL_clock_us();
    if (now - st->last_data_us > st->stall_limit_us) {
        st->stalled = true;
        return 1;
    }
    if (too_slow(st, now, received)) {
        st->slow = true;
        return 1;
    }
    if (st->pace) st->pace->note(st->mirror, st->meter->kb_per_second(now));
    return 0;
}

}  // namespace

void ins_rate_meter::begin(int64_t now_us)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (first_us_ < 0) first_us_ = now_us;
}

void ins_rate_meter::add(int64_t now_us, uint64_t bytes)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (first_us_ < 0) first_us_ = now_us;
    const int64_t b = now_us / BUCKET_US;
    const int slot = static_cast<int>(b % BUCKETS);
    if (bucket_[slot] != b) {
        bucket_[slot] = b;
        bytes_[slot] = 0;
    }
    bytes_[slot] += bytes;
}

float ins_rate_meter::kb_per_second(int64_t now_us) const
{
    std::lock_guard<std::mutex> hold(lock_);
    if (first_us_ < 0 || now_us < first_us_) return 0;
    const int64_t b = now_us / BUCKET_US;
    uint64_t bytes = 0;
    for (int i = 0; i < BUCKETS; ++i)
        if (bucket_[i] > b - BUCKETS && bucket_[i] <= b) bytes += bytes_[i];
    // The window: from the start of its oldest bucket (or the first
    // transfer, when later) to now.
    const int64_t window_start = std::max((b - BUCKETS + 1) * BUCKET_US, first_us_);
    const int64_t span = std::max(now_us - window_start, MIN_SPAN_US);
    return static_cast<float>(static_cast<double>(bytes) * 1000.0 / static_cast<double>(span));
}

void ins_mirror_pace::note(int mirror, float kb_per_second)
{
    if (mirror >= 0 && static_cast<size_t>(mirror) < rates_.size()) rates_[static_cast<size_t>(mirror)].store(kb_per_second);
}

float ins_mirror_pace::best_other(int mirror) const
{
    float best = 0;
    for (size_t i = 0; i < rates_.size(); ++i)
        if (static_cast<int>(i) != mirror) best = std::max(best, rates_[i].load());
    return best;
}

bool ins_is_mirror_failure(status_t code)
{
    if (code == 0 || code == INS_CANCELLED) return false;
    switch (status_class_of(code)) {
    case STATUS_HTTP: return true;
    case STATUS_CURL:
        if (UTL_http_is_network_error(code)) return false;
        switch (status_value_of(code)) {
        case CURLE_FAILED_INIT:
        case CURLE_OUT_OF_MEMORY:
        case CURLE_WRITE_ERROR:
        case CURLE_ABORTED_BY_CALLBACK: return false;  // our side, not the server's
        default: return true;
        }
    default: break;
    }
    return code == make_status_code(STATUS_INSTALLER, ERR_UNPACKS_TOO_LARGE) ||
           code == make_status_code(STATUS_INSTALLER, ERR_ANSWER_TOO_LARGE);
}

ins_url_reader::ins_url_reader(UTL_fifo* requests, UTL_fifo* encoded, const std::string& base_url,
                               const ins_stage_env& env, const ins_net_options& options, int mirror)
    : UTL_fifo_processor(1, requests, encoded, nullptr, "Net Read"), base_url_(base_url), env_(env),
      options_(options), mirror_(mirror)
{
    start();
}

ins_url_reader::~ins_url_reader() { stop(); }

void ins_url_reader::cancel()
{
    cancel_.store(true);
    paused_until_.store(-1e30f);
    end_pauses();
}

bool ins_url_reader::timed_out() const
{
    return is_pausing() || options_.clock() < paused_until_.load();
}

ins_url_reader::rate_stats ins_url_reader::stats() const
{
    std::lock_guard<std::mutex> hold(rate_lock_);
    return stats_;
}

std::string ins_url_reader::make_url(const std::string& base_url, const std::string& payload_path)
{
    // A full URL (a request made outside a job) is already a URL: only its
    // blanks are encoded.
    if (strncasecmp(payload_path.c_str(), "http", 4) != 0) return server_file_url(base_url, payload_path);
    std::string out;
    out.reserve(payload_path.size());
    for (char c : payload_path) {
        if (c == ' ') out += "%20";
        else out += c;
    }
    return out;
}

float ins_url_reader::rate() const
{
    return meter_.kb_per_second(UTL_clock_us());
}

void ins_url_reader::add_rate_sample(double seconds, double kilobytes)
{
    if (seconds > 0) {
        std::lock_guard<std::mutex> hold(rate_lock_);
        const double r = kilobytes / seconds;
        stats_.count += 1;
        const double delta = r - stats_.mean;
        stats_.mean += delta / stats_.count;
        stats_.m2 += delta * (r - stats_.mean);
    }
    if (env_.pace) env_.pace->note(mirror_, rate());
}

float ins_url_reader::process_one(ins_req_file* request, ins_encoded_file** out_record)
{
    const count_answer counted{answered_};
    auto* out = new ins_encoded_file;
    *out_record = out;
    out->files = std::move(request->files);
    out->mirror = mirror_;
    if (request->error.failed()) {
        out->error = request->error;
        delete request;
        return 0;
    }
    const std::string url = make_url(base_url_, request->payload_path);
    const uint64_t max_bytes = request->max_bytes;
    delete request;
    if (cancel_.load()) {
        out->error = INS_ERROR(INS_CANCELLED, url);
        return 0;
    }
    // Spool files waiting further down the chain cap how much more we fetch.
    // So does memory: while payloads waiting to be inflated hold half the
    // budget, the next one would only go through a spool file (written,
    // read back, inflated into another), and their files would have no
    // memory left to inflate into. A payload too large for memory anyway
    // goes at once (one of unknown size waits). The stages after us never wait for memory, so it drains.
    const bool fits_memory = max_bytes <= static_cast<uint64_t>(env_.budget->item_limit());
    while (!cancel_.load() && (env_.budget->spool_full() ||
                               (fits_memory && env_.budget->memory_in_use() > env_.budget->memory_limit() / 2)))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (cancel_.load()) {
        out->error = INS_ERROR(INS_CANCELLED, url);
        return 0;
    }

    const curl_functions* lib = curl_library();
    if (!curl_ && lib) curl_ = lib->easy_init();
    CURL* curl = static_cast<CURL*>(curl_);
    if (!curl) {
        out->error = INS_ERROR(make_status_code(STATUS_CURL, CURLE_FAILED_INIT), url);
        return 0;
    }
    ins_data_sink sink(env_.budget, 0);
    transfer_state st;
    st.sink = &sink;
    st.cancel = &cancel_;
    st.stall_limit_us = options_.stall_limit_us;
    st.lib = lib;
    st.curl = curl;
    st.meter = &meter_;
    st.last_data_us = UTL_clock_us();
    st.options = &options_;
    st.pace = env_.pace;
    st.mirror = mirror_;
    st.window_start_us = st.last_data_us;
    st.max_bytes = max_bytes;

    lib->easy_reset(curl);
    UTL_http_set_common_options(*lib, curl, url);
    lib->easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_cb);
    lib->easy_setopt(curl, CURLOPT_WRITEDATA, &st);
    lib->easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress_cb);
    lib->easy_setopt(curl, CURLOPT_XFERINFODATA, &st);
    lib->easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

    const int64_t t0 = UTL_clock_us();
    meter_.begin(t0);
    const CURLcode r = lib->easy_perform(curl);
    const double seconds = static_cast<double>(UTL_clock_us() - t0) / 1e6;
    curl_off_t received = 0;
    lib->easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &received);
    add_rate_sample(seconds, static_cast<double>(received) / 1000.0);

    // The request went out only over an open connection: a failure after
    // that is the server's answer, not the network's.
    long request_size = 0;
    lib->easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &request_size);
    const bool took_request = request_size > 0;
    int curl_code = r;
    if (st.out_of_memory) {
        out->error = out_of_memory(env_, out->files, "download");
        sink.discard();
        curl_code = 0;
    } else if (st.too_large) {
        // A mirror's fault: it serves something else than the release lists.
        out->error = INS_ERROR(make_status_code(STATUS_INSTALLER, ERR_ANSWER_TOO_LARGE), url);
        out->error.detail = "the release lists at most " + std::to_string(max_bytes) + " bytes for it";
        sink.discard();
        curl_code = 0;
    } else if (st.sink_failed) {
        // The bytes could not be kept (spool file on a full disk): a local
        // file error, not the network's fault.
        out->error = INS_ERROR(sink.error(), env_.budget->spool_dir());
        sink.discard();
        curl_code = 0;
    } else if (st.cancelled) {
        out->error = INS_ERROR(INS_CANCELLED, url);
        sink.discard();
        curl_code = 0;
    } else if (st.stalled || st.slow) {
        if (st.slow)
            log_line(LOG_WARN, "INS",
                     "Mirror %s sends %s at %.0f bytes/s while another mirror manages %.0f; giving the file to the "
                     "others.",
                     base_url_.c_str(), url.c_str(), st.slow_rate, st.others_rate);
        curl_code = CURLE_OPERATION_TIMEDOUT;
        out->error = INS_ERROR(make_status_code(STATUS_CURL, curl_code), url);
        // A slow mirror is slow, not wrong: it only loses the file.
        out->error.answered = st.stalled && took_request;
        sink.discard();
    } else if (r != CURLE_OK) {
        out->error = INS_ERROR(make_status_code(STATUS_CURL, r), url);
        out->error.answered = took_request && UTL_http_is_network_error(out->error.code);
        sink.discard();
    } else {
        long status = 0;
        lib->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status == 200) {
            const status_t s = sink.finish(&out->data);
            if (s != 0) out->error = INS_ERROR(s, env_.budget->spool_dir());
            else out->source = url;
        } else {
            out->error = INS_ERROR(status ? make_status_code(STATUS_HTTP, static_cast<int>(status)) : 0, url);
            sink.discard();
        }
    }

    if (out->error.failed()) out->error.mirror = mirror_;
    if (!out->error.failed()) bad_answer_streak_.store(0);
    if (out->error.answered) {
        bad_answer_streak_.fetch_add(1);
        // What came of the answer, for the sentence that names the mirror.
        long status = 0;
        curl_off_t announced = -1;
        lib->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        lib->easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (status == 0)
            out->error.detail = "its answer's header never came in full";
        else if (announced >= 0)
            out->error.detail = std::to_string(static_cast<long long>(received)) + " of the " +
                                std::to_string(static_cast<long long>(announced)) + " bytes it announced came";
        else
            out->error.detail = std::to_string(static_cast<long long>(received)) + " bytes came";
    }
    // A network error, or a failure of this mirror's own (an HTTP status):
    // the mirror pauses and the others take the files meanwhile.
    status_t code = 0;
    if (UTL_http_is_network_error(make_status_code(STATUS_CURL, curl_code)))
        code = make_status_code(STATUS_CURL, curl_code);
    else if (ins_is_mirror_failure(out->error.code)) code = out->error.code;
    if (!code) return 0;
    const float now = options_.clock();
    // A mirror that answers badly sits out the first pause of the health
    // rule each time: the job bounds its retries, so there is no waiting
    // ever longer for it to come back.
    const float pause = (out->error.answered ? server_health_on_bad_answer(base_url_, code)
                                             : server_health_on_error(health_, base_url_, code, now)) *
                        options_.pause_scale;
    if (!cancel_.load()) paused_until_.store(now + pause);
    return pause;
}

bool ins_url_reader::answer_out_of_memory(ins_encoded_file* out)
{
    out->data.clear();
    mark_out_of_memory(out->error, env_, out->files, "download");
    return true;
}

void ins_url_reader::worker_finished()
{
    if (curl_) curl_library()->easy_cleanup(static_cast<CURL*>(curl_));
    curl_ = nullptr;
}

// ===========================================================================
// [dvdread]
// ===========================================================================

ins_dvd_reader::ins_dvd_reader(UTL_fifo* requests, UTL_fifo* encoded, const ins_stage_env& env)
    : UTL_fifo_processor(1, requests, encoded, nullptr, "DVD Read"), env_(env)
{
    start();
}

ins_dvd_reader::~ins_dvd_reader() { stop(); }

void ins_dvd_reader::cancel() { cancel_.store(true); }

bool ins_dvd_reader::answer_out_of_memory(ins_encoded_file* out)
{
    out->data.clear();
    mark_out_of_memory(out->error, env_, out->files, "read the disc");
    return true;
}

float ins_dvd_reader::process_one(ins_req_file* request, ins_encoded_file** out_record)
{
    const count_answer counted{answered_};
    auto* out = new ins_encoded_file;
    *out_record = out;
    out->files = std::move(request->files);
    const std::string path = request->payload_path;
    const ins_error passed = request->error;
    delete request;
    if (passed.failed()) {
        out->error = passed;
        return 0;
    }
    if (cancel_.load()) {
        out->error = INS_ERROR(INS_CANCELLED, path);
        return 0;
    }
    // A pipe or device on the disc would block the read for good.
    status_t refused = 0;
    int fd = FILE_open_regular(path, &refused);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        out->error = INS_ERROR(fd < 0 ? refused : errno_status(errno), path);
        if (fd >= 0) ::close(fd);
        return 0;
    }
    ins_data_sink sink(env_.budget, static_cast<uint64_t>(st.st_size));
    constexpr size_t block_size = 256 * 1024;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[block_size]);
    if (!block) {
        ::close(fd);
        out->error = out_of_memory(env_, out->files, "read the disc");
        return 0;
    }
    status_t failure = 0;
    for (;;) {
        ssize_t n = ::read(fd, block.get(), block_size);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno_status(errno);
            break;
        }
        if (n == 0) break;
        if (!sink.write(block.get(), static_cast<size_t>(n))) {
            failure = sink.error();
            break;
        }
    }
    ::close(fd);
    if (!failure) failure = sink.finish(&out->data);
    if (failure) {
        out->data.clear();
        out->error = INS_ERROR(failure, path);
    } else {
        out->source = path;
    }
    return 0;
}

// ===========================================================================
// [decompress]
// ===========================================================================

namespace {

// The most a file may inflate to: its installed size from the manifest,
// which is rounded to whole kilobytes, plus one kilobyte.
uint64_t inflate_cap(const ins_file_entry& entry)
{
    const double kb = entry.install_kb > 0 ? std::ceil(static_cast<double>(entry.install_kb)) : 0.0;
    return static_cast<uint64_t>(kb + 1) * 1024;
}

std::string kb_text(uint64_t bytes)
{
    char text[48];
    std::snprintf(text, sizeof text, "%llu KB", static_cast<unsigned long long>((bytes + 1023) / 1024));
    return text;
}

// Digest of data in memory or in its spool file; empty when unreadable.
std::string digest_of(const ins_data& data)
{
    if (data.spooled()) {
        std::string hex;
        // Out of memory is not corrupt contents: the stage's hook reports it.
        if (ins_md5_file(data.spool_path(), &hex) == make_status_code(STATUS_INSTALLER, ERR_OUT_OF_MEMORY))
            throw std::bad_alloc();
        return hex;
    }
    return ins_md5_hex(data.bytes() ? data.bytes() : reinterpret_cast<const uint8_t*>(""), data.size());
}

}  // namespace

ins_decompressor::ins_decompressor(UTL_fifo* encoded, UTL_fifo* decoded, const ins_stage_env& env, int worker_threads)
    : UTL_fifo_processor(decompress_workers(worker_threads), encoded, decoded, nullptr, "Decompress"), env_(env)
{
    start();
}

ins_decompressor::~ins_decompressor() { stop(); }

namespace {

// A plain payload is the file itself: one entry, its digest taken in verify.
void take_plain(ins_encoded_file& in, ins_decoded_file* out, std::vector<std::string>* digests)
{
    ins_decoded_entry e;
    e.group = in.files.empty() ? -1 : in.files.front();
    e.data = std::move(in.data);
    out->entries.push_back(std::move(e));
    digests->emplace_back();
}

// One whole-buffer decompressor per Decompress worker, made on first use
// and freed when the worker ends (ins_decompressor::worker_finished). A
// plain pointer: a thread_local object with a destructor costs glibc an
// allocation to register, and when that fails it ends the process.
thread_local libdeflate_decompressor* t_inflater = nullptr;

libdeflate_decompressor* worker_decompressor()
{
    if (!t_inflater) t_inflater = libdeflate_alloc_decompressor();
    return t_inflater;
}

enum class whole_inflate { done, too_large, stream_it };

// Inflates a deflated member of an archive held in memory in one call,
// straight into the memory the writer writes from, and takes its digest
// there: no copies between inflating, hashing and writing. The output
// memory holds exactly the size the member's header declares, so a member
// that inflates to more stops there (too_large). The zip's CRC-32 is not
// checked: every file of a payload is checked against its MD5 from the
// manifest right after. Anything else -- not deflated, no memory for the
// whole file, a fault of the stream -- answers stream_it with nothing kept,
// and the streaming path decides (and names the fault as it always has).
whole_inflate inflate_whole(const ins_stage_env& env, unzFile zf, const unz_file_info64& info,
                            const ins_data& archive, ins_data* data, std::string* hex)
{
    if (info.compression_method != Z_DEFLATED || (info.flag & 1) != 0) return whole_inflate::stream_it;
    libdeflate_decompressor* inflater = worker_decompressor();
    if (!inflater) return whole_inflate::stream_it;
    const uint64_t declared = info.uncompressed_size;
    ins_data out;
    if (!out.reserve(env.budget, declared ? declared : 1)) return whole_inflate::stream_it;
    // Opened raw only to learn where the member's data starts (its local
    // header is checked on the way).
    int method = 0, level = 0;
    if (unzOpenCurrentFile2(zf, &method, &level, 1) != UNZ_OK) return whole_inflate::stream_it;
    const uint64_t start = unzGetCurrentFileZStreamPos64(zf);
    unzCloseCurrentFile(zf);
    if (start > archive.size() || info.compressed_size > archive.size() - start) return whole_inflate::stream_it;
    size_t produced = 0;
    const libdeflate_result r =
        libdeflate_deflate_decompress_ex(inflater, archive.bytes() + start, static_cast<size_t>(info.compressed_size),
                                         out.buffer(), static_cast<size_t>(declared), nullptr, &produced);
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE) return whole_inflate::too_large;
    if (r != LIBDEFLATE_SUCCESS || produced != declared) return whole_inflate::stream_it;
    out.set_size(produced);
    *hex = ins_md5_hex(out.bytes(), produced);
    *data = std::move(out);
    return whole_inflate::done;
}

// Inflates one archive member into e.data, within the size the manifest
// gives its file: refused when the member's header says more, cut off when
// its data does, so a bomb costs a few kilobytes. A fault of the archive
// goes to out->error (the payload's), a local one (no room for the spool
// file) to e.error. Answers the member's digest when all went well.
std::string inflate_member(const ins_stage_env& env, unzFile zf, const unz_file_info64& info, const char* member,
                           const ins_data& archive, const std::string& source, ins_decoded_entry& e,
                           ins_decoded_file* out, std::vector<uint8_t>& block)
{
    const ins_file_entry& want = current_entry(env, e.group);
    const uint64_t cap = inflate_cap(want);
    auto too_large = [&](const std::string& what) {
        out->error = INS_ERROR(make_status_code(STATUS_INSTALLER, ERR_UNPACKS_TOO_LARGE), source);
        out->error.detail = want.path + what + "; the release lists " + kb_text(cap - 1024);
        log_line(LOG_ERROR, "INS", "%s: member %s %s", source.c_str(), member, out->error.detail.c_str());
    };
    if (info.uncompressed_size > cap) {
        // Refused before inflating anything.
        too_large(" would unpack to " + kb_text(info.uncompressed_size));
        return {};
    }
    if (archive.bytes()) {
        std::string hex;
        switch (inflate_whole(env, zf, info, archive, &e.data, &hex)) {
        case whole_inflate::done: return hex;
        case whole_inflate::too_large:
            too_large(" unpacks to more than its archive entry declares (" + kb_text(info.uncompressed_size) + ")");
            return {};
        case whole_inflate::stream_it: break;
        }
    }
    const int o = unzOpenCurrentFile(zf);
    if (o != UNZ_OK) {
        out->error = INS_ERROR(make_status_code(STATUS_ZIP, o), source);
        return {};
    }
    ins_data_sink sink(env.budget, info.uncompressed_size);
    ins_md5 md5;
    uint64_t got = 0;
    int n = 0;
    bool over = false;
    while ((n = unzReadCurrentFile(zf, block.data(), static_cast<unsigned>(block.size()))) > 0) {
        got += static_cast<uint64_t>(n);
        if (got > cap) {
            over = true;
            break;
        }
        md5.update(block.data(), static_cast<size_t>(n));
        if (!sink.write(block.data(), static_cast<size_t>(n))) break;
    }
    const int c = unzCloseCurrentFile(zf);
    if (over) {
        too_large(" unpacks to more than " + kb_text(cap));
    } else if (sink.error()) {
        // No room for the spool file: a local file error of this file.
        e.error = INS_ERROR(sink.error(), env.install_dir + want.path);
    } else if (n < 0) {
        out->error = INS_ERROR(make_status_code(STATUS_ZIP, n), source);
    } else if (got != info.uncompressed_size) {
        out->error = INS_ERROR(make_status_code(STATUS_INSTALLER, ERR_ZIP_SHORT_READ), source);
    } else if (c != UNZ_OK) {
        out->error = INS_ERROR(make_status_code(STATUS_ZIP, c), source);
    } else {
        const status_t s = sink.finish(&e.data);
        if (s) e.error = INS_ERROR(s, env.install_dir + want.path);
        else return md5.final_hex();
    }
    return {};
}

// Walks the archive and inflates the members that the request's groups name
// (by file name; member names only select groups, they never become paths),
// each group once. The first archive fault ends the walk and drops what was
// inflated.
void inflate_archive(const ins_stage_env& env, ins_encoded_file& in, ins_decoded_file* out,
                     std::vector<std::string>* digests)
{
    std::map<std::string, int32_t> by_name;
    for (int32_t g : in.files) by_name[path_file_name(current_entry(env, g).path)] = g;
    const uint64_t blob_size = in.data.size();

    zip_memory_source mem;
    unzFile zf = nullptr;
    if (in.data.spooled()) {
        zf = unzOpen64(in.data.spool_path().c_str());
    } else if (in.data.size() > 0) {
        zip_memory_source_setup(mem, in.data.bytes(), in.data.size());
        zf = unzOpen2_64("", &mem.funcs);
    }
    std::vector<uint8_t> block;
    if (zf) {
        try {
            block.resize(256 * 1024);
        } catch (const std::bad_alloc&) {
            unzClose(zf);
            zf = nullptr;
            out->error = out_of_memory(env, in.files, "unpack");
            return;
        }
    }
    if (!zf) {
        out->error = INS_ERROR(make_status_code(STATUS_ZIP, ERR_ZIP_OPEN), in.source);
    } else {
        std::vector<bool> taken(env.source->groups.size(), false);
        int r = unzGoToFirstFile(zf);
        while (r == UNZ_OK) {
            unz_file_info64 info;
            char member[257];
            r = unzGetCurrentFileInfo64(zf, &info, member, sizeof(member), nullptr, 0, nullptr, 0);
            if (r != UNZ_OK) {
                out->error = INS_ERROR(make_status_code(STATUS_ZIP, r), in.source);
                break;
            }
            member[256] = 0;
            auto it = by_name.find(path_file_name(member));
            if (it != by_name.end() && !taken[static_cast<size_t>(it->second)]) {
                taken[static_cast<size_t>(it->second)] = true;
                ins_decoded_entry e;
                e.group = it->second;
                std::string hex = inflate_member(env, zf, info, member, in.data, in.source, e, out, block);
                out->entries.push_back(std::move(e));
                digests->push_back(std::move(hex));
                if (out->error.failed()) break;
            }
            r = unzGoToNextFile(zf);
            if (r == UNZ_END_OF_LIST_OF_FILE) break;
            if (r != UNZ_OK) out->error = INS_ERROR(make_status_code(STATUS_ZIP, r), in.source);
        }
        unzClose(zf);
    }
    if (out->error.failed()) {
        // The archive came from this mirror: its fault, not the disc's or ours.
        out->error.mirror = in.mirror;
        log_line(LOG_ERROR, "INS", "%s: Original DL blob size: %lld", in.source.c_str(),
                 static_cast<long long>(blob_size));
        if (blob_size) log_line(LOG_ERROR, "INS", "Raw file checksum: %s", digest_of(in.data).c_str());
        // Nothing of a broken archive is kept.
        for (ins_decoded_entry& e : out->entries) e.data.clear();
    }
}

// Unpacks a 7-Zip payload, the file alone in its archive, within the size
// the manifest gives the file, as inflate_member does for a zip member. The
// archive's faults go to out->error (the payload's), a local one to the
// entry; the bytes go under the group's own path, whatever the entry's name.
// A broken archive gives no entry: nothing of it reaches the writer.
void unpack_7z(const ins_stage_env& env, ins_encoded_file& in, ins_decoded_file* out,
               std::vector<std::string>* digests)
{
    ins_decoded_entry e;
    e.group = in.files.front();
    const ins_file_entry& want = current_entry(env, e.group);
    const uint64_t cap = inflate_cap(want);
    const ins_7z_result r = ins_unpack_7z(in.data, env.budget, cap, &e.data);
    if (r.local) e.error = INS_ERROR(r.local, env.install_dir + want.path);
    if (r.code) {
        out->error = INS_ERROR(r.code, in.source);
        if (r.code == make_status_code(STATUS_INSTALLER, ERR_UNPACKS_TOO_LARGE)) {
            out->error.detail = want.path +
                                (r.declared ? " would unpack to " + kb_text(r.declared)
                                            : " unpacks to more than " + kb_text(cap)) +
                                "; the release lists " + kb_text(cap - 1024);
        } else {
            out->error.detail = r.detail;
        }
        out->error.mirror = in.mirror;
        log_line(LOG_ERROR, "INS", "%s: %s%s%s", in.source.c_str(), get_error_message(r.code).c_str(),
                 out->error.detail.empty() ? "" : ": ", out->error.detail.c_str());
        log_line(LOG_ERROR, "INS", "%s: Original DL blob size: %lld", in.source.c_str(),
                 static_cast<long long>(in.data.size()));
        if (in.data.size()) log_line(LOG_ERROR, "INS", "Raw file checksum: %s", digest_of(in.data).c_str());
        return;
    }
    out->entries.push_back(std::move(e));
    digests->push_back(r.md5);
}

// Each entry's digest (known from inflating, else computed now) against the
// manifest; a mismatch drops the data and names path-digest.
void verify_entries(const ins_stage_env& env, ins_decoded_file* out, const std::vector<std::string>& digests)
{
    for (size_t i = 0; i < out->entries.size(); ++i) {
        ins_decoded_entry& e = out->entries[i];
        if (e.error.failed() || e.group < 0) continue;
        const std::string hex = digests[i].empty() ? digest_of(e.data) : digests[i];
        const ins_file_entry& want = current_entry(env, e.group);
        if (hex != want.signature) {
            e.data.clear();
            e.error = INS_ERROR(make_status_code(STATUS_INSTALLER, ERR_CORRUPT_CONTENTS), want.path + "-" + hex);
        }
    }
}

}  // namespace

void ins_decompressor::worker_finished()
{
    if (t_inflater) libdeflate_free_decompressor(t_inflater);
    t_inflater = nullptr;
}

bool ins_decompressor::answer_out_of_memory(ins_decoded_file* out)
{
    for (ins_decoded_entry& e : out->entries) e.data.clear();
    mark_out_of_memory(out->error, env_, out->files, "unpack");
    return true;
}

float ins_decompressor::process_one(ins_encoded_file* in, ins_decoded_file** out_record)
{
    auto* out = new ins_decoded_file;
    *out_record = out;
    out->files = in->files;
    out->error = in->error;
    std::unique_ptr<ins_encoded_file> hold(in);

    if (in->error.failed()) {
        for (int32_t g : in->files) {
            ins_decoded_entry e;
            e.group = g;
            out->entries.push_back(std::move(e));
        }
        return 0;
    }

    // Digests already known (computed while inflating), by entry position.
    std::vector<std::string> digests;
    bool plain = false;
    for (int32_t g : in->files)
        if (current_entry(env_, g).packaging == PACK_PLAIN) plain = true;
    if (plain) take_plain(*in, out, &digests);
    else if (!in->files.empty() && current_entry(env_, in->files.front()).packaging == PACK_7ZIP_FILE)
        unpack_7z(env_, *in, out, &digests);
    else inflate_archive(env_, *in, out, &digests);
    verify_entries(env_, out, digests);
    return 0;
}

// ===========================================================================
// [writer]
// ===========================================================================

namespace {

// Streams the spool file into fd.
int copy_spool(const std::string& spool, int fd)
{
    const int in = ::open(spool.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    constexpr size_t block_size = 1 << 20;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[block_size]);
    if (!block) {
        ::close(in);
        return ENOMEM;
    }
    int err = 0;
    for (;;) {
        const ssize_t n = ::read(in, block.get(), block_size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        if (!FILE_write_fully(fd, block.get(), static_cast<size_t>(n))) {
            err = errno;
            break;
        }
    }
    ::close(in);
    return err;
}

// Starts writing the file's pages to the disk without waiting for them, so
// the device works while the job goes on and the syncfs at its end has
// little left to wait for. Only a hint: a failure shows at that syncfs.
void start_writeback(const std::string& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
}

}  // namespace

status_t ins_replace_file(const std::string& target, ins_data& data)
{
    // A release may turn a folder into a file of the same name; once the
    // old files are deleted the empty folder only stands in the way. A
    // folder that still holds anything is the user's and stays.
    struct stat st {};
    if (lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (::rmdir(target.c_str()) != 0)
            return errno == ENOTEMPTY || errno == EEXIST ? errno_status(EISDIR) : errno_status(errno);
        log_line(LOG_INFO, "INS", "Removed the empty folder %s to write the file of that name.", target.c_str());
    }
    // The part file sits beside the target under a fixed name, so an
    // interrupted run leaves at most one, which the next run removes. The
    // folder is not synced after the rename: a crash may bring the old file
    // back, and the next run replaces it again. Nor is the file: one syncfs
    // at the end of the job costs far less than a sync per file, and a file
    // a power cut leaves short under its name fails the next run's scan.
    FILE_replace_rules rules;
    rules.part_suffix = INS_PART_SUFFIX;
    rules.sync_folder = false;
    rules.sync_file = false;
    if (data.spooled()) {
        start_writeback(data.spool_path());
        const status_t s = FILE_replace_by_rename(data.spool_path(), target, rules);
        if (s == 0) {
            data.release_spool();
            return 0;
        }
        if (s != errno_status(EXDEV)) return s;
        // The spool lies on another file system: copy beside the target.
    }
    const status_t s = FILE_replace(target, [&](int fd) {
        if (data.spooled()) return copy_spool(data.spool_path(), fd);
        if (data.size() && !FILE_write_fully(fd, data.bytes(), static_cast<size_t>(data.size()))) return errno;
        sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        return 0;
    }, rules);
    if (s == 0) data.clear();
    return s;
}

void ins_written_places::note(const std::string& file)
{
    std::string folder = path_folder(file);
    if (folder.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!seen_.insert(folder).second) return;
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) return;
    const uint64_t dev = static_cast<uint64_t>(st.st_dev);
    for (const auto& p : by_device_)
        if (p.first == dev) return;
    by_device_.emplace_back(dev, folder);
}

std::vector<std::string> ins_written_places::folders() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& p : by_device_) out.push_back(p.second);
    return out;
}

ins_hd_writer::ins_hd_writer(UTL_fifo* decoded, UTL_fifo* results, const ins_stage_env& env, int worker_threads)
    : UTL_fifo_processor(worker_threads < 1 ? 1 : worker_threads, decoded, results, nullptr, "HDD Writer"), env_(env)
{
    start();
}

ins_hd_writer::~ins_hd_writer() { stop(); }

bool ins_hd_writer::answer_out_of_memory(ins_file_result* out)
{
    mark_out_of_memory(out->error, env_, out->files, "write");
    return true;
}

float ins_hd_writer::process_one(ins_decoded_file* in, ins_file_result** out_record)
{
    auto* out = new ins_file_result;
    *out_record = out;
    std::unique_ptr<ins_decoded_file> hold(in);
    out->error = in->error;
    out->files = in->files;
    for (ins_decoded_entry& e : in->entries) {
        ins_group_result r;
        r.group = e.group;
        r.error = e.error;
        if (!in->error.failed() && !e.error.failed() && e.group >= 0) {
            ins_file_entry& entry = env_.source->groups[static_cast<size_t>(e.group)].current();
            const std::string target = env_.install_dir + entry.path;
            std::string refused;
            status_t s = FILE_check_write_path(env_.install_dir, entry.path, &refused);
            if (!s) s = ins_replace_file(target, e.data);
            if (s) {
                r.error = INS_ERROR(s, refused.empty() ? target : refused);
                if (s == errno_status(EISDIR) && refused.empty())
                    r.error.detail = "a folder with contents stands where the release puts this file; it was left as it was";
            } else {
                if (env_.places) env_.places->note(target);
                entry.have_signature = entry.signature;
                entry.verified = 1;
            }
        }
        e.data.clear();
        out->results.push_back(std::move(r));
    }
    return 0;
}
