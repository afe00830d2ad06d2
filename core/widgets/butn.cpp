// The immediate-mode widget layer (see butn.h for the contract).
//
// Index
//   1. Screen, palette, input
//   2. Atlases
//   3. Drawing primitives and the draw recorder
//   4. Frames: three-slice bar, nine-slice box, close boxes, screen and sub frames
//   5. Labels
//   6. Push button, check box, radio button
//   7. Pop-up choice
//   8. Navigation button
//   9. Dialogs and the help-tip overlay
//  10. The wizard window's look
//  11. Widget trace for tests
#include "widgets/butn.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "OGL/OGL_context.h"
#include "OGL/OGL_font.h"
#include "OGL/OGL_window.h"
#include "TEX/TEX_image.h"
#include "TEX/TEX_manager.h"
#include "files/resources.h"
#include "services/alert.h"
#include "widgets/butn_field.h"
#include "services/hl_log.h"
#include "services/translate.h"

// Shared dialog geometry: BTN_set_dialog sets the dialog size, title and origin, and every
// primitive below adds origin_x and origin_y to turn dialog units into window units.
ui_screen_state ui_screen;
// Palette slots as RGB triples: g_palette_init fills them with palette_reset at static
// initialisation, and sample_palette later overwrites the legend slots from the interface atlas.
ui_palette_state ui_palette;
// Filled between frames by ui_mouse_from_window and ui_mouse_button; ui_begin_frame clears the
// one-frame edges. Widgets read it, and some consume events: the pop-up clears down[0], and the
// screen frame clears Enter and Escape.
ui_input_state ui_input;
// Time in seconds, set by the caller. The double-click test, the hold thresholds, the
// quick-release test and the help-tip delay all compare against it.
double ui_now = 0;

namespace {

// lo is tested first, so lo wins when lo > hi. Example: clampf(40, 60, 300) gives 60.
float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Whether anything may be sent to GL on this thread (the thread's draw
// record outlives a closed window).
bool gl_ready() { return OGL_current_state() != nullptr && main_window_open(); }

// ---- Widget state that survives frames ----

// The push button the left button went down on, by its centre.
struct armed_button {
    // A button is known only by its centre. Two buttons drawn at the same centre share one arming.
    bool armed = false;
    float x = -1, y = -1;
} g_armed;

// Back to the default: not armed, centre (-1, -1).
void disarm()
{
    g_armed = armed_button{};
}

// A press and its release both arrived between two frames (a fast click, or
// a synthetic one): the push buttons treat it as press then release.
bool g_click_in_frame[2] = {};

// Frames counted by ui_begin_frame, so the overlay can tell whether the open
// pop-up was drawn in this frame.
unsigned long g_frame = 0;

// bottom and height are in dialog units once popup_layout has run. Separators are 2 high and other
// items 12.
struct popup_item {
    std::string text;
    float bottom = 0, height = 12;
    bool separator = false, selectable = true;
};

// open_id is the id of the field whose list is open (0 when none). pending_id and pending_index
// carry a choice made in the overlay to that field's next BTN_popup call, which applies it. scroll
// builds up in steps of 12 across frames.
struct popup_state {
    int open_id = 0;
    int pending_id = 0, pending_index = 0;
    int hovered = -1;
    float scroll = 0;
    // Placement of the open list, for the overlay.
    std::vector<popup_item> items;
    float left = 0, right = 0;
    unsigned long laid_out_frame = 0;
} g_popup;

// pending_id, pending_index and scroll are left alone, so a choice made just before closing still
// reaches its field.
void popup_close()
{
    g_popup.open_id = 0;
    g_popup.hovered = -1;
    g_popup.items.clear();
}

// When set, every primitive is also appended here. BTN_record_draws sets it; the vector belongs to
// the caller and must outlive the recording.
std::vector<btn_draw_record>* g_recorder = nullptr;

}  // namespace

// ---- 1. Screen, palette, input ----

namespace {

// A palette slot and its fixed colour.
struct static_colour {
    int slot;
    float r, g, b;
};
// The fixed slots; the rest start grey.
const static_colour k_static_colours[] = {
    {0, 1, 1, 1},        {1, 1, 0.2f, 0.2f},  {2, 1, 1, 0.2f},       {3, 0.7f, 0.7f, 0.7f},
    {4, 0.8f, 0, 0},     {5, 0, 0.8f, 0},     {6, 0, 0, 0.8f},       {7, 0, 0, 0},
    {8, 0.3f, 0.3f, 0.3f}, {62, 1, 1, 1},     {67, 1, 0.5f, 0},      {78, 0.2f, 0.2f, 0.8f},
    {95, 0, 0, 0},       {113, 1, 1, 1},
};

// A palette slot and the interface-atlas pixel it is read from, with y counted from the image's
// top row.
struct legend_pixel {
    int slot, x, y;
};
// Thirteen entries. The largest x is 395 and the largest y is 444, which is why sample_palette
// needs an image wider than 395 and taller than 444. Slot 48 is not listed; sample_palette derives
// it.
const legend_pixel k_legend[] = {
    {43, 319, 356}, {44, 319, 364}, {45, 319, 372}, {46, 319, 380}, {47, 319, 388}, {49, 319, 396}, {50, 319, 404},
    {51, 319, 412}, {52, 319, 420}, {53, 395, 396}, {54, 319, 428}, {55, 319, 436}, {56, 319, 444},
};

// A slot outside 0..PALETTE_SLOTS-1 gives white instead of reading past the array. The lookup
// reads ui_palette at the moment it is called.
void colour_of_slot(int slot, float rgb[3])
{
    if (slot < 0 || slot >= PALETTE_SLOTS) {
        rgb[0] = rgb[1] = rgb[2] = 1;
        return;
    }
    for (int i = 0; i < 3; ++i) rgb[i] = ui_palette.rgb[slot][i];
}

// The font draws its text in palette colours and at the dialog origin.
void wire_font()
{
    // The font gets the lookup function itself, not a copy of the colours, together with the
    // current dialog origin.
    font_set_palette(colour_of_slot);
    font_set_origin(ui_screen.origin_x, ui_screen.origin_y);
}

// rows_top_first: the first row of rgba is the image's top row.
void sample_palette(const unsigned char* rgba, int width, int height, bool rows_top_first)
{
    // A null image, or one too small to hold every legend pixel, leaves the palette as it was.
    if (!rgba || width <= 395 || height <= 444) return;
    for (const legend_pixel& p : k_legend) {
        // With rows stored bottom first, the image row is flipped. Example: height 512 and legend
        // y 356 give row 155.
        const int row = rows_top_first ? p.y : height - 1 - p.y;
        // Four bytes per pixel at row * width + x. The size_t cast keeps the product from
        // overflowing int.
        const unsigned char* px = rgba + (static_cast<size_t>(row) * width + p.x) * 4;
        for (int i = 0; i < 3; ++i) ui_palette.rgb[p.slot][i] = px[i] / 255.0f;
    }
    // Slot 48 becomes the mean, channel by channel, of slots 44 and 47. It runs after the loop, so
    // it uses the values just sampled.
    for (int i = 0; i < 3; ++i) ui_palette.rgb[48][i] = (ui_palette.rgb[44][i] + ui_palette.rgb[47][i]) / 2;
}

}  // namespace

// Every slot becomes grey 0.5, then the fixed slots get their colours. Legend slots keep grey
// until an atlas is sampled.
void palette_reset()
{
    for (auto& c : ui_palette.rgb) c[0] = c[1] = c[2] = 0.5f;
    for (const static_colour& c : k_static_colours) {
        ui_palette.rgb[c.slot][0] = c.r;
        ui_palette.rgb[c.slot][1] = c.g;
        ui_palette.rgb[c.slot][2] = c.b;
    }
}

// This entry point takes an image whose first row is the top one.
void palette_sample_from_atlas(const unsigned char* rgba, int width, int height)
{
    sample_palette(rgba, width, height, true);
}

// Any alpha above 0.99 is sent as exactly 1.
void palette_apply(int slot, float alpha)
{
    float rgb[3];
    colour_of_slot(slot, rgb);
    ogl_color(rgb[0], rgb[1], rgb[2], alpha > 0.99f ? 1.0f : alpha);
}

namespace {
// Its constructor runs palette_reset during static initialisation, so the palette holds defined
// colours before the first frame.
struct palette_init {
    palette_init() { palette_reset(); }
} g_palette_init;
}  // namespace

namespace {
// Defined in section 11. ui_begin_frame calls it to drop the previous frame's trace lines.
void trace_begin_frame();

// FNV-1a, eight bytes at a step, over everything the widgets drew this
// frame (see BTN_frame_signature); a sliced frame alone adds a thousand
// tiles.
struct frame_signature {
    // The standard 64-bit FNV offset basis and prime. Eight-byte words are folded in one step
    // each, so the result differs from a byte-wise FNV-1a of the same data, and it depends on the
    // host's byte order.
    uint64_t hash = 1469598103934665603ULL;
    void add(const void* data, size_t size)
    {
        const auto* p = static_cast<const unsigned char*>(data);
        for (; size >= 8; p += 8, size -= 8) {
            uint64_t word;
            // memcpy reads the word without needing the byte pointer to be aligned.
            std::memcpy(&word, p, 8);
            hash = (hash ^ word) * 1099511628211ULL;
        }
        // The last size % 8 bytes are mixed in one at a time.
        for (; size > 0; ++p, --size) hash = (hash ^ *p) * 1099511628211ULL;
    }
    // Hashes the value's raw bytes, so floats hash by bit pattern: 0.0 and -0.0 give different
    // signatures.
    template <typename T> void add(const T& value) { add(&value, sizeof value); }
    // A palette slot as the colour it shows.
    void add_colour(int slot, float alpha)
    {
        // The resolved colour is hashed, not the slot number, so a palette change alters the
        // signature even when a widget keeps its slot.
        float rgb[3];
        colour_of_slot(slot, rgb);
        add(rgb);
        add(alpha);
    }
} g_signature;
// -1 until load_elements runs. Both the signature seed and the navigation buttons' atlas choice
// read it.
int g_elements_language = -1;
}  // namespace

// The hash of everything drawn since the last ui_begin_frame. It is complete only after the
// frame's drawing has finished.
uint64_t BTN_frame_signature() { return g_signature.hash; }

void ui_begin_frame()
{
    // BTN_draw_popup_list compares this count with the frame at which the open list was laid out.
    ++g_frame;
    trace_begin_frame();
    // The atlas of another language draws other captions at the same places.
    g_signature = frame_signature();
    g_signature.add(g_elements_language);
    // A release seen in the frame just drawn has had its chance to fire the armed button.
    // Disarming now stops it from firing in any later frame.
    if (ui_input.up[0]) disarm();
    for (int b = 0; b < 2; ++b) {
        // down and up are edges: ui_mouse_button sets them between frames, the widgets see them
        // for exactly one frame, and they are cleared here. held lasts until the release.
        ui_input.down[b] = ui_input.up[b] = false;
        g_click_in_frame[b] = false;
        // Example: pressed at 10.0 with ui_now at 10.3 gives held_for 0.3, so held_long becomes
        // true and held_very_long stays false.
        const double held_for = ui_now - ui_input.last_press_time[b];
        ui_input.held_long[b] = ui_input.held[b] && held_for > 0.25;
        ui_input.held_very_long[b] = ui_input.held[b] && held_for > 1.0;
    }
    // Key edges also last one frame. They are set outside this file.
    ui_input.enter_pressed = ui_input.escape_pressed = ui_input.delete_pressed = false;
}

// Maps window pixels (y downward) to dialog units (y upward). Example: scale 2, window height 768,
// origin (100, 50), pixel (300, 268) gives x = 150 - 100 = 50 and y = 500 / 2 - 50 = 200.
void ui_mouse_from_window(int pixel_x, int pixel_y)
{
    // A scale of zero or less counts as 1, so the division is never by zero.
    const float scale = ui_screen.scale > 0 ? ui_screen.scale : 1;
    const float x = pixel_x / scale - ui_screen.origin_x;
    const float y = (ui_screen.window_height - pixel_y) / scale - ui_screen.origin_y;
    // A move under half a unit is not activity, so pointer jitter does not restart the one-second
    // help-tip delay.
    if (std::fabs(x - ui_input.mouse_x) > 0.5f || std::fabs(y - ui_input.mouse_y) > 0.5f)
        ui_input.last_activity_time = ui_now;
    ui_input.mouse_x = x;
    ui_input.mouse_y = y;
}

// Only buttons 0 and 1 are tracked; any other index is ignored.
void ui_mouse_button(int button, bool pressed)
{
    if (button < 0 || button > 1) return;
    if (pressed) {
        // A stale armed button must not fire on a release that follows a
        // press somewhere else; the button under this press arms itself.
        if (button == 0 && !ui_input.up[0]) disarm();
        ui_input.down[button] = true;
        ui_input.held[button] = true;
        // The press counts as a double click when it comes within double_click_time() of this
        // button's previous press.
        ui_input.double_click[button] = ui_now - ui_input.last_press_time[button] < double_click_time();
        ui_input.last_press_time[button] = ui_now;
        // The press position is the last mouse position, so ui_mouse_from_window must run before
        // ui_mouse_button for a press to land where the pointer is.
        ui_input.last_press_x = ui_input.mouse_x;
        ui_input.last_press_y = ui_input.mouse_y;
        ui_input.last_activity_time = ui_now;
    } else {
        // down is still set, so no frame has seen the press yet. The release is recorded as a
        // click within one frame, which the push buttons then treat as press followed by release.
        if (ui_input.down[button]) g_click_in_frame[button] = true;
        ui_input.up[button] = true;
        ui_input.held[button] = false;
        ui_input.held_long[button] = ui_input.held_very_long[button] = false;
        // A release within 0.25 s of the press is marked quick.
        ui_input.quick[button] = ui_now - ui_input.last_press_time[button] < 0.25;
    }
}

// ---- 2. Atlases ----

namespace {

// Indexed by atlas_language, so only indices 0..5 are ever used.
const char* const k_element_files[] = {
    "RESOURCE:elements_English.png", "RESOURCE:elements_French.png",  "RESOURCE:elements_German.png",
    "RESOURCE:elements_Russian.png", "RESOURCE:elements_Italian.png", "RESOURCE:elements_Spanish.png",
};
const uint32_t k_interface_flags = 2098306, k_elements_flags = 2360450, k_background_flags = 2360450;

// Languages without an elements atlas of their own use the English one.
int atlas_language(int language_index) { return language_index >= 0 && language_index <= 5 ? language_index : 0; }

// Raised as ALERT_FATAL, which alert.h documents as ending the process when raised on the main
// thread.
void interface_missing()
{
    BTN_alert("I cannot open the graphics interface file!",
              "It seems that you have moved this program out of the Skyrelm-System folder!",
              "NO! NO! Create a shortcut if you want, but do not move the Skyrelm application itself out of the "
              "Skyrelm-System folder that it came in!",
              "", ALERT_FATAL, "hl_init", 1369);
}

// Everything the language changes in the look, at once: the captions of the
// elements atlas, and the faces, which Russian compresses to 0.9 wide (the
// fonts rebuild on their next use).
void load_elements(int language_index)
{
    // Set before the load, so ui_reload_elements_if_needed sees the new language as current.
    g_elements_language = language_index;
    font_set_compressed(language_index == LANG_RUSSIAN);
    // The file comes from atlas_language, while g_elements_language keeps the real index.
    // nav_sprite_left and nav_sprite_width pass it through atlas_language too, so both stay on the
    // same atlas column.
    tman_load(TEX_REQUIRED, TEX_SLOT_ELEMENTS, k_elements_flags, 0, k_element_files[atlas_language(language_index)]);
}

const char* const k_background_file = "RESOURCE:background.png";
const char* const k_interface_file = "RESOURCE:interface.png";
// The world map's three panels (butn_map.h): nearest filtering keeps each
// 10-degree cell on whole pixels; its size is not a power of two.
const char* const k_map_file = "RESOURCE:map.png";
const uint32_t k_map_flags = 2360450;

}  // namespace

// The map comes last: no first page shows it, and the worker decodes it
// while the first frame is drawn.
void ui_prefetch_atlases(int language_index)
{
    // The interface atlas is prefetched only as raw pixels, because ui_load_atlases decodes it
    // itself to sample the palette before uploading it.
    tman_prefetch(k_background_flags, k_background_file);
    tman_prefetch_pixels(TEX_RGBA, k_interface_file);
    tman_prefetch(k_elements_flags, k_element_files[atlas_language(language_index)]);
    tman_prefetch(k_map_flags, k_map_file);
    // The faces are marked compressed here as well, before load_elements runs, so text measured
    // during start-up already uses the chosen language's width.
    font_set_compressed(language_index == LANG_RUSSIAN);
}

void ui_load_world_map()
{
    // Loads only while the slot is unused, so repeat calls do nothing once the map is loaded.
    if (!tman_info(TEX_SLOT_WORLD_MAP).used) tman_load(TEX_REQUIRED, TEX_SLOT_WORLD_MAP, k_map_flags, 0, k_map_file);
}

void ui_load_atlases(int language_index)
{
    tman_load(TEX_REQUIRED, TEX_SLOT_BACKGROUND, k_background_flags, 0, k_background_file);
    tex_image image;
    std::string error;
    // The interface atlas is decoded to memory and not loaded straight into a texture, so its
    // legend pixels can be read first.
    if (tman_decode(TEX_RGBA, k_interface_file, &image, &error) != TEX_DECODED) {
        // An empty error string is logged as "not embedded".
        log_line(0, "butn", "interface atlas: %s", error.empty() ? "not embedded" : error.c_str());
        interface_missing();
        // If the alert returns, this return stops the rest of the load from using an image that
        // was never decoded.
        return;
    }
    // Rows come from the decoder bottom row first, so the legend rows are flipped.
    sample_palette(image.pixels.data(), image.width, image.height, false);
    // Publishes the decoded pixels for the next load of the special name
    // "scratch_array-interface". The scratch is cleared right after, so it never points into
    // image, whose buffer is freed when this function returns.
    tman_set_scratch(image.pixels.data(), image.width, image.height);
    tman_load(TEX_REQUIRED, TEX_SLOT_INTERFACE, k_interface_flags, 0, "scratch_array-interface");
    tman_set_scratch(nullptr, 0, 0);
    // The elements atlas is loaded before wire_font, so the font gets its palette and origin after
    // every atlas is in place.
    load_elements(language_index);
    wire_font();
}

void ui_reload_elements_if_needed(int language_index)
{
    // Reloads only when the language differs from the one loaded.
    if (language_index != g_elements_language) load_elements(language_index);
}

int ui_elements_language() { return g_elements_language; }

// ---- 3. Drawing primitives and the draw recorder ----

void BTN_record_draws(std::vector<btn_draw_record>* out) { g_recorder = out; }

namespace {

// Every quad is hashed, and recorded when a recorder is set, whether or not GL is usable. The
// signature and the recording therefore also work with no window.
void record_quad(int texture, int colour, float alpha, const sprite_corner c[4])
{
    g_signature.add(texture);
    g_signature.add_colour(colour, alpha);
    for (int i = 0; i < 4; ++i) g_signature.add(c[i]);
    if (g_recorder) {
        btn_draw_record r;
        r.kind = btn_draw_record::QUAD;
        r.texture = texture;
        r.colour = colour;
        r.alpha = alpha;
        std::copy(c, c + 4, r.corners);
        g_recorder->push_back(r);
    }
}

// The draw state of quads of that texture (0: untextured); opaque ones skip
// blending, which a software renderer pays for per pixel.
void quad_state(int texture, int colour, float alpha, bool opaque = false)
{
    if (texture) {
        set_draw_state(1, 1, 1, opaque ? 0 : 1, 1, 1);
        tman_bind(texture, 0);
    } else {
        set_draw_state(1, 0, 1, opaque ? 0 : 1, 1, 1);
    }
    // Sets the current colour for the vertices that follow.
    palette_apply(colour, alpha);
}

// For each of the four corners in turn, the texture coordinate is sent before its vertex.
void quad_vertices(const sprite_corner c[4])
{
    for (int i = 0; i < 4; ++i) {
        ogl_texcoord(c[i].u, c[i].v);
        ogl_vertex(c[i].x, c[i].y);
    }
}

// corners in window units.
void emit_quad(int texture, int colour, float alpha, const sprite_corner c[4], bool opaque = false)
{
    // Recorded before the GL check, as every primitive in this file is.
    record_quad(texture, colour, alpha, c);
    if (!gl_ready()) return;
    quad_state(texture, colour, alpha, opaque);
    ogl_begin(PRIM_QUADS);
    quad_vertices(c);
    ogl_end();
}

// An axis-aligned textured rectangle in window units; u and v already scaled.
struct tex_rect {
    // Window-unit edges and texture coordinates already scaled to 0..1.
    float x0, y0, x1, y1, u0, v0, u1, v1;
    void corners(sprite_corner c[4]) const
    {
        // Corners go around the rectangle: (x0, y0), (x0, y1), (x1, y1), (x1, y0).
        c[0] = {x0, y0, u0, v0};
        c[1] = {x0, y1, u0, v1};
        c[2] = {x1, y1, u1, v1};
        c[3] = {x1, y0, u1, v0};
    }
};

void emit_rect(int texture, int colour, float alpha, float x0, float y0, float x1, float y1, float u0, float v0,
               float u1, float v1, bool opaque = false)
{
    sprite_corner c[4];
    tex_rect{x0, y0, x1, y1, u0, v0, u1, v1}.corners(c);
    emit_quad(texture, colour, alpha, c, opaque);
}

// Rectangles of one texture, colour and alpha in one draw: a sliced frame
// has hundreds of tiles, and a draw call each would cost more than their
// pixels.
void emit_rects(int texture, int colour, float alpha, const std::vector<tex_rect>& rects)
{
    // Each rectangle is hashed and recorded one by one, even when nothing can be drawn.
    sprite_corner c[4];
    for (const tex_rect& r : rects) {
        r.corners(c);
        record_quad(texture, colour, alpha, c);
    }
    // An empty list issues no draw state and no empty begin/end pair.
    if (!gl_ready() || rects.empty()) return;
    quad_state(texture, colour, alpha);
    ogl_begin(PRIM_QUADS);
    for (const tex_rect& r : rects) {
        r.corners(c);
        quad_vertices(c);
    }
    ogl_end();
}

// Text in dialog units; returns the font's answer (the baseline after the
// last line).
float draw_text(int colour, float x, float y, const std::string& text, float max_width, int face, int align,
                float alpha)
{
    // Empty text draws nothing, adds nothing to the signature and returns y unchanged.
    if (text.empty()) return y;
    g_signature.add_colour(colour, alpha);
    // The position is hashed in window units, so moving the dialog origin changes the signature.
    g_signature.add(ui_screen.origin_x + x);
    g_signature.add(ui_screen.origin_y + y);
    g_signature.add(max_width);
    g_signature.add(face);
    g_signature.add(align);
    // The hash takes size + 1 bytes, counting the terminating NUL. Texts drawn one after another
    // are therefore delimited: "ab" then "c" hashes differently from "a" then "bc".
    g_signature.add(text.data(), text.size() + 1);
    if (g_recorder) {
        btn_draw_record r;
        r.kind = btn_draw_record::TEXT;
        r.colour = colour;
        r.alpha = alpha;
        r.corners[0] = {ui_screen.origin_x + x, ui_screen.origin_y + y, 0, 0};
        r.text = text;
        r.max_width = max_width;
        r.face = face;
        r.align = align;
        g_recorder->push_back(r);
    }
    // With no GL the caller gets y back, not a baseline from the font.
    if (!gl_ready()) return y;
    // The origin is pushed to the font on every call, because draw_wizard_backdrop and
    // BTN_set_dialog move it between draws.
    wire_font();
    return font_draw(colour, x, y, text, max_width, face, align, alpha);
}

// FACE_REGULAR measures with FONT_REGULAR; any other face measures with FONT_BOLD.
float text_width(const std::string& text, int face = FACE_REGULAR)
{
    if (text.empty()) return 0;
    return font_text_width(font_for_kind(face == FACE_REGULAR ? FONT_REGULAR : FONT_BOLD), text);
}

// Interface-atlas sprite of size w x h centred at (cx, cy) in dialog units,
// from the atlas square centred at (uc, vc) in pixels.
void interface_sprite(float cx, float cy, float w, float h, float uc, float vc, int colour, float alpha)
{
    // The interface atlas is addressed as 512 pixels square. Example: an 18 x 18 sprite at (129,
    // 187) samples u from 120/512 to 138/512.
    const float ox = ui_screen.origin_x, oy = ui_screen.origin_y, s = 1 / 512.0f;
    emit_rect(TEX_SLOT_INTERFACE, colour, alpha, ox + cx - w / 2, oy + cy - h / 2, ox + cx + w / 2, oy + cy + h / 2,
              (uc - w / 2) * s, (vc - h / 2) * s, (uc + w / 2) * s, (vc + h / 2) * s);
}

}  // namespace

void BTN_draw_line(int colour, float alpha, float x1, float y1, float x2, float y2)
{
    // Both ends are moved half a unit beyond the dialog origin. The shifted positions are what
    // gets hashed, recorded and drawn.
    const float ox = ui_screen.origin_x + 0.5f, oy = ui_screen.origin_y + 0.5f;
    g_signature.add_colour(colour, alpha);
    const float ends[4] = {ox + x1, oy + y1, ox + x2, oy + y2};
    g_signature.add(ends);
    if (g_recorder) {
        btn_draw_record r;
        r.kind = btn_draw_record::LINE;
        r.colour = colour;
        r.alpha = alpha;
        r.corners[0] = {ox + x1, oy + y1, 0, 0};
        r.corners[1] = {ox + x2, oy + y2, 0, 0};
        g_recorder->push_back(r);
    }
    if (!gl_ready()) return;
    // Texture 0 selects the untextured draw state.
    quad_state(0, colour, alpha);
    ogl_begin(PRIM_LINES);
    ogl_vertex(ox + x1, oy + y1);
    ogl_vertex(ox + x2, oy + y2);
    ogl_end();
}

void BTN_fill_rect(int colour, float alpha, float x, float y, float w, float h)
{
    // (x, y) is the bottom-left corner in dialog units. The rectangle is untextured, so all its
    // texture coordinates are zero.
    const float ox = ui_screen.origin_x, oy = ui_screen.origin_y;
    emit_rect(0, colour, alpha, ox + x, oy + y, ox + x + w, oy + y + h, 0, 0, 0, 0);
}

float BTN_draw_text(int colour, float x, float y, const std::string& text, float max_width, int face, int align,
                    float alpha)
{
    return draw_text(colour, x, y, text, max_width, face, align, alpha);
}

void BTN_draw_sprite(int texture_slot, int colour, float alpha, const sprite_corner corners[4])
{
    sprite_corner c[4];
    // Positions move from dialog units to window units; the texture coordinates pass through
    // unchanged.
    for (int i = 0; i < 4; ++i)
        c[i] = {corners[i].x + ui_screen.origin_x, corners[i].y + ui_screen.origin_y, corners[i].u, corners[i].v};
    emit_quad(texture_slot, colour, alpha, c);
}

void BTN_draw_sprites(int texture_slot, int colour, float alpha, const sprite_corner* corners, int quad_count)
{
    // A count of zero or less draws nothing and adds nothing to the signature.
    if (quad_count <= 0) return;
    // A shifted copy is made, so the caller's corners stay in dialog units.
    std::vector<sprite_corner> shifted(corners, corners + 4 * static_cast<size_t>(quad_count));
    for (sprite_corner& c : shifted) {
        c.x += ui_screen.origin_x;
        c.y += ui_screen.origin_y;
    }
    for (int q = 0; q < quad_count; ++q) record_quad(texture_slot, colour, alpha, &shifted[4 * q]);
    if (!gl_ready()) return;
    quad_state(texture_slot, colour, alpha);
    ogl_begin(PRIM_QUADS);
    for (int q = 0; q < quad_count; ++q) quad_vertices(&shifted[4 * q]);
    ogl_end();
}

// ---- 4. Frames ----

namespace {

// elements picks the 1024 x 128 elements atlas over the 512 x 512 interface atlas. c is the corner
// width, W and H the source strip size, su and sv its origin in pixels, g extra width added on
// each side, and s a vertical offset of the bar.
struct frame1_style {
    bool elements;
    float c, W, H, su, sv, g, s;
};
// Style n is entry n - 1.
const frame1_style k_frame1[13] = {
    {false, 10, 100, 26, 1, 487, 0, -3},   {false, 20, 100, 26, 102, 487, 0, -3}, {false, 10, 52, 26, 304, 486, 0, 0},
    {false, 10, 52, 26, 304, 459, 0, 0},   {false, 10, 28, 16, 112, 161, 0, 0},   {false, 10, 28, 16, 83, 161, 0, 0},
    {false, 10, 65, 24, 240, 242, 0, 0},   {false, 7, 16, 16, 289, 219, 0, 0},    {false, 10, 51, 26, 262, 133, 2, 0},
    {false, 26, 68, 24, 357, 488, 2, 0},   {true, 16, 48, 31, 926, 96, 0, 0},    {true, 16, 48, 31, 975, 96, 0, 0},
    {true, 16, 48, 31, 877, 96, 0, 0},
};

// S is the side of the square source in pixels and su, sv its origin. t widens the frame on each
// side, ob extends it downward and ot extends it upward.
struct frame2_type {
    bool elements;
    float S, su, sv, t, ob, ot;
};
// Indexed by type - 14, so the valid types are 14 to 23.
const frame2_type k_frame2[10] = {
    {false, 100, 1, 358, 9, 14, 4},   {false, 100, 102, 358, 9, 14, 4}, {false, 100, 203, 358, 9, 14, 4},
    {false, 100, 304, 358, 9, 14, 4}, {false, 100, 405, 358, 9, 14, 4}, {false, 68, 1, 289, 2, 2, 2},
    {false, 42, 70, 315, 8, 13, 2},   {false, 42, 113, 315, 15, 15, 15}, {false, 44, 440, 12, 6, 9, 4},
    {true, 41, 982, 2, 1, 1, 1},
};

// One band of a sliced frame: destination span and source span (pixels).
struct band {
    // d0..d1 is the span drawn; s0..s1 the source pixels it samples.
    float d0, d1, s0, s1;
};

// Corner, tiled middle (the last tile cut at the far corner with its source
// interpolated to the cut), corner.
void slice(float lo, float hi, float first, float last, float src, float size, int middle_count,
           std::vector<band>* out)
{
    // Example: lo 0, hi 60, first and last 10, src 1, size 100. tile is 80 and end is 50. The one
    // middle band runs 10..50 with its source cut to 11..51. The corners fill 0..10 and 50..60.
    out->clear();
    out->push_back({lo, lo + first, src, src + first});
    const float tile = size - first - last, end = hi - last;
    // No middle band is made when the corners take up the whole source (tile <= 0).
    for (int i = 0; i < middle_count && tile > 0; ++i) {
        const float d0 = lo + first + i * tile;
        // middle_count is only an upper bound: tiling stops at the first tile that would start at
        // or beyond the far corner.
        if (d0 >= end) break;
        float d1 = d0 + tile, s1 = src + size - last;
        if (d1 > end) {
            s1 = src + first + (s1 - (src + first)) * (end - d0) / tile;
            d1 = end;
        }
        out->push_back({d0, d1, src + first, s1});
    }
    // The far corner is always placed at hi - last, even when a narrow span makes it overlap the
    // near one.
    out->push_back({hi - last, hi, src + size - last, src + size});
}

// Not closable: the wizard, codes DIALOG_ALERT to DIALOG_TWO_CHOICES inclusive, and codes strictly
// between DIALOG_PREFS and DIALOG_MODAL_LAST.
bool dialog_closable(int code)
{
    return code != DIALOG_WIZARD && !(code >= DIALOG_ALERT && code <= DIALOG_TWO_CHOICES) &&
           !(code > DIALOG_PREFS && code < DIALOG_MODAL_LAST);
}

// The two close boxes of a closable dialog; true when the left button went
// down inside either.
bool close_boxes(bool pressed)
{
    const float w = ui_screen.width, h = ui_screen.height;
    // Row 187 of the atlas is the normal box and row 206 the pressed one.
    const float v = pressed ? 206 : 187;
    interface_sprite(16, h - 10, 18, 18, 129, v, 62, 1);
    interface_sprite(w - 16, h - 10, 18, 18, 129, v, 62, 1);
    // Only the press edge of the left button counts, not a button held down.
    if (!ui_input.down[0]) return false;
    const float mx = ui_input.mouse_x, my = ui_input.mouse_y;
    // Each hit area is 18 units square, matching the sprites: x from 7 to 25 is 16 ± 9, and y lies
    // within 19 units of the top.
    const bool in_y = my >= h - 19 && my <= h - 1;
    return in_y && ((mx >= 7 && mx <= 25) || (mx >= w - 25 && mx <= w - 7));
}

}  // namespace

void BTN_frame1(int style, float centre_x, float centre_y, float width, int colour, float alpha)
{
    // Styles run from 1 to 13. Any other value raises an internal alert; the return covers the
    // case where the alert returns.
    if (style < 1 || style > 13) {
        BTN_alert("Bad BTN_frame1 call!", "", "", "", ALERT_INTERNAL, "butn", 611);
        return;
    }
    const frame1_style& f = k_frame1[style - 1];
    // Half the width is rounded, then 2g is added. Example: width 51 with g = 2 gives round(25.5)
    // * 2 + 4 = 56.
    const float w = std::round(width / 2) * 2 + 2 * f.g;
    // The centre is rounded and w is even, so the left edge falls on a whole unit.
    const float left = ui_screen.origin_x + std::round(centre_x) - w / 2;
    // The bar is centred on centre_y, moved by s.
    const float bottom = ui_screen.origin_y + centre_y + f.s - f.H / 2;
    // Texture coordinates are scaled by the atlas size: 1024 x 128 for the elements atlas, 512 x
    // 512 for the interface one.
    const float us = f.elements ? 1 / 1024.0f : 1 / 512.0f, vs = f.elements ? 1 / 128.0f : 1 / 512.0f;
    const int texture = f.elements ? TEX_SLOT_ELEMENTS : TEX_SLOT_INTERFACE;
    const float tile = f.W - 2 * f.c;
    // Example: style 3 has c = 10 and W = 52, so tile = 32. A width of 100 gives int(80 / 32) + 1
    // = 3 tiles, which slice cuts to 32, 32 and 16.
    const int n = static_cast<int>((w - 2 * f.c) / tile) + 1;
    std::vector<band> columns;
    slice(left, left + w, f.c, f.c, f.su, f.W, n, &columns);
    std::vector<tex_rect> tiles;
    for (const band& b : columns)
        tiles.push_back({b.d0, bottom, b.d1, bottom + f.H, b.s0 * us, f.sv * vs, b.s1 * us, (f.sv + f.H) * vs});
    emit_rects(texture, colour, alpha, tiles);
}

int BTN_frame2(int type, float x, float y, float w, float h, const std::string& title, float alpha)
{
    // Types 14 to 23 only. Any other value raises an internal alert and answers 0.
    if (type < 14 || type > 23) {
        BTN_alert("Bad BTN_frame2 call!", "", "", "", ALERT_INTERNAL, "butn", 678);
        return 0;
    }
    const frame2_type& f = k_frame2[type - 14];
    // Corner sizes come from the source size. Example: S = 100 gives corners 35 wide and edge rows
    // 30 high. Type 20 uses fixed values of 20, 26 and 14.
    float a = 0.35f * f.S, bb = 0.3f * f.S, bt = 0.3f * f.S;
    if (type == 20) {
        a = 20;
        bb = 26;
        bt = 14;
    }
    // The frame is drawn beyond the content box: t on each side, ob below and ot above.
    const float X = ui_screen.origin_x + x - f.t, R = X + w + 2 * f.t;
    const float Y = ui_screen.origin_y + y - f.ob, T = Y + h + f.ob + f.ot;
    const float us = f.elements ? 1 / 1024.0f : 1 / 512.0f, vs = f.elements ? 1 / 128.0f : 1 / 512.0f;
    const int texture = f.elements ? TEX_SLOT_ELEMENTS : TEX_SLOT_INTERFACE;
    const int n = static_cast<int>((R - X - 2 * a) / (f.S - 2 * a)) + 1;
    // The max keeps the row count at least 1 when the height is smaller than the two edge rows
    // together.
    const int m = std::max(0, static_cast<int>((T - Y - bb - bt) / (f.S - bb - bt))) + 1;
    std::vector<band> columns, rows;
    slice(X, R, a, a, f.su, f.S, n, &columns);
    slice(Y, T, bb, bt, f.sv, f.S, m, &rows);
    std::vector<tex_rect> tiles;
    tiles.reserve(rows.size() * columns.size());
    for (const band& r : rows)
        for (const band& c : columns)
            tiles.push_back({c.d0, r.d0, c.d1, r.d1, c.s0 * us, r.s0 * vs, c.s1 * us, r.s1 * vs});
    // Every frame2 is drawn in palette slot 62.
    emit_rects(texture, 62, alpha, tiles);
    if (!title.empty()) {
        // Type 23 puts the title 10 units in from the left; every other type centres it using its
        // regular-face width.
        const float tx = type == 23 ? x + 10 : x + w / 2 - text_width(title) / 2;
        const float ty = type == 14 ? y + h - 13 : y + h - 16;
        const int colour = type == 18 ? 56 : (type == 14 ? 49 : 52);
        draw_text(colour, tx, ty, title, 0, FACE_REGULAR, ALIGN_LEFT, alpha);
    }
    // Only type 14 draws close boxes, and only for a closable dialog. The answer is 1 when a close
    // box was pressed this frame.
    if (type == 14 && dialog_closable(ui_screen.dialog)) return close_boxes(false) ? 1 : 0;
    return 0;
}

int BTN_screen_frame(bool closable, int inner_type)
{
    const float w = ui_screen.width, h = ui_screen.height;
    // The outer frame carries the title set by BTN_set_dialog. Type 14 is the closable look and 15
    // the plain one.
    int result = BTN_frame2(closable ? 14 : 15, 0, 0, w, h, ui_screen.title, 1);
    // Inner type 2 draws a bar near the top and 24 draws nothing. Any other value is drawn as a
    // frame2 type, so it must be between 14 and 23.
    if (inner_type == 2)
        BTN_frame1(2, w / 2, h - 50, w, 62, 1);
    else if (inner_type != 24)
        BTN_frame2(inner_type, 10, 10, w - 20, h - 40, "", 1);
    if (!closable || !dialog_closable(ui_screen.dialog)) return result;
    const float mx = ui_input.mouse_x, my = ui_input.mouse_y;
    // The corner hit areas, 25 units wide and 20 high, are a little larger than the close-box hit
    // areas.
    const bool corner = ui_input.down[0] && my >= h - 20 && my <= h && ((mx >= 0 && mx <= 25) || (mx >= w - 25 && mx <= w));
    // Enter and Escape also close the dialog. They are cleared so widgets drawn later in the frame
    // do not act on them.
    if (result || corner || ui_input.enter_pressed || ui_input.escape_pressed) {
        // The pressed close boxes are drawn over the normal ones for this frame.
        close_boxes(true);
        ui_input.enter_pressed = ui_input.escape_pressed = false;
        // BTN_set_dialog(0) recentres the screen and closes any open pop-up.
        BTN_set_dialog(0);
        result = 1;
    }
    return result;
}

void BTN_sub_frame(float top_inset, int type, float x, float y, float w, float h, const std::string& title,
                   float* out_right, float* out_top)
{
    // A negative argument asks for the default: x and y become 10, w reaches 10 units short of the
    // right edge, and h leaves 28 + top_inset at the top.
    if (x < 0) x = 10;
    if (y < 0) y = 10;
    if (w < 0) w = ui_screen.width - 10 - x;
    if (h < 0) h = ui_screen.height - 28 - y - top_inset;
    BTN_frame2(type, x, y, w, h, title, 1);
    // The outputs lie 10 units past the frame, ready for placing a neighbour.
    if (out_right) *out_right = x + w + 10;
    if (out_top) *out_top = y + h + 10;
}

// ---- 5. Labels ----

split_label BTN_split_label(const std::string& label)
{
    // Label syntax is "main|second{tip". The last '{' starts the tip, and the last '|' before it
    // ends the main part.
    auto is_mark = [](char c) { return c == '|' || c == '{'; };
    std::string s;
    s.reserve(label.size());
    for (size_t i = 0; i < label.size(); ++i) {
        // Spaces touching a mark are dropped, so "Fast | Slow { Tip" becomes "Fast|Slow{Tip".
        const bool blank_by_mark = label[i] == ' ' && ((i + 1 < label.size() && is_mark(label[i + 1])) ||
                                                       (i > 0 && is_mark(label[i - 1])));
        if (!blank_by_mark) s += label[i];
    }
    const size_t bar = s.rfind('|'), brace = s.rfind('{');
    const size_t d = brace == std::string::npos ? s.size() : brace;
    split_label out;
    // A '|' that comes after the tip brace belongs to the tip, so the whole text before the brace
    // is the main part.
    if (bar == std::string::npos || bar > d) {
        out.main = s.substr(0, d);
    } else {
        out.main = s.substr(0, bar);
        out.second = s.substr(bar + 1, d - bar - 1);
    }
    // Example: "Fast|Slow{Tip" splits into main "Fast", second "Slow" and tip "Tip".
    if (d < s.size()) out.tip = s.substr(d + 1);
    return out;
}

void BTN_label2(float x, float y, int mode, const std::string& text, bool lit, float alpha)
{
    if (text.empty()) return;
    const int colour = lit ? 95 : 52;
    // Mode 0 aligns right, mode 2 aligns left and any other mode centres.
    const int align = mode == 0 ? ALIGN_RIGHT : (mode == 2 ? ALIGN_LEFT : ALIGN_CENTRE);
    const bool never_split = text[0] == '-';
    const std::string shown = never_split ? text.substr(1) : text;
    // Only labels longer than 12 bytes are split, and never in the centred mode 1.
    if (!never_split && mode != 1 && shown.size() > 12) {
        bool found = false;
        int best = 0;
        std::string first, second;
        // A break can come at a space, '-' or '/'. A space is dropped at the break, while '-' and
        // '/' stay at the end of the first line. The split whose two lines differ least in regular
        // width wins; on a tie the earlier one is kept.
        for (size_t i = 0; i < shown.size(); ++i) {
            const char c = shown[i];
            if (c != ' ' && c != '-' && c != '/') continue;
            std::string a = shown.substr(0, c == ' ' ? i : i + 1), b = shown.substr(i + 1);
            const int diff = static_cast<int>(std::fabs(text_width(a) - text_width(b)));
            if (!found || diff < best) {
                found = true;
                best = diff;
                first.swap(a);
                second.swap(b);
            }
        }
        if (found) {
            // Two lines are drawn at y + 4 and y - 6; a single line goes at y - 1.
            draw_text(colour, x, y + 4, first, 0, FACE_REGULAR, align, alpha);
            draw_text(colour, x, y - 6, second, 0, FACE_REGULAR, align, alpha);
            return;
        }
    }
    draw_text(colour, x, y - 1, shown, 0, FACE_REGULAR, align, alpha);
}

// ---- 6. Push button, check box, radio button ----

bool BTN_button(float x, float y, float width, bool checked, int kind, const std::string& label,
                const std::string& value_text)
{
    const split_label parts = BTN_split_label(label);
    // A width of zero or less sizes the button to its main text plus 21.
    if (width <= 0) width = text_width(parts.main) + 21;
    const bool popup = BTN_popup_open();
    // The hit box is the button's width by 20 units, centred on (x, y).
    auto over = [&](float mx, float my) {
        return mx >= x - width / 2 && mx <= x + width / 2 && my >= y - 10 && my <= y + 10;
    };
    const bool hovered = over(ui_input.mouse_x, ui_input.mouse_y);
    // The armed centre must equal this button's centre exactly.
    const bool armed = g_armed.armed && g_armed.x == x && g_armed.y == y;
    bool activated = false;
    // A release fires the armed button only while the pointer is still on it and no pop-up is
    // open. Either way the button is disarmed.
    if (ui_input.up[0] && armed) {
        if (!popup) activated = hovered;
        disarm();
    } else if (g_click_in_frame[0] && !popup && hovered && over(ui_input.last_press_x, ui_input.last_press_y)) {
        activated = true;  // pressed and released on it between two frames
    }
    bool focused = false;
    if (focus_control(focus_control_id(1, x, y), CONTROL_SPACE | CONTROL_RETURN, &focused) && !popup)
        activated = true;
    // The button is lit while pressed and over it.
    bool lit = armed && hovered && !ui_input.up[0];
    // For kinds other than 1, lit also shows the checked state, flipped in the frame it is
    // activated, so the new state shows at once.
    if (kind != 1) lit = lit || (checked != activated);

    BTN_frame1(3, x, y, width, 62, 1);
    if (lit) BTN_frame1(4, x, y, width, 62, 1);
    BTN_label2(x, y - 3, 1, parts.main, kind == 2 && lit, 1);
    // A value text of "-" means none is drawn.
    if (value_text != "-") draw_text(54, x + width / 2 + 10, y + 7, value_text, 500, FACE_REGULAR, ALIGN_LEFT, 1);

    if (!popup && hovered) {
        ui_input.help_text = parts.tip;
        // Arming happens after the activation tests, so a press arms the button for the frames
        // that follow. A press already released within the same frame is left to the fast-click
        // path instead.
        if (ui_input.down[0] && !g_click_in_frame[0]) g_armed = {true, x, y};
    }
    if (ui_trace_active()) ui_trace_widget("button", x - width / 2, y - 10, width, 20, true, lit ? "1" : "0", parts.main);
    if (focused) focus_mark(x - width / 2, y - 10, width, 20, parts.main);
    return activated;
}

namespace {
void box_sprite(float x, float y, bool ticked, bool small)
{
    // Small boxes come from atlas column 92 and large ones from column 148. The tick is a second
    // sprite drawn over the box.
    const float u = small ? 92 : 148;
    interface_sprite(x, y + 3, 18, 18, u, small ? 132 : 187, 62, 1);
    if (ticked) interface_sprite(x, y + 3, 18, 18, u, small ? 151 : 206, 62, 1);
}
}  // namespace

bool BTN_check(float x, float y, int* value, const std::string& label, bool small)
{
    const split_label parts = BTN_split_label(label);
    box_sprite(x, y, *value != 0, small);
    // The main label sits right-aligned to the left of the box; the second one sits left-aligned
    // to its right.
    BTN_label2(x - 12, y, 0, parts.main, false, 1);
    BTN_label2(x + 12, y, 2, parts.second, false, 1);
    if (ui_trace_active()) {
        // A leading '-' only keeps a label on one line; it is not shown.
        auto shown = [](const std::string& t) { return !t.empty() && t[0] == '-' ? t.substr(1) : t; };
        const std::string main = shown(parts.main), second = shown(parts.second);
        // The two parts are joined with a space only when both are non-empty.
        ui_trace_widget("check", x - 8, y - 4, 16, 16, true, *value ? "1" : "0",
                        main.empty() || second.empty() ? main + second : main + " " + second);
    }
    bool focused = false;
    const bool keyed = focus_control(focus_control_id(2, x, y), CONTROL_SPACE, &focused);
    if (focused) focus_mark(x - 8, y - 6, 16, 18, parts.main + parts.second);
    // Toggles between 0 and 1, so any non-zero value becomes 0.
    if (keyed && !BTN_popup_open()) {
        *value = *value ? 0 : 1;
        return true;
    }
    const float mx = ui_input.mouse_x, my = ui_input.mouse_y;
    if (!BTN_popup_open() && mx >= x - 8 && mx <= x + 8 && my >= y - 4 && my <= y + 12) {
        ui_input.help_text = parts.tip;
        // A check box flips on the press edge, not on release.
        if (ui_input.down[0]) {
            *value = *value ? 0 : 1;
            return true;
        }
    }
    return false;
}

bool BTN_radio(float x, float y, int* selection, int choice, const std::string& label)
{
    // The check box works on a copy. When the copy ends up checked, selection becomes this choice.
    // Clicking a radio that is already selected unticks only the copy, so selection stays as it
    // was, yet the call still answers true.
    int checked = *selection == choice ? 1 : 0;
    const bool acted = BTN_check(x, y, &checked, label);
    if (checked) *selection = choice;
    return acted;
}

// ---- 7. Pop-up choice ----

namespace {

// Factors that narrow the pop-up field for French, Italian and Spanish (0.95) and for German and
// Russian (0.9).
float language_width_scale(int language)
{
    switch (language) {
    case LANG_FRENCH:
    case LANG_ITALIAN:
    case LANG_SPANISH: return 0.95f;
    case LANG_GERMAN:
    case LANG_RUSSIAN: return 0.9f;
    default: return 1;
    }
}

// Always answers at least one item. An empty string gives one empty item, and "a;;b" with ';'
// gives "a", "" and "b".
std::vector<std::string> split_choices(const std::string& choices, char separator)
{
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        const size_t at = choices.find(separator, start);
        items.push_back(choices.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return items;
}

// Lays the open list out around the field at (x, y) with display width W
// and keeps it inside the dialog by scrolling one item per frame.
void popup_layout(float x, float y, float W, const std::vector<std::string>& texts, int current)
{
    popup_state& p = g_popup;
    // Items are stacked downward from 0, so every bottom is negative until the shift below.
    p.items.assign(texts.size(), popup_item{});
    // The edges are truncated to whole units, then widened 2 on the left and 4 on the right.
    p.left = static_cast<float>(static_cast<int>(x - W / 2) - 2);
    p.right = static_cast<float>(static_cast<int>(x + W / 2) + 4);
    float top = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        popup_item& it = p.items[i];
        it.text = texts[i];
        // A leading '-' makes a separator. A leading '=' makes an item that is drawn but cannot be
        // chosen.
        it.separator = !it.text.empty() && it.text[0] == '-';
        it.selectable = it.text.empty() || (it.text[0] != '-' && it.text[0] != '=');
        it.height = it.separator ? 2 : 12;
        it.bottom = top - it.height;
        top = it.bottom;
    }
    // Shifts the list so the current item's bottom sits at y - 2, right over the field. current
    // must be a valid index; BTN_popup clamps it first.
    const float shift = (y - 2) - p.items[current].bottom;
    float highest = p.items.front().bottom + p.items.front().height + shift + p.scroll;
    float lowest = p.items.back().bottom + shift + p.scroll;
    const float ceiling = ui_screen.height - 18;
    // At most one 12-unit step per frame, and only toward the side that has room. A long list
    // therefore scrolls into view over several frames. The ceiling leaves 18 units below the
    // dialog's top.
    if (lowest < 0 && highest + 12 <= ceiling)
        p.scroll += 12;
    else if (highest > ceiling && lowest - 12 >= 0)
        p.scroll -= 12;
    for (popup_item& it : p.items) it.bottom += shift + p.scroll;

    p.hovered = -1;
    const float mx = ui_input.mouse_x, my = ui_input.mouse_y;
    // Hovering needs x between the list edges and a selectable item under y. Item bands do not
    // overlap, so at most one item matches.
    if (mx >= p.left && mx <= p.right)
        for (size_t i = 0; i < p.items.size(); ++i) {
            const popup_item& it = p.items[i];
            if (it.selectable && my >= it.bottom && my < it.bottom + it.height) p.hovered = static_cast<int>(i);
        }
    // Marks the list as laid out in this frame, for BTN_draw_popup_list.
    p.laid_out_frame = g_frame;
}

}  // namespace

bool BTN_popup_open() { return g_popup.open_id != 0; }

bool BTN_popup(float x, float y, int* selected, const std::string& label, const std::string& choices, char separator)
{
    const split_label parts = BTN_split_label(label);
    // Choices containing '|' raise an internal alert, and the field is not drawn.
    if (choices.find('|') != std::string::npos) {
        BTN_alert("Found | char in text string!", choices, "", "", ALERT_INTERNAL, "butn", 1328);
        return false;
    }
    const std::vector<std::string> items = split_choices(choices, separator);
    const int count = static_cast<int>(items.size());
    *selected = std::max(0, std::min(*selected, count - 1));
    float W0 = 20;
    // W0 is at least 20 and at least the widest item.
    for (const std::string& item : items) W0 = std::max(W0, text_width(item));
    const int language = current_language();
    float W = W0 * language_width_scale(language);
    // Keeps the narrowed width from falling below 20. Example: W0 = 20 scaled by 0.9 gives 18,
    // which is raised back to 20.
    if (language == LANG_GERMAN || language == LANG_RUSSIAN) W = std::max(W, 20.0f);

    // The field frame is centred 10 units right of x and is 28 units wider than the text.
    BTN_frame1(10, x + 10, y + 5, W + 28, 62, 1);
    BTN_label2(x - W / 2 - 5, y, 0, parts.main, false, 1);
    BTN_label2(x + W / 2 + 30, y, 2, parts.second, false, 1);

    popup_state& p = g_popup;
    // The id comes from the position, so two pop-ups drawn at the same place share one. Example: x
    // 300 and y 200 give 205100.
    const int id = static_cast<int>(y * 1024 + x);
    const float mx = ui_input.mouse_x, my = ui_input.mouse_y;
    // The hit box uses the unscaled width W0, not the narrowed W.
    const bool on_field = mx >= x + 10 - W0 / 2 - 15 && mx <= x + 10 + W0 / 2 + 15 && my >= y - 2 && my <= y + 8;
    if (ui_trace_active())
        ui_trace_widget("popup", x + 10 - W0 / 2 - 15, y - 2, W0 + 30, 10, true, items[*selected], parts.main);
    // A press on a closed field opens its list. down[0] is cleared so the same press neither picks
    // an item nor reaches widgets drawn later. Press time and position are reset so the release
    // test below measures from the opening.
    if (ui_input.down[0] && p.open_id != id && on_field) {
        ui_input.last_press_time[0] = ui_now;
        ui_input.last_press_x = mx;
        ui_input.last_press_y = my;
        ui_input.down[0] = false;
        p.open_id = id;
        p.hovered = 0;
        p.scroll = 0;
    }
    // A choice made in an earlier frame is applied here, clamped again, and answered as a change.
    if (p.pending_id == id) {
        *selected = std::max(0, std::min(p.pending_index, count - 1));
        p.pending_id = 0;
        return true;
    }
    // From the keyboard, Space steps to the next choice (the list stays shut).
    bool focused = false;
    const bool keyed = focus_control(focus_control_id(4, x, y), CONTROL_SPACE, &focused);
    if (focused) focus_mark(x + 10 - W0 / 2 - 15, y - 4, W0 + 30, 14, parts.main);
    if (keyed && !BTN_popup_open()) {
        // Steps forward with wrap-around to the next choice that can be picked. Example: ["A",
        // "-", "B"] with 0 selected skips "-" and selects 2. At k = count the search is back on
        // the current item.
        for (int k = 1; k <= count; ++k) {
            const std::string& item = items[size_t((*selected + k) % count)];
            if (item.empty() || (item[0] != '-' && item[0] != '=')) {
                *selected = (*selected + k) % count;
                break;
            }
        }
        draw_text(47, x, y, items[*selected], 0, FACE_REGULAR, ALIGN_CENTRE, 1);
        return true;
    }
    if (p.open_id != id) {
        draw_text(47, x, y, items[*selected], 0, FACE_REGULAR, ALIGN_CENTRE, 1);
        if (on_field && !BTN_popup_open()) ui_input.help_text = parts.tip;
        return false;
    }

    // Laid out again every frame while open, which also refreshes the hovered item.
    popup_layout(x, y, W, items, *selected);
    // Releasing the opening click picks nothing unless it comes over 1 s after opening or at least
    // 3 units away from the opening press.
    const bool far_or_late = ui_now - ui_input.last_press_time[0] > 1 ||
                             std::fabs(mx - ui_input.last_press_x) >= 3 || std::fabs(my - ui_input.last_press_y) >= 3;
    // Any press while the list is open closes it, and picks the hovered item if there is one.
    // down[0] is consumed either way.
    if (ui_input.down[0]) {
        ui_input.down[0] = false;
        if (p.hovered >= 0) {
            p.pending_id = id;
            p.pending_index = p.hovered;
        }
        popup_close();
    } else if (ui_input.up[0] && p.hovered >= 0 && far_or_late) {
        p.pending_id = id;
        p.pending_index = p.hovered;
        popup_close();
    }
    return false;
}

void BTN_draw_popup_list()
{
    popup_state& p = g_popup;
    if (!p.open_id) return;
    // A page that stopped drawing its pop-up leaves no list behind.
    if (p.laid_out_frame != g_frame || p.items.empty()) {
        popup_close();
        return;
    }
    // top and bottom are the edges of the whole laid-out list.
    const float top = p.items.front().bottom + p.items.front().height, bottom = p.items.back().bottom;
    // The background frame reaches 2 units past the items above and below.
    BTN_frame2(20, p.left, bottom - 2, p.right - p.left, top - bottom + 4, "", 1);
    for (size_t i = 0; i < p.items.size(); ++i) {
        const popup_item& it = p.items[i];
        if (it.separator) {
            // A separator is two lines: slot 44 one unit above slot 46.
            BTN_draw_line(44, 1, p.left, it.bottom + 1, p.right, it.bottom + 1);
            BTN_draw_line(46, 1, p.left, it.bottom, p.right, it.bottom);
            continue;
        }
        // The hovered item gets a slot-45 fill at alpha 0.25 under its text.
        if (static_cast<int>(i) == p.hovered) BTN_fill_rect(45, 0.25f, p.left, it.bottom, p.right - p.left, it.height);
        if (ui_trace_active())
            ui_trace_widget("item", p.left, it.bottom, p.right - p.left, it.height, it.selectable,
                            std::to_string(i), it.text);
        draw_text(47, p.left + 3, it.bottom + 2, it.text, 0, FACE_REGULAR, ALIGN_LEFT, 1);
    }
}

// ---- 8. Navigation button ----

namespace {
// Left edges of the sprites in each language's elements atlas; the last row
// is the right edge of sprite 6.
const short k_nav_edges[8][6] = {
    {0, 0, 0, 0, 0, 0},           {56, 91, 96, 75, 54, 60},     {145, 172, 181, 144, 212, 156},
    {246, 284, 256, 211, 312, 269}, {357, 477, 422, 346, 480, 421}, {489, 695, 611, 422, 673, 606},
    {605, 874, 762, 501, 840, 789}, {691, 958, 859, 616, 921, 892},
};
}  // namespace

int nav_sprite_left(int language_index, int sprite)
{
    // Sprites outside 0..6 have left edge 0. The language maps to an atlas column through
    // atlas_language.
    if (sprite < 0 || sprite > 6) return 0;
    return k_nav_edges[sprite][atlas_language(language_index)];
}

int nav_sprite_width(int language_index, int sprite)
{
    if (sprite < 0 || sprite > 6) return 0;
    const int column = atlas_language(language_index);
    // Width is the next edge minus this one. Example: English sprite 1 is 145 - 56 = 89 pixels
    // wide.
    return k_nav_edges[sprite + 1][column] - k_nav_edges[sprite][column];
}

bool BTN_nav_button(float x, float y, int sprite, int alignment, float* out_width, bool enabled, int look)
{
    // Uses the language whose elements atlas is loaded, so the widths match the texture actually
    // drawn.
    const int language = g_elements_language >= 0 ? g_elements_language : current_language();
    const float sw = static_cast<float>(nav_sprite_width(language, sprite));
    const float left_px = static_cast<float>(nav_sprite_left(language, sprite));
    // The reported width adds 10 units of padding on each side of the sprite.
    if (out_width) *out_width = sw + 20;
    // alignment < 0 makes x the right edge, 0 the centre, and > 0 the left edge.
    const float sx = alignment < 0 ? x - sw : (alignment == 0 ? x - sw / 2 : x);
    const float mx = ui_input.mouse_x, my = ui_input.mouse_y;
    const bool inside = mx >= sx && mx <= sx + sw && my >= y && my <= y + 22;
    const bool hovered = inside && !BTN_popup_open();
    // The caption is drawn in slot 113, which is forced to white here.
    ui_palette.rgb[113][0] = ui_palette.rgb[113][1] = ui_palette.rgb[113][2] = 1;

    // Atlas rows: 46 for normal, 0 for hovered and 23 for pressed. Look 2 keeps the normal row,
    // style 13 and half alpha.
    float v0 = 46;  // normal row
    int style = look == 2 ? 13 : 11;
    if (enabled && look != 2 && hovered) {
        if (ui_input.held[0]) {
            v0 = 23;
            style = 12;
        } else {
            v0 = 0;
        }
    }
    // The bar is centred behind the sprite and is 20 units wider than it.
    BTN_frame1(style, sx + sw / 2, y + 10.5f, sw + 20, 0, 1);
    if (ui_trace_active()) {
        static const char* const names[] = {"QUIT", "GO BACK", "CONTINUE", "SELECT ALL", "SELECT NONE", "", "OPTIONS"};
        ui_trace_widget("nav", sx, y, sw, 22, enabled && look != 2, "", sprite >= 0 && sprite <= 6 ? names[sprite] : "");
    }
    const float ox = ui_screen.origin_x, oy = ui_screen.origin_y;
    emit_rect(TEX_SLOT_ELEMENTS, 113, look == 2 ? 0.5f : 1, ox + sx, oy + y, ox + sx + sw, oy + y + 22,
              left_px / 1024, v0 / 128, (left_px + sw) / 1024, (v0 + 22) / 128);
    // A disabled button takes no focus: Tab passes over it.
    bool keyed = false, focused = false;
    if (enabled && look != 2) {
        static const char* const names[] = {"QUIT", "GO BACK", "CONTINUE", "SELECT ALL", "SELECT NONE", "", "OPTIONS"};
        // The caption is part of the identity: focus left on CONTINUE does not
        // become focus on the QUIT that takes its place on the last page.
        keyed = focus_control(focus_control_id(3, x + 1024 * float(sprite), y), CONTROL_SPACE | CONTROL_RETURN,
                              &focused);
        if (focused) focus_mark(sx - 10, y, sw + 20, 22, sprite >= 0 && sprite <= 6 ? names[sprite] : "");
    }
    // A mouse press counts whether or not the button is enabled. The callers in this file AND the
    // answer with their own enabled flag.
    return (hovered && ui_input.down[0]) || (keyed && !BTN_popup_open());
}

// ---- 9. Dialogs and the help-tip overlay ----

namespace {
std::string g_shown_tip;
}  // namespace

void BTN_set_dialog(int dialog_code)
{
    // Keyboard focus and any pending help text are dropped when the dialog changes.
    focus_reset();
    ui_input.help_text.clear();
    const float scale = ui_screen.scale > 0 ? ui_screen.scale : 1;
    float width = ui_screen.window_width / scale, height = ui_screen.window_height / scale;
    std::string title;
    switch (dialog_code) {
    // -1 gives 1024 x 768, DIALOG_ALERT 420 x 260 and DIALOG_PREFS 700 x 380. Every other code
    // fills the window, measured in dialog units.
    case -1: width = 1024, height = 768; break;
    case DIALOG_ALERT: width = 420, height = 260, title = translatable("BE ADVISED"); break;
    case DIALOG_PREFS: width = 700, height = 380, title = translatable("Prefs"); break;
    default: break;
    }
    if (gl_ready()) set_interface_projection(ui_screen.window_width, ui_screen.window_height);
    // Only a non-empty title goes through translate.
    ui_screen.title = title.empty() ? title : translate(title);
    ui_screen.width = width;
    ui_screen.height = height;
    popup_close();
    ui_screen.previous_dialog = ui_screen.dialog;
    ui_screen.dialog = dialog_code;
    const int ww = ui_screen.window_width, wh = ui_screen.window_height;
    // On a very wide window the dialog sits in the left half.
    const float centring_width = (2 * wh < ww && ww < 3 * wh) ? ww / 2.0f : static_cast<float>(ww);
    ui_screen.origin_x = std::max(0.0f, std::round((centring_width - scale * width) / 2) / scale);
    ui_screen.origin_y = std::max(0.0f, std::round((wh - scale * height) / 2) / scale);
    // Presses from the previous dialog do not carry over into the new one.
    for (int b = 0; b < 2; ++b) ui_input.down[b] = ui_input.held[b] = false;
    // Setting activity time to 0 lets the one-second delay pass at once, so a help tip set after a
    // dialog change can show without waiting.
    ui_input.last_activity_time = 0;
    g_popup.scroll = 0;
    font_set_origin(ui_screen.origin_x, ui_screen.origin_y);
}

void BTN_help_and_cursor(int /*dialog_code*/)
{
    // The tip shows only after more than 1 s with no pointer movement or press.
    if (ui_now - ui_input.last_activity_time > 1) {
        g_shown_tip = ui_input.help_text;
        if (!g_shown_tip.empty()) {
            // Height grows with length. Example: 120 characters give u = 2 * 5 + 10 = 20 and a
            // height of 40, raised to 60. 1000 characters give u = 110 and a height of 220.
            const float u = static_cast<float>(static_cast<int>(g_shown_tip.size() / 50) * 5 + 10);
            const float h = clampf(2 * u, 60, 300);
            const float ox = ui_screen.origin_x, oy = ui_screen.origin_y;
            // The tip box sits left of and above the pointer, kept at least 10 units inside the
            // window.
            const float x0 = clampf(ui_input.mouse_x - 415, 10 - ox, ui_screen.window_width - 410 - ox);
            const float y0 = clampf(ui_input.mouse_y + 15, 10 - oy, ui_screen.window_height - 20 - oy - h);
            BTN_frame2(17, x0 - 10, y0 - 10, 420, h + 20, "", 1);
            draw_text(56, x0 + 3, y0 + h - 11, g_shown_tip, 394, FACE_REGULAR, ALIGN_LEFT, 1);
        }
    }
    // Cleared every frame, so a widget has to set help_text again each frame it is hovered.
    ui_input.help_text.clear();
}

// ---- 10. The wizard window's look ----

void draw_wizard_background()
{
    ui_palette.rgb[113][0] = ui_palette.rgb[113][1] = ui_palette.rgb[113][2] = 1;
    const float ww = static_cast<float>(ui_screen.window_width), wh = static_cast<float>(ui_screen.window_height);
    const float ox = ui_screen.origin_x, oy = ui_screen.origin_y;
    // Covers the whole window from the dialog origin at one texel per unit, drawn opaque.
    emit_rect(TEX_SLOT_BACKGROUND, 113, 1, ox, oy, ox + ww, oy + wh, 0, 0, ww / 1024, wh / 1024, true);
    BTN_frame2(23, 10, 50, 190, 453, "", 1);
    BTN_frame2(23, 210, 50, 580, 453, "", 1);
}

int draw_wizard_window(const page_view& view)
{
    draw_wizard_background();
    return draw_wizard_foreground(view);
}

namespace {

// The texts and the progress bar of the wizard window: nothing to click.
void wizard_texts(const page_view& view)
{
    // Step titles run down from y 480 in 20-unit steps, with the current step bold in slot 78.
    for (int i = 0; view.step_titles && i < view.step_count; ++i) {
        const bool current = i == view.current_step;
        draw_text(current ? 78 : 54, 30, 480 - 20.0f * i, view.step_titles[i], 170, current ? FACE_BOLD : FACE_REGULAR,
                  ALIGN_LEFT, 1);
    }
    draw_text(52, 500, 480, view.heading, 540, FACE_BOLD, ALIGN_CENTRE, 1);
    draw_text(52, 230, 440, view.body, 540, FACE_REGULAR, ALIGN_LEFT, 1);
    if (view.progress >= 0) {
        // Maps progress to 0.04..1. Example: 0.5 gives 0.52. The inner bar is 520f wide and
        // centred at 240 + 260f, so its left edge stays at 240.
        const float f = clampf(0.96f * view.progress + 0.04f, 0.04f, 1);
        BTN_frame1(5, 500, 155, 520, 0, 1);
        BTN_frame1(6, 240 + 260 * f, 155, 520 * f, 0, 1);
        draw_text(52, 242, 120, view.progress_text, 520, FACE_REGULAR, ALIGN_LEFT, 1);
    }
}

}  // namespace

void draw_wizard_backdrop(const page_view& view, float origin_x, float origin_y)
{
    // The dialog origin is swapped for the backdrop's and restored at the end, so widgets drawn
    // afterwards keep their place.
    const float dialog_x = ui_screen.origin_x, dialog_y = ui_screen.origin_y;
    ui_screen.origin_x = origin_x;
    ui_screen.origin_y = origin_y;
    font_set_origin(origin_x, origin_y);
    draw_wizard_background();
    wizard_texts(view);
    const float scale = ui_screen.scale > 0 ? ui_screen.scale : 1;
    // A slot-7 layer at alpha 0.45 dims the whole window. It starts at -origin, so it begins at
    // the window's corner.
    BTN_fill_rect(7, 0.45f, -origin_x, -origin_y, ui_screen.window_width / scale, ui_screen.window_height / scale);
    ui_screen.origin_x = dialog_x;
    ui_screen.origin_y = dialog_y;
    font_set_origin(dialog_x, dialog_y);
}

int draw_wizard_foreground(const page_view& view)
{
    int action = WIZ_NONE;
    wizard_texts(view);
    // Up to four choice buttons, 25 units apart. Later assignments override earlier ones: next
    // beats back, back beats options, options beats quit, and quit beats a choice.
    for (int i = 0; i < view.choice_count && i < 4; ++i)
        if (BTN_button(500, 350 - 25.0f * i, 250, false, 1, view.choice_labels[i], "-")) action = WIZ_CHOICE0 + i;

    if (!view.next_is_quit) {
        float quit_width = 0;
        // QUIT is left-aligned at x 30, and OPTIONS follows 40 units past QUIT's reported width.
        if (BTN_nav_button(30, 12, NAV_QUIT, 1, &quit_width, true, 0)) action = WIZ_QUIT;
        if (BTN_nav_button(quit_width + 40, 12, NAV_OPTIONS, 1, nullptr, view.options, view.options ? 0 : 2) &&
            view.options)
            action = WIZ_OPTIONS;
    }
    // GO BACK is drawn first so that Tab reaches it before the button on its right.
    const int right = view.next_is_quit ? NAV_QUIT : NAV_CONTINUE;
    const int language = g_elements_language >= 0 ? g_elements_language : current_language();
    // GO BACK's right edge is placed right_width to the left of 760, and the right-hand button's
    // right edge is at 770.
    const float right_width = static_cast<float>(nav_sprite_width(language, right)) + 20;
    if (BTN_nav_button(760 - right_width, 12, NAV_GO_BACK, -1, nullptr, view.has_back, view.has_back ? 0 : 2) &&
        view.has_back)
        action = WIZ_BACK;
    if (BTN_nav_button(770, 12, right, -1, nullptr, view.has_next, view.has_next ? 0 : 2) && view.has_next)
        action = WIZ_NEXT;
    return action;
}

// ---- 11. Widget trace for tests ----

namespace {

// checked makes the environment read happen once. lines is rebuilt each frame. written holds the
// last text that reached the file.
struct trace_state {
    bool checked = false, active = false;
    std::string path, page, lines, written;
} g_trace;

// Called from ui_begin_frame, so each frame's trace lists only what that frame drew.
void trace_begin_frame() { g_trace.lines.clear(); }

// Labels carry no tabs or line ends in the trace.
std::string trace_text(const std::string& text)
{
    std::string out;
    // Tabs and line ends become spaces so each trace record stays on one tab-separated line.
    for (char c : text) out += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
    return out;
}

// Window pixels from the top-left corner of a box in dialog units.
std::string trace_geometry(float x, float y, float w, float h)
{
    // Example: scale 1, window height 768, origin (0, 0) and a box at y 10 with height 20 give top
    // 768 - 30 = 738.
    const float scale = ui_screen.scale > 0 ? ui_screen.scale : 1;
    const int left = static_cast<int>(std::lround((ui_screen.origin_x + x) * scale));
    const int top = static_cast<int>(std::lround(ui_screen.window_height - (ui_screen.origin_y + y + h) * scale));
    char geometry[80];
    std::snprintf(geometry, sizeof geometry, "%d\t%d\t%d\t%d", left, top, static_cast<int>(std::lround(w * scale)),
                  static_cast<int>(std::lround(h * scale)));
    return geometry;
}

void trace_text_line(const std::string& line, float left, float bottom, float right, float top)
{
    // Lines that are empty or hold only whitespace are not traced.
    if (line.find_first_not_of(" \t\r\n") == std::string::npos) return;
    g_trace.lines += "text\t" + trace_geometry(left, bottom, right - left, top - bottom) + "\t" + trace_text(line) + "\n";
}

}  // namespace

bool ui_trace_active()
{
    // The environment variable is read once, at the first call. A set, non-empty value turns
    // tracing on and names the file.
    if (!g_trace.checked) {
        g_trace.checked = true;
        const char* path = std::getenv("SKYRELM_UI_TRACE");
        g_trace.active = path && *path;
        if (g_trace.active) g_trace.path = path;
        // From then on, the font reports each text line it draws into the trace.
        if (g_trace.active) font_set_line_observer(trace_text_line);
    }
    return g_trace.active;
}

void ui_trace_widget(const char* kind, float x, float y, float w, float h, bool enabled, const std::string& state,
                     const std::string& label)
{
    if (!ui_trace_active()) return;
    g_trace.lines += std::string("widget\t") + kind + "\t" + trace_geometry(x, y, w, h) + "\t" + (enabled ? "1" : "0") +
                     "\t" + trace_text(state) + "\t" + trace_text(label) + "\n";
}

void ui_trace_frame(const std::string& page)
{
    if (!ui_trace_active()) return;
    // The page name is kept from the last call that passed a non-empty one.
    if (!page.empty()) g_trace.page = trace_text(page);
    const std::string text =
        "page\t" + g_trace.page + "\ndialog\t" + std::to_string(ui_screen.dialog) + "\n" + g_trace.lines;
    // An unchanged frame is not written again.
    if (text == g_trace.written) return;
    // The text is written to ".part" and then renamed, so a reader sees only whole files. written
    // changes only after the write, close and rename all succeed, so a failed frame is tried again
    // next time.
    const std::string temporary = g_trace.path + ".part";
    FILE* f = std::fopen(temporary.c_str(), "wb");
    if (!f) return;
    const bool whole = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) == 0 && whole && std::rename(temporary.c_str(), g_trace.path.c_str()) == 0) g_trace.written = text;
}
