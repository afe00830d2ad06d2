#pragma once
// Image files in memory: PNG (libpng), uncompressed 24-bit BMP and DDS
// (DXT1/3/5 with pre-built mipmaps), decoded to the colour layout a texture
// asks for, rows bottom first. Pure functions: no GL, no alerts; every
// failure comes back as text, so a hostile file costs an error, never the
// process.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Colour enum of the texture flags word (bits 0..3).
enum tex_color {
    TEX_COLOR_INVALID = 0, TEX_RGB = 1, TEX_RGBA = 2, TEX_ALPHA = 3, TEX_RGB_COMPRESSED = 4,
    TEX_RGB_COMPRESSED2 = 5, TEX_RGBA_COMPRESSED = 6, TEX_DEPTH = 7, TEX_BGRA = 8, TEX_RED = 9, TEX_RG = 10,
};
// Bytes per pixel of a colour enum; 0 for depth and invalid.
int tex_color_channels(int color);

enum tex_decode_status {
    TEX_DECODED = 0,
    TEX_NOT_AN_IMAGE = 1,  // no DDS, BMP or PNG signature
    TEX_BAD_IMAGE = 2,     // truncated, lying or unsupported content
    TEX_BAD_DDS = 3,       // a DDS the installer refuses outright (size, mipmaps)
};

struct tex_image {
    int width = 0, height = 0;
    int channels = 0;               // of pixels, for uncompressed images
    std::vector<uint8_t> pixels;    // rows bottom first; or every DDS level one after another
    bool had_alpha = false;         // the file carried an alpha channel
    float file_gamma = 2.2f;        // 1.8 for a PNG whose gAMA chunk says so, else 2.2
    // DDS only
    unsigned compressed_format = 0;  // GL enum of the DXT format; 0 when uncompressed
    std::vector<size_t> level_sizes; // bytes of each mipmap level in pixels
};

// Decodes by content. error names what failed.
int tex_decode(const uint8_t* data, size_t size, int color, tex_image* out, std::string* error);

int tex_decode_png(const uint8_t* data, size_t size, int color, tex_image* out, std::string* error);
int tex_decode_bmp(const uint8_t* data, size_t size, int color, tex_image* out, std::string* error);
int tex_decode_dds(const uint8_t* data, size_t size, tex_image* out, std::string* error);

// Every fully transparent pixel of an RGBA image takes the average colour of
// the non-transparent pixels up to two pixels away, so filtering does not
// darken the edges of shapes.
void tex_bleed_transparent(tex_image* image);
// Colours (not alpha) from the file's gamma to the display's.
void tex_convert_gamma(tex_image* image, float file_gamma, float display_gamma);
// A height map (its first channel, 0..1) becomes a normal map: red and green
// are (1 + d) * 127.5 for the difference d to the next pixel to the right
// and below (the edge pixel's own height past the edge), and an RGBA image's
// alpha 127.5 * (dx^2 + dy^2).
void tex_height_to_normal(tex_image* image);
// Averages square blocks of step x step pixels (step a power of two).
void tex_scale_down(tex_image* image, int step);

bool tex_is_power_of_two(int n);
