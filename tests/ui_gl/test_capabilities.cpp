// OpenGL capabilities as a pure function of what the driver reports and of
// the switches: versions, extension rules, quirks, entry-point groups, the
// report lines, minimum requirements and the multisampling check.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "OGL/OGL_extensions.h"
#include "services/alert.h"
#include "services/hl_options.h"

namespace {

// A driver that has every entry point except the named ones.
struct fake_procs {
    // Names the lookup reports as absent; every other name resolves. Tests change it between calls
    // to eval.
    std::set<std::string> missing;
    ogl_proc_lookup lookup() const
    {
        // The lambda captures this rather than a copy of the set, so the lookup reads missing as
        // it stands when called. The fake_procs must outlive every use of the lookup.
        return [this](const char* name) -> void* {
            // Every present name gets the same address. It only marks the entry point as found and
            // is not code.
            static int dummy;
            return missing.count(name) ? nullptr : &dummy;
        };
    }
};

// Every field except the four parameters is fixed: GLSL 4.50, 16 image units, 8 texture
// coordinates and a 16384 texture size. The expected values below rely on these, for example the
// tex_units of 16 and the "(16/8)" report line.
ogl_driver_report driver(const std::string& version, const std::string& extensions = "",
                         const std::string& vendor = "Mesa", const std::string& renderer = "llvmpipe")
{
    ogl_driver_report d;
    d.vendor = vendor;
    d.renderer = renderer;
    d.version = version;
    d.extensions = extensions;
    d.glsl = "4.50";
    d.max_image_units = 16;
    d.max_tex_coords = 8;
    d.max_texture_size = 16384;
    // Only the upper end of the point size range is set; the lower end keeps its default.
    d.point_size_range[1] = 255;
    return d;
}

class Capabilities : public ::testing::Test {
protected:
    // parse_options sets switches that outlive the test, so an empty parse clears whatever the
    // last eval set before the next test starts.
    void TearDown() override { parse_options(""); }
    // The switches are parsed before the evaluation so that it sees them. aa is the multisampling
    // level the preferences ask for, and the lookup answers from procs.
    ogl_caps_result eval(const ogl_driver_report& d, const std::string& switches = "", int aa = 0)
    {
        parse_options(switches);
        return ogl_evaluate_capabilities(d, aa, procs.lookup());
    }
    // Notes are matched whole, trailing line feed included, so the expected texts must end in "\n"
    // as the code writes them.
    static bool has_note(const ogl_caps_result& r, const std::string& text)
    {
        for (const std::string& n : r.notes)
            if (n == text) return true;
        return false;
    }
    fake_procs procs;
};

}  // namespace

// The major and minor digits make a number: "2.1.8787" gives 210 with build 8787. Text that does
// not start with a digit ("OpenGL 2.1", "") falls back to 100 with build 0. For GLSL, "1.2" and
// "1.20" both give 120, and a null or non-numeric text gives 100.
TEST(CapabilityVersions, Table)
{
    struct Case { const char* text; int gl, build; } cases[] = {
        {"2.1.8787", 210, 8787},
        {"4.5 (Compatibility Profile) Mesa 22.3.6", 450, 0},
        {"3.3.0 NVIDIA 535.1", 330, 0},
        {"2.1 Mesa", 210, 0},
        {"1.5 something", 150, 0},
        {"2.0", 200, 0},
        {"OpenGL 2.1", 100, 0},
        {"", 100, 0},
        {"1.9", 190, 0},
    };
    for (const Case& c : cases) {
        // Both outputs start at -1, so the test also proves the parser writes them on unparsable
        // text.
        int gl = -1, build = -1;
        ogl_parse_version(c.text, &gl, &build);
        EXPECT_EQ(gl, c.gl) << c.text;
        EXPECT_EQ(build, c.build) << c.text;
    }
    struct Glsl { const char* text; int v; } glsl[] = {
        {"1.2", 120}, {"1.20", 120}, {"1.50 NVIDIA", 150}, {"4.50", 450}, {"1.5", 150}, {nullptr, 100}, {"x", 100},
    };
    for (const Glsl& g : glsl) EXPECT_EQ(ogl_parse_glsl_version(g.text), g.v) << (g.text ? g.text : "null");
}

// GL 3.0 without instanced arrays is DX10 without instancing; the extension or 4.5 adds
// instancing. --no_gpu_shader4 drops 4.5 to later DX9, and --limited_glsl drops it further to
// first-generation DX9. An NVIDIA 2.1 with only FBOs is first-generation unless
// GL_NV_fragment_program2 or --unlimited_glsl is present.
TEST_F(Capabilities, CardClassFromVersionExtensionsAndSwitches)
{
    struct Case { const char* version; const char* ext; const char* vendor; const char* switches; int card; } cases[] = {
        {"3.0.1", "", "Mesa", "", CARD_DX10_NO_INSTANCING},
        {"3.0.1", "GL_ARB_instanced_arrays", "Mesa", "", CARD_DX10_INSTANCING},
        {"4.5.0", "", "Mesa", "", CARD_DX10_INSTANCING},
        {"4.5.0", "", "Mesa", "--no_instancing", CARD_DX10_NO_INSTANCING},
        {"4.5.0", "", "Mesa", "--no_gpu_shader4", CARD_DX9_LATER_GEN},
        {"4.5.0", "", "Mesa", "--no_gpu_shader4 --limited_glsl", CARD_DX9_FIRST_GEN},
        {"4.5.0", "", "Mesa", "--no_tex_rg", CARD_DX9_LATER_GEN},
        {"2.1.0", "GL_EXT_framebuffer_object", "NVIDIA Corporation", "", CARD_DX9_FIRST_GEN},
        {"2.1.0", "GL_EXT_framebuffer_object GL_NV_fragment_program2", "NVIDIA Corporation", "", CARD_DX9_LATER_GEN},
        {"2.1.0", "GL_EXT_framebuffer_object", "NVIDIA Corporation", "--unlimited_glsl", CARD_DX9_LATER_GEN},
        {"2.1.0", "GL_EXT_gpu_shader4 GL_ARB_texture_rg", "Mesa", "", CARD_DX10_NO_INSTANCING},
    };
    for (const Case& c : cases) {
        const ogl_caps_result r = eval(driver(c.version, c.ext, c.vendor), c.switches);
        EXPECT_EQ(r.caps.card_class, c.card) << c.version << " [" << c.ext << "] " << c.switches;
        // Threaded GL is off for every version, extension and switch in the table.
        EXPECT_FALSE(r.caps.threaded_avail);
    }
}

TEST_F(Capabilities, ExtensionRulesBelowTheirVersion)
{
    // GL 2.1: every version-gated feature comes from its extension only.
    const ogl_caps none = eval(driver("2.1.0")).caps;
    EXPECT_TRUE(none.pbo_avail) << "2.1 brings pixel buffers";
    EXPECT_FALSE(none.fbo_avail || none.gpu_shad4_avail || none.arb_sync || none.seamless_avail ||
                 none.timer_avail || none.copy_buf_avail || none.array_tex_avail || none.ubo_avail ||
                 none.gshader_avail || none.instance_avail || none.debug_avail || none.framebuffer_srgb);
    // With the matching extensions, each feature gated above 2.1 turns on at 2.1.
    // "ARB_debug_output" has no "GL_" prefix and still enables debug_avail.
    const ogl_caps all =
        eval(driver("2.1.0",
                    "GL_EXT_texture_filter_anisotropic GL_NV_fog_distance GL_ARB_shader_texture_lod GL_ARB_sync "
                    "GL_ARB_seamless_cube_map GL_ARB_timer_query GL_ARB_copy_buffer GL_EXT_texture_array "
                    "GL_APPLE_fence GL_AMD_pinned_memory GL_ARB_framebuffer_object GL_EXT_draw_buffers2 "
                    "GL_EXT_packed_depth_stencil GL_ARB_texture_float GL_EXT_framebuffer_sRGB "
                    "GL_EXT_geometry_shader4 ARB_debug_output"))
            .caps;
    EXPECT_TRUE(all.aniso_avail && all.dis_fog_avail && all.shad_lod_avail && all.arb_sync && all.seamless_avail &&
                all.timer_avail && all.copy_buf_avail && all.array_tex_avail && all.apple_fence &&
                all.pinned_avail && all.fbo_avail && all.frameblit_avail && all.drawbuf2_avail &&
                all.packed_stencil && all.tex_float_avail && all.framebuffer_srgb && all.gshader_avail &&
                all.debug_avail);
}

TEST_F(Capabilities, SwitchesAndTheirReportLines)
{
    // --no_fence clears both the ARB sync and the Apple fence, even on 4.5 with GL_APPLE_fence
    // listed. Without the switch, 2.1 with the Apple extension reports "apple" and 4.5 reports 1.
    const ogl_caps_result fence = eval(driver("4.5.0", "GL_APPLE_fence"), "--no_fence");
    EXPECT_FALSE(fence.caps.arb_sync);
    EXPECT_FALSE(fence.caps.apple_fence);
    EXPECT_NE(fence.report.find("sync/fence       : 0\n"), std::string::npos) << fence.report;
    EXPECT_NE(eval(driver("2.1.0", "GL_APPLE_fence")).report.find("sync/fence       : apple\n"), std::string::npos);
    EXPECT_NE(eval(driver("4.5.0")).report.find("sync/fence       : 1\n"), std::string::npos);

    // Each "--no_..." switch clears its feature even where the version would grant it. Clearing
    // anisotropic filtering also sets max_aniso to 1.0. --use_shader_lod forces shader LOD on.
    // --num_units=3 shows in the report only.
    const ogl_caps sw = eval(driver("4.5.0", "GL_EXT_texture_filter_anisotropic"),
                             "--num_units=3 --no_pbos --no_idx_vram --no_subtex --no_aniso_filtering --no_fbo_blit "
                             "--no_srgb --no_ubos --no_timer --no_array_tex --use_shader_lod")
                            .caps;
    EXPECT_FALSE(sw.pbo_avail || sw.idx_in_vram || sw.subtex || sw.aniso_avail || sw.frameblit_avail ||
                 sw.framebuffer_srgb || sw.ubo_avail || sw.timer_avail || sw.array_tex_avail);
    EXPECT_EQ(sw.max_aniso, 1.0f);
    EXPECT_TRUE(sw.shad_lod_avail);
    EXPECT_EQ(sw.tex_units, 16) << "after the report the driver's image units win";
    // --use_array_tex grants array textures on 3.0 with no extension present.
    EXPECT_TRUE(eval(driver("3.0.0"), "--use_array_tex").caps.array_tex_avail);
}

TEST_F(Capabilities, OldGlslDropsUniformBuffers)
{
    // The uniform buffer extension is listed, but GLSL 1.20 is below 1.50, so UBOs are dropped and
    // a note says why. With GLSL 1.50 the same driver keeps them.
    ogl_driver_report d = driver("2.1.0", "GL_ARB_uniform_buffer_object");
    d.glsl = "1.20";
    const ogl_caps_result r = eval(d);
    EXPECT_FALSE(r.caps.ubo_avail);
    EXPECT_TRUE(has_note(r, "No UBOs if GLSL < 1.5.\n"));
    EXPECT_NE(r.report.find("ubo_avail        : 0"), std::string::npos);
    d.glsl = "1.50";
    EXPECT_TRUE(eval(d).caps.ubo_avail);
}

TEST_F(Capabilities, OldAtiDriversLoseSrgb)
{
    // For the ATI vendor string, a build number from 1 to 11931 loses sRGB and 11932 keeps it. A
    // version with no build number (build 0) keeps it, and --use_srgb overrides the cut.
    struct Case { const char* version; const char* switches; bool srgb; } cases[] = {
        {"3.3.11931", "", false},
        {"3.3.11932", "", true},
        {"3.3.1", "", false},
        {"3.3.0", "", true},  // no build number
        {"3.3.11931", "--use_srgb", true},
    };
    for (const Case& c : cases) {
        const ogl_caps_result r = eval(driver(c.version, "", "ATI Technologies Inc."), c.switches);
        EXPECT_EQ(r.caps.framebuffer_srgb, c.srgb) << c.version << " " << c.switches;
        EXPECT_EQ(has_note(r, "Disabling sRGB for ATI Catalyst 12-10 and older drivers.\n"), !c.srgb) << c.version;
    }
}

TEST_F(Capabilities, MissingEntryPointsSwitchTheirFeatureOffOrFailTheBase)
{
    // A feature fails only when all of its names are missing, suffixed and plain. For example,
    // with only glGenerateMipmap gone, glGenerateMipmapEXT still gives FBOs. Missing base entry
    // points set base_missing and leave the feature flags as they were.
    struct Case { std::set<std::string> missing; bool base_missing; bool fbo, ubo, instancing; } cases[] = {
        {{}, false, true, true, true},
        {{"glGenerateMipmapEXT", "glGenerateMipmap"}, false, false, true, true},
        {{"glGenerateMipmap"}, false, true, true, true},  // the suffixed name still serves
        {{"glBindBufferBase"}, false, true, false, true},
        {{"glVertexAttribDivisorARB", "glVertexAttribDivisor"}, false, true, true, false},
        {{"glActiveTexture", "glActiveTextureARB"}, true, true, true, true},
        {{"glCreateShader"}, true, true, true, true},
        {{"glBindVertexArray"}, true, true, true, true},
    };
    for (const Case& c : cases) {
        procs.missing = c.missing;
        const ogl_caps_result r = eval(driver("4.5.0"));
        // The first missing name in set order labels a failing case.
        const std::string first = c.missing.empty() ? "" : *c.missing.begin();
        EXPECT_EQ(r.base_missing, c.base_missing) << first;
        EXPECT_EQ(r.caps.fbo_avail, c.fbo) << first;
        EXPECT_EQ(r.caps.ubo_avail, c.ubo) << first;
        EXPECT_EQ(r.caps.instance_avail, c.instancing) << first;
    }
    // With both blit names missing, blitting is off and the warning note names the EXT entry
    // point.
    procs.missing = {"glBlitFramebuffer", "glBlitFramebufferEXT"};
    const ogl_caps_result r = eval(driver("4.5.0"));
    EXPECT_FALSE(r.caps.frameblit_avail);
    EXPECT_TRUE(has_note(r, "WARNING: extension missing proc glBlitFramebufferEXT.  This is a problem with your "
                            "video driver.\n"));
}

TEST_F(Capabilities, ReportLines)
{
    // The report shows the parsed version beside the text ("210/8787"), the image units and
    // texture coordinates behind the unit count ("16/8"), and the six limits 10 to 15 after the
    // GLSL line.
    ogl_driver_report d = driver("2.1.8787", "GL_EXT_framebuffer_object", "Vendor X", "Card Y");
    d.glsl = "1.20 X";
    for (int i = 0; i < 6; ++i) d.limits[i] = 10 + i;
    // The card class line gets the "(found glMapBufferRange)" suffix only when that entry point
    // resolves; the two evals differ in that alone.
    procs.missing = {"glMapBufferRange"};
    const std::string report = eval(d).report;
    const char* lines[] = {
        "\nOpenGL Vendor    : Vendor X\n",
        "OpenGL Render    : Card Y\n",
        "OpenGL Version   : 2.1.8787 (210/8787)\n",
        "OpenGL Extensions: GL_EXT_framebuffer_object\n\n",
        "threaded_avail   : 0\taniso_avail      : 0\ttimer_avail      : 0\tsync/fence       : 0\n",
        "pbo_avail        : 1\tframeblit_avail  : 0\n",
        "max tex units    : 16 (16/8)\tmax iso filtering: 1.000000\tmax texture size : 16384 (hardware limit)\n",
        "GLSL Version     :1.20 X/120\tfirst-gen shaders: 0\t(10/11/12/13/14/15)\n",
        "This video card is: Later-generation DX9\n",
    };
    for (const char* line : lines) EXPECT_NE(report.find(line), std::string::npos) << line << "\n---\n" << report;
    EXPECT_EQ(report.find("found glMapBufferRange"), std::string::npos);
    procs.missing.clear();
    EXPECT_NE(eval(d).report.find("This video card is: Later-generation DX9 (found glMapBufferRange)\n"),
              std::string::npos);
}

TEST_F(Capabilities, MinimumRequirements)
{
    const std::string dx9 =
        "Your graphics hardware cannot support Skyrelm. Skyrelm requires a DX9-class graphics card or newer.";
    const std::string old =
        "Your graphics hardware cannot support Skyrelm. Skyrelm requires a graphics card with 128 MB of VRAM and "
        "pixel shaders.";
    // A kind of -1 means no alert. GL 2.0 passes with FBOs and is refused as pre-DX9 without them.
    // 1.5 is refused as too old even with FBOs. "GDI Generic" on 1.1 is fatal unless --force_run
    // turns it into a warning, and on 4.5 it passes.
    struct Case { const char* version; const char* ext; const char* renderer; const char* switches; int kind; std::string text; } cases[] = {
        {"2.0.0", "GL_EXT_framebuffer_object", "Card", "", -1, ""},
        {"2.0.0", "", "Card", "", ALERT_FATAL, dx9},
        {"1.5.0", "GL_EXT_framebuffer_object", "Card", "", ALERT_FATAL, old},
        {"1.1.0", "", "GDI Generic", "", ALERT_FATAL, "You do not have OpenGL drivers installed!"},
        {"1.1.0", "", "GDI Generic", "--force_run", ALERT_WARNING, "You do not have OpenGL drivers installed!"},
        {"4.5.0", "", "GDI Generic", "", -1, ""},  // a capable driver is never refused
    };
    for (const Case& c : cases) {
        const ogl_caps_result r = eval(driver(c.version, c.ext, "V", c.renderer), c.switches);
        EXPECT_EQ(r.requirement.kind, c.kind) << c.version << " " << c.renderer << " " << c.switches;
        if (c.kind < 0) continue;
        EXPECT_EQ(r.requirement.texts[0], c.text);
        // Every refusal gives the same line. The second text depends only on whether the alert is
        // fatal or a warning, and the fourth text is never empty.
        EXPECT_EQ(r.requirement.line, 983);
        EXPECT_EQ(r.requirement.texts[1], c.kind == ALERT_FATAL
                                              ? "First, try updating or re-installing your graphics drivers."
                                              : "Your system does not meet Skyrelm's hardware requirements.");
        EXPECT_FALSE(r.requirement.texts[3].empty());
    }
    // These three spellings and "Mesa GLX Indirect" draw the generic-driver warning. "generic
    // card" gets none, so the whole renderer name is compared.
    for (const char* renderer : {"GENERIC", "Generic", "generic", "Mesa GLX Indirect"}) {
        const ogl_caps_result r = eval(driver("4.5.0", "", "V", renderer));
        EXPECT_EQ(r.generic_warning.kind, ALERT_WARNING) << renderer;
        EXPECT_EQ(r.generic_warning.line, 996);
    }
    EXPECT_EQ(eval(driver("4.5.0", "", "V", "generic card")).generic_warning.kind, -1);
}

TEST_F(Capabilities, MultisamplingCorrectsTheLevel)
{
    // The level is the log2 of the samples the driver reports: 2 gives 1, 4 gives 2, 8 gives 3 and
    // 16 gives 4. A single sample gives level 0. A note appears when the driver's setting
    // contradicts the requested level: 1 sample with level 2 asked gives "enable" but off; 4
    // samples with 0 asked gives "disable" but on.
    struct Case { int samples, requested, level; bool note_on, note_off; } cases[] = {
        {0, 0, 0, false, false}, {1, 2, 0, true, false}, {4, 0, 2, false, true}, {8, 0, 3, false, true},
        {16, 0, 4, false, true}, {2, 0, 1, false, true}, {4, 2, 2, false, false},
    };
    for (const Case& c : cases) {
        ogl_driver_report d = driver("4.5.0");
        d.samples = c.samples;
        const ogl_caps_result r = eval(d, "", c.requested);
        EXPECT_EQ(r.aa_level, c.level) << c.samples << " " << c.requested;
        EXPECT_EQ(has_note(r, "Note: Skyrelm preferences are set to enable FSAA, but it is disabled by the driver "
                              "control panel.\n"),
                  c.note_on);
        EXPECT_EQ(has_note(r, "Note: Skyrelm preferences are set to disable FSAA, but it is enabled by the driver "
                              "control panel.\n"),
                  c.note_off);
    }
}
