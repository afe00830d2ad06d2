// The install source: manifest and DVD version file loaders, payload names,
// tile rules and the tile availability grid.
//
//   - records and reset
//   - manifest loading (formats 1000 and 1004) and its path safety check
//   - DVD set loading
//   - payload names
//   - global scenery paths, tile names, availability grid
#include "installer/ins_source.h"

#include <cstring>
#include <ctime>

#include <unordered_set>

#include "files/FILE_compress.h"
#include "files/FILE_ops.h"
#include "files/xmap.h"
#include "installer/ins_lock.h"
#include "installer/ins_resume.h"
#include "installer/ins_sign.h"
#include "installer/ins_stages.h"
#include "services/hl_log.h"
#include "services/translate.h"

const char* const SIGNATURE_GONE = "GONE";

ins_source install_source;

// ---------------------------------------------------------------- records and reset

void reset_install_source(ins_source& source)
{
    source.groups.clear();
    source.dvd_root.clear();
    source.version_folder.clear();
    source.manifest_version = 0;
    source.source_kind = SOURCE_NONE;
    source.product_kind = 0;
    source.signed_time = 0;
}

// ---------------------------------------------------------------- manifest loading

namespace {

// Why a manifest path may not be used, or null when it is a plain relative
// path to a file. The manifest comes from a disc or a server: none of its
// paths may point outside the install folder or name no file at all.
const char* unsafe_path_reason(const std::string& path)
{
    if (path.empty() || path.back() == '/') return translatable("it names no file");
    if (path[0] == '/') return translatable("it is absolute");
    if (path.find('\\') != std::string::npos) return translatable("it holds a backslash");
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash - start == 2 && path[start] == '.' && path[start + 1] == '.') return translatable("it climbs out with \"..\"");
        start = slash + 1;
    }
    return nullptr;
}

// Why a manifest path would name one of the installer's own files in the
// install folder (its lock, resume record, spool folder, or the part file
// written beside any target), or null. A release that named them would have
// the job overwrite its own lock or record, or lose its file with the spool.
// The installer keeps every such name under the ".skyrelm-" prefix at the
// top of the install folder.
const char* own_file_reason(const std::string& path)
{
    const size_t first_end = path.find('/');
    const std::string first = path.substr(0, first_end);
    std::string spool = INS_SPOOL_FOLDER;
    if (!spool.empty() && spool.back() == '/') spool.pop_back();
    if (first == INS_LOCK_FILE || first.rfind(RESUME_RECORD_NAME, 0) == 0 || first == spool ||
        first.rfind(".skyrelm-", 0) == 0)
        return translatable("it names a file the installer keeps for itself");
    const size_t suffix = std::strlen(INS_PART_SUFFIX);
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end - start >= suffix && path.compare(end - suffix, suffix, INS_PART_SUFFIX) == 0)
            return translatable("it ends like the file the installer writes beside a file it replaces");
        start = end + 1;
    }
    return nullptr;
}

// Line number (from 1) of the byte at `at`; counted only when a message needs it.
int line_number(const char* start, const char* at)
{
    int line = 1;
    for (const char* p = start; p < at; ++p)
        if (*p == '\n' || *p == 0 || (*p == '\r' && (p + 1 >= at || p[1] != '\n'))) ++line;
    return line;
}

void read_file_line(xmap& reader, int version, const std::string& prefix, int disk, ins_file_entry* entry)
{
    if (version == 1004) {
        const int32_t flags = reader.read_int();
        entry->platform = flags & 3;
        entry->is_tile = (flags & 8) ? 1 : 0;
        entry->content_bits = flags & 0x30;
        entry->packaging = flags & 0xC0;
        entry->aux = reader.read_int();
        entry->west_cell = reader.read_int();
        entry->south_cell = reader.read_int();
        entry->east_cell = reader.read_int();
        entry->north_cell = reader.read_int();
    } else {
        reader.read_int();
        const int32_t platform = reader.read_int();
        entry->platform = platform < 0 ? 0 : platform > 3 ? 3 : platform;
        entry->aux = reader.read_int();
    }
    entry->download_kb = static_cast<float>(reader.read_double());
    entry->install_kb = static_cast<float>(reader.read_double());
    reader.read_word(&entry->signature);
    std::string name;
    reader.read_line(&name);
    entry->path.reserve(prefix.size() + name.size());
    entry->path.append(prefix).append(name);
    entry->disk = disk;
    if (version == 1000) {
        // Format 1000 has no flags: global scenery lies plain on the source
        // and its tiles are known by name; everything else is a zip per file.
        if (is_global_scenery_path(entry->path)) {
            entry->content_bits = 0x30;
            entry->packaging = PACK_PLAIN;
            int lon, lat;
            if (tile_cells_from_name(entry->path, &lon, &lat)) {
                entry->is_tile = 1;
                entry->west_cell = entry->east_cell = lon;
                entry->south_cell = entry->north_cell = lat;
            }
        } else {
            entry->packaging = PACK_ZIP_FILE;
        }
    }
}

}  // namespace

int load_directory_manifest(const std::string& manifest_path, ins_source& source, int source_kind,
                            std::string* message)
{
    source.manifest_version = 0;
    source.groups.clear();
    source.source_kind = source_kind;
    if (message) message->clear();
    std::string prefix;
    int disk = source_kind == dvd_set ? 0 : -1;

    xmap reader(manifest_path);
    if (!reader.loaded()) {
        if (message)
            *message = fill_template(translate("The directory file %1:file% is empty or cannot be read."),
                                     {manifest_path});
        return LOAD_UNREADABLE;
    }
    static const int versions[] = {1000, 1004, 0};
    const int version = reader.check_file(XMAP_TEXT, versions, "INSTALLER", nullptr);
    if (!version) return LOAD_BAD_HEADER;
    source.manifest_version = version;
    // One group per FILE line at most: growing the list one group at a time
    // moved every group already read, again and again, in a 200,000-entry
    // manifest. Only lines that begin with the keyword are counted, so a
    // hostile file of empty lines reserves nothing.
    size_t file_lines = 0;
    for (const char* p = reader.cursor; p < reader.end;) {
        if (reader.end - p > 4 && std::memcmp(p, "FILE", 4) == 0) ++file_lines;
        p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(reader.end - p)));
        if (!p) break;
        ++p;
    }
    source.groups.reserve(file_lines);

    // Every group's path once, to find a path named again further down.
    // Groups are known by index: their entries move as they grow.
    struct path_hash {
        const std::vector<ins_file_group>* groups;
        size_t operator()(uint32_t g) const { return std::hash<std::string>()((*groups)[g].entries.front().path); }
    };
    struct path_equal {
        const std::vector<ins_file_group>* groups;
        bool operator()(uint32_t a, uint32_t b) const
        {
            return (*groups)[a].entries.front().path == (*groups)[b].entries.front().path;
        }
    };
    std::unordered_set<uint32_t, path_hash, path_equal> seen(file_lines, path_hash{&source.groups},
                                                             path_equal{&source.groups});
    std::vector<const char*> group_starts;  // the first line of each group
    group_starts.reserve(file_lines);
    auto refuse = [&](const std::string& text) {
        log_line(LOG_ERROR, "INS", "%s", text.c_str());
        if (message) *message = text;
        seen.clear();
        source.groups.clear();
        source.manifest_version = 0;
        return static_cast<int>(LOAD_UNSAFE_PATH);
    };

    while (reader.cursor < reader.end) {
        const char* line_start = reader.cursor;
        if (reader.match_word("DIR", 0, 0)) {
            reader.read_line(&prefix);
        } else if (reader.match_word("DISK", 0, 0)) {
            const int32_t number = reader.read_int();
            if (source_kind == dvd_set) disk = number;
            reader.read_line(nullptr);
        } else if (reader.match_word("FILE", 0, 0)) {
            ins_file_entry entry;
            read_file_line(reader, version, prefix, disk, &entry);
            const char* reason = unsafe_path_reason(entry.path);
            if (!reason) reason = own_file_reason(entry.path);
            if (reason) {
                const std::string line = std::to_string(line_number(reader.start, line_start));
                const std::string text =
                    fill_template(translate("Line %1:line% of the directory file %2:file% was refused because "
                                            "%3:reason%: \"%4:path%\"."),
                                  {line, manifest_path, translate(reason), entry.path});
                return refuse(text);
            }
            if (source.groups.empty() || source.groups.back().current().path != entry.path) {
                source.groups.emplace_back();
                source.groups.back().entries.push_back(std::move(entry));
                group_starts.push_back(line_start);
                const auto placed = seen.insert(static_cast<uint32_t>(source.groups.size() - 1));
                if (!placed.second) {
                    // Lines of one path that are not next to each other: two
                    // groups would claim one file, and whichever is written
                    // second fails the other's check.
                    const std::string first = std::to_string(line_number(reader.start, group_starts[*placed.first]));
                    const std::string second = std::to_string(line_number(reader.start, line_start));
                    const std::string text = fill_template(
                        translate("Lines %1:line% and %2:line% of the directory file %3:file% were refused because "
                                  "they name the same file apart from each other: \"%4:path%\"."),
                        {first, second, manifest_path, source.groups.back().current().path});
                    return refuse(text);
                }
            } else {
                source.groups.back().entries.push_back(std::move(entry));
            }
        } else if (reader.match_word("PRODUCT_KEY", 0, 0)) {
            // Scanning goes on right after the number, as at a line start.
            source.product_kind = reader.read_int();
        } else {
            reader.read_line(nullptr);
        }
    }
    return LOAD_OK;
}

// ---------------------------------------------------------------- DVD set loading

namespace {

bool has_version_file(const std::string& root)
{
    xmap reader(root + "dvd_version.txt");
    return reader.loaded();
}

}  // namespace

int load_dvd_source(ins_source& source, const std::string& temp_dir, std::string* message)
{
    if (message) message->clear();
    auto refuse = [&](int code, const std::string& text) {
        log_line(LOG_ERROR, "INS", "%s", text.c_str());
        if (message) *message = text;
        return code;
    };
    if (source.dvd_root.empty()) {
        const std::string root = FILE_find_optical_drive(has_version_file);
        if (root.empty()) return LOAD_NO_DRIVE;
        source.dvd_root = root;
    }
    if (!source.version_folder.empty()) return LOAD_NO_VERSION;

    const std::string version_file = source.dvd_root + "dvd_version.txt";
    {
        xmap reader(version_file);
        static const int versions[] = {1000, 0};
        if (!reader.loaded() || !reader.check_file(XMAP_TEXT, versions, "DVD", nullptr))
            return LOAD_BAD_VERSION_FILE;
        while (reader.cursor < reader.end) {
            if (reader.match_word("VERSION", 0, 0)) reader.read_line(&source.version_folder);
            else reader.read_line(nullptr);
        }
    }
    if (source.version_folder.empty()) return LOAD_NO_VERSION;
    // The folder is outside input like any manifest path: it must stay on the disc.
    if (const char* reason = unsafe_path_reason(source.version_folder + "/x")) {
        const std::string folder = source.version_folder;
        source.version_folder.clear();
        return refuse(LOAD_BAD_VERSION_FILE,
                      fill_template(translate("The VERSION line of %1:file% was refused because %2:reason%: "
                                              "\"%3:folder%\"."),
                                    {version_file, translate(reason), folder}));
    }

    // A manifest left from an earlier load must not stand in for this disc's
    // when its archive cannot be extracted.
    const std::string manifest = temp_dir + "directory.txt";
    FILE_delete_file(manifest);
    const std::string folder = source.dvd_root + source.version_folder + "/";
    if (FILE_is_dir(folder) != 1)
        return refuse(LOAD_UNREADABLE,
                      fill_template(translate("The folder %1:file% that %2:file% names is not on the disc."),
                                    {folder, version_file}));
    const std::string archive = folder + "directory.txt.zip";
    // The disc is outside input like a mirror: its archive must carry the
    // publisher's signature before anything of it is used.
    const ins_proof_result proof =
        ins_check_signature(archive, ins_signature_name(archive), "directory.txt.zip", source.version_folder, false,
                            static_cast<int64_t>(std::time(nullptr)), ins_trusted_keys());
    if (proof.proof == ins_proof::refused)
        return refuse(LOAD_NOT_GENUINE,
                      ins_not_genuine_sentence(archive, "the disc in " + source.dvd_root, proof.reason));
    if (proof.proof == ins_proof::unsigned_accepted)
        log_line(LOG_WARN, "INS", "The manifest archive %s is unsigned; accepted because this build accepts unsigned releases.",
                 archive.c_str());
    // Only the manifest itself, bounded: other members are never unpacked.
    // Only a regular file is opened: a pipe would wait for a writer forever.
    const status_t status = zip_extract_entry(archive, "directory.txt", temp_dir, INS_MANIFEST_MAX_BYTES);
    if (status != 0)
        return refuse(LOAD_UNREADABLE,
                      fill_template(translate("The manifest archive on the disc cannot be unpacked: %1:message%."),
                                    {FILE_error_text(status, archive)}));
    source.product_kind = 1;
    const int loaded = load_directory_manifest(manifest, source, dvd_set, message);
    source.signed_time = proof.signed_time;
    return loaded;
}

// ---------------------------------------------------------------- payload names

std::string payload_name(const ins_source& source, int group_index)
{
    const ins_file_entry& entry = source.groups[group_index].current();
    switch (entry.packaging & 0xC0) {
    case PACK_ZIP_FILE: return entry.path + ".zip";
    case PACK_7ZIP_FILE: return entry.path + ".7z";
    case PACK_ZIP_FOLDER: {
        // The parent folder without its trailing '/'; a file in the top
        // folder has none, which leaves just ".zip".
        const size_t slash = entry.path.rfind('/');
        return (slash == std::string::npos ? std::string() : entry.path.substr(0, slash)) + ".zip";
    }
    default: return entry.path;
    }
}

// ---------------------------------------------------------------- tiles

bool is_global_scenery_path(const std::string& path)
{
    static const char* const words[] = {"Global Scenery/", "/-global overlays-/", "/-global terrain-/",
                                        "/default scenery/DSF 820"};
    for (const char* word : words)
        if (path.find(word) != std::string::npos) return true;
    return false;
}

bool tile_cells_from_name(const std::string& path, int* longitude_cell, int* latitude_cell)
{
    const size_t slash = path.rfind('/');
    const char* name = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    if (std::strlen(name) < 7) return false;
    auto is_sign = [](char c) { return c == '+' || c == '-'; };
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!is_sign(name[0]) || !is_digit(name[1]) || !is_digit(name[2])) return false;
    if (!is_sign(name[3]) || !is_digit(name[4]) || !is_digit(name[5]) || !is_digit(name[6])) return false;
    int latitude = (name[1] - '0') * 10 + (name[2] - '0');
    int longitude = (name[4] - '0') * 100 + (name[5] - '0') * 10 + (name[6] - '0');
    if (name[0] == '-') latitude = -latitude;
    if (name[3] == '-') longitude = -longitude;
    return tile_cell_of(latitude, longitude, longitude_cell, latitude_cell);
}

bool tile_cell_of(int latitude, int longitude, int* longitude_cell, int* latitude_cell)
{
    // C++ division truncates toward zero, as the rule wants: -95 gives cell 0.
    const int lat_cell = (latitude + 90) / 10;
    const int lon_cell = (longitude + 180) / 10;
    if (lat_cell < 0 || lat_cell >= TILE_LAT_CELLS || lon_cell < 0 || lon_cell >= TILE_LON_CELLS) return false;
    *latitude_cell = lat_cell;
    *longitude_cell = lon_cell;
    return true;
}

void build_tile_availability(const ins_source& source, int32_t* grid)
{
    for (int i = 0; i < TILE_CELL_COUNT; ++i) grid[i] = 0;
    for (const ins_file_group& group : source.groups) {
        if (group.entries.empty()) continue;
        const ins_file_entry& entry = group.current();
        if (!entry.is_tile) continue;
        // Cells outside the world are ignored rather than written past the grid.
        for (int x = entry.west_cell < 0 ? 0 : entry.west_cell; x <= entry.east_cell && x < TILE_LON_CELLS; ++x)
            for (int y = entry.south_cell < 0 ? 0 : entry.south_cell; y <= entry.north_cell && y < TILE_LAT_CELLS; ++y)
                grid[tile_cell_index(x, y)] = 1;
    }
}
