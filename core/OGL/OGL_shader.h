#pragma once
// Shader families: one GLSL file (vertex and fragment stage) plus
// compile-time variables; every combination of values is a program variant,
// built the first time it is used and kept for the life of the process.
// Sources are a version header, a capability prefix, the variant's
// "#define" lines and the file's text after "#include" expansion.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct ogl_caps;

struct shader_variable {
    std::string name;
    int count = 1;  // values 0 .. count-1
};

struct shader_uniform_cache {
    int kind = 0;  // 0 nothing sent, 1 one integer, 6 two floats
    int i = 0;
    float f[2] = {0, 0};
};

struct shader_program {
    unsigned program = 0, vertex_shader = 0, fragment_shader = 0;
    std::string vertex_path, fragment_path;  // "RESOURCE:" + file
    std::string prefix;
    std::vector<int> uniform_locations, attribute_locations;
    std::vector<shader_uniform_cache> cache;
};

struct shader_family {
    std::string base_prefix;
    std::string vertex_file, fragment_file;
    std::vector<std::string> uniforms, attributes;
    std::vector<shader_variable> variables;
    std::map<uint64_t, shader_program> programs;
};

// Fixed locations 0..11 of every program.
extern const char* const k_shader_attributes[12];

// ---- Pure parts ----

// First variable as the least significant digit.
uint64_t shader_variant_key(const std::vector<shader_variable>& variables, const std::vector<int>& values);
std::vector<int> shader_variant_values(const std::vector<shader_variable>& variables, uint64_t key);
// Base prefix, then "#define NAME value\n" per variable; "// no prefix\n"
// when that is empty. Bounded at 2048 bytes.
std::string shader_program_prefix(const shader_family& family, uint64_t key);
std::string shader_capability_prefix(const ogl_caps& caps, bool has_geometry_stage);
std::string shader_version_header(int glsl_version);

// Reads "RESOURCE:" + name; false when it does not open.
using shader_file_reader = std::function<bool(const std::string& name, std::string* text)>;
bool shader_read_resource(const std::string& name, std::string* text);
// Replaces each '#include "name"' by the named file, expanded with depth-1;
// log lines for a missing closing quote and for nesting deeper than depth.
std::string expand_includes(const std::string& text, int depth,
                            const shader_file_reader& reader = shader_read_resource);

// ---- Families and variants (GL, main thread) ----

shader_family* shader_family_create(const std::string& vertex_file, const std::string& fragment_file,
                                    const std::vector<std::string>& uniforms,
                                    const std::vector<shader_variable>& variables,
                                    const std::string& base_prefix = "");
// Builds the variant if needed; an unreadable file or a compile or link
// failure raises a fatal alert.
shader_program& shader_get(shader_family& family, uint64_t key);
// Binds the variant unless it is current; sets DIRTY_PROGRAM.
void shader_use(shader_family& family, uint64_t key);
void shader_set_int(shader_family& family, uint64_t key, int uniform, int value);
void shader_set_float2(shader_family& family, uint64_t key, int uniform, float x, float y);
int shader_uniform_location(shader_family& family, uint64_t key, int uniform);
void shader_unbind();
// The context is going away: every variant is dropped (built again on next
// use with a new context).
void shader_forget_programs();
// Where linked programs are kept as the driver's binaries and loaded from on
// later runs (made when missing); empty, the default, keeps none. Set before
// the first program is built; the driver is asked on first use whether it
// can give binaries at all.
void shader_set_binary_cache(const std::string& folder);
struct shader_cache_counts {
    int loaded = 0;   // programs taken from a kept binary
    int stored = 0;   // binaries written after a link from source
    int refused = 0;  // kept binaries the driver would not take
};
shader_cache_counts shader_binary_cache_counts();
// The program in use (null when none), and how many uniform values and
// program binds were sent to the driver (to see the caches work).
const shader_program* shader_current();
uint64_t shader_sent_count();

// The interface family "legacy.glsl" and the glyph family "font.glsl".
enum legacy_uniform { LEGACY_TEX0 = 0, LEGACY_TEX1, LEGACY_GAMMA, LEGACY_MVP, LEGACY_MODELVIEW };
enum font_uniform { FONT_MVP = 0, FONT_TEX };
shader_family& shader_legacy_family();
shader_family& shader_font_family();
