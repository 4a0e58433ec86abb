#version 150
// The source weighted by a power of the cosine to each direction, for a batch of ZEL_CUBERENDER_NDOT_BATCH_SIZE outputs.
#ifndef ZEL_CUBERENDER_NDOT_BATCH_SIZE
#define ZEL_CUBERENDER_NDOT_BATCH_SIZE 1
#endif

struct ZelBlurData {
  float value;
};

uniform samplerCube s_texture;
uniform ZelBlurData s_blur[ZEL_CUBERENDER_NDOT_BATCH_SIZE];
in vec3 it_normal;
out vec4 o_ZelFragData[ZEL_CUBERENDER_NDOT_BATCH_SIZE];

vec3 pyxResults[ZEL_CUBERENDER_NDOT_BATCH_SIZE];
float pyxWeights[ZEL_CUBERENDER_NDOT_BATCH_SIZE];

void pyxAdd(vec3 N, vec3 d) {
  d = normalize(d);
  float c = dot(d, N);
  if (c <= 0.0) return;
  vec3 color = texture(s_texture, d).rgb;
  for (int k = 0; k < ZEL_CUBERENDER_NDOT_BATCH_SIZE; k++) {
    float w = max(0.0, pow(c, exp2(13.0 * s_blur[k].value)));
    pyxResults[k] += color * w;
    pyxWeights[k] += w;
  }
}

void main() {
  vec3 N = normalize(it_normal);
  vec3 centre = texture(s_texture, N).rgb;
  for (int k = 0; k < ZEL_CUBERENDER_NDOT_BATCH_SIZE; k++) {
    pyxResults[k] = centre;
    pyxWeights[k] = 1.0;
  }
  ivec2 size = textureSize(s_texture, 0);
  if (size.x > 0 && size.y > 0) {
    vec2 m = vec2(min(size.x, 128), min(size.y, 128));
    for (float x = -1.0; x <= 1.0; x += 2.0 / m.x) {
      for (float y = -1.0; y <= 1.0; y += 2.0 / m.y) {
        pyxAdd(N, vec3(x, y, 1.0));
        pyxAdd(N, vec3(x, y, -1.0));
        pyxAdd(N, vec3(1.0, x, y));
        pyxAdd(N, vec3(-1.0, x, y));
        pyxAdd(N, vec3(y, 1.0, x));
        pyxAdd(N, vec3(y, -1.0, x));
      }
    }
  }
  for (int k = 0; k < ZEL_CUBERENDER_NDOT_BATCH_SIZE; k++) {
    vec3 color = pyxWeights[k] > 0.0 ? pyxResults[k] / pyxWeights[k] : pyxResults[k];
    o_ZelFragData[k] = vec4(color, 1.0);
  }
}
