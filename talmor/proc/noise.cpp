/*
** The "noise" layer's evaluator "sfilt.noise": the two tones blended by a
** solid noise of the texture position: one octave of gradient noise
** ("simple"), a fractal sum of octaves ("fractal") or the folded sum
** ("turbulence"), the octaves optionally flow noise.
*/
#include <math.h>

#include <brevik/noise.h>

#include "proc/procint.h"

// Samples a noise at the texture position and uses the result to mix two tones. NoiseFill stores
// the settings at creation; NoiseEvaluate takes them, or a local copy updated from the sample's
// channels, works out the octave count, calls one of two noise functions and folds the sum for
// type 2. The result then goes through Proc_Shape to Proc_TwoColor, and the stored block stays
// unchanged throughout.
enum { NOISE_TYPE = 19, NOISE_FREQS, NOISE_FREQRATIO, NOISE_AMPRATIO, NOISE_SMOOTH, NOISE_FLOW,
       NOISE_ANGLE };

typedef struct NoiseData {
  PatternBlock base;
  // freqs is a whole number when read, but is held as a float because octaveScale may multiply it
  // by a fraction.
  float freqs, freqRatio, ampRatio, smoothTops, angle;
  int32_t type, flowNoise;
} NoiseData;

static void NoiseFill(void *block, CineModAttrs *attrs, int32_t first) {
  NoiseData *n = (NoiseData *)block;
  n->type = CineEval2AttrGetInt(attrs, PROC_ATTR(first, NOISE_TYPE));
  n->freqs = (float)CineEval2AttrGetInt(attrs, PROC_ATTR(first, NOISE_FREQS));
  // Both ratios are clamped here and again in NoiseEvaluate, so a per-sample channel value obeys
  // the same bounds as a stored one.
  n->freqRatio = Proc_ClampRatio((float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, NOISE_FREQRATIO)));
  n->ampRatio = Proc_ClampRatio((float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, NOISE_AMPRATIO)));
  n->smoothTops = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, NOISE_SMOOTH));
  n->flowNoise = CineEval2AttrGetInt(attrs, PROC_ATTR(first, NOISE_FLOW));
  n->angle = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, NOISE_ANGLE));
}

static XObject NoiseCreate(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first) {
  (void)item;
  return Proc_CreatePattern("sfilt.noise", sizeof(NoiseData), view, attrs, first, NoiseFill);
}

/* The head and the type first, then the switch, then the numbers. */
static KxResult NoiseDeclare(XObject view, XObject context, CineItem *item, int32_t *map) {
  (void)view;
  // The four calls together link channels 7 to 25 once each: 13 here, then 24, 20 to 23, and 25.
  Shade_LinkChannels(context, item, 7, NOISE_TYPE - 7 + 1, map);
  Shade_LinkChannels(context, item, NOISE_FLOW, 1, map);
  Shade_LinkChannels(context, item, NOISE_FREQS, 4, map);
  Shade_LinkChannels(context, item, NOISE_ANGLE, 1, map);
  return 0;
}

static int32_t NoiseNodeFree(XObject view, int32_t *map) {
  (void)view;
  return Proc_NodeFree(map, 7);
}

/* The octave count truncated to an integer (0 for one without an integer value). */
static int32_t NoiseWhole(float o) {
  // Converting a float outside the integer range is undefined in C++, so the range is tested
  // first; a not-a-number fails both comparisons and gives 0. The cast drops the fraction towards
  // zero, so 3.7 becomes 3.
  return o > -2147483520.0f && o < 2147483520.0f ? (int32_t)o : 0;
}

static const NoiseData *NoiseOf(XObject self) { return (const NoiseData *)XObjectCastTrans(self); }

static void NoiseEvaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  (void)pass;
  const NoiseData *n = NoiseOf(self);
  SVPktTxtrInput *in = vector ? SVTxtrInputPacket(vector) : NULL;
  SVPktTxtrOutput *out = vector ? SVTxtrOutputPacket(vector) : NULL;
  if (!n || !in || !out)
    return;
  NoiseData copy; /* plain data */
  if (in->nodalState) {
    int32_t *map = Proc_Map(n->base.view);
    // The stored values serve as defaults for the channels, and the changes stay local to this
    // sample.
    copy = *n;
    Proc_RereadPattern(&copy.base.head, nodal, map);
    copy.type = Proc_ChannelInt(nodal, map, NOISE_TYPE, copy.type);
    copy.flowNoise = Proc_ChannelInt(nodal, map, NOISE_FLOW, copy.flowNoise);
    copy.freqs = (float)Proc_ChannelInt(nodal, map, NOISE_FREQS, (int32_t)copy.freqs);
    copy.freqRatio = Proc_ClampRatio(Proc_ChannelFloat(nodal, map, NOISE_FREQRATIO, copy.freqRatio));
    copy.ampRatio = Proc_ClampRatio(Proc_ChannelFloat(nodal, map, NOISE_AMPRATIO, copy.ampRatio));
    copy.smoothTops = Proc_ChannelFloat(nodal, map, NOISE_SMOOTH, copy.smoothTops);
    copy.angle = Proc_ChannelFloat(nodal, map, NOISE_ANGLE, copy.angle);
    n = &copy;
  }
  // Type 0 ignores freqs and starts from one octave, but octaveScale still applies to it.
  float octaves = n->type == 0 ? 1.0f : n->freqs;
  if (in->octaveScaleOn)
    octaves *= in->octaveScale;
  const double x = in->tPos[0], y = in->tPos[1], z = in->tPos[2];
  float v;
  // The plain noise receives the fractional octave count, while flow noise takes whole octaves: 5
  // octaves scaled by 0.5 are passed as 2.5 here but as 2 below.
  if (!n->flowNoise)
    v = (float)PNoiseFractalSV(x, y, z, n->ampRatio, n->freqRatio, octaves, n->smoothTops);
  else
    v = (float)FlowNoiseFractal(x, y, z, n->ampRatio, n->freqRatio, NoiseWhole(octaves),
                                n->smoothTops, n->angle);
  // Folds the finished sum about 0.5, not each octave: 0.3 becomes 0.4, 0.8 becomes 0.6, and 0.5
  // becomes 0, which leaves a crease there.
  if (n->type == 2)
    v = (float)(v < 0.5f ? 2.0 * (0.5 - (double)v) : 2.0 * ((double)v - 0.5));
  Proc_TwoColor(out, &n->base.head, Proc_Shape(v, &n->base.head));
}

// Entries are bound by position, so each function must keep its slot.
TextureEvalMethods gProcNoiseMethods = {
    NULL, NULL, NULL, Nil_Setup, Nil_Cleanup, NoiseEvaluate, NULL, NULL, NULL, Nil_Smoothing,
    NULL, Proc_PatternOpaque, Proc_PatternGetVType, NULL, NULL, NULL, NULL, NULL, NULL, NULL};

const TextureLayerTypeFuncs gProcNoiseFuncs = {
    NULL, NULL, NULL, NULL, NULL, NoiseCreate, NoiseDeclare, NoiseNodeFree, NULL, NULL};
