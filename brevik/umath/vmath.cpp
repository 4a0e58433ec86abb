/*
** Math start-up and shut-down, the callbacks of the polygon loops' edge
** trees, and the cooking of Hosek-Wilkie sky datasets.
*/
#include <math.h>
#include <stddef.h>

#include <brevik/ckpt.h>
#include <brevik/elist.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/jitter.h>
#include <brevik/mt.h>
#include <brevik/vmath.h>
#include <brevik/zone.h>

#include "startup_hooks.h"
#include "vmath_int.h"

/* ---- Start-up ------------------------------------------------------------ */

/* Not locked: start and stop run on one thread (see vmath.h). */
static int32_t gStartCount;
static MTSlot gRollBufSlot;
static MTSlot gRecordCacheSlot;

MTSlot VMathRecordCacheSlot(void) {
  return gRecordCacheSlot;
}

MTSlot VMathRollBufSlot(void) {
  return gRollBufSlot;
}

static void RecordCacheCleanup(void *value, void *data) {
  (void)data;
  LeCacheDestroy(static_cast<LeCache *>(value));
}

static void DestroyRollBufSlot(void) {
  MTSlotDestroy(gRollBufSlot);
  gRollBufSlot = nullptr;
}

static void DestroyRecordCacheSlot(void) {
  MTSlotDestroy(gRecordCacheSlot);
  gRecordCacheSlot = nullptr;
}

int32_t VMathStartup(void) {
  if (gStartCount++ > 0)
    return 1;
  if (CKPT_BEGIN()) {
    /* Nothing was made: the next start must try again rather than count
    ** on state that does not exist. */
    gStartCount--;
    CkptPropagate();
    return 0;
  }
  MTStartup();
  CkptArm0(0, MTShutdown);
  ScratchPoolCreate();
  gRollBufSlot = MTSlotCreate(0, RollBufRingCleanup, nullptr);
  CkptArm0(0, DestroyRollBufSlot);
  JitterTableInit();
  gRecordCacheSlot = MTSlotCreate(0, RecordCacheCleanup, nullptr);
  CkptArm0(0, DestroyRecordCacheSlot);
  Matrix4ComposeInstall();
  ColorStateInit();
  GUIDSetAlias("cloudelement", "d738ab9f-1d5f-4ef5-aeb0-689279604b24");
  GUIDSetAlias("samplecloud", "813c9868-88af-4169-8149-38beaeae5923");
  CkptEnd();
  return 1;
}

void VMathShutdown(void) {
  if (gStartCount <= 0)
    return;
  if (--gStartCount > 0)
    return;
  ScratchPoolDestroy();
  DestroyRollBufSlot();
  DestroyRecordCacheSlot();
  MTShutdown();
}

/* ---- Polygon-loop edge trees ---------------------------------------------- */

/* The successor of a loop node, the first node after the last. */
static const ENode *LoopNext(const ENode *n) {
  const ENode *s = n->succ;
  if (!s)
    return nullptr; /* not in a list */
  if (s->succ)
    return s;
  /* s is the tail sentinel, the header's second field. */
  const EList *list = reinterpret_cast<const EList *>(reinterpret_cast<const char *>(s) -
                                                      offsetof(EList, tail));
  return list->head;
}

/* The predecessor of a loop node, the last node before the first. */
static const ENode *LoopPrev(const ENode *n) {
  const ENode *p = n->pred;
  if (!p)
    return nullptr;
  if (p->pred)
    return p;
  /* p is the head sentinel, the header itself. */
  return reinterpret_cast<const EList *>(p)->tailPred;
}

void GeoLoopBoxElementFree(void *client, void *element) {
  (void)client;
  FreeHeap(element, sizeof(GeoLoopEdgeElement));
}

float *GeoLoopBoxElementBounds(void *client, const void *element, float box[6]) {
  (void)client;
  const GeoLoopEdgeElement *e = static_cast<const GeoLoopEdgeElement *>(element);
  for (int a = 0; a < 3; a++) {
    box[a] = (float)e->box.minimum[a];
    box[a + 3] = (float)e->box.maximum[a];
  }
  return box;
}

int32_t BoxTreeAxisOverlap(const void *query, const float box[6]) {
  const GeoLoopCrossingQuery *q = static_cast<const GeoLoopCrossingQuery *>(query);
  int axes[2] = {0, 1};
  if (q->axisTest) {
    axes[0] = q->axisTest->uAxis;
    axes[1] = q->axisTest->vAxis;
  }
  for (int i = 0; i < 2; i++) {
    int a = axes[i];
    if (a < 0 || a > 2)
      continue;
    double lo = box[a], hi = box[a + 3];
    if (lo > hi) {
      double t = lo;
      lo = hi;
      hi = t;
    }
    if (lo > q->box.maximum[a] || q->box.minimum[a] > hi)
      return 0;
  }
  return 1;
}

int32_t GeoLoopEdgeCrossing(void *query, const void *element) {
  GeoLoopCrossingQuery *q = static_cast<GeoLoopCrossingQuery *>(query);
  const GeoLoopEdgeElement *e = static_cast<const GeoLoopEdgeElement *>(element);
  const ENode *c = reinterpret_cast<const ENode *>(e->node);
  const ENode *qs = reinterpret_cast<const ENode *>(q->node);
  if (!c || !qs)
    return 0;
  const ENode *qe = LoopNext(qs);
  const ENode *around[3] = {c, LoopNext(c), LoopPrev(c)};
  for (int i = 0; i < 3; i++)
    if (around[i] == qs || (qe && around[i] == qe))
      return 0;

  const Vector *p0 = &q->start, *p1 = &q->end, *q0 = &e->start, *q1 = &e->end;
  double g = (p1->y - p0->y) * (q1->x - q0->x) - (p1->x - p0->x) * (q1->y - q0->y);
  if (g == 0.0)
    return 0;
  double s = ((q0->y - p0->y) * (q1->x - q0->x) - (q1->y - q0->y) * (q0->x - p0->x)) / g;
  if (s < 0.0 || s > 1.0)
    return 0;
  if (q->hits)
    OrdAppend(q->hits, e->node);
  return q->stopAtFirst ? 1 : 0;
}

/* ---- Sky datasets ---------------------------------------------------------- */

/* The quintic Bernstein weights of the cube root of the elevation's share of
** pi/2 (the divisor is the published model's literal). */
static void ElevationWeights(double elevation, double b[6]) {
  double e = cbrt(elevation / 1.5707965);
  double r = 1.0 - e;
  b[0] = r * r * r * r * r;
  b[1] = 5.0 * r * r * r * r * e;
  b[2] = 10.0 * r * r * r * e * e;
  b[3] = 10.0 * r * r * e * e * e;
  b[4] = 5.0 * r * e * e * e * e;
  b[5] = e * e * e * e * e;
}

/* Whole and fractional turbidity.  The datasets hold turbidities 1 to 10; a
** value outside 1 to 10.999 (or NaN) would index outside them, so it is held
** to that range. */
static int SplitTurbidity(double turbidity, double *fraction) {
  if (!(turbidity >= 1.0))
    turbidity = 1.0;
  if (turbidity > 10.999)
    turbidity = 10.999;
  int t = (int)turbidity;
  *fraction = turbidity - t;
  return t;
}

/* sum over k of b[k] D[base + step k]. */
static double CookSet(const double *d, size_t base, size_t step, const double b[6]) {
  double s = 0.0;
  for (int k = 0; k < 6; k++)
    s += b[k] * d[base + step * (size_t)k];
  return s;
}

/* The cooking shared by both datasets: strides of albedo, turbidity block
** and control set, element i of each set. */
static double CookValue(const double *d, size_t albedoStride, size_t blockStride, size_t setStride,
                        size_t i, int t, double f, double albedo, const double b[6]) {
  size_t u = (size_t)(t - 1) * blockStride + i;
  double v = (1.0 - albedo) * (1.0 - f) * CookSet(d, u, setStride, b) +
             albedo * (1.0 - f) * CookSet(d, albedoStride + u, setStride, b);
  if (t != 10) {
    u += blockStride;
    v += (1.0 - albedo) * f * CookSet(d, u, setStride, b);
    v += albedo * f * CookSet(d, albedoStride + u, setStride, b);
  }
  return v;
}

void HWSkyCookConfiguration(const double *dataset, double config[9], double turbidity,
                            double albedo, double elevation) {
  double b[6], f;
  int t = SplitTurbidity(turbidity, &f);
  ElevationWeights(elevation, b);
  for (size_t i = 0; i < 9; i++)
    config[i] = CookValue(dataset, 540, 54, 9, i, t, f, albedo, b);
}

double HWSkyCookRadiance(const double *dataset, double turbidity, double albedo,
                         double elevation) {
  double b[6], f;
  int t = SplitTurbidity(turbidity, &f);
  ElevationWeights(elevation, b);
  return CookValue(dataset, 60, 6, 1, 0, t, f, albedo, b);
}
