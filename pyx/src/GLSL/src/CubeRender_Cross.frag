#version 150
// A cube face read from a cross-layout image.
in vec3 it_normal;
out vec4 o_ZelFragData[1];
uniform sampler2D s_texture;
uniform mat4x2 u_ZelNormalToUvMatrix;

#ifdef ZEL_CUBERENDER_CONVERT_COLORSPACE
// The conversion the macro names is defined in "Func_ColorSpace.glslc",
// linked as a second unit.
vec3 ZEL_CUBERENDER_CONVERT_COLORSPACE(vec3 color);
#endif

vec4 pyxWrite(vec3 color) {
#ifdef ZEL_CUBERENDER_CONVERT_COLORSPACE
  color = ZEL_CUBERENDER_CONVERT_COLORSPACE(color);
#endif
  return vec4(color, 1.0);
}

void main() {
  vec2 uv = u_ZelNormalToUvMatrix * vec4(it_normal, 1.0);
  o_ZelFragData[0] = pyxWrite(texture(s_texture, uv).rgb);
}
