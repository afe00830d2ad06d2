// Image decoders (PNG, BMP, DDS) over good and hostile bytes, the pixel
// treatments, and the texture manager in a real GL context: slots, dynamic
// references, placeholders, file choice, size rules, alerts, drawing with a
// texture, and the deletion queue for textures released off the GL thread.
#include <algorithm>
#include <SDL.h>
#include <gtest/gtest.h>

#include <memory>
#include <png.h>

#include <cstring>
#include <thread>

#include "OGL/OGL_api.h"
#include "OGL/OGL_context.h"
#include "OGL/OGL_window.h"
#include "TEX/TEX_image.h"
#include "TEX/TEX_manager.h"
#include "gl_test_util.h"
#include "services/alert.h"
#include "services/hl_log.h"
#include "rig/nginx_rig.h"
#include "ui/ui_test_util.h"


namespace {

using bytes = std::vector<uint8_t>;

using gl_test::make_png;

bytes solid_png(int w, int h, uint8_t r, uint8_t g, uint8_t b)
{
    bytes px;
    for (int i = 0; i < w * h; ++i) px.insert(px.end(), {r, g, b});
    return make_png(w, h, PNG_COLOR_TYPE_RGB, 8, px);
}

void put32(bytes& b, size_t at, uint32_t v)
{
    // Writes v little-endian into bytes at..at+3. The caller must have sized b to hold them.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// 24-bit BMP; pixels top row first as RGB.
bytes make_bmp(int w, int h, const bytes& top_first_rgb, bool top_down = false, int bpp = 24, int compression = 0)
{
    // Rows are padded to a multiple of 4 bytes: a width of 3 needs 9 bytes, padded to 12.
    const size_t stride = (w * 3 + 3) & ~3;
    // 54 bytes cover the 14-byte file header and the 40-byte info header. The pixels follow at
    // offset 54, which is also written as the data offset at byte 10.
    bytes b(54 + stride * h, 0);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, static_cast<uint32_t>(b.size()));
    put32(b, 10, 54);
    put32(b, 14, 40);
    put32(b, 18, static_cast<uint32_t>(w));
    // A negative height stores the rows top-down.
    put32(b, 22, static_cast<uint32_t>(top_down ? -h : h));
    b[26] = 1;
    b[28] = static_cast<uint8_t>(bpp);
    put32(b, 30, static_cast<uint32_t>(compression));
    for (int y = 0; y < h; ++y) {
        // Bottom-up files hold picture row y at file row h - 1 - y.
        const int file_row = top_down ? y : h - 1 - y;
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) b[54 + file_row * stride + x * 3 + c] = top_first_rgb[(y * w + x) * 3 + (2 - c)];
    }
    return b;
}

bytes make_dds(uint32_t w, uint32_t h, uint32_t mips, const char* fourcc, size_t payload)
{
    // 4 bytes of "DDS " plus the 124-byte header make 128 bytes, followed by payload zero bytes.
    // Only the fields these tests vary are set: height at 12, width at 16, mip count at 28, and
    // the fourcc at 84.
    bytes b(128 + payload, 0);
    std::memcpy(b.data(), "DDS ", 4);
    put32(b, 4, 124);
    put32(b, 12, h);
    put32(b, 16, w);
    put32(b, 28, mips);
    put32(b, 76, 32);
    put32(b, 80, 4);
    std::memcpy(&b[84], fourcc, 4);
    return b;
}

int decode(const bytes& b, int color, tex_image* img, std::string* error)
{
    return tex_decode(b.data(), b.size(), color, img, error);
}

}  // namespace

TEST(ImageDecode, PngLayoutsBottomRowFirst)
{
    // 2 x 2: top row red, green; bottom row blue, white (alpha 0x80 on white).
    const bytes rgba = make_png(2, 2, PNG_COLOR_TYPE_RGBA, 8,
                                {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 0x80});
    tex_image img;
    std::string error;
    ASSERT_EQ(decode(rgba, TEX_RGBA, &img, &error), TEX_DECODED) << error;
    EXPECT_EQ(img.width, 2);
    EXPECT_EQ(img.height, 2);
    // Decoded rows come bottom row first: blue and white, then red and green.
    EXPECT_EQ(img.pixels, (bytes{0, 0, 255, 255, 255, 255, 255, 0x80, 255, 0, 0, 255, 0, 255, 0, 255}));
    ASSERT_EQ(decode(rgba, TEX_RGB, &img, &error), TEX_DECODED);
    // RGB drops alpha, ALPHA keeps only alpha, and BGRA swaps red and blue, so the first pixel
    // (blue) starts 255, 0, 0.
    EXPECT_EQ(img.pixels, (bytes{0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 0}));
    ASSERT_EQ(decode(rgba, TEX_ALPHA, &img, &error), TEX_DECODED);
    EXPECT_EQ(img.pixels, (bytes{255, 0x80, 255, 255}));
    ASSERT_EQ(decode(rgba, TEX_BGRA, &img, &error), TEX_DECODED);
    EXPECT_EQ(bytes(img.pixels.begin(), img.pixels.begin() + 4), (bytes{255, 0, 0, 255}));

    struct Case { const char* what; bytes png; int color; bytes want; } cases[] = {
        {"grey to RGBA gets an opaque alpha", make_png(1, 1, PNG_COLOR_TYPE_GRAY, 8, {77}), TEX_RGBA, {77, 77, 77, 255}},
        {"grey as alpha uses the grey", make_png(1, 1, PNG_COLOR_TYPE_GRAY, 8, {77}), TEX_ALPHA, {77}},
        {"16-bit channels drop to 8", make_png(1, 1, PNG_COLOR_TYPE_RGB, 16, {0x12, 0x34, 0xAB, 0xCD, 0xFF, 0xFF}),
         TEX_RGB, {0x12, 0xAB, 0xFF}},
        {"palette expands", make_png(2, 1, PNG_COLOR_TYPE_PALETTE, 8, {1, 0}, {{10, 20, 30}, {40, 50, 60}}), TEX_RGB,
         {40, 50, 60, 10, 20, 30}},
        {"2-bit grey expands", make_png(1, 1, PNG_COLOR_TYPE_GRAY, 2, {0xC0}), TEX_RGB, {255, 255, 255}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(decode(c.png, c.color, &img, &error), TEX_DECODED) << c.what << ": " << error;
        EXPECT_EQ(img.pixels, c.want) << c.what;
    }
}

TEST(ImageDecode, BmpRowsPaddingAndDirection)
{
    // 3 x 2 (rows padded to 12 bytes): top row r, g, b; bottom row white, black, grey.
    const bytes top_first = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 128, 128, 128};
    const bytes bottom_first = {255, 255, 255, 0, 0, 0, 128, 128, 128, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    // Both row directions must decode to the same bottom-first pixels.
    for (bool top_down : {false, true}) {
        tex_image img;
        std::string error;
        ASSERT_EQ(decode(make_bmp(3, 2, top_first, top_down), TEX_RGB, &img, &error), TEX_DECODED) << error;
        EXPECT_EQ(img.pixels, bottom_first) << "top-down " << top_down;
    }
}

TEST(ImageDecode, HostileFilesGiveAnErrorNeverACrash)
{
    const bytes good_png = solid_png(8, 8, 1, 2, 3);
    bytes bad_crc = good_png;
    // One byte flipped in the middle, which the PNG checks must catch.
    bad_crc[good_png.size() / 2] ^= 0xFF;
    bytes huge_png = good_png;  // IHDR claims 100000 x 100000
    // put32 stores little-endian, so the file holds bytes 00 01 86 A0. Read big-endian, as PNG
    // reads it, that is 100000.
    put32(huge_png, 16, 0xA0860100u);
    put32(huge_png, 20, 0xA0860100u);
    bytes lying_bmp = make_bmp(4, 4, bytes(48, 9));
    put32(lying_bmp, 18, 4000);  // wider than its data
    bytes bmp_offset = make_bmp(2, 2, bytes(12, 9));
    // A data offset far past the end of the file.
    put32(bmp_offset, 10, 0xFFFFFFF0u);
    bytes zero_bmp = make_bmp(2, 2, bytes(12, 9));
    put32(zero_bmp, 18, 0);
    bytes min_bmp = make_bmp(2, 2, bytes(12, 9));
    // A height whose magnitude cannot be represented as a positive int.
    put32(min_bmp, 22, 0x80000000u);  // height INT_MIN

    struct Case { const char* what; bytes data; int status; const char* error_has; } cases[] = {
        {"empty", {}, TEX_NOT_AN_IMAGE, ""},
        {"text", bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, TEX_NOT_AN_IMAGE, ""},
        {"PNG signature only", bytes(good_png.begin(), good_png.begin() + 8), TEX_BAD_IMAGE, "PNG error!"},
        {"truncated PNG", bytes(good_png.begin(), good_png.begin() + good_png.size() / 2), TEX_BAD_IMAGE, "PNG error!"},
        {"PNG with a broken CRC", bad_crc, TEX_BAD_IMAGE, "PNG error!"},
        {"PNG claiming 100000 x 100000", huge_png, TEX_BAD_IMAGE, "PNG error!"},
        {"BMP header only", bytes{'B', 'M', 0, 0}, TEX_BAD_IMAGE, "truncated"},
        {"BMP wider than its data", lying_bmp, TEX_BAD_IMAGE, "shorter than its header"},
        {"BMP data offset past the end", bmp_offset, TEX_BAD_IMAGE, "shorter than its header"},
        {"BMP of width 0", zero_bmp, TEX_BAD_IMAGE, "impossible size"},
        {"BMP of height INT_MIN", min_bmp, TEX_BAD_IMAGE, "impossible size"},
        {"8-bit BMP", make_bmp(2, 2, bytes(12, 0), false, 8), TEX_BAD_IMAGE, "We need 24-bit color."},
        {"compressed BMP", make_bmp(2, 2, bytes(12, 0), false, 24, 1), TEX_BAD_IMAGE, "Bitmap is compressed!"},
        {"DDS header only", bytes{'D', 'D', 'S', ' ', 124, 0}, TEX_BAD_IMAGE, "truncated"},
        {"DDS not square", make_dds(8, 4, 4, "DXT1", 64), TEX_BAD_DDS, "not power of 2"},
        {"DDS of side 12", make_dds(12, 12, 4, "DXT1", 256), TEX_BAD_DDS, "not power of 2"},
        {"DDS without mipmaps", make_dds(8, 8, 1, "DXT1", 32), TEX_BAD_DDS, "pre-generated mipmaps"},
        {"DDS shorter than its mipmaps", make_dds(8, 8, 4, "DXT5", 40), TEX_BAD_IMAGE, "shorter"},
        {"DDS of another format", make_dds(8, 8, 4, "ATI2", 64), TEX_BAD_IMAGE, "DXT1"},
    };
    for (const Case& c : cases) {
        tex_image img;
        std::string error;
        EXPECT_EQ(decode(c.data, TEX_RGBA, &img, &error), c.status) << c.what;
        // An empty error_has matches any error text, because find("") always finds position 0. For
        // those rows only the status is checked.
        EXPECT_NE(error.find(c.error_has), std::string::npos) << c.what << ": " << error;
    }
    tex_image img;
    std::string error;
    // BMP decoding refuses an ALPHA target even for a well-formed file.
    EXPECT_EQ(decode(make_bmp(2, 2, bytes(12, 0)), TEX_ALPHA, &img, &error), TEX_BAD_IMAGE);
    EXPECT_EQ(error, "Illegal desired format for bmp.");
}

TEST(ImageDecode, DdsKeepsItsMipmapsAsStored)
{
    // 8 x 8 DXT1 with four levels: 4 blocks, then 1, 1, 1 (8 bytes each).
    tex_image img;
    std::string error;
    ASSERT_EQ(decode(make_dds(8, 8, 4, "DXT1", 56), TEX_RGBA, &img, &error), TEX_DECODED) << error;
    EXPECT_EQ(img.level_sizes, (std::vector<size_t>{32, 8, 8, 8}));
    EXPECT_EQ(img.compressed_format, 0x83F1u);
    EXPECT_EQ(img.pixels.size(), 56u);
}

TEST(ImageTreatment, TransparentPixelsTakeTheirNeighboursColour)
{
    tex_image img;
    img.width = 4;
    img.height = 1;
    img.channels = 4;
    // red, clear, blue, clear: each clear pixel averages the opaque ones within two pixels
    img.pixels = {200, 0, 0, 255, 0, 0, 0, 0, 0, 0, 100, 255, 9, 9, 9, 0};
    // Pixel 1 sees red (200, 0, 0) and blue (0, 0, 100), averaging to (100, 0, 50). Pixel 3 sees
    // only blue, since pixel 1 was clear in the input. Alpha stays 0.
    tex_bleed_transparent(&img);
    EXPECT_EQ(img.pixels, (bytes{200, 0, 0, 255, 100, 0, 50, 0, 0, 0, 100, 255, 0, 0, 100, 0}));

    tex_image lone;
    lone.width = lone.height = 1;
    lone.channels = 4;
    lone.pixels = {9, 9, 9, 0};
    tex_bleed_transparent(&lone);
    EXPECT_EQ(lone.pixels, (bytes{9, 9, 9, 0})) << "nothing around it: unchanged";

    tex_image big;
    big.width = 4;
    big.height = 2;
    big.channels = 1;
    big.pixels = {0, 2, 10, 20, 4, 6, 30, 40};
    // Each 2 x 2 block is averaged: (0 + 2 + 4 + 6) / 4 = 3 and (10 + 20 + 30 + 40) / 4 = 25.
    tex_scale_down(&big, 2);
    EXPECT_EQ(big.width, 2);
    EXPECT_EQ(big.height, 1);
    EXPECT_EQ(big.pixels, (bytes{3, 25}));
}

// Images of every shape against the plain definition: each clear pixel
// averages the opaque ones in the 5 x 5 box around it, clipped at the edges.
TEST(ImageTreatment, BleedMatchesTheBoxAverageOnAnyShape)
{
    auto reference = [](const tex_image& in) {
        // Reads in and writes out, so a pixel filled by bleeding never feeds its neighbours. The
        // averages round to nearest.
        tex_image out = in;
        for (int y = 0; y < in.height; ++y)
            for (int x = 0; x < in.width; ++x) {
                uint8_t* p = &out.pixels[(static_cast<size_t>(y) * in.width + x) * 4];
                if (p[3] != 0) continue;
                int sum[3] = {0, 0, 0}, n = 0;
                for (int yy = std::max(0, y - 2); yy <= std::min(in.height - 1, y + 2); ++yy)
                    for (int xx = std::max(0, x - 2); xx <= std::min(in.width - 1, x + 2); ++xx) {
                        const uint8_t* q = &in.pixels[(static_cast<size_t>(yy) * in.width + xx) * 4];
                        if (q[3] == 0) continue;
                        for (int c = 0; c < 3; ++c) sum[c] += q[c];
                        ++n;
                    }
                if (n)
                    for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>((sum[c] + n / 2) / n);
            }
        return out;
    };
    const std::pair<int, int> sizes[] = {{1, 1}, {2, 1}, {1, 7}, {3, 3}, {5, 5}, {6, 2}, {37, 23}, {64, 9}};
    uint32_t seed = 12345;
    // A fixed-seed linear congruential generator, so a failing shape repeats exactly on every run.
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (const auto& [w, h] : sizes)
        for (int clear_in_8 : {1, 5, 7}) {
            tex_image img;
            img.width = w;
            img.height = h;
            img.channels = 4;
            for (int i = 0; i < w * h; ++i) {
                // The top 3 bits give 0..7, so roughly clear_in_8 pixels in every 8 are clear.
                // Opaque pixels get an alpha of 1..128, never 0.
                const bool clear = static_cast<int>(next() >> 29) < clear_in_8;
                for (int c = 0; c < 3; ++c) img.pixels.push_back(static_cast<uint8_t>(next() >> 24));
                img.pixels.push_back(clear ? 0 : static_cast<uint8_t>(1 + (next() >> 25)));
            }
            const tex_image expected = reference(img);
            tex_bleed_transparent(&img);
            EXPECT_EQ(img.pixels, expected.pixels) << w << "x" << h << ", " << clear_in_8 << " in 8 clear";
        }
}

// The file's gamma from its gAMA chunk, colours converted to the display's
// (alpha untouched); a height map turned into normals.
TEST(ImageTreatment, GammaAndHeightMaps)
{
    struct Case { const char* what; double chunk; float gamma; } cases[] = {
        {"no chunk", 0, 2.2f}, {"1/2.2", 1 / 2.2, 2.2f}, {"1/1.8", 1 / 1.8, 1.8f}, {"1/1.0", 1.0, 2.2f},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> file = make_png(1, 1, PNG_COLOR_TYPE_RGB, 8, {128, 128, 128}, {}, c.chunk);
        tex_image img;
        std::string error;
        ASSERT_EQ(tex_decode(file.data(), file.size(), TEX_RGBA, &img, &error), TEX_DECODED) << c.what << error;
        EXPECT_FLOAT_EQ(img.file_gamma, c.gamma) << c.what;
    }
    tex_image grey;
    grey.width = grey.height = 1;
    grey.channels = 4;
    grey.pixels = {128, 0, 255, 128};
    tex_convert_gamma(&grey, 2.2f, 2.2f);
    EXPECT_EQ(grey.pixels, (bytes{128, 0, 255, 128})) << "same gamma: unchanged";
    // 255 * (128 / 255)^(1.8 / 2.2) is about 145.1, which rounds to 145. The values 0 and 255 map
    // to themselves, and alpha is left alone.
    tex_convert_gamma(&grey, 1.8f, 2.2f);
    EXPECT_EQ(grey.pixels, (bytes{145, 0, 255, 128})) << "255 * (128/255)^(1.8/2.2)";

    // Heights in the first channel, bottom row first: a step up to the
    // right in the bottom row, flat above it.
    tex_image height;
    height.width = 3;
    height.height = 2;
    height.channels = 4;
    height.pixels = {0, 0, 7, 0, 255, 0, 7, 0, 255, 0, 7, 0,  // bottom
                     0, 0, 7, 0, 0, 0, 7, 0, 0, 0, 7, 0};     // top
    tex_height_to_normal(&height);
    // The full result is pinned byte for byte. The third channel (7) passes through untouched.
    EXPECT_EQ(height.pixels, (bytes{255, 128, 7, 128, 128, 128, 7, 0, 128, 128, 7, 0,  //
                                    128, 128, 7, 0, 128, 255, 7, 128, 128, 255, 7, 128}));
}

// ---- The texture manager in a real context ----

namespace {
// The slot's texture over the square (100, 100)-(180, 180).
void draw_slot_square(int slot)
{
    // Draws white, so the texture's colours reach the framebuffer unmodulated.
    set_draw_state(1, 1, 1, 1, 1, 1);
    tman_bind(slot, 0);
    ogl_color(1, 1, 1, 1);
    ogl_begin(PRIM_QUADS);
    // The u coordinate runs along x, so the texture's left half covers x 100 to 140. The reads at
    // 110 and 170 fall inside the two halves.
    ogl_texcoord(0, 0);
    ogl_vertex(100, 100);
    ogl_texcoord(0, 1);
    ogl_vertex(100, 180);
    ogl_texcoord(1, 1);
    ogl_vertex(180, 180);
    ogl_texcoord(1, 0);
    ogl_vertex(180, 100);
    ogl_end();
}
}  // namespace

namespace {

struct alert_exit { int code; };
// Turns an ending alert into an exception, so the test survives it and exit_code can report the
// code.
[[noreturn]] void throwing_exit(int code) { throw alert_exit{code}; }
std::vector<std::string> g_boxes;
// Keeps the text of every message box so tests can count them and check their wording.
void record_box(const char*, const char* text) { g_boxes.push_back(text); }

class Textures : public ::testing::Test {
protected:
    void SetUp() override
    {
        gl_test::ignore_driver_leaks();
        tmp_.reset(new rig::temp_dir("skyrelm_ui"));
        dir = tmp_->path();
        ASSERT_FALSE(dir.empty());
        log_start(dir + "log.txt");
        alert_set_exit(throwing_exit);
        alert_set_message_box(record_box);
        g_boxes.clear();
        // Without a display, SDL is switched to its offscreen driver before the window opens.
        if (!std::getenv("DISPLAY")) setenv("SDL_VIDEODRIVER", "offscreen", 1);
        ASSERT_TRUE(open_main_window(320, 240)) << SDL_GetError();
        gl_test::pin_loaded_libraries();
        int w, h;
        main_window_size(&w, &h);
        set_interface_projection(w, h);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    void TearDown() override
    {
        // Textures are shut down before the window closes, and the alert hooks are reset after.
        tman_shutdown();
        close_main_window();
        alert_set_exit(nullptr);
        alert_set_message_box(nullptr);
        log_close();
        tmp_.reset();
        gl_test::check_leaks_now();
    }
    std::string write(const std::string& name, const bytes& b)
    {
        // Writes into the temporary folder and returns the full path that tman_load expects.
        rig::write_file(dir + name, std::string(b.begin(), b.end()));
        return dir + name;
    }
    std::string log_text()
    {
        // Flushes the log first, so lines still held in memory are in the file when it is read.
        flush_log();
        return rig::read_file(dir + "log.txt");
    }
    // The exit code of an alert that ends the installer, or -1.
    template <class F> int exit_code(F f)
    {
        try {
            f();
        } catch (const alert_exit& e) {
            return e.code;
        }
        return -1;
    }
    std::unique_ptr<rig::temp_dir> tmp_;
    std::string dir;
};

}  // namespace

TEST_F(Textures, LoadedTextureDrawsWithItsColours)
{
    // Left half red, right half blue, 4 x 4, nearest filtering.
    bytes px;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) px.insert(px.end(), {uint8_t(x < 2 ? 255 : 0), 0, uint8_t(x < 2 ? 0 : 255)});
    const std::string path = write("halves.png", make_png(4, 4, PNG_COLOR_TYPE_RGB, 8, px));
    // A load into a named slot returns that slot's number.
    ASSERT_EQ(tman_load(TEX_OPTIONAL, 452, 2360450 - 1 /* RGB */, 0, path), 452);
    const tman_slot_info info = tman_info(452);
    EXPECT_EQ(info.width, 4);
    EXPECT_FALSE(info.placeholder);

    draw_slot_square(452);
    unsigned char p[4];
    glReadPixels(110, 140, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
    EXPECT_EQ((bytes{p[0], p[1], p[2]}), (bytes{255, 0, 0}));
    glReadPixels(170, 140, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
    EXPECT_EQ((bytes{p[0], p[1], p[2]}), (bytes{0, 0, 255}));
}

TEST_F(Textures, DynamicNamesShareOneSlotUntilTheLastRelease)
{
    const std::string path = write("a.png", solid_png(2, 2, 1, 2, 3));
    // Slot 0 asks for a dynamic slot. The same path loaded again returns the same slot with its
    // reference count raised.
    const int slot = tman_load(TEX_OPTIONAL, 0, 1026, 0, path);
    EXPECT_EQ(slot, k_tex_first_dynamic);
    EXPECT_EQ(tman_load(TEX_OPTIONAL, 0, 1026, 0, path), slot);
    EXPECT_EQ(tman_info(slot).ref_count, 2);
    const unsigned name = tman_info(slot).gl_name;
    tman_release(slot);
    EXPECT_TRUE(tman_info(slot).used);
    tman_release(slot);
    // Only the last release frees the slot and deletes its GL texture.
    EXPECT_FALSE(tman_info(slot).used);
    EXPECT_FALSE(glIsTexture(name));
    // Unloading a dynamic slot directly ends with code 1.
    EXPECT_EQ(exit_code([&] { tman_unload(k_tex_first_dynamic + 1); }), 1) << "dynamic textures are released";
}

TEST_F(Textures, ReleasedOffTheGlThreadWaitsForTheQueue)
{
    const int slot = tman_load(TEX_OPTIONAL, 0, 1026, 0, write("q.png", solid_png(2, 2, 1, 2, 3)));
    const unsigned name = tman_info(slot).gl_name;
    // A release from another thread only queues the GL name for deletion.
    std::thread([slot] { tman_release(slot); }).join();
    EXPECT_EQ(tman_pending_deletions(), 1);
    EXPECT_TRUE(glIsTexture(name)) << "not deleted off the GL thread";
    // The texture is deleted on the GL thread once the queue is flushed.
    tman_flush_deletions();
    EXPECT_EQ(tman_pending_deletions(), 0);
    EXPECT_FALSE(glIsTexture(name));
}

TEST_F(Textures, MissingAndBrokenFilesGivePlaceholders)
{
    const bytes png = solid_png(4, 4, 1, 1, 1);
    struct Case { const char* what; std::string path; int mode; } cases[] = {
        {"missing", dir + "none.png", TEX_OPTIONAL},
        {"truncated", write("cut.png", bytes(png.begin(), png.begin() + 30)), TEX_COUNTED_2},
        {"lying bitmap", write("lie.bmp", [] { bytes b = make_bmp(2, 2, bytes(12, 1)); put32(b, 22, 900); return b; }()),
         TEX_COUNTED_2},
    };
    int slot = 10;
    for (const Case& c : cases) {
        // Every failure still fills the slot, with a placeholder, and logs the same warning line.
        EXPECT_EQ(tman_load(c.mode, slot, 1026 | TEXF_EXACT_FILE, 0, c.path), slot) << c.what;
        EXPECT_TRUE(tman_info(slot).placeholder) << c.what;
        EXPECT_NE(log_text().find("WARNING: we are missing the texture: " + c.path + ".\n"), std::string::npos) << c.what;
        ++slot;
    }
    // Only the two TEX_COUNTED_2 loads count as missing for that mode.
    EXPECT_EQ(tman_missing_count(TEX_COUNTED_2), 2);
    // With TEX_REQUIRED, a missing file ends with code 0 instead of leaving a placeholder.
    EXPECT_EQ(exit_code([&] { tman_load(TEX_REQUIRED, 470, 2360450, 0, dir + "map.png"); }), 0)
        << "a missing required texture ends the installer";
}

TEST_F(Textures, FileChoiceSizeRulesAndSlotRange)
{
    write("pic.bmp", make_bmp(2, 2, bytes(12, 200)));
    // No pic.png exists, so the .bmp of the same name is loaded in its place.
    EXPECT_EQ(tman_load(TEX_OPTIONAL, 20, TEX_RGB, 0, dir + "pic.png"), 20);
    EXPECT_FALSE(tman_info(20).placeholder) << "the .bmp beside the asked .png is used";
    EXPECT_EQ(tman_load(TEX_OPTIONAL, 21, TEX_RGB | TEXF_EXACT_FILE, 0, dir + "pic.png"), 21);
    EXPECT_TRUE(tman_info(21).placeholder) << "exactly the given file";

    const std::string npot = write("npot.png", solid_png(6, 3, 9, 9, 9));
    // Either NPOT flag silences the size warning; without one, the 6 x 3 file logs it.
    tman_load(TEX_OPTIONAL, 22, 1026 | TEXF_NPOT_OK, 0, npot);
    tman_load(TEX_OPTIONAL, 23, 1026 | TEXF_NPOT_OK2, 0, npot);
    EXPECT_EQ(log_text().find("not a power of 2"), std::string::npos);
    tman_load(TEX_OPTIONAL, 24, 1026, 0, npot);
    EXPECT_NE(log_text().find("WARNING: texture " + npot + " has a size that is not a power of 2; it may not render "
                              "correctly.\n"),
              std::string::npos);

    // 5000 pixels wide raises one "Too large" message box and leaves a placeholder, but no exit.
    EXPECT_EQ(tman_load(TEX_OPTIONAL, 25, 1026, 0, write("wide.png", solid_png(5000, 10, 1, 1, 1))), 25);
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_NE(g_boxes[0].find("Too large a texture!"), std::string::npos);
    EXPECT_TRUE(tman_info(25).placeholder);

    // TEXF_HALF_RES halves the 4 x 4 file to 2 x 2.
    EXPECT_EQ(tman_load(TEX_OPTIONAL, 26, 1026 | TEXF_HALF_RES, 0, write("four.png", solid_png(4, 4, 1, 1, 1))), 26);
    EXPECT_EQ(tman_info(26).width, 2);

    // 506 is accepted as a slot and 507 is rejected, ending with code 1.
    EXPECT_EQ(tman_load(TEX_OPTIONAL, 506, 1026, 0, npot), 506);
    EXPECT_EQ(exit_code([&] { tman_load(TEX_OPTIONAL, 507, 1026, 0, npot); }), 1);
    EXPECT_EQ(exit_code([&] { tman_load(TEX_OPTIONAL, 30, 1026, 3, npot); }), 1) << "load time outside 0..2";
    EXPECT_EQ(exit_code([&] { tman_load(TEX_OPTIONAL, 30, 1024, 0, npot); }), 1) << "colour enum 0";
    // A DDS that is not square ends with code 0, not 1.
    EXPECT_EQ(exit_code([&] { tman_load(TEX_OPTIONAL, 30, 1026, 0, write("sq.dds", make_dds(8, 4, 4, "DXT1", 64))); }), 0);
    EXPECT_EQ(exit_code([&] { tman_bind(31, 0); }), 1) << "binding an empty slot";
    const uint8_t px[3 * 3 * 3] = {};
    // A 3 x 3 image made from memory ends with code 0.
    EXPECT_EQ(exit_code([&] { tman_create_from_memory(1025, px, 3, 3, "odd"); }), 0);
}

TEST_F(Textures, DefaultsExist)
{
    // Slot 5 is the only default whose size is checked.
    tman_init_defaults();
    for (int slot : {1, 2, 3, 5}) EXPECT_TRUE(tman_info(slot).used) << slot;
    EXPECT_EQ(tman_info(5).width, 256);
    EXPECT_EQ(tman_info(5).height, 128);
}

TEST_F(Textures, PrefetchedFilesLoadAsTheFileItself)
{
    // Left half red, right half blue: the drawn colours tell the layout the
    // load used.
    bytes px;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) px.insert(px.end(), {uint8_t(x < 2 ? 255 : 0), 0, uint8_t(x < 2 ? 0 : 255)});
    const std::string halves = write("halves.png", make_png(4, 4, PNG_COLOR_TYPE_RGB, 8, px));
    const uint32_t rgb = 2360450 - 1;
    struct Case {
        const char* what;
        uint32_t ahead_flags;
        std::string ahead_path;
        std::string path;
        bool placeholder;
    } cases[] = {
        {"decoded ahead", rgb, halves, halves, false},
        {"ahead with other flags is not used", TEX_ALPHA | TEXF_EXACT_FILE, halves, halves, false},
        {"ahead for another file is not used", rgb, dir + "none.png", halves, false},
        {"missing ahead", rgb, dir + "gone.png", dir + "gone.png", true},
    };
    int slot = 40;
    for (const Case& c : cases) {
        // A prefetched result is used only when both the flags and the path match the load.
        // Otherwise the load reads the file itself, with the same result.
        tman_prefetch(c.ahead_flags, c.ahead_path);
        // Every case loads the real path, so only the pixels can tell which route was taken.
        ASSERT_EQ(tman_load(TEX_OPTIONAL, slot, rgb, 0, c.path), slot) << c.what;
        EXPECT_EQ(tman_info(slot).placeholder, c.placeholder) << c.what;
        if (!c.placeholder) {
            EXPECT_EQ(tman_info(slot).width, 4) << c.what;
            draw_slot_square(slot);
            unsigned char p[4];
            glReadPixels(110, 140, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
            EXPECT_EQ((bytes{p[0], p[1], p[2]}), (bytes{255, 0, 0})) << c.what;
            glReadPixels(170, 140, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
            EXPECT_EQ((bytes{p[0], p[1], p[2]}), (bytes{0, 0, 255})) << c.what;
        }
        ++slot;
    }
    EXPECT_NE(log_text().find("WARNING: we are missing the texture: " + dir + "gone.png.\n"), std::string::npos);

    // A decode for the caller's own treatment: the same pixels as decoding
    // the file directly, and again when the first result was taken.
    const bytes rgba = make_png(2, 1, PNG_COLOR_TYPE_RGBA, 8, {1, 2, 3, 4, 5, 6, 7, 8});
    const std::string two = write("two.png", rgba);
    tex_image direct, ahead, again;
    std::string error;
    ASSERT_EQ(decode(rgba, TEX_RGBA, &direct, &error), TEX_DECODED);
    tman_prefetch_pixels(TEX_RGBA, two);
    // tman_decode hands the caller the pixels from tman_prefetch_pixels.
    ASSERT_EQ(tman_decode(TEX_RGBA, two, &ahead, &error), TEX_DECODED) << error;
    EXPECT_EQ(ahead.pixels, direct.pixels);
    // A second decode after the first result was taken still succeeds, by reading the file again.
    ASSERT_EQ(tman_decode(TEX_RGBA, two, &again, &error), TEX_DECODED) << error;
    EXPECT_EQ(again.pixels, direct.pixels);
    // A missing file gives TEX_NOT_AN_IMAGE here, not a placeholder.
    EXPECT_EQ(tman_decode(TEX_RGBA, dir + "none.png", &again, &error), TEX_NOT_AN_IMAGE);

    // Asked ahead and never loaded: tman_shutdown (in TearDown) waits for
    // the worker and frees the result.
    tman_prefetch(rgb, halves);
}

// The pixel work done ahead (gamma, bleeding, levels) gives the texture a
// load from the file gives: every texel of every level, with and without a
// scale the flags ask for.
TEST_F(Textures, PrefetchedLoadsHaveTheTexelsOfDirectOnes)
{
    bytes px;
    for (int i = 0; i < 16 * 8; ++i) {
        // Every third pixel is clear, so bleeding changes some colours. Opaque alphas run
        // 200..249.
        const bool clear = i % 3 == 0;
        px.insert(px.end(), {uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 13), uint8_t(clear ? 0 : 200 + i % 50)});
    }
    // The file's gamma differs from the display's, so colours are converted.
    const std::string file = write("mixed.png", make_png(16, 8, PNG_COLOR_TYPE_RGBA, 8, px, {}, 1 / 1.8));
    auto texels = [](int slot) {
        std::vector<bytes> levels;
        tman_bind(slot, 0);
        // Reads level after level until the driver reports a zero width or height.
        for (int level = 0;; ++level) {
            GLint w = 0, h = 0;
            glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_WIDTH, &w);
            glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_HEIGHT, &h);
            if (w == 0 || h == 0) break;
            bytes b(static_cast<size_t>(w) * h * 4);
            glGetTexImage(GL_TEXTURE_2D, level, GL_RGBA, GL_UNSIGNED_BYTE, b.data());
            levels.push_back(b);
        }
        return levels;
    };
    const uint32_t rgba_mipmap = TEX_RGBA | TEXF_MIPMAP | TEXF_NPOT_OK;
    struct Case { const char* what; uint32_t flags; size_t levels; } cases[] = {
        {"full size, levels made ahead", rgba_mipmap, 5},
        {"half size: treated at the load", rgba_mipmap | TEXF_HALF_RES, 4},
        {"no levels", TEX_RGBA | TEXF_NPOT_OK, 1},
    };
    int slot = 60;
    for (const Case& c : cases) {
        // The first load reads the file directly. The second follows a matching prefetch, so it
        // uses the work done ahead.
        ASSERT_EQ(tman_load(TEX_OPTIONAL, slot, c.flags, 0, file), slot) << c.what;
        tman_prefetch(c.flags, file);
        ASSERT_EQ(tman_load(TEX_OPTIONAL, slot + 1, c.flags, 0, file), slot + 1) << c.what;
        const std::vector<bytes> direct = texels(slot), ahead = texels(slot + 1);
        EXPECT_EQ(direct.size(), c.levels) << c.what;
        EXPECT_EQ(direct, ahead) << c.what;
        slot += 2;
    }
}

TEST_F(Textures, MipmapLevelsAreBoxAveragesDownToOnePixel)
{
    // 8 x 4 alpha: each level halves both sides (never below 1) and
    // averages 2 x 2 blocks, rounding to nearest.
    bytes px(8 * 4);
    // Row 0 holds 0, 8, ..., 56 and row 1 holds 64, ..., 120, each row continuing from the last.
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 8);
    const int slot = tman_create_from_memory(TEX_ALPHA | TEXF_MIPMAP | TEXF_NEAREST, px.data(), 8, 4, "levels");
    ASSERT_GT(slot, 0);
    tman_bind(slot, 0);
    struct Level { int w, h; bytes alpha; } want[] = {
        {4, 2, {36, 52, 68, 84, 164, 180, 196, 212}},
        {2, 1, {108, 140}},
        {1, 1, {124}},
    };
    for (int level = 1; level <= 3; ++level) {
        const Level& l = want[level - 1];
        GLint w = 0, h = 0;
        glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_WIDTH, &w);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_HEIGHT, &h);
        EXPECT_EQ(w, l.w) << "level " << level;
        EXPECT_EQ(h, l.h) << "level " << level;
        bytes got(static_cast<size_t>(l.w) * l.h, 0);
        glGetTexImage(GL_TEXTURE_2D, level, GL_ALPHA, GL_UNSIGNED_BYTE, got.data());
        EXPECT_EQ(got, l.alpha) << "level " << level;
    }
}
