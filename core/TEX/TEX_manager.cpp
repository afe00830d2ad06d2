// The texture manager.
//
// Index
//   1. Slots, the deletion queue, the binding cache
//   2. Upload
//   3. Loading a texture from its file
//   4. tman_load, create from memory, scratch buffer
//   5. Bind, release, unload, defaults, shutdown
#include "TEX/TEX_manager.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "OGL/OGL_api.h"
#include "OGL/OGL_context.h"
#include "OGL/OGL_extensions.h"
#include "TEX/TEX_image.h"
#include "files/xmap.h"
#include "services/alert.h"
#include "services/hl_log.h"
#include "services/translate.h"

// ---- 1. Slots, the deletion queue, the binding cache ----

namespace {

struct tex_obj {
    std::string name;
    uint32_t flags = 0;
    int slot = 0;
    int mode = 0;
    unsigned gl_name = 0;
    int width = 0, height = 0;
    int ref_count = 1;
    bool placeholder = false;
};

// One lock for the slot table and the name map; never held while a file is
// read, decoded or uploaded.
std::mutex g_lock;
std::vector<std::unique_ptr<tex_obj>> g_slots(k_tex_first_dynamic + 1);
std::map<std::string, int> g_dynamic;
int g_missing[4] = {0, 0, 0, 0};

std::mutex g_queue_lock;
std::vector<unsigned> g_delete_queue;

// Texture last bound per unit (2-D target); -1 unknown.
long g_bound[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

struct scratch_buffer {
    const uint8_t* pixels = nullptr;
    int width = 0, height = 0;
} g_scratch;

void delete_gl_name(unsigned name)
{
    if (!name) return;
    if (OGL_current_state()) {
        glDeleteTextures(1, &name);
        for (long& b : g_bound)
            if (b == static_cast<long>(name)) b = -1;
        return;
    }
    // Only the GL thread may touch the context.
    std::lock_guard<std::mutex> guard(g_queue_lock);
    g_delete_queue.push_back(name);
}

std::string value_text(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%1.0f", v);
    return buf;
}

// ---- 2. Upload ----

struct gl_layout { GLint internal; GLenum format; };

gl_layout layout_for(int color, uint32_t flags)
{
    const bool srgb = (flags & TEXF_SRGB) && g_ogl_caps.framebuffer_srgb;
    switch (color) {
    case TEX_RGB: case TEX_RGB_COMPRESSED: case TEX_RGB_COMPRESSED2: return {srgb ? GL_SRGB8 : GL_RGB8, GL_RGB};
    case TEX_BGRA: return {srgb ? GL_SRGB8_ALPHA8 : GL_RGBA8, GL_BGRA};
    case TEX_ALPHA: return {GL_ALPHA8, GL_ALPHA};
    case TEX_RED: return g_ogl_caps.texture_rg ? gl_layout{GL_R8, GL_RED} : gl_layout{GL_LUMINANCE8, GL_LUMINANCE};
    case TEX_RG: return {GL_RG8, GL_RG};
    default: return {srgb ? GL_SRGB8_ALPHA8 : GL_RGBA8, GL_RGBA};
    }
}

void bind_2d(int unit, unsigned name)
{
    if (ogl.ActiveTexture) ogl.ActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
    if (unit >= 0 && unit < 16 && g_bound[unit] == static_cast<long>(name)) return;
    glBindTexture(GL_TEXTURE_2D, name);
    if (unit >= 0 && unit < 16) g_bound[unit] = name;
}

// The smaller levels of a linear texture, each the box average of the one
// before, down to one pixel.
std::vector<tex_image> smaller_levels(const tex_image& img)
{
    std::vector<tex_image> levels;
    tex_image level = img;
    while (level.width > 1 || level.height > 1) {
        tex_scale_down(&level, 2);
        levels.push_back(level);
    }
    return levels;
}

// levels: the smaller levels when already made (on the decoding thread).
// pixels: level 0 when it is not img's own (the scratch buffer, img then
// only gives the size).
unsigned upload(const tex_image& img, uint32_t flags, int skip_levels, const std::vector<tex_image>* levels = nullptr,
                const uint8_t* pixels = nullptr)
{
    GLuint name = 0;
    glGenTextures(1, &name);
    bind_2d(0, name);
    const bool mipmap = (flags & TEXF_MIPMAP) || img.compressed_format;
    const GLint wrap = flags & TEXF_CLAMP ? GL_CLAMP_TO_EDGE : GL_REPEAT;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, (flags & TEXF_CLAMP_S) ? GL_CLAMP_TO_EDGE : wrap);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, (flags & TEXF_NEAREST) ? GL_NEAREST : GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER,
                    (flags & TEXF_NEAREST) ? GL_NEAREST : mipmap ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
    if (g_ogl_caps.aniso_avail) glTexParameterf(GL_TEXTURE_2D, 0x84FE /* MAX_ANISOTROPY */, 1.0f);
    if (img.compressed_format) {
        size_t offset = 0;
        int side = img.width, level = 0;
        for (size_t i = 0; i < img.level_sizes.size(); ++i) {
            if (static_cast<int>(i) >= skip_levels) {
                ogl.CompressedTexImage2D(GL_TEXTURE_2D, level++, img.compressed_format, side, side, 0,
                                         static_cast<GLsizei>(img.level_sizes[i]), img.pixels.data() + offset);
            }
            offset += img.level_sizes[i];
            side = side > 1 ? side / 2 : 1;
        }
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, level > 0 ? level - 1 : 0);
    } else {
        const gl_layout l = layout_for(static_cast<int>(flags & TEXF_COLOR_MASK), flags);
        // The smaller levels of a linear texture are averaged here: the
        // driver's own generation renders each level, which a software
        // rasteriser first has to compile code for (tens of milliseconds and
        // megabytes at start-up). sRGB levels are left to the driver, which
        // averages them in linear light.
        const bool driver_levels =
            (flags & TEXF_MIPMAP) && (l.internal == GL_SRGB8 || l.internal == GL_SRGB8_ALPHA8);
        if (driver_levels) glTexParameteri(GL_TEXTURE_2D, GL_GENERATE_MIPMAP, GL_TRUE);
        glTexImage2D(GL_TEXTURE_2D, 0, l.internal, img.width, img.height, 0, l.format, GL_UNSIGNED_BYTE,
                     pixels ? pixels : img.pixels.data());
        if ((flags & TEXF_MIPMAP) && !driver_levels) {
            std::vector<tex_image> made;
            if (!levels || levels->empty()) levels = &(made = smaller_levels(img));
            int n = 1;
            for (const tex_image& level : *levels)
                glTexImage2D(GL_TEXTURE_2D, n++, l.internal, level.width, level.height, 0, l.format, GL_UNSIGNED_BYTE,
                             level.pixels.data());
        }
    }
    return name;
}

tex_image placeholder_image()
{
    tex_image img;
    img.width = img.height = 2;
    img.channels = 3;
    img.pixels.assign(12, 0xFF);
    return img;
}

// ---- 3. Loading a texture from its file ----

// The file to read: the path itself, or the first existing of its .png,
// .dds and .bmp forms.
std::string choose_file(const std::string& path, uint32_t flags)
{
    if (path.rfind("RESOURCE:", 0) == 0 || (flags & TEXF_EXACT_FILE)) return path;
    const size_t dot = path.size() >= 4 ? path.size() - 4 : std::string::npos;
    if (dot == std::string::npos || path[dot] != '.') return path;
    for (const char* ext : {".png", ".dds", ".bmp"}) {
        const std::string candidate = path.substr(0, dot) + ext;
        if (FILE* f = std::fopen(candidate.c_str(), "rb")) {
            std::fclose(f);
            return candidate;
        }
    }
    return path;
}

void make_placeholder(tex_obj& t, const std::string& path)
{
    log_line(LOG_WARN, "TEX", "WARNING: we are missing the texture: %s.", path.c_str());
    const tex_image img = placeholder_image();
    t.gl_name = upload(img, (t.flags & ~TEXF_COLOR_MASK) | TEX_RGB | TEXF_NEAREST, 0);
    t.width = t.height = 2;
    t.placeholder = true;
    if (t.mode >= 1 && t.mode <= 3) ++g_missing[t.mode];
    if (t.mode == TEX_REQUIRED)
        BTN_alert(translate("Trying to load a texture that you do not have!"),
                  translate("This smacks of a mis-installed copy of Skyrelm!"),
                  translate("Please download the installer again from the Skyrelm web site; this file is missing: ") + path,
                  path, ALERT_FATAL, "TEX_obj", 542);
}

// A texture's file read and decoded: what a load needs before GL, made on
// any thread (no GL, no alerts).
struct decoded_file {
    std::string file;
    int status = TEX_NOT_AN_IMAGE;
    std::string error;
    tex_image img;
    bool treated = false;           // treat_pixels done, at the file's own size
    std::vector<tex_image> levels;  // the smaller levels, when made with it
};

// What a load does to the pixels once they have their final size.
void treat_pixels(tex_image* img, uint32_t flags)
{
    if (!(flags & TEXF_RAW)) {
        tex_convert_gamma(img, img->file_gamma, TEX_DISPLAY_GAMMA);
        tex_bleed_transparent(img);
    }
    if (flags & TEXF_HEIGHT_MAP) tex_height_to_normal(img);
}

// The scale the flags ask for, before the driver's size limit.
float flags_factor(uint32_t flags)
{
    if (flags & TEXF_FULL_RES) return 1.0f;
    return (flags & TEXF_HALF_RES) ? 0.5f : 1.0f;
}

// The rest of a load's pixel work, done ahead where the load will keep the
// file's size (as every interface texture does); the levels too unless the
// driver makes them (sRGB).
void treat_ahead(uint32_t flags, decoded_file* d)
{
    tex_image& img = d->img;
    if (d->status != TEX_DECODED || img.compressed_format || flags_factor(flags) != 1.0f) return;
    if (img.width < 1 || img.height < 1 || img.width > 2048 || img.height > 2048) return;
    treat_pixels(&img, flags);
    if ((flags & TEXF_MIPMAP) && !(flags & TEXF_SRGB)) d->levels = smaller_levels(img);
    d->treated = true;
}

void decode_file(const std::string& name, uint32_t flags, decoded_file* d)
{
    d->file = choose_file(name, flags);
    xmap file(d->file);
    if (!file.loaded()) return;
    d->status = tex_decode(reinterpret_cast<const uint8_t*>(file.start), static_cast<size_t>(file.end - file.start),
                           static_cast<int>(flags & TEXF_COLOR_MASK), &d->img, &d->error);
}

// ---- Decoding ahead ----
// tman_prefetch queues a file for one worker thread, which reads and decodes
// the files in the order asked; the load of the same name and flags waits
// for that result and goes on from there on its own thread.

struct ahead_job {
    std::string name;
    uint32_t flags = 0;
    bool treat = false;  // for a tman_load: treated too (treat_ahead)
    int state = 0;  // 0 queued, 1 on the worker, 2 done; guarded by the queue's lock
    decoded_file result;
};

struct ahead_queue {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::shared_ptr<ahead_job>> jobs;  // in the order asked; taken by their loads
    std::thread worker;
    bool running = false;
    bool stop = false;

    ~ahead_queue() { drain(); }

    void run()
    {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            std::shared_ptr<ahead_job> job;
            for (const auto& j : jobs)
                if (j->state == 0) {
                    job = j;
                    break;
                }
            if (!job || stop) break;
            job->state = 1;
            guard.unlock();
            decode_file(job->name, job->flags, &job->result);
            if (job->treat) treat_ahead(job->flags, &job->result);
            guard.lock();
            job->state = 2;
            changed.notify_all();
        }
        running = false;
        changed.notify_all();
    }

    void add(const std::string& name, uint32_t flags, bool treat)
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& j : jobs)
            if (j->name == name && j->flags == flags && j->treat == treat) return;
        auto job = std::make_shared<ahead_job>();
        job->name = name;
        job->flags = flags;
        job->treat = treat;
        jobs.push_back(job);
        if (running) return;
        // The last worker has left its loop; it only has to be reaped.
        if (worker.joinable()) worker.join();
        running = true;
        stop = false;
        worker = std::thread([this] { run(); });
    }

    // The job of this name, flags and treatment, out of the queue and done;
    // null when none was asked for.
    std::shared_ptr<ahead_job> take(const std::string& name, uint32_t flags, bool treat)
    {
        std::unique_lock<std::mutex> guard(lock);
        for (const auto& j : jobs) {
            if (j->name != name || j->flags != flags || j->treat != treat) continue;
            std::shared_ptr<ahead_job> job = j;
            changed.wait(guard, [&job] { return job->state == 2; });
            jobs.erase(std::find(jobs.begin(), jobs.end(), job));
            return job;
        }
        return nullptr;
    }

    // Waits for the worker and forgets every result not taken.
    void drain()
    {
        std::unique_lock<std::mutex> guard(lock);
        stop = true;
        changed.wait(guard, [this] { return !running; });
        guard.unlock();
        if (worker.joinable()) worker.join();
        guard.lock();
        jobs.clear();
    }
};

ahead_queue g_ahead;

// Loads t from its decoded file; false only when nothing could be made.
bool load_decoded(tex_obj& t, decoded_file& d)
{
    const std::string& file = d.file;
    const std::string& error = d.error;
    const int status = d.status;
    tex_image& img = d.img;
    if (status == TEX_BAD_DDS) {
        BTN_alert("Error: the texture", file, error, "", ALERT_FATAL, "TEX_obj",
                  error.find("mipmaps") != std::string::npos ? 473 : 471);
        return false;
    }
    if (status != TEX_DECODED) {
        if (!error.empty()) log_line(LOG_WARN, "TEX", "%s: %s", file.c_str(), error.c_str());
        make_placeholder(t, t.name);
        return true;
    }
    if (img.width > 4096 || img.height > 4096) {
        BTN_alert(translate("Too large a texture!"), translate("I can't load this!"), file, "", ALERT_WARNING,
                  "TEX_obj", 462);
        make_placeholder(t, t.name);
        return true;
    }
    // Resolution: the interface always loads at full size unless asked for half.
    float factor = std::max(flags_factor(t.flags), std::max(1.0f / img.width, 1.0f / img.height));
    const int hw = g_ogl_caps.max_texture_size;
    while (hw > 0 && (img.width * factor > hw || img.height * factor > hw)) factor /= 2;
    if (d.treated && factor != 1.0f) {
        // Treated ahead at a size this driver cannot take: start again from
        // the file, so the treatment follows the scaling as always.
        decoded_file again;
        decode_file(t.name, t.flags, &again);
        return load_decoded(t, again);
    }
    const int w = static_cast<int>(img.width * factor), h = static_cast<int>(img.height * factor);
    if (w < 1 || h < 1 || w > 2048 || h > 2048) {
        BTN_alert("Trying to create a texture either less than 1 or greater than 2048!", "value:",
                  value_text(w < 1 || w > 2048 ? w : h), "", ALERT_INTERNAL, "TEX_obj", 480);
        return false;
    }
    int skip_levels = 0;
    if (img.compressed_format) {
        for (float f = factor; f < 1.0f && skip_levels + 1 < static_cast<int>(img.level_sizes.size()); f *= 2)
            ++skip_levels;
    } else {
        if ((!tex_is_power_of_two(img.width) || !tex_is_power_of_two(img.height)) &&
            !(t.flags & (TEXF_NPOT_OK | TEXF_NPOT_OK2)))
            log_line(LOG_WARN, "TEX", "WARNING: texture %s has a size that is not a power of 2; it may not render correctly.",
                     file.c_str());
        if (factor < 1.0f) tex_scale_down(&img, static_cast<int>(std::lround(1.0f / factor)));
        if (!d.treated) treat_pixels(&img, t.flags);
    }
    t.gl_name = upload(img, t.flags, skip_levels, &d.levels);
    t.width = img.compressed_format ? img.width >> skip_levels : img.width;
    t.height = img.compressed_format ? img.height >> skip_levels : img.height;
    t.placeholder = false;
    return true;
}

// Loads t from its file (decoded ahead when asked for); false only when
// nothing could be made.
bool load_from_file(tex_obj& t)
{
    if (static_cast<int>(t.flags & TEXF_COLOR_MASK) == TEX_COLOR_INVALID) {
        BTN_alert("BAD color enum for tman - see tman.h for valid colors!  We cannot pass 0.", "", "", "",
                  ALERT_INTERNAL, "TEX_obj", 372);
        return false;
    }
    if (std::shared_ptr<ahead_job> ahead = g_ahead.take(t.name, t.flags, true)) return load_decoded(t, ahead->result);
    decoded_file fresh;
    decode_file(t.name, t.flags, &fresh);
    return load_decoded(t, fresh);
}

bool load_from_scratch(tex_obj& t)
{
    tex_image img;
    img.width = g_scratch.width;
    img.height = g_scratch.height;
    img.channels = tex_color_channels(static_cast<int>(t.flags & TEXF_COLOR_MASK));
    if (!g_scratch.pixels || img.width < 1 || img.height < 1 || img.channels == 0) return false;
    // The buffer becomes the texture without a copy; smaller levels are
    // averaged from a copy.
    if (t.flags & TEXF_MIPMAP)
        img.pixels.assign(g_scratch.pixels, g_scratch.pixels + static_cast<size_t>(img.width) * img.height * img.channels);
    t.gl_name = upload(img, t.flags, 0, nullptr, img.pixels.empty() ? g_scratch.pixels : nullptr);
    t.width = img.width;
    t.height = img.height;
    return true;
}

bool load_obj(tex_obj& t)
{
    delete_gl_name(t.gl_name);
    t.gl_name = 0;
    if (t.name.size() > 12 && t.name.rfind("scratch_array", 0) == 0) return load_from_scratch(t);
    return load_from_file(t);
}

}  // namespace

// ---- 4. tman_load, create from memory, scratch buffer ----

int tman_load(int load_mode, int slot, uint32_t flags, int load_time, const std::string& path)
{
    if (path.empty()) return 0;
    if (load_time < 0 || load_time > 2) {
        BTN_alert("Trying to create an invalid texture load_time!", "value:", value_text(load_time), "",
                  ALERT_INTERNAL, "tman", 99);
        return 0;
    }
    if (slot < 0 || slot > k_tex_first_dynamic) {
        BTN_alert("Trying to bind too low or high a manual_ref!", "value:", value_text(slot), "", ALERT_INTERNAL,
                  "tman", 100);
        return 0;
    }
    tex_obj* t = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (slot > 0) {
            if (!g_slots[slot]) g_slots[slot] = std::make_unique<tex_obj>();
            t = g_slots[slot].get();
            t->slot = slot;
        } else {
            auto it = g_dynamic.find(path);
            if (it != g_dynamic.end()) {
                ++g_slots[it->second]->ref_count;
                return it->second;
            }
            slot = k_tex_first_dynamic;
            while (slot < static_cast<int>(g_slots.size()) && g_slots[slot]) ++slot;
            if (slot == static_cast<int>(g_slots.size())) g_slots.emplace_back();
            g_slots[slot] = std::make_unique<tex_obj>();
            t = g_slots[slot].get();
            t->slot = slot;
            g_dynamic[path] = slot;
        }
        t->name = path;
        t->mode = load_mode;
        t->flags = flags;
    }
    return load_obj(*t) ? slot : 0;
}

namespace {
void prefetch(uint32_t flags, const std::string& path, bool treat)
{
    if (path.empty() || (flags & TEXF_COLOR_MASK) == TEX_COLOR_INVALID || path.rfind("scratch_array", 0) == 0) return;
    g_ahead.add(path, flags, treat);
}
}  // namespace

void tman_prefetch(uint32_t flags, const std::string& path) { prefetch(flags, path, true); }

void tman_prefetch_pixels(uint32_t flags, const std::string& path) { prefetch(flags, path, false); }

int tman_decode(uint32_t flags, const std::string& path, tex_image* out, std::string* error)
{
    decoded_file fresh;
    std::shared_ptr<ahead_job> ahead = g_ahead.take(path, flags, false);
    if (!ahead) decode_file(path, flags, &fresh);
    decoded_file& d = ahead ? ahead->result : fresh;
    *out = std::move(d.img);
    *error = d.error;
    return d.status;
}

void tman_set_scratch(const uint8_t* pixels, int width, int height)
{
    g_scratch.pixels = pixels;
    g_scratch.width = width;
    g_scratch.height = height;
}

int tman_create_from_memory(uint32_t flags, const uint8_t* pixels, int width, int height, const std::string& name)
{
    if ((!tex_is_power_of_two(width) || !tex_is_power_of_two(height)) && !(flags & (TEXF_NPOT_OK | TEXF_NPOT_OK2))) {
        BTN_alert("Error: texture buffer has non-power-of-2 dims", name, "", "", ALERT_FATAL, "TEX_obj", 165);
        return 0;
    }
    tex_image img;
    img.width = width;
    img.height = height;
    img.channels = tex_color_channels(static_cast<int>(flags & TEXF_COLOR_MASK));
    if (img.channels == 0 || width < 1 || height < 1) return 0;
    img.pixels.assign(pixels, pixels + static_cast<size_t>(width) * height * img.channels);
    const unsigned gl_name = upload(img, flags, 0);
    std::lock_guard<std::mutex> guard(g_lock);
    int slot = k_tex_first_dynamic;
    while (slot < static_cast<int>(g_slots.size()) && g_slots[slot]) ++slot;
    if (slot == static_cast<int>(g_slots.size())) g_slots.emplace_back();
    auto t = std::make_unique<tex_obj>();
    t->name = name;
    t->flags = flags;
    t->slot = slot;
    t->gl_name = gl_name;
    t->width = width;
    t->height = height;
    g_slots[slot] = std::move(t);
    return slot;
}

// ---- 5. Bind, release, unload, defaults, shutdown ----

void tman_bind(int slot, int unit)
{
    unsigned name = 0;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (slot > 0 && slot < static_cast<int>(g_slots.size()) && g_slots[slot]) name = g_slots[slot]->gl_name;
    }
    if (!name) {
        char ref[32];
        std::snprintf(ref, sizeof ref, "ref=%6.0f", static_cast<double>(slot));
        BTN_alert("Null texture - how?", ref, "", "", ALERT_INTERNAL, "tman", 265);
        return;
    }
    bind_2d(unit, name);
}

void tman_release(int slot)
{
    std::unique_ptr<tex_obj> dead;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (slot <= 0 || slot >= static_cast<int>(g_slots.size()) || !g_slots[slot]) return;
        tex_obj& t = *g_slots[slot];
        if (t.ref_count <= 0) {
            BTN_alert("Ref count never went positive", "", "", "", ALERT_INTERNAL, "tman", 284);
            return;
        }
        if (--t.ref_count > 0) return;
        auto it = g_dynamic.find(t.name);
        if (it != g_dynamic.end() && it->second == slot) g_dynamic.erase(it);
        dead = std::move(g_slots[slot]);
    }
    delete_gl_name(dead->gl_name);
}

void tman_unload(int slot)
{
    if (slot >= k_tex_first_dynamic) {
        BTN_alert("Error: dynamic textures should be released, not unloaded.", "", "", "", ALERT_INTERNAL, "tman", 525);
        return;
    }
    std::unique_ptr<tex_obj> dead;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (slot <= 0 || !g_slots[slot]) return;
        dead = std::move(g_slots[slot]);
    }
    delete_gl_name(dead->gl_name);
}

void tman_init_defaults()
{
    static uint8_t grey[2 * 2 * 3], black[2 * 2 * 3], white[2 * 2 * 3], lines[256 * 128];
    std::fill(std::begin(grey), std::end(grey), 0x82);
    std::fill(std::begin(white), std::end(white), 0xFF);
    // A soft line profile across the rows, for anti-aliased lines.
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 256; ++x) {
            const float d = std::fabs(y - 63.5f) / 64.0f;
            lines[y * 256 + x] = static_cast<uint8_t>(255 * (1 - d * d));
        }
    tman_set_scratch(grey, 2, 2);
    tman_load(TEX_OPTIONAL, 3, 1025, 0, "scratch_array-blank_gray");
    tman_set_scratch(black, 2, 2);
    tman_load(TEX_OPTIONAL, 1, 1025, 0, "scratch_array-black");
    tman_set_scratch(white, 2, 2);
    tman_load(TEX_OPTIONAL, 2, 1025, 0, "scratch_array-white");
    tman_set_scratch(lines, 256, 128);
    tman_load(TEX_OPTIONAL, 5, 2098243, 0, "scratch_array-aa-lines");
    tman_set_scratch(nullptr, 0, 0);
}

void tman_flush_deletions()
{
    std::vector<unsigned> names;
    {
        std::lock_guard<std::mutex> guard(g_queue_lock);
        names.swap(g_delete_queue);
    }
    for (unsigned n : names) delete_gl_name(n);
}

void tman_shutdown()
{
    g_ahead.drain();
    std::vector<std::unique_ptr<tex_obj>> dead;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (auto& t : g_slots)
            if (t) dead.push_back(std::move(t));
        g_slots.clear();
        g_slots.resize(k_tex_first_dynamic + 1);
        g_dynamic.clear();
        for (int& m : g_missing) m = 0;
    }
    for (auto& t : dead) delete_gl_name(t->gl_name);
    tman_flush_deletions();
    for (long& b : g_bound) b = -1;
}

tman_slot_info tman_info(int slot)
{
    std::lock_guard<std::mutex> guard(g_lock);
    tman_slot_info info;
    if (slot <= 0 || slot >= static_cast<int>(g_slots.size()) || !g_slots[slot]) return info;
    const tex_obj& t = *g_slots[slot];
    info.used = true;
    info.gl_name = t.gl_name;
    info.width = t.width;
    info.height = t.height;
    info.ref_count = t.ref_count;
    info.placeholder = t.placeholder;
    return info;
}

int tman_missing_count(int load_mode) { return load_mode >= 1 && load_mode <= 3 ? g_missing[load_mode] : 0; }

int tman_pending_deletions()
{
    std::lock_guard<std::mutex> guard(g_queue_lock);
    return static_cast<int>(g_delete_queue.size());
}
