// Key translation: SDL keys onto key codes, characters and flags; the fresh
// press and release pairing; keys that produce nothing; spare codes.
#include <SDL.h>
#include <gtest/gtest.h>

#include "OGL/OGL_keys.h"

namespace {

// One table row: the SDL event fed in (sym, mod, down, repeat) and the translation expected back
// (send, character, code, flags). When send is false the last three fields are never compared, so
// they are left as zeros.
struct key_step {
    SDL_Keycode sym;
    int mod;
    bool down, repeat;
    bool send;
    int character, code, flags;
};

// Goes through key_input_from_sdl first, so these tests cover the SDL mapping as well as the
// translator. Because t is passed by reference, any held-key pairing or spare-code state it keeps
// carries over between calls on the same translator.
key_output run(key_translator& t, const key_step& s)
{
    return t.translate(key_input_from_sdl(s.sym, s.mod, s.down, s.repeat));
}

}  // namespace

// Read from the rows themselves: shift adds 1, alt 2 and ctrl 4 to the flags. A fresh press always
// carries 8, and a release carries 16 instead. Caps Lock changes only the letter's case, and shift
// with Caps Lock gives lower case again.
TEST(KeyTranslation, SingleKeysTable)
{
    const key_step cases[] = {
        // arrows: direct codes, characters 28..31
        {SDLK_LEFT, 0, true, false, true, 28, 37, 8},
        {SDLK_UP, 0, true, false, true, 30, 38, 8},
        {SDLK_RIGHT, 0, true, false, true, 29, 39, 8},
        {SDLK_DOWN, 0, true, false, true, 31, 40, 8},
        // keypad digits and decimal: direct codes, digit characters (even with Num Lock off)
        {SDLK_KP_5, KMOD_NUM, true, false, true, '5', 101, 8},
        {SDLK_KP_0, 0, true, false, true, '0', 96, 8},
        {SDLK_KP_PERIOD, KMOD_NUM, true, false, true, '.', 110, 8},
        {SDLK_KP_PLUS, 0, true, false, true, '+', 107, 8},
        // control keys keep their own character
        {SDLK_RETURN, 0, true, false, true, 13, 13, 8},
        {SDLK_KP_ENTER, 0, true, false, true, 13, 13, 8},
        {SDLK_ESCAPE, 0, true, false, true, 27, 27, 8},
        {SDLK_BACKSPACE, 0, true, false, true, 8, 8, 8},
        {SDLK_TAB, KMOD_LSHIFT, true, false, true, 9, 9, 8 | 1},
        {SDLK_SPACE, 0, true, false, true, ' ', 32, 8},
        {SDLK_DELETE, 0, true, false, true, 0, 46, 8},
        {SDLK_HOME, 0, true, false, true, 0, 36, 8},
        {SDLK_F1, 0, true, false, true, 0, 112, 8},
        {SDLK_F12, KMOD_LALT, true, false, true, 0, 123, 8 | 2},
        // letters and digits go through the character table
        {SDLK_a, 0, true, false, true, 'a', 65, 8},
        {SDLK_a, KMOD_LSHIFT, true, false, true, 'A', 65, 8 | 1},
        {SDLK_a, KMOD_CAPS, true, false, true, 'A', 65, 8},
        {SDLK_a, KMOD_CAPS | KMOD_RSHIFT, true, false, true, 'a', 65, 8 | 1},
        {SDLK_c, KMOD_LCTRL, true, false, true, 3, 67, 8 | 4},
        {SDLK_z, 0, true, false, true, 'z', 90, 8},
        {SDLK_0, 0, true, false, true, '0', 48, 8},
        {SDLK_9, KMOD_LSHIFT, true, false, true, '(', 57, 8 | 1},
        // punctuation codes 176..186
        {SDLK_EQUALS, 0, true, false, true, '=', 176, 8},
        {SDLK_MINUS, KMOD_SHIFT, true, false, true, '_', 177, 8 | 1},
        {SDLK_RIGHTBRACKET, 0, true, false, true, ']', 178, 8},
        {SDLK_LEFTBRACKET, 0, true, false, true, '[', 179, 8},
        {SDLK_QUOTE, 0, true, false, true, '\'', 180, 8},
        {SDLK_SEMICOLON, 0, true, false, true, ';', 181, 8},
        {SDLK_BACKSLASH, 0, true, false, true, '\\', 182, 8},
        {SDLK_COMMA, 0, true, false, true, ',', 183, 8},
        {SDLK_SLASH, KMOD_SHIFT, true, false, true, '?', 184, 8 | 1},
        {SDLK_PERIOD, 0, true, false, true, '.', 185, 8},
        {SDLK_BACKQUOTE, 0, true, false, true, '`', 186, 8},
        // modifiers and lock keys alone: nothing
        {SDLK_LSHIFT, KMOD_LSHIFT, true, false, false, 0, 0, 0},
        {SDLK_RCTRL, KMOD_RCTRL, true, false, false, 0, 0, 0},
        {SDLK_LALT, 0, false, false, false, 0, 0, 0},
        {SDLK_CAPSLOCK, 0, true, false, false, 0, 0, 0},
        {SDLK_NUMLOCKCLEAR, 0, true, false, false, 0, 0, 0},
        {SDLK_SCROLLLOCK, 0, true, false, false, 0, 0, 0},
        // releases carry flag 16
        {SDLK_F1, 0, false, false, true, 0, 112, 16},
    };
    for (const key_step& c : cases) {
        // A new translator for every row, so no earlier press can pair with this one or take a
        // spare code.
        key_translator t;
        const key_output out = run(t, c);
        SCOPED_TRACE(SDL_GetKeyName(c.sym));
        EXPECT_EQ(out.send, c.send);
        // Keys that send nothing are checked for that alone.
        if (!c.send) continue;
        EXPECT_EQ(out.down, c.down);
        EXPECT_EQ(out.character, c.character);
        EXPECT_EQ(out.code, c.code);
        EXPECT_EQ(out.flags, c.flags);
    }
}

// The repeat rows lack the fresh-press 8 but keep live modifiers: shift still held gives 1, then 0
// once it is let go. The release reports the character of the first press ('A'), not the current
// one ('a').
TEST(KeyTranslation, HeldLetterRepeatsThenReleasesWithTheFirstCharacter)
{
    key_translator t;
    // Shift is let go while 'a' is held: the release still carries 'A'.
    const key_step steps[] = {
        {SDLK_a, KMOD_LSHIFT, true, false, true, 'A', 65, 8 | 1},
        {SDLK_a, KMOD_LSHIFT, true, true, true, 'A', 65, 1},
        {SDLK_a, 0, true, true, true, 'a', 65, 0},
        {SDLK_a, 0, false, false, true, 'A', 65, 16},
    };
    for (const key_step& s : steps) {
        const key_output out = run(t, s);
        EXPECT_TRUE(out.send);
        EXPECT_EQ(out.down, s.down);
        EXPECT_EQ(out.character, s.character);
        EXPECT_EQ(out.code, s.code);
        EXPECT_EQ(out.flags, s.flags);
    }
}

TEST(KeyTranslation, UnlistedKeysGetSpareCodesInOrderAndKeepThem)
{
    key_translator t;
    const SDL_Keycode first = SDLK_PAUSE, second = SDLK_APPLICATION;
    // Unlisted keys get spare codes in the order they are first seen, starting at 1, and a key
    // keeps its code on release.
    EXPECT_EQ(run(t, {first, 0, true, false, true, 0, 0, 0}).code, 1);
    EXPECT_EQ(run(t, {second, 0, true, false, true, 0, 0, 0}).code, 2);
    EXPECT_EQ(run(t, {first, 0, false, false, true, 0, 0, 0}).code, 1) << "the code stays assigned";

    // 79 spare codes, then 0.
    key_translator u;
    int last = -1;
    // 79 distinct identities in a range the tests treat as unlisted. The 79th gets 175, which is
    // the last spare code.
    for (int i = 0; i < 79; ++i) {
        key_input in;
        in.identity = 0x40001000 + i;
        last = u.translate(in).code;
    }
    EXPECT_EQ(last, 175);
    key_input extra;
    // The 80th unlisted identity finds no spare code left. It still translates, with code 0, and
    // is still sent.
    extra.identity = 0x40002000;
    const key_output out = u.translate(extra);
    EXPECT_EQ(out.code, 0);
    EXPECT_TRUE(out.send) << "a fresh press still has its flag";
}

TEST(KeyTranslation, ShiftedCharacterDecidesWhenThePlainOneIsUnlisted)
{
    key_translator t;
    key_input in;
    in.identity = 1;
    // The plain character 0xE9 is outside 1..127, so the code comes from the shifted '/' instead.
    // That gives 184, the same code SDLK_SLASH gets in the table, while the character stays the
    // typed 0xE9.
    in.plain = 0xE9;  // outside 1..127
    in.shifted = '/';
    in.typed = 0xE9;
    const key_output out = t.translate(in);
    EXPECT_EQ(out.code, 184);
    EXPECT_EQ(out.character, 0xE9);
}
