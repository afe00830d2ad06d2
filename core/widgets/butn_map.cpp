// The world map scenery picker (see butn_map.h for the contract).
//
// Index
//   1. Geometry and texts
//   2. Painting and the two buttons' grids
//   3. The widget: input, map, cells, rubber band, hover line, trace
#include "widgets/butn_map.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "OGL/OGL_font.h"
#include "TEX/TEX_manager.h"
#include "widgets/butn.h"
#include "services/translate.h"

// ---- 1. Geometry and texts ----

int map_cell_at(float left, float bottom, float x, float y)
{
    const float dx = x - left, dy = y - bottom;
    if (!(dx >= 0 && dx <= MAP_WIDTH && dy >= 0 && dy <= MAP_HEIGHT)) return -1;
    // floor puts a point on a shared edge in the eastern / northern cell; the
    // far edges of the map belong to the last cells.
    const int lon = std::min(static_cast<int>(std::floor(dx / MAP_CELL_UNITS)), MAP_LON_CELLS - 1);
    const int lat = std::min(static_cast<int>(std::floor(dy / MAP_CELL_UNITS)), MAP_LAT_CELLS - 1);
    return map_cell_index(lon, lat);
}

void map_cell_square(float left, float bottom, int cell, float* x, float* y)
{
    *x = left + static_cast<float>(MAP_CELL_UNITS * map_cell_longitude(cell));
    *y = bottom + static_cast<float>(MAP_CELL_UNITS * map_cell_latitude(cell));
}

std::string map_cell_name(int cell)
{
    if (cell < 0 || cell >= MAP_CELL_COUNT) return "";
    const int latitude = map_cell_latitude(cell) * 10 - 90, longitude = map_cell_longitude(cell) * 10 - 180;
    char text[32];
    std::snprintf(text, sizeof text, "%c%02d%c%03d", latitude < 0 ? '-' : '+', std::abs(latitude),
                  longitude < 0 ? '-' : '+', std::abs(longitude));
    return text;
}

std::string map_size_text(int64_t kilobytes)
{
    char text[32];
    if (kilobytes < 1024)
        std::snprintf(text, sizeof text, "%lld KB", static_cast<long long>(std::max<int64_t>(kilobytes, 0)));
    else if (kilobytes <= 1024000)
        std::snprintf(text, sizeof text, "%.0f MB", double(kilobytes) / 1024.0);
    else
        std::snprintf(text, sizeof text, "%.1f GB", double(kilobytes) / 1048576.0);
    return text;
}

std::string map_hover_text(int cell, const int32_t* available, const int64_t* cell_kb)
{
    const std::string name = map_cell_name(cell);
    if (name.empty() || !cell_kb) return name;
    if (!available[cell]) return name + "  " + translate("no scenery");
    return name + "  " + map_size_text(cell_kb[cell]);
}

// ---- 2. Painting and the two buttons' grids ----

bool map_cell_in_band(float left, float bottom, int cell, float x0, float y0, float x1, float y1)
{
    float cx, cy;
    map_cell_square(left, bottom, cell, &cx, &cy);
    const float lo_x = std::min(x0, x1), hi_x = std::max(x0, x1);
    const float lo_y = std::min(y0, y1), hi_y = std::max(y0, y1);
    return cx + MAP_CELL_UNITS > lo_x && cx < hi_x && cy + MAP_CELL_UNITS > lo_y && cy < hi_y;
}

bool map_paint_frame(map_paint_state* state, float left, float bottom, const int32_t* available,
                     int32_t* selection, bool pressed, bool held, float mouse_x, float mouse_y)
{
    if (pressed) {
        state->press_x = mouse_x;
        state->press_y = mouse_y;
        state->stroke = true;
        const int cell = map_cell_at(left, bottom, mouse_x, mouse_y);
        if (cell >= 0) state->value = selection[cell] ? 0 : 1;
    }
    if (!state->stroke || !(pressed || held)) {
        state->stroke = false;
        return false;
    }
    bool changed = false;
    for (int cell = 0; cell < MAP_CELL_COUNT; ++cell) {
        if (!available[cell] || selection[cell] == state->value) continue;
        if (!map_cell_in_band(left, bottom, cell, state->press_x, state->press_y, mouse_x, mouse_y)) continue;
        selection[cell] = state->value;
        changed = true;
    }
    if (!held) state->stroke = false;  // pressed and released within the frame: a click
    return changed;
}

bool map_select_all(const int32_t* available, int32_t* selection)
{
    bool changed = false;
    for (int cell = 0; cell < MAP_CELL_COUNT; ++cell) {
        const int32_t want = available[cell] ? 1 : 0;
        changed = changed || selection[cell] != want;
        selection[cell] = want;
    }
    return changed;
}

bool map_select_none(int32_t* selection)
{
    bool changed = false;
    for (int cell = 0; cell < MAP_CELL_COUNT; ++cell) {
        changed = changed || selection[cell] != 0;
        selection[cell] = 0;
    }
    return changed;
}

// ---- 3. The widget ----

namespace {

map_paint_state g_paint;
// The press that began the picker's stroke: a stroke whose press this
// picker did not see (made on another page, or while a dialog was up) must
// not paint when the picker shows up with the button still held.
double g_stroke_press_time = -1;

// Texture coordinates per image pixel: the uploaded texture's size when the
// map is loaded (its rows may be padded), else the image's.
void texel_scale(float* su, float* sv)
{
    const tman_slot_info info = tman_info(TEX_SLOT_WORLD_MAP);
    const bool loaded = info.used && !info.placeholder && info.width > 0 && info.height > 0;
    *su = 1.0f / (loaded ? info.width : MAP_IMAGE_WIDTH);
    *sv = 1.0f / (loaded ? info.height : MAP_IMAGE_HEIGHT);
}

// The quad of a rectangle of the map at (x, y), w x h units, showing the
// same place of the given panel.
void map_quad(sprite_corner out[4], float left, float bottom, float x, float y, float w, float h, int panel)
{
    float su, sv;
    texel_scale(&su, &sv);
    const float u0 = (x - left) * su, u1 = (x - left + w) * su;
    const float v0 = (y - bottom + panel * MAP_HEIGHT) * sv, v1 = (y - bottom + h + panel * MAP_HEIGHT) * sv;
    out[0] = {x, y, u0, v0};
    out[1] = {x, y + h, u0, v1};
    out[2] = {x + w, y + h, u1, v1};
    out[3] = {x + w, y, u1, v0};
}

const int k_sprite_colour = 62, k_band_colour = 7, k_hover_text_colour = 0;

void draw_hover(float left, float bottom, const std::string& text)
{
    if (text.empty()) return;
    const float width = font_text_width(font_for_kind(FONT_REGULAR), text) + 8, height = 16;
    const float mx = ui_input.mouse_x, my = ui_input.mouse_y;
    // Up and right of the pointer, turned back inside the map near its edges.
    float x = mx + 12, y = my + 10;
    if (x + width > left + MAP_WIDTH) x = mx - 12 - width;
    if (y + height > bottom + MAP_HEIGHT) y = my - 10 - height;
    BTN_fill_rect(k_band_colour, 0.6f, x, y, width, height);
    BTN_draw_text(k_hover_text_colour, x + 4, y + 4, text, 0, FACE_REGULAR, ALIGN_LEFT, 1);
}

std::string trace_state(const int32_t* available, const int32_t* selection)
{
    std::string out;
    for (int cell = 0; cell < MAP_CELL_COUNT; ++cell) {
        if (!available[cell] || !selection[cell]) continue;
        if (!out.empty()) out += ',';
        out += map_cell_name(cell);
    }
    return out;
}

}  // namespace

map_paint_state& world_map_paint_state() { return g_paint; }

bool BTN_world_map(float left, float bottom, const int32_t* available, int32_t* selection,
                   const int64_t* cell_kb)
{
    ui_load_world_map();
    const bool listening = !BTN_popup_open();
    const float mx = ui_input.mouse_x, my = ui_input.mouse_y;
    const bool pressed = listening && ui_input.down[0];
    if (g_paint.stroke && !pressed && ui_input.last_press_time[0] != g_stroke_press_time) g_paint.stroke = false;
    if (pressed) g_stroke_press_time = ui_input.last_press_time[0];
    // The press point is where the button went down (it may have moved since
    // within this frame).
    const float px = pressed ? ui_input.last_press_x : mx, py = pressed ? ui_input.last_press_y : my;
    bool changed = map_paint_frame(&g_paint, left, bottom, available, selection, pressed, ui_input.held[0], px, py);
    if (pressed && (px != mx || py != my))
        changed = map_paint_frame(&g_paint, left, bottom, available, selection, false, true, mx, my) || changed;

    float none_width = 0;
    if (BTN_nav_button(left + MAP_WIDTH + 18, bottom - 28, NAV_SELECT_NONE, -1, &none_width, true, 0) && listening)
        changed = map_select_none(selection) || changed;
    if (BTN_nav_button(left + MAP_WIDTH + 13 - none_width, bottom - 28, NAV_SELECT_ALL, -1, nullptr, true, 0) &&
        listening)
        changed = map_select_all(available, selection) || changed;

    sprite_corner plain[4];
    map_quad(plain, left, bottom, left, bottom, MAP_WIDTH, MAP_HEIGHT, MAP_PANEL_PLAIN);
    BTN_draw_sprite(TEX_SLOT_WORLD_MAP, k_sprite_colour, 1, plain);
    std::vector<sprite_corner> cells;
    cells.reserve(4 * MAP_CELL_COUNT);
    for (int cell = 0; cell < MAP_CELL_COUNT; ++cell) {
        if (!available[cell]) continue;
        float x, y;
        map_cell_square(left, bottom, cell, &x, &y);
        sprite_corner q[4];
        map_quad(q, left, bottom, x, y, MAP_CELL_UNITS, MAP_CELL_UNITS,
                 selection[cell] ? MAP_PANEL_SATELLITE : MAP_PANEL_GRID);
        cells.insert(cells.end(), q, q + 4);
    }
    BTN_draw_sprites(TEX_SLOT_WORLD_MAP, k_sprite_colour, 1, cells.data(), static_cast<int>(cells.size() / 4));

    if (g_paint.stroke) {
        const float x0 = g_paint.press_x, y0 = g_paint.press_y;
        BTN_draw_line(k_band_colour, 0.5f, x0, y0, mx, y0);
        BTN_draw_line(k_band_colour, 0.5f, mx, y0, mx, my);
        BTN_draw_line(k_band_colour, 0.5f, mx, my, x0, my);
        BTN_draw_line(k_band_colour, 0.5f, x0, my, x0, y0);
    }
    if (listening) draw_hover(left, bottom, map_hover_text(map_cell_at(left, bottom, mx, my), available, cell_kb));
    if (ui_trace_active())
        ui_trace_widget("map", left, bottom, MAP_WIDTH, MAP_HEIGHT, true, trace_state(available, selection),
                        "World map");
    return changed;
}
