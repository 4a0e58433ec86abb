// Smoothed face normals under a test material's rules against a numpy
// model of the same rules at every corner of the shared fixtures (amount 1
// and 0.5, angle limits of 30 and 60 degrees, corner-angle and area
// weighting, smoothing groups with and without lifting the limit, a hard
// seam), the shared and per-face caches, flat faces, the smoothing mode and
// clients, the normal map, and which edges smooth faces hide.
#include <brevik/workq.h>
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <string>
#include <thread>

#include <talmor/imesh.h>
#include <talmor/poly.h>
#include <talmor/pvmath.h>

#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "smoothcorners.h"
#include "vbuftest.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

// The rules every face of the next mesh gets (one material per mesh of at most one bin).
SmoothingParms gRules;
int gLookups;
const SmoothingParms *Lookup(void *, Mesh *, Polygon *) {
  gLookups++;
  return &gRules;
}

struct Rules {
  SmoothingParms parms;
  Rules(const SmoothingParms &p) : parms(p) {
    gRules = p;
    FACESetMaterials(nullptr, nullptr, Lookup);
  }
  ~Rules() { FACESetMaterials(nullptr, nullptr, nullptr); }
};

double Cos(double degrees) { return cos(degrees * M_PI / 180); }

FaceMeshData *Entry(Mesh *m) {
  return (FaceMeshData *)MeshMetaValidate((MeshMeta *)Face()->metaKind, m);
}

std::vector<double> Oracle(const std::string &name, const SmoothingParms &r) {
  return SmoothRulesOracle(name, r.amount, r.cosLimit, (uint32_t)r.weighting, (uint32_t)r.options);
}

// FACEComputeVertexNormal at every corner, faces in file order.
std::vector<double> Corners(const FixtureMesh &f) {
  std::vector<double> out;
  for (Polygon *p : f.polygons)
    for (uint32_t k = 0; k < p->vertexCount; k++) {
      float n[3] = {NAN, NAN, NAN};
      EXPECT_EQ(FACEComputeVertexNormal(f.mesh, p, p->vertices[k], n), 1);
      out.insert(out.end(), n, n + 3);
    }
  return out;
}

void ExpectNear(const std::vector<double> &got, const std::vector<double> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++)
    ASSERT_NEAR(got[i], want[i], 1e-5) << "corner " << i / 3;
}

// Each face gets the first letter of its group as its smoothing group.
void GroupsFromParts(const FixtureMesh &f) {
  for (Polygon *p : f.polygons) {
    const char *part = PTagGet(p, PTAG_PART);
    char g[2] = {part ? part[0] : (char)0, 0};
    PTagSet(p, PTAG_SMGP, part ? g : nullptr);
  }
}

TEST(FaceNormals, EveryCornerMatchesNumpyUnderTheMaterialsRules) {
  struct Case {
    const char *fixture;
    SmoothingParms rules;  // amount, cosine limit, weighting, Newell, options
    int shared;            // 1: every point keeps one shared normal; 0: none does; -1: either
  } cases[] = {
      {"sphere", {1, Cos(30), 0x4, 0, 0x1}, 1},
      {"sphere", {0.5, Cos(30), 0x1, 0, 0x1}, 0},
      {"torus", {1, Cos(60), 0x5, 0, 0x1}, 1},
      {"torus", {0.5, 0, 0x4, 0, 0}, 0},
      // Two slanted fins 45 degrees either side of an upright one: at 60
      // degrees the upright one smooths with both, each slanted one only
      // with it, so no point of the shared edge may keep one normal.
      {"fin", {1, Cos(60), 0, 0, 0x1}, -1},
      {"fin", {1, Cos(30), 0, 0, 0x1}, -1},
      {"stairs", {1, Cos(30), 0x1, 0, 0x1}, -1},
      {"cube", {1, Cos(60), 0, 0, 0x1}, -1},
      // Groups top, sides and bottom: the sides smooth round the cube,
      // alone and when the groups lift a 30 degree limit.
      {"cube", {1, 0, 0, 0, 0x2}, -1},
      {"cube", {1, Cos(30), 0, 0, 0x7}, -1},
      {"cube", {0.5, Cos(30), 0x4, 0, 0x3}, 0},
      {"cylinder", {1, 0, 0, 0, 0x8}, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " amount " + std::to_string(c.rules.amount) +
                 " options " + std::to_string((int)c.rules.options));
    Rules rules(c.rules);
    FixtureMesh f = LoadFixture(c.fixture);
    if (c.rules.options == 0x8)
      MarkSeamHard(f);
    if ((int)c.rules.options & 0x2)
      GroupsFromParts(f);
    gLookups = 0;
    ExpectNear(Corners(f), Oracle(c.fixture, c.rules));
    EXPECT_EQ(gLookups, 1);  // one bin: the rules are asked once per mesh
    // Asked again, every corner answers from the cache with the same normal.
    ExpectNear(Corners(f), Corners(f));
    FaceMeshData *e = Entry(f.mesh);
    for (Polygon *p : f.polygons)
      for (uint32_t k = 0; k < p->vertexCount && c.shared >= 0; k++) {
        const FaceVertexData *s = FACEVertexData(e, p->vertices[k]);
        ASSERT_TRUE(s);
        ASSERT_EQ(s->state, c.shared ? (uint32_t)FACE_VERTEX_SHARED : (uint32_t)FACE_VERTEX_NODES);
      }
    MeshDestroy(f.mesh);
  }
}

// Amount 0 (with or without Newell's normals) and no material lookup at
// all: the face's geometric normal, the first time as every later time.
TEST(FaceNormals, AmountZeroAndMissingRulesGiveTheFlatNormal) {
  for (int ask : {0, 1, 2}) {
    SCOPED_TRACE(ask);
    Rules rules({0, Cos(30), 0x4, ask == 1 ? 1.0 : 0.0, 0x1});
    if (ask == 2)
      FACESetMaterials(nullptr, nullptr, nullptr);
    FixtureMesh f = LoadFixture("sphere");
    MeshGeoNormals *geo = MeshGNValidate(f.mesh);
    for (Polygon *p : f.polygons) {
      const float *g = MeshPolyGeoNormal(geo, p);
      for (uint32_t k = 0; k < 2 * p->vertexCount; k++) {
        float n[3];
        ASSERT_EQ(FACEComputeVertexNormal(f.mesh, p, p->vertices[k % p->vertexCount], n), 1);
        ASSERT_EQ(std::vector<float>(n, n + 3), std::vector<float>(g, g + 3)) << k;
      }
      EXPECT_EQ(FACEPolygonData(Entry(f.mesh), p)->flags & FACE_CLASS_MASK, FACE_FLAT);
    }
    MeshDestroy(f.mesh);
  }
}

// Two faces over the same three points wound opposite ways: their normals
// cancel, so smoothing fails and each corner keeps its face's own normal.
TEST(FaceNormals, ASmoothingThatCancelsOutGivesTheFacesOwnNormal) {
  Rules rules({1, 0, 0, 0, 0});
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddPoints(m, {0, 0, 0, 1, 0, 0, 0, 1, 0});
  Vertex *back[3] = {v[0], v[2], v[1]};
  Polygon *up = MeshNewPolygon(m, Face(), 3, v.data(), 0);
  Polygon *down = MeshNewPolygon(m, Face(), 3, back, 0);
  MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  for (Polygon *p : {up, down}) {
    const float *g = MeshPolyGeoNormal(MeshGNValidate(m), p);
    for (Vertex *x : v) {
      float n[3];
      ASSERT_EQ(FACEComputeVertexNormal(m, p, x, n), 1);
      EXPECT_EQ(std::vector<float>(n, n + 3), std::vector<float>(g, g + 3));
    }
  }
  EXPECT_EQ(FACEVertexData(Entry(m), v[0])->state, (uint32_t)FACE_VERTEX_NODES);
  MeshDestroy(m);
}

int32_t EdgeVisible(Mesh *m, Polygon *p, int32_t edge) {
  return ((int32_t(*)(Polygon *, Mesh *, int32_t))Face()->edgeVisible)(p, m, edge);
}

TEST(FaceNormals, EdgesBetweenFacesSmoothAtBothEndsAreHidden) {
  Rules rules({1, Cos(30), 0, 0, 0x1});
  struct Case {
    const char *fixture;
    size_t face;
    int visible;  // of its four edges
  } cases[] = {
      {"grid", 11, 0},  // inside the flat grid: every neighbour coplanar and smooth
      {"grid", 0, 2},   // a corner face: its two border edges have no neighbour
      {"cube", 2, 4},   // 90 degrees to every neighbour, beyond the limit
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " face " + std::to_string(c.face));
    FixtureMesh f = LoadFixture(c.fixture);
    int visible = 0;
    for (int32_t e = 0; e < 4; e++)
      visible += EdgeVisible(f.mesh, f.polygons[c.face], e);
    EXPECT_EQ(visible, c.visible);
    MeshDestroy(f.mesh);
  }
  // Two coplanar quads hide their shared edge, unless a curve along it is
  // the neighbour the adjacency finds first: a curve never hides an edge.
  for (int curve : {0, 1}) {
    Mesh *m = MeshCreate();
    std::vector<Vertex *> v = AddPoints(m, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 2, 0, 0, 2, 1, 0});
    Vertex *edge[2] = {v[1], v[2]};
    if (curve)
      MeshNewPolygon(m, PolyTypeLookup("curve"), 2, edge, 0);
    Polygon *left = MeshNewPolygon(m, Face(), 4, v.data(), 0);
    Vertex *r[4] = {v[1], v[4], v[5], v[2]};
    Polygon *right = MeshNewPolygon(m, Face(), 4, r, 0);
    MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
    EXPECT_EQ(EdgeVisible(m, left, 1), curve);
    EXPECT_EQ(EdgeVisible(m, right, 3), curve);
    MeshDestroy(m);
  }
}

int32_t WantsSmoothing(void *, uint32_t feature) { return feature == MESHFEATURE_SMOOTHING; }

// The normals the face type's tessellation gives a polygon.
std::vector<float> Tessellated(Mesh *m, Polygon *p) {
  PolyTess t = {};
  t.request = POLYTESS_NORMALS;
  ((void (*)(Polygon *, Mesh *, PolyTess *))Face()->tessellate)(p, m, &t);
  return t.normals ? std::vector<float>(t.normals, t.normals + 3 * p->vertexCount)
                   : std::vector<float>();
}

// The same corners as a render's sampling makes them: a polygon vertex buffer's normal kind.
std::vector<float> Generated(Mesh *m, Polygon *p) {
  PolyVBufAttr a = Req(POLYVB_FILL, POLYVB_NORMAL);
  PolyVBuf *buf = PolyVBufCreate(m, &a, 1);
  PolyVBufResetCount(buf);
  PolyVBufCountPoly(p, buf);
  PolyVBufAllocate(buf, AVB_CLASS_FLAT);
  PolyVBufResetCount(buf);
  PolyVBufGenPoly(p, buf);
  std::vector<float> out = Contents<float>(a.buffer);
  PolyVBufFree(buf);
  PolyVBufDestroy(buf);
  return out;
}

TEST(FaceNormals, SmoothingModeClientsAndTheNormalMap) {
  Rules rules({1, 0, 0, 0, 0});
  FixtureMesh f = LoadFixture("torus");
  Polygon *p = f.polygons[5];
  Vertex *v = p->vertices[2];
  const float *g = MeshPolyGeoNormal(MeshGNValidate(f.mesh), p);
  std::vector<float> flat;
  for (uint32_t k = 0; k < p->vertexCount; k++)
    flat.insert(flat.end(), g, g + 3);
  std::vector<float> smooth;
  for (uint32_t k = 0; k < p->vertexCount; k++) {
    float n[3];
    FACEComputeVertexNormal(f.mesh, p, p->vertices[k], n);
    smooth.insert(smooth.end(), n, n + 3);
  }
  ASSERT_NE(smooth, flat);
  // Without a smoothing client tessellation gives geometric normals.
  EXPECT_EQ(Tessellated(f.mesh, p), flat);
  EXPECT_EQ(Generated(f.mesh, p), flat);
  MeshFeatureClient *client = MeshFeatureAddClient(nullptr, WantsSmoothing);
  EXPECT_EQ(Tessellated(f.mesh, p), smooth);
  EXPECT_EQ(Generated(f.mesh, p), smooth);
  FACESetSmoothing(f.mesh, 2);
  EXPECT_EQ(Tessellated(f.mesh, p), flat);
  EXPECT_EQ(Generated(f.mesh, p), flat);
  FACESetSmoothing(f.mesh, 1);  // smooth: the mesh is no deformation instance
  EXPECT_EQ(Tessellated(f.mesh, p), smooth);
  EXPECT_EQ(Generated(f.mesh, p), smooth);
  FACESetSmoothing(f.mesh, 0);

  // A normal map's value wins in FACEVertexNormal, tessellation and vertex buffers only.
  VMap *map = VMapFindPublic(f.mesh, VMAP_NORM, "normals", 1);
  const float up[3] = {0, 0, 1};
  VMapPSet(map, v, p, up);
  MeshChangeEvent(f.mesh, MESH_CHG_MAPLIST);
  float n[3];
  ASSERT_EQ(FACEVertexNormal(f.mesh, p, v, n), 1);
  EXPECT_EQ(std::vector<float>(n, n + 3), std::vector<float>(up, up + 3));
  ASSERT_EQ(FACEComputeVertexNormal(f.mesh, p, v, n), 1);
  EXPECT_EQ(std::vector<float>(n, n + 3), std::vector<float>(&smooth[6], &smooth[9]));
  std::vector<float> mapped = smooth;
  std::copy(up, up + 3, mapped.begin() + 6);
  EXPECT_EQ(Tessellated(f.mesh, p), mapped);
  EXPECT_EQ(Generated(f.mesh, p), mapped);
  MeshFeatureRemoveClient(client);

  // A point not in the face is refused, the normal untouched.
  Vertex *away = f.polygons[f.polygons.size() / 2]->vertices[0];
  ASSERT_LT(PolygonVertexIndex(p, away), 0);
  n[0] = 7;
  EXPECT_EQ(FACEVertexNormal(f.mesh, p, away, n), 0);
  EXPECT_EQ(FACEComputeVertexNormal(f.mesh, p, away, n), 0);
  EXPECT_EQ(n[0], 7);
  MeshDestroy(f.mesh);
}

// Points moved after the normals were cached: the next validation clears the cache, so every
// corner answers for the new shape.  Mirrored in z, numpy's normals (nx, ny, nz) of the fixture
// become (-nx, -ny, nz): the reflection flips each face's winding, and the weights (corner
// angles, areas) stay.  Mirrored once more, the shape and the normals are the first ones.
TEST(FaceNormals, PointsMovedAfterTheNormalsWereCachedGiveTheNewShapesNormals) {
  MeshUndoSuspend quiet;
  const SmoothingParms parms = {1, Cos(30), 0x4, 0, 0x1};
  Rules rules(parms);
  FixtureMesh f = LoadFixture("sphere");
  const std::vector<double> want = Oracle("sphere", parms);
  std::vector<double> mirrored = want;
  for (size_t i = 0; i < mirrored.size(); i += 3)
    mirrored[i] = -mirrored[i], mirrored[i + 1] = -mirrored[i + 1];
  ExpectNear(Corners(f), want);
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    for (Vertex *v : f.points) {
      double at[3];
      MeshVertexPos(f.mesh, v, at);
      at[2] = -at[2];
      MeshVertexSet(f.mesh, v, at);
    }
    MeshChangeEvent(f.mesh, MESH_CHG_POINTS);
    ExpectNear(Corners(f), round ? want : mirrored);
  }
  MeshDestroy(f.mesh);
}

// A discard gives the face data back, with the polygon normals and interconnect it was made
// from; the next corner asked for makes them anew under the same rules (numpy's normals again)
// and the mesh's smoothing mode.  A curve fill on the mesh keeps the two: its data holds them.
TEST(FaceNormals, ADiscardGivesTheDataBackAndTheNormalsComeBackAlike) {
  const SmoothingParms parms = {1, Cos(30), 0x4, 0, 0x1};
  Rules rules(parms);
  FixtureMesh f = LoadFixture("sphere");
  MeshMeta *face = (MeshMeta *)Face()->metaKind;
  // The face entry, and whether anything a discard gives back is held.
  auto held = [&] {
    return std::vector<bool>{MeshMetaRetrieve(face, f.mesh, nullptr) != nullptr,
                             FACEMetaHeld(f.mesh) != 0};
  };
  const std::vector<double> want = Oracle("sphere", parms);
  ExpectNear(Corners(f), want);
  EXPECT_EQ(held(), (std::vector<bool>{true, true}));
  FACEMetaDiscard(f.mesh);
  EXPECT_EQ(held(), (std::vector<bool>{false, false}));
  ExpectNear(Corners(f), want);
  EXPECT_EQ(held(), (std::vector<bool>{true, true}));

  // The smoothing mode outlives the data: flat before the discard, flat after it.
  Polygon *p = f.polygons[3];
  MeshFeatureClient *client = MeshFeatureAddClient(nullptr, WantsSmoothing);
  const std::vector<float> smooth = Tessellated(f.mesh, p);
  FACESetSmoothing(f.mesh, 2);
  const std::vector<float> flat = Tessellated(f.mesh, p);
  ASSERT_NE(flat, smooth);
  FACEMetaDiscard(f.mesh);
  EXPECT_EQ(Tessellated(f.mesh, p), flat);
  EXPECT_EQ(Generated(f.mesh, p), flat);
  FACESetSmoothing(f.mesh, 0);
  EXPECT_EQ(Tessellated(f.mesh, p), smooth);
  EXPECT_EQ(Generated(f.mesh, p), smooth);
  MeshFeatureRemoveClient(client);

  std::vector<Vertex *> v = AddLine(f.mesh, 4);
  Vertex *ab[] = {v[0], v[1], v[2]}, *ba[] = {v[2], v[3], v[0]};
  Polygon *lines[] = {MeshNewPolygon(f.mesh, PolyTypeLookup("line"), 3, ab, 0),
                      MeshNewPolygon(f.mesh, PolyTypeLookup("line"), 3, ba, 0)};
  ASSERT_NE(CrvFilCreateFromPols(f.mesh, 2, lines), nullptr);
  MeshChangeEvent(f.mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  PolyTypeValidate(f.mesh);
  ExpectNear(Corners(f), want);
  FACEMetaDiscard(f.mesh);
  EXPECT_EQ(held(), (std::vector<bool>{false, true}));
  ExpectNear(Corners(f), want);
  MeshDestroy(f.mesh);
}

// The face data taken from the mesh under the lock (the render's give-back once the mesh is
// sampled) and freed without it, on another thread while this one makes the mesh's data anew,
// or after that: every corner gets numpy's normal again from the mesh's own new data, each
// taken part goes once (its pointer cleared), and a second take finds nothing.
TEST(FaceNormals, DataTakenFromTheMeshIsFreedWithoutTheLockBesideItsNewData) {
  const SmoothingParms parms = {1, Cos(30), 0x4, 0, 0x1};
  Rules rules(parms);
  FixtureMesh f = LoadFixture("sphere");
  const std::vector<double> want = Oracle("sphere", parms);
  auto parts = [](const FACETaken &t) {
    return std::vector<bool>{t.face != nullptr, t.normals != nullptr, t.adjacency != nullptr};
  };
  const std::vector<bool> all = {true, true, true}, none = {false, false, false};
  for (int beside = 1; beside >= 0; beside--) {
    SCOPED_TRACE(beside ? "freed beside the new data" : "freed after it");
    ExpectNear(Corners(f), want);
    FACETaken taken, again;
    MeshMetaLock(f.mesh);
    FACEMetaTake(f.mesh, &taken);
    FACEMetaTake(f.mesh, &again);
    MeshMetaUnlock(f.mesh);
    EXPECT_EQ(parts(taken), all);
    EXPECT_EQ(parts(again), none);
    EXPECT_EQ(FACEMetaHeld(f.mesh), 0);
    std::thread freer;
    if (beside)
      freer = EngineThread([&] { FACEMetaFreeTaken(&taken); });
    ExpectNear(Corners(f), want);
    if (beside)
      freer.join();
    else
      FACEMetaFreeTaken(&taken);
    EXPECT_EQ(parts(taken), none);
    EXPECT_EQ(FACEMetaHeld(f.mesh), 1);
    ExpectNear(Corners(f), want);
  }
  MeshDestroy(f.mesh);
}

// The interconnect given back while the face data stays (the render, once the normals it
// samples are cached): the cached corners answer as before, and a corner not cached yet makes
// the interconnect anew and gets numpy's normal, for shared normals and per-face nodes alike.
TEST(FaceNormals, AnInterconnectGivenBackEarlyIsMadeAgainForACornerNotCached) {
  const SmoothingParms cases[] = {{1, Cos(30), 0x4, 0, 0x1}, {0.5, Cos(30), 0x1, 0, 0x1}};
  for (const SmoothingParms &parms : cases) {
    SCOPED_TRACE("amount " + std::to_string(parms.amount));
    Rules rules(parms);
    FixtureMesh f = LoadFixture("sphere");
    const std::vector<double> want = Oracle("sphere", parms);
    ASSERT_EQ(want.size() % 3, 0u);
    // The first half of the faces cached, then the interconnect goes.
    const size_t half = f.polygons.size() / 2;
    for (size_t i = 0; i < half; i++)
      FACEPolyValidate(f.mesh, f.polygons[i]);
    EXPECT_EQ(FACEMetaDiscardInterconnect(f.mesh), 1);
    EXPECT_EQ(FACEMetaHeld(f.mesh), 1);  // the face data stays
    ExpectNear(Corners(f), want);
    MeshDestroy(f.mesh);
  }
}

// The height field, large enough for its interconnect to be rebuilt beside the rest of its face
// validation when there are several walk workers: once the face data is valid the
// interconnect is too (asked for, it is not built again), and every corner's normal is bit for
// bit the one of the build in line on one walk worker, whether the faces ask one by one or a
// sampling's fill makes the points' shared normals first on the walk workers; for shared
// normals and for per-face nodes.
TEST(FaceNormals, ALargeMeshsInterconnectRebuiltBesideItsFaceDataGivesTheInLineNormals) {
  ASSERT_EQ(MTPoolPrepare(), 1);
  const SmoothingParms cases[] = {{1, Cos(30), 0x4, 0, 0x1}, {0.5, Cos(30), 0x1, 0, 0x1}};
  for (const SmoothingParms &parms : cases) {
    SCOPED_TRACE("amount " + std::to_string(parms.amount));
    Rules rules(parms);
    std::vector<double> want;
    for (int32_t workers : {1, 3, 8})
      for (bool filled : {false, true}) {
        SCOPED_TRACE(std::to_string(workers) + (filled ? " workers, filled" : " workers"));
        const int32_t before = MeshWalkSetWorkers(workers);
        FixtureMesh f = LoadFixture("field");
        EXPECT_GE(f.polygons.size(), 4096u);
        EXPECT_NE(Entry(f.mesh), nullptr);
        EXPECT_EQ(RunWithAllocationBudget([](void *m) { MeshICValidate((Mesh *)m); }, f.mesh,
                                          INT32_MAX)
                      .counts.allocations,
                  0);
        if (filled) {
          MeshMetaLock(f.mesh);
          FACEPolygonsValidate(f.mesh, f.polygons.data(), (uint32_t)f.polygons.size());
          MeshMetaUnlock(f.mesh);
        }
        const std::vector<double> got = Corners(f);
        MeshWalkSetWorkers(before);
        MeshDestroy(f.mesh);
        if (want.empty())
          want = got;
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++)
          ASSERT_EQ(got[i], want[i]) << "corner " << i / 3;
      }
  }
}

// The heap's live bytes over one operation (allocated minus released, nothing made to fail).
int64_t LiveBytesOf(void (*op)(void *), void *context) {
  return RunWithAllocationBudget(op, context, INT64_MAX).counts.liveBytes;
}

// A discard gives back every block the face values took of their own, whether the values took
// none (triangles with shared normals: the slots go whole), per-face normal nodes, the lists of
// larger faces from their preparation, or a list made by the triangulation alone (a triangle
// given a fourth point after it was prepared).  Each mesh's data is made and discarded once
// first (its extra-data arrays and the thread's scratch stay), then again counted: the bytes the
// second making, triangulation and discard leave on the heap are none.
TEST(FaceNormals, ADiscardGivesBackEveryBlockTheFaceValuesTook) {
  struct Case {
    const char *fixture;
    SmoothingParms rules;
    bool repointed;
  } cases[] = {
      {"icosphere", {1, 0, 0x4, 0, 0}, false},          // shared normals, triangles only
      {"icosphere", {0.5, Cos(30), 0x4, 0, 0x1}, false},  // per-face nodes
      {"sphere", {1, Cos(30), 0x4, 0, 0x1}, false},       // quads' own lists
      {"icosphere", {1, 0, 0x4, 0, 0}, true},           // a list of the triangulation's
  };
  MeshFeatureClient *client = MeshFeatureAddClient(nullptr, WantsSmoothing);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " amount " + std::to_string(c.rules.amount) +
                 (c.repointed ? " repointed" : ""));
    Rules rules(c.rules);
    FixtureMesh f = LoadFixture(c.fixture);
    Polygon *p = f.polygons[0];
    const std::vector<Vertex *> three(p->vertices, p->vertices + p->vertexCount);
    Vertex *fourth = nullptr;
    for (uint32_t k = 0; k < f.polygons[1]->vertexCount; k++)
      if (std::find(three.begin(), three.end(), f.polygons[1]->vertices[k]) == three.end())
        fourth = f.polygons[1]->vertices[k];
    for (int round = 0; round < 2; round++) {
      int64_t live = LiveBytesOf([](void *m) { Corners(*(FixtureMesh *)m); }, &f);
      if (c.repointed) {
        ASSERT_EQ(three.size(), 3u);
        ASSERT_NE(fourth, nullptr);
        Repoint(p, {three[0], three[1], fourth, three[2]});
        live += LiveBytesOf(
            [](void *m) {
              FixtureMesh &g = *(FixtureMesh *)m;
              FacePolyData *d = (FacePolyData *)FACEPolygonData(Entry(g.mesh), g.polygons[0]);
              ASSERT_TRUE(d && d->capacity == 0);
              d->flags &= (uint8_t)~FACE_TRIANGLES_VALID;
              FaceTriangulate(Entry(g.mesh), d, g.polygons[0]);
              EXPECT_EQ(d->capacity, 6u);
            },
            &f);
      }
      live += LiveBytesOf([](void *m) { FACEMetaDiscard((Mesh *)m); }, f.mesh);
      if (round) {
        EXPECT_EQ(live, 0);
      }
      if (c.repointed) {
        Repoint(p, three);
        MeshChangeEvent(f.mesh, MESH_CHG_POLYGONS);
      }
    }
    MeshDestroy(f.mesh);
  }
  MeshFeatureRemoveClient(client);
}

}  // namespace

// The normals a sampling's fill of every face leaves (FACEPolygonsValidate,
// whose workers make the points' shared normals first) against the faces'
// own asks in file order on a twin mesh: every corner's normal bit for bit
// and every point's cache state, on one walk worker and on four, where
// that shortcut applies (full smoothing) and where it must stand aside.
TEST(FaceNormals, AFillOfEveryFaceLeavesWhatTheFacesOwnAsksLeave) {
  struct Case {
    const char *fixture;
    SmoothingParms rules;
  } cases[] = {
      {"sphere", {1, Cos(30), 0x4, 0, 0x1}},    // shared everywhere
      {"sphere", {0.5, Cos(30), 0x4, 0, 0x1}},  // per-face nodes everywhere
      {"torus", {1, Cos(60), 0x4, 1, 0x1}},     // corner angles, Newell's normals
      {"torus", {1, Cos(60), 0x5, 0, 0x1}},     // and areas
      {"fin", {1, Cos(60), 0, 0, 0x1}},         // shared and nodes side by side
      {"stairs", {1, Cos(30), 0x1, 0, 0x1}},
      {"cube", {1, 0, 0, 0, 0x2}},              // smoothing groups
      {"cube", {1, Cos(30), 0, 0, 0x7}},
      {"cylinder", {1, 0, 0, 0, 0x8}},          // a hard seam
  };
  MeshFeatureClient *client = MeshFeatureAddClient(nullptr, WantsSmoothing);
  for (const Case &c : cases)
    for (int32_t workers : {1, 4}) {
      SCOPED_TRACE(std::string(c.fixture) + " amount " + std::to_string(c.rules.amount) +
                   " options " + std::to_string((int)c.rules.options) + " workers " +
                   std::to_string(workers));
      Rules rules(c.rules);
      FixtureMesh asked = LoadFixture(c.fixture), filled = LoadFixture(c.fixture),
                  checked = LoadFixture(c.fixture);
      for (FixtureMesh *f : {&asked, &filled, &checked}) {
        if (c.rules.options == 0x8)
          MarkSeamHard(*f);
        if ((int)c.rules.options & 0x2)
          GroupsFromParts(*f);
      }
      std::vector<double> want = Corners(asked);
      const int32_t before = MeshWalkSetWorkers(workers);
      MeshMetaLock(filled.mesh);
      FACEPolygonsValidate(filled.mesh, filled.polygons.data(), (uint32_t)filled.polygons.size());
      MeshMetaUnlock(filled.mesh);
      // The sampling's way: the faces a check finds with every cache made are left out of the
      // fill; what it leaves is what the asks leave, and a check after it finds every face made.
      const uint32_t n = (uint32_t)checked.polygons.size();
      std::vector<uint8_t> made(n, 0);
      FaceFillCheck check;
      MeshMetaLock(checked.mesh);
      FACEPolygonsPrefill(checked.mesh, checked.polygons.data(), n);
      ASSERT_TRUE(FACEFillCheckBegin(checked.mesh, &check));
      FACEFillCheck(&check, checked.polygons.data(), n, made.data());
      for (uint32_t i = 0; i < n; i++)
        if (!made[i])
          FACEPolygonsValidateEach(checked.mesh, &checked.polygons[i], 1);
      MeshMetaUnlock(checked.mesh);
      MeshWalkSetWorkers(before);
      for (size_t i = 0; i < asked.polygons.size(); i++)
        for (uint32_t k = 0; k < asked.polygons[i]->vertexCount; k++)
          ASSERT_EQ(FACEVertexData(Entry(asked.mesh), asked.polygons[i]->vertices[k])->state,
                    FACEVertexData(Entry(checked.mesh), checked.polygons[i]->vertices[k])->state)
              << "checked: polygon " << i << " corner " << k;
      FACEFillCheck(&check, checked.polygons.data(), n, made.data());
      EXPECT_EQ(std::count(made.begin(), made.end(), 0), 0);
      EXPECT_EQ(Corners(checked), want);
      std::vector<double> got = Corners(filled);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); i++)
        ASSERT_EQ(got[i], want[i]) << "corner " << i / 3;
      for (size_t i = 0; i < asked.polygons.size(); i++)
        for (uint32_t k = 0; k < asked.polygons[i]->vertexCount; k++) {
          const FaceVertexData *a = FACEVertexData(Entry(asked.mesh), asked.polygons[i]->vertices[k]);
          const FaceVertexData *b =
              FACEVertexData(Entry(filled.mesh), filled.polygons[i]->vertices[k]);
          ASSERT_TRUE(a && b);
          ASSERT_EQ(a->state, b->state) << "polygon " << i << " corner " << k;
        }
      MeshDestroy(asked.mesh);
      MeshDestroy(filled.mesh);
      MeshDestroy(checked.mesh);
    }
  MeshFeatureRemoveClient(client);
}
