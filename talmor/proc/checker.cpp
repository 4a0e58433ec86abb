/*
** The "checker" layer's evaluator "sfilt.checker": the two tones in
** squares half a unit wide on the plane of the projection axis, or in
** cubes in space, with a soft transition across the borders; both tones
** may vary per block of two by two squares (two by two by two cubes).
*/
#include <math.h>
#include <string.h>

#include "proc/procint.h"

// Computes a checker weight between two tones for each sample. Creation fills a CheckerData block
// from attributes; evaluation reads that block, or a local copy refreshed from the channels when
// the sample has nodal state. Parity of the square gives 0 or 1, closeness to a border softens it,
// and variation, when active, replaces the tones last. The enum's numbers serve both the
// attributes and the channel map.
enum { CHECKER_TYPE = 19, CHECKER_TRANS, CHECKER_VARIATION, CHECKER_HUE, CHECKER_SAT, CHECKER_ALPHA };

typedef struct CheckerData {
  PatternBlock base;
  ProcVariation vary;
  // Derived from the head's two colours, so CheckerHSV must run again whenever those change.
  double hsv1[3], hsv2[3];
  float transWidth;
  int32_t type;
} CheckerData;

static void CheckerHSV(CheckerData *k) {
  Proc_ToHSV(k->base.head.color1, k->hsv1);
  Proc_ToHSV(k->base.head.color2, k->hsv2);
}

static void CheckerFill(void *block, CineModAttrs *attrs, int32_t first) {
  CheckerData *k = (CheckerData *)block;
  // Needs the head's colours to be in the block already.
  CheckerHSV(k);
  k->type = CineEval2AttrGetInt(attrs, PROC_ATTR(first, CHECKER_TYPE));
  k->transWidth = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, CHECKER_TRANS));
  Proc_ReadVariation(&k->vary, attrs, first, CHECKER_VARIATION);
}

static XObject CheckerCreate(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first) {
  (void)item;
  return Proc_CreatePattern("sfilt.checker", sizeof(CheckerData), view, attrs, first, CheckerFill);
}

static KxResult CheckerDeclare(XObject view, XObject context, CineItem *item, int32_t *map) {
  (void)view;
  Shade_LinkChannels(context, item, 7, CHECKER_ALPHA - 7 + 1, map);
  return 0;
}

static int32_t CheckerNodeFree(XObject view, int32_t *map) {
  (void)view;
  // Counts the layer's own channels, 19 to 24; a new enum entry changes it.
  return Proc_NodeFree(map, 6);
}

static const CheckerData *CheckerOf(XObject self) { return (const CheckerData *)XObjectCastTrans(self); }

/* The offset of a doubled coordinate w in [0, 2) from the centre of its square. */
static float CheckerOffset(float w) { return (float)(w < 1.0f ? (double)w - 0.5 : (double)w - 1.5); }

static void CheckerEvaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  (void)pass;
  const CheckerData *k = CheckerOf(self);
  SVPktTxtrInput *in = vector ? SVTxtrInputPacket(vector) : NULL;
  SVPktTxtrOutput *out = vector ? SVTxtrOutputPacket(vector) : NULL;
  if (!k || !in || !out)
    return;
  CheckerData copy; /* plain data */
  if (in->nodalState) {
    int32_t *map = Proc_Map(k->base.view);
    copy = *k;
    Proc_RereadPattern(&copy.base.head, nodal, map);
    copy.type = Proc_ChannelInt(nodal, map, CHECKER_TYPE, copy.type);
    copy.transWidth = Proc_ChannelFloat(nodal, map, CHECKER_TRANS, copy.transWidth);
    Proc_RereadVariation(&copy.vary, nodal, map, CHECKER_VARIATION);
    // Has to follow the head's re-read, or the variation would start from the old colours.
    CheckerHSV(&copy);
    k = &copy;
  }
  const float *p = in->tPos;
  float key[3] = {0.0f, 0.0f, 0.0f};
  float t0 = 0.0f, m = 0.0f;
  if (k->type == 0 || k->type == 1) {
    float w[3];
    int32_t n = 2;
    if (k->type == 0) {
      float u, v;
      Proc_PlaneCoords(p, in->projAxis, &u, &v);
      w[0] = 2.0f * FFract(u + 0.5f);
      w[1] = 2.0f * FFract(v + 0.5f);
      // The key keeps the undoubled coordinate, so one whole unit spans two squares.
      key[0] = u + 0.5f;
      key[1] = v + 0.5f;
    } else {
      n = 3;
      for (int i = 0; i < 3; i++) {
        w[i] = 2.0f * FFract(p[i] + 0.5f);
        key[i] = p[i] + 0.5f;
      }
    }
    int32_t low = 0;
    for (int32_t i = 0; i < n; i++) {
      low += w[i] < 1.0f;
      // The largest offset over the axes belongs to the nearest border: 0 at the centre, 0.5 on
      // the border.
      m = fmaxf(m, fabsf(CheckerOffset(w[i])));
    }
    // Crossing one border changes the count by one and so flips the parity; in the plane, two low
    // halves give 0 and one gives 1.
    t0 = (float)(low & 1);
  }
  const float e = 0.5f - 0.5f * k->transWidth;
  float t = t0;
  if (m > e) {
    // Both sides reach 0.5 at the border, so the tones meet without a step. With transWidth 0.2, e
    // is 0.4; m = 0.45 gives s = 0.75 and t of about 0.84 from t0 = 1, or 0.25 and 0.16 from t0 =
    // 0. A zero width makes e 0.5, which m does not exceed, so the division is skipped.
    double s = (double)t0 + ((double)m - e) * (0.5 - t0) / (0.5 * (double)k->transWidth);
    t = (float)(s * s * (3.0 - 2.0 * s));
  }
  Proc_TwoColor(out, &k->base.head, Proc_Shape(t, &k->base.head));
  if (Proc_Varies(&k->vary)) {
    ProcTone first, second;
    // Both tones use the same cell hash.
    CellVariation(CellHash(key), &k->vary, k->base.head.value1, k->hsv1, k->base.head.alpha1, &first);
    CellVariation(CellHash(key), &k->vary, k->base.head.value2, k->hsv2, k->base.head.alpha2, &second);
    out->outValue1 = first.value;
    memcpy(out->outColor1, first.color, sizeof first.color);
    out->outAlpha1 = first.alpha;
    out->outValue0 = second.value;
    memcpy(out->outColor0, second.color, sizeof second.color);
    out->outAlpha0 = second.alpha;
  }
}

TextureEvalMethods gProcCheckerMethods = {
    NULL, NULL, NULL, Nil_Setup, Nil_Cleanup, CheckerEvaluate, NULL, NULL, NULL, Nil_Smoothing,
    NULL, Proc_PatternOpaque, Proc_PatternGetVType, NULL, NULL, NULL, NULL, NULL, NULL, NULL};

const TextureLayerTypeFuncs gProcCheckerFuncs = {
    NULL, NULL, NULL, NULL, NULL, CheckerCreate, CheckerDeclare, CheckerNodeFree, NULL, NULL};
