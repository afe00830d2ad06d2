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

#include "ui/hl_log.h"

const char* const SIGNATURE_GONE = "GONE";

ins_source install_source;
int32_t tile_availability[TILE_CELL_COUNT];

// ---------------------------------------------------------------- records and reset

void reset_install_source(ins_source& source)
{
    source.groups.clear();
    source.dvd_root.clear();
    source.version_folder.clear();
    source.manifest_version = 0;
    source.source_kind = SOURCE_NONE;
    source.product_kind = 0;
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
                grid[x * TILE_LAT_CELLS + y] = 1;
    }
}
