// Image decoders.
//
// Index
//   1. Colour layouts
//   2. PNG
//   3. BMP
//   4. DDS
//   5. Pixel treatments (transparent edges, scaling down)
#include "TEX/TEX_image.h"

#include <cmath>

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace {
// Larger than any texture the installer accepts (4096), small enough that a
// lying header cannot ask for gigabytes.
const uint32_t k_max_side = 16384;
const uint64_t k_max_pixels = 4096ull * 4096;
}  // namespace

// ---- 1. Colour layouts ----

int tex_color_channels(int color)
{
    // Gives the bytes per pixel of an uncompressed layout; the compressed layouts count as the RGB
    // or RGBA they are made from, and an unknown layout gives 0, which the decoders treat as a
    // request they cannot serve.
    switch (color) {
    case TEX_RGB: case TEX_RGB_COMPRESSED: case TEX_RGB_COMPRESSED2: return 3;
    case TEX_RGBA: case TEX_RGBA_COMPRESSED: case TEX_BGRA: return 4;
    case TEX_ALPHA: case TEX_RED: return 1;
    case TEX_RG: return 2;
    default: return 0;
    }
}

// n & (n - 1) clears the lowest set bit, so only a single set bit leaves zero: 8 & 7 is 0, while
// 12 & 11 is 8; n > 0 keeps 0 and negatives out.
bool tex_is_power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

namespace {

// From RGBA rows into the asked layout.
void convert_rgba(const std::vector<uint8_t>& rgba, size_t count, int color, bool had_alpha, std::vector<uint8_t>* out)
{
    // Expects count pixels of 4 bytes each in rgba. The default case copies the first n bytes, so
    // RGB and the compressed layouts keep red, green and blue in order, and RGBA copies all four.
    const int n = tex_color_channels(color);
    out->resize(count * static_cast<size_t>(n));
    uint8_t* d = out->data();
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* s = &rgba[i * 4];
        switch (color) {
        case TEX_BGRA: d[0] = s[2]; d[1] = s[1]; d[2] = s[0]; d[3] = s[3]; break;
        // An image without alpha gives its red channel as the alpha mask instead.
        case TEX_ALPHA: d[0] = had_alpha ? s[3] : s[0]; break;
        case TEX_RED: d[0] = s[0]; break;
        case TEX_RG: d[0] = s[0]; d[1] = s[1]; break;
        default: std::memcpy(d, s, static_cast<size_t>(n)); break;
        }
        d += n;
    }
}

// ---- 2. PNG ----

struct png_reader {
    // The whole PNG file in memory, the read position within it, and the text png_fail leaves for
    // the caller.
    const uint8_t* data;
    size_t size, pos;
    char message[256];
};

void png_read_bytes(png_structp png, png_bytep out, png_size_t length)
{
    png_reader* r = static_cast<png_reader*>(png_get_io_ptr(png));
    // pos never passes size, so size - pos cannot wrap; png_error does not return but goes to
    // png_fail and on to the setjmp in tex_decode_png.
    if (length > r->size - r->pos) png_error(png, "the file ends early");
    std::memcpy(out, r->data + r->pos, length);
    r->pos += length;
}

// Error handler given to libpng: keeps the message in the reader, then jumps back to the setjmp
// point; it must not return to libpng.
void png_fail(png_structp png, png_const_charp message)
{
    png_reader* r = static_cast<png_reader*>(png_get_error_ptr(png));
    std::snprintf(r->message, sizeof r->message, "PNG error! %s", message);
    png_longjmp(png, 1);
}

// Warnings are dropped; only errors stop decoding.
void png_warn(png_structp, png_const_charp) {}

}  // namespace

int tex_decode_png(const uint8_t* data, size_t size, int color, tex_image* out, std::string* error)
{
    if (size < 8 || png_sig_cmp(data, 0, 8) != 0) {
        *error = "is_png=!png_sig_cmp(png_io_buf,0,8)";
        return TEX_NOT_AN_IMAGE;
    }
    if (tex_color_channels(color) == 0) {
        *error = "Illegal desired format for png.";
        return TEX_BAD_IMAGE;
    }
    // The message starts empty so the error branch can tell whether png_fail wrote one.
    png_reader reader{data, size, 0, ""};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, png_fail, png_warn);
    if (!png) {
        *error = "!png_ptr";
        return TEX_BAD_IMAGE;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        *error = "!info_ptr";
        return TEX_BAD_IMAGE;
    }
    // Everything that must be freed after a longjmp lives outside this frame.
    std::vector<uint8_t> rgba;
    std::vector<png_bytep> rows;
    // Any png_error after this point, including the size checks below, lands here with a non-zero
    // value; the structs are freed and the vectors are released as the function returns.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        *error = reader.message[0] ? reader.message : "setjmp(png_ptr->jmpbuf";
        return TEX_BAD_IMAGE;
    }
    png_set_read_fn(png, &reader, png_read_bytes);
    // png_read_info rejects a width or height above k_max_side before any pixel buffer is sized.
    png_set_user_limits(png, k_max_side, k_max_side);
    png_read_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    const int type = png_get_color_type(png, info);
    // Widened to 64 bits so w * h cannot wrap before the comparison.
    if (static_cast<uint64_t>(w) * h > k_max_pixels) png_error(png, "image too large");
    // Taken before png_set_add_alpha, which gives every image a fourth channel; a tRNS chunk
    // counts as transparency too.
    const bool had_alpha = (type & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS);
    // Only the two gammas images are made for are told apart.
    double gamma_chunk = 0;
    // A stored value within 0.02 of 1/1.8 (about 0.556) counts as 1.8; any other value, or no gAMA
    // chunk, counts as 2.2.
    const float file_gamma =
        png_get_gAMA(png, info, &gamma_chunk) && std::fabs(gamma_chunk - 1 / 1.8) < 0.02 ? 1.8f : 2.2f;
    // Everything becomes 8-bit RGBA first.
    png_set_expand(png);
    png_set_strip_16(png);
    if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // After the transforms each row must be exactly 4 bytes per pixel; anything else would overrun
    // the rows set up below.
    if (png_get_rowbytes(png, info) != static_cast<size_t>(w) * 4) png_error(png, "Illegal bits per pixel");
    rgba.resize(static_cast<size_t>(w) * h * 4);
    rows.resize(h);
    // Bottom row first.
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = &rgba[static_cast<size_t>(h - 1 - y) * w * 4];
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);

    out->width = static_cast<int>(w);
    out->height = static_cast<int>(h);
    out->channels = tex_color_channels(color);
    out->had_alpha = had_alpha;
    out->file_gamma = file_gamma;
    out->compressed_format = 0;
    // RGBA is already the asked layout: no second image-sized buffer.
    if (color == TEX_RGBA)
        out->pixels.swap(rgba);
    else
        convert_rgba(rgba, static_cast<size_t>(w) * h, color, had_alpha, &out->pixels);
    return TEX_DECODED;
}

// ---- 3. BMP ----

namespace {
// p[3] is widened before the 24-bit shift so the top byte does not land in the sign bit of an int.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
}  // namespace

int tex_decode_bmp(const uint8_t* data, size_t size, int color, tex_image* out, std::string* error)
{
    if (size < 2 || data[0] != 'B' || data[1] != 'M') {
        *error = "not a bitmap";
        return TEX_NOT_AN_IMAGE;
    }
    // Only three- and four-channel layouts are accepted, since a 24-bit bitmap has no alpha to
    // give.
    if (color != TEX_RGB && color != TEX_RGBA && color != TEX_BGRA && color != TEX_RGB_COMPRESSED &&
        color != TEX_RGB_COMPRESSED2 && color != TEX_RGBA_COMPRESSED) {
        *error = "Illegal desired format for bmp.";
        return TEX_BAD_IMAGE;
    }
    // 54 bytes covers the file header and a 40-byte info header; a smaller info header size is
    // refused.
    if (size < 54 || le32(data + 14) < 40) {
        *error = "Bitmap header is truncated.";
        return TEX_BAD_IMAGE;
    }
    // Little-endian fields of the bitmap headers: pixel data offset, width, height (negative for
    // top-down), bits per pixel and compression.
    const uint32_t offset = le32(data + 10);
    const int32_t w = static_cast<int32_t>(le32(data + 18)), h_raw = static_cast<int32_t>(le32(data + 22));
    const uint16_t bpp = le16(data + 28);
    const uint32_t compression = le32(data + 30);
    if (compression != 0) {
        *error = "Bitmap is compressed!";
        return TEX_BAD_IMAGE;
    }
    if (bpp != 24) {
        *error = "Wrong bitmap color depth for texture! We need 24-bit color.";
        return TEX_BAD_IMAGE;
    }
    const bool top_down = h_raw < 0;
    // Negated in 64 bits so the most negative 32-bit height does not overflow.
    const int64_t h = top_down ? -static_cast<int64_t>(h_raw) : h_raw;
    if (w <= 0 || h <= 0 || static_cast<uint32_t>(w) > k_max_side || h > k_max_side) {
        *error = "Bitmap has an impossible size.";
        return TEX_BAD_IMAGE;
    }
    // Rows are padded to a multiple of 4 bytes: a width of 5 gives 15 bytes, rounded up to 16.
    const size_t stride = (static_cast<size_t>(w) * 3 + 3) & ~static_cast<size_t>(3);
    // offset is checked first so size - offset cannot wrap.
    if (offset > size || stride * static_cast<size_t>(h) > size - offset) {
        *error = "Bitmap is shorter than its header says.";
        return TEX_BAD_IMAGE;
    }
    std::vector<uint8_t> rgba(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    for (int64_t y = 0; y < h; ++y) {
        // Stored bottom row first unless the height is negative.
        const uint8_t* row = data + offset + stride * static_cast<size_t>(top_down ? h - 1 - y : y);
        uint8_t* d = &rgba[static_cast<size_t>(y) * static_cast<size_t>(w) * 4];
        for (int32_t x = 0; x < w; ++x) {
            // Stored blue, green, red; reordered to RGBA with a fully opaque alpha.
            d[0] = row[x * 3 + 2];
            d[1] = row[x * 3 + 1];
            d[2] = row[x * 3 + 0];
            d[3] = 255;
            d += 4;
        }
    }
    out->width = w;
    out->height = static_cast<int>(h);
    out->channels = tex_color_channels(color);
    out->had_alpha = false;
    out->compressed_format = 0;
    convert_rgba(rgba, static_cast<size_t>(w) * static_cast<size_t>(h), color, false, &out->pixels);
    return TEX_DECODED;
}

// ---- 4. DDS ----

int tex_decode_dds(const uint8_t* data, size_t size, tex_image* out, std::string* error)
{
    if (size < 4 || std::memcmp(data, "DDS ", 4) != 0) {
        *error = "not a DDS file";
        return TEX_NOT_AN_IMAGE;
    }
    if (size < 128 || le32(data + 4) != 124) {
        *error = "DDS header is truncated.";
        return TEX_BAD_IMAGE;
    }
    // Height, width, mipmap count, pixel-format flags and FourCC from the DDS header that follows
    // the magic.
    const uint32_t h = le32(data + 12), w = le32(data + 16), mips = le32(data + 28);
    const uint32_t pf_flags = le32(data + 80);
    const uint8_t* fourcc = data + 84;
    // A width above k_max_side is mapped to 0 so the cast cannot turn negative and the check
    // fails; only square power-of-two sizes pass.
    if (w != h || !tex_is_power_of_two(static_cast<int>(w > k_max_side ? 0 : w))) {
        *error = "is DDS but its size is not power of 2.";
        return TEX_BAD_DDS;
    }
    if (mips <= 1) {
        *error = "is DDS but does not have pre-generated mipmaps.";
        return TEX_BAD_DDS;
    }
    size_t block = 0;
    unsigned format = 0;
    // Bit 4 of the flags marks the FourCC as valid; DXT1 uses 8-byte blocks, DXT3 and DXT5 use
    // 16-byte blocks.
    if ((pf_flags & 4) && std::memcmp(fourcc, "DXT1", 4) == 0) {
        block = 8;
        format = 0x83F1;  // GL_COMPRESSED_RGBA_S3TC_DXT1_EXT
    } else if ((pf_flags & 4) && std::memcmp(fourcc, "DXT3", 4) == 0) {
        block = 16;
        format = 0x83F2;
    } else if ((pf_flags & 4) && std::memcmp(fourcc, "DXT5", 4) == 0) {
        block = 16;
        format = 0x83F3;
    } else {
        *error = "DDS pixel format is not DXT1, DXT3 or DXT5.";
        return TEX_BAD_IMAGE;
    }
    std::vector<size_t> levels;
    size_t total = 0;
    uint32_t side = w;
    // Each level holds ceil(side / 4) squared blocks: a 256-pixel DXT1 level is 64 * 64 * 8 =
    // 32768 bytes. The loop stops at the header's count, at 32 levels, or after the 1-pixel level,
    // so a 4-pixel image with 10 mipmaps gives three levels.
    for (uint32_t i = 0; i < mips && i < 32; ++i) {
        const size_t blocks = (side + 3) / 4;
        levels.push_back(blocks * blocks * block);
        total += levels.back();
        if (side == 1) break;
        side /= 2;
    }
    // size is at least 128 here, so size - 128 cannot wrap.
    if (total > size - 128) {
        *error = "DDS is shorter than its mipmaps.";
        return TEX_BAD_IMAGE;
    }
    out->width = static_cast<int>(w);
    out->height = static_cast<int>(h);
    out->channels = 0;
    // DXT3 and DXT5 count as having alpha, DXT1 does not; channels stays 0 and the data is kept
    // compressed, level after level.
    out->had_alpha = block == 16;
    out->compressed_format = format;
    out->level_sizes = levels;
    out->pixels.assign(data + 128, data + 128 + total);
    return TEX_DECODED;
}

int tex_decode(const uint8_t* data, size_t size, int color, tex_image* out, std::string* error)
{
    // The format is chosen by the leading bytes, not by the asked layout; a DDS ignores color.
    if (size >= 4 && std::memcmp(data, "DDS ", 4) == 0) return tex_decode_dds(data, size, out, error);
    if (size >= 2 && data[0] == 'B' && data[1] == 'M') return tex_decode_bmp(data, size, color, out, error);
    if (size >= 8 && png_sig_cmp(data, 0, 8) == 0) return tex_decode_png(data, size, color, out, error);
    *error = "not a DDS, BMP or PNG file";
    return TEX_NOT_AN_IMAGE;
}

// ---- 5. Pixel treatments ----

void tex_bleed_transparent(tex_image* image)
{
    // Only uncompressed four-channel images have alpha to bleed into.
    if (image->channels != 4 || image->compressed_format) return;
    const int w = image->width, h = image->height;
    uint8_t* const px = image->pixels.data();
    // An opaque image (the usual case for a photo) needs nothing.
    bool any_clear = false;
    for (size_t i = 3; i < image->pixels.size() && !any_clear; i += 4) any_clear = px[i] == 0;
    if (!any_clear) return;
    // Only clear pixels change and only opaque ones count, so the image is
    // its own source. The 5 x 5 box is summed as five rows of 5-wide sums
    // (red, green, blue, count), kept for the rows around the current one.
    const int k_rows = 5;
    // Five row slots of per-column sums: while row y is processed, rows y - 2 to y + 2 sit in
    // distinct slots y % 5, and computing row y + 2 reuses the slot of row y - 3, which is no
    // longer needed.
    std::vector<uint16_t> ring(static_cast<size_t>(k_rows) * w * 4);
    // Each sum covers columns x - 2 to x + 2: two columns are added before the loop, then each
    // step adds x + 2 and drops x - 3, so at x = 3 the window is 1 to 5. Five values of at most
    // 255 give 1275, which fits 16 bits.
    auto row_sums = [&](int y) {
        uint16_t* out = &ring[static_cast<size_t>(y % k_rows) * w * 4];
        const uint8_t* row = px + static_cast<size_t>(y) * w * 4;
        uint32_t run[4] = {0, 0, 0, 0};
        auto add = [&](int x, int sign) {
            const uint8_t* q = row + static_cast<size_t>(x) * 4;
            if (q[3] == 0) return;
            for (int c = 0; c < 3; ++c) run[c] += sign * q[c];
            run[3] += sign;
        };
        for (int x = 0; x < 2 && x < w; ++x) add(x, 1);
        for (int x = 0; x < w; ++x) {
            if (x + 2 < w) add(x + 2, 1);
            if (x - 3 >= 0) add(x - 3, -1);
            for (int c = 0; c < 4; ++c) out[static_cast<size_t>(x) * 4 + c] = static_cast<uint16_t>(run[c]);
        }
    };
    // Each row's sums are built two rows before it is rewritten, so they always see the original
    // pixels; filled pixels stay clear and would not count anyway.
    for (int y = 0; y < 2 && y < h; ++y) row_sums(y);
    for (int y = 0; y < h; ++y) {
        if (y + 2 < h) row_sums(y + 2);
        const int top = y - 2 < 0 ? 0 : y - 2, bottom = y + 2 < h ? y + 2 : h - 1;
        uint8_t* row = px + static_cast<size_t>(y) * w * 4;
        for (int x = 0; x < w; ++x) {
            uint8_t* p = row + static_cast<size_t>(x) * 4;
            if (p[3] != 0) continue;
            unsigned sum[4] = {0, 0, 0, 0};
            for (int r = top; r <= bottom; ++r) {
                const uint16_t* b = &ring[(static_cast<size_t>(r % k_rows) * w + x) * 4];
                for (int c = 0; c < 4; ++c) sum[c] += b[c];
            }
            const unsigned n = sum[3];
            // Rounded average of the opaque neighbours; a clear pixel with none keeps its colour,
            // and alpha is never changed.
            if (n)
                for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>((sum[c] + n / 2) / n);
        }
    }
}

void tex_convert_gamma(tex_image* image, float file_gamma, float display_gamma)
{
    // Gammas within 0.01 of each other leave the image unchanged; alpha is not touched.
    if (image->compressed_format || image->channels < 3 || file_gamma <= 0 || display_gamma <= 0 ||
        std::fabs(file_gamma - display_gamma) < 0.01f)
        return;
    uint8_t table[256];
    // Maps v to 255 * (v / 255) ^ (file / display): for 1.8 to 2.2, 128 becomes about 145.
    for (int i = 0; i < 256; ++i)
        table[i] = static_cast<uint8_t>(std::lround(255 * std::pow(i / 255.0, double(file_gamma) / display_gamma)));
    const int n = image->channels;
    for (size_t i = 0; i + n <= image->pixels.size(); i += n)
        for (int c = 0; c < 3; ++c) image->pixels[i + c] = table[image->pixels[i + c]];
}

void tex_height_to_normal(tex_image* image)
{
    if (image->compressed_format || image->channels < 3) return;
    const int w = image->width, h = image->height, n = image->channels;
    // A copy, so the writes below do not change the heights the neighbours read.
    const std::vector<uint8_t> src = image->pixels;
    // Height is the first channel, scaled to 0..1.
    auto height = [&](int x, int y) { return src[(static_cast<size_t>(y) * w + x) * n] / 255.0f; };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Rows are stored bottom first: the row below is the one before.
            const float here = height(x, y);
            // Forward differences with the right neighbour and with the stored row before; at the
            // last column or the first row the pixel is its own neighbour, giving 0.
            const float dx = height(x + 1 < w ? x + 1 : x, y) - here;
            const float dy = height(x, y > 0 ? y - 1 : y) - here;
            uint8_t* p = &image->pixels[(static_cast<size_t>(y) * w + x) * n];
            // A slope of -1..1 becomes 0..255; flat ground gives 127.5, rounded to 128. The third
            // channel keeps its old value, and alpha gets the squared slope scaled the same way.
            p[0] = static_cast<uint8_t>(std::lround((1 + dx) * 127.5f));
            p[1] = static_cast<uint8_t>(std::lround((1 + dy) * 127.5f));
            if (n == 4) p[3] = static_cast<uint8_t>(std::lround(127.5f * (dx * dx + dy * dy)));
        }
}

void tex_scale_down(tex_image* image, int step)
{
    if (step <= 1 || image->compressed_format || image->channels == 0) return;
    // Floor division with a minimum of 1: width 5 at step 2 gives 2, averaging columns 0 to 3.
    const int w = image->width / step > 0 ? image->width / step : 1;
    const int h = image->height / step > 0 ? image->height / step : 1;
    const int n = image->channels;
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * n);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < n; ++c) {
                int sum = 0, count = 0;
                // Blocks are clipped at the image edge, so count is at least 1 and the average is
                // rounded.
                for (int dy = 0; dy < step && y * step + dy < image->height; ++dy)
                    for (int dx = 0; dx < step && x * step + dx < image->width; ++dx) {
                        sum += image->pixels[(static_cast<size_t>(y * step + dy) * image->width + x * step + dx) * n + c];
                        ++count;
                    }
                out[(static_cast<size_t>(y) * w + x) * n + c] = static_cast<uint8_t>((sum + count / 2) / count);
            }
    image->width = w;
    image->height = h;
    image->pixels.swap(out);
}
