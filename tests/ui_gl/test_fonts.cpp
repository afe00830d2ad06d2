// Fonts: measuring, fitting and line breaking with the embedded faces, the
// fallback face and the missing-glyph box, malformed UTF-8, the growing
// atlas, the alerts for unusable font data, and text drawn in a real GL
// context (where the glyph lands, per-line alignment, atlas uploads).
#include <SDL.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "OGL/OGL_api.h"
#include "OGL/OGL_context.h"
#include "OGL/OGL_font.h"
#include "OGL/OGL_window.h"
#include "TEX/TEX_manager.h"
#include "files/resources.h"
#include "gl_test_util.h"
#include "rig/nginx_rig.h"
#include "services/alert.h"
#include "services/hl_log.h"

namespace {

const char* const k_block = "\xe2\x96\x88";  // U+2588 FULL BLOCK
const char* const k_cjk = "\xe4\xb8\xad";    // U+4E2D, not in DejaVu

// Width of text in the regular kind's font. The expected values in the tables below are built from
// it, so they follow that kind's face and size rather than fixed numbers.
float width0(const std::string& text) { return font_text_width(font_for_kind(FONT_REGULAR), text); }

// Width of raw bytes from an allocation of exactly their size, so a read
// past the end is an AddressSanitizer error.
float width_of_bytes(const std::string& bytes)
{
    // No terminating zero is copied, so the end pointer passed below is the only bound the
    // measurer has.
    std::unique_ptr<char[]> exact(new char[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    return font_text_width(font_for_kind(FONT_REGULAR), exact.get(), exact.get() + bytes.size());
}

}  // namespace

TEST(FontMeasure, WidestLineTabsAndFixedFaces)
{
    // Each case either names a string whose regular width it must match (fixed is -1) or gives an
    // exact width for a fixed face. For example, FACE_FIXED6 on "abc" is 3 characters at 6, giving
    // 18, and FACE_FIXED8 on "ab\nabcd" takes the widest line, 4 at 8, giving 32.
    struct Case { const char* what; std::string text; int face; std::string same_as; float fixed; } cases[] = {
        {"empty", "", FACE_REGULAR, "", 0},
        {"second line widest", "ab\nabcd", FACE_REGULAR, "abcd", -1},
        {"first line widest", "abcd\nab", FACE_REGULAR, "abcd", -1},
        {"tab adds nothing", "a\tb", FACE_REGULAR, "ab", -1},
        {"fixed 6", "abc", FACE_FIXED6, "", 18},
        {"fixed 8 widest line", "ab\nabcd", FACE_FIXED8, "", 32},
        {"fixed 10 multi-byte is one character", std::string("a") + k_cjk, FACE_FIXED10, "", 20},
    };
    for (const Case& c : cases) {
        // The sign of fixed picks which expectation applies. The empty case uses fixed 0 and so
        // expects exactly zero.
        const float want = c.fixed >= 0 ? c.fixed : width0(c.same_as);
        EXPECT_FLOAT_EQ(font_face_text_width(c.face, c.text), want) << c.what;
        // Only regular-face cases can also be checked through font_for_kind, since width0 always
        // measures with the regular kind.
        if (c.face == FACE_REGULAR) {
            EXPECT_FLOAT_EQ(width0(c.text), want) << c.what;
        }
    }
    // Without this, a measurer that returned zero or a constant would pass every equality above.
    EXPECT_GT(width0("abcd"), width0("ab"));
    // The bold face number and the bold kind must measure alike.
    EXPECT_FLOAT_EQ(font_face_text_width(FACE_BOLD, "abc"), font_text_width(font_for_kind(FONT_BOLD), "abc"));
    EXPECT_GT(font_line_height(font_for_kind(FONT_REGULAR)), 10);
}

// The two kinds made ahead on their own thread measure as fonts made in
// place from the same faces (in a process of its own the thread really
// runs; otherwise the kinds exist already and this is a plain comparison).
TEST(FontMeasure, KindsMadeAheadMeasureAsFontsMadeInPlace)
{
    font_prefetch_kinds();
    // ASCII is mixed with multi-byte characters, including k_cjk, which is missing from DejaVu, so
    // the fallback face is measured as well.
    const std::string text = "Skyrelm 10: Check Disk Space \xd0\x96 \xe4\xb8\xad";
    struct Case { int kind; const char* primary; } cases[] = {
        {FONT_REGULAR, "RESOURCE:DejaVuSans.ttf"},
        {FONT_BOLD, "RESOURCE:DejaVuSansBold.ttf"},
    };
    for (const Case& c : cases) {
        // The size 10.5 and last argument 2 are taken to be those the kinds are made with. The
        // in-place font is destroyed each round, after both comparisons.
        FONT_obj* in_place = font_create(c.primary, "RESOURCE:DroidSansFallbackFull.ttf", 10.5f, 2);
        EXPECT_FLOAT_EQ(font_text_width(font_for_kind(c.kind), text), font_text_width(in_place, text)) << c.primary;
        EXPECT_FLOAT_EQ(font_line_height(font_for_kind(c.kind)), font_line_height(in_place)) << c.primary;
        font_destroy(in_place);
    }
}

TEST(FontMeasure, RussianIsTenPercentNarrower)
{
    const std::string text = "The quick brown fox jumps over the lazy dog 0123456789";
    FONT_obj* font = font_for_kind(FONT_REGULAR);
    const float plain = font_text_width(font, text);
    // Compressed mode is global state, and it is switched off again before any expectation runs.
    font_set_compressed(true);
    FONT_obj* compressed_font = font_for_kind(FONT_REGULAR);
    const float compressed = font_text_width(compressed_font, text);
    font_set_compressed(false);
    // font_for_kind hands back the same object in both modes, so compression changes how that
    // object measures rather than giving out another font.
    EXPECT_EQ(compressed_font, font) << "the widgets keep the font they were given";
    // The ratio must lie between 0.88 and 0.92. For example, a plain width of 300 must shrink to
    // somewhere between 264 and 276.
    EXPECT_NEAR(compressed / plain, 0.9, 0.02) << plain << " " << compressed;
    // After switching back, the same object measures as before, so the mode does not stay with the
    // font.
    EXPECT_FLOAT_EQ(font_text_width(font, text), plain);
}

TEST(FontMeasure, FitAndFitFromTheEnd)
{
    FONT_obj* font = font_for_kind(FONT_REGULAR);
    const std::string text = "hello world";
    const std::string mixed = std::string("a\xc3\xa9") + k_cjk + "b";  // a, e-acute, U+4E2D, b
    // fit is the count of bytes that fit, and at_blank asks for the break to fall after the last
    // blank seen. With a limit just above "hello w", the 'o' of world passes, so 7 bytes fit;
    // at_blank backs up to just after the blank, giving 6. A zero limit gives 0 here, with no
    // minimum of one character. In mixed, 'a' plus the two-byte e-acute give 3, never splitting
    // the CJK character.
    struct Case { const char* what; std::string text; float max_width; bool at_blank; size_t fit; } cases[] = {
        {"everything fits", text, width0(text), false, text.size()},
        {"'o' of world passes", text, width0("hello w") + 0.01f, false, 7},
        {"breaks after the last blank", text, width0("hello w") + 0.01f, true, 6},
        {"the blank itself passes", text, width0("hello") + 0.01f, false, 5},
        {"a passing blank still breaks after it", text, width0("hello") + 0.01f, true, 6},
        {"no blank seen", text, width0("hel") + 0.01f, true, 3},
        {"first character passes", text, 0, true, 0},
        {"lands on a character boundary", mixed, width0("a\xc3\xa9") + 0.01f, false, 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(font_fit(font, c.text.data(), c.text.data() + c.text.size(), c.max_width, c.at_blank), c.fit)
            << c.what;

    // from is the byte offset where the fitting tail starts. text.size() means nothing fits. In
    // mixed, the CJK character plus 'b' fit from byte 3, after 'a' (1 byte) and the e-acute (2
    // bytes).
    struct Tail { const char* what; std::string text; float max_width; size_t from; } tails[] = {
        {"everything fits", text, width0(text), 0},
        {"last word fits", text, width0("world") + 0.01f, 6},
        {"last character passes", text, width0("d") - 0.5f, text.size()},
        {"multi-byte tail", mixed, width0(std::string(k_cjk) + "b") + 0.01f, 3},
    };
    for (const Tail& t : tails)
        EXPECT_EQ(font_fit_from_end(font, t.text.data(), t.text.data() + t.text.size(), t.max_width), t.from) << t.what;
}

TEST(FontMeasure, LineBreaking)
{
    // The fixed face makes every width exact: 10 units per character.
    struct Case { const char* what; std::string text; float max_width; std::vector<std::string> lines; std::vector<float> widths; } cases[] = {
        {"a long word is broken inside", "abcdefghij", 35, {"abc", "def", "ghi", "j"}, {30, 30, 30, 10}},
        {"a blank that passes ends the line", "aaa bbb ccc", 75, {"aaa bbb", "ccc"}, {70, 30}},
        {"breaks at the last blank, not in the word", "aaa bbb ccc", 95, {"aaa bbb", "ccc"}, {70, 30}},
        {"trailing blanks left out of the width", "aa   bbbbb", 45, {"aa", "bbbb", "b"}, {20, 40, 10}},
        {"next line starts without blanks", "aaa   bbb", 45, {"aaa", "bbb"}, {30, 30}},
        {"at least one character per line", "abc", 5, {"a", "b", "c"}, {10, 10, 10}},
        {"line ends, CR LF once", "ab\ncd\r\nef\rg", 0, {"ab", "cd", "ef", "g"}, {20, 20, 20, 10}},
        {"blank after a line end is kept", "ab\n c", 0, {"ab", " c"}, {20, 20}},
        {"10000 never wraps", "aaa bbb ccc", 10000, {"aaa bbb ccc"}, {110}},
        {"9999 never wraps", "aaa bbb ccc", 9999, {"aaa bbb ccc"}, {110}},
        {"negative never wraps", "aaa bbb ccc", -1, {"aaa bbb ccc"}, {110}},
    };
    // Trace of "aa   bbbbb" at a limit of 45: four characters fit, "aa  ", and the break falls
    // after the last blank. The line is "aa" with width 20, because trailing blanks are dropped.
    // The next line skips blanks and has no blank within four characters, so "bbbb" is cut inside
    // the word and "b" follows.
    for (const Case& c : cases) {
        std::vector<std::string> lines;
        std::vector<float> widths;
        // Each font_line holds byte offsets into the text plus a measured width, so substr
        // recovers the line. "ab\ncd\r\nef\rg" gives four lines, so CR LF counts as one break and
        // a lone CR as a break too. Limits of 0, 9999, 10000 and -1 break only at line ends.
        for (const font_line& l : font_wrap_lines(FACE_FIXED10, c.text, c.max_width)) {
            lines.push_back(c.text.substr(l.begin, l.end - l.begin));
            widths.push_back(l.width);
        }
        EXPECT_EQ(lines, c.lines) << c.what;
        EXPECT_EQ(widths, c.widths) << c.what;
    }

    // The baseline after the last line (no GL context needed to lay out).
    const float h = font_line_height(font_for_kind(FONT_BOLD));
    // Wrapped text returns y lowered by h per line drawn, so two lines give 200 - 2h. Unwrapped
    // text returns the last line's baseline: 200 for one line and 200 - h for "ab\ncd".
    struct Draw { const char* what; std::string text; float max_width; float y; } draws[] = {
        {"empty draws nothing", "", 75, 200},
        {"two wrapped lines", "aaa bbb ccc", 75, 200 - 2 * h},
        {"10000 returns y", "aaa bbb ccc", 10000, 200},
        {"unwrapped line ends still move down", "ab\ncd", 0, 200 - h},
    };
    for (const Draw& d : draws)
        EXPECT_FLOAT_EQ(font_draw(0, 10, 200, d.text, d.max_width, FACE_FIXED10, ALIGN_LEFT, 1), d.y) << d.what;
}

TEST(FontGlyphs, FallbackPlaceholderAndBadBytes)
{
    FONT_obj* font = font_for_kind(FONT_REGULAR);
    const font_glyph_info h = font_glyph(font, 'H');
    const font_glyph_info cjk = font_glyph(font, 0x4E2D);
    EXPECT_EQ(cjk.error, 0);
    EXPECT_EQ(cjk.face, 1) << "taken from the fallback face";
    EXPECT_GT(cjk.advance, 0);
    // The fallback glyph's height in atlas rows must fall between half and twice that of 'H'. For
    // example, an 'H' of 8 rows allows 5 to 15.
    const int cjk_rows = cjk.y1 - cjk.y0, h_rows = h.y1 - h.y0;
    EXPECT_GT(cjk_rows, h_rows / 2) << "drawn at the same size";
    EXPECT_LT(cjk_rows, h_rows * 2);

    // A code point no face maps comes back with a nonzero error, yet it still has an advance and a
    // rectangle.
    const font_glyph_info box = font_glyph(font, 0x10FFFD);
    EXPECT_EQ(box.error, 17);
    EXPECT_EQ(box.face, 0) << "the primary face's missing-glyph box";
    EXPECT_GT(box.advance, 0);
    EXPECT_GT(box.y1 - box.y0, 0);
    // Asking again lands on the same atlas rectangle, so the box is looked up rather than added
    // again.
    const font_glyph_info again = font_glyph(font, 0x10FFFD);
    EXPECT_EQ((std::vector<int>{again.x0, again.y0, again.x1, again.y1}),
              (std::vector<int>{box.x0, box.y0, box.x1, box.y1}));
    // A tab has no glyph: face -1 and zero advance, which is why tabs add nothing to widths above.
    const font_glyph_info tab = font_glyph(font, '\t');
    EXPECT_EQ(tab.advance, 0);
    EXPECT_EQ(tab.face, -1);

    // Widths are counted in box advances. A valid but unmapped code point and a byte that starts
    // nothing give one box each. Cut, overlong and surrogate sequences give one box per byte (2, 2
    // and 3). A lone lead byte gives one box, and the ASCII after it is read normally.
    const float b = box.advance;
    struct Case { const char* what; std::string bytes; float width; } cases[] = {
        {"unmapped code point", "\xf4\x8f\xbf\xbd", b},
        {"byte that starts nothing", "\xff", b},
        {"sequence cut by the end", "\xe4\xb8", 2 * b},
        {"stray continuation between letters", "a\x80z", width0("az") + b},
        {"overlong form", "\xc0\xaf", 2 * b},
        {"surrogate", "\xed\xa0\x80", 3 * b},
        {"lead byte then ASCII", "\xe4" "ab", b + width0("ab")},
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(width_of_bytes(c.bytes), c.width) << c.what;
}

TEST(FontGlyphs, AtlasGrowsAndKeepsEarlierGlyphs)
{
    // This font is its own, so growing its atlas leaves the shared kinds used by the other tests
    // alone.
    FONT_obj* font = font_create("RESOURCE:DejaVuSans.ttf", "RESOURCE:DroidSansFallbackFull.ttf", 10.5f, 2);
    font_atlas_info atlas = font_atlas(font);
    // The atlas is 1024 wide from the start; only its height is expected to grow.
    EXPECT_EQ(atlas.width, 1024);
    const int first_height = atlas.height;
    const font_glyph_info a = font_glyph(font, 'A');
    // Copies a glyph's rectangle out of the atlas at one byte per pixel, at row y times width.
    // font_atlas is read again on each call because earlier info may not describe the atlas after
    // it grows.
    auto pixels_of = [&](const font_glyph_info& g) {
        const font_atlas_info now = font_atlas(font);
        std::vector<unsigned char> out;
        for (int y = g.y0; y < g.y1; ++y)
            out.insert(out.end(), now.pixels + y * now.width + g.x0, now.pixels + y * now.width + g.x1);
        return out;
    };
    const std::vector<unsigned char> a_pixels = pixels_of(a);
    ASSERT_FALSE(a_pixels.empty());

    // 1500 CJK code points from the fallback face are expected to overflow the first height.
    for (uint32_t cp = 0x4E00; cp < 0x4E00 + 1500; ++cp) font_glyph(font, cp);
    atlas = font_atlas(font);
    EXPECT_GT(atlas.height, first_height);
    // 'A' keeps both its rectangle and its pixels, so glyphs already placed stay where they are
    // when the atlas grows.
    const font_glyph_info a_after = font_glyph(font, 'A');
    EXPECT_EQ((std::vector<int>{a_after.x0, a_after.y0, a_after.x1, a_after.y1}),
              (std::vector<int>{a.x0, a.y0, a.x1, a.y1}));
    EXPECT_EQ(pixels_of(a_after), a_pixels);
    // Cached glyphs are not rasterised again.
    font_glyph(font, 0x4E00);
    // 0x4E00 was added in the loop above, so asking for it again must not change the height.
    EXPECT_EQ(font_atlas(font).height, atlas.height);
    font_destroy(font);
}

// ---- Alerts and drawing ----

namespace {

// Carries the exit code out of the alert path as an exception, so a fatal alert returns control to
// the test instead of ending the process.
struct alert_exit { int code; };
[[noreturn]] void throwing_exit(int code) { throw alert_exit{code}; }
// Holds the text of each message box shown. It is cleared in SetUp and for each case, so the count
// checks one font_create at a time.
std::vector<std::string> g_boxes;
// The title argument is ignored; only the text is checked.
void record_box(const char*, const char* text) { g_boxes.push_back(text); }

// Slot 1 is red; every other slot is blue, so a wrong slot shows.
void test_palette(int slot, float rgb[3])
{
    rgb[0] = slot == 1 ? 1.0f : 0.0f;
    rgb[1] = 0;
    rgb[2] = slot == 1 ? 0.0f : 1.0f;
}

// Each test gets a fresh temp dir with its own log. The alert hooks are set in SetUp and cleared
// to nullptr in TearDown.
class FontAlerts : public ::testing::Test {
protected:
    void SetUp() override
    {
        tmp_.reset(new rig::temp_dir("skyrelm_font"));
        dir = tmp_->path();
        log_start(dir + "log.txt");
        alert_set_exit(throwing_exit);
        alert_set_message_box(record_box);
        g_boxes.clear();
    }
    void TearDown() override
    {
        alert_set_exit(nullptr);
        alert_set_message_box(nullptr);
        // The log is closed before the temp dir it lives in is removed.
        log_close();
        tmp_.reset();
    }
    std::unique_ptr<rig::temp_dir> tmp_;
    std::string dir;
};

class FontDraw : public ::testing::Test {
protected:
    void SetUp() override
    {
        gl_test::ignore_driver_leaks();
        // Without an X display, SDL is told to use its offscreen video driver, so the draws still
        // run.
        if (!std::getenv("DISPLAY")) setenv("SDL_VIDEODRIVER", "offscreen", 1);
        ASSERT_TRUE(open_main_window(640, 480)) << SDL_GetError();
        gl_test::pin_loaded_libraries();
        int w, h;
        main_window_size(&w, &h);
        // The projection matches the window size, so drawing coordinates map one to one onto
        // window pixels, which the pixel reads below rely on.
        set_interface_projection(w, h);
        font_set_palette(test_palette);
        clear();
    }
    void TearDown() override
    {
        // Palette and origin are global font state. They are put back to nullptr and zero before
        // the window closes.
        font_set_palette(nullptr);
        font_set_origin(0, 0);
        tman_shutdown();
        close_main_window();
        gl_test::check_leaks_now();
    }
    void clear()
    {
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    // Red channel of one window row, left to right.
    std::vector<int> row(int y)
    {
        // Holds the RGBA bytes of one 640-pixel row. glReadPixels counts y from the bottom of the
        // window, so larger y is higher on screen.
        std::vector<unsigned char> p(640 * 4);
        glReadPixels(0, y, 640, 1, GL_RGBA, GL_UNSIGNED_BYTE, p.data());
        std::vector<int> red;
        for (int x = 0; x < 640; ++x) red.push_back(p[x * 4]);
        return red;
    }
    // First and last column of the row with any red (glyph edges carry
    // partial coverage); -1 when none.
    std::pair<int, int> red_span(int y)
    {
        const std::vector<int> r = row(y);
        int first = -1, last = -1;
        for (int x = 0; x < 640; ++x)
            if (r[x] > 0) {
                if (first < 0) first = x;
                last = x;
            }
        return {first, last};
    }
};

}  // namespace

TEST_F(FontAlerts, UnusableFontDataIsAFatalAlert)
{
    // The first 600 bytes of the embedded DejaVu data make a file that starts like a font but
    // cannot be processed.
    const resource_range dejavu = find_resource("DejaVuSans.ttf");
    ASSERT_NE(dejavu.begin, nullptr);
    rig::write_file(dir + "cut.ttf", std::string(dejavu.begin, dejavu.begin + 600));
    rig::write_file(dir + "empty.ttf", "");
    struct Case { const char* what; std::string path; const char* detail; int line; } cases[] = {
        {"truncated font file", dir + "cut.ttf", "(Free-type could not process the .ttf file.)", 175},
        {"empty font file", dir + "empty.ttf", "(Free-type could not process the .ttf file.)", 175},
        {"missing resource", "RESOURCE:NoSuchFont.ttf", "(Free-type could not process the .ttf file.)", 175},
        {"missing file", dir + "absent.ttf", "(We could not open the file and read its contents.)", 168},
    };
    for (const Case& c : cases) {
        // A fatal alert closes the log: one log per case.
        const std::string log = dir + "log-" + std::to_string(c.line) + "-" + std::to_string(&c - cases) + ".txt";
        log_start(log);
        g_boxes.clear();
        int code = -1;
        try {
            // An empty fallback path is passed so that only the primary path is under test.
            font_destroy(font_create(c.path, "", 10.5f, 2));
        } catch (const alert_exit& e) {
            code = e.code;
        }
        // The fatal alert must exit with code 0 after exactly one message box naming the path and
        // the cause.
        EXPECT_EQ(code, 0) << c.what;
        ASSERT_EQ(g_boxes.size(), 1u) << c.what;
        EXPECT_EQ(g_boxes[0], "Error: unable to make font from file\n" + c.path + "\n" + c.detail + "\n") << c.what;
        // The log is flushed so read_file sees the entry. The entry must carry the tag from the
        // table: 175 with the processing detail, 168 with the open detail.
        flush_log();
        EXPECT_NE(rig::read_file(log).find("(OGL_font:" + std::to_string(c.line) + ")"), std::string::npos)
            << c.what;
    }
    // A bad fallback face is as fatal as a bad primary one.
    int code = -1;
    try {
        // Here the primary is good and the fallback is the truncated file, with 0 as the last
        // argument instead of 2.
        font_destroy(font_create("RESOURCE:DejaVuSans.ttf", dir + "cut.ttf", 10.5f, 0));
    } catch (const alert_exit& e) {
        code = e.code;
    }
    EXPECT_EQ(code, 0);
}

TEST_F(FontDraw, GlyphLandsWhereItsRectangleSays)
{
    FONT_obj* font = font_for_kind(FONT_REGULAR);
    // The full block fills its rectangle, so the lit span on a row must equal the glyph's width.
    const font_glyph_info g = font_glyph(font, 0x2588);
    ASSERT_EQ(g.error, 0);
    // Both sizes must exceed 2 pixels, so that the middle, top and bottom rows are distinct.
    const int w = g.x1 - g.x0, h = g.y1 - g.y0;
    ASSERT_GT(w, 2);
    ASSERT_GT(h, 2);
    const float adv = g.advance;
    // left and baseline are the expected pen position in whole pixels. Fractions are floored,
    // centring subtracts half the advance and right alignment the whole advance: an advance of 9
    // centred at 320 starts at floor(315.5) = 315. The origin is added to both x and y.
    struct Case { const char* what; int align; float x, y, origin_x, origin_y; int left; int baseline; } cases[] = {
        {"left", ALIGN_LEFT, 40, 100, 0, 0, 40, 100},
        {"left, fraction rounds down", ALIGN_LEFT, 40.7f, 100.6f, 0, 0, 40, 100},
        {"centred", ALIGN_CENTRE, 320, 200, 0, 0, static_cast<int>(std::floor(320 - adv / 2)), 200},
        {"right", ALIGN_RIGHT, 600, 300, 0, 0, static_cast<int>(std::floor(600 - adv)), 300},
        {"dialog origin added", ALIGN_LEFT, 40, 100, 200, 150, 240, 250},
    };
    for (const Case& c : cases) {
        clear();
        font_set_origin(c.origin_x, c.origin_y);
        // A single line returns its own y unchanged.
        EXPECT_FLOAT_EQ(font_draw(1, c.x, c.y, k_block, 0, FACE_REGULAR, c.align, 1), c.y) << c.what;
        font_set_origin(0, 0);
        // The glyph's left and bottom offsets place its rectangle from the pen. Rows are checked
        // at the middle, at both edges and one row beyond each edge.
        const int x0 = c.left + g.left, y0 = c.baseline + g.bottom;
        EXPECT_EQ(red_span(y0 + h / 2), std::make_pair(x0, x0 + w - 1)) << c.what;
        // Full red inside shows that palette slot 1 was used; any other slot would be blue.
        EXPECT_EQ(row(y0 + h / 2)[x0 + w / 2], 255) << c.what << ": the slot's colour inside";
        EXPECT_EQ(red_span(y0), std::make_pair(x0, x0 + w - 1)) << c.what << ": bottom row";
        EXPECT_EQ(red_span(y0 + h - 1), std::make_pair(x0, x0 + w - 1)) << c.what << ": top row";
        EXPECT_EQ(red_span(y0 - 1).first, -1) << c.what << ": below";
        EXPECT_EQ(red_span(y0 + h).first, -1) << c.what << ": above";
    }
}

TEST_F(FontDraw, EveryLineIsAlignedOnItsOwn)
{
    const font_glyph_info g = font_glyph(font_for_kind(FONT_REGULAR), 0x2588);
    const std::string three = std::string(k_block) + k_block + k_block;
    const float h = font_line_height(font_for_kind(FONT_REGULAR));
    struct Case { const char* what; int align; float x; } cases[] = {
        {"centred", ALIGN_CENTRE, 320},
        {"right", ALIGN_RIGHT, 500},
    };
    for (const Case& c : cases) {
        clear();
        // Line one is one block and line two is three blocks, with no wrap limit. The second
        // baseline is 300 - h, floored as the pen position is.
        const float end_y = font_draw(1, c.x, 300, std::string(k_block) + "\n" + three, 0, FACE_REGULAR, c.align, 1);
        EXPECT_FLOAT_EQ(end_y, 300 - h) << c.what;
        // Rows are read 2 pixels above each line's glyph bottom, inside the blocks.
        const std::pair<int, int> one = red_span(300 + g.bottom + 2);
        const std::pair<int, int> second = red_span(static_cast<int>(std::floor(300 - h)) + g.bottom + 2);
        ASSERT_GE(one.first, 0) << c.what;
        ASSERT_GE(second.first, 0) << c.what;
        // The second line must be more than twice as wide, so it was drawn with its own width and
        // not stretched or merged with the first.
        EXPECT_GT(second.second - second.first, 2 * (one.second - one.first)) << c.what;
        // Centred lines share a centre within 1.5 pixels, near x. Right-aligned lines share their
        // last lit column, just left of x.
        if (c.align == ALIGN_CENTRE) {
            EXPECT_NEAR((one.first + one.second) / 2.0, (second.first + second.second) / 2.0, 1.5) << c.what;
            EXPECT_NEAR((one.first + one.second + 1) / 2.0, c.x, 2) << c.what;
        } else {
            EXPECT_EQ(one.second, second.second) << c.what;
            EXPECT_NEAR(one.second + 1, c.x, 2) << c.what;
        }
    }
}

TEST_F(FontDraw, AtlasUploadsOnlyAfterNewGlyphsAndGrowthKeepsTheLook)
{
    FONT_obj* font = font_for_kind(FONT_REGULAR);
    font_draw(1, 20, 400, "Hi there", 0, FACE_REGULAR, ALIGN_LEFT, 1);
    // The upload count is taken after the first draw, which may itself have added glyphs.
    const int uploads = font_atlas(font).uploads;
    std::vector<std::vector<int>> before;
    // Rows 395 to 411 around baseline 400 are kept as the reference look.
    for (int y = 395; y < 412; ++y) before.push_back(row(y));

    clear();
    font_draw(1, 20, 400, "Hi there", 0, FACE_REGULAR, ALIGN_LEFT, 1);
    EXPECT_EQ(font_atlas(font).uploads, uploads) << "nothing new, no upload";

    const int height = font_atlas(font).height;
    // The atlas is grown through font_glyph alone, without drawing. The next draw must then upload
    // exactly once and look the same pixel for pixel.
    for (uint32_t cp = 0x5000; cp < 0x5000 + 1500; ++cp) font_glyph(font, cp);
    ASSERT_GT(font_atlas(font).height, height);
    clear();
    font_draw(1, 20, 400, "Hi there", 0, FACE_REGULAR, ALIGN_LEFT, 1);
    EXPECT_EQ(font_atlas(font).uploads, uploads + 1);
    std::vector<std::vector<int>> after;
    int lit = 0;
    for (int y = 395; y < 412; ++y) {
        after.push_back(row(y));
        for (int r : after.back()) lit += r > 0;
    }
    // Without this, the equality below would also pass with both images blank.
    EXPECT_GT(lit, 20) << "the text is drawn";
    EXPECT_EQ(after, before);
}

TEST_F(FontDraw, LongTextPassesTheBatchSize)
{
    // 1100 blocks, 63 to a line of the 10-unit fixed face: the 1025th quad
    // starts a second batch.
    const font_glyph_info g = font_glyph(font_for_kind(FONT_BOLD), 0x2588);
    const float h = font_line_height(font_for_kind(FONT_BOLD));
    std::string text;
    for (int i = 0; i < 1100; ++i) text += k_block;
    const float top = 460;
    // A limit of 635 holds 63 ten-unit characters (630). 1100 blocks need 18 lines, since 17 full
    // lines hold 1071, so the end y is 18 line heights down.
    const float end_y = font_draw(1, 0, top, text, 635, FACE_FIXED10, ALIGN_LEFT, 1);
    EXPECT_FLOAT_EQ(end_y, top - 18 * h);
    for (int index : {0, 1023, 1024, 1099}) {
        const int line = index / 63, column = index % 63;
        const int y = static_cast<int>(std::floor(top - line * h)) + g.bottom + (g.y1 - g.y0) / 2;
        // The pen x is column times 10, since the fixed face advances 10 per character and the
        // text starts at x 0.
        const int x = column * 10 + g.left + (g.x1 - g.x0) / 2;
        EXPECT_EQ(row(y)[x], 255) << "glyph " << index;
    }
    // Nothing after the last one.
    const int y_last = static_cast<int>(std::floor(top - 17 * h)) + g.bottom + (g.y1 - g.y0) / 2;
    EXPECT_EQ(row(y_last)[29 * 10 + g.left + 1], 0);
}
