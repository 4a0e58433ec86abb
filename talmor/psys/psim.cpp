/*
** The particle simulation: the "particleSim" item type, the evaluation
** modifier server "particle.simulation" ("psim.evalMod") whose nodes
** ("psim.modifier") simulate each item's particle filters over a particle
** frame and write the living particles into the item's "tgroup" channel,
** the "$pCount" modifier and the item's particle-item interface
** ("psim.pItem").
**
** A run: begin makes the frame from the filters' features, each step
** builds and runs the stage list (psimstage.cpp) and writes the output;
** end frees the run.  Everything but the stages runs on the evaluating
** thread, inside the evaluation's simulation calls.
*/
#include <math.h>
#include <string.h>

#include <brevik/attrib.h>
#include <brevik/ckpt.h>
#include <brevik/exotype.h>
#include <brevik/farray.h>
#include <brevik/heap.h>
#include <brevik/hygraph.h>
#include <brevik/plug.h>
#include <brevik/texthint.h>
#include <brevik/value.h>

#include "talmor/eval.h"
#include "talmor/item.h"
#include "talmor/psys.h"
#include "talmor/tsurf.h"
#include "talmor/vertex.h"
#include "../eval/evalint.h"
#include "psysint.h"

// Runs particle filters over a frame of particles and publishes the living ones as a triangle
// group. The "psim.evalMod" scan walks the simulation items and allocates a "psim.modifier" node
// for each, whose PSimState holds the attributes, filters and frame. The evaluation then drives
// that state through Begin, repeated Step calls and End, with SimCache passing the last output to
// a linked point cache. Begin fixes the feature layout for the whole run; Step re-reads the values
// that may change. "$pCount" and "psim.pItem" read the finished output. PSys_DefineSimulation must
// run first, as it fills the interface ids used throughout.
#define PSIM_NODE_IID_TEXT "8D3BEC86-E10B-426A-8BA3-846250E25AF4"
#define PSIM_EVALMOD_IID_TEXT "30AAAF24-9699-4737-8E3B-E264AA4B7A3E"
#define PSIM_SIM_IID_TEXT "A44F37F3-E94F-4042-85E2-1BBF633E00D2"

/* Item channels of "particleSim", behind the locator's 29. */
enum {
  // These numbers must follow the row order of kSimRows. "color" is a vector that takes 43 to 45,
  // which is why the output is set to 46 explicitly.
  CH_ENABLE = 29, CH_SAMPLES, CH_ADDAGE, CH_ADDPATH, CH_STOREFORCE, CH_STOREMASS, CH_AGEKILL, CH_AGEMAX,
  CH_AGEEXTEND, CH_GRAVENABLE, CH_GRAVAXIS, CH_GRAVITY, CH_DRAGENABLE, CH_DRAG, CH_COLOR, CH_TGROUP = 46,
  CH_PCOUNT, CH_NTHREAD, CH_CACHEMEM
};
/* The simulation's attributes, in the order they are added. */
enum {
  // A_SAMPLES to A_NTHREAD must run parallel to kInputChannels, because Allocate fills that
  // stretch with one loop.
  A_TGROUP, A_SAMPLES, A_ADDAGE, A_ADDPATH, A_STOREFORCE, A_STOREMASS, A_AGEKILL, A_AGEMAX, A_AGEEXTEND,
  A_GRAVENABLE, A_GRAVAXIS, A_GRAVITY, A_DRAGENABLE, A_DRAG, A_NTHREAD, A_SCENES, A_SCENEE, A_CACHEMEM, A_COUNT
};
// Entry k lands in attr[A_SAMPLES + k]. Entry 5, CH_AGEKILL, goes to attr[6], which is A_AGEKILL;
// inserting a channel here means inserting its A_ name at the same place.
static const int32_t kInputChannels[] = {CH_SAMPLES,    CH_ADDAGE,  CH_ADDPATH,    CH_STOREFORCE, CH_STOREMASS,
                                         CH_AGEKILL,    CH_AGEMAX,  CH_AGEEXTEND,  CH_GRAVENABLE, CH_GRAVAXIS,
                                         CH_GRAVITY,    CH_DRAGENABLE, CH_DRAG,    CH_NTHREAD};

static const ParticleFilterMethods *FM(XObject filter) { return (const ParticleFilterMethods *)filter->methods; }
typedef KxResult (*TvIndexFn)(XObject, int32_t, uint32_t *, const char **, uint32_t *);
typedef uint32_t (*TvCountFn)(XObject);
typedef KxResult (*TvAddFn)(XObject, uint32_t, const char *, int32_t *);

// Filled by PSys_DefineSimulation and only read afterwards.
static struct {
  const GUID *nodeIID, *simIID, *evalModIID, *filterIID, *cacheIID;
  ExoType *tgroup;
} gSim;

/*
** The point cache interface a simulation drives: 3 adds its inputs to the
** simulation's evaluation (its input index out), 4 begins a run with the
** frame's features, 5 takes a step's particles at a time, 6 ends the run.
*/
#define PSIM_POINTCACHE_IID_TEXT "10930C44-62D3-42D1-BD6B-8FE015D9C566"
typedef KxResult (*PointCacheInputsFn)(XObject self, XObject eval, int32_t *index);
typedef KxResult (*PointCacheBeginFn)(XObject self, XObject features, XObject eval, int32_t index);
typedef KxResult (*PointCacheStepFn)(XObject self, XObject particles, double time);
typedef KxResult (*PointCacheEndFn)(XObject self);
#define PCACHE_CALL(obj, slot, type) XCOM_METHOD(obj, slot, type)

/* The simulation state of one item in one evaluation. */
typedef struct PSimState {
  // The state holds a reference on the evaluation because attrs points into that evaluation's
  // instance data.
  XObject eval;
  CineModAttrs *attrs; /* the instance's attributes, valid while it simulates */
  CineItem *item;
  CineItem *cacheItem;
  XObject cache;      /* its point cache interface, one reference, or null */
  int32_t cacheInput; /* the point cache's own input index */
  TriGroup *cached;   /* the output last handed on for the point cache: the run's output cell */
  Ord filterItems; /* CineItem, in link order */
  // Runs parallel to filterItems: filters[k] belongs to filterItems.elements[k].
  PSimFilter *filters;
  int32_t filterCount;
  PVFrame *frame;
  XObject frameObject;
  double time, subStep, step, sceneLength, drag;
  float gravity[3];
  // Attribute indices as returned by the evaluation, with -1 for the scene range or the cache
  // memory when they were not added.
  int32_t attr[A_COUNT];
  // Set for features that are simulated but left out of the output.
  int32_t dropAge, dropPath, dropForce, dropMass;
  int32_t gravOn, dragOn, fake, threads;
  // Both count particles summed over the steps of a run, not bytes. A budget of 0 means no limit.
  uint64_t budget, written;
} PSimState;

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

static double GetF(PSimState *s, int32_t a) { return CineEval2AttrGetFloat(s->attrs, s->attr[a]); }
static int32_t GetI(PSimState *s, int32_t a) { return CineEval2AttrGetInt(s->attrs, s->attr[a]); }

/* ---- Filters ------------------------------------------------------------------------------- */

static HyGraph *GraphOf(CineItem *item, const char *name) {
  Cinema *scene = CineItemContext(item);
  CinemaGraph *graph = scene ? CinemaGraphLookup(scene, name) : NULL;
  return graph ? CinemaGraphHyGraph(graph) : NULL;
}

/* The items linking to the simulation in "particleSim" whose type names its filter channel. */
static void CollectFilters(CineItem *item, Ord *out) {
  // The list is emptied first so it can be refilled. Link order is kept, as NodeChanged compares
  // element by element, and an item whose type lacks the tag is passed over.
  out->count = 0;
  HyGraph *g = GraphOf(item, "particleSim");
  const int32_t n = g ? HyGraphRevCount(g, item) : 0;
  for (int32_t i = 0; i < n; i++) {
    CineItem *from = (CineItem *)HyGraphRevByIndex(g, item, i);
    if (from && CineTypeGetTag(CineItemType(from), "particleFilter.channel", 1))
      OrdAppend(out, from);
  }
}

static CineItem *PointCacheItem(CineItem *item) {
  HyGraph *g = GraphOf(item, "pointCache");
  // Only the first item linked in the graph counts; further links are ignored.
  return g && HyGraphRevCount(g, item) > 0 ? (CineItem *)HyGraphRevByIndex(g, item, 0) : NULL;
}

/* The particle filter held by an attribute's "objref" value (a new reference), or null. */
static XObject ReadFilter(PSimState *s, int32_t attribute) {
  // The attribute's storage holds an object pointer, so it is read through one more level. The
  // query adds a reference that the caller must release.
  void *raw = CineEval2AttrReadVal(s->attrs, attribute);
  XObject held = raw ? *(XObject *)raw : NULL;
  return held ? XObjectQuery(held, gSim.filterIID) : NULL;
}

// Called with 1 from Begin and 0 from Step. The slot's old reference is released before the new
// one is stored, so repeated steps do not accumulate references.
static void ReadFilters(PSimState *s, int32_t atBegin) {
  for (int32_t k = 0; k < s->filterCount; k++) {
    PSimFilter *f = &s->filters[k];
    XObject *slot = atBegin ? &f->atBegin : &f->atStep;
    XObjectRelease(*slot);
    *slot = ReadFilter(s, f->channel);
    // A filter item without an enable channel counts as enabled.
    f->enabled = f->enableChannel < 0 || CineEval2AttrGetInt(s->attrs, f->enableChannel) != 0;
    // The filter that runs is fixed at begin and has a reference of its own. Later steps change
    // only atStep, which Step passes to the running filter's StepBegin.
    if (atBegin) {
      XObjectRelease(f->filter);
      f->filter = f->atBegin ? XObjectAddRef(f->atBegin) : NULL;
    }
  }
}

// Serves Begin, End and FreeState. Pointers are cleared after release, so calling it twice in a
// row does not release anything twice.
static void FreeRun(PSimState *s) {
  for (int32_t k = 0; k < s->filterCount; k++) {
    PSimFilter *f = &s->filters[k];
    XObjectRelease(f->atBegin);
    XObjectRelease(f->atStep);
    XObjectRelease(f->filter);
    PVFrame_WordMapFree(f->map);
    f->atBegin = f->atStep = f->filter = NULL;
    f->map = NULL;
  }
  XObjectRelease(s->frameObject);
  s->frameObject = NULL;
  PVFrameDestroy(s->frame);
  s->frame = NULL;
  // The group belongs to the output cell of the run, so the pointer must not outlive it; SimCache
  // then answers that there is no output yet.
  s->cached = NULL;
}

static void FreeState(PSimState *s) {
  // Has to come before the filter array is freed, because it walks that array.
  FreeRun(s);
  if (s->filters)
    FreeHeap(s->filters, sizeof(PSimFilter) * (size_t)(s->filterCount ? s->filterCount : 1));
  OrdFree(&s->filterItems);
  XObjectRelease(s->cache);
  XObjectRelease(s->eval);
  FreeHeap(s, sizeof *s);
}

/* ---- Allocation ---------------------------------------------------------------------------- */

static int32_t AddChannel(XObject eval, CineItem *item, int32_t channel, int32_t flags) {
  int32_t index = -1;
  const KxResult rc = XCOM_METHOD(eval, EVALUATION_SLOT_ADDCHANNEL, EvalAddChannelFunc)(
      eval, CineItemAsXObject(item), channel, flags, &index);
  if (KX_FAILED(rc))
    CkptRecover(rc);
  return index;
}

static CineItem *SceneItem(CineItem *item) {
  Cinema *scene = CineItemContext(item);
  const int32_t type = CineLookupType("scene");
  // The first item of type "scene", or null when there is no context, no such type or no such
  // item.
  return scene && type > 0 && CineItemCount(scene, type) > 0 ? CineItemByIndex(scene, type, 0) : NULL;
}

static void StateFreeArm(void *s) { FreeState((PSimState *)s); }

static PSimState *Allocate(CineItem *item, XObject eval) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PSimState *s = (PSimState *)StdAlloc(sizeof *s);
  memset(s, 0, sizeof *s);
  // Armed with 0, so the state is freed on a raise but survives the normal end, where it is
  // returned to the caller. ReleaseObject-style arms in these files use 1 and run in both cases.
  CkptArm1(0, StateFreeArm, s);
  s->item = item;
  s->eval = XObjectAddRef(eval);
  // The type name must be checked before the cast that follows, which treats the object's data as
  // a CineModInst.
  const char *type = XObjectType(eval);
  if (!type || strcmp(type, "mod.eval") != 0)
    CkptRecover(KXe_BADARG);
  s->attrs = &((CineModInst *)XObjectCastTrans(eval))->source;
  s->attr[A_TGROUP] = AddChannel(eval, item, CH_TGROUP, CINE_MODCHAN_OUTPUT);
  for (int32_t k = 0; k < (int32_t)(sizeof kInputChannels / sizeof kInputChannels[0]); k++)
    s->attr[A_SAMPLES + k] = AddChannel(eval, item, kInputChannels[k], CINE_MODCHAN_INPUT);
  CineItem *scene = SceneItem(item);
  // The scene's channels 1 and 2 are the start and end that Begin subtracts to get the scene
  // length. Without a scene item both indices are -1 and the length is 0.
  s->attr[A_SCENES] = scene ? AddChannel(eval, scene, 1, CINE_MODCHAN_INPUT) : -1;
  s->attr[A_SCENEE] = scene ? AddChannel(eval, scene, 2, CINE_MODCHAN_INPUT) : -1;
  CollectFilters(item, &s->filterItems);
  s->filterCount = (int32_t)s->filterItems.count;
  // At least one element is allocated even with no filters; FreeState computes the same size when
  // it frees the array.
  s->filters = (PSimFilter *)StdAlloc(sizeof(PSimFilter) * (size_t)(s->filterCount ? s->filterCount : 1));
  memset(s->filters, 0, sizeof(PSimFilter) * (size_t)(s->filterCount ? s->filterCount : 1));
  for (int32_t k = 0; k < s->filterCount; k++) {
    CineItem *from = (CineItem *)s->filterItems.elements[k];
    // The type's tag names the channel that holds the filter object. CollectFilters admitted only
    // items that have this tag.
    const char *name = CineTypeGetTag(CineItemType(from), "particleFilter.channel", 1);
    s->filters[k].channel = AddChannel(eval, from, CineItemLookupChannel(from, name), CINE_MODCHAN_INPUT);
    const int32_t enable = CineItemLookupChannel(from, "pfiltEnable");
    s->filters[k].enableChannel = enable >= 0 ? AddChannel(eval, from, enable, CINE_MODCHAN_INPUT) : -1;
  }
  /* A point cache adds its inputs and takes the output, which the modifier then bakes itself;
     without one, "cacheMem" bounds the output. */
  s->cacheItem = PointCacheItem(item);
  s->cache = s->cacheItem ? CineItemInterface(s->cacheItem, gSim.cacheIID) : NULL;
  s->attr[A_CACHEMEM] = -1;
  if (s->cache) {
    s->cacheInput = -1;
    // The cache adds its own inputs to the evaluation and reports where they start; Begin hands
    // this index back to it.
    CkptMethod(PCACHE_CALL(s->cache, 3, PointCacheInputsFn)(s->cache, eval, &s->cacheInput));
    CineEval2SelfBake(&((CineModInst *)XObjectCastTrans(eval))->evalObj, s->attr[A_TGROUP]);
  } else {
    s->attr[A_CACHEMEM] = AddChannel(eval, item, CH_CACHEMEM, CINE_MODCHAN_INPUT);
  }
  CkptEnd();
  return s;
}

/* ---- A run --------------------------------------------------------------------------------- */

static void AddFeature(XObject vertex, const char *name) {
  // Raises if the feature cannot be added, so Begin may assume the layout is complete.
  CkptMethod(XCOM_METHOD(vertex, TVERTEX_SLOT_ADD, TvAddFn)(vertex, PSYS_PRTI, name, NULL));
}

// Bit 0 marks a fake simulation. An evaluation that cannot answer is treated as having no flags,
// which makes the run a real one.
static int32_t SimStateFlags(PSimState *s) {
  int32_t flags = 0;
  typedef KxResult (*SimStateFn)(XObject, int32_t *);
  if (XCOM_METHOD(s->eval, EVALUATION_SLOT_SIMSTATE, SimStateFn)(s->eval, &flags) < 0)
    return 0;
  return flags;
}

static int32_t Samples(PSimState *s) {
  const int32_t n = GetI(s, A_SAMPLES);
  // Kept at 1 or more because the step length is divided by it.
  return n < 1 ? 1 : n;
}

/* Output words of the frame: all but the features the store flags drop. */
static int64_t OutputWords(PSimState *s) {
  // Subtracts a dropped feature only if the frame really has it. A frame of 10 words with force
  // and mass present and both dropped leaves 10 - 3 - 1 = 6.
  PVFrame *f = s->frame;
  int64_t words = f->wordCount;
  if (s->dropAge && f->present[PVF_AGE])
    words -= 1;
  if (s->dropPath && f->present[PVF_PATH])
    words -= 1;
  if (s->dropForce && f->present[PVF_FORCE])
    words -= 3;
  if (s->dropMass && f->present[PVF_MASS])
    words -= 1;
  return words;
}

static void Begin(PSimState *s, double t0, double step) {
  // Clears whatever a previous run left, so a begin without a matching end does not leak its frame
  // or filters.
  FreeRun(s);
  s->fake = SimStateFlags(s) & 1;
  s->step = step;
  s->time = t0;
  // With a step of 0.04 and 4 samples this is 0.01, the value SimSubStep reports to the
  // evaluation.
  s->subStep = step / Samples(s);
  ReadFilters(s, 1);
  s->frame = PVFrameCreate();
  s->frameObject = PVFrameToExport(s->frame);
  // First of two passes over the filters. All features must be merged before PVFrameInitFeatures,
  // since the word maps of the second pass depend on the final layout.
  for (int32_t k = 0; k < s->filterCount; k++) {
    XObject filter = s->filters[k].filter;
    XObject features = filter ? FM(filter)->FeatureList(filter, NULL) : NULL;
    if (features)
      TableauVertexMerge(s->frame->vertex, features);
  }
  // The flags are inverted stores: an "add" or "store" channel that reads 0 drops the feature.
  s->dropAge = !GetI(s, A_ADDAGE);
  s->dropPath = !GetI(s, A_ADDPATH);
  s->dropForce = !GetI(s, A_STOREFORCE);
  s->dropMass = !GetI(s, A_STOREMASS);
  s->gravOn = GetI(s, A_GRAVENABLE) != 0;
  s->dragOn = GetI(s, A_DRAGENABLE) != 0;
  s->threads = GetI(s, A_NTHREAD);
  s->sceneLength = s->attr[A_SCENES] >= 0 ? GetF(s, A_SCENEE) - GetF(s, A_SCENES) : 0.0;
  // Age is simulated even when it is not written out; dropAge then leaves it out in WriteOutput.
  AddFeature(s->frame->vertex, "age");
  // Both forces need the "force" feature, which can only be added now. That is why gravity and
  // drag are switched on or off for a whole run, while Step still re-reads their strength.
  if (s->gravOn || s->dragOn)
    AddFeature(s->frame->vertex, "force");
  // Path length is added only when it will be written. A filter may still bring it in by itself,
  // and then dropPath removes it from the output.
  if (!s->dropPath)
    AddFeature(s->frame->vertex, "pathLength");
  PVFrameInitFeatures(s->frame);
  for (int32_t k = 0; k < s->filterCount; k++) {
    PSimFilter *f = &s->filters[k];
    if (!f->filter)
      continue;
    // Second pass: the layout is final, so the filter's feature words can be mapped to frame words
    // before its begin is called.
    XObject features = FM(f->filter)->FeatureList(f->filter, NULL);
    f->map = PVFrame_WordMapBuild(s->frame, features);
    f->flags = FM(f->filter)->Flags(f->filter);
    /* A filter that does not offer begin (a force item's) has nothing to start: only a failure
       of a begin it offers ends the run. */
    const KxResult began = FM(f->filter)->Begin(f->filter, s->frame->vertex, s->frameObject, t0);
    if (began != KXe_NOTIMPL)
      CkptRecover(began);
  }
  // A fake run neither opens the cache nor gets a budget, and so has no limit. A real run gets one
  // or the other: the cache, or a particle budget derived from "cacheMem" and the output words per
  // particle.
  s->budget = s->written = 0;
  if (!s->fake && s->cache) {
    CkptMethod(PCACHE_CALL(s->cache, 4, PointCacheBeginFn)(s->cache, s->frame->vertex, s->eval, s->cacheInput));
  } else if (!s->fake) {
    const int64_t words = OutputWords(s);
    if (words > 0)
      s->budget = PSim_ParticleBudget(GetF(s, A_CACHEMEM), words);
  }
}

/* Writes the living particles into a new surface of the "tgroup" output.  Raises. */
static void WriteOutput(PSimState *s) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  // The raw cell of the output attribute, whose group is cleared before the new surface is added,
  // so the group holds one surface per output.
  void *raw = CineEval2AttrWriteRawVal(s->attrs, s->attr[A_TGROUP]);
  /* Each step writes a group of its own: the value may share the group of the value it was
     copied from (the default's, or another simulation's), which writing into would change as
     well.  Each step's surface so replaces the last. */
  if (raw && gSim.tgroup && gSim.tgroup->method)
    gSim.tgroup->method(gSim.tgroup, raw, EXO_M_CLEAR, NULL);
  TriGroup *group = raw ? TriGroupExoExtract(raw) : NULL;
  if (!group)
    CkptRecover(KXe_NOTFOUND);
  PVFrame *f = s->frame;
  TriSurf *surface = TriGroupAddSurf(group);
  // Read once and used both as the surface size and as the limit of the copy, so the copy can
  // never run past the vertices allocated here.
  const uint32_t live = __atomic_load_n(&f->liveCount, __ATOMIC_ACQUIRE);
  TriSurfSetSize(surface, live, 0);
  /* The frame's features, each to a surface vector: the position to the surface's own. */
  XObject vertex = f->vertex;
  const uint32_t n = XCOM_METHOD(vertex, TVERTEX_SLOT_COUNT, TvCountFn)(vertex);
  // One block holds three arrays of n entries each: first word, dimension and surface vector. One
  // arm therefore frees them all, and n = 0 still allocates something.
  const size_t bytes = sizeof(uint32_t) * 3 * (n ? n : 1);
  uint32_t *first = (uint32_t *)StdAlloc(bytes), *dims = first + n, *vectors = dims + n, mapped = 0;
  CkptArm2PS(1, StdFreeArm, first, bytes);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t code = 0, offset = 0;
    const char *name = NULL;
    XCOM_METHOD(vertex, TVERTEX_SLOT_INDEX, TvIndexFn)(vertex, (int32_t)i, &code, &name, &offset);
    const int32_t prti = code == PSYS_PRTI && name;
    // Skipped features do not advance mapped, so the three arrays stay packed and the copy loops
    // see kept features alone.
    if (prti && ((s->dropAge && !strcmp(name, "age")) || (s->dropPath && !strcmp(name, "pathLength")) ||
                 (s->dropForce && !strcmp(name, "force")) || (s->dropMass && !strcmp(name, "mass"))))
      continue;
    first[mapped] = offset;
    dims[mapped] = (uint32_t)VertexFeatureDimension(VertexFeatureIdent(code, name));
    // Vector 0 is the surface's own position; other features get a vector added under their code
    // and name.
    vectors[mapped] = prti && !strcmp(name, "pos") ? 0u : TriSurfAddVector(surface, code, name);
    mapped++;
  }
  PVFrameScratch *scratch = PVFrame_Scratch(f);
  float **out = (float **)StdAlloc(sizeof(float *) * (mapped ? mapped : 1));
  CkptArm2PS(1, StdFreeArm, out, sizeof(float *) * (mapped ? mapped : 1));
  if (live)
    TriSurfVectorWrite(surface, 0, 0); /* the bound and hit index go stale */
  // Data pointers are fetched after the last vector has been added and the surface opened for
  // writing, not while vectors are still being added.
  for (uint32_t m = 0; m < mapped; m++)
    out[m] = TriSurfVectorData(surface, vectors[m]);
  /* Run by run: the alive slots of the run listed once, then each feature word copied over them. */
  uint32_t alive[VFARRAY_BUF_LEN];
  uint32_t written = 0;
  // Ends when the slots run out or the live particles have all been written, so a long tail of
  // dead slots is not scanned.
  for (uint32_t slot = 0; slot < f->slotCount && written < live;) {
    uint32_t run = 0, n = 0;
    const int32_t *state = PVFrame_StateRun(f, slot, &run);
    PVFrame_LoadRuns(scratch, slot);
    // The run is cut to the shortest of the state run, the loaded feature runs and the alive
    // buffer, so one index is valid in all three.
    if (scratch->runLength < run)
      run = scratch->runLength;
    if (run > VFARRAY_BUF_LEN)
      run = VFARRAY_BUF_LEN;
    // Bit 0 of a slot's state marks a living particle. The list is made once per run and reused
    // for each feature word.
    for (uint32_t i = 0; i < run; i++)
      if (state[i] & 1)
        alive[n++] = i;
    // Must be decided before n is clipped. With all slots alive the first n of them are still the
    // right ones after clipping, so the direct copy holds.
    const int32_t dense = n == run; /* every slot alive: the words are copied as they lie */
    if (n > live - written)
      n = live - written;
    // The frame keeps each word in a run of its own, while the surface interleaves a vector's
    // components. With 5 particles written, word 1 of a 3-float vector starts at 5 * 3 + 1 = float
    // 16 and advances by 3.
    for (uint32_t m = 0; m < mapped; m++)
      for (uint32_t c = 0; out[m] && c < dims[m]; c++) {
        const float *from = scratch->runs[first[m] + c];
        float *to = out[m] + (size_t)written * dims[m] + c;
        if (dense && dims[m] == 1)
          memcpy(to, from, sizeof(float) * n);
        else if (dense)
          for (uint32_t j = 0; j < n; j++)
            to[(size_t)j * dims[m]] = from[j];
        else
          for (uint32_t j = 0; j < n; j++)
            to[(size_t)j * dims[m]] = from[alive[j]];
      }
    written += n;
    // Advances by at least one slot, or a run of length zero would loop forever.
    slot += run ? run : 1;
  }
  // Counts particles over the whole run, which Step compares with the budget.
  s->written += written;
  // Remembered for SimCache, which is called separately after the step.
  if (s->cache && !s->fake)
    s->cached = group;
  CkptEnd();
}

static void Step(PSimState *s, double dt) {
  // The test comes before the step, so the last step may overshoot. With a budget of 1000 and 400
  // particles a step, the total goes 400, 800, 1200 and then stops. Later calls succeed but leave
  // time, frame and output as they are.
  if (s->budget && s->written >= s->budget)
    return;
  // A missing frame means that no begin precedes this step.
  if (!s->frame)
    CkptRecover(KXe_BADARG);
  // The sample count is read again each step, so the sub-step follows an animated value while the
  // length given to begin stays the base.
  s->subStep = s->step / Samples(s);
  // Advanced before the parameters are filled, so the stages, and later the cache, see the time at
  // the end of the step.
  s->time += dt;
  PSimStepParams p;
  memset(&p, 0, sizeof p);
  p.dt = dt;
  p.time = s->time;
  p.ageKill = GetI(s, A_AGEKILL) != 0;
  // The age limits are read only while killing by age is on; otherwise they stay zero from the
  // memset.
  if (p.ageKill) {
    p.ageMax = GetF(s, A_AGEMAX);
    p.ageExtend = GetF(s, A_AGEEXTEND);
  }
  p.fake = s->fake;
  p.sceneLength = s->sceneLength;
  // Drag and gravity are zero unless enabled at begin, when the "force" feature was added for
  // them.
  p.drag = s->dragOn ? GetF(s, A_DRAG) : 0.0;
  if (s->gravOn)
    PSim_GravityVector(GetI(s, A_GRAVAXIS), GetF(s, A_GRAVITY), p.gravity);
  // Refreshes the current filter values and enable flags, which must happen before StepBegin
  // receives atStep.
  ReadFilters(s, 0);
  // StepBegin runs for disabled filters as well; their enable flag travels to the stages in
  // p.filters.
  for (int32_t k = 0; k < s->filterCount; k++) {
    PSimFilter *f = &s->filters[k];
    if (f->filter)
      CkptRecover(FM(f->filter)->StepBegin(f->filter, f->atStep, dt));
  }
  p.filters = s->filters;
  p.filterCount = s->filterCount;
  // The stages are built from this step's parameters, then run, and the output is written once
  // they are done, so it shows the state at the end of the step.
  PSim_BuildStepStages(s->frame, &p);
  PSim_RunStages(s->frame, s->threads);
  WriteOutput(s);
}

static void End(PSimState *s) {
  // The cache is ended only if Begin opened it, which it does not in a fake run.
  if (s->cache && !s->fake)
    CkptMethod(PCACHE_CALL(s->cache, 6, PointCacheEndFn)(s->cache));
  // Filters are ended while the frame and their references still exist; FreeRun then drops both.
  for (int32_t k = 0; k < s->filterCount; k++)
    if (s->filters[k].filter)
      FM(s->filters[k].filter)->End(s->filters[k].filter);
  FreeRun(s);
}

/* ---- "psim.modifier" ----------------------------------------------------------------------- */

static PSimState *StateOf(XObject self) { return (PSimState *)XObjectCastTrans(self); }

/* Runs a step of the state in a frame of its own: 0 or the code raised. */
#define GUARDED(call)       \
  if (CKPT_BEGIN())         \
    return CkptLatchCode(); \
  call;                     \
  CkptEnd();                \
  return 0;

/* Node slot 4: 1 when the filter items or the point cache item changed since allocation. */
static int32_t NodeChanged(XObject self, XObject, int32_t) {
  PSimState *s = StateOf(self);
  if (!s)
    return 0;
  // The cheap test comes first: a different, new or removed cache item needs a new allocation, as
  // its inputs were added in Allocate.
  if (PointCacheItem(s->item) != s->cacheItem)
    return 1;
  Ord now;
  OrdInit(&now);
  // If the filters cannot be listed, the answer is "changed", which errs toward allocating anew.
  if (CKPT_BEGIN()) {
    OrdFree(&now);
    CkptSuckCode(NULL);
    return 1;
  }
  CollectFilters(s->item, &now);
  // Order counts as well as membership: the same filter items linked in another order are a
  // change.
  int32_t changed = now.count != s->filterItems.count;
  for (uint32_t i = 0; !changed && i < now.count; i++)
    changed = now.elements[i] != s->filterItems.elements[i];
  CkptEnd();
  OrdFree(&now);
  return changed;
}
static int32_t NodeLinks(XObject) { return 0; }
static KxResult NodeFreeData(XObject, void *) { return 0; }

/* Simulation slot 3: 1 when "enable" reads 0, 0 when on, else the read's failure. */
static KxResult SimDisabled(XObject self, XObject context) {
  PSimState *s = StateOf(self);
  CineEval *e = CineEvalFromExport(context);
  if (!s || !e)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // Read directly from the evaluation given, not from the state's attributes, so it works outside
  // a run. The answer 1 is a plain value, not a failure code.
  const int32_t on = CineEvalChannelInt(e, s->item, CH_ENABLE);
  CkptEnd();
  return on ? 0 : 1;
}
static KxResult SimBegin(XObject self, double t0, double step) { GUARDED(Begin(StateOf(self), t0, step)); }
static KxResult SimEnd(XObject self) { GUARDED(End(StateOf(self))); }
static KxResult SimSubStep(XObject self, double *out) {
  PSimState *s = StateOf(self);
  // Written as a negated comparison so that a NaN is refused along with zero and negative lengths.
  // Before the first begin the sub-step is 0 and this answers that there is none.
  if (!out || !(s->subStep > 0.0))
    return KXe_NOTIMPL;
  *out = s->subStep;
  return 0;
}
static KxResult SimStep(XObject self, double dt) { GUARDED(Step(StateOf(self), dt)); }
/* Slot 8: the last output, as particles, and the time to the point cache; 0x80000009 before an
   output, 0x80000001 without a point cache or in a fake simulation. */
static KxResult SimCache(XObject self) {
  PSimState *s = StateOf(self);
  if (!s || !s->cache || s->fake)
    return KXe_NOTIMPL;
  // No output has been handed on since the run began, so there is nothing to cache yet.
  if (!s->cached)
    return (KxResult)0x80000009u;
  // Volatile because it is assigned after the checkpoint is set and must keep its value across a
  // jump back.
  KxResult volatile result = 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // The group is wrapped as an object and then viewed as particles; both references are temporary
  // and released at the end. The cache's own result code is returned to the caller as it is.
  XObject group = TriGroupToExport(s->cached);
  CkptArm1(1, ReleaseArm, group);
  XObject particles = group ? TriGroupAsParticles(group) : NULL;
  if (!particles)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, ReleaseArm, particles);
  result = PCACHE_CALL(s->cache, 5, PointCacheStepFn)(s->cache, particles, s->time);
  CkptEnd();
  return result;
}

/* Slots 3, 5, 6 and 8 answer 0x80000001, each of its own slot's type. */
static XCOMMethod gNodeMethods[10] = {
    NULL,
    NULL,
    NULL,
    XCOM_NOTIMPL(NodeEvaluateFunc),
    (XCOMMethod) static_cast<NodeTestFunc>(NodeChanged),
    XCOM_NOTIMPL(NodeChangedFunc),
    XCOM_NOTIMPL(NodeNotifyFunc),
    (XCOMMethod) static_cast<NodeLinkCountFunc>(NodeLinks),
    XCOM_NOTIMPL(NodeLinkFunc),
    (XCOMMethod) static_cast<NodeFreeDataFunc>(NodeFreeData),
};
static XCOMMethod gSimMethods[9] = {
    NULL, NULL, NULL, (XCOMMethod)SimDisabled, (XCOMMethod)SimBegin, (XCOMMethod)SimEnd,
    (XCOMMethod)SimSubStep, (XCOMMethod)SimStep, (XCOMMethod)SimCache,
};

// Frees the state when called with first equal to 0. From its allocation on, the modifier object
// owns the PSimState.
static void ModifierRef(void *data, int32_t first) {
  if (!first && data)
    FreeState((PSimState *)data);
}

/* ---- "psim.evalMod" ------------------------------------------------------------------------ */

typedef struct PSimScan {
  // A cursor over the scene's simulation items; scene is null when no scan is in progress.
  Cinema *scene;
  int32_t index;
} PSimScan;

static PSimScan *ScanOf(XObject self) { return (PSimScan *)XObjectCastTrans(self); }

static KxResult ScanBegin(XObject self, XObject sceneObject) {
  PSimScan *scan = ScanOf(self);
  scan->scene = (Cinema *)XObjectCastTrans(sceneObject);
  scan->index = 0;
  return scan->scene ? 0 : KXe_BADARG;
}

static XObject ScanNext(XObject self, int32_t *number) {
  PSimScan *scan = ScanOf(self);
  // At the end the scene is cleared, so further calls keep returning null until ScanBegin starts a
  // new scan.
  if (!scan->scene || gPSys.particleSimType <= 0 ||
      scan->index >= CineItemCount(scan->scene, gPSys.particleSimType)) {
    scan->scene = NULL;
    return NULL;
  }
  CineItem *item = CineItemByIndex(scan->scene, gPSys.particleSimType, scan->index++);
  // Each simulation item is announced with its output channel, "tgroup", as the one the modifier
  // drives.
  if (number)
    *number = CH_TGROUP;
  return CineItemAsXObject(item);
}

static KxResult ScanAllocate(XObject, XObject itemObject, int32_t, XObject eval, XObject *node) {
  if (!node)
    return KXe_BADARG;
  *node = NULL;
  CineItem *item = (CineItem *)XObjectCastTrans(itemObject);
  if (!item || !eval)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  PSimState *s = Allocate(item, eval);
  // Guards the gap between building the state and creating the object that owns it: a raise in
  // between frees the state, and the normal end leaves it to the node.
  CkptArm1(0, StateFreeArm, s);
  *node = XObjectAllocate("psim.modifier", s, gSim.nodeIID);
  CkptEnd();
  return 0;
}

static XCOMMethod gScanMethods[6] = {NULL, NULL, NULL, (XCOMMethod)ScanBegin, (XCOMMethod)ScanNext,
                                     (XCOMMethod)ScanAllocate};

static void ScanRef(void *data, int32_t first) {
  if (!first && data)
    FreeHeap(data, sizeof(PSimScan));
}

static XObject ScanFactory(void *, Server *) {
  // A failure becomes a null object here, not a raise.
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  PSimScan *scan = (PSimScan *)StdAlloc(sizeof *scan);
  memset(scan, 0, sizeof *scan);
  CkptArm2PS(0, StdFreeArm, scan, sizeof *scan);
  XObject object = XObjectAllocate("psim.evalMod", scan, gSim.evalModIID);
  CkptEnd();
  return object;
}

/* ---- "$pCount" and "psim.pItem" ------------------------------------------------------------ */

static TriGroup *GroupOfValue(void *raw) { return raw ? TriGroupExoExtract(raw) : NULL; }

static int32_t CountTest(void *, CineItem *) { return 1; }
static void *CountAlloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  // CountEvaluate uses the literal indices 0 and 1, so the channels must be added in this order
  // and the returned indices are checked.
  if (CineEval2AddChannel(eval, item, CH_TGROUP, CINE_MODCHAN_INPUT) != 0 ||
      CineEval2AddChannel(eval, item, CH_PCOUNT, CINE_MODCHAN_OUTPUT) != 1)
    CkptRecover(KXe_FAILED);
  return item;
}
static void CountEvaluate(void *, void *, CineModAttrs *attrs, void *) {
  TriGroup *group = GroupOfValue(CineEval2AttrReadVal(attrs, 0));
  // WriteOutput leaves a single surface in the group, so the vertex count of the first one is the
  // particle count. A missing group or an empty one gives 0.
  TriSurf *first = group && TriGroupCount(group) > 0 ? TriGroupByIndex(group, 0) : NULL;
  CineEval2AttrSetInt(attrs, 1, first ? (int32_t)TriSurfNumVrts(first) : 0);
}
static const CineMod2Callbacks kCount = {CountTest, CountAlloc, CountEvaluate, NULL, NULL, NULL,
                                         NULL,      NULL,       NULL,          NULL, NULL, NULL};

typedef KxResult (*PItemEvaluateFn)(XObject, XObject, int32_t, XObject *);

static KxResult PItemPrepare(XObject self, XObject eval, int32_t *index) {
  return ParticleItemPrepare(self, eval, index, CH_TGROUP);
}

static KxResult PItemEvaluate(XObject self, XObject attributes, int32_t index, XObject *out) {
  (void)self;
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject a = XObjectMorph(attributes, gPSys.attributesIID);
  CkptArm1(1, ReleaseArm, a);
  XObject value = NULL;
  const KxResult rc = XCOM_METHOD(a, ATTR_SLOT_VALUE, AttrValueFunc)(a, index, &value, 0);
  // Armed before the result code is looked at, so a value handed out along with a failure is still
  // released.
  if (value)
    CkptArm1(1, ReleaseArm, value);
  if (KX_FAILED(rc))
    CkptRecover(rc);
  /* An "exo" object holds the group's cell; the type's own object is the group itself. */
  void *raw = ExoValueExtract(gSim.tgroup, value);
  TriGroup *group = raw != (void *)value ? GroupOfValue(raw) : NULL;
  // Second attempt for the case where the value is the group's own object and not a cell that
  // holds one.
  if (!group)
    group = TriGroupFromExport(value);
  if (!group)
    CkptRecover(KXe_NOTFOUND);
  XObject groupObject = TriGroupToExport(group);
  CkptArm1(1, ReleaseArm, groupObject);
  *out = TriGroupAsParticles(groupObject);
  CkptEnd();
  // The new reference passes to the caller; a null result is reported as a failure.
  return *out ? 0 : KXe_FAILED;
}

static XCOMMethod gPItemMethods[5] = {NULL, NULL, NULL, (XCOMMethod)PItemPrepare, (XCOMMethod)PItemEvaluate};

static XObject PItemQuery(CineItem *item, void *, const GUID *) {
  // The item itself is the instance data. The object type is defined without a reference callback,
  // so releasing the interface leaves the item alone.
  return XObjectAllocate("psim.pItem", item, gPSys.pitemIID);
}

/* ---- Start-up ------------------------------------------------------------------------------ */

/* The channels of the "particleSim" package, one row a channel. */
typedef struct SimRow {
  // The default is a double for all types. "cacheMem" needs this, as 3220000000 is beyond the
  // 2147483647 a 32-bit integer can hold.
  const char *name, *type;
  double value;
  int32_t vector; /* CINE_VEC_RGB, or -1 */
} SimRow;

// Row order decides the channel numbers: the first row is 29, "samples" 30, and "color" takes
// three, so "tgroup" lands on 46. New rows must keep the CH_ names in step.
static const SimRow kSimRows[] = {
    {"enable", "boolean", 1, -1},     {"samples", "integer", 1, -1},     {"addAge", "boolean", 1, -1},
    {"addPath", "boolean", 0, -1},    {"storeForce", "boolean", 0, -1},  {"storeMass", "boolean", 0, -1},
    {"ageKill", "boolean", 0, -1},    {"ageMax", "time", 2.5, -1},       {"ageExtend", "time", 0, -1},
    {"gravEnable", "boolean", 0, -1}, {"gravAxis", "axis", 1, -1},       {"gravity", "acceleration", -9.8, -1},
    {"dragEnable", "boolean", 0, -1}, {"drag", "float", 0, -1},          {"color", "color1", 1.0, CINE_VEC_RGB},
    {"tgroup", "tgroup", 0, -1},      {"pCount", "integer", 0, -1},      {"nThread", "integer", 0, -1},
    {"cacheMem", "memory", 3220000000.0, -1},
};

static int32_t WholeType(const char *type) {
  // These types take their default as an integer; the rest take it as a floating-point value.
  return !strcmp(type, "integer") || !strcmp(type, "boolean") || !strcmp(type, "axis");
}

static void AddSimRow(const SimRow *row) {
  int32_t ok;
  // Tested first because a group has no numeric default; its row's value is ignored.
  if (!strcmp(row->type, "tgroup"))
    ok = CinePackageAddChannel("particleSim", CINE_CHANNEL(row->name, 0, row->type), CINE_VALUETYPE(0, "tgroup"),
                               CINE_CHANNEL_END);
  else if (WholeType(row->type))
    ok = CinePackageAddChannel("particleSim", CINE_CHANNEL(row->name, 0, row->type),
                               CINE_DEFINT((int32_t)row->value), CINE_CHANNEL_END);
  else if (row->vector >= 0)
    ok = CinePackageAddChannel("particleSim", CINE_CHANNEL(row->name, 0, row->type), CINE_VECTOR(row->vector),
                               CINE_DEFAULT(row->value), CINE_CHANNEL_END);
  else
    ok = CinePackageAddChannel("particleSim", CINE_CHANNEL(row->name, 0, row->type), CINE_DEFAULT(row->value),
                               CINE_CHANNEL_END);
  if (!ok)
    CkptRecover(KXe_FAILED);
}

/* PSys_DefineSimulation: see psysint.h. */
void PSys_DefineSimulation(void) {
  // These lookups come first because the interface registrations and type queries further down use
  // the ids.
  gSim.nodeIID = GUIDLookup(PSIM_NODE_IID_TEXT);
  gSim.simIID = GUIDLookup(PSIM_SIM_IID_TEXT);
  gSim.evalModIID = GUIDLookup(PSIM_EVALMOD_IID_TEXT);
  gSim.filterIID = GUIDLookup(PARTICLE_FILTER_IID_TEXT);
  gSim.cacheIID = GUIDLookup(PSIM_POINTCACHE_IID_TEXT);
  gSim.tgroup = ExoTypeLookup(0, "tgroup");
  if (!gSim.nodeIID || !gSim.simIID || !gSim.evalModIID || !gSim.filterIID || !gSim.tgroup)
    CkptRecover(KXe_NOTFOUND);
  // An existing type is reused with its channels. Only a new one gets the package rows, and these
  // must be added before the type is defined from the package.
  int32_t code = CineLookupType("particleSim");
  if (code <= 0) {
    if (CinePackageDefineOnce("particleSim"))
      for (size_t i = 0; i < sizeof kSimRows / sizeof kSimRows[0]; i++)
        AddSimRow(&kSimRows[i]);
    code = CineDefineType(0, 3, "particleSim");
    if (code <= 0)
      CkptRecover(KXe_FAILED);
  }
  // Stored whether the type is new or was found, since ScanNext yields nothing while it is 0 or
  // less.
  gPSys.particleSimType = code;
  // These are the two graphs that CollectFilters and PointCacheItem read by name.
  CinemaGraphDefault("particleSim", CINE_GRAPH_ITEMS | CINE_GRAPH_TREE);
  CinemaGraphDefault("pointCache", CINE_GRAPH_ITEMS);
  // Each registration from here on is guarded by a test for its own name or interface, so a
  // repeated start adds nothing twice.
  if (!XCOMObjectDefined("psim.evalMod")) {
    XCOMDefineObject("psim.evalMod", ScanRef);
    XCOMAddInterface("psim.evalMod", gSim.evalModIID, gScanMethods);
  }
  if (!XCOMObjectDefined("psim.modifier")) {
    XCOMDefineObject("psim.modifier", ModifierRef);
    XCOMAddInterface("psim.modifier", gSim.nodeIID, gNodeMethods);
    XCOMAddInterface("psim.modifier", gSim.simIID, gSimMethods);
  }
  if (!HostLookupServer("evalModifier", "particle.simulation", 0)) {
    Server *server = HostAddBuiltIn("evalModifier", "particle.simulation", ScanFactory, NULL);
    if (!server)
      CkptRecover(KXe_FAILED);
    // The tags name the item type this modifier serves and the link graphs its result depends on.
    HostAddTag(server, "modifier.typeList", "particleSim");
    HostAddTag(server, "modifier.graphList", "particleSim pointCache");
  }
  if (!Mod_IsDefined("$pCount"))
    CineMod2Define("$pCount", "particleSim", NULL, &kCount, NULL, 0);
  if (!XCOMObjectDefined("psim.pItem")) {
    XCOMDefineObject("psim.pItem", NULL);
    XCOMAddInterface("psim.pItem", gPSys.pitemIID, gPItemMethods);
  }
  if (!CineTypeSupportIfc(code, gPSys.pitemIID))
    CinePackageAddQueryFunc("particleSim", PItemQuery, NULL, gPSys.pitemIID);
  // The list of particle item types may have been built before this type offered the interface, so
  // it is marked for rebuilding.
  if (gPSys.particleItems)
    CineTypeListInvalidate(gPSys.particleItems);
}
