/*
** The pixel reconstruction filter: the weights of the 5 x 5 pixels around
** a camera sample, tabulated for 64 x 64 sub-pixel positions so that the
** bucket code never evaluates the filter per sample.
*/
#include <math.h>

#include "talmor/rndjob.h"

enum { FILTER_BOX, FILTER_TRIANGLE, FILTER_GAUSSIAN, FILTER_CATMULL, FILTER_MITCHELL };

/* The cubic kernel of the two cubic filters, six times its usual scale. */
namespace {
typedef struct Cubic {
  double a3, a2, a0;     /* x below 1 */
  double b3, b2, b1, b0; /* x from 1 to 2 */
} Cubic;
}  // namespace

static Cubic CubicFor(double b, double c) {
  Cubic k;
  k.a3 = 12.0 - 9.0 * b - 6.0 * c;
  k.a2 = -18.0 + 12.0 * b + 6.0 * c;
  k.a0 = 6.0 - 2.0 * b;
  k.b3 = -(b + 6.0 * c);
  k.b2 = 6.0 * b + 30.0 * c;
  k.b1 = -12.0 * b - 48.0 * c;
  k.b0 = 8.0 * b + 24.0 * c;
  return k;
}

/* The one-dimensional filter at distance x >= 0, rounded to single precision. */
static float FilterAt(int32_t filter, const Cubic *k, float xf) {
  double x = xf;
  switch (filter) {
  case FILTER_TRIANGLE:
    return x < 1.0 ? (float)(1.0 - x) : 0.0f;
  case FILTER_GAUSSIAN:
    return x < 1.5 ? (float)(exp(-4.0 * x * x) - 0.001953125) : 0.0f;
  case FILTER_CATMULL:
  case FILTER_MITCHELL:
    if (x < 1.0)
      return (float)((k->a3 * x + k->a2) * x * x + k->a0);
    if (x < 2.0)
      return (float)(((k->b3 * x + k->b2) * x + k->b1) * x + k->b0);
    return 0.0f;
  default:
    return x < 0.5 ? 1.0f : 0.0f;
  }
}

/* RenderSettingsInitWeights: see rndjob.h. */
void RenderSettingsInitWeights(RenderSettings *settings) {
  if (!settings)
    return;
  int32_t filter = settings->filter;
  double b = 0.0, c = 0.0;
  if (filter == FILTER_CATMULL)
    c = 0.5;
  else if (filter == FILTER_MITCHELL)
    b = c = (double)(1.0f / 3.0f);
  Cubic k = CubicFor(b, c);
  float samples = (float)(settings->aaSamples < 1 ? 1 : settings->aaSamples);

  for (int32_t r = 0; r < 64; r++) {
    float sy = ((float)r - 31.5f) * 0.015625f;
    float fy[5];
    for (int32_t i = -2; i <= 2; i++)
      fy[i + 2] = FilterAt(filter, &k, fabsf((float)i - sy));
    for (int32_t col = 0; col < 64; col++) {
      float sx = ((float)col - 31.5f) * 0.015625f;
      float fx[5];
      for (int32_t j = -2; j <= 2; j++)
        fx[j + 2] = FilterAt(filter, &k, fabsf((float)j - sx));
      float *w = settings->filterWeights[64 * r + col];
      float sum = 0.0f;
      for (int32_t t = 0; t < RENDER_FILTER_TAPS; t++) {
        w[t] = fy[t / 5] * fx[t % 5];
        sum = (float)((double)sum + (double)w[t]);
      }
      float n = sum * samples;
      for (int32_t t = 0; t < RENDER_FILTER_TAPS; t++)
        w[t] /= n;
    }
  }
}
