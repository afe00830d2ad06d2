// libFuzzer target: the image decoders (PNG, BMP, DDS) over any bytes, in
// every colour layout. A decoded image must hold exactly the pixels its size
// and layout say, and the pixel treatments must stay inside it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "TEX/TEX_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int colors[] = {TEX_RGB, TEX_RGBA, TEX_ALPHA, TEX_BGRA, TEX_RED, TEX_RG};
    for (int color : colors) {
        tex_image img;
        std::string error;
        const int status = tex_decode(data, size, color, &img, &error);
        if (status != TEX_DECODED) {
            if (error.empty()) abort();
            continue;
        }
        if (img.width < 1 || img.height < 1 || img.width > 16384 || img.height > 16384) abort();
        if (img.compressed_format) {
            size_t total = 0;
            for (size_t n : img.level_sizes) total += n;
            if (total != img.pixels.size() || img.width != img.height) abort();
            break;  // DDS does not depend on the layout
        }
        if (img.channels != tex_color_channels(color) ||
            img.pixels.size() != static_cast<size_t>(img.width) * img.height * img.channels)
            abort();
        tex_bleed_transparent(&img);
        tex_scale_down(&img, 2);
        if (img.pixels.size() != static_cast<size_t>(img.width) * img.height * img.channels) abort();
    }
    return 0;
}
