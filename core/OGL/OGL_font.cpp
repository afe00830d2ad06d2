// Fonts and text drawing.
//
// Index
//   1. State: FreeType, the kind fonts, origin and palette
//   2. UTF-8 decoding
//   3. Loading a face
//   4. Rasterising a glyph into the atlas
//   5. Creating, rebuilding and destroying a font
//   6. Measuring and fitting
//   7. Drawing: begin, line breaking, quads, end
//   8. Inspection
#include "OGL/OGL_font.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>
#include <unordered_map>
#include <vector>

#include "OGL/OGL_api.h"
#include "OGL/OGL_context.h"
#include "OGL/OGL_shader.h"
#include "TEX/TEX_image.h"
#include "TEX/TEX_manager.h"
#include "files/resources.h"
#include "thread/UTL_thread.h"
#include "services/alert.h"
#include "services/hl_log.h"

// ---- 1. State: FreeType, the kind fonts, origin and palette ----

namespace {

const int k_no_face_error = 17;
const int k_atlas_max_width = 1024;
const int k_quads_per_batch = 1024;
// Stands for one byte that does not start a well-formed UTF-8 sequence; above
// every code point, so no face maps it and it draws the placeholder.
const uint32_t k_bad_byte = 0x7FFFFFFFu;

struct face_slot {
    FT_Face face = nullptr;
    std::vector<unsigned char> file_bytes;  // a file read from disk; resources stay where they are
    float height = 0, descender = 0, ascender = 0;  // pixels; descender positive downwards
    ~face_slot()
    {
        if (face) FT_Done_Face(face);
    }
};

struct glyph {
    int error = 0;
    int face = -1;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int left = 0, bottom = 0;
    float advance = 0;
};

}  // namespace

struct FONT_obj {
    std::string primary, fallback;  // face paths, kept for a rebuild
    std::vector<std::unique_ptr<face_slot>> faces;
    float size = 10.5f;
    float scale = 1.0f;
    int preload_set = 2;
    float slant = 0;
    bool compressed = false;  // horizontal 0.9 the faces were loaded with
    std::unordered_map<uint32_t, glyph> cache;
    bool have_placeholder = false;
    glyph placeholder;
    int atlas_width = 64, atlas_height = 0;
    std::vector<unsigned char> pixels;
    int pen_x = 1, shelf_y = 1, shelf_height = 0;
    bool dirty = false;
    int texture = 0;
    unsigned texture_gl = 0;  // GL name the slot held when the atlas was uploaded
    int uploads = 0;
    int begin_depth = 0;
};

namespace {

FT_Library g_freetype = nullptr;
FONT_obj* g_kinds[2] = {nullptr, nullptr};
// The thread making g_kinds ahead (font_prefetch_kinds); every other use of
// the fonts waits for it first.
UTL_thread g_kinds_ahead;
std::vector<FONT_obj*> g_fonts;  // every live font, for a change of context
bool g_compressed = false;
float g_origin_x = 0, g_origin_y = 0;
font_line_observer g_line_observer = nullptr;
void (*g_palette)(int slot, float rgb[3]) = nullptr;

struct kind_row { const char* primary; float size; const char* fallback; };
const kind_row k_kinds[2] = {
    {"RESOURCE:DejaVuSans.ttf", 10.5f, "RESOURCE:DroidSansFallbackFull.ttf"},
    {"RESOURCE:DejaVuSansBold.ttf", 10.5f, "RESOURCE:DroidSansFallbackFull.ttf"},
};

void start_freetype()
{
    if (g_freetype) return;
    if (FT_Init_FreeType(&g_freetype) != 0) {
        g_freetype = nullptr;
        BTN_alert("Unable to initialize freetype.", "", "", "", ALERT_FATAL, "OGL_font", 222);
    }
}

// ---- 2. UTF-8 decoding ----

// The character at p (p < end) and its length in bytes. A byte that does not
// start a complete, well-formed sequence (stray continuation, overlong form,
// surrogate, above U+10FFFF, cut off by the end) is one bad character of its
// own, so no byte past end is ever read and no text goes missing silently.
uint32_t decode_utf8(const unsigned char* p, const unsigned char* end, int* length)
{
    const unsigned c = p[0];
    *length = 1;
    if (c < 0x80) return c;
    int need = 0;
    uint32_t cp = 0;
    unsigned low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return k_bad_byte;
    }
    if (end - p <= need) return k_bad_byte;
    for (int i = 1; i <= need; ++i) {
        const unsigned b = p[i];
        if (b < (i == 1 ? low : 0x80u) || b > (i == 1 ? high : 0xBFu)) return k_bad_byte;
        cp = (cp << 6) | (b & 0x3F);
    }
    *length = need + 1;
    return cp;
}

bool is_line_end(uint32_t cp) { return cp == '\n' || cp == '\r'; }
bool is_blank(uint32_t cp) { return cp == ' ' || cp == '\t'; }

// ---- 3. Loading a face ----

bool read_whole_file(const std::string& path, std::vector<unsigned char>* out)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    unsigned char buf[65536];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// Adds the face to the font; a failure is a fatal alert (the face is kept in
// the font first, so a test's unwinding exit still frees it).
void load_face(FONT_obj& font, const std::string& path)
{
    font.faces.push_back(std::make_unique<face_slot>());
    face_slot& slot = *font.faces.back();
    const unsigned char* data = nullptr;
    size_t size = 0;
    if (path.size() > 8 && path.compare(0, 9, "RESOURCE:") == 0) {
        const resource_range r = find_resource(path.c_str() + 9);
        data = r.begin;
        size = r.begin ? static_cast<size_t>(r.end - r.begin) : 0;
    } else {
        if (!read_whole_file(path, &slot.file_bytes)) {
            font.faces.pop_back();
            BTN_alert("Error: unable to make font from file", path, "(We could not open the file and read its contents.)",
                      "", ALERT_FATAL, "OGL_font", 168);
            return;
        }
        data = slot.file_bytes.data();
        size = slot.file_bytes.size();
    }
    if (!data || size == 0 ||
        FT_New_Memory_Face(g_freetype, data, static_cast<FT_Long>(size), 0, &slot.face) != 0) {
        slot.face = nullptr;
        font.faces.pop_back();
        BTN_alert("Error: unable to make font from file", path, "(Free-type could not process the .ttf file.)", "",
                  ALERT_FATAL, "OGL_font", 175);
        return;
    }
    // 72 dpi: one point is one pixel.
    if (FT_Set_Char_Size(slot.face, 0, static_cast<FT_F26Dot6>(font.size * font.scale * 64), 72, 72) != 0) {
        font.faces.pop_back();
        BTN_alert("Error: unable to set char size for font", path, "", "", ALERT_FATAL, "OGL_font", 179);
        return;
    }
    FT_Matrix m;
    m.xx = static_cast<FT_Fixed>((font.compressed ? 0.9 : 1.0) * 65536);
    m.xy = static_cast<FT_Fixed>(font.slant * 65536);
    m.yx = 0;
    m.yy = 0x10000;
    FT_Set_Transform(slot.face, &m, nullptr);
    const FT_Size_Metrics& metrics = slot.face->size->metrics;
    slot.height = metrics.height / 64.0f;
    slot.descender = -metrics.descender / 64.0f;
    slot.ascender = metrics.ascender / 64.0f;
}

// ---- 4. Rasterising a glyph into the atlas ----

// Thickens light strokes: t[i] = 255 (i / 255)^0.8.
const unsigned char* coverage_curve()
{
    static unsigned char table[256];
    static bool made = false;
    if (!made) {
        for (int i = 0; i < 256; ++i) table[i] = static_cast<unsigned char>(255.0 * std::pow(i / 255.0, 0.8));
        made = true;
    }
    return table;
}

// Shelf packing: glyphs go left to right with one empty column between
// them; a glyph that does not fit opens a new shelf above the tallest glyph
// of the current one, growing the atlas upwards.
void pack_bitmap(FONT_obj& font, const FT_Bitmap& bitmap, glyph* g)
{
    const int width = static_cast<int>(bitmap.width), rows = static_cast<int>(bitmap.rows);
    if (font.pen_x + width > font.atlas_width) {
        font.shelf_y += font.shelf_height + 1;
        font.pen_x = 1;
        font.shelf_height = 0;
    }
    font.shelf_height = std::max(font.shelf_height, rows);
    if (font.shelf_y + font.shelf_height > font.atlas_height) {
        font.atlas_height = font.shelf_y + font.shelf_height;
        font.pixels.resize(static_cast<size_t>(font.atlas_width) * font.atlas_height, 0);
    }
    const unsigned char* curve = coverage_curve();
    for (int r = 0; r < rows; ++r) {
        // r counts from the top of the bitmap; the atlas keeps its bottom row first.
        const unsigned char* src = bitmap.pitch >= 0 ? bitmap.buffer + static_cast<ptrdiff_t>(r) * bitmap.pitch
                                                     : bitmap.buffer + static_cast<ptrdiff_t>(rows - 1 - r) * -bitmap.pitch;
        unsigned char* dst =
            &font.pixels[static_cast<size_t>(font.shelf_y + rows - 1 - r) * font.atlas_width + font.pen_x];
        for (int x = 0; x < width; ++x) {
            const unsigned v = bitmap.pixel_mode == FT_PIXEL_MODE_MONO ? ((src[x >> 3] >> (7 - (x & 7))) & 1) * 255u
                                                                       : src[x];
            dst[x] = curve[v];
        }
    }
    g->x0 = font.pen_x;
    g->y0 = font.shelf_y;
    g->x1 = font.pen_x + width;
    g->y1 = font.shelf_y + rows;
    font.pen_x += width + 1;
    font.dirty = true;
}

// Renders one glyph of one face into the atlas; false when the face cannot
// give a coverage bitmap that fits the atlas.
bool render_glyph(FONT_obj& font, int face_index, FT_UInt glyph_index, glyph* g)
{
    FT_Face face = font.faces[face_index]->face;
    if (FT_Load_Glyph(face, glyph_index, FT_LOAD_TARGET_LIGHT) != 0) return false;
    FT_Glyph image = nullptr;
    if (FT_Get_Glyph(face->glyph, &image) != 0) return false;
    if (FT_Glyph_To_Bitmap(&image, FT_RENDER_MODE_NORMAL, nullptr, 1) != 0) {
        FT_Done_Glyph(image);
        return false;
    }
    const FT_BitmapGlyph bitmap_glyph = reinterpret_cast<FT_BitmapGlyph>(image);
    const FT_Bitmap& bitmap = bitmap_glyph->bitmap;
    // A hostile or odd face may ask for more than one shelf can hold.
    const bool usable = (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY || bitmap.pixel_mode == FT_PIXEL_MODE_MONO) &&
                        static_cast<int>(bitmap.width) <= font.atlas_width - 2 &&
                        static_cast<int>(bitmap.rows) <= k_atlas_max_width;
    if (usable) {
        pack_bitmap(font, bitmap, g);
        g->left = bitmap_glyph->left;
        g->bottom = bitmap_glyph->top - static_cast<int>(bitmap.rows);
        g->advance = static_cast<float>(image->advance.x / 65536.0);
        g->face = face_index;
        g->error = 0;
    }
    FT_Done_Glyph(image);
    return usable;
}

// The primary face's missing-glyph box, rasterised once.
const glyph& placeholder(FONT_obj& font)
{
    if (!font.have_placeholder) {
        font.have_placeholder = true;
        font.placeholder = glyph{};
        if (!font.faces.empty()) render_glyph(font, 0, 0, &font.placeholder);
        font.placeholder.error = k_no_face_error;
    }
    return font.placeholder;
}

const glyph& glyph_for(FONT_obj& font, uint32_t cp)
{
    auto it = font.cache.find(cp);
    if (it != font.cache.end()) return it->second;
    glyph g;
    if (cp < 32 || cp == 127) {
        // Layout controls (tab, line ends) take no room and draw nothing.
        g.error = -1;
    } else {
        bool found = false;
        for (size_t i = 0; i < font.faces.size() && !found && cp <= 0x10FFFF; ++i) {
            const FT_UInt index = FT_Get_Char_Index(font.faces[i]->face, cp);
            if (index != 0) found = render_glyph(font, static_cast<int>(i), index, &g);
        }
        // No face has it: show the box rather than hide the character.
        if (!found) g = placeholder(font);
    }
    return font.cache.emplace(cp, g).first->second;
}

// ---- 5. Creating, rebuilding and destroying a font ----

// Whether the texture slot still holds the atlas upload: the texture
// manager drops every texture when its context goes away.
bool texture_alive(const FONT_obj& font)
{
    return font.texture && tman_info(font.texture).gl_name == font.texture_gl;
}

void release_texture(FONT_obj& font)
{
    if (texture_alive(font)) tman_release(font.texture);
    font.texture = 0;
    font.texture_gl = 0;
}

void build(FONT_obj& font)
{
    start_freetype();
    font.faces.clear();
    font.compressed = g_compressed;
    const float f = font.preload_set == 0 ? 10.0f : font.preload_set == 1 ? 64.0f : 200.0f;
    const float want = font.scale * font.size * f;
    int width = 64;
    while (width < want && width < k_atlas_max_width) width *= 2;
    font.atlas_width = want > 1022 ? k_atlas_max_width : width;
    font.cache.clear();
    font.cache.rehash(8);
    font.have_placeholder = false;
    font.pixels.clear();
    font.atlas_height = 0;
    font.pen_x = font.shelf_y = 1;
    font.shelf_height = 0;
    font.dirty = true;
    release_texture(font);
    load_face(font, font.primary);
    for (uint32_t c = 32; c < 127; ++c) {
        if (font.preload_set != 0 || std::isdigit(static_cast<int>(c)) || std::ispunct(static_cast<int>(c)))
            glyph_for(font, c);
    }
    // Added after the preload, so ASCII always comes from the primary face.
    if (!font.fallback.empty()) load_face(font, font.fallback);
}

// A font made before the language changed is rebuilt with the new
// compression the next time it is used.
FONT_obj& current(FONT_obj* font)
{
    if (font->compressed != g_compressed) build(*font);
    return *font;
}

FONT_obj* make_font(const std::string& primary, const std::string& fallback, float size, int preload_set)
{
    auto font = std::make_unique<FONT_obj>();
    font->primary = primary;
    font->fallback = fallback;
    font->size = size;
    font->preload_set = preload_set;
    build(*font);
    g_fonts.push_back(font.get());
    return font.release();
}

void wait_for_kinds()
{
    if (g_kinds_ahead.has_handle) UTL_join_thread(&g_kinds_ahead);
}

int make_kinds(void*)
{
    for (int k = 0; k < 2; ++k) g_kinds[k] = make_font(k_kinds[k].primary, k_kinds[k].fallback, k_kinds[k].size, 2);
    return 0;
}

}  // namespace

FONT_obj* font_create(const std::string& primary, const std::string& fallback, float size, int preload_set)
{
    wait_for_kinds();
    return make_font(primary, fallback, size, preload_set);
}

void font_prefetch_kinds()
{
    if (g_kinds_ahead.has_handle || g_kinds[0] || g_kinds[1]) return;
    UTL_create_thread(make_kinds, nullptr, &g_kinds_ahead);
}

void font_destroy(FONT_obj* font)
{
    if (!font) return;
    wait_for_kinds();
    release_texture(*font);
    g_fonts.erase(std::remove(g_fonts.begin(), g_fonts.end(), font), g_fonts.end());
    delete font;
}

void font_forget_textures()
{
    wait_for_kinds();
    for (FONT_obj* font : g_fonts) release_texture(*font);
}

FONT_obj* font_for_kind(int kind)
{
    const int k = kind == FONT_BOLD ? 1 : 0;
    wait_for_kinds();
    if (!g_kinds[k])
        g_kinds[k] = font_create(k_kinds[k].primary, k_kinds[k].fallback, k_kinds[k].size, 2);
    return &current(g_kinds[k]);
}

void font_set_compressed(bool compressed) { g_compressed = compressed; }
void font_set_line_observer(font_line_observer observer) { g_line_observer = observer; }

void font_set_origin(float x, float y)
{
    g_origin_x = x;
    g_origin_y = y;
}

void font_set_palette(void (*colour_of_slot)(int slot, float rgb[3])) { g_palette = colour_of_slot; }

// ---- 6. Measuring and fitting ----

namespace {

struct text_char {
    size_t offset;
    uint32_t cp;
    const glyph* g;
    float advance;  // units
};

// Every character of the text with its glyph (rasterised here, before any
// drawing starts) and its advance: the fixed one when given.
std::vector<text_char> decode_text(FONT_obj& font, const char* begin, const char* end, float fixed)
{
    std::vector<text_char> out;
    const auto* p = reinterpret_cast<const unsigned char*>(begin);
    const auto* e = reinterpret_cast<const unsigned char*>(end);
    while (p < e) {
        int length = 1;
        const uint32_t cp = decode_utf8(p, e, &length);
        const glyph& g = glyph_for(font, cp);
        const float advance = is_line_end(cp) ? 0 : fixed > 0 ? fixed : g.advance / font.scale;
        out.push_back({static_cast<size_t>(reinterpret_cast<const char*>(p) - begin), cp, &g, advance});
        p += length;
    }
    return out;
}

float widest_line(FONT_obj& font, const char* begin, const char* end, float fixed)
{
    float best = 0, line = 0;
    for (const text_char& c : decode_text(font, begin, end, fixed)) {
        if (is_line_end(c.cp)) {
            best = std::max(best, line);
            line = 0;
        } else {
            line += c.advance;
        }
    }
    return std::max(best, line);
}

float fixed_advance(int face) { return face == FACE_FIXED6 ? 6.0f : face == FACE_FIXED8 ? 8.0f : face == FACE_FIXED10 ? 10.0f : 0; }

}  // namespace

float font_text_width(FONT_obj* font, const char* begin, const char* end)
{
    if (!font || !begin || begin >= end) return 0;
    return widest_line(current(font), begin, end, 0);
}

float font_text_width(FONT_obj* font, const std::string& text)
{
    return font_text_width(font, text.data(), text.data() + text.size());
}

float font_face_text_width(int face, const std::string& text)
{
    FONT_obj& font = *font_for_kind(face == FACE_REGULAR ? FONT_REGULAR : FONT_BOLD);
    return text.empty() ? 0 : widest_line(font, text.data(), text.data() + text.size(), fixed_advance(face));
}

size_t font_fit(FONT_obj* font, const char* begin, const char* end, float max_width, bool break_at_blank)
{
    if (!font || !begin || begin >= end) return 0;
    FONT_obj& f = current(font);
    const float limit = max_width * f.scale;
    float sum = 0;
    size_t after_blank = 0;
    bool blank_seen = false;
    const auto* p = reinterpret_cast<const unsigned char*>(begin);
    const auto* e = reinterpret_cast<const unsigned char*>(end);
    while (p < e) {
        int length = 1;
        const uint32_t cp = decode_utf8(p, e, &length);
        sum += glyph_for(f, cp).advance;
        const size_t offset = static_cast<size_t>(reinterpret_cast<const char*>(p) - begin);
        // A blank that itself passes the width still breaks after it: it
        // shows nothing at the end of a line.
        if (is_blank(cp)) {
            blank_seen = true;
            after_blank = offset + length;
        }
        if (sum > limit) return break_at_blank && blank_seen ? after_blank : offset;
        p += length;
    }
    return static_cast<size_t>(end - begin);
}

size_t font_fit_from_end(FONT_obj* font, const char* begin, const char* end, float max_width)
{
    if (!font || !begin || begin >= end) return 0;
    FONT_obj& f = current(font);
    // Decoded forwards so a bad byte splits the text the same way both ways.
    const std::vector<text_char> chars = decode_text(f, begin, end, 0);
    const float limit = max_width * f.scale;
    float sum = 0;
    for (size_t k = chars.size(); k-- > 0;) {
        sum += chars[k].g->advance;
        if (sum > limit) return k + 1 < chars.size() ? chars[k + 1].offset : static_cast<size_t>(end - begin);
    }
    return 0;
}

float font_line_height(FONT_obj* font)
{
    if (!font) return -1;
    FONT_obj& f = current(font);
    return f.faces.empty() ? -1 : f.faces[0]->height / f.scale;
}

// ---- 7. Drawing: begin, line breaking, quads, end ----

namespace {

// Makes the atlas texture current and sets up the glyph shader, colour and
// blending. Nested begins only count.
void begin_text(FONT_obj& font, int colour_slot, float alpha)
{
    if (font.begin_depth++ > 0) return;
    if (font.dirty || !texture_alive(font)) {
        release_texture(font);
        font.texture = tman_create_from_memory(TEX_ALPHA | TEXF_NEAREST | TEXF_CLAMP | TEXF_NPOT_OK,
                                               font.pixels.data(), font.atlas_width, font.atlas_height, "fontmgr");
        font.texture_gl = tman_info(font.texture).gl_name;
        ++font.uploads;
        font.dirty = false;
    }
    shader_family& f = shader_font_family();
    shader_use(f, 0);
    shader_set_int(f, 0, FONT_TEX, 0);
    set_pre_draw_hook(matrix_upload_hook, &shader_get(f, 0), shader_uniform_location(f, 0, FONT_MVP), -1);
    if (font.texture) tman_bind(font.texture, 0);
    float rgb[3] = {1, 1, 1};
    if (g_palette) g_palette(colour_slot, rgb);
    ogl_color(rgb[0], rgb[1], rgb[2], alpha);
    // The cached switches of the draw state follow, so set_draw_state
    // afterwards puts back what the widgets need.
    gl_thread_state* s = OGL_current_state();
    if (!s->blend) glEnable(GL_BLEND);
    if (s->depth_test) glDisable(GL_DEPTH_TEST);
    if (s->depth_write) glDepthMask(GL_FALSE);
    s->blend = true;
    s->depth_test = false;
    s->depth_write = false;
}

void end_text(FONT_obj& font) { --font.begin_depth; }

float snap(float v, float scale) { return std::floor(v * scale) / scale; }

// Collects glyph quads and draws them a batch at a time.
class quad_batch {
public:
    explicit quad_batch(bool drawing) : drawing_(drawing) {}
    ~quad_batch() { flush(); }
    void add(float x0, float y0, float x1, float y1, float s0, float t0, float s1, float t1)
    {
        if (!drawing_) return;
        if (count_ == 0) ogl_begin(PRIM_QUADS);
        ogl_texcoord(s0, t0);
        ogl_vertex(x0, y0);
        ogl_texcoord(s0, t1);
        ogl_vertex(x0, y1);
        ogl_texcoord(s1, t1);
        ogl_vertex(x1, y1);
        ogl_texcoord(s1, t0);
        ogl_vertex(x1, y0);
        if (++count_ == k_quads_per_batch) flush();
    }
    void flush()
    {
        if (count_ > 0) ogl_end();
        count_ = 0;
    }

private:
    bool drawing_;
    int count_ = 0;
};

// One drawn line: characters [first, last) of the decoded text.
struct laid_line {
    size_t first = 0, last = 0;
    float width = 0;
    bool at_line_end = false;  // ended by '\r' or '\n' rather than by wrapping
};

// Line breaking: a line runs to a line end or, when wrapping, to the last
// blank before the character that passes the width, else to just before
// that character (at least one character per line). A wrapped line's next
// line starts after its blanks.
std::vector<laid_line> lay_out(const std::vector<text_char>& chars, float max_width)
{
    const bool wrap = max_width > 0 && max_width < 9999;
    std::vector<laid_line> lines;
    const size_t n = chars.size();
    size_t i = 0;
    while (i < n) {
        laid_line line;
        line.first = i;
        size_t e = i, blank = n;
        float width = 0, width_at_blank = 0;
        bool wrapped = false;
        while (e < n && !is_line_end(chars[e].cp)) {
            if (is_blank(chars[e].cp)) {
                blank = e;
                width_at_blank = width;
            }
            if (wrap && e > i && width + chars[e].advance > max_width) {
                wrapped = true;
                if (blank != n && blank > i) {
                    e = blank;
                    width = width_at_blank;
                }
                break;
            }
            width += chars[e].advance;
            ++e;
        }
        // Blanks a wrapped line ends with take no part in its alignment.
        while (wrapped && e > i + 1 && is_blank(chars[e - 1].cp)) width -= chars[--e].advance;
        line.last = e;
        line.width = width;
        if (e < n && is_line_end(chars[e].cp)) {
            line.at_line_end = true;
            // "\r\n" is one line end.
            i = e + 1;
            if (chars[e].cp == '\r' && i < n && chars[i].cp == '\n') ++i;
        } else {
            i = e;
            while (wrapped && i < n && is_blank(chars[i].cp)) ++i;
        }
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

std::vector<font_line> font_wrap_lines(int face, const std::string& text, float max_width)
{
    std::vector<font_line> out;
    if (text.empty()) return out;
    FONT_obj& font = *font_for_kind(face == FACE_REGULAR ? FONT_REGULAR : FONT_BOLD);
    const std::vector<text_char> chars = decode_text(font, text.data(), text.data() + text.size(), fixed_advance(face));
    for (const laid_line& l : lay_out(chars, max_width)) {
        font_line line;
        line.begin = l.first < chars.size() ? chars[l.first].offset : text.size();
        line.end = l.last < chars.size() ? chars[l.last].offset : text.size();
        line.width = l.width;
        out.push_back(line);
    }
    return out;
}

float font_draw(int colour_slot, float x, float y, const std::string& text, float max_width, int face, int align,
                float alpha)
{
    if (text.empty()) return y;
    FONT_obj& font = *font_for_kind(face == FACE_REGULAR ? FONT_REGULAR : FONT_BOLD);
    const bool wrap = max_width > 0 && max_width < 9999;
    const std::vector<text_char> chars =
        decode_text(font, text.data(), text.data() + text.size(), fixed_advance(face));
    const std::vector<laid_line> lines = lay_out(chars, max_width);
    const float line_height = font_line_height(&font);
    // Without a GL context (headless callers) the layout still runs and
    // answers the same baseline.
    const bool drawing = OGL_current_state() != nullptr && font.atlas_height > 0;
    if (drawing) begin_text(font, colour_slot, alpha);
    const float aw = static_cast<float>(font.atlas_width), ah = static_cast<float>(std::max(font.atlas_height, 1));
    float baseline = y + g_origin_y;
    const float pen_x = x + g_origin_x;
    quad_batch batch(drawing);
    for (const laid_line& line : lines) {
        const float start = align == ALIGN_CENTRE  ? pen_x - line.width / 2
                            : align == ALIGN_RIGHT ? pen_x - line.width
                                                   : pen_x;
        const float base = snap(baseline, font.scale);
        float pen = snap(start, font.scale);
        if (g_line_observer && line.last > line.first) {
            const size_t from = chars[line.first].offset;
            const size_t to = line.last < chars.size() ? chars[line.last].offset : text.size();
            g_line_observer(text.substr(from, to - from), start - g_origin_x, base - g_origin_y - line_height / 4,
                            start - g_origin_x + line.width, base - g_origin_y + line_height * 3 / 4);
        }
        for (size_t k = line.first; k < line.last; ++k) {
            const glyph& g = *chars[k].g;
            if (g.face >= 0 && g.x1 > g.x0 && g.y1 > g.y0) {
                // Each glyph on whole pixels, so its texels land one to one.
                const float qx = snap(pen, font.scale) + g.left / font.scale;
                const float qy = base + g.bottom / font.scale;
                batch.add(qx, qy, qx + (g.x1 - g.x0) / font.scale, qy + (g.y1 - g.y0) / font.scale, g.x0 / aw,
                          g.y0 / ah, g.x1 / aw, g.y1 / ah);
            }
            pen += chars[k].advance;
        }
        // When wrapping every line moves the baseline down; a line end does
        // so in any case, so lines of an unwrapped text never overprint.
        if (wrap || line.at_line_end) baseline -= line_height;
    }
    batch.flush();
    if (drawing) end_text(font);
    return baseline - g_origin_y;
}

// ---- 8. Inspection ----

font_glyph_info font_glyph(FONT_obj* font, uint32_t code_point)
{
    font_glyph_info info;
    if (!font) return info;
    const glyph& g = glyph_for(current(font), code_point);
    info.error = g.error;
    info.face = g.face;
    info.x0 = g.x0;
    info.y0 = g.y0;
    info.x1 = g.x1;
    info.y1 = g.y1;
    info.left = g.left;
    info.bottom = g.bottom;
    info.advance = g.advance;
    return info;
}

font_atlas_info font_atlas(FONT_obj* font)
{
    font_atlas_info info;
    if (!font) return info;
    info.width = font->atlas_width;
    info.height = font->atlas_height;
    info.glyphs = font->cache.size();
    info.pixels = font->pixels.empty() ? nullptr : font->pixels.data();
    info.texture = font->texture;
    info.uploads = font->uploads;
    return info;
}
