// The glyph shader: the atlas gives coverage, the vertex the colour. With
// BORDER the atlas carries the glyph in red and its outline in green, and
// the outline colour comes in the second texture coordinates.
#include "prefix.glsl"

varying vec4 v_color;
varying vec2 v_tex;
varying vec4 v_outline;

#if VSHADER
attribute vec4 a_vertex;
attribute vec4 a_color;
attribute vec2 a_texcoord0;
attribute vec4 a_texcoord1;
uniform mat4 u_mvp_matrix;

void main()
{
    gl_Position = u_mvp_matrix * a_vertex;
    v_color = a_color;
    v_tex = a_texcoord0;
    v_outline = a_texcoord1;
}
#endif

#if FSHADER
uniform sampler2D u_tex;

void main()
{
    vec4 t = texture2D(u_tex, v_tex);
#if BORDER
    float outline_alpha = t.g * v_outline.a;
    float main_alpha = t.r * (1.0 - outline_alpha) * v_color.a;
    gl_FragColor = vec4(v_color.rgb * main_alpha + v_outline.rgb * outline_alpha, main_alpha + outline_alpha);
#else
    gl_FragColor = vec4(v_color.rgb, t.a * v_color.a);
#endif
}
#endif
