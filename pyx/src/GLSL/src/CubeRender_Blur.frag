#version 150
// The source averaged over a cone around each direction (45 degrees at strength 1), for a batch of ZEL_CUBERENDER_BLUR_BATCH_SIZE outputs.
#ifndef ZEL_CUBERENDER_BLUR_BATCH_SIZE
#define ZEL_CUBERENDER_BLUR_BATCH_SIZE 1
#endif

struct ZelBlurData {
  float value;
};

uniform samplerCube s_texture;
uniform ZelBlurData s_blur[ZEL_CUBERENDER_BLUR_BATCH_SIZE];
in vec3 it_normal;
out vec4 o_ZelFragData[ZEL_CUBERENDER_BLUR_BATCH_SIZE];

vec3 pyxResults[ZEL_CUBERENDER_BLUR_BATCH_SIZE];
float pyxWeights[ZEL_CUBERENDER_BLUR_BATCH_SIZE];
float pyxSmallest = 1.0;

void pyxAdd(vec3 N, vec3 d) {
  d = normalize(d);
  float c = dot(d, N);
  if (c < pyxSmallest) return;
  vec3 color = texture(s_texture, d).rgb;
  for (int k = 0; k < ZEL_CUBERENDER_BLUR_BATCH_SIZE; k++) {
    if (mix(1.0, 0.707, s_blur[k].value) <= c) {
      pyxResults[k] += color;
      pyxWeights[k] += 1.0;
    }
  }
}

void main() {
  vec3 N = normalize(it_normal);
  vec3 centre = texture(s_texture, N).rgb;
  float smallest = 1.0;
  for (int k = 0; k < ZEL_CUBERENDER_BLUR_BATCH_SIZE; k++) {
    pyxResults[k] = centre;
    pyxWeights[k] = 1.0;
    smallest = min(smallest, mix(1.0, 0.707, s_blur[k].value));
  }
  pyxSmallest = smallest;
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
  for (int k = 0; k < ZEL_CUBERENDER_BLUR_BATCH_SIZE; k++) {
    vec3 color = pyxWeights[k] > 1.0 ? pyxResults[k] / pyxWeights[k] : pyxResults[k];
    o_ZelFragData[k] = vec4(color, 1.0);
  }
}
