/*
** The shade inspector's store and the default-shader evaluation counter.
**
** The inspector keeps, per slot (one per processor, fixed at start-up), an
** address-ordered list of value records, one per item, and one fixed
** record used while a single inspected item is chosen.  Render workers
** record into the lists under the unit lock; a worker records for the
** inspected item into the fixed record of its own slot without the lock.
** Reading the lists takes the lock too, so that a front end may read while
** a render still records (the lock is recursive, so an enumeration
** callback may call back into the inspector).  A slot outside the table is
** a caller's fault: the record is dropped and a check fails.
*/
#include <string.h>

#include <atomic>

#include <brevik/heap.h>

#include "shade/shadeint.h"

struct ShadeInspectorStore {
  int32_t slots;
  Ord *lists;                   /* slots lists of ShadeInspectorRecord, by item address */
  ShadeInspectorRecord *single; /* slots fixed records */
};

static ShadeInspectorStore gStore;
/* The switch every sample reads sits on a cache line of its own, away from
   anything a worker writes. */
alignas(64) static std::atomic<int32_t> gOn;
alignas(64) static std::atomic<CineItem *> gItem;

/* The default-shader evaluation count: one padded counter per thread slot
   (a thread takes the next slot on its first count), summed when read, so
   workers counting at once do not share a cache line; two threads that do
   share a slot still count exactly. */
#define DEFSHADE_COUNT_SLOTS 64
struct alignas(64) DefShadeCounter {
  std::atomic<int32_t> count;
};
static DefShadeCounter gDefShadeCount[DEFSHADE_COUNT_SLOTS];
static std::atomic<uint32_t> gDefShadeNextSlot;
static thread_local int32_t tDefShadeSlot __attribute__((tls_model("initial-exec"))) = -1;

/* ---- Start-up ------------------------------------------------------------------------------------ */

static void FreeRecord(void *record) { FreeHeap(record, sizeof(ShadeInspectorRecord)); }

static void ClearLists(void) {
  for (int32_t i = 0; i < gStore.slots; i++)
    OrdFreeAll(&gStore.lists[i], FreeRecord);
}

void Shade_DestroyInspector(void) {
  if (gStore.lists) {
    if (gShade.lock)
      MTEnterCS(gShade.lock);
    ClearLists();
    if (gShade.lock)
      MTLeaveCS(gShade.lock);
    FreeHeap(gStore.lists, (size_t)gStore.slots * sizeof(Ord));
  }
  if (gStore.single)
    FreeHeap(gStore.single, (size_t)gStore.slots * sizeof(ShadeInspectorRecord));
  memset(&gStore, 0, sizeof gStore);
  gItem.store(NULL, std::memory_order_relaxed);
  gOn.store(0, std::memory_order_relaxed);
}

/* Makes the slot tables; Shade_DestroyInspector undoes a partial one.  Raises. */
void Shade_CreateInspector(void) {
  int32_t n = MTSysNumProcessors();
  gStore.slots = n < 1 ? 1 : n;
  gStore.single = (ShadeInspectorRecord *)StdAlloc((size_t)gStore.slots * sizeof(ShadeInspectorRecord));
  gStore.lists = (Ord *)StdAlloc((size_t)gStore.slots * sizeof(Ord));
}

/* ---- Recording ----------------------------------------------------------------------------------- */

int32_t ShadeInspectorSlotCount(void) { return gStore.slots; }

static int32_t GoodSlot(int32_t slot) {
  if (slot >= 0 && slot < gStore.slots)
    return 1;
  SHADE_CHECK_FAILED(0, "ShadeInspector", "slot out of range"); /* prints, raises nothing */
  return 0;
}

static int ByItem(const void *a, const void *b) {
  uintptr_t x = (uintptr_t)((const ShadeInspectorRecord *)a)->item;
  uintptr_t y = (uintptr_t)((const ShadeInspectorRecord *)b)->item;
  return x < y ? -1 : x > y;
}

/* The item's record in the slot's list, made when absent.  Lock held.  Raises. */
static ShadeInspectorRecord *Record(int32_t slot, CineItem *item) {
  ShadeInspectorRecord key;
  key.item = item;
  Ord *list = &gStore.lists[slot];
  int at = OrdSearch(list, &key, ByItem);
  if (at >= 0)
    return (ShadeInspectorRecord *)OrdAt(list, at);
  ShadeInspectorRecord *r = (ShadeInspectorRecord *)StdAlloc(sizeof *r);
  CkptArm1(0, FreeRecord, r);
  r->item = item;
  OrdInsertX(list, r, ~at);
  return r;
}

static void Store(ShadeInspectorRecord *r, CineItem *item, int32_t kind, const double value[5],
                  double extra, int32_t add) {
  r->item = item;
  r->kind = kind;
  if (add) {
    r->value[0] += value[0];
    for (int i = 2; i < 5; i++)
      r->value[i] += value[i];
  } else {
    memcpy(r->value, value, sizeof r->value);
  }
  r->extra = extra;
  r->set = 1;
}

static void Put(CineItem *item, int32_t slot, int32_t kind, const double *value, double extra,
                int32_t add) {
  if (!value || !gStore.lists || !GoodSlot(slot))
    return;
  CineItem *only = gItem.load(std::memory_order_acquire);
  if (only) {
    if (item == only)
      Store(&gStore.single[slot], item, kind, value, extra, add);
    return;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  Shade_LockArmed();
  Store(Record(slot, item), item, kind, value, extra, add);
  CkptEnd();
}

/* ShadeInspectorSetValue: see shade.h. */
void ShadeInspectorSetValue(CineItem *item, int32_t slot, int32_t kind, const double *value,
                            double weight) {
  Put(item, slot, kind, value, weight, 0);
}

/* ShadeInspectorAddValue: see shade.h. */
void ShadeInspectorAddValue(CineItem *item, int32_t slot, int32_t kind, const double *value,
                            double extra) {
  Put(item, slot, kind, value, extra, 1);
}

/* ---- Switches and reading ------------------------------------------------------------------------ */

/* ShadeInspector: see shade.h. */
int32_t ShadeInspector(void) { return gOn.load(std::memory_order_relaxed); }

/* ShadeInspectorEnable: see shade.h. */
void ShadeInspectorEnable(int32_t on) { gOn.store(on, std::memory_order_relaxed); }

/* ShadeInspectorSetItem: see shade.h. */
void ShadeInspectorSetItem(CineItem *item, int32_t slot, int32_t reset) {
  gItem.store(item, std::memory_order_release);
  if (reset && gStore.lists && GoodSlot(slot))
    gStore.single[slot].set = 0;
}

/* ShadeInspectorGetValue: see shade.h. */
int32_t ShadeInspectorGetValue(CineItem *item, int32_t slot, int32_t *kind, double *value,
                               double *extra) {
  if (!ShadeInspector() || !gStore.lists || !GoodSlot(slot))
    return 0;
  ShadeInspectorRecord found;
  CineItem *only = gItem.load(std::memory_order_acquire);
  if (only) {
    if (item != only || !gStore.single[slot].set)
      return 0;
    found = gStore.single[slot];
  } else {
    ShadeInspectorRecord key;
    key.item = item;
    MTEnterCS(gShade.lock);
    int at = OrdSearch(&gStore.lists[slot], &key, ByItem);
    if (at >= 0)
      found = *(ShadeInspectorRecord *)OrdAt(&gStore.lists[slot], at);
    MTLeaveCS(gShade.lock);
    if (at < 0)
      return 0;
  }
  if (kind)
    *kind = found.kind;
  if (value)
    memcpy(value, found.value, sizeof found.value);
  if (extra)
    *extra = found.extra;
  return 1;
}

/* ShadeInspectorEnumerateItems: see shade.h. */
int32_t ShadeInspectorEnumerateItems(int32_t slot, ShadeInspectorVisitor visitor, void *data) {
  if (!gStore.lists || !GoodSlot(slot))
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  Shade_LockArmed();
  Ord *list = &gStore.lists[slot];
  int32_t count = (int32_t)list->count;
  for (int32_t i = 0; visitor && i < (int32_t)list->count; i++) {
    ShadeInspectorRecord *r = (ShadeInspectorRecord *)OrdAt(list, i);
    if (r->set)
      visitor(data, r->item, r);
  }
  CkptEnd();
  return count;
}

/* ShadeInspectorClear: see shade.h. */
void ShadeInspectorClear(void) {
  if (!gStore.lists)
    return;
  MTEnterCS(gShade.lock);
  ClearLists();
  MTLeaveCS(gShade.lock);
}

/* ---- The default-shader counter ------------------------------------------------------------------ */

void Shade_CountDefShadeEval(void) {
  int32_t slot = tDefShadeSlot;
  if (slot < 0)
    tDefShadeSlot = slot =
        (int32_t)(gDefShadeNextSlot.fetch_add(1, std::memory_order_relaxed) % DEFSHADE_COUNT_SLOTS);
  gDefShadeCount[slot].count.fetch_add(1, std::memory_order_relaxed);
}

/* DefShadeEvalCount: see shade.h. */
int32_t DefShadeEvalCount(void) {
  uint32_t sum = 0;
  for (int32_t i = 0; i < DEFSHADE_COUNT_SLOTS; i++)
    sum += (uint32_t)gDefShadeCount[i].count.load(std::memory_order_relaxed);
  return (int32_t)sum;
}

/* DefShadeEvalClearCount: see shade.h. */
void DefShadeEvalClearCount(void) {
  for (int32_t i = 0; i < DEFSHADE_COUNT_SLOTS; i++)
    gDefShadeCount[i].count.store(0, std::memory_order_relaxed);
}

/* ---- The nodal-shading switch ---------------------------------------------------------------------------- */

static std::atomic<int32_t> gNodal{1};

/* ShadeNodalSetEnable, ShadeNodalIsEnabled: see shade.h. */
void ShadeNodalSetEnable(int32_t flag) { gNodal.store(flag ? 1 : 0, std::memory_order_relaxed); }
int32_t ShadeNodalIsEnabled(void) { return gNodal.load(std::memory_order_relaxed); }
