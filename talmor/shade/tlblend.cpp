/*
** Blending a layer's texture value into a texture-effect value.
**
** The texture value is the layer's reduced result ("texture.value": value,
** alpha, colour, in double); the target is the effect's value as its
** accessors hand it over, four floats (a colour with alpha) or one float.
** The mode table follows the packet blends of the sample-vector unit with
** two differences that stored scenes rely on: "divide" has no special case
** for two zero inputs and "softlight" clamps the layer value to 1 in its
** last term.  Mode 18 on a colour is the reoriented normal-map combination
** of the sample-vector unit (ColorBlendValue).
*/
#include <math.h>

#include "talmor/svec.h"
#include "talmor/svpacket.h"

#include "shade/shadeint.h"

/* x of the mode table: t the layer's channel, b the target's. */
static double ModeValue(double t, double b, int32_t mode) {
  switch (mode) {
  case 0:
    return t;
  case 1:
    return t + b;
  case 2:
    return b - t;
  case 3:
    return fabs(b - t);
  case 4:
  case 18: /* on a single value */
    return sqrt(fabs(t * b));
  case 5:
    return ((t + 1.0) / (b + 1.0) - 0.5) / 1.5;
  case 6:
    return t * b;
  case 7:
    return 1.0 - (1.0 - t) * (1.0 - b);
  case 8:
    if (2.0 * b < 1.0)
      return 2.0 * t * b;
    if (b >= 1.0 || t >= 1.0)
      return 1.0;
    return 1.0 - 2.0 * (1.0 - b) * (1.0 - t);
  case 9:
    if (t < 0.5)
      return (2.0 * t + (1.0 - 2.0 * t) * b) * b;
    if (b < 0.0)
      return 0.0;
    return (2.0 * t - 1.0) * sqrt(b) + 2.0 * (1.0 - fmin(t, 1.0)) * b;
  case 10:
    if (2.0 * t < 1.0)
      return 2.0 * t * b;
    if (t >= 1.0 || b >= 1.0)
      return 1.0;
    return 1.0 - 2.0 * (1.0 - t) * (1.0 - b);
  case 11:
    return fmin(t, b);
  case 12:
    return fmax(t, b);
  case 13:
    if (b >= 1.0)
      return 1.0;
    if (b == 0.0)
      return 0.0;
    if (t >= 1.0)
      return 1.0;
    return fmin(b / (1.0 - t), 1.0);
  case 14:
    if (b >= 1.0)
      return 1.0;
    if (t == 0.0)
      return 0.0;
    return fmax(1.0 - (1.0 - b) / t, 0.0);
  case 15:
    return 1.0 - 2.0 * (1.0 - t) * (1.0 - b);
  default:
    return 0.0;
  }
}

/* TextureLayerBlendValue: see shade.h. */
void TextureLayerBlendValue(const SVPktTxtrValue *value, float *target, int32_t color, int32_t mode,
                            double opacity) {
  if (!value || !target)
    return;
  double a = value->texAlpha;
  if (mode == 0 && a == 1.0 && opacity == 1.0) {
    if (color) {
      for (int i = 0; i < 3; i++)
        target[i] = (float)value->texColor[i];
      target[3] = 1.0f;
    } else {
      target[0] = (float)value->texValue;
    }
    return;
  }
  double w = a * opacity;
  if (color && mode == 18) {
    float layer[3] = {(float)value->texColor[0], (float)value->texColor[1],
                      (float)value->texColor[2]};
    ColorBlendValue(target, target, layer, (float)opacity, 18);
  } else if (color) {
    for (int i = 0; i < 3; i++) {
      double b = target[i];
      target[i] = (float)(b * (1.0 - w) + ModeValue(value->texColor[i], b, mode) * w);
    }
  } else {
    double b = target[0];
    target[0] = (float)(b * (1.0 - w) + ModeValue(value->texValue, b, mode) * w);
    return;
  }
  target[3] = (float)(1.0 - (1.0 - (double)target[3]) * (1.0 - w));
}
