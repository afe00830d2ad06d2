#pragma once
// What the OpenGL driver can do: versions, extensions, entry points, the
// command-line switches that turn features off (or on), the report in the log
// and the minimum requirements. Filled once on the main thread right after
// the window's context exists, before any texture or shader is made; only
// read afterwards.
//
// The rules are one pure function over what the driver reports
// (ogl_evaluate_capabilities), so they run without a GPU;
// detect_capabilities feeds it from the current context and acts on the
// result (log, alerts, entry points).
#include <functional>
#include <string>
#include <vector>

enum ogl_card_class {
    CARD_DX9_FIRST_GEN = 0,
    CARD_DX9_LATER_GEN = 1,
    CARD_DX10_NO_INSTANCING = 2,
    CARD_DX10_INSTANCING = 3,
};

struct ogl_caps {
    std::string vendor, renderer, version, extensions;
    int gl_version = 100;    // major*100 + minor*10
    int driver_build = 0;    // third number of the version string
    int glsl_version = 100;  // major*100 + minor (one-digit minor counts x10)
    std::string glsl_string; // as the driver gave it ("n/a", "<null string>")
    bool first_gen_shaders = false;
    int card_class = CARD_DX9_FIRST_GEN;
    bool threaded_avail = false;
    bool aniso_avail = false;
    float max_aniso = 1.0f;
    bool timer_avail = false, arb_sync = false, apple_fence = false;
    bool pbo_avail = false, fbo_avail = false, frameblit_avail = false;
    bool gpu_shad4_avail = false, shad_lod_avail = false, array_tex_avail = false;
    bool texture_rg = false, tex_float_avail = false, seamless_avail = false;
    bool drawbuf2_avail = false, packed_stencil = false, framebuffer_srgb = false;
    bool copy_buf_avail = false, ubo_avail = false, gshader_avail = false;
    bool instance_avail = false, dis_fog_avail = false, pinned_avail = false;
    bool debug_avail = false;
    int tex_units = 1, max_image_units = 0, max_tex_coords = 0;
    int max_texture_size = 0;
    float max_point_size = 0;
    bool idx_in_vram = true, subtex = true;
    // max vertex attributes, vertex uniform components, varying floats,
    // combined image units, vertex image units, fragment uniform components
    int limits[6] = {0, 0, 0, 0, 0, 0};
};

// The process-wide record.
extern ogl_caps g_ogl_caps;

// Everything the driver reports that the rules read.
struct ogl_driver_report {
    std::string vendor, renderer, version, extensions;
    bool glsl_failed = false;     // the shading-language query raised an error
    const char* glsl = nullptr;   // null when the driver returned nothing
    int limits[6] = {0, 0, 0, 0, 0, 0};
    int max_image_units = 0, max_tex_coords = 0;
    float max_aniso = 1.0f;       // read only when anisotropy is available
    int max_texture_size = 0;
    float point_size_range[2] = {1, 1};
    int samples = 0;              // sample count of the framebuffer
};

struct ogl_alert_call {
    int kind = -1;  // -1: none
    std::string texts[4];
    int line = 0;
};

struct ogl_caps_result {
    ogl_caps caps;
    std::vector<std::string> notes;  // log lines in order, each ending "\n"
    std::string report;              // the report block, lines ending "\n"
    bool base_missing = false;       // a base entry point is missing: fatal
    ogl_alert_call requirement;      // refusal (kind 2) or warning (kind 1)
    ogl_alert_call generic_warning;  // software renderer warning (kind 1)
    int aa_level = 0;                // anti-aliasing level after the sample check
};

// Looks an entry point up by name; null when the driver lacks it.
using ogl_proc_lookup = std::function<void*(const char* name)>;

// The whole rule set. Switches come from the options (hl_options). A base
// entry point found by lookup is handed to store (may be empty) under the
// name it was asked for, so the caller can keep the pointers it needs.
ogl_caps_result ogl_evaluate_capabilities(const ogl_driver_report& driver, int requested_aa_level,
                                          const ogl_proc_lookup& lookup,
                                          const std::function<void(const char*, void*)>& store = {});

// Parses a version string: gl_version and driver_build.
void ogl_parse_version(const std::string& version, int* gl_version, int* driver_build);
// "%d.%d" of the shading-language string; 100 when it does not parse.
int ogl_parse_glsl_version(const char* text);

const char* ogl_card_class_name(int card_class);

// Reads the current context, evaluates, logs the notes and the report, loads
// the entry points, raises the alerts (the base requirement and a refusal
// without "--force_run" end the installer) and stores the record in
// g_ogl_caps. Answers the anti-aliasing level after the sample check.
int detect_capabilities(int requested_aa_level);
