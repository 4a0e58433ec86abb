/*
** Private records of the sample-vector unit.
**
** Lock-free reads.  Records are published complete: a category's packet
** records through atomic chain heads and an index array whose count is
** stored last; a vector type's offset and entry tables through atomic
** pointers stored before the index range they cover.  A reader loads the
** range first, then the table.  Tables and index arrays that growth
** replaces are retired, not freed, until SVecShutdown, so a reader holding
** an old one still reads valid (and, for the indices it covers, current)
** data.  Entries of a vector type never move: each is allocated on its own
** and reused only by the record that owns it.
**
** Lock order: the unit lock is taken before the plug-in host's and the
** object model's locks and no callback they run takes it.
*/
#ifndef TALMOR_SVECINT_H
#define TALMOR_SVECINT_H

#include <assert.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/hash.h>
#include <brevik/log.h>
#include <brevik/mt.h>
#include <brevik/ord.h>
#include <brevik/plug.h>
#include <brevik/xcom.h>

#include "talmor/svec.h"
#include "talmor/svpacket.h"

#define SVEC_UNIT "svec"
#define SVEC_CHECK_FAILED(code, a, b) DB_CHECK_FAILED(SVEC_UNIT, code, a, b)
/* A failed check that only prints. */
#define SVEC_FAIL_LINE(a, b) DBLprintf(1, "#[fail] <%s>:%d %s %s\n", SVEC_UNIT, (int)__LINE__, (a), (b))

#define SVEC_BUCKETS 256 /* name chains of a category */

/* ---- Packets ------------------------------------------------------------------- */

/* A packet definition (VPacketDefine), freed by the global clean-up list. */
struct VPacket {
  const VPacketDesc *desc;
  const GUID *objectIID; /* &objectIIDValue for an object packet, else null */
  GUID objectIIDValue;
  const char *name;      /* copies (VPacketDefine) or constants (the standard packets) */
  const char *category;
  const char *objectTypeName;
  VPacketDataFunc dataFn;
  VPacketDataFreeFunc dataFree; /* gives back a dataFn instance no object owns */
  XObject sharedObject; /* the object packet's default object while "vecPacket" lives */
  int32_t size;
};

/* A packet's record in a category, made at its first lookup there. */
struct VPacketInfo {
  std::atomic<VPacketInfo *> next; /* name chain */
  char *name;
  char *category;
  uint64_t itemKey;
  XObject ifc;              /* the "vectorPacket" interface, owned */
  const VPacket *def;       /* the definition behind ifc when it is ours, else null */
  const GUID *objectIID;    /* null for a plain packet */
  const char *objectTypeName;
  int32_t size;             /* 8 for an object packet */
  int32_t index;
  uint32_t hash;
};

struct VPacketCategory {
  VPacketCategory *next; /* the unit's list; set before publication */
  char *name;
  std::atomic<VPacketInfo *> buckets[SVEC_BUCKETS];
  std::atomic<VPacketInfo **> byIndex; /* capacity entries */
  uint32_t capacity;
  std::atomic<uint32_t> count;
};

/* ---- Vector types ----------------------------------------------------------------- */

struct VTypeEntry {
  VTypeEntry *nextFree;       /* the owning record's free entries */
  VPacketInfo *info;
  const char *name;           /* info->name */
  const char *objectTypeName; /* null for a plain packet */
  uint64_t itemKey;
  int32_t index;
  uint32_t flags;
  int32_t offset;
  int32_t size;               /* bytes the packet takes (8 for an object packet) */
  uint8_t isObject;
  uint8_t byteCopy;           /* plain, copied as bytes */
  uint8_t byteReset;          /* plain, reset to zero bytes */
  uint8_t noInit;             /* plain, nothing to initialise */
  uint8_t noFree;             /* plain, nothing to clean up */
};

struct VTypeBlock;

struct VTypeRec {
  VPacketCategory *cat;
  const char *category;       /* cat->name */
  VTypeBlock *block;
  int32_t slot;
  XObject object;             /* the "vectorType" interface while taken */
  Ord all, read, written;     /* entries in order of addition */
  VTypeEntry *freeEntries;
  std::atomic<int32_t *> offsets;     /* per packet index, -1 when absent */
  std::atomic<VTypeEntry **> entries; /* per packet index, null when absent */
  std::atomic<uint32_t> range;        /* indices the two tables cover */
  /* Changes whenever the tables are emptied.  An add never moves an entry already placed
     (each goes after the last) and makes the record larger, so vectors of the type made
     since are told apart by their stride. */
  std::atomic<uint32_t> layout{0};
  int32_t size;
  uint32_t entriesMade;       /* entries allocated by this record */
  uint8_t allBytes;           /* every entry plain and copied as bytes */
};

struct VTypeBlock {
  VPacketCategory *cat;
  VTypeRec *records;
  uint8_t *inUse;
  int32_t *offsetStore;
  VTypeEntry **entryStore;
  uint32_t range;
  uint32_t capacity, used, hint;
  uint8_t inFreeList;
};

/* ---- Sample vectors -------------------------------------------------------------------- */

struct GVSlot {
  VPacketInfo *info;
  uint8_t *base;
  uint8_t *cursor;
  int32_t cursorLevel; /* -1: none */
  uint32_t initialised, allocated;
};

struct GVBlock {
  uint32_t stride;
  uint8_t *base;
  uint8_t *cursor;
  int32_t cursorLevel; /* -1: none */
  uint32_t initialised, allocated;
  uint8_t borrowed;    /* base is the creator's one-level block (GVCreateOver), not the vector's own */
};

#define GV_HELD_PLANS 4

struct GV {
  const char *category;
  VPacketCategory *cat;
  XObject type;            /* one reference; null when untyped */
  VTypeRec *rec;
  const int32_t *offsets;  /* the type's tables when the vector was made */
  VTypeEntry *const *entries;
  uint32_t range;          /* indices it covers */
  uint32_t entryCount;     /* entries of the type when the vector was made */
  uint8_t allBytes;
  GVBlock block;
  GVSlot *slots;
  uint32_t slotCount;
  uint32_t current, count;
  int32_t list;
  /* The "geometry" sample packet's offset from the cursor once a look-up has found it held
     plain (the type's tables and the stride are fixed when the vector is made), else -1. */
  int32_t geometryAt;
  /* The same for the "renderBucket" object packet: its offset once a look-up at the cursor level
     has found it held as an object, else -1. */
  int32_t bucketAt;
  /* The same for the "surfFlags" packet that the layered shaders' group steps write: its offset
     once a look-up at the current level has found it held plain, else -1. */
  int32_t surfFlagsAt;
  /* Store plans made for another vector's tables that were found, item by item, to place
     their items as this vector's tables do (GVStorePlanned): by the plan's serial, slot
     serial % GV_HELD_PLANS, with its record's layout then (0: none yet).  The tables are
     the vector's own for its life, so a plan found once holds while the layout stands. */
  uint64_t heldPlans[GV_HELD_PLANS];
  uint32_t heldLayouts[GV_HELD_PLANS];
};

/* ---- Unit state -------------------------------------------------------------------------- */

struct SVecRetired;

struct SVecUnit {
  int32_t starts;
  int32_t running;
  MTCriticalSection lock;
  std::atomic<VPacketCategory *> categories;
  StrHash *pools;          /* category name -> Ord of VTypeBlock */
  StrHash *objects;        /* packet name -> object type name */
  Ord sampleFree;          /* "sample" blocks with a free record, oldest first */
  XObject sampleLog;       /* the "sampleVector" log subsystem */
  VPacket *lastDefined;
  std::atomic<XObject> renderType;
  SVecRetired *retired;
  int32_t index[SV_IDX_COUNT];
  std::atomic<int32_t> geometryIndex; /* the "geometry" sample packet's index once found, else -1 */
  std::atomic<int32_t> bucketIndex;   /* the "renderBucket" sample packet's index once found, else -1 */
  std::atomic<int32_t> countOn;
  std::atomic<int32_t> allocCount, addCount;
  const GUID *packetIID, *packet1IID, *vtypeIID, *stackIID, *listIID, *serviceIID;
};

extern SVecUnit gSV;

/* ---- Shared helpers (svstart.cpp and the unit's files) ------------------------------------ */

/* Takes the unit lock and arms its release (always) in the innermost frame. */
void SVec_LockArmed(void);
void SVec_Lock(void);
void SVec_Unlock(void);
/* Keeps one or two replaced blocks (b may be null) until SVecShutdown; raises
** before keeping either. */
void SVec_Retire(void *a, size_t aSize, void *b, size_t bSize);

/* vpacket.cpp */
VPacketCategory *SVec_Category(const char *name);
VPacketCategory *SVec_FindCategory(const char *name);
VPacketInfo *SVec_Info(VPacketCategory *cat, int32_t index);
VPacketInfo *SVec_FindInfo(VPacketCategory *cat, const char *name, uint64_t key);
int32_t SVec_Lookup(VPacketCategory *cat, const char *name, uint64_t key, int32_t anyKey);
/* Does the white-space separated list hold the word? */
int SVec_ListHasWord(const char *list, const char *word);
void SVec_DefinePacketObjects(void);
void SVec_DefineTranslator(void);
void SVec_FreeCategories(void);
/* The packet's callbacks: directly for our definitions, else through its interface. */
void SVec_PacketInit(const VPacketInfo *info, void *data);  /* raises on failure */
void SVec_PacketReset(const VPacketInfo *info, void *data);
void SVec_PacketCopy(const VPacketInfo *info, void *dest, const void *src); /* raises */
KxResult SVec_PacketCopyOrBytes(const VPacketInfo *info, void *dest, const void *src);
void SVec_PacketCleanup(const VPacketInfo *info, void *data);
void SVec_PacketBlend(const VPacketInfo *info, void *dest, void *a, void *b, float w, int32_t mode);
void SVec_PacketInvert(const VPacketInfo *info, void *data);
/* A new reference to an object packet's shared object (null when it has none). */
XObject SVec_SharedObject(const VPacketInfo *info);

/* vtype.cpp */
VTypeRec *SVec_TypeRec(XObject type);
/* The pool block (as an address) and slot of a type's record; null and -1
** for no type.  Exported for the tests. */
TALMOR_API void SVec_TypePlace(XObject type, const void **block, int32_t *slot);
void SVec_DefineTypeObjects(void);
void SVec_FreePools(void);

/* gv.cpp */
void SVec_DefineVectorObjects(void);
void *SVec_CheckedFast(GV *vector, int32_t index);
GV *SVec_VectorOf(XObject object);

/* svpackets.cpp: the standard packets' descriptor tables in definition order. */
struct SVecStandardPacket {
  const char *name;
  const VPacketDesc *desc;
  int32_t size;
};
extern const SVecStandardPacket kSVecStandard[41];
/* Registers a definition as the "vectorPacket" server of its name, tagged
** with its category, and makes it the last defined packet (raises). */
void SVec_RegisterDefinition(VPacket *def);

/* The texture-effect steps of start-up and shut-down (svfx.cpp, svfxwrap.cpp; svfxint.h). */
void SVec_DefineTextureEffectWrapper(void); /* step 10 */
void SVec_DefinePacketEffectWrapper(void);  /* step 12 */
void SVec_EffectListsInit(void);            /* step 16 */
void SVec_EffectsQueue(void);               /* step 17 */
void SVec_EffectsRelease(void);             /* shut-down steps 1 to 5 but the render type */
/* The type record behind a texture effect's "vectorType" interface, or null. */
VTypeRec *SVecFX_WrapperTypeRec(XObject object);

/* The packet at the cursor level of a typed vector (no check; debug builds assert). */
static inline void *SVec_TypeFast(GV *vector, int32_t index) {
#ifndef NDEBUG
  assert(vector->type && index >= 0 && (uint32_t)index < vector->range &&
         vector->offsets[index] >= 0);
  assert((uint32_t)(vector->offsets[index] + vector->entries[index]->size) <=
         vector->block.stride);
#endif
  return vector->block.cursor + vector->offsets[index];
}

/* The entry of a packet a typed vector holds, or null. */
static inline VTypeEntry *SVec_HeldEntry(GV *v, int32_t index) {
  if (index < 0 || (uint32_t)index >= v->range || v->offsets[index] < 0)
    return NULL;
  VTypeEntry *e = v->entries[index];
  if (!e || (uint32_t)(e->offset + e->size) > v->block.stride)
    return NULL;
  return e;
}

/* A typed packet at the cursor level. */
static inline void *SVec_TypedAtCursor(GV *v, const VTypeEntry *e) {
  uint8_t *p = v->block.cursor + e->offset;
  return e->isObject ? *(void **)p : (void *)p;
}

/* GVPacket in line for a typed vector whose cursor is at the current level (nearly every
   access of a render sample); any other vector goes through it. */
static inline void *SVec_Packet(GV *v, int32_t index, uint32_t mode) {
  if (!v->type || v->block.cursorLevel != (int32_t)v->current)
    return GVPacket(v, index, mode);
  const VTypeEntry *e = SVec_HeldEntry(v, index);
  return e ? SVec_TypedAtCursor(v, e) : NULL;
}

/* A typed vector's plain (not object) packet at its cursor, or null when the vector is not
   typed, does not hold the packet or holds it as an object: the callers' general path. */
static inline void *SVec_PlainAtCursor(GV *v, int32_t index) {
  if (!v->type || index < 0 || (uint32_t)index >= v->range || v->offsets[index] < 0)
    return NULL;
  const VTypeEntry *e = v->entries[index];
  if (!e || e->isObject || (uint32_t)(e->offset + e->size) > v->block.stride)
    return NULL;
  return v->block.cursor + e->offset;
}

/* The standard packets' accessors in line (SVRayPacketIn for SVRayPacket, and so on): the
   exported accessors are these, and the shading units of the library call them in line on
   the paths every shaded sample takes. */
#define SVEC_INLINE_ACCESSOR(name, type, fields, bytes, accessor, slot) \
  static inline type *accessor##In(GV *vector) { return (type *)SVec_TypeFast(vector, gSV.index[slot]); }
SVPKT_TABLE(SVEC_INLINE_ACCESSOR)
#undef SVEC_INLINE_ACCESSOR

static inline uint32_t SVec_Round8(uint32_t n) { return (n + 7u) & ~7u; }

/* A 32-byte move from s to d (either unaligned); one instruction in a function built for AVX. */
typedef long long SVecChunk32 __attribute__((vector_size(32), aligned(1), may_alias));
static inline __attribute__((always_inline)) void SVec_Move32(uint8_t *d, const uint8_t *s) {
  *(SVecChunk32 *)d = *(const SVecChunk32 *)s;
}

/* Whether the processor has 32-byte moves (AVX), for the packet copies made in them. */
static inline int32_t SVec_HasWideMoves(void) {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx") ? 1 : 0;
}

/* n bytes from s to d (apart): up to 32 in two overlapping moves of a fixed size, without a call. */
static inline void SVec_CopyBytes(uint8_t *d, const uint8_t *s, size_t n) {
  if (n > 32) {
    memcpy(d, s, n);
  } else if (n >= 16) {
    memcpy(d, s, 16);
    memcpy(d + n - 16, s + n - 16, 16);
  } else if (n >= 8) {
    memcpy(d, s, 8);
    memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    memcpy(d, s, 4);
    memcpy(d + n - 4, s + n - 4, 4);
  } else {
    for (size_t k = 0; k < n; k++)
      d[k] = s[k];
  }
}

#endif
