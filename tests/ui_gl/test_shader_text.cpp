// The text side of shaders and the arithmetic of the draw state, without a
// GL context: variant keys, prefixes, version headers, include expansion
// and its log lines, scissor boxes, immediate-drawing indices and splitting.
#include <gtest/gtest.h>

#include <memory>

#include <map>

#include "OGL/OGL_context.h"
#include "OGL/OGL_extensions.h"
#include "OGL/OGL_shader.h"
#include "services/hl_log.h"
#include "rig/nginx_rig.h"
#include "rig/toolkit.h"
#include "ui/ui_test_util.h"

namespace {

// Each pair is a variable name and its count of values. A variant key is a mixed-radix number over
// these counts, with FOG as the lowest digit. For example, {1, 2, 0, ...} gives 1 + 2 * 2 = 5.
const std::vector<shader_variable> k_legacy_vars = {{"FOG", 2}, {"NUM_TU", 3}, {"GAMMA", 2},
                                                     {"LIT", 2}, {"TONE_MAPPING", 2}, {"ALPHA_TEST", 3}};

// Include expansion over an in-memory set of files, with the log caught.
class Includes : public ::testing::Test {
protected:
    void SetUp() override { log.hold_clock(); }
    // The lambda is the only file source. A name missing from files returns false, which
    // expand_includes treats as a missing include: the directive is left in place and nothing is
    // logged. Depth defaults to 10, the same depth the resource test uses.
    std::string expand(const std::string& text, int depth = 10)
    {
        return expand_includes(text, depth, [this](const std::string& name, std::string* out) {
            auto it = files.find(name);
            if (it == files.end()) return false;
            *out = it->second;
            return true;
        });
    }
    std::string log_text() { return log.text(); }
    rig::log_capture log;
    std::map<std::string, std::string> files;
};

}  // namespace

TEST(ShaderVariant, KeysRoundTripWithTheFirstVariableLeastSignificant)
{
    struct Case { std::vector<int> values; uint64_t key; } cases[] = {
        {{0, 0, 0, 0, 0, 0}, 0},
        {{1, 0, 0, 0, 0, 0}, 1},
        {{0, 1, 0, 0, 0, 0}, 2},
        {{1, 2, 0, 0, 0, 0}, 5},
        {{0, 0, 1, 0, 0, 0}, 6},
        {{0, 1, 0, 0, 0, 2}, 2 + 2 * 2 * 3 * 2 * 2 * 2},
        {{1, 2, 1, 1, 1, 2}, 2 * 3 * 2 * 2 * 2 * 3 - 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shader_variant_key(k_legacy_vars, c.values), c.key);
        EXPECT_EQ(shader_variant_values(k_legacy_vars, c.key), c.values) << c.key;
    }
}

TEST(ShaderVariant, ProgramPrefix)
{
    shader_family f;
    f.variables = k_legacy_vars;
    // One #define per variable, in declaration order, each with its decoded value.
    EXPECT_EQ(shader_program_prefix(f, shader_variant_key(k_legacy_vars, {0, 1, 0, 0, 0, 2})),
              "#define FOG 0\n#define NUM_TU 1\n#define GAMMA 0\n#define LIT 0\n#define TONE_MAPPING 0\n"
              "#define ALPHA_TEST 2\n");
    shader_family empty;
    // A family with no variables and no base prefix still yields a non-empty comment line. A base
    // prefix replaces that line.
    EXPECT_EQ(shader_program_prefix(empty, 0), "// no prefix\n");
    empty.base_prefix = "#define X 1\n";
    EXPECT_EQ(shader_program_prefix(empty, 0), "#define X 1\n");
    shader_family huge;
    huge.base_prefix = std::string(3000, 'x');
    // A 3000-byte base prefix comes back cut to 2047 bytes.
    EXPECT_EQ(shader_program_prefix(huge, 0).size(), 2047u) << "bounded by its 2048-byte buffer";
}

TEST(ShaderVariant, VersionHeaderAndCapabilityPrefix)
{
    struct Case { int glsl; const char* header; } cases[] = {
        {100, ""}, {119, ""}, {120, "#version 120\n"}, {129, "#version 120\n"}, {130, "#version 130\n"},
        {149, "#version 130\n"}, {150, "#version 150 compatibility\n"}, {450, "#version 150 compatibility\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(shader_version_header(c.glsl), c.header) << c.glsl;

    ogl_caps caps;
    caps.first_gen_shaders = true;
    caps.ubo_avail = true;
    // The whole prefix is compared as exact text, so adding a define or reordering them changes
    // this expectation. HAS_UBO is 1 here with ubo_avail set.
    EXPECT_EQ(shader_capability_prefix(caps, false),
              "#define APL 0\n#define IBM 1\n#define LIN 0\n#define MOBILE 0\n#define LIMITED 1\n#define HAS_GSHADER 0\n"
              "#define HAS_SRGB 0\n#define HAS_SHADER_LOD 0\n#define HAS_UBO 1\n#define HAS_ARRAY_TEX 0\n");
}

TEST_F(Includes, ExpandsNestedFilesAndLeavesMissingOnesAlone)
{
    files["a.glsl"] = "A1\n#include \"b.glsl\"\nA2\n";
    files["b.glsl"] = "B\n";
    // Each inserted file keeps the newline that followed its directive, hence the blank lines
    // after B and after A2. A directive in the middle of a line naming an unknown file stays
    // verbatim.
    EXPECT_EQ(expand("top\n#include \"a.glsl\"\nend #include \"gone.glsl\" tail"),
              "top\nA1\nB\n\nA2\n\nend #include \"gone.glsl\" tail");
    EXPECT_EQ(log_text(), "") << "a missing file is silent";
}

TEST_F(Includes, SelfIncludeExpandsTenTimesThenLogsOnce)
{
    files["loop.glsl"] = "x#include \"loop.glsl\"";
    const std::string out = expand(files["loop.glsl"]);
    // The outer text plus ten nested expansions give eleven 'x'. At the depth limit the directive
    // stays unexpanded, and the loop message is logged exactly once.
    EXPECT_EQ(out, std::string(11, 'x') + "#include \"loop.glsl\"");
    EXPECT_EQ(rig::count_of(log_text(), "Aborted #include directive because loop.glsl is part of an include-infinite loop, "
                                "or at least too many includes.\n"),
              1);
}

TEST_F(Includes, MissingClosingQuoteStopsThatFile)
{
    files["b.glsl"] = "B";
    // The first directive expands to B. The second has no closing quote anywhere after it, so
    // expansion stops there and the rest of the text, including the unquoted third directive, is
    // copied unchanged.
    EXPECT_EQ(expand("#include \"b.glsl\" then #include \"b.glsl\n#include b.glsl"),
              "B then #include \"b.glsl\n#include b.glsl");
    // The expected message must match the logged text character for character.
    EXPECT_NE(log_text().find("Aborted #include directive because there was no closign quote.\n"), std::string::npos);
}

TEST_F(Includes, InsertedTextIsNotSearchedAgainAtThisLevel)
{
    // The included file itself contains a directive only as inserted text at
    // depth 0: it stays, and the loop line is logged.
    files["one.glsl"] = "#include \"two.glsl\"";
    files["two.glsl"] = "2";
    // With depth 1, one.glsl is inserted, but its own directive is not searched again at that
    // level. It stays, and the abort message names two.glsl.
    EXPECT_EQ(expand("#include \"one.glsl\"", 1), "#include \"two.glsl\"");
    EXPECT_NE(log_text().find("Aborted #include directive because two.glsl"), std::string::npos);
}

TEST(ShaderResources, EmbeddedShadersIncludeThePrefix)
{
    for (const char* name : {"legacy.glsl", "font.glsl"}) {
        std::string text;
        ASSERT_TRUE(shader_read_resource(name, &text)) << name;
        // The two-argument form resolves names against the embedded shader resources. The checks
        // show prefix.glsl is found and supplies HAS_CORE.
        const std::string expanded = expand_includes(text, 10);
        EXPECT_EQ(expanded.find("#include \"prefix.glsl\""), std::string::npos) << name;
        EXPECT_NE(expanded.find("HAS_CORE"), std::string::npos) << name;
    }
    std::string legacy;
    ASSERT_TRUE(shader_read_resource("legacy.glsl", &legacy));
    EXPECT_NE(expand_includes(legacy, 10).find("#include \"tone_map.glsl\""), std::string::npos)
        << "no such resource: the directive stays for the compiler to skip";
}

TEST(Scissor, BoxRoundsOutward)
{
    struct Case { float x, y, w, h; int box[4]; } cases[] = {
        {0.5f, 0.5f, 10, 10, {0, 0, 11, 11}},
        {0, 0, 10, 10, {0, 0, 10, 10}},
        {2.25f, 3.75f, 0.5f, 0.25f, {2, 3, 1, 1}},
        {-1.5f, -0.5f, 3, 1, {-2, -1, 4, 2}},
        {5, 5, -3, 0, {5, 5, 0, 0}},
    };
    for (const Case& c : cases) {
        int box[4];
        scissor_box_for(c.x, c.y, c.w, c.h, box);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(box[i], c.box[i]) << c.x << "," << c.y << " " << c.w << "x" << c.h;
    }
}

TEST(ImmediateDrawing, IndicesPerPrimitive)
{
    struct Case { int prim, n; std::vector<uint16_t> indices; } cases[] = {
        {PRIM_LINES, 5, {0, 1, 2, 3}},
        {PRIM_LINE_STRIP, 3, {0, 1, 1, 2}},
        {PRIM_LINE_LOOP, 3, {0, 1, 1, 2, 2, 0}},
        {PRIM_TRIANGLES, 7, {0, 1, 2, 3, 4, 5}},
        {PRIM_TRIANGLE_STRIP, 5, {0, 1, 2, 2, 1, 3, 2, 3, 4}},
        {PRIM_TRIANGLE_FAN, 5, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
        {PRIM_QUADS, 8, {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7}},
        {PRIM_QUAD_STRIP, 6, {0, 1, 3, 0, 3, 2, 2, 3, 5, 2, 5, 4}},
        {PRIM_POINTS, 3, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint16_t> out;
        immediate_indices(c.prim, c.n, &out);
        EXPECT_EQ(out, c.indices) << "primitive " << c.prim;
    }
}

TEST(ImmediateDrawing, OutgrownPrimitivesCarryWhatTheRestNeeds)
{
    // Each piece drawn, as the x coordinates of its vertices.
    std::vector<std::vector<float>> pieces;
    std::vector<int> modes;
    // Room for 6 vertices. The callback records each flushed piece's x coordinates and its draw
    // mode; the indices are ignored.
    immediate_batch batch(6, [&](int mode, const std::vector<immediate_vertex>& v, const std::vector<uint16_t>&) {
        std::vector<float> xs;
        for (const immediate_vertex& x : v) xs.push_back(x.position[0]);
        pieces.push_back(xs);
        modes.push_back(mode);
    });
    auto draw = [&](int prim, int n) {
        pieces.clear();
        modes.clear();
        batch.begin(prim);
        for (int i = 0; i < n; ++i) batch.vertex({{float(i), 0, 0}, {0, 0, 1}, {1, 1, 1, 1}, {0, 0}});
        batch.end();
    };
    draw(PRIM_LINE_STRIP, 9);
    // When the batch fills, the next piece starts again from the last vertex drawn, so segment 5-6
    // is not lost.
    EXPECT_EQ(pieces, (std::vector<std::vector<float>>{{0, 1, 2, 3, 4, 5}, {5, 6, 7, 8}}));
    draw(PRIM_TRIANGLE_STRIP, 8);
    // A triangle strip carries its last two vertices into the next piece, and a fan carries its
    // centre 0 and its last vertex.
    EXPECT_EQ(pieces, (std::vector<std::vector<float>>{{0, 1, 2, 3, 4, 5}, {4, 5, 6, 7}}));
    draw(PRIM_TRIANGLE_FAN, 8);
    EXPECT_EQ(pieces, (std::vector<std::vector<float>>{{0, 1, 2, 3, 4, 5}, {0, 5, 6, 7}}));
    draw(PRIM_QUADS, 8);  // room rounds down to 4 vertices
    EXPECT_EQ(pieces, (std::vector<std::vector<float>>{{0, 1, 2, 3}, {4, 5, 6, 7}}));
    draw(PRIM_TRIANGLES, 7);  // the last lone vertex makes no triangle: nothing drawn for it
    EXPECT_EQ(pieces, (std::vector<std::vector<float>>{{0, 1, 2, 3, 4, 5}}));
    EXPECT_EQ(modes, (std::vector<int>{PRIM_TRIANGLES}));
    draw(PRIM_LINE_LOOP, 8);  // closes once, back to the very first vertex
    // The loop is drawn as plain lines. Only the final piece closes it, with segment 7-0.
    EXPECT_EQ(pieces, (std::vector<std::vector<float>>{{0, 1, 2, 3, 4, 5}, {5, 6, 7, 0}}));
    EXPECT_EQ(modes, (std::vector<int>{PRIM_LINES, PRIM_LINES}));
}

TEST(Matrices, ColumnMajorProduct)
{
    // translate(10, 20) x scale(2, 3): a point (1, 1) lands on (12, 23).
    const float translate[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 20, 0, 1};
    const float scale[16] = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float m[16];
    // In column-major order the translation sits in m[12] and m[13]. translate x scale scales
    // first: (1 * 2 + 10, 1 * 3 + 20) = (12, 23).
    matrix_multiply(translate, scale, m);
    EXPECT_FLOAT_EQ(m[0] * 1 + m[4] * 1 + m[12], 12);
    EXPECT_FLOAT_EQ(m[1] * 1 + m[5] * 1 + m[13], 23);
}
