// Test rig: temporary folders, ports, nginx and the stall server.
#include "rig/nginx_rig.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include "services/hl_log.h"

// POSIX provides environ without declaring it in a header; spawn passes it as is, and run merges
// it with options.env.
extern char** environ;

namespace rig {

// ---------------------------------------------------------------------------
// 1. Temporary folders, small file helpers, log capture

temp_dir::temp_dir(const char* tag)
{
    // An unset or empty TMPDIR falls back to /tmp.
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // mkdtemp replaces the six X's with a unique suffix; a rig without its folder cannot go on, so
    // failure aborts the process.
    if (!::mkdtemp(buf.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    ::chmod(buf.data(), 0755);
    // The path keeps a trailing '/' so that names can be appended to it directly.
    m_path = std::string(buf.data()) + "/";
}

// The whole tree is removed, including whatever a test left inside it.
temp_dir::~temp_dir() { remove_tree(m_path); }

namespace {

bool make_parents(const std::string& path)
{
    // Each '/' after the first character ends a prefix to create, so "/t/a/b.txt" creates "/t" and
    // "/t/a"; the file name itself is never made. EEXIST counts as success.
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        std::string part = path.substr(0, i);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// rel is empty or ends in '/'; folders are listed with a trailing '/' and then descended into.
// lstat keeps symlinks as plain entries, so a link to a folder is never followed.
void list_into(const std::string& root, const std::string& rel, std::vector<std::string>& out)
{
    DIR* d = ::opendir((root + rel).c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        std::string r = rel + name;
        if (::lstat((root + r).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            out.push_back(r + "/");
            list_into(root, r + "/", out);
        } else {
            out.push_back(r);
        }
    }
    ::closedir(d);
}

// Sends sig, waits up to grace_ms, then SIGKILL and waits again.
void end_child(pid_t pid, int sig, int grace_ms)
{
    // A pid of zero or below means no child, and nothing is sent.
    if (pid <= 0) return;
    ::kill(pid, sig);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means the child was already reaped elsewhere, for instance by child_alive, so
        // there is nothing left to wait for.
        if (r == pid || (r < 0 && errno == ECHILD)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

bool child_alive(pid_t pid)
{
    int status = 0;
    // waitpid returns 0 only while the child runs; if it has ended, this call reaps it.
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

// Waits for the port while the child lives.
bool wait_child_port(pid_t pid, int port, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        // Each probe tries for up to 50 ms. A child that has exited, such as nginx failing on a
        // taken port, ends the wait early instead of after the full timeout.
        if (wait_for_port(port, 50)) return true;
        if (!child_alive(pid)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

bool write_file(const std::string& path, const std::string& bytes)
{
    // Missing parent folders are created first; the file is truncated, and it ends up mode 0644
    // whatever the umask.
    if (!make_parents(path)) return false;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    f.close();
    return f.good() && ::chmod(path.c_str(), 0644) == 0;
}

std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    // An unreadable or missing file reads as empty, the same as an empty file.
    if (!f) return {};
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool path_exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_tree(const std::string& root)
{
    std::vector<std::string> out;
    std::string r = root;
    // The listed names are relative to root; sorting makes the order stable, e.g. "a/" before
    // "a/b.txt".
    if (!r.empty() && r.back() != '/') r += '/';
    list_into(r, "", out);
    std::sort(out.begin(), out.end());
    return out;
}

void remove_tree(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        // Make sure we may enter and empty it, whatever a test left behind.
        ::chmod(p.c_str(), 0755);
        // The names are collected and the handle is closed before recursing, so removing entries
        // does not disturb readdir.
        if (DIR* d = ::opendir(p.c_str())) {
            std::vector<std::string> names;
            while (dirent* e = ::readdir(d)) {
                std::string name = e->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            ::closedir(d);
            for (const std::string& n : names) remove_tree(p + "/" + n);
        }
        ::rmdir(p.c_str());
    } else {
        ::unlink(p.c_str());
    }
}

std::string fill_template(std::string text, const std::vector<std::pair<std::string, std::string>>& values)
{
    for (const auto& [name, value] : values) {
        const std::string key = "@" + name + "@";
        // Each "@NAME@" is replaced everywhere, and the search resumes after the inserted value,
        // so a value that itself contains the key is not replaced again. For example,
        // {"PORT","8080"} turns "listen @PORT@;" into "listen 8080;".
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    return text;
}

namespace {

// This is the time the held clock reports; it is shared by all log_capture objects.
double g_held_seconds = 0;
double held_clock() { return g_held_seconds; }

}  // namespace

log_capture::log_capture(bool open) : m_dir("log")
{
    // m_dir gives the capture its own temporary folder; with open false the log is not started
    // here.
    if (open) log_start(path());
}

log_capture::~log_capture()
{
    // The destructor closes the log and unsets the clock hook that hold_clock may have installed.
    log_close();
    log_set_clock(nullptr);
}

std::string log_capture::text()
{
    // Flushing first puts lines that are still buffered into the file before it is read.
    flush_log();
    return read_file(path());
}

void log_capture::hold_clock(double seconds)
{
    g_held_seconds = seconds;
    // From here on, log timestamps read the fixed value set here, until another call or the
    // destructor.
    log_set_clock(held_clock);
}

// ---------------------------------------------------------------------------
// 2. Ports

int free_port()
{
    // Binding port 0 makes the kernel choose a free loopback port; the socket is then closed, so
    // the port is only probably still free when it is used. 0 means failure.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

bool wait_for_port(int port, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // At least one connect is tried, even with a zero timeout; a fresh socket is used for each
    // try.
    do {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// ---------------------------------------------------------------------------
// 3. nginx

namespace {

// The shared configuration template (the shell rig fills the same one).
std::string nginx_config(const std::string& dir, int port, const nginx_options& o)
{
    // LISTEN adds " ssl" to the listen line, and the certificate directives go before the extra
    // locations, but only when a certificate is given.
    return fill_template(read_file(SKYRELM_SOURCE_DIR "/tests/rig/nginx.conf.in"),
                         {{"DIR", dir},
                          {"PORT", std::to_string(port)},
                          {"ROOT", o.doc_root},
                          {"WORKERS", "1"},
                          {"HTTP", o.extra_http},
                          {"LISTEN", o.tls_certificate.empty() ? "" : " ssl"},
                          {"LOCATIONS", (o.tls_certificate.empty() ? "" :
                                            "    ssl_certificate " + o.tls_certificate + ";\n    ssl_certificate_key " +
                                                o.tls_key + ";\n") + o.extra_locations}});
}

}  // namespace

bool nginx_server::start(const nginx_options& options)
{
    // Any running instance is stopped, and each start gets a new folder for its configuration and
    // logs.
    stop();
    m_tmp = std::make_unique<temp_dir>("skyrelm-nginx");
    m_dir = m_tmp->path();
    // The kernel's free port can be taken by someone else before nginx binds
    // it; try a few.
    for (int attempt = 0; attempt < (options.port ? 1 : 5); ++attempt) {
        // A fixed options.port gets a single attempt, while ports from free_port get up to five.
        m_port = options.port ? options.port : free_port();
        if (!write_file(m_dir + "nginx.conf", nginx_config(m_dir, m_port, options))) {
            m_error = "cannot write " + m_dir + "nginx.conf";
            return false;
        }
        // nginx runs with the temporary folder as its prefix, so its logs and pid file stay inside
        // it; its stdout and stderr go to stdout.txt.
        m_pid = spawn({"/usr/sbin/nginx", "-p", m_dir, "-e", m_dir + "error.log", "-c", m_dir + "nginx.conf"},
                      m_dir + "stdout.txt");
        if (m_pid <= 0) {
            m_error = "cannot start /usr/sbin/nginx";
            return false;
        }
        if (wait_child_port(m_pid, m_port, 5000)) return true;
        // SIGQUIT asks nginx for a graceful shutdown, with SIGKILL after 2 s.
        end_child(m_pid, SIGQUIT, 2000);
        m_pid = -1;
        m_error = "nginx did not come up: " + error_log() + read_file(m_dir + "stdout.txt");
        // Only a port clash is worth another try; any other error, such as a bad configuration,
        // stops at once and keeps m_error.
        if (m_error.find("Address already in use") == std::string::npos) break;
    }
    return false;
}

void nginx_server::stop()
{
    if (m_pid > 0) end_child(m_pid, SIGQUIT, 5000);
    m_pid = -1;
}

int nginx_server::count_access(const std::string& text) const
{
    // Each line of the access log that contains text counts once, however often text appears in
    // it.
    std::istringstream log(access_log());
    int n = 0;
    for (std::string line; std::getline(log, line);)
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

bool nginx_server::wait_access(const std::string& text, int count, int timeout_ms) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The log is checked before the deadline, so even a zero timeout gets one look.
        if (count_access(text) >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string nginx_server::url(const std::string& path) const
{
    return "http://" + host_port() + path;
}

std::string nginx_server::host_port() const { return "127.0.0.1:" + std::to_string(m_port); }

// ---------------------------------------------------------------------------
// 4. stall server

bool stall_server::start(long total_bytes, long sent_bytes, mode after)
{
    stop();
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = free_port();
        // Any mode other than hold, close or trickle is passed as "endless".
        m_pid = spawn({"/usr/bin/python3", SKYRELM_SOURCE_DIR "/tests/rig/stall_server.py",
                       std::to_string(m_port), std::to_string(total_bytes), std::to_string(sent_bytes),
                       after == hold      ? "hold"
                       : after == close   ? "close"
                       : after == trickle ? "trickle"
                                          : "endless"},
                      "/dev/null");
        // A failed spawn ends at once, while a port that never opens leads to a retry on a new
        // port.
        if (m_pid <= 0) return false;
        if (wait_child_port(m_pid, m_port, 5000)) return true;
        end_child(m_pid, SIGTERM, 2000);
        m_pid = -1;
    }
    return false;
}

void stall_server::stop()
{
    if (m_pid > 0) end_child(m_pid, SIGTERM, 3000);
    m_pid = -1;
}

std::string stall_server::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

pid_t spawn(const std::vector<std::string>& args, const std::string& output_file, const std::string& input_file)
{
    std::vector<char*> argv;
    // argv[0] must be a full path, since posix_spawn does not search PATH.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // stderr is joined to stdout, so output_file holds both streams in their order.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The result is -1 on failure, which callers test as m_pid <= 0.
    return rc == 0 ? pid : -1;
}

int wait_child(pid_t pid)
{
    int status = 0;
    // A wait interrupted by a signal is retried. A child ended by a signal reports -1, the same as
    // a failed wait.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string program_path(const std::string& name) { return std::string(SKYRELM_BINARY_DIR) + "/" + name; }

run_result run(const std::vector<std::string>& args, const run_options& options)
{
    temp_dir scratch("skyrelm-run");
    // stdin, stdout and stderr go through files in a scratch folder that is removed when run
    // returns.
    const std::string in_file = scratch / "in.txt", out_file = scratch / "out.txt", err_file = scratch / "err.txt";
    run_result r;
    if (!write_file(in_file, options.input)) return r;

    // The environment: ours, with options.env's entries replacing or adding.
    std::vector<std::string> env(options.env);
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& x : options.env)
            replaced = replaced || entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
        if (!replaced) env.push_back(entry);
    }
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (options.split_stderr)
        posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    else
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // Empty args are reported like a failed spawn, and r is returned as it stands.
    const int rc = args.empty() ? EINVAL : posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return r;

    const auto t0 = std::chrono::steady_clock::now();
    int status = 0;
    for (;;) {
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            r.ended = true;
            break;
        }
        if (done < 0 && errno != EINTR) break;
        // Past bound_seconds the child is killed and reaped, and r.ended stays false, so r.code is
        // not set from its status.
        if (options.bound_seconds > 0 && r.seconds > options.bound_seconds) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        // during is called about every 20 ms while the child runs, with its pid and the elapsed
        // seconds.
        if (options.during) options.during(pid, r.seconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(options.during || options.bound_seconds > 0 ? 20 : 2));
    }
    // A code is recorded only for a normal exit, not for a child ended by a signal.
    if (r.ended && WIFEXITED(status)) r.code = WEXITSTATUS(status);
    r.out = read_file(out_file);
    if (options.split_stderr) r.err = read_file(err_file);
    return r;
}

std::vector<std::string> cli_command(const std::vector<std::string>& env, const std::vector<std::string>& args,
                                     const std::vector<std::string>& prefix)
{
    // prefix comes first, then /usr/bin/env with the NAME=value entries, then the cli; env {"A=1"}
    // and args {"--help"} give "/usr/bin/env A=1 BIN/skyrelm-cli --help".
    std::vector<std::string> all = prefix;
    all.push_back("/usr/bin/env");
    all.insert(all.end(), env.begin(), env.end());
    all.push_back(program_path("skyrelm-cli"));
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

run_result run_cli(const std::vector<std::string>& env, const std::vector<std::string>& args,
                   const std::string& input, const std::vector<std::string>& prefix)
{
    // No time bound applies, and stdout and stderr come back together in out.
    run_options options;
    options.input = input;
    return run(cli_command(env, args, prefix), options);
}

bool write_zip(const std::string& zip_path, const std::vector<zip_member>& members)
{
    // Members go to python3's zipfile (not this program's zip code, which the
    // tests check) as files in a staging folder: name, bytes file, zeros.
    temp_dir staging("skyrelm-zip");
    // The script reads its arguments in threes (name, bytes file, zero count) and stores each
    // member as the bytes followed by that many zero bytes.
    std::vector<std::string> args = {"/usr/bin/python3", "-c",
                                     "import sys,zipfile\n"
                                     "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED,compresslevel=9)\n"
                                     "a=sys.argv[2:]\n"
                                     "for i in range(0,len(a),3):\n"
                                     "  z.writestr(a[i],open(a[i+1],'rb').read()+bytes(int(a[i+2])))\n"
                                     "z.close()\n",
                                     zip_path};
    for (size_t i = 0; i < members.size(); ++i) {
        const std::string file = staging / std::to_string(i);
        if (!write_file(file, members[i].bytes)) return false;
        args.insert(args.end(), {members[i].name, file, std::to_string(members[i].zeros)});
    }
    if (!make_parents(zip_path)) return false;
    const run_result r = run(args);
    // stdout and stderr are merged, so r.out carries python's error text.
    if (r.code != 0) {
        std::fprintf(stderr, "write_zip %s: %s\n", zip_path.c_str(), r.out.c_str());
        return false;
    }
    return ::chmod(zip_path.c_str(), 0644) == 0;
}

bool write_7z(const std::string& archive_path, const std::vector<sevenzip_entry>& entries, const char* method)
{
    if (!make_parents(archive_path)) return false;
    archive* a = archive_write_new();
    bool ok = a && archive_write_set_format_7zip(a) == ARCHIVE_OK &&
              archive_write_set_format_option(a, "7zip", "compression", method) == ARCHIVE_OK &&
              archive_write_open_filename(a, archive_path.c_str()) == ARCHIVE_OK;
    // Trailing zeros are written from this 1 MiB buffer; 2.5 MiB of zeros takes writes of 1, 1 and
    // 0.5 MiB.
    const std::string zeros(1 << 20, '\0');
    for (size_t i = 0; ok && i < entries.size(); ++i) {
        const sevenzip_entry& in = entries[i];
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, in.name.c_str());
        const bool file = in.kind == sevenzip_entry::file;
        // Each kind other than file or symlink is stored as a folder.
        archive_entry_set_filetype(e, file ? AE_IFREG : in.kind == sevenzip_entry::symlink ? AE_IFLNK : AE_IFDIR);
        archive_entry_set_perm(e, in.kind == sevenzip_entry::folder ? 0755 : 0644);
        // For a symlink, bytes holds the link target, and the entry size is 0.
        if (in.kind == sevenzip_entry::symlink) archive_entry_set_symlink(e, in.bytes.c_str());
        archive_entry_set_size(e, file ? static_cast<la_int64_t>(in.bytes.size()) + in.zeros : 0);
        ok = archive_write_header(a, e) == ARCHIVE_OK;
        if (ok && file && !in.bytes.empty())
            ok = archive_write_data(a, in.bytes.data(), in.bytes.size()) == static_cast<la_ssize_t>(in.bytes.size());
        for (long left = file ? in.zeros : 0; ok && left > 0; left -= static_cast<long>(zeros.size())) {
            const size_t n = std::min<size_t>(zeros.size(), static_cast<size_t>(left));
            ok = archive_write_data(a, zeros.data(), n) == static_cast<la_ssize_t>(n);
        }
        archive_entry_free(e);
    }
    // The error is printed before close, which may replace the error text.
    if (a && !ok) std::fprintf(stderr, "write_7z %s: %s\n", archive_path.c_str(), archive_error_string(a));
    // The archive is closed even after a failure, and a failed close also makes the result false.
    if (a && archive_write_close(a) != ARCHIVE_OK) ok = false;
    if (a) archive_write_free(a);
    return ok && ::chmod(archive_path.c_str(), 0644) == 0;
}

bool read_7z(const std::string& archive_path, std::vector<std::pair<std::string, std::string>>* entries)
{
    entries->clear();
    // Names as UTF-8 (the archive holds UTF-16), whatever this process's locale.
    const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!utf8) return false;
    // uselocale changes only this thread's locale, and every return path below puts the previous
    // one back.
    const locale_t previous = uselocale(utf8);
    archive* a = archive_read_new();
    if (!a) {
        uselocale(previous);
        freelocale(utf8);
        return false;
    }
    archive_read_support_format_7zip(a);
    bool ok = archive_read_open_filename(a, archive_path.c_str(), 1 << 16) == ARCHIVE_OK;
    archive_entry* e = nullptr;
    int h = ARCHIVE_OK;
    while (ok && (h = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
        std::string bytes;
        char block[1 << 16];
        la_ssize_t n;
        while ((n = archive_read_data(a, block, sizeof block)) > 0) bytes.append(block, static_cast<size_t>(n));
        ok = n == 0;
        const char* name = archive_entry_pathname(e);
        // The entry is added even when reading its data failed, so a failing archive can leave a
        // partial list.
        entries->emplace_back(name ? name : "", bytes);
    }
    // Success also needs the loop to have stopped at the end of the archive, not on a header
    // error.
    ok = ok && h == ARCHIVE_EOF;
    archive_read_free(a);
    uselocale(previous);
    freelocale(utf8);
    return ok;
}

}  // namespace rig
