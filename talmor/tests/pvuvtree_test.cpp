// UV polygon trees and UV-space buffers: box walks over meshes of 1 to 10^4 triangles with
// random UV boxes, small and large, against a numpy box-overlap filter of
// the same UVs; a re-sort keeps the answer; a walk without a test visits
// every surface polygon once; non-surface and two-point polygons are in no
// tree; UV-space buffers of fixture faces against tinyobjloader's UVs;
// sample meshes and the edge-list dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <brevik/db.h>
#include <talmor/mesh.h>
#include <talmor/poly.h>
#include <talmor/pvmath.h>
#include <talmor/pvtools.h>

#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

// Input is n and m, then six numbers per triangle and four per query; output is a hit count and
// the hit indexes for one query after another. float32 keeps the comparisons at the precision of
// Overlaps, and strict inequalities let touching boxes count as hits there too.
const char *const kOverlapOracle = R"(import sys
import numpy as np
t = sys.stdin.read().split()
n, m = int(t[0]), int(t[1])
uv = np.array(t[2:2 + 6 * n], dtype=np.float32).reshape(n, 3, 2)
q = np.array(t[2 + 6 * n:2 + 6 * n + 4 * m], dtype=np.float32).reshape(m, 4)
lo, hi = uv.min(axis=1), uv.max(axis=1)
out = []
for a in q:
    hit = np.nonzero(~((hi[:, 0] < a[0]) | (lo[:, 0] > a[2]) | (hi[:, 1] < a[1]) | (lo[:, 1] > a[3])))[0]
    out += [len(hit)] + [int(i) for i in hit]
print(' '.join(str(x) for x in out))
)";

// User data handed through the walk to both callbacks. The box is u min, v min, u max, v max and
// matters only when Overlaps is passed; found must be set because Collect writes through it, while
// order may be null.
struct Query {
  float box[4];
  std::set<Polygon *> *found;
  std::vector<Polygon *> *order;
};

// Looks at u and v and ignores the third coordinate. With a box of {0, 0, 1, 1}, a node spanning u
// 1 to 2 still overlaps, since 1 > 1 is false.
int32_t Overlaps(void *data, const float min[3], const float max[3]) {
  const float *b = ((Query *)data)->box;
  return !(max[0] < b[0] || min[0] > b[2] || max[1] < b[1] || min[1] > b[3]);
}
// The set insert fails for a polygon already seen, which turns a double visit into a test failure.
// Returning 0 lets the walk go on to the next polygon.
int32_t Collect(void *data, void *, Polygon *p, void *) {
  Query *q = (Query *)data;
  EXPECT_TRUE(q->found->insert(p).second) << "visited twice";
  if (q->order)
    q->order->push_back(p);
  return 0;
}

}  // namespace

TEST(UVPolyTree, BoxWalksEqualANumpyOverlapFilter) {
  for (int n : {1, 4, 5, 100, 10000}) {
    SCOPED_TRACE(n);
    Mesh *mesh = MeshCreate();
    VMap *uv = VMapFindPublic(mesh, VMAP_TXUV, "texture", 1);
    PolyType *face = PolyTypeCodeLookup(POLYTYPE_FACE_CODE);
    // Seeding from n gives a mesh size the same triangles and queries on a repeated run, so a
    // failure can be reproduced.
    std::mt19937 rng(108 + n);
    std::uniform_real_distribution<float> unit(0, 1), small(0, 0.02f);
    std::vector<Polygon *> polys;
    std::string input = std::to_string(n) + " 40 ";
    std::vector<double> values;
    for (int i = 0; i < n; i++) {
      // Triangles 0, 97, 194 and so on are twenty times larger than the rest, so the tree has to
      // hold wide boxes among narrow ones. With n = 100 that makes two large triangles.
      float cu = unit(rng), cv = unit(rng), r = i % 97 == 0 ? 0.4f : 0.02f;
      Vertex *v[3];
      for (int k = 0; k < 3; k++) {
        // A triangle gets three vertices of its own. The UVs are set per vertex, so a shared
        // vertex would let a later triangle overwrite a corner that the oracle has already been
        // given.
        const double p[3] = {double(i), double(k), 0};
        v[k] = MeshNewVertex(mesh, p);
        const float c[2] = {cu + r * (2 * unit(rng) - 1), cv + r * (2 * unit(rng) - 1)};
        VMapSet(uv, v[k], c);
        values.push_back(c[0]);
        values.push_back(c[1]);
      }
      polys.push_back(MeshNewPolygon(mesh, face, 3, v, 0));
    }
    // A two-point face, which no tree holds.
    Vertex *two[2] = {MeshVrtByIndex(mesh, 0), MeshVrtByIndex(mesh, 1)};
    // Left out of polys on purpose: if a walk returned it, found would hold a pointer that
    // expected lacks. It borrows two corners of the first triangle, which exist even when n is 1.
    MeshNewPolygon(mesh, face, 2, two, 0);
    std::vector<std::array<float, 4>> queries;
    for (int k = 0; k < 40; k++) {
      // s is half the side. Queries 0, 10, 20 and 30 are unit squares, the others at most 0.2
      // wide.
      float u = unit(rng), v = unit(rng), s = k % 10 == 0 ? 0.5f : small(rng) * 5;
      queries.push_back({u - s, v - s, u + s, v + s});
      for (float x : queries.back())
        values.push_back(x);
    }
    AppendNumbers(&input, values.data(), values.size());
    std::vector<double> want = RunPythonOracle(kOverlapOracle, input);
    UVPolyTree *tree = UVPolyTreeCreate(uv, mesh);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(UVPolyTreeVertexMap(tree), uv);
    // Pass 0 walks the fresh tree and pass 1 the tree after Invalidate with bit 1. The cursor
    // restarts in both, so both are held against the same oracle answers.
    for (int pass = 0; pass < 2; pass++) {
      size_t at = 0;
      for (auto &b : queries) {
        std::set<Polygon *> found, expected;
        Query q = {{b[0], b[1], b[2], b[3]}, &found, nullptr};
        ASSERT_EQ(UVPolyTreeEnumerate(tree, nullptr, Overlaps, Collect, &q), 0);
        // Stops the test when the oracle printed too little, before the count is read from past
        // the end of its output.
        ASSERT_LT(at, want.size());
        size_t count = (size_t)want[at++];
        for (size_t i = 0; i < count; i++)
          expected.insert(polys[(size_t)want[at++]]);
        EXPECT_EQ(found, expected) << pass;
      }
      UVPolyTreeInvalidate(tree, 1);
    }
    std::set<Polygon *> all;
    std::vector<Polygon *> order;
    Query every = {{0, 0, 0, 0}, &all, &order};
    ASSERT_EQ(UVPolyTreeEnumerate(tree, nullptr, nullptr, Collect, &every), 0);
    // Set equality shows that no polygon is missing and none is extra, such as the two-point one;
    // the duplicate check in Collect supplies the "once".
    EXPECT_EQ(all, std::set<Polygon *>(polys.begin(), polys.end()));
    EXPECT_EQ(UVPolyTreeEnumerate(nullptr, nullptr, nullptr, Collect, &every), KXe_BADARG);
    // UVs moved far off in u: a re-sort keeps the stored boxes, a rebuild takes the new UVs.
    for (uint32_t i = 0; i < MeshNumVrts(mesh); i++) {
      Vertex *v = MeshVrtByIndex(mesh, i);
      const float *c = VMapGet(uv, v);
      // Corners lie at most 0.4 outside the unit square, so u goes from the range -0.4 to 1.4 to
      // about 4.6 to 6.4, clear of the query below, which ends at u = 2.
      const float moved[2] = {c[0] + 5, c[1]};
      VMapSet(uv, v, moved);
    }
    // The order matters. Bit 1 must come first, while the tree still holds the old boxes and finds
    // all triangles; after the rebuild by bit 2 the old boxes are gone and nothing is found.
    for (uint32_t bits : {1u, 2u}) {
      std::set<Polygon *> inside;
      Query unit = {{-1, -1, 2, 2}, &inside, nullptr};
      UVPolyTreeInvalidate(tree, bits);
      ASSERT_EQ(UVPolyTreeEnumerate(tree, nullptr, Overlaps, Collect, &unit), 0);
      EXPECT_EQ(inside.size(), bits == 1 ? polys.size() : 0u) << bits;
    }
    UVPolyTreeDestroy(tree);
    MeshDestroy(mesh);
  }
}

namespace {

// Per face: corner count, then each corner's (u, v).
const char *const kFaceUVs = R"(
path = sys.stdin.read().split()[0]
pos, faces, mats, groups = fixture(path)
tex, tfaces = uv_fixture(path)
out = []
for tf in tfaces:
    out.append(len(tf))
    for t in tf:
        out += [float(tex[t][0]), float(tex[t][1])]
print(' '.join(repr(float(x)) for x in out))
)";

// Drops order and repeats, so outline and fill vertices can be compared with the same corner set
// whatever order they are stored in.
std::set<std::pair<float, float>> Pairs(const float *uv, uint32_t n) {
  std::set<std::pair<float, float>> out;
  for (uint32_t i = 0; i < n; i++)
    out.insert({uv[2 * i], uv[2 * i + 1]});
  return out;
}

}  // namespace

// Each face's outline and fill UVs are its corners' UVs, its triangles index
// its own fill vertices, its box spans them; flags select the arrays; a
// two-point polygon has no slot; with UV symmetry off every side is 0.
TEST(UVPolyVBuf, FaceRangesHoldTheirCornerUVs) {
  for (const char *name : {"grid", "cylinder"}) {
    SCOPED_TRACE(name);
    FixtureMesh fx = LoadFixture(name);
    ASSERT_NE(fx.uv, nullptr);
    Vertex *two[2] = {fx.points[0], fx.points[1]};
    // The polygon joins the mesh but not fx.polygons, so the loop over faces skips it and it is
    // looked up separately at the end.
    Polygon *line = MeshNewPolygon(fx.mesh, PolyTypeCodeLookup(POLYTYPE_FACE_CODE), 2, two, 0);
    std::vector<double> want = RunPythonOracle((std::string(kPyFixtures) + kFaceUVs).c_str(), FixturePath(name));
    // Bit 0 selects the outline array, bit 1 the fill vertices with their triangles. With 0 a
    // buffer object is still returned, but it has no arrays and no boxes.
    for (uint32_t flags : {0u, 1u, 2u, 3u}) {
      SCOPED_TRACE(flags);
      UVPolyVBuf *buf = UVPolyVBufCreate(fx.uv, 0, flags);
      ASSERT_NE(buf, nullptr);
      // The start value 9 proves that the getters write a count even when they return null: an
      // unselected array sums to 0 below, and a total left at 9 would not match.
      uint32_t total[3] = {9, 9, 9};
      const float *allWire = UVPolyVBufGetAllWire(buf, &total[0]);
      const float *allFill = UVPolyVBufGetAllFill(buf, &total[1]);
      const uint32_t *allTris = UVPolyVBufGetAllIndex(buf, &total[2]);
      EXPECT_EQ(allWire != nullptr, (flags & 1) != 0);
      EXPECT_EQ(allFill != nullptr, (flags & 2) != 0);
      EXPECT_EQ(allTris != nullptr, (flags & 2) != 0);
      size_t at = 0;
      uint32_t sums[3] = {0, 0, 0};
      for (Polygon *p : fx.polygons) {
        int corners = (int)want[at];
        std::set<std::pair<float, float>> uv;
        float lo[2] = {1e30f, 1e30f}, hi[2] = {-1e30f, -1e30f};
        for (int k = 0; k < corners; k++) {
          float c[2] = {(float)want[at + 1 + 2 * k], (float)want[at + 2 + 2 * k]};
          uv.insert({c[0], c[1]});
          for (int a = 0; a < 2; a++)
            lo[a] = std::min(lo[a], c[a]), hi[a] = std::max(hi[a], c[a]);
        }
        // The cursor moves past the count and the u, v pairs before the early continue for flags
        // 0, so the next face reads its own record. A quad takes 1 + 8 = 9 numbers.
        at += 1 + 2 * (size_t)corners;
        uint32_t n[3] = {0, 0, 0};
        const float *wire = UVPolyVBufGetPolyWire(buf, p, &n[0]);
        const float *fill = UVPolyVBufGetPolyFill(buf, p, &n[1]);
        const uint32_t *tris = UVPolyVBufGetPolyIndex(buf, p, &n[2]);
        float mn[2] = {-7, -7}, mx[2] = {-7, -7};
        int32_t boxed = UVPolyVBufGetMinMax(buf, p, mn, mx);
        if (!flags) {
          EXPECT_EQ(boxed, 0);
          continue;
        }
        ASSERT_EQ(boxed, 1);
        // Compared without tolerance, because the box must consist of the very floats found among
        // the corners.
        EXPECT_TRUE(mn[0] == lo[0] && mn[1] == lo[1] && mx[0] == hi[0] && mx[1] == hi[1]);
        if (flags & 1) {
          ASSERT_NE(wire, nullptr);
          EXPECT_EQ(Pairs(wire, n[0]), uv);
          // The polygon's pointer must lie inside the shared array, right behind the faces handled
          // so far. sums counts vertices at two floats apiece, and is raised only after these
          // address checks.
          EXPECT_EQ(wire, allWire + 2 * sums[0]);
        }
        if (flags & 2) {
          ASSERT_NE(fill, nullptr);
          EXPECT_EQ(Pairs(fill, n[1]), uv);
          // The index count is in triangles, not in indices: a quad gives 2, and the next face's
          // indices start 2 * 3 = 6 entries further on.
          EXPECT_EQ(n[2], uint32_t(corners - 2));
          EXPECT_EQ(tris, allTris + 3 * sums[2]);
          EXPECT_EQ(fill, allFill + 2 * sums[1]);
        }
        for (int s = 0; s < 3; s++)
          sums[s] += n[s];
        EXPECT_EQ(UVPolyVBufSymTestSide(buf, p), 0);
      }
      for (int s = 0; s < 3; s++)
        EXPECT_EQ(sums[s], total[s]) << s;
      // A polygon without a slot gives null and leaves the caller's count as it was, which the odd
      // start value makes visible.
      uint32_t untouched = 77;
      EXPECT_EQ(UVPolyVBufGetPolyWire(buf, line, &untouched), nullptr);
      EXPECT_EQ(untouched, 77u);
      UVPolyVBufDestroy(buf);
    }
    MeshDestroy(fx.mesh);
  }
}

namespace {

std::vector<std::string> gLines;
// The callback carries no user pointer, so the lines go to a global; storing a std::string keeps
// the text after the callback has returned.
void Capture(const char *, const char *line) { gLines.push_back(line); }

}  // namespace

// Sample meshes: counts 1, 2, 3 in order, a name registered twice finds the
// first mesh, names match by case, indexes outside the list give null; the
// list destroys its meshes at shut-down (ASan sees no leak).
TEST(SampleMeshes, RegisterInOrderAndLookUpByExactName) {
  // Counts and indexes are taken relative to what is already registered, so the test does not need
  // an empty list.
  int32_t base = SampleMeshCount();
  Mesh *m[3] = {MeshCreate(), MeshCreate(), MeshCreate()};
  const char *names[3] = {"Sphere", "Cube", "Sphere"};
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(AddSampleMesh(m[i], names[i]), base + i + 1);
  EXPECT_EQ(SampleMeshLookup("Sphere"), m[0]);
  EXPECT_EQ(SampleMeshLookup("Cube"), m[1]);
  EXPECT_EQ(SampleMeshLookup("cube"), nullptr);
  // Indexes start at 0, so the second mesh is at base + 1 and the count itself is the first index
  // outside the list. The third mesh keeps its own slot although its name is taken.
  EXPECT_EQ(SampleMeshByIndex(base + 1), m[1]);
  EXPECT_STREQ(SampleMeshName(base + 2), "Sphere");
  EXPECT_EQ(SampleMeshByIndex(SampleMeshCount()), nullptr);
  EXPECT_EQ(SampleMeshName(-1), nullptr);
}

// The edge dump prints one line per node with its direction, then each point
// once with its position, however many edges share it.
TEST(EdgeDumpList, PrintsNodesThenEachPointOnce) {
  Mesh *mesh = MeshCreate();
  const double p[3][3] = {{1, 2, 3}, {4, 5, 6}, {-1, 0.5, 0}};
  Vertex *v[3];
  for (int i = 0; i < 3; i++)
    v[i] = MeshNewVertex(mesh, p[i]);
  EList list;
  EdgeInitList(&list);
  EdgeAppend(&list, nullptr, v[0], v[1], EDGE_BACKWARD);
  EdgeAppend(&list, nullptr, v[1], v[2], EDGE_INNER);
  EdgeAppend(&list, nullptr, v[2], v[0], 0);
  // The debug level is raised to 2 for the dump and put back afterwards, and the capture is
  // removed before the checks, so later tests see the former state.
  int32_t level = DBlevel();
  DBenable(2);
  gLines.clear();
  DBcapture(Capture);
  EdgeDumpList(mesh, &list);
  DBcapture(nullptr);
  DBenable(level);
  // Three nodes and three points. The closed triangle names six edge ends, so printing a point per
  // edge would give nine lines.
  ASSERT_EQ(gLines.size(), 6u);
  EXPECT_NE(gLines[0].find(" <-- "), std::string::npos) << gLines[0];
  EXPECT_NE(gLines[1].find(" <-> "), std::string::npos) << gLines[1];
  EXPECT_NE(gLines[2].find(" ||| "), std::string::npos) << gLines[2];
  // The nodes were appended with a null source, which prints as "(nil)" and 0.
  EXPECT_NE(gLines[0].find("src:(nil)(0)"), std::string::npos) << gLines[0];
  EXPECT_NE(gLines[3].find("\t1.000000 2.000000 3.000000"), std::string::npos) << gLines[3];
  EXPECT_NE(gLines[4].find("\t4.000000 5.000000 6.000000"), std::string::npos) << gLines[4];
  EXPECT_NE(gLines[5].find("\t-1.000000 0.500000 0.000000"), std::string::npos) << gLines[5];
  EdgeFreeList(&list);
  MeshDestroy(mesh);
}
