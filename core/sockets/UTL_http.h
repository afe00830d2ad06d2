#pragma once
// Single HTTP transfers on background threads, over libcurl's easy interface.
//
// A UTL_http_get_file starts its own thread when constructed, downloads the
// body into memory and, when it ends well, may write it to a file or unpack
// it as a zip archive into the destination's folder. The owner polls it from
// the user-interface thread (progress, is_done, get_result) or is told by a
// subscriber. Destroying it cancels a running transfer and waits for its
// thread.
//
// A transfer that receives nothing for the stall limit (30 s) ends, like a
// cancelled one, with class 1 value 28 (operation timed out).
//
// Only http and https are spoken, also across redirections, and at most
// UTL_HTTP_MAX_REDIRECTS of them.
//
// Answers are outside input and bounded: a body larger than the transfer's
// max_body ends it at once (class 7, ERR_ANSWER_TOO_LARGE), whether the
// server announced the length or just kept sending; an unpacked archive gives
// up only the destination's own entry, at most max_unpacked bytes.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "files/FILE_status.h"
#include "thread/UTL_thread.h"

struct curl_functions;

// Told once when a transfer has ended, on the transfer's thread, after the
// result, the state and the done signal are final. A subscriber that must act
// on the user-interface thread posts a run-loop task. http_done must not
// destroy the transfer (its destructor waits for this very thread).
class UTL_http_subscriber {
public:
    virtual ~UTL_http_subscriber() = default;
    virtual void http_done() = 0;
};

// Default bounds of a transfer; callers that know their answers are small
// pass tighter ones.
constexpr uint64_t UTL_HTTP_MAX_BODY = 64ull << 20;
constexpr uint64_t UTL_HTTP_MAX_UNPACKED = 256ull << 20;

struct UTL_http_limits {
    uint64_t max_body = UTL_HTTP_MAX_BODY;          // bytes of the answer's body
    uint64_t max_unpacked = UTL_HTTP_MAX_UNPACKED;  // bytes of the unpacked entry
};

class UTL_http_get_file {
public:
    enum { STATE_RUNNING = 0, STATE_OK = 1, STATE_FAILED = 2 };

    // GET. dest_path empty: the body stays in memory. unpack nonzero: the
    // body is a zip archive whose entry named like dest_path's last component
    // is unpacked to dest_path (other entries are ignored).
    UTL_http_get_file(const std::string& url, const std::string& dest_path, int unpack,
                      UTL_http_subscriber* subscriber, const UTL_http_limits& limits = UTL_http_limits());
    // POST of request_body, sent with the content type when not empty.
    UTL_http_get_file(const std::string& url, const std::string& request_body, const std::string& content_type,
                      UTL_http_subscriber* subscriber, const UTL_http_limits& limits = UTL_http_limits());
    ~UTL_http_get_file();
    UTL_http_get_file(const UTL_http_get_file&) = delete;
    UTL_http_get_file& operator=(const UTL_http_get_file&) = delete;

    // Percent received, 0..100; -1 while the body's size is unknown.
    float get_progress() const { return static_cast<float>(m_progress.load()); }
    bool is_done() const { return m_state.load() != STATE_RUNNING; }
    bool is_ok() const { return m_state.load() == STATE_OK; }
    // True when the transfer has ended within timeout_ms (any number of
    // waits may succeed).
    bool wait_done(int timeout_ms);
    status_t get_result() const { return m_result.load(); }
    // Bytes per second of the completed transfer.
    float get_rate() const { return m_rate.load(); }
    // Swaps the received bytes into body. Only once is_done() is true.
    void take_body(std::vector<uint8_t>& body) { body.swap(m_body); }

private:
    void start();
    static int thread_entry(void* self);
    void thread_proc();
    void finish(int state, status_t result);
    static size_t write_cb(char* data, size_t size, size_t count, void* self);
    static int progress_cb(void* self, int64_t total, int64_t now, int64_t, int64_t);

    std::atomic<int32_t> m_progress{-1};
    std::atomic<int32_t> m_state{STATE_RUNNING};
    std::atomic<int32_t> m_cancel{0};
    std::atomic<status_t> m_result{0};
    std::atomic<float> m_rate{0.0f};

    UTL_thread m_thread;
    UTL_semaphore m_done{0};  // released once when the transfer has ended

    std::vector<uint8_t> m_body;
    std::string m_dest;
    std::string m_entry_name;
    std::string m_url;
    std::string m_request_body;
    std::string m_content_type;
    bool m_post = false;
    int m_unpack = 0;
    UTL_http_limits m_limits;
    bool m_too_large = false;  // the answer passed max_body
    double m_last_bytes = 0;
    int64_t m_last_activity_us = 0;
    UTL_http_subscriber* m_subscriber = nullptr;
};

// The process-wide proxy, "host:port" or empty for none. Any thread.
void UTL_http_set_proxy(const std::string& proxy);
std::string UTL_http_get_proxy();

// True for transfer errors that mean the network is unreachable: class 1
// with libcurl codes 5, 6, 7, 18, 28, 52, 55, 56. The one list for every
// transfer of the installer (this client and the install chain's Net Read).
bool UTL_http_is_network_error(status_t code);

// The path as a URL path: every byte but the unreserved ones (letters,
// digits, '-', '.', '_', '~') and '/' becomes %XX, so a file name holding
// '#', '?', '%', a blank or non-ASCII bytes reaches the server as itself.
std::string UTL_http_encode_path(const std::string& path);

// ---- Settings every transfer shares ----

// Redirections a transfer follows; one more ends it (libcurl code 47), so a
// redirection loop ends instead of running until cancelled.
constexpr long UTL_HTTP_MAX_REDIRECTS = 10;
// Seconds a connection may take to open.
constexpr long UTL_HTTP_CONNECT_TIMEOUT_S = 60;

// Sets on a libcurl easy handle (a CURL*) what every transfer of the
// installer shares: the URL, following redirections up to
// UTL_HTTP_MAX_REDIRECTS over http and https only, the connect time-out, no
// signals, the user agent and the process-wide proxy (an empty setting also
// turns off proxies named by the environment). The caller adds its own
// callbacks.
void UTL_http_set_common_options(const curl_functions& lib, void* curl_handle, const std::string& url);

// The user-agent text: "Skyrelm Installer 3.34r1", "-beta-" or "-final-",
// then the OS tag.
std::string UTL_http_user_agent();
// The channel named in the user agent; start-up sets it from beta_mode.
void UTL_http_set_beta_channel(bool beta);
// "LIN%d.%d_%d_%dbit": kernel major.minor, the system's bits, our own bits
// (os_tag of the system report).
std::string UTL_http_os_tag();

// How long a transfer may go without receiving a byte before it is ended;
// 30 s unless changed (tests shorten it). Any thread.
void UTL_http_set_stall_limit_us(int64_t microseconds);
int64_t UTL_http_get_stall_limit_us();
