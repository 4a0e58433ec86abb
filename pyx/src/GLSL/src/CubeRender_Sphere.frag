#version 150
// A cube face read from a sphere image.
in vec3 it_normal;
out vec4 o_ZelFragData[1];
uniform sampler2D s_texture;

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
  vec3 n = normalize(it_normal);
  o_ZelFragData[0] = pyxWrite(texture(s_texture, 0.5 * n.xy + 0.5).rgb);
}
