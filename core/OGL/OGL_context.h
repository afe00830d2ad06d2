#pragma once
// The drawing state of the thread that owns the GL context (only the main
// thread, in the installer): cached driver switches, scissor and viewport,
// emulated model-view and projection matrices with a pre-draw hook that
// uploads them into the current program, and immediate drawing
// (begin / vertex / end) over one shared vertex batch.
//
// Every setter compares with the cache first, so the frame loop, which sets
// the draw state for every widget, sends almost nothing to the driver.
#include <cstdint>
#include <functional>
#include <vector>

struct shader_program;

enum gl_dirty_bits {
    DIRTY_HOOK = 1,     // the pre-draw hook or its program changed
    DIRTY_PROGRAM = 2,  // a program was bound
    DIRTY_MATRIX = 8,   // the current matrix changed
};

enum gl_matrix_mode { MATRIX_MODELVIEW = 0, MATRIX_PROJECTION = 1 };

// Primitive kinds, the OpenGL numbers.
enum gl_primitive {
    PRIM_POINTS = 0, PRIM_LINES = 1, PRIM_LINE_LOOP = 2, PRIM_LINE_STRIP = 3, PRIM_TRIANGLES = 4,
    PRIM_TRIANGLE_STRIP = 5, PRIM_TRIANGLE_FAN = 6, PRIM_QUADS = 7, PRIM_QUAD_STRIP = 8,
};

using gl_pre_draw_hook = void (*)(struct gl_thread_state& state);

struct gl_thread_state {
    unsigned dirty = DIRTY_HOOK;
    float modelview[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float projection[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    int matrix_mode = MATRIX_MODELVIEW;
    float modelview_stack[40][16] = {};
    float projection_stack[10][16] = {};
    int modelview_depth = 0, projection_depth = 0;
    int stack_capacity = 40;
    bool blend = false, depth_test = false, depth_write = false, cull_off = false, polygon_offset = false;
    int scissor[4] = {0, 0, -1, -1};  // left, bottom, right, top
    bool scissor_on = false;
    int viewport[4] = {0, 0, 0, 0};
    unsigned vertex_buffer = 0, index_buffer = 0;
    gl_pre_draw_hook hook = nullptr;
    const shader_program* hook_program = nullptr;
    int hook_mvp_location = -1, hook_modelview_location = -1;
    float color[4] = {1, 1, 1, 1};
    float texcoord[2] = {0, 0};
    bool drawing = true;  // see set_frame_drawing
};

// Installs the record as this thread's drawing state (the window layer, once,
// right after the context is made). The record starts as a fresh
// gl_thread_state.
void OGL_setup_ctx_for_thread(gl_thread_state* state);
// Forgets this thread's record once its context is gone, so later drawing
// goes nowhere instead of into a deleted context.
void OGL_release_ctx_for_thread();
// This thread's record; null on a thread without a GL context.
gl_thread_state* OGL_current_state();

// ---- Draw state ----

// Modes: 0 opaque, 1 blended, 2 alpha-tested, 3 blended and alpha-tested,
// 4 solid only. Picks the interface shader variant and sets blending and
// depth state. The widgets use (1, 1, 1, 1, 1, 1) for textured quads and
// (1, 0, 1, 1, 1, 1) for lines and filled rectangles.
void set_draw_state(int fog_off, int tex_units, int unlit, int mode, int no_depth_test, int no_depth_write);

// The scissor box of a rectangle in window pixels: left and bottom rounded
// down, right and top rounded up. Out: x, y, width, height (never negative).
void scissor_box_for(float x, float y, float width, float height, int box[4]);
void set_scissor(float x, float y, float width, float height);
struct scissor_saved {
    int rect[4] = {0, 0, -1, -1};
    bool enabled = false;
};
scissor_saved save_scissor();
void restore_scissor(const scissor_saved& saved);
void set_viewport(int x, int y, int width, int height);

// Clears the whole colour buffer of the frame (the scissor is not applied).
void clear_frame(float r, float g, float b);

// Off: clear_frame and immediate drawing do nothing, so a frame that would
// only repeat what the window shows runs its widgets (layout, hit tests)
// without costing the renderer anything. State setters still run.
void set_frame_drawing(bool on);
bool frame_drawing();

// ---- Matrices ----

void matrix_mode(int mode);
void load_identity();
void load_matrix(const float m[16]);
void push_matrix();
void pop_matrix();
// Column-major product a x b.
void matrix_multiply(const float a[16], const float b[16], float out[16]);
// Orthographic projection over the window's drawable size (one unit is one
// pixel, origin bottom-left), viewport over the whole of it, model-view the
// identity.
void set_interface_projection(int width, int height);
// Installs the hook for a program; a different hook or program sets
// DIRTY_HOOK.
void set_pre_draw_hook(gl_pre_draw_hook hook, const shader_program* program, int mvp_location,
                       int modelview_location);
// The hook of the interface shaders: projection x model-view and model-view.
void matrix_upload_hook(gl_thread_state& state);

// ---- Draw wrappers: the pre-draw hook runs first when anything is dirty ----

void draw_arrays(int primitive, int first, int count);
void draw_elements(int primitive, int count, const uint16_t* indices);

// ---- Immediate drawing ----

// The indices that draw count vertices of a primitive as GL lines or
// triangles (points need none). Triangle strips swap the winding of every
// second triangle; quads become two triangles each.
void immediate_indices(int primitive, int count, std::vector<uint16_t>* out);
// GL_LINES, GL_TRIANGLES or GL_POINTS for a primitive kind.
int immediate_draw_mode(int primitive);

struct immediate_vertex {
    float position[3];
    float normal[3];
    float color[4];
    float texcoord[2];
};

// One shared batch. begin reserves room, vertex adds one, end draws; a
// primitive that outgrows its room is drawn in pieces, each piece carrying
// over the vertices the next one needs.
class immediate_batch {
public:
    // Draws vertices with indices (none for points) as mode.
    using flush_fn = std::function<void(int mode, const std::vector<immediate_vertex>& vertices,
                                        const std::vector<uint16_t>& indices)>;
    explicit immediate_batch(int capacity, flush_fn flush);
    void begin(int primitive);
    void vertex(const immediate_vertex& v);
    void end();

private:
    void draw_piece();
    int room_for(int primitive) const;
    int capacity_;
    flush_fn flush_;
    int primitive_ = -1;
    int room_ = 0;
    std::vector<immediate_vertex> vertices_;
    std::vector<uint16_t> indices_;
    immediate_vertex loop_first_{};  // a line loop drawn in pieces closes here
    bool loop_split_ = false;
};

void ogl_begin(int primitive);
void ogl_vertex(float x, float y);
void ogl_end();
// The current colour (also the default value of vertex attribute 2) and
// texture coordinates of the next vertices.
void ogl_color(float r, float g, float b, float a);
void ogl_texcoord(float s, float t);
