// Payload names, tile names, global scenery paths and the availability grid.
#include <gtest/gtest.h>

#include "installer/ins_md5.h"
#include "installer/ins_plan.h"
#include "installer/ins_source.h"

namespace {

// Wraps each entry in a group of its own, so group i holds only currents[i] and that entry is the
// group's current one.
ins_source source_with(const std::vector<ins_file_entry>& currents)
{
    ins_source source;
    for (const ins_file_entry& entry : currents) source.groups.push_back({{entry}});
    return source;
}

// Sets only the path and the packaging; every other field keeps the default the type gives it.
ins_file_entry entry(const std::string& path, int packaging)
{
    ins_file_entry e;
    e.path = path;
    e.packaging = packaging;
    return e;
}

}  // namespace

TEST(PayloadName, EveryPackaging)
{
    // The folder packaging names the zip after the entry's parent folder, so a/b.txt gives a.zip
    // and Resources/plugins/a.dll gives Resources/plugins.zip. The file packagings append .zip or
    // .7z to the whole path, with spaces left as they are.
    struct Case { const char* path; int packaging; const char* payload; } cases[] = {
        {"a/b.txt", PACK_PLAIN, "a/b.txt"},
        {"a/b.txt", PACK_ZIP_FILE, "a/b.txt.zip"},
        {"a/b.txt", PACK_7ZIP_FILE, "a/b.txt.7z"},
        {"a/b.txt", PACK_ZIP_FOLDER, "a.zip"},
        {"Resources/plugins/a.dll", PACK_ZIP_FOLDER, "Resources/plugins.zip"},
        {"Custom Scenery/My Place/x y.dsf", PACK_ZIP_FILE, "Custom Scenery/My Place/x y.dsf.zip"},
    };
    for (const Case& c : cases) {
        const ins_source source = source_with({entry(c.path, c.packaging)});
        EXPECT_EQ(payload_name(source, 0), c.payload) << c.path << " " << c.packaging;
    }
}

TEST(PayloadName, UsesTheCurrentEntryOfTheGroup)
{
    ins_source source;
    // Of the group's two entries, the expected name comes from the second, folder-packed one:
    // a.zip, not a/b.txt.
    source.groups.push_back({{entry("a/b.txt", PACK_PLAIN), entry("a/b.txt", PACK_ZIP_FOLDER)}});
    EXPECT_EQ(payload_name(source, 0), "a.zip");
}

TEST(TileRules, NamesAndScenery)
{
    // The last path component must start with a sign and two latitude digits, then a sign and
    // three longitude digits. Cells are (lon + 180) / 10 and (lat + 90) / 10 with C++ truncation:
    // +42-118 gives (-118 + 180) / 10 = 6 and (42 + 90) / 10 = 13.
    struct Case { const char* path; bool tile; int lon; int lat; } cases[] = {
        {"Global Scenery/Earth nav data/+40-120/+42-118.dsf", true, 6, 13},
        {"+00+000.dsf", true, 18, 9},
        {"-90-180.dsf", true, 0, 0},
        {"+89+179.dsf", true, 35, 17},
        {"+95+010.dsf", false, 0, 0},   // latitude cell 18
        {"+40+180.dsf", false, 0, 0},   // longitude cell 36
        {"-95+010.dsf", true, 19, 0},   // (-95 + 90) / 10 truncates to 0
        {"a/+42-11.ds", false, 0, 0},   // only three longitude characters are digits
        {"+42-118", true, 6, 13},       // exactly seven characters
        {"+42-11", false, 0, 0},
        {"apt.dat", false, 0, 0},
        {"+4a-118.dsf", false, 0, 0},
        {"42-118.dsf", false, 0, 0},
        {"+42-118.dsf/", false, 0, 0},  // last component empty
    };
    for (const Case& c : cases) {
        // Both start at -1 and are compared only for names that parse, since a rejected name need
        // not write them.
        int lon = -1, lat = -1;
        EXPECT_EQ(tile_cells_from_name(c.path, &lon, &lat), c.tile) << c.path;
        if (c.tile) {
            EXPECT_EQ(lon, c.lon) << c.path;
            EXPECT_EQ(lat, c.lat) << c.path;
        }
    }
    // The markers may sit anywhere in the path, as the Custom Scenery/Global Scenery case shows.
    struct Scenery { const char* path; bool global; } scenery[] = {
        {"Global Scenery/x", true},
        {"Custom Scenery/Global Scenery/x", true},
        {"Resources/-global overlays-/a", true},
        {"Resources/-global terrain-/a", true},
        {"Resources/default scenery/DSF 820 earth/a", true},
        {"default scenery/DSF 820/a", false},  // the word needs its leading '/'
        {"global scenery/x", false},           // case-sensitive
        {"Custom Scenery/x", false},
    };
    for (const Scenery& s : scenery) EXPECT_EQ(is_global_scenery_path(s.path), s.global) << s.path;
}

TEST(TileRules, CellOfDegreesAndGridElement)
{
    // tile_cell_of takes latitude first but writes the longitude cell first. The grid is 36
    // longitude columns of 18 latitude cells, with element = lon_cell * 18 + lat_cell: 40, -120
    // gives 6 * 18 + 13 = 121.
    struct Case { int lat, lon; bool on_grid; int lon_cell, lat_cell, element; } cases[] = {
        {-90, -180, true, 0, 0, 0},
        {40, -120, true, 6, 13, 6 * 18 + 13},
        {89, 179, true, 35, 17, 647},        // the last element
        {-95, 0, true, 18, 0, 18 * 18},      // (-95 + 90) / 10 truncates to 0
        {0, -185, true, 0, 9, 9},            // likewise for longitude
        {-100, 0, false, 0, 0, 0},           // latitude cell -1
        {90, 0, false, 0, 0, 0},             // latitude cell 18
        {0, 180, false, 0, 0, 0},            // longitude cell 36
        {0, -190, false, 0, 0, 0},           // longitude cell -1
    };
    for (const Case& c : cases) {
        // No cell can take the value -7, so a write for an off-grid input would show.
        int lon_cell = -7, lat_cell = -7;
        EXPECT_EQ(tile_cell_of(c.lat, c.lon, &lon_cell, &lat_cell), c.on_grid) << c.lat << " " << c.lon;
        if (!c.on_grid) {
            EXPECT_EQ(lon_cell, -7) << "nothing written off the grid";
            continue;
        }
        EXPECT_EQ(lon_cell, c.lon_cell) << c.lat << " " << c.lon;
        EXPECT_EQ(lat_cell, c.lat_cell) << c.lat << " " << c.lon;
        EXPECT_EQ(tile_cell_index(lon_cell, lat_cell), c.element) << c.lat << " " << c.lon;
    }
}

TEST(TileAvailability, CurrentTilesOnlyAndClippedRanges)
{
    // Ranges are inclusive: west 6 to east 7 and south 13 to north 14 make a 2x2 block.
    ins_file_entry range = entry("Global Scenery/a.dsf", 0);
    range.is_tile = 1;
    range.west_cell = 6, range.east_cell = 7, range.south_cell = 13, range.north_cell = 14;
    ins_file_entry old_tile = range;
    old_tile.west_cell = old_tile.east_cell = 0;
    ins_file_entry gone = entry("Global Scenery/b.dsf", 0);  // current entry is not a tile
    ins_file_entry wild = range;
    // Clipped to the grid, this covers longitude cells 0 to 35 of latitude row 17 only, which is
    // 36 cells.
    wild.west_cell = -5, wild.east_cell = 400, wild.south_cell = 17, wild.north_cell = 99;
    ins_file_entry empty = range;
    // West past east covers nothing.
    empty.west_cell = 10, empty.east_cell = 9;

    ins_source source = source_with({range, wild, empty});
    // old_tile covers column 0 of row 13, but the group's later entry, gone, is not a tile, so
    // that cell must stay 0.
    source.groups.push_back({{old_tile, gone}});
    int32_t grid[TILE_CELL_COUNT];
    // Prefilling with 7 lets the sum prove that every cell is overwritten with 0 or 1, not only
    // the covered ones.
    std::fill(grid, grid + TILE_CELL_COUNT, 7);
    build_tile_availability(source, grid);
    int set = 0;
    for (int v : grid) set += v;
    EXPECT_EQ(set, 4 + 36);  // the 2x2 block, and row 17 across the world
    EXPECT_EQ(grid[6 * 18 + 13], 1);
    EXPECT_EQ(grid[7 * 18 + 14], 1);
    EXPECT_EQ(grid[0 * 18 + 13], 0);   // only an older entry covered it
    EXPECT_EQ(grid[35 * 18 + 17], 1);
}

TEST(Md5, KnownDigests)
{
    EXPECT_EQ(ins_md5_hex("", 0), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(ins_md5_hex("abc", 3), "900150983cd24fb0d6963f7d28e17f72");
    ins_md5 pieces;
    pieces.update("a", 1);
    pieces.update("bc", 2);
    EXPECT_EQ(pieces.final_hex(), "900150983cd24fb0d6963f7d28e17f72");
    // final_hex starts the digest over, so a second call with no update gives the digest of empty
    // input.
    EXPECT_EQ(pieces.final_hex(), "d41d8cd98f00b204e9800998ecf8427e");  // starts over
    // hex starts non-empty, so the test shows that a failed ins_md5_file clears it as well as
    // returning non-zero.
    std::string hex = "x";
    EXPECT_NE(ins_md5_file("/nonexistent/file", &hex), 0);
    EXPECT_TRUE(hex.empty());
}
