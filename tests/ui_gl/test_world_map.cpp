// The world map scenery picker: its cell grid against the engine's, screen
// points to cells and cell names, hover texts, painting by click and rubber
// band, SELECT ALL / SELECT NONE (plain functions, no window); the widget's
// places, input and trace from the recorded draws; and, in a real GL context
// with the embedded map.png, which panel each kind of cell shows.
#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "OGL/OGL_api.h"
#include "OGL/OGL_window.h"
#include "TEX/TEX_image.h"
#include "TEX/TEX_manager.h"
#include "files/resources.h"
#include "gl_test_util.h"
#include "installer/ins_source.h"
#include "widgets/butn.h"
#include "widgets/butn_map.h"

namespace {

const float L = MAP_PAGE_LEFT, B = MAP_PAGE_BOTTOM;

// Cell by its south-west corner in degrees.
int cell_at_degrees(int latitude, int longitude) { return map_cell_index((longitude + 180) / 10, (latitude + 90) / 10); }

// The middle of a cell's square on the page.
void middle(int cell, float* x, float* y)
{
    map_cell_square(L, B, cell, x, y);
    *x += 7;
    *y += 7;
}

struct grids {
    std::vector<int32_t> available = std::vector<int32_t>(MAP_CELL_COUNT, 0);
    std::vector<int32_t> selection = std::vector<int32_t>(MAP_CELL_COUNT, 0);
    std::set<std::string> selected() const
    {
        std::set<std::string> out;
        for (int c = 0; c < MAP_CELL_COUNT; ++c)
            if (selection[c]) out.insert(map_cell_name(c));
        return out;
    }
};

// Every cell of the rectangle of south-west corners, both ends included.
std::vector<int> block(int south, int west, int north, int east)
{
    std::vector<int> out;
    for (int lat = south; lat <= north; lat += 10)
        for (int lon = west; lon <= east; lon += 10) out.push_back(cell_at_degrees(lat, lon));
    return out;
}

}  // namespace

// ---- Plain functions ----

TEST(WorldMap, CellGridAndNamesAreTheEngines)
{
    EXPECT_EQ(MAP_CELL_COUNT, TILE_CELL_COUNT);
    for (int lon = 0; lon < MAP_LON_CELLS; ++lon)
        for (int lat = 0; lat < MAP_LAT_CELLS; ++lat) {
            const int cell = map_cell_index(lon, lat);
            ASSERT_EQ(cell, tile_cell_index(lon, lat));
            // The engine reads the same cell back from a tile named after it.
            int back_lon = -1, back_lat = -1;
            ASSERT_TRUE(tile_cells_from_name("Earth/" + map_cell_name(cell) + ".dsf", &back_lon, &back_lat))
                << map_cell_name(cell);
            EXPECT_EQ(back_lon, lon) << map_cell_name(cell);
            EXPECT_EQ(back_lat, lat) << map_cell_name(cell);
        }
}

TEST(WorldMap, CellNamesAreTheSouthWestCorner)
{
    struct Case {
        int cell;
        std::string name;
    } cases[] = {
        {0, "-90-180"},
        {map_cell_index(35, 17), "+80+170"},
        {map_cell_index(18, 9), "+00+000"},
        {map_cell_index(6, 13), "+40-120"},
        {map_cell_index(17, 8), "-10-010"},
        {map_cell_index(19, 17), "+80+010"},
        {-1, ""},
        {MAP_CELL_COUNT, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(map_cell_name(c.cell), c.name) << c.cell;
}

TEST(WorldMap, PointsOnThePageFallInTheirCells)
{
    // The map at the page place: cell (x, y) covers 248 + 14x .. +14 across
    // and 150 + 14y .. +14 up, edges included; a shared edge belongs to the
    // eastern or northern cell.
    struct Case {
        float x, y;
        std::string cell;  // "" off the map
    } cases[] = {
        {248, 150, "-90-180"},     {255, 157, "-90-180"},   {261.9f, 163.9f, "-90-180"},
        {262, 157, "-90-170"},     {262, 164, "-80-170"},   {333, 333, "+40-120"},
        {248 + 14 * 22 + 7, 150 + 14 * 13 + 7, "+40+040"}, {752, 402, "+80+170"},
        {752, 150, "-90+170"},     {248, 402, "+80-180"},   {500, 276, "+00+000"},
        {247.9f, 200, ""},         {752.1f, 200, ""},       {500, 149.9f, ""},
        {500, 402.1f, ""},         {-1000, -1000, ""},
    };
    for (const Case& c : cases) {
        const int cell = map_cell_at(L, B, c.x, c.y);
        EXPECT_EQ(map_cell_name(cell), c.cell) << c.x << "," << c.y;
        if (cell < 0) continue;
        float sx, sy;
        map_cell_square(L, B, cell, &sx, &sy);
        EXPECT_TRUE(c.x >= sx && c.x <= sx + 14 && c.y >= sy && c.y <= sy + 14) << c.x << "," << c.y;
    }
    // Placed elsewhere, the same offsets give the same cells.
    EXPECT_EQ(map_cell_name(map_cell_at(10, 20, 10 + 85, 20 + 183)), "+40-120");
}

TEST(WorldMap, SizeAndHoverTexts)
{
    struct SizeCase {
        int64_t kb;
        std::string text;
    } sizes[] = {
        {0, "0 KB"},          {640, "640 KB"},          {1023, "1023 KB"},       {1024, "1 MB"},
        {319488, "312 MB"},   {1024000, "1000 MB"},     {2516582, "2.4 GB"},     {-5, "0 KB"},
    };
    for (const SizeCase& c : sizes) EXPECT_EQ(map_size_text(c.kb), c.text) << c.kb;

    grids g;
    std::vector<int64_t> kb(MAP_CELL_COUNT, 0);
    const int land = cell_at_degrees(40, -120), sea = cell_at_degrees(-50, -150);
    g.available[land] = 1;
    kb[land] = 319488;
    kb[sea] = 77;  // a size without scenery is not shown
    EXPECT_EQ(map_hover_text(land, g.available.data(), kb.data()), "+40-120  312 MB");
    EXPECT_EQ(map_hover_text(sea, g.available.data(), kb.data()), "-50-150  no scenery");
    EXPECT_EQ(map_hover_text(land, g.available.data(), nullptr), "+40-120");
    EXPECT_EQ(map_hover_text(-1, g.available.data(), kb.data()), "");
}

TEST(WorldMap, PaintingByClickAndRubberBand)
{
    // Available: Europe-ish block 30N..60N, 0..30E, and one cell far away;
    // the block's neighbours to the west (10W) are not available.
    struct Frame {
        bool pressed, held;
        float x, y;  // page units
        bool changed;
    };
    struct Case {
        const char* what;
        std::vector<int> selected_before;
        int value_before;  // the paint value left by an earlier stroke
        std::vector<Frame> frames;
        std::set<std::string> selected_after;
        int value_after;
    };
    float ax, ay, bx, by, cx, cy, wx, wy, ex, ey;
    middle(cell_at_degrees(30, 0), &ax, &ay);    // block south-west
    middle(cell_at_degrees(50, 20), &bx, &by);   // block north-east
    middle(cell_at_degrees(40, 10), &cx, &cy);   // block middle
    middle(cell_at_degrees(40, -10), &wx, &wy);  // west of the block: no scenery
    float edge_x, edge_y;                        // the edge between 40N 0E and 40N 10E
    map_cell_square(L, B, cell_at_degrees(40, 10), &edge_x, &edge_y);
    edge_y += 7;
    middle(cell_at_degrees(-80, 170), &ex, &ey);  // far from everything
    const std::set<std::string> whole = {"+30+000", "+30+010", "+30+020", "+40+000", "+40+010",
                                         "+40+020", "+50+000", "+50+010", "+50+020"};
    const Case cases[] = {
        {"a click selects one cell", {}, 1,
         {{true, true, cx, cy, true}, {false, false, cx, cy, false}}, {"+40+010"}, 1},
        {"a click deselects a selected cell", block(30, 0, 50, 20), 1,
         {{true, true, cx, cy, true}, {false, false, cx, cy, false}},
         {"+30+000", "+30+010", "+30+020", "+40+000", "+40+020", "+50+000", "+50+010", "+50+020"}, 0},
        {"press and release within one frame toggle", {}, 0, {{true, false, cx + 3, cy - 3, true}}, {"+40+010"}, 1},
        {"a drag from an unselected cell selects the band", {}, 0,
         {{true, true, ax, ay, true}, {false, true, cx, cy, true}, {false, true, bx, by, true},
          {false, false, bx, by, false}},
         whole, 1},
        {"a drag from a selected cell deselects the band", block(30, 0, 50, 20), 1,
         {{true, true, bx, by, true}, {false, true, ax, ay, true}}, {}, 0},
        {"shrinking the band keeps what it painted", {}, 0,
         {{true, true, ax, ay, true}, {false, true, bx, by, true}, {false, true, ax, ay, false}}, whole, 1},
        {"cells without scenery are never selected", {}, 0,
         {{true, true, wx, wy, false}, {false, true, bx, ay, true}},
         {"+30+000", "+30+010", "+30+020", "+40+000", "+40+010", "+40+020"}, 1},
        {"a press off the map keeps the last value: select", {}, 1,
         {{true, true, L - 5, ay, false}, {false, true, cx, cy, true}}, {"+30+000", "+40+000", "+30+010", "+40+010"},
         1},
        {"a press off the map keeps the last value: deselect", block(30, 0, 50, 20), 0,
         {{true, true, L - 5, ay, false}, {false, true, cx, cy, true}},
         {"+30+020", "+40+020", "+50+000", "+50+010", "+50+020"}, 0},
        {"a click on a shared edge takes the eastern cell's value and paints nothing", {}, 0,
         {{true, true, edge_x, edge_y, false}, {false, true, edge_x + 1, edge_y, true}}, {"+40+010"}, 1},
        {"after the release, holding without a press paints nothing", {}, 1,
         {{true, false, cx, cy, true}, {false, true, ax, ay, false}, {false, true, bx, by, false}}, {"+40+010"}, 1},
        {"a click far away on the lone cell", {}, 0, {{true, false, ex, ey, true}}, {"-80+170"}, 1},
    };
    for (const Case& c : cases) {
        grids g;
        for (int cell : block(30, 0, 50, 20)) g.available[cell] = 1;
        g.available[cell_at_degrees(-80, 170)] = 1;
        for (int cell : c.selected_before) g.selection[cell] = 1;
        map_paint_state state;
        state.value = c.value_before;
        for (size_t i = 0; i < c.frames.size(); ++i) {
            const Frame& f = c.frames[i];
            const bool changed = map_paint_frame(&state, L, B, g.available.data(), g.selection.data(), f.pressed,
                                                 f.held, f.x, f.y);
            EXPECT_EQ(changed, f.changed) << c.what << ", frame " << i;
        }
        EXPECT_EQ(g.selected(), c.selected_after) << c.what;
        EXPECT_EQ(state.value, c.value_after) << c.what;
        for (int cell = 0; cell < MAP_CELL_COUNT; ++cell) {
            if (!g.available[cell]) {
                EXPECT_EQ(g.selection[cell], 0) << c.what << ": " << map_cell_name(cell);
            }
        }
    }
}

TEST(WorldMap, SelectAllTakesTheAvailableCellsAndSelectNoneEmpties)
{
    grids g;
    for (int cell : block(30, 0, 50, 20)) g.available[cell] = 1;
    g.selection[cell_at_degrees(40, 10)] = 1;
    g.selection[cell_at_degrees(-50, -150)] = 1;  // no scenery there: SELECT ALL drops it
    EXPECT_TRUE(map_select_all(g.available.data(), g.selection.data()));
    EXPECT_EQ(g.selection, g.available);
    EXPECT_FALSE(map_select_all(g.available.data(), g.selection.data())) << "nothing left to change";
    EXPECT_TRUE(map_select_none(g.selection.data()));
    EXPECT_EQ(g.selected(), std::set<std::string>{});
    EXPECT_FALSE(map_select_none(g.selection.data()));
}

// ---- The widget, from its recorded draws (no GL context) ----

namespace {

struct recording {
    std::vector<btn_draw_record> draws;
    recording() { BTN_record_draws(&draws); }
    ~recording() { BTN_record_draws(nullptr); }
};

void fresh_screen()
{
    ui_screen.window_width = 800;
    ui_screen.window_height = 600;
    ui_screen.scale = 1;
    ui_input = ui_input_state{};
    ui_now = 100;
    ui_begin_frame();
    ui_mouse_button(0, false);
    ui_begin_frame();
    BTN_set_dialog(0);
    world_map_paint_state() = map_paint_state{};
}

void frame(double t, float x, float y, int button_event = 0)
{
    ui_now = t;
    ui_begin_frame();
    ui_input.mouse_x = x;
    ui_input.mouse_y = y;
    if (button_event) ui_mouse_button(0, button_event > 0);
}

}  // namespace

TEST(WorldMapWidget, DrawsThePlainMapTheAvailableCellsAndTheButtonsInPlace)
{
    fresh_screen();
    grids g;
    const int sat = cell_at_degrees(40, -120), grid = cell_at_degrees(40, -110);
    g.available[sat] = g.available[grid] = 1;
    g.selection[sat] = 1;
    g.selection[cell_at_degrees(-50, -150)] = 1;  // selected without scenery: plain map only
    frame(101, 10, 10);
    recording rec;
    EXPECT_FALSE(BTN_world_map(L, B, g.available.data(), g.selection.data(), nullptr));

    std::vector<btn_draw_record> map_quads, captions;
    for (const btn_draw_record& d : rec.draws) {
        if (d.kind == btn_draw_record::QUAD && d.texture == TEX_SLOT_WORLD_MAP) map_quads.push_back(d);
        if (d.kind == btn_draw_record::QUAD && d.texture == TEX_SLOT_ELEMENTS && d.colour == 113)
            captions.push_back(d);
    }
    ASSERT_EQ(map_quads.size(), 3u) << "the plain map and the two cells with scenery";
    // Corners 0 and 2: bottom-left and top-right; u, v in image pixels.
    struct Expect {
        float x0, y0, x1, y1, u0, v0, u1, v1;
    } expect[] = {
        {248, 150, 752, 402, 0, 0, 504, 252},
        {248 + 6 * 14, 150 + 13 * 14, 248 + 7 * 14, 150 + 14 * 14, 6 * 14, 504 + 13 * 14, 7 * 14, 504 + 14 * 14},
        {248 + 7 * 14, 150 + 13 * 14, 248 + 8 * 14, 150 + 14 * 14, 7 * 14, 252 + 13 * 14, 8 * 14, 252 + 14 * 14},
    };
    for (size_t i = 0; i < 3; ++i) {
        const sprite_corner *a = &map_quads[i].corners[0], *b = &map_quads[i].corners[2];
        EXPECT_FLOAT_EQ(a->x, expect[i].x0) << i;
        EXPECT_FLOAT_EQ(a->y, expect[i].y0) << i;
        EXPECT_FLOAT_EQ(b->x, expect[i].x1) << i;
        EXPECT_FLOAT_EQ(b->y, expect[i].y1) << i;
        EXPECT_NEAR(a->u * MAP_IMAGE_WIDTH, expect[i].u0, 1e-3) << i;
        EXPECT_NEAR(a->v * MAP_IMAGE_HEIGHT, expect[i].v0, 1e-3) << i;
        EXPECT_NEAR(b->u * MAP_IMAGE_WIDTH, expect[i].u1, 1e-3) << i;
        EXPECT_NEAR(b->v * MAP_IMAGE_HEIGHT, expect[i].v1, 1e-3) << i;
    }
    // SELECT NONE's right edge at 770, SELECT ALL's at 765 - SELECT NONE's width, both at y 122.
    ASSERT_EQ(captions.size(), 2u);
    const float none_width = static_cast<float>(nav_sprite_width(0, NAV_SELECT_NONE)) + 20;
    EXPECT_FLOAT_EQ(captions[0].corners[2].x, 770);
    EXPECT_FLOAT_EQ(captions[1].corners[2].x, 765 - none_width);
    EXPECT_FLOAT_EQ(captions[0].corners[0].y, 122);
    EXPECT_FLOAT_EQ(captions[1].corners[0].y, 122);
}

TEST(WorldMapWidget, InputPaintsShowsTheBandAndTheHoverLine)
{
    fresh_screen();
    grids g;
    for (int cell : block(30, 0, 50, 20)) g.available[cell] = 1;
    std::vector<int64_t> kb(MAP_CELL_COUNT, 2048);
    float ax, ay, bx, by;
    middle(cell_at_degrees(30, 0), &ax, &ay);
    middle(cell_at_degrees(50, 20), &bx, &by);

    auto run = [&](double t, float x, float y, int event, std::vector<btn_draw_record>* draws) {
        frame(t, x, y, event);
        recording rec;
        const bool changed = BTN_world_map(L, B, g.available.data(), g.selection.data(), kb.data());
        if (draws) *draws = rec.draws;
        return changed;
    };
    auto lines = [](const std::vector<btn_draw_record>& d) {
        return std::count_if(d.begin(), d.end(), [](const btn_draw_record& r) { return r.kind == r.LINE; });
    };
    auto has_text = [](const std::vector<btn_draw_record>& d, const std::string& s) {
        return std::any_of(d.begin(), d.end(), [&](const btn_draw_record& r) { return r.kind == r.TEXT && r.text == s; });
    };
    std::vector<btn_draw_record> d;
    EXPECT_FALSE(run(101, ax, ay, 0, &d));
    EXPECT_TRUE(has_text(d, "+30+000  2 MB")) << "the hover line names the cell under the mouse";
    EXPECT_EQ(lines(d), 0);
    EXPECT_TRUE(run(102, ax, ay, +1, &d)) << "the press selects its cell";
    EXPECT_TRUE(run(102.1, bx, by, 0, &d)) << "the drag paints the band";
    EXPECT_EQ(lines(d), 4) << "the rubber band while held";
    EXPECT_FALSE(run(102.2, bx, by, -1, &d));
    EXPECT_EQ(lines(d), 0);
    EXPECT_EQ(g.selected().size(), 9u);

    // The release and a new press come while the picker is not drawn (another
    // page, a dialog): when it shows up again with the button held, the
    // stroke it saw is over and the press it missed paints nothing.
    map_select_none(g.selection.data());
    EXPECT_TRUE(run(103, ax, ay, +1, &d));
    frame(103.1, ax, ay, -1);
    frame(103.2, bx, by, +1);
    EXPECT_FALSE(run(103.3, bx, by, 0, &d));
    EXPECT_EQ(lines(d), 0) << "no rubber band for a press the picker did not see";
    EXPECT_EQ(g.selected(), std::set<std::string>{"+30+000"});
    EXPECT_FALSE(run(103.4, bx, by, -1, &d));

    // SELECT ALL, then SELECT NONE: each a change once, in the frame of the press.
    const float none_width = static_cast<float>(nav_sprite_width(0, NAV_SELECT_NONE)) + 20;
    const float all_x = 765 - none_width - 10, none_x = 760;
    EXPECT_TRUE(run(104, all_x, 130, +1, nullptr));
    EXPECT_EQ(g.selection, g.available);
    run(104.1, all_x, 130, -1, nullptr);
    EXPECT_FALSE(run(104.5, all_x, 130, +1, nullptr)) << "all selected already";
    run(104.6, all_x, 130, -1, nullptr);
    EXPECT_TRUE(run(105, none_x, 130, +1, nullptr));
    EXPECT_EQ(g.selected().size(), 0u);
    run(105.1, none_x, 130, -1, nullptr);
}

// ---- In a real GL context with the embedded map ----

namespace {

class WorldMapGL : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gl_test::open_interface_window(tmp_, &dir_, &delegate_)) << SDL_GetError();
        fresh_screen();
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    void TearDown() override { gl_test::close_interface_window(tmp_); }
    std::vector<int> pixel(int x, int y)
    {
        unsigned char p[4];
        glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
        return {p[0], p[1], p[2]};
    }
    gl_test::recording_delegate delegate_;
    std::unique_ptr<rig::temp_dir> tmp_;
    std::string dir_;
};

bool near(const std::vector<int>& a, const uint8_t* b)
{
    for (int i = 0; i < 3; ++i)
        if (std::abs(a[i] - b[i]) > 2) return false;
    return true;
}

}  // namespace

TEST_F(WorldMapGL, EachCellShowsThePanelOfItsState)
{
    const resource_range r = find_resource("map.png");
    ASSERT_NE(r.begin, nullptr);
    tex_image img;
    std::string error;
    ASSERT_EQ(tex_decode(r.begin, static_cast<size_t>(r.end - r.begin), TEX_RGBA, &img, &error), TEX_DECODED) << error;
    // Image pixel (u, v), v counted up from the bottom row, as the texture holds it.
    auto image = [&](int u, int v) { return &img.pixels[(static_cast<size_t>(v) * img.width + u) * img.channels]; };

    grids g;
    const int selected = cell_at_degrees(40, -110), unselected = cell_at_degrees(40, -100),
              bare = cell_at_degrees(40, -90);
    g.available[selected] = g.available[unselected] = 1;
    g.selection[selected] = 1;
    frame(101, 0, 0);  // the mouse off the map: no hover line over the cells
    // Start-up leaves the map to the first page that draws it.
    EXPECT_FALSE(tman_info(TEX_SLOT_WORLD_MAP).used);
    BTN_world_map(L, B, g.available.data(), g.selection.data(), nullptr);
    const tman_slot_info info = tman_info(TEX_SLOT_WORLD_MAP);
    ASSERT_TRUE(info.used);
    EXPECT_FALSE(info.placeholder) << "map.png is embedded and loads into its slot";
    EXPECT_EQ(info.width, MAP_IMAGE_WIDTH);
    EXPECT_EQ(info.height, MAP_IMAGE_HEIGHT);

    struct Case {
        const char* what;
        int cell, panel;
    } cases[] = {{"selected", selected, MAP_PANEL_SATELLITE},
                 {"available", unselected, MAP_PANEL_GRID},
                 {"without scenery", bare, MAP_PANEL_PLAIN}};
    // Inside the square and on its edge ring (where only the grid panels draw the grid).
    const int spots[][2] = {{0, 0}, {13, 6}, {5, 5}, {9, 11}, {6, 13}};
    for (const Case& c : cases) {
        const int lon = map_cell_longitude(c.cell), lat = map_cell_latitude(c.cell);
        for (const auto& s : spots) {
            const int u = 14 * lon + s[0], v = 14 * lat + s[1];
            const std::vector<int> shown = pixel(248 + u, 150 + v);
            EXPECT_TRUE(near(shown, image(u, 252 * c.panel + v)))
                << c.what << " at " << s[0] << "," << s[1] << ": " << shown[0] << " " << shown[1] << " " << shown[2];
        }
    }
    // The checks above tell the panels apart: on the ring of the available
    // cell the grid panel is not the plain map, and inside the selected cell
    // the satellite picture is not the grid panel.
    auto differs = [&](int u, int v1, int v2) {
        const uint8_t* a = image(u, v1);
        return !near({a[0], a[1], a[2]}, image(u, v2));
    };
    const int lat = 13;
    EXPECT_TRUE(differs(14 * map_cell_longitude(unselected), 14 * lat, 252 + 14 * lat));
    EXPECT_TRUE(differs(14 * map_cell_longitude(selected) + 5, 504 + 14 * lat + 5, 252 + 14 * lat + 5));

    // Deselecting the cell turns its picture into the grid panel's.
    const int x = 248 + 14 * map_cell_longitude(selected) + 5, y = 150 + 14 * lat + 5;
    const std::vector<int> before = pixel(x, y);
    g.selection[selected] = 0;
    glClear(GL_COLOR_BUFFER_BIT);
    frame(102, 0, 0);
    BTN_world_map(L, B, g.available.data(), g.selection.data(), nullptr);
    EXPECT_NE(pixel(x, y), before) << "a selected cell looks like an unselected one";
    EXPECT_TRUE(near(pixel(x, y), image(x - 248, 252 + y - 150)));
}
