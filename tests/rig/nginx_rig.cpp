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

#include "ui/hl_log.h"

extern char** environ;

namespace rig {

// ---------------------------------------------------------------------------
// 1. Temporary folders, small file helpers, log capture

temp_dir::temp_dir(const char* tag)
{
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    ::chmod(buf.data(), 0755);
    m_path = std::string(buf.data()) + "/";
}

temp_dir::~temp_dir() { remove_tree(m_path); }

namespace {

bool make_parents(const std::string& path)
{
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        std::string part = path.substr(0, i);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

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
    if (pid <= 0) return;
    ::kill(pid, sig);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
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
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

// Waits for the port while the child lives.
bool wait_child_port(pid_t pid, int port, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (wait_for_port(port, 50)) return true;
        if (!child_alive(pid)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

bool write_file(const std::string& path, const std::string& bytes)
{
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

log_capture::log_capture() : m_dir("log") { log_start(m_dir.path() + "log.txt"); }

log_capture::~log_capture() { log_close(); }

std::string log_capture::text()
{
    flush_log();
    return read_file(m_dir.path() + "log.txt");
}

// ---------------------------------------------------------------------------
// 2. Ports

int free_port()
{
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

std::string nginx_config(const std::string& dir, int port, const nginx_options& o)
{
    std::ostringstream c;
    c << "daemon off;\n"
         "worker_processes 1;\n"
         "pid " << dir << "nginx.pid;\n"
         "error_log " << dir << "error.log info;\n"
         "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;\n"
         // Stalled and slow test connections must not hold up a stop.
         "worker_shutdown_timeout 1s;\n"
         "events { worker_connections 256; }\n"
         "http {\n"
         "  access_log " << dir << "access.log;\n"
         "  client_body_temp_path " << dir << "client_body;\n"
         "  proxy_temp_path " << dir << "proxy;\n"
         "  fastcgi_temp_path " << dir << "fastcgi;\n"
         "  uwsgi_temp_path " << dir << "uwsgi;\n"
         "  scgi_temp_path " << dir << "scgi;\n"
         "  default_type application/octet-stream;\n"
      << o.extra_http << "\n"
         "  server {\n"
         "    listen 127.0.0.1:" << port << ";\n"
         "    root " << o.doc_root << ";\n"
      << o.extra_locations << "\n"
         "  }\n"
         "}\n";
    return c.str();
}

}  // namespace

bool nginx_server::start(const nginx_options& options)
{
    stop();
    m_tmp = std::make_unique<temp_dir>("skyrelm-nginx");
    m_dir = m_tmp->path();
    // The kernel's free port can be taken by someone else before nginx binds
    // it; try a few.
    for (int attempt = 0; attempt < (options.port ? 1 : 5); ++attempt) {
        m_port = options.port ? options.port : free_port();
        if (!write_file(m_dir + "nginx.conf", nginx_config(m_dir, m_port, options))) {
            m_error = "cannot write " + m_dir + "nginx.conf";
            return false;
        }
        m_pid = spawn({"/usr/sbin/nginx", "-p", m_dir, "-e", m_dir + "error.log", "-c", m_dir + "nginx.conf"},
                      m_dir + "stdout.txt");
        if (m_pid <= 0) {
            m_error = "cannot start /usr/sbin/nginx";
            return false;
        }
        if (wait_child_port(m_pid, m_port, 5000)) return true;
        end_child(m_pid, SIGQUIT, 2000);
        m_pid = -1;
        m_error = "nginx did not come up: " + error_log() + read_file(m_dir + "stdout.txt");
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
        m_pid = spawn({"/usr/bin/python3", SKYRELM_SOURCE_DIR "/tests/rig/stall_server.py",
                       std::to_string(m_port), std::to_string(total_bytes), std::to_string(sent_bytes),
                       after == hold ? "hold" : after == close ? "close" : "endless"},
                      "/dev/null");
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
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int wait_child(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace rig

