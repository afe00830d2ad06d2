#pragma once
// The immediate-mode widget layer: palette, dialog screen, per-frame input,
// frames drawn from the atlases, labels, push buttons, check boxes, radio
// buttons, pop-up choices, navigation buttons, the help-tip overlay, the
// dialog switcher and the wizard window's look.
//
// There are no widget objects: a page calls a widget every frame with its
// position, label and the value it edits; the widget draws itself, tests the
// input of this frame and answers whether the user acted on it. A widget's
// identity across frames is its position. Coordinates are virtual units with
// the origin at the bottom-left of the current dialog, y upwards.
//
// Main (drawing) thread only. Text fields and keyboard focus are in
// butn_field.h, the drawn alert in butn_alert.h.
#include <cstdint>
#include <string>
#include <vector>

// ---- Screen, palette, input ----

// What a frame draws: the wizard window, or one of the modal dialogs.
enum ui_dialog_code {
    DIALOG_START = -1,           // start-up, before the first switch
    DIALOG_WIZARD = 0,           // the wizard window
    DIALOG_MODAL_FIRST = 991,
    DIALOG_ALERT = 994,          // the drawn alert
    DIALOG_PLAN_QUESTION = 996,  // the question about a modified file
    DIALOG_TWO_CHOICES = 997,    // the two-choice question
    DIALOG_PREFS = 998,          // General Preferences
    DIALOG_MODAL_LAST = 1006,
};

struct ui_screen_state {
    int previous_dialog = -1;
    int dialog = -1;          // 0 the wizard window; 991..1006 modal dialogs
    float origin_x = 0, origin_y = 0;
    float width = 1024, height = 768;
    int window_width = 800, window_height = 600;
    float scale = 1;
    std::string title;
};
extern ui_screen_state ui_screen;

enum { PALETTE_SLOTS = 115 };
struct ui_palette_state {
    float rgb[PALETTE_SLOTS][3];
};
extern ui_palette_state ui_palette;

// The built-in colours (static slots); sampled slots start grey until
// palette_sample_from_atlas runs.
void palette_reset();
// Sets slots 43..47 and 49..56 from the legend pixels of the interface atlas
// (RGBA rows, first row at the top, as decoded) and slot 48 as the mean of
// 44 and 47. An image too small for the legend leaves the slots as they are.
void palette_sample_from_atlas(const unsigned char* rgba, int width, int height);
// Applies a slot as the current draw colour; alpha above 0.99 counts as 1.
void palette_apply(int slot, float alpha);

struct ui_input_state {
    float mouse_x = 0, mouse_y = 0;  // in the current dialog's coordinates
    bool down[2] = {}, up[2] = {}, held[2] = {};
    bool held_long[2] = {}, held_very_long[2] = {};
    bool double_click[2] = {}, quick[2] = {};
    double last_press_time[2] = {};
    float last_press_x = 0, last_press_y = 0;
    double last_activity_time = 0;
    bool enter_pressed = false, escape_pressed = false, delete_pressed = false;
    bool shift = false, control = false;  // modifier state of this frame
    std::string help_text;
};
extern ui_input_state ui_input;

// The frame clock the widgets read (seconds); the main loop sets it each
// frame, tests set it directly.
extern double ui_now;

// Start of every frame: clears down, up, enter, escape and delete.
void ui_begin_frame();
// A hash of everything the widgets drew since ui_begin_frame (places,
// colours as shown, texts, textures, the captions' language), whether or
// not drawing was on: the same signature twice means the same picture.
uint64_t BTN_frame_signature();
// Window pixel position -> dialog coordinates.
void ui_mouse_from_window(int pixel_x, int pixel_y);
// Mouse button events from the window (button 0 left, 1 right).
void ui_mouse_button(int button, bool pressed);

// ---- Atlases ----

enum {
    TEX_SLOT_INTERFACE = 451,   // interface.png, 512 x 512
    TEX_SLOT_ELEMENTS = 452,    // elements_<language>.png, 1024 x 128
    TEX_SLOT_WORLD_MAP = 470,   // map.png, 504 x 756 (butn_map.h)
    TEX_SLOT_BACKGROUND = 471,  // background.png, 800 x 600 in 1024 x 1024
};

// Loads the interface atlas (and samples the palette from it), the
// background and the elements atlas of the language index; reloads the
// elements atlas whenever the language index differs from the loaded one.
void ui_load_atlases(int language_index);
// Loads the world map's texture unless it is loaded: the map draws it on
// first use, so start-up does not wait for it.
void ui_load_world_map();
// Starts decoding the atlas files on a worker thread (no window or GL
// needed yet), so ui_load_atlases with the same language only uploads.
void ui_prefetch_atlases(int language_index);
void ui_reload_elements_if_needed(int language_index);
int ui_elements_language();

// ---- Drawing primitives ----

void BTN_draw_line(int colour, float alpha, float x1, float y1, float x2, float y2);
void BTN_fill_rect(int colour, float alpha, float x, float y, float w, float h);
// Text through the font (and the draw recorder), in dialog units; returns
// the baseline after the last line (y when nothing is drawn).
float BTN_draw_text(int colour, float x, float y, const std::string& text, float max_width, int face, int align,
                    float alpha);
struct sprite_corner {
    float x, y, u, v;
};
void BTN_draw_sprite(int texture_slot, int colour, float alpha, const sprite_corner corners[4]);
// quad_count quads of one texture, colour and alpha in one draw (four
// corners each, dialog units); many small sprites cost one draw call.
void BTN_draw_sprites(int texture_slot, int colour, float alpha, const sprite_corner* corners, int quad_count);

// Everything the widgets draw (quads, lines, text) can be written down as
// well, in window units (dialog origin added), so geometry and labels can be
// checked without reading pixels. Without a GL context nothing is drawn, only
// recorded. Null stops recording.
struct btn_draw_record {
    enum { QUAD = 0, LINE = 1, TEXT = 2 } kind = QUAD;
    int texture = 0;  // atlas slot of a textured quad, 0 for none
    int colour = 0;
    float alpha = 1;
    sprite_corner corners[4] = {};  // quads: all four; lines: the first two
    std::string text;               // text: its string, position in corners[0]
    float max_width = 0;
    int face = 0, align = 0;
};
void BTN_record_draws(std::vector<btn_draw_record>* out);

// ---- Widget trace ----

// For tests that drive the program through the X server as a user would:
// with SKYRELM_UI_TRACE naming a file, the interactive widgets of each frame
// are written there, and the file is replaced (written beside, renamed)
// whenever that list changes. Lines, tab-separated:
//   page <title>          dialog <code>
//   widget <kind> <left> <top> <width> <height> <enabled 0/1> <state> <label>
//   text <left> <top> <width> <height> <line>   (a drawn line of text, its box
//                                                as the font layer measured it)
// Rectangles are window pixels from the top-left corner; kinds are button,
// check, popup, item (a line of an open pop-up list), field and nav (QUIT,
// GO BACK, CONTINUE, SELECT ALL, SELECT NONE, OPTIONS). Without the variable
// nothing is collected.
bool ui_trace_active();
// A widget of this frame; the rectangle in dialog units, bottom-left corner.
void ui_trace_widget(const char* kind, float x, float y, float w, float h, bool enabled, const std::string& state,
                     const std::string& label);
// After a frame was drawn: writes the list when it changed. An empty page
// keeps the last one named (a dialog drawn over a page does not know it).
void ui_trace_frame(const std::string& page);

// ---- Frames ----

void BTN_frame1(int style, float centre_x, float centre_y, float width, int colour, float alpha);
// Returns, for type 14, whether a close box was clicked; otherwise 0.
int BTN_frame2(int type, float x, float y, float w, float h, const std::string& title, float alpha);
int BTN_screen_frame(bool closable, int inner_type);
void BTN_sub_frame(float top_inset, int type, float x, float y, float w, float h, const std::string& title,
                   float* out_right = nullptr, float* out_top = nullptr);

// ---- Labels ----

struct split_label {
    std::string main, second, tip;
};
split_label BTN_split_label(const std::string& label);
// mode 0 right-aligned (two lines allowed), 1 centred (one line), 2 left-aligned (two lines allowed)
void BTN_label2(float x, float y, int mode, const std::string& text, bool lit, float alpha);

// ---- Widgets ----

// kind 0 toggle look, 1 momentary look, 2 toggle look with a dark label when lit.
bool BTN_button(float x, float y, float width, bool checked, int kind, const std::string& label,
                const std::string& value_text);
bool BTN_check(float x, float y, int* value, const std::string& label, bool small = false);
bool BTN_radio(float x, float y, int* selection, int choice, const std::string& label);
bool BTN_popup(float x, float y, int* selected, const std::string& label, const std::string& choices, char separator);
// Whether a pop-up list is open (other widgets ignore the mouse meanwhile).
bool BTN_popup_open();
// Draws the open pop-up list; the frame loop calls it after the page.
void BTN_draw_popup_list();

enum nav_sprite { NAV_QUIT = 0, NAV_GO_BACK = 1, NAV_CONTINUE = 2, NAV_SELECT_ALL = 3, NAV_SELECT_NONE = 4, NAV_OPTIONS = 6 };
// alignment -1 right edge at x, 0 centred, 1 left edge at x; look 0 normal, 2 disabled.
bool BTN_nav_button(float x, float y, int sprite, int alignment, float* out_width, bool enabled, int look);
// Width (atlas pixels) of a navigation sprite in the language's elements atlas.
int nav_sprite_width(int language_index, int sprite);
// Its left edge in that atlas.
int nav_sprite_left(int language_index, int sprite);

// ---- Dialogs and overlay ----

void BTN_set_dialog(int dialog_code);
void BTN_help_and_cursor(int dialog_code);

// ---- The wizard window's look ----

// What the current page shows; the wizard framework fills it every frame.
struct page_view {
    std::string heading, body;
    bool has_back = false, has_next = false;
    bool next_is_quit = false;  // the right-hand button says QUIT
    float progress = -1;        // < 0: no progress bar
    std::string progress_text;
    bool options = false;
    std::string choice_labels[4];
    int choice_count = 0;
    const std::string* step_titles = nullptr;
    int step_count = 0, current_step = 0;
};
// Which control the user acted on in this frame.
enum wizard_action { WIZ_NONE = 0, WIZ_QUIT, WIZ_BACK, WIZ_NEXT, WIZ_OPTIONS, WIZ_CHOICE0 };
// The window comes in two parts around the page's own widgets, so that what
// is shown and what is clicked belong to the same frame: first the
// background image and the two panels; then, from the view the page filled
// this frame, the step titles, heading, body, choices, progress and
// navigation buttons, answering the action (WIZ_CHOICE0 + i for choice i).
// A button reports only when it is enabled; the right-hand button reports
// WIZ_NEXT whether it reads CONTINUE or QUIT.
void draw_wizard_background();
int draw_wizard_foreground(const page_view& view);
// Both parts at once, for a view without widgets of its own.
int draw_wizard_window(const page_view& view);
// Under a modal dialog: the page as last shown (background, panels, step
// titles, heading, body and progress, without buttons, so nothing under the
// dialog can be clicked), dimmed. Drawn at the page's origin, given in
// window units; the dialog's origin is kept.
void draw_wizard_backdrop(const page_view& view, float origin_x, float origin_y);
