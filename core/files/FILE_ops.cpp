// Paths and file operations over POSIX.
//
// Index
//   [paths]    absolute test, base folder, file name / folder, UTF-8 test
//   [folders]  os_folder: exe, desktop (XDG rules), temp, data home
//   [tests]    existence, make/delete, read-only bit
//   [regular]  regular-file opens, the write-path link rule, error texts
//   [replace]  writing a file beside its target and renaming it over it
//   [copy]     single files and trees
//   [listing]  FILE_get_dir_contents
//   [whole]    FILE_read_all / FILE_write_all / FILE_open_file
//   [ouf]      x_ofstream and ouf_open
//   [volumes]  disk space, optical roots, eject
//   [launch]   launch_and_quit
#include "files/FILE_ops.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include "services/alert.h"
#include "services/hl_log.h"
#include "services/translate.h"

// The process environment, handed unchanged to programs started by launch_and_quit.
extern char** environ;

// Put in front of every relative path by FILE_make_absolute, joined as it is with no separator
// added.
std::string FILE_base_folder;
int FILE_base_folder_case_sensitive = 0;

namespace {

// os_folder's answer when no folder is found; os_user_folder turns exactly this answer back into
// an empty string.
const char* const k_fallback_folder = "/tmp/";

// Every file operation below goes through this, so relative paths are resolved against
// FILE_base_folder and never against the working folder.
std::string absolute_of(const std::string& path)
{
    std::string p = path;
    FILE_make_absolute(p);
    return p;
}

// Cuts one trailing '/' so the system call sees the folder itself.
std::string without_trailing_slash(const std::string& path)
{
    // A lone "/" is kept, so the root never becomes an empty path.
    if (path.size() > 1 && path.back() == '/') return path.substr(0, path.size() - 1);
    return path;
}

std::string with_trailing_slash(const std::string& path)
{
    // An empty path becomes "/".
    if (path.empty() || path.back() != '/') return path + "/";
    return path;
}

}  // namespace

// ===========================================================================
// [paths]
// ===========================================================================

bool FILE_is_absolute(const std::string& p)
{
    // Also accepts a drive-letter form such as "C:\x" and a leading backslash, so paths in either
    // separator style count as absolute.
    if (p.size() >= 3 && p[1] == ':' && p[2] == '\\') return true;
    return !p.empty() && (p[0] == '/' || p[0] == '\\');
}

void FILE_make_absolute(std::string& path)
{
    // Nothing is added between the two: "data/x" with a base of "/opt/app/" becomes
    // "/opt/app/data/x".
    if (!FILE_is_absolute(path)) path.insert(0, FILE_base_folder);
}

int FILE_is_utf8(const void* bytes, size_t size)
{
    const unsigned char* s = static_cast<const unsigned char*>(bytes);
    size_t i = 0;
    while (i < size) {
        unsigned char b = s[i];
        size_t follow;
        // The lead byte fixes how many continuation bytes follow; a stray continuation byte or a
        // lead of 0xF8 and above fails at once. Example: 0xE2 needs two following bytes of the
        // form 10xxxxxx.
        if (b < 0x80) follow = 0;
        else if ((b & 0xE0) == 0xC0) follow = 1;
        else if ((b & 0xF0) == 0xE0) follow = 2;
        else if ((b & 0xF8) == 0xF0) follow = 3;
        else return 0;
        // Written as size - i - 1 so the test cannot overflow; a sequence cut short by the end of
        // the buffer fails.
        if (size - i - 1 < follow) return 0;
        for (size_t k = 1; k <= follow; ++k)
            if ((s[i + k] & 0xC0) != 0x80) return 0;
        i += follow + 1;
    }
    return 1;
}

int FILE_is_utf8(const std::string& text) { return FILE_is_utf8(text.data(), text.size()); }

void FILE_os_path_to_internal(std::string& path)
{
    // Linux hands out byte strings in the locale's encoding. Bytes that are not
    // UTF-8 are taken as Latin-1, which maps every byte to one code point.
    // Separators are already '/', and '\\' or ':' are ordinary name bytes
    // here, so they are left alone.
    if (FILE_is_utf8(path)) return;
    // Each byte at or above 0x80 becomes two UTF-8 bytes, so the result is at most twice as long.
    // Example: 0xE9 becomes 0xC3 0xA9.
    std::string out;
    out.reserve(path.size() * 2);
    for (unsigned char c : path) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    path.swap(out);
}

std::string path_file_name(const std::string& path)
{
    // A name of one byte has nothing to split.
    if (path.size() < 2) return path;
    // A separator in the last byte names a folder and does not split.
    size_t pos = path.find_last_of("/\\", path.size() - 2);
    // With no separator the whole path is the name. Example: "a/b/" searches from index 2, finds
    // the '/' at 1 and answers "b/", while "a/b" answers "b".
    if (pos == std::string::npos) return path;
    return path.substr(pos + 1);
}

std::string path_folder(const std::string& path)
{
    // Paths of three bytes or fewer, such as "/" or "C:\", are answered whole, so a root stays a
    // root.
    if (path.size() <= 3) return path;
    // Everything before path_file_name's answer, separator included: "a/b/c.txt" gives "a/b/".
    return path.substr(0, path.size() - path_file_name(path).size());
}

// ===========================================================================
// [folders]
// ===========================================================================

namespace {

std::string env_value(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string home_folder()
{
    // HOME wins over the password database, so a changed HOME moves every folder derived from it.
    std::string home = env_value("HOME");
    if (!home.empty()) return home;
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    // The reentrant lookup writes into this call's own buffers; a missing entry, or one too large
    // for 4096 bytes, gives an empty home.
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return std::string();
}

// XDG_DESKTOP_DIR from user-dirs.dirs: a value "$HOME/..." or "/...";
// empty when the file or a usable line is missing.
std::string xdg_desktop_from_config(const std::string& home)
{
    std::string config = env_value("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored as if unset.
    if (config.empty() || config[0] != '/') {
        if (home.empty()) return std::string();
        config = home + "/.config";
    }
    std::vector<char> text;
    if (FILE_read_all(config + "/user-dirs.dirs", text) != 0) return std::string();
    std::string all(text.begin(), text.end());
    std::string found;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t eol = all.find('\n', pos);
        if (eol == std::string::npos) eol = all.size();
        std::string line = all.substr(pos, eol - pos);
        pos = eol + 1;
        size_t i = line.find_first_not_of(" \t");
        // Leading blanks and tabs are allowed; comments and other keys are skipped. Example:
        // XDG_DESKTOP_DIR="$HOME/Desk" gives home + "/Desk".
        if (i == std::string::npos || line.compare(i, 16, "XDG_DESKTOP_DIR=") != 0) continue;
        std::string value = line.substr(i + 16);
        // Only a double-quoted value is used, ending at the next quote.
        if (value.size() < 2 || value.front() != '"') continue;
        size_t close = value.find('"', 1);
        if (close == std::string::npos) continue;
        value = value.substr(1, close - 1);
        // Backslash escapes keep the next byte as it is.
        std::string unescaped;
        for (size_t k = 0; k < value.size(); ++k) {
            if (value[k] == '\\' && k + 1 < value.size()) ++k;
            unescaped += value[k];
        }
        // $HOME is replaced only as a prefix; any other value must be absolute, or the line is
        // ignored.
        if (unescaped.compare(0, 5, "$HOME") == 0) {
            if (home.empty()) continue;
            unescaped = home + unescaped.substr(5);
        } else if (unescaped.empty() || unescaped[0] != '/') {
            continue;
        }
        found = unescaped;  // the last line wins, as for the shell
    }
    return found;
}

std::string desktop_folder()
{
    std::string home = home_folder();
    std::string desk = xdg_desktop_from_config(home);
    // The configured folder is used as written, without testing that it exists.
    if (!desk.empty()) return desk;
    if (home.empty()) return std::string();
    if (FILE_is_dir(home + "/Desktop")) return home + "/Desktop";
    // Without a Desktop folder, home itself serves as the desktop.
    return home;
}

}  // namespace

void os_folder(int kind, std::string& path)
{
    std::string result;
    switch (kind) {
    case OS_DIR_THIS_APP:
    case OS_PATH_THIS_APP: {
        char buf[4096];
        // One byte is kept free; a link that fills the buffer may be cut, so it is dropped and the
        // fallback folder answers instead.
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n > 0 && static_cast<size_t>(n) < sizeof buf - 1) {
            result.assign(buf, static_cast<size_t>(n));
            FILE_os_path_to_internal(result);
            // The executable's folder keeps the trailing separator path_folder leaves.
            if (kind == OS_DIR_THIS_APP) result = path_folder(result);
        }
        break;
    }
    case OS_DIR_DESKTOP:
    case OS_DIR_DEFAULT_APPS:
        result = desktop_folder();
        break;
    case OS_DIR_TEMP: {
        std::string tmp = env_value("TMPDIR");
        // TMPDIR counts only when absolute; the folder is not tested for existence.
        result = (!tmp.empty() && tmp[0] == '/') ? tmp : std::string("/tmp");
        break;
    }
    case OS_DIR_PREFS:
    // Both follow the XDG rules: an absolute variable wins, else a folder below home; with
    // neither, the fallback below answers.
    case OS_DIR_CACHE: {
        const bool cache = kind == OS_DIR_CACHE;
        std::string data = env_value(cache ? "XDG_CACHE_HOME" : "XDG_DATA_HOME");
        if (!data.empty() && data[0] == '/') {
            result = data;
        } else {
            std::string home = home_folder();
            if (!home.empty()) result = home + (cache ? "/.cache" : "/.local/share");
        }
        break;
    }
    default:
        break;
    }
    // Any kind that finds nothing, and any unknown kind, ends here.
    if (result.empty()) {
        path = k_fallback_folder;
        return;
    }
    FILE_os_path_to_internal(result);
    // Folders always end in '/'; only the executable's own path does not.
    if (kind != OS_PATH_THIS_APP) result = with_trailing_slash(result);
    path = result;
}

std::string os_user_folder(int kind)
{
    std::string folder;
    os_folder(kind, folder);
    // An empty answer tells a real folder from the fallback; any folder equal to it, a temp folder
    // of /tmp included, also comes back empty.
    return folder == k_fallback_folder ? std::string() : folder;
}

// ===========================================================================
// [tests]
// ===========================================================================

int FILE_exists(const std::string& path)
{
    struct stat st;
    if (stat(absolute_of(path).c_str(), &st) != 0) return 0;
    // Folders count as not existing; links are followed, so a link to a file counts as a file.
    return S_ISDIR(st.st_mode) ? 0 : 1;
}

int FILE_is_dir(const std::string& path)
{
    struct stat st;
    // A missing path and a link to nothing both answer 0.
    if (stat(without_trailing_slash(absolute_of(path)).c_str(), &st) != 0) return 0;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

status_t FILE_make_dir(const std::string& path)
{
    const std::string folder = without_trailing_slash(absolute_of(path));
    // One level only: a missing parent fails with its errno, and an existing folder fails with
    // EEXIST, which callers such as FILE_copy_recursive ignore.
    if (mkdir(folder.c_str(), 0777) != 0) return system_status(errno);
    // Only a folder this call made is handed over by the owner rule.
    FILE_give_made_file(folder);
    return 0;
}

bool FILE_make_private_folders(const std::string& folder)
{
    const std::string path = without_trailing_slash(absolute_of(folder));
    // Each prefix ending before a '/' is made with 0700, then the whole path; starting at 1 skips
    // the empty prefix before a leading '/'. Example: "/a/b" tries "/a" then "/a/b". Existing
    // folders keep their mode.
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0700);  // existing: EEXIST
    // Success is judged by the end state, so intermediate mkdir failures do not matter when the
    // folder is there.
    return FILE_is_dir(path) == 1;
}

// ===========================================================================
// [made for another account]
// ===========================================================================

namespace {
// The single rule set by FILE_give_made_files_to; the mutex guards it against calls from several
// threads.
struct made_file_owner {
    std::mutex lock;
    std::string folder;  // with a trailing slash; empty: off
    uid_t uid = 0;
    gid_t gid = 0;
};
// A function-local static is built on first use, whatever the order of static initialisation.
made_file_owner& owner_rule()
{
    static made_file_owner rule;
    return rule;
}

// The owner for path, or false when the rule does not cover it.
bool owner_for(const std::string& path, uid_t* uid, gid_t* gid)
{
    made_file_owner& rule = owner_rule();
    std::lock_guard<std::mutex> hold(rule.lock);
    if (rule.folder.empty()) return false;
    const std::string p = absolute_of(path);
    // Matches the folder itself (p + "/" equal to the rule) or any path starting with the folder
    // and its '/'; "/data2" does not match a rule for "/data/".
    if (p.compare(0, rule.folder.size(), rule.folder) != 0 && p + "/" != rule.folder) return false;
    *uid = rule.uid;
    *gid = rule.gid;
    return true;
}

void owner_failed(const std::string& path, int e)
{
    log_line(LOG_ERROR, "FILE", "Could not give %s to its folder's owner: %s", path.c_str(), strerror(e));
}
}  // namespace

void FILE_give_made_files_to(const std::string& folder, uid_t uid, gid_t gid)
{
    made_file_owner& rule = owner_rule();
    std::lock_guard<std::mutex> hold(rule.lock);
    // An empty folder turns the rule off; otherwise it is stored absolute with exactly one
    // trailing '/', as owner_for's prefix test needs.
    rule.folder = folder.empty() ? std::string() : without_trailing_slash(absolute_of(folder)) + "/";
    rule.uid = uid;
    rule.gid = gid;
}

void FILE_give_made_file(const std::string& path)
{
    uid_t uid;
    gid_t gid;
    // lchown changes a link itself, never its target; a failure is logged and otherwise ignored.
    if (owner_for(path, &uid, &gid) && lchown(path.c_str(), uid, gid) != 0) owner_failed(path, errno);
}

void FILE_give_made_fd(int fd, const std::string& path)
{
    uid_t uid;
    gid_t gid;
    // Changing by descriptor reaches the file that was opened, whatever its name now leads to.
    if (owner_for(path, &uid, &gid) && fchown(fd, uid, gid) != 0) owner_failed(path, errno);
}

status_t FILE_delete_file(const std::string& path)
{
    // An empty path would turn into the base folder itself; it is refused instead.
    if (path.empty()) return errno_status(ENOENT);
    std::string p = absolute_of(path);
    // A trailing '/' selects rmdir, so a folder path must end in '/' to be removed; unlink is used
    // only for other paths.
    if (p.back() == '/') {
        if (rmdir(without_trailing_slash(p).c_str()) != 0) return system_status(errno);
    } else if (unlink(p.c_str()) != 0) {
        return system_status(errno);
    }
    return 0;
}

status_t FILE_delete_dir_recursive(const std::string& folder)
{
    // The folder given may itself be a link: remove the link, never what it
    // points at.
    struct stat st;
    std::string bare = without_trailing_slash(absolute_of(folder));
    // lstat does not follow the link, so a link to a folder is removed as a link.
    if (!bare.empty() && lstat(bare.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return FILE_delete_file(bare);

    std::vector<std::string> names;
    std::vector<int> is_folder;
    // folder must end in '/', as FILE_get_dir_contents requires, because names are appended to it
    // directly.
    int n = FILE_get_dir_contents(folder, LIST_ALL, names, is_folder);
    for (int i = 0; i < n; ++i) {
        // Links are listed as files, so a link to a folder is unlinked here
        // and its target is left alone.
        status_t s = is_folder[i] ? FILE_delete_dir_recursive(folder + names[i] + "/")
                                  : FILE_delete_file(folder + names[i]);
        // The first failure stops the walk; entries already removed stay removed.
        if (s != 0) return s;
    }
    // folder ends in '/', so this removes the now empty folder with rmdir.
    return FILE_delete_file(folder);
}

status_t FILE_clear_read_only(const std::string& path)
{
    std::string p = absolute_of(path);
    struct stat st;
    if (stat(p.c_str(), &st) != 0) return system_status(errno);
    // Only the owner's write bit is added, and only when missing; the 07777 mask keeps the other
    // bits, set-id bits included.
    if ((st.st_mode & S_IWUSR) == 0 && chmod(p.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0)
        return system_status(errno);
    return 0;
}

// ===========================================================================
// [regular]
// ===========================================================================

namespace {

// Opens an absolute path read-only when it names a regular file (after
// links). Answers the descriptor, or -1 with *err (an errno) or, for another
// type of file, *bad_mode set and *err 0.
int open_regular_fd(const std::string& path, int* err, mode_t* bad_mode)
{
    *err = 0;
    *bad_mode = 0;
    struct stat st;
    // stat follows links, so a link to a regular file is accepted.
    if (stat(path.c_str(), &st) != 0) {
        *err = errno;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *bad_mode = st.st_mode;
        return -1;
    }
    // The file may be swapped for a pipe after the test: a non-blocking open
    // cannot hang on it, and fstat tells what was really opened.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    // From here only the opened descriptor's type counts; a failed fstat on a regular file reports
    // its errno, any other type reports its mode.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *err = S_ISREG(st.st_mode) ? errno : 0;
        *bad_mode = st.st_mode;
        ::close(fd);
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    // Blocking mode is restored for the caller's reads; if fcntl fails the descriptor stays
    // non-blocking.
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::mutex g_followed_lock;
// Guarded by g_followed_lock; holds each followed link folder so it is logged only once.
std::set<std::string> g_followed_links;  // logged once per process

}  // namespace

status_t FILE_not_regular_status(mode_t mode)
{
    // Answers 0 for a regular file, so any mode may be passed. Folders map to EISDIR; pipes,
    // sockets and devices to their installer codes; anything else to the general one.
    if (S_ISREG(mode)) return 0;
    if (S_ISDIR(mode)) return errno_status(EISDIR);
    if (S_ISFIFO(mode)) return make_status_code(STATUS_INSTALLER, ERR_NOT_REGULAR_PIPE);
    if (S_ISSOCK(mode)) return make_status_code(STATUS_INSTALLER, ERR_NOT_REGULAR_SOCKET);
    if (S_ISCHR(mode) || S_ISBLK(mode)) return make_status_code(STATUS_INSTALLER, ERR_NOT_REGULAR_DEVICE);
    return make_status_code(STATUS_INSTALLER, ERR_NOT_REGULAR_OTHER);
}

const char* FILE_kind_name(mode_t mode)
{
    // The empty name for a regular file lets callers print nothing for it.
    if (S_ISREG(mode)) return "";
    if (S_ISDIR(mode)) return "folder";
    if (S_ISFIFO(mode)) return "named pipe";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
    return "special file";
}

int FILE_open_regular(const std::string& path, status_t* code)
{
    int err = 0;
    mode_t bad_mode = 0;
    const int fd = open_regular_fd(absolute_of(path), &err, &bad_mode);
    // An errno from the system wins; with none, the file's type decides the status.
    if (fd < 0) *code = err ? errno_status(err) : FILE_not_regular_status(bad_mode);
    else *code = 0;
    return fd;
}

status_t FILE_check_write_path(const std::string& root, const std::string& rel, std::string* subject)
{
    // A link is followed only when both the link and the folder it leads to belong to the
    // effective user.
    const uid_t me = geteuid();
    // Each '/' in rel ends one folder prefix to test, outermost first; the last component is never
    // tested. Example: rel "a/b/f" tests root + "a", then root + "a/b". root is joined as it is,
    // so it carries its own trailing '/'.
    for (size_t i = rel.find('/'); i != std::string::npos; i = rel.find('/', i + 1)) {
        // A leading '/' in rel gives an empty prefix, which is skipped.
        if (i == 0) continue;
        const std::string folder = root + rel.substr(0, i);
        struct stat link_st;
        if (lstat(folder.c_str(), &link_st) != 0) {
            // Nothing below a missing folder can exist either, so the rest of the path needs no
            // test.
            if (errno == ENOENT) return 0;  // made later as a real folder
            if (subject) *subject = folder;
            return errno_status(errno);
        }
        if (S_ISDIR(link_st.st_mode)) continue;
        // A file or other non-folder where a folder is needed fails with ENOTDIR.
        if (!S_ISLNK(link_st.st_mode)) {
            if (subject) *subject = folder;
            return errno_status(ENOTDIR);
        }
        status_t refusal = 0;
        struct stat target_st;
        // Tested in order: link owner, that the link resolves, that it leads to a folder, that
        // folder's owner; the first failure is the refusal.
        if (link_st.st_uid != me) {
            refusal = make_status_code(STATUS_INSTALLER, ERR_FOREIGN_LINK);
        } else if (stat(folder.c_str(), &target_st) != 0) {
            refusal = errno_status(errno);
        } else if (!S_ISDIR(target_st.st_mode)) {
            refusal = errno_status(ENOTDIR);
        } else if (target_st.st_uid != me) {
            refusal = make_status_code(STATUS_INSTALLER, ERR_LINK_TO_FOREIGN);
        }
        if (refusal) {
            if (subject) *subject = folder;
            log_line(LOG_ERROR, "FIL", "Not following %s: %s", folder.c_str(), get_error_message(refusal).c_str());
            return refusal;
        }
        std::lock_guard<std::mutex> hold(g_followed_lock);
        // insert reports true only the first time, so each folder is logged once per process;
        // realpath's buffer is freed afterwards.
        if (g_followed_links.insert(folder).second) {
            char* target = realpath(folder.c_str(), nullptr);
            log_line(LOG_INFO, "FIL", "Following the symbolic link %s to %s (link and folder belong to uid %u)",
                     folder.c_str(), target ? target : "?", static_cast<unsigned>(me));
            std::free(target);
        }
    }
    return 0;
}

std::string FILE_error_text(status_t code, const std::string& subject)
{
    const std::string message = get_error_message(code);
    if (subject.empty()) return message;
    static const std::string lead = "The path ";
    // A message starting "The path " is merged with the subject: "/x" and "The path is busy." give
    // "/x is busy."; others become "subject: message".
    if (message.compare(0, lead.size(), lead) == 0) return subject + " " + message.substr(lead.size());
    return subject + ": " + message;
}

// ===========================================================================
// [replace]
// ===========================================================================

namespace {

// Shared by every temporary name in the process; the atomic pre-increment keeps two threads from
// taking the same number.
std::atomic<unsigned> g_temp_counter{0};

// A name beside the target that no other writer in this or another process
// picks at the same time.
std::string temp_name_for(const std::string& target)
{
    // Example: "/d/f" in process 42 gives "/d/f.~tmp42_1" for its first name.
    return target + ".~tmp" + std::to_string(getpid()) + "_" + std::to_string(++g_temp_counter);
}

// The process's umask, read without changing it (umask() would, for a moment,
// for every thread).
mode_t current_umask()
{
    static const mode_t fallback = 022;
    // The "e" flag opens with close-on-exec; a missing file or line leaves the 022 fallback.
    std::FILE* f = std::fopen("/proc/self/status", "re");
    if (!f) return fallback;
    char line[256];
    mode_t mask = fallback;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "Umask:", 6) == 0) {
            // The value is read as octal, as the status file writes it: "0022" gives 022.
            mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8)) & 0777;
            break;
        }
    std::fclose(f);
    return mask;
}

// What may be replaced: a regular file, a symbolic link (replaced itself, its
// target untouched) or nothing. *mode gets the permission bits the new file
// carries: the regular file's, else 0644 less the umask.
status_t check_replace_target(const std::string& target, mode_t* mode)
{
    struct stat st;
    // A missing target is a new file: its bits are 0644 less the umask, so umask 027 gives 0640.
    if (lstat(target.c_str(), &st) != 0) {
        *mode = 0644 & ~current_umask();
        return 0;
    }
    // Folders, pipes, devices and sockets are refused with the status FILE_not_regular_status
    // gives.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return FILE_not_regular_status(st.st_mode);
    *mode = S_ISREG(st.st_mode) ? (st.st_mode & 07777) : (0644 & ~current_umask());
    return 0;
}

void sync_folder_of(const std::string& file)
{
    std::string folder = path_folder(file);
    // path_folder answers short paths whole; those and empty answers fall back to the working
    // folder.
    if (folder.empty() || folder == file) folder = ".";
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        // Syncing the folder makes the rename itself durable; a failure here is ignored, as the
        // file is already in place.
        fsync(fd);
        ::close(fd);
    }
}

// Syncs the finished temporary file and renames it over the target; on any
// failure the temporary file is removed and the target is untouched.
int commit_temp(const std::string& temp, const std::string& target)
{
    // Reopened only for fsync, since x_ofstream has already closed its own stream.
    int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    int err = 0;
    if (fd < 0 || fsync(fd) != 0) err = errno;
    if (fd >= 0) ::close(fd);
    // rename swaps the target in one step, so readers see either the old file or the new one.
    if (err == 0 && rename(temp.c_str(), target.c_str()) != 0) err = errno;
    if (err != 0) {
        unlink(temp.c_str());
        return err;
    }
    sync_folder_of(target);
    return 0;
}

// Writes what produce() hands out into a new file beside the target, then
// renames it over the target. Answers 0 or the errno of the first failure.
int replace_file(const std::string& target, mode_t mode, const std::function<int(int fd)>& produce,
                 const FILE_replace_rules& rules = FILE_replace_rules())
{
    std::string temp;
    // Without a part suffix each call gets a fresh name; with one the name is fixed, so a leftover
    // is removed first, as O_EXCL below would refuse it.
    if (rules.part_suffix.empty()) {
        temp = temp_name_for(target);
    } else {
        temp = target + rules.part_suffix;
        unlink(temp.c_str());  // a leftover of an interrupted run
    }
    // O_EXCL with O_NOFOLLOW refuses any existing file or link at the temporary name.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    // Ownership is decided by the target path, where the file will end up.
    FILE_give_made_fd(fd, target);
    // open() is subject to the umask; the bits asked for are the ones wanted
    // (after the chown, which clears set-id bits).
    fchmod(fd, mode);
    // produce writes everything through fd and answers 0 or an errno; fd is closed here, not by
    // produce.
    int err = produce(fd);
    if (err == 0 && rules.sync_file && fsync(fd) != 0) err = errno;
    // close can report a deferred write error, so its result counts when nothing failed before.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && rename(temp.c_str(), target.c_str()) != 0) err = errno;
    if (err != 0) {
        unlink(temp.c_str());
        return err;
    }
    // Syncing the folder only makes the rename durable; the new file is visible either way.
    if (rules.sync_folder) sync_folder_of(target);
    return 0;
}

}  // namespace

// ===========================================================================
// [copy]
// ===========================================================================

status_t FILE_copy_file(const std::string& source, const std::string& dest)
{
    std::string src = absolute_of(source);
    std::string dst = absolute_of(dest);
    int open_err = 0;
    mode_t bad_mode = 0;
    // Links to regular files are followed; folders, pipes and devices are refused with their own
    // status.
    int in = open_regular_fd(src, &open_err, &bad_mode);
    if (in < 0) {
        if (open_err) return system_status(open_err);
        return S_ISDIR(bad_mode) ? system_status(EISDIR) : FILE_not_regular_status(bad_mode);
    }
    struct stat st;
    if (fstat(in, &st) != 0) {
        open_err = errno;
        ::close(in);
        return system_status(open_err);
    }
    // The new file takes the source's permission bits; the lambda copies in 256 KiB pieces until
    // read answers 0.
    int err = replace_file(dst, st.st_mode & 07777, [in](int out) {
        std::vector<char> buf(256 * 1024);
        for (;;) {
            ssize_t n = read(in, buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (n == 0) return 0;
            if (!FILE_write_fully(out, buf.data(), static_cast<size_t>(n))) return errno;
        }
    });
    ::close(in);
    return err ? system_status(err) : 0;
}

status_t FILE_copy_recursive(const std::string& source, const std::string& dest)
{
    // Anything that is not a folder, a missing path included, goes to FILE_copy_file, which then
    // reports the error.
    if (!FILE_is_dir(source)) return FILE_copy_file(source, dest);
    std::string src = with_trailing_slash(source);
    std::string dst = with_trailing_slash(dest);
    // The result is ignored, so an existing folder is merged into; a folder that cannot be made
    // shows up as failed copies inside it.
    FILE_make_dir(dst);  // an existing folder is fine
    std::vector<std::string> names;
    std::vector<int> is_folder;
    int n = FILE_get_dir_contents(src, LIST_ALL, names, is_folder);
    for (int i = 0; i < n; ++i) {
        // The first failure stops the copy; what was copied stays.
        status_t s = FILE_copy_recursive(src + names[i], dst + names[i]);
        if (s != 0) return s;
    }
    return 0;
}

// ===========================================================================
// [listing]
// ===========================================================================

namespace {

// Byte order after folding A-Z to a-z; a prefix sorts first.
bool folded_less(const std::string& a, const std::string& b)
{
    // Example: "apple" sorts before "Banana", since 'a' < 'b' after folding, and "ab" before "abc"
    // as a prefix. Only ASCII letters fold; other bytes compare as unsigned values.
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

bool listing_keeps(int kind, const std::string& name)
{
    // "." and ".." are never listed; LIST_NO_DOT_NAMES also drops every name starting with '.'.
    if (name.empty() || name == "." || name == "..") return false;
    if (kind == LIST_NO_DOT_NAMES) return name[0] != '.';
    return true;
}

}  // namespace

int FILE_get_dir_contents(const std::string& folder, int kind, std::vector<std::string>& names,
                          std::vector<int>& is_folder)
{
    names.clear();
    is_folder.clear();
    std::string path = absolute_of(folder);
    // Paths over three bytes must end in a separator, or an alert is raised and nothing is listed;
    // short roots such as "/" pass without one.
    if (path.size() > 3 && path.back() != '/' && path.back() != '\\') {
        BTN_alert("Working path does not appear to be a directory!",
                  "This is not consistent with my labelling practices!",
                  "I need to end all paths with the directory indicator!", path, ALERT_INTERNAL,
                  "FILE_ops", __LINE__);
        return 0;
    }
    DIR* dir = opendir(path.empty() ? "." : path.c_str());
    if (!dir) return 0;
    std::vector<std::pair<std::string, int>> entries;
    while (struct dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (!listing_keeps(kind, name)) continue;
        int folder_flag = 0;
        // d_type is used when the file system gives it; links report DT_LNK and so are listed as
        // files.
        if (e->d_type == DT_DIR) {
            folder_flag = 1;
        } else if (e->d_type == DT_UNKNOWN) {
            // AT_SYMLINK_NOFOLLOW keeps the same rule when the type is unknown: a link to a folder
            // is not a folder here.
            struct stat st;
            if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
                folder_flag = 1;
        }
        // Names stay the bytes the file system holds, so that paths built from
        // them reach the same entries.
        entries.emplace_back(std::move(name), folder_flag);
    }
    closedir(dir);
    // readdir's order depends on the file system; sorting makes the listing repeatable.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return folded_less(a.first, b.first); });
    names.reserve(entries.size());
    is_folder.reserve(entries.size());
    for (auto& e : entries) {
        names.push_back(std::move(e.first));
        is_folder.push_back(e.second);
    }
    // The count equals the size of both vectors; 0 also stands for a folder that could not be
    // opened.
    return static_cast<int>(names.size());
}

// ===========================================================================
// [whole]
// ===========================================================================

status_t FILE_read_all(const std::string& path, std::vector<char>& bytes)
{
    bytes.clear();
    status_t refused = 0;
    int fd = FILE_open_regular(path, &refused);
    // Failed opens and files that are not regular answer the status FILE_open_regular set, before
    // any read.
    if (fd < 0) return refused;
    int err = 0;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        err = errno;
    } else {
        // Exactly the size fstat reported is read; bytes added after fstat are not read.
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < bytes.size()) {
            ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            if (n == 0) {
                // Shrank while we read: what we have is not the whole file.
                err = EIO;
                break;
            }
            got += static_cast<size_t>(n);
        }
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        // Swapping with an empty vector frees the memory as well, so a failure leaves bytes empty.
        std::vector<char>().swap(bytes);
        return errno_status(err);
    }
    return 0;
}

bool FILE_write_fully(int fd, const void* bytes, size_t size)
{
    const char* data = static_cast<const char*>(bytes);
    while (size > 0) {
        // Each write asks for at most 1 GiB (1 << 30 bytes); larger buffers take several calls.
        ssize_t n = write(fd, data, size > (1u << 30) ? (1u << 30) : size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            // A write of zero bytes would loop for ever; it is reported as EIO, with errno set for
            // callers that read it.
            errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

status_t FILE_replace(const std::string& path, const std::function<int(int fd)>& produce,
                      const FILE_replace_rules& rules)
{
    // The target is resolved against the base folder before its type is tested.
    const std::string target = absolute_of(path);
    mode_t mode = 0;
    const status_t refused = check_replace_target(target, &mode);
    if (refused) return refused;
    const int err = replace_file(target, mode, produce, rules);
    return err ? errno_status(err) : 0;
}

status_t FILE_replace_by_rename(const std::string& finished, const std::string& path,
                                const FILE_replace_rules& rules)
{
    const std::string target = absolute_of(path);
    mode_t mode = 0;
    const status_t refused = check_replace_target(target, &mode);
    if (refused) return refused;
    // Unlike a failed FILE_replace, a failure leaves the finished file to the
    // caller.
    uid_t uid;
    gid_t gid;
    int err = 0;
    // Ownership follows the target path, as in replace_file; a failed chown is only logged.
    if (owner_for(target, &uid, &gid) && lchown(finished.c_str(), uid, gid) != 0) owner_failed(target, errno);
    // The finished file gets the bits check_replace_target chose: the old file's, or 0644 less the
    // umask.
    if (chmod(finished.c_str(), mode) != 0) err = errno;
    if (!err && rules.sync_file) {
        const int fd = ::open(finished.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fsync(fd) != 0) err = errno;
        if (fd >= 0) ::close(fd);
    }
    // No unlink on failure: the finished file stays where it was.
    if (!err && rename(finished.c_str(), target.c_str()) != 0) err = errno;
    if (err) return errno_status(err);
    if (rules.sync_folder) sync_folder_of(target);
    return 0;
}

status_t FILE_write_all(const std::string& path, const void* data, size_t size)
{
    // FILE_write_fully leaves errno set on failure, which becomes the status; the default replace
    // rules apply.
    return FILE_replace(path, [&](int fd) { return FILE_write_fully(fd, data, size) ? 0 : errno; });
}

status_t FILE_write_all(const std::string& path, const std::string& bytes)
{
    return FILE_write_all(path, bytes.data(), bytes.size());
}

// The path is used as given, with no base folder and no regular-file test.
FILE* FILE_open_file(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

// ===========================================================================
// [ouf]
// ===========================================================================

x_ofstream::~x_ofstream() { close(); }

void x_ofstream::open(const std::string& path, std::ios_base::openmode mode)
{
    // A stream already open refuses a second open and sets failbit rather than closing the first.
    if (is_open()) {
        setstate(std::ios_base::failbit);
        return;
    }
    // With target_ and temp_ empty, close() treats the stream as plain and commits nothing.
    target_.clear();
    temp_.clear();
    std::ofstream::open(path, mode);
}

void x_ofstream::open_replacing(const std::string& path, std::ios_base::openmode mode)
{
    if (is_open()) {
        setstate(std::ios_base::failbit);
        return;
    }
    target_ = path;
    // Writing goes to a temporary name; the target is replaced only by close().
    temp_ = temp_name_for(path);
    std::ofstream::open(temp_, mode);
    // A temporary file that cannot be made leaves the stream closed and plain.
    if (!is_open()) {
        target_.clear();
        temp_.clear();
    }
}

void x_ofstream::close()
{
    if (!is_open()) return;
    flush();
    // The state after flush decides: a failed write or flush drops the temporary file.
    bool good_so_far = good();
    std::ofstream::close();
    // A plain stream has nothing to commit.
    if (target_.empty()) return;
    std::string target;
    std::string temp;
    // Swapping empties target_ and temp_, so the stream is plain again after close.
    target.swap(target_);
    temp.swap(temp_);
    // A short or failed write must not replace a good file.
    if (!good_so_far || fail()) {
        unlink(temp.c_str());
        setstate(std::ios_base::failbit);
        return;
    }
    // A replaced file keeps its permission bits; a new one has the stream's
    // default (0666 less the umask).
    struct stat st;
    // stat follows a link, so a link's target lends its bits while the rename replaces the link
    // itself.
    if (stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) chmod(temp.c_str(), st.st_mode & 07777);
    // A failed commit removes the temporary file and sets failbit; the old target stays.
    if (commit_temp(temp, target) != 0) setstate(std::ios_base::failbit);
}

int ouf_open(x_ofstream& stream, const std::string& path, int type, int version,
             const std::string& notice)
{
    if (type != OUF_BINARY && type != OUF_TEXT) {
        BTN_alert("Bad ouf_open type!", path, "", "", ALERT_INTERNAL, "FILE_ops", __LINE__);
        return 0;
    }
    std::string p = absolute_of(path);
    // The last three bytes are lowercased: "SAVE.DAT" becomes "SAVE.dat".
    if (p.size() >= 4)
        for (size_t i = p.size() - 3; i < p.size(); ++i)
            p[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(p[i])));

    // Two tries: after the first failure the file's folder is made, one level only, and the open
    // tried again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Closing and clearing first makes the stream reusable: a stream still open is committed
        // by this close, and failbit from a failed try is reset.
        stream.close();
        stream.clear();
        if (type == OUF_TEXT) {
            stream.open_replacing(p, std::ios_base::out | std::ios_base::trunc);
            stream.setf(std::ios_base::fixed, std::ios_base::floatfield);
            stream << "I\n" << version << " version";
            if (notice != "no-copyright-string") stream << notice;
            stream << "\n";
        } else {
            stream.open_replacing(p, std::ios_base::out | std::ios_base::trunc | std::ios_base::binary);
            // Binary files start with 'i' and the version as four bytes, lowest first: version 258
            // gives 'i', 2, 1, 0, 0.
            unsigned char header[5] = {'i', static_cast<unsigned char>(version & 0xFF),
                                       static_cast<unsigned char>((version >> 8) & 0xFF),
                                       static_cast<unsigned char>((version >> 16) & 0xFF),
                                       static_cast<unsigned char>((version >> 24) & 0xFF)};
            stream.write(reinterpret_cast<const char*>(header), sizeof header);
        }
        // Success means the temporary file is open and the header went in; the file appears under
        // its name only when the caller closes the stream.
        if (stream.is_open() && stream.good()) return 1;
        // Only the last three bytes were lowercased, so the folder part is unchanged.
        if (attempt == 0) FILE_make_dir(path_folder(p));
    }
    stream.close();
    stream.clear();
    BTN_alert(translate("I could not save the file! Could the directory that the file sits in be "
                        "missing? Or flagged as READ-ONLY by the operating system? (Windows "
                        "machines typically do this)."),
              p, translate("Could the file be flagged as read-only? This happens in Windows if you "
                           "copy it from a CD!"),
              translate("Try putting this app in the background and then flag the file as NOT "
                        "read-only, or creating the folder listed in the path above."),
              ALERT_WARNING, "FILE_ops", __LINE__);
    return 0;
}

// ===========================================================================
// [volumes]
// ===========================================================================

status_t FILE_get_disk_space(const std::string& path, uint64_t* total_bytes, uint64_t* free_bytes)
{
    // The space is measured for the folder holding path, so the file need not exist: "/d/new.bin"
    // measures "/d/".
    std::string folder = absolute_of(path_folder(path));
    struct statvfs vfs;
    if (statvfs(folder.empty() ? "." : folder.c_str(), &vfs) != 0) return system_status(errno);
    if (total_bytes) *total_bytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    // f_bavail counts the blocks an unprivileged process may use, which can be fewer than all free
    // blocks.
    if (free_bytes) *free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return 0;
}

namespace {

struct mount_row {
    std::string device;
    std::string mount_point;
    std::string fs_type;
};

// The mount table escapes blank, tab, newline and backslash as \ooo.
std::string unescape_mount_field(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // An escape needs a backslash and three octal digits, the first 0 to 3 so the value fits
        // in a byte; anything else is copied as is. Example: "\040" gives 4 * 8 = 32, a blank.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
            s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<mount_row> parse_mount_table(const std::string& table)
{
    std::vector<mount_row> rows;
    size_t pos = 0;
    while (pos < table.size()) {
        size_t eol = table.find('\n', pos);
        if (eol == std::string::npos) eol = table.size();
        std::string line = table.substr(pos, eol - pos);
        pos = eol + 1;
        std::string fields[3];
        size_t i = 0;
        // Only the first three fields are read: device, mount point and type, split on blanks and
        // tabs.
        for (int f = 0; f < 3; ++f) {
            i = line.find_first_not_of(" \t", i);
            if (i == std::string::npos) break;
            size_t j = line.find_first_of(" \t", i);
            if (j == std::string::npos) j = line.size();
            fields[f] = line.substr(i, j - i);
            i = j;
        }
        // A line with fewer than three fields is skipped.
        if (fields[2].empty()) continue;
        rows.push_back({unescape_mount_field(fields[0]), unescape_mount_field(fields[1]), fields[2]});
    }
    return rows;
}

bool is_optical_mount(const mount_row& r)
{
    // Matches by device name or by the file-system types of optical discs.
    return r.device.compare(0, 7, "/dev/sr") == 0 || r.device.compare(0, 10, "/dev/cdrom") == 0 ||
           r.fs_type == "iso9660" || r.fs_type == "udf";
}

std::string read_mount_table()
{
    // /proc files report size 0, so read them as a stream.
    std::string text;
    // Read in pieces until fread answers 0, as the size cannot be known first.
    FILE* f = std::fopen("/proc/self/mounts", "r");
    if (!f) return text;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

// True when path lies inside the folder root (root without trailing '/').
bool path_is_under(const std::string& path, const std::string& root)
{
    // Every path lies under "/".
    if (root == "/") return true;
    // The byte after the root must be '/' or the end: "/media/cd2" is not under "/media/cd".
    return path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/');
}

}  // namespace

std::vector<std::string> FILE_optical_mount_roots(const std::string& mount_table)
{
    std::vector<std::string> roots;
    for (const mount_row& r : parse_mount_table(mount_table))
        if (is_optical_mount(r)) roots.push_back(with_trailing_slash(r.mount_point));
    return roots;
}

std::vector<std::string> FILE_optical_roots()
{
    std::vector<std::string> roots;
    // A colon-separated list of folders taken as optical roots ahead of the mount table; empty
    // items are skipped, so "a::b" gives "a/" and "b/".
    std::string listed = env_value("SKYRELM_OPTICAL_ROOTS");
    size_t pos = 0;
    while (pos <= listed.size() && !listed.empty()) {
        size_t colon = listed.find(':', pos);
        if (colon == std::string::npos) colon = listed.size();
        std::string folder = listed.substr(pos, colon - pos);
        if (!folder.empty()) roots.push_back(with_trailing_slash(folder));
        pos = colon + 1;
    }
    for (std::string& r : FILE_optical_mount_roots(read_mount_table()))
        if (std::find(roots.begin(), roots.end(), r) == roots.end()) roots.push_back(std::move(r));
    return roots;
}

std::string FILE_find_optical_drive(const std::function<bool(const std::string& root)>& test)
{
    // The first root, in FILE_optical_roots order, that passes test is answered; none gives an
    // empty string.
    for (const std::string& root : FILE_optical_roots())
        if (test(root)) return root;
    return std::string();
}

status_t FILE_eject_media(const std::string& path)
{
    std::string p = absolute_of(path);
    // The innermost mount holding the path decides; only an optical device
    // has anything to eject.
    const mount_row* best = nullptr;
    std::vector<mount_row> rows = parse_mount_table(read_mount_table());
    for (const mount_row& r : rows) {
        // "/" is kept whole; other mount points lose a trailing '/' for path_is_under.
        std::string mp = r.mount_point == "/" ? r.mount_point : without_trailing_slash(r.mount_point);
        // The longest mount point holding the path is the innermost; >= lets a later row of equal
        // length win, so the last mount on one point decides.
        if (path_is_under(p, mp) && (!best || mp.size() >= without_trailing_slash(best->mount_point).size()))
            best = &r;
    }
    // Not an error: a path on no optical mount, or on one not backed by a /dev node, has nothing
    // to eject and answers 0.
    if (!best || !is_optical_mount(*best) || best->device.compare(0, 5, "/dev/") != 0) return 0;
    int fd = ::open(best->device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return system_status(errno);
    // The ioctl's errno is kept before close, which could change errno.
    int err = ioctl(fd, CDROMEJECT, 0) != 0 ? errno : 0;
    ::close(fd);
    return err ? system_status(err) : 0;
}

bool FILE_media_watch::changed()
{
    // A fingerprint of every root: the root itself, plus the device, inode and modification time
    // of dvd_version.txt when present; a change in any root counts.
    std::string now;
    for (const std::string& root : FILE_optical_roots()) {
        struct stat st {};
        now += root;
        if (::stat((root + "dvd_version.txt").c_str(), &st) == 0)
            now += ' ' + std::to_string(st.st_dev) + ' ' + std::to_string(st.st_ino) + ' ' +
                   std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec);
        now += '\n';
    }
    // The first call only records the fingerprint, so it answers false.
    const bool differs = looked_ && now != last_;
    looked_ = true;
    last_.swap(now);
    return differs;
}

// ===========================================================================
// [launch]
// ===========================================================================

namespace {

// Set by FILE_set_shutdown_handler; launch_and_quit calls it with save_preferences before exiting.
void (*g_shutdown_handler)(int) = nullptr;

// Blanks separate arguments; a double-quoted run keeps its blanks.
std::vector<std::string> split_arguments(const std::string& text)
{
    // Example: -x "a b" c gives "-x", "a b" and "c"; a bare "" gives one empty argument. Quotes
    // are dropped and cannot be escaped.
    std::vector<std::string> args;
    std::string cur;
    bool in_arg = false;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            in_arg = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (in_arg) args.push_back(cur);
            cur.clear();
            in_arg = false;
        } else {
            cur += c;
            in_arg = true;
        }
    }
    if (in_arg) args.push_back(cur);
    return args;
}

}  // namespace

void FILE_set_shutdown_handler(void (*handler)(int)) { g_shutdown_handler = handler; }

int launch_and_quit(const std::string& program, const std::string& arguments, int save_preferences)
{
    std::string path = program;
    // One trailing separator is cut, so a program path written like a folder still names the file.
    if (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    FILE_make_absolute(path);
    log_line(LOG_INFO, "SYS", "Launching: %s with %s", path.c_str(), arguments.c_str());

    std::vector<std::string> args = split_arguments(arguments);
    std::vector<char*> argv;
    // argv[0] is the absolute path; the pointers into path and args stay valid because neither
    // changes before posix_spawn.
    argv.push_back(const_cast<char*>(path.c_str()));
    for (std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return -1;
    // The program starts clean: no signal this process blocks or ignores
    // (the network layer ignores SIGPIPE) carries over into it.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // POSIX_SPAWN_SETSID starts the program in a new session of its own.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    // posix_spawn does not search PATH, so the program is reached by its absolute path; the
    // environment is passed unchanged.
    int err = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        log_line(LOG_ERROR, "SYS", "Launch failed: %s", std::strerror(err));
        // Only a failed spawn returns, with -1, and this process keeps running.
        return -1;
    }
    // On success this function never returns: the handler runs, the log is flushed and exit(0)
    // ends the process.
    if (g_shutdown_handler) g_shutdown_handler(save_preferences);
    flush_log();
    std::exit(0);
}
