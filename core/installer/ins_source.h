#pragma once
// The install source: what a product version holds and where its payloads
// lie. Loaded from the directory manifest "directory.txt" (from a DVD set or
// downloaded from a mirror) and read by the plan, the job and the pages.
// Files are referred to everywhere by their group index.
//
//   - records: ins_file_entry, ins_file_group, ins_source
//   - loading: load_directory_manifest, load_dvd_source
//   - derived: payload_name, tile rules, tile availability grid
#include <cstdint>
#include <string>
#include <vector>

// `source_kind`
enum ins_source_kind {
    SOURCE_NONE = 0,
    mirror_download = 1,  // payloads come from the mirrors of the server list
    dvd_set = 2,          // payloads come from the DVDs
    cdn_download = 3,     // payloads come from the single content-delivery server
};

// `packaging`: how a payload is stored on the source.
enum ins_packaging {
    PACK_PLAIN = 0x00,       // the file itself
    PACK_ZIP_FILE = 0x40,    // the file alone in path + ".zip"
    PACK_7ZIP_FILE = 0x80,   // the file alone in path + ".7z"
    PACK_ZIP_FOLDER = 0xC0,  // the file inside one zip of its whole folder
};

// Result codes of the loaders. Pages put them into domain 8 of the error
// catalogue ((8 << 28) | code).
enum ins_load_result {
    LOAD_OK = 0,
    LOAD_NO_VERSION = 1,        // dvd_version.txt has no VERSION line, or a version folder was already set
    LOAD_UNREADABLE = 3,        // the file cannot be read or is empty
    LOAD_BAD_HEADER = 5,        // first character, version number or keyword rejected
    LOAD_NO_DRIVE = 6,          // no drive holds a readable dvd_version.txt
    LOAD_BAD_VERSION_FILE = 7,  // dvd_version.txt unreadable, its header rejected, or its VERSION unsafe
    LOAD_UNSAFE_PATH = 8,       // a FILE line names a path the installer may not use (see load_directory_manifest)
    LOAD_NOT_GENUINE = 10,      // a signature is missing, wrong, for another file or expired (installer/ins_sign.h)
};

// The most "directory.txt" may unpack to from its archive (50,000 entries
// take a few MiB; this leaves room for far larger releases).
constexpr uint64_t INS_MANIFEST_MAX_BYTES = 256ull << 20;

// Signature word of a file that this version no longer has.
extern const char* const SIGNATURE_GONE;

// One FILE line of the manifest.
struct ins_file_entry {
    int32_t platform = 0;      // 0 every OS, 1 Macintosh, 2 Windows, 3 Linux
    int32_t content_bits = 0;  // flags & 0x30, kept as read
    int32_t packaging = 0;     // ins_packaging
    int32_t aux = 0;           // carried, never interpreted
    float download_kb = 0;     // payload size on the source (1 KB = 1024 bytes)
    float install_kb = 0;      // installed size
    std::string signature;     // 32 lower-case hex digits, or "GONE"
    std::string path;          // relative to the Skyrelm-System folder, '/'-separated
    int32_t disk = -1;         // DVD holding the payload (0 = first disc); -1 for downloads
    int32_t is_tile = 0;       // 1: the four cells below are meaningful
    int32_t west_cell = 0, south_cell = 0, east_cell = 0, north_cell = 0;  // inclusive ranges

    // Plan fields, written by the plan, the scan and the writer.
    std::string have_signature;  // signature found on disk, or "NONE"
    int32_t verified = 0;
    int32_t install_mark = 0;
    int32_t delete_mark = 0;
    float progress_position = 0;
};

// All entries of consecutive FILE lines with one path; the last is the current
// version, the ones before it are older versions known by their signatures.
struct ins_file_group {
    std::vector<ins_file_entry> entries;

    ins_file_entry& current() { return entries.back(); }
    const ins_file_entry& current() const { return entries.back(); }
};

struct ins_source {
    int32_t manifest_version = 0;  // 1000 or 1004; 0 none or rejected; -1 while downloading
    int32_t source_kind = SOURCE_NONE;
    std::string dvd_root;          // root folder of the drive, ends in '/'; empty for downloads
    std::string version_folder;    // folder on the source holding directory.txt.zip and payloads
    int32_t product_kind = 0;      // 1 program set, 2 global scenery set, others per analytics types
    int64_t signed_time = 0;       // signing time of the manifest archive's signature; 0 unsigned
    std::vector<ins_file_group> groups;
};

// The process's one install source, reused by every wizard.
extern ins_source install_source;

// Empties the groups, clears root and folder, sets version, kind and product to 0.
void reset_install_source(ins_source& source);

// Loads a manifest file into `source` (groups in manifest order). Answers an
// ins_load_result: 0, 3, 5, or 8 when a FILE line names an absolute path, a
// path with a ".." component or a backslash, no file name, one of the
// installer's own files (a first component beginning ".skyrelm-", a name
// ending ".skyrelm-part"), or a path that lines apart from it named
// already: then the groups are emptied so nothing of that manifest can reach
// the disk, and *message (when given) names the line or lines. DISK lines
// count only for kind dvd_set.
int load_directory_manifest(const std::string& manifest_path, ins_source& source, int source_kind,
                            std::string* message = nullptr);

// Finds the DVD drive (first optical root with a readable, non-empty
// "dvd_version.txt") unless `dvd_root` is set, reads the version folder,
// extracts "<root><folder>/directory.txt.zip" into `temp_dir` (ends in '/')
// and loads it as kind dvd_set with product kind 1. Answers 0, 1, 6, 7 (also
// for a VERSION that is absolute or holds ".." or a backslash), 3 (the
// version folder is not on the disc, or its archive is no regular file or
// cannot be unpacked) or a code of load_directory_manifest. Nothing is shown
// to the user here: *message (when given) says what failed, naming the
// file or folder, for 3, 7 and the manifest's own refusals.
int load_dvd_source(ins_source& source, const std::string& temp_dir, std::string* message = nullptr);

// Name of the group's current payload relative to the version folder.
std::string payload_name(const ins_source& source, int group_index);

// True when the path lies in one of the global scenery folders.
bool is_global_scenery_path(const std::string& path);

// Cells of a tile named like "+42-118.dsf" (last path component): answers
// true and the longitude cell (0..35) and latitude cell (0..17), else false.
bool tile_cells_from_name(const std::string& path, int* longitude_cell, int* latitude_cell);

// The 10-degree world grid: element = longitude cell * 18 + latitude cell.
constexpr int TILE_LON_CELLS = 36;
constexpr int TILE_LAT_CELLS = 18;
constexpr int TILE_CELL_COUNT = TILE_LON_CELLS * TILE_LAT_CELLS;

// The grid element of a cell.
constexpr int tile_cell_index(int longitude_cell, int latitude_cell)
{
    return longitude_cell * TILE_LAT_CELLS + latitude_cell;
}

// The cell holding whole degrees latitude/longitude: (degrees + 90) / 10 and
// (degrees + 180) / 10, truncated toward zero (so latitude -95 falls in cell
// 0). False, with nothing written, when the cell is off the grid.
bool tile_cell_of(int latitude, int longitude, int* longitude_cell, int* latitude_cell);

// Refills `grid` (TILE_CELL_COUNT elements) from the current entries of
// `source`: 1 where a current scenery file covers the cell, else 0. Writes
// nothing else; the front end that builds it for a new source also clears
// the plan totals it keeps.
void build_tile_availability(const ins_source& source, int32_t* grid);
