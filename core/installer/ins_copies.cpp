// Installed copies found on disk.
#include "installer/ins_copies.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "files/FILE_ops.h"

const char* const COPY_MARK_FOLDERS[4] = {"Airfoils", "Instructions", "Output", "Resources"};

bool is_skyrelm_folder(const std::string& folder)
{
    const char* const* wanted = COPY_MARK_FOLDERS;
    std::vector<std::string> names;
    std::vector<int> is_folder;
    FILE_get_dir_contents(folder, LIST_ALL, names, is_folder);
    for (int w = 0; w < 4; ++w) {
        const char* word = wanted[w];
        bool found = false;
        for (size_t i = 0; i < names.size() && !found; ++i)
            found = is_folder[i] && names[i].find(word) != std::string::npos;
        if (!found) return false;
    }
    return true;
}

std::string copy_root_of(const std::string& picked)
{
    std::string folder = picked;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    while (!folder.empty()) {
        if (is_skyrelm_folder(folder)) return folder;
        const std::string parent = path_folder(folder);
        if (parent.empty() || parent == folder) break;
        folder = parent;
    }
    return "";
}

int make_simulator_runnable(const std::string& program)
{
    // Opened without following a link, so the bits land on the file that
    // was checked and never on what a planted link points at.
    const int fd = open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    int err = 0;
    if (fstat(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        err = EACCES;
    } else if (st.st_uid == geteuid()) {
        // Execute where reading is allowed: r-- becomes r-x, nothing more.
        const mode_t wanted = st.st_mode | ((st.st_mode & 0444) >> 2);
        if (wanted != st.st_mode && fchmod(fd, wanted & 07777) != 0) err = errno;
    }
    close(fd);
    return err;
}
