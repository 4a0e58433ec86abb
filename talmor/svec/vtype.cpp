/*
** Vector types: records taken from pool blocks per category, their entries
** and per-index tables, the adds, merges and queries, and the "vectorType"
** object that hands a record out.
**
** A block of "sample" holds 1000 records, of any other category 100; each
** record's two per-index tables are its slice of the block's stores.  When
** a category grows beyond a block's index range, the block gets new stores
** 32 indices wider; every record's slice is copied and published (tables
** first, then the range) and the old stores are retired, so a reader that
** still holds them reads the same offsets.  Entries are allocated one by
** one and never move.  Records of "sample" blocks with a free record are
** taken from the oldest such block first.
*/
#include <string.h>

#include <new>

#include <brevik/heap.h>

#include "svec/svecint.h"

/* ---- Records and blocks ------------------------------------------------------------ */

static uint32_t RangeFor(uint32_t count) {
  uint32_t r = (count + 31u) & ~31u;
  return r ? r : 32u;
}

/* Points every record of the block at its slice of the stores (tables, then range). */
static void PublishSlices(VTypeBlock *b) {
  for (uint32_t i = 0; i < b->capacity; i++) {
    VTypeRec *r = &b->records[i];
    r->offsets.store(b->offsetStore + (size_t)i * b->range, std::memory_order_release);
    r->entries.store(b->entryStore + (size_t)i * b->range, std::memory_order_release);
    r->range.store(b->range, std::memory_order_release);
  }
}

static void FreeBlock(VTypeBlock *b) {
  for (uint32_t i = 0; i < b->capacity; i++) {
    VTypeRec *r = &b->records[i];
    for (uint32_t k = 0; k < r->all.count; k++)
      FreeHeap(r->all.elements[k], sizeof(VTypeEntry));
    for (VTypeEntry *e = r->freeEntries, *next; e; e = next) {
      next = e->nextFree;
      FreeHeap(e, sizeof(VTypeEntry));
    }
    OrdFree(&r->all);
    OrdFree(&r->read);
    OrdFree(&r->written);
    r->~VTypeRec();
  }
  size_t cells = (size_t)b->capacity * b->range;
  FreeHeap(b->offsetStore, cells * sizeof(int32_t));
  FreeHeap(b->entryStore, cells * sizeof(VTypeEntry *));
  FreeHeap(b->inUse, b->capacity);
  FreeHeap(b->records, b->capacity * sizeof(VTypeRec));
  FreeHeap(b, sizeof *b);
}

/* A new block of the category (lock held); raises with nothing kept. */
static VTypeBlock *NewBlock(VPacketCategory *cat) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  VTypeBlock *b = (VTypeBlock *)StdAlloc(sizeof(VTypeBlock));
  CkptArm2PS(0, StdFreeArm, b, sizeof *b);
  b->cat = cat;
  b->capacity = strcmp(cat->name, "sample") == 0 ? 1000 : 100;
  b->range = RangeFor(cat->count.load(std::memory_order_acquire));
  b->records = (VTypeRec *)StdAlloc(b->capacity * sizeof(VTypeRec));
  CkptArm2PS(0, StdFreeArm, b->records, b->capacity * sizeof(VTypeRec));
  b->inUse = (uint8_t *)StdAlloc(b->capacity);
  CkptArm2PS(0, StdFreeArm, b->inUse, b->capacity);
  size_t cells = (size_t)b->capacity * b->range;
  b->offsetStore = (int32_t *)StdAlloc(cells * sizeof(int32_t));
  CkptArm2PS(0, StdFreeArm, b->offsetStore, cells * sizeof(int32_t));
  b->entryStore = (VTypeEntry **)StdAlloc(cells * sizeof(VTypeEntry *));
  memset(b->offsetStore, 0xff, cells * sizeof(int32_t));
  for (uint32_t i = 0; i < b->capacity; i++) {
    VTypeRec *r = new (&b->records[i]) VTypeRec();
    r->cat = cat;
    r->category = cat->name;
    r->block = b;
    r->slot = (int32_t)i;
    r->allBytes = 1;
  }
  PublishSlices(b);
  CkptEnd();
  return b;
}

/* Widens the block's stores to the category's packet count (lock held). */
static void GrowBlock(VTypeBlock *b) {
  if (RangeFor(b->cat->count.load(std::memory_order_acquire)) <= b->range)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  uint32_t range = RangeFor(b->cat->count.load(std::memory_order_acquire));
  size_t cells = (size_t)b->capacity * range;
  int32_t *offsets = (int32_t *)StdAlloc(cells * sizeof(int32_t));
  CkptArm2PS(0, StdFreeArm, offsets, cells * sizeof(int32_t));
  VTypeEntry **entries = (VTypeEntry **)StdAlloc(cells * sizeof(VTypeEntry *));
  CkptArm2PS(0, StdFreeArm, entries, cells * sizeof(VTypeEntry *));
  memset(offsets, 0xff, cells * sizeof(int32_t));
  for (uint32_t i = 0; i < b->capacity; i++) {
    memcpy(offsets + (size_t)i * range, b->offsetStore + (size_t)i * b->range,
           b->range * sizeof(int32_t));
    memcpy(entries + (size_t)i * range, b->entryStore + (size_t)i * b->range,
           b->range * sizeof(VTypeEntry *));
  }
  size_t oldCells = (size_t)b->capacity * b->range;
  SVec_Retire(b->offsetStore, oldCells * sizeof(int32_t), b->entryStore,
              oldCells * sizeof(VTypeEntry *));
  b->offsetStore = offsets;
  b->entryStore = entries;
  b->range = range;
  PublishSlices(b);
  CkptEnd();
}

/* Empties a record: its entries go to its free list, its tables back to "absent". */
static void EmptyRecord(VTypeRec *r) {
  int32_t *offsets = r->offsets.load(std::memory_order_relaxed);
  VTypeEntry **entries = r->entries.load(std::memory_order_relaxed);
  for (uint32_t k = 0; k < r->all.count; k++) {
    VTypeEntry *e = (VTypeEntry *)r->all.elements[k];
    offsets[e->index] = -1;
    entries[e->index] = NULL;
    e->nextFree = r->freeEntries;
    r->freeEntries = e;
  }
  r->all.count = r->read.count = r->written.count = 0;
  r->size = 0;
  r->allBytes = 1;
  r->layout.fetch_add(1, std::memory_order_relaxed);
}

void SVec_FreePools(void) {
  if (!gSV.pools)
    return;
  StrHashEnumerate(
      gSV.pools,
      [](void *data, const char *key, void *value) {
        Ord *blocks = (Ord *)value;
        for (uint32_t i = 0; i < blocks->count; i++)
          FreeBlock((VTypeBlock *)blocks->elements[i]);
        OrdFree(blocks);
        FreeHeap(blocks, sizeof(Ord));
      },
      NULL);
  StrHashDestroy(gSV.pools);
  gSV.pools = NULL;
  OrdFree(&gSV.sampleFree);
}

/* ---- Allocation and release ------------------------------------------------------------ */

/* The block array of a category, made on first use (lock held). */
static Ord *PoolOf(VPacketCategory *cat) {
  Ord *blocks = (Ord *)StrHashLookup(gSV.pools, cat->name);
  if (blocks)
    return blocks;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  blocks = (Ord *)StdAlloc(sizeof(Ord));
  CkptArm2PS(0, StdFreeArm, blocks, sizeof(Ord));
  OrdInit(blocks);
  if (StrHashAdd(gSV.pools, cat->name, blocks, 0) != 1)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  return blocks;
}

/* Takes a free record of the category (lock held). */
static VTypeRec *TakeRecord(VPacketCategory *cat) {
  Ord *blocks = PoolOf(cat);
  int sample = strcmp(cat->name, "sample") == 0;
  VTypeBlock *b = NULL;
  if (sample) {
    if (gSV.sampleFree.count)
      b = (VTypeBlock *)gSV.sampleFree.elements[0];
  } else {
    for (uint32_t i = blocks->count; i-- > 0 && !b;) {
      VTypeBlock *c = (VTypeBlock *)blocks->elements[i];
      if (c->used < c->capacity)
        b = c;
    }
  }
  if (!b) {
    /* Room first, so that neither append fails once the block exists; the
    ** free list keeps room for every "sample" block. */
    OrdIncrementMax(blocks, 1);
    if (sample)
      OrdSetMax(&gSV.sampleFree, blocks->count + 1);
    b = NewBlock(cat);
    OrdAppend(blocks, b);
    if (sample) {
      OrdAppend(&gSV.sampleFree, b);
      b->inFreeList = 1;
    }
  }
  uint32_t slot = b->capacity;
  for (uint32_t i = b->hint; i < b->capacity && slot == b->capacity; i++)
    if (!b->inUse[i])
      slot = i;
  for (uint32_t i = 0; i < b->hint && slot == b->capacity; i++)
    if (!b->inUse[i])
      slot = i;
  b->inUse[slot] = 1;
  b->used++;
  b->hint = slot + 1;
  if (b->used == b->capacity && b->inFreeList) {
    OrdRemoveElt(&gSV.sampleFree, b);
    b->inFreeList = 0;
  }
  VTypeRec *r = &b->records[slot];
  EmptyRecord(r);
  return r;
}

/* Gives a record back to its block (lock held). */
static void ReturnRecord(VTypeRec *r) {
  VTypeBlock *b = r->block;
  EmptyRecord(r);
  r->object = NULL;
  b->inUse[r->slot] = 0;
  b->used--;
  if ((uint32_t)r->slot < b->hint)
    b->hint = (uint32_t)r->slot;
  if (!b->inFreeList && strcmp(b->cat->name, "sample") == 0) {
    /* Room was made for it when the block was made. */
    OrdAppend(&gSV.sampleFree, b);
    b->inFreeList = 1;
  }
}

static void ReturnRecordArm(void *p) { ReturnRecord((VTypeRec *)p); }

/* The last reference of a "vectorType" object. */
static void TypeRef(void *data, int32_t first) {
  if (first || !gSV.lock)
    return;
  SVec_Lock();
  ReturnRecord((VTypeRec *)data);
  SVec_Unlock();
}

XObject VTypeSubAllocate(const char *category, XObject master) {
  if (!category || !gSV.running)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  VPacketCategory *cat = SVec_Category(category);
  SVec_LockArmed();
  VTypeRec *r = TakeRecord(cat);
  CkptArm1(0, ReturnRecordArm, r);
  r->object = XObjectSubAllocate("vectorType", r, master, gSV.vtypeIID);
  if (!r->object)
    CkptRecover(KXe_FAILED);
  if (gSV.countOn.load(std::memory_order_relaxed))
    gSV.allocCount.fetch_add(1, std::memory_order_relaxed);
  XObject object = r->object;
  CkptEnd();
  return object;
}

XObject VTypeAllocate(const char *category) { return VTypeSubAllocate(category, NULL); }

/* ---- Adding packets ----------------------------------------------------------------------- */

/* Merges flags into an existing entry (lock held). */
static void MergeFlags(VTypeRec *r, VTypeEntry *e, uint32_t flags) {
  uint32_t old = e->flags;
  uint32_t now = ((old | (flags & 3u)) & ~4u) | (flags & 4u);
  if ((flags & 2u) && !(old & 2u))
    OrdAppend(&r->read, e);
  if ((flags & 1u) && !(old & 1u))
    OrdAppend(&r->written, e);
  e->flags = now;
}

/* A new entry for a packet record (lock held); raises with the type unchanged. */
static void NewEntry(VTypeRec *r, VPacketInfo *info, uint32_t flags) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  if ((uint32_t)info->index >= r->range.load(std::memory_order_relaxed))
    GrowBlock(r->block);
  OrdIncrementMax(&r->all, 1);
  OrdIncrementMax(&r->read, 1);
  OrdIncrementMax(&r->written, 1);
  VTypeEntry *e = r->freeEntries;
  if (e) {
    r->freeEntries = e->nextFree;
  } else {
    e = (VTypeEntry *)StdAlloc(sizeof(VTypeEntry));
    r->entriesMade++;
  }
  memset(e, 0, sizeof *e);
  e->info = info;
  e->name = info->name;
  e->objectTypeName = info->objectTypeName;
  e->itemKey = info->itemKey;
  e->index = info->index;
  e->flags = flags;
  e->size = info->size > 0 ? info->size : 8;
  e->isObject = info->objectIID != NULL;
  const VPacketDesc *d = info->def ? info->def->desc : NULL;
  e->byteCopy = !e->isObject && info->def && (!d || !d->copy);
  e->byteReset = !e->isObject && info->def && (!d || !d->reset);
  e->noInit = !e->isObject && info->def && (!d || !d->init);
  e->noFree = !e->isObject && info->def && (!d || !d->free);
  e->offset = (int32_t)SVec_Round8((uint32_t)r->size);
  OrdAppend(&r->all, e);
  if (flags & 2u)
    OrdAppend(&r->read, e);
  if (flags & 1u)
    OrdAppend(&r->written, e);
  r->size = e->offset + e->size;
  r->offsets.load(std::memory_order_relaxed)[e->index] = e->offset;
  r->entries.load(std::memory_order_relaxed)[e->index] = e;
  if (!e->byteCopy)
    r->allBytes = 0;
  CkptEnd();
}

static void CountAdd(void) {
  if (gSV.countOn.load(std::memory_order_relaxed))
    gSV.addCount.fetch_add(1, std::memory_order_relaxed);
}

/* Adds by name and key (lock held): 1, or 0 when there is no such packet. */
static int32_t AddByName(VTypeRec *r, const char *name, uint64_t key, int32_t anyKey,
                         uint32_t flags) {
  CountAdd();
  for (uint32_t k = 0; k < r->all.count; k++) {
    VTypeEntry *e = (VTypeEntry *)r->all.elements[k];
    if (e->itemKey == key && strcmp(e->name, name) == 0) {
      MergeFlags(r, e, flags);
      return 1;
    }
  }
  int32_t index = SVec_Lookup(r->cat, name, key, anyKey);
  if (index < 0)
    return 0;
  VPacketInfo *info = SVec_Info(r->cat, index);
  VTypeEntry *had = (uint32_t)index < r->range.load(std::memory_order_relaxed)
                        ? r->entries.load(std::memory_order_relaxed)[index]
                        : NULL;
  if (had)
    MergeFlags(r, had, flags); /* the first record of the name was keyed */
  else
    NewEntry(r, info, flags);
  return 1;
}

/* Adds by index (lock held); a table entry of another index is a failed check. */
static void AddByIndex(VTypeRec *r, int32_t index, uint32_t flags) {
  CountAdd();
  VPacketInfo *info = SVec_Info(r->cat, index);
  if (!info)
    return;
  VTypeEntry *had = (uint32_t)index < r->range.load(std::memory_order_relaxed)
                        ? r->entries.load(std::memory_order_relaxed)[index]
                        : NULL;
  if (had) {
    if (had->index != index)
      SVEC_FAIL_LINE("vector type entry of another index", had->name);
    MergeFlags(r, had, flags);
    return;
  }
  NewEntry(r, info, flags);
}

int32_t VTypeAddItemPacket(XObject type, const char *name, uint64_t itemKey, uint32_t flags) {
  VTypeRec *r = SVec_TypeRec(type);
  if (!r || !name)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  SVec_LockArmed();
  int32_t added = AddByName(r, name, itemKey, itemKey == 0, flags);
  CkptEnd();
  return added;
}

int32_t VTypeAddPacket(XObject type, const char *name, uint32_t flags) {
  return VTypeAddItemPacket(type, name, 0, flags);
}

int32_t VTypeAddCategoryPackets(XObject type) {
  VTypeRec *r = SVec_TypeRec(type);
  if (!r)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  SVec_LockArmed();
  int32_t n = (int32_t)r->cat->count.load(std::memory_order_acquire);
  for (int32_t i = 0; i < n; i++)
    AddByIndex(r, i, 3);
  CkptEnd();
  return n;
}

/* Adds the entries of a list of other's (lock held); exchange maps the flags. */
static void AddList(VTypeRec *r, const Ord *list, uint32_t clear, uint32_t set) {
  /* Entries are read by position: adding to r never touches other's lists
  ** unless r is other, and then the count is fixed first. */
  uint32_t n = list->count;
  for (uint32_t k = 0; k < n; k++) {
    VTypeEntry *e = (VTypeEntry *)list->elements[k];
    AddByIndex(r, e->index, (e->flags & ~clear) | set);
  }
}

XObject VTypeCopy(XObject type) {
  VTypeRec *r = SVec_TypeRec(type);
  if (!r)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  XObject copy = VTypeAllocate(r->category);
  CkptArm1(0, [](void *p) { XObjectRelease((XObject)p); }, copy);
  VTypeMerge(copy, type);
  CkptEnd();
  return copy;
}

void VTypeMerge(XObject type, XObject other) {
  VTypeMergeByFlags(type, other, 0, 0);
}

void VTypeMergeByFlags(XObject type, XObject other, uint32_t flags, int32_t exchange) {
  VTypeRec *r = SVec_TypeRec(type), *o = SVec_TypeRec(other);
  if (!r || !o)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  SVec_LockArmed();
  if (exchange && (flags == 2 || flags == 3))
    AddList(r, &o->read, 2, 1);
  else if (exchange && flags == 1)
    AddList(r, &o->written, 1, 2);
  else
    AddList(r, flags == 2 ? &o->read : flags == 1 ? &o->written : &o->all, 0, 0);
  CkptEnd();
}

/* ---- Queries -------------------------------------------------------------------------------- */

/* The flags of a packet index in a record, 0 when absent. */
static uint32_t FlagsAt(VTypeRec *r, int32_t index) {
  uint32_t range = r->range.load(std::memory_order_acquire);
  if (index < 0 || (uint32_t)index >= range)
    return 0;
  VTypeEntry *e = r->entries.load(std::memory_order_acquire)[index];
  return e ? e->flags : 0;
}

static uint32_t Intersect(XObject type, XObject other, int32_t exchange, int32_t fast) {
  VTypeRec *r = SVec_TypeRec(type), *o = SVec_TypeRec(other);
  if (!r || !o)
    return 0;
  uint32_t result = 0;
  for (uint32_t k = 0; k < r->all.count; k++) {
    VTypeEntry *e = (VTypeEntry *)r->all.elements[k];
    uint32_t f = e->flags;
    if (exchange)
      f = ((f & 2u) >> 1) | ((f & 1u) ? 6u : 0u);
    result |= f & FlagsAt(o, e->index);
    if (fast && result)
      break;
  }
  return result;
}

uint32_t VTypeIntersect(XObject type, XObject other, int32_t exchange) {
  return Intersect(type, other, exchange, 0);
}

uint32_t VTypeIntersectFast(XObject type, XObject other, int32_t exchange) {
  return Intersect(type, other, exchange, 1);
}

int32_t VTypeOverwrite(XObject type, XObject other) {
  VTypeRec *r = SVec_TypeRec(type), *o = SVec_TypeRec(other);
  if (!r || !o)
    return 0;
  for (uint32_t k = 0; k < r->written.count; k++)
    if (!(FlagsAt(o, ((VTypeEntry *)r->written.elements[k])->index) & 1u))
      return 0;
  return 1;
}

void VTypeClear(XObject type) {
  VTypeRec *r = SVec_TypeRec(type);
  if (!r)
    return;
  SVec_Lock();
  EmptyRecord(r);
  SVec_Unlock();
}

uint32_t VTypeTestName(XObject type, const char *name) {
  VTypeRec *r = SVec_TypeRec(type);
  if (!r || !name)
    return 0;
  for (uint32_t k = 0; k < r->all.count; k++) {
    VTypeEntry *e = (VTypeEntry *)r->all.elements[k];
    if (e->itemKey == 0 && strcmp(e->name, name) == 0)
      return e->flags;
  }
  return 0;
}

uint32_t VTypeTestNameSet(XObject type, const char *name) { return VTypeTestName(type, name) & 1u; }

uint32_t VTypeTestNameGet(XObject type, const char *name) { return VTypeTestName(type, name) & 2u; }

int32_t VTypePacketOffset(XObject type, int32_t index) {
  VTypeRec *r = SVec_TypeRec(type);
  if (!r || index < 0 || (uint32_t)index >= r->range.load(std::memory_order_acquire))
    return -1;
  return r->offsets.load(std::memory_order_acquire)[index];
}

const char *VTypePacketSubID(XObject type, int32_t index) {
  VTypeRec *r = SVec_TypeRec(type);
  if (!r || index < 0 || (uint32_t)index >= r->range.load(std::memory_order_acquire))
    return NULL;
  VTypeEntry *e = r->entries.load(std::memory_order_acquire)[index];
  return e ? e->objectTypeName : NULL;
}

int32_t VTypeSize(XObject type) {
  VTypeRec *r = SVec_TypeRec(type);
  return r ? r->size : 0;
}

int32_t VTypeCount(XObject type) {
  VTypeRec *r = SVec_TypeRec(type);
  return r ? (int32_t)r->all.count : 0;
}

void VTypeDump(XObject type) {
  VTypeRec *r = SVec_TypeRec(type);
  LogMessage(gSV.sampleLog, 1, "VTypeDump()... \n");
  if (!r)
    return;
  for (uint32_t k = 0; k < r->all.count; k++) {
    VTypeEntry *e = (VTypeEntry *)r->all.elements[k];
    LogMessage(gSV.sampleLog, 1, ">%s: get=%d, set=%d \n", e->name, (int)(e->flags & 2u),
               (int)(e->flags & 1u));
  }
}

void VTypeAddPacketCountEnable(int32_t on) {
  gSV.countOn.store(on, std::memory_order_relaxed);
  gSV.allocCount.store(0, std::memory_order_relaxed);
  gSV.addCount.store(0, std::memory_order_relaxed);
}

int32_t VTypeAllocateCount(void) { return gSV.allocCount.load(std::memory_order_relaxed); }

int32_t VTypeAddPacketCount(void) { return gSV.addCount.load(std::memory_order_relaxed); }

/* ---- The "vectorType" object ------------------------------------------------------------------ */

static inline VTypeRec *RecOf(XObject self) {
  return (VTypeRec *)((XCOMInstance *)self->instance)->data;
}

static const char *T_Category(XObject self) { return RecOf(self)->category; }

static uint32_t T_Test(XObject self, int32_t index) { return FlagsAt(RecOf(self), index); }

static const Ord *ListOf(VTypeRec *r, uint32_t flags) {
  return flags == 2 ? &r->read : flags == 1 ? &r->written : &r->all;
}

static int32_t T_Count(XObject self, uint32_t flags) {
  return (int32_t)ListOf(RecOf(self), flags)->count;
}

static int32_t T_ByIndex(XObject self, uint32_t flags, int32_t position, uint32_t *flagsOut) {
  const Ord *list = ListOf(RecOf(self), flags);
  if (position < 0 || (uint32_t)position >= list->count) {
    SVEC_FAIL_LINE("VType out of range\n", "");
    return 0;
  }
  VTypeEntry *e = (VTypeEntry *)list->elements[position];
  if (flagsOut)
    *flagsOut = e->flags;
  return e->index;
}

static XCOMMethod gTypeMethods[7] = {
    NULL, NULL, NULL,
    (XCOMMethod)T_Category, (XCOMMethod)T_Test, (XCOMMethod)T_Count, (XCOMMethod)T_ByIndex,
};

/* Start-up step 9.  The type is defined once per object model: a restart in
** a process whose object model kept running finds it (and its objects, which
** may outlive a shut-down) still there. */
void SVec_DefineTypeObjects(void) {
  if (XCOMInterfaceDefined("vectorType", gSV.vtypeIID))
    return;
  XCOMDefineObject("vectorType", TypeRef);
  XCOMAddInterface("vectorType", gSV.vtypeIID, gTypeMethods);
}

/* The record behind a "vectorType" interface (or an object that offers one, a texture
** effect among them). */
VTypeRec *SVec_TypeRec(XObject type) {
  if (!type)
    return NULL;
  if (type->methods == gTypeMethods)
    return (VTypeRec *)((XCOMInstance *)type->instance)->data;
  if (VTypeRec *effect = SVecFX_WrapperTypeRec(type))
    return effect;
  XObject ifc = XObjectQuery(type, gSV.vtypeIID);
  if (!ifc)
    return NULL;
  /* A texture effect answers with its own type through an interface of its own. */
  VTypeRec *r = ifc->methods == gTypeMethods ? (VTypeRec *)((XCOMInstance *)ifc->instance)->data
                                              : SVecFX_WrapperTypeRec(ifc);
  XObjectRelease(ifc);
  return r;
}

void SVec_TypePlace(XObject type, const void **block, int32_t *slot) {
  VTypeRec *r = SVec_TypeRec(type);
  *block = r ? r->block : NULL;
  *slot = r ? r->slot : -1;
}
