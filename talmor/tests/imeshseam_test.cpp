// ctest label: thread (also run under ThreadSanitizer)
// UV seam maps of OBJ fixtures: a cube unwrapped as a cross and the UV
// sphere, whose seams python3-tinyobjloader finds (edges of two faces whose
// UVs differ); the twins, the point across a seam by numpy's affine map of
// the two sides, the weights of the seam blend, the maps of shader-tree
// items, and rebuilds on the main thread while eight threads look up.
// Last, the border strips of bake segments along the seams, against
// shapely distances and a numpy rasteriser of the islands and strips.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/ckpt.h>
#include <brevik/zone.h>
#include <talmor/imesh.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/mbin.h>
#include <talmor/pvmath.h>
#include <talmor/shade.h>

#include "../imesh/imeshseam.h"
#include "../rndr/geocache_private.h"
#include "faultinject.h"
#include "imeshtest.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// The fixture's seam edges, one line each: the two points' positions, then per side (face)
// the UV of the first point, the UV of the second and the face's UV centre; then, for each
// side, probes at s = 0.25 and 0.6 a distance d = 0.003 outside that side's island, with the
// affine-corresponding point inside the other: px py qx qy.  A face index on the second
// input line leaves that face out.
const char *const kSeamOracle = R"(
path = sys.stdin.readline().strip()
skip = int(sys.stdin.readline().strip() or -1)
pos, faces, mats, groups = fixture(path)
tex, tfaces = uv_fixture(path)
faces = [f for i, f in enumerate(faces) if i != skip]
tfaces = [f for i, f in enumerate(tfaces) if i != skip]
edges = collections.defaultdict(list)
for f, (vs, ts) in enumerate(zip(faces, tfaces)):
    n = len(vs)
    for k in range(n):
        a, b = vs[k], vs[(k + 1) % n]
        key = (min(a, b), max(a, b))
        ua, ub = (tex[ts[k]], tex[ts[(k + 1) % n]]) if a < b else (tex[ts[(k + 1) % n]], tex[ts[k]])
        centre = tex[ts].astype(np.float64).mean(axis=0)
        edges[key].append((ua.astype(np.float64), ub.astype(np.float64), centre))
seams = [(k, s) for k, s in sorted(edges.items())
         if len(s) == 2 and not (np.array_equal(s[0][0], s[1][0]) and np.array_equal(s[0][1], s[1][1]))]
print(len(seams))
def inward(ua, ub, c):
    d = (ub - ua) / np.linalg.norm(ub - ua)
    w = (c - ua) - np.dot(c - ua, d) * d
    return w / np.linalg.norm(w)
for (a, b), sides in seams:
    row = list(pos[a].astype(np.float64)) + list(pos[b].astype(np.float64))
    for ua, ub, c in sides:
        row += list(ua) + list(ub) + list(c)
    for i in (0, 1):
        (ua, ub, c), (va, vb, e) = sides[i], sides[1 - i]
        n1, n2 = inward(ua, ub, c), inward(va, vb, e)
        ratio = np.linalg.norm(vb - va) / np.linalg.norm(ub - ua)
        for s in (0.25, 0.6):
            p = ua + (ub - ua) * s - n1 * 0.003
            q = va + (vb - va) * s + n2 * 0.003 * ratio
            row += list(p) + list(q)
    print(*row)
)";

struct Side {
  float ua[2], ub[2], centre[2];
};
struct Seam {
  double a[3], b[3];
  Side sides[2];
  double probes[2][2][4];  // side, s: p, q
};
std::vector<Seam> SeamsOf(const std::string &fixture, int32_t skipFace = -1) {
  std::vector<double> o = RunPythonOracle((std::string(kPyFixtures) + kSeamOracle).c_str(),
                                          FixturePath(fixture) + "\n" + std::to_string(skipFace) + "\n");
  std::vector<Seam> out;
  if (o.empty())
    return out;
  const size_t n = (size_t)o[0], width = 6 + 12 + 16;
  EXPECT_EQ(o.size(), 1 + n * width);
  for (size_t k = 0; k < n && 1 + (k + 1) * width <= o.size(); k++) {
    const double *r = &o[1 + k * width];
    Seam s;
    for (int i = 0; i < 3; i++)
      s.a[i] = r[i], s.b[i] = r[3 + i];
    for (int side = 0; side < 2; side++)
      for (int i = 0; i < 2; i++) {
        s.sides[side].ua[i] = (float)r[6 + 6 * side + i];
        s.sides[side].ub[i] = (float)r[8 + 6 * side + i];
        s.sides[side].centre[i] = (float)r[10 + 6 * side + i];
      }
    for (int side = 0; side < 2; side++)
      for (int j = 0; j < 2; j++)
        for (int i = 0; i < 4; i++)
          s.probes[side][j][i] = r[18 + 8 * side + 4 * j + i];
    out.push_back(s);
  }
  return out;
}

// The fixture with a named UV map.
struct SeamMesh {
  FixtureMesh f;
  std::string name;
  explicit SeamMesh(const std::string &fixture) : f(LoadFixture(fixture)) {
    MeshUndoSuspend quiet;
    if (!VMapPublicName(f.uv))
      VMapSetDefaultName(f.mesh, f.uv);
    name = VMapPublicName(f.uv) ? VMapPublicName(f.uv) : "";
  }
  ~SeamMesh() { MeshDestroy(f.mesh); }
};

bool Same2(const float *x, const float *y) { return x[0] == y[0] && x[1] == y[1]; }

// What a blend hands its callbacks.
struct Blend {
  std::vector<std::array<float, 4>> samples;  // weight, u, v, angle
  int32_t finished = 0;
  static void Sample(void *data, float w, float u, float v, float angle) {
    ((Blend *)data)->samples.push_back({w, u, v, angle});
  }
  static void Finish(void *data) { ((Blend *)data)->finished++; }
};

class IMeshSeamTest : public IMeshSceneTest {
 protected:
  static UVSMap *Map(CineItem *item, const std::string &name, Mesh *mesh) {
    UVSMap *map = nullptr;
    EXPECT_EQ(Catch([&] {
                map = UVSMapGet(item, name.c_str(), mesh);
                UVSMapValidate(map);
              }),
              0);
    return map;
  }
  // A material mask of "green" under the render item.
  CineItem *GreenMask() {
    CineItem *group = nullptr;
    EXPECT_EQ(InBlock([&] {
                group = Make(ShaderGroupItemType(), render);
                Make(MaterialItemType(), group);
                CineActionSetString(Edit(), group, CineItemLookupChannel(group, "ptyp"), "Material");
                CineActionSetString(Edit(), group, CineItemLookupChannel(group, "ptag"), "green");
              }),
              0);
    return group;
  }
};

// Two segments per seam edge, one per side, with the UVs that side gives the edge's points
// (float32, in the edge's point order or reversed), twins of each other with opposite
// angles; a cube's cross has 7 seam edges, the sphere one column's.  Edges inside an island
// and borders make none.
TEST_F(IMeshSeamTest, SegmentsAndTwinsMatchTheSeamEdges) {
  for (const char *fixture : {"crosscube", "sphere"}) {
    SCOPED_TRACE(fixture);
    std::vector<Seam> want = SeamsOf(fixture);
    ASSERT_FALSE(want.empty());
    if (!strcmp(fixture, "crosscube")) {
      EXPECT_EQ(want.size(), 7u);
    }
    SeamMesh m(fixture);
    UVSMap *map = Map(nullptr, m.name, m.f.mesh);
    ASSERT_TRUE(map);
    UVSMapContent *c = UVSMap_Content(map);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->edges.count, 2 * want.size());
    std::vector<bool> met(2 * want.size(), false);
    for (uint32_t i = 0; i < c->edges.count; i++) {
      const UVSMapEdge *e = (const UVSMapEdge *)c->edges.elements[i];
      ASSERT_TRUE(e->twin) << i;
      EXPECT_EQ(e->twin->twin, e) << i;
      EXPECT_EQ(e->twin->meshEdge, e->meshEdge) << i;
      EXPECT_NE(e->twin->polygon, e->polygon) << i;
      EXPECT_EQ(e->angle0, -e->twin->angle0) << i;
      EXPECT_EQ(e->angle1, -e->twin->angle1) << i;
      EXPECT_EQ(e->count, 1u);
      double pa[3], pb[3];
      MeshVertexPos(m.f.mesh, e->meshEdge->a, pa);
      MeshVertexPos(m.f.mesh, e->meshEdge->b, pb);
      bool found = false;
      for (size_t k = 0; k < want.size() && !found; k++) {
        const Seam &s = want[k];
        const bool forward = !memcmp(pa, s.a, sizeof pa) && !memcmp(pb, s.b, sizeof pb);
        const bool backward = !memcmp(pa, s.b, sizeof pa) && !memcmp(pb, s.a, sizeof pb);
        if (!forward && !backward)
          continue;
        for (int side = 0; side < 2 && !found; side++) {
          const Side &d = s.sides[side];
          if ((Same2(e->start, d.ua) && Same2(e->end, d.ub)) ||
              (Same2(e->start, d.ub) && Same2(e->end, d.ua))) {
            found = true;
            EXPECT_FALSE(met[2 * k + side]) << "one segment per side";
            met[2 * k + side] = true;
          }
        }
      }
      EXPECT_TRUE(found) << i;
    }
    EXPECT_EQ(std::count(met.begin(), met.end(), true), (long)met.size());
  }
  // A grid has borders and no seam: an empty map, and every lookup finds nothing.
  SeamMesh grid("grid");
  UVSMap *map = Map(nullptr, grid.name, grid.f.mesh);
  ASSERT_TRUE(map);
  ASSERT_TRUE(UVSMap_Content(map));
  EXPECT_EQ(UVSMap_Content(map)->edges.count, 0u);
  EXPECT_EQ(UVSMapEdgeLookup(map, 0.0f, 0.5f, nullptr), nullptr);
  Blend plain;
  EXPECT_EQ(UVSMapBlendPixel(map, Blend::Sample, Blend::Finish, &plain, 0.0f, 0.5f, 16, 0, nullptr), 1);
  ASSERT_EQ(plain.samples.size(), 1u);
  EXPECT_EQ(plain.samples[0][0], 1.0f);
  EXPECT_EQ(plain.finished, 1);
}

// A point d outside an island lands inside the neighbouring one where numpy's affine map of
// the two sides puts it (within 1e-5), with the distance scaled by the sides' length ratio.
TEST_F(IMeshSeamTest, OppositePixelCrossesTheSeam) {
  std::vector<Seam> want = SeamsOf("crosscube");
  SeamMesh m("crosscube");
  UVSMap *map = Map(nullptr, m.name, m.f.mesh);
  ASSERT_TRUE(map);
  int32_t probes = 0;
  for (const Seam &s : want)
    for (int side = 0; side < 2; side++)
      for (int j = 0; j < 2; j++) {
        const double *p = s.probes[side][j];
        float u = -1, v = -1, angle = 99;
        ASSERT_EQ(UVSMapOppositePixel(map, nullptr, (float)p[0], (float)p[1], 0.01f, nullptr, &u,
                                      &v, &angle),
                  1);
        EXPECT_NEAR(u, p[2], 1e-5);
        EXPECT_NEAR(v, p[3], 1e-5);
        EXPECT_TRUE(isfinite(angle));
        probes++;
      }
  EXPECT_EQ(probes, 28);
  float u = 0, v = 0, angle = 0;
  EXPECT_EQ(UVSMapOppositePixel(map, nullptr, 0.375f, 0.5f, 0.01f, nullptr, &u, &v, &angle), 0)
      << "inside an island, away from its seams";
}

// The blend: 0.5 and 0.5 on a seam (the second at the twin's matching point), the plain
// sample at half a pixel and beyond, weights summing to 1 in between; finish once.
TEST_F(IMeshSeamTest, BlendWeightsAcrossASeam) {
  SeamMesh m("crosscube");
  UVSMap *map = Map(nullptr, m.name, m.f.mesh);
  ASSERT_TRUE(map);
  UVSMapContent *c = UVSMap_Content(map);
  ASSERT_TRUE(c && c->edges.count);
  const int32_t resolution = 64;
  const float half = 0.5f / resolution;
  for (uint32_t i = 0; i < c->edges.count; i++) {
    SCOPED_TRACE(i);
    const UVSMapEdge *e = (const UVSMapEdge *)c->edges.elements[i];
    const float mid[2] = {(e->start[0] + e->end[0]) * 0.5f, (e->start[1] + e->end[1]) * 0.5f};
    const struct {
      float d;  // inside the island, in half pixels
      size_t samples;
    } rows[] = {{0.0f, 2}, {0.5f, 2}, {1.02f, 1}, {1.5f, 1}};
    for (const auto &row : rows) {
      const float u = mid[0] + e->inward[0] * half * row.d, v = mid[1] + e->inward[1] * half * row.d;
      Blend b;
      EXPECT_EQ(UVSMapBlendPixel(map, Blend::Sample, Blend::Finish, &b, u, v, resolution, 0,
                                 e->polygon),
                1);
      EXPECT_EQ(b.finished, 1);
      ASSERT_EQ(b.samples.size(), row.samples) << row.d;
      EXPECT_EQ(b.samples[0][1], u);
      EXPECT_EQ(b.samples[0][2], v);
      if (row.samples == 1) {
        EXPECT_EQ(b.samples[0][0], 1.0f);
        continue;
      }
      EXPECT_NEAR(b.samples[0][0] + b.samples[1][0], 1.0f, 1e-6f);
      if (row.d == 0.0f) {
        EXPECT_NEAR(b.samples[0][0], 0.5f, 1e-4f);
        const UVSMapEdge *t = e->twin;
        const float tm[2] = {(t->start[0] + t->end[0]) * 0.5f, (t->start[1] + t->end[1]) * 0.5f};
        EXPECT_NEAR(b.samples[1][1], tm[0], 1e-6f);
        EXPECT_NEAR(b.samples[1][2], tm[1], 1e-6f);
      } else {
        EXPECT_GT(b.samples[0][0], 0.5f);
        EXPECT_LT(b.samples[0][0], 1.0f);
      }
    }
  }
  // Only the given polygon's mesh: another mesh's polygon gets the plain sample.
  Mesh *other = QuadGrid(1);
  const UVSMapEdge *e = (const UVSMapEdge *)c->edges.elements[0];
  Blend b;
  UVSMapBlendPixel(map, Blend::Sample, nullptr, &b, e->start[0] * 0.5f + e->end[0] * 0.5f,
                   e->start[1] * 0.5f + e->end[1] * 0.5f, resolution, 0, LivePolygons(other)[0]);
  ASSERT_EQ(b.samples.size(), 1u);
  EXPECT_EQ(b.samples[0][0], 1.0f);
  MeshDestroy(other);
}

// Lookups: a point on a seam finds its segment, a point off it none; the sphere's seam
// segments chain end to end, so each has neighbours at both ends.
TEST_F(IMeshSeamTest, LookupsAndNeighbours) {
  SeamMesh m("sphere");
  UVSMap *map = Map(nullptr, m.name, m.f.mesh);
  ASSERT_TRUE(map);
  UVSMapContent *c = UVSMap_Content(map);
  ASSERT_TRUE(c && c->edges.count);
  int32_t chained = 0;
  for (uint32_t i = 0; i < c->edges.count; i++) {
    UVSMapEdge *e = (UVSMapEdge *)c->edges.elements[i];
    EXPECT_EQ(UVSMapEdgeLookup(map, (e->start[0] + e->end[0]) * 0.5f, (e->start[1] + e->end[1]) * 0.5f,
                               nullptr),
              e)
        << i;
    UVSMapEdge *atStart = nullptr, *atEnd = nullptr;
    const int32_t both = UVSMapEdgeNeighbors(map, e, &atStart, &atEnd);
    EXPECT_TRUE(atStart && atEnd) << i;
    chained += both == 2;
    for (UVSMapEdge *n : {atStart, atEnd}) {
      if (n) {
        EXPECT_TRUE(Same2(n->start, e->start) || Same2(n->end, e->start) || Same2(n->start, e->end) ||
                    Same2(n->end, e->end))
            << i;
      }
    }
  }
  EXPECT_EQ(chained, (int32_t)c->edges.count);
  EXPECT_EQ(UVSMapEdgeLookup(map, 0.5f, 0.5f, nullptr), nullptr);
  EXPECT_EQ(UVSMapEdgeLookupWithGeoBorder(map, 0.5f, 0.5f, nullptr), nullptr);
}

// The registry: a shader-tree item's map of a name is one map (gathered from the mesh items
// whose bins it applies to), a null item makes a new map each time, a null name none.
TEST_F(IMeshSeamTest, MapsOfItemsAndOfMeshes) {
  ASSERT_EQ(UVSMapGet(nullptr, nullptr, nullptr), nullptr);
  CineItem *group = GreenMask();
  SeamMesh m("crosscube");
  Mesh *mesh = m.f.mesh;
  m.f.mesh = LoadFixture("crosscube").mesh;  // the item takes the first
  CineItem *item = Make(CineLookupType("mesh"));
  ASSERT_EQ(InBlock([&] { CineActionSetCustom(Edit(), item, 38, mesh); }), 0);
  ASSERT_EQ(Catch([&] { MeshVBValidateItem(IMeshAutoMesh(item), item); }), 0);  // the bins
  UVSMap *a = Map(group, m.name, nullptr), *b = Map(group, m.name, nullptr);
  EXPECT_EQ(a, b);
  ASSERT_TRUE(UVSMap_Content(a));
  EXPECT_EQ(UVSMap_Content(a)->edges.count, 14u);
  UVSMap *c = Map(nullptr, m.name, mesh), *d = Map(nullptr, m.name, mesh);
  EXPECT_NE(c, d);
  EXPECT_NE(c, a);
  EXPECT_EQ(UVSMap_Content(c)->edges.count, 14u);
}

// Mesh changes the seam maps listen to make every map stale; others leave it valid.  A stale
// map finds nothing off the main thread, and the main thread's next lookup rebuilds it from
// the changed mesh: a deleted face's seams become borders, as the oracle finds without it.
TEST_F(IMeshSeamTest, MeshChangesMakeMapsStale) {
  SeamMesh m("crosscube");
  UVSMap *map = Map(nullptr, m.name, m.f.mesh);
  ASSERT_TRUE(UVSMap_Content(map));
  ASSERT_EQ(UVSMap_Content(map)->edges.count, 14u);
  const UVSMapEdge *e = (const UVSMapEdge *)UVSMap_Content(map)->edges.elements[0];
  const float on[2] = {(e->start[0] + e->end[0]) * 0.5f, (e->start[1] + e->end[1]) * 0.5f};
  MeshChangeEvent(m.f.mesh, MESH_CHG_POSITIONS);
  EXPECT_TRUE(UVSMap_Content(map)) << "positions alone leave the seams as they are";
  std::vector<Seam> want = SeamsOf("crosscube", 2);
  ASSERT_FALSE(want.empty());
  ASSERT_LT(want.size(), 7u);
  MeshDeleteElement(m.f.mesh, MESH_KIND_POLYGON, m.f.polygons[2]);  // the back: three seams
  MeshChangeEvent(m.f.mesh, MESH_CHG_POLYGONS);
  EXPECT_EQ(UVSMap_Content(map), nullptr);
  UVSMapEdge *offMain = (UVSMapEdge *)e;
  std::thread t = EngineThread([&] { offMain = UVSMapEdgeLookup(map, on[0], on[1], nullptr); });
  t.join();
  EXPECT_EQ(offMain, nullptr);
  EXPECT_EQ(UVSMap_Content(map), nullptr) << "only the main thread rebuilds";
  UVSMapEdgeLookup(map, on[0], on[1], nullptr);
  ASSERT_TRUE(UVSMap_Content(map));
  EXPECT_EQ(UVSMap_Content(map)->edges.count, 2 * want.size());
}

// Rebuilds on the main thread while eight threads look up (counted in as render readers):
// every answer is a segment of the map's seams or none (while the map is stale); nothing a
// rebuild replaced is read after it was freed.
TEST_F(IMeshSeamTest, RebuildsWhileThreadsLookUp) {
  CineItem *group = GreenMask();
  SeamMesh m("crosscube");
  Mesh *mesh = m.f.mesh;
  m.f.mesh = LoadFixture("crosscube").mesh;  // the item takes the first
  CineItem *item = Make(CineLookupType("mesh"));
  ASSERT_EQ(InBlock([&] { CineActionSetCustom(Edit(), item, 38, mesh); }), 0);
  ASSERT_EQ(Catch([&] { MeshVBValidateItem(mesh, item); }), 0);
  const char *name = m.name.c_str();
  UVSMap *map = Map(group, name, nullptr);
  ASSERT_TRUE(UVSMap_Content(map));
  std::vector<std::array<float, 2>> probes;
  for (uint32_t i = 0; i < UVSMap_Content(map)->edges.count; i++) {
    const UVSMapEdge *e = (const UVSMapEdge *)UVSMap_Content(map)->edges.elements[i];
    probes.push_back({(e->start[0] + e->end[0]) * 0.5f, (e->start[1] + e->end[1]) * 0.5f});
  }
  std::atomic<bool> stop{false};
  std::atomic<int64_t> found{0}, wrong{0};
  MeshMetaReadersEnter();
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; k++)
    threads.push_back(EngineThread([&, k] {
      for (size_t n = 0; !stop.load(); n++) {
        const auto &p = probes[(n + k) % probes.size()];
        UVSMapEdge *e = UVSMapEdgeLookup(map, p[0], p[1], nullptr);
        float u, v, angle;
        UVSMapOppositePixel(map, nullptr, p[0], p[1], 0.01f, nullptr, &u, &v, &angle);
        if (!e)
          continue;
        found++;
        if ((e->start[0] + e->end[0]) * 0.5f != p[0] || (e->start[1] + e->end[1]) * 0.5f != p[1])
          wrong++;
      }
    }));
  // Rebuilds until the readers have found segments across many of them.
  int32_t rounds = 0;
  for (; rounds < 40 || (found.load() < 2000 && rounds < 20000); rounds++) {
    ASSERT_EQ(Catch([&] { UVSMapValidate(UVSMapGet(group, name, nullptr)); }), 0);
    std::this_thread::yield();
  }
  stop = true;
  for (std::thread &t : threads)
    t.join();
  MeshMetaReadersLeave();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(found.load(), 2000);
  // With no reader left, the next rebuild frees what was retired (LeakSanitizer would see the rest
  // freed at shut-down; AddressSanitizer sees no retired content read).
  ASSERT_EQ(Catch([&] { UVSMapValidate(UVSMapGet(group, name, nullptr)); }), 0);
  EXPECT_EQ(UVSMap_Content(map)->edges.count, 14u);
}


// ---- Border strips of bake segments ------------------------------------------------------------

// The fixture's faces fanned into triangles: per corner x y z u v.
const char *const kUVTriangles = R"(
path = sys.stdin.readline().strip()
pos, faces, mats, groups = fixture(path)
tex, tfaces = uv_fixture(path)
rows = []
for vs, ts in zip(faces, tfaces):
    for k in range(1, len(vs) - 1):
        rows.append([list(pos[vs[i]].astype(np.float64)) + list(tex[ts[i]].astype(np.float64))
                     for i in (0, k, k + 1)])
print(len(rows))
for r in rows:
    print(*[x for c in r for x in c])
)";

// Input: b, then the island triangles and then the strip triangles (each six UV values), their
// counts first.  Prints: the island's border edges (used by one triangle), the largest
// deviation from b of the distance between the island (shapely) and the middle of each
// strip's outer side, the strips whose middle lies inside the island, and on a grid of 8 x
// res points a side the points within b / 2 - 1e-6 of the island that no island or strip
// triangle covers (a numpy rasteriser), then how many such points were tested.  b, res, then
// the counts and triangles.
const char *const kStripOracle = R"(
import sys, numpy as np
from shapely.geometry import Point, Polygon
from shapely.ops import unary_union
d = np.array(sys.stdin.read().split(), dtype=np.float64)
b, res = d[0], int(d[1]); n = int(d[2]); I = d[3:3 + 6 * n].reshape(n, 3, 2)
m = int(d[3 + 6 * n]); S = d[4 + 6 * n:4 + 6 * n + 6 * m].reshape(m, 3, 2)
island = unary_union([Polygon(t) for t in I]).buffer(0)
count = {}
for t in I:
    for i in range(3):
        a, c = tuple(np.round(t[i], 6)), tuple(np.round(t[(i + 1) % 3], 6))
        key = (min(a, c), max(a, c)); count[key] = count.get(key, 0) + 1
border = [k for k, v in count.items() if v == 1]
print(len(border))
dev, inside = 0.0, 0
for k in range(0, m, 2):  # (P, R, S), (P, S, Q): R and S are the outer corners
    R, Sv = S[k][1], S[k][2]; mid = Point((R + Sv) / 2)
    dev = max(dev, abs(island.distance(mid) - b)); inside += island.contains(mid)
print(dev, inside)
g = (np.arange(8 * res) + 0.5) / (8 * res); X, Y = np.meshgrid(g, g); P = np.stack([X.ravel(), Y.ravel()], 1)
def covered(T):
    out = np.zeros(len(P), bool)
    for t in T:
        a, c, e = t
        den = (c[1] - e[1]) * (a[0] - e[0]) + (e[0] - c[0]) * (a[1] - e[1])
        if abs(den) < 1e-30:
            continue
        l1 = ((c[1] - e[1]) * (P[:, 0] - e[0]) + (e[0] - c[0]) * (P[:, 1] - e[1])) / den
        l2 = ((e[1] - a[1]) * (P[:, 0] - e[0]) + (a[0] - e[0]) * (P[:, 1] - e[1])) / den
        out |= (l1 >= -1e-9) & (l2 >= -1e-9) & (1 - l1 - l2 >= -1e-9)
    return out
inI = covered(I)
dist = np.full(len(P), np.inf)
for (a, c) in border:
    a, c = np.array(a), np.array(c); e = c - a
    t = np.clip(((P - a) @ e) / (e @ e), 0, 1)
    dist = np.minimum(dist, np.linalg.norm(P - (a + t[:, None] * e), axis=1))
near = ~inI & (dist <= b / 2 - 1e-6)
print(int((near & ~covered(S)).sum()), int(near.sum()))
)";

// A bake twin on a bare cache over the cube cross's seam map: the fixture's triangles as one
// welded segment whose first two features are the UVs, wound as given or mirrored.
struct BakeSegment {
  GeoCache cache;
  GeoSurface surface;
  RenderSettings frame;
  GeoSegment *segment = nullptr;
  int32_t nPols = 0, nVrts = 0;
  BakeSegment(UVSMap *map, const std::vector<double> &rows, bool mirrored, int32_t width) {
    memset(&cache, 0, sizeof cache);
    memset(&surface, 0, sizeof surface);
    memset(&frame, 0, sizeof frame);
    cache.useSharedSlot = 1;
    frame.width = width;
    surface.cache = &cache;
    surface.frame = &frame;
    surface.nFeat = 2;
    surface.radiusOffset = surface.paramLengthOffset = -1;
    surface.flags4 |= GEOf4_UV_GEO_SRF;
    surface.uvSeamMap = map;
    surface.refPool = BZCreateMT(12);
    surface.vfPool = BZCreateMT(20);
    surface.featurePool = BZCreateMT(8);
    GeoSampleCtx ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.frame = &frame;
    ctx.cache = &cache;
    ctx.surface = &surface;
    const size_t n = rows.empty() ? 0 : (size_t)rows[0];
    EXPECT_EQ(Catch([&] {
                GeoSampleBeginSegment(&ctx, NULL, 0, 3);
                for (size_t t = 0; t < n; t++)
                  for (int c = 0; c < 3; c++) {
                    const double *r = &rows[1 + 15 * t + 5 * (mirrored ? 2 - c : c)];
                    float v[14] = {(float)r[0], (float)r[1], (float)r[2], (float)r[0], (float)r[1],
                                   (float)r[2], 0, 0, 1, 0, 0, 0, (float)r[3], (float)r[4]};
                    GeoSampleAddVertex(&ctx, v);
                  }
                for (size_t t = 0; t < n; t++)
                  GeoSampleAddPrimitive(&ctx, (uint32_t)(3 * t), (uint32_t)(3 * t + 1),
                                        (uint32_t)(3 * t + 2));
                segment = ctx.current;
                GeoSegmentWeld(segment);
              }),
              0);
    if (segment)
      nPols = segment->nPols, nVrts = segment->nVrts;
  }
  ~BakeSegment() {
    GeoSurfaceReleaseGeometry(&surface);
    GeoSlotFreeBlocks(&cache.sharedSlot);
  }
  // The UVs of the triangles from the index-th on, six values each.
  std::vector<double> UVs(int32_t from, int32_t *count) const {
    std::vector<double> out;
    int32_t k = 0;
    *count = 0;
    for (const GeoPoly *p = segment->firstPoly; p; p = p->next, k++) {
      if (k < from)
        continue;
      ++*count;
      for (const GeoVert *v : p->v)
        out.push_back(v->features[0]), out.push_back(v->features[1]);
    }
    return out;
  }
};

// Along every border edge of the cube cross's island (its outline, all seams of the closed
// cube), as wound and mirrored, at two image widths and three border sizes: one strip of two
// triangles and four vertices; the middle of its outer side at b from the island (shapely,
// outside it); and every point within b / 2 of the island covered by the island or a strip.
// The copies keep their vertex's position and normal.  Interior edges (the faces' diagonals and
// the edges between faces of one island) get none.
TEST_F(IMeshSeamTest, BakeSegmentsGetBorderStripsOutsideEveryIsland) {
  SeamMesh m("crosscube");
  UVSMap *map = Map(nullptr, m.name, m.f.mesh);
  ASSERT_TRUE(map);
  const std::vector<double> rows = RunPythonOracle((std::string(kPyFixtures) + kUVTriangles).c_str(),
                                                   FixturePath("crosscube") + "\n");
  ASSERT_FALSE(rows.empty());
  ASSERT_EQ(rows.size(), 1 + 15 * (size_t)rows[0]);
  const struct Case {
    int32_t width, border;
    bool mirrored;
  } cases[] = {{100, 3, false}, {100, 3, true}, {100, 5, false}, {100, 5, true},
               {1000, 3, false}, {100, 0, false}};
  PythonOracleProcess python;
  for (const Case &k : cases) {
    SCOPED_TRACE(std::to_string(k.width) + " px, border " + std::to_string(k.border) +
                 (k.mirrored ? ", mirrored" : ""));
    RenderSetBakeBorderSize(k.border);
    BakeSegment s(map, rows, k.mirrored, k.width);
    ASSERT_TRUE(s.segment);
    const int32_t before = s.segment->nPols;
    const int32_t beforeVerts = s.segment->nVrts;
    ASSERT_EQ(Catch([&] { GeoSegmentExtendUVBorder(s.segment); }), 0);
    RenderSetBakeBorderSize(3);
    int32_t islandCount = 0, stripCount = 0;
    const std::vector<double> island = s.UVs(0, &islandCount);
    const std::vector<double> strips = s.UVs(before, &stripCount);
    EXPECT_EQ(islandCount, s.segment->nPols);
    const int32_t added = s.segment->nPols - before;
    EXPECT_EQ(stripCount, added);
    EXPECT_EQ(s.segment->nVrts - beforeVerts, 2 * added);
    int32_t listed = 0;
    for (const GeoVert *v = s.segment->firstVert; v; v = v->next)
      listed++;
    EXPECT_EQ(listed, s.segment->nVrts);
    const double b = (double)k.border / k.width;
    // The raster at eight points a pixel, at most 800 a side.
    std::string in = std::to_string(b) + " " + std::to_string(std::min(k.width, 100)) + " " +
                     std::to_string(before) + " ";
    AppendNumbers(&in, island.data(), (size_t)(6 * before));
    in += " " + std::to_string(stripCount) + " ";
    AppendNumbers(&in, strips.data(), strips.size());
    const std::vector<double> o = python.Run(kStripOracle, in);
    ASSERT_EQ(o.size(), 5u);
    EXPECT_EQ(added, 2 * (int32_t)o[0]) << "one strip per border edge";
    EXPECT_EQ(o[0], 14.0);
    EXPECT_LE(o[1], 1e-6) << "outer side away from b";
    if (k.border) {
      EXPECT_EQ(o[2], 0.0) << "strips inside the island";
    }
    EXPECT_EQ(o[3], 0.0) << "uncovered points of " << o[4];
    if (k.border && k.width == 100) {
      EXPECT_GT(o[4], 1000.0);
    }
    // Each strip: P and Q on the edge's line half a border beyond its ends, R and S b out.
    int32_t i = 0;
    for (const GeoPoly *p = s.segment->firstPoly; p; p = p->next, i++) {
      if (i < before || (i - before) % 2)
        continue;
      const GeoPoly *q = p->next;
      ASSERT_TRUE(q);
      const GeoVert *P = p->v[0], *R = p->v[1], *S = p->v[2], *Q = q->v[2];
      EXPECT_EQ(q->v[0], P);
      EXPECT_EQ(q->v[1], S);
      const double pq = hypot(P->features[0] - Q->features[0], P->features[1] - Q->features[1]);
      const double pr = hypot(P->features[0] - R->features[0], P->features[1] - R->features[1]);
      const double qs = hypot(Q->features[0] - S->features[0], Q->features[1] - S->features[1]);
      EXPECT_NEAR(pr, b, 1e-6);
      EXPECT_NEAR(qs, b, 1e-6);
      // The cross's faces are a quarter of the map wide and a third of it tall.
      EXPECT_LE(fmin(fabs(pq - b - 0.25), fabs(pq - b - 1.0 / 3.0)), 1e-5) << pq;
      EXPECT_TRUE(!memcmp(P->pos, R->pos, sizeof P->pos) && !memcmp(Q->pos, S->pos, sizeof Q->pos));
      EXPECT_TRUE(!memcmp(P->normal, R->normal, sizeof P->normal));
      EXPECT_TRUE(P->ref != P->pos && !memcmp(P->ref, P->pos, sizeof P->pos));
      EXPECT_TRUE(P->owned & GEOVf_FEATURES);
    }
  }
  // A segment of points and a surface that is no bake twin are left as they are.
  BakeSegment plain(map, rows, false, 100);
  plain.surface.flags4 &= (uint8_t)~GEOf4_UV_GEO_SRF;
  ASSERT_EQ(Catch([&] { GeoSegmentExtendUVBorder(plain.segment); }), 0);
  EXPECT_EQ(plain.segment->nPols, plain.nPols);
  plain.surface.flags4 |= GEOf4_UV_GEO_SRF;
  plain.segment->flags = (uint16_t)((plain.segment->flags & ~GEOSf_VERTS_PER_POLY) | 1);
  ASSERT_EQ(Catch([&] { GeoSegmentExtendUVBorder(plain.segment); }), 0);
  EXPECT_EQ(plain.segment->nPols, plain.nPols);
  plain.segment->flags = (uint16_t)((plain.segment->flags & ~GEOSf_VERTS_PER_POLY) | 3);
}

}  // namespace
