/*
** The "dots" layer's evaluator "sfilt.dots": soft round dots of the first
** tone on a square or hexagonal lattice in the plane of the projection
** axis, or on a cubic lattice in space, over the second tone; each dot's
** tone may vary at random, one draw per lattice cell.
*/
#include <math.h>
#include <string.h>

#include "proc/procint.h"

/* Channels after the two-colour head. */
enum { DOTS_TYPE = 19, DOTS_WIDTH, DOTS_TRANS, DOTS_VARIATION, DOTS_HUE, DOTS_SAT, DOTS_ALPHA };

typedef struct DotsData {
  PatternBlock base;
  ProcVariation vary;
  double hsv1[3], hsv2[3];
  float dotWidth, transWidth;
  int32_t type;
} DotsData;

static void DotsHSV(DotsData *d) {
  Proc_ToHSV(d->base.head.color1, d->hsv1);
  Proc_ToHSV(d->base.head.color2, d->hsv2);
}

static void DotsFill(void *block, CineModAttrs *attrs, int32_t first) {
  DotsData *d = (DotsData *)block;
  DotsHSV(d);
  d->type = CineEval2AttrGetInt(attrs, PROC_ATTR(first, DOTS_TYPE));
  d->dotWidth = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, DOTS_WIDTH));
  d->transWidth = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, DOTS_TRANS));
  Proc_ReadVariation(&d->vary, attrs, first, DOTS_VARIATION);
}

/* Create: the block read from the creation attributes.  Raises (the block freed). */
static XObject DotsCreate(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first) {
  (void)item;
  return Proc_CreatePattern("sfilt.dots", sizeof(DotsData), view, attrs, first, DotsFill);
}

static KxResult DotsDeclare(XObject view, XObject context, CineItem *item, int32_t *map) {
  (void)view;
  Shade_LinkChannels(context, item, 7, DOTS_ALPHA - 7 + 1, map);
  return 0;
}

static int32_t DotsNodeFree(XObject view, int32_t *map) {
  (void)view;
  return Proc_NodeFree(map, 7);
}

static const DotsData *DotsOf(XObject self) { return (const DotsData *)XObjectCastTrans(self); }

/* The distance to the nearest lattice point of the type and the cell key. */
static float DotsDistance(const DotsData *d, const SVPktTxtrInput *in, float key[3]) {
  const float *p = in->tPos;
  float u, v;
  key[0] = key[1] = key[2] = 0.0f;
  switch (d->type) {
  case 0: {
    Proc_PlaneCoords(p, in->projAxis, &u, &v);
    float dx = FFract(u + 0.5f) - 0.5f, dy = FFract(v + 0.5f) - 0.5f;
    key[0] = u + 0.5f;
    key[1] = v + 0.5f;
    return sqrtf(dx * dx + dy * dy);
  }
  case 1: {
    Proc_PlaneCoords(p, in->projAxis, &u, &v);
    float a, b;
    Proc_HexCell(u, v, &a, &b, key);
    float h = a * 0.57735026f;
    return sqrtf(b * b + h * h);
  }
  case 2: {
    float dx = FFract(p[0] + 0.5f) - 0.5f, dy = FFract(p[1] + 0.5f) - 0.5f;
    float dz = FFract(p[2] + 0.5f) - 0.5f;
    key[0] = p[0] + 0.5f;
    key[1] = p[1] + 0.5f;
    key[2] = p[2] + 0.5f;
    return sqrtf(dx * dx + dy * dy + dz * dz);
  }
  default:
    return 0.0f;
  }
}

static void DotsEvaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  (void)pass;
  const DotsData *d = DotsOf(self);
  SVPktTxtrInput *in = vector ? SVTxtrInputPacket(vector) : NULL;
  SVPktTxtrOutput *out = vector ? SVTxtrOutputPacket(vector) : NULL;
  if (!d || !in || !out)
    return;
  DotsData copy; /* plain data: nothing here raises */
  if (in->nodalState) {
    int32_t *map = Proc_Map(d->base.view);
    copy = *d;
    Proc_RereadPattern(&copy.base.head, nodal, map);
    copy.type = Proc_ChannelInt(nodal, map, DOTS_TYPE, copy.type);
    copy.dotWidth = Proc_ChannelFloat(nodal, map, DOTS_WIDTH, copy.dotWidth);
    copy.transWidth = Proc_ChannelFloat(nodal, map, DOTS_TRANS, copy.transWidth);
    Proc_RereadVariation(&copy.vary, nodal, map, DOTS_VARIATION);
    DotsHSV(&copy);
    d = &copy;
  }
  float key[3];
  const float dist = DotsDistance(d, in, key);
  const float r = 0.5f * d->dotWidth, w = d->transWidth;
  float c;
  if (dist <= r) {
    c = 1.0f;
  } else if (dist >= r + w) {
    c = 0.0f;
  } else {
    double q = ((double)r + w - dist) / w;
    c = (float)(q * q * (3.0 - 2.0 * q));
  }
  Proc_TwoColor(out, &d->base.head, Proc_Shape(c, &d->base.head));
  if (Proc_Varies(&d->vary)) {
    ProcTone tone;
    CellVariation(CellHash(key), &d->vary, d->base.head.value1, d->hsv1, d->base.head.alpha1, &tone);
    out->outValue1 = tone.value;
    memcpy(out->outColor1, tone.color, sizeof tone.color);
    out->outAlpha1 = tone.alpha;
  }
}

TextureEvalMethods gProcDotsMethods = {
    NULL, NULL, NULL, Nil_Setup, Nil_Cleanup, DotsEvaluate, NULL, NULL, NULL, Nil_Smoothing,
    NULL, Proc_PatternOpaque, Proc_PatternGetVType, NULL, NULL, NULL, NULL, NULL, NULL, NULL};

const TextureLayerTypeFuncs gProcDotsFuncs = {
    NULL, NULL, NULL, NULL, NULL, DotsCreate, DotsDeclare, DotsNodeFree, NULL, NULL};
