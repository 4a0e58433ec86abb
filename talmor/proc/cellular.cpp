/*
** The "cellular" layer's evaluator "sfilt.cellular": a solid cellular
** pattern over the feature points of the cellular field, "round" spots of
** the first tone around each point or "angular" cells whose borders (where
** the two nearest points are equally far) show the second tone, summed
** over octaves of rising frequency.  The first tone may vary at random per
** feature point, seeded by the point's own identifier.
*/
#include <math.h>

#include <brevik/elist.h>
#include <brevik/noise.h>

#include "proc/procint.h"

enum { CELL_TYPE = 19, CELL_WIDTH, CELL_TRANS, CELL_FREQS, CELL_FREQRATIO, CELL_AMPRATIO,
       CELL_VARIATION, CELL_HUE, CELL_SAT, CELL_SMOOTH };

/* The field's distances are scaled by this before they meet the radius. */
#define CELL_DISTANCE_SCALE 1.6666667

typedef struct CellularData {
  PatternBlock base;
  float variation, varyHue, varySat;
  double hsv1[3];
  float cellWidth, transWidth;
  float freqs, freqRatio, ampRatio;
  float smoothTops;
  int32_t type;
} CellularData;

static void CellFill(void *block, CineModAttrs *attrs, int32_t first) {
  CellularData *c = (CellularData *)block;
  c->type = CineEval2AttrGetInt(attrs, PROC_ATTR(first, CELL_TYPE));
  c->cellWidth = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, CELL_WIDTH));
  c->transWidth = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, CELL_TRANS));
  c->freqs = (float)CineEval2AttrGetInt(attrs, PROC_ATTR(first, CELL_FREQS));
  c->freqRatio = Proc_ClampRatio((float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, CELL_FREQRATIO)));
  c->ampRatio = Proc_ClampRatio((float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, CELL_AMPRATIO)));
  c->variation = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, CELL_VARIATION));
  c->varyHue = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, CELL_HUE));
  c->varySat = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, CELL_SAT));
  c->smoothTops = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, CELL_SMOOTH));
  Proc_ToHSV(c->base.head.color1, c->hsv1);
}

static XObject CellCreate(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first) {
  (void)item;
  return Proc_CreatePattern("sfilt.cellular", sizeof(CellularData), view, attrs, first, CellFill);
}

static KxResult CellDeclare(XObject view, XObject context, CineItem *item, int32_t *map) {
  (void)view;
  Shade_LinkChannels(context, item, 7, CELL_SMOOTH - 7 + 1, map);
  return 0;
}

static int32_t CellNodeFree(XObject view, int32_t *map) {
  (void)view;
  return Proc_NodeFree(map, CELL_SMOOTH - CELL_TYPE + 1);
}

static const CellularData *CellOf(XObject self) { return (const CellularData *)XObjectCastTrans(self); }

/* The block's values re-read for this sample into copy. */
static void CellReread(CellularData *copy, XObject nodal, int32_t *map) {
  Proc_RereadPattern(&copy->base.head, nodal, map);
  copy->type = Proc_ChannelInt(nodal, map, CELL_TYPE, copy->type);
  copy->cellWidth = Proc_ChannelFloat(nodal, map, CELL_WIDTH, copy->cellWidth);
  copy->transWidth = Proc_ChannelFloat(nodal, map, CELL_TRANS, copy->transWidth);
  copy->freqs = (float)Proc_ChannelInt(nodal, map, CELL_FREQS, (int32_t)copy->freqs);
  copy->freqRatio = Proc_ClampRatio(Proc_ChannelFloat(nodal, map, CELL_FREQRATIO, copy->freqRatio));
  copy->ampRatio = Proc_ClampRatio(Proc_ChannelFloat(nodal, map, CELL_AMPRATIO, copy->ampRatio));
  copy->variation = Proc_ChannelFloat(nodal, map, CELL_VARIATION, copy->variation);
  copy->varyHue = Proc_ChannelFloat(nodal, map, CELL_HUE, copy->varyHue);
  copy->varySat = Proc_ChannelFloat(nodal, map, CELL_SAT, copy->varySat);
  copy->smoothTops = Proc_ChannelFloat(nodal, map, CELL_SMOOTH, copy->smoothTops);
  Proc_ToHSV(copy->base.head.color1, copy->hsv1);
}

/* The number of octaves for a count o (its ceiling; none for a count that
** is not positive). */
static int32_t CellOctaves(float o) {
  if (!(o > 0.0f))
    return 0;
  return o < 2147483520.0f ? (int32_t)ceilf(o) : INT32_MAX;
}

static double CellClamp01(double x) { return x < 0.0 ? 0.0 : x > 1.0 ? 1.0 : x; }

/* The first tone varied by four draws from the feature point's identifier. */
static void CellVary(const CellularData *c, uint32_t id, SVPktTxtrOutput *out) {
  int32_t state = (int32_t)id; /* a state below 1 counts as 1 */
  double r[4];
  for (int k = 0; k < 4; k++)
    r[k] = 2.0 * (double)NextRandom(&state) - 1.0;
  Vector hsv, rgb;
  hsv.x = c->hsv1[0] + (double)c->varyHue * 6.283185307179586 * r[0];
  hsv.y = CellClamp01(c->hsv1[1] + (double)c->varySat * r[1]);
  hsv.z = CellClamp01(c->hsv1[2] + (double)c->variation * r[2]);
  ColorHSVtoRGB(&hsv, &rgb);
  out->outColor1[0] = rgb.x;
  out->outColor1[1] = rgb.y;
  out->outColor1[2] = rgb.z;
  out->outValue1 = CellClamp01((double)c->base.head.value1 + (double)c->variation * r[3]);
}

static void CellEvaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  (void)pass;
  const CellularData *c = CellOf(self);
  SVPktTxtrInput *in = vector ? SVTxtrInputPacket(vector) : NULL;
  SVPktTxtrOutput *out = vector ? SVTxtrOutputPacket(vector) : NULL;
  if (!c || !in || !out)
    return;
  CellularData copy; /* plain data: nothing here raises */
  if (in->nodalState) {
    copy = *c;
    CellReread(&copy, nodal, Proc_Map(c->base.view));
    c = &copy;
  }
  const float w = c->transWidth;
  const float r = c->type == 1 ? (float)(1.0 - (double)(c->cellWidth + w)) : c->cellWidth;
  Vector p = {in->tPos[0], in->tPos[1], in->tPos[2]};
  double size = in->regionSize;
  float o = c->freqs;
  if (in->octaveScaleOn)
    o *= in->octaveScale;
  const int32_t n = CellOctaves(o);
  const float frac = (float)n > o ? o - (float)(n - 1) : 1.0f;
  Vector centre = {0.0, 0.0, 0.0};
  if (c->type == 0 && in->regionOn) {
    const SVPktTxtrLocator *loc = SVTxtrLocatorPacket(vector);
    if (loc)
      centre.x = loc->locCenter[0], centre.y = loc->locCenter[1], centre.z = loc->locCenter[2];
  }
  unsigned id = 0; /* no feature point found: state 0, which counts as 1 */
  float amp = 1.0f, total = 0.0f, acc = 0.0f;
  for (int32_t i = 0; i < n; i++) {
    float d = 0.0f;
    if (c->type == 0) {
      const double f = in->regionOn ? NField1Region(&p, &id, NULL, &centre, size) : NField1(&p, &id, NULL);
      d = (float)(f * CELL_DISTANCE_SCALE);
    } else if (c->type == 1) {
      double f[2];
      unsigned ids[2] = {id, id};
      NField2(&p, f, ids);
      id = ids[0];
      d = (float)((f[1] - f[0]) * CELL_DISTANCE_SCALE);
    }
    float cover;
    if (d <= r) {
      cover = 1.0f;
    } else if (d >= r + w) {
      cover = 0.0f;
    } else {
      const double q = ((double)r - d + w) / w;
      cover = (float)(q * q * (3.0 - 2.0 * q));
    }
    cover *= amp;
    if (c->smoothTops > 0.0f && i > 0)
      cover = (float)(cover * pow((double)acc, (double)c->smoothTops));
    if (i == n - 1)
      cover *= frac;
    p.x *= c->freqRatio;
    p.y *= c->freqRatio;
    p.z *= c->freqRatio;
    total += amp;
    acc += cover;
    amp *= c->ampRatio;
    size *= c->freqRatio;
  }
  float t = acc / total;
  if (c->type == 1)
    t = 1.0f - t;
  Proc_TwoColor(out, &c->base.head, Proc_Shape(t, &c->base.head));
  if (c->variation > 0.0f || c->varyHue > 0.0f || c->varySat > 0.0f)
    CellVary(c, id, out);
}

TextureEvalMethods gProcCellularMethods = {
    NULL, NULL, NULL, Nil_Setup, Nil_Cleanup, CellEvaluate, NULL, NULL, NULL, Nil_Smoothing,
    NULL, Proc_PatternOpaque, Proc_PatternGetVType, NULL, NULL, NULL, NULL, NULL, NULL, NULL};

const TextureLayerTypeFuncs gProcCellularFuncs = {
    NULL, NULL, NULL, NULL, NULL, CellCreate, CellDeclare, CellNodeFree, NULL, NULL};
