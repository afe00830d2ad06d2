// Included first by every shader: what the driver's shading language has,
// under one set of names.
#ifndef HAS_CORE
#define HAS_CORE 0
#endif

// Gradient fetches under their extension names, whatever the driver offers.
#if __VERSION__ >= 130
#define texture2DGradARB(s, c, dx, dy) textureGrad(s, c, dx, dy)
#define shadow2DGradARB(s, c, dx, dy) vec4(textureGrad(s, c, dx, dy))
#elif defined(GL_EXT_gpu_shader4)
#extension GL_EXT_gpu_shader4 : enable
#define texture2DGradARB(s, c, dx, dy) texture2DGrad(s, c, dx, dy)
#define shadow2DGradARB(s, c, dx, dy) shadow2DGrad(s, c, dx, dy)
#elif HAS_SHADER_LOD
#extension GL_ARB_shader_texture_lod : enable
#else
#define texture2DGradARB(s, c, dx, dy) texture2D(s, c)
#define shadow2DGradARB(s, c, dx, dy) shadow2D(s, c)
#endif

#ifdef GL_ARB_gpu_shader5
#extension GL_ARB_gpu_shader5 : enable
#endif
#if HAS_UBO
#extension GL_ARB_uniform_buffer_object : enable
#endif

// mat3 of a 4x4 matrix: its upper-left 3x3, on every language version.
mat3 upper_3x3(mat4 m) { return mat3(m[0].xyz, m[1].xyz, m[2].xyz); }
#define mat3_of(m) upper_3x3(m)
