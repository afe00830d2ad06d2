// The drawing state of the GL thread.
//
// Index
//   1. The thread record
//   2. set_draw_state
//   3. Scissor and viewport
//   4. Matrices and the pre-draw hook
//   5. Draw wrappers
//   6. Immediate drawing
#include "OGL/OGL_context.h"

#include <cmath>
#include <cstring>

#include "OGL/OGL_api.h"
#include "OGL/OGL_shader.h"

// ---- 1. The thread record ----

namespace {
// Only a thread that owns a GL context has a record.
thread_local gl_thread_state* g_cur_gl_ctx = nullptr;

// Gives each drawing call its thread's record, or one shared fallback record when the thread has
// no context. Calls from such a thread then update the fallback and do not dereference a null
// pointer.
gl_thread_state& state()
{
    static gl_thread_state none;  // a thread without a context draws into nothing
    return g_cur_gl_ctx ? *g_cur_gl_ctx : none;
}
}  // namespace

// Resets the caller's record to its defaults before making it current, so cached comparisons start
// from a known state. The caller owns the storage, which must outlive the time it is current.
void OGL_setup_ctx_for_thread(gl_thread_state* s)
{
    *s = gl_thread_state{};
    g_cur_gl_ctx = s;
}

void OGL_release_ctx_for_thread() { g_cur_gl_ctx = nullptr; }

gl_thread_state* OGL_current_state() { return g_cur_gl_ctx; }

// ---- 2. set_draw_state ----

void set_draw_state(int fog_off, int tex_units, int unlit, int mode, int no_depth_test, int no_depth_write)
{
    // Each GL toggle is sent only when it differs from the cached value, so this relies on nothing
    // else changing blend or depth state behind the record. For example, mode 3 both blends and
    // alpha-tests at level 1, mode 4 alpha-tests at level 2, and mode 0 does neither.
    gl_thread_state& s = state();
    const bool blend = mode == 1 || mode == 3;
    if (s.blend != blend) {
        s.blend = blend;
        blend ? glEnable(GL_BLEND) : glDisable(GL_BLEND);
    }
    const bool depth_test = !no_depth_test;
    if (s.depth_test != depth_test) {
        s.depth_test = depth_test;
        depth_test ? glEnable(GL_DEPTH_TEST) : glDisable(GL_DEPTH_TEST);
    }
    const bool depth_write = !no_depth_write;
    if (s.depth_write != depth_write) {
        s.depth_write = depth_write;
        glDepthMask(depth_write ? GL_TRUE : GL_FALSE);
    }
    shader_family& f = shader_legacy_family();
    // FOG, NUM_TU, GAMMA, LIT, TONE_MAPPING, ALPHA_TEST; the gamma and
    // tone-mapping switches of the renderer are never on in the installer.
    const int alpha_test = mode == 4 ? 2 : (mode == 2 || mode == 3) ? 1 : 0;
    // The six values follow the order listed above. For example, fog_off=1, tex_units=1, unlit=0
    // and mode=0 give {0, 1, 0, 1, 0, 0}.
    const uint64_t key = shader_variant_key(f.variables, {fog_off ? 0 : 1, tex_units, 0, unlit ? 0 : 1, 0, alpha_test});
    shader_use(f, key);
    // The sampler uniforms are pointed at texture units 0 and 1, and only for the units in use.
    if (tex_units > 0) shader_set_int(f, key, LEGACY_TEX0, 0);
    if (tex_units > 1) shader_set_int(f, key, LEGACY_TEX1, 1);
    // Installs the matrix-upload hook for the chosen program. set_pre_draw_hook flags the hook as
    // dirty only when the hook or the program changes.
    set_pre_draw_hook(matrix_upload_hook, &shader_get(f, key), shader_uniform_location(f, key, LEGACY_MVP),
                      shader_uniform_location(f, key, LEGACY_MODELVIEW));
}

// ---- 3. Scissor and viewport ----

void scissor_box_for(float x, float y, float width, float height, int box[4])
{
    // Floor on the low edges and ceil on the high edges, so the box covers every pixel that the
    // float rectangle touches, and a negative size clamps to 0. For example, x=10.5 and width=20.2
    // give left 10, right ceil(30.7)=31 and width 21.
    const int left = static_cast<int>(std::floor(x)), bottom = static_cast<int>(std::floor(y));
    const int right = static_cast<int>(std::ceil(x + width)), top = static_cast<int>(std::ceil(y + height));
    box[0] = left;
    box[1] = bottom;
    box[2] = right - left > 0 ? right - left : 0;
    box[3] = top - bottom > 0 ? top - bottom : 0;
}

void set_scissor(float x, float y, float width, float height)
{
    gl_thread_state& s = state();
    int box[4];
    scissor_box_for(x, y, width, height, box);
    // The cache holds corners (left, bottom, right, top), not a size. restore_scissor relies on
    // this when it turns them back into a width and height.
    const int rect[4] = {box[0], box[1], static_cast<int>(std::ceil(x + width)), static_cast<int>(std::ceil(y + height))};
    if (std::memcmp(rect, s.scissor, sizeof rect) != 0) {
        std::memcpy(s.scissor, rect, sizeof rect);
        glScissor(box[0], box[1], box[2], box[3]);
    }
    // The scissor test is switched on even when the rectangle is unchanged, for example after
    // clear_frame or restore_scissor turned it off.
    if (!s.scissor_on) {
        s.scissor_on = true;
        glEnable(GL_SCISSOR_TEST);
    }
}

// Snapshots the cached record, not GL, so it is only as accurate as the cache.
scissor_saved save_scissor()
{
    const gl_thread_state& s = state();
    scissor_saved saved;
    std::memcpy(saved.rect, s.scissor, sizeof saved.rect);
    saved.enabled = s.scissor_on;
    return saved;
}

// With integer corners the floor and ceil in set_scissor change nothing, so the saved rectangle
// comes back exactly. A disabled snapshot turns the test off and leaves the cached rectangle as it
// is.
void restore_scissor(const scissor_saved& saved)
{
    if (saved.enabled) {
        set_scissor(static_cast<float>(saved.rect[0]), static_cast<float>(saved.rect[1]),
                    static_cast<float>(saved.rect[2] - saved.rect[0]), static_cast<float>(saved.rect[3] - saved.rect[1]));
        return;
    }
    gl_thread_state& s = state();
    if (s.scissor_on) {
        s.scissor_on = false;
        glDisable(GL_SCISSOR_TEST);
    }
}

void set_viewport(int x, int y, int width, int height)
{
    gl_thread_state& s = state();
    const int v[4] = {x, y, width, height};
    // Skips the GL call when the viewport is unchanged.
    if (std::memcmp(v, s.viewport, sizeof v) == 0) return;
    std::memcpy(s.viewport, v, sizeof v);
    glViewport(x, y, width, height);
}

void clear_frame(float r, float g, float b)
{
    gl_thread_state& s = state();
    // Clears only between set_frame_drawing(true) and set_frame_drawing(false).
    if (!s.drawing) return;
    // glClear obeys the scissor, so the test is lifted for the clear to cover the whole
    // framebuffer. The cached scissor_on is left alone because the test is put back straight
    // after.
    if (s.scissor_on) glDisable(GL_SCISSOR_TEST);
    glClearColor(r, g, b, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    if (s.scissor_on) glEnable(GL_SCISSOR_TEST);
}

// ---- 4. Matrices and the pre-draw hook ----

namespace {
// Any mode other than MATRIX_PROJECTION targets the modelview matrix.
float* current_matrix(gl_thread_state& s) { return s.matrix_mode == MATRIX_PROJECTION ? s.projection : s.modelview; }
}  // namespace

void matrix_mode(int mode) { state().matrix_mode = mode; }

void load_identity()
{
    static const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    load_matrix(identity);
}

void load_matrix(const float m[16])
{
    gl_thread_state& s = state();
    std::memcpy(current_matrix(s), m, sizeof(float) * 16);
    // Marks the matrices dirty so the next draw's hook uploads them.
    s.dirty |= DIRTY_MATRIX;
}

void push_matrix()
{
    gl_thread_state& s = state();
    const bool projection = s.matrix_mode == MATRIX_PROJECTION;
    int& depth = projection ? s.projection_depth : s.modelview_depth;
    // The projection stack is a fixed 10 deep, while the modelview depth comes from the record's
    // stack_capacity.
    const int capacity = projection ? 10 : s.stack_capacity;
    if (depth >= capacity) return;  // a deeper push is a caller's bug; the matrix stays
    std::memcpy(projection ? s.projection_stack[depth] : s.modelview_stack[depth], current_matrix(s), sizeof(float) * 16);
    ++depth;
}

void pop_matrix()
{
    gl_thread_state& s = state();
    const bool projection = s.matrix_mode == MATRIX_PROJECTION;
    int& depth = projection ? s.projection_depth : s.modelview_depth;
    // A pop on an empty stack leaves everything unchanged. A push does not mark the matrices dirty
    // because the current matrix stays the same; a pop does, because it replaces the current
    // matrix.
    if (depth == 0) return;
    --depth;
    std::memcpy(current_matrix(s), projection ? s.projection_stack[depth] : s.modelview_stack[depth], sizeof(float) * 16);
    s.dirty |= DIRTY_MATRIX;
}

void matrix_multiply(const float a[16], const float b[16], float out[16])
{
    // The layout is column-major as in GL, with element (row, col) at col*4+row, and out = a × b.
    // The result is built in r first, so out may be the same array as a or b.
    float r[16];
    for (int col = 0; col < 4; ++col)
        for (int row = 0; row < 4; ++row) {
            float sum = 0;
            for (int k = 0; k < 4; ++k) sum += a[k * 4 + row] * b[col * 4 + k];
            r[col * 4 + row] = sum;
        }
    std::memcpy(out, r, sizeof r);
}

void set_interface_projection(int width, int height)
{
    // A zero or negative size counts as 1, which keeps the divisions finite. With width 800, x=800
    // maps to 2/800*800-1 = 1.
    const float w = static_cast<float>(width > 0 ? width : 1), h = static_cast<float>(height > 0 ? height : 1);
    // glOrtho(0, W, 0, H, -1, 1)
    const float ortho[16] = {2 / w, 0, 0, 0, 0, 2 / h, 0, 0, 0, 0, -1, 0, -1, -1, 0, 1};
    // Leaves the mode on modelview with identity, so the caller's later transforms apply to the
    // modelview matrix.
    matrix_mode(MATRIX_PROJECTION);
    load_matrix(ortho);
    matrix_mode(MATRIX_MODELVIEW);
    load_identity();
    set_viewport(0, 0, width, height);
}

void set_pre_draw_hook(gl_pre_draw_hook hook, const shader_program* program, int mvp_location, int modelview_location)
{
    gl_thread_state& s = state();
    // Only a change of hook or program is flagged. A moved uniform location for the same program
    // is stored but not flagged.
    if (s.hook != hook || s.hook_program != program) s.dirty |= DIRTY_HOOK;
    s.hook = hook;
    s.hook_program = program;
    s.hook_mvp_location = mvp_location;
    s.hook_modelview_location = modelview_location;
}

void matrix_upload_hook(gl_thread_state& s)
{
    // Nothing is uploaded unless the hook, the program or a matrix changed since the last draw.
    if (!(s.dirty & (DIRTY_HOOK | DIRTY_PROGRAM | DIRTY_MATRIX))) return;
    // A location of -1 skips that upload.
    if (s.hook_mvp_location != -1) {
        float mvp[16];
        // Projection × modelview, so in column-major form a vertex is transformed by modelview
        // first.
        matrix_multiply(s.projection, s.modelview, mvp);
        ogl.UniformMatrix4fv(s.hook_mvp_location, 1, GL_FALSE, mvp);
    }
    if (s.hook_modelview_location != -1) ogl.UniformMatrix4fv(s.hook_modelview_location, 1, GL_FALSE, s.modelview);
}

// ---- 5. Draw wrappers ----

namespace {
void before_draw()
{
    gl_thread_state& s = state();
    // The dirty flags are cleared even when no hook is installed.
    if (s.dirty && s.hook) s.hook(s);
    s.dirty = 0;
}

GLenum gl_mode(int primitive)
{
    switch (primitive) {
    case PRIM_POINTS: return GL_POINTS;
    case PRIM_LINES: return GL_LINES;
    case PRIM_LINE_LOOP: return GL_LINE_LOOP;
    case PRIM_LINE_STRIP: return GL_LINE_STRIP;
    case PRIM_TRIANGLES: return GL_TRIANGLES;
    case PRIM_TRIANGLE_STRIP: return GL_TRIANGLE_STRIP;
    case PRIM_TRIANGLE_FAN: return GL_TRIANGLE_FAN;
    case PRIM_QUADS: return GL_QUADS;
    // Any unrecognised primitive is drawn as GL_QUAD_STRIP.
    default: return GL_QUAD_STRIP;
    }
}
}  // namespace

void draw_arrays(int primitive, int first, int count)
{
    before_draw();
    glDrawArrays(gl_mode(primitive), first, count);
}

void draw_elements(int primitive, int count, const uint16_t* indices)
{
    before_draw();
    glDrawElements(gl_mode(primitive), count, GL_UNSIGNED_SHORT, indices);
}

// ---- 6. Immediate drawing ----

int immediate_draw_mode(int primitive)
{
    // Every line kind becomes line pairs and every triangle or quad kind becomes a triangle list,
    // which matches what immediate_indices produces. Points are drawn without indices.
    switch (primitive) {
    case PRIM_POINTS: return PRIM_POINTS;
    case PRIM_LINES: case PRIM_LINE_LOOP: case PRIM_LINE_STRIP: return PRIM_LINES;
    default: return PRIM_TRIANGLES;
    }
}

void immediate_indices(int primitive, int n, std::vector<uint16_t>* out)
{
    // Trailing vertices that cannot complete a primitive get no indices.
    out->clear();
    auto add = [out](int a, int b, int c = -1) {
        out->push_back(static_cast<uint16_t>(a));
        out->push_back(static_cast<uint16_t>(b));
        if (c >= 0) out->push_back(static_cast<uint16_t>(c));
    };
    switch (primitive) {
    case PRIM_LINES:
        for (int i = 0; i + 1 < n; i += 2) add(i, i + 1);
        break;
    case PRIM_LINE_STRIP:
    case PRIM_LINE_LOOP:
        for (int i = 0; i + 1 < n; ++i) add(i, i + 1);
        // With n=3 the loop gives (0,1), (1,2), (2,0). Two vertices get no closing segment, which
        // would repeat the first one.
        if (primitive == PRIM_LINE_LOOP && n > 2) add(n - 1, 0);
        break;
    case PRIM_TRIANGLES:
        for (int i = 0; i + 2 < n; i += 3) add(i, i + 1, i + 2);
        break;
    case PRIM_TRIANGLE_STRIP:
        // Odd triangles swap their first two vertices so every triangle keeps the same winding.
        // For example, n=4 gives (0,1,2), (2,1,3).
        for (int i = 0; i + 2 < n; ++i) (i & 1) ? add(i + 1, i, i + 2) : add(i, i + 1, i + 2);
        break;
    case PRIM_TRIANGLE_FAN:
        // For example, n=5 gives (0,1,2), (0,2,3), (0,3,4).
        for (int i = 1; i + 1 < n; ++i) add(0, i, i + 1);
        break;
    case PRIM_QUADS:
        for (int i = 0; i + 3 < n; i += 4) {
            add(i, i + 1, i + 2);
            add(i, i + 2, i + 3);
        }
        break;
    case PRIM_QUAD_STRIP:
        for (int i = 0; i + 3 < n; i += 2) {
            // Each step of two vertices yields one quad. For example, n=4 gives (0,1,3), (0,3,2).
            add(i, i + 1, i + 3);
            add(i, i + 3, i + 2);
        }
        break;
    default:
        break;
    }
}

immediate_batch::immediate_batch(int capacity, flush_fn flush) : capacity_(capacity), flush_(std::move(flush))
{
    vertices_.reserve(static_cast<size_t>(capacity));
}

int immediate_batch::room_for(int primitive) const
{
    const int room = capacity_;
    switch (primitive) {
    // Trims the capacity to whole primitives. With 4096, triangles get 4095 and quads and lines
    // get 4096. Strips are kept even, so the carried pair restarts at an even index and the
    // strip's winding alternation continues unbroken.
    case PRIM_LINES: case PRIM_TRIANGLE_STRIP: case PRIM_QUAD_STRIP: return room & ~1;
    case PRIM_TRIANGLES: return room - room % 3;
    case PRIM_QUADS: return room & ~3;
    default: return room;
    }
}

void immediate_batch::begin(int primitive)
{
    primitive_ = primitive;
    vertices_.clear();
    room_ = room_for(primitive);
}

void immediate_batch::vertex(const immediate_vertex& v)
{
    // While primitive_ is negative, as after end, vertices are dropped.
    if (primitive_ < 0) return;
    if (static_cast<int>(vertices_.size()) >= room_) {
        // Outgrown: draw what is there and go on with what the rest needs.
        std::vector<immediate_vertex> carry;
        const size_t n = vertices_.size();
        switch (primitive_) {
        // Strips carry their last vertices, and a fan carries its centre and its last vertex, so
        // the next piece joins the previous one. Lists carry nothing because room_for made them
        // whole. For example, triangles at 4095 draw 1365 triangles and then start empty.
        case PRIM_LINE_STRIP: case PRIM_LINE_LOOP: carry = {vertices_[n - 1]}; break;
        case PRIM_TRIANGLE_STRIP: case PRIM_QUAD_STRIP: carry = {vertices_[n - 2], vertices_[n - 1]}; break;
        case PRIM_TRIANGLE_FAN: carry = {vertices_[0], vertices_[n - 1]}; break;
        default: break;
        }
        const int primitive = primitive_;
        // A loop drawn in pieces closes only once, at its real end.
        if (primitive_ == PRIM_LINE_LOOP) {
            // The loop's first vertex is kept, and the piece is drawn as a strip so that it does
            // not close onto itself.
            loop_first_ = vertices_[0];
            loop_split_ = true;
            primitive_ = PRIM_LINE_STRIP;
        }
        draw_piece();
        // Later overflows see a line strip, so loop_first_ keeps the loop's true first vertex
        // until end appends it.
        primitive_ = primitive == PRIM_LINE_LOOP ? PRIM_LINE_STRIP : primitive;
        vertices_ = carry;
    }
    vertices_.push_back(v);
}

void immediate_batch::end()
{
    if (primitive_ < 0) return;
    if (loop_split_) {
        vertices_.push_back(loop_first_);
        loop_split_ = false;
    }
    draw_piece();
    vertices_.clear();
    primitive_ = -1;
}

void immediate_batch::draw_piece()
{
    // Nothing is sent for an empty piece, or for a non-point piece too short to index, such as a
    // single-vertex line strip.
    if (vertices_.empty()) return;
    immediate_indices(primitive_, static_cast<int>(vertices_.size()), &indices_);
    if (primitive_ != PRIM_POINTS && indices_.empty()) return;
    flush_(immediate_draw_mode(primitive_), vertices_, indices_);
}

namespace {

void gl_flush(int mode, const std::vector<immediate_vertex>& v, const std::vector<uint16_t>& indices)
{
    gl_thread_state& s = state();
    // Unbinds any buffers so that the attribute pointers below are read as client memory
    // addresses, and updates the cache to match.
    if (s.vertex_buffer != 0) {
        ogl.BindBuffer(GL_ARRAY_BUFFER, 0);
        s.vertex_buffer = 0;
    }
    if (s.index_buffer != 0) {
        ogl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
        s.index_buffer = 0;
    }
    const GLsizei stride = sizeof(immediate_vertex);
    ogl.VertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, stride, v[0].position);
    ogl.VertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, stride, v[0].normal);
    ogl.VertexAttribPointer(2, 4, GL_FLOAT, GL_FALSE, stride, v[0].color);
    ogl.VertexAttribPointer(8, 2, GL_FLOAT, GL_FALSE, stride, v[0].texcoord);
    ogl.EnableVertexAttribArray(1);
    ogl.EnableVertexAttribArray(2);
    ogl.EnableVertexAttribArray(8);
    if (mode == PRIM_POINTS)
        draw_arrays(PRIM_POINTS, 0, static_cast<int>(v.size()));
    else
        draw_elements(mode, static_cast<int>(indices.size()), indices.data());
    ogl.DisableVertexAttribArray(1);
    ogl.DisableVertexAttribArray(2);
    ogl.DisableVertexAttribArray(8);
    // The colour attribute outside a batch is the current colour.
    ogl.VertexAttrib4fv(2, s.color);
}

immediate_batch& shared_batch()
{
    // One batch of 4096 vertices, created on first use and shared by every caller.
    static immediate_batch batch(4096, gl_flush);
    return batch;
}

}  // namespace

void set_frame_drawing(bool on) { state().drawing = on; }
bool frame_drawing() { return state().drawing; }

// Without begin, vertex and end drop what they get.
void ogl_begin(int primitive)
{
    // With frame drawing off, the batch is not begun, so after an end the following vertices are
    // dropped.
    if (state().drawing) shared_batch().begin(primitive);
}

void ogl_vertex(float x, float y)
{
    const gl_thread_state& s = state();
    // Each vertex copies the current colour and texcoord at call time, with z 0 and a +z normal,
    // so ogl_color and ogl_texcoord must come before the vertex they apply to.
    immediate_vertex v{{x, y, 0}, {0, 0, 1}, {s.color[0], s.color[1], s.color[2], s.color[3]}, {s.texcoord[0], s.texcoord[1]}};
    shared_batch().vertex(v);
}

void ogl_end() { shared_batch().end(); }

void ogl_color(float r, float g, float b, float a)
{
    gl_thread_state& s = state();
    s.color[0] = r;
    s.color[1] = g;
    s.color[2] = b;
    s.color[3] = a;
    // The colour is pushed to attribute 2 right away only when that entry is loaded and the thread
    // has a context. Otherwise it is only recorded.
    if (ogl.VertexAttrib4fv && g_cur_gl_ctx) ogl.VertexAttrib4fv(2, s.color);
}

void ogl_texcoord(float s_coord, float t_coord)
{
    gl_thread_state& s = state();
    s.texcoord[0] = s_coord;
    s.texcoord[1] = t_coord;
}
