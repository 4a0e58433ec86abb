/*
** The render geometry cache: per-frame collection of root surfaces (with
** proxy groups, instances, twins and bake targets), appending and removing,
** initialisation of counts and identifiers, clearing, the turntable, the
** queries and the cache lock.
**
** Failures travel by checkpoints: no automatic object with a destructor
** lives here; every half-made surface is armed to be destroyed.
*/
#include <stdarg.h>
#include <string.h>

#include <brevik/cache.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/hash.h>
#include <brevik/heap.h>
#include <brevik/matrix.h>
#include <brevik/mt.h>
#include <brevik/ord.h>
#include <brevik/port.h>
#include <brevik/vector.h>
#include <brevik/xtra.h>

#include "talmor/item.h"
#include "talmor/mbin.h"
#include "talmor/mesh.h"
#include "talmor/pvmath.h"
#include "talmor/rndjob.h"
#include "talmor/rndr.h"
#include "talmor/shade.h"
#include "talmor/svec.h"
#include "talmor/tblx.h"
#include "talmor/vertex.h"

#include "rndr/geocache_private.h"

// Collects a frame's surfaces into a cache and keeps them until it is cleared.
// GeoCacheGetRootSurfaces begins the frame and scans the tableau; a visited element becomes a
// surface that is set up, then entered in the flat array and in the linked list of the cache or of
// its group, with twins and instances made after it. GeoCacheInit then refreshes bounds, sums
// counts and gives identifiers. GeoCacheClear drops the hierarchy, the surfaces and the allocation
// slots, in that order. Raises unwind through armed actions, and work on shared records runs under
// the re-entrant mesh lock.
#define GEO_KEY_TBLE 0x54424C45 /* 'TBLE' */
#define GEO_KEY_TBLI 0x54424C49 /* 'TBLI' */
#define GEO_MIN_LIMIT 16777216ull
#define GEO_BASE_FEATURES 12

/* Lines on the "rndr" debug channel. */
static void Log(const char *fmt, ...) {
  if (!DBtest("rndr"))
    return;
  va_list args;
  va_start(args, fmt);
  DBVprintf("rndr", fmt, args);
  va_end(args);
}

static void EmptyBox(float box[6]) {
  box[0] = box[1] = box[2] = GEO_EMPTY_MIN;
  box[3] = box[4] = box[5] = GEO_EMPTY_MAX;
}

// Both comparisons are false for a NaN bound, so such a bound leaves the box as it was. A box of
// 2..5 on one axis joined with 1..4 becomes 1..5.
static void AddBox(float box[6], const float add[6]) {
  for (int i = 0; i < 3; i++) {
    if (add[i] < box[i])
      box[i] = add[i];
    if (add[i + 3] > box[i + 3])
      box[i + 3] = add[i + 3];
  }
}

static GeoSurface *SurfaceAt(const GeoCache *cache, uint32_t i) {
  return (GeoSurface *)cache->surfaces.elements[i];
}

// Accepts a NULL cache, and then only the render abort code counts. The relaxed load is enough
// because the word is merely polled and no other data is read on the strength of it.
int32_t GeoBuildAborted(const GeoCache *cache) {
  if (cache && cache->abortFlag && __atomic_load_n(cache->abortFlag, __ATOMIC_RELAXED))
    return 1;
  return RenderAborted() != 0;
}

const float kGeoZeroMotion[3] = {0.0f, 0.0f, 0.0f};

/* ---- Purpose vector types ------------------------------------------------------------------ */

static XObject gPurpose[GEO_PURPOSES];
// Set only once every type is complete, so a set that failed half-way is built again from the
// start.
static int32_t gPurposeMade;

// One row for each purpose index. A shorter row is padded with NULL, which ends the packet loop;
// the loop is also bounded by 5, so a full row needs no terminator.
static const char *const kPurposePackets[GEO_PURPOSES][5] = {
    {"displace"},
    {"sample.stencil"},
    {"sample.bump"},
    {"shade.output", "sample.mask", "sample.dissolve", "sample.driver"},
    {"shade.opacity", "sample.dissolve"},
    {"sample.dissolve"},
    {"surfFlags"},
    {"shadeFog"},
};

// Works on a half-made set too, since entries not reached yet are still NULL. Serves both as the
// armed failure action and as the hook run at the vector unit's last stop.
void GeoPurposeVTypesRelease(void) {
  for (int i = 0; i < GEO_PURPOSES; i++) {
    if (gPurpose[i])
      XObjectRelease(gPurpose[i]);
    gPurpose[i] = NULL;
  }
  gPurposeMade = 0;
}

XObject GeoPurposeVType(int32_t purpose) {
  if (purpose < 0 || purpose >= GEO_PURPOSES)
    return NULL;
  // The first request makes the types for all purposes at once; later ones only index the array.
  if (!gPurposeMade) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return NULL;
    }
    /* Made also outside a render life: released at the latest with the vector unit's life. */
    if (!SVecOnLastStop(GeoPurposeVTypesRelease))
      CkptRecover(KXe_FAILED);
    // Armed before the loop, so that a raise at any entry gives back the types made so far.
    CkptArm0(0, GeoPurposeVTypesRelease);
    for (int i = 0; i < GEO_PURPOSES; i++) {
      gPurpose[i] = VTypeAllocate("sample");
      if (!gPurpose[i])
        CkptRecover(KXe_OUTOFMEMORY);
      for (int k = 0; k < 5 && kPurposePackets[i][k]; k++)
        VTypeAddPacket(gPurpose[i], kPurposePackets[i][k], VTYPE_WRITE);
    }
    CkptEnd();
    gPurposeMade = 1;
  }
  return gPurpose[purpose];
}

/* ---- The cache lock ------------------------------------------------------------------------- */

/* The mesh cache's re-entrant section, entered through the mesh meta-data lock. */
void GeoCacheLock(void) { MeshMetaLock(NULL); }
void GeoCacheUnlock(void) { MeshMetaUnlock(NULL); }
int32_t GeoCacheTryLock(void) { return CacheTryCS(MeshCache()); }
int32_t GeoCacheLockedFromMainThread(void) { return CacheCSMainThreadLocks(MeshCache()); }
int32_t GeoCacheHeld(void) { return CacheHeldCS(MeshCache()); }

static void UnlockAction(void) { GeoCacheUnlock(); }

/* Enters the cache lock, armed to be left when the caller's frame unwinds. */
static void LockArmed(void) {
  GeoCacheLock();
  // Armed only after the lock is held, so an unwinding never leaves a section it did not enter.
  // Callers contain no unlock of their own: with 1 as first argument the action also runs at their
  // CkptEnd, whereas actions armed with 0 run only on failure.
  CkptArm0(1, UnlockAction);
}

/* ---- Attaching ---------------------------------------------------------------------------------- */

void GeoCacheAttachTableau(GeoCache *cache, Tableau *tableau, int32_t ownMaps) {
  // Without ownMaps the two maps stay as they are, and the collecting code skips its XtraSet calls
  // when they are NULL. With it, trackEvents makes the initialising loop attach the listener and
  // makes GeoCacheClear free the maps.
  cache->tableau = tableau;
  if (!ownMaps || !tableau)
    return;
  if (!cache->eltXtra)
    cache->eltXtra = XtraAlloc(GEO_KEY_TBLE, tableau, 0, NULL, NULL);
  if (!cache->instXtra)
    cache->instXtra = XtraAlloc(GEO_KEY_TBLI, tableau, 0, NULL, NULL);
  cache->trackEvents = 1;
}

void GeoCacheAttachTableauContext(GeoCache *cache, TxCon *context) { cache->txCon = context; }

/* ---- Allocation slots (their use is the memory unit's) ---------------------------------------- */

/* Frees a slot's chain of heap blocks: each begins with the next link and its byte size. */
void GeoSlotFreeBlocks(GeoAllocSlot *slot) {
  void *b = slot->blocks;
  while (b) {
    // Link and size are read before the block is freed, because they lie inside it.
    void *next = ((void **)b)[0];
    size_t size = ((size_t *)b)[1];
    FreeHeap(b, size);
    b = next;
  }
  // Also drops list heads such as freeNodes and the owner, leaving the slot empty and unclaimed.
  // The slot record itself is not freed here, since the shared slot is embedded in the cache.
  memset(slot, 0, sizeof *slot);
}

/* The per-thread release of a claimed slot (GeoSlotFor claims them): the slot is unclaimed. */
static void SlotRelease(void *value, void *data) {
  (void)data;
  // The value is the address of the thread's 8-byte cell, and the cell holds the slot pointer,
  // hence the double indirection.
  GeoAllocSlot *slot = value ? *(GeoAllocSlot **)value : NULL;
  if (!slot)
    return;
  GeoCacheLock();
  // Only the claim ends with the thread. The slot's blocks stay, because surfaces of the cache may
  // still use records in them; FreeThreadSlots frees them later.
  slot->owner = 0;
  GeoCacheUnlock();
}

static void FreeThreadSlots(GeoCache *cache) {
  for (uint32_t i = 0; i < cache->threadSlots.count; i++) {
    GeoAllocSlot *slot = (GeoAllocSlot *)cache->threadSlots.elements[i];
    // An entry is NULL when the allocation that should have filled it raised in GeoFrameBegin.
    if (!slot)
      continue;
    GeoSlotFreeBlocks(slot);
    FreeHeap(slot, sizeof *slot);
  }
  OrdFree(&cache->threadSlots);
}

static void DestroySlotKey(GeoCache *cache) {
  // The key goes before the slots, because its release function writes to the slot a thread had
  // claimed.
  if (cache->slotKey)
    MTSlotDestroy(cache->slotKey);
  cache->slotKey = NULL;
  FreeThreadSlots(cache);
}

static void DestroySlotKeyAction(void *cache) { DestroySlotKey((GeoCache *)cache); }

/*
** The frame's beginning (also the volume cache's): the slots on the first
** call, the memory limit, the abort word, a fresh vector type.  Raises.
*/
void GeoFrameBegin(GeoCache *cache, RenderSettings *frame) {
  // The key doubles as the mark that slots exist. A failure below resets it to NULL, so the next
  // frame tries again from the start.
  if (!cache->slotKey) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    CkptArm1(0, DestroySlotKeyAction, cache);
    cache->slotKey = MTSlotCreate(8, SlotRelease, cache);
    if (!cache->slotKey)
      CkptRecover(KXe_OUTOFMEMORY);
    OrdInit(&cache->threadSlots);
    // One slot more than there are processors: 8 processors give 9 slots.
    const int32_t n = MTSysNumProcessors() + 1;
    for (int32_t i = 0; i < n; i++) {
      /* The entry first, then its slot: a failure leaves every slot made in the list. */
      OrdAppend(&cache->threadSlots, NULL);
      cache->threadSlots.elements[i] = StdAlloc(sizeof(GeoAllocSlot));
    }
    CkptEnd();
  }
  cache->useSharedSlot = 0;
  uint64_t limit = RenderCacheSize();
  // Smaller limits are raised to the minimum: 1000000 becomes 16777216, while 20000000 stands.
  cache->memLimit = limit < GEO_MIN_LIMIT ? GEO_MIN_LIMIT : limit;
  cache->segmentBuildMs = cache->surfaceBuildMs = 0;
  /* The settings record carries no abort word of its own: the render abort code is the test. */
  cache->abortFlag = NULL;
  cache->maxBump = 0;
  cache->frame = frame;
  if (cache->vtype)
    XObjectRelease(cache->vtype);
  // Cleared before the allocation, so that a raise in it cannot leave the released type behind to
  // be released again by GeoCacheClear.
  cache->vtype = NULL;
  cache->vtype = VTypeAllocate("sample");
  if (!cache->vtype)
    CkptRecover(KXe_OUTOFMEMORY);
}

/* ---- Appending and removing ------------------------------------------------------------------- */

static void Enter(GeoCache *cache, GeoSurface *surface) {
  OrdAppend(&cache->surfaces, surface); /* first: a raise here leaves nothing linked */
  if (cache->watchList)
    OrdAppend(cache->watchList, surface);
  // Children of groups come through here as well, so the array and this count cover both kinds of
  // surface, while the list from firstSurface holds no group children.
  cache->nSrfs++;
}

// Puts an instance directly behind its master, so instances end up in reverse order of appending:
// master M with instances 0, 1 and 2 appended in turn gives M, 2, 1, 0. A master counts as linked
// here when it has a successor or is the last surface. The flat array keeps the order of appending
// instead.
void GeoCacheAppendSurface(GeoCache *cache, GeoSurface *surface) {
  Enter(cache, surface);
  GeoSurface *m = surface->master;
  /* A master that is a group's child is not in this list: the surface then goes to the end. */
  if (m && !m->proxyParent && (m->next || cache->lastSurface == m)) {
    surface->prev = m;
    surface->next = m->next;
    if (m->next)
      m->next->prev = surface;
    else
      cache->lastSurface = surface;
    m->next = surface;
    return;
  }
  surface->next = NULL;
  surface->prev = cache->lastSurface;
  if (cache->lastSurface)
    cache->lastSurface->next = surface;
  else
    cache->firstSurface = surface;
  cache->lastSurface = surface;
}

// A group uses its segments field as the head of its child surfaces, so code reading that field
// must test GEOf5_GROUP before it casts.
void ProxyAppendSurface(GeoSurface *group, GeoSurface *surface) {
  Enter(group->cache, surface);
  surface->next = NULL;
  surface->prev = group->lastChild;
  if (group->lastChild)
    group->lastChild->next = surface;
  else
    group->segments = surface;
  group->lastChild = surface;
}

// Unlinks the surface without destroying it; the caller still owns it afterwards.
void GeoCacheRemoveSurface(GeoCache *cache, GeoSurface *surface) {
  if (surface->prev)
    surface->prev->next = surface->next;
  else if (cache->firstSurface == surface)
    cache->firstSurface = surface->next;
  if (surface->next)
    surface->next->prev = surface->prev;
  else if (cache->lastSurface == surface)
    cache->lastSurface = surface->prev;
  surface->next = surface->prev = NULL;
  OrdRemoveElt(&cache->surfaces, surface);
  cache->nSrfs--;
  // While nSegs is 0 the totals have not been taken, and subtracting this surface's counts would
  // make them negative.
  if (cache->nSegs != 0) {
    cache->nSegs -= surface->nSegs;
    cache->nVrts -= surface->nVrts;
    cache->nPols -= surface->nPols;
  }
}

/* ---- Surface setup ---------------------------------------------------------------------------- */

typedef int32_t (*VertexSizeFn)(XObject self);

/* The element's vertex floats less the twelve standard ones. */
int32_t GeoElementExtraFeatures(TableauElt *element) {
  // A vertex of 14 floats gives 2. An element without a vertex gives -12, and SurfaceSetup refuses
  // negative results.
  XObject vertex = TableauEltVertex(element);
  if (!vertex)
    return -GEO_BASE_FEATURES;
  return XCOM_METHOD(vertex, TVERTEX_SLOT_SIZE, VertexSizeFn)(vertex) - GEO_BASE_FEATURES;
}

/* The surface setup; 1 when set up, 0 when the element is refused.  Raises. */
static int32_t SurfaceSetup(GeoSurface *s) {
  int32_t n = GeoElementExtraFeatures(s->elt);
  // With this flag the element is accepted whatever its vertex size. Otherwise a negative count,
  // or one above the frame's extraVertexFeatures, refuses it: 15 floats give 3, which fails under
  // a limit of 2. Without a frame there is no upper limit.
  if (s->flags4 & GEOf4_NO_FEATURES) {
    n = 0;
  } else if (n < 0 || (s->frame && n > s->frame->extraVertexFeatures)) {
    return 0;
  }
  // A group takes no shader from its element, so GEOf5_GROUP must be set before the setup runs, as
  // ProxyVisit does.
  if (!(GeoFlags5(s) & GEOf5_GROUP)) {
    XObject shader = TableauEltShader(s->elt);
    s->meshBin = shader ? SurfaceShaderToMeshBin(shader) : NULL;
    s->shaderType = shader ? (int32_t)LShaderType(shader) : 0;
  }
  s->nFeat = n;
  GeoSurfaceSetupTransforms(s);
  const int32_t r = GeoSurfaceSetupShading(s);
  GeoSurfaceWorldBox(s);
  return r;
}

int32_t GeoCacheSurfaceSetup(GeoSurface *surface) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  LockArmed();
  const int32_t r = SurfaceSetup(surface);
  CkptEnd();
  return r;
}

void GeoCacheSurfaceSetupGeo(GeoSurface *surface) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  LockArmed();
  GeoSurfaceSetupTransforms(surface);
  CkptEnd();
}

void GeoCacheSurfaceClear(GeoSurface *surface) {
  GeoCacheLock();
  GeoSurfaceRelease(surface);
  GeoCacheUnlock();
}

void GeoCacheSurfaceClearGeo(GeoSurface *surface) {
  GeoCacheLock();
  GeoSurfaceReleaseGeometry(surface);
  GeoCacheUnlock();
}

/* ---- Collecting root surfaces ----------------------------------------------------------------- */

static void DestroyAction(void *surface) { GeoSurfaceDestroy((GeoSurface *)surface); }

static void AppendTo(GeoCollect *c, GeoSurface *s) {
  if (c->group)
    ProxyAppendSurface(c->group, s);
  else
    GeoCacheAppendSurface(c->cache, s);
}

/* A fresh surface of the context's element, armed to be destroyed should the frame fail. */
static GeoSurface *NewSurface(GeoCollect *c, TableauElt *element) {
  GeoSurface *s = GeoSurfaceAlloc();
  // Armed in the caller's checkpoint frame, so the caller must have opened one. Until its CkptEnd
  // a raise destroys the surface; after it the surface belongs to the list it was appended to.
  CkptArm1(0, DestroyAction, s);
  s->elt = element;
  s->cache = c->cache;
  s->frame = c->frame;
  s->proxyParent = c->group;
  // Marks a surface that is no numbered instance; SurfaceId adds 1 to the index, so -1 contributes
  // nothing there.
  s->instIndex = -1;
  if (c->noFeatures)
    s->flags4 |= GEOf4_NO_FEATURES;
  return s;
}

/* Shares the source's shading: the bump, stencil, output and opacity slices. */
static void Borrow(GeoSurface *d, GeoSurface *source) {
  // The flag tells later code that the slices belong to the source; GeoCacheUpdateVType, for one,
  // skips such surfaces. The displacement slice is not among the borrowed ones, and MakeInstance
  // copies it separately.
  d->flags1 |= GEOf1_SHARES_SHADING;
  d->shadingSource = source;
  d->bumpSlice = source->bumpSlice;
  d->stencilSlice = source->stencilSlice;
  d->outputSlice = source->outputSlice;
  d->opacitySlice = source->opacitySlice;
}

/* The instance surface of instance i of S. */
static void MakeInstance(GeoCollect *c, GeoSurface *S, int32_t i) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  GeoCache *cache = c->cache;
  GeoSurface *inst = GeoSurfaceAlloc();
  CkptArm1(0, DestroyAction, inst);
  inst->flags0 |= GEOf0_INSTANCED;
  // The master is marked as well, so either side shows that its geometry is used more than once.
  S->flags0 |= GEOf0_INSTANCED;
  inst->instIndex = i;
  inst->master = S;
  inst->elt = S->elt;
  inst->cache = S->cache;
  inst->frame = S->frame;
  inst->meshBin = S->meshBin;
  inst->proxyParent = S->proxyParent;
  GeoSurfaceInstanceTransforms(S, inst, i);
  TableauInst *ti = TableauInstByIndex(S->elt, i);
  XObject shader = ti ? TableauInstShader(ti) : NULL;
  if (cache->instXtra && ti)
    XtraSet((Xtra *)cache->instXtra, ti, inst);
  // Picks whose shading to share. If the element has shader A, an instance with A shares with S;
  // one with B shares with memoSurface when memoShader is B; any other shader leaves source NULL
  // and gets slices of its own. An instance without a shader never shares.
  GeoSurface *source = NULL;
  if (shader && shader == TableauEltShader(S->elt))
    source = S;
  else if (shader && shader == cache->memoShader)
    source = cache->memoSurface;
  if (source) {
    Borrow(inst, source);
    inst->displaceSlice = source->displaceSlice;
  } else {
    inst->flags1 &= (uint8_t)~GEOf1_SHARES_SHADING;
  }
  GeoSurfaceCopyShading(inst, source ? source : S);
  if (!source)
    GeoSurfaceSliceShader(inst); /* another shader: slices of its own */
  // Appended only when fully set up; until then the armed action is all that would release it.
  AppendTo(c, inst);
  CkptEnd();
}

static int32_t FrameHas(const RenderSettings *frame, uint32_t flag) {
  return frame && (frame->renderFlags & flag) != 0;
}

// Returns 0 on every path, also on abort or refusal. An abort is told through c->aborted, which
// keeps the cache from being marked complete.
static int32_t SurfaceVisit(void *data, TableauElt *element) {
  GeoCollect *c = (GeoCollect *)data;
  if (PreviewIsAborted()) {
    c->aborted = 1;
    return 0;
  }
  // A segment left pending by earlier work is welded when the next element begins. The last one
  // has no successor, so the functions that drive the scan weld it afterwards.
  if (c->pending) {
    GeoSegmentWeld(c->pending);
    c->pending = NULL;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  GeoCache *cache = c->cache;
  GeoSurface *s = NewSurface(c, element);
  if (!SurfaceSetup(s)) {
    // The frame is closed first, which disarms the destroy action; the surface is then destroyed
    // by hand, exactly once.
    CkptEnd();
    GeoSurfaceDestroy(s);
    return 0;
  }
  if (cache->eltXtra)
    XtraSet((Xtra *)cache->eltXtra, element, s);
  AppendTo(c, s);
  // From here the list owns the surface. A raise while twins or instances are made must not
  // destroy it, so its frame ends before they begin.
  CkptEnd();
  c->last = s;
  RenderSettings *frame = c->frame;
  if (FrameHas(frame, RENDERf_MULTI_GEO) &&
      (s->flags1 & (GEOf1_UNBOUNDED_HINT | GEOf1_DISPLACED | GEOf1_FUR)))
    GeoSurfaceMakeCoarseTwin(s);
  if (frame && frame->renderMode > 4) {
    // Needs at least two extra features, since the bake border code reads features 0 and 1 as the
    // UV pair.
    if (s->nFeat > 1 && TableauEltBakeOK(element))
      GeoSurfaceMakeBakeTwin(s);
    if (cache->txCon && TableauTestBakeSurfaceItem(cache->tableau, TableauEltItem(element)))
      s->flags4 |= GEOf4_BAKE_TARGET;
    else
      s->flags4 &= (uint8_t)~GEOf4_BAKE_TARGET;
  }
  // Instances come after the master's setup and append, because they copy its slices and are
  // linked directly behind it.
  const int32_t n = TableauInstCount(element);
  for (int32_t i = 0; i < n; i++)
    MakeInstance(c, s, i);
  if (cache->vtype && s->vtype)
    VTypeMerge(cache->vtype, s->vtype);
  return 0;
}

void GeoCollectInstanceSurface(GeoCollect *c, GeoSurface *master, int32_t index) {
  MakeInstance(c, master, index);
}

GeoSurface *GeoCollectElementSurface(GeoCollect *c, TableauElt *element) {
  // Reset first, so that an aborted or refused element returns NULL and not the surface of an
  // earlier call. The result is the element's own surface, never one of its instances.
  c->last = NULL;
  SurfaceVisit(c, element);
  return c->last;
}

static void ProxyVisit(void *data, TableauElt *element) {
  GeoCollect *c = (GeoCollect *)data;
  if (PreviewIsAborted()) {
    c->aborted = 1;
    return;
  }
  if (c->pending) {
    GeoSegmentWeld(c->pending);
    c->pending = NULL;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  GeoCache *cache = c->cache;
  GeoSurface *s = NewSurface(c, element);
  // Set before SurfaceSetup, which decides by it whether to look up a shader.
  GeoFlags5Set(s, GEOf5_GROUP);
  if (!SurfaceSetup(s)) {
    CkptEnd();
    GeoSurfaceDestroy(s);
    return;
  }
  s->flags2 |= GEOf2_VISIBILITY;
  s->flags3 |= GEOf3_VISIBILITY | GEOf3_OPTION;
  if (cache->eltXtra)
    XtraSet((Xtra *)cache->eltXtra, element, s);
  // Goes straight to the cache's list and not through AppendTo, as a proxy group is a root even
  // when found inside another group.
  GeoCacheAppendSurface(cache, s);
  CkptEnd();
  c->last = s;
  if (c->frame && c->frame->renderMode > 4) {
    if (TableauEltBakeOK(element) ||
        (cache->txCon && TableauTestBakeSurfaceItem(cache->tableau, TableauEltItem(element))))
      s->flags4 |= GEOf4_BAKE_TARGET;
  }
}

static const TableauSoupFuncs kCollect = {NULL, SurfaceVisit, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL};

/*
** GeoCollectGroupChildren (group): the proxy's own elements sampled, then
** each sub-element in index order: a nested proxy becomes a group surface
** of the cache's own list, a surface element a child of the group (with
** its instances).  0 when the preview was aborted on the way.  Raises.
*/
int32_t GeoCollectGroupChildren(GeoSurface *group) {
  GeoCollect c;
  memset(&c, 0, sizeof c);
  c.frame = group->frame;
  c.cache = group->cache;
  c.group = group;
  TableauElt *e = group->elt;
  if (!e)
    return 1;
  // Sampled before the count is read, so that the sub-elements it yields are included.
  TableauProxyEltSample(e);
  const int32_t n = TableauEltSubCount(e);
  for (int32_t i = 0; i < n && !c.aborted; i++) {
    TableauElt *sub = TableauEltSubByIndex(e, i);
    // A missing sub-element gets a value meant to match neither kind below, and so is passed over.
    const uint32_t kind = sub ? TableauEltType(sub) : ~0u;
    if (kind == TABLEAU_PROXY) {
      c.group = NULL; /* a nested proxy is a root of its own */
      ProxyVisit(&c, sub);
      // Restored, or the following surface elements would land in the cache's list and not in the
      // group.
      c.group = group;
    } else if (kind == TABLEAU_SURFACE) {
      SurfaceVisit(&c, sub);
    }
  }
  if (c.pending)
    GeoSegmentWeld(c.pending);
  return !c.aborted;
}

void GeoCacheGetRootSurfaces(GeoCache *cache, RenderSettings *frame, void *reserved) {
  GeoFrameBegin(cache, frame);
  GeoCollect c;
  memset(&c, 0, sizeof c);
  c.frame = frame;
  c.cache = cache;
  c.reserved = reserved;
  // With nothing to scan, the empty cache already counts as complete.
  if (!cache->tableau) {
    cache->complete = 1;
    return;
  }
  // Unless proxies are to be expanded, exploding is switched off and each proxy becomes a group
  // before the surfaces are scanned. Without a frame this step is skipped.
  if (frame && !(frame->renderFlags & RENDERf_PROXY_EXPAND)) {
    TableauSetExplode(cache->tableau, 0);
    TableauScan(cache->tableau, TABLEAU_PROXY, NULL, NULL, ProxyVisit, &c);
  }
  TableauAllSurfaces(cache->tableau, NULL, &kCollect, &c);
  if (c.pending)
    GeoSegmentWeld(c.pending);
  // An aborted scan leaves the flag alone, so the cache does not pass for a full collection.
  if (!c.aborted)
    cache->complete = 1;
}

/* ---- Group walks ------------------------------------------------------------------------------ */

static void BakeWalk(GeoSurface *first) {
  for (GeoSurface *s = first; s; s = s->next) {
    const uint8_t f5 = GeoFlags5(s);
    if ((f5 & GEOf5_GROUP) && (s->flags4 & GEOf4_BAKE_TARGET) && !(f5 & GEOf5_VALIDATED)) {
      // Validated before its children are walked, and the VALIDATED test keeps a group from being
      // done twice. The loop reads s->next only after this call, so surfaces linked behind s in
      // the meantime are visited too.
      GeoSurfaceValidate(s);
      BakeWalk((GeoSurface *)s->segments);
    }
  }
}

void GeoCacheGetBakeSurfaces(GeoCache *cache) { BakeWalk(cache->firstSurface); }

static void MatchWalk(GeoSurface *first, Ord *out, GeoSurfaceFilterFunc filter, void *data) {
  for (GeoSurface *s = first; s; s = s->next) {
    // Refusing a group leaves out its whole subtree, as the walk never descends into it. A NULL
    // filter accepts everything.
    if (filter && !filter(data, s))
      continue;
    if (!(GeoFlags5(s) & GEOf5_GROUP)) {
      OrdAppend(out, s);
      continue;
    }
    // The group itself is not put in the result, only its matching descendants; it is validated
    // before its child list is read.
    GeoSurfaceValidate(s);
    MatchWalk((GeoSurface *)s->segments, out, filter, data);
  }
}

void GeoCacheGetMatchingSurfaces(GeoCache *cache, Ord *out, GeoSurfaceFilterFunc filter,
                                 void *data) {
  MatchWalk(cache->firstSurface, out, filter, data);
}

/* ---- Initialising ------------------------------------------------------------------------------ */

typedef struct Totals {
  float box[6];
  // Doubles hold whole numbers exactly up to 2^53, far beyond the 32-bit counts they add up.
  double nSegs, nVrts, nPols;
} Totals;

/* Steps a to e of the initialising loop for one surface. */
static void InitSurface(GeoSurface *s, Totals *t) {
  // The bounds are refreshed before the box is added. AddExisting leaves this step out and takes
  // the box as it stands.
  GeoSurfaceRefreshBounds(s);
  AddBox(t->box, s->worldBox);
  t->nSegs += s->nSegs;
  t->nVrts += s->nVrts;
  t->nPols += s->nPols;
}

static void AddExisting(GeoSurface *s, Totals *t) {
  AddBox(t->box, s->worldBox);
  t->nSegs += s->nSegs;
  t->nVrts += s->nVrts;
  t->nPols += s->nPols;
}

static uint32_t SurfaceId(const GeoSurface *s, uint32_t i) {
  // Without a mesh bin the identifier is the array position and so depends on the order of
  // collection. With one it comes from names, and is the same wherever the surface stands.
  if (!s->meshBin)
    return i;
  const char *synth = MeshBinSynthName(s->meshBin);
  uint32_t h = HashStringIndex(synth ? synth : "");
  if (s->elt) {
    CineItem *item = TableauEltItem(s->elt);
    const char *name = item ? CineItemUniqueName(item) : NULL;
    h ^= HashStringIndex(name ? name : "");
  }
  // Tells instances from their master: if the names hash to 0x40, the master gets 0x40, instance 0
  // gets 0x41 and instance 2 gets 0x43. The result is a hash, so two surfaces may still share a
  // value.
  if (s->master)
    h ^= (uint32_t)(s->instIndex + 1);
  return h;
}

static void PrintSizes(void) {
  Log("sizeof (GeoSurface) = %d\n", (int)sizeof(GeoSurface));
  Log("sizeof (GeoSegment) = %d\n", (int)sizeof(GeoSegment));
  Log("sizeof (GeoVert)    = %d\n", (int)sizeof(GeoVert));
  Log("sizeof (GeoPoly)    = %d\n", (int)sizeof(GeoPoly));
  Log("sizeof (GeoItem)    = %d\n", (int)sizeof(GeoItem));
  Log("sizeof (GeoNode)    = %d\n", (int)sizeof(GeoNode));
}

static void StoreTotals(GeoCache *cache, const Totals *t) {
  memcpy(cache->bounds, t->box, sizeof cache->bounds);
  // The three counts change together under the render lock when there is one; the bounds are
  // written before it is taken.
  MTLock lock = RenderLock();
  if (lock)
    MTLockLock(lock);
  cache->nSegs = t->nSegs;
  cache->nVrts = t->nVrts;
  cache->nPols = t->nPols;
  if (lock)
    MTLockUnlock(lock);
  PrintSizes();
}

static void AttachListener(GeoCache *cache) {
  // The listening flag keeps a repeated initialisation from attaching a second time; GeoCacheClear
  // detaches and resets it.
  if (cache->trackEvents && !cache->listening && cache->tableau) {
    PortAttach(TableauEventPort(cache->tableau), cache, GeoCacheListener);
    cache->listening = 1;
  }
}

/* The identifier loop: each surface (and its twins) counted by each, srfId recomputed. */
static void IdLoop(GeoCache *cache, void (*each)(GeoSurface *, Totals *), Totals *t) {
  memset(t, 0, sizeof *t);
  EmptyBox(t->box);
  for (uint32_t i = 0; i < cache->surfaces.count; i++) {
    GeoSurface *s = SurfaceAt(cache, i);
    each(s, t);
    s->srfId = SurfaceId(s, i);
    // Twins are reached through their surface. They add to the totals but take its identifier, so
    // results under either can be matched.
    GeoSurface *twins[2] = {s->coarseTwin, s->bakeTwin};
    for (int k = 0; k < 2; k++) {
      if (!twins[k])
        continue;
      each(twins[k], t);
      twins[k]->srfId = s->srfId;
    }
  }
}

static void InitLoop(GeoCache *cache) {
  Totals t;
  IdLoop(cache, InitSurface, &t);
  AttachListener(cache);
  StoreTotals(cache, &t);
}

void GeoCacheInit(GeoCache *cache) { InitLoop(cache); }

void GeoCacheReInit(GeoCache *cache) {
  GeoSlotsReturn(cache);
  Totals t;
  // Sums the bounds and counts already stored, without refreshing them, and attaches no listener.
  IdLoop(cache, AddExisting, &t);
  StoreTotals(cache, &t);
}

/* GeoCachePopulate: with buildHierarchy the cache-level hierarchy is built afresh. */
void GeoCachePopulate(GeoCache *cache, int32_t buildHierarchy) {
  for (uint32_t i = 0; i < cache->surfaces.count; i++) {
    GeoSurface *s = SurfaceAt(cache, i);
    // Instances are skipped because their geometry is the master's. The count is read on each
    // pass, so surfaces added while sampling are sampled too.
    if (!s->master && s->elt)
      GeoSurfaceSample(s);
  }
  InitLoop(cache);
  if (buildHierarchy) {
    // The old hierarchy is released first, since its leaves describe the surfaces as they were
    // before sampling.
    GeoCacheDeoptimize(cache);
    GeoCacheOptimize(cache);
  }
}

/* ---- Clearing and dropping the cache-level hierarchy ---------------------------------------------------------------------------------- */

void GeoCacheDeoptimize(GeoCache *cache) {
  GeoCacheLock();
  // Takes the cache lock again inside this one, which works because the section is re-entrant.
  GeoBoxTreeFree(cache, cache->rootNode);
  cache->rootNode = NULL;
  AlignedFree(cache->packedNodes); /* 64-aligned */
  cache->packedNodes = NULL;
  cache->soleRoot = 0;
  // The freed size is computed from nPackedSurfaces, so the count may be zeroed only afterwards.
  if (cache->packedSurfaces)
    FreeHeap(cache->packedSurfaces, (size_t)cache->nPackedSurfaces * sizeof(GeoSurface *));
  cache->packedSurfaces = NULL;
  cache->nPackedSurfaces = 0;
  GeoCacheUnlock();
}

static void ResetStatistics(GeoCache *cache) {
  // Minima start at the largest 32-bit integer and maxima at 0, so the first leaf replaces both: a
  // leaf of 3 sets each to 3.
  cache->cacheLeafMin = cache->surfaceSegMin = cache->surfaceLeafMin = 2147483647;
  cache->segmentPolyMin = cache->segmentLeafMin = 2147483647;
  cache->cacheLeafMax = cache->cacheDepthMax = 0;
  cache->surfaceSegMax = cache->surfaceLeafMax = cache->surfaceDepthMax = 0;
  cache->segmentPolyMax = cache->segmentLeafMax = cache->segmentDepthMax = 0;
}

void GeoCacheClear(GeoCache *cache) {
  GeoCacheLock();
  cache->generation++; /* the buckets' last occluders go with the surfaces */
  // Directs record handling to the shared slot during the teardown, whichever thread clears the
  // cache; reset at the end.
  cache->useSharedSlot = 1;
  // The hierarchy goes before the surfaces, as its leaves point to them.
  GeoCacheDeoptimize(cache);
  GeoSurface *s = cache->firstSurface;
  while (s) {
    // Read before the surface is destroyed, as the link lies inside it.
    GeoSurface *next = s->next;
    GeoSurfaceDestroy(s);
    s = next;
  }
  if (cache->vtype)
    XObjectRelease(cache->vtype);
  cache->vtype = NULL;
  cache->firstSurface = cache->lastSurface = NULL;
  // The remembered surface has just been destroyed; a kept memo would let a later instance borrow
  // from freed memory.
  cache->memoShader = NULL;
  cache->memoSurface = NULL;
  OrdFree(&cache->surfaces);
  OrdFree(&cache->bakeSurfaces);
  if (cache->trackEvents) {
    XtraFree((Xtra *)cache->eltXtra);
    XtraFree((Xtra *)cache->instXtra);
    // Must happen while cache->tableau is still set, as the port is found through it.
    if (cache->listening && cache->tableau)
      PortDetach(TableauEventPort(cache->tableau), cache);
  }
  cache->trackEvents = cache->listening = 0;
  cache->eltXtra = cache->instXtra = NULL;
  cache->tableau = NULL;
  cache->nSegs = cache->nVrts = cache->nPols = 0;
  cache->nSrfs = 0;
  // Slots are freed only after the surfaces, whose records lie in their blocks. A NULL key means
  // no frame ever began, or the slots are already gone.
  if (cache->slotKey) {
    DestroySlotKey(cache);
    GeoSlotFreeBlocks(&cache->sharedSlot);
  }
  // Zeroed after all releases, because returning records subtracts from these counters.
  cache->nNodes = cache->nPackedNodes = cache->nGeoNodes = 0;
  cache->vertBytes = cache->polyBytes = cache->itemBytes = 0;
  cache->nodeBytes = cache->geoNodeBytes = cache->cornerBytes = 0;
  cache->complete = 0;
  cache->loadClock = 0;
  ResetStatistics(cache);
  cache->useSharedSlot = 0;
  GeoCacheUnlock();
}

/* ---- Queries ------------------------------------------------------------------------------------ */

int32_t GeoCacheComplete(const GeoCache *cache) { return cache->complete; }
int32_t GeoCacheHasNonTriangles(const GeoCache *cache) { return cache->nonTriangles; }

int32_t GeoCacheHasTransforms(const GeoCache *cache) {
  for (uint32_t i = 0; i < cache->surfaces.count; i++)
    if (SurfaceAt(cache, i)->flags0 & GEOf0_HAS_XFRM)
      return 1;
  return 0;
}

int32_t GeoSurfaceTestScope(const GeoSurface *surface, int32_t scope) {
  // Zero on either side matches everything: a surface of type 2 passes scopes 0 and 2 but not 1,
  // and one of type 0 passes all.
  return scope == 0 || surface->shaderType == 0 || surface->shaderType == scope;
}

void GeoSurfaceSetInvisible(GeoSurface *surface) {
  // Only flags change; the surface stays in the lists and totals, so instances that show its
  // geometry keep working.
  surface->flags2 &= (uint8_t)~GEOf2_VISIBILITY;
  surface->flags3 &= (uint8_t)~GEOf3_VISIBILITY;
  GeoFlags5Set(surface, GEOf5_INVISIBLE);
}

GeoSurface *GeoCacheLookupLightSurface(const GeoCache *cache, const void *light) {
  // A NULL light finds the first surface that has none.
  for (uint32_t i = 0; i < cache->surfaces.count; i++)
    if (SurfaceAt(cache, i)->light == light)
      return SurfaceAt(cache, i);
  return NULL;
}

void GeoCacheEnumerateSurfaces(GeoCache *cache, GeoSurfaceVisitFunc callback, void *data) {
  // The count is read on each pass, so surfaces the callback appends are visited as well.
  for (uint32_t i = 0; i < cache->surfaces.count; i++)
    callback(data, SurfaceAt(cache, i));
}

void GeoCacheValidate(GeoCache *cache) {
  for (uint32_t i = 0; i < cache->surfaces.count; i++)
    if (!SurfaceAt(cache, i)->light)
      GeoSurfaceValidate(SurfaceAt(cache, i));
}

static void ReleaseObject(void *object) { XObjectRelease((XObject)object); }

void GeoCacheUpdateVType(GeoCache *cache) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  if (cache->vtype)
    XObjectRelease(cache->vtype);
  // The field stays NULL until the new type is complete. On a raise the unfinished type is
  // released and the cache holds none.
  cache->vtype = NULL;
  XObject type = VTypeAllocate("sample");
  if (!type)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(0, ReleaseObject, type);
  for (GeoSurface *s = cache->firstSurface; s; s = s->next)
    if (s->vtype && !(s->flags1 & GEOf1_SHARES_SHADING))
      VTypeMerge(type, s->vtype);
  CkptEnd();
  cache->vtype = type;
}

/* ---- Displacement invalidation ------------------------------------------------------------------- */

/*
** Every segment of a surface with an element is evicted (its records to the
** shared slot), so the next use reloads, refines, displaces, furs and builds
** it afresh: clearing the flags alone would displace refined vertices again
** and grow fur on strands.
*/
static void ClearSharedSlot(void *cache) { ((GeoCache *)cache)->useSharedSlot = 0; }

void GeoSurfaceDisplaceInvalidate(GeoSurface *surface) {
  GeoCache *c = surface->cache;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  GeoCacheLock();
  CkptArm0(1, GeoCacheUnlock);
  // Switched on only if it was off, so that a caller that had already set it finds it still on
  // afterwards.
  if (c && !c->useSharedSlot) {
    c->useSharedSlot = 1;
    CkptArm1(1, ClearSharedSlot, c);
  }
  // A group's segments field holds child surfaces, so the segment loops below must not run on it.
  // Its children are in the flat array, where GeoCacheDisplaceInvalidate reaches them.
  if (GeoFlags5(surface) & GEOf5_GROUP) {
  } else if (surface->elt) {
    GeoSegment *g = (GeoSegment *)surface->segments;
    while (g) {
      // Read before the eviction, which may give the segment's record back.
      GeoSegment *next = g->next;
      GeoSegmentEvict(g);
      g = next;
    }
  } else {
    /* Without an element nothing could sample the geometry again (nor displace it): flags only. */
    const uint16_t bits =
        (uint16_t)(GEOSf_DISPLACED | ((surface->flags1 & GEOf1_FUR) ? GEOSf_FUR_DONE : 0));
    for (GeoSegment *g = (GeoSegment *)surface->segments; g; g = g->next)
      GeoSegFlagsClear(g, bits);
  }
  surface->flags1 &= (uint8_t)~GEOf1_DISPLACED;
  CkptEnd();
}

void GeoCacheDisplaceInvalidate(GeoCache *cache) {
  for (uint32_t i = 0; i < cache->surfaces.count; i++)
    GeoSurfaceDisplaceInvalidate(SurfaceAt(cache, i));
}

/* ---- Polygon derivatives ------------------------------------------------------------------------- */

void GeoPolyDerivatives(const GeoPoly *polygon, int32_t k, float dPdu[3], float dPdv[3]) {
  FVector p[3], du, dv;
  float uv[3][2];
  for (int i = 0; i < 3; i++) {
    const GeoVert *v = polygon->v[i];
    p[i].x = v->pos[0];
    p[i].y = v->pos[1];
    p[i].z = v->pos[2];
    // u lies at feature k and v at k + 1. A vertex without features counts as (0, 0).
    uv[i][0] = v->features ? v->features[k] : 0.0f;
    uv[i][1] = v->features ? v->features[k + 1] : 0.0f;
  }
  // When no gradient exists, as when all three UVs coincide, the x and y axes stand in, so callers
  // always get two usable directions.
  if (!UVGradient(&p[0], &p[1], &p[2], uv[0], uv[1], uv[2], &du, &dv)) {
    du.x = 1, du.y = 0, du.z = 0;
    dv.x = 0, dv.y = 1, dv.z = 0;
  }
  dPdu[0] = du.x, dPdu[1] = du.y, dPdu[2] = du.z;
  dPdv[0] = dv.x, dPdv[1] = dv.y, dPdv[2] = dv.z;
}

/* ---- The turntable ------------------------------------------------------------------------------- */

static void MatrixTimes(Matrix *out, const Matrix *a, const Matrix *b) {
  // Built in a local, so out may be the same matrix as a or b.
  Matrix r;
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++)
      r.m[i][j] = a->m[i][0] * b->m[0][j] + a->m[i][1] * b->m[1][j] + a->m[i][2] * b->m[2][j];
  *out = r;
}

static void Turn(const Matrix *R, const double d[3], const float in[3], float out[3]) {
  for (int i = 0; i < 3; i++)
    out[i] = (float)(R->m[i][0] * in[0] + R->m[i][1] * in[1] + R->m[i][2] * in[2] + d[i]);
}

/*
** The synthetic instance of S, turned by R with offset d.  An instance's
** geometry is its master's, so the synthetic instance shows S's master; S's
** own transform stays under the turn at both shutter ends.
*/
static void SyntheticInstance(GeoCache *cache, GeoSurface *S, const Matrix *R, const double d[3]) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  GeoSurface *m = S->master ? S->master : S;
  GeoSurface *t = GeoSurfaceAlloc();
  CkptArm1(0, DestroyAction, t);
  t->flags0 |= GEOf0_INSTANCED;
  m->flags0 |= GEOf0_INSTANCED;
  t->master = m;
  t->instIndex = -1;
  t->elt = S->elt;
  t->nFeat = S->nFeat;
  t->nDerivPairs = S->nDerivPairs;
  t->uvGradient = S->uvGradient;
  t->tangentFlags = S->tangentFlags;
  t->cache = S->cache;
  t->frame = S->frame;
  t->meshBin = S->meshBin;
  t->proxyParent = S->proxyParent;
  t->flags1 |= S->flags1 & GEOf1_DISPLACED;
  Log("  Adding synthetic instance\n");
  MatrixTimes(&t->xfrm0, R, &S->xfrm0);
  MatrixTimes(&t->xfrm1, R, &S->xfrm1);
  // A transform without an inverse, such as one with a zero scale, gets the identity here.
  if (!MatrixInvert(&t->invXfrm0, &t->xfrm0))
    MatrixIdent(&t->invXfrm0);
  if (!MatrixInvert(&t->invXfrm1, &t->xfrm1))
    MatrixIdent(&t->invXfrm1);
  Turn(R, d, S->pos0, t->pos0);
  Turn(R, d, S->pos1, t->pos1);
  t->flags0 |= GEOf0_HAS_XFRM;
  GeoSurfaceSetupScales(t);
  // Borrows from S and not from its master, as an instance may have a shader of its own.
  Borrow(t, S);
  GeoSurfaceCopyShading(t, S);
  GeoCacheAppendSurface(cache, t);
  CkptEnd();
  GeoSurfaceWorldBox(t);
}

void GeoCacheTurntable(GeoCache *cache, const float centre[3], float angle, int32_t axis) {
  Matrix R;
  MatrixIdent(&R);
  MatrixRotate(&R, (double)angle, axis);
  // The offset is d = c - Rc, which keeps the centre in place under x' = Rx + d. For centre (1, 0,
  // 0) and a turn taking it to (0, 1, 0), d is (1, -1, 0), and the centre maps to (0, 1, 0) + (1,
  // -1, 0) = (1, 0, 0).
  double d[3];
  for (int i = 0; i < 3; i++)
    d[i] = (double)centre[i] -
           (R.m[i][0] * centre[0] + R.m[i][1] * centre[1] + R.m[i][2] * centre[2]);
  /* Surfaces appended below are not turned again: the count is taken first. */
  for (uint32_t i = cache->surfaces.count; i-- > 0;) {
    GeoSurface *s = SurfaceAt(cache, i);
    SyntheticInstance(cache, s, &R, d);
    // Hidden only after its turned copy exists, so a raise in the copy leaves this surface
    // visible.
    GeoSurfaceSetInvisible(s);
  }
}

/* ---- Operations that do nothing ------------------------------------------------------------------ */

void GeoCacheUpdateRenderSettings(GeoCache *cache) { (void)cache; }
void GeoCacheTransform(GeoCache *cache) { (void)cache; }
void GeoSurfaceTransform(GeoSurface *surface) { (void)surface; }
void GeoSegmentTransform(GeoSegment *segment) { (void)segment; }
