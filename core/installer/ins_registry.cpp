// Install registry, discovery of installs and install-path validation.
#include "installer/ins_registry.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "files/FILE_ops.h"
#include "installer/ins_resume.h"
#include "ui/hl_log.h"

std::vector<std::string> registered_installs;

namespace {

const char* const REGISTRY_NAME = "skyrelm_install_10.txt";
constexpr size_t MAX_LINE = 2047;

// The app-data folder, or empty when the system cannot name one (os_folder
// falls back to "/tmp/", which is no per-user place for the registry).
std::string app_data_folder()
{
    std::string folder;
    os_folder(OS_DIR_PREFS, folder);
    if (folder.empty() || folder == "/tmp/") return "";
    return folder;
}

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
        std::printf("WARNING: I was unable to register this copy of Skyrelm; the Skyrelm updater may not be "
                    "able to find and update Skyrelm!  (I could not locate the user's preferences folder.)\n");
        return;
    }
    const std::string file = folder + REGISTRY_NAME;
    for (const std::string& line : read_lines(file))
        if (line == install_dir) return;

    // The app-data folder itself may not exist yet on a fresh account.
    mkdir(folder.c_str(), 0700);
    FILE* out = FILE_open_file(file, "ab");
    bool ok = out != nullptr;
    if (out) {
        ok = std::fwrite(install_dir.data(), 1, install_dir.size(), out) == install_dir.size() &&
             std::fputc('\n', out) != EOF;
        ok = (std::fclose(out) == 0) && ok;
    }
    if (!ok)
        std::printf("WARNING: I could not write to the file %s to register this copy of Skyrelm for the "
                    "Skyrelm updater.\n",
                    file.c_str());
}

void list_installs(std::vector<std::string>& installs)
{
    installs.clear();
    const std::string folder = app_data_folder();
    if (folder.empty()) {
        std::printf("WARNING: registration of this skyrelm-system folder failed!\n");
        return;
    }
    for (const std::string& line : read_lines(folder + REGISTRY_NAME))
        if (FILE_is_dir(line) == 1) installs.push_back(line);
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

bool install_is_unfinished(const std::string& install_dir)
{
    struct stat st {};
    return lstat(resume_record_path(install_dir).c_str(), &st) == 0;
}
