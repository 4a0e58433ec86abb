/*
** The "grid" layer's evaluator "sfilt.grid": lines of the first tone
** between the cells of a lattice (parallel lines, triangles, squares or
** hexagons in the plane of the projection axis, or cubes in space), with a
** soft edge on their inner side; the cells show the second tone, which may
** vary per cell.
*/
#include <math.h>
#include <string.h>

#include "proc/procint.h"

// Turns a texture position into a distance from the centre of its lattice cell, and that distance
// into a mix of two tones. GridFill reads the settings when the layer is created; GridEvaluate
// then works per sample, on the stored block or on a local copy updated from the sample's
// channels, and gets both the distance and the cell's key from GridDistance. GridEvaluate never
// writes to the stored block, so a sample leaves nothing behind for the next one.
enum { GRID_TYPE = 19, GRID_LINE, GRID_TRANS, GRID_VARIATION, GRID_HUE, GRID_SAT, GRID_ALPHA };

typedef struct GridData {
  PatternBlock base;
  ProcVariation vary;
  // The second tone's color2 in HSV, kept so that the per-cell variation need not convert it for
  // each sample; it must be recomputed whenever color2 changes.
  double hsv2[3];
  float lineWidth, transWidth;
  int32_t type;
} GridData;

// Reads color2 from the head, so the head must already be filled when this callback runs.
static void GridFill(void *block, CineModAttrs *attrs, int32_t first) {
  GridData *g = (GridData *)block;
  Proc_ToHSV(g->base.head.color2, g->hsv2);
  g->type = CineEval2AttrGetInt(attrs, PROC_ATTR(first, GRID_TYPE));
  g->lineWidth = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, GRID_LINE));
  g->transWidth = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, GRID_TRANS));
  Proc_ReadVariation(&g->vary, attrs, first, GRID_VARIATION);
}

static XObject GridCreate(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first) {
  (void)item;
  return Proc_CreatePattern("sfilt.grid", sizeof(GridData), view, attrs, first, GridFill);
}

static KxResult GridDeclare(XObject view, XObject context, CineItem *item, int32_t *map) {
  (void)view;
  // Channels 7 to 25, 19 in a row; GridNodeFree starts at the same 7.
  Shade_LinkChannels(context, item, 7, GRID_ALPHA - 7 + 1, map);
  return 0;
}

static int32_t GridNodeFree(XObject view, int32_t *map) {
  (void)view;
  return Proc_NodeFree(map, 7);
}

static const GridData *GridOf(XObject self) { return (const GridData *)XObjectCastTrans(self); }

static float GridMax3(float a, float b, float c) { return fmaxf(fmaxf(a, b), c); }

/* The distance from the cell centre towards its border (0.5 on it) and the cell key. */
static float GridDistance(const GridData *g, const SVPktTxtrInput *in, float key[3]) {
  const float *p = in->tPos;
  float u, v;
  key[0] = key[1] = key[2] = 0.0f;
  switch (g->type) {
  case 0: {
    // The second remainder keeps the index at 0 or 1 for a negative axis too: -2 gives -1, then 1.
    const float w = p[((in->projAxis + 1) % 2 + 2) % 2]; /* y, but x for axis 1 */
    key[2] = w;
    return fabsf(FFract(w) - 0.5f);
  }
  case 1: {
    Proc_PlaneCoords(p, in->projAxis, &u, &v);
    float a = FFract(v + 0.5f) - 0.5f;
    // The quarter offsets make v + 0.5, pp and qq add up to 1, so where two of them are whole the
    // third is too, and the three families of lines cross in common points.
    float pp = (float)(0.8660254037844386 * u - 0.5 * v) + 0.25f;
    float qq = (float)(-0.8660254037844386 * u - 0.5 * v) + 0.25f;
    float b = FFract(pp) - 0.5f, c = FFract(qq) - 0.5f;
    key[0] = v + 0.5f;
    key[1] = pp;
    key[2] = qq;
    return GridMax3(fabsf(a), fabsf(b), fabsf(c));
  }
  case 2: {
    Proc_PlaneCoords(p, in->projAxis, &u, &v);
    float a = FFract(u + 0.5f) - 0.5f, b = FFract(v + 0.5f) - 0.5f;
    // The added half makes the key pass a whole number exactly on the border, where the distance
    // is 0.5.
    key[0] = u + 0.5f;
    key[1] = v + 0.5f;
    return fmaxf(fabsf(a), fabsf(b));
  }
  case 3: {
    Proc_PlaneCoords(p, in->projAxis, &u, &v);
    float a, b;
    Proc_HexCell(u, v, &a, &b, key);
    return fmaxf(0.5f * (a + b), b);
  }
  case 4: {
    float a = FFract(p[0] + 0.5f) - 0.5f, b = FFract(p[1] + 0.5f) - 0.5f;
    float c = FFract(p[2] + 0.5f) - 0.5f;
    key[0] = p[0] + 0.5f;
    key[1] = p[1] + 0.5f;
    key[2] = p[2] + 0.5f;
    return GridMax3(fabsf(a), fabsf(b), fabsf(c));
  }
  default:
    // An unknown type counts as the centre of one endless cell with a zero key.
    return 0.0f;
  }
}

static void GridEvaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  (void)pass;
  const GridData *g = GridOf(self);
  SVPktTxtrInput *in = vector ? SVTxtrInputPacket(vector) : NULL;
  SVPktTxtrOutput *out = vector ? SVTxtrOutputPacket(vector) : NULL;
  if (!g || !in || !out)
    return;
  GridData copy; /* plain data */
  if (in->nodalState) {
    int32_t *map = Proc_Map(g->base.view);
    copy = *g;
    Proc_RereadPattern(&copy.base.head, nodal, map);
    copy.type = Proc_ChannelInt(nodal, map, GRID_TYPE, copy.type);
    copy.lineWidth = Proc_ChannelFloat(nodal, map, GRID_LINE, copy.lineWidth);
    copy.transWidth = Proc_ChannelFloat(nodal, map, GRID_TRANS, copy.transWidth);
    Proc_RereadVariation(&copy.vary, nodal, map, GRID_VARIATION);
    // Must follow the reread of the head, which may have changed color2.
    Proc_ToHSV(copy.base.head.color2, copy.hsv2);
    g = &copy;
  }
  float key[3];
  const float m = GridDistance(g, in, key);
  // With lineWidth 0.1 and transWidth 0.05, h is 0.45 and e is 0.4, so m = 0.425 gives r = 0.5 and
  // c = 0.5. With a transWidth of 0 the first two branches take every ordinary m, and the division
  // is not reached.
  const float h = (float)(0.5 - 0.5 * (double)g->lineWidth), e = h - g->transWidth;
  float c;
  if (m <= e) {
    c = 0.0f;
  } else if (m >= h) {
    c = 1.0f;
  } else {
    double r = ((double)m - e) / g->transWidth;
    c = (float)(r * r * (3.0 - 2.0 * r));
  }
  Proc_TwoColor(out, &g->base.head, Proc_Shape(c, &g->base.head));
  // Comes after Proc_TwoColor because it replaces the value, colour and alpha written there, even
  // for a point on a line.
  if (Proc_Varies(&g->vary)) {
    ProcTone tone;
    CellVariation(CellHash(key), &g->vary, g->base.head.value2, g->hsv2, g->base.head.alpha2, &tone);
    out->outValue0 = tone.value;
    memcpy(out->outColor0, tone.color, sizeof tone.color);
    out->outAlpha0 = tone.alpha;
  }
}

TextureEvalMethods gProcGridMethods = {
    NULL, NULL, NULL, Nil_Setup, Nil_Cleanup, GridEvaluate, NULL, NULL, NULL, Nil_Smoothing,
    NULL, Proc_PatternOpaque, Proc_PatternGetVType, NULL, NULL, NULL, NULL, NULL, NULL, NULL};

const TextureLayerTypeFuncs gProcGridFuncs = {
    NULL, NULL, NULL, NULL, NULL, GridCreate, GridDeclare, GridNodeFree, NULL, NULL};
