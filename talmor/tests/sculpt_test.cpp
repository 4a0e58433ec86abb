// Sculpt strokes: attaching, the delta lists of touched points and
// polygons, and their closing over one ring, checked against networkx.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "faultinject.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

// The pointers are plain handles into the mesh: nothing here frees them, and they are of no use
// once the test calls MeshDestroy. Point (x, y) is v[y * n + x] and quad (x, y) is f[y * (n - 1) +
// x].
struct Grid {
  Mesh *mesh;
  std::vector<Vertex *> v;
  std::vector<Polygon *> f;
};

// An n x n grid of points with (n-1)^2 quads.
Grid MakeGrid(int n) {
  Grid g;
  g.mesh = MeshCreate();
  for (int y = 0; y < n; y++)
    for (int x = 0; x < n; x++) {
      double p[3] = {double(x), double(y), 0};
      g.v.push_back(MeshNewVertex(g.mesh, p));
    }
  for (int y = 0; y + 1 < n; y++)
    for (int x = 0; x + 1 < n; x++) {
      // Corners go round the quad, so consecutive ones share an edge: with n = 3 the first quad is
      // 0, 1, 4, 3. The oracle joins them as a cycle, and a zigzag order would give it diagonals
      // as edges.
      Vertex *q[4] = {g.v[y * n + x], g.v[y * n + x + 1], g.v[(y + 1) * n + x + 1],
                      g.v[(y + 1) * n + x]};
      g.f.push_back(MeshNewPolygon(g.mesh, Face(), 4, q, 0));
    }
  MeshChangeEvent(g.mesh, 0x3);
  return g;
}

// The closed region from the faces and edges of the mesh, in graph terms.
const char *kRegion = R"PY(
import sys
from collections import Counter
import networkx as nx
lines = sys.stdin.read().splitlines()
seeds = [int(t) for t in lines[0].split()]
faces = [tuple(int(t) for t in l.split()) for l in lines[1:] if l.strip()]
G = nx.Graph()
for f in faces:
    nx.add_cycle(G, f)
S = set(seeds)
first = [i for i, f in enumerate(faces) if S & set(f)]
A = set(v for i in first for v in faces[i]) - S
M = S | A
polys = sorted(i for i, f in enumerate(faces) if M & set(f))
context = Counter(n for a in A for n in G.neighbors(a) if n not in M)
out = [(1, i) for i in polys] + [(2, v) for v in sorted(M)]
out += [(3, v) for v, c in sorted(context.items()) for _ in range(c)]
print(" ".join("%d %d" % p for p in out))
)PY";

// The closed region is the seeds plus all corners of the faces that touch them. The result lists
// every polygon touching that region, its points, and the outside points one edge away from the
// added ring. A lone interior seed would give 9 region points, 16 polygons and 12 context points.
TEST(SculptStroke, TheClosedRegionIsWhatNetworkxFindsOnTheFacesAndEdges) {
  const int n = 50;
  Grid g = MakeGrid(n);
  Mesh *stroke = MeshStrokeCreate(g.mesh);
  ASSERT_NE(stroke, nullptr);
  EXPECT_EQ(MeshSetStroke(g.mesh, stroke, 0, nullptr), 0);
  EXPECT_EQ(MeshIsStroke(stroke), 1);
  // Two neighbours at a corner, two points near each other in the middle, one on the last row and
  // one on the last column. The rings of (25, 25) and (27, 27) meet at (26, 26), so (27, 25) and
  // (25, 27) each border both rings; the check for doubled context points below depends on this.
  std::vector<int> seeds = {0, 1, 25 * n + 25, 27 * n + 27, 49 * n + 10, 12 * n + 49};
  for (int s : seeds)
    MeshStrokeAddVertex(stroke, g.v[s]);
  MeshStrokeAddVertex(stroke, g.v[0]);  // a second time: nothing
  EXPECT_EQ(MeshStrokeVertexList(stroke)->count, seeds.size());
  EXPECT_EQ(stroke->deltaMode, 2u);
  MeshStrokeEndDeltas(stroke, 1);

  std::map<Vertex *, int> pi;
  std::map<Polygon *, int> fi;
  for (size_t i = 0; i < g.v.size(); i++)
    pi[g.v[i]] = (int)i;
  std::string input;
  for (int s : seeds)
    input += std::to_string(s) + " ";
  input += "\n";
  // One line per face in index order, because the oracle names a polygon by its line's position
  // after the seed line.
  for (size_t i = 0; i < g.f.size(); i++) {
    fi[g.f[i]] = (int)i;
    for (int k = 0; k < 4; k++)
      input += std::to_string(pi[g.f[i]->vertices[k]]) + " ";
    input += "\n";
  }
  std::vector<double> want = RunPythonOracle(kRegion, input);
  // Multisets ignore the order of the lists but still count a context point that stands twice.
  std::multiset<std::pair<int, int>> wanted, got;
  // The oracle prints flat pairs of kind and index: 1 for a polygon, 2 for a region point, 3 for a
  // context point.
  for (size_t i = 0; i + 1 < want.size(); i += 2)
    wanted.insert({int(want[i]), int(want[i + 1])});
  const Ord *polys = MeshStrokePolygonList(stroke);
  for (uint32_t i = 0; i < polys->count; i++) {
    Polygon *p = (Polygon *)polys->elements[i];
    EXPECT_TRUE(p->hdr.marks & MESH_MARK_DELTA);
    got.insert({1, fi.at(p)});
  }
  const Ord *pts = MeshStrokeVertexList(stroke);
  for (uint32_t i = 0; i < pts->count; i++) {
    Vertex *v = (Vertex *)pts->elements[i];
    // Region and context points share one list; only the delta mark tells them apart.
    got.insert({(v->hdr.marks & MESH_MARK_DELTA) ? 2 : 3, pi.at(v)});
  }
  ASSERT_GT(wanted.size(), 100u);
  EXPECT_EQ(got, wanted);
  // Some context point neighbours two closing points and stands twice.
  bool twice = false;
  for (auto &e : wanted)
    twice |= e.first == 3 && wanted.count(e) == 2;
  EXPECT_TRUE(twice);
  MeshSetStroke(g.mesh, nullptr, 0, nullptr);
  MeshDestroy(g.mesh);
}

int gInvalCalls;
// The return value shows which arguments arrived: 5 for a deform stroke, otherwise the caller's
// arg as a number.
int32_t Inval(void *data, Mesh *stroke, int32_t deform, void *arg) {
  gInvalCalls++;
  EXPECT_EQ(data, &gInvalCalls);
  (void)stroke;
  return deform ? 5 : (int32_t)(intptr_t)arg;
}

TEST(SculptStroke, AttachingFlagsAndFindingStrokes) {
  Grid g = MakeGrid(3);
  Grid other = MakeGrid(2);
  Mesh *stroke = MeshStrokeCreate(g.mesh);
  Mesh *foreign = MeshStrokeCreate(other.mesh);
  EXPECT_EQ(MeshStroke(g.mesh), nullptr);
  EXPECT_EQ(MeshIsStroke(stroke), 0);
  EXPECT_EQ(MeshHasStroke(g.mesh), stroke);  // not attached, found in the chain
  MeshStrokeSetInvalFunc(Inval, &gInvalCalls);
  EXPECT_EQ(MeshSetStroke(g.mesh, stroke, 1, nullptr), 5);
  EXPECT_EQ(MeshStroke(g.mesh), stroke);
  EXPECT_EQ(MeshStrokeIsDeform(g.mesh), 1);
  // The callback still runs on this refused attach, with deform 0 and arg 7, which makes the
  // second call counted below.
  EXPECT_EQ(MeshSetStroke(g.mesh, foreign, 0, (void *)7), 7);  // another mesh's: detaches
  EXPECT_EQ(MeshStroke(g.mesh), nullptr);
  EXPECT_EQ(MeshStrokeIsDeform(g.mesh), 0);
  EXPECT_EQ(gInvalCalls, 2);
  // The callback is registered without a mesh, so it is removed here rather than left set for
  // later strokes.
  MeshStrokeSetInvalFunc(nullptr, nullptr);
  EXPECT_EQ(MeshSetStroke(g.mesh, stroke, 0, nullptr), 0);
  MeshSetStrokeMorph(g.mesh, 1);
  EXPECT_EQ(MeshStrokeMorph(g.mesh), 1);
  MeshSetStrokeMorph(g.mesh, 0);
  EXPECT_EQ(MeshStrokeMorph(g.mesh), 0);

  // Delta polygons only: closing without expand only completes the mode.
  MeshStrokeAddPolygon(stroke, g.f[0], 1);
  MeshStrokeAddPolygon(stroke, g.f[0], 0);
  EXPECT_EQ(MeshStrokePolygonList(stroke)->count, 1u);
  EXPECT_EQ(MeshStrokeVertexList(stroke)->count, 0u);
  // The stroke took its own position of each point of the polygon.
  VMap *own = stroke->editablePositions ? stroke->editablePositions : VMapByIndex(stroke, VMAP_OPOS, 0);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->hdr.mesh, stroke);
  // One entry per corner of the quad; adding the polygon a second time made no more.
  EXPECT_EQ(VMapNumEntries(own), 4u);
  MeshStrokeEndDeltas(stroke, 0);
  EXPECT_EQ(stroke->deltaMode, 2u);
  EXPECT_EQ(MeshStrokeVertexList(stroke)->count, 0u);
  MeshStrokeClearDeltas(stroke);
  EXPECT_EQ(MeshStrokePolygonList(stroke)->count, 0u);

  // Collecting only in mode 1.
  for (uint32_t mode : {0u, 2u}) {
    g.mesh->deltaMode = mode;
    MeshDeltaAddPolygon(g.mesh, g.f[1]);
    EXPECT_EQ(g.mesh->deltaPolygons.count, 0u);
  }
  g.mesh->deltaMode = 1;
  MeshDeltaAddPolygon(g.mesh, g.f[1]);
  MeshDeltaAddPolygon(g.mesh, g.f[1]);
  MeshDeltaAddPolygon(g.mesh, g.f[3]);  // shares two points with f[1]
  EXPECT_EQ(g.mesh->deltaPolygons.count, 2u);
  // f[1] has points 1, 2, 5, 4 and f[3] has 4, 5, 8, 7; with 4 and 5 counted once, six remain.
  EXPECT_EQ(g.mesh->deltaPoints.count, 6u);
  g.mesh->deltaMode = 0;
  MeshSetStroke(g.mesh, nullptr, 0, nullptr);
  MeshDestroy(g.mesh);
  MeshDestroy(other.mesh);
}

}  // namespace
