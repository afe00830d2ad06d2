// The interface shader: vertex colour times up to two textures, with
// optional lighting, fog, gamma and alpha test chosen by the variant.
#include "prefix.glsl"

varying vec4 v_color;
varying vec2 v_tex0;
varying vec2 v_tex1;
varying float v_fog;
uniform vec2 u_gamma;

#if VSHADER
attribute vec4 a_vertex;
attribute vec3 a_normal;
attribute vec4 a_color;
attribute vec2 a_texcoord0;
attribute vec2 a_texcoord1;
uniform mat4 u_mvp_matrix;
uniform mat4 u_modelview_matrix;

void main()
{
    gl_Position = u_mvp_matrix * a_vertex;
    vec4 eye = u_modelview_matrix * a_vertex;
    gl_ClipVertex = eye;
    vec4 c = a_color;
#if LIT
#if GAMMA
    c.rgb = pow(c.rgb, vec3(u_gamma.y));
#endif
    vec3 n = normalize(mat3_of(u_modelview_matrix) * a_normal);
    float diffuse = max(dot(n, normalize(gl_LightSource[0].position.xyz)), 0.0);
    c.rgb *= gl_LightSource[0].ambient.rgb + diffuse * gl_LightSource[0].diffuse.rgb;
#endif
    v_color = c;
#if NUM_TU > 0
    v_tex0 = a_texcoord0;
#endif
#if NUM_TU > 1
    v_tex1 = a_texcoord1;
#endif
#if FOG
    v_fog = clamp((gl_Fog.end - abs(eye.z)) * gl_Fog.scale, 0.0, 1.0);
#endif
}
#endif

#if FSHADER
uniform sampler2D u_tex0;
uniform sampler2D u_tex1;

void main()
{
    vec4 c = v_color;
#if NUM_TU > 0
    vec4 t0 = texture2D(u_tex0, v_tex0);
#if GAMMA && LIT
    t0.rgb = pow(t0.rgb, vec3(u_gamma.x));
#endif
    c *= t0;
#endif
#if NUM_TU > 1
    vec4 t1 = texture2D(u_tex1, v_tex1);
#if GAMMA && LIT
    t1.rgb = pow(t1.rgb, vec3(u_gamma.x));
#endif
    c *= t1;
#endif
#if ALPHA_TEST == 1
    if (c.a == 0.0) discard;
#elif ALPHA_TEST == 2
    if (c.a != 1.0) discard;
#endif
#if GAMMA && !LIT
    c.rgb = pow(c.rgb, vec3(u_gamma.x));
#endif
#if FOG
    c.rgb = mix(gl_Fog.color.rgb, c.rgb, v_fog);
#endif
#if TONE_MAPPING
#include "tone_map.glsl"
    c.rgb = tone_map(c.rgb);
#endif
    gl_FragColor = c;
}
#endif
