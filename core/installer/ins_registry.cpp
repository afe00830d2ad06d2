// Install registry, discovery of installs and install-path validation.
#include "installer/ins_registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "files/FILE_ops.h"
#include "installer/ins_desktop.h"
#include "installer/ins_resume.h"
#include "services/hl_log.h"

std::vector<std::string> registered_installs;

namespace {

const char* const REGISTRY_NAME = "skyrelm_install_10.txt";
constexpr size_t MAX_LINE = 2047;

// The app-data folder, or empty when the system cannot name one.
std::string app_data_folder() { return os_user_folder(OS_DIR_PREFS); }

// Lines end at LF or CR, whichever comes first; blank lines are dropped.
std::vector<std::string> read_lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::vector<char> bytes;
    if (FILE_read_all(path, bytes) != 0) return lines;
    std::string line;
    auto flush = [&] {
        if (!line.empty()) lines.push_back(line);
        line.clear();
    };
    for (char c : bytes) {
        if (c == '\n' || c == '\r') {
            flush();
        } else if (line.size() < MAX_LINE) {
            line += c;
        }
    }
    flush();
    return lines;
}

// Holds an flock on the registry's folder while alive, so two processes that
// register at once both end up in the file. Gives up after a few seconds.
class folder_lock {
public:
    explicit folder_lock(const std::string& folder)
    {
        m_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; m_fd >= 0 && i < 300; ++i) {
            if (flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
                m_held = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~folder_lock()
    {
        if (m_fd >= 0) close(m_fd);
    }
    bool held() const { return m_held; }

private:
    int m_fd = -1;
    bool m_held = false;
};

// The file the registry's bytes live in: a link is written through to its
// target, so a registry kept elsewhere and linked here stays where it is.
std::string file_to_replace(const std::string& file)
{
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return file;
    char real[PATH_MAX];
    return realpath(file.c_str(), real) ? std::string(real) : file;
}

}  // namespace

std::string registry_file_path()
{
    const std::string folder = app_data_folder();
    return folder.empty() ? "" : folder + REGISTRY_NAME;
}

void register_install(const std::string& install_dir)
{
    const std::string folder = app_data_folder();
    if (folder.empty()) {
        console_line(LOG_WARN, "INS",
                     "WARNING: I was unable to register this copy of Skyrelm; the Skyrelm updater may not be "
                     "able to find and update Skyrelm!  (I could not locate the user's preferences folder.)");
        return;
    }
    const std::string file = folder + REGISTRY_NAME;
    auto warn = [&] {
        console_line(LOG_WARN, "INS",
                     "WARNING: I could not write to the file %s to register this copy of Skyrelm for the "
                     "Skyrelm updater.",
                     file.c_str());
    };
    if (!FILE_make_private_folders(folder)) return warn();
    folder_lock lock(folder);
    if (!lock.held()) return warn();
    for (const std::string& line : read_lines(file))
        if (line == install_dir) return;

    const std::string target = file_to_replace(file);
    std::vector<char> bytes;
    struct stat st {};
    if (stat(target.c_str(), &st) == 0) {
        if (FILE_read_all(target, bytes) != 0) return warn();  // never drop the lines already there
    } else {
        // The replacement keeps the file's mode: give a new file the usual one
        // (0644 less the umask) before it is replaced.
        const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return warn();
        close(fd);
    }
    std::string text(bytes.begin(), bytes.end());
    // A last line another tool left without its end would run into ours.
    if (!text.empty() && text.back() != '\n' && text.back() != '\r') text += '\n';
    text += install_dir + "\n";
    const status_t code = FILE_write_all(target, text);
    if (code) {
        log_line(LOG_ERROR, "INS", "Cannot write the install registry %s: %s\n", target.c_str(),
                 get_error_message(code).c_str());
        warn();
    }
}

void list_installs(std::vector<std::string>& installs)
{
    installs.clear();
    const std::string folder = app_data_folder();
    if (folder.empty()) {
        console_line(LOG_WARN, "INS", "WARNING: registration of this skyrelm-system folder failed!");
        return;
    }
    for (const std::string& line : read_lines(folder + REGISTRY_NAME))
        if (FILE_is_dir(line) == 1) installs.push_back(line);
    // A copy that left the list takes its launchers with it.
    remove_orphan_desktop_entries();
}

int validate_install_path(const std::string& folder_name, const std::string& full_path)
{
    if (folder_name.find_first_of("/\\:") != std::string::npos) return INSTALL_PATH_BAD_NAME;

    std::string bare = full_path;
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    struct stat st {};
    if (lstat(bare.c_str(), &st) == 0) return INSTALL_PATH_EXISTS;

    status_t code = FILE_make_dir(bare);
    if (code == 0) {
        code = FILE_delete_file(bare + "/");
        if (code == 0) return INSTALL_PATH_OK;
        log_line(LOG_ERROR, "INS", "Attempting to post-validate the install path %s returned error %s.\n",
                 full_path.c_str(), get_error_message(code).c_str());
        return INSTALL_PATH_OTHER;
    }
    const int e = status_value_of(code);
    if (e == EACCES || e == EPERM) return INSTALL_PATH_DENIED;
    if (e == EROFS) return INSTALL_PATH_READ_ONLY;
    log_line(LOG_ERROR, "INS", "Attempting to validate the install path %s returned error %s.\n",
             full_path.c_str(), get_error_message(code).c_str());
    return INSTALL_PATH_OTHER;
}

std::string install_path_problem(const std::string& full_path, int error_number)
{
    std::string bare = full_path;
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    const std::string parent = path_folder(bare);
    switch (error_number) {
    case ENOENT: return "the folder " + parent + " does not exist (create it first, or choose another place)";
    case ENOTDIR: {
        // The deepest existing path above the folder is the one that is no folder.
        std::string up = parent;
        struct stat st {};
        while (up.size() > 1) {
            std::string bare_up = up.substr(0, up.size() - 1);
            if (lstat(bare_up.c_str(), &st) == 0) return bare_up + " is not a folder";
            up = path_folder(bare_up);
        }
        return "a part of " + full_path + " is not a folder";
    }
    case EACCES:
    case EPERM: return "permission denied: this user may not create folders in " + parent;
    case EROFS: return parent + " is on a read-only file system";
    case ENOSPC:
    case EDQUOT: return "no space left on the disk that holds " + parent;
    case EEXIST: return full_path + " already exists";
    default: return get_error_message(system_status(error_number));
    }
}

bool install_is_unfinished(const std::string& install_dir)
{
    struct stat st {};
    return lstat(resume_record_path(install_dir).c_str(), &st) == 0;
}
