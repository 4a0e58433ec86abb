/*
** Direct light of the default shading model and the material helpers it
** shares.
**
** Not yet complete: least versions placed for the default shading model.
** ShadeSampledLights adds no light yet; the material helpers and the
** luminance are the shader unit's rules in their plain form.  The light
** loop and the shader unit's start-up complete them.
*/
#include <math.h>

#include "talmor/shdr.h"
#include "shdrint.h"

static float Clamp01(float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }

/* ShadeSampledLights: see shdrint.h (not yet complete: no light is added). */
void ShadeSampledLights(GV *sample, DefaultShadeState *state) { (void)sample, (void)state; }

/* ShadeLuminance: see shdrint.h. */
float ShadeLuminance(const float colour[3], int32_t mode) {
  const float l = fmaxf(0.3f * colour[0] + 0.59f * colour[1] + 0.11f * colour[2], 0.0f);
  return mode ? (float)(sqrt((double)l) * 0.70710678) : l;
}

/* MaterialDissolve: see shdrint.h; the Unreal kind's is 1 - its opacity. */
float MaterialDissolve(GV *sample, int32_t kind, float value) {
  if (kind == SHADE_MODEL_UNREAL)
    return 1.0f - Clamp01(SVParmsUnrealPacket(sample)->opacUE);
  return value;
}

/* MaterialRoughness: see shdrint.h; Unity 1 - smoothness, glTF the product of its two. */
float MaterialRoughness(GV *sample, int32_t kind, float value) {
  if (kind == SHADE_MODEL_UNITY)
    return 1.0f - SVParmsUnityPacket(sample)->smoothUT;
  if (kind == SHADE_MODEL_GLTF) {
    const SVPktParmsGLTF *g = SVParmsGLTFPacket(sample);
    return g->gltfRoughness * g->roughnessGLTF;
  }
  return value;
}

/* MaterialLuminosity: see shdrint.h. */
void MaterialLuminosity(GV *sample, int32_t kind, float amount, const float colour[3], float out[3]) {
  for (int32_t i = 0; i < 3; i++) {
    if (kind == SHADE_MODEL_UNREAL) {
      out[i] = SVParmsUnrealPacket(sample)->emisUE[i];
    } else if (kind == SHADE_MODEL_UNITY) {
      const SVPktParmsUT *u = SVParmsUnityPacket(sample);
      out[i] = u->emisUT[i] * u->emisScaleUT;
    } else if (kind == SHADE_MODEL_GLTF) {
      const SVPktParmsGLTF *g = SVParmsGLTFPacket(sample);
      out[i] = g->gltfShadeModel == 1 ? g->gltfBaseColor[i] * g->baseColorGLTF[i]
                                      : g->gltfEmissive[i] * g->gltfEmisStrength * g->emisGLTF[i];
    } else {
      out[i] = colour[i] * amount;
    }
  }
}

/* FresnelPower5: see shdrint.h. */
float FresnelPower5(float x) {
  const float c = Clamp01(1.0f - x), c2 = c * c;
  return c2 * c2 * c;
}
