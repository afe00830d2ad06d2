#pragma once
// The world map scenery picker: the map image, the grid of 10-degree cells
// with scenery, the cells the user selected shown as satellite imagery,
// painting by click and rubber band, SELECT ALL / SELECT NONE, and a line
// naming the cell under the mouse with its download size.
//
// The picker works on plain arrays the caller owns, with the layout of the
// engine's tile grids: 36 x 18 cells, element = longitude cell * 18 +
// latitude cell; longitude cell 0 is 180W..170W (west to east), latitude
// cell 0 is 90S..80S (south to north). It never computes plan totals: it
// answers whether the selection changed, and the caller recomputes then.
//
// The geometry and the painting are plain functions (map_cell_at,
// map_paint_frame, ...) so they can be checked without a window;
// BTN_world_map feeds them this frame's input and draws. Main thread only.
#include <cstdint>
#include <string>

enum {
    MAP_LON_CELLS = 36,
    MAP_LAT_CELLS = 18,
    MAP_CELL_COUNT = MAP_LON_CELLS * MAP_LAT_CELLS,
    MAP_CELL_UNITS = 14,                              // a cell's side on screen and in the image
    MAP_WIDTH = MAP_LON_CELLS * MAP_CELL_UNITS,       // 504
    MAP_HEIGHT = MAP_LAT_CELLS * MAP_CELL_UNITS,      // 252
};

// Where the wizard pages put the map: its bottom-left corner in the content
// panel (dialog units). SELECT ALL / SELECT NONE sit below its right end.
constexpr float MAP_PAGE_LEFT = 248, MAP_PAGE_BOTTOM = 150;

// "RESOURCE:map.png" in texture slot TEX_SLOT_WORLD_MAP: three 504 x 252
// panels stacked from the image's bottom row up: the plain map (v 0), the
// map with the grey cell grid (v 252), the grid over satellite imagery
// (v 504). Nearest filtering, so cells land on whole pixels.
constexpr const char* MAP_IMAGE_FILE = "RESOURCE:map.png";
enum { MAP_IMAGE_WIDTH = 504, MAP_IMAGE_HEIGHT = 756 };
enum map_panel { MAP_PANEL_PLAIN = 0, MAP_PANEL_GRID = 1, MAP_PANEL_SATELLITE = 2 };

constexpr int map_cell_index(int longitude_cell, int latitude_cell)
{
    return longitude_cell * MAP_LAT_CELLS + latitude_cell;
}
constexpr int map_cell_longitude(int cell) { return cell / MAP_LAT_CELLS; }
constexpr int map_cell_latitude(int cell) { return cell % MAP_LAT_CELLS; }

// ---- Geometry (map at left, bottom; dialog units, y upwards) ----

// The cell whose square holds (x, y), edges included; on an edge shared by
// two cells the eastern (or northern) one answers. -1 off the map.
int map_cell_at(float left, float bottom, float x, float y);

// A cell's square: left, bottom (its side is MAP_CELL_UNITS).
void map_cell_square(float left, float bottom, int cell, float* x, float* y);

// The south-west corner of a cell as the command line and tile names write
// it: latitude then longitude, both signed, latitude two digits and
// longitude three ("+40-120", "-90-180", "+00+000"). Empty for a cell off
// the grid.
std::string map_cell_name(int cell);

// A download size in kilobytes for the hover line: "640 KB", "312 MB",
// "2.4 GB" (1024-based, like the wizard's size texts).
std::string map_size_text(int64_t kilobytes);

// The hover line for a cell: its name, then its size when the cell has
// scenery ("+40-120  312 MB"), else the translation of "no scenery";
// without a size table only the name.
std::string map_hover_text(int cell, const int32_t* available, const int64_t* cell_kb);

// ---- Painting ----

// Kept between frames (the picker's own copy is process-wide, shared by
// every page that draws a map): the value a stroke writes and where the
// left button went down.
struct map_paint_state {
    int value = 1;
    float press_x = 0, press_y = 0;
    bool stroke = false;  // a press this picker saw, not yet released
};

// One frame of painting. pressed: the left button went down this frame;
// held: it is down (a press and release within one frame count as
// pressed, not held). On a press the point is remembered and, when it lies
// in a cell, the paint value becomes the opposite of that cell's
// selection (a press off the map keeps the last value). During the stroke,
// the press frame included, every available cell whose square overlaps the
// rectangle from the press point to the mouse gets the paint value;
// unavailable cells are never written. Answers whether an element of
// `selection` changed.
bool map_paint_frame(map_paint_state* state, float left, float bottom, const int32_t* available,
                     int32_t* selection, bool pressed, bool held, float mouse_x, float mouse_y);

// Whether a cell's square overlaps the rubber band from (x0, y0) to (x1, y1)
// (strictly: touching edges do not count).
bool map_cell_in_band(float left, float bottom, int cell, float x0, float y0, float x1, float y1);

// SELECT ALL: the selection becomes the availability (1 where scenery
// exists, 0 elsewhere). SELECT NONE: every element 0. Each answers whether
// anything changed.
bool map_select_all(const int32_t* available, int32_t* selection);
bool map_select_none(int32_t* selection);

// ---- The widget ----

// Draws the map with its bottom-left corner at (left, bottom), the grid over
// available cells (satellite imagery where selected), the rubber band while
// a stroke is painted, the hover line for the cell under the mouse, and
// SELECT ALL / SELECT NONE below the map's right end (at the page place:
// SELECT NONE's right edge at 770, both at y 122). Paints from this frame's
// input. available, selection: MAP_CELL_COUNT elements each; cell_kb:
// MAP_CELL_COUNT download sizes in kilobytes, or null. Answers whether the
// selection changed this frame.
//
// In the widget trace: "widget map LEFT TOP 504 252 1 STATE World map", the
// map's rectangle in window pixels; STATE lists the selected available
// cells by name, comma-separated, in grid order. The centre of cell (x, y)
// is at LEFT + 14 x + 7, TOP + 252 - 14 y - 7.
bool BTN_world_map(float left, float bottom, const int32_t* available, int32_t* selection,
                   const int64_t* cell_kb);

// The picker's paint state (for tests).
map_paint_state& world_map_paint_state();
