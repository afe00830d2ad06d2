// libFuzzer target: measuring, fitting and line breaking of any bytes as
// UTF-8 text with the embedded faces. The first byte picks the width and the
// face; the answers must stay inside the text and in order.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "OGL/OGL_font.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const float max_width = static_cast<float>(data[0] % 64) * 4;
    const int face = data[0] % 5;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const char* begin = text.data();
    const char* end = begin + text.size();
    FONT_obj* font = font_for_kind(face == FACE_REGULAR ? FONT_REGULAR : FONT_BOLD);

    const float width = font_text_width(font, begin, end);
    if (!std::isfinite(width) || width < 0) abort();
    if (font_fit(font, begin, end, max_width, true) > text.size()) abort();
    if (font_fit(font, begin, end, max_width, false) > text.size()) abort();
    if (font_fit_from_end(font, begin, end, max_width) > text.size()) abort();

    size_t previous_end = 0;
    for (const font_line& line : font_wrap_lines(face, text, max_width)) {
        if (line.begin < previous_end || line.end < line.begin || line.end > text.size()) abort();
        if (!std::isfinite(line.width) || line.width < -0.001f) abort();
        previous_end = line.end;
    }
    const float y = font_draw(0, 10, 100, text, max_width, face, data[0] % 3, 1);
    if (!std::isfinite(y) || y > 100) abort();
    return 0;
}
