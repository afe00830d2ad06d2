// Desktop launchers of installed copies.
#include "installer/ins_desktop.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "files/FILE_ops.h"
#include "installer/ins_md5.h"
#include "services/hl_log.h"

namespace {

// Every launcher file name starts with this, and remove_orphan_desktop_entries uses it to pick its
// candidates.
const char* const FILE_PREFIX = "skyrelm-10-";
// This key line names the install folder in escaped form and is read back to decide whether a
// launcher is orphaned.
const char* const FOLDER_KEY = "X-Skyrelm-Folder=";

// A value of type string: backslash and the line-break characters escaped,
// a leading blank kept. Other control characters cannot be written.
bool escape_value(const std::string& text, std::string* out)
{
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
        case '\\': *out += "\\\\"; break;
        case '\n': *out += "\\n"; break;
        case '\t': *out += "\\t"; break;
        case '\r': *out += "\\r"; break;
        // Only a leading blank needs "\s"; later blanks stay literal, so " a b" becomes "\sa b".
        case ' ': *out += i == 0 ? "\\s" : " "; break;
        default:
            // Any other control byte, or DEL, makes the whole value unwritable, and callers treat
            // false as a refusal.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
            *out += c;
        }
    }
    return true;
}

std::string unescape_value(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A lone trailing backslash is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (text[++i]) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        // An unknown escape drops its backslash, and an escaped backslash yields a single
        // backslash.
        default: out += text[i];
        }
    }
    return out;
}

// The MD5 hex of the exact folder text names the files, so "/a/b/" and "/a/b" give different keys.
std::string folder_key(const std::string& install_dir) { return ins_md5_hex(install_dir.data(), install_dir.size()); }

// The folder's last component, for the launcher's name.
std::string copy_name(const std::string& install_dir)
{
    std::string bare = install_dir;
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    const size_t slash = bare.rfind('/');
    return slash == std::string::npos ? bare : bare.substr(slash + 1);
}

std::string title_of(const std::string& what, const std::string& install_dir)
{
    const std::string name = copy_name(install_dir);
    // The default folder name adds nothing to the title; a folder "/opt/Beta/" gives "Skyrelm 10
    // (Beta)".
    return name == "Skyrelm 10" ? what : what + " (" + name + ")";
}

// Written beside its place and renamed into it, readable by all (a
// launcher holds nothing private).
int write_file(const std::string& path, const std::string& text)
{
    struct stat st {};
    // A missing path is first created exclusively with mode 0644, without following links. A path
    // that already exists must be a regular file, so a link or folder there gives EEXIST.
    if (lstat(path.c_str(), &st) != 0) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return errno;
        close(fd);
    } else if (!S_ISREG(st.st_mode)) {
        return EEXIST;
    }
    const status_t code = FILE_write_all(path, text);
    if (code) log_line(LOG_WARN, "INS", "Cannot write %s: %s", path.c_str(), get_error_message(code).c_str());
    // Every write failure is reported as EIO, after its details have been logged.
    return code ? EIO : 0;
}

// Makes the folder and the ones above it that are missing.
int make_folders(const std::string& folder)
{
    // Starting at 1 skips the root slash. Every prefix ending before a slash is made, so the last
    // level is made only when the folder ends in '/'.
    for (size_t at = 1; at < folder.size(); ++at) {
        if (folder[at] != '/') continue;
        const std::string part = folder.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    }
    // An existing file along the way also gives EEXIST and is let through, so this final check
    // decides.
    return FILE_is_dir(folder) == 1 ? 0 : ENOTDIR;
}

}  // namespace

std::string desktop_applications_folder()
{
    const std::string data = os_user_folder(OS_DIR_PREFS);
    return data.empty() ? std::string() : data + "applications/";
}

std::string desktop_exec_argument(const std::string& argument)
{
    static const char* const reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string arg;
    for (const char c : argument) {
        // '%' is doubled first, so a path holding "%f" is never read as a field code.
        if (c == '%') arg += "%%";
        else arg += c;
    }
    std::string quoted;
    if (arg.empty() || arg.find_first_of(reserved) != std::string::npos) {
        quoted = "\"";
        for (const char c : arg) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            quoted += c;
        }
        quoted += '"';
    } else {
        quoted = arg;
    }
    // The quoting rule applies to the value after its string escapes are undone.
    std::string value;
    // The quoted text is then string-escaped, so each backslash doubles again: "a b\$" is stored
    // as "a b\\$". A control character gives an empty result, which callers treat as a failure.
    if (!escape_value(quoted, &value)) return std::string();
    return value;
}

namespace {

// The program part of an Exec line. A program path holding '%' is started
// through the shell: GLib's launcher looks for the program under its path
// before it undoes the "%%", and would not find it.
std::string exec_program(const std::string& program)
{
    if (program.find('%') == std::string::npos) return desktop_exec_argument(program);
    const std::string path = desktop_exec_argument(program);
    // The program path becomes $0 of a fixed shell script, so the shell, not GLib, looks the
    // program up; an empty result still signals a control character.
    return path.empty() ? path : "/bin/sh -c " + desktop_exec_argument("exec \"$0\" \"$@\"") + " " + path;
}

}  // namespace

std::string desktop_simulator_file(const std::string& install_dir)
{
    const std::string folder = desktop_applications_folder();
    // Empty when there is no applications folder.
    return folder.empty() ? folder : folder + FILE_PREFIX + folder_key(install_dir) + ".desktop";
}

std::string desktop_installer_file(const std::string& install_dir)
{
    const std::string folder = desktop_applications_folder();
    return folder.empty() ? folder : folder + FILE_PREFIX + "installer-" + folder_key(install_dir) + ".desktop";
}

int write_desktop_entries(const std::string& install_dir, const std::string& simulator_name,
                          const std::string& installer_program)
{
    const std::string folder = desktop_applications_folder();
    if (folder.empty()) return ENOENT;
    std::string folder_value, sim_title, installer_title;
    const std::string sim_exec = exec_program(install_dir + simulator_name);
    const std::string installer_exec = exec_program(installer_program);
    // The actions pass the folder as the installer's launch argument, with "SCN" in front for the
    // scenery wizard, as parse_launch_argument expects.
    const std::string update_exec = installer_exec + " " + desktop_exec_argument(install_dir);
    const std::string scenery_exec = installer_exec + " " + desktop_exec_argument("SCN" + install_dir);
    // Any unwritable piece stops the work before a folder or file is made. An empty installer_exec
    // counts as a failure only when a program was given.
    if (!escape_value(install_dir, &folder_value) || sim_exec.empty() ||
        !escape_value(title_of("Skyrelm 10", install_dir), &sim_title) ||
        !escape_value(title_of("Skyrelm 10 Installer", install_dir), &installer_title) ||
        (!installer_program.empty() && installer_exec.empty())) {
        log_line(LOG_WARN, "INS", "No desktop launcher for %s: its name holds a control character",
                 install_dir.c_str());
        return EINVAL;
    }
    // The folders are made only now, so a refused name leaves no folders behind.
    if (const int err = make_folders(folder)) return err;

    const std::string sim_text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + sim_title +
                                 "\nComment=" + folder_value + "\nExec=" + sim_exec + "\nPath=" + folder_value +
                                 "\nTerminal=false\nCategories=Game;Simulation;\n" + FOLDER_KEY + folder_value + "\n";
    // The simulator's file is written first; if the installer's then fails, the simulator's stays.
    if (const int err = write_file(desktop_simulator_file(install_dir), sim_text)) return err;
    if (installer_program.empty()) return 0;
    // Without an argument the installer offers every registered copy; the
    // actions name this one.
    const std::string installer_text =
        "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + installer_title + "\nComment=" + folder_value +
        "\nExec=" + installer_exec +
        "\nTerminal=false\nCategories=Game;Simulation;\nActions=update;scenery;\n" + FOLDER_KEY + folder_value +
        "\n\n[Desktop Action update]\nName=Update\nExec=" + update_exec +
        "\n\n[Desktop Action scenery]\nName=Add or Remove Scenery\nExec=" + scenery_exec + "\n";
    return write_file(desktop_installer_file(install_dir), installer_text);
}

int remove_orphan_desktop_entries()
{
    const std::string folder = desktop_applications_folder();
    if (folder.empty()) return 0;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return 0;
    std::vector<std::string> names;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        // Only names with the prefix and the ".desktop" ending are taken; the size test keeps the
        // tail comparison within the name.
        if (name.compare(0, std::strlen(FILE_PREFIX), FILE_PREFIX) == 0 && name.size() > 8 &&
            name.compare(name.size() - 8, 8, ".desktop") == 0)
            names.push_back(name);
    }
    // All names are gathered before any unlink, so removing files never disturbs the directory
    // walk.
    closedir(dir);
    int removed = 0;
    for (const std::string& name : names) {
        const std::string path = folder + name;
        struct stat st {};
        // Links, non-regular files and files over 64 KiB are passed over without being read.
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 65536) continue;
        std::vector<char> bytes;
        if (FILE_read_all(path, bytes) != 0) continue;
        const std::string text(bytes.begin(), bytes.end());
        // The key must start a line, and its first such line counts. Without a final newline end
        // is npos, and substr then takes the rest of the text.
        const size_t at = text.find(std::string("\n") + FOLDER_KEY);
        if (at == std::string::npos) continue;
        const size_t start = at + 1 + std::strlen(FOLDER_KEY), end = text.find('\n', start);
        // Recomputing the file names from this folder means a launcher whose key names some other
        // folder does not match and is left alone.
        const std::string install_dir = unescape_value(text.substr(start, end - start));
        // Only a launcher this installer named after that very folder.
        if (install_dir.empty() || install_dir[0] != '/' ||
            (path != desktop_simulator_file(install_dir) && path != desktop_installer_file(install_dir)))
            continue;
        // A folder that still exists keeps its launchers; only a folder that is gone gets its
        // launchers removed.
        if (FILE_is_dir(install_dir) == 1) continue;
        // Only successful unlinks are counted, and a failed one is silent.
        if (unlink(path.c_str()) == 0) {
            ++removed;
            log_line(LOG_INFO, "INS", "Removed the launcher %s: %s is gone", path.c_str(), install_dir.c_str());
        }
    }
    return removed;
}
