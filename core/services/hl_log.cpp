// The log file: direct header writes, and log lines gathered in four 16 KiB
// buffers so that logging from busy threads costs a copy, not a write. The
// file sees a buffer's text when all four are full or on flush_log.
#include "services/hl_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "files/FILE_text.h"

namespace {

constexpr size_t k_buffer_size = 16384;
constexpr size_t k_buffer_count = 4;
constexpr size_t k_line_size = 4096;

struct log_buffer {
    char data[k_buffer_size];
    size_t used = 0;     // bytes held
    size_t written = 0;  // bytes of those already in the file
};

struct log_state {
    std::array<log_buffer, k_buffer_count> buffers;
    std::array<size_t, k_buffer_count> order{0, 1, 2, 3};  // oldest first
};

const std::chrono::steady_clock::time_point g_process_start = std::chrono::steady_clock::now();

std::mutex g_lock;
std::unique_ptr<log_state> g_state;  // null: no log (not started, or crash-report run)
std::FILE* g_file = nullptr;
double (*g_clock)() = nullptr;

// Held while a console line is delivered, so lines of several threads never
// interleave and a callback is not swapped out under a running call.
std::mutex g_console_lock;
engine_console_fn g_console = nullptr;
void* g_console_user = nullptr;

const char* const k_level_text[] = {"D/", "I/", "W/", "E/"};

double default_clock()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_process_start).count();
}

void write_pending(log_buffer& b)
{
    if (g_file && b.used > b.written) std::fwrite(b.data + b.written, 1, b.used - b.written, g_file);
    b.written = b.used;
}

// Copies text into the buffers in list order; when none has room, the oldest
// goes to the file, is emptied and becomes the newest.
void append_to_buffers(const char* text, size_t len)
{
    log_state& s = *g_state;
    while (len > 0) {
        log_buffer* target = nullptr;
        for (size_t idx : s.order)
            if (s.buffers[idx].used < k_buffer_size) { target = &s.buffers[idx]; break; }
        if (!target) {
            log_buffer& oldest = s.buffers[s.order[0]];
            write_pending(oldest);
            oldest.used = oldest.written = 0;
            std::rotate(s.order.begin(), s.order.begin() + 1, s.order.end());
            continue;
        }
        const size_t n = std::min(len, k_buffer_size - target->used);
        std::memcpy(target->data + target->used, text, n);
        target->used += n;
        text += n;
        len -= n;
    }
}

void flush_locked()
{
    if (!g_state) return;
    for (size_t idx : g_state->order) write_pending(g_state->buffers[idx]);
    if (g_file) std::fflush(g_file);
}

void close_locked()
{
    flush_locked();
    if (g_file) std::fclose(g_file);
    g_file = nullptr;
    g_state.reset();
}

// Opens the log without following a link, without opening anything but a
// plain file (a pipe or device could block or take the text elsewhere), and
// without truncating a file of another user or one with a second name.
int open_log_file(const std::string& path, std::FILE** out, std::string* why)
{
    auto refuse = [&](int result, const std::string& text) {
        if (why) *why = text;
        return result;
    };
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return refuse(LOG_OPEN_FAILED, path + " is a symbolic link");
        if (!S_ISREG(st.st_mode)) return refuse(LOG_OPEN_FAILED, path + " is not a plain file");
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return refuse(LOG_OPEN_FAILED, path + ": " + std::strerror(errno));
    const char* problem = nullptr;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) problem = " is not a plain file";
    else if (st.st_uid != geteuid()) problem = " belongs to another user";
    else if (st.st_nlink != 1) problem = " has other names (hard links)";
    if (problem) {
        close(fd);
        return refuse(LOG_OPEN_FAILED, path + problem);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        close(fd);
        if (e == EWOULDBLOCK) return refuse(LOG_OPEN_BUSY, path + " is in use by another running program");
        return refuse(LOG_OPEN_FAILED, path + ": " + std::strerror(e));
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* f = ftruncate(fd, 0) == 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        const int e = errno;
        close(fd);
        return refuse(LOG_OPEN_FAILED, path + ": " + std::strerror(e));
    }
    *out = f;
    return LOG_OPENED;
}

int format_prefix(char* out, size_t size, double t, int level, const char* category)
{
    if (t < 0) t = 0;
    const int hours = static_cast<int>(t / 3600.0);
    const int minutes = static_cast<int>((t - hours * 3600.0) / 60.0);
    const double seconds = t - hours * 3600.0 - minutes * 60.0;
    const char* level_text = level >= 0 && level <= 3 ? k_level_text[level] : "";
    return std::snprintf(out, size, "%d:%02d:%06.3f %s%s: ", hours, minutes, seconds, level_text,
                         category ? category : "");
}

}  // namespace

std::string log_prefix(double elapsed_seconds, int level, const char* category)
{
    char buf[256];
    format_prefix(buf, sizeof buf, elapsed_seconds, level, category);
    return buf;
}

void log_line(int level, const char* category, const char* format, ...)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_state) return;

    char line[k_line_size];
    int len = format_prefix(line, sizeof line, g_clock ? g_clock() : default_clock(), level, category);
    len = std::min(std::max(len, 0), static_cast<int>(k_line_size - 1));
    va_list args;
    va_start(args, format);
    std::vsnprintf(line + len, k_line_size - len, format, args);
    va_end(args);
    size_t total = std::strlen(line);
    // Names and answers from outside reach the log: a control byte in them
    // must not act on the terminal that shows it. One trailing newline is
    // the line's own end.
    const size_t body_end = total > static_cast<size_t>(len) && line[total - 1] == '\n' ? total - 1 : total;
    if (text_has_controls(line + len, body_end - static_cast<size_t>(len))) {
        std::string shown = text_escape_controls(std::string(line + len, body_end - static_cast<size_t>(len)));
        // Cut where no escape or UTF-8 sequence is split.
        size_t room = k_line_size - 2 - static_cast<size_t>(len);
        if (shown.size() > room) {
            size_t cut = room;
            while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xc0) == 0x80) --cut;
            const size_t escape = shown.rfind("\\x", cut);
            if (escape != std::string::npos && escape + 4 > cut) cut = escape;
            shown.resize(cut);
        }
        std::memcpy(line + len, shown.data(), shown.size());
        total = static_cast<size_t>(len) + shown.size();
        line[total] = 0;
    }
    // A line cut at the buffer's end still ends in a newline, so the next
    // line starts on its own.
    if (total == 0 || line[total - 1] != '\n') {
        if (total == k_line_size - 1) --total;
        line[total++] = '\n';
    }
    append_to_buffers(line, total);
    if (g_file) std::fflush(g_file);
}

void set_engine_console(engine_console_fn console, void* user)
{
    std::lock_guard<std::mutex> guard(g_console_lock);
    g_console = console;
    g_console_user = user;
}

void console_line(int level, const char* category, const char* format, ...)
{
    char text[k_line_size];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    size_t len = std::strlen(text);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) text[--len] = 0;
    log_line(level, category, "%s", text);
    std::lock_guard<std::mutex> guard(g_console_lock);
    if (g_console) g_console(text, g_console_user);
}

void flush_log()
{
    std::lock_guard<std::mutex> guard(g_lock);
    flush_locked();
}

int log_start(const std::string& path, std::string* why)
{
    std::lock_guard<std::mutex> guard(g_lock);
    close_locked();
    g_state = std::make_unique<log_state>();
    return open_log_file(path, &g_file, why);
}

void log_close()
{
    std::lock_guard<std::mutex> guard(g_lock);
    close_locked();
}

bool log_is_open()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_file != nullptr;
}

void log_write_direct(const char* format, ...)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_file) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(g_file, format, args);
    va_end(args);
    std::fflush(g_file);
}

void log_set_clock(double (*elapsed_seconds)())
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_clock = elapsed_seconds;
}
