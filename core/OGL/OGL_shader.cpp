// Shader families, variants and the uniform cache.
//
// Index
//   1. Variant keys and prefixes
//   2. Include expansion
//   3. Building a program (compile, link, logs, alerts)
//   4. use, uniform setters and their cache
//   5. The two families of the installer
#include "OGL/OGL_shader.h"

#include <cstdio>
#include <memory>

#include "OGL/OGL_api.h"
#include "OGL/OGL_context.h"
#include "OGL/OGL_extensions.h"
#include "files/xmap.h"
#include "ui/alert.h"
#include "ui/hl_log.h"
#include "ui/translate.h"

const char* const k_shader_attributes[12] = {
    "a_vertex",      "a_normal",   "a_color",    "a_instance_x", "a_instance_y", "a_instance_z",
    "a_instance_tint", "a_lod_fade", "a_texcoord0", "a_texcoord1",  "a_texcoord2",  "a_texcoord3",
};

namespace {
const shader_program* g_current_program = nullptr;
uint64_t g_sent = 0;
// Families live until the process ends.
std::vector<std::unique_ptr<shader_family>> g_families;
}  // namespace

// ---- 1. Variant keys and prefixes ----

uint64_t shader_variant_key(const std::vector<shader_variable>& variables, const std::vector<int>& values)
{
    uint64_t key = 0;
    for (size_t i = variables.size(); i-- > 0;) {
        const int v = i < values.size() ? values[i] : 0;
        key = key * static_cast<uint64_t>(variables[i].count) + static_cast<uint64_t>(v);
    }
    return key;
}

std::vector<int> shader_variant_values(const std::vector<shader_variable>& variables, uint64_t key)
{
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
    char buf[2048];
    int used = std::snprintf(buf, sizeof buf, "%s", family.base_prefix.c_str());
    const std::vector<int> values = shader_variant_values(family.variables, key);
    for (size_t i = 0; i < values.size() && used >= 0 && used < static_cast<int>(sizeof buf); ++i)
        used += std::snprintf(buf + used, sizeof buf - used, "#define %s %d\n", family.variables[i].name.c_str(),
                              values[i]);
    if (buf[0] == 0) return "// no prefix\n";
    return buf;
}

std::string shader_capability_prefix(const ogl_caps& caps, bool has_geometry_stage)
{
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
    if (glsl_version >= 150) return "#version 150 compatibility\n";
    if (glsl_version >= 130) return "#version 130\n";
    if (glsl_version >= 120) return "#version 120\n";
    return "";
}

// ---- 2. Include expansion ----

bool shader_read_resource(const std::string& name, std::string* text)
{
    xmap file("RESOURCE:" + name);
    if (!file.loaded()) return false;
    text->assign(file.start, file.end);
    return true;
}

std::string expand_includes(const std::string& input, int depth, const shader_file_reader& reader)
{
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
        if (depth <= 0) {
            log_line(LOG_WARN, "OGL",
                     "Aborted #include directive because %s is part of an include-infinite loop, or at least too "
                     "many includes.",
                     name.c_str());
            pos = close + 1;
            continue;
        }
        std::string included;
        if (!reader(name, &included)) {
            pos = close + 1;
            continue;
        }
        const std::string expanded = expand_includes(included, depth - 1, reader);
        text.replace(hash, close + 1 - hash, expanded);
        pos = hash + expanded.size();
    }
    return text;
}

// ---- 3. Building a program ----

namespace {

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

bool compile_stage(shader_program& p, GLenum stage, const std::string& path, const std::string& file_text,
                   const std::string& caps_prefix, unsigned* out)
{
    const std::string header =
        shader_version_header(g_ogl_caps.glsl_version) +
        (stage == GL_VERTEX_SHADER ? "#define VSHADER 1\n#define GSHADER 0\n#define FSHADER 0\n"
                                   : "#define VSHADER 0\n#define GSHADER 0\n#define FSHADER 1\n");
    const std::string text = expand_includes(file_text, 10);
    const char* strings[4] = {header.c_str(), caps_prefix.c_str(), p.prefix.c_str(), text.c_str()};
    const unsigned shader = ogl.CreateShader(stage);
    ogl.ShaderSource(shader, 4, strings, nullptr);
    ogl.CompileShader(shader);
    GLint ok = 0;
    ogl.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) write_build_log(path, caps_prefix + p.prefix, info_log(shader, false));
    ogl.AttachShader(p.program, shader);
    *out = shader;
    return ok != 0;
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
    for (const auto& s : stages) {
        std::string text;
        if (!shader_read_resource(*s.file, &text)) {
            BTN_alert(translate("We were unable to load the shader file:"), *s.path, "",
                      translate("Re-run the Skyrelm installer/updater to correct this problem."), ALERT_FATAL,
                      "OGL_shader", s.line);
            return;
        }
        ok &= compile_stage(p, s.stage, *s.path, text, caps_prefix, s.out);
    }
    for (unsigned i = 0; i < f.attributes.size(); ++i) ogl.BindAttribLocation(p.program, i, f.attributes[i].c_str());
    ogl.LinkProgram(p.program);
    GLint linked = 0;
    ogl.GetProgramiv(p.program, GL_LINK_STATUS, &linked);
    if (!linked) {
        ok = false;
        write_build_log(p.vertex_path + "+" + p.fragment_path, caps_prefix + p.prefix, info_log(p.program, true));
    }
    for (const std::string& a : f.attributes) p.attribute_locations.push_back(ogl.GetAttribLocation(p.program, a.c_str()));
    for (const std::string& u : f.uniforms) p.uniform_locations.push_back(ogl.GetUniformLocation(p.program, u.c_str()));
    p.cache.assign(f.uniforms.size(), shader_uniform_cache{});
    if (!ok) {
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
    return uniform >= 0 && uniform < static_cast<int>(p.uniform_locations.size()) ? p.uniform_locations[uniform] : -1;
}

void shader_set_int(shader_family& family, uint64_t key, int uniform, int value)
{
    shader_program& p = shader_get(family, key);
    const int location = shader_uniform_location(family, key, uniform);
    if (location == -1) return;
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
    if (ogl.UseProgram) ogl.UseProgram(0);
    g_current_program = nullptr;
}

void shader_forget_programs()
{
    for (auto& f : g_families) f->programs.clear();
    g_current_program = nullptr;
}

const shader_program* shader_current() { return g_current_program; }
uint64_t shader_sent_count() { return g_sent; }

// ---- 5. The two families of the installer ----

shader_family& shader_legacy_family()
{
    static shader_family* f = shader_family_create(
        "legacy.glsl", "legacy.glsl", {"u_tex0", "u_tex1", "u_gamma", "u_mvp_matrix", "u_modelview_matrix"},
        {{"FOG", 2}, {"NUM_TU", 3}, {"GAMMA", 2}, {"LIT", 2}, {"TONE_MAPPING", 2}, {"ALPHA_TEST", 3}});
    return *f;
}

shader_family& shader_font_family()
{
    static shader_family* f = shader_family_create("font.glsl", "font.glsl", {"u_mvp_matrix", "u_tex"}, {{"BORDER", 2}});
    return *f;
}
