/*
** The "weave" layer's evaluator "sfilt.weave": a plain weave of two thread
** families crossing at right angles in the plane of the projection axis.
** The plane is cut into half-unit squares in a checkerboard; in each one
** family lies on top, its threads arching along their length and rounded
** across it.  Thread height shows the first tone, the gaps the second.
*/
#include <math.h>

#include "proc/procint.h"

enum { WEAVE_YARNWIDTH = 19, WEAVE_ROUNDNESS };

typedef struct WeaveData {
  PatternBlock base;
  float yarnWidth, roundness;
} WeaveData;

static float WeaveClamp(float x) { return x < 0.0f ? 0.0f : x > 1.0f ? 1.0f : x; }

static void WeaveFill(void *block, CineModAttrs *attrs, int32_t first) {
  WeaveData *d = (WeaveData *)block;
  d->yarnWidth = WeaveClamp((float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, WEAVE_YARNWIDTH)));
  d->roundness = WeaveClamp((float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, WEAVE_ROUNDNESS)));
}

static XObject WeaveCreate(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first) {
  (void)item;
  return Proc_CreatePattern("sfilt.weave", sizeof(WeaveData), view, attrs, first, WeaveFill);
}

static KxResult WeaveDeclare(XObject view, XObject context, CineItem *item, int32_t *map) {
  (void)view;
  Shade_LinkChannels(context, item, 7, WEAVE_ROUNDNESS - 7 + 1, map);
  return 0;
}

static int32_t WeaveNodeFree(XObject view, int32_t *map) {
  (void)view;
  return Proc_NodeFree(map, 2);
}

static const WeaveData *WeaveOf(XObject self) { return (const WeaveData *)XObjectCastTrans(self); }

/* The height of a thread at across (across its width) and s (its arch),
** lowered near its edges by the rounding over r. */
static float WeaveThread(float across, float s, float lo, float hi, float r) {
  float d = 0.0f;
  if (across < lo + r)
    d = (lo - across) + r;
  else if (across >= hi - r)
    d = (across - hi) + r;
  const double e = (double)r - sqrt((double)(r * r - d * d));
  return (float)(s - 4.0 * e);
}

static void WeaveEvaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  (void)pass;
  const WeaveData *d = WeaveOf(self);
  SVPktTxtrInput *in = vector ? SVTxtrInputPacket(vector) : NULL;
  SVPktTxtrOutput *out = vector ? SVTxtrOutputPacket(vector) : NULL;
  if (!d || !in || !out)
    return;
  WeaveData copy; /* plain data */
  if (in->nodalState) {
    int32_t *map = Proc_Map(d->base.view);
    copy = *d;
    Proc_RereadPattern(&copy.base.head, nodal, map);
    copy.yarnWidth = WeaveClamp(Proc_ChannelFloat(nodal, map, WEAVE_YARNWIDTH, copy.yarnWidth));
    copy.roundness = WeaveClamp(Proc_ChannelFloat(nodal, map, WEAVE_ROUNDNESS, copy.roundness));
    d = &copy;
  }
  float a, b;
  Proc_PlaneCoords(in->tPos, in->projAxis, &a, &b);
  const float A = 2.0f * FFract(a), B = 2.0f * FFract(b);
  /* The checkerboard picks which family lies on top. */
  float p = A, q = B;
  if ((A < 1.0f) == (B < 1.0f))
    p = B, q = A;
  if (p >= 1.0f)
    p -= 1.0f;
  if (q >= 1.0f)
    q -= 1.0f;
  const double h = 0.5 * (double)d->yarnWidth;
  const float lo = (float)(0.5 - h), hi = (float)(0.5 + h), r = (float)(h * d->roundness);
  float y;
  if (lo <= q && q < hi)
    y = WeaveThread(q, (float)(0.5 * sin(3.141592653589793 * p) + 0.5), lo, hi, r);
  else if (lo <= p && p < hi)
    y = WeaveThread(p, (float)(0.5 - 0.5 * sin(3.141592653589793 * q)), lo, hi, r);
  else
    y = -1.0f; /* a gap */
  const float t = (float)(((double)y + 1.0) * 0.5);
  Proc_TwoColor(out, &d->base.head, Proc_Shape(t, &d->base.head));
}

TextureEvalMethods gProcWeaveMethods = {
    NULL, NULL, NULL, Nil_Setup, Nil_Cleanup, WeaveEvaluate, NULL, NULL, NULL, Nil_Smoothing,
    NULL, Nil_Opaque, Proc_PatternGetVType, NULL, NULL, NULL, NULL, NULL, NULL, NULL};

const TextureLayerTypeFuncs gProcWeaveFuncs = {
    NULL, NULL, NULL, NULL, NULL, WeaveCreate, WeaveDeclare, WeaveNodeFree, NULL, NULL};
