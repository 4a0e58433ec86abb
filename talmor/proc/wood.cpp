/*
** The "wood" layer's evaluator "sfilt.wood": growth rings of the first
** tone around the projection axis over the second tone.  The distance from
** the axis, bent by two fractal noises ("wave"), is cut into rings whose
** profile rises, holds and falls; a fine noise ("grain") streaks them.
*/
#include <math.h>

#include <brevik/noise.h>

#include "proc/procint.h"

enum { WOOD_RINGSCALE = 19, WOOD_WAVE, WOOD_WAVESCALE, WOOD_GRAIN, WOOD_GRAINSCALE };

typedef struct WoodData {
  PatternBlock base;
  float ringScale, wave, waveScale, grain, grainScale;
} WoodData;

static void WoodFill(void *block, CineModAttrs *attrs, int32_t first) {
  WoodData *d = (WoodData *)block;
  d->ringScale = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, WOOD_RINGSCALE));
  d->waveScale = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, WOOD_WAVESCALE));
  d->grainScale = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, WOOD_GRAINSCALE));
  d->wave = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, WOOD_WAVE));
  d->grain = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, WOOD_GRAIN));
}

static XObject WoodCreate(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first) {
  (void)item;
  return Proc_CreatePattern("sfilt.wood", sizeof(WoodData), view, attrs, first, WoodFill);
}

static KxResult WoodDeclare(XObject view, XObject context, CineItem *item, int32_t *map) {
  (void)view;
  Shade_LinkChannels(context, item, 7, WOOD_GRAINSCALE - 7 + 1, map);
  return 0;
}

static int32_t WoodNodeFree(XObject view, int32_t *map) {
  (void)view;
  return Proc_NodeFree(map, WOOD_GRAINSCALE - WOOD_RINGSCALE + 1);
}

static const WoodData *WoodOf(XObject self) { return (const WoodData *)XObjectCastTrans(self); }

/* The reciprocal of a scale, times k; k alone for a scale of 0. */
static float WoodScale(double k, float scale) { return scale == 0.0f ? (float)k : (float)(k / scale); }

/* The smooth step s^2 (3 - 2 s) of s narrowed to single first. */
static double WoodRamp(double s) {
  const double f = (float)s;
  return f * f * (3.0 - 2.0 * f);
}

static void WoodEvaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  (void)pass;
  const WoodData *d = WoodOf(self);
  SVPktTxtrInput *in = vector ? SVTxtrInputPacket(vector) : NULL;
  SVPktTxtrOutput *out = vector ? SVTxtrOutputPacket(vector) : NULL;
  if (!d || !in || !out)
    return;
  WoodData copy; /* plain data */
  if (in->nodalState) {
    int32_t *map = Proc_Map(d->base.view);
    copy = *d;
    Proc_RereadPattern(&copy.base.head, nodal, map);
    copy.ringScale = Proc_ChannelFloat(nodal, map, WOOD_RINGSCALE, copy.ringScale);
    copy.waveScale = Proc_ChannelFloat(nodal, map, WOOD_WAVESCALE, copy.waveScale);
    copy.grainScale = Proc_ChannelFloat(nodal, map, WOOD_GRAINSCALE, copy.grainScale);
    copy.wave = Proc_ChannelFloat(nodal, map, WOOD_WAVE, copy.wave);
    copy.grain = Proc_ChannelFloat(nodal, map, WOOD_GRAIN, copy.grain);
    d = &copy;
  }
  const float rs = WoodScale(1.0, d->ringScale), ws = WoodScale(0.25, d->waveScale);
  const float wa = d->wave / ws, gs = WoodScale(1.0, d->grainScale) * rs;
  /* Ring coordinates: u, v across the axis, w along it. */
  const float *pos = in->tPos;
  float u, v, w;
  if (in->projAxis == 0)
    u = -pos[2], v = pos[1], w = pos[0];
  else if (in->projAxis == 1)
    u = pos[0], v = -pos[2], w = pos[1];
  else
    u = pos[0], v = pos[1], w = pos[2];
  /* The wave bends the rings. */
  const double a = u * ws, b = v * ws, c = 0.1 * (double)(w * ws);
  const float bu = (float)(u + (PNoiseFractal(a, b, c, 0.5, 2.0, 4.0) - 0.5) * wa);
  const float bv = (float)(v + (PNoiseFractal(a, b, c + 77.77, 0.5, 2.0, 4.0) - 0.5) * wa);
  const float r = (float)(sqrt((double)(bu * bu + bv * bv)) * rs);
  /* The ring phase, shifted along the radius by a slow noise. */
  const double nr = PNoise3D(0.25 * r, 0.0, 0.0);
  const double f = FFract((float)(nr * 3.0 + r));
  double p;
  if (f <= 0.35)
    p = 0.0;
  else if (f < 0.85)
    p = WoodRamp((f - 0.35) * 2.0);
  else if (f <= 0.9)
    p = 1.0;
  else
    p = WoodRamp((1.0 - f) * 10.0);
  if (d->grain != 0.0f) {
    const float g = (float)PNoiseFractal(bu * gs, bv * gs, 0.02 * (double)(w * gs), 0.5, 2.0, 2.0) - 0.5f;
    if (g > 0.0f) {
      const float q = fminf(4.0f * g, 1.0f);
      p = (1.0 - 0.5 * d->grain) * p + 0.5 * (p + 1.0) * d->grain * q;
    } else {
      p = p * (1.0 - 0.5 * d->grain);
    }
  }
  Proc_TwoColor(out, &d->base.head, Proc_Shape((float)p, &d->base.head));
}

TextureEvalMethods gProcWoodMethods = {
    NULL, NULL, NULL, Nil_Setup, Nil_Cleanup, WoodEvaluate, NULL, NULL, NULL, Nil_Smoothing,
    NULL, Proc_PatternOpaque, Proc_PatternGetVType, NULL, NULL, NULL, NULL, NULL, NULL, NULL};

const TextureLayerTypeFuncs gProcWoodFuncs = {
    NULL, NULL, NULL, NULL, NULL, WoodCreate, WoodDeclare, WoodNodeFree, NULL, NULL};
