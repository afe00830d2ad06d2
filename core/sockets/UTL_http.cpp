// Single HTTP transfers on their own threads.
//
// Sections:
//   process-wide settings   proxy, channel, stall limit, OS tag, user agent
//   construction            GET and POST, cancel on destruction
//   transfer thread         the easy handle, the outcome, the done signal
//   callbacks               write and progress (stall and cancel)
#include "sockets/UTL_http.h"

#include <sys/utsname.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <type_traits>
#include <cstdio>
#include <cstdlib>

#include "config/settings.h"
#include "files/FILE_compress.h"
#include "files/FILE_ops.h"
#include "sockets/UTL_curl.h"
#include "host/hl_init.h"
#include "services/hl_log.h"

namespace {

// ---------------------------------------------------------------------------
// process-wide settings

std::mutex g_proxy_lock;
// Runs single HTTP GET or POST transfers, each on its own thread, with settings shared across the
// process. The proxy, beta flag and stall limit are kept here behind a lock or atomics, and every
// transfer reads them through UTL_http_set_common_options and the callbacks. The constructor
// starts the thread, and thread_proc runs one libcurl easy transfer into m_body, then writes the
// body or unzips it to the destination, or keeps it in memory. It records the outcome through
// finish, releases m_done and then calls the subscriber. The write and progress callbacks run on
// that thread, and they end the transfer when the body passes its limit, when it stalls or when
// the destructor asks to cancel.
std::string g_proxy;
// Chooses "-beta-" or "-final-" in the user agent.
std::atomic<bool> g_beta{false};
// No growth in received bytes for longer than this (30 s by default) makes progress_cb end the
// transfer.
std::atomic<int64_t> g_stall_limit_us{30000000};

// A steady clock, so a change of the wall clock does not affect stall timing or the rate.
int64_t now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A server may announce any length; room is reserved only up to this much,
// the rest grows as bytes really arrive.
constexpr int64_t k_max_reserve = 16 * 1024 * 1024;

}  // namespace

void UTL_http_set_proxy(const std::string& proxy)
{
    std::lock_guard<std::mutex> hold(g_proxy_lock);
    // Transfer threads read the proxy through UTL_http_get_proxy while another thread may set it,
    // hence the lock.
    g_proxy = proxy;
}

std::string UTL_http_get_proxy()
{
    std::lock_guard<std::mutex> hold(g_proxy_lock);
    return g_proxy;
}

bool UTL_http_is_network_error(status_t code)
{
    // Statuses of other classes (HTTP, installer, disk) are never network errors here. A stalled
    // or cancelled transfer counts, because thread_proc reports it as CURLE_OPERATION_TIMEDOUT.
    if (status_class_of(code) != STATUS_CURL) return false;
    switch (status_value_of(code)) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return true;
    default: return false;
    }
}

// Letters, digits, "-._~" and '/' are kept, and every other byte becomes '%' and two upper-case
// hex digits. For example, "my file+1.zip" gives "my%20file%2B1.zip". A quarter is reserved for
// growth.
std::string UTL_http_encode_path(const std::string& path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size() + path.size() / 4);
    for (const char ch : path) {
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

void UTL_http_set_common_options(const curl_functions& lib, void* curl_handle, const std::string& url)
{
    CURL* curl = static_cast<CURL*>(curl_handle);
    const std::string proxy = UTL_http_get_proxy();
    const std::string agent = UTL_http_user_agent();
    // libcurl copies the strings it is given.
    lib.easy_setopt(curl, CURLOPT_URL, url.c_str());
    lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    lib.easy_setopt(curl, CURLOPT_MAXREDIRS, UTL_HTTP_MAX_REDIRECTS);
    // Only http and https are accepted, both for the first request and for any redirect.
    lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    lib.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    lib.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, UTL_HTTP_CONNECT_TIMEOUT_S);
    // NOSIGNAL keeps libcurl from using signals, which transfers on worker threads must avoid.
    lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // An empty proxy string makes libcurl use no proxy, including any proxy named in the
    // environment.
    lib.easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    lib.easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    // https is checked whole, peer and host name, always; a private CA (a
    // company's, a test's) is trusted by adding it, never by checking less.
    lib.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    lib.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string ca_file = settings_ca_file();
    // A CA file named in the settings is trusted in addition to the checks above.
    if (!ca_file.empty()) lib.easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
}

void UTL_http_set_beta_channel(bool beta) { g_beta = beta; }

std::string UTL_http_os_tag()
{
    // Start-up's system report makes the tag; before it (tools, tests) it is
    // made here the same way.
    if (!os_tag.empty()) return os_tag;
    // Computed once per process. For example, release "6.1.0" gives 6 and 1. The system counts as
    // 64-bit when the machine name contains "64" or is "s390x", and the last argument is this
    // build's pointer width. If uname fails, the values stay zero and the machine name stays
    // empty.
    static const std::string fallback = [] {
        utsname u{};
        int major = 0, minor = 0;
        std::string machine;
        if (::uname(&u) == 0) {
            std::sscanf(u.release, "%d.%d", &major, &minor);
            machine = u.machine;
        }
        const bool system_64bit = machine.find("64") != std::string::npos || machine == "s390x";
        return make_os_tag(major, minor, system_64bit, static_cast<int>(sizeof(void*) * 8));
    }();
    return fallback;
}

std::string UTL_http_user_agent()
{
    return std::string("Skyrelm Installer 3.34r1") + (g_beta ? "-beta-" : "-final-") + UTL_http_os_tag();
}

void UTL_http_set_stall_limit_us(int64_t microseconds) { g_stall_limit_us = microseconds; }
int64_t UTL_http_get_stall_limit_us() { return g_stall_limit_us; }

// ---------------------------------------------------------------------------
// construction

UTL_http_get_file::UTL_http_get_file(const std::string& url, const std::string& dest_path, int unpack,
                                     UTL_http_subscriber* subscriber, const UTL_http_limits& limits)
    : m_dest(dest_path), m_unpack(unpack), m_limits(limits), m_subscriber(subscriber)
{
    // Made absolute here, before the thread starts, so the later write does not depend on the
    // working directory at that time.
    if (!m_dest.empty()) FILE_make_absolute(m_dest);
    m_url = url;
    start();
}

UTL_http_get_file::UTL_http_get_file(const std::string& url, const std::string& request_body,
                                     const std::string& content_type, UTL_http_subscriber* subscriber,
                                     const UTL_http_limits& limits)
    : m_request_body(request_body), m_content_type(content_type), m_post(true), m_limits(limits),
      m_subscriber(subscriber)
{
    m_url = url;
    start();
}

void UTL_http_get_file::start()
{
    // Each blank becomes "%20", and the next search starts past the inserted text. For example, "a
    // b c" gives "a%20b%20c".
    for (size_t at = m_url.find(' '); at != std::string::npos; at = m_url.find(' ', at + 3))
        m_url.replace(at, 1, "%20");
    // The thread uses this object from the start, so start runs last in the constructors. When the
    // thread cannot be created, the outcome is set and m_done released so wait_done still returns,
    // but the subscriber is not called.
    if (!UTL_create_thread(&UTL_http_get_file::thread_entry, this, &m_thread)) {
        // The system had no memory for the transfer's thread.
        m_result = make_status_code(STATUS_INSTALLER, ERR_OUT_OF_MEMORY);
        m_state = STATE_FAILED;
        m_done.release();
    }
}

int UTL_http_get_file::thread_entry(void* self)
{
    static_cast<UTL_http_get_file*>(self)->thread_proc();
    return 0;
}

UTL_http_get_file::~UTL_http_get_file()
{
    // Raises the cancel flag, which progress_cb checks. Joining ensures the thread has stopped
    // using the members before they are destroyed.
    int32_t expected = 0;
    m_cancel.compare_exchange_strong(expected, 1);
    if (m_thread.has_handle) UTL_join_thread(&m_thread);
}

bool UTL_http_get_file::wait_done(int timeout_ms)
{
    // The signal is released again at once, so it stays set for every later or concurrent waiter.
    // Returns false on timeout.
    if (!m_done.acquire(timeout_ms)) return false;
    m_done.release();
    return true;
}

// ---------------------------------------------------------------------------
// transfer thread

void UTL_http_get_file::finish(int state, status_t result)
{
    // Only the first change away from STATE_RUNNING takes effect, and the result is written only
    // while running.
    int32_t expected = STATE_RUNNING;
    // Result first, so whoever sees the new state also sees its result.
    if (m_state.load() == STATE_RUNNING) m_result = result;
    m_state.compare_exchange_strong(expected, state);
}

void UTL_http_get_file::thread_proc()
{
    // Stall timing starts when the transfer starts, not at the first byte.
    m_last_activity_us = now_us();
    const curl_functions* lib = curl_library();
    CURL* curl = lib ? lib->easy_init() : nullptr;
    curl_slist* headers = nullptr;
    if (!curl) {
        log_line(LOG_ERROR, "NET", "Download failed with error: %d for URL %s", CURLE_FAILED_INIT, m_url.c_str());
        finish(STATE_FAILED, make_status_code(STATUS_CURL, CURLE_FAILED_INIT));
    } else {
        UTL_http_set_common_options(*lib, curl, m_url);
        lib->easy_setopt(curl, CURLOPT_WRITEFUNCTION, &UTL_http_get_file::write_cb);
        lib->easy_setopt(curl, CURLOPT_WRITEDATA, this);
        lib->easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &UTL_http_get_file::progress_cb);
        lib->easy_setopt(curl, CURLOPT_XFERINFODATA, this);
        lib->easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        if (m_post) {
            lib->easy_setopt(curl, CURLOPT_POST, 1L);
            lib->easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(m_request_body.size()));
            // libcurl reads the body from m_request_body without copying it, and the member lives
            // as long as the transfer. The Content-Type header is added only for a non-empty body.
            lib->easy_setopt(curl, CURLOPT_POSTFIELDS, m_request_body.c_str());
            if (!m_request_body.empty()) {
                headers = lib->slist_append(headers, ("Content-Type: " + m_content_type).c_str());
                lib->easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            }
        }

        const int64_t before = now_us();
        CURLcode rc = lib->easy_perform(curl);
        // The rate is bytes per second over the whole perform, connecting included. For example,
        // 2,000,000 bytes in 4 s gives 500000.
        const int64_t elapsed = now_us() - before;
        if (elapsed > 0)
            m_rate = static_cast<float>(static_cast<double>(m_body.size()) * 1000000.0 / static_cast<double>(elapsed));

        // Checked before rc, because both callbacks end an oversized transfer with an error code
        // of their own. The body's memory is released too.
        if (m_too_large) {
            log_line(LOG_ERROR, "NET", "Download failed: the answer is larger than %llu bytes for URL %s",
                     static_cast<unsigned long long>(m_limits.max_body), m_url.c_str());
            m_body.clear();
            m_body.shrink_to_fit();
            finish(STATE_FAILED, make_status_code(STATUS_INSTALLER, ERR_ANSWER_TOO_LARGE));
        } else if (rc != CURLE_OK) {
            // The remaining callback aborts come from a cancel or a stall, and both are reported
            // as a timeout.
            if (rc == CURLE_ABORTED_BY_CALLBACK) rc = CURLE_OPERATION_TIMEDOUT;
            log_line(LOG_ERROR, "NET", "Download failed with error: %d for URL %s", rc, m_url.c_str());
            finish(STATE_FAILED, make_status_code(STATUS_CURL, rc));
        } else {
            long http = 0;
            lib->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http);
            // Any code other than 200, including 204 and 206, is a failure carrying the HTTP
            // status.
            if (http != 200) {
                log_line(LOG_ERROR, "NET", "Download failed with http error: %ld for URL %s", http, m_url.c_str());
                finish(STATE_FAILED, make_status_code(STATUS_HTTP, static_cast<int>(http)));
            } else if (!m_dest.empty() && m_unpack) {
                // The entry named like the destination file is extracted into the destination's
                // folder, within max_unpacked.
                m_entry_name = path_file_name(m_dest);
                status_t st = zip_extract_entry(m_body.data(), m_body.size(), m_entry_name, path_folder(m_dest),
                                                m_limits.max_unpacked);
                if (st != 0)
                    log_line(LOG_ERROR, "NET", "Decompression error: %s for URL %s", get_error_message(st).c_str(),
                             m_url.c_str());
                finish(st ? STATE_FAILED : STATE_OK, st);
            } else if (!m_dest.empty()) {
                status_t st = FILE_write_all(m_dest, m_body.data(), m_body.size());
                if (st != 0)
                    log_line(LOG_ERROR, "NET", "Disk error: %s for URL %s", get_error_message(st).c_str(),
                             m_url.c_str());
                finish(st ? STATE_FAILED : STATE_OK, st);
            } else {
                finish(STATE_OK, 0);
            }
        }
    }
    // Cleanup runs on every path. m_done is released before the subscriber is called, on this
    // thread, so http_done can already read the outcome.
    if (headers) lib->slist_free_all(headers);
    if (curl) lib->easy_cleanup(curl);
    m_done.release();
    if (m_subscriber) m_subscriber->http_done();
}

// ---------------------------------------------------------------------------
// callbacks

size_t UTL_http_get_file::write_cb(char* data, size_t size, size_t count, void* self)
{
    auto* me = static_cast<UTL_http_get_file*>(self);
    const size_t n = size * count;
    // Returning fewer bytes than given makes libcurl end the transfer. m_too_large makes
    // thread_proc report ERR_ANSWER_TOO_LARGE instead of that error.
    if (me->m_body.size() + n > me->m_limits.max_body) {
        me->m_too_large = true;
        return 0;  // ends the transfer
    }
    me->m_body.insert(me->m_body.end(), data, data + n);
    me->m_last_activity_us = now_us();
    return n;
}

// progress_cb is installed as libcurl's transfer-info callback, so its int64_t parameters must be
// the same type as curl_off_t.
static_assert(std::is_same<curl_off_t, int64_t>::value, "progress_cb stands in for curl_xferinfo_callback");

int UTL_http_get_file::progress_cb(void* self, int64_t total, int64_t now, int64_t, int64_t)
{
    auto* me = static_cast<UTL_http_get_file*>(self);
    // Any non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK. The checks run in
    // order: cancel, then announced size, then stall.
    if (me->m_cancel.load()) return 1;
    if (total > 0 && static_cast<uint64_t>(total) > me->m_limits.max_body) {
        me->m_too_large = true;  // announced too long: not a byte more
        return 1;
    }
    const int64_t t = now_us();
    // A stall is measured as no growth in the received byte count, so only new bytes reset the
    // activity time.
    if (static_cast<double>(now) > me->m_last_bytes) {
        me->m_last_bytes = static_cast<double>(now);
        me->m_last_activity_us = t;
    } else if (t - me->m_last_activity_us > g_stall_limit_us.load()) {
        return 1;
    }
    if (total > 0) {
        // Reserving is capped at k_max_reserve and does nothing once capacity suffices. The
        // percentage is, for example, 512 of 2048 bytes giving 25.
        me->m_body.reserve(static_cast<size_t>(total < k_max_reserve ? total : k_max_reserve));
        me->m_progress = static_cast<int32_t>(static_cast<double>(now) * 100.0 / static_cast<double>(total));
    }
    return 0;
}
