/*
** Tableau queries: scans by kind, box and ray, proxy expansion, sampling
** surfaces into triangle soups, element vertex descriptions with their
** feature offsets, UV gradients and bake data, the surface element of a
** mesh bin, instanceable objects as surfaces and the environment packet.
*/
#include <string.h>

#include <brevik/bboxops.h>
#include <brevik/btree.h>
#include <brevik/heap.h>
#include <brevik/mt.h>

#include "talmor/mbin.h"
#include "talmor/proxy.h"
#include "talmor/shade.h"
#include "tblx/tblxint.h"

// Walks a tableau's element lists and turns what it finds into geometry, vertex descriptions and
// environment values. TableauScan is the common walk: it filters elements by bound, expands
// proxies first when asked, and hands the survivors to a visitor; the surface sampler rides on it
// and feeds triangles back through a soup object built on the caller's stack. Per-element data
// (proxy contents, vertex description, UV offsets) is made once under the render scene lock and
// published through atomics that later callers read without it. Bake and UV answers depend on the
// vertex description, so that has to be built before they mean anything. Failures travel through
// checkpoint frames, where an arm given 0 runs on failure only and one given 1 runs on the normal
// end too. TableauQueryRegister has to run before the sampling and instanceable functions, which
// use the classes and interface ids it sets up.
static void ReleaseArm(void *o) { XObjectRelease((XObject)o); }

typedef KxResult (*TvAddFn)(XObject, uint32_t, const char *, int32_t *);
typedef KxResult (*TvLookupFn)(XObject, uint32_t, const char *, uint32_t *);
typedef uint32_t (*TvCountFn)(XObject);
typedef KxResult (*TvByIndexFn)(XObject, int32_t, uint32_t *, const char **, uint32_t *);

// Six floats, the three minimums and then the three maximums, the layout of the box arrays in this
// unit. It is the finite box passed on when there is no real limit.
static const float kUnbounded[6] = {-1e10f, -1e10f, -1e10f, 1e10f, 1e10f, 1e10f};

/* ---- Scans ------------------------------------------------------------------------------------- */

struct BoxTest {
  BBox box;
};

// The bound arrives as six floats and becomes a BBox, whose extent must be set before the overlap
// call; (-1,-1,-1,1,1,1) gives minimum -1 and maximum 1 on each axis.
static int32_t TestBoxOverlap(void *data, const float f[6]) {
  BBox b;
  for (int i = 0; i < 3; i++) {
    b.minimum[i] = f[i];
    b.maximum[i] = f[i + 3];
  }
  BBoxSetExtent(&b);
  return BBoxOverlap(&((BoxTest *)data)->box, &b);
}

// An element whose bound fails is left out, and one without bounds passes with no test, since f
// then holds nothing to compare. TBX_UNBOUNDED is a success code, so the failure check does not
// catch it.
static int32_t PassesTest(TableauElt *e, TableauBoundTestFunc test, void *testData) {
  float f[6];
  KxResult r = Tblx_Bound(e, f);
  if (KX_FAILED(r))
    return 0;
  if (r == TBX_UNBOUNDED)
    return 1;
  return !test || test(testData, f);
}

static void ExpandVisit(void *, TableauElt *e) { TableauProxyEltSample(e); }

// Visits the elements of one kind that pass the test; a kind out of range does nothing. On either
// way out currentItem becomes NULL, while instanceSource goes back to the value it had on entry.
void TableauScan(Tableau *t, int32_t kind, TableauBoundTestFunc test, void *testData,
                 TableauVisitFunc visit, void *visitData) {
  if (kind < 0 || kind >= TABLEAU_KINDS)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm2(1, CkptAssignPtr, &t->currentItem, NULL);
  CkptArm2(1, CkptAssignPtr, &t->instanceSource, t->instanceSource);
  if (t->explode) {
    /* The proxies that pass first stand in for what they hold. */
    t->explode = 0;
    // explode is already 0 here, so the nested scan below cannot start another expansion. This arm
    // puts the 1 back even if sampling a proxy throws.
    CkptArm2PI(1, CkptAssignInt, &t->explode, 1);
    TableauScan(t, TABLEAU_PROXY, test, testData, ExpandVisit, NULL);
    t->explode = 1;
  }
  int32_t proxyType = ProxyItemType();
  XObject saved = t->instanceSource;
  TblxSeg *list = &t->kinds[kind];
  // The count is first read after the proxies were expanded, so elements they added to this kind
  // are visited in the same scan.
  for (uint32_t i = 0; i < TblxSegCount(list); i++) {
    TableauElt *e = (TableauElt *)TblxSegAt(list, i);
    if (!visit || !PassesTest(e, test, testData))
      continue; /* a scan without a visitor only expands the proxies */
    t->currentItem = e->item;
    // While a proxy item's element is visited, instanceSource names the object the proxy
    // instances. It is set back right after the visit, so the next ordinary element does not
    // inherit it.
    if (e->item && proxyType > 0 && CineItemTestType(e->item, proxyType)) {
      t->instanceSource = ProxyItemInstanceObject(e->item);
      visit(visitData, e);
      t->instanceSource = saved;
    } else {
      visit(visitData, e);
    }
  }
  CkptEnd();
}

// A null box means no bound test. The test struct lives on this stack frame, which is enough
// because the scan finishes before the return.
void TableauScanBox(Tableau *t, int32_t kind, const BBox *box, TableauVisitFunc visit, void *visitData) {
  BoxTest test;
  if (box)
    test.box = *box;
  TableauScan(t, kind, box ? TestBoxOverlap : NULL, &test, visit, visitData);
}

void TableauScanRay(Tableau *t, int32_t kind, const float origin[3], const float direction[3],
                    TableauVisitFunc visit, void *visitData) {
  (void)origin;
  (void)direction;
  TableauScan(t, kind, NULL, NULL, visit, visitData);
}

/* ---- Proxy expansion ----------------------------------------------------------------------------- */

void TableauProxyEltSample(TableauElt *e) {
  if (!e || e->kind != TABLEAU_PROXY || e->proxyExpanded.load(std::memory_order_acquire))
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  RenderSceneLockArmed();
  // Asked again under the lock: another thread may have expanded the proxy between the first check
  // and the lock.
  if (!e->proxyExpanded.load(std::memory_order_relaxed)) {
    Tableau *t = e->tableau;
    XObject sink = TableauToExport(t);
    CkptArm1(1, ReleaseArm, sink);
    // The old parent is saved before e takes its place, so nested expansions unwind to the right
    // one and a throw does not leave e behind as currentParent.
    CkptArm2(1, CkptAssignPtr, &t->currentParent, t->currentParent);
    t->currentParent = e;
    KxResult r = XCOM_METHOD(e->kindIfc, TBXPROXY_SLOT_Sample, TbxProxySampleFunc)(e->kindIfc,
                                                                                   kUnbounded, sink);
    CkptMethodThrow(r);
    // Stored only after Sample succeeded, so a failed expansion is tried again by the next call.
    // The release order pairs with the acquire loads, so a thread that sees 1 also sees the
    // elements added before it.
    e->proxyExpanded.store(1, std::memory_order_release);
  }
  CkptEnd();
}

int32_t TableauProxyEltWasSampled(TableauElt *e) {
  return e ? e->proxyExpanded.load(std::memory_order_acquire) : 0;
}

/* ---- Surface sampling -------------------------------------------------------------------------------- */

struct SoupState {
  const TableauSoupFuncs *funcs;
  void *data;
  XObject soup;
  // Borrowed: SampleOne holds the reference and releases it when its frame ends, so this is good
  // only during that element's Sample call.
  XObject surface;
  float box[6];
  float rate;
  // When 1, box holds no caller's limit and SampleOne uses the bound of each element instead.
  int32_t noBox;
  int32_t skipFilter;
  // Index of the next vertex within the current segment.
  uint32_t counter;
};

static SoupState *SS(XObject self) { return (SoupState *)((XCOMInstance *)self->instance)->data; }

static int32_t U_TestBox(XObject self, const float box[6]) {
  SoupState *s = SS(self);
  return s->funcs->testBox ? s->funcs->testBox(s->data, box) : 1;
}

// Asks the callback whether it wants the segment and answers 0 to take it or 1 to pass over it. A
// throw from the callback is turned into a result code, so it does not jump across the surface's
// own code. The counter restarts, so vertex indices are local to a segment: three vertices get 0,
// 1 and 2, and the next segment begins at 0 again.
static KxResult U_Segment(XObject self, uint32_t segment, int32_t type) {
  SoupState *s = SS(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  int32_t take = s->funcs->segment(s->data, s->surface, segment, type);
  CkptEnd();
  s->counter = 0;
  return take ? 0 : 1;
}

static KxResult U_Vertex(XObject self, const float *values, uint32_t *index) {
  SoupState *s = SS(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  s->funcs->vertex(s->data, values);
  CkptEnd();
  // The index is given out before the increment and only after the callback returned, so a vertex
  // that threw uses up no number.
  if (index)
    *index = s->counter;
  s->counter++;
  return 0;
}

static KxResult U_Polygon(XObject self, uint32_t i, uint32_t j, uint32_t k) {
  SoupState *s = SS(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  s->funcs->polygon(s->data, i, j, k);
  CkptEnd();
  return 0;
}

// The method has no result to return, so a failure in the callback is taken into a local code and
// goes no further. A callback table without connect is accepted.
static void U_Connect(XObject self, int32_t mode) {
  SoupState *s = SS(self);
  if (!s->funcs->connect)
    return;
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return;
  }
  s->funcs->connect(s->data, mode);
  CkptEnd();
}

#define TBX_SOUP_ENTRY_(s, n, r, p) (XCOMMethod)U_##n,
// The first three slots are left null and the others follow the order of TRIANGLESOUP_METHODS, so
// each name in that list needs a U_ function with the matching signature.
static XCOMMethod gSoupMethods[TRIANGLESOUP_SLOTS] = {
    NULL, NULL, NULL, TRIANGLESOUP_METHODS(TBX_SOUP_ENTRY_)};
#undef TBX_SOUP_ENTRY_

/* ---- Clean-ups left until a sampled surface is handed out ------------------------------------- */

#define DEFER_MOST 8

struct Deferred {
  void (*func)(void *);
  void *data;
};
// One list per thread, so the deferral calls need no lock, and a clean-up runs on the thread that
// deferred it.
static thread_local Deferred tDeferred[DEFER_MOST];
static thread_local int32_t tDeferOpen, tDeferCount;

/* TableauDeferOpen: see tblx.h. */
int32_t TableauDeferOpen(void) {
  if (tDeferOpen)
    return 0;
  tDeferOpen = 1;
  tDeferCount = 0;
  return 1;
}

/* TableauDefer: see tblx.h. */
int32_t TableauDefer(void (*func)(void *), void *data) {
  if (!func || !tDeferOpen || tDeferCount == DEFER_MOST)
    return 0;
  tDeferred[tDeferCount++] = {func, data};
  return 1;
}

/* TableauDeferRun: see tblx.h.  A clean-up that defers again runs its own at once (closed). */
void TableauDeferRun(void) {
  const int32_t count = tDeferCount;
  tDeferOpen = 0;
  tDeferCount = 0;
  // The entries are copied out and the list closed before the first call, because a clean-up may
  // open the list again and overwrite tDeferred. With three entries, three are copied and run in
  // the order they were deferred.
  Deferred run[DEFER_MOST];
  memcpy(run, tDeferred, (size_t)count * sizeof *run);
  for (int32_t i = 0; i < count; i++)
    run[i].func(run[i].data);
}

/* TableauSoupGetDirect: see tblx.h. */
int32_t TableauSoupGetDirect(XObject soup, TableauSoupDirect *out) {
  if (!soup || !soup->methods || !soup->instance ||
      soup->methods[TBXSOUP_SLOT_Vertex] != (XCOMMethod)U_Vertex ||
      soup->methods[TBXSOUP_SLOT_Polygon] != (XCOMMethod)U_Polygon)
    return 0;
  SoupState *s = SS(soup);
  out->vertex = s->funcs->vertex;
  out->polygon = s->funcs->polygon;
  out->data = s->data;
  out->counter = &s->counter;
  out->unlocked = s->funcs->unlocked;
  out->reserve = s->funcs->reserve;
  out->vertices = s->funcs->vertices;
  out->polygons = s->funcs->polygons;
  return 1;
}

// Samples one element into the soup. It is skipped when the filter refuses it, or when no box was
// given and its bound fails; an unbounded one gets the widest box.
static void SampleOne(SoupState *s, TableauElt *e) {
  if (!s->skipFilter && !s->funcs->filter(s->data, e))
    return;
  float box[6];
  if (s->noBox) {
    KxResult r = Tblx_Bound(e, box);
    if (KX_FAILED(r))
      return;
    if (r == TBX_UNBOUNDED)
      memcpy(box, kUnbounded, sizeof box);
  } else {
    memcpy(box, s->box, sizeof box);
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  XObject surface = XObjectMorph(e->kindIfc, gTblx.kindIID[TABLEAU_SURFACE]);
  CkptArm1(1, ReleaseArm, surface);
  // Called for its effect: the element's vertex description must exist before Sample runs, as the
  // vertex values are laid out by it.
  TableauEltVertex(e);
  s->surface = surface;
  KxResult r = XCOM_METHOD(surface, TBXSURF_SLOT_Sample, TbxSurfSampleFunc)(surface, box, s->rate,
                                                                             s->soup);
  if (KX_FAILED(r))
    CkptRecover(r);
  CkptEnd();
}

static void SampleVisit(void *data, TableauElt *e) { SampleOne((SoupState *)data, e); }

// Sets up the caller's state and the soup object over it. It opens no frame of its own, so it must
// be called inside the caller's CKPT_BEGIN, whose end releases the soup. The state must outlive
// that frame's end.
static void MakeSoup(SoupState *s, const TableauSoupFuncs *funcs, void *data, const float box[6],
                     float rate) {
  memset(s, 0, sizeof *s);
  s->funcs = funcs;
  s->data = data;
  s->rate = rate;
  if (box)
    memcpy(s->box, box, sizeof s->box);
  else
    s->noBox = 1;
  s->soup = XObjectAllocate("triangle.soup", s, gTblx.soupIID);
  if (!s->soup)
    CkptRecover(KXe_FAILED);
  CkptArm1(1, ReleaseArm, s->soup);
}

// Samples exactly this element: the filter callback is not asked, so funcs may leave it out. A
// null box means the element's own bound.
void TableauSampleSurface(TableauElt *e, const float box[6], float rate,
                          const TableauSoupFuncs *funcs, void *data) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  SoupState s;
  MakeSoup(&s, funcs, data, box, rate);
  s.skipFilter = 1;
  SampleOne(&s, e);
  CkptEnd();
}

// Here funcs must have a filter, since SampleOne calls it without a null check. A given box serves
// twice, first to drop elements that do not overlap it and then as the sampling limit; the rate is
// fixed at 1.
void TableauAllSurfaces(Tableau *t, const float box[6], const TableauSoupFuncs *funcs, void *data) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  SoupState s;
  MakeSoup(&s, funcs, data, box, 1.0f);
  BBox b;
  if (box) {
    for (int i = 0; i < 3; i++) {
      b.minimum[i] = box[i];
      b.maximum[i] = box[i + 3];
    }
    BBoxSetExtent(&b);
  }
  TableauScanBox(t, TABLEAU_SURFACE, box ? &b : NULL, SampleVisit, &s);
  CkptEnd();
}

/* ---- Element vertex descriptions ------------------------------------------------------------------ */

static int32_t Add(XObject v, uint32_t code, const char *name) {
  int32_t index = -1;
  KxResult r = XCOM_METHOD(v, TVERTEX_SLOT_ADD, TvAddFn)(v, code, name, &index);
  if (KX_FAILED(r))
    CkptRecover(r);
  return index;
}

static int32_t Holds(XObject v, uint32_t code, const char *name) {
  uint32_t offset;
  return KX_SUCCEEDED(XCOM_METHOD(v, TVERTEX_SLOT_LOOKUP, TvLookupFn)(v, code, name, &offset));
}

// Answers 0 for a feature that is missing, which is also a possible real offset. Call it only for
// a feature just added, or ask Holds first.
static uint32_t OffsetOf(XObject v, uint32_t code, const char *name) {
  uint32_t offset = 0;
  XCOM_METHOD(v, TVERTEX_SLOT_LOOKUP, TvLookupFn)(v, code, name, &offset);
  return offset;
}

static const char *FeatureName(TableauElt *e, uint32_t type, int32_t index) {
  const char *name = NULL;
  KxResult r = TBX_CALL(TBXKIND, TbxKind, e->kindIfc, FeatureByIndex)(e->kindIfc, type, index, &name);
  if (KX_FAILED(r))
    CkptRecover(r);
  return name;
}

static int32_t FeatureCount(TableauElt *e, uint32_t type) {
  return TBX_CALL(TBXKIND, TbxKind, e->kindIfc, FeatureCount)(e->kindIfc, type);
}

// BuildVertex adds these four first and in this order, then starts the kind's own base features at
// index 4, so kinds have to list the same four first.
static const char *const kBase[4] = {"pos", "opos", "norm", "vel"};
static const char *const kKept[6] = {"rad", "plen", "radiance", "partID", "tension", "torsion"};

static int32_t Same(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

// Runs only if the build throws. Clearing the field lets the next request start over and not
// return a released description.
static void ClearBuildingArm(void *p) {
  TableauElt *e = (TableauElt *)p;
  XObjectRelease(e->vertexBuilding);
  e->vertexBuilding = NULL;
}

// Gathers the features the element needs, from fixed names, baking, shaders and forced UVs, and
// publishes the finished description. It must run under the scene lock and inside a checkpoint
// frame, which TableauEltVertex provides.
static void BuildVertex(TableauElt *e) {
  Tableau *t = e->tableau;
  XObject v = TableauVertexAllocate();
  if (!v)
    CkptRecover(KXe_FAILED);
  // Set before the shaders are asked, because their set-up may request this element's description
  // again and must get the one in progress, not start a second build.
  e->vertexBuilding = v;
  CkptArm1(0, ClearBuildingArm, e);
  for (int i = 0; i < 4; i++)
    Add(v, TBX_FEATURE_BASE, kBase[i]);
  int32_t n = FeatureCount(e, TBX_FEATURE_BASE);
  for (int32_t i = 4; i < n; i++) {
    const char *name = FeatureName(e, TBX_FEATURE_BASE, i);
    for (int k = 0; k < 6; k++)
      if (Same(name, kKept[k])) {
        Add(v, TBX_FEATURE_BASE, name);
        break;
      }
  }
  // Finds the kind's UV map named by bakeUV, for items in the bake set only. The offset is read
  // after the Add that places the map. With a tangent basis of the same name it moves on by 2: a
  // map at offset 12 gives bakeOffset 14, and without the basis it stays 12.
  if (t->bakeUV) {
    e->bakeOK = 0;
    e->bakeTBasis = 0;
    int32_t uvs = FeatureCount(e, TBX_FEATURE_TXUV);
    for (int32_t i = 0; i < uvs; i++) {
      const char *name = FeatureName(e, TBX_FEATURE_TXUV, i);
      if (!Same(name, t->bakeUV) || !TableauTestBakeSurfaceItem(t, e->item))
        continue;
      Add(v, TBX_FEATURE_TXUV, name);
      e->bakeOffset = (int32_t)OffsetOf(v, TBX_FEATURE_TXUV, name);
      Add(v, TBX_FEATURE_DPDU, name);
      int32_t bases = FeatureCount(e, TBX_FEATURE_TBAS);
      for (int32_t j = 0; j < bases; j++) {
        const char *basis = FeatureName(e, TBX_FEATURE_TBAS, j);
        if (Same(basis, t->bakeUV)) {
          Add(v, TBX_FEATURE_TBAS, basis);
          e->bakeOffset += 2;
          e->bakeTBasis = 1;
          break;
        }
      }
      e->bakeOK = 1;
      break;
    }
  }
  if (t->cageMap) {
    // Stays -1 if the index lookup below fails, so a reader can tell a missing cage from offset 0;
    // cageFlag is set either way.
    e->cageOffset = -1;
    int32_t index = Add(v, TBX_FEATURE_MORF, t->cageMap);
    uint32_t code, offset = 0;
    const char *sub;
    if (KX_SUCCEEDED(XCOM_METHOD(v, TVERTEX_SLOT_INDEX, TvByIndexFn)(v, index, &code, &sub, &offset)))
      e->cageOffset = (int32_t)offset;
    e->cageFlag = 1;
  }
  if (e->shader)
    CkptMethodThrow(TBX_CALL(TBXSHADER, TbxShader, e->shader, SetupLayers)(e->shader, e->kindIfc, v));
  // The instances' shaders add to the same description, so one layout serves the element and its
  // instances whatever shader each uses.
  uint32_t m = TblxSegCount(&e->instances);
  for (uint32_t i = 0; i < m; i++) {
    TableauInst *inst = (TableauInst *)TblxSegAt(&e->instances, i);
    if (inst->shader)
      CkptMethodThrow(
          TBX_CALL(TBXSHADER, TbxShader, inst->shader, SetupLayers)(inst->shader, e->kindIfc, v));
  }
  if (t->forceUVs) {
    int32_t uvs = FeatureCount(e, TBX_FEATURE_TXUV);
    for (int32_t i = 0; i < uvs; i++) {
      const char *name = FeatureName(e, TBX_FEATURE_TXUV, i);
      // Maps a shader or the bake step already asked for are passed over, so forcing adds only the
      // rest.
      if (Holds(v, TBX_FEATURE_TXUV, name))
        continue;
      Add(v, TBX_FEATURE_TXUV, name);
      Add(v, TBX_FEATURE_DPDU, name);
    }
  }
  // The kind sees the description only now, when no more features will be added and the offsets it
  // reads are final. KXe_NOTIMPL is accepted: a kind need not care.
  KxResult r = TBX_CALL(TBXKIND, TbxKind, e->kindIfc, SetVertex)(e->kindIfc, v);
  if (KX_FAILED(r) && r != KXe_NOTIMPL)
    CkptRecover(r);
  e->vertexBuilding = NULL;
  // The element takes over the reference here. The release order makes the complete description
  // visible to threads that load the pointer without the lock.
  e->vertex.store(v, std::memory_order_release);
}

// Returns the element's description, building it on first use. The pointer is borrowed from the
// element; no reference is added. A later change to the bake maps or shaders does not rebuild it.
XObject TableauEltVertex(TableauElt *e) {
  XObject v = e->vertex.load(std::memory_order_acquire);
  if (v)
    return v;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  // The lock has to admit the thread that already holds it, since BuildVertex can lead back here
  // through a shader's set-up.
  RenderSceneLockArmed();
  v = e->vertex.load(std::memory_order_relaxed);
  if (!v && e->vertexBuilding) {
    v = e->vertexBuilding; /* asked again while it is built (a shader's set-up) */
  } else if (!v) {
    BuildVertex(e);
    v = e->vertex.load(std::memory_order_relaxed);
  }
  CkptEnd();
  return v;
}

// Answers -1 both when the feature is absent and when the description has not been built. It does
// not build one, so call TableauEltVertex first.
static int32_t BaseOffset(TableauElt *e, const char *name) {
  XObject v = e->vertex.load(std::memory_order_acquire);
  if (!v)
    return -1;
  uint32_t n = XCOM_METHOD(v, TVERTEX_SLOT_COUNT, TvCountFn)(v);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t code, offset;
    const char *sub;
    if (KX_SUCCEEDED(XCOM_METHOD(v, TVERTEX_SLOT_INDEX, TvByIndexFn)(v, (int32_t)i, &code, &sub,
                                                                     &offset)) &&
        code == TBX_FEATURE_BASE && Same(sub, name))
      return (int32_t)offset;
  }
  return -1;
}

int32_t TableauEltRadiusOffset(TableauElt *e) { return BaseOffset(e, "rad"); }
int32_t TableauEltParamLengthOffset(TableauElt *e) { return BaseOffset(e, "plen"); }
int32_t TableauEltRadianceOffset(TableauElt *e) { return BaseOffset(e, "radiance"); }

/* ---- UV gradients ---------------------------------------------------------------------------------- */

static int32_t UsesXfrm(XObject shader) {
  if (!shader)
    return 0;
  XObject type = XObjectQuery(shader, gTblx.vtypeIID);
  if (!type)
    return 0;
  int32_t uses = VTypeTestName(type, "sample.xfrm") != 0;
  XObjectRelease(type);
  return uses;
}

// Records where the UV maps lie, but only if a shader uses the transform packet or the element is
// baked. Otherwise, or with no maps, uvCount and both arrays are left alone and the element is
// still marked ready. Runs under the scene lock.
static void BuildUV(TableauElt *e) {
  // This must come first, as building the description is what sets bakeOK, read on the next line.
  XObject v = TableauEltVertex(e);
  int32_t needed = UsesXfrm(e->shader) || e->bakeOK;
  uint32_t m = TblxSegCount(&e->instances);
  for (uint32_t i = 0; !needed && i < m; i++)
    needed = UsesXfrm(((TableauInst *)TblxSegAt(&e->instances, i))->shader);
  uint32_t n = v ? XCOM_METHOD(v, TVERTEX_SLOT_COUNT, TvCountFn)(v) : 0;
  int32_t count = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t code, offset;
    const char *sub;
    if (KX_SUCCEEDED(XCOM_METHOD(v, TVERTEX_SLOT_INDEX, TvByIndexFn)(v, (int32_t)i, &code, &sub,
                                                                     &offset)) &&
        code == TBX_FEATURE_TXUV)
      count++;
  }
  if (needed && count) {
    size_t bytes = sizeof(int32_t) * (size_t)count;
    int32_t *offsets = (int32_t *)StdAlloc(bytes);
    // Frees the first array if allocating the second throws. On success both arrays go to the
    // element.
    CkptArm2PS(0, [](void *p, size_t size) { FreeHeap(p, size); }, offsets, bytes);
    int32_t *flags = (int32_t *)StdAlloc(bytes);
    int32_t k = 0;
    for (uint32_t i = 0; i < n; i++) {
      uint32_t code, offset;
      const char *sub;
      XCOM_METHOD(v, TVERTEX_SLOT_INDEX, TvByIndexFn)(v, (int32_t)i, &code, &sub, &offset);
      if (code != TBX_FEATURE_TXUV)
        continue;
      // Stored 12 below the offset in the description: a map at 14 is kept as 2. flags has the
      // same order and tells whether a tangent basis of that name is present.
      offsets[k] = (int32_t)offset - 12;
      flags[k] = Holds(v, TBX_FEATURE_TBAS, sub);
      k++;
    }
    e->uvOffsets = offsets;
    e->uvFlags = flags;
    e->uvCount = count;
  }
  e->uvReady.store(1, std::memory_order_release);
}

// Returns the element's own array, which the caller must not free. A null result with count 0 is a
// normal answer, meaning that no gradients are needed.
const int32_t *TableauEltUVGradient(TableauElt *e, int32_t *count, const int32_t **flags) {
  if (!e->uvReady.load(std::memory_order_acquire)) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return NULL;
    }
    RenderSceneLockArmed();
    if (!e->uvReady.load(std::memory_order_relaxed))
      BuildUV(e);
    CkptEnd();
  }
  if (count)
    *count = e->uvCount;
  if (flags)
    *flags = e->uvFlags;
  return e->uvOffsets;
}

/* ---- Bake data ---------------------------------------------------------------------------------------- */

void TableauSetBakeVMap(Tableau *t, const char *name, uint32_t type) {
  char **field = type == TBX_FEATURE_TXUV ? &t->bakeUV : &t->cageMap;
  // Copied before the old string is freed, so passing the current name back in works.
  char *copy = StringCopy(name);
  StringFree(*field);
  *field = copy;
}

// These four answers are filled in while the vertex description is built, the bake ones only if a
// bake map is set and the cage one only if a cage map is. Check bakeOK before using the bake
// offset.
int32_t TableauEltBakeOK(TableauElt *e) { return e->bakeOK; }
int32_t TableauEltBakeOffset(TableauElt *e) { return e->bakeOffset; }
int32_t TableauEltBakeHasTBasis(TableauElt *e) { return e->bakeTBasis; }
int32_t TableauEltCageBakeOffset(TableauElt *e) { return e->cageOffset; }

// With no bake set, no item counts as a bake surface.
int32_t TableauTestBakeSurfaceItem(Tableau *t, CineItem *item) {
  return t->bakeItems && OrdLookup(t->bakeItems, item, NULL) >= 0;
}

TableauElt *TableauGetSrfElt(Tableau *t, MeshBin *bin) {
  CineItem *item = MeshBinGetItem(bin);
  TblxSeg *list = &t->kinds[TABLEAU_SURFACE];
  uint32_t n = TblxSegCount(list);
  for (uint32_t i = 0; i < n; i++) {
    TableauElt *e = (TableauElt *)TblxSegAt(list, i);
    // One item can have several surface elements, so the item alone does not decide; the shader
    // must also lead back to this bin. The first match is returned, borrowed from the tableau.
    if (e->item == item && e->shader && SurfaceShaderToMeshBin(e->shader) == bin)
      return e;
  }
  return NULL;
}

/* ---- Instanceable objects as surfaces -------------------------------------------------------------- */

struct SurfPair {
  XObject surface; /* tableauSurface */
  XObject tags;    /* IKxTags */
};

// Releases the pairs and the list's storage but not the Ord itself, which sits on the stack in one
// use and inside FakeSurface in the other.
static void FreePairs(Ord *pairs) {
  for (uint32_t i = 0; i < pairs->count; i++) {
    SurfPair *p = (SurfPair *)pairs->elements[i];
    XObjectRelease(p->surface);
    XObjectRelease(p->tags);
    FreeHeap(p, sizeof *p);
  }
  OrdFree(pairs);
}

/* "instanceable.tableau.fake": collects pairs through sink method 13. */
static Ord *FakePairs(XObject self) { return (Ord *)((XCOMInstance *)self->instance)->data; }


static void FreePairArm(void *p) {
  SurfPair *q = (SurfPair *)p;
  XObjectRelease(q->surface);
  XObjectRelease(q->tags);
  FreeHeap(q, sizeof *q);
}

static KxResult K_AddInstanceableElement(XObject self, XObject surface, XObject bin) {
  if (!surface || !bin)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  SurfPair *p = (SurfPair *)StdAlloc(sizeof(SurfPair));
  // Covers a throw in either morph or in the append, when the pair belongs to no list yet. Once
  // appended it is freed with the list.
  CkptArm1(0, FreePairArm, p);
  p->surface = XObjectMorph(surface, gTblx.kindIID[TABLEAU_SURFACE]);
  p->tags = XObjectMorph(bin, gTblx.tagsIID);
  OrdAppend(FakePairs(self), p);
  CkptEnd();
  return 0;
}

/* Every other slot answers 0x80000001 through its own type; the item test
** answers 0 and the instance item is null. */
static XCOMMethod gFakeSinkMethods[TABLEAUSINK_SLOTS] = {
    NULL,
    NULL,
    NULL,
    XCOM_NOTIMPL(TbxSinkTimeFunc),
    XCOM_NOTIMPL(TbxSinkAddElementFunc),
    XCOM_NOTIMPL(TbxSinkAddInstanceFunc),
    XCOM_NOTIMPL(TbxSinkEvaluationFunc),
    XCOM_ANSWER(TbxSinkItemTestFunc, 0),
    XCOM_NOTIMPL(TbxSinkBinShaderFunc),
    XCOM_NOTIMPL(TbxSinkInstanceItemFunc),
    XCOM_NOTIMPL(TbxSinkUpdateElementsFunc),
    XCOM_NOTIMPL(TbxSinkUpdateAllFunc),
    XCOM_NOTIMPL(TbxSinkEltEventFunc),
    XCOM_NOTIMPL(TbxSinkInstEventFunc),
    XCOM_NOTIMPL(TbxSinkAddInstanceItemFunc),
    (XCOMMethod) static_cast<TbxSinkAddInstanceableElementFunc>(K_AddInstanceableElement),
};

/* "instanceable.surface.fake": the collected pairs behind the "surface" interface. */
struct FakeSurface {
  // Filled before the object is handed out and not changed afterwards, so F_Count and F_ByIndex
  // read it without the lock.
  Ord pairs;
  // Meaningful only while boundValid is 1.
  BBox bound;
  // 0 means not worked out yet; both other values are final, so the surfaces are asked only once.
  int32_t boundValid;  /* 1 found, -1 none */
  PMap *tagLists;      /* tag type -> Ord of distinct texts */
  // Guards the two results made on demand, the bound and the tag lists.
  MTSemaphore lock;
};

static FakeSurface *FS(XObject self) { return (FakeSurface *)((XCOMInstance *)self->instance)->data; }

static void FreeTagList(void *value, void *) {
  Ord *o = (Ord *)value;
  OrdFreeAllStrings(o);
  FreeHeap(o, sizeof *o);
}

// Does nothing on the first reference and frees the state on the last. It also serves as the
// clean-up for a half-built surface, hence the checks on tagLists and lock.
static void FakeSurfaceRef(void *data, int32_t first) {
  if (first)
    return;
  FakeSurface *f = (FakeSurface *)data;
  FreePairs(&f->pairs);
  if (f->tagLists)
    PMapDestroy(f->tagLists);
  if (f->lock)
    MTDestroySemaphore(f->lock);
  FreeHeap(f, sizeof *f);
}

static void SignalArm(void *s) { MTSemaphoreSignal((MTSemaphore)s); }

// Joins the bounds of the collected surfaces on first use. Surfaces that fail or have no bounds
// are ignored; if none is left the answer is KXe_FAILED. Along one axis, 0 to 1 and 3 to 5 join to
// 0 to 5.
static KxResult F_Bound(XObject self, BBox *box) {
  FakeSurface *f = FS(self);
  MTSemaphoreWait(f->lock);
  if (!f->boundValid) {
    f->boundValid = -1;
    for (uint32_t i = 0; i < f->pairs.count; i++) {
      XObject s = ((SurfPair *)f->pairs.elements[i])->surface;
      float b[6];
      KxResult r = TBX_CALL(TBXKIND, TbxKind, s, Bound)(s, b);
      if (KX_FAILED(r) || r == TBX_UNBOUNDED)
        continue;
      Vector lo = {b[0], b[1], b[2]}, hi = {b[3], b[4], b[5]};
      // -1 here means no bounded surface so far, so this one starts the box; starting from an
      // empty box would wrongly pull in the origin.
      if (f->boundValid < 0)
        BBoxInit(&f->bound, &lo);
      else
        BBoxExpand(&f->bound, &lo);
      BBoxExpand(&f->bound, &hi);
      f->boundValid = 1;
    }
    if (f->boundValid > 0)
      BBoxSetExtent(&f->bound);
  }
  int32_t valid = f->boundValid > 0;
  if (valid && box)
    *box = f->bound;
  MTSemaphoreSignal(f->lock);
  return valid ? 0 : KXe_FAILED;
}

static KxResult F_Count(XObject self, int32_t *count) {
  if (count)
    *count = (int32_t)FS(self)->pairs.count;
  return 0;
}

// The element handed out carries its own reference, which the caller must release. The output is
// cleared first, so it is null on failure.
static KxResult F_ByIndex(XObject self, int32_t index, XObject *element) {
  FakeSurface *f = FS(self);
  if (element)
    *element = NULL;
  if (index < 0 || (uint32_t)index >= f->pairs.count)
    return TBXe_RANGE;
  XObject s = ((SurfPair *)f->pairs.elements[index])->surface;
  if (!s)
    return KXe_FAILED;
  if (element)
    *element = XObjectAddRef(s);
  return 0;
}

typedef KxResult (*TagsGetFn)(XObject, uint32_t, const char **);

/* The sorted distinct texts of the pairs' tags of a type, made on first use (semaphore held). */
static Ord *TagList(FakeSurface *f, uint32_t type) {
  void *found = NULL;
  if (!f->tagLists) {
    f->tagLists = PMapCreate();
    PMapSetFree(f->tagLists, FreeTagList, NULL);
  }
  // The type is stored as type + 1, so type 0 becomes key 1 and not a null key.
  if (PMapGet(f->tagLists, (void *)(uintptr_t)(type + 1), &found))
    return (Ord *)found;
  Ord *list = (Ord *)StdAlloc(sizeof(Ord));
  // Frees the list if collecting or storing it fails. Once PMapSet succeeds the map owns it and
  // frees it through FreeTagList.
  CkptArm1(0, [](void *p) { FreeTagList(p, NULL); }, list);
  for (uint32_t i = 0; i < f->pairs.count; i++) {
    XObject tags = ((SurfPair *)f->pairs.elements[i])->tags;
    const char *text = NULL;
    if (tags && KX_SUCCEEDED(XCOM_METHOD(tags, 3, TagsGetFn)(tags, type, &text)) && text)
      OrdInsertRawString(list, text, 1);
  }
  if (PMapSet(f->tagLists, (void *)(uintptr_t)(type + 1), list) < 0)
    CkptRecover(KXe_OUTOFMEMORY);
  return list;
}

static KxResult F_TagCount(XObject self, uint32_t type, int32_t *count) {
  FakeSurface *f = FS(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CkptArm1(1, SignalArm, f->lock);
  MTSemaphoreWait(f->lock);
  Ord *list = TagList(f, type);
  CkptEnd();
  // Reading after the semaphore is released is fine: a stored list is not changed again and lives
  // as long as the surface.
  if (count)
    *count = (int32_t)list->count;
  return 0;
}

// The text belongs to the surface's list and must not be freed by the caller. An index out of
// range leaves text untouched.
static KxResult F_TagByIndex(XObject self, uint32_t type, int32_t index, const char **text) {
  FakeSurface *f = FS(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CkptArm1(1, SignalArm, f->lock);
  MTSemaphoreWait(f->lock);
  Ord *list = TagList(f, type);
  CkptEnd();
  if (index < 0 || (uint32_t)index >= list->count)
    return TBXe_RANGE;
  if (text)
    *text = (const char *)list->elements[index];
  return 0;
}

static KxResult F_Reserved4(XObject) { return KXe_NOTIMPL; }
static KxResult F_Reserved5(XObject) { return KXe_NOTIMPL; }
static KxResult F_Reserved10(XObject) { return KXe_NOTIMPL; }

#define TBX_FAKE_ENTRY_(s, n, r, p) (XCOMMethod)F_##n,
static XCOMMethod gFakeSurfaceMethods[SURFACE_SLOTS] = {
    NULL, NULL, NULL, SURFACE_METHODS(TBX_FAKE_ENTRY_)};
#undef TBX_FAKE_ENTRY_

static void FreeFakeArm(void *p) { FakeSurfaceRef(p, 0); }
static void FreePairsArm(void *p) { FreePairs((Ord *)p); }

// Returns a surface the caller owns, or NULL when the object is null or yields no elements. The
// object's own Source answer is preferred, and only KXe_NOTIMPL leads to collecting its elements
// through the fake sink; any other failure is thrown.
XObject TableauInstanceableToSurface(XObject instanceable) {
  if (!instanceable)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  XObject surface = NULL;
  KxResult r = TBX_CALL(TBXINSTABLE, TbxInstable, instanceable, Source)(instanceable, &surface);
  if (r != KXe_NOTIMPL) {
    if (KX_FAILED(r))
      CkptRecover(r);
    CkptEnd();
    return surface;
  }
  Ord pairs;
  OrdInit(&pairs);
  // The collected pairs are dropped at the end of this frame on success as well, which is why the
  // surface below takes references of its own.
  CkptArm1(1, FreePairsArm, &pairs);
  XObject fake = XObjectAllocate("instanceable.tableau.fake", &pairs, gTblx.sinkIID);
  if (!fake)
    CkptRecover(KXe_FAILED);
  CkptArm1(1, ReleaseArm, fake);
  CkptMethodThrow(TBX_CALL(TBXINSTABLE, TbxInstable, instanceable, AddElements)(instanceable, fake,
                                                                                NULL, NULL));
  XObject result = NULL;
  if (pairs.count) {
    // boundValid, tagLists and the pair list are used without being set here, so this relies on
    // StdAlloc returning cleared memory.
    FakeSurface *f = (FakeSurface *)StdAlloc(sizeof(FakeSurface));
    // Needed only until the object exists; from then on FakeSurfaceRef frees the state with its
    // last reference.
    CkptArm1(0, FreeFakeArm, f);
    f->lock = MTCreateSemaphore(1, 1);
    for (uint32_t i = 0; i < pairs.count; i++) {
      SurfPair *p = (SurfPair *)pairs.elements[i];
      if (!p->surface || !p->tags)
        continue;
      SurfPair *q = (SurfPair *)StdAlloc(sizeof(SurfPair));
      q->surface = XObjectAddRef(p->surface);
      q->tags = XObjectAddRef(p->tags);
      OrdAppend(&f->pairs, q);
    }
    result = XObjectAllocate("instanceable.surface.fake", f, gTblx.surfaceIID);
    if (!result)
      CkptRecover(KXe_FAILED);
  }
  CkptEnd();
  return result;
}

/* ---- The environment packet -------------------------------------------------------------------------- */

static void DestroyGVArm(void *v) { GVDestroy((GV *)v); }

// Evaluates the first environment that writes the packet and copies its bytes to buffer, which
// must have room for the packet's full size, 24 bytes for "environment.fog". The result is 1 even
// if no environment writes it, and buffer is then unchanged, so fill in defaults beforehand.
int32_t TableauEnvironmentPacket(Tableau *t, const char *packet, void *buffer) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  int32_t index = VPacketOffset("sample", packet);
  if (index < 0)
    TBLX_CHECK_FAILED(KXe_NOTFOUND, "", "");
  XObject type = VTypeAllocate("sample");
  if (!type)
    CkptRecover(KXe_FAILED);
  CkptArm1(1, ReleaseArm, type);
  VTypeAddPacket(type, packet, VTYPE_WRITE);
  VTypeAddPacket(type, "groupLayer", VTYPE_WRITE);
  GV *v = GVCreate("sample", type, 0);
  if (!v)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, DestroyGVArm, v);
  for (uint32_t i = 0; i < t->environments.count; i++) {
    XObject env = (XObject)t->environments.elements[i];
    XObject envType = XObjectQuery(env, gTblx.vtypeIID);
    if (!envType)
      continue;
    // Asks for the packet's access flags in the environment's type, so shaders that do not write
    // it are passed over before a slice is made.
    uint32_t flags = XCOM_METHOD(envType, VTYPE_SLOT_TEST, VTypeTestMethod)(envType, index);
    XObjectRelease(envType);
    if (!(flags & VTYPE_WRITE))
      continue;
    XObject slice = NULL;
    if (KX_FAILED(TBX_CALL(TBXSHADER, TbxShader, env, Slice)(env, type, NULL, &slice)) || !slice)
      continue;
    CkptArm1(1, ReleaseArm, slice);
    TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, v);
    void *p = GVPacket(v, index, GV_READ);
    if (!p)
      TBLX_CHECK_FAILED(KXe_NOTFOUND, "", "");
    int32_t size = VPacketSize("sample", index);
    if (buffer && size > 0)
      memcpy(buffer, p, (size_t)size);
    // Environments are not blended: the first one evaluated decides and later ones are not asked.
    break;
  }
  CkptEnd();
  return 1;
}

/* ---- Registration ----------------------------------------------------------------------------------------- */

struct BaseFeature {
  const char *name;
  uint32_t code;
  // NULL for a feature that has no name of its own, as with dPdUdPdV.
  const char *key;
  int32_t dimension;
};

static const BaseFeature kBaseFeatures[] = {
    {"base.pos", TBX_FEATURE_BASE, "pos", 3},       {"base.opos", TBX_FEATURE_BASE, "opos", 3},
    {"base.vel", TBX_FEATURE_BASE, "vel", 3},       {"base.norm", TBX_FEATURE_BASE, "norm", 3},
    {"base.rad", TBX_FEATURE_BASE, "rad", 1},       {"base.plen", TBX_FEATURE_BASE, "plen", 1},
    {"partID", TBX_FEATURE_BASE, "partID", 1},      {"dPdUdPdV", TBX_FEATURE_DPDU, NULL, 6},
    {"radiance", TBX_FEATURE_BASE, "radiance", 6},  {"tension", TBX_FEATURE_BASE, "tension", 1},
    {"torsion", TBX_FEATURE_BASE, "torsion", 1},
};

/* The particle features of instance descriptions, unless the particle unit defined them: by
   its names and category, so that whichever unit starts first defines the same features. */
static const BaseFeature kParticleFeatures[] = {
    {"ptcl.id", TBX_FEATURE_PRTI, "id", 1},          {"ptcl.age", TBX_FEATURE_PRTI, "age", 1},
    {"ptcl.size", TBX_FEATURE_PRTI, "size", 1},      {"ptcl.diss", TBX_FEATURE_PRTI, "dissolve", 1},
    {"ptcl.lum", TBX_FEATURE_PRTI, "lum", 1},        {"ptcl.rgb", TBX_FEATURE_PRTI, "rgb", 3},
    {"ptcl.vel", TBX_FEATURE_PRTI, "vel", 3},
};

static void DefineFeatures(const BaseFeature *table, size_t n, const char *category) {
  for (size_t i = 0; i < n; i++) {
    const char *ident = VertexFeatureIdent(table[i].code, table[i].key);
    const char *sub = ident ? VertexFeatureName(ident) : NULL;
    // A feature counts as present only if the ident found carries the same key: "pos" must come
    // back as "pos". For a null key the ident must have no name, so a named feature of that code
    // does not hide the unnamed one.
    if (ident && (table[i].key ? Same(sub, table[i].key) : !sub))
      continue; /* already defined */
    VertexFeatureDefine(table[i].name, table[i].code, table[i].key, table[i].dimension, 0, category);
  }
}

// Registers the classes, interfaces and vertex features once; later calls return at the first
// check. The interface unit goes first, as gTblx.sinkIID is used below but not looked up here.
void TableauQueryRegister(void) {
  if (Tblx_Registered(8))
    return;
  if (!Tblx_Registered(4))
    TableauIfcRegister();
  gTblx.soupIID = GUIDLookup(TRIANGLESOUP_IID_TEXT);
  gTblx.surfaceIID = GUIDLookup(SURFACE_IID_TEXT);
  if (!gTblx.soupIID || !gTblx.surfaceIID)
    CkptRecover(KXe_FAILED);
  // No reference function for this class or the fake sink: their state lives on the caller's stack
  // and must not be freed with the object. The fake surface owns heap state and so has one.
  Tblx_DefineClass("triangle.soup", NULL);
  XCOMAddInterface("triangle.soup", gTblx.soupIID, gSoupMethods);
  Tblx_DefineClass("instanceable.tableau.fake", NULL);
  XCOMAddInterface("instanceable.tableau.fake", gTblx.sinkIID, gFakeSinkMethods);
  Tblx_DefineClass("instanceable.surface.fake", FakeSurfaceRef);
  XCOMAddInterface("instanceable.surface.fake", gTblx.surfaceIID, gFakeSurfaceMethods);
  DefineFeatures(kBaseFeatures, sizeof kBaseFeatures / sizeof kBaseFeatures[0], "surface");
  DefineFeatures(kParticleFeatures, sizeof kParticleFeatures / sizeof kParticleFeatures[0], "particle");
  // Marked last, so a registration that threw part way is not taken for done.
  gTblx.registered |= 8;
}
