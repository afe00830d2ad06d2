#pragma once
// Zip archive extraction: unpacks a zip archive, from a file or from memory,
// into an output folder. Small archives only (manifests, lookup files): large
// payloads are streamed by the install pipeline, which reads entries itself
// through zip_memory_source.
//
// Entry names are outside input. An entry whose name is absolute, holds a
// backslash or a ".." component is refused (class 5, UNZ_BADZIPFILE) and the
// walk stops; symbolic-link entries and "__MACOSX" entries are skipped; folders
// already on disk below the output folder are never followed if they are
// symbolic links. Nothing is ever created outside the output folder.
//
// Each file is written beside its final name and renamed over it once its
// CRC has been checked, so a failed or interrupted extraction never leaves a
// half-written file where a good one stood. Entries written before a failure
// stay on disk.
#include <minizip/ioapi.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "files/FILE_status.h"

// A byte range read as a zip archive. Open it with
//   unzOpen2_64("", &src.funcs)
// after zip_memory_source_setup; the record must stay alive and unmoved until
// the archive is closed (minizip keeps a pointer to it).
struct zip_memory_source {
    const uint8_t* start = nullptr;
    uint64_t length = 0;
    uint64_t position = 0;
    zlib_filefunc64_def funcs{};
};

void zip_memory_source_setup(zip_memory_source& src, const void* start, size_t length);

// Unpacks every entry of the archive at zip_path into out_dir (a folder path
// ending with '/', which must exist). When first_entry is given it receives
// the first entry's name as stored in the archive. Returns 0 or the status of
// the first failure; every failure is logged.
status_t zip_to_file(const std::string& zip_path, const std::string& out_dir,
                     std::string* first_entry = nullptr);

// The same for an archive held in memory.
status_t zip_to_file(const void* start, size_t length, const std::string& out_dir,
                     std::string* first_entry = nullptr);

// Unpacks the one entry stored under `entry` (e.g. "directory.txt") into
// out_dir + entry and ignores every other member, so an archive cannot fill
// the output folder with extras. An entry that declares or inflates to more
// than max_bytes is refused (class 7, ERR_UNPACKS_TOO_LARGE) and nothing is
// left of it; a missing entry gives class 4 ENOENT. Every failure is logged.
status_t zip_extract_entry(const std::string& zip_path, const std::string& entry, const std::string& out_dir,
                           uint64_t max_bytes);
status_t zip_extract_entry(const void* start, size_t length, const std::string& entry, const std::string& out_dir,
                           uint64_t max_bytes);

// True when an entry name stays inside the folder it is unpacked into: not
// empty, not absolute, no backslash, no ".." component.
bool zip_entry_name_is_safe(const std::string& name);
