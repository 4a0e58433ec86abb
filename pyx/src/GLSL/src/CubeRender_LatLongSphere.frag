#version 150
// A cube face read from a latitude-longitude panorama.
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

const float PYX_CUBE_PI = 3.14159265358979;

void main() {
  vec3 r = normalize(it_normal);
  float phi = acos(clamp(r.y, -1.0, 1.0));
  vec3 flat_ = vec3(r.x, 0.0, r.z);
  float theta = length(flat_) > 0.0 ? acos(clamp(normalize(flat_).x, -1.0, 1.0)) : 0.0;
  if (r.z < 0.0) theta = 2.0 * PYX_CUBE_PI - theta;
  o_ZelFragData[0] = pyxWrite(texture(s_texture, vec2(theta / (2.0 * PYX_CUBE_PI), phi / PYX_CUBE_PI)).rgb);
}
