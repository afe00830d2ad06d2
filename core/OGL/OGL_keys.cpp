// Key translation.
//
// Index
//   1. Fixed tables (direct codes, codes by character, spare codes)
//   2. key_translator::translate
//   3. SDL keys onto virtual keys (the one table)
#include "OGL/OGL_keys.h"

#include <SDL_keycode.h>

#include <cstring>

// ---- 1. Fixed tables ----

namespace {

// Virtual keys that pass through as their own code: backspace, tab, clear, return, escape, space
// through help (32..47, arrows included), and keypad and F1..F24 (96..135). Every other key gets
// its code by character or a spare code.
bool is_direct(int vk)
{
    return vk == 8 || vk == 9 || vk == 12 || vk == 13 || vk == 27 || (vk >= 32 && vk <= 47) ||
           (vk >= 96 && vk <= 135);
}

// Searched in this order ('.' is listed twice; the first wins).
const struct { int character, code; } k_codes_by_character[] = {
    {'.', 185}, {' ', 32},
    {'a', 65}, {'b', 66}, {'c', 67}, {'d', 68}, {'e', 69}, {'f', 70}, {'g', 71}, {'h', 72}, {'i', 73},
    {'j', 74}, {'k', 75}, {'l', 76}, {'m', 77}, {'n', 78}, {'o', 79}, {'p', 80}, {'q', 81}, {'r', 82},
    {'s', 83}, {'t', 84}, {'u', 85}, {'v', 86}, {'w', 87}, {'x', 88}, {'y', 89}, {'z', 90},
    {'=', 176}, {'-', 177}, {']', 178}, {'[', 179}, {'\'', 180}, {';', 181}, {'\\', 182}, {',', 183},
    {'/', 184}, {'.', 185}, {'`', 186},
    {'0', 48}, {'1', 49}, {'2', 50}, {'3', 51}, {'4', 52}, {'5', 53}, {'6', 54}, {'7', 55}, {'8', 56}, {'9', 57},
};

// A linear search of the table above, in which only lowercase letters are listed. Returns 0 for a
// character with no code, e.g. 'A' or '!', so translate tries the unshifted character first.
int code_by_character(int character)
{
    for (const auto& p : k_codes_by_character)
        if (p.character == character) return p.code;
    return 0;
}

// Handed out in this order to keys without a listed code (79 codes).
const int k_spare_codes[] = {
    1, 2, 3, 4, 5, 6, 7, 10, 11, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 28, 29, 30, 31,
    58, 59, 60, 61, 62, 63, 64, 91, 92, 93, 94, 95, 108,
    136, 137, 138, 139, 140, 141, 142, 143, 144, 145, 146, 147, 148, 149, 150, 151, 152, 153, 154, 155,
    156, 157, 158, 159, 160, 161, 162, 163, 164, 165, 166, 167, 168, 169, 170, 171, 172, 173, 174, 175,
};
// Once all 79 are handed out, every new unlisted key gets code 0.
const int k_spare_count = sizeof k_spare_codes / sizeof k_spare_codes[0];
static_assert(sizeof k_spare_codes / sizeof k_spare_codes[0] == 79, "79 spare codes");

// The character a special code stands for, or -1 to keep the typed one.
int special_character(int vk)
{
    // The arrows become control characters: left 28, up 30, right 29, down 31. Keypad digits
    // 96..105 become '0'..'9' (101 gives '5') whatever character was typed.
    switch (vk) {
    case 8: case 9: case 13: case 27: return vk;
    case 37: return 28;
    case 38: return 30;
    case 39: return 29;
    case 40: return 31;
    case 110: return '.';
    default: return vk >= 96 && vk <= 105 ? '0' + (vk - 96) : -1;
    }
}

}  // namespace

// ---- 2. key_translator::translate ----

key_output key_translator::translate(const key_input& in)
{
    key_output out;
    // Modifiers and lock keys on their own produce nothing.
    switch (in.vk) {
    // Shift, Control, Alt, Caps Lock, Num Lock and Scroll Lock; their state reaches other keys
    // only through the flags.
    case 16: case 17: case 18: case 20: case 144: case 145: return out;
    default: break;
    }
    int flags = (in.shift ? KEY_SHIFT : 0) | (in.alt ? KEY_ALT : 0) | (in.control ? KEY_CONTROL : 0);
    // Auto-repeats keep KEY_FRESH clear, so only a new press updates the remembered press below.
    if (in.down && !in.repeat) flags |= KEY_FRESH;
    if (!in.down) flags |= KEY_RELEASE;

    int code = 0;
    // Codes are tried in this order: the virtual key itself, the unshifted character, the shifted
    // one, then a spare code kept per identity. Example: 'a' has vk 0 and plain 'a', so it gets
    // 65, and Shift+'1' is found through '1' as 49.
    if (in.vk && is_direct(in.vk)) {
        code = in.vk;
    } else {
        if (in.plain >= 1 && in.plain <= 127) code = code_by_character(in.plain);
        if (!code && in.shifted >= 1 && in.shifted <= 127 && in.shifted != in.plain)
            code = code_by_character(in.shifted);
        if (!code) {
            auto it = assigned_.find(in.identity);
            if (it != assigned_.end()) {
                code = it->second;
            } else if (spare_pos_ < k_spare_count) {
                code = k_spare_codes[spare_pos_++];
                assigned_[in.identity] = code;
            }
        }
    }
    int character = in.typed;
    const int special = special_character(in.vk);
    if (special >= 0) character = special;

    if (flags & KEY_FRESH) {
        last_code_ = code;
        last_character_ = character;
    }
    // A release reports the character of the press it ends, even if the modifiers changed in
    // between, as long as no other key was freshly pressed since.
    if ((flags & KEY_RELEASE) && code == last_code_) character = last_character_;
    // Fresh presses and releases always carry a flag, so only a bare repeat with no modifiers, no
    // code and no character is dropped.
    if (!flags && !code && !character) return out;
    out.send = true;
    out.down = in.down;
    out.character = character;
    out.code = code;
    out.flags = flags;
    return out;
}

// ---- 3. SDL keys onto virtual keys ----

namespace {

// Every SDL key that has a virtual key of its own; keys not listed carry
// only their character (letters, digits, punctuation).
const struct { SDL_Keycode sdl; int vk; } k_sdl_keys[] = {
    {SDLK_BACKSPACE, 8}, {SDLK_TAB, 9}, {SDLK_CLEAR, 12}, {SDLK_KP_CLEAR, 12}, {SDLK_RETURN, 13},
    {SDLK_KP_ENTER, 13}, {SDLK_RETURN2, 13}, {SDLK_LSHIFT, 16}, {SDLK_RSHIFT, 16}, {SDLK_LCTRL, 17},
    {SDLK_RCTRL, 17}, {SDLK_LALT, 18}, {SDLK_RALT, 18}, {SDLK_MODE, 18}, {SDLK_PAUSE, 19},
    {SDLK_CAPSLOCK, 20}, {SDLK_ESCAPE, 27}, {SDLK_SPACE, 32}, {SDLK_PAGEUP, 33}, {SDLK_PAGEDOWN, 34},
    {SDLK_END, 35}, {SDLK_HOME, 36}, {SDLK_LEFT, 37}, {SDLK_UP, 38}, {SDLK_RIGHT, 39}, {SDLK_DOWN, 40},
    {SDLK_SELECT, 41}, {SDLK_EXECUTE, 43}, {SDLK_PRINTSCREEN, 44}, {SDLK_INSERT, 45}, {SDLK_DELETE, 46},
    {SDLK_HELP, 47}, {SDLK_LGUI, 91}, {SDLK_RGUI, 92}, {SDLK_APPLICATION, 93}, {SDLK_SLEEP, 95},
    {SDLK_KP_0, 96}, {SDLK_KP_1, 97}, {SDLK_KP_2, 98}, {SDLK_KP_3, 99}, {SDLK_KP_4, 100}, {SDLK_KP_5, 101},
    {SDLK_KP_6, 102}, {SDLK_KP_7, 103}, {SDLK_KP_8, 104}, {SDLK_KP_9, 105}, {SDLK_KP_MULTIPLY, 106},
    {SDLK_KP_PLUS, 107}, {SDLK_SEPARATOR, 108}, {SDLK_KP_MINUS, 109}, {SDLK_KP_PERIOD, 110},
    {SDLK_KP_DECIMAL, 110}, {SDLK_KP_DIVIDE, 111},
    {SDLK_F1, 112}, {SDLK_F2, 113}, {SDLK_F3, 114}, {SDLK_F4, 115}, {SDLK_F5, 116}, {SDLK_F6, 117},
    {SDLK_F7, 118}, {SDLK_F8, 119}, {SDLK_F9, 120}, {SDLK_F10, 121}, {SDLK_F11, 122}, {SDLK_F12, 123},
    {SDLK_F13, 124}, {SDLK_F14, 125}, {SDLK_F15, 126}, {SDLK_F16, 127}, {SDLK_F17, 128}, {SDLK_F18, 129},
    {SDLK_F19, 130}, {SDLK_F20, 131}, {SDLK_F21, 132}, {SDLK_F22, 133}, {SDLK_F23, 134}, {SDLK_F24, 135},
    {SDLK_NUMLOCKCLEAR, 144}, {SDLK_SCROLLLOCK, 145},
};

// Characters a virtual key types by itself (Shift does not change them).
int key_character(int vk)
{
    // Keypad operators type their symbol and keypad digits type '0'..'9'; other listed keys, such
    // as arrows or F-keys, type 0.
    switch (vk) {
    case 8: case 9: case 13: case 27: case 32: return vk;
    case 106: return '*';
    case 107: return '+';
    case 109: return '-';
    case 110: return '.';
    case 111: return '/';
    default: return vk >= 96 && vk <= 105 ? '0' + (vk - 96) : 0;
    }
}

// US layout: the character Shift makes of an unshifted one.
int us_shifted(int c)
{
    if (c >= 'a' && c <= 'z') return c - 'a' + 'A';
    // Parallel strings: the shifted form of from[i] is to[i], e.g. '1' gives '!' and '/' gives
    // '?'.
    static const char from[] = "1234567890-=[]\\;',./`";
    static const char to[] = "!@#$%^&*()_+{}|:\"<>?~";
    // The c > 0 test keeps strchr from matching the terminating zero; characters not listed come
    // back unchanged.
    const char* p = c > 0 && c < 128 ? std::strchr(from, c) : nullptr;
    return p ? to[p - from] : c;
}

}  // namespace

key_input key_input_from_sdl(int sdl_keycode, int sdl_mod, bool down, bool repeat)
{
    key_input in;
    in.identity = sdl_keycode;
    in.down = down;
    in.repeat = repeat;
    in.shift = (sdl_mod & KMOD_SHIFT) != 0;
    in.alt = (sdl_mod & KMOD_ALT) != 0;
    in.control = (sdl_mod & KMOD_CTRL) != 0;
    // Each SDL key is listed once, so the scan finds at most one match; an unlisted key keeps vk
    // 0.
    for (const auto& k : k_sdl_keys)
        if (k.sdl == sdl_keycode) in.vk = k.vk;
    if (in.vk) {
        in.plain = in.shifted = in.typed = key_character(in.vk);
        // Without Num Lock the keypad digits type nothing here, while plain and shifted still hold
        // the digit.
        if (in.vk >= 96 && in.vk <= 105 && !(sdl_mod & KMOD_NUM)) in.typed = 0;
        return in;
    }
    // Only printable ASCII keycodes other than space, which has vk 32 above; for any other keycode
    // all three characters stay 0.
    if (sdl_keycode > 32 && sdl_keycode < 127) {
        in.plain = sdl_keycode;
        in.shifted = us_shifted(sdl_keycode);
        const bool letter = sdl_keycode >= 'a' && sdl_keycode <= 'z';
        // Caps Lock flips only letters: with Shift and Caps Lock both on, 'a' stays 'a'. Other
        // keys follow Shift alone.
        const bool upper = letter ? in.shift != ((sdl_mod & KMOD_CAPS) != 0) : in.shift;
        in.typed = upper ? in.shifted : in.plain;
        // Control with a letter types the control character, as terminals do.
        if (in.control && letter) in.typed = sdl_keycode & 0x1f;
    }
    return in;
}
