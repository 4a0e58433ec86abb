// The render geometry cache: record layouts and the sizes it prints,
// per-frame collection of root surfaces over real Tableaus of test
// elements (instances, proxy groups, refused elements, previews aborted,
// twins), world boxes of transformed boxes over the shutter against numpy,
// the turntable against scipy's rotations, and clearing.  Last, a cube on
// a plane under a point light through the render driver's order of all
// three caches, 100 frames, its camera rays against numpy's ray casting.
#include <math.h>
#include <string.h>

#include <deque>
#include <map>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/ckpt.h>
#include <brevik/config.h>
#include <brevik/db.h>
#include <brevik/exotype.h>
#include <brevik/heap.h>
#include <brevik/image.h>
#include <brevik/matrix.h>
#include <brevik/port.h>
#include <brevik/xcom.h>
#include <brevik/xtra.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/svec.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>

#include "../rndr/geocache_private.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "scenetest.h"
#include "tblxtest.h"
#include "tracescene.h"

namespace {

// The geometry program: validation takes the mesh library's cache lock.
::testing::Environment *const gEnv =
    AddStartedEnvironment(StartGeometryProgram, StopGeometryProgram, true);

std::vector<std::string> gLines;
void Capture(const char *channel, const char *line) {
  if (channel && !strcmp(channel, "rndr"))
    gLines.push_back(line);
}

// The records of a list linked through next, in order.
template <class T>
std::vector<T *> Chain(T *first) {
  std::vector<T *> out;
  for (T *p = first; p; p = p->next)
    out.push_back(p);
  return out;
}

// A cache over a fresh Tableau of test elements, cleared at the end.
class GeoCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(&cache, 0, sizeof cache);
    memset(&frame, 0, sizeof frame);
    ASSERT_EQ(Catch([&] { tableau = TableauCreate(0.0f, 1.0f); }), 0);
  }
  void TearDown() override {
    EXPECT_EQ(Catch([&] { GeoCacheClear(&cache); }), 0);
    EXPECT_EQ(Catch([&] { TableauDestroy(tableau); }), 0);
    for (XObject o : objects)
      XObjectRelease(o);
    PreviewAbort(0);
  }
  XObject Add(uint32_t kind, MockElt *m) {
    objects.push_back(MakeElementObject(1u << kind, m));
    EXPECT_EQ(Catch([&] { TableauAddElement(tableau, objects.back(), NULL); }), 0);
    return objects.back();
  }
  void AddInstance(XObject element, const double p[3]) {
    objects.push_back(MakeInstance(p, Identity()));
    EXPECT_EQ(Catch([&] { TableauAddInstance(tableau, objects.back(), element, NULL); }), 0);
  }
  KxResult Collect() {
    return Catch([&] {
      GeoCacheClear(&cache);
      GeoCacheAttachTableau(&cache, tableau, 0);
      GeoCacheGetRootSurfaces(&cache, &frame, NULL);
    });
  }
  // A collection in a frame of its own (cleared when it fails): wantSurfaces surfaces, then clear.
  static void CollectAndClear(void *c) {
    GeoCacheTest *t = (GeoCacheTest *)c;
    if (CKPT_BEGIN()) {
      GeoCacheClear(&t->cache);
      CkptPropagate();
      return;
    }
    GeoCacheAttachTableau(&t->cache, t->tableau, 0);
    GeoCacheGetRootSurfaces(&t->cache, &t->frame, NULL);
    EXPECT_EQ(t->cache.nSrfs, t->wantSurfaces);
    CkptEnd();
    GeoCacheClear(&t->cache);
  }
  std::vector<GeoSurface *> List() const { return Chain(cache.firstSurface); }

 public:
  GeoCache cache;
  RenderSettings frame;
  Tableau *tableau = nullptr;
  std::vector<XObject> objects;
  int32_t wantSurfaces = 0;
};

TEST(GeoCacheRecords, InitPrintsTheSizesItCounts) {
  DBselect("rndr", 1);
  DBcapture(Capture);
  gLines.clear();
  GeoCache cache;
  memset(&cache, 0, sizeof cache);
  ASSERT_EQ(Catch([&] { GeoCacheInit(&cache); }), 0);
  DBcapture(NULL);
  DBselect("rndr", 0);
  const struct {
    const char *name;
    size_t size, weight;
  } want[] = {{"GeoSurface", sizeof(GeoSurface), 864}, {"GeoSegment", sizeof(GeoSegment), 176},
              {"GeoVert", sizeof(GeoVert), 88},         {"GeoPoly", sizeof(GeoPoly), 72},
              {"GeoItem", sizeof(GeoItem), 16},         {"GeoNode", sizeof(GeoNode), 32}};
  ASSERT_EQ(gLines.size(), 6u);
  for (size_t i = 0; i < 6; i++) {
    char name[32];
    int size = -1;
    const char *at = strstr(gLines[i].c_str(), "sizeof (");  // after the channel's tag
    ASSERT_NE(at, nullptr) << gLines[i];
    ASSERT_EQ(sscanf(at, "sizeof (%31[A-Za-z]) = %d", name, &size), 2) << gLines[i];
    EXPECT_STREQ(name, want[i].name);
    EXPECT_EQ((size_t)size, want[i].size);
    EXPECT_EQ((size_t)size, want[i].weight);
  }
  // An empty cache: an empty box and no totals.
  EXPECT_EQ(cache.bounds[0], 1e16f);
  EXPECT_EQ(cache.bounds[5], -1e16f);
  EXPECT_EQ(cache.nSegs, 0.0);
}

TEST(GeoCacheRecords, PurposeTypesHoldTheirWrittenPacketsOnly) {
  const struct {
    int32_t purpose;
    std::vector<const char *> packets;
  } rows[] = {
      {GEO_PURPOSE_DISPLACE, {"displace"}},
      {GEO_PURPOSE_STENCIL, {"sample.stencil"}},
      {GEO_PURPOSE_BUMP, {"sample.bump"}},
      {GEO_PURPOSE_OUTPUT, {"shade.output", "sample.mask", "sample.dissolve", "sample.driver"}},
      {GEO_PURPOSE_OPACITY, {"shade.opacity", "sample.dissolve"}},
      {GEO_PURPOSE_DISSOLVE, {"sample.dissolve"}},
      {GEO_PURPOSE_SURF_FLAGS, {"surfFlags"}},
      {GEO_PURPOSE_FOG, {"shadeFog"}},
  };
  XObject first = nullptr;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.purpose);
    XObject type = nullptr;
    ASSERT_EQ(Catch([&] { type = GeoPurposeVType(r.purpose); }), 0);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(VTypeCount(type), (int32_t)r.packets.size());
    for (const char *name : r.packets)
      EXPECT_EQ(VTypeTestName(type, name), (uint32_t)VTYPE_WRITE) << name;
    if (!first)
      first = type;
  }
  ASSERT_EQ(Catch([&] { EXPECT_EQ(GeoPurposeVType(GEO_PURPOSE_DISPLACE), first); }), 0);  // made once
  EXPECT_EQ(GeoPurposeVType(GEO_PURPOSES), nullptr);
}

TEST_F(GeoCacheTest, AnEmptyTableauGivesNoSurfacesAndACompleteCollection) {
  ASSERT_EQ(Collect(), 0);
  EXPECT_EQ(cache.nSrfs, 0);
  EXPECT_EQ(GeoCacheComplete(&cache), 1);
  EXPECT_EQ(cache.firstSurface, nullptr);
  EXPECT_GE(cache.memLimit, 16777216u);
  EXPECT_NE(cache.vtype, nullptr);
  EXPECT_EQ(cache.threadSlots.count, (uint32_t)MTSysNumProcessors() + 1);
  ASSERT_EQ(Catch([&] { GeoCacheInit(&cache); }), 0);
  EXPECT_EQ(cache.bounds[0], 1e16f);
  EXPECT_EQ(GeoCacheHasTransforms(&cache), 0);
}

TEST_F(GeoCacheTest, EachMasterIsFollowedByItsInstances) {
  MockElt a, b, c;
  Add(TABLEAU_SURFACE, &a);
  XObject eb = Add(TABLEAU_SURFACE, &b);
  XObject ec = Add(TABLEAU_SURFACE, &c);
  const double p[4][3] = {{5, 0, 0}, {0, 7, 0}, {0, 0, 9}, {-3, -4, 12}};
  AddInstance(eb, p[0]);
  for (int i = 1; i < 4; i++)
    AddInstance(ec, p[i]);
  ASSERT_EQ(Collect(), 0);
  EXPECT_EQ(cache.nSrfs, 7);
  EXPECT_EQ(cache.surfaces.count, 7u);
  std::vector<GeoSurface *> l = List();
  ASSERT_EQ(l.size(), 7u);
  // Masters a, b, c; an instance goes right after its master, so the last made comes first.
  const int masters[3] = {0, 1, 3};
  const int after[7] = {-1, -1, 1, -1, 3, 3, 3};
  const int index[7] = {-1, -1, 0, -1, 2, 1, 0};
  for (int i = 0; i < 7; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(l[i]->master, after[i] < 0 ? nullptr : l[after[i]]);
    EXPECT_EQ(l[i]->instIndex, index[i]);
    EXPECT_EQ(l[i]->prev, i ? l[i - 1] : nullptr);
  }
  for (int m : masters)
    EXPECT_EQ((l[m]->flags0 & GEOf0_INSTANCED) != 0, m != 0);
  // An instance's world box is its Tableau instance box grown by 0.0001.
  for (int i : {2, 4, 5, 6}) {
    const double *q = p[i == 2 ? 0 : 1 + index[i]];
    SCOPED_TRACE(i);
    EXPECT_TRUE(l[i]->flags0 & GEOf0_HAS_XFRM);
    for (int k = 0; k < 3; k++) {
      EXPECT_NEAR(l[i]->worldBox[k], q[k] - 1.0001, 1e-5);
      EXPECT_NEAR(l[i]->worldBox[k + 3], q[k] + 1.0001, 1e-5);
    }
  }
  // A plain element: its bound grown by 0.0001, no transform, three pools.
  EXPECT_EQ(l[0]->flags0 & GEOf0_HAS_XFRM, 0);
  EXPECT_FLOAT_EQ(l[0]->localBox[0], -1.0001f);
  EXPECT_FLOAT_EQ(l[0]->worldBox[3], 1.0001f);
  EXPECT_TRUE(l[0]->refPool && l[0]->vfPool && l[0]->featurePool);
  EXPECT_EQ(l[0]->refPool->recordSize, 12u);
  EXPECT_EQ(l[0]->vfPool->recordSize, 20u);
  // Identifiers without a mesh bin are the surfaces' places.
  ASSERT_EQ(Catch([&] { GeoCacheInit(&cache); }), 0);
  for (uint32_t i = 0; i < 7; i++)
    EXPECT_EQ(((GeoSurface *)cache.surfaces.elements[i])->srfId, i);
  EXPECT_EQ(GeoCacheHasTransforms(&cache), 1);
  EXPECT_FLOAT_EQ(cache.bounds[5], 13.0001f);  // the instance at z 12
  EXPECT_FLOAT_EQ(cache.bounds[1], -5.0001f);  // and at y -4
}

TEST_F(GeoCacheTest, TranslationsAreClampedTo1e16) {
  MockElt m;
  XObject object = Add(TABLEAU_SURFACE, &m);
  const double p[3] = {1e20, -1e20, 1e-30};
  AddInstance(object, p);
  ASSERT_EQ(Collect(), 0);
  ASSERT_EQ(cache.nSrfs, 2);
  const GeoSurface *i = cache.firstSurface->next;
  const float want[3] = {1e16f, -1e16f, 1e-30f};
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(i->pos0[k], want[k]);
    EXPECT_EQ(i->pos1[k], want[k]);
  }
}

TEST_F(GeoCacheTest, AGeometryUpdateRedoesTheSurfaceAndTheInstancesFollowingIt) {
  MockElt a, b;
  XObject ea = Add(TABLEAU_SURFACE, &a);
  XObject eb = Add(TABLEAU_SURFACE, &b);
  const double p[3] = {0, 0, 10};
  AddInstance(ea, p);
  AddInstance(eb, p);
  ASSERT_EQ(Collect(), 0);
  std::vector<GeoSurface *> l = List();  // a, its instance, b, its instance
  ASSERT_EQ(l.size(), 4u);
  for (GeoSurface *s : l)
    s->worldBox[5] = -7.0f;  // stale
  a.box[5] = 3.0f;           // the element grew
  ASSERT_EQ(Catch([&] { GeoSurfaceUpdateGeometry(l[0]); }), 0);
  EXPECT_FLOAT_EQ(l[0]->localBox[5], 3.0001f);
  EXPECT_FLOAT_EQ(l[0]->worldBox[5], 3.0001f);
  EXPECT_FLOAT_EQ(l[1]->worldBox[5], 13.0001f);  // the instance box of the grown element
  EXPECT_EQ(l[2]->worldBox[5], -7.0f);           // another element's surfaces stay
  EXPECT_EQ(l[3]->worldBox[5], -7.0f);
  EXPECT_TRUE(l[0]->refPool != nullptr);
}

TEST_F(GeoCacheTest, AProxyIsOneGroupSurfaceUnlessProxiesExplode) {
  MockElt proxy;
  Add(TABLEAU_PROXY, &proxy);
  ASSERT_EQ(Collect(), 0);
  ASSERT_EQ(cache.nSrfs, 1);
  GeoSurface *g = cache.firstSurface;
  EXPECT_TRUE(GeoFlags5(g) & GEOf5_GROUP);
  EXPECT_EQ(g->flags2 & GEOf2_VISIBILITY, GEOf2_VISIBILITY);
  EXPECT_EQ(g->flags3 & (GEOf3_VISIBILITY | GEOf3_OPTION), GEOf3_VISIBILITY | GEOf3_OPTION);
  EXPECT_EQ(g->segments, nullptr);
  EXPECT_EQ(g->refPool, nullptr);  // a group has no pools of its own
  // A child entered under the group is counted and listed, and goes with it.
  GeoSurface *child = nullptr;
  ASSERT_EQ(Catch([&] {
              child = GeoSurfaceAlloc();
              child->cache = &cache;
              ProxyAppendSurface(g, child);
            }),
            0);
  EXPECT_EQ(g->segments, child);
  EXPECT_EQ(g->lastChild, child);
  EXPECT_EQ(cache.nSrfs, 2);
  Ord found = {};
  GeoCacheGetMatchingSurfaces(&cache, &found, NULL, NULL);
  ASSERT_EQ(found.count, 1u);
  EXPECT_EQ(found.elements[0], child);
  OrdFree(&found);
  frame.renderFlags = RENDERf_PROXY_EXPAND;
  ASSERT_EQ(Collect(), 0);
  EXPECT_EQ(cache.nSrfs, 0);
}

TEST_F(GeoCacheTest, ElementsWithTooManyFeaturesAndAbortedPreviewsGetNoSurface) {
  MockElt plain, radius;
  radius.features = {"rad"};  // 13 floats: one extra feature
  Add(TABLEAU_SURFACE, &plain);
  Add(TABLEAU_SURFACE, &radius);
  const struct {
    int32_t allowed, abort;
    int32_t surfaces, complete;
  } rows[] = {{0, 0, 1, 1}, {1, 0, 2, 1}, {1, 1, 0, 0}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.allowed * 10 + r.abort);
    frame.extraVertexFeatures = r.allowed;
    PreviewAbort(r.abort);
    ASSERT_EQ(Collect(), 0);
    EXPECT_EQ(cache.nSrfs, r.surfaces);
    EXPECT_EQ(GeoCacheComplete(&cache), r.complete);
    if (r.surfaces == 2) {
      EXPECT_EQ(cache.lastSurface->nFeat, 1);
    }
  }
}

TEST_F(GeoCacheTest, TwinsOwnNothingOfTheirSurfaceAndShareItsIdentifier) {
  MockElt open;
  open.bound = 0x05500002;  // an unbounded hint: multiGeo makes a coarse twin
  Add(TABLEAU_SURFACE, &open);
  frame.renderFlags = RENDERf_MULTI_GEO;
  frame.renderMode = 5;  // a bake render
  ASSERT_EQ(Collect(), 0);
  ASSERT_EQ(cache.nSrfs, 1);
  GeoSurface *s = cache.firstSurface;
  ASSERT_TRUE(s->flags1 & GEOf1_UNBOUNDED_HINT);
  // The twins of twins would double every release: give the coarse twin's maker a bake twin too.
  ASSERT_EQ(Catch([&] { GeoSurfaceMakeBakeTwin(s); }), 0);
  GeoSurface *c = s->coarseTwin, *b = s->bakeTwin;
  ASSERT_TRUE(c && b);
  EXPECT_TRUE(c->flags3 & GEOf3_COARSE);
  EXPECT_TRUE(c->flags1 & GEOf1_SHARES_SHADING);
  EXPECT_EQ(c->furSpacing, 2 * s->furSpacing);
  EXPECT_TRUE(b->flags4 & GEOf4_UV_GEO_SRF);
  EXPECT_EQ(b->coarseTwin, nullptr);  // copied after the coarse twin was made
  EXPECT_EQ(b->next, nullptr);
  EXPECT_NE(b->refPool, s->refPool);
  EXPECT_EQ(cache.bakeSurfaces.count, 1u);
  ASSERT_EQ(Catch([&] { GeoCacheInit(&cache); }), 0);
  EXPECT_EQ(c->srfId, s->srfId);
  EXPECT_EQ(b->srfId, s->srfId);
  // A bake twin's world box is its local box.
  EXPECT_EQ(memcmp(b->worldBox, b->localBox, sizeof b->worldBox), 0);
  // Clearing twice: nothing freed twice (the sanitizers watch), nothing left.
  ASSERT_EQ(Catch([&] { GeoCacheClear(&cache); }), 0);
  ASSERT_EQ(Catch([&] { GeoCacheClear(&cache); }), 0);
  EXPECT_EQ(cache.nSrfs, 0);
  EXPECT_EQ(cache.bakeSurfaces.count, 0u);
  EXPECT_EQ(cache.slotKey, nullptr);
  EXPECT_EQ(cache.cacheLeafMin, 2147483647);
}

TEST_F(GeoCacheTest, ATrackingCacheMapsElementsAndInstancesAndListens) {
  MockElt m;
  XObject object = Add(TABLEAU_SURFACE, &m);
  const double p[3] = {1, 2, 3};
  AddInstance(object, p);
  ASSERT_EQ(Catch([&] {
              GeoCacheAttachTableau(&cache, tableau, 1);
              GeoCacheGetRootSurfaces(&cache, &frame, NULL);
              GeoCacheInit(&cache);
            }),
            0);
  ASSERT_EQ(cache.nSrfs, 2);
  EXPECT_EQ(cache.trackEvents, 1);
  EXPECT_EQ(cache.listening, 1);
  GeoSurface *s = cache.firstSurface;
  EXPECT_EQ(XtraOptGetDB((Xtra *)cache.eltXtra, s->elt), s);
  EXPECT_EQ(XtraOptGetDB((Xtra *)cache.instXtra, TableauInstByIndex(s->elt, 0)), s->next);
  ASSERT_EQ(Catch([&] { GeoCacheClear(&cache); }), 0);
  EXPECT_EQ(cache.trackEvents, 0);
  EXPECT_EQ(cache.listening, 0);
  EXPECT_EQ(cache.eltXtra, nullptr);
  EXPECT_EQ(cache.tableau, nullptr);
}

// Collection with every allocation failing in turn: each half-made surface,
// twin and slot is taken back, and a clear after the failure leaves nothing.
TEST_F(GeoCacheTest, ACollectionCutShortByMemoryLeavesNothingBehind) {
  MockElt a, b;
  b.bound = 0x05500002;  // unbounded: a coarse twin with multiGeo
  XObject ea = Add(TABLEAU_SURFACE, &a);
  Add(TABLEAU_SURFACE, &b);
  const double p[3] = {0, 1, 0};
  AddInstance(ea, p);
  frame.renderFlags = RENDERf_MULTI_GEO;
  wantSurfaces = 3;
  // A first run builds what the Tableau keeps for its elements (vertex descriptions).
  ASSERT_EQ(RunInCkptFrame(CollectAndClear, this), 0);
  EXPECT_GT(SweepAllocationFailures(CollectAndClear, this), 5);
}

TEST_F(GeoCacheTest, AppendRemoveAndQueries) {
  GeoSurface *a = nullptr, *b = nullptr;
  ASSERT_EQ(Catch([&] {
              a = GeoSurfaceAlloc();
              b = GeoSurfaceAlloc();
              GeoCacheAppendSurface(&cache, a);
              b->master = a;
              GeoCacheAppendSurface(&cache, b);
            }),
            0);
  EXPECT_EQ(cache.lastSurface, b);  // after its master, which was last
  int light = 0;
  b->light = &light;
  EXPECT_EQ(GeoCacheLookupLightSurface(&cache, &light), b);
  b->shaderType = 4;
  const struct {
    int32_t scope, want;
  } scopes[] = {{0, 1}, {4, 1}, {3, 0}};
  for (const auto &r : scopes)
    EXPECT_EQ(GeoSurfaceTestScope(b, r.scope), r.want) << r.scope;
  EXPECT_EQ(GeoSurfaceTestScope(a, 3), 1);  // shader type 0: every scope
  b->flags2 = 0xFF;
  b->flags3 = 0xFF;
  GeoSurfaceSetInvisible(b);
  EXPECT_EQ(b->flags2, 0x0D);
  EXPECT_EQ(b->flags3, 0xFC);
  EXPECT_TRUE(GeoFlags5(b) & GEOf5_INVISIBLE);
  GeoCacheRemoveSurface(&cache, b);
  GeoCacheRemoveSurface(&cache, a);
  EXPECT_EQ(cache.firstSurface, nullptr);
  EXPECT_EQ(cache.lastSurface, nullptr);
  EXPECT_EQ(cache.nSrfs, 0);
  GeoSurfaceDestroy(a);
  GeoSurfaceDestroy(b);
}

TEST_F(GeoCacheTest, VectorTypesWatchListsAndDisplacementInvalidation) {
  GeoSurface *own = nullptr, *shares = nullptr;
  Ord watched = {};
  ASSERT_EQ(Catch([&] {
              own = GeoSurfaceAlloc();
              shares = GeoSurfaceAlloc();
              own->cache = shares->cache = &cache;
              own->vtype = VTypeAllocate("sample");
              VTypeAddPacket(own->vtype, "displace", VTYPE_WRITE);
              shares->vtype = VTypeAllocate("sample");
              VTypeAddPacket(shares->vtype, "sample.bump", VTYPE_WRITE);
              shares->flags1 |= GEOf1_SHARES_SHADING;
              GeoCacheAppendSurface(&cache, own);
              cache.watchList = &watched;  // as the light cache does around a light's geometry
              GeoCacheAppendSurface(&cache, shares);
              cache.watchList = NULL;
              GeoCacheUpdateVType(&cache);
            }),
            0);
  ASSERT_EQ(watched.count, 1u);
  EXPECT_EQ(watched.elements[0], shares);
  OrdFree(&watched);
  ASSERT_NE(cache.vtype, nullptr);
  EXPECT_EQ(VTypeTestName(cache.vtype, "displace"), (uint32_t)VTYPE_WRITE);
  EXPECT_EQ(VTypeTestName(cache.vtype, "sample.bump"), 0u);  // a borrowed type is not the cache's
  XObjectRelease(shares->vtype);  // a sharing surface never releases what it borrows
  shares->vtype = NULL;
  // Displacement invalidation evicts the segments of a surface with an element: displaced,
  // tessellated and bounds go, furDone on fur surfaces only; one without an element (nothing
  // could sample it again) only loses displaced and furDone.
  static int element;
  const struct {
    uint8_t flags1;
    bool elt;
    uint16_t left;
  } rows[] = {{GEOf1_DISPLACED, true, GEOSf_FUR_DONE},
              {GEOf1_DISPLACED | GEOf1_FUR, true, 0},
              {GEOf1_DISPLACED | GEOf1_FUR, false, GEOSf_BOUNDS_READY | GEOSf_TESSELLATED}};
  for (const auto &r : rows) {
    GeoSegment *g = nullptr;
    ASSERT_EQ(Catch([&] { g = (GeoSegment *)StdAlloc(sizeof(GeoSegment)); }), 0);
    g->flags = GEOSf_DISPLACED | GEOSf_FUR_DONE | GEOSf_BOUNDS_READY | GEOSf_TESSELLATED;
    g->surface = own;
    g->next = (GeoSegment *)own->segments;
    own->segments = g;
    own->flags1 = r.flags1;
    own->elt = r.elt ? reinterpret_cast<TableauElt *>(&element) : nullptr;  // never read here
    GeoCacheDisplaceInvalidate(&cache);
    own->elt = nullptr;
    EXPECT_EQ(g->flags, r.left) << (int)r.flags1;
    EXPECT_EQ(own->flags1 & GEOf1_DISPLACED, 0);
  }
}

TEST(GeoPolyDerivatives, RightTriangleAndDegenerateUVs) {
  GeoVert v[3] = {};
  float uv[3][2] = {{0, 0}, {1, 0}, {0, 1}};
  const float pos[3][3] = {{1, 2, 3}, {3, 2, 3}, {1, 2, 6}};  // u along x (2), v along z (3)
  GeoPoly p = {};
  for (int i = 0; i < 3; i++) {
    memcpy(v[i].pos, pos[i], sizeof v[i].pos);
    v[i].features = uv[i];
    p.v[i] = &v[i];
  }
  float du[3], dv[3];
  GeoPolyDerivatives(&p, 0, du, dv);
  const float wantU[3] = {2, 0, 0}, wantV[3] = {0, 0, 3};
  for (int i = 0; i < 3; i++) {
    EXPECT_NEAR(du[i], wantU[i], 1e-6);
    EXPECT_NEAR(dv[i], wantV[i], 1e-6);
  }
  uv[1][0] = 0;  // all UVs on one line
  uv[2][1] = 0;
  GeoPolyDerivatives(&p, 0, du, dv);
  EXPECT_EQ(du[0], 1);
  EXPECT_EQ(du[1], 0);
  EXPECT_EQ(dv[1], 1);
  EXPECT_EQ(dv[2], 0);
}

// ---- World boxes and the turntable against numpy and scipy --------------------------------

Matrix FromRows(const double *r) {
  Matrix m;
  for (int i = 0; i < 9; i++)
    m.m[i / 3][i % 3] = r[i];
  return m;
}

// Cases: local box (6), xfrm0 (9, rows), pos0 (3), xfrm1 (9), pos1 (3), then the
// box of the corners over the nine poses (6) and whether the matrices differ (1).
const char *const kWorldBoxes = R"PY(
import sys
import numpy as np
from scipy.spatial.transform import Rotation
rng = np.random.default_rng(int(sys.stdin.read()))
T = [0.2, 0.35, 0.45, 0.5, 0.55, 0.65, 0.8]
def xf():
    return Rotation.random(random_state=rng).as_matrix() @ np.diag(rng.uniform(0.1, 10, 3))
out = []
for case in range(200):
    lo = rng.uniform(-5, 5, 3)
    box = np.concatenate([lo, lo + rng.uniform(0.01, 4, 3)]).astype(np.float32).astype(float)
    m0 = xf()
    m1 = m0.copy() if case % 4 == 0 else xf()
    p0 = rng.uniform(-50, 50, 3).astype(np.float32).astype(float)
    p1 = rng.uniform(-50, 50, 3).astype(np.float32).astype(float)
    moving = case % 4 != 0
    poses = [(m0, p0), (m1, p1)]
    if moving:
        s0 = np.linalg.norm(m0, axis=0)
        s1 = np.linalg.norm(m1, axis=0)
        for t in T:
            m = m0 + (m1 - m0) * t
            m = m / np.linalg.norm(m, axis=0) * (s0 + (s1 - s0) * t)
            poses.append((m, p0 + (p1 - p0) * t))
    corners = np.array([[box[3 * (c >> k & 1) + k] for k in range(3)] for c in range(8)])
    pts = np.vstack([corners @ m.T + p for m, p in poses])
    want = np.concatenate([pts.min(axis=0), pts.max(axis=0)])
    out += list(box) + list(m0.ravel()) + list(p0) + list(m1.ravel()) + list(p1) + list(want) + [int(moving)]
print(" ".join(repr(float(x)) for x in out))
)PY";

TEST(GeoSurfaceBounds, WorldBoxesOverTheShutterMatchNumpy) {
  std::vector<double> c = RunPythonOracle(kWorldBoxes, "75");
  const size_t per = 6 + 9 + 3 + 9 + 3 + 6 + 1;
  ASSERT_EQ(c.size(), 200 * per);
  RenderSettings *frame = new RenderSettings();
  frame->motionBlur = 1;
  for (size_t k = 0; k < 200; k++) {
    SCOPED_TRACE(k);
    const double *d = &c[k * per];
    GeoSurface s = {};
    s.frame = frame;
    for (int i = 0; i < 6; i++)
      s.localBox[i] = (float)d[i];
    s.xfrm0 = FromRows(d + 6);
    s.xfrm1 = FromRows(d + 18);
    ASSERT_TRUE(MatrixInvert(&s.invXfrm0, &s.xfrm0));
    ASSERT_TRUE(MatrixInvert(&s.invXfrm1, &s.xfrm1));
    for (int i = 0; i < 3; i++) {
      s.pos0[i] = (float)d[15 + i];
      s.pos1[i] = (float)d[27 + i];
    }
    GeoSurfaceSetupScales(&s);
    EXPECT_EQ((s.flags0 & GEOf0_MOVING) != 0, d[36] != 0);
    for (int i = 0; i < 3; i++) {
      EXPECT_NEAR(s.invScale0[i], 1.0 / s.scale0[i], 1e-9 / s.scale0[i]);  // R diag(s): rows of the inverse
    }
    GeoSurfaceWorldBox(&s);
    for (int i = 0; i < 6; i++)
      EXPECT_NEAR(s.worldBox[i], d[30 + i], 1e-6 * (fabs(d[30 + i]) + 1)) << i;
  }
  delete frame;
}

TEST(GeoSurfaceBounds, EmptyBoxesAndMotionWithoutBlur) {
  GeoSurface m = {}, i = {};
  for (int k = 0; k < 3; k++) {
    m.localBox[k] = 1e16f;
    m.localBox[k + 3] = -1e16f;
  }
  MatrixIdent(&i.xfrm0);
  MatrixIdent(&i.xfrm1);
  i.master = &m;
  GeoSurfaceWorldBox(&i);  // an instance of a surface without geometry yet
  EXPECT_EQ(i.worldBox[0], 1e16f);
  EXPECT_EQ(i.worldBox[3], -1e16f);
  // Different matrices without motion blur or motion output: not moving.
  RenderSettings *frame = new RenderSettings();
  i.frame = frame;
  MatrixRotate(&i.xfrm1, 0.5, 1);
  GeoSurfaceSetupScales(&i);
  EXPECT_EQ(i.flags0 & GEOf0_MOVING, 0);
  frame->renderFlags = RENDERf_NEED_MOTION;
  GeoSurfaceSetupScales(&i);
  EXPECT_NE(i.flags0 & GEOf0_MOVING, 0);
  delete frame;
}

TEST(GeoSurfaceBounds, SegmentBoxesGrowByDisplacementFurAndRadius) {
  GeoVert v[2] = {};
  const float p[2][3] = {{0, 0, 0}, {1, 2, 3}};
  const float motion[3] = {0, 0, 4};
  for (int k = 0; k < 2; k++)
    memcpy(v[k].pos, p[k], sizeof v[k].pos);
  v[0].next = &v[1];
  v[1].motion = (float *)motion;
  v[0].radius = 0.5f;
  v[1].radius = 0.25f;
  const struct {
    uint8_t flags1;
    uint16_t perPoly;
    float grow; // expected growth on every side
    uint16_t set;
  } rows[] = {
      {0, 3, 0.0f, GEOSf_TESSELLATED | GEOSf_DISPLACED | GEOSf_FUR_DONE},
      {0, 2, 0.5f, GEOSf_TESSELLATED | GEOSf_DISPLACED | GEOSf_FUR_DONE},  // widest radius
      {GEOf1_DISPLACED, 3, 0.75f, GEOSf_FUR_DONE},                         // |displaceDist|
      {GEOf1_FUR, 2, 2.0f + 1.5f, GEOSf_TESSELLATED | GEOSf_DISPLACED},     // reach + half width
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.grow);
    GeoSurface s = {};
    s.flags1 = r.flags1;
    s.displaceDist = -0.75f;
    s.furReach = 2.0f;
    s.furHalfWidth = 1.5f;
    GeoSegment g = {};
    g.flags = r.perPoly;
    g.firstVert = &v[0];
    GeoSegmentInitBounds(&g, &s);
    const float want[6] = {-r.grow, -r.grow, -r.grow, 1 + r.grow, 2 + r.grow, 7 + r.grow};
    for (int k = 0; k < 6; k++)
      EXPECT_FLOAT_EQ(g.box[k], want[k]) << k;
    EXPECT_FLOAT_EQ(g.boxMax4[2], want[5]);
    EXPECT_EQ(g.boxMax4[3], 0.0f);
    EXPECT_EQ(g.flags & ~r.perPoly, r.set | GEOSf_BOUNDS_READY);
    v[1].pos[0] = 50;  // a second initialisation changes nothing
    GeoSegmentInitBounds(&g, &s);
    v[1].pos[0] = 1;
    EXPECT_FLOAT_EQ(g.box[3], want[3]);
  }
}

// Cases: angle, axis, centre (3), master local box (6), the turned surface's
// xfrm (9, rows) and pos (3), then the box of the master's corners taken to
// world and turned about the centre (6).
const char *const kTurntable = R"PY(
import sys
import numpy as np
from scipy.spatial.transform import Rotation
rng = np.random.default_rng(int(sys.stdin.read()))
out = []
for kind in range(3):
    for axis in range(3):
        angle = float(np.float32(rng.uniform(-3, 3)))
        centre = rng.uniform(-5, 5, 3).astype(np.float32).astype(float)
        lo = rng.uniform(-2, 2, 3)
        box = np.concatenate([lo, lo + rng.uniform(0.5, 3, 3)]).astype(np.float32).astype(float)
        if kind == 0:
            m, p = np.eye(3), np.zeros(3)
        else:
            m = Rotation.random(random_state=rng).as_matrix() @ np.diag(rng.uniform(0.5, 2, 3))
            p = rng.uniform(-10, 10, 3).astype(np.float32).astype(float)
        corners = np.array([[box[3 * (c >> k & 1) + k] for k in range(3)] for c in range(8)])
        world = corners @ m.T + p
        r = Rotation.from_rotvec(angle * np.eye(3)[axis])
        turned = r.apply(world - centre) + centre
        want = np.concatenate([turned.min(axis=0), turned.max(axis=0)])
        out += [angle, axis] + list(centre) + list(box) + list(m.ravel()) + list(p) + list(want)
print(" ".join(repr(float(x)) for x in out))
)PY";

TEST_F(GeoCacheTest, TurntableInstancesAreTheTurnedBoxesOfTheirMasters) {
  std::vector<double> c = RunPythonOracle(kTurntable, "7500");
  const size_t per = 2 + 3 + 6 + 9 + 3 + 6;
  ASSERT_EQ(c.size(), 9 * per);
  for (size_t k = 0; k < 9; k++) {
    const double *d = &c[k * per];
    const int kind = (int)k / 3;  // 0 plain, 1 transformed, 2 an instance
    SCOPED_TRACE(k);
    ASSERT_EQ(Catch([&] { GeoCacheClear(&cache); }), 0);
    GeoSurface *m = nullptr, *s = nullptr;
    ASSERT_EQ(Catch([&] {
                m = GeoSurfaceAlloc();
                m->cache = &cache;
                for (int i = 0; i < 6; i++)
                  m->localBox[i] = (float)d[5 + i];
                MatrixIdent(&m->xfrm0);
                MatrixIdent(&m->xfrm1);
                GeoCacheAppendSurface(&cache, m);
                s = m;
                if (kind == 2) {
                  s = GeoSurfaceAlloc();
                  s->cache = &cache;
                  s->master = m;
                  for (int i = 0; i < 6; i++)
                    s->localBox[i] = 1e16f * (i < 3 ? 1 : -1);  // an instance has no box of its own
                  GeoCacheAppendSurface(&cache, s);
                }
                s->xfrm0 = s->xfrm1 = FromRows(d + 11);
                for (int i = 0; i < 3; i++)
                  s->pos0[i] = s->pos1[i] = (float)d[20 + i];
              }),
              0);
    const float centre[3] = {(float)d[2], (float)d[3], (float)d[4]};
    const uint32_t before = cache.surfaces.count;
    ASSERT_EQ(Catch([&] { GeoCacheTurntable(&cache, centre, (float)d[0], (int32_t)d[1]); }), 0);
    ASSERT_EQ(cache.surfaces.count, 2 * before);
    GeoSurface *t = s->next;  // the synthetic instance follows the master of its geometry
    if (kind == 2) {
      t = nullptr;
      for (GeoSurface *x = cache.firstSurface; x; x = x->next)
        if (x->instIndex == -1 && x->master == m && x->shadingSource == s)
          t = x;
    }
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->master, m);
    EXPECT_EQ(t->instIndex, -1);
    EXPECT_TRUE(t->flags0 & GEOf0_HAS_XFRM);
    EXPECT_TRUE(t->flags1 & GEOf1_SHARES_SHADING);
    for (int i = 0; i < 6; i++)
      EXPECT_NEAR(t->worldBox[i], d[23 + i], 1e-5 * (fabs(d[23 + i]) + 1)) << i;
    for (uint32_t i = 0; i < before; i++)
      EXPECT_TRUE(GeoFlags5((GeoSurface *)cache.surfaces.elements[i]) & GEOf5_INVISIBLE);
  }
}

}  // namespace

namespace {

// A shading object that counts its references: release drops one, nothing is freed.
struct Counted {
  XObjectPair pair;
  int32_t refs;
};
KxResult CountedQuery(XObject, const GUID *, XObject *out) {
  *out = NULL;
  return KXe_BADARG;
}
int32_t CountedAddRef(XObject o) { return ++reinterpret_cast<Counted *>(o)->refs; }
int32_t CountedRelease(XObject o) { return --reinterpret_cast<Counted *>(o)->refs; }
XCOMMethod gCountedMethods[3] = {(XCOMMethod)CountedQuery, (XCOMMethod)CountedAddRef,
                                 (XCOMMethod)CountedRelease};
XObject Counts(Counted &c) {
  c.pair.methods = gCountedMethods;
  c.pair.instance = &c;
  c.refs = 1;
  return &c.pair;
}

// A guide set of the given chain lengths (0: a null entry), every vertex owning ref, motion and vf.
GeoGuideSet *MakeGuides(GeoSurface *s, std::initializer_list<int> chains) {
  GeoGuideSet *set = static_cast<GeoGuideSet *>(AllocHeap(sizeof(GeoGuideSet)));
  memset(set, 0, sizeof *set);
  set->capacity = (int32_t)chains.size();
  set->roots = static_cast<GeoVert **>(AllocHeap(chains.size() * sizeof(GeoVert *)));
  int i = 0;
  for (int n : chains) {
    GeoVert **link = &set->roots[i++];
    *link = NULL;
    for (int k = 0; k < n; k++, link = &(*link)->next) {
      GeoVert *v = GeoVertAlloc(s->cache);
      v->ref = static_cast<float *>(BZAlloc(s->refPool));
      v->motion = static_cast<float *>(BZAlloc(s->refPool));
      v->vf = static_cast<float *>(BZAlloc(s->vfPool));
      v->owned = GEOVf_REF | GEOVf_MOTION | GEOVf_VF;
      *link = v;
    }
    if (n)
      set->count++;
  }
  set->octree = OctreeCreate(4, NULL);
  return set;
}

}  // namespace

// Release: each shading object is released by its one owner; the refreshed
// coarse twin is a fresh unbuilt copy; guide vertices go back to the slot.
TEST_F(GeoCacheTest, ReleasingShadingDropsOnlyWhatEachSurfaceOwns) {
  MockElt a, b;
  a.bound = 0x05500002;  // unbounded hint: multiGeo gives it a coarse twin
  Add(TABLEAU_SURFACE, &a);
  XObject eb = Add(TABLEAU_SURFACE, &b);
  const double p[3] = {4, 0, 0};
  AddInstance(eb, p);
  frame.renderFlags = RENDERf_MULTI_GEO;
  ASSERT_EQ(Collect(), 0);
  std::vector<GeoSurface *> l = List();
  ASSERT_EQ(l.size(), 3u);
  GeoSurface *s = l[0], *m = l[1], *inst = l[2];
  ASSERT_TRUE(s->coarseTwin);
  ASSERT_EQ(inst->master, m);
  ASSERT_EQ(Catch([&] { GeoCacheInit(&cache); }), 0);

  Counted slice[5], fur, mfur, type;
  XObject *fields[5] = {&s->bumpSlice, &s->stencilSlice, &s->outputSlice, &s->opacitySlice,
                        &s->displaceSlice};
  for (int i = 0; i < 5; i++) {
    *fields[i] = Counts(slice[i]);
    CountedAddRef(*fields[i]);  // the twin's borrow holds none: we keep this one
  }
  XObjectRelease(s->vtype);
  s->vtype = Counts(type);
  s->furSlice = Counts(fur);
  s->fog = AllocHeap(GEO_FOG_BYTES);
  s->flags4 |= GEOf4_OWNS_FOG;
  s->uvGradient = reinterpret_cast<const int32_t *>(s);
  s->nDerivPairs = 2;
  s->tangentFlags = 3;
  GeoSurface *twin = s->coarseTwin;
  twin->guides = MakeGuides(twin, {2});
  twin->bumpSlice = s->bumpSlice;
  twin->vtype = s->vtype;
  GeoFlags5Set(s, GEOf5_VALIDATED);
  s->guides = MakeGuides(s, {3, 0, 1, 0});
  const int64_t vertBytes = cache.vertBytes;

  // A coarse twin releases nothing of the shading it borrows but forgets it.
  ASSERT_EQ(Catch([&] { GeoSurfaceReleaseShading(twin); }), 0);
  EXPECT_EQ(twin->bumpSlice, nullptr);
  EXPECT_EQ(twin->vtype, nullptr);
  EXPECT_EQ(slice[0].refs, 2);
  EXPECT_EQ(type.refs, 1);

  ASSERT_EQ(Catch([&] { GeoSurfaceReleaseShading(s); }), 0);
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(slice[i].refs, 1);
    EXPECT_EQ(*fields[i], nullptr);
  }
  EXPECT_EQ(fur.refs, 0);
  EXPECT_EQ(type.refs, 0);
  EXPECT_EQ(s->furSlice, nullptr);
  EXPECT_EQ(s->fog, nullptr);
  EXPECT_FALSE(s->flags4 & GEOf4_OWNS_FOG);
  EXPECT_FALSE(GeoFlags5(s) & GEOf5_VALIDATED);
  EXPECT_EQ(s->uvGradient, nullptr);
  EXPECT_EQ(s->nDerivPairs, 0);
  EXPECT_EQ(s->tangentFlags, 0u);
  // The twin was made again: unbuilt, coarse, borrowing, without the master's guides or its own.
  GeoSurface *t = s->coarseTwin;
  ASSERT_TRUE(t);
  EXPECT_EQ(t->segments, nullptr);
  EXPECT_EQ(t->nSegs, 0);
  EXPECT_EQ(t->guides, nullptr);
  EXPECT_EQ(t->coarseTwin, nullptr);
  EXPECT_EQ(t->next, nullptr);
  EXPECT_TRUE((t->flags3 & GEOf3_COARSE) && (t->flags1 & GEOf1_SHARES_SHADING));
  EXPECT_FALSE(GeoFlags5(t) & GEOf5_VALIDATED);
  EXPECT_EQ(t->furSpacing, 2 * s->furSpacing);
  EXPECT_EQ(cache.vertBytes, vertBytes - 2 * 88);  // the old twin's guide chain

  // An instance keeps its master's fur slice alive; the master releases it.
  m->furSlice = Counts(mfur);
  inst->furSlice = m->furSlice;
  ASSERT_EQ(Catch([&] { GeoSurfaceReleaseShading(inst); }), 0);
  EXPECT_EQ(mfur.refs, 1);
  EXPECT_EQ(inst->furSlice, nullptr);
  ASSERT_EQ(Catch([&] { GeoSurfaceReleaseShading(m); }), 0);
  EXPECT_EQ(mfur.refs, 0);

  // Geometry release frees the guide set, null entries skipped: 4 vertices back.
  ASSERT_EQ(Catch([&] { GeoSurfaceReleaseGeometry(s); }), 0);
  EXPECT_EQ(s->guides, nullptr);
  EXPECT_EQ(cache.vertBytes, vertBytes - 6 * 88);
  ASSERT_EQ(Catch([&] { GeoCacheClear(&cache); }), 0);
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(slice[i].refs, 1);
}

// ---- The light cache ------------------------------------------------------------------------------
// Fake light elements: a "tableauLight" object over a FakeLight, with a
// layered shader holding static "light.quality" and "light.color" layers as
// the render light items give them.

namespace {

struct FakeLight {
  float open[3] = {0, 0, 0}, close[3] = {0, 0, 0};  // Sample at shutter open and close
  int32_t surfaces = 0;          // light surfaces AddGeometry appends
  bool mesh = false;             // they are instances of one mesh surface with masterBox
  float masterBox[6] = {-1, -1, -1, 1, 1, 1};
  float at0[3] = {0, 0, 0}, at1[3] = {0, 0, 0};  // a mesh light instance's shutter positions
  float lightScale = 1.0f;        // what the surfaces show (a mesh light's: its radiance)
  float lightParm = 1.0f;         // their area (a mesh light's: the mesh's)
  void *light = nullptr;         // what the surfaces' light names (else the quality item)
  bool strangers = false;        // also appends a surface of another light
  KxResult answer = 0;           // AddGeometry's result
  void *shadowMap = nullptr;
  int shadowCalls = 0;
  std::vector<GeoSurface *> made;
};

// The packets every light vector type holds.
const char *const kLightFixed[9] = {"sample.position", "sample.ray",  "sample.mask",
                                    "texture.input",   "texture.locator", "particleSample",
                                    "sample.bump",     "groupLayer",  "geometry"};

FakeLight *LightOf(XObject self) { return (FakeLight *)((XCOMInstance *)self->instance)->data; }

KxResult LightBound(XObject, float *) { return (KxResult)0x05500001; }
int32_t LightFeatureCount(XObject, uint32_t) { return 0; }
KxResult LightFeatureByIndex(XObject, uint32_t, int32_t, const char **) { return TBXe_RANGE; }
KxResult LightSetVertex(XObject, XObject) { return 0; }

KxResult LightSample(XObject self, float u, float v, const float ref[3], float point[3], float *,
                     float *, float time) {
  FakeLight *l = LightOf(self);
  EXPECT_TRUE(u == 0.5f && v == 0.5f && ref[0] == 0.0f && ref[1] == -1.0f && ref[2] == 0.0f);
  memcpy(point, time == 0.0f ? l->open : l->close, 3 * sizeof(float));
  return 0;
}

// A surface appended as the light items append theirs: freed again when the append fails.
GeoSurface *NewLightSurface(GeoCollect *c, void *light, GeoSurface *master) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  GeoSurface *s = GeoSurfaceAlloc();
  CkptArm1(0, Arm1<GeoSurface *, GeoSurfaceFree>, s);
  s->cache = c->cache;
  s->frame = c->frame;
  s->light = light;
  s->master = master;
  MatrixIdent(&s->xfrm0);
  MatrixIdent(&s->xfrm1);
  MatrixIdent(&s->invXfrm0);
  MatrixIdent(&s->invXfrm1);
  for (int k = 0; k < 3; k++)
    s->localBox[k] = -0.5f, s->localBox[k + 3] = 0.5f;
  GeoCacheAppendSurface(c->cache, s);
  CkptEnd();
  return s;
}

KxResult LightAddGeometry(XObject self, void *collect) {
  FakeLight *l = LightOf(self);
  GeoCollect *c = (GeoCollect *)collect;
  if (KX_FAILED(l->answer))
    return l->answer;
  GeoSurface *master = nullptr;
  if (l->mesh) {
    master = NewLightSurface(c, nullptr, nullptr);
    memcpy(master->localBox, l->masterBox, sizeof l->masterBox);
  }
  for (int32_t i = 0; i < l->surfaces; i++) {
    GeoSurface *s = NewLightSurface(c, l->light, master);
    s->lightScale = l->lightScale;
    s->lightParm = l->lightParm;
    if (l->mesh) {
      memcpy(s->pos0, l->at0, sizeof s->pos0);
      memcpy(s->pos1, l->at1, sizeof s->pos1);
    }
    l->made.push_back(s);
  }
  if (l->strangers)
    NewLightSurface(c, &l->made, nullptr);
  return 0;
}

KxResult LightShadowMap(XObject self, void **map) {
  FakeLight *l = LightOf(self);
  l->shadowCalls++;
  *map = l->shadowMap;
  return 0;
}

XCOMMethod gLightTable[TABLEAULIGHT_SLOTS];

const char *LightType() {
  static const char *name = "tt.fakeLight";
  if (!XCOMObjectDefined(name)) {
    gLightTable[TBXKIND_SLOT_Bound] = (XCOMMethod)LightBound;
    gLightTable[TBXKIND_SLOT_FeatureCount] = (XCOMMethod)LightFeatureCount;
    gLightTable[TBXKIND_SLOT_FeatureByIndex] = (XCOMMethod)LightFeatureByIndex;
    gLightTable[TBXKIND_SLOT_SetVertex] = (XCOMMethod)LightSetVertex;
    gLightTable[TBXLIGHT_SLOT_Sample] = (XCOMMethod)LightSample;
    gLightTable[TBXLIGHT_SLOT_AddGeometry] = (XCOMMethod)LightAddGeometry;
    gLightTable[TBXLIGHT_SLOT_ShadowMap] = (XCOMMethod)LightShadowMap;
    XCOMDefineObject(name, NULL);
    XCOMAddInterface(name, KindIID(TABLEAU_LIGHT), gLightTable);
  }
  return name;
}

// A quality packet: every field distinct, so that a copy from the wrong place shows.
LightQualityPacket Quality(int32_t samples, void *item) {
  LightQualityPacket q = {};
  q.position[0] = 99.0f;  // not read: the position comes from the light's Sample
  q.direction[0] = 0.25f, q.direction[1] = -0.5f, q.direction[2] = 0.75f;
  q.radius = 0.125f;
  q.coneCos = 0.5f;
  q.radiance = 3.0f;
  q.power = 12.0f;
  q.importance = 0.75f;
  q.directional = 1;
  q.portal = 0;
  q.fallType = 2;
  q.shadType = 1;
  q.samples = samples;
  q.linkMode = 3;
  q.linkGroup = (char *)item + 1;
  q.item = (CineItem *)item;
  return q;
}

class LgtCacheTest : public GeoCacheTest {
 protected:
  void SetUp() override {
    GeoCacheTest::SetUp();
    memset(&lights, 0, sizeof lights);
  }
  void TearDown() override {
    EXPECT_EQ(Catch([&] { LgtCacheClear(&lights); }), 0);
    GeoCacheTest::TearDown();
  }
  // A light element; withQuality / withColor give its shader those layers.
  TableauElt *AddLight(FakeLight *l, const LightQualityPacket &q, bool withQuality = true,
                       bool withColor = true) {
    XObject shader = MakeShader();
    const float color[15] = {1.0f, 0.5f, 0.25f};
    TableauElt *e = nullptr;
    EXPECT_EQ(Catch([&] {
                if (withQuality)
                  LShaderAddStatic(shader, 1, "light.quality", &q, sizeof q);
                if (withColor)
                  LShaderAddStatic(shader, 1, "light.color", color, sizeof color);
                objects.push_back(XObjectAllocate(LightType(), l, NULL));
                e = TableauAddElement(tableau, objects.back(), shader);
              }),
              0);
    XObjectRelease(shader);
    return e;
  }
  // The render driver's order for one frame, with or without tracking.
  KxResult Frame(int32_t track = 0) {
    KxResult r = Collect();
    if (r)
      return r;
    return Catch([&] {
      LgtCacheClear(&lights);
      LgtCacheAttachTableau(&lights, tableau, track);
      LgtCacheGetAllSources(&lights, &cache, &frame);
      LgtCacheInit(&lights);
      GeoCacheInit(&cache);
    });
  }
  std::vector<LgtSource *> Sources() const { return Chain(lights.firstSource); }

 public:
  LgtCache lights;
};

TEST_F(LgtCacheTest, SourcesFollowTheLightListWithTheirValuesCountsAndMemory) {
  const int32_t samples[3] = {4, 0, -2};
  FakeLight l[3];
  int items[3];
  TableauElt *elts[3];
  for (int i = 0; i < 3; i++) {
    for (int k = 0; k < 3; k++)
      l[i].open[k] = (float)(i + k), l[i].close[k] = (float)(i + k) + 0.5f * (float)k;
    LightQualityPacket q = Quality(samples[i], &items[i]);
    if (i == 2) {
      q.shadType = 2;
      l[i].shadowMap = &l[i];
    }
    elts[i] = AddLight(&l[i], q);
  }
  ASSERT_EQ(Frame(), 0);
  std::vector<LgtSource *> s = Sources();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(lights.nSources, 3);
  EXPECT_EQ(lights.nSamples, 4 + 1 + 1);
  EXPECT_EQ(LgtCacheMemoryUsage(&lights), 480u);
  EXPECT_EQ(lights.nLightSurfaces, 0);
  EXPECT_EQ(lights.geoCache, &cache);
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s[i]->elt, elts[i]);
    EXPECT_EQ(s[i]->cache, &lights);
    EXPECT_EQ(s[i]->iface, TableauEltInterface(elts[i]));
    EXPECT_EQ(s[i]->item, (CineItem *)&items[i]);
    EXPECT_EQ(s[i]->linkGroup, (char *)&items[i] + 1);
    EXPECT_EQ(s[i]->samples, samples[i]);
    EXPECT_TRUE(s[i]->dir[0] == 0.25f && s[i]->dir[1] == -0.5f && s[i]->dir[2] == 0.75f);
    EXPECT_TRUE(s[i]->radius == 0.125f && s[i]->coneCos == 0.5f && s[i]->radiance == 3.0f);
    EXPECT_TRUE(s[i]->power == 12.0f && s[i]->importance == 0.75f);
    EXPECT_TRUE(s[i]->directional == 1 && s[i]->portal == 0 && s[i]->fallType == 2);
    EXPECT_TRUE(s[i]->linkMode == 3 && s[i]->photometric == 0);
    EXPECT_NE(s[i]->colorSlice, nullptr);
    EXPECT_EQ(s[i]->surface, nullptr);
    for (int k = 0; k < 3; k++) {
      EXPECT_EQ(s[i]->pos[k], l[i].open[k]);
      EXPECT_EQ(s[i]->motion[k], l[i].close[k] - l[i].open[k]);
    }
    // The shadow map is fetched for shadow type 2 only.
    EXPECT_EQ(l[i].shadowCalls, i == 2 ? 1 : 0);
    EXPECT_EQ(s[i]->shadowMap, i == 2 ? (void *)&l[i] : nullptr);
  }
  // The light vector type: the shaders' packets and the nine fixed ones, all written.
  for (const char *name : {"light.quality", "light.color", "sample.position", "sample.ray",
                           "sample.mask", "texture.input", "texture.locator", "particleSample",
                           "sample.bump", "groupLayer", "geometry"})
    EXPECT_NE(VTypeTestName(lights.vtype, name) & VTYPE_WRITE, 0u) << name;

  // The colour slice evaluates the light's colour.
  GV *v = GVCreate("sample", lights.vtype, 0);
  ASSERT_NE(v, nullptr);
  TBX_CALL(TBXSLICE, TbxSlice, s[0]->colorSlice, Evaluate)(s[0]->colorSlice, v);
  const LightColorPacket *c =
      (const LightColorPacket *)GVPacket(v, VPacketOffset("sample", "light.color"), GV_READ);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->color[0] == 1.0f && c->color[1] == 0.5f && c->color[2] == 0.25f);
  GVDestroy(v);

  ASSERT_EQ(Catch([&] { LgtCacheClear(&lights); }), 0);
  EXPECT_TRUE(!lights.firstSource && !lights.vtype && lights.nSources == 0 && lights.nSamples == 0);
  EXPECT_EQ(LgtCacheMemoryUsage(&lights), 0u);
  EXPECT_TRUE(lights.tableau == tableau && lights.geoCache == &cache);
}

TEST_F(LgtCacheTest, NoLightsStillGiveTheFixedPacketsAndAZeroCacheClearsToItself) {
  LgtCache zero, fresh;
  memset(&zero, 0, sizeof zero);
  memset(&fresh, 0, sizeof fresh);
  ASSERT_EQ(Catch([&] { LgtCacheClear(&fresh); }), 0);
  EXPECT_EQ(memcmp(&zero, &fresh, sizeof zero), 0);

  ASSERT_EQ(Frame(), 0);
  EXPECT_EQ(lights.firstSource, nullptr);
  EXPECT_EQ(lights.nLightSurfaces, 0);
  EXPECT_EQ(VTypeCount(lights.vtype), 9);
  for (const char *name : kLightFixed)
    EXPECT_EQ(VTypeTestName(lights.vtype, name), (uint32_t)VTYPE_WRITE) << name;

  // Collecting needs a Tableau and a geometry cache.
  LgtCache bare;
  memset(&bare, 0, sizeof bare);
  EXPECT_EQ(Catch([&] { LgtCacheGetAllSources(&bare, &cache, &frame); }), KXe_BADARG);
  LgtCacheAttachTableau(&bare, tableau, 0);
  EXPECT_EQ(Catch([&] { LgtCacheGetAllSources(&bare, NULL, &frame); }), KXe_BADARG);
}

// A quad mesh light: numpy gives the quad's area A (the fake surface's
// area, its lightScale the radiance L as a mesh light's is), the power
// pi A L, and the radius of the corners of the mesh's box seen from the
// light surface (single-precision differences).
const char *const kQuadLight = R"(
import sys
import numpy as np
v = np.array(sys.stdin.read().split(), dtype=np.float64)
quad, L, p = v[:12].reshape(4, 3), v[12], v[13:16].astype(np.float32)
area = 0.5 * (np.linalg.norm(np.cross(quad[1] - quad[0], quad[2] - quad[0])) +
              np.linalg.norm(np.cross(quad[2] - quad[0], quad[3] - quad[0])))
lo, hi = quad.min(axis=0).astype(np.float32), quad.max(axis=0).astype(np.float32)
corners = np.array([[hi[0] if c & 1 else lo[0], hi[1] if c & 2 else lo[1], hi[2] if c & 4 else lo[2]]
                    for c in range(8)], dtype=np.float32)
d = corners - p
r = max(np.sqrt(np.float64(np.sum(d * d, axis=1, dtype=np.float32))))
print(area, np.pi * area * L, r)
)";

TEST_F(LgtCacheTest, AMeshLightDerivesItsPowerAndRadiusFromItsSurface) {
  const double quad[12] = {0.2, 1.0, -0.4, 2.1, 1.3, -0.2, 2.4, 2.2, 0.9, 0.1, 1.8, 0.6};
  const double radiance = 3.25, at[3] = {0.4, 1.1, -0.3};
  std::string in;
  AppendNumbers(&in, quad, 12);
  AppendNumbers(&in, &radiance, 1);
  AppendNumbers(&in, at, 3);
  std::vector<double> want = RunPythonOracle(kQuadLight, in);
  ASSERT_EQ(want.size(), 3u);
  FakeLight l;
  int item;
  l.mesh = true;
  l.surfaces = 1;
  l.lightParm = (float)want[0];
  l.lightScale = (float)radiance;
  l.light = &item;
  for (int k = 0; k < 3; k++) {
    l.masterBox[k] = (float)std::min({quad[k], quad[3 + k], quad[6 + k], quad[9 + k]});
    l.masterBox[k + 3] = (float)std::max({quad[k], quad[3 + k], quad[6 + k], quad[9 + k]});
    l.at0[k] = (float)at[k];
    l.at1[k] = (float)at[k] + 0.5f;
  }
  LightQualityPacket q = Quality(1, &item);
  q.power = -1.0f, q.radius = 0.0f, q.coneCos = -1.0f, q.radiance = (float)radiance;
  AddLight(&l, q);
  ASSERT_EQ(Frame(), 0);
  ASSERT_EQ(lights.nSources, 1);
  LgtSource *src = lights.firstSource;
  ASSERT_EQ(l.made.size(), 1u);
  GeoSurface *s = l.made[0];
  EXPECT_EQ(src->surface, s);
  EXPECT_EQ(s->lightRef, src);
  EXPECT_NEAR(src->power, want[1], 1e-6 * want[1]);
  EXPECT_NEAR(src->radiance, want[0] * radiance, 1e-6 * want[0] * radiance);
  EXPECT_NEAR(src->radius, want[2], 1e-6 * want[2]);
  EXPECT_FLOAT_EQ(s->lightScale, (float)radiance * 0.25f);
  // The light sits where its surface is.
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(src->pos[k], (float)at[k]);
    EXPECT_EQ(src->motion[k], l.at1[k] - l.at0[k]);
  }
  EXPECT_NE(s->flags0 & GEOf0_HAS_XFRM, 0);
  // The mesh surface and the light surface both came from the light.
  EXPECT_EQ(lights.nLightSurfaces, 2);
}

TEST_F(LgtCacheTest, DerivedPowerAndPlacementEdgeCases) {
  // Mesh lights of area 2 and radiance 3 and -3 (a light that takes light away keeps its
  // sign, its power the magnitude's); a mesh light without a surface of its own.
  FakeLight a, n, b;
  int ia, in, ib;
  a.mesh = true, a.surfaces = 1, a.lightParm = 2.0f, a.lightScale = 3.0f, a.light = &ia;
  n.mesh = true, n.surfaces = 1, n.lightParm = 2.0f, n.lightScale = -3.0f, n.light = &in;
  b.mesh = true, b.surfaces = 1, b.light = &b;  // the surface names another light
  LightQualityPacket qa = Quality(1, &ia), qn = Quality(1, &in), qb = Quality(1, &ib);
  qa.power = qn.power = qb.power = -1.0f;
  qa.radiance = qb.radiance = 3.0f;
  qn.radiance = -3.0f;
  AddLight(&a, qa);
  AddLight(&n, qn);
  AddLight(&b, qb);
  ASSERT_EQ(Frame(), 0);
  std::vector<LgtSource *> s = Sources();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0]->radiance, 6.0f);
  EXPECT_EQ(s[0]->power, (float)(6.0 * M_PI));
  EXPECT_EQ(a.made[0]->lightScale, 0.75f);
  EXPECT_EQ(s[1]->radiance, -6.0f);
  EXPECT_EQ(s[1]->power, (float)(6.0 * M_PI));
  EXPECT_EQ(n.made[0]->lightScale, -0.75f);
  EXPECT_EQ(s[2]->surface, nullptr);
  EXPECT_EQ(b.made[0]->lightRef, nullptr);
  EXPECT_EQ(s[2]->power, -1.0f);
  EXPECT_EQ(s[2]->radiance, 0.0f);
}

TEST_F(LgtCacheTest, EverySurfaceOfALightIsPlacedAtItAndDestroyedWithItInEitherClearOrder) {
  const struct {
    float open[3], close[3];
    bool hasXfrm;
  } places[] = {{{0, 0, 0}, {0, 0, 0}, false},  // at the origin, still: no transform
                {{1, 2, 3}, {1, 2, 4}, true},
                {{0, 0, 0}, {0, 0, NAN}, true}};  // a NaN is not 0
  for (bool geometryFirst : {false, true})
    for (const auto &p : places) {
      SCOPED_TRACE(geometryFirst);
      SCOPED_TRACE(p.close[2]);
      ASSERT_EQ(Catch([&] { LgtCacheClear(&lights); }), 0);
      ASSERT_EQ(Catch([&] { GeoCacheClear(&cache); }), 0);
      ASSERT_EQ(Catch([&] { TableauDestroy(tableau); }), 0);
      ASSERT_EQ(Catch([&] { tableau = TableauCreate(0.0f, 1.0f); }), 0);
      FakeLight l;
      int item;
      memcpy(l.open, p.open, sizeof l.open);
      memcpy(l.close, p.close, sizeof l.close);
      l.surfaces = 2;
      l.light = &item;
      l.strangers = true;
      AddLight(&l, Quality(2, &item));
      ASSERT_EQ(Frame(), 0);
      LgtSource *src = lights.firstSource;
      ASSERT_NE(src, nullptr);
      ASSERT_EQ(l.made.size(), 2u);
      EXPECT_EQ(src->surface, l.made[1]);  // the last one
      EXPECT_EQ(src->surfaces.count, 2u);
      EXPECT_EQ(lights.nLightSurfaces, 3);
      EXPECT_EQ(cache.nSrfs, 3);
      for (GeoSurface *s : l.made) {
        EXPECT_EQ(s->lightRef, src);
        for (int k = 0; k < 3; k++) {
          EXPECT_EQ(s->pos0[k], p.open[k]);
          EXPECT_TRUE(s->pos1[k] == p.close[k] || (isnan(p.close[k]) && isnan(s->pos1[k])));
        }
        EXPECT_EQ((s->flags0 & GEOf0_HAS_XFRM) != 0, p.hasXfrm);
      }
      // A built cache-level hierarchy never keeps a destroyed surface.
      for (GeoSurface *s = cache.firstSurface; s; s = s->next)
        for (int k = 0; k < 3; k++)
          s->worldBox[k] = -1.0f, s->worldBox[k + 3] = 1.0f;
      ASSERT_EQ(Catch([&] { GeoCacheOptimize(&cache); }), 0);
      if (geometryFirst) {
        ASSERT_EQ(Catch([&] { GeoCacheClear(&cache); }), 0);
        EXPECT_EQ(src->surface, nullptr);
        EXPECT_EQ(src->surfaces.count, 0u);
      }
      ASSERT_EQ(Catch([&] { LgtCacheClear(&lights); }), 0);
      EXPECT_EQ(cache.nSrfs, geometryFirst ? 0 : 1);  // the other light's surface stays
      EXPECT_TRUE(!cache.rootNode && !cache.packedNodes && !cache.packedSurfaces);
      if (!geometryFirst) {
        ASSERT_NE(cache.firstSurface, nullptr);
        EXPECT_EQ(cache.firstSurface->light, (void *)&l.made);
        EXPECT_EQ(cache.firstSurface->next, nullptr);
      }
    }
}

TEST_F(LgtCacheTest, LightsWithoutSlicesGetNoSourceAndFailuresUnwindWithTheirCode) {
  FakeLight l[4];
  int items[4];
  AddLight(&l[0], Quality(1, &items[0]), false, true);  // no quality slice
  AddLight(&l[1], Quality(1, &items[1]), true, false);  // quality but no colour
  l[2].answer = KXe_NOTIMPL;                            // a light without geometry
  AddLight(&l[2], Quality(1, &items[2]));
  AddLight(&l[3], Quality(1, &items[3]));
  ASSERT_EQ(Frame(), 0);
  std::vector<LgtSource *> s = Sources();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0]->item, (CineItem *)&items[2]);
  EXPECT_EQ(s[1]->item, (CineItem *)&items[3]);
  EXPECT_EQ(lights.nSamples, 2);

  // A failing geometry step: its source stays in the list until the next clear; the watch
  // list is restored.
  l[3].answer = KXe_BADARG;
  ASSERT_EQ(Collect(), 0);
  EXPECT_EQ(Catch([&] {
              LgtCacheClear(&lights);
              LgtCacheAttachTableau(&lights, tableau, 0);
              LgtCacheGetAllSources(&lights, &cache, &frame);
            }),
            KXe_BADARG);
  EXPECT_EQ(cache.watchList, nullptr);
  EXPECT_EQ(lights.nSources, 2);
  EXPECT_EQ(Sources().back()->item, (CineItem *)&items[3]);
}

TEST_F(LgtCacheTest, ATrackingCacheMapsElementsToSourcesAndListensUntilCleared) {
  FakeLight l[2];
  int items[2];
  TableauElt *e0 = AddLight(&l[0], Quality(1, &items[0]));
  TableauElt *e1 = AddLight(&l[1], Quality(1, &items[1]));
  ASSERT_EQ(Frame(1), 0);
  ASSERT_NE(lights.eltXtra, nullptr);
  EXPECT_EQ(lights.trackEvents, 1);
  EXPECT_EQ(lights.listening, 1);
  std::vector<LgtSource *> s = Sources();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(XtraFastGetDB((Xtra *)lights.eltXtra, e0), s[0]);
  EXPECT_EQ(XtraFastGetDB((Xtra *)lights.eltXtra, e1), s[1]);
  // With the Tableau's events off, nothing reaches the listener.
  ASSERT_EQ(Catch([&] { TableauEltEvent(tableau, e0, TBXe_LIGHT_ADDED + 3); }), 0);
  EXPECT_EQ(lights.nSources, 2);
  ASSERT_EQ(Catch([&] { LgtCacheClear(&lights); }), 0);
  EXPECT_TRUE(!lights.eltXtra && !lights.trackEvents && !lights.listening);
  ASSERT_EQ(Catch([&] { TableauEltEvent(tableau, e0, TBXe_LIGHT_ADDED + 3); }), 0);
}

TEST_F(LgtCacheTest, ACollectionCutShortByMemoryLeavesNothingOnceCleared) {
  FakeLight l[3];
  int items[3];
  for (int i = 0; i < 3; i++) {
    l[i].surfaces = 1 + i % 2;
    l[i].mesh = i == 2;
    l[i].light = &items[i];
    LightQualityPacket q = Quality(i, &items[i]);
    if (i == 2)
      q.power = -1.0f;
    AddLight(&l[i], q);
  }
  ASSERT_EQ(Collect(), 0);
  auto op = [](void *c) {
    LgtCacheTest *t = (LgtCacheTest *)c;
    if (CKPT_BEGIN()) {
      EXPECT_EQ(t->cache.watchList, nullptr);
      LgtCacheClear(&t->lights);
      GeoCacheClear(&t->cache);
      CkptPropagate();
      return;
    }
    GeoCacheAttachTableau(&t->cache, t->tableau, 0);
    GeoCacheGetRootSurfaces(&t->cache, &t->frame, NULL);
    LgtCacheAttachTableau(&t->lights, t->tableau, 1);
    LgtCacheGetAllSources(&t->lights, &t->cache, &t->frame);
    LgtCacheInit(&t->lights);
    EXPECT_EQ(t->lights.nSources, 3);
    EXPECT_EQ(t->lights.nLightSurfaces, 5);
    CkptEnd();
    LgtCacheClear(&t->lights);
    GeoCacheClear(&t->cache);
  };
  for (FakeLight &f : l)
    f.made.reserve(64);  // the fakes' own bookkeeping stays outside the sweep
  ASSERT_EQ(RunInCkptFrame(op, this), 0);
  EXPECT_GT(SweepAllocationFailures(op, this), 10);
}


// ---- One frame of a whole scene through the render driver's order --------------------------------

// numpy's ray casting of triangles (T: n x 3 x 3) by rays (R: origin,
// direction), all rays at once: per ray the nearest triangle (-1 for none),
// its distance in units of the direction, and 1 where the comparison is
// left out (the hit or a miss within 1e-4 barycentric of an edge, or a
// second candidate within 1e-6 relative of the nearest).
const char *const kPyCastAll = R"PY(
import sys, numpy as np
d = np.array(sys.stdin.read().split(), dtype=np.float64)
n = int(d[0]); T = d[1:1 + 9 * n].reshape(n, 3, 3)
R = d[1 + 9 * n:].reshape(-1, 6); O, D = R[:, None, :3], R[:, None, 3:]
e1 = (T[:, 1] - T[:, 0])[None]; e2 = (T[:, 2] - T[:, 0])[None]
p = np.cross(D, e2); det = np.sum(e1 * p, axis=2)
ok = np.abs(det) > 1e-15
inv = np.where(ok, 1.0 / np.where(ok, det, 1.0), 0.0)
s = O - T[None, :, 0]; u = np.sum(s * p, axis=2) * inv
q = np.cross(s, e1); v = np.sum(q * D, axis=2) * inv; t = np.sum(e2 * q, axis=2) * inv
w = 1 - u - v; b = np.minimum(np.minimum(u, v), w)
near = ok & (b >= -1e-4) & (t > 1e-4); hit = ok & (b >= 0) & (t > 1e-4)
tt = np.where(hit, t, np.inf); k = np.argmin(tt, axis=1); r = np.arange(len(R))
tk = tt[r, k]; any_hit = np.isfinite(tk)
other = np.where(near, t, np.inf); other[r, k] = np.inf
edge = np.where(any_hit, (b[r, k] < 1e-4) | (other.min(axis=1) <= tk * (1 + 1e-6)), near.any(axis=1))
for i in range(len(R)):
    print(int(k[i]) if any_hit[i] else -1, tk[i] if any_hit[i] else 0.0, int(edge[i]))
)PY";

// A cube turned 30 degrees about z resting on a square plane (z up), every
// face wound outwards: 12 triangles, then the plane's 2.
std::vector<float> CubeOnPlane() {
  const float c = cosf((float)M_PI / 6.0f), s = sinf((float)M_PI / 6.0f);
  float p[8][3];
  for (int i = 0; i < 8; i++) {
    const float x = (i & 1) ? 0.6f : -0.6f, y = (i & 2) ? 0.6f : -0.6f;
    p[i][0] = c * x - s * y + 0.25f, p[i][1] = s * x + c * y - 0.1f, p[i][2] = (i & 4) ? 1.2f : 0.0f;
  }
  // Outward quads of corners (bit 0: x, bit 1: y, bit 2: z), counter-clockwise seen from outside.
  const int quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                           {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  std::vector<float> t;
  for (const int *q : quads)
    for (int tri : {0, 1})
      for (int k : {0, 1 + tri, 2 + tri})
        t.insert(t.end(), p[q[k]], p[q[k]] + 3);
  const float plane[2][9] = {{-4, -4, 0, 4, -4, 0, 4, 4, 0}, {-4, -4, 0, 4, 4, 0, -4, 4, 0}};
  for (const float *tri : plane)
    t.insert(t.end(), tri, tri + 9);
  return t;
}

// Ray (i, j) of a 160 x 120 pinhole camera at (3.5, -4.5, 3) looking at
// (0.2, 0, 0.4), 40 degrees of vertical view, through the pixel's centre.
const int kCamW = 160, kCamH = 120;
void CameraRay(int i, int j, float o[3], float d[3]) {
  const double eye[3] = {3.5, -4.5, 3.0}, at[3] = {0.2, 0.0, 0.4};
  double f[3], r[3], u[3], n = 0;
  for (int k = 0; k < 3; k++)
    f[k] = at[k] - eye[k], n += f[k] * f[k];
  for (double &x : f)
    x /= sqrt(n);
  r[0] = f[1], r[1] = -f[0], r[2] = 0;  // f x z
  n = sqrt(r[0] * r[0] + r[1] * r[1]);
  r[0] /= n, r[1] /= n;
  u[0] = r[1] * f[2] - r[2] * f[1], u[1] = r[2] * f[0] - r[0] * f[2], u[2] = r[0] * f[1] - r[1] * f[0];
  const double h = tan(20.0 * M_PI / 180.0), a = (double)kCamW / kCamH;
  const double x = (2.0 * (i + 0.5) / kCamW - 1.0) * h * a, y = (1.0 - 2.0 * (j + 0.5) / kCamH) * h;
  double dir[3];
  n = 0;
  for (int k = 0; k < 3; k++)
    dir[k] = f[k] + x * r[k] + y * u[k], n += dir[k] * dir[k];
  for (int k = 0; k < 3; k++)
    o[k] = (float)eye[k], d[k] = (float)(dir[k] / sqrt(n));
}

// The triangle of tris whose corners are the hit's (in any order), or -2.
int32_t TriangleOf(const std::vector<float> &tris, const TraceHit &hit) {
  for (size_t t = 0; t < tris.size() / 9; t++) {
    int found = 0;
    for (const GeoVert *v : hit.vertices)
      for (int c = 0; c < 3; c++)
        if (!memcmp(v->pos, &tris[9 * t + 3 * c], 3 * sizeof(float))) {
          found++;
          break;
        }
    if (found == 3)
      return (int32_t)t;
  }
  return -2;
}

TEST_F(LgtCacheTest, ACubeOnAPlaneUnderAPointLightRendersFrameAfterFrameAsNumpyCastsIt) {
  const std::vector<float> tris = CubeOnPlane();
  ASSERT_EQ(tris.size(), 14u * 9u);
  MockElt cube, plane;
  cube.triangles.assign(tris.begin(), tris.begin() + 12 * 9);
  plane.triangles.assign(tris.begin() + 12 * 9, tris.end());
  for (MockElt *m : {&cube, &plane}) {
    for (int k = 0; k < 3; k++)
      m->box[k] = INFINITY, m->box[k + 3] = -INFINITY;
    for (size_t i = 0; i < m->triangles.size(); i++)
      m->box[i % 3] = fminf(m->box[i % 3], m->triangles[i]),
      m->box[i % 3 + 3] = fmaxf(m->box[i % 3 + 3], m->triangles[i]);
    Add(TABLEAU_SURFACE, m);
  }
  FakeLight point;  // no surfaces of its own
  int item;
  LightQualityPacket q = Quality(1, &item);
  q.radius = 0.0f;
  AddLight(&point, q);

  std::vector<float> rays((size_t)(6 * kCamW * kCamH));
  for (int j = 0; j < kCamH; j++)
    for (int i = 0; i < kCamW; i++)
      CameraRay(i, j, &rays[(size_t)(6 * (j * kCamW + i))], &rays[(size_t)(6 * (j * kCamW + i) + 3)]);
  std::string in = "14 ";
  std::vector<double> values(tris.begin(), tris.end());
  values.insert(values.end(), rays.begin(), rays.end());
  AppendNumbers(&in, values.data(), values.size());
  const std::vector<double> want = RunPythonOracle(kPyCastAll, in);
  ASSERT_EQ(want.size(), 3u * kCamW * kCamH);
  size_t compared = 0, seen[3] = {0, 0, 0};  // background, cube, plane
  for (size_t r = 0; r < want.size() / 3; r++)
    if (!want[3 * r + 2])
      compared++, seen[want[3 * r] < 0 ? 0 : want[3 * r] < 12 ? 1 : 2]++;
  ASSERT_GT(compared, want.size() / 3 * 95 / 100);
  ASSERT_TRUE(seen[0] > 500 && seen[1] > 1000 && seen[2] > 1000) << seen[0] << " " << seen[1] << " " << seen[2];

  VolCache volumes;
  memset(&volumes, 0, sizeof volumes);
  for (int f = 0; f < 100; f++) {
    SCOPED_TRACE(f);
    frame.accelFlags = f % 2 ? 0x1C00u : 0u;  // linked, then packed hierarchies at every level
    ASSERT_EQ(Catch([&] {
                GeoCacheClear(&cache);
                GeoCacheAttachTableau(&cache, tableau, 0);
                GeoCacheGetRootSurfaces(&cache, &frame, NULL);
                LgtCacheClear(&lights);
                LgtCacheAttachTableau(&lights, tableau, 0);
                LgtCacheGetAllSources(&lights, &cache, &frame);
                VolCacheClear(&volumes);
                VolCacheAttachTableau(&volumes, tableau, 0);
                VolCacheGetAllObjects(&volumes, &frame);
                LgtCacheInit(&lights);
                GeoCacheInit(&cache);
                VolCacheInit(&volumes);
                VolCacheRenderInit(&volumes, nullptr);
              }),
              0);
    ASSERT_EQ(cache.nSrfs, 2);
    EXPECT_EQ(lights.nSources, 1);
    EXPECT_EQ(lights.nSamples, 1);
    EXPECT_EQ(lights.nLightSurfaces, 0);
    ASSERT_NE(lights.firstSource, nullptr);
    EXPECT_EQ(lights.firstSource->surface, nullptr);
    EXPECT_EQ(lights.firstSource->radius, 0.0f);
    EXPECT_EQ(volumes.objectCount, 0);

    // Every pixel in the first and last two frames; a sparse set between keeps the run short.
    const size_t stride = f < 2 || f >= 98 ? 1 : 17;
    size_t wrong = 0;
    for (size_t r = f % stride; r < want.size() / 3; r += stride) {
      if (Catch([&] { GeoCacheOptimize(&cache); }) != 0) {
        ADD_FAILURE() << "the cache-level hierarchy was refused";
        break;
      }
      TraceRay tq;
      InitTraceQuery(&tq, &rays[6 * r], &rays[6 * r + 3], RAYf_CAMERA);
      const GeoPackedNode *nodes = __atomic_load_n(&cache.packedNodes, __ATOMIC_ACQUIRE);
      if (nodes)
        RayTraceSurfacesFlat(&tq, nodes, cache.packedSurfaces);
      else
        RayTraceSurfacesLinked(&tq, __atomic_load_n(&cache.rootNode, __ATOMIC_ACQUIRE));
      const double *w = &want[3 * r];
      if (w[2])
        continue;
      const int32_t got = tq.hit.surface ? TriangleOf(tris, tq.hit) : -1;
      const bool same = got == (int32_t)w[0] && (got < 0 || fabs(tq.tFar - w[1]) <= 1e-5 * w[1]);
      if (!same && wrong++ < 5)
        ADD_FAILURE() << "pixel " << r % kCamW << "," << r / kCamW << ": triangle " << got << " at "
                      << tq.tFar << ", numpy " << w[0] << " at " << w[1];
    }
    ASSERT_EQ(wrong, 0u);
  }
  EXPECT_EQ(Catch([&] { VolCacheClear(&volumes); }), 0);
}

}  // namespace

// ---- Caches following their Tableau's events ------------------------------------------------------
// Tracking geometry and light caches against caches collected afresh from
// the Tableau the events left: every surface (by element and instance) with
// its transforms and world box, every light source (by element) with its
// samples, power and position, and the counts.

namespace {

// A surface element with transforms of its own (its object answers tableauInstance).
struct MovingElt : MockElt {
  double pos[2][3] = {{0, 0, 0}, {0, 0, 0}};
  Matrix m[2] = {Identity(), Identity()};
};

MovingElt *MovingOf(XObject self) { return (MovingElt *)((XCOMInstance *)self->instance)->data; }

KxResult MovingTransform(XObject self, int32_t which, double position[3], Matrix *matrix) {
  MovingElt *e = MovingOf(self);
  if (position)
    memcpy(position, e->pos[which ? 1 : 0], 3 * sizeof(double));
  if (matrix)
    *matrix = e->m[which ? 1 : 0];
  return 0;
}
KxResult MovingNothing(XObject, void *) { return 0; }

XCOMMethod gMovingSurface[TABLEAUSURFACE_SLOTS], gMovingInst[TABLEAUINSTANCE_SLOTS];

// "tt.movingSurface": the test surface's methods, and a transform read from its MovingElt.
const char *MovingType() {
  static const char *name = "tt.movingSurface";
  if (XCOMObjectDefined(name))
    return name;
  MockElt probe;
  XObject o = MakeElementObject(1u << TABLEAU_SURFACE, &probe);
  XObject srf = XObjectQuery(o, KindIID(TABLEAU_SURFACE));
  for (int k = 3; k < TABLEAUSURFACE_SLOTS; k++)
    gMovingSurface[k] = srf->methods[k];
  XObjectRelease(srf);
  XObjectRelease(o);
  gMovingInst[TBXINST_SLOT_InitParticleSample] = (XCOMMethod)MovingNothing;
  gMovingInst[TBXINST_SLOT_Transform] = (XCOMMethod)MovingTransform;
  gMovingInst[TBXINST_SLOT_Dissolve] = (XCOMMethod)MovingNothing;
  gMovingInst[TBXINST_SLOT_VertexDescription] = (XCOMMethod)MovingNothing;
  gMovingInst[TBXINST_SLOT_CopyVertex] = (XCOMMethod)MovingNothing;
  XCOMDefineObject(name, NULL);
  XCOMAddInterface(name, KindIID(TABLEAU_SURFACE), gMovingSurface);
  XCOMAddInterface(name, GUIDLookup(TABLEAUINSTANCE_IID_TEXT), gMovingInst);
  return name;
}

// What a comparison reads of one surface.
struct SurfaceView {
  Matrix xfrm0, xfrm1;
  float pos0[3], pos1[3], worldBox[6];
  int hasXfrm;
};

struct CacheView {
  std::map<std::pair<const void *, int32_t>, SurfaceView> surfaces;  // (element, instance index)
  std::map<const void *, std::vector<float>> sources;  // element: samples, power, pos, light box
  int32_t nSrfs = 0, nSources = 0, nSamples = 0, nLightSurfaces = 0;
};

CacheView ViewOf(const GeoCache &geo, const LgtCache &lights) {
  CacheView v;
  v.nSrfs = geo.nSrfs;
  v.nSources = lights.nSources;
  v.nSamples = lights.nSamples;
  v.nLightSurfaces = lights.nLightSurfaces;
  for (uint32_t i = 0; i < geo.surfaces.count; i++) {
    const GeoSurface *s = (const GeoSurface *)geo.surfaces.elements[i];
    if (!s->elt)
      continue;  // light surfaces: with their sources
    SurfaceView &w = v.surfaces[{s->elt, s->master ? s->instIndex : -1}];
    w.xfrm0 = s->xfrm0, w.xfrm1 = s->xfrm1;
    memcpy(w.pos0, s->pos0, sizeof w.pos0);
    memcpy(w.pos1, s->pos1, sizeof w.pos1);
    memcpy(w.worldBox, s->worldBox, sizeof w.worldBox);
    w.hasXfrm = (s->flags0 & GEOf0_HAS_XFRM) != 0;
  }
  for (const LgtSource *src = lights.firstSource; src; src = src->next) {
    std::vector<float> &w = v.sources[src->elt];
    w = {(float)src->samples, src->power, src->pos[0], src->pos[1], src->pos[2]};
    if (src->surface)
      w.insert(w.end(), src->surface->worldBox, src->surface->worldBox + 6);
  }
  return v;
}

void ExpectSameCaches(const CacheView &got, const CacheView &want) {
  EXPECT_EQ(got.nSrfs, want.nSrfs);
  EXPECT_EQ(got.nSources, want.nSources);
  EXPECT_EQ(got.nSamples, want.nSamples);
  EXPECT_EQ(got.nLightSurfaces, want.nLightSurfaces);
  ASSERT_EQ(got.surfaces.size(), want.surfaces.size());
  for (const auto &[key, w] : want.surfaces) {
    auto it = got.surfaces.find(key);
    ASSERT_NE(it, got.surfaces.end()) << "no surface for instance " << key.second;
    const SurfaceView &g = it->second;
    EXPECT_EQ(g.hasXfrm, w.hasXfrm);
    for (int r = 0; r < 3; r++)
      for (int c = 0; c < 3; c++) {
        EXPECT_NEAR(g.xfrm0.m[r][c], w.xfrm0.m[r][c], 1e-6);
        EXPECT_NEAR(g.xfrm1.m[r][c], w.xfrm1.m[r][c], 1e-6);
      }
    for (int k = 0; k < 3; k++) {
      EXPECT_NEAR(g.pos0[k], w.pos0[k], 1e-6);
      EXPECT_NEAR(g.pos1[k], w.pos1[k], 1e-6);
    }
    for (int k = 0; k < 6; k++)
      EXPECT_NEAR(g.worldBox[k], w.worldBox[k], 1e-6 * (1 + fabsf(w.worldBox[k])));
  }
  ASSERT_EQ(got.sources.size(), want.sources.size());
  for (const auto &[elt, w] : want.sources) {
    auto it = got.sources.find(elt);
    ASSERT_NE(it, got.sources.end());
    ASSERT_EQ(it->second.size(), w.size());
    for (size_t k = 0; k < w.size(); k++)
      EXPECT_NEAR(it->second[k], w[k], 1e-6 * (1 + fabsf(w[k])));
  }
}

Matrix Turned(double angle, double scale) {
  Matrix m = Identity();
  m.m[0][0] = m.m[1][1] = scale * cos(angle);
  m.m[0][1] = -scale * sin(angle);
  m.m[1][0] = scale * sin(angle);
  return m;
}

// The dump of a cache on the "geocache" channel, one line each.
std::vector<std::string> gDumpLines;
void CaptureDumpLine(const char *, const char *line) { gDumpLines.push_back(line); }
std::string DumpText(GeoCache *cache) {
  gDumpLines.clear();
  const int32_t level = DBlevel();
  DBenable(2);
  DBselect("geocache", 1);
  DBcapture(CaptureDumpLine);
  const uint8_t flags = 1;  // with the surface boxes
  GeoCacheDump(cache, &flags);
  DBcapture(NULL);
  DBselect("geocache", 0);
  DBenable(level);
  std::string text;
  for (const std::string &l : gDumpLines)
    text += l + (l.empty() || l.back() != '\n' ? "\n" : "");
  return text;
}

// Two dumps (split at a line "@@"): 1 when, pointers and surface identifiers (which the
// events do not number) taken out, they hold the same surface blocks in any order, else 0;
// then the number of blocks.
const char *const kPySameDumps = R"PY(
import re, sys
a, b = sys.stdin.read().split('@@\n')
def blocks(text):
    text = re.sub(r'0x[0-9a-f]+|\(nil\)', 'P', text)
    text = re.sub(r'^\[GeoSurface\] -?\d+ ', '[GeoSurface] ID ', text, flags=re.M)
    parts = re.split(r'(?m)^(?=\[GeoSurface\])', text)
    return parts[0], sorted(parts[1:])
ha, ba = blocks(a); hb, bb = blocks(b)
print(int(ha == hb and ba == bb), len(ba))
)PY";

class TrackedCacheTest : public LgtCacheTest {
 protected:
  void SetUp() override {
    LgtCacheTest::SetUp();
    memset(&fresh, 0, sizeof fresh);
    memset(&freshLights, 0, sizeof freshLights);
    TableauEnableEvents(tableau, 1);
  }
  void TearDown() override {
    EXPECT_EQ(Catch([&] {
                LgtCacheClear(&freshLights);
                GeoCacheClear(&fresh);
              }),
              0);
    LgtCacheTest::TearDown();
  }
  TableauElt *AddMoving(const float box[6], const double p[3]) {
    moving.emplace_back();
    MovingElt &m = moving.back();
    memcpy(m.box, box, sizeof m.box);
    memcpy(m.pos[0], p, sizeof m.pos[0]);
    memcpy(m.pos[1], p, sizeof m.pos[1]);
    objects.push_back(XObjectAllocate(MovingType(), &m, NULL));
    TableauElt *e = nullptr;
    EXPECT_EQ(Catch([&] { e = TableauAddElement(tableau, objects.back(), NULL); }), 0);
    return e;
  }
  // The render driver's order with both caches tracking.
  KxResult TrackedFrame() {
    return Catch([&] {
      LgtCacheClear(&lights);
      GeoCacheClear(&cache);
      GeoCacheAttachTableau(&cache, tableau, 1);
      GeoCacheGetRootSurfaces(&cache, &frame, NULL);
      LgtCacheAttachTableau(&lights, tableau, 1);
      LgtCacheGetAllSources(&lights, &cache, &frame);
      LgtCacheInit(&lights);
      GeoCacheInit(&cache);
    });
  }
  // Both caches collected afresh, untracked, from the Tableau as it is now.
  CacheView Fresh() {
    EXPECT_EQ(Catch([&] {
                LgtCacheClear(&freshLights);
                GeoCacheClear(&fresh);
                GeoCacheAttachTableau(&fresh, tableau, 0);
                GeoCacheGetRootSurfaces(&fresh, &frame, NULL);
                LgtCacheAttachTableau(&freshLights, tableau, 0);
                LgtCacheGetAllSources(&freshLights, &fresh, &frame);
                LgtCacheInit(&freshLights);
                GeoCacheInit(&fresh);
              }),
              0);
    return ViewOf(fresh, freshLights);
  }
  std::deque<MovingElt> moving;
  std::deque<FakeLight> fakeLights;
  std::deque<int> lightItems;
  GeoCache fresh;
  LgtCache freshLights;
};

// Random scripts of element, instance and light events, each followed by
// the Tableau's update: the tracking caches then hold what a collection
// afresh finds, an event for a removed element reaches nothing, and the
// cache-level hierarchy is gone whenever the surface set or a transform
// changed.
TEST_F(TrackedCacheTest, ScriptedEditsLeaveTheCachesAsAFreshCollection) {
  PythonOracleProcess python;
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    std::vector<TableauElt *> surfaces, lightElts, removedLights;
    auto box = [&](float *b) {
      for (int k = 0; k < 3; k++) {
        const double a = u(rng), c = u(rng);
        b[k] = (float)fmin(a, c), b[k + 3] = (float)fmax(a, c) + 0.01f;
      }
    };
    auto addSurface = [&] {
      float b[6];
      box(b);
      const double p[3] = {u(rng), u(rng), u(rng)};
      surfaces.push_back(AddMoving(b, p));
    };
    auto addLight = [&](int withSurface) {
      fakeLights.emplace_back();
      FakeLight &l = fakeLights.back();
      for (int k = 0; k < 3; k++)
        l.open[k] = (float)u(rng), l.close[k] = (float)u(rng);
      l.surfaces = withSurface;
      lightItems.push_back(0);
      l.light = &lightItems.back();  // its surfaces name the light item its quality names
      lightElts.push_back(AddLight(&l, Quality(1 + (int32_t)(rng() % 4), l.light)));
    };
    for (int i = 0; i < 3; i++)
      addSurface();
    addLight(1);
    addLight(0);
    ASSERT_EQ(TrackedFrame(), 0);
    ASSERT_EQ(cache.listening, 1);
    ASSERT_EQ(lights.listening, 1);
    for (int step = 0; step < 40; step++) {
      SCOPED_TRACE(step);
      const int op = (int)(rng() % 11);
      SCOPED_TRACE(op);
      const bool hierarchy = Catch([&] { GeoCacheOptimize(&cache); }) == 0 && cache.rootNode;
      bool dropped = false;  // the step changes the surface set or a transform
      ASSERT_EQ(Catch([&] {
                  switch (op) {
                    case 0:  // a surface element added
                      addSurface();
                      dropped = true;
                      break;
                    case 1:  // one removed (its instances first, then the generic code 1)
                      if (surfaces.size() > 1) {
                        const size_t k = rng() % surfaces.size();
                        TableauElt *e = surfaces[k];
                        surfaces.erase(surfaces.begin() + (long)k);
                        TableauRemoveElement(tableau, e);
                        dropped = true;
                      }
                      break;
                    case 2: {  // an instance added
                      TableauElt *e = surfaces[rng() % surfaces.size()];
                      const double p[3] = {u(rng), u(rng), u(rng)};
                      objects.push_back(MakeInstance(p, Turned(u(rng), 1.5)));
                      TableauAddInstance(tableau, objects.back(), TableauEltObject(e), NULL);
                      dropped = true;
                      break;
                    }
                    case 3: {  // an element moved, turned and scaled
                      TableauElt *e = surfaces[rng() % surfaces.size()];
                      MovingElt *m = MovingOf(TableauEltObject(e));
                      for (int t = 0; t < 2; t++) {
                        for (double &x : m->pos[t])
                          x = u(rng);
                        m->m[t] = Turned(u(rng), 0.5 + fabs(u(rng)) / 3);
                      }
                      TableauEltEvent(tableau, e, TBXe_XFRM);
                      dropped = true;
                      break;
                    }
                    case 4: {  // new geometry: another bound
                      TableauElt *e = surfaces[rng() % surfaces.size()];
                      box(MovingOf(TableauEltObject(e))->box);
                      TableauEltEvent(tableau, e, TBXe_GEOMETRY);
                      dropped = true;
                      break;
                    }
                    case 5: {  // a light added, with a light surface or without
                      const int withSurface = (int)(rng() % 2);
                      addLight(withSurface);
                      dropped = withSurface != 0;
                      break;
                    }
                    case 6:  // a light removed: its own code, then the Tableau's removal
                      if (!lightElts.empty()) {
                        const size_t k = rng() % lightElts.size();
                        TableauElt *e = lightElts[k];
                        lightElts.erase(lightElts.begin() + (long)k);
                        TableauEltEvent(tableau, e, TBXe_LIGHT_ADDED + 1);
                        TableauEltEvent(tableau, e, TBXe_LIGHT_ADDED + 1);  // reaches nothing
                        TableauRemoveElement(tableau, e);
                        dropped = true;
                      }
                      break;
                    case 7:  // a light moved
                      if (!lightElts.empty()) {
                        TableauElt *e = lightElts[rng() % lightElts.size()];
                        FakeLight *l = LightOf(TableauEltObject(e));
                        for (int k = 0; k < 3; k++)
                          l->open[k] = (float)u(rng), l->close[k] = (float)u(rng);
                        TableauEltEvent(tableau, e, TBXe_LIGHT_ADDED + 3);
                      }
                      break;
                    case 8:  // a light's shader replaced: other samples and power
                      if (!lightElts.empty()) {
                        TableauElt *e = lightElts[rng() % lightElts.size()];
                        LightQualityPacket q =
                            Quality(1 + (int32_t)(rng() % 5), LightOf(TableauEltObject(e))->light);
                        q.power = (float)(1 + rng() % 50);
                        XObject shader = MakeShader();
                        const float color[15] = {0.5f, 0.5f, 1.0f};
                        LShaderAddStatic(shader, 1, "light.quality", &q, sizeof q);
                        LShaderAddStatic(shader, 1, "light.color", color, sizeof color);
                        TableauEltSetShader(e, shader);
                        XObjectRelease(shader);
                        TableauEltEvent(tableau, e, TBXe_LIGHT_ADDED + 4);
                      }
                      break;
                    case 9:  // a light rebuilt
                      if (!lightElts.empty()) {
                        TableauElt *e = lightElts[rng() % lightElts.size()];
                        TableauEltEvent(tableau, e, 15);
                        dropped = LightOf(TableauEltObject(e))->surfaces != 0;
                      }
                      break;
                    default:  // codes the caches leave alone: volume codes, a light code for a surface
                      TableauEltEvent(tableau, surfaces[0], TBXe_VOLUME_ADDED + 2);
                      TableauEltEvent(tableau, surfaces[0], TBXe_LIGHT_ADDED + 3);
                      if (!lightElts.empty())
                        TableauEltEvent(tableau, lightElts[0], TBXe_LIGHT_ADDED + 2);
                      break;
                  }
                  TableauUpdate(tableau);
                }),
                0);
      if (hierarchy && dropped) {
        EXPECT_TRUE(!cache.rootNode && !cache.packedNodes && !cache.packedSurfaces);
      }
      ExpectSameCaches(ViewOf(cache, lights), Fresh());
      if (HasFatalFailure())
        return;
      const std::string tracked = DumpText(&cache), rebuilt = DumpText(&fresh);
      const std::vector<double> same = python.Run(kPySameDumps, tracked + "@@\n" + rebuilt);
      ASSERT_EQ(same.size(), 2u);
      EXPECT_EQ(same[0], 1) << tracked << "--- afresh:\n" << rebuilt;
      EXPECT_EQ(same[1], cache.nSrfs);
    }
    // A light rebuilt moves to the end of the list.
    if (lightElts.size() > 1) {
      TableauElt *first = lights.firstSource->elt;
      ASSERT_EQ(Catch([&] { TableauEltEvent(tableau, first, 15); }), 0);
      EXPECT_EQ(Sources().back()->elt, first);
    }
    ASSERT_EQ(Catch([&] {
                LgtCacheClear(&lights);
                GeoCacheClear(&cache);
                for (TableauElt *e : surfaces)
                  TableauRemoveElement(tableau, e);
                for (TableauElt *e : lightElts)
                  TableauRemoveElement(tableau, e);
              }),
              0);
  }
}

// A transform event re-reads both shutter transforms: a translation of 2e16 is kept as 1e16
// (and the surface has a transform); identity matrices and zero translations at both ends
// clear hasXfrm; an instance's event moves its surface alone.
TEST_F(TrackedCacheTest, TransformEventsClampTranslationsAndClearHasXfrmWhenStill) {
  const float box[6] = {-1, -1, -1, 1, 1, 1};
  const double at[3] = {0.5, 0, 0};
  TableauElt *e = AddMoving(box, at);
  const double p[3] = {0, 0, 3};
  objects.push_back(MakeInstance(p, Identity()));
  ASSERT_EQ(Catch([&] { TableauAddInstance(tableau, objects.back(), TableauEltObject(e), NULL); }), 0);
  ASSERT_EQ(TrackedFrame(), 0);
  ASSERT_EQ(cache.nSrfs, 2);
  GeoSurface *s = (GeoSurface *)XtraOptGetDB((Xtra *)cache.eltXtra, e);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->flags0 & GEOf0_HAS_XFRM);
  MovingElt *m = MovingOf(TableauEltObject(e));
  const struct Case {
    double pos0[3], pos1[3];
    float want0, want1;
    bool hasXfrm;
  } cases[] = {{{2e16, 0, 0}, {-3e16, 0, 0}, 1e16f, -1e16f, true},
               {{0, 0, 0}, {0, 0, 0}, 0.0f, 0.0f, false},
               {{0, 0, 0}, {0, 1e-30, 0}, 0.0f, 0.0f, true}};
  for (const Case &c : cases) {
    memcpy(m->pos[0], c.pos0, sizeof c.pos0);
    memcpy(m->pos[1], c.pos1, sizeof c.pos1);
    ASSERT_EQ(Catch([&] { TableauEltEvent(tableau, e, TBXe_XFRM); }), 0);
    EXPECT_EQ(s->pos0[0], c.want0);
    EXPECT_EQ(s->pos1[0], c.want1);
    EXPECT_EQ((s->flags0 & GEOf0_HAS_XFRM) != 0, c.hasXfrm);
  }
  // The instance keeps its own placement through its master's moves.
  GeoSurface *i = (GeoSurface *)XtraOptGetDB((Xtra *)cache.instXtra, TableauInstByIndex(e, 0));
  ASSERT_TRUE(i);
  EXPECT_EQ(i->pos0[2], 3.0f);
  EXPECT_NEAR(i->worldBox[2], 2.0f, 1e-3);
}

// A removed proxy element takes its group surface's children along: out of the table, the
// count and the 'TBLE' slot, so that an event for a sub-element (which outlives its parent)
// reaches nothing.
TEST_F(TrackedCacheTest, ARemovedProxyTakesItsChildSurfacesAlong) {
  MockElt proxy, child;
  objects.push_back(MakeElementObject(1u << TABLEAU_SURFACE, &child));
  proxy.children = {objects.back()};
  Add(TABLEAU_PROXY, &proxy);
  TableauElt *pe = TableauEltByIndex(tableau, TABLEAU_PROXY, 0);
  ASSERT_TRUE(pe);
  ASSERT_EQ(TrackedFrame(), 0);
  Ord found = {};
  ASSERT_EQ(Catch([&] { GeoCacheGetMatchingSurfaces(&cache, &found, NULL, NULL); }), 0);
  ASSERT_EQ(found.count, 1u);
  GeoSurface *c = (GeoSurface *)found.elements[0];
  OrdFree(&found);
  TableauElt *ce = c->elt;
  ASSERT_TRUE(ce);
  EXPECT_EQ(XtraOptGetDB((Xtra *)cache.eltXtra, ce), c);
  EXPECT_EQ(cache.nSrfs, 2);
  ASSERT_EQ(Catch([&] { TableauRemoveElement(tableau, pe); }), 0);
  EXPECT_EQ(cache.nSrfs, 0);
  EXPECT_EQ(cache.surfaces.count, 0u);
  EXPECT_EQ(cache.firstSurface, nullptr);
  EXPECT_EQ(XtraOptGetDB((Xtra *)cache.eltXtra, ce), nullptr);
  ASSERT_EQ(Catch([&] { TableauEltEvent(tableau, ce, TBXe_XFRM); }), 0);
}

// numpy's closest hits as kPyCastAll gives them, and at each hit the
// cosine between the face normal turned towards the eye and the direction
// to the point light L (0 when the light is behind the face).  Input: n,
// n triangles, L, then the rays.
const char *const kPyLitCast = R"PY(
import sys, numpy as np
d = np.array(sys.stdin.read().split(), dtype=np.float64)
n = int(d[0]); T = d[1:1 + 9 * n].reshape(n, 3, 3); L = d[1 + 9 * n:4 + 9 * n]
R = d[4 + 9 * n:].reshape(-1, 6); O, D = R[:, None, :3], R[:, None, 3:]
e1 = (T[:, 1] - T[:, 0])[None]; e2 = (T[:, 2] - T[:, 0])[None]
p = np.cross(D, e2); det = np.sum(e1 * p, axis=2)
ok = np.abs(det) > 1e-15
inv = np.where(ok, 1.0 / np.where(ok, det, 1.0), 0.0)
s = O - T[None, :, 0]; u = np.sum(s * p, axis=2) * inv
q = np.cross(s, e1); v = np.sum(q * D, axis=2) * inv; t = np.sum(e2 * q, axis=2) * inv
w = 1 - u - v; b = np.minimum(np.minimum(u, v), w)
near = ok & (b >= -1e-4) & (t > 1e-4); hit = ok & (b >= 0) & (t > 1e-4)
tt = np.where(hit, t, np.inf); k = np.argmin(tt, axis=1); r = np.arange(len(R))
tk = tt[r, k]; any_hit = np.isfinite(tk)
other = np.where(near, t, np.inf); other[r, k] = np.inf
edge = np.where(any_hit, (b[r, k] < 1e-4) | (other.min(axis=1) <= tk * (1 + 1e-6)), near.any(axis=1))
N = np.cross(T[:, 1] - T[:, 0], T[:, 2] - T[:, 0]); N /= np.linalg.norm(N, axis=1)[:, None]
Dr = R[:, 3:]; Nk = N[k] * np.where(np.sum(N[k] * Dr, axis=1) > 0, -1.0, 1.0)[:, None]
P = R[:, :3] + np.where(any_hit, tk, 0.0)[:, None] * Dr
l = L[None] - P; l /= np.linalg.norm(l, axis=1)[:, None]
lit = np.where(any_hit, np.maximum(0.0, np.sum(Nk * l, axis=1)), 0.0)
for i in range(len(R)):
    print(int(k[i]) if any_hit[i] else -1, tk[i] if any_hit[i] else 0.0, int(edge[i]), lit[i])
)PY";

// The box of a triangle list.
void BoxOf(MockElt *m) {
  for (int k = 0; k < 3; k++)
    m->box[k] = INFINITY, m->box[k + 3] = -INFINITY;
  for (size_t i = 0; i < m->triangles.size(); i++)
    m->box[i % 3] = fminf(m->box[i % 3], m->triangles[i]),
    m->box[i % 3 + 3] = fmaxf(m->box[i % 3 + 3], m->triangles[i]);
}

// A frame of the camera over the tracking caches as they stand, every pixel
// against numpy's cast of tris lit from L: the hit triangle, its distance and
// the cosine towards the light source the light cache holds.  The number of
// pixels compared that show a lit face.
size_t ExpectFrameAsNumpy(GeoCache *cache, const LgtCache &lights, const std::vector<float> &tris,
                          const float L[3]) {
  std::vector<float> rays((size_t)(6 * kCamW * kCamH));
  for (int j = 0; j < kCamH; j++)
    for (int i = 0; i < kCamW; i++)
      CameraRay(i, j, &rays[(size_t)(6 * (j * kCamW + i))], &rays[(size_t)(6 * (j * kCamW + i) + 3)]);
  std::string in = std::to_string(tris.size() / 9) + " ";
  std::vector<double> values(tris.begin(), tris.end());
  values.insert(values.end(), L, L + 3);
  values.insert(values.end(), rays.begin(), rays.end());
  AppendNumbers(&in, values.data(), values.size());
  const std::vector<double> want = RunPythonOracle(kPyLitCast, in);
  EXPECT_EQ(want.size(), 4u * kCamW * kCamH);
  if (want.size() != 4u * kCamW * kCamH || !lights.firstSource)
    return 0;
  const float *light = lights.firstSource->pos;
  size_t wrong = 0, lit = 0;
  for (size_t r = 0; r < want.size() / 4; r++) {
    EXPECT_EQ(Catch([&] { GeoCacheOptimize(cache); }), 0);
    TraceRay tq;
    InitTraceQuery(&tq, &rays[6 * r], &rays[6 * r + 3], RAYf_CAMERA);
    if (cache->packedNodes)
      RayTraceSurfacesFlat(&tq, cache->packedNodes, cache->packedSurfaces);
    else
      RayTraceSurfacesLinked(&tq, cache->rootNode);
    const double *w = &want[4 * r];
    if (w[2])
      continue;
    const int32_t got = tq.hit.surface ? TriangleOf(tris, tq.hit) : -1;
    double cosine = 0;
    if (got >= 0) {
      const float *o = &rays[6 * r], *d = &rays[6 * r + 3], *a = &tris[9 * (size_t)got];
      double e1[3], e2[3], nrm[3], l[3], nn = 0, ll = 0, dn = 0;
      for (int k = 0; k < 3; k++)
        e1[k] = a[3 + k] - a[k], e2[k] = a[6 + k] - a[k];
      for (int k = 0; k < 3; k++)
        nrm[k] = e1[(k + 1) % 3] * e2[(k + 2) % 3] - e1[(k + 2) % 3] * e2[(k + 1) % 3];
      for (int k = 0; k < 3; k++)
        l[k] = light[k] - (o[k] + tq.tFar * d[k]), nn += nrm[k] * nrm[k], ll += l[k] * l[k],
        dn += nrm[k] * d[k];
      const double flip = dn > 0 ? -1.0 : 1.0;
      for (int k = 0; k < 3; k++)
        cosine += flip * nrm[k] * l[k];
      cosine = fmax(0.0, cosine / sqrt(nn * ll));
    }
    const bool same = got == (int32_t)w[0] && (got < 0 || fabs(tq.tFar - w[1]) <= 1e-5 * w[1]) &&
                      fabs(cosine - w[3]) <= 1e-4;
    lit += got >= 0 && w[3] > 0.05;
    if (!same && wrong++ < 5)
      ADD_FAILURE() << "pixel " << r % kCamW << "," << r / kCamW << ": triangle " << got << " at "
                    << tq.tFar << " lit " << cosine << ", numpy " << w[0] << " at " << w[1]
                    << " lit " << w[3];
  }
  EXPECT_EQ(wrong, 0u);
  return lit;
}

// Between two frames of tracking caches a cube corner moves, the light moves,
// a wall comes and the floor goes; the Tableau's update carries the edits,
// and the second frame, drawn from the caches without collecting them again,
// shows the edited scene as numpy casts it (and differs from the first).
TEST_F(TrackedCacheTest, EditsBetweenFramesReachTheSecondFramesImage) {
  std::vector<float> tris = CubeOnPlane();
  MockElt cube, plane, wall;
  cube.triangles.assign(tris.begin(), tris.begin() + 12 * 9);
  plane.triangles.assign(tris.begin() + 12 * 9, tris.end());
  BoxOf(&cube);
  BoxOf(&plane);
  Add(TABLEAU_SURFACE, &cube);
  TableauElt *cubeElt = TableauEltByIndex(tableau, TABLEAU_SURFACE, 0);
  Add(TABLEAU_SURFACE, &plane);
  TableauElt *planeElt = TableauEltByIndex(tableau, TABLEAU_SURFACE, 1);
  FakeLight point;
  for (int k = 0; k < 3; k++)
    point.open[k] = point.close[k] = (float[]){2.0f, -2.0f, 4.0f}[k];
  int item;
  LightQualityPacket q = Quality(1, &item);
  q.radius = 0.0f;
  TableauElt *lightElt = AddLight(&point, q);
  ASSERT_EQ(TrackedFrame(), 0);
  ASSERT_EQ(cache.nSrfs, 2);
  const size_t lit1 = ExpectFrameAsNumpy(&cache, lights, tris, point.open);
  EXPECT_GT(lit1, 2000u);

  // The edits: the cube's corner (+x, +y, top) lifted by 0.5; the light moved; a wall added;
  // the floor removed.
  float top[3] = {-INFINITY, -INFINITY, -INFINITY};
  for (size_t i = 0; i < cube.triangles.size(); i += 3) {  // the top corner farthest along x + y
    const float *v = &cube.triangles[i];
    if (v[2] > 1.0f && v[0] + v[1] > top[0] + top[1])
      memcpy(top, v, sizeof top);
  }
  for (size_t i = 0; i < cube.triangles.size(); i += 3)
    if (!memcmp(&cube.triangles[i], top, sizeof top))
      cube.triangles[i + 2] += 0.5f;
  BoxOf(&cube);
  for (int k = 0; k < 3; k++)
    point.open[k] = point.close[k] = (float[]){-2.5f, -3.0f, 2.5f}[k];
  wall.triangles = {-1.5f, 1.5f, 0, 1.5f, 1.5f, 0, 1.5f, 1.5f, 2, -1.5f, 1.5f, 0, 1.5f, 1.5f, 2, -1.5f, 1.5f, 2};
  BoxOf(&wall);
  ASSERT_EQ(Catch([&] {
              TableauEltEvent(tableau, cubeElt, TBXe_GEOMETRY);
              TableauEltEvent(tableau, lightElt, TBXe_LIGHT_ADDED + 3);
              objects.push_back(MakeElementObject(1u << TABLEAU_SURFACE, &wall));
              TableauAddElement(tableau, objects.back(), NULL);
              TableauRemoveElement(tableau, planeElt);
              TableauUpdate(tableau);
            }),
            0);
  EXPECT_EQ(cache.nSrfs, 2);
  std::vector<float> edited = cube.triangles;
  edited.insert(edited.end(), wall.triangles.begin(), wall.triangles.end());
  const size_t lit2 = ExpectFrameAsNumpy(&cache, lights, edited, point.open);
  EXPECT_GT(lit2, 1000u);
  EXPECT_NE(lit1, lit2);
}

}  // namespace
// ---- Shading setup through a counting layered-shader fake ----------------------------------------

namespace {

// What the fake's layers answer; one layer per packet, each counting its runs.
struct Answers {
  // "displace": the probe (probe flag set) reads distance and active; a plain run amount and active.
  float dispDistance = 0, dispAmount = 0;
  int32_t dispActive = 0;
  // "fur": the probe's answer.
  int32_t grow = 0, guideMode = 0, seedOffset = 0, absoluteWidth = 0;
  uint32_t strandOptions = 0;
  float maxLength = 0, spacing = 0, width = 0, widthValue = 0, clumps = 0, clumpRange = 0;
  float rootJitter = 0, rootOffset = 0;
  // "sample.bump", "sample.stencil", "sample.dissolve", "shadeFog".
  int32_t bumpActive = 0, bumpLevel = 0, stencilActive = 0, fogEnable = 0;
  float dissolve = 0;
  // "surfFlags": the flag word, option word and modes written over the defaults.
  uint32_t flagWord = 0, optionWord = 0;
  int32_t indirectMode = 0, alphaMode = 0;
  float scalarC = 0;
  std::map<std::string, int> runs;
};

struct FakeLayer {
  Answers *answers;
  std::string packet;
};

void FakeEvaluate(void *data, GV *v, int32_t) {
  FakeLayer *l = static_cast<FakeLayer *>(data);
  Answers &a = *l->answers;
  a.runs[l->packet]++;
  if (l->packet == "displace") {
    SVPktDisplace *d = SVDisplace(v);
    if (d->dispVectorLock) {
      d->maxDisp = a.dispDistance;
    } else {
      d->dispDist = a.dispAmount;
    }
    d->dispSet = a.dispActive;
  } else if (l->packet == "fur") {
    FurParms *f = reinterpret_cast<FurParms *>(SVFurParms(v));
    f->grow = a.grow;
    f->maxLength = a.maxLength;
    f->spacing = a.spacing;
    f->width = a.width;
    f->widthValue = a.widthValue;
    f->absoluteWidth = a.absoluteWidth;
    f->clumps = a.clumps;
    f->clumpRange = a.clumpRange;
    f->guideMode = a.guideMode;
    f->rootJitter = a.rootJitter;
    f->rootOffset = a.rootOffset;
    f->seedOffset = a.seedOffset;
    f->strandOptions = a.strandOptions;
  } else if (l->packet == "sample.bump") {
    SVPktBump *b = SVBumpPacket(v);
    if (b->bumpCountMode) {
      b->bumpCount += a.bumpActive;
      b->bumpLayer = a.bumpLevel;
    }
  } else if (l->packet == "sample.stencil") {
    SVPktStencil *s = SVStencilPacket(v);
    if (s->stencilCountMode)
      s->stencilCount += a.stencilActive;
  } else if (l->packet == "sample.dissolve") {
    SVDissolvePacket(v)->dissolve = a.dissolve;
  } else if (l->packet == "surfFlags") {
    SVPktSurfFlags *f = SVShadeFlags(v);
    f->surfFlagBits = a.flagWord;
    f->lightLinkMode = (int32_t)a.optionWord;
    f->indirectType = a.indirectMode;
    f->alphaType = a.alphaMode;
    f->surfScalarC = a.scalarC;
  } else if (l->packet == "shadeFog") {
    SVPktShadeFog *f = SVShadeFog(v);
    f->fogColor[0] = 0.25f;
    f->fogType = a.fogEnable;
  }
}

const LShaderLayerFuncs kFake = {NULL, FakeEvaluate, NULL, NULL, NULL, NULL};

// A "sample" shader with one fake layer per packet given (shader type 2 on request).
struct FakeShader {
  Answers answers;
  std::vector<std::unique_ptr<FakeLayer>> layers;
  XObject shader = nullptr;
  FakeShader(std::initializer_list<const char *> packets, uint32_t type = 0) {
    EXPECT_EQ(Catch([&] {
                shader = LShaderAllocate("sample", NULL, NULL, NULL);
                if (type) {
                  const uint32_t words[3] = {type, 0, 0};
                  LShaderAddStatic(shader, 1, "shaderType", words, sizeof words);
                }
                for (const char *p : packets) {
                  layers.push_back(std::make_unique<FakeLayer>(FakeLayer{&answers, p}));
                  LShaderAddLayer(shader, 10, &kFake, p, 0, layers.back().get());
                  LShaderAddPacket(shader, p, VTYPE_WRITE);
                }
              }),
              0);
  }
  ~FakeShader() {
    if (shader)
      XObjectRelease(shader);
  }
};

void ExpectBox(const GeoSurface *s, float lo, float hi) {
  for (int i = 0; i < 3; i++) {
    EXPECT_FLOAT_EQ(s->localBox[i], lo) << i;
    EXPECT_FLOAT_EQ(s->localBox[i + 3], hi) << i;
  }
}

}  // namespace

class GeoShadingTest : public GeoCacheTest {
 protected:
  // A fresh cache and Tableau (the fakes of a case may go after it).
  void Renew() {
    EXPECT_EQ(Catch([&] { GeoCacheClear(&cache); }), 0);
    EXPECT_EQ(Catch([&] {
                TableauDestroy(tableau);
                tableau = TableauCreate(0.0f, 1.0f);
              }),
              0);
  }
  XObject AddShaded(MockElt *m, XObject shader) {
    objects.push_back(MakeElementObject(1u << TABLEAU_SURFACE, m));
    EXPECT_EQ(Catch([&] { TableauAddElement(tableau, objects.back(), shader); }), 0);
    return objects.back();
  }
  void AddShadedInstance(XObject element, double x, XObject shader) {
    const double p[3] = {x, 0, 0};
    objects.push_back(MakeInstance(p, Identity()));
    EXPECT_EQ(Catch([&] { TableauAddInstance(tableau, objects.back(), element, shader); }), 0);
  }
};

// Displacement: a kept probe widens the box by its distance on all six sides; a distance of
// 0, an inactive answer or displacement switched off leave no slice and the box as bound.
// Smoothed, refinement can lift midpoints out of the bound: by up to half its diagonal.
TEST_F(GeoShadingTest, DisplacementWidensTheBoxByItsDistanceOnly) {
  const float lift = 0.5f * 2.0002f * sqrtf(3.0f);
  const struct {
    const char *name;
    float distance, amount;
    int32_t active, enabled, smooth;
    bool displaced;
    float grow;
  } cases[] = {
      {"distance 0.5", 0.5f, 0.25f, 1, 1, 0, true, 0.5f},
      {"distance 0.5, smoothed", 0.5f, 0.25f, 1, 1, 1, true, 0.5f + lift},
      {"distance 0 leaves no slice", 0.0f, 0.0f, 1, 1, 1, false, 0.0f},
      {"an inactive answer", 0.5f, 0.25f, 0, 1, 0, false, 0.0f},
      {"displacement switched off", 0.5f, 0.25f, 1, 0, 1, false, 0.0f},
      {"kept probe, amount 0: no slice", 0.5f, 0.0f, 1, 1, 0, false, 0.5f},
  };
  MockElt mocks[6];
  int i = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FakeShader fake({"displace"});
    fake.answers.dispDistance = c.distance;
    fake.answers.dispAmount = c.amount;
    fake.answers.dispActive = c.active;
    AddShaded(&mocks[i++], fake.shader);
    frame.renderFlags = (c.enabled ? RENDERf_DISPLACE : 0u) | (c.smooth ? RENDERf_DISP_SMOOTH : 0u);
    ASSERT_EQ(Collect(), 0);
    GeoSurface *s = cache.firstSurface;
    ASSERT_TRUE(s);
    EXPECT_EQ((s->flags1 & GEOf1_DISPLACED) != 0, c.displaced);
    EXPECT_EQ(s->displaceSlice != nullptr, c.displaced);
    ExpectBox(s, -1.0001f - c.grow, 1.0001f + c.grow);
    EXPECT_EQ(fake.answers.runs["displace"], c.enabled ? 2 : 0);  // the probe, then the slice
    Renew();
  }
}

// Fur of a shader-type-2 surface: the reach is the element's fur length (else the packet's
// maxLength) plus what the strands reach beyond it (the doubled root jitter, up to 2 sqrt 3
// x rootJitter x spacing, |rootOffset| and a ribbon's half width), the box grows by reach +
// half width; a zero
// spacing becomes 1e-7, guide spacing is at least three strand spacings; no fur: the empty box.
TEST_F(GeoShadingTest, FurWidensTheBoxByReachAndHalfWidth) {
  const struct {
    const char *name;
    int32_t grow;
    float maxLength, spacing, width, clumpRange;
    int32_t absoluteWidth;
    float widthValue, eltLength;
    KxResult eltCode;
    float reachBase, spacingWant, guideWant;
  } cases[] = {
      {"the packet's length", 1, 0.2f, 0.01f, 0.5f, 0.05f, 0, 0, 0, 0, 0.2f, 0.01f, 0.05f},
      {"the element's length", 1, 0.2f, 0.01f, 0.5f, 0.05f, 0, 0, 0.35f, 0, 0.35f, 0.01f, 0.05f},
      {"a failing length", 1, 0.2f, 0.01f, 0.5f, 0.05f, 0, 0, 0.35f, KXe_FAILED, 0.2f, 0.01f,
       0.05f},
      {"a success code but 0", 1, 0.2f, 0.01f, 0.5f, 0.05f, 0, 0, 0.35f, 1, 0.2f, 0.01f, 0.05f},
      {"absolute width", 1, 0.2f, 0.01f, 0.5f, 0.05f, 1, 0.004f, 0, 0, 0.2f, 0.01f, 0.05f},
      {"spacing 0 becomes 1e-7", 1, 0.2f, 0.0f, 0.5f, 0.0f, 0, 0, 0, 0, 0.2f, 1e-7f, 3e-7f},
      {"a small clump range", 1, 0.2f, 0.01f, 0.5f, 0.001f, 0, 0, 0, 0, 0.2f, 0.01f, 0.03f},
  };
  MockElt mocks[8];
  int i = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FakeShader fake({"fur"}, 2);
    Answers &a = fake.answers;
    a.grow = c.grow, a.maxLength = c.maxLength, a.spacing = c.spacing, a.width = c.width;
    a.clumpRange = c.clumpRange, a.absoluteWidth = c.absoluteWidth, a.widthValue = c.widthValue;
    a.rootJitter = 0.3f, a.rootOffset = 0.02f, a.seedOffset = 7, a.strandOptions = 1, a.clumps = 2;
    a.guideMode = 1;
    MockElt &m = mocks[i++];
    m.furLength = c.eltLength;
    m.furLengthCode = c.eltCode;
    AddShaded(&m, fake.shader);
    frame.noiseSeed = 5;
    ASSERT_EQ(Collect(), 0);
    GeoSurface *s = cache.firstSurface;
    ASSERT_TRUE(s);
    EXPECT_EQ(s->shaderType, 2);
    const double spacing = c.spacingWant;
    const double width = c.absoluteWidth ? c.widthValue : c.width * spacing;
    const double reach = c.reachBase + 2.0 * sqrt(3.0) * 0.3 * spacing + 0.02 + width / 2;
    EXPECT_TRUE(s->flags1 & GEOf1_FUR);
    EXPECT_TRUE(s->furSlice);
    EXPECT_EQ(cache.nonTriangles, 1);
    EXPECT_FLOAT_EQ(s->furSpacing, (float)spacing);
    EXPECT_FLOAT_EQ(s->guideSpacing, c.guideWant);
    EXPECT_FLOAT_EQ(s->furHalfWidth, (float)(width / 2));
    EXPECT_FLOAT_EQ(s->furReach, (float)reach);
    EXPECT_EQ(s->furSeed, 12);
    EXPECT_EQ(s->clumpCount, 2.0f);
    EXPECT_TRUE(s->flags3 & GEOf3_GUIDED);
    EXPECT_TRUE(s->shadeBits & GEOsh_STRAND);
    EXPECT_TRUE(s->flags1 & GEOf1_TWO_SIDED) << "fur is shaded from both sides";
    ExpectBox(s, (float)(-1.0001 - reach - width / 2), (float)(1.0001 + reach + width / 2));
    Renew();
  }
  // A disabled fur layer: the empty box, no fur; a surface of another shader type is not probed.
  for (uint32_t type : {2u, 0u}) {
    SCOPED_TRACE(type);
    FakeShader fake({"fur"}, type);
    fake.answers.maxLength = 0.2f;  // grow stays 0
    AddShaded(&mocks[7], fake.shader);
    ASSERT_EQ(Collect(), 0);
    GeoSurface *s = cache.firstSurface;
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->flags1 & GEOf1_FUR);
    EXPECT_EQ(s->furSlice, nullptr);
    EXPECT_EQ(fake.answers.runs["fur"], type == 2 ? 1 : 0);
    if (type == 2)
      ExpectBox(s, 1e16f, -1e16f);
    else
      ExpectBox(s, -1.0001f, 1.0001f);
    Renew();
  }
}

// The surface's vtype holds every packet, so the facet flag is always set; whether its own
// layers read the facet is the shader's type, and an instance sharing the shading copies it.
TEST_F(GeoShadingTest, FacetReadFollowsTheShadersOwnType) {
  for (bool reads : {false, true}) {
    SCOPED_TRACE(reads);
    FakeShader fake({"sample.stencil"});
    if (reads) {
      ASSERT_EQ(Catch([&] { LShaderAddPacket(fake.shader, "sample.facet", VTYPE_READ); }), 0);
    }
    MockElt m;
    XObject e = AddShaded(&m, fake.shader);
    AddShadedInstance(e, 1, fake.shader);
    ASSERT_EQ(Collect(), 0);
    std::vector<GeoSurface *> l = List();
    ASSERT_EQ(l.size(), 2u);
    for (const GeoSurface *s : l) {
      EXPECT_TRUE(s->flags3 & GEOf3_FACET);
      EXPECT_EQ((s->flags3 & GEOf3_FACET_READ) != 0, reads) << s->instIndex;
    }
    Renew();
  }
}

// A surface keeps its stencil slice only when the slice reports a stencil, and then has a clip
// shader: the master, an instance sharing its shading and one slicing its own alike.
TEST_F(GeoShadingTest, AKeptStencilSliceIsTheSurfacesClipShader) {
  for (int32_t active : {0, 1}) {
    SCOPED_TRACE(active);
    FakeShader a({"sample.stencil"}), b({"sample.stencil"});
    a.answers.stencilActive = b.answers.stencilActive = active;
    MockElt m;
    XObject e = AddShaded(&m, a.shader);
    AddShadedInstance(e, 1, a.shader);
    AddShadedInstance(e, 2, b.shader);
    ASSERT_EQ(Collect(), 0);
    std::vector<GeoSurface *> l = List();
    ASSERT_EQ(l.size(), 3u);
    for (const GeoSurface *s : l) {
      EXPECT_EQ(s->stencilSlice != nullptr, active != 0) << s->instIndex;
      EXPECT_EQ((s->flags4 & GEOf4_CLIP_SHADER) != 0, active != 0) << s->instIndex;
    }
    Renew();
  }
}

// Instances: the element's shader is shared with the master, another shader slices its own
// (and becomes the memo), a later instance with the memo's shader takes the memo's slices.
TEST_F(GeoShadingTest, InstancesShareTakeTheMemosOrSliceTheirOwn) {
  FakeShader a({"sample.bump", "sample.stencil"}), b({"sample.bump", "sample.stencil"});
  a.answers.bumpActive = b.answers.bumpActive = 1;
  a.answers.stencilActive = b.answers.stencilActive = 1;
  a.answers.bumpLevel = 2;
  b.answers.bumpLevel = 5;
  MockElt m;
  XObject e = AddShaded(&m, a.shader);
  AddShadedInstance(e, 1, a.shader);
  AddShadedInstance(e, 2, b.shader);
  AddShadedInstance(e, 3, b.shader);
  ASSERT_EQ(Collect(), 0);
  std::vector<GeoSurface *> l = List();
  ASSERT_EQ(l.size(), 4u);
  GeoSurface *S = l[0], *byIndex[3] = {};
  for (GeoSurface *t : l)
    if (t->instIndex >= 0 && t->instIndex < 3)
      byIndex[t->instIndex] = t;  // each instance goes right after its master: reversed
  GeoSurface *same = byIndex[0], *own = byIndex[1], *memo = byIndex[2];
  ASSERT_TRUE(same && own && memo);
  ASSERT_TRUE(S->bumpSlice && S->stencilSlice);
  EXPECT_EQ(S->bumpLevel, 2);
  EXPECT_TRUE(S->flags3 & GEOf3_FACET) << "a bump slice wants the facet";
  EXPECT_TRUE((same->flags1 & GEOf1_SHARES_SHADING) && same->shadingSource == S);
  EXPECT_EQ(same->bumpSlice, S->bumpSlice);
  EXPECT_FALSE(own->flags1 & GEOf1_SHARES_SHADING);
  ASSERT_TRUE(own->bumpSlice);
  EXPECT_NE(own->bumpSlice, S->bumpSlice);
  EXPECT_EQ(own->bumpLevel, 5);
  EXPECT_TRUE((memo->flags1 & GEOf1_SHARES_SHADING) && memo->shadingSource == own);
  EXPECT_EQ(memo->bumpSlice, own->bumpSlice);
  EXPECT_EQ(memo->stencilSlice, own->stencilSlice);
  EXPECT_EQ(memo->bumpLevel, 5);
  EXPECT_EQ(cache.maxBump, 5);
  EXPECT_EQ(cache.memoSurface, own);
  int32_t most = -5;
  EXPECT_EQ(GeoMaxFeatureVisitor(&most, S->elt), 1);
  EXPECT_EQ(most, 0) << "the four base features are the twelve standard floats";
  // Slice runs: the master and the own-sliced instance once each per slice kind.
  EXPECT_EQ(a.answers.runs["sample.bump"], 1);
  EXPECT_EQ(b.answers.runs["sample.bump"], 1);
}

// The surface flags: without a default-shader layer the defaults (every visibility bit, the
// option bit: lit); a layer's word is kept bit by bit; dissolve, bump, stencil and fog probes.
TEST_F(GeoShadingTest, SurfaceFlagsModesDissolveAndFogComeFromTheirProbes) {
  {
    FakeShader none({"sample.bump"});  // answers nothing of the flags
    MockElt m;
    AddShaded(&m, none.shader);
    ASSERT_EQ(Collect(), 0);
    GeoSurface *s = cache.firstSurface;
    ASSERT_TRUE(s);
    EXPECT_EQ(s->flags2 & GEOf2_VISIBILITY, GEOf2_VISIBILITY);
    EXPECT_EQ(s->flags3 & (GEOf3_VISIBILITY | GEOf3_OPTION), GEOf3_VISIBILITY | GEOf3_OPTION);
    EXPECT_EQ(s->bumpSlice, nullptr) << "a bump layer that reports no activity";
    EXPECT_EQ(s->bumpLevel, 0);
    EXPECT_EQ(s->fog, nullptr);
    for (int n : {5, 21})
      EXPECT_TRUE(GeoSurfaceShadingFlag(s, n)) << n;
    for (int n : {0, 1, 22, 24, 25, 26, 27, 29})
      EXPECT_FALSE(GeoSurfaceShadingFlag(s, n)) << n;
    Renew();
  }
  // Bits 0 two-sided, 1 transparent, 4 shadows, 9 indirect, 24, 26 rounded edges, 27, 29
  // invisible; no camera.
  const uint32_t word = 0x1u | 0x2u | 0x10u | 0x200u | 0x1000000u | 0x4000000u | 0x8000000u | 0x20000000u;
  FakeShader f({"surfFlags", "shadeFog", "sample.dissolve"});
  f.answers.flagWord = word;
  f.answers.optionWord = 0;
  f.answers.indirectMode = 2 | 4;  // only the low two bits are kept
  f.answers.alphaMode = 3;
  f.answers.scalarC = 0.75f;
  f.answers.fogEnable = 1;
  f.answers.dissolve = 0.5f;
  MockElt m;
  AddShaded(&m, f.shader);
  ASSERT_EQ(Collect(), 0);
  GeoSurface *s = cache.firstSurface;
  ASSERT_TRUE(s);
  for (int n = 0; n < 32; n++)
    EXPECT_EQ(GeoSurfaceShadingFlag(s, n) != 0,
              ((word >> n) & 1) && (n <= 1 || n == 4 || n == 5 || (n >= 8 && n <= 13) || n == 21 ||
                                    n == 22 || (n >= 24 && n <= 27) || n == 29))
        << n;
  EXPECT_EQ(s->flags2 & GEOf2_VISIBILITY, GEOf2_VIS_SHADOW | GEOf2_VIS_INDIRECT);
  EXPECT_TRUE(s->flags1 & GEOf1_TWO_SIDED);
  EXPECT_TRUE(s->flags4 & GEOf4_TRANSPARENT);
  EXPECT_FALSE(s->flags3 & GEOf3_OPTION) << "option word 0: include mode";
  EXPECT_EQ(GeoSurfaceShadingMode(s, 0), 1) << "mode 2 with flag 27 becomes 1";
  EXPECT_EQ(GeoSurfaceShadingMode(s, 1), 3);
  EXPECT_EQ(s->sfScale, 0.75f);
  float angle = 0.0f;  // rounded edges (bit 26, not bit 25's own-object probes) at the last value
  EXPECT_EQ(GeoSurfaceRounding(s, &angle), GEOROUND_ON);
  EXPECT_EQ(angle, 0.75f);
  ASSERT_TRUE(s->fog);
  EXPECT_TRUE(s->flags4 & GEOf4_OWNS_FOG);
  EXPECT_EQ(static_cast<const float *>(s->fog)[0], 0.25f);
  EXPECT_EQ(static_cast<const int32_t *>(s->fog)[8], 1);
  EXPECT_TRUE(GeoFlags5(s) & GEOf5_INVISIBLE);
}

// A surface's light links frame by frame: its shader answers exclude mode without a group
// (every light reaches it) at the first and third frames and include mode without a group (no
// light does) at the second, in the linked and the packed hierarchies.  Each frame collects the
// cache afresh and traces a shadow ray down at the surface from one unit above it for two
// lights that reach every surface of their own side: one whose record the light cache's
// setter made (its answer kept for every surface) and one linked by hand (tested in full).
// Where the surface takes the light the ray ends on it; else it passes to the unshaded
// triangle two units below, which takes every light.
TEST_F(GeoShadingTest, ShadowRaysFollowTheSurfacesLightLinksFrameByFrame) {
  FakeShader f({"surfFlags"});
  f.answers.flagWord = 0x203f30u;  // the defaults: visible to every ray kind, shadows cast
  MockElt top, below;
  top.triangles = {-1, -1, 0, 1, -1, 0, 0, 1, 0};
  below.triangles = {-2, -2, -2, 2, -2, -2, 0, 2, -2};
  for (MockElt *m : {&top, &below})
    for (int k = 0; k < 3; k++) {
      m->box[k] = INFINITY, m->box[k + 3] = -INFINITY;
      for (size_t i = k; i < m->triangles.size(); i += 3)
        m->box[k] = fminf(m->box[k], m->triangles[i]), m->box[k + 3] = fmaxf(m->box[k + 3], m->triangles[i]);
    }
  AddShaded(&top, f.shader);
  Add(TABLEAU_SURFACE, &below);
  LgtSource kept{}, tested{};
  LgtSourceSetLinks(&kept, nullptr, 1);
  tested.linkMode = 1;
  ASSERT_TRUE(kept.everySurface && !tested.everySurface);
  std::unique_ptr<Bucket> b(new Bucket());
  size_t wrong = 0;
  int n = 0;
  for (uint32_t accel : {0u, 0x1C00u})
    for (int32_t option : {1, 0, 1}) {
      SCOPED_TRACE(n++);
      frame.accelFlags = accel;
      f.answers.optionWord = (uint32_t)option;
      ASSERT_EQ(Collect(), 0);
      ASSERT_EQ(Catch([&] { GeoCacheInit(&cache); }), 0);
      ASSERT_EQ(cache.nSrfs, 2);
      ASSERT_EQ(Catch([&] { GeoCacheOptimize(&cache); }), 0);
      for (LgtSource *light : {&kept, &tested}) {
        b->shadowLight = light;
        const float o[3] = {0.0f, 0.0f, 1.0f}, d[3] = {0.0f, 0.0f, -1.0f};
        TraceRay q;
        InitTraceQuery(&q, o, d, RAYf_SHADOW);
        q.bucket = b.get();
        const GeoPackedNode *nodes = __atomic_load_n(&cache.packedNodes, __ATOMIC_ACQUIRE);
        if (nodes)
          RayTraceSurfacesFlat(&q, nodes, cache.packedSurfaces);
        else
          RayTraceSurfacesLinked(&q, __atomic_load_n(&cache.rootNode, __ATOMIC_ACQUIRE));
        const float want = option ? 1.0f : 3.0f;
        if ((!q.hit.surface || fabsf(q.tFar - want) > 1e-5f) && wrong++ < 6)
          ADD_FAILURE() << (accel ? "packed" : "linked") << (light == &kept ? ", kept answer" : ", tested")
                        << ", option " << option << ": ended at " << q.tFar << ", not " << want;
      }
    }
  b->shadowLight = nullptr;
  EXPECT_EQ(wrong, 0u);
}

// A shader change: the rebuild keeps an invisible surface invisible, rebinds the instances
// to the new shader and leaves the surface unvalidated.
TEST_F(GeoShadingTest, AShaderChangeRebuildsTheSurfaceAndItsInstances) {
  FakeShader a({"sample.bump"});
  a.answers.bumpActive = 1;
  a.answers.bumpLevel = 4;
  MockElt m;
  XObject e = AddShaded(&m, a.shader);
  AddShadedInstance(e, 1, a.shader);
  ASSERT_EQ(Collect(), 0);
  std::vector<GeoSurface *> l = List();
  ASSERT_EQ(l.size(), 2u);
  GeoSurface *S = l[0], *inst = l[1];
  GeoSurfaceSetInvisible(S);
  GeoFlags5Set(S, GEOf5_VALIDATED);
  a.answers.bumpLevel = 6;
  ASSERT_EQ(Catch([&] { GeoSurfaceUpdateShaders(S); }), 0);
  EXPECT_TRUE(GeoFlags5(S) & GEOf5_INVISIBLE);
  EXPECT_EQ(S->flags2 & GEOf2_VISIBILITY, 0);
  EXPECT_FALSE(GeoFlags5(S) & GEOf5_VALIDATED);
  ASSERT_TRUE(S->bumpSlice);
  EXPECT_EQ(S->bumpLevel, 6);
  EXPECT_TRUE((inst->flags1 & GEOf1_SHARES_SHADING) && inst->shadingSource == S);
  EXPECT_EQ(inst->bumpSlice, S->bumpSlice);
  EXPECT_EQ(inst->bumpLevel, 6);
  EXPECT_EQ(cache.rootNode, nullptr);
}

// The small callbacks: the two accumulators add weight x the packet's vectors; the feature
// visitor keeps the largest extra count; the pointed comparisons; the 16-byte block.
TEST(GeoShadingCallbacks, AccumulatorsVisitorAndComparisons) {
  GV *v = nullptr;
  ASSERT_EQ(Catch([&] { v = GVCreate("sample", RenderBucketVectorType(), 0); }), 0);
  ASSERT_TRUE(v);
  SVPktGeometry *g = SVGeometryPacket(v);
  ASSERT_TRUE(g);
  const float sv[3] = {1, 2, -4}, gv[3] = {0.5f, 8, 3};
  memcpy(g->surfaceVector, sv, sizeof sv);
  memcpy(g->segmentVector, gv, sizeof gv);
  float sum[3] = {1, 1, 1}, seg[3] = {0, 0, 0};
  EXPECT_EQ(GeoSurfaceOutputAccum(v, sum, 0.5f), g);
  EXPECT_EQ(GeoSegmentOutputAccum(v, seg, 2.0f), g);
  const float wantSum[3] = {1.5f, 2, -1}, wantSeg[3] = {1, 16, 6};
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(sum[k], wantSum[k]);
    EXPECT_EQ(seg[k], wantSeg[k]);
  }
  GVDestroy(v);
  int a = 0, b = 0;
  void *pa = &a, *pb = &b;
  EXPECT_EQ(ComparePointedKey(&a, &pa), 0);
  EXPECT_EQ(ComparePointed(&pa, &pb) < 0, &a < &b);
  EXPECT_EQ(ComparePointed(&pb, &pa) < 0, &b < &a);
  FreeSmallBlock(AllocHeap(16));
}

// Memory failures anywhere in shading setup (probes, slices, fog, instance slices) come back
// as the collection's failure with nothing left behind.
TEST_F(GeoShadingTest, ShadingSetupCutShortByMemoryLeavesNothingBehind) {
  FakeShader fur({"fur", "shadeFog", "sample.bump"}, 2), other({"sample.bump", "shadeFog"});
  fur.answers.grow = 1, fur.answers.maxLength = 0.2f, fur.answers.spacing = 0.01f;
  fur.answers.fogEnable = other.answers.fogEnable = 1;
  fur.answers.bumpActive = other.answers.bumpActive = 1;
  MockElt a, b;
  AddShaded(&a, fur.shader);
  XObject eb = AddShaded(&b, other.shader);
  AddShadedInstance(eb, 1, fur.shader);
  AddShadedInstance(eb, 2, other.shader);
  frame.renderFlags = RENDERf_DISPLACE;
  wantSurfaces = 4;
  ASSERT_EQ(RunInCkptFrame(CollectAndClear, this), 0);
  EXPECT_GT(SweepAllocationFailures(CollectAndClear, this), 10);
}
