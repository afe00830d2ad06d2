// Install-folder lock and private temporary folders.
//
//   1. Folder walking without following links
//   2. The install-folder lock
//   3. Creating and undoing a new install folder
//   4. Private temporary folders and their stale leftovers
#include "installer/ins_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <vector>

#include "files/FILE_ops.h"
#include "services/hl_log.h"

const char* const INS_LOCK_FILE = ".skyrelm-lock";

namespace {

// The marker of a private temporary folder, and the name it is locked under
// before it is renamed into place: a cleaner that sees the marker always sees
// it locked while its process lives.
const char* const TEMP_MARKER = ".skyrelm-owner";
const char* const TEMP_MARKER_NEW = ".skyrelm-owner.new";
constexpr int MAX_DEPTH = 64;

std::string without_slash(const std::string& folder)
{
    std::string bare = folder;
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    return bare;
}

std::string message_of(int error_number) { return get_error_message(system_status(error_number)); }

// ===========================================================================
// 1. Folder walking without following links

// Names in the folder open at fd, without "." and "..".
std::vector<std::string> names_in(int fd)
{
    std::vector<std::string> names;
    const int copy = dup(fd);
    if (copy < 0) return names;
    DIR* dir = fdopendir(copy);
    if (!dir) {
        close(copy);
        return names;
    }
    while (dirent* d = readdir(dir)) {
        const std::string name = d->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
}

int open_folder_at(int parent, const char* name)
{
    return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes everything inside the folder open at fd. A link is removed as a
// link; folders are entered only through openat with O_NOFOLLOW.
void remove_contents(int fd, int depth)
{
    for (const std::string& name : names_in(fd)) {
        if (unlinkat(fd, name.c_str(), 0) == 0 || errno != EISDIR || depth >= MAX_DEPTH) continue;
        const int sub = open_folder_at(fd, name.c_str());
        if (sub < 0) continue;
        remove_contents(sub, depth + 1);
        close(sub);
        unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    }
}

// Removes the empty folders below the folder open at fd, deepest first.
void prune_empty_folders(int fd, int depth)
{
    for (const std::string& name : names_in(fd)) {
        struct stat st {};
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (depth >= MAX_DEPTH) continue;
        const int sub = open_folder_at(fd, name.c_str());
        if (sub < 0) continue;
        prune_empty_folders(sub, depth + 1);
        close(sub);
        unlinkat(fd, name.c_str(), AT_REMOVEDIR);  // fails, and keeps it, when something is left inside
    }
}

}  // namespace

// ===========================================================================
// 2. The install-folder lock

int ins_folder_lock::acquire(const std::string& install_dir, ins_lock_mode mode)
{
    release();
    m_error.clear();
    m_errno = 0;
    const std::string path = install_dir + INS_LOCK_FILE;
    auto failed = [&](int error_number, const std::string& why) {
        m_errno = error_number;
        m_error = why;
        log_line(LOG_ERROR, "INS", "Cannot lock the install folder %s: %s\n", install_dir.c_str(), why.c_str());
        return INS_LOCK_FAILED;
    };

    // Opening a device or a pipe can block or have effects of its own: look first.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return failed(ELOOP, path + " is a symbolic link");
        if (!S_ISREG(st.st_mode)) return failed(EINVAL, path + " is not a plain file");
    }
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd >= 0) FILE_give_made_fd(fd, path);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        // A folder this user may only read can still be locked through an
        // existing lock file (flock does not need write access).
        const int first = errno;
        fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) errno = first;
    }
    if (fd < 0) {
        const int e = errno;
        if (e == ELOOP) return failed(e, path + " is a symbolic link");
        return failed(e, "cannot open " + path + ": " + message_of(e));
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return failed(EINVAL, path + " is not a plain file");
    }
    if (flock(fd, (mode == INS_LOCK_SHARED ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        const int e = errno;
        close(fd);
        if (e == EWOULDBLOCK) {
            log_line(LOG_WARN, "INS", "The install folder %s is in use by another job.\n", install_dir.c_str());
            return INS_LOCK_BUSY;
        }
        return failed(e, "cannot lock " + path + ": " + message_of(e));
    }
    m_fd = fd;
    log_line(LOG_INFO, "INS", "Locked the install folder %s (%s).\n", install_dir.c_str(),
             mode == INS_LOCK_SHARED ? "shared" : "exclusive");
    return INS_LOCK_OK;
}

void ins_folder_lock::release()
{
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
}

bool ins_folder_busy(const std::string& install_dir)
{
    const std::string path = install_dir + INS_LOCK_FILE;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool busy = false;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        busy = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);  // drops the probe's own lock at once
    return busy;
}

// ===========================================================================
// 3. Creating and undoing a new install folder

int ins_create_install_folder(const std::string& install_dir, ins_folder_lock& lock)
{
    const std::string bare = without_slash(install_dir);
    if (mkdir(bare.c_str(), 0755) != 0) return errno;
    FILE_give_made_file(bare);
    const int r = lock.acquire(bare + "/", INS_LOCK_EXCLUSIVE);
    if (r == INS_LOCK_OK) return 0;
    if (r == INS_LOCK_BUSY) return EWOULDBLOCK;  // someone else's job owns it now: leave it alone
    const int e = lock.error_number() ? lock.error_number() : EIO;
    ins_remove_created_folder(install_dir);
    return e;
}

bool ins_remove_created_folder(const std::string& install_dir)
{
    const std::string bare = without_slash(install_dir);
    const int fd = open(bare.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    struct stat st {};
    if (fstatat(fd, INS_LOCK_FILE, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        unlinkat(fd, INS_LOCK_FILE, 0);
    prune_empty_folders(fd, 0);
    close(fd);
    const bool gone = rmdir(bare.c_str()) == 0 || errno == ENOENT;
    if (!gone)
        log_line(LOG_WARN, "INS", "Kept %s: it holds files this job did not create (%s).\n", install_dir.c_str(),
                 message_of(errno).c_str());
    return gone;
}

// ===========================================================================
// 4. Private temporary folders

ins_private_temp::~ins_private_temp()
{
    if (m_marker >= 0) close(m_marker);
}

status_t ins_private_temp::create(const std::string& base, const std::string& prefix)
{
    std::string pattern = base + prefix + std::to_string(getpid()) + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return system_status(errno);
    const int dir = open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = dir < 0 ? errno : 0;
    int marker = -1;
    if (!err) {
        marker = openat(dir, TEMP_MARKER_NEW, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (marker < 0 || flock(marker, LOCK_EX | LOCK_NB) != 0 ||
            renameat(dir, TEMP_MARKER_NEW, dir, TEMP_MARKER) != 0)
            err = errno ? errno : EIO;
    }
    if (dir >= 0) close(dir);
    if (err) {
        if (marker >= 0) close(marker);
        m_path = pattern + "/";
        remove();
        return system_status(err);
    }
    m_path = pattern + "/";
    m_marker = marker;
    return 0;
}

void ins_private_temp::remove()
{
    if (m_path.empty()) return;
    const std::string bare = without_slash(m_path);
    const int fd = open(bare.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        remove_contents(fd, 0);
        close(fd);
    }
    rmdir(bare.c_str());
    if (m_marker >= 0) close(m_marker);
    m_marker = -1;
    m_path.clear();
}

namespace {

// prefix + decimal pid + '-' + the six characters mkdtemp draws. 0 when the
// name is not of that form.
long pid_in_name(const std::string& name, const std::string& prefix)
{
    if (name.compare(0, prefix.size(), prefix) != 0) return 0;
    size_t i = prefix.size();
    long pid = 0;
    const size_t digits_start = i;
    while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])) && i - digits_start < 10)
        pid = pid * 10 + (name[i++] - '0');
    if (i == digits_start || i >= name.size() || name[i] != '-') return 0;
    const std::string tail = name.substr(i + 1);
    if (tail.size() != 6) return 0;
    for (char c : tail)
        if (!std::isalnum(static_cast<unsigned char>(c))) return 0;
    return pid;
}

}  // namespace

int ins_clean_stale_temps(const std::string& base, const std::string& prefix)
{
    const int base_fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base_fd < 0) return 0;
    int removed = 0;
    for (const std::string& name : names_in(base_fd)) {
        const long pid = pid_in_name(name, prefix);
        if (pid <= 0 || pid == static_cast<long>(getpid())) continue;
        struct stat st {};
        if (fstatat(base_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
        const int dir = open_folder_at(base_fd, name.c_str());
        if (dir < 0) continue;
        struct stat opened {};
        if (fstat(dir, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
            close(dir);
            continue;
        }
        // The marker is held (and kept held while removing) so that two runs
        // starting together do not both work on one folder.
        bool stale = false;
        const int marker = openat(dir, TEMP_MARKER, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (marker >= 0) {
            struct stat ms {};
            stale = fstat(marker, &ms) == 0 && S_ISREG(ms.st_mode) && ms.st_uid == geteuid() &&
                    flock(marker, LOCK_EX | LOCK_NB) == 0;
        } else if (errno == ENOENT) {
            // Killed before its marker was in place: only the pid can tell.
            stale = kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
        }
        if (stale) {
            remove_contents(dir, 0);
            if (unlinkat(base_fd, name.c_str(), AT_REMOVEDIR) == 0) {
                ++removed;
                log_line(LOG_INFO, "INS", "Removed the temporary folder %s%s of a process that is gone.\n",
                         base.c_str(), name.c_str());
            }
        }
        if (marker >= 0) close(marker);
        close(dir);
    }
    close(base_fd);
    return removed;
}
