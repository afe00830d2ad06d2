#pragma once
// Text from outside (file names from a manifest or a disc, server answers,
// error texts) shown on a terminal or written to the log: control bytes in
// it could move the cursor, clear the screen or retitle the window.
#include <cstddef>
#include <string>

// The text with every control character shown as "\xNN" (two lower-case
// hex digits per byte): the C0 range 0x00..0x1f (tab and newline too),
// 0x7f, the C1 range 0x80..0x9f where a byte does not belong to a valid
// UTF-8 sequence, and the C1 code points U+0080..U+009F written in UTF-8
// (each of their two bytes). Everything else, valid UTF-8 or not, is kept.
std::string text_escape_controls(const std::string& text);

// True when text_escape_controls would change the text.
bool text_has_controls(const std::string& text);
bool text_has_controls(const char* text, size_t size);
