// ctest label: thread (also run under ThreadSanitizer)
// UV seam maps of OBJ fixtures: a cube unwrapped as a cross and the UV
// sphere, whose seams python3-tinyobjloader finds (edges of two faces whose
// UVs differ); the twins, the point across a seam by numpy's affine map of
// the two sides, the weights of the seam blend, the maps of shader-tree
// items, and rebuilds on the main thread while eight threads look up.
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
#include <talmor/imesh.h>
#include <talmor/mbin.h>
#include <talmor/pvmath.h>
#include <talmor/shade.h>

#include "../imesh/imeshseam.h"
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
    if (!strcmp(fixture, "crosscube"))
      EXPECT_EQ(want.size(), 7u);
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

}  // namespace
