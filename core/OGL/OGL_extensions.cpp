// OpenGL capabilities and options.
//
// Index
//   1. Versions
//   2. Capabilities from version and extensions, driver quirks
//   3. Entry points (groups, suffix stripping)
//   4. Limits, switches, card class
//   5. Report
//   6. Minimum requirements, multisampling
//   7. detect_capabilities: the current context in, log and alerts out
#include "OGL/OGL_extensions.h"

#include <SDL.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "OGL/OGL_api.h"
#include "config/settings.h"
#include "services/alert.h"
#include "services/hl_log.h"
#include "services/hl_options.h"
#include "services/translate.h"

ogl_caps g_ogl_caps;
ogl_api ogl;

namespace {

// printf-style helper for the report; the attribute lets the compiler check each format string
// against its arguments.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    // Output longer than 511 characters is cut off, because vsnprintf writes at most sizeof buf
    // bytes including the terminator.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

}  // namespace

// ---- 1. Versions ----

void ogl_parse_version(const std::string& version, int* gl_version, int* driver_build)
{
    // Starts at 100 with build 0, so a string that yields nothing usable reports version 1.0.
    int major = 0, minor = 0, build = 0;
    *gl_version = 100;
    *driver_build = 0;
    // Reads up to three leading numbers. For example, "4.5.13399 Compatibility" gives n = 3,
    // gl_version 450 and driver_build 13399. "2.1 Mesa" gives n = 2, gl_version 210 and build 0.
    const int n = std::sscanf(version.c_str(), "%d.%d.%d", &major, &minor, &build);
    if (n >= 2) {
        *gl_version = major * 100 + minor * 10;
        if (n >= 3) *driver_build = build;
        return;
    }
    // Reached only when fewer than two numbers were read. The first three characters are compared
    // with each prefix, and a later match overwrites an earlier one.
    static const struct { const char* prefix; int value; } prefixes[] = {
        {"1.1", 110}, {"1.2", 120}, {"1.3", 130}, {"1.4", 140}, {"1.5", 150}, {"2.0", 200}, {"2.1", 210},
    };
    for (const auto& p : prefixes)
        if (version.compare(0, 3, p.prefix) == 0) *gl_version = p.value;
}

int ogl_parse_glsl_version(const char* text)
{
    int major = 0, minor = 0;
    char minor_text[16] = "";
    // %15[0-9] keeps the minor digits within minor_text's 16 bytes. Null text, or text without
    // "major.minor", yields 100.
    if (!text || std::sscanf(text, "%d.%15[0-9]", &major, minor_text) != 2) return 100;
    minor = std::atoi(minor_text);
    // "1.2" means 1.20, "1.50" means 1.50
    if (std::strlen(minor_text) == 1) minor *= 10;
    return major * 100 + minor;
}

const char* ogl_card_class_name(int card_class)
{
    // The default branch names the instancing class, so CARD_DX10_INSTANCING and any unlisted
    // value share that text.
    switch (card_class) {
    case CARD_DX9_FIRST_GEN: return "First-generation DX9";
    case CARD_DX9_LATER_GEN: return "Later-generation DX9";
    case CARD_DX10_NO_INSTANCING: return "DX10 - No instancing";
    default: return "DX10 or 11 - With instancing";
    }
}

namespace {

// ---- 2. Capabilities from version and extensions ----

struct evaluator {
    // driver, lookup and store are references. The evaluator exists only inside
    // ogl_evaluate_capabilities, where all three outlive it. r collects everything that call
    // returns.
    const ogl_driver_report& driver;
    const ogl_proc_lookup& lookup;
    const std::function<void(const char*, void*)>& store;
    ogl_caps_result r;

    // A plain substring search over the whole extension string, whether it came from GL_EXTENSIONS
    // or was joined from glGetStringi.
    bool has_ext(const char* name) const { return r.caps.extensions.find(name) != std::string::npos; }

    void capabilities()
    {
        ogl_caps& c = r.caps;
        // Each flag is set when the parsed version already has the feature in core, or when the
        // extension string lists it. For example, with v = 310, ubo_avail is true even without the
        // ARB extension. entry_points() can later clear a flag whose functions are missing.
        const int v = c.gl_version;
        c.aniso_avail = has_ext("GL_EXT_texture_filter_anisotropic");
        c.dis_fog_avail = has_ext("GL_NV_fog_distance");
        c.pbo_avail = v >= 210 || has_ext("GL_ARB_pixel_buffer_object");
        c.shad_lod_avail = has_ext("GL_ARB_shader_texture_lod");
        c.gpu_shad4_avail = v >= 300 || has_ext("GL_EXT_gpu_shader4");
        c.arb_sync = v >= 320 || has_ext("GL_ARB_sync");
        c.seamless_avail = v >= 320 || has_ext("GL_ARB_seamless_cube_map");
        c.timer_avail = v >= 330 || has_ext("GL_EXT_timer_query") || has_ext("GL_ARB_timer_query");
        c.copy_buf_avail = v >= 310 || has_ext("GL_ARB_copy_buffer");
        c.array_tex_avail = v >= 310 || has_ext("GL_EXT_texture_array");
        c.apple_fence = has_ext("GL_APPLE_fence");
        c.pinned_avail = has_ext("GL_AMD_pinned_memory");
        c.fbo_avail = v >= 300 || has_ext("GL_EXT_framebuffer_object") || has_ext("GL_ARB_framebuffer_object");
        c.frameblit_avail = v >= 300 || has_ext("GL_EXT_framebuffer_blit") || has_ext("GL_ARB_framebuffer_object");
        c.drawbuf2_avail = v >= 300 || has_ext("GL_EXT_draw_buffers2");
        c.packed_stencil = v >= 300 || has_ext("GL_EXT_packed_depth_stencil");
        c.tex_float_avail = v >= 300 || has_ext("GL_ARB_texture_float");
        c.texture_rg = v >= 300 || has_ext("GL_ARB_texture_rg");
        c.framebuffer_srgb = v >= 300 || has_ext("GL_ARB_framebuffer_sRGB") || has_ext("GL_EXT_framebuffer_sRGB");
        c.ubo_avail = v >= 310 || has_ext("GL_ARB_uniform_buffer_object");
        c.gshader_avail = v >= 320 || has_ext("GL_ARB_geometry_shader4") || has_ext("GL_EXT_geometry_shader4");
        c.instance_avail = v >= 400 || has_ext("GL_ARB_instanced_arrays");
        c.debug_avail = v >= 430 || has_ext("ARB_debug_output");
    }

    void quirks()
    {
        ogl_caps& c = r.caps;
        // driver_build is the third number of the version string, so this turns sRGB off only for
        // this vendor's builds 1 through 11931. The --use_srgb option keeps it on. Builds parsed
        // as 0 are never affected.
        if (c.vendor == "ATI Technologies Inc." && c.driver_build >= 1 && c.driver_build <= 11931 &&
            c.framebuffer_srgb && !has_option("--use_srgb")) {
            c.framebuffer_srgb = false;
            r.notes.push_back("Disabling sRGB for ATI Catalyst 12-10 and older drivers.\n");
        }
        // For this vendor, a driver without the listed fragment-program extension is marked as
        // having first-generation shaders. switches() can still override this.
        if (c.vendor.find("NVIDIA") != std::string::npos && !has_ext("GL_NV_fragment_program2"))
            c.first_gen_shaders = true;
    }

    // ---- 3. Entry points ----

    // Core name first when allowed and the name carries a suffix.
    void* find(const char* name, bool strip)
    {
        const size_t n = std::strlen(name);
        // n > 3 keeps name + n - 3 inside the string. For example, "glBlitFramebufferEXT" with
        // strip set tries "glBlitFramebuffer" first and falls back to the suffixed name.
        if (strip && n > 3 && (std::strcmp(name + n - 3, "EXT") == 0 || std::strcmp(name + n - 3, "ARB") == 0)) {
            const std::string core(name, n - 3);
            if (void* p = lookup(core.c_str())) return p;
        }
        if (void* p = lookup(name)) return p;
        // A name found under neither spelling leaves a note, which detect_capabilities logs as a
        // warning.
        r.notes.push_back(std::string("WARNING: extension missing proc ") + name +
                          ".  This is a problem with your video driver.\n");
        return nullptr;
    }

    // Looks every name up (each missing one is logged); true when all exist.
    bool group(const std::vector<const char*>& names, bool strip, bool keep = false)
    {
        // all is combined with &= instead of returning early, so every missing name in the group
        // is looked up and noted, not just the first.
        bool all = true;
        for (const char* name : names) {
            void* p = find(name, strip);
            all &= p != nullptr;
            // Pointers are handed to store only for groups called with keep, and only when a store
            // function was supplied. The key drops the suffix exactly when find tried the core
            // name first, so "glActiveTextureARB" is stored as "glActiveTexture" when v > 120.
            if (p && keep && store) {
                std::string key(name);
                if (strip && key.size() > 3 && (key.compare(key.size() - 3, 3, "EXT") == 0 ||
                                                key.compare(key.size() - 3, 3, "ARB") == 0))
                    key.resize(key.size() - 3);
                store(key.c_str(), p);
            }
        }
        return all;
    }

    void entry_points()
    {
        ogl_caps& c = r.caps;
        const int v = c.gl_version;
        bool base = true;
        // base gathers the entry points that every path needs. Vertex-array objects are checked
        // only on 3.0 and later.
        if (v >= 300)
            base &= group({"glBindVertexArray", "glDeleteVertexArrays", "glGenVertexArrays", "glIsVertexArray"},
                          false);
        base &= group({"glActiveTextureARB", "glTexImage3D", "glTexSubImage3D", "glCopyTexSubImage3D", "glBlendColor"},
                      v > 120, true);
        // Suffixed names of a feature that the version brings in core are
        // tried by their core name first.
        if (c.gshader_avail) c.gshader_avail = group({"glProgramParameteriEXT"}, v >= 320);
        if (c.ubo_avail)
            c.ubo_avail = group({"glGetUniformIndices", "glGetActiveUniformsiv", "glGetActiveUniformName",
                                 "glGetUniformBlockIndex", "glGetActiveUniformBlockiv", "glGetActiveUniformBlockName",
                                 "glUniformBlockBinding", "glBindBufferRange", "glBindBufferBase"},
                                false);
        if (c.fbo_avail)
            c.fbo_avail = group({"glIsRenderbufferEXT", "glBindRenderbufferEXT", "glDeleteRenderbuffersEXT",
                                 "glGenRenderbuffersEXT", "glRenderbufferStorageEXT",
                                 "glGetRenderbufferParameterivEXT", "glIsFramebufferEXT", "glBindFramebufferEXT",
                                 "glDeleteFramebuffersEXT", "glGenFramebuffersEXT", "glCheckFramebufferStatusEXT",
                                 "glFramebufferTexture1DEXT", "glFramebufferTexture2DEXT",
                                 "glFramebufferTexture3DEXT", "glFramebufferRenderbufferEXT",
                                 "glGetFramebufferAttachmentParameterivEXT", "glGenerateMipmapEXT"},
                                v >= 300);
        if (c.frameblit_avail) c.frameblit_avail = group({"glBlitFramebufferEXT"}, v >= 300);
        if (c.drawbuf2_avail)
            c.drawbuf2_avail = group({"glColorMaskIndexedEXT", "glGetBooleanIndexedvEXT", "glGetIntegerIndexedvEXT",
                                      "glEnableIndexedEXT", "glDisableIndexedEXT", "glIsEnabledIndexedEXT"},
                                     false);
        if (c.gpu_shad4_avail)
            c.gpu_shad4_avail =
                group({"glGetUniformuivEXT", "glBindFragDataLocationEXT", "glGetFragDataLocationEXT", "glUniform1uiEXT",
                       "glUniform2uiEXT", "glUniform3uiEXT", "glUniform4uiEXT", "glUniform1uivEXT", "glUniform2uivEXT",
                       "glUniform3uivEXT", "glUniform4uivEXT"},
                      v >= 300);
        if (c.arb_sync)
            c.arb_sync = group({"glFenceSync", "glIsSync", "glDeleteSync", "glClientWaitSync", "glWaitSync",
                                "glGetInteger64v", "glGetSynciv"},
                               false);
        if (c.copy_buf_avail) c.copy_buf_avail = group({"glCopyBufferSubData"}, false);
        if (c.array_tex_avail) c.array_tex_avail = group({"glFramebufferTextureLayerEXT"}, v >= 300);
        if (c.instance_avail)
            c.instance_avail =
                group({"glDrawArraysInstancedARB", "glDrawElementsInstancedARB", "glVertexAttribDivisorARB"}, v >= 330);
        if (c.debug_avail)
            c.debug_avail = group({"glDebugMessageControlARB", "glDebugMessageInsertARB", "glDebugMessageCallbackARB",
                                   "glGetDebugMessageLogARB"},
                                  v >= 430);
        // The OGL_GL2_PROCS list expands to one "gl" + name string per entry. They are stored
        // unstripped, matching the "gl" #name keys of the slot table in detect_capabilities.
        std::vector<const char*> gl2;
#define OGL_NAME(type, name) gl2.push_back("gl" #name);
        OGL_GL2_PROCS(OGL_NAME)
#undef OGL_NAME
        base &= group(gl2, false, true);
        // A missing base function does not stop evaluation; detect_capabilities shows an alert for
        // it after logging.
        r.base_missing = !base;
    }

    // ---- 4. Limits, switches, card class ----

    void limits()
    {
        ogl_caps& c = r.caps;
        // Copies the six limits in the order of limit_names in detect_capabilities, which report()
        // prints as the parenthesised list.
        for (int i = 0; i < 6; ++i) c.limits[i] = driver.limits[i];
        if (driver.glsl_failed)
            c.glsl_string = "n/a";
        else if (!driver.glsl)
            c.glsl_string = "<null string>";
        else
            c.glsl_string = driver.glsl;
        // A failed query gives 100, and so does a null string, because ogl_parse_glsl_version
        // returns 100 for null.
        c.glsl_version = driver.glsl_failed ? 100 : ogl_parse_glsl_version(driver.glsl);
        c.max_image_units = driver.max_image_units;
        c.max_tex_coords = driver.max_tex_coords;
        // max_aniso is copied only when the anisotropic extension was found; detect_capabilities
        // queries it only in that case.
        if (c.aniso_avail) c.max_aniso = driver.max_aniso;
        c.max_texture_size = driver.max_texture_size;
        // Index 1 is the upper end of GL_POINT_SIZE_RANGE.
        c.max_point_size = driver.point_size_range[1];
        // At least one texture unit, even if the driver reports zero or fails the query.
        c.tex_units = c.max_image_units < 1 ? 1 : c.max_image_units;
    }

    void switches()
    {
        ogl_caps& c = r.caps;
        // atoi turns a non-numeric value into 0. ogl_evaluate_capabilities can raise the result
        // again to max_image_units after the report.
        if (has_option("--num_units")) c.tex_units = std::atoi(option_value("--num_units").c_str());
        // Checked after the UBO entry points, so a driver with the functions but GLSL below 1.50,
        // for example 130, still loses UBOs.
        if (c.glsl_version < 150 && c.ubo_avail) {
            c.ubo_avail = false;
            r.notes.push_back("No UBOs if GLSL < 1.5.\n");
        }
        if (has_option("--limited_glsl")) c.first_gen_shaders = true;
        // Options are applied in order, so a later one wins when both are given. The unlimited
        // option beats the limited one, --use_shader_lod beats --no_shader_lod, and --no_array_tex
        // beats --use_array_tex.
        if (has_option("--unlimited_glsl")) c.first_gen_shaders = false;
        if (has_option("--no_pbos")) c.pbo_avail = false;
        if (has_option("--no_idx_vram")) c.idx_in_vram = false;
        if (has_option("--no_subtex")) c.subtex = false;
        if (has_option("--no_aniso_filtering")) {
            c.aniso_avail = false;
            c.max_aniso = 1.0f;
        }
        if (has_option("--no_shader_lod")) c.shad_lod_avail = false;
        if (has_option("--no_gpu_shader4")) c.gpu_shad4_avail = false;
        if (has_option("--use_shader_lod")) c.shad_lod_avail = true;
        if (has_option("--no_fbo_blit")) c.frameblit_avail = false;
        if (has_option("--no_threaded_ogl")) c.threaded_avail = false;
        if (has_option("--no_instancing")) c.instance_avail = false;
        if (has_option("--no_tex_rg")) c.texture_rg = false;
        if (has_option("--no_srgb")) c.framebuffer_srgb = false;
        if (has_option("--no_fence")) c.apple_fence = c.arb_sync = false;
        if (has_option("--no_pinned")) c.pinned_avail = false;
        if (has_option("--no_ubos")) c.ubo_avail = false;
        if (has_option("--no_timer")) c.timer_avail = false;
        if (has_option("--use_array_tex")) c.array_tex_avail = true;
        if (has_option("--no_array_tex")) c.array_tex_avail = false;
        // No worker thread ever gets a GL context in the installer.
        c.threaded_avail = false;
        // The class comes from the final flags, after all options. For example, gpu_shader4 and
        // texture_rg without instancing give CARD_DX10_NO_INSTANCING. Without both of the first
        // two, the class falls back to a DX9 class chosen by first_gen_shaders.
        if (c.gpu_shad4_avail && c.texture_rg && c.instance_avail)
            c.card_class = CARD_DX10_INSTANCING;
        else if (c.gpu_shad4_avail && c.texture_rg)
            c.card_class = CARD_DX10_NO_INSTANCING;
        else
            c.card_class = c.first_gen_shaders ? CARD_DX9_FIRST_GEN : CARD_DX9_LATER_GEN;
    }

    // ---- 5. Report ----

    void report()
    {
        const ogl_caps& c = r.caps;
        std::string& s = r.report;
        s += "\n";
        s += "OpenGL Vendor    : " + c.vendor + "\n";
        s += "OpenGL Render    : " + c.renderer + "\n";
        // Shows the parsed pair next to the raw string; "4.5.13399" would print "(450/13399)".
        s += "OpenGL Version   : " + c.version + format(" (%d/%d)\n", c.gl_version, c.driver_build);
        s += "OpenGL Extensions: " + c.extensions + "\n";
        s += "\n";
        // Prints "1" for the core or ARB sync, "apple" for the fence extension only, and "0" for
        // neither.
        const char* fence = c.arb_sync ? "1" : c.apple_fence ? "apple" : "0";
        s += format("threaded_avail   : %d\taniso_avail      : %d\ttimer_avail      : %d\tsync/fence       : %s\n",
                    c.threaded_avail, c.aniso_avail, c.timer_avail, fence);
        s += format("pbo_avail        : %d\tframeblit_avail  : %d\n", c.pbo_avail, c.frameblit_avail);
        s += format("gpu_shad4_avail  : %d\tshad_lod_avail   : %d\tarray_tex_avail  : %d\ttexture_rg       : %d\n",
                    c.gpu_shad4_avail, c.shad_lod_avail, c.array_tex_avail, c.texture_rg);
        s += format("tex_float_avail  : %d\tseamless_avail   : %d\tdrawbuf2_avail   : %d\tpacked_stencil   : %d\n",
                    c.tex_float_avail, c.seamless_avail, c.drawbuf2_avail, c.packed_stencil);
        s += format("framebuffer_srgb : %d\tcopy_buf_avail   : %d\tubo_avail        : %d\tgshader_avail    : %d\n",
                    c.framebuffer_srgb, c.copy_buf_avail, c.ubo_avail, c.gshader_avail);
        s += format("instance_avail   : %d\tdis_fog_avail    : %d\tpinned_avail     : %d\tdebug_avail      : %d\n",
                    c.instance_avail, c.dis_fog_avail, c.pinned_avail, c.debug_avail);
        // Runs before ogl_evaluate_capabilities raises tex_units, so the logged unit count is the
        // value after --num_units.
        s += format("max tex units    : %d (%d/%d)\tmax iso filtering: %f\tmax texture size : %d (hardware limit)\n",
                    c.tex_units, c.max_image_units, c.max_tex_coords, c.max_aniso, c.max_texture_size);
        s += format("max point size   : %f\tidx in vram      : %d\n", c.max_point_size, c.idx_in_vram);
        s += "GLSL Version     :" + c.glsl_string +
             format("/%d\tfirst-gen shaders: %d\t(%d/%d/%d/%d/%d/%d)\n", c.glsl_version, c.first_gen_shaders,
                    c.limits[0], c.limits[1], c.limits[2], c.limits[3], c.limits[4], c.limits[5]);
        // Calls lookup directly instead of find, so a missing function here only drops the remark
        // and adds no note.
        const bool mapped = lookup("glMapBufferRange") && lookup("glFlushMappedBufferRange");
        s += std::string("This video card is: ") + ogl_card_class_name(c.card_class) +
             (mapped ? " (found glMapBufferRange)" : "") + "\n";
    }

    // ---- 6. Minimum requirements, multisampling ----

    void requirements()
    {
        const ogl_caps& c = r.caps;
        std::string refusal;
        // Version below 2.0 is checked first. The framebuffer-object message is chosen only when
        // the version passes.
        if (c.gl_version < 200)
            refusal = translatable("Your graphics hardware cannot support Skyrelm. Skyrelm requires a graphics "
                                   "card with 128 MB of VRAM and pixel shaders.");
        else if (!c.fbo_avail)
            refusal = translatable("Your graphics hardware cannot support Skyrelm. Skyrelm requires a DX9-class "
                                   "graphics card or newer.");
        // A generic software renderer replaces either refusal with the missing-driver message.
        if (!refusal.empty() && c.renderer == "GDI Generic") refusal = translatable("You do not have OpenGL drivers installed!");
        if (!refusal.empty()) {
            ogl_alert_call& a = r.requirement;
            a.line = 983;
            a.texts[0] = translate(refusal);
            // Without --force_run the refusal is fatal. With it, the same finding becomes a
            // warning with different advice and a different support page.
            if (!has_option("--force_run")) {
                a.kind = ALERT_FATAL;
                a.texts[1] = translate("First, try updating or re-installing your graphics drivers.");
                a.texts[2] = translate("If this does not help, check your graphics card specifications.");
                a.texts[3] = settings_web_url() + "/support/";
            } else {
                a.kind = ALERT_WARNING;
                a.texts[1] = translate("Your system does not meet Skyrelm's hardware requirements.");
                a.texts[2] = translate(
                    "You have used the force-run command inline option to run Skyrelm anyway, but it may crash.");
                a.texts[3] = settings_web_url() + "/system-requirements/";
            }
        }
        // Independent of the refusal, so both alerts can be filled and shown one after the other.
        if (c.renderer == "GENERIC" || c.renderer == "Generic" || c.renderer == "generic" ||
            c.renderer == "Mesa GLX Indirect") {
            ogl_alert_call& a = r.generic_warning;
            a.kind = ALERT_WARNING;
            a.line = 996;
            a.texts[0] = translate(
                "I can not find a 3-D accelerator card that can handle OpenGL that has correctly installed drivers.");
            a.texts[1] =
                translate("I will still let you run the simulator, but the frame rate will NOT allow for a good "
                          "simulation.");
            a.texts[2] = translate(
                "For you to fly realistically, you must use Skyrelm version Classic, or get a 3-D accelerator card "
                "that can handle OpenGL.");
            a.texts[3] = settings_web_url() + "/compatible-cards/";
        }
    }

    void multisampling(int requested)
    {
        // samples is GL_SAMPLES of the current framebuffer, which reflects what the driver
        // actually gave, whatever was requested.
        const int samples = driver.samples;
        r.aa_level = requested;
        // The driver setting wins in both directions. Requested 2 with samples 0 becomes 0.
        // Requested 0 with samples 8 becomes level 3, and any sample count other than 4, 8 or 16
        // maps to level 1.
        if (samples < 2 && requested > 0) {
            r.aa_level = 0;
            r.notes.push_back(
                "Note: Skyrelm preferences are set to enable FSAA, but it is disabled by the driver control panel.\n");
        } else if (samples > 1 && requested == 0) {
            r.aa_level = samples == 4 ? 2 : samples == 8 ? 3 : samples == 16 ? 4 : 1;
            r.notes.push_back(
                "Note: Skyrelm preferences are set to disable FSAA, but it is enabled by the driver control panel.\n");
        }
    }
};

}  // namespace

// Works only from the report and the two callbacks, with no GL calls of its own.
ogl_caps_result ogl_evaluate_capabilities(const ogl_driver_report& driver, int requested_aa_level,
                                          const ogl_proc_lookup& lookup,
                                          const std::function<void(const char*, void*)>& store)
{
    // The steps must run in this order. capabilities() needs gl_version, and quirks() reads the
    // flags it set. entry_points() clears flags whose functions are missing. switches() overrides
    // everything before it and decides the card class from the result. requirements() sees the
    // final fbo_avail.
    evaluator e{driver, lookup, store, {}};
    ogl_caps& c = e.r.caps;
    c.vendor = driver.vendor;
    c.renderer = driver.renderer;
    c.version = driver.version;
    c.extensions = driver.extensions;
    ogl_parse_version(c.version, &c.gl_version, &c.driver_build);
    e.capabilities();
    e.quirks();
    e.entry_points();
    e.limits();
    e.switches();
    e.report();
    // Later code may bind every image unit the driver has.
    if (c.max_image_units > c.tex_units) c.tex_units = c.max_image_units;
    e.requirements();
    e.multisampling(requested_aa_level);
    return e.r;
}

// ---- 7. detect_capabilities ----

namespace {

// Turns a null result into an empty string so it can be stored safely.
std::string gl_string(GLenum name)
{
    const GLubyte* s = glGetString(name);
    return s ? reinterpret_cast<const char*>(s) : "";
}

}  // namespace

// Queries the GL context current on the calling thread. It fills g_ogl_caps and the ogl table,
// writes the log, shows alerts, and returns the multisampling level to use.
int detect_capabilities(int requested_aa_level)
{
    ogl_driver_report d;
    d.vendor = gl_string(GL_VENDOR);
    d.renderer = gl_string(GL_RENDERER);
    d.version = gl_string(GL_VERSION);
    d.extensions = gl_string(GL_EXTENSIONS);
    // An empty result also covers a failed GL_EXTENSIONS query. The names are then joined with
    // single spaces so has_ext can search them the same way.
    if (d.extensions.empty()) {
        // A core-style driver lists extensions one by one only.
        auto get_stringi = reinterpret_cast<const GLubyte* (*)(GLenum, GLuint)>(SDL_GL_GetProcAddress("glGetStringi"));
        GLint n = 0;
        glGetIntegerv(GL_NUM_EXTENSIONS, &n);
        // If glGetStringi cannot be found, the loop does not run and the extension string stays
        // empty.
        for (GLint i = 0; get_stringi && i < n; ++i) {
            if (i) d.extensions += ' ';
            d.extensions += reinterpret_cast<const char*>(get_stringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
        }
    }
    static const GLenum limit_names[6] = {GL_MAX_VERTEX_ATTRIBS, GL_MAX_VERTEX_UNIFORM_COMPONENTS,
                                          GL_MAX_VARYING_FLOATS, GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS,
                                          GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS, GL_MAX_FRAGMENT_UNIFORM_COMPONENTS};
    for (int i = 0; i < 6; ++i) glGetIntegerv(limit_names[i], &d.limits[i]);
    // Drains earlier errors, so the error check after the GLSL query reflects only that query.
    while (glGetError() != GL_NO_ERROR) {
    }
    const GLubyte* glsl = glGetString(GL_SHADING_LANGUAGE_VERSION);
    d.glsl_failed = glGetError() != GL_NO_ERROR;
    // Holds a copy of the driver's text, so d.glsl points at storage owned here instead of at the
    // driver's buffer.
    static std::string glsl_text;
    glsl_text = glsl ? reinterpret_cast<const char*>(glsl) : "";
    d.glsl = glsl ? glsl_text.c_str() : nullptr;
    glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &d.max_image_units);
    glGetIntegerv(GL_MAX_TEXTURE_COORDS, &d.max_tex_coords);
    if (d.extensions.find("GL_EXT_texture_filter_anisotropic") != std::string::npos)
        glGetFloatv(0x84FF /* GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT */, &d.max_aniso);
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &d.max_texture_size);
    glGetFloatv(GL_POINT_SIZE_RANGE, d.point_size_range);
    glGetIntegerv(GL_SAMPLES, &d.samples);
    // Discards errors from any limit query this context rejects; the affected field keeps whatever
    // value d started with.
    while (glGetError() != GL_NO_ERROR) {
    }

    struct slot { const char* name; void** where; };
    // Built once, mapping "gl" + name to the address of the matching member of ogl, for both proc
    // lists.
    static const slot slots[] = {
#define OGL_SLOT(type, name) {"gl" #name, reinterpret_cast<void**>(&ogl.name)},
        OGL_BASE_PROCS(OGL_SLOT) OGL_GL2_PROCS(OGL_SLOT)
#undef OGL_SLOT
    };
    const ogl_caps_result r = ogl_evaluate_capabilities(
        d, requested_aa_level, [](const char* name) { return SDL_GL_GetProcAddress(name); },
        [](const char* name, void* p) {
            // The store callback looks for an exact name match. A name with no slot is ignored, so
            // only kept groups whose stored keys match a slot fill ogl.
            for (const slot& s : slots)
                if (std::strcmp(s.name, name) == 0) *s.where = p;
        });
    // Published before any alert is shown.
    g_ogl_caps = r.caps;
    for (const std::string& note : r.notes) log_line(LOG_WARN, "OGL", "%s", note.c_str());
    log_write_direct("%s", r.report.c_str());
    if (r.base_missing)
        BTN_alert("Skyrelm requires at least an OpenGL 2.0 driver to run.", "", "", "", ALERT_INTERNAL,
                  "OGL_extensions", 710);
    const ogl_alert_call* alerts[] = {&r.requirement, &r.generic_warning};
    // Only alerts that the evaluator filled are shown; detect_capabilities shows an alert only
    // when its kind is zero or above.
    for (const ogl_alert_call* a : alerts)
        if (a->kind >= 0) BTN_alert(a->texts[0], a->texts[1], a->texts[2], a->texts[3], a->kind, "OGL_extensions", a->line);
    // The level may differ from the one requested when the driver setting disagrees.
    return r.aa_level;
}
