#pragma once
// Key translation: one key press or release becomes the key code, character
// and flags the widgets read. The rules are written over the virtual-key
// numbering the widgets' key codes come from (arrows 37..40, keypad digits
// 96..105, F1 112 ...); SDL keys are mapped onto it by one table
// (key_input_from_sdl).
#include <map>

// The virtual-key codes the widgets test by name.
enum key_code {
    KEY_CODE_BACKSPACE = 8,
    KEY_CODE_TAB = 9,
    KEY_CODE_RETURN = 13,
    KEY_CODE_ESCAPE = 27,
    KEY_CODE_PAGE_UP = 33,
    KEY_CODE_PAGE_DOWN = 34,
    KEY_CODE_END = 35,
    KEY_CODE_HOME = 36,
    KEY_CODE_DOWN = 40,  // the last of the moving keys 33..40
    KEY_CODE_DELETE = 46,
};

enum key_flags {
    KEY_SHIFT = 1,
    KEY_ALT = 2,
    KEY_CONTROL = 4,
    KEY_FRESH = 8,    // a new press, not an auto-repeat
    KEY_RELEASE = 16,
};

// One key message in virtual-key terms.
struct key_input {
    int vk = 0;        // virtual key; 0 for keys that only carry a character
    int identity = 0;  // stable per physical key (spare-code assignment)
    int plain = 0;     // character with Shift, Control and Alt up
    int shifted = 0;   // character with Shift down, Control and Alt up
    int typed = 0;     // character with the real modifier state
    bool down = true;
    bool repeat = false;
    bool shift = false, alt = false, control = false;
};

struct key_output {
    bool send = false;  // false: no event at all
    bool down = false;  // key down, else key up
    int character = 0, code = 0, flags = 0;
};

// The translation state of a run: the last fresh press and the spare codes
// handed out to keys that have no listed code.
class key_translator {
public:
    key_output translate(const key_input& in);

private:
    int last_code_ = 0, last_character_ = 0;
    std::map<int, int> assigned_;  // identity -> spare code
    int spare_pos_ = 0;
};

// The SDL side: an SDL keycode and modifier state (SDL_Keymod bits) as one
// key message, with the characters of a US layout. Keys SDL reports only as
// text (other layouts) reach the widgets through the text callback.
key_input key_input_from_sdl(int sdl_keycode, int sdl_mod, bool down, bool repeat);
