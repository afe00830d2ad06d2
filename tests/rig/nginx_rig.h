#pragma once
// Test rig: temporary folders, programs and real servers on 127.0.0.1. The
// one home of these helpers for every C++ test.
//
// Sections:
//   1. Temporary folders, small file helpers, log capture, running programs
//   2. Ports
//   3. nginx: a private instance on a free port, with optional fault locations
//   4. stall server: a python3 server whose body stops halfway
//
// Every server runs as a child process with its config, pid and logs in its
// own temporary folder, and is stopped by pid (and waited for) when its
// object is destroyed. Nothing here is thread-safe; use a rig from one test
// thread.
//
// nginx fault recipes for extra locations (the echo module is loaded):
//   slow first byte:   location /slow  { echo_sleep 0.5; echo "late"; }
//   slow body:         location /big   { limit_rate 64k; }
//   body, no length:   location /nolen { echo "part 1"; echo_flush; echo_sleep 0.3; echo "part 2"; }
//   server error:      location /busy  { return 503; }
//   closed connection: location /drop  { return 444; }
//   forward proxy:     location /      { proxy_pass http://127.0.0.1:OTHER_PORT; }
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rig {

// ---------------------------------------------------------------------------
// 1. Temporary folders, small file helpers, log capture

// A fresh folder under $TMPDIR (or /tmp), mode 0755 so nginx workers (which
// run as nobody) can reach files below it ($TMPDIR itself must be reachable
// by them); removed with everything in it on destruction.
class temp_dir {
public:
    explicit temp_dir(const char* tag = "skyrelm");
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return m_path; }  // ends with '/'
    std::string operator/(const std::string& rel) const { return m_path + rel; }

private:
    std::string m_path;
};

// Writes (replacing) a world-readable file, making missing parent folders
// (0755). False on any failure.
bool write_file(const std::string& path, const std::string& bytes);
// The whole file, or an empty string when it cannot be read.
std::string read_file(const std::string& path);
bool path_exists(const std::string& path);  // lstat: a dangling link exists
// Every entry below root, relative to it, sorted; folders end with '/'.
// Symbolic links are listed, not followed.
std::vector<std::string> list_tree(const std::string& root);
// Removes a path and everything below it; missing is fine.
void remove_tree(const std::string& path);

// Sends the installer's log to a file of its own while alive, so a test can
// read the lines its code wrote. text() flushes first. Lines look like
// "0:00:01.250 E/NET: message"; look for "E/NET: message\n", or hold the
// clock so whole lines can be compared. At the end the log is closed and
// the clock runs again. One capture at a time.
class log_capture {
public:
    // open = false: the folder only; the test starts a log itself (in a
    // death test's child, say), at path() or beside it in dir().
    explicit log_capture(bool open = true);
    ~log_capture();
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;
    std::string text();

    // The line prefixes read this time ("0:00:00.000" at 0) until the
    // capture ends. Static for a death test's child, which only exits.
    static void hold_clock(double seconds = 0);
    const std::string& dir() const { return m_dir.path(); }
    std::string path() const { return m_dir.path() + "log.txt"; }

private:
    temp_dir m_dir;
};

// Replaces every "@NAME@" of the text by its value (the configuration
// templates of tests/rig/*.conf.in).
std::string fill_template(std::string text, const std::vector<std::pair<std::string, std::string>>& values);

// Starts a program (args[0] is its path, no shell) with standard input from
// input_file and standard output and error into output_file; -1 on failure.
// For a child that runs beside the test; run() below when the test waits.
pid_t spawn(const std::vector<std::string>& args, const std::string& output_file,
            const std::string& input_file = "/dev/null");
// Waits for the child; its exit code, or -1 when a signal ended it.
int wait_child(pid_t pid);

// Path of a program of this build ("skyrelm-cli", "skyrelm-installer", ...).
std::string program_path(const std::string& name);

struct run_options {
    std::vector<std::string> env;  // "NAME=value": replaces or adds to the test's environment
    std::string input;             // standard input
    bool split_stderr = false;     // standard error into run_result::err, else with out
    double bound_seconds = 0;      // > 0: killed (SIGKILL) when still running after this
    std::function<void(pid_t, double)> during;  // every 20 ms while it runs: pid, seconds so far
};
struct run_result {
    int code = -1;         // exit code; -1 when it could not start or a signal ended it
    bool ended = false;    // it ended by itself (within bound_seconds)
    double seconds = 0;    // how long it ran
    std::string out, err;  // standard output (and error, unless split)
};
// Runs a program (args[0] is its path, no shell) and waits for it.
run_result run(const std::vector<std::string>& args, const run_options& options = {});

// This build's skyrelm-cli run through /usr/bin/env with extra environment
// entries (which may include "-u NAME"), behind an optional prefix such as
// setpriv; cli_command gives the argv, run_cli runs it with standard input.
std::vector<std::string> cli_command(const std::vector<std::string>& env, const std::vector<std::string>& args,
                                     const std::vector<std::string>& prefix = {});
run_result run_cli(const std::vector<std::string>& env, const std::vector<std::string>& args,
                   const std::string& input = "", const std::vector<std::string>& prefix = {});

// Writes a zip archive (deflated, world-readable, missing folders made) with
// python3's zipfile, independent of the code under test. A member's content
// is `bytes` followed by `zeros` zero bytes.
struct zip_member {
    std::string name;
    std::string bytes;
    long zeros = 0;
};
bool write_zip(const std::string& zip_path, const std::vector<zip_member>& members);

// Writes a 7-Zip archive (LZMA2 or `method`, world-readable, missing folders made) with
// libarchive's writer called here, apart from the release builder's code:
// any number of entries, of any kind, under any name, so tests can make the
// archives a hostile mirror would serve. A file's content is `bytes`
// followed by `zeros` zero bytes.
struct sevenzip_entry {
    enum kind_t { file, symlink, folder };
    std::string name;
    std::string bytes;  // a link's target for a symlink
    long zeros = 0;
    kind_t kind = file;
};
bool write_7z(const std::string& archive_path, const std::vector<sevenzip_entry>& entries,
              const char* method = "lzma2");
// The names (UTF-8) and contents of a 7-Zip archive's entries, in order, read with
// libarchive; false when it cannot be read to its end.
bool read_7z(const std::string& archive_path, std::vector<std::pair<std::string, std::string>>* entries);

// ---------------------------------------------------------------------------
// 2. Ports

// A port on 127.0.0.1 that was free a moment ago (the kernel's choice).
int free_port();
// True once a TCP connection to 127.0.0.1:port is accepted within timeout_ms.
bool wait_for_port(int port, int timeout_ms);

// ---------------------------------------------------------------------------
// 3. nginx

struct nginx_options {
    std::string doc_root;         // served at "/" (root directive); must exist
    std::string extra_locations;  // raw text inside the server block
    std::string extra_http;       // raw text inside the http block (upstreams, maps, log formats)
    int port = 0;                 // 0: a free port; else this one (to bring a stopped server back)
    std::string tls_certificate;  // PEM files: set, the server speaks only https
    std::string tls_key;
};

class nginx_server {
public:
    nginx_server() = default;
    ~nginx_server() { stop(); }
    nginx_server(const nginx_server&) = delete;
    nginx_server& operator=(const nginx_server&) = delete;

    // Starts nginx and returns once it accepts connections. False (with the
    // reason in last_error()) when it did not come up. Starting a running
    // server stops it first; its logs start afresh.
    bool start(const nginx_options& options);
    // Graceful stop (SIGQUIT) and wait; SIGKILL after a few seconds.
    void stop();

    bool running() const { return m_pid > 0; }
    int port() const { return m_port; }
    // "http://127.0.0.1:PORT" + path (path starts with '/').
    std::string url(const std::string& path) const;
    // "127.0.0.1:PORT", for proxy settings.
    std::string host_port() const;
    const std::string& dir() const { return m_dir; }
    // The logs as text ("combined" format for access lines: the request line
    // and the user agent are quoted).
    std::string access_log() const { return read_file(m_dir + "access.log"); }
    std::string error_log() const { return read_file(m_dir + "error.log"); }
    // Access lines containing the text. nginx writes a line when a request
    // ends, which can be a moment after the client has seen the last byte:
    // wait_access waits until at least count such lines are there.
    int count_access(const std::string& text) const;
    bool wait_access(const std::string& text, int count, int timeout_ms) const;
    const std::string& last_error() const { return m_error; }

private:
    std::unique_ptr<temp_dir> m_tmp;
    std::string m_dir;
    std::string m_error;
    pid_t m_pid = -1;
    int m_port = 0;
};

// ---------------------------------------------------------------------------
// 4. stall server (tests/rig/stall_server.py)
//
// Answers every request with "200 OK" and a Content-Length of total_bytes
// and sends the first sent_bytes of the body. Then, by mode, it keeps the
// connection open without sending anything more until the client goes away
// (a stalled body), or closes it (a short body: curl reports 18). With
// `endless` the answer has no length and its body never ends; with `trickle`
// the answer's header comes one byte a second.

class stall_server {
public:
    enum mode { hold, close, endless, trickle };

    stall_server() = default;
    ~stall_server() { stop(); }
    stall_server(const stall_server&) = delete;
    stall_server& operator=(const stall_server&) = delete;

    bool start(long total_bytes, long sent_bytes, mode after = hold);
    void stop();
    int port() const { return m_port; }
    std::string url(const std::string& path) const;

private:
    pid_t m_pid = -1;
    int m_port = 0;
};

}  // namespace rig
