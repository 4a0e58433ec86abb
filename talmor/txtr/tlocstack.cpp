/*
** Texture-locator stacks as texture layers query them: each query walks
** the stack's "tfilt.locator" filters from the bottom up (map, spot,
** falloff, count) or asks the top one alone (the UV-map, vector-map and
** tangent-basis settings); the per-sample channel overrides of a record;
** the UV rules layers apply to coordinates they find themselves.
**
** Stacks and records are shared by the render threads and only read: a
** record whose channels vary per sample is copied to the caller's stack
** frame and overridden there.
*/
#include <math.h>
#include <string.h>

#include <brevik/xcom.h>

#include "talmor/txtr.h"
#include "txtrint.h"

/* TLocStackCreate, TLocStackDestroy, TLocStackCopy: see txtr.h. */
TLocStack *TLocStackCreate(void) {
  EvalStack *stack = EvalStackCreate();
  if (stack)
    EvalStackSetType(stack, "txtrlocStack");
  return stack;
}

void TLocStackDestroy(TLocStack *stack) {
  if (stack)
    EvalStackRelease(stack);
}

TLocStack *TLocStackCopy(TLocStack *stack) { return stack ? EvalStackAddRef(stack) : NULL; }

/* TLocStackAddFilter: see txtr.h. */
int32_t TLocStackAddFilter(TLocStack *stack, XObject filter) {
  if (!stack) {
    if (filter)
      XObjectRelease(filter);
    return 1;
  }
  EvalStackAddFilter(stack, filter);
  return 1;
}

/* The top filter's interface of a path of the view, or null. */
static XObject PathOf(EvalStack *view, int32_t which) {
  const int32_t index = TxtrStackPath(which);
  return view && index >= 0 ? EvalStackPath(view, index) : NULL;
}

/* ---- Walking the stack ------------------------------------------------------------------------ */

static void MapWalk(EvalStack *view, XObject evaluator, GV *sample, double out[3], int32_t sprite) {
  if (!view)
    return;
  MapWalk(EvalStackSource(view), evaluator, sample, out, sprite);
  XObject f = PathOf(view, TXTR_PATH_MAP);
  if (f)
    XCOM_METHOD(f, 3, TLocMapFunc)(f, evaluator, sample, out, sprite);
}

static double SpotWalk(EvalStack *view, XObject evaluator, GV *sample) {
  if (!view)
    return 0.0;
  double value = SpotWalk(EvalStackSource(view), evaluator, sample);
  XObject f = PathOf(view, TXTR_PATH_SPOT);
  if (f)
    XCOM_METHOD(f, 3, TLocSpotFunc)(f, evaluator, sample, &value);
  return value;
}

static int32_t CountWalk(EvalStack *view, GV *sample) {
  if (!view)
    return 0;
  int32_t count = CountWalk(EvalStackSource(view), sample);
  XObject f = PathOf(view, TXTR_PATH_SPOT);
  if (f) {
    const int32_t mine = XCOM_METHOD(f, 4, TLocCountFunc)(f, sample);
    if (mine > count)
      count = mine;
  }
  return count > 0 ? count : 0;
}

static double FalloffWalk(EvalStack *view, XObject evaluator, GV *sample, int32_t sprite) {
  if (!view)
    return 0.0;
  double value = FalloffWalk(EvalStackSource(view), evaluator, sample, sprite);
  XObject f = PathOf(view, TXTR_PATH_FALLOFF);
  if (f)
    XCOM_METHOD(f, 3, TLocFalloffFunc)(f, evaluator, sample, &value, sprite);
  return value;
}

/* TLocStackMapEvaluate, TLocStackSpotEvaluate, TLocStackCountEvaluate, TLocStackFalloffEvaluate:
   see txtr.h. */
void TLocStackMapEvaluate(TLocStack *stack, XObject evaluator, GV *sample, double out[3], int32_t sprite) {
  if (stack && sample && out)
    MapWalk(stack, evaluator, sample, out, sprite);
}

double TLocStackSpotEvaluate(TLocStack *stack, XObject evaluator, GV *sample) {
  return stack && sample ? SpotWalk(stack, evaluator, sample) : 0.0;
}

int32_t TLocStackCountEvaluate(TLocStack *stack, XObject evaluator, GV *sample) {
  (void)evaluator;
  if (!stack || !sample || EvalStackIsEmpty(stack))
    return 1;
  return CountWalk(stack, sample);
}

double TLocStackFalloffEvaluate(TLocStack *stack, XObject evaluator, GV *sample, int32_t sprite) {
  return stack && sample ? FalloffWalk(stack, evaluator, sample, sprite) : 0.0;
}

/* ---- The top filter's settings ---------------------------------------------------------------- */

/* TLocStackUVMap: see txtr.h. */
int32_t TLocStackUVMap(TLocStack *stack, const char **name, int32_t tile[2], double wrap[2], int32_t *projType,
                       int32_t *projAxis, double offset[2], double *rotation, int32_t *udim, int32_t *randomMode,
                       double matrix[9]) {
  XObject f = PathOf(stack, TXTR_PATH_MAP);
  if (f)
    return XCOM_METHOD(f, 4, TLocUVMapFunc)(f, name, tile, wrap, projType, projAxis, offset, rotation, udim,
                                            randomMode, matrix);
  /* No locator: no map, and the settings of none. */
  if (name)
    *name = NULL;
  if (tile)
    tile[0] = tile[1] = 0;
  if (wrap)
    wrap[0] = wrap[1] = 0.0;
  if (projType)
    *projType = 0;
  if (projAxis)
    *projAxis = 0;
  if (offset)
    offset[0] = offset[1] = 0.0;
  if (rotation)
    *rotation = 0.0;
  if (udim)
    *udim = 0;
  if (randomMode)
    *randomMode = 0;
  if (matrix)
    memset(matrix, 0, sizeof(double) * 9);
  return 0;
}

/* TLocStackVectorMap: see txtr.h. */
int32_t TLocStackVectorMap(TLocStack *stack, const char **name) {
  XObject f = PathOf(stack, TXTR_PATH_MAP);
  if (f)
    return XCOM_METHOD(f, 5, TLocVectorMapFunc)(f, name);
  if (name)
    *name = NULL;
  return 0;
}

/* TLocStackUVTBasis: see txtr.h. */
int32_t TLocStackUVTBasis(TLocStack *stack, int32_t *tangentType) {
  XObject f = PathOf(stack, TXTR_PATH_MAP);
  return f ? XCOM_METHOD(f, 6, TLocTBasisFunc)(f, tangentType) : 0;
}

/* ---- Per-sample channel overrides ---------------------------------------------------------------- */

/* The sample-channel service's reads (after its three system slots). */
typedef double (*ServiceFloatFunc)(XObject self, XObject nodal, int32_t *map, int32_t index, double deflt);
typedef int32_t (*ServiceIntFunc)(XObject self, XObject nodal, int32_t *map, int32_t index, int32_t deflt);
typedef int32_t (*ServiceUnmappedFunc)(XObject self, const int32_t *map, int32_t count);
#define SERVICE_SLOT_FLOAT    5
#define SERVICE_SLOT_INT      6
#define SERVICE_SLOT_UNMAPPED 10
/* The key of a locator channel among the per-sample values. */
#define SAMPLE_KEY(channel) (0x40000000 + (channel))

/* The channels a sample may override, and where the record keeps them. */
typedef struct Override {
  int32_t channel;
  int32_t isFloat; /* 1 double, 2 float, 0 integer */
  size_t offset;
} Override;

#define OV_I(ch, field) {ch, 0, offsetof(TLocFilterData, field)}
#define OV_D(ch, field) {ch, 1, offsetof(TLocFilterData, field)}
#define OV_F(ch, field) {ch, 2, offsetof(TLocFilterData, field)}

static const Override kOverrides[] = {
    OV_I(29, projType),      OV_I(30, projAxis),        OV_I(35, world),          OV_I(36, fallType),
    OV_I(31, tileU),         OV_I(33, tileV),           OV_D(32, wrapU),          OV_D(34, wrapV),
    OV_D(37, falloff[0]),    OV_D(38, falloff[1]),      OV_D(39, falloff[2]),     OV_D(42, M[0][0]),
    OV_D(43, M[0][1]),       OV_D(44, M[0][2]),         OV_D(45, M[1][0]),        OV_D(46, M[1][1]),
    OV_D(47, M[1][2]),       OV_D(48, M[2][0]),         OV_D(49, M[2][1]),        OV_D(50, M[2][2]),
    OV_D(62, uvRotation),    OV_I(51, worldXfrm),       OV_I(52, legacyRotation), OV_F(53, spriteSize),
    OV_F(54, bias),          OV_F(55, gain),            OV_F(56, sizeRandom),     OV_F(57, spriteRotation),
    OV_F(58, rotationRandom), OV_I(59, localProjection), OV_I(60, localNormal),   OV_F(61, textureOffsetAmplitude),
    OV_I(63, udim),          OV_I(64, legacyUVRotation), OV_I(67, occlusion),
};

/* Txtr_Overridden: see txtrint.h. */
const TLocFilterData *Txtr_Overridden(TLocFilterData *d, XObject evaluator, GV *sample, TLocFilterData *local) {
  int32_t state = d->sampleChannels.load(std::memory_order_relaxed);
  if (state == 0)
    return d;
  const SVPktTxtrInput *in = SVTxtrInputPacket(sample);
  int32_t *source = in ? (int32_t *)in->locatorMap : NULL;
  XObject service = TxtrChannelService();
  if (!source || !service)
    return d;
  if (state < 0) {
    state = XCOM_METHOD(service, SERVICE_SLOT_UNMAPPED, ServiceUnmappedFunc)(service, source, TXTR_CHAN_STACK)
                ? 0
                : 1;
    d->sampleChannels.store(state, std::memory_order_relaxed);
    if (!state)
      return d;
  }
  memcpy((void *)local, (const void *)d, sizeof *local);
  char *base = (char *)local;
  for (const Override &o : kOverrides) {
    void *field = base + o.offset;
    const int32_t key = SAMPLE_KEY(o.channel);
    if (o.isFloat == 1)
      *(double *)field = XCOM_METHOD(service, SERVICE_SLOT_FLOAT, ServiceFloatFunc)(service, evaluator, source,
                                                                                    key, *(double *)field);
    else if (o.isFloat == 2)
      *(float *)field = (float)XCOM_METHOD(service, SERVICE_SLOT_FLOAT, ServiceFloatFunc)(
          service, evaluator, source, key, *(float *)field);
    else
      *(int32_t *)field = XCOM_METHOD(service, SERVICE_SLOT_INT, ServiceIntFunc)(service, evaluator, source, key,
                                                                               *(int32_t *)field);
  }
  /* A UV rotation of the sample's own turns the rotation matrix with it. */
  if (local->uvRotation != d->uvRotation) {
    const double a = local->uvRotation, c = cos(a), s = sin(a);
    memset(local->R, 0, sizeof local->R);
    local->R[0][0] = c, local->R[0][1] = -s, local->R[1][0] = s, local->R[1][1] = c, local->R[2][2] = 1.0;
  }
  return local;
}

/* ---- UV rules for a layer's own coordinates ------------------------------------------------------- */

/* UVMapApplyTransform: see txtr.h. */
void UVMapApplyTransform(const SVPktTxtrInput *in, const double uvIn[3], double uvOut[3]) {
  if (!in || !uvIn || !uvOut)
    return;
  const double u = uvIn[0], v = uvIn[1], z = uvIn[2];
  const double wu = in->wrapU, wv = in->wrapV;
  const double(*R)[3] = in->uvRotMatrix.m, (*M)[3] = in->uvMatrix.m;
  double c[3];
  if (!in->uvPivotMode) {
    c[0] = u - 0.5, c[1] = v - 0.5, c[2] = z;
    if (in->uvRotation != 0.0f) {
      const double x = R[0][0] * c[0] + R[0][1] * c[1] + R[0][2] * c[2];
      const double y = R[1][0] * c[0] + R[1][1] * c[1] + R[1][2] * c[2];
      c[0] = x, c[1] = y;
    }
    c[0] *= wu, c[1] *= wv, c[2] = 1.0;
  } else {
    double x = u, y = v;
    if (in->uvRotation != 0.0f) {
      x = R[0][0] * (u - 0.5) + R[0][1] * (v - 0.5) + R[0][2] * z + 0.5;
      y = R[1][0] * (u - 0.5) + R[1][1] * (v - 0.5) + R[1][2] * z + 0.5;
    }
    c[0] = x * wu, c[1] = y * wv, c[2] = 1.0;
  }
  double r[3];
  for (int k = 0; k < 3; k++)
    r[k] = M[k][0] * c[0] + M[k][1] * c[1] + M[k][2] * c[2];
  if (!in->uvPivotMode)
    r[0] += 0.5, r[1] += 0.5;
  memcpy(uvOut, r, sizeof r);
}

/* UVMapApplyRepeat: see txtr.h. */
int32_t UVMapApplyRepeat(SVPktTxtrInput *in, float uv[2]) {
  if (!in || !uv)
    return 0;
  in->uvw[0] = uv[0], in->uvw[1] = uv[1];
  double pair[2] = {uv[0], uv[1]};
  /* The layer's own coordinates: both edges are tested, as for a planar map. */
  const int32_t usable = Txtr_ApplyTiling(in, 1, pair);
  uv[0] = (float)pair[0], uv[1] = (float)pair[1];
  in->uvw[0] = uv[0], in->uvw[1] = uv[1];
  return usable;
}
