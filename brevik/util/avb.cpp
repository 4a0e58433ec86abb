/*
** Array value buffers: the dispatchers, the definitions table and the
** built-in flat (0), chunked (2) and hybrid (3) classes.
**
** Every built-in class stores 4 bytes per component and remembers whether
** the buffer was made from integers.  Element counts and indices are 32-bit;
** byte arithmetic is 64-bit, and a flat buffer whose size does not fit the
** address space fails as an allocation failure.
**
** Ranges handed to a grab or a write must lie inside the buffer (first +
** count <= element count); a range outside prints the failed-check line and
** raises 0x80000003 before anything is touched.
*/
#include <string.h>

#include "brevik/avb.h"
#include "brevik/ckpt.h"
#include "brevik/db.h"
#include "brevik/heap.h"
#include "brevik/ord.h"

namespace {

/* The size of one component in every built-in class. */
constexpr uint64_t kComponentSize = 4;

/* The chunked class aims at chunks of this many bytes. */
constexpr uint64_t kChunkTarget = 2048;

/* ---- Layouts ---------------------------------------------------------------- */

/* Flat buffer: handle, state, then the elements in the same block. */
struct FlatState {
  void *data;              /* the elements, just after this record */
  uint32_t components;
  uint32_t count;          /* elements */
  uint64_t componentSize;  /* 4 */
  int32_t updateMode;      /* -1 while no update runs */
  int32_t grabbed;
  uint32_t integer;        /* 1: made from integers */
};
struct FlatAVB {
  AVBRec handle;
  FlatState s;
};

/* Hybrid buffer: handle, then its inner flat and its class-1 copy. */
struct HybridState {
  AVB inner;               /* flat */
  AVB system;              /* class 1, null until first asked for */
  uint32_t changedFirst;   /* changed range: empty when end <= first */
  uint32_t changedEnd;     /* one past the last changed element */
};
struct HybridAVB {
  AVBRec handle;
  HybridState s;
};

/* Chunked buffer: handle, then the chunk array and the grab bookkeeping. */
struct ChunkState {
  Ord chunks;              /* AlignedAlloc blocks of chunkSize bytes */
  void *copyBuffer;        /* for grabs that cross a chunk boundary */
  uint32_t components;
  uint32_t length;         /* elements */
  uint64_t elementSize;    /* components x 4 */
  uint64_t chunkSize;      /* a whole number of elements */
  uint64_t copyCapacity;   /* bytes of copyBuffer */
  uint64_t grabStart;      /* bytes */
  uint64_t grabLength;     /* bytes */
  int32_t updateMode;      /* -1 while no update runs */
  int32_t grabState;       /* 0 none, 1 in place, 2 through the copy buffer */
  uint32_t integer;
};
struct ChunkAVB {
  AVBRec handle;
  ChunkState s;
};

static_assert(sizeof(AVBRec) == 16 && sizeof(AVBClass) == 72, "AVB handle layout");
static_assert(offsetof(FlatState, componentSize) == 16 && offsetof(FlatState, integer) == 32,
              "flat AVB layout");
static_assert(sizeof(FlatAVB) == 56, "flat AVB header");
static_assert(offsetof(HybridState, changedEnd) == 20 && sizeof(HybridAVB) == 40,
              "hybrid AVB layout");
static_assert(offsetof(ChunkState, copyBuffer) == 16 && offsetof(ChunkState, elementSize) == 32 &&
                  offsetof(ChunkState, grabLength) == 64 && offsetof(ChunkState, integer) == 80,
              "chunked AVB layout");

extern const AVBClass kFlatClass;
extern const AVBClass kChunkClass;
extern const AVBClass kHybridClass;

inline FlatState *FlatOf(AVB b) { return static_cast<FlatState *>(b->state); }
inline HybridState *HybridOf(AVB b) { return static_cast<HybridState *>(b->state); }
inline ChunkState *ChunkOf(AVB b) { return static_cast<ChunkState *>(b->state); }

/* The elements of copyCount out of count that a create copies from its source. */
inline uint32_t CopiedElements(uint32_t count, uint32_t copyCount) {
  return (copyCount == 0 || copyCount >= count) ? count : copyCount;
}

/* first .. first+count-1 inside a buffer of n elements; else the failed check. */
bool RangeInside(uint32_t first, uint32_t count, uint32_t n, const char *who) {
  if (static_cast<uint64_t>(first) + count <= n)
    return true;
  DB_CHECK_FAILED("util", KXe_BADARG, who, "range outside the buffer");
  return false;
}

/* The buffer is of the built-in class ops; else the failed check. */
bool IsClass(AVB b, const AVBClass *ops, const char *who) {
  if (b && b->ops == ops)
    return true;
  DB_CHECK_FAILED("util", KXe_BADARG, who, "buffer of another class");
  return false;
}

/* ---- Flat buffers (class 0) ------------------------------------------------ */

/* Element bytes of a flat buffer; false when they do not fit a size_t. */
bool FlatBytes(uint32_t components, uint32_t count, size_t *bytes) {
  size_t n;
  return !__builtin_mul_overflow(static_cast<size_t>(components), static_cast<size_t>(count), &n) &&
         !__builtin_mul_overflow(n, static_cast<size_t>(kComponentSize), bytes) &&
         *bytes <= SIZE_MAX - sizeof(FlatAVB);
}

AVB FlatCreate(uint32_t components, uint32_t count, const void *source, uint32_t copyCount,
               uint32_t integer) {
  size_t bytes = 0;
  FlatAVB *f = nullptr;
  bool fits = FlatBytes(components, count, &bytes);
  if (fits)
    f = static_cast<FlatAVB *>(AllocHeap(sizeof(FlatAVB) + bytes));
  if (!f) {
    DBLSprintf(DB_QUIET, "vbo", "-- system AVB allocation failure (%d x %d x %d)\n",
               static_cast<int>(kComponentSize), static_cast<int>(components),
               static_cast<int>(count));
    RipcordArmCleanup(fits ? sizeof(FlatAVB) + bytes : SIZE_MAX);
    return nullptr;
  }
  f->handle.ops = &kFlatClass;
  f->handle.state = &f->s;
  f->s.data = f + 1;
  f->s.components = components;
  f->s.count = count;
  f->s.componentSize = kComponentSize;
  f->s.updateMode = AVB_MODE_NONE;
  f->s.grabbed = 0;
  f->s.integer = integer;
  if (source)
    memcpy(f->s.data, source,
           static_cast<size_t>(CopiedElements(count, copyCount)) * components * kComponentSize);
  return &f->handle;
}

inline size_t FlatElementBytes(const FlatState *s) {
  return static_cast<size_t>(s->count) * s->components * kComponentSize;
}

inline char *FlatAt(const FlatState *s, uint32_t element) {
  return static_cast<char *>(s->data) + static_cast<size_t>(element) * s->components * kComponentSize;
}

void FlatDestroy(AVB b) {
  FreeHeap(b, sizeof(FlatAVB) + FlatElementBytes(FlatOf(b)));
}

void FlatUpdateBegin(AVB b, int32_t mode) { FlatOf(b)->updateMode = mode; }
void FlatUpdateEnd(AVB b) { FlatOf(b)->updateMode = AVB_MODE_NONE; }

void *FlatGrab(AVB b, uint32_t first, uint32_t count) {
  FlatState *s = FlatOf(b);
  if (!RangeInside(first, count, s->count, "AVBGrab:"))
    return nullptr;
  s->grabbed = 1;
  return FlatAt(s, first);
}

void FlatDrop(AVB b) { FlatOf(b)->grabbed = 0; }

/* The count is a number of elements, as for the other classes. */
void FlatWrite(AVB b, const void *source, uint32_t first, uint32_t count) {
  FlatState *s = FlatOf(b);
  if (!RangeInside(first, count, s->count, "AVBSet:"))
    return;
  memcpy(FlatAt(s, first), source, static_cast<size_t>(count) * s->components * kComponentSize);
}

/* A target's dimensions must match the source's; else the failed check. */
bool SameShape(const FlatState *target, const FlatState *source) {
  if (target->components == source->components && target->count == source->count)
    return true;
  DB_CHECK_FAILED("util", KXe_BADARG, "AVBCopy:", "target of other dimensions");
  return false;
}

void FlatCopy(AVB *target, AVB b) {
  FlatState *s = FlatOf(b);
  if (*target == b)
    return;
  if (!*target) {
    *target = FlatCreate(s->components, s->count, nullptr, 0, s->integer);
    if (!*target)
      return;
  } else if (!IsClass(*target, &kFlatClass, "AVBCopy:") || !SameShape(FlatOf(*target), s)) {
    return;
  }
  memcpy(FlatOf(*target)->data, s->data, FlatElementBytes(s));
}

uint64_t FlatSize(AVB b) { return sizeof(FlatAVB) + FlatElementBytes(FlatOf(b)); }

const AVBClass kFlatClass = {FlatDestroy, FlatUpdateBegin, FlatUpdateEnd, FlatGrab, FlatDrop,
                             FlatWrite,   FlatCopy,        FlatSize,      AVB_CLASS_FLAT};

/* ---- Chunked buffers (class 2) --------------------------------------------- */

inline uint64_t ElementsPerChunk(const ChunkState *s) { return s->chunkSize / s->elementSize; }

/*
** Copies bytes between buf and the chunks from byte position pos, piece by
** piece, each piece up to the end of its chunk.  Never goes past the chunks
** held.
*/
void ChunkCopyBytes(ChunkState *s, uint64_t pos, void *buf, uint64_t bytes, bool toChunks) {
  char *p = static_cast<char *>(buf);
  while (bytes) {
    uint64_t index = pos / s->chunkSize, offset = pos % s->chunkSize;
    if (index >= s->chunks.count)
      return;
    uint64_t piece = s->chunkSize - offset;
    if (piece > bytes)
      piece = bytes;
    char *at = static_cast<char *>(s->chunks.elements[index]) + offset;
    if (toChunks)
      memcpy(at, p, piece);
    else
      memcpy(p, at, piece);
    pos += piece;
    p += piece;
    bytes -= piece;
  }
}

/* Releases chunks until keep are left (also an armed action, kind 5). */
void ChunkTrim(void *state, size_t keep) {
  ChunkState *s = static_cast<ChunkState *>(state);
  while (s->chunks.count > keep)
    AlignedFree(OrdPop(&s->chunks));
}

/* Releases everything of the buffer (also an armed action, kind 1). */
void ChunkRelease(void *record) {
  ChunkAVB *c = static_cast<ChunkAVB *>(record);
  ChunkTrim(&c->s, 0);
  OrdFree(&c->s.chunks);
  AlignedFree(c->s.copyBuffer);
  FreeHeap(c, sizeof *c);
}

/*
** Holds as many chunks as length elements need; then stores length.  Chunks
** are added in a frame of their own: the array is reserved first, so the
** appends cannot fail, and a failed chunk allocation releases the chunks
** already added.
*/
void ChunkSetLength(ChunkState *s, uint32_t length) {
  uint64_t per = ElementsPerChunk(s);
  uint32_t needed = static_cast<uint32_t>((static_cast<uint64_t>(length) + per - 1) / per);
  if (needed < s->chunks.count) {
    ChunkTrim(s, needed);
  } else if (needed > s->chunks.count) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    CkptArm2PS(0, ChunkTrim, s, s->chunks.count);
    OrdSetMax(&s->chunks, needed);
    while (s->chunks.count < needed)
      OrdAppend(&s->chunks, AlignedAlloc(16, s->chunkSize));
    CkptEnd();
  }
  s->length = length;
}

AVB ChunkCreate(uint32_t components, uint32_t count, const void *source, uint32_t copyCount,
                uint32_t integer) {
  if (components == 0) {
    DB_CHECK_FAILED("util", KXe_BADARG, "AVBCreate:", "chunked buffer without components");
    return nullptr;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  ChunkAVB *c = static_cast<ChunkAVB *>(StdAlloc(sizeof(ChunkAVB)));
  CkptArm1(0, ChunkRelease, c);
  ChunkState *s = &c->s;
  c->handle.ops = &kChunkClass;
  c->handle.state = s;
  s->components = components;
  s->elementSize = static_cast<uint64_t>(components) * kComponentSize;
  /* Whole elements per chunk; an element above the target size gets a chunk of its own. */
  uint64_t per = kChunkTarget / s->elementSize;
  s->chunkSize = (per ? per : 1) * s->elementSize;
  s->updateMode = AVB_MODE_NONE;
  s->integer = integer;
  ChunkSetLength(s, count);
  if (source)
    ChunkCopyBytes(s, 0, const_cast<void *>(source),
                   CopiedElements(count, copyCount) * s->elementSize, true);
  CkptEnd();
  return &c->handle;
}

void ChunkDestroy(AVB b) { ChunkRelease(b); }

void ChunkUpdateBegin(AVB b, int32_t mode) { ChunkOf(b)->updateMode = mode; }
void ChunkUpdateEnd(AVB b) { ChunkOf(b)->updateMode = AVB_MODE_NONE; }

/* The grab state goes back to 0 when the copy buffer cannot be had. */
void *ChunkGrabCopy(ChunkState *s) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  s->grabState = 2;
  CkptArm2PI(0, CkptAssignInt, &s->grabState, 0);
  if (s->copyCapacity < s->grabLength) {
    AlignedFree(s->copyBuffer);
    s->copyBuffer = nullptr;
    s->copyCapacity = 0;
    s->copyBuffer = AlignedAlloc(16, s->grabLength);
    s->copyCapacity = s->grabLength;
  }
  ChunkCopyBytes(s, s->grabStart, s->copyBuffer, s->grabLength, false);
  CkptEnd();
  return s->copyBuffer;
}

void *ChunkGrab(AVB b, uint32_t first, uint32_t count) {
  ChunkState *s = ChunkOf(b);
  if (!RangeInside(first, count, s->length, "AVBGrab:"))
    return nullptr;
  s->grabStart = first * s->elementSize;
  s->grabLength = count * s->elementSize;
  s->grabState = 1;
  uint64_t index = s->grabStart / s->chunkSize, offset = s->grabStart % s->chunkSize;
  if (s->grabLength <= s->chunkSize - offset) {
    /* an empty grab at the very end has no chunk to point into */
    if (index >= s->chunks.count)
      return nullptr;
    return static_cast<char *>(s->chunks.elements[index]) + offset;
  }
  return ChunkGrabCopy(s);
}

void ChunkDrop(AVB b) {
  ChunkState *s = ChunkOf(b);
  if (s->grabState == 2)
    ChunkCopyBytes(s, s->grabStart, s->copyBuffer, s->grabLength, true);
  s->grabState = 0;
}

void ChunkWrite(AVB b, const void *source, uint32_t first, uint32_t count) {
  ChunkState *s = ChunkOf(b);
  if (!RangeInside(first, count, s->length, "AVBSet:"))
    return;
  ChunkCopyBytes(s, first * s->elementSize, const_cast<void *>(source), count * s->elementSize,
                 true);
}

void ChunkCopy(AVB *, AVB) {}
uint64_t ChunkSize(AVB) { return 0; }

const AVBClass kChunkClass = {ChunkDestroy, ChunkUpdateBegin, ChunkUpdateEnd, ChunkGrab, ChunkDrop,
                              ChunkWrite,   ChunkCopy,        ChunkSize,      AVB_CLASS_CHUNKED};

/* ---- Hybrid buffers (class 3) ---------------------------------------------- */

AVB HybridCreate(uint32_t components, uint32_t count, const void *source, uint32_t copyCount,
                 uint32_t integer) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  HybridAVB *h = static_cast<HybridAVB *>(StdAlloc(sizeof(HybridAVB)));
  CkptArm2PS(0, StdFreeArm, h, sizeof(HybridAVB));
  h->handle.ops = &kHybridClass;
  h->handle.state = &h->s;
  h->s.inner = FlatCreate(components, count, source, copyCount, integer);
  CkptEnd();
  return &h->handle;
}

/* Widens the changed range to take in first .. first+count-1 (cut at the end). */
void HybridWiden(HybridState *s, uint32_t first, uint32_t count) {
  uint32_t n = FlatOf(s->inner)->count;
  uint64_t end = static_cast<uint64_t>(first) + count;
  if (end > n)
    end = n;
  if (first >= end)
    return;
  if (s->changedEnd <= s->changedFirst) {
    s->changedFirst = first;
    s->changedEnd = static_cast<uint32_t>(end);
    return;
  }
  if (first < s->changedFirst)
    s->changedFirst = first;
  if (end > s->changedEnd)
    s->changedEnd = static_cast<uint32_t>(end);
}

void HybridDestroy(AVB b) {
  HybridState *s = HybridOf(b);
  AVBDestroy(s->inner);
  AVBDestroy(s->system);
  FreeHeap(b, sizeof(HybridAVB));
}

void HybridUpdateBegin(AVB b, int32_t mode) {
  HybridState *s = HybridOf(b);
  if (mode == 0) {
    s->changedFirst = 0;
    s->changedEnd = FlatOf(s->inner)->count;
  }
  AVBUpdateBegin(s->inner, mode);
}

void HybridUpdateEnd(AVB b) { AVBUpdateEnd(HybridOf(b)->inner); }

void *HybridGrab(AVB b, uint32_t first, uint32_t count) {
  HybridState *s = HybridOf(b);
  void *p = FlatGrab(s->inner, first, count); /* the inner buffer is always flat */
  if (p && FlatOf(s->inner)->updateMode != AVB_MODE_READ)
    HybridWiden(s, first, count);
  return p;
}

void HybridDrop(AVB b) { FlatDrop(HybridOf(b)->inner); }

void HybridWrite(AVB b, const void *source, uint32_t first, uint32_t count) {
  HybridState *s = HybridOf(b);
  if (!RangeInside(first, count, FlatOf(s->inner)->count, "AVBSet:"))
    return;
  HybridWiden(s, first, count);
  AVBSet(s->inner, source, first, count);
}

void HybridCopy(AVB *target, AVB b) {
  FlatState *in = FlatOf(HybridOf(b)->inner);
  if (*target == b)
    return;
  if (!*target) {
    *target = HybridCreate(in->components, in->count, nullptr, 0, in->integer);
    if (!*target)
      return;
  } else if (!IsClass(*target, &kHybridClass, "AVBCopy:") ||
             !SameShape(FlatOf(HybridOf(*target)->inner), in)) {
    return;
  }
  HybridState *t = HybridOf(*target);
  if (t->system) {
    AVB system = t->system;
    t->system = nullptr;
    AVBDestroy(system);
  }
  t->changedFirst = t->changedEnd = 0;
  AVBCopy(&t->inner, HybridOf(b)->inner);
}

uint64_t HybridSize(AVB b) {
  HybridState *s = HybridOf(b);
  return AVBSize(s->inner) + (s->system ? AVBSize(s->system) : 0) + sizeof(HybridAVB);
}

const AVBClass kHybridClass = {HybridDestroy, HybridUpdateBegin, HybridUpdateEnd,
                               HybridGrab,    HybridDrop,        HybridWrite,
                               HybridCopy,    HybridSize,        AVB_CLASS_HYBRID};

/* ---- Definitions ----------------------------------------------------------- */

AVB FlatCreateV(uint32_t a, uint32_t n, const float *src, uint32_t k) { return FlatCreate(a, n, src, k, 0); }
AVB FlatCreateI(uint32_t a, uint32_t n, const int32_t *src, uint32_t k) { return FlatCreate(a, n, src, k, 1); }
AVB ChunkCreateV(uint32_t a, uint32_t n, const float *src, uint32_t k) { return ChunkCreate(a, n, src, k, 0); }
AVB ChunkCreateI(uint32_t a, uint32_t n, const int32_t *src, uint32_t k) { return ChunkCreate(a, n, src, k, 1); }
AVB HybridCreateV(uint32_t a, uint32_t n, const float *src, uint32_t k) { return HybridCreate(a, n, src, k, 0); }
AVB HybridCreateI(uint32_t a, uint32_t n, const int32_t *src, uint32_t k) { return HybridCreate(a, n, src, k, 1); }

/* Indexed by class number; class 1 stays empty until a host installs it. */
AVBDefinition gDefinitions[AVB_CLASS_COUNT] = {
    {FlatCreateV, FlatCreateI},
    {nullptr, nullptr},
    {ChunkCreateV, ChunkCreateI},
    {HybridCreateV, HybridCreateI},
};

/* The definition of a class number; null after the failed check. */
const AVBDefinition *DefinitionOf(int32_t classNumber, bool integer, const char *who) {
  if (classNumber < 0 || classNumber >= AVB_CLASS_COUNT) {
    DB_CHECK_FAILED("util", KXe_BADARG, who, "unknown buffer class");
    return nullptr;
  }
  const AVBDefinition *d = &gDefinitions[classNumber];
  if (integer ? !d->createI : !d->createV) {
    DB_CHECK_FAILED("util", KXe_NOTFOUND, who, "buffer class without a definition");
    return nullptr;
  }
  return d;
}

/* AVBUpdateEnd in the shape of a kind-1 action. */
void EndUpdateArm(void *buffer) { AVBUpdateEnd(static_cast<AVB>(buffer)); }

/*
** Brings a hybrid buffer's class-1 copy up to date: made from all elements
** on the first request, otherwise sent the changed range (with mode 0 when
** that is the whole buffer); then the changed range is empty.
*/
AVB HybridSystem(HybridState *s) {
  FlatState *in = FlatOf(s->inner);
  if (!s->system) {
    const AVBDefinition *d = DefinitionOf(AVB_CLASS_SYSTEM, in->integer, "AVBHybridCastType:");
    if (!d)
      return nullptr;
    s->system = in->integer
                    ? d->createI(in->components, in->count, static_cast<const int32_t *>(in->data), in->count)
                    : d->createV(in->components, in->count, static_cast<const float *>(in->data), in->count);
    if (!s->system)
      return nullptr;
  } else if (s->changedEnd > s->changedFirst) {
    uint32_t n = in->count, first = s->changedFirst;
    uint32_t c = s->changedEnd - first;
    if (c > n)
      c = n;
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return nullptr;
    }
    AVBUpdateBegin(s->system, (first == 0 && c == n) ? 0 : 1);
    CkptArm1(1, EndUpdateArm, s->system);
    AVBSet(s->system, FlatAt(in, first), first, c);
    CkptEnd();
  }
  s->changedFirst = in->count;
  s->changedEnd = 0;
  return s->system;
}

}  // namespace

/* ---- Dispatchers ----------------------------------------------------------- */

void AVBDestroy(AVB buffer) {
  if (buffer)
    buffer->ops->destroy(buffer);
}

void AVBUpdateBegin(AVB buffer, int32_t mode) { buffer->ops->updateBegin(buffer, mode); }
void AVBUpdateEnd(AVB buffer) { buffer->ops->updateEnd(buffer); }
/* The built-in flat and hybrid classes, the buffers a mesh's sampling grabs a run of each
** polygon, are called straight, not through their class records. */
void *AVBGrab(AVB buffer, uint32_t first, uint32_t count) {
  if (buffer->ops == &kHybridClass)
    return HybridGrab(buffer, first, count);
  if (buffer->ops == &kFlatClass)
    return FlatGrab(buffer, first, count);
  return buffer->ops->grab(buffer, first, count);
}
void AVBDrop(AVB buffer) {
  if (buffer->ops == &kHybridClass)
    HybridDrop(buffer);
  else if (buffer->ops == &kFlatClass)
    FlatDrop(buffer);
  else
    buffer->ops->drop(buffer);
}

void AVBSet(AVB buffer, const void *source, uint32_t first, uint32_t count) {
  buffer->ops->write(buffer, source, first, count);
}

void AVBCopy(AVB *target, AVB buffer) { buffer->ops->copy(target, buffer); }
uint64_t AVBSize(AVB buffer) { return buffer->ops->size(buffer); }

/* ---- Creation and classes -------------------------------------------------- */

AVB AVBCreateVCopy(int32_t classNumber, uint32_t components, uint32_t count, const float *source,
                   uint32_t copyCount) {
  const AVBDefinition *d = DefinitionOf(classNumber, false, "AVBCreateVCopy:");
  return d ? d->createV(components, count, source, copyCount) : nullptr;
}

AVB AVBCreateICopy(int32_t classNumber, uint32_t components, uint32_t count, const int32_t *source,
                   uint32_t copyCount) {
  const AVBDefinition *d = DefinitionOf(classNumber, true, "AVBCreateICopy:");
  return d ? d->createI(components, count, source, copyCount) : nullptr;
}

void AVBSetDefinition(int32_t classNumber, const AVBDefinition *definition) {
  if (classNumber < 0 || classNumber >= AVB_CLASS_COUNT) {
    DB_CHECK_FAILED("util", KXe_BADARG, "AVBSetDefinition:", "unknown buffer class");
    return;
  }
  if (definition)
    gDefinitions[classNumber] = *definition;
  else
    gDefinitions[classNumber] = AVBDefinition{nullptr, nullptr};
}

void *AVBGetSystemData(AVB buffer, uint64_t *componentSize, uint32_t *count, uint32_t *components,
                       uint32_t *integer) {
  if (buffer && buffer->ops == &kHybridClass)
    buffer = HybridOf(buffer)->inner;
  if (!IsClass(buffer, &kFlatClass, "AVBGetSystemData:"))
    return nullptr;
  FlatState *s = FlatOf(buffer);
  if (componentSize)
    *componentSize = s->componentSize;
  if (count)
    *count = s->count;
  if (components)
    *components = s->components;
  if (integer)
    *integer = s->integer;
  return s->data;
}

AVB AVBHybridCastType(AVB buffer, int32_t classNumber) {
  if (!IsClass(buffer, &kHybridClass, "AVBHybridCastType:"))
    return nullptr;
  if (classNumber == AVB_CLASS_HYBRID)
    return buffer;
  if (classNumber == AVB_CLASS_FLAT)
    return HybridOf(buffer)->inner;
  return HybridSystem(HybridOf(buffer));
}

/* ---- Chunked buffers ------------------------------------------------------- */

void AVBChunkSetLength(AVB buffer, uint32_t length) {
  if (IsClass(buffer, &kChunkClass, "AVBChunkSetLength:"))
    ChunkSetLength(ChunkOf(buffer), length);
}

/* The run of element: its address and the elements that follow it in its chunk. */
static void *ChunkRun(ChunkState *s, uint32_t element, uint32_t *run) {
  *run = 0;
  if (element >= s->length)
    return nullptr;
  uint64_t pos = element * s->elementSize;
  uint64_t index = pos / s->chunkSize, offset = pos % s->chunkSize;
  uint64_t n = (s->chunkSize - offset) / s->elementSize;
  if (n > s->length - element)
    n = s->length - element;
  *run = static_cast<uint32_t>(n);
  return static_cast<char *>(s->chunks.elements[index]) + offset;
}

void *AVBChunkGetRun(AVB buffer, uint32_t element, uint32_t *runLength) {
  uint32_t run = 0;
  void *p = nullptr;
  if (IsClass(buffer, &kChunkClass, "AVBChunkGetRun:") && ChunkOf(buffer)->grabState == 0)
    p = ChunkRun(ChunkOf(buffer), element, &run);
  if (runLength)
    *runLength = run;
  return p;
}

uint32_t AVBChunkGetRunLength(AVB buffer, uint32_t element) {
  uint32_t run = 0;
  if (IsClass(buffer, &kChunkClass, "AVBChunkGetRunLength:"))
    ChunkRun(ChunkOf(buffer), element, &run);
  return run;
}
