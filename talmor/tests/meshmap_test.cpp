// Mesh maps: the UV layouts of the seamed torus, the UDIM islands and the
// cross-shaped cube in each weld mode against numpy's counts of corners,
// (point, UV) pairs and UV values read from the OBJ files, corner positions
// against the files' UVs, the links both ways, the flags (sorting, kept
// corner UVs, edge marks), maps of one and three values, skipped elements,
// the look-ups' absent cases, and allocation-failure sweeps.
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>
#include <vector>

#include <brevik/ord.h>
#include <talmor/pvedit.h>
#include <talmor/pvmath.h>

#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

// Per fixture: corners, distinct (point, UV) pairs, distinct UVs, then each
// face corner's UV in file order.
const char *const kWeldCounts = R"(
path = sys.stdin.read().strip()
pos, faces, _, _ = fixture(path)
tex, tfaces = uv_fixture(path)
corners = sum(len(f) for f in faces)
pairs = {(i, tuple(tex[k])) for f, t in zip(faces, tfaces) for i, k in zip(f, t)}
uvs = {tuple(tex[k]) for t in tfaces for k in t}
out = [corners, len(pairs), len(uvs)]
for t in tfaces:
    for k in t:
        out += [tex[k][0], tex[k][1]]
print(' '.join('%.9g' % x for x in out))
)";

TEST(MeshMap, WeldModesMatchNumpysCountsAndCornersStandAtTheUVs) {
  for (const char *name : {"seamtorus", "udim", "crosscube"}) {
    SCOPED_TRACE(name);
    std::vector<double> want =
        RunPythonOracle((std::string(kPyFixtures) + kWeldCounts).c_str(), FixturePath(name));
    FixtureMesh f = LoadFixture(name);
    ASSERT_NE(f.uv, nullptr);
    ASSERT_EQ(want.size(), 3 + 2 * (size_t)want[0]);
    for (uint32_t mode : {0u, 1u, 2u, 5u}) {
      SCOPED_TRACE(mode);
      MeshMap *mm = MeshMapCreate(f.uv, f.mesh, mode);
      ASSERT_NE(mm, nullptr);
      Mesh *m = MeshMapGetMesh(mm);
      EXPECT_EQ(MeshMapSourceMesh(mm), f.mesh);
      size_t slot = mode == 0 ? 0 : mode == 2 ? 2 : 1;
      EXPECT_EQ(MeshNumVrts(m), (uint32_t)want[slot]);
      EXPECT_EQ(MeshNumPols(m), f.polygons.size());
      size_t c = 3;
      for (Polygon *p : f.polygons) {
        Polygon *q = MeshMapPolygonFromSource(mm, p);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(MeshMapSourcePolygon(mm, q), p);
        ASSERT_EQ(q->vertexCount, p->vertexCount);
        for (uint32_t k = 0; k < q->vertexCount; k++, c += 2) {
          const float *at = MeshVertexPosV(m, q->vertices[k]);
          EXPECT_FLOAT_EQ(at[0], (float)want[c]);
          EXPECT_FLOAT_EQ(at[1], (float)want[c + 1]);
          EXPECT_EQ(at[2], 0.0f);
          EXPECT_EQ(q->vertices[k]->hdr.marks, p->vertices[k]->hdr.marks);
          if (mode != 2) {
            // In the source-sharing modes a map point stands for one source point.
            EXPECT_EQ(MeshMapSourceVertex(mm, q->vertices[k]), p->vertices[k]);
          }
          EXPECT_EQ(MeshMapVertexFromSource(mm, p->vertices[k], p), q->vertices[k]);
        }
      }
      // Not the map's own elements: no links.
      EXPECT_EQ(MeshMapSourcePolygon(mm, f.polygons[0]), nullptr);
      EXPECT_EQ(MeshMapSourceVertex(mm, f.points[0]), nullptr);
      EXPECT_EQ(MeshMapVertexPositionV(mm, MeshMapPolygonFromSource(mm, f.polygons[0])->vertices[0]),
                nullptr);
      MeshMapDestroy(mm);
    }
    MeshDestroy(f.mesh);
  }
}

// Two quads of their own points whose UV squares touch at one corner, and
// a third quad that shares a point (with another UV) with the first.
struct Touching {
  Mesh *mesh;
  VMap *uv;
  std::vector<Vertex *> v;
  std::vector<Polygon *> p;
};

Touching MakeTouching() {
  Touching t;
  t.mesh = MeshCreate();
  t.v = AddPoints(t.mesh, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0,  // quad 0
                           5, 0, 0, 6, 0, 0, 6, 1, 0, 5, 1, 0,  // quad 1
                           2, 0, 0, 2, 1, 0,                    // quad 2 with points 1, 2
                           9, 9, 9});                           // in no polygon
  const float uv[10][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {1, 1}, {2, 1}, {2, 2}, {1, 2},
                           {4, 0}, {4, 1}};
  t.uv = VMapFindPublic(t.mesh, VMAP_TXUV, "uv", 1);
  for (int i = 0; i < 10; i++)
    VMapSet(t.uv, t.v[i], uv[i]);
  const int faces[3][4] = {{0, 1, 2, 3}, {4, 5, 6, 7}, {1, 8, 9, 2}};
  for (const auto &face : faces) {
    Vertex *q[4] = {t.v[face[0]], t.v[face[1]], t.v[face[2]], t.v[face[3]]};
    t.p.push_back(MeshNewPolygon(t.mesh, Face(), 4, q, 0));
  }
  // Quad 2 sees points 1 and 2 at other UVs: those two are no longer continuous.
  const float seam[2][2] = {{3, 0}, {3, 1}};
  VMapPSet(t.uv, t.v[1], t.p[2], seam[0]);
  VMapPSet(t.uv, t.v[2], t.p[2], seam[1]);
  MeshChangeEvent(t.mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  return t;
}

TEST(MeshMap, PositionWeldJoinsOtherSourcesAndSourceWeldKeepsThemApart) {
  Touching t = MakeTouching();
  MeshMap *bySource = MeshMapCreate(t.uv, t.mesh, 1);
  MeshMap *byPosition = MeshMapCreate(t.uv, t.mesh, 2);
  ASSERT_NE(bySource, nullptr);
  ASSERT_NE(byPosition, nullptr);
  // Quad 0 and 1 have 4 corners each, quad 2 four more: points 1 and 2 split there.
  EXPECT_EQ(MeshNumVrts(MeshMapGetMesh(bySource)), 12u);
  // (1, 1) is point 2 of quad 0 and point 4 of quad 1: one map point.
  EXPECT_EQ(MeshNumVrts(MeshMapGetMesh(byPosition)), 11u);
  Vertex *shared = MeshMapVertexFromSource(byPosition, t.v[2], t.p[0]);
  EXPECT_EQ(MeshMapVertexFromSource(byPosition, t.v[4], t.p[1]), shared);
  // It links back to the last source point placed on it: point 4 is continuous and placed
  // first, point 2 (split by quad 2's values) when quad 0 is.
  EXPECT_EQ(MeshMapSourceVertex(byPosition, shared), t.v[2]);
  EXPECT_NE(MeshMapVertexFromSource(bySource, t.v[2], t.p[0]),
            MeshMapVertexFromSource(bySource, t.v[4], t.p[1]));
  // Point 2 has two map points (quad 0's and quad 2's); without a polygon the first.
  Vertex *first = MeshMapVertexFromSource(bySource, t.v[2], nullptr);
  EXPECT_EQ(MeshMapSourceVertex(bySource, first), t.v[2]);
  // The point in no polygon has none; a polygon that does not hold the point gives none.
  EXPECT_EQ(MeshMapVertexFromSource(bySource, t.v[10], nullptr), nullptr);
  EXPECT_EQ(MeshMapVertexFromSource(bySource, t.v[0], t.p[1]), nullptr);

  // The disco look-ups name the source corners of a map point and of a map edge.
  Ord list;
  OrdInit(&list);
  Vertex *seam = MeshMapVertexFromSource(bySource, t.v[1], t.p[2]);
  EXPECT_EQ(MeshMapSourceDiscoVertex(bySource, seam, &list), t.v[1]);
  ASSERT_EQ(list.count, 1u);
  EXPECT_EQ(list.elements[0], t.p[2]);
  OrdFree(&list);
  Vertex *a = MeshMapVertexFromSource(bySource, t.v[1], t.p[0]);
  Vertex *b = MeshMapVertexFromSource(bySource, t.v[2], t.p[0]);
  MeshEdge *edge = MeshMapSourceDiscoEdge(bySource, a, b, &list);
  ASSERT_NE(edge, nullptr);
  EXPECT_TRUE((edge->a == t.v[1] && edge->b == t.v[2]) || (edge->a == t.v[2] && edge->b == t.v[1]));
  ASSERT_EQ(list.count, 1u);  // the map edge of quad 0 alone: quad 2's runs elsewhere
  EXPECT_EQ(list.elements[0], t.p[0]);
  OrdFree(&list);
  // Points of two quads that share no source edge.
  Vertex *far = MeshMapVertexFromSource(bySource, t.v[5], t.p[1]);
  EXPECT_EQ(MeshMapSourceDiscoEdge(bySource, a, far, &list), nullptr);
  EXPECT_EQ(list.count, 0u);
  OrdFree(&list);
  MeshMapDestroy(bySource);
  MeshMapDestroy(byPosition);
  MeshDestroy(t.mesh);
}

TEST(MeshMap, FlagsSortKeepCornerUVsAndCopyEdgeMarks) {
  FixtureMesh f = LoadFixture("udim");
  MeshEdgeTable *edges = MeshEdgesValidate(f.mesh);
  std::set<std::pair<Vertex *, Vertex *>> marked;
  for (size_t i = 0; i < f.polygons.size(); i += 7) {
    Polygon *p = f.polygons[i];
    MeshGetEdge(f.mesh, edges, p->vertices[0], p->vertices[1])->marks = 0x0505;
    marked.insert({p->vertices[0], p->vertices[1]});
    marked.insert({p->vertices[1], p->vertices[0]});
  }
  MeshMap *mm = MeshMapCreate(f.uv, f.mesh, 0x71);
  ASSERT_NE(mm, nullptr);
  Mesh *m = MeshMapGetMesh(mm);
  MeshIndexTable *source = MeshIndexValidate(f.mesh);
  int32_t last = -1;
  for (uint32_t i = 0; i < MeshNumVrts(m); i++) {
    Vertex *mv = MeshVrtByIndex(m, (int32_t)i);
    int32_t at = MeshVertexIndex(source, MeshMapSourceVertex(mm, mv));
    EXPECT_GE(at, last) << "map point " << i;
    last = at;
  }
  EXPECT_EQ(MeshMapValidateIndex(mm), MeshIndexValidate(m));
  MeshEdgeTable *mapEdges = MeshEdgesValidate(m);
  for (Polygon *p : f.polygons) {
    Polygon *q = MeshMapPolygonFromSource(mm, p);
    for (uint32_t k = 0; k < p->vertexCount; k++) {
      const float *kept = MeshMapVertexPositionV(mm, q->vertices[k]);
      const float *uv = VMapEval(f.uv, p->vertices[k], p);
      ASSERT_NE(kept, nullptr);
      EXPECT_FLOAT_EQ(kept[0], uv[0]);
      EXPECT_FLOAT_EQ(kept[1], uv[1]);
      uint32_t j = (k + 1) % p->vertexCount;
      MeshEdge *e = MeshGetEdge(m, mapEdges, q->vertices[k], q->vertices[j]);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->marks, marked.count({p->vertices[k], p->vertices[j]}) ? 0x0505 : 0);
    }
  }
  MeshMapDestroy(mm);
  MeshDestroy(f.mesh);
}

TEST(MeshMap, OtherDimensionsAndMissingValues) {
  Touching t = MakeTouching();
  // A weight map: (w, 0, 0).
  VMap *weight = VMapFindPublic(t.mesh, VMAP_WGHT, "w", 1);
  // A three-value map gives its values as positions.
  VMap *colour = VMapFindPublic(t.mesh, VMAP_RGB, "c", 1);
  ASSERT_EQ(VMapDimension(colour), 3);
  for (int i = 0; i < 11; i++) {
    float c[3] = {0.25f * (float)i, 2.0f * (float)i, -(float)i};
    VMapSet(weight, t.v[i], c);
    VMapSet(colour, t.v[i], c);
  }
  // A UV map without a value at point 7: quad 1 gets no map polygon.
  VMap *partial = VMapFindPublic(t.mesh, VMAP_TXUV, "partial", 1);
  for (int i = 0; i < 11; i++)
    if (i != 7)
      VMapSet(partial, t.v[i], MeshVertexPosV(t.mesh, t.v[i]));
  for (uint32_t mode : {0u, 1u, 2u}) {
    SCOPED_TRACE(mode);
    MeshMap *w = MeshMapCreate(weight, t.mesh, mode);
    ASSERT_NE(w, nullptr);
    Polygon *q = MeshMapPolygonFromSource(w, t.p[2]);
    ASSERT_NE(q, nullptr);
    const float *at = MeshVertexPosV(MeshMapGetMesh(w), q->vertices[1]);
    EXPECT_EQ(at[0], 2.0f);
    EXPECT_EQ(at[1], 0.0f);
    EXPECT_EQ(at[2], 0.0f);
    MeshMapDestroy(w);
    MeshMap *c = MeshMapCreate(colour, t.mesh, mode);
    ASSERT_NE(c, nullptr);
    // Every used point has a value of its own: one map point each when sharing.
    EXPECT_EQ(MeshNumVrts(MeshMapGetMesh(c)), mode == 0 ? 12u : 10u);
    at = MeshVertexPosV(MeshMapGetMesh(c), MeshMapVertexFromSource(c, t.v[9], t.p[2]));
    EXPECT_EQ(at[0], 2.25f);
    EXPECT_EQ(at[1], 18.0f);
    EXPECT_EQ(at[2], -9.0f);
    MeshMapDestroy(c);
    MeshMap *m = MeshMapCreate(partial, t.mesh, mode);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(MeshNumPols(MeshMapGetMesh(m)), 2u);
    EXPECT_EQ(MeshMapPolygonFromSource(m, t.p[1]), nullptr);
    EXPECT_NE(MeshMapPolygonFromSource(m, t.p[2]), nullptr);
    MeshMapDestroy(m);
  }
  EXPECT_EQ(MeshMapCreate(nullptr, t.mesh, 1), nullptr);
  EXPECT_EQ(MeshMapCreate(weight, nullptr, 1), nullptr);
  EXPECT_EQ(MeshMapSourcePolygon(nullptr, t.p[0]), nullptr);
  EXPECT_EQ(MeshMapPolygonFromSource(nullptr, t.p[0]), nullptr);
  MeshMapDestroy(nullptr);
  MeshDestroy(t.mesh);
}

struct MapRun {
  VMap *map;
  Mesh *mesh;
  uint32_t flags;
};

void BuildAndDestroy(void *data) {
  MapRun *r = static_cast<MapRun *>(data);
  MeshMap *mm = MeshMapCreate(r->map, r->mesh, r->flags);
  if (!mm)
    CkptRecover(KXe_OUTOFMEMORY);
  MeshMapDestroy(mm);
}

TEST(MeshMap, AllocationFailuresLeaveNothing) {
  FixtureMesh f = LoadFixture("crosscube");
  for (uint32_t flags : {0x00u, 0x72u, 0x61u}) {
    SCOPED_TRACE(flags);
    MapRun r{f.uv, f.mesh, flags};
    ASSERT_EQ(RunInCkptFrame(BuildAndDestroy, &r), 0);
    EXPECT_GT(SweepAllocationFailures(BuildAndDestroy, &r), 0);
  }
  MeshDestroy(f.mesh);
}

}  // namespace
