#pragma once
// The texture manager: every GL texture of the interface, addressed by slot.
// Slots 0..505 are fixed ("manual") slots chosen by the caller; named
// ("dynamic") textures take the first free slot from 506 and are
// reference-counted. GL calls happen on the thread with the GL context only;
// a texture released elsewhere is queued and deleted by that thread in
// tman_flush_deletions (once per frame).
#include <cstdint>
#include <string>

struct tex_image;

enum tex_flag_bits : uint32_t {
    TEXF_COLOR_MASK = 0xF,
    TEXF_TARGET_MASK = 0x30,
    TEXF_MIPMAP = 0x40,
    TEXF_NEAREST = 0x80,
    TEXF_EXACT_FILE = 0x400,
    TEXF_CLAMP = 0x800,
    TEXF_CLAMP_S = 0x1000,
    TEXF_FLOAT = 0x2000,
    TEXF_INTEGER = 0x4000,
    TEXF_SRGB = 0x8000,
    TEXF_NPOT_OK = 0x20000,
    TEXF_NPOT_OK2 = 0x40000,
    TEXF_DOUBLE_RES = 0x80000,
    TEXF_HALF_RES = 0x100000,
    TEXF_FULL_RES = 0x200000,
    TEXF_RAW = 0x400000,
    TEXF_HEIGHT_MAP = 0x800000,
};

enum tex_load_mode { TEX_OPTIONAL = 0, TEX_COUNTED_1 = 1, TEX_COUNTED_2 = 2, TEX_COUNTED_3 = 3, TEX_REQUIRED = 4 };

const int k_tex_first_dynamic = 506;
// The gamma images are converted to (unless TEXF_RAW): the usual desktop
// display's.
const float TEX_DISPLAY_GAMMA = 2.2f;

// The slot, or 0 when the texture could not be made. A missing or broken
// optional file leaves a placeholder in the slot (and answers the slot); a
// missing required one ends the installer.
int tman_load(int load_mode, int slot, uint32_t flags, int load_time, const std::string& path);
// Starts reading and decoding the file a later tman_load(..., flags, ...,
// path) will load, on a worker thread, while the caller goes on (e.g. opens
// the window); the pixel work of the load (gamma, bleeding, levels) is done
// there too when the load keeps the file's size. That load takes the result
// and does everything else as always: alerts, placeholders, upload. Nothing
// is kept once loaded; tman_shutdown drops what was never loaded.
void tman_prefetch(uint32_t flags, const std::string& path);
// The same for a later tman_decode: read and decoded only.
void tman_prefetch_pixels(uint32_t flags, const std::string& path);
// The decoded file of a tman_prefetch_pixels with these flags (waiting for
// the worker if need be), or decoded now when none was asked for; as
// tex_decode answers. For images the caller treats before loading them from
// memory.
int tman_decode(uint32_t flags, const std::string& path, tex_image* out, std::string* error);
// A dynamic texture from pixels (rows bottom first, the flags' colour
// layout); its slot.
int tman_create_from_memory(uint32_t flags, const uint8_t* pixels, int width, int height, const std::string& name);
// Hands a decoded image to the next load of a "scratch_array..." name.
void tman_set_scratch(const uint8_t* pixels, int width, int height);
void tman_bind(int slot, int unit);
// Drops one reference of a dynamic texture; the last one destroys it.
void tman_release(int slot);
void tman_unload(int slot);
// Slots 3 (grey), 1 (black), 2 (white) and 5 (line texture).
void tman_init_defaults();
// Deletes the GL textures queued by other threads (GL thread, every frame).
void tman_flush_deletions();
// Destroys every texture (at shutdown, with the context still current).
void tman_shutdown();

// What a slot holds, for the drawing code and tests.
struct tman_slot_info {
    bool used = false;
    unsigned gl_name = 0;
    int width = 0, height = 0;
    int ref_count = 0;
    bool placeholder = false;
};
tman_slot_info tman_info(int slot);
// How many missing optional textures were counted in modes 1..3.
int tman_missing_count(int load_mode);
// GL names waiting for the GL thread.
int tman_pending_deletions();
