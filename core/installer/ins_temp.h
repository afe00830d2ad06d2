#pragma once
// Private temporary folders that a killed run does not leave behind (made
// and cleaned in ins_lock.cpp, beside the folder lock they share a marker
// technique with).
#include <string>

#include "files/FILE_status.h"

// ---- Private temporary folders ---------------------------------------------

// "<base><prefix><pid>-XXXXXX/", mode 0700, holding a marker file that stays
// locked while the folder's process lives. Removing the folder is the
// owner's job (remove()); the destructor only lets go of the marker.
class ins_private_temp {
public:
    ins_private_temp() = default;
    ~ins_private_temp();
    ins_private_temp(const ins_private_temp&) = delete;
    ins_private_temp& operator=(const ins_private_temp&) = delete;

    // base ends in '/'. 0, or a class 3 status code.
    status_t create(const std::string& base, const std::string& prefix);
    const std::string& path() const { return m_path; }  // ends in '/'; empty before create
    // Deletes the folder and everything in it (links are removed, not followed).
    void remove();

private:
    std::string m_path;
    int m_marker = -1;
};

// Deletes the private temporary folders in base left by processes that are
// gone: only folders of this user, named prefix + pid + "-" + six characters,
// whose marker nobody holds (or, with no marker yet, whose pid is dead). Links
// are never followed. Answers how many were deleted.
int ins_clean_stale_temps(const std::string& base, const std::string& prefix);
