// The embedded atlases and window background against what the widgets read
// from them: sizes, the sampled colour legend and whether its text colours
// read on the frames they are drawn on, the frame strips and nine-slice
// squares (opaque where drawn, middles that tile without seams), the check
// box, tick and close-box sprites, and the navigation captions kept inside
// their spans. Decoded with the program's own decoder from the embedded
// copies, so a file missing from the build fails here too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "TEX/TEX_image.h"
#include "files/resources.h"

namespace {

const char* const k_languages[] = {"English", "French", "German", "Russian", "Italian", "Spanish"};

// A decoded RGBA atlas addressed like the widgets address it: (u, v) with v
// counted upwards from the image's bottom row.
struct atlas {
    tex_image img;
    bool ok = false;
    const uint8_t* at(int u, int v) const
    {
        return &img.pixels[(static_cast<size_t>(v) * img.width + u) * img.channels];
    }
    int alpha(int u, int v) const { return at(u, v)[3]; }
    bool same(int u1, int v1, int u2, int v2) const { return std::equal(at(u1, v1), at(u1, v1) + 4, at(u2, v2)); }
};

const atlas& load(const std::string& name)
{
    static std::map<std::string, atlas> cache;
    auto found = cache.find(name);
    if (found != cache.end()) return found->second;
    atlas& a = cache[name];
    const resource_range r = find_resource(name.c_str());
    if (!r.begin) {
        ADD_FAILURE() << name << " is not embedded";
        return a;
    }
    std::string error;
    const int status = tex_decode(r.begin, static_cast<size_t>(r.end - r.begin), TEX_RGBA, &a.img, &error);
    EXPECT_EQ(status, TEX_DECODED) << name << ": " << error;
    a.ok = status == TEX_DECODED && a.img.channels == 4;
    return a;
}

std::string elements(const char* language) { return std::string("elements_") + language + ".png"; }

// 3-slice strips: cap c, width W, height H, origin (su, sv).
struct strip_place {
    int style;
    bool elements;
    int c, w, h, su, sv;
};
const strip_place k_strips[] = {
    {1, false, 10, 100, 26, 1, 487},   {2, false, 20, 100, 26, 102, 487}, {3, false, 10, 52, 26, 304, 486},
    {4, false, 10, 52, 26, 304, 459},  {5, false, 10, 28, 16, 112, 161}, {6, false, 10, 28, 16, 83, 161},
    {7, false, 10, 65, 24, 240, 242},  {8, false, 7, 16, 16, 289, 219},  {9, false, 10, 51, 26, 262, 133},
    {10, false, 26, 68, 24, 357, 488}, {11, true, 16, 48, 31, 926, 96},  {12, true, 16, 48, 31, 975, 96},
    {13, true, 16, 48, 31, 877, 96},
};

// 9-slice squares: side S at (su, sv); corner width a, bottom and top bands.
struct square_place {
    int type;
    bool elements;
    int side, su, sv;
    double a, bb, bt;
};
const square_place k_squares[] = {
    {14, false, 100, 1, 358, 35, 30, 30},        {15, false, 100, 102, 358, 35, 30, 30},
    {16, false, 100, 203, 358, 35, 30, 30},      {17, false, 100, 304, 358, 35, 30, 30},
    {18, false, 100, 405, 358, 35, 30, 30},      {19, false, 68, 1, 289, 23.8, 20.4, 20.4},
    {20, false, 42, 70, 315, 20, 26, 14},        {21, false, 42, 113, 315, 14.7, 12.6, 12.6},
    {22, false, 44, 440, 12, 15.4, 13.2, 13.2},  {23, true, 41, 982, 2, 14.35, 12.3, 12.3},
};

std::vector<std::string> atlases_of(bool in_elements)
{
    if (!in_elements) return {"interface.png"};
    std::vector<std::string> names;
    for (const char* l : k_languages) names.push_back(elements(l));
    return names;
}

TEST(artwork, atlases_have_the_sizes_their_textures_expect)
{
    struct row {
        std::string name;
        int w, h;
    };
    std::vector<row> rows = {{"interface.png", 512, 512}, {"background.png", 800, 600}, {"map.png", 504, 756}};
    for (const char* l : k_languages) rows.push_back({elements(l), 1024, 128});
    for (const row& r : rows) {
        const atlas& a = load(r.name);
        EXPECT_EQ(a.img.width, r.w) << r.name;
        EXPECT_EQ(a.img.height, r.h) << r.name;
    }
}

double luminance(const uint8_t* p)
{
    double sum = 0;
    const double weight[3] = {0.2126, 0.7152, 0.0722};
    for (int i = 0; i < 3; ++i) {
        const double c = p[i] / 255.0;
        sum += weight[i] * (c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    }
    return sum;
}

double contrast(const uint8_t* a, const uint8_t* b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(artwork, legend_colours_are_opaque_and_text_colours_read_on_their_frames)
{
    const atlas& ui = load("interface.png");
    ASSERT_TRUE(ui.ok);
    // slot -> pixel (x, y) from the image's top-left
    const std::map<int, std::pair<int, int>> legend = {
        {43, {319, 356}}, {44, {319, 364}}, {45, {319, 372}}, {46, {319, 380}}, {47, {319, 388}},
        {49, {319, 396}}, {50, {319, 404}}, {51, {319, 412}}, {52, {319, 420}}, {53, {395, 396}},
        {54, {319, 428}}, {55, {319, 436}}, {56, {319, 444}},
    };
    auto slot = [&](int s) { return ui.at(legend.at(s).first, 511 - legend.at(s).second); };
    for (const auto& [s, xy] : legend) EXPECT_EQ(ui.alpha(xy.first, 511 - xy.second), 255) << "slot " << s;

    const uint8_t current_step[4] = {51, 51, 204, 255};  // the fixed colour of the current step's name
    const uint8_t lit_label[4] = {0, 0, 0, 255};
    const atlas& en = load(elements("English"));
    ASSERT_TRUE(en.ok);
    struct pair {
        const char* what;
        const uint8_t* text;
        const atlas* on;
        int u, v;  // where the text sits on the frame
    };
    const pair pairs[] = {
        {"step names on the wizard panel", slot(54), &en, 982 + 20, 2 + 20},
        {"current step on the wizard panel", current_step, &en, 982 + 20, 2 + 20},
        {"page text on the wizard panel", slot(52), &en, 982 + 20, 2 + 20},
        {"dialog text on a closable dialog", slot(52), &ui, 1 + 50, 358 + 50},
        {"dialog title in the closable dialog's title band", slot(49), &ui, 1 + 50, 358 + 100 - 14},
        {"dialog text on a plain dialog", slot(52), &ui, 102 + 50, 358 + 50},
        {"alert text in an inset", slot(52), &ui, 203 + 50, 358 + 50},
        {"help tip", slot(56), &ui, 304 + 50, 358 + 50},
        {"start-up box title", slot(56), &ui, 405 + 50, 358 + 50},
        {"pop-up list items", slot(47), &ui, 70 + 21, 315 + 21},
        {"push-button label", slot(52), &ui, 304 + 26, 486 + 13},
        {"lit push-button label", slot(52), &ui, 304 + 26, 459 + 13},
        {"dark label on a lit push button", lit_label, &ui, 304 + 26, 459 + 13},
        {"text-field contents", slot(54), &ui, 262 + 25, 133 + 13},
        {"pop-up current choice", slot(47), &ui, 357 + 30, 488 + 12},
    };
    for (const pair& p : pairs) {
        EXPECT_EQ(p.on->alpha(p.u, p.v), 255) << p.what;
        EXPECT_GE(contrast(p.text, p.on->at(p.u, p.v)), 4.5) << p.what;
    }
}

TEST(artwork, frame_strips_are_opaque_across_and_their_middles_tile)
{
    for (const strip_place& s : k_strips) {
        for (const std::string& name : atlases_of(s.elements)) {
            const atlas& a = load(name);
            ASSERT_TRUE(a.ok) << name;
            // the outer half of each cap may hold a rounded end or a margin
            const int mid = s.sv + s.h / 2;
            for (int u = s.su + s.c / 2; u < s.su + s.w - s.c / 2; ++u)
                ASSERT_EQ(a.alpha(u, mid), 255) << name << " style " << s.style << " at u " << u;
            // The middle tile repeats side by side and is filtered linearly,
            // so the texels either side of it must match it too.
            const int top = std::min(s.sv + s.h, a.img.height);
            for (int v = s.sv; v < top; ++v)
                for (int u = s.su + s.c - 1; u <= s.su + s.w - s.c; ++u)
                    ASSERT_TRUE(a.same(u, v, s.su + s.c, v))
                        << name << " style " << s.style << ": seam at u " << u << " v " << v;
        }
    }
}

TEST(artwork, nine_slice_squares_have_opaque_centres_and_seamless_middles)
{
    for (const square_place& q : k_squares) {
        for (const std::string& name : atlases_of(q.elements)) {
            const atlas& a = load(name);
            ASSERT_TRUE(a.ok) << name;
            const int u0 = q.su + static_cast<int>(q.a) - 1, u1 = q.su + static_cast<int>(std::ceil(q.side - q.a));
            const int v0 = q.sv + static_cast<int>(q.bb) - 1, v1 = q.sv + static_cast<int>(std::ceil(q.side - q.bt));
            EXPECT_EQ(a.alpha(q.su + q.side / 2, q.sv + q.side / 2), 255) << name << " type " << q.type;
            // middle columns repeat across every row, middle rows up every column
            for (int v = q.sv; v < q.sv + q.side; ++v)
                for (int u = u0; u <= u1; ++u)
                    ASSERT_TRUE(a.same(u, v, u0, v)) << name << " type " << q.type << ": seam at u " << u << " v " << v;
            for (int u = q.su; u < q.su + q.side; ++u)
                for (int v = v0; v <= v1; ++v)
                    ASSERT_TRUE(a.same(u, v, u, v0)) << name << " type " << q.type << ": seam at u " << u << " v " << v;
        }
    }
}

TEST(artwork, check_box_tick_and_close_box_sprites_are_at_their_places)
{
    const atlas& ui = load("interface.png");
    ASSERT_TRUE(ui.ok);
    struct sprite {
        const char* what;
        int u, v;  // centre
    };
    const sprite sprites[] = {
        {"check box", 148, 187},       {"tick", 148, 206},      {"small check box", 92, 132},
        {"small tick", 92, 151},       {"close box", 129, 187}, {"pressed close box", 129, 206},
    };
    for (const sprite& s : sprites) {
        EXPECT_EQ(ui.alpha(s.u, s.v), 255) << s.what;
        // the 18 x 18 square's outer ring stays clear, so neighbours never bleed in
        for (int i = -9; i < 9; ++i) {
            EXPECT_EQ(ui.alpha(s.u + i, s.v - 9), 0) << s.what;
            EXPECT_EQ(ui.alpha(s.u + i, s.v + 8), 0) << s.what;
            EXPECT_EQ(ui.alpha(s.u - 9, s.v + i), 0) << s.what;
            EXPECT_EQ(ui.alpha(s.u + 8, s.v + i), 0) << s.what;
        }
    }
}

TEST(artwork, navigation_captions_have_ink_inside_their_spans_and_clear_edges)
{
    const std::map<std::string, std::vector<int>> spans = {
        {"English", {0, 56, 145, 246, 357, 489, 605, 691}}, {"French", {0, 91, 172, 284, 477, 695, 874, 958}},
        {"German", {0, 96, 181, 256, 422, 611, 762, 859}},  {"Russian", {0, 75, 144, 211, 346, 422, 501, 616}},
        {"Italian", {0, 54, 212, 312, 480, 673, 840, 921}}, {"Spanish", {0, 60, 156, 269, 421, 606, 789, 892}},
    };
    const int spare = 5;
    const int row_bottoms[] = {46, 0, 23};  // normal, hovered, pressed; 22 tall
    for (const char* language : k_languages) {
        const atlas& a = load(elements(language));
        ASSERT_TRUE(a.ok) << language;
        const std::vector<int>& x = spans.at(language);
        for (int k = 0; k + 1 < static_cast<int>(x.size()); ++k) {
            if (k == spare) continue;
            for (int row : row_bottoms) {
                int ink = 0, edge = 0;
                for (int v = row; v < row + 22; ++v) {
                    for (int u = x[k]; u < x[k + 1]; ++u) {
                        const bool at_edge = u < x[k] + 2 || u >= x[k + 1] - 2;
                        if (at_edge) edge += a.alpha(u, v) != 0;
                        else ink += a.alpha(u, v) >= 128;
                    }
                }
                EXPECT_GT(ink, 0) << language << " sprite " << k << " row " << row << ": no caption";
                EXPECT_EQ(edge, 0) << language << " sprite " << k << " row " << row << ": ink at the span's edge";
            }
        }
    }
}

}  // namespace

// The world map: three 504 x 252 panels from the bottom up (plain, grid,
// satellite) of a plate carree world with 180W at the left and 90S at the
// bottom, every 10-degree cell on 14 x 14 pixels. The picker draws each cell
// on its own from one panel, so the grid lies on each cell's edge pixels and
// nowhere else.
TEST(artwork, world_map_panels_share_the_cell_grid_and_the_geography)
{
    const atlas& a = load("map.png");
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(a.img.width, 504);
    ASSERT_EQ(a.img.height, 756);
    enum { PLAIN = 0, GRID = 252, SATELLITE = 504 };
    auto ring = [](int u, int v) { return u % 14 == 0 || u % 14 == 13 || v % 14 == 0 || v % 14 == 13; };
    int ring_changed = 0, ring_pixels = 0;
    for (int v = 0; v < 252; ++v)
        for (int u = 0; u < 504; ++u) {
            if (!ring(u, v)) {
                ASSERT_TRUE(a.same(u, PLAIN + v, u, GRID + v)) << "grid panel off the grid at " << u << "," << v;
                continue;
            }
            ++ring_pixels;
            if (!a.same(u, PLAIN + v, u, GRID + v)) ++ring_changed;
        }
    EXPECT_GT(ring_changed, ring_pixels * 9 / 10) << "the grid panel draws its grid on the cells' edges";

    // Land and sea where the world has them, in both pictures: the middle of
    // a cell by its south-west corner; sea is bluer than red, land is not.
    struct place {
        const char* what;
        int latitude, longitude;
        bool land;
    } places[] = {
        {"Sahara", 20, 10, true},       {"Central Asia", 40, 70, true},    {"Amazon", -10, -60, true},
        {"Australia", -30, 130, true},  {"North America", 40, -100, true}, {"Pacific", 0, -150, false},
        {"South Atlantic", -40, -20, false}, {"Indian Ocean", -30, 70, false},
    };
    for (const place& p : places) {
        const int u = (p.longitude + 180) / 10 * 14 + 7, v = (p.latitude + 90) / 10 * 14 + 7;
        for (int panel : {PLAIN, SATELLITE}) {
            const uint8_t* px = a.at(u, panel + v);
            EXPECT_EQ(px[2] <= px[0], p.land) << p.what << " in panel at v " << panel << ": " << int(px[0]) << " "
                                              << int(px[1]) << " " << int(px[2]);
        }
    }
}
