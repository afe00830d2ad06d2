// Shader families, variants and the uniform cache.
//
// Index
//   1. Variant keys and prefixes
//   2. Include expansion
//   3. Building a program (program binaries, compile, link, logs, alerts)
//   4. use, uniform setters and their cache
//   5. The two families of the installer
#include "OGL/OGL_shader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <SDL.h>

#include "OGL/OGL_api.h"
#include "OGL/OGL_context.h"
#include "OGL/OGL_extensions.h"
#include "files/FILE_ops.h"
#include "files/xmap.h"
#include "services/alert.h"
#include "services/hl_log.h"
#include "services/translate.h"

// These are bound to locations 0..11 in this order before linking, so a_vertex is location 0 and
// a_texcoord3 is location 11 in every program of every family.
const char* const k_shader_attributes[12] = {
    "a_vertex",      "a_normal",   "a_color",    "a_instance_x", "a_instance_y", "a_instance_z",
    "a_instance_tint", "a_lod_fade", "a_texcoord0", "a_texcoord1",  "a_texcoord2",  "a_texcoord3",
};

namespace {
// The program last sent to glUseProgram from here; null makes the next shader_use send it again.
const shader_program* g_current_program = nullptr;
// Counts the GL calls actually sent: program switches and the uniform uploads the cache did not
// skip.
uint64_t g_sent = 0;
// Families live until the process ends.
std::vector<std::unique_ptr<shader_family>> g_families;
}  // namespace

// ---- 1. Variant keys and prefixes ----

uint64_t shader_variant_key(const std::vector<shader_variable>& variables, const std::vector<int>& values)
{
    // A mixed-radix number with the first variable as its lowest digit, built from the last
    // variable down. With legacy counts 2,3,…, FOG 1 and NUM_TU 2 (rest 0) give 0 up to i=1, then
    // 2, then 2*2+1 = 5. A missing value counts as 0, and each value must be below its count to
    // decode back.
    uint64_t key = 0;
    for (size_t i = variables.size(); i-- > 0;) {
        const int v = i < values.size() ? values[i] : 0;
        key = key * static_cast<uint64_t>(variables[i].count) + static_cast<uint64_t>(v);
    }
    return key;
}

std::vector<int> shader_variant_values(const std::vector<shader_variable>& variables, uint64_t key)
{
    // The inverse of shader_variant_key: key 5 gives FOG 5%2 = 1, then 2%3 = 2 for NUM_TU, then
    // zeros. A count of 0 or less is treated as 1 and yields value 0.
    std::vector<int> values;
    for (const shader_variable& var : variables) {
        const uint64_t n = static_cast<uint64_t>(var.count > 0 ? var.count : 1);
        values.push_back(static_cast<int>(key % n));
        key /= n;
    }
    return values;
}

std::string shader_program_prefix(const shader_family& family, uint64_t key)
{
    // Every variable is defined, zeros included, so shaders test them with #if rather than #ifdef.
    char buf[2048];
    int used = std::snprintf(buf, sizeof buf, "%s", family.base_prefix.c_str());
    const std::vector<int> values = shader_variant_values(family.variables, key);
    for (size_t i = 0; i < values.size() && used >= 0 && used < static_cast<int>(sizeof buf); ++i)
        used += std::snprintf(buf + used, sizeof buf - used, "#define %s %d\n", family.variables[i].name.c_str(),
                              values[i]);
    // The result is never empty: an empty prefix becomes a comment line.
    if (buf[0] == 0) return "// no prefix\n";
    return buf;
}

std::string shader_capability_prefix(const ogl_caps& caps, bool has_geometry_stage)
{
    // The platform defines are fixed; each capability is defined as 1 or 0 so shader code can
    // branch on it with #if.
    std::string s = "#define APL 0\n#define IBM 1\n#define LIN 0\n#define MOBILE 0\n";
    const struct { const char* name; bool on; } defines[] = {
        {"LIMITED", caps.first_gen_shaders}, {"HAS_GSHADER", has_geometry_stage},
        {"HAS_SRGB", caps.framebuffer_srgb}, {"HAS_SHADER_LOD", caps.shad_lod_avail},
        {"HAS_UBO", caps.ubo_avail},         {"HAS_ARRAY_TEX", caps.array_tex_avail},
    };
    for (const auto& d : defines) s += std::string("#define ") + d.name + (d.on ? " 1\n" : " 0\n");
    return s;
}

std::string shader_version_header(int glsl_version)
{
    // Below 120 no version line is written, and the driver's default GLSL version applies.
    if (glsl_version >= 150) return "#version 150 compatibility\n";
    if (glsl_version >= 130) return "#version 130\n";
    if (glsl_version >= 120) return "#version 120\n";
    return "";
}

// ---- 2. Include expansion ----

bool shader_read_resource(const std::string& name, std::string* text)
{
    // Reads the named file from the embedded resources; returns false when it is absent.
    xmap file("RESOURCE:" + name);
    if (!file.loaded()) return false;
    text->assign(file.start, file.end);
    return true;
}

std::string expand_includes(const std::string& input, int depth, const shader_file_reader& reader)
{
    // The directive is matched anywhere in the text, comments included, and the name runs up to
    // the next double quote.
    static const std::string directive = "#include \"";
    std::string text = input;
    size_t pos = 0;
    for (;;) {
        const size_t hash = text.find(directive, pos);
        if (hash == std::string::npos) break;
        const size_t open = hash + directive.size();
        const size_t close = text.find('"', open);
        if (close == std::string::npos) {
            log_line(LOG_WARN, "OGL", "Aborted #include directive because there was no closign quote.");
            break;
        }
        const std::string name = text.substr(open, close - open);
        // Past the depth limit the directive is left in the text and skipped, so a self-including
        // file stops after depth levels with one warning per directive.
        if (depth <= 0) {
            log_line(LOG_WARN, "OGL",
                     "Aborted #include directive because %s is part of an include-infinite loop, or at least too "
                     "many includes.",
                     name.c_str());
            pos = close + 1;
            continue;
        }
        std::string included;
        // An include the reader cannot supply is also left in place, for the compiler to report.
        if (!reader(name, &included)) {
            pos = close + 1;
            continue;
        }
        // The included text is expanded first, one level less deep, and then replaces the whole
        // directive from '#' to the closing quote. Scanning resumes after it, so that text is not
        // searched again.
        const std::string expanded = expand_includes(included, depth - 1, reader);
        text.replace(hash, close + 1 - hash, expanded);
        pos = hash + expanded.size();
    }
    return text;
}

// ---- 3. Building a program ----

namespace {

// The buffer has room for the terminating zero and is trimmed to what the driver wrote; it is
// empty when the driver wrote nothing.
std::string info_log(unsigned object, bool program)
{
    GLint length = 0;
    if (program)
        ogl.GetProgramiv(object, GL_INFO_LOG_LENGTH, &length);
    else
        ogl.GetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
    std::string text(static_cast<size_t>(length) + 1, '\0');
    GLsizei written = 0;
    if (program)
        ogl.GetProgramInfoLog(object, length + 1, &written, text.data());
    else
        ogl.GetShaderInfoLog(object, length + 1, &written, text.data());
    text.resize(written < 0 ? 0 : static_cast<size_t>(written));
    return text;
}

// The compile or link log goes to the log file, with the prefixes it was
// built with.
void write_build_log(const std::string& name, const std::string& prefixes, const std::string& driver_log)
{
    log_line(LOG_ERROR, "OGL", "=====%s=====", name.c_str());
    log_line(LOG_ERROR, "OGL", "   (prefix:\n%send prefix)", prefixes.c_str());
    log_line(LOG_ERROR, "OGL", "%s", driver_log.c_str());
}

// The version line comes first, as GLSL requires, then the stage defines the shared source file
// switches on. Only vertex and fragment stages are ever built.
std::string stage_header(GLenum stage)
{
    return shader_version_header(g_ogl_caps.glsl_version) +
           (stage == GL_VERTEX_SHADER ? "#define VSHADER 1\n#define GSHADER 0\n#define FSHADER 0\n"
                                      : "#define VSHADER 0\n#define GSHADER 0\n#define FSHADER 1\n");
}

// text: the stage's file with its includes expanded.
bool compile_stage(shader_program& p, GLenum stage, const std::string& path, const std::string& text,
                   const std::string& caps_prefix, unsigned* out)
{
    const std::string header = stage_header(stage);
    // The driver reads the four strings as one source in this order: version and stage,
    // capabilities, variant defines, then the file text.
    const char* strings[4] = {header.c_str(), caps_prefix.c_str(), p.prefix.c_str(), text.c_str()};
    const unsigned shader = ogl.CreateShader(stage);
    ogl.ShaderSource(shader, 4, strings, nullptr);
    ogl.CompileShader(shader);
    GLint ok = 0;
    ogl.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) write_build_log(path, caps_prefix + p.prefix, info_log(shader, false));
    // The shader is attached and handed back through out even when compilation failed; the link
    // then fails and is logged too.
    ogl.AttachShader(p.program, shader);
    *out = shader;
    return ok != 0;
}

// ---- Program binaries ----
// Linking from source takes milliseconds per program, and the first link of
// a run several more while the driver's compiler starts up, all before the
// first frame. A program the driver once linked is kept as its binary, named
// by a hash of everything that went into it and carrying that text in full;
// it is loaded from there the next time. Whatever the driver refuses (a new
// driver, a damaged file) is linked from source again and stored anew.

struct binary_cache {
    std::string folder;  // ends in '/'; empty: no cache
    // probed means cache_usable has asked the driver once; usable holds that answer for the rest
    // of the run.
    bool probed = false, usable = false;
    PFNGLGETPROGRAMBINARYPROC get_binary = nullptr;
    PFNGLPROGRAMBINARYPROC load_binary = nullptr;
    PFNGLPROGRAMPARAMETERIPROC parameter = nullptr;
    // Part of every identity, so a changed driver or GPU yields different file names and never
    // loads an old binary.
    std::string driver;  // vendor, renderer and version strings
    shader_cache_counts counts;
} g_cache;

const char k_binary_magic[8] = {'S', 'K', 'Y', 'P', 'R', 'G', '0', '1'};

// Probes on first use and needs a current GL context. Binaries are offered at gl_version 410 or
// with the extension, and are usable only when all three entry points resolve and at least one
// binary format is reported.
bool cache_usable()
{
    binary_cache& c = g_cache;
    if (c.folder.empty()) return false;
    if (c.probed) return c.usable;
    c.probed = true;
    const bool offered = g_ogl_caps.gl_version >= 410 ||
                         g_ogl_caps.extensions.find("GL_ARB_get_program_binary") != std::string::npos;
    if (!offered) return false;
    c.get_binary = reinterpret_cast<PFNGLGETPROGRAMBINARYPROC>(SDL_GL_GetProcAddress("glGetProgramBinary"));
    c.load_binary = reinterpret_cast<PFNGLPROGRAMBINARYPROC>(SDL_GL_GetProcAddress("glProgramBinary"));
    c.parameter = reinterpret_cast<PFNGLPROGRAMPARAMETERIPROC>(SDL_GL_GetProcAddress("glProgramParameteri"));
    GLint formats = 0;
    glGetIntegerv(GL_NUM_PROGRAM_BINARY_FORMATS, &formats);
    // Drains any errors the format query raised, so later glGetError checks see only their own.
    while (glGetError() != GL_NO_ERROR) {
    }
    c.usable = c.get_binary && c.load_binary && c.parameter && formats > 0;
    c.driver = g_ogl_caps.vendor + '\n' + g_ogl_caps.renderer + '\n' + g_ogl_caps.version + '\n';
    // The folder and its parents; most of them exist already.
    FILE_make_private_folders(c.folder);
    return c.usable;
}

// A 64-bit FNV-1a hash that only names the file; a collision is caught by the full identity stored
// inside it.
uint64_t fnv1a(const std::string& text)
{
    uint64_t h = 1469598103934665603ull;
    for (unsigned char ch : text) h = (h ^ ch) * 1099511628211ull;
    return h;
}

std::string cache_path(const std::string& identity)
{
    char name[32];
    // Sixteen hex digits plus .bin; a hash of 0x1f gives 000000000000001f.bin.
    std::snprintf(name, sizeof name, "%016llx.bin", static_cast<unsigned long long>(fnv1a(identity)));
    return g_cache.folder + name;
}

// File: magic, binary format, identity size, identity, binary bytes.
bool binary_cache_load(unsigned program, const std::string& program_identity)
{
    if (!cache_usable()) return false;
    const std::string identity = g_cache.driver + program_identity;
    std::vector<char> file;
    if (FILE_read_all(cache_path(identity), file) != 0) return false;
    // 16 header bytes: magic at 0..7, format at 8..11, identity size at 12..15, followed by the
    // identity and the binary.
    const size_t head = sizeof k_binary_magic + 8;
    uint32_t format = 0, identity_size = 0;
    if (file.size() >= head) {
        std::memcpy(&format, file.data() + 8, 4);
        std::memcpy(&identity_size, file.data() + 12, 4);
    }
    // The file is accepted only when the magic and the whole identity match and at least one
    // binary byte follows. Anything else falls back to a normal compile and link.
    const bool same = file.size() > head && std::memcmp(file.data(), k_binary_magic, 8) == 0 &&
                      identity_size == identity.size() && file.size() - head > identity_size &&
                      std::memcmp(file.data() + head, identity.data(), identity_size) == 0;
    if (!same) return false;
    const size_t binary_at = head + identity_size;
    g_cache.load_binary(program, format, file.data() + binary_at, static_cast<GLsizei>(file.size() - binary_at));
    GLint linked = 0;
    ogl.GetProgramiv(program, GL_LINK_STATUS, &linked);
    // A refused binary can leave a GL error; clearing it lets the source build that follows start
    // clean.
    while (glGetError() != GL_NO_ERROR) {
    }
    ++(linked ? g_cache.counts.loaded : g_cache.counts.refused);
    return linked != 0;
}

void binary_cache_prepare(unsigned program)
{
    // Must be set before linking so the driver keeps the binary retrievable for
    // binary_cache_store.
    if (cache_usable()) g_cache.parameter(program, GL_PROGRAM_BINARY_RETRIEVABLE_HINT, GL_TRUE);
}

void binary_cache_store(unsigned program, const std::string& program_identity)
{
    if (!cache_usable()) return;
    GLint length = 0;
    ogl.GetProgramiv(program, GL_PROGRAM_BINARY_LENGTH, &length);
    if (length <= 0) return;
    const std::string identity = g_cache.driver + program_identity;
    const size_t head = sizeof k_binary_magic + 8;
    std::string file(head + identity.size() + static_cast<size_t>(length), '\0');
    GLsizei written = 0;
    GLenum format = 0;
    // The binary lands after the header and identity in the same buffer. written can be less than
    // the reported length, hence the resize.
    g_cache.get_binary(program, length, &written, &format, &file[head + identity.size()]);
    if (glGetError() != GL_NO_ERROR || written <= 0) return;
    file.resize(head + identity.size() + static_cast<size_t>(written));
    const uint32_t format32 = format, identity_size = static_cast<uint32_t>(identity.size());
    std::memcpy(&file[0], k_binary_magic, 8);
    std::memcpy(&file[8], &format32, 4);
    std::memcpy(&file[12], &identity_size, 4);
    std::memcpy(&file[head], identity.data(), identity.size());
    // No syncs: a file lost to a crash is linked again next time.
    FILE_replace_rules rules;
    rules.sync_file = rules.sync_folder = false;
    const std::string path = cache_path(identity);
    const status_t st = FILE_replace(path, [&](int fd) { return FILE_write_fully(fd, file.data(), file.size()) ? 0 : errno; },
                                     rules);
    if (st == 0)
        ++g_cache.counts.stored;
    else
        log_line(LOG_WARN, "OGL", "Could not keep a linked program in %s: %s", path.c_str(),
                 get_error_message(st).c_str());
}

void build_program(shader_family& f, uint64_t key, shader_program& p)
{
    p.prefix = shader_program_prefix(f, key);
    const std::string caps_prefix = shader_capability_prefix(g_ogl_caps, false);
    p.program = ogl.CreateProgram();
    p.vertex_path = "RESOURCE:" + f.vertex_file;
    p.fragment_path = "RESOURCE:" + f.fragment_file;
    bool ok = true;
    const struct { GLenum stage; const std::string* file; const std::string* path; unsigned* out; int line; } stages[] = {
        {GL_VERTEX_SHADER, &f.vertex_file, &p.vertex_path, &p.vertex_shader, 459},
        {GL_FRAGMENT_SHADER, &f.fragment_file, &p.fragment_path, &p.fragment_shader, 539},
    };
    std::string texts[2];
    for (int i = 0; i < 2; ++i) {
        const auto& s = stages[i];
        std::string text;
        if (!shader_read_resource(*s.file, &text)) {
            BTN_alert(translate("We were unable to load the shader file:"), *s.path, "",
                      translate("Re-run the Skyrelm installer/updater to correct this problem."), ALERT_FATAL,
                      "OGL_shader", s.line);
            return;
        }
        // Includes nest at most 10 levels deep.
        texts[i] = expand_includes(text, 10);
    }
    // Everything the driver is given, in order: the key of its binary.
    std::string identity = caps_prefix + '\0' + p.prefix;
    for (int i = 0; i < 2; ++i) identity += '\0' + stage_header(stages[i].stage) + '\0' + texts[i];
    for (const std::string& a : f.attributes) identity += '\0' + a;
    // When a binary loads, no shader is compiled and vertex_shader and fragment_shader keep their
    // defaults.
    if (!binary_cache_load(p.program, identity)) {
        for (int i = 0; i < 2; ++i)
            ok &= compile_stage(p, stages[i].stage, *stages[i].path, texts[i], caps_prefix, stages[i].out);
        // Locations follow the family's attribute order and are bound before linking, since a
        // binding takes effect only at the next link.
        for (unsigned i = 0; i < f.attributes.size(); ++i)
            ogl.BindAttribLocation(p.program, i, f.attributes[i].c_str());
        binary_cache_prepare(p.program);
        ogl.LinkProgram(p.program);
        GLint linked = 0;
        ogl.GetProgramiv(p.program, GL_LINK_STATUS, &linked);
        if (!linked) {
            ok = false;
            write_build_log(p.vertex_path + "+" + p.fragment_path, caps_prefix + p.prefix, info_log(p.program, true));
        } else if (ok) {
            // Only a program whose stages all compiled and which linked is stored.
            binary_cache_store(p.program, identity);
        }
    }
    for (const std::string& a : f.attributes) p.attribute_locations.push_back(ogl.GetAttribLocation(p.program, a.c_str()));
    for (const std::string& u : f.uniforms) p.uniform_locations.push_back(ogl.GetUniformLocation(p.program, u.c_str()));
    // One empty cache entry per uniform, so the first set of each uniform always reaches GL.
    p.cache.assign(f.uniforms.size(), shader_uniform_cache{});
    if (!ok) {
        // Pending errors are drained and no program is left current before the fatal alert.
        while (glGetError() != GL_NO_ERROR) {
        }
        shader_unbind();
        BTN_alert("There was a problem processing a GLSL pixel shader.",
                  "You may need to rerun the installer or update your graphics drivers.", p.vertex_path,
                  p.fragment_path, ALERT_FATAL, "OGL_shader", 667);
    }
}

}  // namespace

shader_family* shader_family_create(const std::string& vertex_file, const std::string& fragment_file,
                                    const std::vector<std::string>& uniforms,
                                    const std::vector<shader_variable>& variables, const std::string& base_prefix)
{
    // Every family gets the same twelve attributes. g_families owns the family, so the returned
    // pointer stays valid until the process ends.
    auto f = std::make_unique<shader_family>();
    f->vertex_file = vertex_file;
    f->fragment_file = fragment_file;
    f->uniforms = uniforms;
    f->attributes.assign(k_shader_attributes, k_shader_attributes + 12);
    f->variables = variables;
    f->base_prefix = base_prefix;
    g_families.push_back(std::move(f));
    return g_families.back().get();
}

shader_program& shader_get(shader_family& family, uint64_t key)
{
    // A program is built the first time its key is requested and reused after that. Of the legacy
    // family's 144 keys, only those actually requested are ever built.
    auto it = family.programs.find(key);
    if (it != family.programs.end()) return it->second;
    shader_program& p = family.programs[key];
    build_program(family, key, p);
    return p;
}

// ---- 4. use, uniform setters and their cache ----

void shader_use(shader_family& family, uint64_t key)
{
    const shader_program& p = shader_get(family, key);
    // glUseProgram is sent only on a switch. DIRTY_PROGRAM is still raised on the current thread's
    // state, when there is one, on every call.
    if (g_current_program != &p) {
        ogl.UseProgram(p.program);
        g_current_program = &p;
        ++g_sent;
    }
    if (gl_thread_state* s = OGL_current_state()) s->dirty |= DIRTY_PROGRAM;
}

int shader_uniform_location(shader_family& family, uint64_t key, int uniform)
{
    const shader_program& p = shader_get(family, key);
    // uniform is an index into the family's uniform list; an index out of range, or a uniform
    // absent from the linked program, gives -1.
    return uniform >= 0 && uniform < static_cast<int>(p.uniform_locations.size()) ? p.uniform_locations[uniform] : -1;
}

void shader_set_int(shader_family& family, uint64_t key, int uniform, int value)
{
    shader_program& p = shader_get(family, key);
    const int location = shader_uniform_location(family, key, uniform);
    if (location == -1) return;
    // Cached per program, which matches GL, where uniform values belong to the program and survive
    // switching. A kind tag left by another setter forces a resend.
    shader_uniform_cache& c = p.cache[uniform];
    if (c.kind == 1 && c.i == value) return;
    c.kind = 1;
    c.i = value;
    ogl.Uniform1i(location, value);
    ++g_sent;
}

void shader_set_float2(shader_family& family, uint64_t key, int uniform, float x, float y)
{
    shader_program& p = shader_get(family, key);
    const int location = shader_uniform_location(family, key, uniform);
    if (location == -1) return;
    shader_uniform_cache& c = p.cache[uniform];
    if (c.kind == 6 && c.f[0] == x && c.f[1] == y) return;
    c.kind = 6;
    c.f[0] = x;
    c.f[1] = y;
    ogl.Uniform2f(location, x, y);
    ++g_sent;
}

void shader_unbind()
{
    // The guard lets this run before GL functions are loaded. Uniform caches are kept, because the
    // programs keep their values.
    if (ogl.UseProgram) ogl.UseProgram(0);
    g_current_program = nullptr;
}

void shader_set_binary_cache(const std::string& folder)
{
    // Also resets the probe, the entry points and the counts. A trailing '/' is added so
    // cache_path can append a file name; an empty folder turns the cache off.
    g_cache = binary_cache{};
    g_cache.folder = folder;
    if (!folder.empty() && folder.back() != '/') g_cache.folder += '/';
}

shader_cache_counts shader_binary_cache_counts() { return g_cache.counts; }

void shader_forget_programs()
{
    // The next shader_get of each key builds it again. The current program is forgotten, so the
    // next shader_use sends glUseProgram.
    for (auto& f : g_families) f->programs.clear();
    g_current_program = nullptr;
}

const shader_program* shader_current() { return g_current_program; }
uint64_t shader_sent_count() { return g_sent; }

// ---- 5. The two families of the installer ----

shader_family& shader_legacy_family()
{
    // Created once, on the first call; six variables give 2*3*2*2*2*3 = 144 possible keys.
    static shader_family* f = shader_family_create(
        "legacy.glsl", "legacy.glsl", {"u_tex0", "u_tex1", "u_gamma", "u_mvp_matrix", "u_modelview_matrix"},
        {{"FOG", 2}, {"NUM_TU", 3}, {"GAMMA", 2}, {"LIT", 2}, {"TONE_MAPPING", 2}, {"ALPHA_TEST", 3}});
    return *f;
}

shader_family& shader_font_family()
{
    // One variable, BORDER, so the keys are 0 and 1.
    static shader_family* f = shader_family_create("font.glsl", "font.glsl", {"u_mvp_matrix", "u_tex"}, {{"BORDER", 2}});
    return *f;
}
