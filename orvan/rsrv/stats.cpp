/*
** The statistics object "renderstats.internal": an ordered list of passes,
** each an ordered list of value objects it holds one reference on.
*/
#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>

#include "rsrv/rsrvint.h"

#define STATS_TYPE "renderstats.internal"

typedef struct StatsData {
  Ord passes; /* of Ord *, each of XObject */
} StatsData;

static StatsData *Data(XObject self) { return (StatsData *)XObjectCastTrans(self); }

static Ord *Pass(StatsData *d, int32_t pass) {
  return pass >= 0 && (uint32_t)pass < d->passes.count ? (Ord *)d->passes.elements[pass] : NULL;
}

static void FreePass(Ord *pass) {
  for (uint32_t i = 0; i < pass->count; i++)
    XObjectRelease((XObject)pass->elements[i]);
  OrdFree(pass);
  FreeHeap(pass, sizeof *pass);
}

/* Reference callback: the last release frees every pass and its values. */
static void StatsRef(void *data, int32_t first) {
  StatsData *d = (StatsData *)data;
  if (first || !d)
    return;
  for (uint32_t i = 0; i < d->passes.count; i++)
    FreePass((Ord *)d->passes.elements[i]);
  OrdFree(&d->passes);
  FreeHeap(d, sizeof *d);
}

static KxResult PassCount(XObject self, int32_t *count) {
  *count = (int32_t)Data(self)->passes.count;
  return 0;
}

static KxResult ValueCount(XObject self, int32_t pass, int32_t *count) {
  Ord *p = Pass(Data(self), pass);
  *count = p ? (int32_t)p->count : 0;
  return p ? 0 : RENDERSTATSe_RANGE;
}

static KxResult ValueByIndex(XObject self, int32_t pass, int32_t index, XObject *value) {
  Ord *p = Pass(Data(self), pass);
  *value = NULL;
  if (!p || index < 0 || (uint32_t)index >= p->count)
    return RENDERSTATSe_RANGE;
  *value = XObjectAddRef((XObject)p->elements[index]);
  return 0;
}

static KxResult LastValueOfPass(XObject self, int32_t pass, XObject *value) {
  Ord *p = Pass(Data(self), pass);
  *value = NULL;
  if (!p)
    return RENDERSTATSe_RANGE;
  if (!p->count)
    return RENDERSTATSe_EMPTY;
  *value = XObjectAddRef((XObject)p->elements[p->count - 1]);
  return 0;
}

static KxResult LastValue(XObject self, XObject *value) {
  StatsData *d = Data(self);
  *value = NULL;
  if (!d->passes.count)
    return RENDERSTATSe_EMPTY;
  return LastValueOfPass(self, (int32_t)d->passes.count - 1, value) ? RENDERSTATSe_EMPTY : 0;
}

static RenderStatsMethods gMethods = {NULL,         NULL,       NULL,           PassCount,
                                      ValueCount,   ValueByIndex, LastValueOfPass, LastValue};

void RSrv_DefineStats(void) {
  if (XCOMObjectDefined(STATS_TYPE))
    return;
  XCOMDefineObject(STATS_TYPE, StatsRef);
  XCOMAddInterface(STATS_TYPE, GUIDLookup(RENDERSTATS_IID_TEXT), (XCOMMethod *)(void *)&gMethods);
}

XObject RenderStatsCreate(void) {
  StatsData *d = (StatsData *)AllocHeap(sizeof *d);
  if (!d)
    return NULL;
  OrdInit(&d->passes);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  CkptArm2PS(0, StdFreeArm, d, sizeof *d);
  XObject stats = XObjectAllocate(STATS_TYPE, d, GUIDLookup(RENDERSTATS_IID_TEXT));
  if (!stats)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  return stats;
}

XObject RSrv_StatsCreate(void) { return RenderStatsCreate(); }

/* Armed while a new pass is added: takes it out again and frees it. */
static void DropPass(void *data, void *pass) {
  OrdRemoveElt(&((StatsData *)data)->passes, pass);
  OrdFree((Ord *)pass);
  FreeHeap(pass, sizeof(Ord));
}

/* Slot 24: appends value (taking over the caller's reference) to the last
** pass, a new one first when newPass is set.  An object without a pass gets
** pass 0 first whatever newPass says.  0, or the failure code with the
** object left as it was. */
KxResult RSrv_StatsAppend(XObject stats, int32_t newPass, XObject value) {
  StatsData *d = stats ? Data(stats) : NULL;
  if (!d)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (newPass || !d->passes.count) {
    Ord *pass = (Ord *)StdAlloc(sizeof *pass);
    CkptArm2(0, DropPass, d, pass);
    OrdAppend(&d->passes, pass);
  }
  OrdAppend((Ord *)d->passes.elements[d->passes.count - 1], value);
  CkptEnd();
  return 0;
}

void RenderStatsReset(void) {
  XObjectRelease(gRSrv.progressAttrs);
  gRSrv.progressAttrs = NULL;
  XObjectRelease(gRSrv.stats);
  gRSrv.stats = RenderStatsCreate();
  if (!gRSrv.stats)
    CkptRecover(KXe_OUTOFMEMORY);
}

XObject RenderStatsCurrent(void) { return gRSrv.stats; }
