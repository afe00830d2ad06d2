#pragma once
// Text of the interface: FreeType faces from the embedded resources, glyphs
// rasterised on first use into one growing coverage atlas per font kind,
// measuring, fitting, wrapping and aligned drawing of UTF-8 text.
//
// Units are virtual-screen units (pixels divided by the ui scale, which is 1
// in this program). Main (drawing) thread only: rasterising changes the
// atlas, drawing needs the GL context.
#include <string>

struct FONT_obj;

enum font_kind { FONT_REGULAR = 0, FONT_BOLD = 1 };

// Faces as the widget layer names them: 0 regular, 1 bold, 2/3/4 bold with
// every character advancing exactly 6, 8 or 10 units.
enum font_face { FACE_REGULAR = 0, FACE_BOLD = 1, FACE_FIXED6 = 2, FACE_FIXED8 = 3, FACE_FIXED10 = 4 };

enum font_align { ALIGN_LEFT = 0, ALIGN_CENTRE = 1, ALIGN_RIGHT = 2 };

// The font of a kind, created (faces loaded, printable ASCII rasterised) on
// the first call. A face that cannot be loaded is a fatal alert.
FONT_obj* font_for_kind(int kind);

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

// Russian compresses every face horizontally to 0.9. Fonts already made are
// rebuilt on their next use.
void font_set_compressed(bool compressed);

// The dialog origin added to every drawn position, and the palette lookup
// (slot -> rgb); the widget layer sets both. Without a palette, every slot
// draws white.
void font_set_origin(float x, float y);
void font_set_palette(void (*colour_of_slot)(int slot, float rgb[3]));
