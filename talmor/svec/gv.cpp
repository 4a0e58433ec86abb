/*
** Sample vectors: level storage of typed and untyped vectors, the access
** modes, copies, blends and inversions through the packets' callbacks,
** push and pop, the list operations, and the "vec.stack" and "vec.list"
** objects that lend a vector to plug-ins.
**
** A typed vector keeps the offset and entry tables its type had when it
** was made (a type's old tables stay valid until shut-down) and its size,
** rounded up to 8, as the level stride: a packet the type gained later, or
** one that would end beyond the stride, is not part of the vector.  Levels
** are made lazily: a push costs nothing, and the first access at the new
** level copies the levels between the cursor and the current level.
*/
#include <string.h>

#include <brevik/heap.h>

#include "svec/svecint.h"

/* Levels allocated when at least n are needed: 1, 8, then steps of 32 up to 512, then 256. */
static uint32_t LevelsFor(uint32_t n) {
  if (n <= 1)
    return 1;
  if (n <= 8)
    return 8;
  if (n <= 512)
    return (n + 31u) & ~31u;
  return (n + 255u) & ~255u;
}

/* Bytes of a level store: a stride of 0 still gets a block. */
static size_t StoreBytes(uint32_t levels, uint32_t stride) {
  return stride ? (size_t)levels * stride : 8;
}

static inline uint32_t SlotStride(const VPacketInfo *info) {
  return info->size > 0 ? (uint32_t)info->size : 8u;
}

/* Entries of a typed vector's type, in the order they were added. */
static inline VTypeEntry *EntryAt(GV *v, uint32_t k) {
  return (VTypeEntry *)v->rec->all.elements[k];
}

/* ---- Packet levels ------------------------------------------------------------------ */

/* Initialises one packet at one level: a fresh reference to an object packet's
** shared object, or the plain packet's init (raises). */
static void InitPacket(const VPacketInfo *info, uint8_t *at, int isObject, int noInit) {
  if (isObject)
    *(XObject *)at = SVec_SharedObject(info);
  else if (!noInit)
    SVec_PacketInit(info, at);
}

/* Copies one packet from one level to another (raises). */
static void CopyPacket(const VPacketInfo *info, uint8_t *to, const uint8_t *from, int isObject,
                       int byteCopy, uint32_t size) {
  if (isObject) {
    XObject old = *(XObject *)to;
    *(XObject *)to = XObjectAddRef(*(XObject const *)from);
    XObjectRelease(old);
  } else if (byteCopy) {
    memcpy(to, from, size);
  } else {
    SVec_PacketCopy(info, to, from);
  }
}

/* Resets one packet: an object packet is released and cleared. */
static void ResetPacket(const VPacketInfo *info, uint8_t *at, int isObject, int byteReset,
                        uint32_t size) {
  if (isObject) {
    XObject old = *(XObject *)at;
    *(XObject *)at = NULL;
    XObjectRelease(old);
  } else if (byteReset) {
    memset(at, 0, size);
  } else {
    SVec_PacketReset(info, at);
  }
}

/* Cleans up one packet of an initialised level. */
static void CleanPacket(const VPacketInfo *info, uint8_t *at, int isObject) {
  if (isObject) {
    XObject old = *(XObject *)at;
    *(XObject *)at = NULL;
    XObjectRelease(old);
  } else {
    SVec_PacketCleanup(info, at);
  }
}

/* ---- Typed vectors --------------------------------------------------------------------- */

/* Initialises a level (raises): a failed init cleans up the packets of the
** level that were initialised before it, and the level stays uninitialised. */
static void InitTypedLevel(GV *v, uint32_t level) {
  uint8_t *at = v->block.base + (size_t)level * v->block.stride;
  memset(at, 0, v->block.stride);
  volatile uint32_t done = 0;
  if (CKPT_BEGIN()) {
    for (uint32_t k = 0; k < done; k++) {
      VTypeEntry *e = EntryAt(v, k);
      if (!e->noFree)
        CleanPacket(e->info, at + e->offset, e->isObject);
    }
    memset(at, 0, v->block.stride);
    CkptPropagate();
    return;
  }
  for (uint32_t k = 0; k < v->entryCount; k++) {
    VTypeEntry *e = EntryAt(v, k);
    InitPacket(e->info, at + e->offset, e->isObject, e->noInit);
    done = k + 1;
  }
  CkptEnd();
}

/* Makes at least n levels and initialises those below n (raises, the block kept whole). */
static void GrowTyped(GV *v, uint32_t n) {
  GVBlock *b = &v->block;
  if (n > b->allocated) {
    uint32_t levels = LevelsFor(n);
    if (b->borrowed) {
      /* A borrowed first level moves to a block of the vector's own. */
      uint8_t *own = (uint8_t *)StdAlloc(StoreBytes(levels, b->stride));
      memcpy(own, b->base, StoreBytes(b->allocated, b->stride));
      b->base = own;
      b->borrowed = 0;
    } else {
      b->base = (uint8_t *)StdRealloc(b->base, StoreBytes(b->allocated, b->stride),
                                      StoreBytes(levels, b->stride));
    }
    b->allocated = levels;
    b->cursor = b->base + (size_t)(b->cursorLevel > 0 ? b->cursorLevel : 0) * b->stride;
  }
  while (b->initialised < n) {
    InitTypedLevel(v, b->initialised);
    b->initialised++;
  }
}

static void CopyTypedLevel(GV *v, uint32_t from, uint32_t to) {
  uint32_t stride = v->block.stride;
  uint8_t *src = v->block.base + (size_t)from * stride, *dst = v->block.base + (size_t)to * stride;
  if (v->allBytes) {
    memcpy(dst, src, stride);
    return;
  }
  for (uint32_t k = 0; k < v->entryCount; k++) {
    VTypeEntry *e = EntryAt(v, k);
    CopyPacket(e->info, dst + e->offset, src + e->offset, e->isObject, e->byteCopy,
               (uint32_t)e->size);
  }
}

static void CleanTypedLevel(GV *v, uint32_t level) {
  uint8_t *at = v->block.base + (size_t)level * v->block.stride;
  for (uint32_t k = 0; k < v->entryCount; k++) {
    VTypeEntry *e = EntryAt(v, k);
    if (!e->noFree)
      CleanPacket(e->info, at + e->offset, e->isObject);
  }
}

/* Brings the cursor of a typed vector to the current level: 1, or 0 after a failure. */
static int MoveTyped(GV *v) {
  GVBlock *b = &v->block;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  GrowTyped(v, v->current + 1);
  if (!v->list && b->cursorLevel >= 0)
    for (uint32_t k = (uint32_t)b->cursorLevel + 1; k <= v->current; k++)
      CopyTypedLevel(v, k - 1, k);
  b->cursorLevel = (int32_t)v->current;
  b->cursor = b->base + (size_t)v->current * b->stride;
  CkptEnd();
  return 1;
}


/* ---- Untyped vectors ---------------------------------------------------------------------- */

static void GrowSlot(GVSlot *s, uint32_t n) {
  uint32_t stride = SlotStride(s->info);
  int isObject = s->info->objectIID != NULL;
  if (n > s->allocated) {
    uint32_t levels = LevelsFor(n);
    s->base = (uint8_t *)StdRealloc(s->base, s->allocated ? StoreBytes(s->allocated, stride) : 0,
                                    StoreBytes(levels, stride));
    s->allocated = levels;
    s->cursor = s->base + (size_t)(s->cursorLevel > 0 ? s->cursorLevel : 0) * stride;
  }
  while (s->initialised < n) {
    uint8_t *at = s->base + (size_t)s->initialised * stride;
    memset(at, 0, stride);
    InitPacket(s->info, at, isObject, 0);
    s->initialised++;
  }
}

/* The slot's packet at its cursor: the stored object for an object packet. */
static inline void *SlotValue(GVSlot *s) {
  return s->info->objectIID ? *(void **)s->cursor : (void *)s->cursor;
}

static void *UntypedPacket(GV *v, GVSlot *s, uint32_t mode) {
  if (s->cursorLevel == (int32_t)v->current)
    return SlotValue(s);
  if ((mode & GV_IFPRESENT) && !s->base)
    return NULL;
  uint32_t stride = SlotStride(s->info);
  int isObject = s->info->objectIID != NULL;
  if (!v->list && !(mode & GV_WRITE) && s->cursorLevel >= 0)
    return SlotValue(s);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  GrowSlot(s, v->current + 1);
  if (!v->list && s->cursorLevel >= 0)
    for (uint32_t k = (uint32_t)s->cursorLevel + 1; k <= v->current; k++)
      CopyPacket(s->info, s->base + (size_t)k * stride, s->base + (size_t)(k - 1) * stride,
                 isObject, 0, stride);
  s->cursorLevel = (int32_t)v->current;
  s->cursor = s->base + (size_t)v->current * stride;
  CkptEnd();
  return SlotValue(s);
}

static void CleanSlot(GVSlot *s) {
  uint32_t stride = SlotStride(s->info);
  int isObject = s->info->objectIID != NULL;
  for (uint32_t k = 0; k < s->initialised; k++)
    CleanPacket(s->info, s->base + (size_t)k * stride, isObject);
}

/* ---- Creation and destruction ---------------------------------------------------------------- */

static void FreeVector(GV *v) {
  if (v->slots) {
    for (uint32_t i = 0; i < v->slotCount; i++)
      if (v->slots[i].base)
        FreeHeap(v->slots[i].base, StoreBytes(v->slots[i].allocated, SlotStride(v->slots[i].info)));
    FreeHeap(v->slots, v->slotCount * sizeof(GVSlot));
  }
  if (v->block.base && !v->block.borrowed)
    FreeHeap(v->block.base, StoreBytes(v->block.allocated, v->block.stride));
  XObjectRelease(v->type);
  FreeHeap(v, sizeof *v);
}

static void FreeVectorArm(void *p) { FreeVector((GV *)p); }

/* GVCreate, with a typed vector's first level in level (null: a block of its own) when that
   holds levelBytes of at least the level's stride. */
static GV *Create(const char *category, XObject type, int32_t list, void *level, size_t levelBytes) {
  if (!category || !gSV.running)
    return NULL;
  VTypeRec *r = type ? SVec_TypeRec(type) : NULL;
  if (type && !r)
    return NULL;
  if (level && (!r || levelBytes < StoreBytes(1, SVec_Round8((uint32_t)r->size))))
    return NULL;
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return NULL;
  }
  GV *v = (GV *)StdAlloc(sizeof(GV));
  CkptArm1(0, FreeVectorArm, v);
  v->cat = r ? r->cat : SVec_Category(category);
  v->category = v->cat->name;
  v->list = list;
  v->geometryAt = -1;
  v->bucketAt = -1;
  v->surfFlagsAt = -1;
  if (r) {
    v->type = XObjectAddRef(type);
    v->rec = r;
    v->range = r->range.load(std::memory_order_acquire);
    v->offsets = r->offsets.load(std::memory_order_acquire);
    v->entries = r->entries.load(std::memory_order_acquire);
    v->entryCount = r->all.count;
    v->block.stride = SVec_Round8((uint32_t)r->size);
    /* The type keeps whether every entry is copied as bytes as its entries are made. */
    v->allBytes = r->allBytes;
    v->block.borrowed = level != NULL;
    v->block.base = level ? (uint8_t *)level : (uint8_t *)StdAlloc(StoreBytes(1, v->block.stride));
    v->block.cursor = v->block.base;
    v->block.allocated = v->block.initialised = 1;
  } else {
    uint32_t n = v->cat->count.load(std::memory_order_acquire);
    v->slots = (GVSlot *)StdAlloc((n ? n : 1) * sizeof(GVSlot));
    v->slotCount = n;
    for (uint32_t i = 0; i < n; i++) {
      v->slots[i].info = SVec_Info(v->cat, (int32_t)i);
      v->slots[i].cursorLevel = -1;
    }
    if (!n) {
      FreeHeap(v->slots, sizeof(GVSlot));
      v->slots = NULL;
    }
  }
  CkptEnd();
  return v;
}

GV *GVCreate(const char *category, XObject type, int32_t list) {
  return Create(category, type, list, NULL, 0);
}

size_t GVLevelBytes(XObject type) {
  VTypeRec *r = type ? SVec_TypeRec(type) : NULL;
  return r ? StoreBytes(1, SVec_Round8((uint32_t)r->size)) : 0;
}

GV *GVCreateOver(const char *category, XObject type, int32_t list, void *level, size_t levelBytes) {
  return level ? Create(category, type, list, level, levelBytes) : NULL;
}

void GVDestroy(GV *vector) {
  if (!vector)
    return;
  if (vector->type) {
    for (uint32_t level = 0; level < vector->block.initialised; level++)
      CleanTypedLevel(vector, level);
  } else {
    for (uint32_t i = 0; i < vector->slotCount; i++)
      CleanSlot(&vector->slots[i]);
  }
  FreeVector(vector);
}

/* ---- Access -------------------------------------------------------------------------------------- */


/* The typed packet once the cursor is moved to the current level: apart from GVPacket, so that
   a packet at the cursor (nearly every call) is found without a stack frame. */
static __attribute__((noinline)) void *TypedPacketMoved(GV *v, const VTypeEntry *e) {
  return MoveTyped(v) ? SVec_TypedAtCursor(v, e) : NULL;
}

static __attribute__((noinline)) void *UntypedPacketAt(GV *v, int32_t index, uint32_t mode) {
  if (index < 0 || (uint32_t)index >= v->slotCount)
    return NULL;
  return UntypedPacket(v, &v->slots[index], mode);
}

void *GVPacket(GV *vector, int32_t index, uint32_t mode) {
  GV *v = vector;
  if (!v->type)
    return UntypedPacketAt(v, index, mode);
  const VTypeEntry *e = SVec_HeldEntry(v, index);
  if (!e)
    return NULL;
  if (v->block.cursorLevel != (int32_t)v->current)
    return TypedPacketMoved(v, e);
  return SVec_TypedAtCursor(v, e);
}

/* The entry of a typed vector's tables that holds a packet index, as SVec_HeldEntry answers it. */
static inline const VTypeEntry *HeldIn(const int32_t *offsets, VTypeEntry *const *entries, uint32_t range,
                                       uint32_t stride, int32_t index) {
  if ((uint32_t)index >= range || offsets[index] < 0)
    return NULL;
  const VTypeEntry *e = entries[index];
  return e && (uint32_t)(e->offset + e->size) <= stride ? e : NULL;
}

void GVStorePackets(GV *vector, const GVBytes *items, uint32_t count) {
  GV *v = vector;
  if (v->type && v->block.cursorLevel == (int32_t)v->current) {
    /* At the cursor already (nearly every call): the tables read once, as a copy changes none. */
    uint8_t *cursor = v->block.cursor;
    const int32_t *offsets = v->offsets;
    VTypeEntry *const *entries = v->entries;
    const uint32_t range = v->range, stride = v->block.stride;
    for (const GVBytes *item = items, *end = items + count; item < end; item++) {
      const VTypeEntry *e = HeldIn(offsets, entries, range, stride, item->index);
      if (!e)
        continue;
      uint8_t *p = cursor + e->offset;
      if (e->isObject && !(p = *(uint8_t **)p))
        continue;
      memcpy(p + item->at, item->bytes, item->size);
    }
    return;
  }
  for (uint32_t k = 0; k < count; k++) {
    const GVBytes *item = &items[k];
    void *p;
    if (!v->type) {
      p = UntypedPacketAt(v, item->index, GV_WRITE);
    } else {
      const VTypeEntry *e = SVec_HeldEntry(v, item->index);
      if (!e)
        continue;
      p = v->block.cursorLevel == (int32_t)v->current ? SVec_TypedAtCursor(v, e) : TypedPacketMoved(v, e);
    }
    if (p)
      memcpy((uint8_t *)p + item->at, item->bytes, item->size);
  }
}

/* ---- Store plans ------------------------------------------------------------------------------ */

/* What the offset table answered for the index of an item below the range when the plan was
** made: with the same offset the item's packet is placed as it was (an entry's size is its
** packet's), and a packet absent then is absent still. */
typedef struct GVPlanItem {
  int32_t index;
  int32_t offset;
} GVPlanItem;

/* One copy: size bytes at offset from the cursor. */
typedef struct GVPlanCopy {
  uint32_t offset, size;
  const uint8_t *bytes;
} GVPlanCopy;

struct GVStorePlan {
  size_t bytes;              /* of the whole block */
  uint64_t serial;           /* the plan's own number, never 0 (a freed plan's address is reused) */
  const int32_t *offsets;    /* the tables and block stride it was made for */
  VTypeEntry *const *entries;
  const VTypeRec *rec;       /* and the type record, at its layout then */
  uint32_t layout;
  uint32_t range, stride;
  uint32_t itemCount, copyCount;
  GVPlanItem *items;         /* the items below the range */
  GVPlanCopy *copies;        /* in offset order, then the bytes they copy */
};

static std::atomic<uint64_t> gPlanSerial{0};

GVStorePlan *GVStorePlanMake(GV *vector, const GVBytes *items, uint32_t count) {
  GV *v = vector;
  if (!v || !v->type)
    return NULL;
  const uint32_t stride = v->block.stride;
  /* The bytes the items cover, in offset order, the last item's byte over an earlier one's. */
  uint8_t *image = (uint8_t *)AllocHeap(stride ? stride : 1), *covered = (uint8_t *)AllocHeap(stride ? stride : 1);
  GVStorePlan *plan = NULL;
  if (!image || !covered)
    goto done;
  memset(covered, 0, stride);
  for (uint32_t k = 0; k < count; k++) {
    const VTypeEntry *e = HeldIn(v->offsets, v->entries, v->range, stride, items[k].index);
    if (!e)
      continue;
    const size_t room = stride - (uint32_t)e->offset;
    if (e->isObject || items[k].at > room || items[k].size > room - items[k].at)
      goto done;
    if (items[k].size) {
      memcpy(image + e->offset + items[k].at, items[k].bytes, items[k].size);
      memset(covered + e->offset + items[k].at, 1, items[k].size);
    }
  }
  {
    uint32_t copies = 0, total = 0;
    for (uint32_t at = 0; at < stride; at++) {
      copies += covered[at] && (at == 0 || !covered[at - 1]);
      total += covered[at];
    }
    const size_t bytes = sizeof(GVStorePlan) + sizeof(GVPlanItem) * count + sizeof(GVPlanCopy) * copies + total;
    plan = (GVStorePlan *)AllocHeap(bytes);
    if (!plan)
      goto done;
    plan->bytes = bytes;
    plan->serial = gPlanSerial.fetch_add(1, std::memory_order_relaxed) + 1;
    plan->offsets = v->offsets;
    plan->entries = v->entries;
    plan->rec = v->rec;
    plan->layout = v->rec->layout.load(std::memory_order_relaxed);
    plan->range = v->range;
    plan->stride = stride;
    plan->itemCount = 0;
    plan->copyCount = copies;
    plan->items = (GVPlanItem *)(plan + 1);
    plan->copies = (GVPlanCopy *)(plan->items + count);
    for (uint32_t k = 0; k < count; k++)
      if ((uint32_t)items[k].index < v->range)
        plan->items[plan->itemCount++] = GVPlanItem{items[k].index, v->offsets[items[k].index]};
    uint8_t *out = (uint8_t *)(plan->copies + copies);
    GVPlanCopy *c = plan->copies - 1;
    for (uint32_t at = 0; at < stride; at++) {
      if (!covered[at])
        continue;
      if (at == 0 || !covered[at - 1])
        *++c = GVPlanCopy{at, 0, out};
      c->size++;
      *out++ = image[at];
    }
  }
done:
  if (image)
    FreeHeap(image, stride ? stride : 1);
  if (covered)
    FreeHeap(covered, stride ? stride : 1);
  return plan;
}

/* Whether the vector's tables place every item of the plan as they did when it was made:
** at once for the tables it was made for when their record was not emptied since, else item
** by item, so that the vectors of another type of the same layout (each worker's sample type)
** take the plan too.  An item-by-item answer of yes is kept in the vector (heldPlans), so
** the next call with the plan, while the vector's record keeps its layout, is at once too. */
static inline __attribute__((always_inline)) int32_t PlanHolds(GV *v, const GVStorePlan *plan) {
  if (v->range != plan->range || v->block.stride != plan->stride)
    return 0;
  const uint32_t layout = v->rec->layout.load(std::memory_order_relaxed);
  if (v->offsets == plan->offsets && v->entries == plan->entries && v->rec == plan->rec &&
      layout == plan->layout)
    return 1;
  const uint32_t slot = (uint32_t)(plan->serial % GV_HELD_PLANS);
  if (v->heldPlans[slot] == plan->serial && v->heldLayouts[slot] == layout)
    return 1;
  for (const GVPlanItem *i = plan->items, *end = i + plan->itemCount; i < end; i++)
    if (v->offsets[i->index] != i->offset)
      return 0;
  v->heldPlans[slot] = plan->serial;
  v->heldLayouts[slot] = layout;
  return 1;
}


/* n > 32 bytes from s to d (apart) in 32-byte moves, in line where the library's copy would be
   called: up to 64 in two overlapping moves, else four moves a step, then one, the last move
   overlapping the one before it.  The empty asm hides the loops' pattern, which the compiler
   would make a library call again. */
static inline __attribute__((always_inline)) void CopyWide(uint8_t *d, const uint8_t *s, size_t n) {
  if (n <= 64) {
    SVec_Move32(d, s);
    SVec_Move32(d + n - 32, s + n - 32);
    return;
  }
  size_t k = 0;
  for (; k + 128 <= n; k += 128) {
    __asm__("" : "+r"(d));
    SVec_Move32(d + k, s + k);
    SVec_Move32(d + k + 32, s + k + 32);
    SVec_Move32(d + k + 64, s + k + 64);
    SVec_Move32(d + k + 96, s + k + 96);
  }
  for (; k + 32 <= n; k += 32) {
    __asm__("" : "+r"(d));
    SVec_Move32(d + k, s + k);
  }
  if (k < n)
    SVec_Move32(d + n - 32, s + n - 32);
}

/* GVStorePlanned's work; wide: the copies over 32 bytes in 32-byte moves (StorePlannedWide). */
template <bool Wide>
static inline __attribute__((always_inline)) void StorePlannedAs(GV *v, const GVStorePlan *plan, const GVBytes *items,
                                                                 uint32_t count) {
  if (plan && v->type && v->block.cursorLevel == (int32_t)v->current && PlanHolds(v, plan)) {
    uint8_t *cursor = v->block.cursor;
    for (const GVPlanCopy *c = plan->copies, *end = c + plan->copyCount; c < end; c++) {
      if constexpr (Wide) {
        if (c->size > 32) {
          CopyWide(cursor + c->offset, c->bytes, c->size);
          continue;
        }
      }
      SVec_CopyBytes(cursor + c->offset, c->bytes, c->size);
    }
    return;
  }
  GVStorePackets(v, items, count);
}

static __attribute__((noinline, target("avx"))) void StorePlannedWide(GV *v, const GVStorePlan *plan,
                                                                      const GVBytes *items, uint32_t count) {
  StorePlannedAs<true>(v, plan, items, count);
}

/* Whether the processor has 32-byte moves; the wide stores run while gWideStores is set, at
** first where it has them. */
static const int32_t gStoreMoves32 = SVec_HasWideMoves();
static std::atomic<int32_t> gWideStores{gStoreMoves32};

/* GVWideStoresSetEnable, GVWideStoresInUse: see svec.h. */
void GVWideStoresSetEnable(int32_t flag) { gWideStores.store(flag && gStoreMoves32 ? 1 : 0, std::memory_order_relaxed); }
int32_t GVWideStoresInUse(void) { return gWideStores.load(std::memory_order_relaxed); }

void GVStorePlanned(GV *vector, const GVStorePlan *plan, const GVBytes *items, uint32_t count) {
  if (gWideStores.load(std::memory_order_relaxed))
    StorePlannedWide(vector, plan, items, count);
  else
    StorePlannedAs<false>(vector, plan, items, count);
}

void GVStorePlanFree(GVStorePlan *plan) {
  if (plan)
    FreeHeap(plan, plan->bytes);
}

void *GVPacketFast(GV *vector, int32_t index) {
  if (vector->type)
    return vector->block.cursor + vector->offsets[index];
  return vector->slots[index].cursor;
}

void *GVTypePacketFast(GV *vector, int32_t index) { return SVec_TypeFast(vector, index); }

GVPacketPair GVTypePacketPairFast(GV *vector, int32_t first, int32_t second) {
  return GVPacketPair{SVec_TypeFast(vector, first), SVec_TypeFast(vector, second)};
}

void *GVPacketBlock(GV *vector) { return vector->type ? vector->block.cursor : NULL; }

/* The checked fast address; an object packet without object gets a new one. */
void *SVec_CheckedFast(GV *v, int32_t index) {
  if (!v->type) {
    if (index < 0 || (uint32_t)index >= v->slotCount || !v->slots[index].cursor)
      return NULL;
    return SlotValue(&v->slots[index]);
  }
  VTypeEntry *e = SVec_HeldEntry(v, index);
  if (!e)
    return NULL;
  uint8_t *p = v->block.cursor + e->offset;
  if (!e->isObject)
    return p;
  XObject o = *(XObject *)p;
  if (!o && e->objectTypeName) {
    o = XObjectAllocate(e->objectTypeName, e, NULL);
    *(XObject *)p = o;
  }
  return o;
}

/* The packet record of an index the vector holds, with its object flag. */
static const VPacketInfo *InfoOf(GV *v, int32_t index) {
  if (v->type) {
    VTypeEntry *e = SVec_HeldEntry(v, index);
    return e ? e->info : NULL;
  }
  return index >= 0 && (uint32_t)index < v->slotCount ? v->slots[index].info : NULL;
}

/* The address at the cursor level where a packet's data (or object) is stored. */
static uint8_t *StoreAt(GV *v, int32_t index) {
  return v->type ? v->block.cursor + v->offsets[index] : v->slots[index].cursor;
}

/* Stores an added reference of object at the current level; the old one is released. */
static void StoreObject(GV *v, int32_t index, XObject object) {
  GVPacket(v, index, GV_READ | GV_WRITE);
  XObject *at = (XObject *)StoreAt(v, index);
  XObject old = *at;
  *at = XObjectAddRef(object);
  XObjectRelease(old);
}

static KxResult SetObject(GV *v, int32_t index, const VPacketInfo *info, XObject object) {
  XObject q = XObjectQuery(object, info->objectIID);
  if (!q)
    return KXe_FAILED;
  CkptArm1(1, [](void *p) { XObjectRelease((XObject)p); }, q);
  StoreObject(v, index, q);
  return 0;
}

KxResult GVSetPacket(GV *vector, int32_t index, void *value) {
  const VPacketInfo *info = InfoOf(vector, index);
  if (!info)
    return KXe_NOTFOUND;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  KxResult r;
  if (info->objectIID) {
    r = SetObject(vector, index, info, (XObject)value);
  } else {
    void *p = GVPacket(vector, index, GV_READ | GV_WRITE);
    r = p ? SVec_PacketCopyOrBytes(info, p, value) : KXe_NOTFOUND;
  }
  CkptEnd();
  return r;
}

KxResult GVSetObject(GV *vector, int32_t index, XObject object) {
  const VPacketInfo *info = InfoOf(vector, index);
  if (!info)
    return KXe_NOTFOUND;
  if (!info->objectIID) {
    SVEC_FAIL_LINE("Object packet has no interface !", info->name);
    const GUID *again =
        XCOM_METHOD(info->ifc, VPACKET_SLOT_OBJECT, VPacketObjectMethod)(info->ifc);
    if (again != info->objectIID)
      SVEC_FAIL_LINE("Successive attempts to get the same interface give different results !",
                     "This could be a threading issue with GVSetPavket()");
    return 1;
  }
  if (CKPT_BEGIN())
    return CkptLatchCode();
  KxResult r = SetObject(vector, index, info, object);
  CkptEnd();
  return r;
}

void GVReset(GV *vector) {
  GV *v = vector;
  if (v->type) {
    for (uint32_t k = 0; k < v->entryCount; k++) {
      VTypeEntry *e = EntryAt(v, k);
      uint8_t *at = v->block.cursor + e->offset;
      ResetPacket(e->info, at, e->isObject, e->byteReset, (uint32_t)e->size);
      if (e->isObject)
        *(XObject *)at = SVec_SharedObject(e->info);
    }
    return;
  }
  for (uint32_t i = 0; i < v->slotCount; i++) {
    GVSlot *s = &v->slots[i];
    if (s->cursorLevel < 0)
      continue;
    int isObject = s->info->objectIID != NULL;
    ResetPacket(s->info, s->cursor, isObject, 0, SlotStride(s->info));
    if (isObject)
      *(XObject *)s->cursor = SVec_SharedObject(s->info);
  }
}

void GVClear(GV *vector) {
  GV *v = vector;
  if (v->type) {
    for (uint32_t level = 0; level < v->block.initialised; level++)
      CleanTypedLevel(v, level);
    v->block.initialised = 0;
    v->block.cursorLevel = -1;
    v->block.cursor = v->block.base;
    memset(v->block.base, 0, v->block.stride);
  } else {
    for (uint32_t i = 0; i < v->slotCount; i++) {
      GVSlot *s = &v->slots[i];
      CleanSlot(s);
      s->initialised = 0;
      s->cursorLevel = -1;
      s->cursor = s->base;
    }
  }
  v->current = v->count = 0;
}

/* ---- Copies, blends and inversions ------------------------------------------------------------ */

/* dest's packet index gets a copy of src's (both at their current levels). */
static void CopyInto(GV *dest, GV *src, int32_t index, uint32_t srcMode) {
  const VPacketInfo *info = InfoOf(dest, index);
  if (!info)
    return;
  void *from = GVPacket(src, index, srcMode);
  if (info->objectIID) {
    StoreObject(dest, index, (XObject)from);
    return;
  }
  void *to = GVPacket(dest, index, GV_WRITE);
  if (from && to)
    CkptRecover(SVec_PacketCopyOrBytes(info, to, from));
}

void GVCopy(GV *dest, GV *src) {
  if (dest->type || src->type)
    return;
  for (uint32_t i = 0; i < dest->slotCount && i < src->slotCount; i++)
    if (src->slots[i].base)
      CopyInto(dest, src, (int32_t)i, GV_READ | GV_IFPRESENT);
}

void GVCopyType(GV *dest, GV *src, XObject type) {
  VTypeRec *r = SVec_TypeRec(type);
  if (!r)
    return;
  for (uint32_t k = 0; k < r->written.count; k++)
    CopyInto(dest, src, ((VTypeEntry *)r->written.elements[k])->index, GV_READ);
}

/* A plain packet a typed vector holds, or null. */
static inline VTypeEntry *PlainEntry(GV *v, int32_t index) {
  if (!v->type)
    return NULL;
  VTypeEntry *e = SVec_HeldEntry(v, index);
  return e && !e->isObject ? e : NULL;
}

void GVCopyTypeFast(GV *dest, GV *src, XObject type) {
  VTypeRec *r = SVec_TypeRec(type);
  if (!r)
    return;
  for (uint32_t k = 0; k < r->written.count; k++) {
    int32_t index = ((VTypeEntry *)r->written.elements[k])->index;
    VTypeEntry *es = PlainEntry(src, index), *ed = PlainEntry(dest, index);
    if (!es || !ed)
      continue;
    uint8_t *to = dest->block.cursor + ed->offset;
    const uint8_t *from = src->block.cursor + es->offset;
    if (ed->byteCopy)
      memcpy(to, from, (size_t)ed->size);
    else
      CkptRecover(SVec_PacketCopyOrBytes(ed->info, to, from));
  }
}

void GVBlend(GV *dest, GV *a, GV *b, double weight, int32_t mode, XObject type) {
  float w = (float)weight;
  if (type) {
    VTypeRec *r = SVec_TypeRec(type);
    if (!r)
      return;
    for (uint32_t k = 0; k < r->written.count; k++) {
      VTypeEntry *e = (VTypeEntry *)r->written.elements[k];
      void *d = GVPacket(dest, e->index, GV_READ | GV_IFPRESENT);
      if (!d)
        continue;
      void *pa = GVPacket(a, e->index, GV_WRITE), *pb = GVPacket(b, e->index, GV_WRITE);
      if (pa && pb)
        SVec_PacketBlend(e->info, d, pa, pb, w, mode);
    }
    return;
  }
  for (uint32_t i = 0; i < dest->slotCount; i++) {
    void *d = GVPacket(dest, (int32_t)i, GV_READ | GV_IFPRESENT);
    if (!d)
      continue;
    void *pa = GVPacket(a, (int32_t)i, GV_WRITE), *pb = GVPacket(b, (int32_t)i, GV_WRITE);
    if (pa && pb)
      SVec_PacketBlend(dest->slots[i].info, d, pa, pb, w, mode);
  }
}

void GVBlendTypeFast(GV *dest, GV *a, GV *b, double weight, int32_t mode, XObject type) {
  VTypeRec *r = type ? SVec_TypeRec(type) : NULL;
  if (!r)
    return;
  float w = (float)weight;
  for (uint32_t k = 0; k < r->written.count; k++) {
    VTypeEntry *e = (VTypeEntry *)r->written.elements[k];
    VTypeEntry *ed = PlainEntry(dest, e->index);
    if (!ed)
      continue;
    void *pa = SVec_CheckedFast(a, e->index), *pb = SVec_CheckedFast(b, e->index);
    if (pa && pb)
      SVec_PacketBlend(ed->info, dest->block.cursor + ed->offset, pa, pb, w, mode);
  }
}

void GVInvert(GV *vector, XObject type) {
  if (type) {
    VTypeRec *r = SVec_TypeRec(type);
    if (!r)
      return;
    for (uint32_t k = 0; k < r->written.count; k++) {
      VTypeEntry *e = (VTypeEntry *)r->written.elements[k];
      void *p = GVPacket(vector, e->index, GV_WRITE);
      if (p)
        SVec_PacketInvert(e->info, p);
    }
    return;
  }
  for (uint32_t i = 0; i < vector->slotCount; i++) {
    void *p = GVPacket(vector, (int32_t)i, GV_READ | GV_IFPRESENT);
    if (p)
      SVec_PacketInvert(vector->slots[i].info, p);
  }
}

void GVInvertTypeFast(GV *vector, XObject type) {
  VTypeRec *r = type ? SVec_TypeRec(type) : NULL;
  if (!r)
    return;
  for (uint32_t k = 0; k < r->written.count; k++) {
    VTypeEntry *e = (VTypeEntry *)r->written.elements[k];
    void *p = SVec_CheckedFast(vector, e->index);
    if (p)
      SVec_PacketInvert(e->info, p);
  }
}

/* ---- Levels ---------------------------------------------------------------------------------------- */

void GVPush(GV *vector) { vector->current++; }

uint32_t GVPop(GV *vector) {
  GV *v = vector;
  if (v->current == 0)
    return 0;
  if (v->type) {
    GVBlock *b = &v->block;
    if (b->cursorLevel == (int32_t)v->current) {
      for (uint32_t k = 0; k < v->entryCount; k++) {
        VTypeEntry *e = EntryAt(v, k);
        ResetPacket(e->info, b->cursor + e->offset, e->isObject, e->byteReset,
                    (uint32_t)e->size);
      }
      b->cursorLevel--;
      b->cursor -= b->stride;
    }
  } else {
    for (uint32_t i = 0; i < v->slotCount; i++) {
      GVSlot *s = &v->slots[i];
      if (s->cursorLevel != (int32_t)v->current)
        continue;
      uint32_t stride = SlotStride(s->info);
      ResetPacket(s->info, s->cursor, s->info->objectIID != NULL, 0, stride);
      s->cursorLevel--;
      s->cursor -= stride;
    }
  }
  return --v->current;
}

uint32_t GVAppend(GV *vector) {
  vector->current = vector->count++;
  return vector->current;
}

uint32_t GVCurrent(GV *vector) { return vector->current; }

uint32_t GVCount(GV *vector) { return vector->count; }

uint32_t GVSetCurrent(GV *vector, uint32_t number) {
  vector->current = number < vector->count ? number : vector->count;
  return vector->count;
}

void *GVListPacket(GV *vector, int32_t index) { return NULL; }

/* ---- "vec.stack" and "vec.list" ------------------------------------------------------------------ */

static inline GV *VecOf(XObject self) { return (GV *)((XCOMInstance *)self->instance)->data; }

static void *O_Packet(XObject self, int32_t index) {
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return NULL;
  }
  void *p = GVPacket(VecOf(self), index, GV_READ | GV_IFPRESENT);
  CkptEnd();
  return p;
}

static KxResult Access(XObject self, int32_t index, void **out, uint32_t mode) {
  if (out)
    *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  void *p = GVPacket(VecOf(self), index, mode);
  CkptEnd();
  if (out)
    *out = p;
  return p ? 0 : KXe_NOTFOUND;
}

static KxResult O_Read(XObject self, int32_t index, void **out) {
  return Access(self, index, out, GV_READ);
}

static KxResult O_Write(XObject self, int32_t index, void **out) {
  return Access(self, index, out, GV_READ | GV_WRITE);
}

static KxResult O_Set(XObject self, int32_t index, void *value) {
  GV *v = VecOf(self);
  if (!v->type && (index < 0 || (uint32_t)index >= v->slotCount))
    return SVEC_E_RANGE;
  return GVSetPacket(v, index, value);
}

static KxResult O_Push(XObject self) {
  GVPush(VecOf(self));
  return 0;
}

static KxResult O_Pop(XObject self) {
  GV *v = VecOf(self);
  if (v->current == 0)
    return SVEC_E_RANGE;
  GVPop(v);
  return 0;
}

static KxResult O_Append(XObject self, uint32_t *number) {
  uint32_t n = GVAppend(VecOf(self));
  if (number)
    *number = n;
  return 0;
}

static uint32_t O_Current(XObject self) { return GVCurrent(VecOf(self)); }

static KxResult O_SetCurrent(XObject self, uint32_t number) {
  GV *v = VecOf(self);
  if (number >= v->count)
    return SVEC_E_RANGE;
  v->current = number;
  return 0;
}

static uint32_t O_Count(XObject self) { return GVCount(VecOf(self)); }

static KxResult O_Clear(XObject self) {
  GVClear(VecOf(self));
  return 0;
}

static XCOMMethod gStackMethods[9] = {
    NULL, NULL, NULL,
    (XCOMMethod)O_Packet, (XCOMMethod)O_Read, (XCOMMethod)O_Write, (XCOMMethod)O_Set,
    (XCOMMethod)O_Push, (XCOMMethod)O_Pop,
};

static XCOMMethod gListMethods[12] = {
    NULL, NULL, NULL,
    (XCOMMethod)O_Packet, (XCOMMethod)O_Read, (XCOMMethod)O_Write, (XCOMMethod)O_Set,
    (XCOMMethod)O_Append, (XCOMMethod)O_Current, (XCOMMethod)O_SetCurrent, (XCOMMethod)O_Count,
    (XCOMMethod)O_Clear,
};

/* Both answer the "vectorType" interface with the vector's type. */
static XObject VecContainer(void *data, const GUID *iid) {
  GV *v = (GV *)data;
  if (v && v->type && GUIDCompare(iid, gSV.vtypeIID) == 0)
    return XObjectAddRef(v->type);
  return NULL;
}

XObject GVToExport(GV *vector) {
  if (!vector)
    return NULL;
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return NULL;
  }
  XObject o = vector->list ? XObjectAllocate("vec.list", vector, gSV.listIID)
                           : XObjectAllocate("vec.stack", vector, gSV.stackIID);
  CkptEnd();
  return o;
}

int32_t GVToExportEach(GV *const *vectors, int32_t n, XObject *out) {
  if (n <= 0 || !vectors || !out)
    return 0;
  for (int32_t i = 0; i < n; i++)
    out[i] = NULL;
  for (int32_t i = 0; i < n; i++)
    if (!vectors[i] || (vectors[i]->list != 0) != (vectors[0]->list != 0))
      return 0;
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return 0;
  }
  const int32_t list = vectors[0]->list;
  XObjectAllocateEach(list ? "vec.list" : "vec.stack", (void *const *)vectors, n,
                      list ? gSV.listIID : gSV.stackIID, out);
  CkptEnd();
  return n;
}

/* The vector behind a "vec.stack" or "vec.list" object, or null. */
GV *SVec_VectorOf(XObject object) {
  if (!object)
    return NULL;
  if (object->methods == gStackMethods || object->methods == gListMethods)
    return VecOf(object);
  return NULL;
}

/* Start-up step 11. */
void SVec_DefineVectorObjects(void) {
  XCOMDefineObject("vec.stack", NULL);
  XCOMSetContainer("vec.stack", VecContainer);
  XCOMAddInterface("vec.stack", gSV.stackIID, gStackMethods);
  XCOMDefineObject("vec.list", NULL);
  XCOMSetContainer("vec.list", VecContainer);
  XCOMAddInterface("vec.list", gSV.listIID, gListMethods);
}
