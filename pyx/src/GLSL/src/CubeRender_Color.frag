#version 150
// The face direction as a colour.
in vec3 it_normal;
out vec4 o_ZelFragData[1];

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
  o_ZelFragData[0] = pyxWrite(normalize(it_normal) * 0.5 + 0.5);
}
