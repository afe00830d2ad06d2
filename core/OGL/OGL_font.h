#pragma once
// Text of the interface: FreeType faces from the embedded resources, glyphs
// rasterised on first use into one growing coverage atlas per font kind,
// measuring, fitting, wrapping and aligned drawing of UTF-8 text.
//
// Units are virtual-screen units (pixels divided by the ui scale, which is 1
// in this program). Main (drawing) thread only: rasterising changes the
// atlas, drawing needs the GL context.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct FONT_obj;

enum font_kind { FONT_REGULAR = 0, FONT_BOLD = 1 };

// Faces as the widget layer names them: 0 regular, 1 bold, 2/3/4 bold with
// every character advancing exactly 6, 8 or 10 units.
enum font_face { FACE_REGULAR = 0, FACE_BOLD = 1, FACE_FIXED6 = 2, FACE_FIXED8 = 3, FACE_FIXED10 = 4 };

enum font_align { ALIGN_LEFT = 0, ALIGN_CENTRE = 1, ALIGN_RIGHT = 2 };

// The font of a kind, created (faces loaded, printable ASCII rasterised) on
// the first call. A face that cannot be loaded is a fatal alert.
FONT_obj* font_for_kind(int kind);
// Starts making both kinds on a thread of their own (no GL), e.g. while the
// window opens; font_for_kind and every other call that makes, destroys or
// forgets fonts waits for that thread first.
void font_prefetch_kinds();

// Width of the widest line ('\n' splits lines), in units. "" measures 0.
float font_text_width(FONT_obj* font, const std::string& text);
float font_text_width(FONT_obj* font, const char* begin, const char* end);

// Byte offset (from begin) of the first character that would pass the width;
// with break_at_blank and a blank seen before it, the offset just after the
// last such blank. end - begin when everything fits.
size_t font_fit(FONT_obj* font, const char* begin, const char* end, float max_width, bool break_at_blank);
// The same measured from the end backwards: offset of the first character
// (from begin) of the longest tail that fits.
size_t font_fit_from_end(FONT_obj* font, const char* begin, const char* end, float max_width);

// Height of the primary face in units; -1 when the font has no face.
float font_line_height(FONT_obj* font);

// Draws text with its first baseline at (x, y) of the current dialog (the
// dialog origin is added). max_width <= 0 or >= 9999 disables wrapping.
// Returns the baseline after the last drawn line, relative to the dialog
// origin (y itself when not wrapping or when the text is empty). The colour
// is a palette slot of the widget layer, applied with alpha.
float font_draw(int colour_slot, float x, float y, const std::string& text, float max_width, int face,
                int align, float alpha);

// ---- Set by the layers above ----

// Every line of text font_draw lays out, with its box as the layout measured
// it: dialog units from the dialog origin, left and right of the line, and the
// line's band from its baseline (a quarter line below, three quarters above).
// For tests that check no text leaves its box; null stops it.
using font_line_observer = void (*)(const std::string& line, float left, float bottom, float right, float top);
void font_set_line_observer(font_line_observer observer);

// Russian compresses every face horizontally to 0.9. Fonts already made are
// rebuilt on their next use.
void font_set_compressed(bool compressed);

// The dialog origin added to every drawn position, and the palette lookup
// (slot -> rgb); the widget layer sets both. Without a palette, every slot
// draws white.
void font_set_origin(float x, float y);
void font_set_palette(void (*colour_of_slot)(int slot, float rgb[3]));

// The GL context is going away (the window layer, before it deletes it):
// every atlas texture is made again at the next draw.
void font_forget_textures();

// ---- Fonts beyond the two kinds, and what a font holds ----

// A font from the given faces (a "RESOURCE:" name or a file path; an empty
// fallback means none) at size units, with the preload set (0 digits and
// punctuation, 1 or 2 printable ASCII). A face that cannot be loaded is a
// fatal alert. font_destroy releases it and its atlas texture; the kind fonts
// are never destroyed.
FONT_obj* font_create(const std::string& primary, const std::string& fallback, float size, int preload_set);
void font_destroy(FONT_obj* font);

// Width of the widest line as drawn with a face: the fixed faces advance
// every character by their fixed amount.
float font_face_text_width(int face, const std::string& text);

// The lines font_draw makes of a text with a face: byte ranges of the text
// (line ends and the blanks a wrapped line breaks at are left out) and the
// width each is aligned by, in units. max_width as for font_draw.
struct font_line {
    size_t begin = 0, end = 0;
    float width = 0;
};
std::vector<font_line> font_wrap_lines(int face, const std::string& text, float max_width);

// A glyph as cached (rasterised now if it was not yet). error is 0 for a
// glyph a face has; 17 when no face maps the code point (then the primary
// face's missing-glyph box stands in, with its advance); -1 for a character
// that is never drawn (tab and other control characters, advance 0).
struct font_glyph_info {
    int error = 0;
    int face = -1;  // index into the font's faces, -1 when nothing is drawn
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // atlas rectangle, pixels
    int left = 0, bottom = 0;            // bitmap offset from the pen, pixels
    float advance = 0;                   // pixels
};
font_glyph_info font_glyph(FONT_obj* font, uint32_t code_point);

struct font_atlas_info {
    int width = 0, height = 0;         // pixels; height grows with new glyphs
    size_t glyphs = 0;                 // cache entries
    const unsigned char* pixels = nullptr;  // width x height coverage bytes, bottom row first
    int texture = 0;                   // texture slot of the last upload, 0 before the first draw
    int uploads = 0;                   // how many times the texture was made
};
font_atlas_info font_atlas(FONT_obj* font);
