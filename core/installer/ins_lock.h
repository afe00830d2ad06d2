#pragma once
// One job per install folder (the private temporary folders are in
// installer/ins_temp.h).
//
// The folder lock is an advisory flock on INS_LOCK_FILE inside the install
// folder, held for the whole job: exclusive for a job that changes the folder,
// shared for one that only reads it. Every front end takes it the same way.
// The kernel drops it when its holder dies, so a killed run never blocks the
// next one; the (empty) file itself stays in the folder.
#include <string>

#include "files/FILE_status.h"
#include "installer/ins_temp.h"

extern const char* const INS_LOCK_FILE;  // ".skyrelm-lock"

enum ins_lock_mode { INS_LOCK_EXCLUSIVE, INS_LOCK_SHARED };

enum ins_lock_result {
    INS_LOCK_OK = 0,
    INS_LOCK_BUSY = 1,    // another job holds the folder
    INS_LOCK_FAILED = 2,  // the lock file cannot be opened, or is a link or no plain file (error_text says which)
};

class ins_folder_lock {
public:
    ins_folder_lock() = default;
    ~ins_folder_lock() { release(); }
    ins_folder_lock(const ins_folder_lock&) = delete;
    ins_folder_lock& operator=(const ins_folder_lock&) = delete;

    // Opens (creating it when it can) the lock file of install_dir, which ends
    // in '/', and locks it without waiting. A link or anything but a plain file
    // at the lock file's path is refused, never followed or opened blocking.
    int acquire(const std::string& install_dir, ins_lock_mode mode);
    void release();
    bool held() const { return m_fd >= 0; }

    // After INS_LOCK_FAILED: what went wrong, naming the lock file; and the
    // errno behind it (EROFS, EACCES, ...) or 0.
    const std::string& error_text() const { return m_error; }
    int error_number() const { return m_errno; }

private:
    int m_fd = -1;
    int m_errno = 0;
    std::string m_error;
};

// True when some job holds the lock of install_dir now. Creates nothing: a
// folder without a lock file is not busy.
bool ins_folder_busy(const std::string& install_dir);

// A new install folder: created with one mkdir (so an existing path is
// refused, never shared) and locked exclusively at once. Answers 0, or the
// errno of the failure: EEXIST when the path exists, EWOULDBLOCK when another
// job took the new folder's lock first. Only on 0 did this call create it.
int ins_create_install_folder(const std::string& install_dir, ins_folder_lock& lock);

// Undoes ins_create_install_folder for a job that wrote no file yet: removes
// the lock file and the empty folders below install_dir, bottom up, and then
// install_dir itself. Anything else (a file, a link) stays, with the folders
// that hold it. Never follows a link. True when install_dir is gone.
bool ins_remove_created_folder(const std::string& install_dir);
