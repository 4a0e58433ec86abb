/*
** Particle frames: slots of feature words in chunked buffers (one buffer a
** word), a state word per slot, the ordered set of dead slots, the neighbour
** octree, and the "particle.frame" object through which filters add, kill,
** read and write particles.
**
** Locks.  The frame's lock guards slot allocation, killing, the counters and
** the random state.  The reader-writer lock beside it guards the octree and
** the buffers' chunk tables: neighbour queries and run loads read-lock it,
** the octree rebuild and buffer growth write-lock it (always taken after the
** frame's lock, never while a read is held).
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/elist.h>
#include <brevik/heap.h>
#include <brevik/ord.h>

#include "talmor/psys.h"
#include "talmor/vertex.h"
#include "psysint.h"

// Carries a particle frame from creation to release. PVFrameCreate makes the vertex layout,
// PVFrameInitFeatures then fixes the words and makes their buffers and scratch, and slots can be
// added, read or written after that. Adds, reads and writes reach the values through run pointers
// cached in the scratch, which PVFrame_Locate reloads when a slot lies outside them. Adds, kills
// and writes just clear octreeValid, and the next neighbour query does the rebuild. Inner
// functions raise failures through checkpoints; the Fr methods turn those into result codes for
// callers of the exported object.
static const GUID *gFrameIID;
static const GUID *gTVertexIID;

// Signatures for methods fetched from a vertex object by slot number. The cast in XCOM_METHOD is
// unchecked, so each one has to agree with the method that really sits in its TVERTEX slot.
typedef KxResult (*TvAddFn)(XObject, uint32_t, const char *, int32_t *);
typedef KxResult (*TvLookupFn)(XObject, uint32_t, const char *, uint32_t *);
typedef uint32_t (*TvSizeFn)(XObject);
typedef uint32_t (*TvCountFn)(XObject);
typedef KxResult (*TvIndexFn)(XObject, int32_t, uint32_t *, const char **, uint32_t *);

// The acquire load pairs with the release store below: a thread that sees a new count also sees
// what was written before that count was stored.
static uint32_t Load(const uint32_t *v) { return __atomic_load_n(v, __ATOMIC_ACQUIRE); }
static void Store(uint32_t *v, uint32_t x) { __atomic_store_n(v, x, __ATOMIC_RELEASE); }

static void UnlockArm(void *lock) { MTLockUnlock((MTLock)lock); }
static void WriteEndArm(void *lock) { MTRWLockWriteEnd((MTRWLock)lock); }
static void ReadEndArm(void *lock) { MTRWLockReadEnd((MTRWLock)lock); }

/* Takes the frame's lock for the rest of the caller's frame. */
static void LockArmed(PVFrame *f) {
  // Armed at once before the lock is taken, with nothing between that can raise. The caller has no
  // unlock of its own: closing or unwinding its checkpoint frame releases the lock, so call this
  // just after CKPT_BEGIN.
  CkptArm1(1, UnlockArm, f->lock);
  MTLockLock(f->lock);
}

static AVB Word(PVFrame *f, int32_t w) { return (AVB)f->words.elements[w]; }

/* PVFrame_FeatureWord: see psysint.h. */
int32_t PVFrame_FeatureWord(PVFrame *f, uint32_t code, const char *name) {
  // A feature's offset in the vertex is also the index of its first buffer in words, so the result
  // can index words, defaults and runs alike. A failed lookup gives -1, which callers test as
  // absent.
  uint32_t offset = 0;
  if (XCOM_METHOD(f->vertex, TVERTEX_SLOT_LOOKUP, TvLookupFn)(f->vertex, code, name, &offset) < 0)
    return -1;
  return (int32_t)offset;
}

static void AddFeature(PVFrame *f, uint32_t code, const char *name) {
  CkptMethod(XCOM_METHOD(f->vertex, TVERTEX_SLOT_ADD, TvAddFn)(f->vertex, code, name, NULL));
}

/* ---- Creation ------------------------------------------------------------------------------ */

PVFrame *PVFrameCreate(void) {
  // Volatile because the failure branch reads it after control has jumped back to CKPT_BEGIN; it
  // then holds either NULL or the partly built frame to destroy.
  PVFrame *volatile made = NULL;
  if (CKPT_BEGIN()) {
    PVFrameDestroy(made);
    CkptPropagate();
    return NULL;
  }
  PVFrame *f = (PVFrame *)StdAlloc(sizeof *f);
  // Zeroing first lets PVFrameDestroy tell which members were made if a later step raises.
  memset(f, 0, sizeof *f);
  made = f;
  f->vertex = TableauVertexAllocate();
  if (!f->vertex)
    CkptRecover(KXe_OUTOFMEMORY);
  AddFeature(f, PSYS_PRTI, "id");
  AddFeature(f, PSYS_PRTI, "pos");
  f->state = AVBCreateICopy(AVB_CLASS_CHUNKED, 1, 0, NULL, 0);
  f->freeSlots = LTabCreate();
  f->octree = OctreeCreate(3, 0);
  f->lock = MTCreateLock();
  f->treeLock = MTCreateRWLock();
  // A fixed seed, so each new frame starts the same random sequence and the ages drawn in
  // AddParticle repeat from run to run.
  f->random = 737577;
  CkptEnd();
  return f;
}

static void ScratchCleanup(void *value, void *data) {
  (void)data;
  PVFrameScratch *s = (PVFrameScratch *)value;
  // The arrays were allocated with this many entries and the heap wants the size back, so words
  // must not change while they exist.
  const size_t n = (size_t)s->words;
  if (s->runs)
    FreeHeap(s->runs, n * sizeof(float *));
  if (s->pointers)
    FreeHeap(s->pointers, n * sizeof(float *));
  if (s->ints)
    FreeHeap(s->ints, n * sizeof(int32_t));
  if (s->neighbours)
    FreeHeap(s->neighbours, (size_t)s->neighbourCapacity * sizeof(OctreeNeighbor));
  // Clearing the pointers and the neighbour capacity lets PVFrame_Scratch and Neighbours allocate
  // afresh in the same scratch.
  memset(s, 0, sizeof *s);
}

/* The default value of each word: zero but for the features below. */
static void SetDefaults(PVFrame *f) {
  // At least one float is allocated even for a frame of no words; PVFrameDestroy works out the
  // same size again from wordCount when it frees the array.
  f->defaults = (float *)StdAlloc((size_t)(f->wordCount ? f->wordCount : 1) * sizeof(float));
  memset(f->defaults, 0, (size_t)(f->wordCount ? f->wordCount : 1) * sizeof(float));
  int32_t w = PVFrame_FeatureWord(f, PSYS_PRTI, "mass");
  if (w >= 0)
    f->defaults[w] = 1.0f;
  if ((w = PVFrame_FeatureWord(f, PSYS_PRTI, "size")) >= 0)
    f->defaults[w] = 0.001f;
  // The transform takes nine words, and offsets 0, 4 and 8 are the diagonal of a 3 by 3 matrix, so
  // a new particle starts with the identity.
  if ((w = PVFrame_FeatureWord(f, PSYS_PRTI, "xfrm")) >= 0)
    f->defaults[w] = f->defaults[w + 4] = f->defaults[w + 8] = 1.0f;
  if ((w = PVFrame_FeatureWord(f, PSYS_COLL, "time")) >= 0)
    f->defaults[w] = -1.0f;
}

void PVFrameInitFeatures(PVFrame *f) {
  f->inputMap = NULL;
  // Presence is sampled before anything is added, and the tests below allow for that. A vertex
  // with just torque gains angVel, and gains xfrm as well because the last test looks at torque
  // too.
  const int32_t vel = PVFrame_FeatureWord(f, PSYS_PRTI, "vel") >= 0;
  const int32_t force = PVFrame_FeatureWord(f, PSYS_PRTI, "force") >= 0;
  const int32_t angVel = PVFrame_FeatureWord(f, PSYS_PRTI, "angVel") >= 0;
  const int32_t torque = PVFrame_FeatureWord(f, PSYS_PRTI, "torque") >= 0;
  const int32_t xfrm = PVFrame_FeatureWord(f, PSYS_PRTI, "xfrm") >= 0;
  if (force && !vel)
    AddFeature(f, PSYS_PRTI, "vel");
  if (torque && !angVel)
    AddFeature(f, PSYS_PRTI, "angVel");
  if ((angVel || torque) && !xfrm)
    AddFeature(f, PSYS_PRTI, "xfrm");
  if (!f->scratch)
    f->scratch = MTSlotCreate(sizeof(PVFrameScratch), ScratchCleanup, f);
  // Read after the implied features went in, since they enlarge the vertex. One buffer is then
  // appended for each word that has none yet, keeping words.count equal to wordCount.
  f->wordCount = (int32_t)XCOM_METHOD(f->vertex, TVERTEX_SLOT_SIZE, TvSizeFn)(f->vertex);
  OrdSetMax(&f->words, (uint32_t)f->wordCount);
  while ((int32_t)f->words.count < f->wordCount)
    OrdAppend(&f->words, AVBCreateVCopy(AVB_CLASS_CHUNKED, 1, 0, NULL, 0));
  // The row order has to match the PVF_ indices, because word[k] and present[k] are later read as
  // word[PVF_POS], present[PVF_AGE] and so on.
  static const struct {
    uint32_t code;
    const char *name;
  } kKept[PVF_FEATURES] = {{PSYS_PRTI, "id"},     {PSYS_PRTI, "pos"},   {PSYS_PRTI, "vel"},
                           {PSYS_PRTI, "force"},  {PSYS_PRTI, "mass"},  {PSYS_PRTI, "age"},
                           {PSYS_PRTI, "pathLength"}, {PSYS_COLL, "val"}, {PSYS_COLL, "count"},
                           {PSYS_COLL, "time"},   {PSYS_PRTI, "angVel"}, {PSYS_PRTI, "torque"},
                           {PSYS_PRTI, "xfrm"},   {PSYS_PRTI, "posPrev"}};
  for (int32_t k = 0; k < PVF_FEATURES; k++) {
    f->word[k] = PVFrame_FeatureWord(f, kKept[k].code, kKept[k].name);
    f->present[k] = f->word[k] >= 0;
  }
  SetDefaults(f);
}

// Also serves as the failure path of PVFrameCreate, so the frame may be only partly built. The
// scratch slot goes while the frame is still allocated, and the frame's own memory goes last.
void PVFrameDestroy(PVFrame *f) {
  if (!f)
    return;
  for (uint32_t i = 0; i < f->words.count; i++)
    AVBDestroy(Word(f, (int32_t)i));
  OrdFree(&f->words);
  if (f->defaults)
    FreeHeap(f->defaults, (size_t)(f->wordCount ? f->wordCount : 1) * sizeof(float));
  if (f->scratch)
    MTSlotDestroy(f->scratch);
  PSim_ClearStages(f);
  OrdFree(&f->stages);
  if (f->lock)
    MTDestroyLock(f->lock);
  if (f->treeLock)
    MTDestroyRWLock(f->treeLock);
  OctreeDestroy(f->octree);
  AVBDestroy(f->state);
  if (f->freeSlots)
    LTabDestroy(f->freeSlots);
  XObjectRelease(f->vertex);
  FreeHeap(f, sizeof *f);
}

/* ---- Slot access --------------------------------------------------------------------------- */

PVFrameScratch *PVFrame_Scratch(PVFrame *f) {
  // The scratch is filled and read without a lock, so the code relies on each thread getting its
  // own from the slot.
  PVFrameScratch *s = (PVFrameScratch *)MTSlotGet(f->scratch);
  if (!s)
    CkptRecover(KXe_NOTFOUND);
  const size_t n = (size_t)(f->wordCount ? f->wordCount : 1);
  if (s->runs && (size_t)s->words != n)
    ScratchCleanup(s, NULL); /* made before the features were complete */
  if (!s->runs) {
    s->frame = f;
    s->words = (int32_t)n;
    s->runs = (float **)StdAlloc(n * sizeof(float *));
    s->pointers = (float **)StdAlloc(n * sizeof(float *));
    s->ints = (int32_t *)StdAlloc(n * sizeof(int32_t));
    memset(s->runs, 0, n * sizeof(float *));
    // A run length of zero makes the first PVFrame_Locate load the run pointers.
    s->runFirst = s->runLength = 0;
  }
  return s;
}

void PVFrame_LoadRuns(PVFrameScratch *s, uint32_t slot) {
  PVFrame *f = s->frame;
  // Starts at the maximum so that the first word's run replaces it. The shortest run wins, which
  // makes one offset good for every word's pointer.
  uint32_t length = UINT32_MAX;
  MTRWLockReadBegin(f->treeLock);
  for (int32_t w = 0; w < f->wordCount; w++) {
    uint32_t run = 0;
    s->runs[w] = (float *)AVBChunkGetRun(Word(f, w), slot, &run);
    if (run < length)
      length = run;
  }
  MTRWLockReadEnd(f->treeLock);
  s->runFirst = slot;
  s->runLength = f->wordCount ? length : 0;
}

// Returns the slot's offset into every s->runs pointer. With runs loaded at slot 100 and 50 long,
// slot 120 gives 20, while slot 150 is 50 past the start, forces a reload and gives 0. The first
// comparison keeps the unsigned subtraction from wrapping for earlier slots. A reload replaces the
// pointers, so an offset holds only until the next call with the same scratch.
uint32_t PVFrame_Locate(PVFrameScratch *s, uint32_t slot) {
  if (slot < s->runFirst || slot - s->runFirst >= s->runLength)
    PVFrame_LoadRuns(s, slot);
  return slot - s->runFirst;
}

// Returns NULL, and a length of 0 if one was asked for, when the slot is past the end. The count
// is tested under the read lock, so the buffers cannot grow between the test and the fetch.
int32_t *PVFrame_StateRun(PVFrame *f, uint32_t slot, uint32_t *length) {
  MTRWLockReadBegin(f->treeLock);
  int32_t *p = slot < Load(&f->slotCount) ? (int32_t *)AVBChunkGetRun(f->state, slot, length) : NULL;
  MTRWLockReadEnd(f->treeLock);
  if (!p && length)
    *length = 0;
  return p;
}

static int32_t *StateOf(PVFrame *f, uint32_t slot) { return PVFrame_StateRun(f, slot, NULL); }

/* The mapped word k of the input map (identity without a map). */
static int32_t Mapped(const PVFrameWordMap *map, int32_t k) { return map ? map->words[k] : k; }
static int32_t MappedCount(const PVFrame *f, const PVFrameWordMap *map) {
  return map ? map->count : f->wordCount;
}

/* ---- Adding and killing -------------------------------------------------------------------- */

/* Grows every buffer to length slots.  Under the frame's lock. */
static void GrowTo(PVFrame *f, uint32_t length) {
  // Its own checkpoint frame gives the write lock back before returning. AddParticle goes on to
  // PVFrame_Locate, which may read-lock the same lock and would otherwise wait on itself.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, WriteEndArm, f->treeLock);
  MTRWLockWriteBegin(f->treeLock);
  AVBChunkSetLength(f->state, length);
  for (int32_t w = 0; w < f->wordCount; w++)
    AVBChunkSetLength(Word(f, w), length);
  // Published after every buffer has grown, so a reader that sees the new count finds storage
  // behind each slot below it.
  Store(&f->slotCount, length);
  CkptEnd();
}

/* Add particle: 0, 0x80000009 outside a step.  Raises allocation failures. */
static KxResult AddParticle(PVFrame *f, const float *values, uint32_t *out) {
  // Written as a negated test so that a duration that is not a number is refused along with zero
  // and negative ones.
  if (!(f->stepDuration > 0.0))
    return PFRAME_NOSTEP;
  PVFrameScratch *s = PVFrame_Scratch(f);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return KXe_FAILED;
  }
  LockArmed(f);
  // May be cleared before the position is written: Rebuild needs the frame's lock, so it waits
  // until this add is done.
  __atomic_store_n(&f->octreeValid, 0, __ATOMIC_RELEASE);
  uint32_t slot = 0;
  // Fewer live particles than slots means a dead slot is waiting in freeSlots, and it is used
  // again before the buffers grow. Entries are stored as slot + 1, so slot 0 is kept as 1 and not
  // as a null pointer; the subtraction undoes that.
  if (f->liveCount < f->slotCount) {
    void *first = LTabFirst(f->freeSlots);
    slot = (uint32_t)((uintptr_t)first - 1);
    LTabRem(f->freeSlots, first);
  } else {
    slot = f->slotCount;
    GrowTo(f, slot + 1);
  }
  const uint32_t at = PVFrame_Locate(s, slot);
  // Defaults go into every word first, because a reused slot still holds its last particle's
  // values and an input map may cover only some of the words.
  for (int32_t w = 0; w < f->wordCount; w++)
    s->runs[w][at] = f->defaults[w];
  const PVFrameWordMap *map = f->inputMap;
  if (values)
    for (int32_t k = 0, n = MappedCount(f, map); k < n; k++)
      s->runs[Mapped(map, k)][at] = values[k];
  f->serial++;
  f->added++;
  Store(&f->liveCount, f->liveCount + 1);
  // Written after the caller's values, so an id passed in is replaced. Serials 1, 2, 3 and 4 give
  // 0.5, 0.25, 0.75 and 0.125, which spreads the ids evenly however many are made.
  if (f->present[PVF_ID])
    s->runs[f->word[PVF_ID]][at] = (float)RadicalInverse2(f->serial);
  // Without a map the caller's values cover all words, age included; with one, hasAge tells
  // whether they do. Otherwise the age is a random share of the step, as if the particle had been
  // born partway through it.
  if (f->present[PVF_AGE] && !(map ? map->hasAge : values != NULL))
    s->runs[f->word[PVF_AGE]][at] = (float)(NextRandom(&f->random) * f->stepDuration);
  // The previous position starts equal to the current one, so the new particle shows no movement
  // from before it existed.
  if (f->present[PVF_PPREV] && f->present[PVF_POS])
    for (int32_t c = 0; c < 3; c++)
      s->runs[f->word[PVF_PPREV] + c][at] = s->runs[f->word[PVF_POS] + c][at];
  *StateOf(f, slot) = 3;
  if (out)
    *out = slot;
  CkptEnd();
  return 0;
}

void PVFrame_Kill(PVFrame *f, uint32_t slot) {
  if (slot >= Load(&f->slotCount))
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  LockArmed(f);
  int32_t *state = StateOf(f, slot);
  // Bit 0 of the state means alive. Testing it makes a second kill of the same slot do nothing, so
  // the slot is not listed twice and liveCount is not lowered twice.
  if (*state & 1) {
    // Listed before the state changes, so if the table cannot grow, the particle stays alive and
    // the counters still agree.
    if (LTabAdd(f->freeSlots, (void *)(uintptr_t)(slot + 1)) < 0)
      CkptRecover(KXe_OUTOFMEMORY);
    *state = 2;
    Store(&f->liveCount, f->liveCount - 1);
    __atomic_store_n(&f->octreeValid, 0, __ATOMIC_RELEASE);
  }
  CkptEnd();
}

/* ---- Neighbours ---------------------------------------------------------------------------- */

/* Rebuilds the octree when it is invalid: under the frame's lock and the write lock. */
static void Rebuild(PVFrame *f) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  LockArmed(f);
  CkptArm1(1, WriteEndArm, f->treeLock);
  MTRWLockWriteBegin(f->treeLock);
  // Tested again under the locks, since another thread may have finished the rebuild while this
  // one waited.
  if (!__atomic_load_n(&f->octreeValid, __ATOMIC_ACQUIRE)) {
    OctreeClear(f->octree);
    const int32_t pw = f->word[PVF_POS];
    // Walks the slots one chunk run at a time. The run length comes from the state buffer and is
    // used for x, y and z too, so all buffers must break at the same slots. A frame without
    // positions ends up with an empty tree that still counts as valid.
    for (uint32_t slot = 0; pw >= 0 && slot < f->slotCount;) {
      uint32_t run = 0;
      const int32_t *state = (const int32_t *)AVBChunkGetRun(f->state, slot, &run);
      const float *x = (const float *)AVBChunkGetRun(Word(f, pw), slot, NULL);
      const float *y = (const float *)AVBChunkGetRun(Word(f, pw + 1), slot, NULL);
      const float *z = (const float *)AVBChunkGetRun(Word(f, pw + 2), slot, NULL);
      for (uint32_t i = 0; i < run; i++)
        if (state[i] & 1) {
          const FVector p = {x[i], y[i], z[i]};
          OctreeAddPoint(f->octree, &p, (void *)(uintptr_t)(slot + i));
        }
      slot += run;
    }
    __atomic_store_n(&f->octreeValid, 1, __ATOMIC_RELEASE);
  }
  CkptEnd();
}

static KxResult Neighbours(PVFrame *f, const float *position, double radius, int32_t maximum, int32_t *slots,
                           double *distances, int32_t *count) {
  if (count)
    *count = 0;
  if (!position)
    return KXe_BADARG;
  if (maximum <= 0)
    return 0;
  PVFrameScratch *s = PVFrame_Scratch(f);
  if (s->neighbourCapacity < maximum) {
    // The larger array is obtained before the old one is freed, so a failed allocation leaves the
    // scratch with a usable array and a matching capacity.
    OctreeNeighbor *grown = (OctreeNeighbor *)StdAlloc((size_t)maximum * sizeof(OctreeNeighbor));
    if (s->neighbours)
      FreeHeap(s->neighbours, (size_t)s->neighbourCapacity * sizeof(OctreeNeighbor));
    s->neighbours = grown;
    s->neighbourCapacity = maximum;
  }
  const Vector q = {position[0], position[1], position[2]};
  // An add or kill can make the tree stale between Rebuild and the read lock, so validity is
  // checked again under the lock. If it is gone, n stays -1 and the loop tries again. Rebuild is
  // called with no read lock held, because it needs the write lock.
  for (;;) {
    if (!__atomic_load_n(&f->octreeValid, __ATOMIC_ACQUIRE))
      Rebuild(f);
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return KXe_FAILED;
    }
    CkptArm1(1, ReadEndArm, f->treeLock);
    MTRWLockReadBegin(f->treeLock);
    int32_t n = -1;
    if (__atomic_load_n(&f->octreeValid, __ATOMIC_ACQUIRE)) {
      n = OctreeNearestNeighbors(f->octree, &q, radius, s->neighbours, maximum);
      for (int32_t i = 0; i < n; i++) {
        if (slots)
          slots[i] = (int32_t)(uintptr_t)s->neighbours[i].user;
        if (distances)
          distances[i] = sqrt(s->neighbours[i].distSq);
      }
    }
    CkptEnd();
    if (n >= 0) {
      if (count)
        *count = n;
      return 0;
    }
  }
}

/* ---- Word maps ----------------------------------------------------------------------------- */

PVFrameWordMap *PVFrame_WordMapBuild(PVFrame *f, XObject foreign) {
  // Builds the table from offsets in a foreign vertex to words of this frame. If pos sits at
  // offset 0 there and at word 1 here, with dimension 3, entries 0 to 2 become 1, 2 and 3. A
  // feature the frame lacks raises KXe_NOTFOUND, and the partial map is freed. A null foreign
  // vertex gives a map of no words, unlike a null map, which stands for all the frame's words in
  // order.
  PVFrameWordMap *volatile made = NULL;
  if (CKPT_BEGIN()) {
    PVFrame_WordMapFree(made);
    CkptPropagate();
    return NULL;
  }
  PVFrameWordMap *m = (PVFrameWordMap *)StdAlloc(sizeof *m);
  memset(m, 0, sizeof *m);
  made = m;
  const uint32_t size = foreign ? XCOM_METHOD(foreign, TVERTEX_SLOT_SIZE, TvSizeFn)(foreign) : 0;
  const uint32_t n = foreign ? XCOM_METHOD(foreign, TVERTEX_SLOT_COUNT, TvCountFn)(foreign) : 0;
  m->words = (int32_t *)StdAlloc((size_t)(size ? size : 1) * sizeof(int32_t));
  m->count = (int32_t)size;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t code = 0, offset = 0;
    const char *name = NULL;
    CkptMethod(XCOM_METHOD(foreign, TVERTEX_SLOT_INDEX, TvIndexFn)(foreign, (int32_t)i, &code, &name, &offset));
    const int32_t w = PVFrame_FeatureWord(f, code, name);
    if (w < 0)
      CkptRecover(KXe_NOTFOUND);
    const int32_t dim = VertexFeatureDimension(VertexFeatureIdent(code, name));
    // The second condition keeps a feature whose dimension runs past the foreign vertex's size
    // from writing beyond the array.
    for (int32_t k = 0; k < dim && offset + (uint32_t)k < size; k++)
      m->words[offset + (uint32_t)k] = w + k;
    if (code == PSYS_PRTI && name && !strcmp(name, "age"))
      m->hasAge = 1;
  }
  CkptEnd();
  return m;
}

void PVFrame_WordMapFree(PVFrameWordMap *m) {
  if (!m)
    return;
  if (m->words)
    FreeHeap(m->words, (size_t)(m->count ? m->count : 1) * sizeof(int32_t));
  FreeHeap(m, sizeof *m);
}

/* ---- "particle.frame" ---------------------------------------------------------------------- */

static PVFrame *FrameOf(XObject self) { return (PVFrame *)((XCOMInstance *)self->instance)->data; }

static XObject FrVertex(XObject self) { return FrameOf(self)->vertex; }
static int32_t FrSlotCount(XObject self) { return (int32_t)Load(&FrameOf(self)->slotCount); }
static int32_t FrLiveCount(XObject self) { return (int32_t)Load(&FrameOf(self)->liveCount); }

static KxResult FrAdd(XObject self, const float *values, int32_t *slot) {
  // Raised failures stop here and go back as a result code, so they do not unwind into the
  // object's caller. The other Fr methods that can raise do the same.
  if (CKPT_BEGIN())
    return CkptLatchCode();
  uint32_t at = 0;
  KxResult code = AddParticle(FrameOf(self), values, &at);
  CkptEnd();
  if (code >= 0 && slot)
    *slot = (int32_t)at;
  return code;
}

static KxResult FrKill(XObject self, int32_t slot) {
  if (slot < 0)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  PVFrame_Kill(FrameOf(self), (uint32_t)slot);
  CkptEnd();
  return 0;
}

static int32_t FrAlive(XObject self, int32_t slot) {
  PVFrame *f = FrameOf(self);
  if (slot < 0 || (uint32_t)slot >= Load(&f->slotCount))
    return 0;
  return *StateOf(f, (uint32_t)slot) & 1;
}

/* Read (write) a slot's values in the input map's layout. */
static KxResult FrTransfer(XObject self, int32_t slot, float *values, int32_t write) {
  // Checks the range but not the alive bit, so a dead slot can be read or written too. The values
  // array needs one entry per mapped word, or per frame word when there is no map.
  PVFrame *f = FrameOf(self);
  if (slot < 0 || (uint32_t)slot >= Load(&f->slotCount) || !values)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  PVFrameScratch *s = PVFrame_Scratch(f);
  const uint32_t at = PVFrame_Locate(s, (uint32_t)slot);
  const PVFrameWordMap *map = f->inputMap;
  for (int32_t k = 0, n = MappedCount(f, map); k < n; k++) {
    float *p = &s->runs[Mapped(map, k)][at];
    if (write)
      *p = values[k];
    else
      values[k] = *p;
  }
  // A write counts as a move whether or not the position changed, so the next neighbour query
  // rebuilds the tree.
  if (write && f->present[PVF_POS])
    __atomic_store_n(&f->octreeValid, 0, __ATOMIC_RELEASE);
  CkptEnd();
  return 0;
}
static KxResult FrRead(XObject self, int32_t slot, float *values) { return FrTransfer(self, slot, values, 0); }
static KxResult FrWrite(XObject self, int32_t slot, const float *values) {
  // Casting const away is sound here because the write path only reads from values.
  return FrTransfer(self, slot, (float *)values, 1);
}

static KxResult FrStateRun(XObject self, int32_t slot, int32_t **state, int32_t *length) {
  PVFrame *f = FrameOf(self);
  uint32_t run = 0;
  int32_t *p = slot < 0 ? NULL : PVFrame_StateRun(f, (uint32_t)slot, &run);
  if (!p)
    return 0x80000015;
  if (state)
    *state = p;
  if (length)
    *length = (int32_t)run;
  return 0;
}

static KxResult FrValuePointers(XObject self, int32_t slot, float **pointers, int32_t *length) {
  PVFrame *f = FrameOf(self);
  if (slot < 0 || (uint32_t)slot >= Load(&f->slotCount))
    return 0x80000015;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  PVFrameScratch *s = PVFrame_Scratch(f);
  const uint32_t at = PVFrame_Locate(s, (uint32_t)slot);
  const PVFrameWordMap *map = f->inputMap;
  // Pointers come in the input map's order; a null array skips them and just asks for the length.
  for (int32_t k = 0, n = MappedCount(f, map); pointers && k < n; k++)
    pointers[k] = s->runs[Mapped(map, k)] + at;
  // Counts the consecutive slots that all the pointers cover from this one on: a run of 50 with
  // the slot at offset 20 leaves 30.
  if (length)
    *length = (int32_t)(s->runLength - at);
  CkptEnd();
  return 0;
}

static KxResult FrNeighbours(XObject self, const float *position, double radius, int32_t maximum, int32_t *slots,
                             double *distances, int32_t *count) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  KxResult code = Neighbours(FrameOf(self), position, radius, maximum, slots, distances, count);
  CkptEnd();
  return code;
}

// Callers pick methods by position, so the order is part of the interface and entries cannot be
// moved. The first three places, which the usual COM layout gives to the base methods, are left
// NULL here.
static XCOMMethod gFrameMethods[14] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod)FrVertex,
    (XCOMMethod)FrSlotCount,
    (XCOMMethod)FrLiveCount,
    (XCOMMethod)FrAdd,
    (XCOMMethod)FrKill,
    (XCOMMethod)FrAlive,
    (XCOMMethod)FrRead,
    (XCOMMethod)FrWrite,
    (XCOMMethod)FrStateRun,
    (XCOMMethod)FrValuePointers,
    (XCOMMethod)FrNeighbours,
};

XObject PVFrameToExport(PVFrame *f) {
  // Returns NULL until PSys_DefineFrames has looked up the interface identifier.
  if (!f || !gFrameIID)
    return NULL;
  return XObjectAllocate("particle.frame", f, gFrameIID);
}

void PSys_DefineFrames(void) {
  gFrameIID = GUIDLookup(PFRAME_IID_TEXT);
  gTVertexIID = GUIDLookup(TVERTEX_IID_TEXT);
  // The guard lets this function run again without defining the object a second time.
  if (!XCOMObjectDefined("particle.frame")) {
    XCOMDefineObject("particle.frame", NULL);
    XCOMAddInterface("particle.frame", gFrameIID, gFrameMethods);
  }
  PSys_DefineWaterfall();
}
