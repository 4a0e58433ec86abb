/*
** The "ripples" layer's evaluator "sfilt.ripples": the sum of circular sine
** waves spreading from one to sixteen sources, crests in the first tone and
** troughs in the second.  One source sits at the texture origin; several
** sit at fixed points on the unit sphere drawn from the jitter table, the
** same for every sample and every layer, drawn again for each sample.
*/
#include <math.h>

#include <brevik/jitter.h>

#include "proc/procint.h"

enum { RIPPLES_SOURCES = 19, RIPPLES_WAVELENGTH, RIPPLES_PHASE };

typedef struct RipplesData {
  PatternBlock base;
  float wavelength, phase;
  int32_t sources;
} RipplesData;

/* The wavelength floor and the source count clamp. */
static void RipplesLimit(RipplesData *d) {
  if (!((double)d->wavelength >= 0.0001))
    d->wavelength = 0.0001f;
  if (d->sources > 16)
    d->sources = 16;
  if (d->sources <= 0)
    d->sources = 1;
}

static void RipplesFill(void *block, CineModAttrs *attrs, int32_t first) {
  RipplesData *d = (RipplesData *)block;
  d->sources = CineEval2AttrGetInt(attrs, PROC_ATTR(first, RIPPLES_SOURCES));
  d->wavelength = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, RIPPLES_WAVELENGTH));
  d->phase = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, RIPPLES_PHASE));
  RipplesLimit(d);
}

static XObject RipplesCreate(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first) {
  (void)item;
  return Proc_CreatePattern("sfilt.ripples", sizeof(RipplesData), view, attrs, first, RipplesFill);
}

static KxResult RipplesDeclare(XObject view, XObject context, CineItem *item, int32_t *map) {
  (void)view;
  Shade_LinkChannels(context, item, 7, RIPPLES_PHASE - 7 + 1, map);
  return 0;
}

static int32_t RipplesNodeFree(XObject view, int32_t *map) {
  (void)view;
  return Proc_NodeFree(map, 3);
}

static const RipplesData *RipplesOf(XObject self) { return (const RipplesData *)XObjectCastTrans(self); }

/* The centre of source i of several: the first jitter draw inside the unit
** ball, moved onto the sphere. */
static void RipplesCentre(uint32_t i, float c[3]) {
  for (uint32_t j = 0;; j++) {
    for (uint32_t k = 0; k < 3; k++)
      c[k] = (float)(2.0 * (double)Jitter(i, j, k) - 1.0);
    const float len = sqrtf(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    if (len <= 1.0f && len > 0.0f) {
      const double inv = 1.0 / (double)len;
      for (int k = 0; k < 3; k++)
        c[k] = (float)(c[k] * inv);
      return;
    }
  }
}

static void RipplesEvaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  (void)pass;
  const RipplesData *d = RipplesOf(self);
  SVPktTxtrInput *in = vector ? SVTxtrInputPacket(vector) : NULL;
  SVPktTxtrOutput *out = vector ? SVTxtrOutputPacket(vector) : NULL;
  if (!d || !in || !out)
    return;
  RipplesData copy; /* plain data */
  if (in->nodalState) {
    int32_t *map = Proc_Map(d->base.view);
    copy = *d;
    Proc_RereadPattern(&copy.base.head, nodal, map);
    copy.sources = Proc_ChannelInt(nodal, map, RIPPLES_SOURCES, copy.sources);
    copy.wavelength = Proc_ChannelFloat(nodal, map, RIPPLES_WAVELENGTH, copy.wavelength);
    copy.phase = Proc_ChannelFloat(nodal, map, RIPPLES_PHASE, copy.phase);
    RipplesLimit(&copy);
    d = &copy;
  }
  const float *x = in->tPos;
  const int32_t n = d->sources;
  float sum = 0.0f;
  for (int32_t i = 0; i < n; i++) {
    float c[3] = {0.0f, 0.0f, 0.0f};
    if (n > 1)
      RipplesCentre((uint32_t)i, c);
    const float dx = x[0] - c[0], dy = x[1] - c[1], dz = x[2] - c[2];
    const double dist = sqrt((double)(dx * dx + dy * dy + dz * dz));
    const float phi = (float)(dist / d->wavelength) - d->phase;
    sum = (float)(sum + sin(6.283185307179586 * phi));
  }
  const float t = (float)(((double)(sum / (float)n) + 1.0) * 0.5);
  Proc_TwoColor(out, &d->base.head, Proc_Shape(t, &d->base.head));
}

TextureEvalMethods gProcRipplesMethods = {
    NULL, NULL, NULL, Nil_Setup, Nil_Cleanup, RipplesEvaluate, NULL, NULL, NULL, Nil_Smoothing,
    NULL, Nil_Opaque, Proc_PatternGetVType, NULL, NULL, NULL, NULL, NULL, NULL, NULL};

const TextureLayerTypeFuncs gProcRipplesFuncs = {
    NULL, NULL, NULL, NULL, NULL, RipplesCreate, RipplesDeclare, RipplesNodeFree, NULL, NULL};
