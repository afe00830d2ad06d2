/*
 * Lists the OpenGL entry points past 1.1 as two X-macro tables of (function-pointer type, name
 * without the gl prefix) and expands them into one struct of pointers with one global instance.
 * Each table is written once and can be expanded by any macro that takes (type, name), so the
 * members declared here come from the same list that other expansions read. Every pointer starts
 * out null until it is looked up. Drawing code then calls through the global, with the member name
 * standing in for the gl-prefixed function.
 */
#pragma once
// The OpenGL entry points beyond 1.1 that the drawing code calls, looked up
// once by detect_capabilities through SDL_GL_GetProcAddress. Only the units
// of core/OGL and core/TEX include this (it brings the GL headers).
#include <SDL_opengl.h>

// Base requirement: a missing one is fatal. (type, name without "gl")
#define OGL_BASE_PROCS(X)                                                         \
    X(PFNGLACTIVETEXTUREPROC, ActiveTexture)                                      \
    X(PFNGLTEXIMAGE3DPROC, TexImage3D)                                            \
    X(PFNGLTEXSUBIMAGE3DPROC, TexSubImage3D)                                      \
    X(PFNGLCOPYTEXSUBIMAGE3DPROC, CopyTexSubImage3D)                              \
    X(PFNGLBLENDCOLORPROC, BlendColor)

// The second table. Unlike the base table, this header sets no rule for a missing entry, so a
// pointer here may be null. ogl_color checks VertexAttrib4fv before calling it. To add an entry,
// append one X(type, name) line with the matching PFNGL...PROC type, and keep the trailing
// backslash on every line but the last.
#define OGL_GL2_PROCS(X)                                                          \
    X(PFNGLDRAWBUFFERSPROC, DrawBuffers)                                          \
    X(PFNGLVERTEXATTRIB1FPROC, VertexAttrib1f)                                    \
    X(PFNGLVERTEXATTRIB2FPROC, VertexAttrib2f)                                    \
    X(PFNGLVERTEXATTRIB3FPROC, VertexAttrib3f)                                    \
    X(PFNGLVERTEXATTRIB4FPROC, VertexAttrib4f)                                    \
    X(PFNGLVERTEXATTRIB4FVPROC, VertexAttrib4fv)                                  \
    X(PFNGLVERTEXATTRIBPOINTERPROC, VertexAttribPointer)                          \
    X(PFNGLENABLEVERTEXATTRIBARRAYPROC, EnableVertexAttribArray)                  \
    X(PFNGLDISABLEVERTEXATTRIBARRAYPROC, DisableVertexAttribArray)                \
    X(PFNGLCREATESHADERPROC, CreateShader)                                        \
    X(PFNGLSHADERSOURCEPROC, ShaderSource)                                        \
    X(PFNGLCOMPILESHADERPROC, CompileShader)                                      \
    X(PFNGLGETSHADERIVPROC, GetShaderiv)                                          \
    X(PFNGLGETSHADERINFOLOGPROC, GetShaderInfoLog)                                \
    X(PFNGLDELETESHADERPROC, DeleteShader)                                        \
    X(PFNGLCREATEPROGRAMPROC, CreateProgram)                                      \
    X(PFNGLATTACHSHADERPROC, AttachShader)                                        \
    X(PFNGLDETACHSHADERPROC, DetachShader)                                        \
    X(PFNGLLINKPROGRAMPROC, LinkProgram)                                          \
    X(PFNGLGETPROGRAMIVPROC, GetProgramiv)                                        \
    X(PFNGLGETPROGRAMINFOLOGPROC, GetProgramInfoLog)                              \
    X(PFNGLUSEPROGRAMPROC, UseProgram)                                            \
    X(PFNGLDELETEPROGRAMPROC, DeleteProgram)                                      \
    X(PFNGLBINDATTRIBLOCATIONPROC, BindAttribLocation)                            \
    X(PFNGLGETATTRIBLOCATIONPROC, GetAttribLocation)                              \
    X(PFNGLGETUNIFORMLOCATIONPROC, GetUniformLocation)                            \
    X(PFNGLUNIFORM1IPROC, Uniform1i)                                              \
    X(PFNGLUNIFORM1FPROC, Uniform1f)                                              \
    X(PFNGLUNIFORM2FPROC, Uniform2f)                                              \
    X(PFNGLUNIFORM4FPROC, Uniform4f)                                              \
    X(PFNGLUNIFORMMATRIX4FVPROC, UniformMatrix4fv)                                \
    X(PFNGLSTENCILOPSEPARATEPROC, StencilOpSeparate)                              \
    X(PFNGLSTENCILFUNCSEPARATEPROC, StencilFuncSeparate)                          \
    X(PFNGLSTENCILMASKSEPARATEPROC, StencilMaskSeparate)                          \
    X(PFNGLCOMPRESSEDTEXIMAGE2DPROC, CompressedTexImage2D)                        \
    X(PFNGLCOMPRESSEDTEXSUBIMAGE2DPROC, CompressedTexSubImage2D)                  \
    X(PFNGLGENBUFFERSPROC, GenBuffers)                                            \
    X(PFNGLDELETEBUFFERSPROC, DeleteBuffers)                                      \
    X(PFNGLBINDBUFFERPROC, BindBuffer)                                            \
    X(PFNGLBUFFERDATAPROC, BufferData)                                            \
    X(PFNGLBUFFERSUBDATAPROC, BufferSubData)                                      \
    X(PFNGLMAPBUFFERPROC, MapBuffer)                                              \
    X(PFNGLUNMAPBUFFERPROC, UnmapBuffer)                                          \
    X(PFNGLGENQUERIESPROC, GenQueries)                                            \
    X(PFNGLDELETEQUERIESPROC, DeleteQueries)                                      \
    X(PFNGLBEGINQUERYPROC, BeginQuery)                                            \
    X(PFNGLENDQUERYPROC, EndQuery)                                                \
    X(PFNGLGETQUERYOBJECTUIVPROC, GetQueryObjectuiv)                              \
    X(PFNGLBLENDEQUATIONSEPARATEPROC, BlendEquationSeparate)                      \
    X(PFNGLUNIFORMMATRIX2X3FVPROC, UniformMatrix2x3fv)                            \
    X(PFNGLUNIFORMMATRIX3X2FVPROC, UniformMatrix3x2fv)                            \
    X(PFNGLUNIFORMMATRIX2X4FVPROC, UniformMatrix2x4fv)                            \
    X(PFNGLUNIFORMMATRIX4X2FVPROC, UniformMatrix4x2fv)                            \
    X(PFNGLUNIFORMMATRIX3X4FVPROC, UniformMatrix3x4fv)                            \
    X(PFNGLUNIFORMMATRIX4X3FVPROC, UniformMatrix4x3fv)

// Expanding both tables with OGL_API_MEMBER gives one pointer member per table entry, declared in
// table order. Every member is initialised to nullptr, so an entry that has not been filled, or
// whose lookup found nothing, reads as null rather than as an arbitrary address.
struct ogl_api {
// The macro is undefined right after the two expansions so that the name does not reach the units
// that include this header.
#define OGL_API_MEMBER(type, name) type name = nullptr;
    OGL_BASE_PROCS(OGL_API_MEMBER)
    OGL_GL2_PROCS(OGL_API_MEMBER)
#undef OGL_API_MEMBER
};

// Filled by detect_capabilities; called as ogl.CreateShader(...).
extern ogl_api ogl;
