#pragma once
// The installer's only road to the file system.
//
// Paths are UTF-8 byte strings with '/' as the separator; a folder path ends
// with '/'. A relative path is taken relative to FILE_base_folder. Operations
// that can fail answer a status code (files/FILE_status.h): class 3 carries
// the errno of the failing system call, class 4 the errno in the catalogue's
// numbering. None of them shows a message; the caller decides. Alerts come
// only from ouf_open (a notice when a file cannot be saved after two
// attempts) and from broken contracts that end the installer (an unknown
// output file type, a folder path without its '/').
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "files/FILE_status.h"

// The Skyrelm-System folder every relative path is resolved against. Host
// initialisation leaves it empty (the process's current directory).
extern std::string FILE_base_folder;
extern int FILE_base_folder_case_sensitive;

enum os_folder_kind {
    OS_DIR_THIS_APP = 0,      // folder of the running program, ending in '/'
    OS_PATH_THIS_APP = 1,     // full path of the running program
    OS_DIR_DESKTOP = 2,       // the user's desktop folder
    OS_DIR_DEFAULT_APPS = 3,  // the same folder as OS_DIR_DESKTOP
    OS_DIR_TEMP = 4,          // $TMPDIR or /tmp
    OS_DIR_PREFS = 5,         // $XDG_DATA_HOME or ~/.local/share
    OS_DIR_CACHE = 6,         // $XDG_CACHE_HOME or ~/.cache: files that can be made again
};

enum listing_kind {
    LIST_NO_DOT_NAMES = 0,  // every entry whose name does not begin with '.'
    LIST_ALL = 2,           // every entry except "." and ".."
};

enum ouf_type { OUF_BINARY = 10000, OUF_TEXT = 10001 };

// ---- Path strings -------------------------------------------------------

// Absolute: the drive form (letter, ':', '\\') or a first byte '/' or '\\'.
bool FILE_is_absolute(const std::string& path);
// Rewrites a path the system handed us into the installer's form.
void FILE_os_path_to_internal(std::string& path);
// Puts FILE_base_folder in front of a relative path.
void FILE_make_absolute(std::string& path);
// Last component ("a/b/" gives "b/"; a path without separator is its own name).
std::string path_file_name(const std::string& path);
// The path without its last component, keeping the separator; a path of three
// bytes or fewer is its own folder.
std::string path_folder(const std::string& path);
// Well-formed UTF-8 as the installer defines it (overlong forms and surrogate
// values pass; an empty range passes).
int FILE_is_utf8(const void* bytes, size_t size);
int FILE_is_utf8(const std::string& text);

// The standard folder of that kind; "/tmp/" when the system cannot tell.
void os_folder(int kind, std::string& path);
// The same, but empty where that answer would be the "/tmp/" fallback, which
// every user shares: for what belongs to the user alone (settings, the
// install registry, caches).
std::string os_user_folder(int kind);

// ---- Tests, folders, copies ---------------------------------------------

int FILE_exists(const std::string& path);  // 1 for an existing non-folder
int FILE_is_dir(const std::string& path);   // 1 for an existing folder
// Creates one folder (the parent must exist); an existing one is class 3, 17.
status_t FILE_make_dir(const std::string& path);
// Makes the folder and every missing folder above it; the ones it makes are
// private to the user (0700), as the user's own folders (preferences,
// caches) should be. True when the folder is there afterwards.
bool FILE_make_private_folders(const std::string& folder);
// Deletes a file, or an empty folder when the path ends with '/'.
status_t FILE_delete_file(const std::string& path);
// Deletes the folder and everything in it. A symbolic link is removed as a
// link; nothing outside the folder is ever touched through one. The first
// failure stops the walk; what was deleted stays deleted.
status_t FILE_delete_dir_recursive(const std::string& folder);
// Gives the owner write permission back when it was missing.
status_t FILE_clear_read_only(const std::string& path);
// Copies one file (with its permission bits), replacing the destination
// atomically.
status_t FILE_copy_file(const std::string& source, const std::string& dest);
// A file, or a folder tree; the first failure stops the copy.
status_t FILE_copy_recursive(const std::string& source, const std::string& dest);
// Lists a folder (path ending in '/') sorted by case-folded bytes; flags[i]
// is 1 for a folder, 0 otherwise (a symbolic link counts as 0 whatever it
// points at). A missing or unreadable folder lists as empty. Returns the count.
int FILE_get_dir_contents(const std::string& folder, int kind, std::vector<std::string>& names,
                          std::vector<int>& is_folder);

// ---- Regular files and links ---------------------------------------------
//
// Only regular files are read or replaced: a pipe, socket or device at a
// file's path is reported, never opened (opening a pipe waits for a writer
// forever). Symbolic links to folders are followed for writing only when the
// link and the folder it leads to both belong to the user running the
// installer, so another user cannot redirect an install out of its folder.

// The status code for a file of this type that is not a regular file
// (ERR_NOT_REGULAR_*; a folder is class 4, EISDIR); 0 for a regular file.
status_t FILE_not_regular_status(mode_t mode);
// "named pipe", "socket", "device", "folder", "special file"; "" for a regular file.
const char* FILE_kind_name(mode_t mode);

// Opens a regular file for reading, following links. The type is checked
// before the open, the open does not block, and the opened file is checked
// again (it may have been swapped meanwhile). Answers the descriptor (in
// blocking mode), or -1 with *code set: the errno status (class 4) or
// FILE_not_regular_status.
int FILE_open_regular(const std::string& path, status_t* code);

// Checks every folder on the way from root (a folder path ending in '/') to
// root + rel: each prefix of rel that ends before a '/'. A folder that is a
// symbolic link passes only when the link and the folder it leads to both
// belong to this process's effective user; each followed link is logged once
// per process. The walk stops at the first folder that does not exist yet
// (it will be made as a real folder). Answers 0, or the code of the refusal
// (ERR_FOREIGN_LINK, ERR_LINK_TO_FOREIGN, a class 4 errno such as ENOTDIR)
// with *subject set to the folder refused.
status_t FILE_check_write_path(const std::string& root, const std::string& rel, std::string* subject);

// The message of a failure about a path, as one line: "PATH is not a regular
// file (named pipe); ..." for messages that begin "The path ...", else
// "PATH: message".
std::string FILE_error_text(status_t code, const std::string& subject);

// ---- Files made for another account --------------------------------------

// Root working in a folder another account owns (an update run with sudo)
// hands what it makes under that folder to the folder's owner, so the owner
// can go on using, locking and updating it. One folder at a time; an empty
// folder turns the rule off. Files made elsewhere are left as they are.
void FILE_give_made_files_to(const std::string& folder, uid_t uid, gid_t gid);
// Gives a file or folder this process made to that owner when it lies under
// the folder (the link itself, never what it points at). The fd form
// changes the open file and needs the path only to test where it lies.
void FILE_give_made_file(const std::string& path);
void FILE_give_made_fd(int fd, const std::string& path);

// ---- Whole files and streams --------------------------------------------

// The whole of a regular file (anything else is refused, see FILE_open_regular).
status_t FILE_read_all(const std::string& path, std::vector<char>& bytes);
// The write-everything loop: false with errno set when a write fails (one
// that makes no progress is EIO).
bool FILE_write_fully(int fd, const void* bytes, size_t size);

// How a replacement is made beside its target.
struct FILE_replace_rules {
    // The new file's name: target + part_suffix (a leftover of an interrupted
    // run is removed first); empty: a name unique to this process and call.
    std::string part_suffix;
    // Sync the folder after the rename, so the new name survives a crash.
    // Without it a crash may bring back the old file, never a partial one.
    bool sync_folder = true;
    // Sync the new file before the rename. A caller that flushes the whole
    // file system later (syncfs) turns it off; until that flush a crash may
    // leave the new name on a short file, which the caller must be able to
    // detect (the installer's scan does).
    bool sync_file = true;
};

// Replaces the file at path with what produce writes into the new file's
// descriptor (answering 0 or an errno): written beside it, synced, then
// renamed over it, so a failed or interrupted write leaves the old file as it
// was and nothing beside it. Only a regular file or a symbolic link is
// replaced (the link itself; what it points at is never written); a pipe,
// socket, device or folder is left alone and answered with
// FILE_not_regular_status. The new file keeps the permission bits of the
// regular file it replaces; a new one gets 0644 less the umask.
status_t FILE_replace(const std::string& path, const std::function<int(int fd)>& produce,
                      const FILE_replace_rules& rules = FILE_replace_rules());
// The same for a file already written elsewhere on the same file system:
// finished gets the bits, is synced and renamed over path. On failure
// finished stays where it is (EXDEV: another file system).
status_t FILE_replace_by_rename(const std::string& finished, const std::string& path,
                                const FILE_replace_rules& rules = FILE_replace_rules());
// Replaces the file with the bytes (FILE_replace).
status_t FILE_write_all(const std::string& path, const void* bytes, size_t size);
status_t FILE_write_all(const std::string& path, const std::string& bytes);
// Plain fopen; the path is used as given (not made absolute).
FILE* FILE_open_file(const std::string& path, const char* mode);

// Output file stream over UTF-8 paths. open() writes straight into the file;
// a stream opened by ouf_open writes a file beside the target and renames it
// over the target on close() only when every write succeeded (otherwise the
// old file stays and close() leaves the stream failed).
class x_ofstream : public std::ofstream {
public:
    x_ofstream() = default;
    ~x_ofstream() override;
    x_ofstream(const x_ofstream&) = delete;
    x_ofstream& operator=(const x_ofstream&) = delete;

    void open(const std::string& path, std::ios_base::openmode mode = std::ios_base::out);
    void close();

    // Used by ouf_open: write to a temporary file and commit it on close().
    void open_replacing(const std::string& path, std::ios_base::openmode mode);

private:
    std::string target_;  // file to replace on close(), empty when writing directly
    std::string temp_;
};

// Opens the file and writes the standard header ("I\n<version> version..."
// for OUF_TEXT, 'i' + 32-bit little-endian version for OUF_BINARY), creating
// one missing folder level. 1 on success; 0 after a warning alert.
int ouf_open(x_ofstream& stream, const std::string& path, int type, int version,
             const std::string& notice);

// ---- Volumes, drives, programs --------------------------------------------

// Total size and bytes free to this user of the volume holding the path's
// folder; either pointer may be null. Class 3 on failure.
status_t FILE_get_disk_space(const std::string& path, uint64_t* total_bytes, uint64_t* free_bytes);

// Optical drive roots, each ending in '/': the folders of SKYRELM_OPTICAL_ROOTS
// (colon-separated) first, then mount points of optical devices in the mount
// table, in table order.
std::vector<std::string> FILE_optical_roots();
// The optical mount points named by a mount table in /proc/self/mounts form.
std::vector<std::string> FILE_optical_mount_roots(const std::string& mount_table);
// The first root the test accepts, or "".
std::string FILE_find_optical_drive(const std::function<bool(const std::string& root)>& test);
// Ejects the disc mounted at the path; a path on no optical mount (a folder
// root) needs nothing and succeeds. Class 3 on failure.
status_t FILE_eject_media(const std::string& path);

// Media arrival by polling: a disc counts as changed when the optical roots
// differ from the last look (a root came or went) or a root's
// "dvd_version.txt" is another file (device, inode, modification time).
// Cheap enough to call a few times a second from the main thread.
class FILE_media_watch {
public:
    // True when anything changed since the previous call; the first call
    // only takes the first look.
    bool changed();

private:
    std::string last_;
    bool looked_ = false;
};

// Starts the program (no shell, its own session) with the argument text split
// at blanks (double quotes group), then shuts the installer down and exits
// with status 0. Returns -1, leaving the installer running, when the program
// cannot be started.
int launch_and_quit(const std::string& program, const std::string& arguments, int save_preferences);
// The application's shutdown sequence, run after a successful launch.
void FILE_set_shutdown_handler(void (*handler)(int save_preferences));
