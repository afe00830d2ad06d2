// Control characters in outside text, made visible.
#include "files/FILE_text.h"

#include <cstddef>

namespace {

// Length of the valid UTF-8 sequence starting at text[i] (a byte >= 0x80),
// or 0 when it is not one. Overlong forms, surrogates and values past
// U+10FFFF are not valid.
size_t utf8_length(const char* text, size_t size, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (c >= 0xc2 && c <= 0xdf) n = 2;
    else if (c == 0xe0) n = 3, lo = 0xa0;
    else if (c >= 0xe1 && c <= 0xec) n = 3;
    else if (c == 0xed) n = 3, hi = 0x9f;
    else if (c >= 0xee && c <= 0xef) n = 3;
    else if (c == 0xf0) n = 4, lo = 0x90;
    else if (c >= 0xf1 && c <= 0xf3) n = 4;
    else if (c == 0xf4) n = 4, hi = 0x8f;
    else return 0;
    if (i + n > size) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
    return n;
}

// Whether the byte at i starts something to escape, and how many bytes it covers.
size_t control_at(const char* text, size_t size, size_t i, size_t* keep)
{
    const unsigned char c = static_cast<unsigned char>(text[i]);
    *keep = 1;
    if (c < 0x20 || c == 0x7f) return 1;
    if (c < 0x80) return 0;
    const size_t n = utf8_length(text, size, i);
    if (n == 0) return c <= 0x9f ? 1 : 0;  // a stray byte: only the C1 range is a control
    // U+0080..U+009F is C2 80..C2 9F.
    if (n == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return 2;
    *keep = n;
    return 0;
}

}  // namespace

bool text_has_controls(const char* text, size_t size)
{
    size_t keep = 0;
    for (size_t i = 0; i < size; i += keep)
        if (control_at(text, size, i, &keep)) return true;
    return false;
}

bool text_has_controls(const std::string& text) { return text_has_controls(text.data(), text.size()); }

std::string text_escape_controls(const std::string& text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t keep = 0;
        const size_t escape = control_at(text.data(), text.size(), i, &keep);
        if (escape == 0) {
            out.append(text, i, keep);
            i += keep;
            continue;
        }
        for (size_t k = 0; k < escape; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + k]);
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
        i += escape;
    }
    return out;
}
