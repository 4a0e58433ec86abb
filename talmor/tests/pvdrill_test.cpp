// The solid drill on the cubes [0,2]^3 (target) and [1,3]^3 (operand): the
// remaining surface areas of the cutting modes and the volumes of the
// boolean modes against their closed forms (areas and divergence-theorem
// volumes by numpy, every edge of a boolean result held by two polygons),
// bent target faces, the maps the booleans carry, the booleans of the cube
// and an icosphere against qhull, the open-mesh code, a monitor that stops
// the drill, and the symmetry switch restored after success and failure.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <brevik/ckpt.h>
#include <brevik/xcom.h>
#include <talmor/imesh.h>
#include <talmor/pvedit.h>
#include <talmor/proc.h>
#include <talmor/pvmath.h>
#include <talmor/tpipe.h>

#include "../../pvedit/pveditint.h"
#include "faultinject.h"
#include "imeshtest.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

// An axis-aligned cube [lo, hi]^3 of six outward-wound quads, or without its
// top face (open); lift raises the corner (hi, hi, hi) along z, bending
// the top face (the two side faces there stay flat).  Engine code: it may
// raise, so it holds no container.
void AddCube(Mesh *m, double lo, double hi, bool open = false, double lift = 0) {
  Vertex *v[8];
  for (int i = 0; i < 8; i++) {
    double p[3] = {i & 1 ? hi : lo, i & 2 ? hi : lo, i & 4 ? hi : lo};
    if (i == 7)
      p[2] += lift;
    v[i] = MeshNewVertex(m, p);
  }
  const int faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                           {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (int f = 0; f < (open ? 5 : 6); f++) {
    Vertex *q[4] = {v[faces[f][0]], v[faces[f][1]], v[faces[f][2]], v[faces[f][3]]};
    MeshNewPolygon(m, Face(), 4, q, 0);
  }
}

// The live polygons of a mesh for the oracle: one line per polygon, its
// point count, 1 when it carries the material tag (or passes the test
// given), then per point its index (by address) and position.
std::string Describe(Mesh *m, const char *material,
                     const std::function<bool(Polygon *)> &picked = nullptr) {
  std::map<Vertex *, int> index;
  std::string text;
  char buf[64];
  for (Polygon *p : LivePolygons(m)) {
    const char *tag = TagText(p, PTAG_MATR);
    bool tagged = picked ? picked(p) : material && tag && !strcmp(tag, material);
    snprintf(buf, sizeof buf, "%d %d", p->vertexCount, tagged ? 1 : 0);
    text += buf;
    for (int k = 0; k < p->vertexCount; k++) {
      Vertex *v = p->vertices[k];
      int id = index.emplace(v, (int)index.size()).first->second;
      float f[3];
      MeshVertexPosF(m, v, f);
      snprintf(buf, sizeof buf, " %d %.9g %.9g %.9g", id, f[0], f[1], f[2]);
      text += buf;
    }
    text += "\n";
  }
  return text + "end\n";
}

// Per mesh: total area, area of the tagged polygons, the signed volume, the
// least and the most polygons holding one edge, and the polygon count.
const char *const kSolidOracle = R"(
import sys
import numpy as np
from collections import Counter
def area_normal(p):
    c = np.zeros(3)
    for i in range(len(p)):
        c += np.cross(p[i], p[(i + 1) % len(p)])
    return 0.5 * c
out = []
polys = []
for line in sys.stdin.read().split('\n'):
    if line.strip() == 'end':
        total = tagged = volume = 0.0
        edges = Counter()
        for tag, ids, p in polys:
            an = area_normal(p)
            a = np.linalg.norm(an)
            total += a
            tagged += a if tag else 0.0
            volume += np.dot(p[0], an) / 3.0
            for i in range(len(ids)):
                edges[frozenset((ids[i], ids[(i + 1) % len(ids)]))] += 1
        uses = list(edges.values()) or [0]
        out += [total, tagged, volume, min(uses), max(uses), len(polys)]
        polys = []
        continue
    f = line.split()
    if not f:
        continue
    n, tag = int(f[0]), int(f[1])
    ids = [int(f[2 + 4 * k]) for k in range(n)]
    p = np.array([[float(x) for x in f[3 + 4 * k:6 + 4 * k]] for k in range(n)])
    polys.append((tag, ids, p))
print(' '.join('%.17g' % x for x in out))
)";

// How an execution searches its meshes: private box trees, or their cached
// meta-data on the target itself or on an instance over it (merged after).
enum class Search { kPrivateTrees, kMetaData, kMetaDataInstance };
const Search kSearches[] = {Search::kPrivateTrees, Search::kMetaData, Search::kMetaDataInstance};

struct DrillRun {
  Mesh *target = MeshCreate();
  Mesh *operand = MeshCreate();
  SolidDrill *drill = SolidDrillCreate();
  Search search = Search::kMetaData;
  DrillRun(bool openTarget = false, double lift = 0) {
    AddCube(target, 0, 2, openTarget, lift);
    AddCube(operand, 1, 3);
  }
  ~DrillRun() {
    SolidDrillDestroy(drill);
    MeshDestroy(target);
    MeshDestroy(operand);
  }
  KxResult Run(uint32_t mode, const char *material = nullptr, XObject monitor = nullptr,
               PModelElementGroup *group = nullptr) {
    EXPECT_EQ(SolidDrillAddMesh(drill, operand, nullptr), 0);
    SolidDrillSetElementGroup(drill, group);
    Mesh *inst = search == Search::kMetaDataInstance ? MeshInstCreate(target, 0) : target;
    EXPECT_EQ(SolidDrillSetExecuteMesh(drill, inst, nullptr, 0), 0);
    drill->privateSearch = search == Search::kPrivateTrees;
    KxResult r = SolidDrillExecute(drill, mode, material, monitor);
    EXPECT_EQ(SolidDrillFinalize(drill), 0);
    if (inst != target)
      MeshInstMerge(inst);
    return r;
  }
};

// Every mode on the overlapping cubes against its closed form: areas for
// the cutting modes, volumes and closed surfaces for the booleans; alike
// whether the meshes are searched through private trees or their meta-data,
// and on an instance over the target (whose source is then the snapshot).
TEST(SolidDrill, ModesOnOverlappingCubesMatchClosedForms) {
  struct Want {
    double area, tagged, volume;
    bool closed;
  };
  // Target [0,2]^3 (area 24, volume 8), operand [1,3]^3, overlap [1,2]^3.
  // The material goes to the target pieces inside in mode 2 and to the
  // operand pieces the boolean modes keep (modes 4 to 6).
  const Want want[8] = {
      {3, 0, 0, false},    // keep inside: three unit squares
      {21, 0, 0, false},   // keep outside
      {24, 3, 0, false},   // stencil: the inside part tagged
      {24, 0, 8, true},    // cut only
      {42, 9, 15, true},   // union: three L-shaped operand pieces
      {6, 3, 1, true},     // intersection: the unit cube
      {24, 3, 7, true},    // subtraction
      {48, 0, 16, false},  // cut and merged: both surfaces whole
  };
  std::string input;
  std::vector<uint32_t> counts;
  for (Search search : kSearches)
    for (uint32_t mode = 0; mode < 8; mode++) {
      SCOPED_TRACE(mode);
      DrillRun d;
      d.search = search;
      EXPECT_EQ(d.Run(mode, "steel"), 0);
      counts.push_back(MeshNumPols(d.target));
      input += Describe(d.target, "steel");
    }
  std::vector<double> got = RunPythonOracle(kSolidOracle, input);
  ASSERT_EQ(got.size(), 6u * 8 * 3);
  for (uint32_t run = 0; run < 8 * 3; run++) {
    const uint32_t mode = run % 8;
    const double *g = &got[6 * run];
    SCOPED_TRACE(::testing::Message() << "search " << run / 8 << " mode " << mode);
    EXPECT_NEAR(g[0], want[mode].area, 1e-5);
    EXPECT_NEAR(g[1], want[mode].tagged, 1e-5);
    if (want[mode].closed) {
      EXPECT_EQ(g[3], 2) << "an edge with one polygon";
      EXPECT_EQ(g[4], 2) << "an edge with more than two polygons";
    }
    if (mode >= 3) {
      EXPECT_NEAR(g[2], want[mode].volume, 1e-5);
    }
  }
  for (uint32_t k = 0; k < 3; k++) {
    SCOPED_TRACE(k);
    EXPECT_GT(counts[8 * k + 3], 6u);  // cut only: more polygons, same surface
    // Merged: the two surfaces meet along their intersection, four polygons
    // at each edge of it, two elsewhere.
    EXPECT_EQ(got[6 * (8 * k + 7) + 3], 2);
    EXPECT_EQ(got[6 * (8 * k + 7) + 4], 4);
  }
}

// The element group: its four lists by name, and what an execution puts in
// them.  Areas of each polygon list by the numpy oracle (the cut-off or
// copied part of the cubes is three unit squares); the intersecting edges
// are the six unit segments where the operand's faces cross the target's,
// each still an edge of the result.
TEST(SolidDrill, ElementGroupListsWhereEachPolygonCameFrom) {
  const char *const names[4] = {"intersecting", "geometry", "driver", "stencil"};
  struct Want {
    uint32_t mode;
    double geometry, driver, stencil;
  };
  const Want want[] = {{1, 21, 0, 0}, {2, 24, 0, 3}, {6, 21, 3, 0}, {4, 21, 21, 0}};
  std::string input;
  std::vector<double> lengths;
  for (const Want &w : want) {
    SCOPED_TRACE(w.mode);
    PModelElementGroup *group = SolidDrillCreateElementGroup();
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(PModelElementGroupCount(group, 1), 4u);
    for (int i = 0; i < 4; i++) {
      const char *name = nullptr, *id = nullptr;
      EXPECT_EQ(PModelElementGroupName(group, i, &name, 1), 0);
      EXPECT_EQ(PModelElementGroupUserName(group, i, &id, 1), 0);
      EXPECT_STREQ(name, names[i]);
      EXPECT_EQ(std::string(id ? id : ""), std::string("@poly.solidDrill@") + names[i] + "@");
    }
    DrillRun d;
    EXPECT_EQ(d.Run(w.mode, "steel", nullptr, group), 0);
    for (int list = 1; list < 4; list++)
      input += Describe(d.target, nullptr, [&](Polygon *p) {
        return PModelElementGroupTest(group, list, p, 1) == 0;
      });
    // Every listed cut edge lies where the surfaces cross: one coordinate
    // at the target's side 2, another at the operand's side 1.
    MeshEdgeTable *edges = MeshEdgesValidate(d.target);
    double length = 0;
    for (MeshEdge *e = MeshIterateEdges(edges, nullptr); e; e = MeshIterateEdges(edges, e)) {
      if (PModelElementGroupTest(group, 0, e, 1) != 0)
        continue;
      float a[3], b[3];
      MeshVertexPosF(d.target, e->a, a);
      MeshVertexPosF(d.target, e->b, b);
      int twos = 0, ones = 0;
      for (int c = 0; c < 3; c++) {
        double mid = 0.5 * (a[c] + b[c]);
        twos += fabs(mid - 2) < 1e-6, ones += fabs(mid - 1) < 1e-6;
      }
      EXPECT_TRUE(twos == 1 && ones == 1) << a[0] << " " << a[1] << " " << a[2];
      length += sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                     (a[2] - b[2]) * (a[2] - b[2]));
    }
    lengths.push_back(length);
    SolidDrillSetElementGroup(d.drill, nullptr);
    PModelElementGroupDestroy(group);
  }
  std::vector<double> got = RunPythonOracle(kSolidOracle, input);
  ASSERT_EQ(got.size(), 6u * 3 * 4);
  for (size_t k = 0; k < 4; k++) {
    SCOPED_TRACE(want[k].mode);
    const double *g = &got[18 * k];
    EXPECT_NEAR(g[0 * 6 + 1], want[k].geometry, 1e-5);
    EXPECT_NEAR(g[1 * 6 + 1], want[k].driver, 1e-5);
    EXPECT_NEAR(g[2 * 6 + 1], want[k].stencil, 1e-5);
    EXPECT_NEAR(lengths[k], 6, 1e-5);
  }
}

// The largest distance of a polygon's points from the plane of its first
// corner, by the oracle: the merged surfaces must be made of flat polygons.
const char *const kFlatnessOracle = R"(
import sys
import numpy as np
worst = 0.0
for line in sys.stdin.read().split('\n'):
    f = line.split()
    if len(f) < 2 or f[0] == 'end':
        continue
    n = int(f[0])
    p = np.array([[float(x) for x in f[3 + 4 * k:6 + 4 * k]] for k in range(n)])
    if n < 4:
        continue
    c = p - p.mean(axis=0)
    normal = np.linalg.svd(c)[2][-1]
    worst = max(worst, float(np.abs(c @ normal).max()))
print('%.17g' % worst)
)";

// A target cube whose corner (2, 2, 2) is raised to z = 2.4: its top face
// is bent and crosses the operand [1.1,3.1]^3.  The booleans cut it as its
// triangles, so each result is closed and made of flat polygons,
// and the volumes keep the set identities: union + intersection = both
// surfaces merged (mode 7), and intersection + subtraction = the target
// alone (mode 7 less the operand's 8).
TEST(SolidDrill, BentTargetFacesAreCutAsTheirTriangles) {
  std::string input;
  for (uint32_t mode = 4; mode < 8; mode++) {
    SCOPED_TRACE(mode);
    DrillRun d(false, 0.4);
    MeshClear(d.operand);
    AddCube(d.operand, 1.1, 3.1);
    EXPECT_EQ(d.Run(mode), 0);
    input += Describe(d.target, nullptr);
  }
  std::vector<double> got = RunPythonOracle(kSolidOracle, input);
  ASSERT_EQ(got.size(), 6u * 4);
  double v4 = got[2], v5 = got[8], v6 = got[14], v7 = got[20];
  EXPECT_NEAR(v4 + v5, v7, 1e-5);
  EXPECT_NEAR(v5 + v6, v7 - 8, 1e-5);
  EXPECT_GT(v7 - 8, 8.2);  // the raised corner adds volume to the cube's 8
  EXPECT_LT(v7 - 8, 8.8);
  for (int k = 0; k < 3; k++) {
    SCOPED_TRACE(4 + k);
    EXPECT_EQ(got[6 * k + 3], 2) << "an edge with one polygon";
    EXPECT_EQ(got[6 * k + 4], 2) << "an edge with more than two polygons";
  }
  EXPECT_EQ(got[6 * 3 + 3], 2);
  EXPECT_LT(RunPythonOracle(kFlatnessOracle, input)[0], 1e-5);
}

// The same bent cube beside an operand that does not touch it (all of it
// lies where x + y >= 5, the cube where x + y <= 4) although its box meets
// the bent top face's box: its triangles are neither cut nor dropped in
// modes 4, 6 and 7, so the face comes back as it was, and with it the five
// flat ones; in mode 5 everything of the target is outside and goes.
TEST(SolidDrill, BentFacesThatNothingCutsComeBackWhole) {
  struct Want {
    uint32_t mode, polygons;
    bool targetKept;
  };
  const Want want[] = {{4, 10, true}, {5, 0, false}, {6, 6, true}, {7, 10, true}};
  for (const Want &w : want) {
    SCOPED_TRACE(w.mode);
    DrillRun d(false, 0.4);
    MeshClear(d.operand);
    const double p[4][3] = {{1.5, 3.5, 1}, {4, 1, 1}, {4, 3.5, 1}, {3, 3, 3}};
    Vertex *v[4];
    for (int i = 0; i < 4; i++)
      v[i] = MeshNewVertex(d.operand, p[i]);
    const int faces[4][3] = {{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {2, 0, 3}};
    for (const auto &f : faces) {
      Vertex *q[3] = {v[f[0]], v[f[1]], v[f[2]]};
      MeshNewPolygon(d.operand, Face(), 3, q, 0);
    }
    std::vector<Polygon *> before = LivePolygons(d.target);
    EXPECT_EQ(d.Run(w.mode), 0);
    std::vector<Polygon *> after = LivePolygons(d.target);
    EXPECT_EQ(after.size(), w.polygons);
    size_t quads = 0;
    for (Polygon *q : after)
      quads += q->vertexCount == 4;
    EXPECT_EQ(quads, w.targetKept ? 6u : 0u);
    for (Polygon *q : before)
      EXPECT_EQ(std::count(after.begin(), after.end(), q), w.targetKept ? 1 : 0);
  }
}

// The booleans carry the values of maps the target has by name: the
// target's "uv" is (x - y, z), the operand's (x + 2y, 3z).  The operand
// [0.5,1.5]^3 lies inside the target, so nothing is cut: modes 5, 6 and 7
// copy all six of its faces (reversed in mode 6), and every corner of the
// result must read the rule of the surface its polygon came from (the
// copies are marked 0x40).
TEST(SolidDrill, CopiedOperandPolygonsKeepTheirMapValues) {
  auto fill = [](Mesh *m, bool operand) {
    VMap *uv = VMapFindPublic(m, VMAP_TXUV, "uv", 1);
    for (Vertex *v : LivePoints(m)) {
      float p[3];
      MeshVertexPosF(m, v, p);
      float value[2] = {operand ? p[0] + 2 * p[1] : p[0] - p[1], operand ? 3 * p[2] : p[2]};
      VMapSet(uv, v, value);
    }
  };
  for (uint32_t mode : {5u, 6u, 7u}) {
    SCOPED_TRACE(mode);
    DrillRun d;
    MeshClear(d.operand);
    AddCube(d.operand, 0.5, 1.5);
    fill(d.target, false);
    fill(d.operand, true);
    EXPECT_EQ(d.Run(mode), 0);
    VMap *uv = VMapFindPublic(d.target, VMAP_TXUV, "uv", 0);
    ASSERT_NE(uv, nullptr);
    int copied = 0, bad = 0;
    for (Polygon *q : LivePolygons(d.target)) {
      bool operand = (q->hdr.marks & 0x40) != 0;
      copied += operand;
      for (int k = 0; k < q->vertexCount; k++) {
        float p[3];
        MeshVertexPosF(d.target, q->vertices[k], p);
        const float *value = VMapEval(uv, q->vertices[k], q);
        float want[2] = {operand ? p[0] + 2 * p[1] : p[0] - p[1], operand ? 3 * p[2] : p[2]};
        bad += !value || fabsf(value[0] - want[0]) > 1e-5f || fabsf(value[1] - want[1]) > 1e-5f;
      }
    }
    EXPECT_EQ(copied, 6);
    EXPECT_EQ(bad, 0);
  }
}

// An icosphere of 642 points (the icosahedron split three times), radius 1,
// turned and centred at (1.6, 1.5, 1.35), outward-wound, its coordinates
// rounded to floats as the mesh keeps them: the point count, the triangle
// count, the points, the triangles' point indices.
const char *const kIcosphere = R"(
import numpy as np
t = (1 + 5 ** 0.5) / 2
p = [[-1, t, 0], [1, t, 0], [-1, -t, 0], [1, -t, 0], [0, -1, t], [0, 1, t],
     [0, -1, -t], [0, 1, -t], [t, 0, -1], [t, 0, 1], [-t, 0, -1], [-t, 0, 1]]
f = [[0, 11, 5], [0, 5, 1], [0, 1, 7], [0, 7, 10], [0, 10, 11], [1, 5, 9], [5, 11, 4],
     [11, 10, 2], [10, 7, 6], [7, 1, 8], [3, 9, 4], [3, 4, 2], [3, 2, 6], [3, 6, 8],
     [3, 8, 9], [4, 9, 5], [2, 4, 11], [6, 2, 10], [8, 6, 7], [9, 8, 1]]
p = [np.array(x, float) / np.linalg.norm(x) for x in p]
for level in range(3):
    mid = {}
    def middle(a, b):
        key = (min(a, b), max(a, b))
        if key not in mid:
            m = p[a] + p[b]
            p.append(m / np.linalg.norm(m))
            mid[key] = len(p) - 1
        return mid[key]
    g = []
    for a, b, c in f:
        ab, bc, ca = middle(a, b), middle(b, c), middle(c, a)
        g += [[a, ab, ca], [b, bc, ab], [c, ca, bc], [ab, bc, ca]]
    f = g
P = np.array(p)
def turn(axis, angle):
    c, s = np.cos(angle), np.sin(angle)
    i, j = [k for k in range(3) if k != axis]
    m = np.eye(3)
    m[i, i], m[i, j], m[j, i], m[j, j] = c, -s, s, c
    return m
P = P @ (turn(2, 0.43) @ turn(0, 0.71)).T + np.array([1.6, 1.5, 1.35])
P = P.astype(np.float32).astype(float)
F = np.array(f)
for k, (a, b, c) in enumerate(F):
    if np.dot(np.cross(P[b] - P[a], P[c] - P[a]), P[a] - [1.6, 1.5, 1.35]) < 0:
        F[k] = [a, c, b]
print(len(P), len(F), ' '.join('%.17g' % x for x in P.ravel()), ' '.join(str(i) for i in F.ravel()))
)";

// The union, intersection and difference of the cube [0,2]^3 and a convex
// solid given as its points and outward triangles: qhull's volume and area
// of the intersection (the half-spaces of both), and the parts of each
// surface inside the other by clipping its faces with the other's planes.
// Per mode 4, 5, 6: volume and area.
const char *const kConvexBooleans = R"(
import sys
import numpy as np
from scipy.spatial import ConvexHull, HalfspaceIntersection
d = sys.stdin.read().split()
nv, nf = int(d[0]), int(d[1])
P = np.array(d[2:2 + 3 * nv], float).reshape(nv, 3)
F = np.array(d[2 + 3 * nv:2 + 3 * nv + 3 * nf], int).reshape(nf, 3)
cube_faces = [np.array(q, float) for q in (
    [[0, 0, 0], [0, 2, 0], [2, 2, 0], [2, 0, 0]], [[0, 0, 2], [2, 0, 2], [2, 2, 2], [0, 2, 2]],
    [[0, 0, 0], [2, 0, 0], [2, 0, 2], [0, 0, 2]], [[0, 2, 0], [0, 2, 2], [2, 2, 2], [2, 2, 0]],
    [[0, 0, 0], [0, 0, 2], [0, 2, 2], [0, 2, 0]], [[2, 0, 0], [2, 2, 0], [2, 2, 2], [2, 0, 2]])]
cube_planes = []
for k in range(3):
    n = np.zeros(3); n[k] = 1; cube_planes.append((n, 2.0))
    n = np.zeros(3); n[k] = -1; cube_planes.append((n, 0.0))
tris = [P[f] for f in F]
planes = []
for q in tris:
    n = np.cross(q[1] - q[0], q[2] - q[0])
    n /= np.linalg.norm(n)
    planes.append((n, float(n @ q[0])))
def area(q):
    if len(q) < 3:
        return 0.0
    s = np.zeros(3)
    for i in range(len(q)):
        s += np.cross(q[i], q[(i + 1) % len(q)])
    return 0.5 * np.linalg.norm(s)
def clip(q, cut):
    q = list(q)
    for n, off in cut:
        out = []
        for i in range(len(q)):
            a, b = q[i], q[(i + 1) % len(q)]
            da, db = n @ a - off, n @ b - off
            if da <= 0:
                out.append(a)
            if (da <= 0) != (db <= 0):
                out.append(a + (b - a) * (da / (da - db)))
        q = out
        if not q:
            break
    return q
sa, va = 24.0, 8.0
sb = sum(area(q) for q in tris)
vb = sum(np.dot(q[0], np.cross(q[1] - q[0], q[2] - q[0])) for q in tris) / 6
a_in = sum(area(clip(q, planes)) for q in cube_faces)
b_in = sum(area(clip(q, cube_planes)) for q in tris)
hs = np.array([list(n) + [-off] for n, off in cube_planes + planes])
hull = ConvexHull(HalfspaceIntersection(hs, np.array([1.6, 1.5, 1.35])).intersections)
vi = hull.volume
assert abs(hull.area - (a_in + b_in)) < 1e-9 * hull.area
print(va + vb - vi, sa - a_in + sb - b_in, vi, a_in + b_in, va - vi, sa - a_in + b_in)
)";

// The booleans of the cube [0,2]^3 and a turned icosphere poking out of
// three of its faces, against qhull and face clipping: volumes and areas
// within 1e-6 relative, every result closed, with either search.
TEST(SolidDrill, BooleansOfACubeAndAnIcosphereMatchQhull) {
  std::vector<double> sphere = RunPythonOracle(kIcosphere, "");
  ASSERT_GT(sphere.size(), 2u);
  const int nv = (int)sphere[0], nf = (int)sphere[1];
  ASSERT_EQ(nv, 642);
  ASSERT_EQ(sphere.size(), 2u + 3 * nv + 3 * nf);
  std::string text, input;
  AppendNumbers(&text, sphere.data(), sphere.size());
  for (Search search : kSearches) {
    for (uint32_t mode : {4u, 5u, 6u}) {
      SCOPED_TRACE(mode);
      DrillRun d;
      d.search = search;
      MeshClear(d.operand);
      std::vector<Vertex *> v;
      for (int i = 0; i < nv; i++)
        v.push_back(MeshNewVertex(d.operand, &sphere[2 + 3 * i]));
      for (int k = 0; k < nf; k++) {
        const double *f = &sphere[2 + 3 * nv + 3 * k];
        Vertex *q[3] = {v[(int)f[0]], v[(int)f[1]], v[(int)f[2]]};
        MeshNewPolygon(d.operand, Face(), 3, q, 0);
      }
      EXPECT_EQ(d.Run(mode), 0);
      input += Describe(d.target, nullptr);
    }
  }
  std::vector<double> got = RunPythonOracle(kSolidOracle, input);
  std::vector<double> want = RunPythonOracle(kConvexBooleans, text);
  ASSERT_EQ(got.size(), 6u * 3 * 3);
  ASSERT_EQ(want.size(), 2u * 3);
  for (int run = 0; run < 3 * 3; run++) {
    const int k = run % 3;
    SCOPED_TRACE(::testing::Message() << "search " << run / 3 << " mode " << 4 + k);
    EXPECT_NEAR(got[6 * run + 2], want[2 * k], 1e-6 * want[2 * k]);
    EXPECT_NEAR(got[6 * run], want[2 * k + 1], 1e-6 * want[2 * k + 1]);
    EXPECT_EQ(got[6 * run + 3], 2) << "an edge with one polygon";
    EXPECT_EQ(got[6 * run + 4], 2) << "an edge with more than two polygons";
  }
}

// An operand whose faces pass through the target's corners: the prism
// |x - 2| + |y - 2| <= 2, -1 <= z <= 3 (its faces as triangles) meets the
// cube [0,2]^3 along the plane x + y = 2, through the corner edges (2,0)
// and (0,2) of the cube, one of which is also a side edge of the prism.
// Booleans against qhull, and the cutting modes against the closed form:
// inside lie half the top and bottom and the whole faces x = 2 and y = 2.
// The intersection and the subtraction are closed: the operand's copies
// meet the cube's corners on the seam.  The union's seam is not checked:
// the prism's face x - y = 2 touches the cube only along the side edge, so
// nothing cuts that face, and it keeps the whole edge that its neighbour
// has split at the cube's corners.
TEST(SolidDrill, OperandFacesThroughTheTargetsCorners) {
  const double ring[4][2] = {{2, 0}, {4, 2}, {2, 4}, {0, 2}};
  std::vector<double> xyz;
  for (double z : {-1.0, 3.0})
    for (const auto &r : ring)
      xyz.insert(xyz.end(), {r[0], r[1], z});
  // Outward: the bottom ring is counter-clockwise seen from +z.
  const int quads[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4},
                           {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}};
  std::vector<double> text = {8, 12};
  text.insert(text.end(), xyz.begin(), xyz.end());
  for (const auto &q : quads)
    text.insert(text.end(), {(double)q[0], (double)q[1], (double)q[2], (double)q[0],
                             (double)q[2], (double)q[3]});
  std::string input, oracleInput;
  AppendNumbers(&oracleInput, text.data(), text.size());
  const uint32_t modes[] = {0, 1, 4, 5, 6};
  for (uint32_t mode : modes) {
    DrillRun d;
    MeshClear(d.operand);
    std::vector<Vertex *> v;
    for (int i = 0; i < 8; i++)
      v.push_back(MeshNewVertex(d.operand, &xyz[3 * i]));
    for (const auto &q : quads)
      for (int h = 0; h < 2; h++) {
        Vertex *t[3] = {v[q[0]], v[q[1 + h]], v[q[2 + h]]};
        MeshNewPolygon(d.operand, Face(), 3, t, 0);
      }
    EXPECT_EQ(d.Run(mode), 0) << mode;
    input += Describe(d.target, nullptr);
  }
  std::vector<double> got = RunPythonOracle(kSolidOracle, input);
  std::vector<double> want = RunPythonOracle(kConvexBooleans, oracleInput);
  ASSERT_EQ(got.size(), 6u * 5);
  ASSERT_EQ(want.size(), 6u);
  EXPECT_NEAR(got[0], 12, 1e-5) << "keep inside";
  EXPECT_NEAR(got[6], 12, 1e-5) << "keep outside";
  for (int k = 0; k < 3; k++) {
    const double *g = &got[6 * (2 + k)];
    SCOPED_TRACE(::testing::Message() << "mode " << modes[2 + k]);
    EXPECT_NEAR(g[2], want[2 * k], 1e-6 * want[2 * k]);
    EXPECT_NEAR(g[0], want[2 * k + 1], 1e-6 * want[2 * k + 1]);
    EXPECT_EQ(g[4], 2) << "an edge with more than two polygons";
    if (modes[2 + k] != 4) {
      EXPECT_EQ(g[3], 2) << "an edge with one polygon";
    }
  }
}

// Stencilling the cube [0,2]^3 inside an operand that holds all of it
// ([-1,3]^3): nothing is cut, every face takes the material whole, and
// the stencil list, which keeps the stencilled pieces, stays empty.
TEST(SolidDrill, WholePolygonsInsideTakeTheMaterialButNoStencilEntry) {
  PModelElementGroup *group = SolidDrillCreateElementGroup();
  ASSERT_NE(group, nullptr);
  {
    DrillRun d;
    MeshClear(d.operand);
    AddCube(d.operand, -1, 3);
    EXPECT_EQ(d.Run(2, "steel", nullptr, group), 0);
    std::vector<Polygon *> faces = LivePolygons(d.target);
    ASSERT_EQ(faces.size(), 6u);
    for (Polygon *p : faces) {
      const char *tag = TagText(p, PTAG_MATR);
      EXPECT_STREQ(tag ? tag : "", "steel");
      EXPECT_NE(PModelElementGroupTest(group, 3, p, 1), 0);
      EXPECT_EQ(PModelElementGroupTest(group, 1, p, 1), 0);
    }
    SolidDrillSetElementGroup(d.drill, nullptr);
  }
  PModelElementGroupDestroy(group);
}

// Marks the caller left on the operand do not count as the drill's own:
// with every operand polygon and point marked 0x80 the union is still the
// closed 15-volume solid, and the operand keeps its marks.
TEST(SolidDrill, CallersMarksOnTheOperandAreNotTheDrills) {
  DrillRun d;
  for (Polygon *p : LivePolygons(d.operand))
    p->hdr.marks |= 0x80;
  for (Vertex *v : LivePoints(d.operand))
    v->hdr.marks |= 0x80;
  EXPECT_EQ(d.Run(4), 0);
  std::vector<double> got = RunPythonOracle(kSolidOracle, Describe(d.target, nullptr));
  ASSERT_EQ(got.size(), 6u);
  EXPECT_NEAR(got[2], 15, 1e-5);
  EXPECT_EQ(got[3], 2) << "an edge with one polygon";
  EXPECT_EQ(got[4], 2) << "an edge with more than two polygons";
  for (Polygon *p : LivePolygons(d.operand))
    EXPECT_EQ(p->hdr.marks & 0x80, 0x80);
}

// An operand that is its mesh item's automatic mesh, given with an identity
// transform, is cut in an instance over it rather than in a copy: the
// booleans have their closed-form volumes with either search, and the
// item's mesh is the whole cube [1,3]^3 again after each.
class SolidDrillItemOperand : public IMeshSceneTest {};

TEST_F(SolidDrillItemOperand, BooleansLeaveTheItemsMeshWhole) {
  CineItem *item = Make(CineLookupType("mesh"));
  ASSERT_NE(item, nullptr);
  Mesh *own = IMeshAutoMesh(item);
  ASSERT_NE(own, nullptr);
  ASSERT_EQ(IMeshGetItem(own, nullptr), item);
  ASSERT_EQ(Catch([&] { AddCube(own, 1, 3); }), 0);
  TVXfrm identity;
  TVXfrmIdentity(&identity);
  const double volume[3] = {15, 1, 7};
  std::string input;
  for (Search search : {Search::kPrivateTrees, Search::kMetaData})
    for (uint32_t mode : {4u, 5u, 6u}) {
      SCOPED_TRACE(mode);
      DrillRun d;
      SolidDrillClear(d.drill);
      EXPECT_EQ(SolidDrillAddMesh(d.drill, own, &identity), 0);
      EXPECT_EQ(SolidDrillSetExecuteMesh(d.drill, d.target, nullptr, 0), 0);
      d.drill->privateSearch = search == Search::kPrivateTrees;
      EXPECT_EQ(SolidDrillExecute(d.drill, mode, nullptr, nullptr), 0);
      EXPECT_EQ(SolidDrillFinalize(d.drill), 0);
      input += Describe(d.target, nullptr) + Describe(own, nullptr);
    }
  std::vector<double> got = RunPythonOracle(kSolidOracle, input);
  ASSERT_EQ(got.size(), 6u * 2 * 6);
  for (int run = 0; run < 6; run++) {
    SCOPED_TRACE(run);
    const double *result = &got[12 * run], *operand = result + 6;
    EXPECT_NEAR(result[2], volume[run % 3], 1e-5);
    EXPECT_EQ(result[3], 2) << "an edge with one polygon";
    EXPECT_EQ(result[4], 2) << "an edge with more than two polygons";
    EXPECT_NEAR(operand[0], 24, 1e-9);
    EXPECT_NEAR(operand[2], 8, 1e-9);
    EXPECT_EQ(operand[5], 6);
  }
}

// The subtraction copies operand polygons reversed, first point kept; a
// two-point polygon (a line inside the target) has its two points swapped.
TEST(SolidDrill, SubtractionReversesCopiesTwoPointOnesIncluded) {
  DrillRun d;
  const double a[3] = {1.2, 1.3, 1.4}, b[3] = {1.6, 1.5, 1.7};
  Vertex *line[2] = {MeshNewVertex(d.operand, a), MeshNewVertex(d.operand, b)};
  ASSERT_NE(MeshNewPolygon(d.operand, Face(), 2, line, 0), nullptr);
  EXPECT_EQ(d.Run(6), 0);
  int lines = 0;
  for (Polygon *p : LivePolygons(d.target)) {
    if (p->vertexCount != 2)
      continue;
    lines++;
    float first[3], second[3];
    MeshVertexPosF(d.target, p->vertices[0], first);
    MeshVertexPosF(d.target, p->vertices[1], second);
    EXPECT_NEAR(first[0], b[0], 1e-6);
    EXPECT_NEAR(second[0], a[0], 1e-6);
  }
  EXPECT_EQ(lines, 1);
}

// Boolean modes meet an open target: the code, and the drill still runs.
TEST(SolidDrill, OpenMeshesAndBadModes) {
  for (uint32_t mode = 4; mode < 8; mode++) {
    DrillRun d(true);
    EXPECT_EQ(d.Run(mode), (KxResult)0x85200007u) << mode;
  }
  DrillRun d;
  EXPECT_EQ(SolidDrillAddMesh(d.drill, d.operand, nullptr), 0);
  EXPECT_EQ(SolidDrillExecute(d.drill, 1, nullptr, nullptr), (KxResult)0x80000000u);
  EXPECT_EQ(SolidDrillSetExecuteMesh(d.drill, d.target, nullptr, 0), 0);
  EXPECT_EQ(SolidDrillExecute(d.drill, 9, nullptr, nullptr), (KxResult)0x80000000u);
  EXPECT_EQ(MeshNumPols(d.target), 6u);
  EXPECT_EQ(SolidDrillFinalize(d.drill), 0);
}

// A monitor: the drill announces the polygons of its pass and steps once
// per polygon; an answer of -1 stops it with that code; the symmetry switch
// is back as it was either way.
struct Monitor {
  XObjectPair obj;
  XCOMMethod methods[5];
  std::vector<uint32_t> totals;
  int steps = 0, stopAt = -1;
};
Monitor *gMonitor;
KxResult MonitorTotal(XObject, uint32_t n) {
  gMonitor->totals.push_back(n);
  return 0;
}
KxResult MonitorStep(XObject, uint32_t) {
  return ++gMonitor->steps == gMonitor->stopAt ? (KxResult)-1 : 0;
}

TEST(SolidDrill, MonitorStepsAndStopsAndSymmetryIsRestored) {
  for (int stop : {-1, 3}) {
    SCOPED_TRACE(stop);
    Monitor m;
    memset(&m.obj, 0, sizeof m.obj);
    m.methods[3] = (XCOMMethod)MonitorTotal;
    m.methods[4] = (XCOMMethod)MonitorStep;
    m.obj.methods = m.methods;
    m.stopAt = stop;
    gMonitor = &m;
    for (uint32_t before : {0u, 1u}) {
      SymSetActive(before);
      DrillRun d;
      m.totals.clear();
      m.steps = 0;
      KxResult r = d.Run(1, nullptr, &m.obj);
      EXPECT_EQ(SymSetActive(0), before);
      if (stop < 0) {
        EXPECT_EQ(r, 0);
        ASSERT_EQ(m.totals.size(), 1u);
        EXPECT_EQ(m.totals[0], 6u);
        EXPECT_EQ(m.steps, 6);
      } else {
        EXPECT_EQ(r, (KxResult)-1);
        EXPECT_EQ(m.steps, 3);
      }
    }
  }
  SymSetActive(0);
}

// Out of memory at every allocation of a boolean drill that keeps an
// element group, on the cubes and on a target with a bent face, searched
// either way: each failing run comes back as 0x80000002 with all it
// allocated released, and the symmetry switch is on again after every run,
// as it was before.
struct SweepState {
  int wrongSymmetry = 0;
  double lift = 0;  // a bent top face on the target, split before the cut
  uint32_t privateSearch = 0;
};

void DestroyMeshArm(void *m) { MeshDestroy((Mesh *)m); }
void DestroyGroupArm(void *g) { PModelElementGroupDestroy((PModelElementGroup *)g); }

void DrillOnce(void *data) {
  SweepState *state = (SweepState *)data;
  Mesh *target = MeshCreate();
  CkptArm1(1, DestroyMeshArm, target);
  Mesh *operand = MeshCreate();
  CkptArm1(1, DestroyMeshArm, operand);
  AddCube(target, 0, 2, false, state->lift);
  AddCube(operand, 1, 3);
  SolidDrill *drill = SolidDrillCreate();
  CkptArm1(1, Arm1<SolidDrill *, SolidDrillDestroy>, drill);
  PModelElementGroup *group = SolidDrillCreateElementGroup();
  if (!group)
    CkptRecover((KxResult)0x80000002u);
  CkptArm1(1, DestroyGroupArm, group);
  SolidDrillSetElementGroup(drill, group);
  KxResult r = SolidDrillAddMesh(drill, operand, nullptr);
  if (!r)
    r = SolidDrillSetExecuteMesh(drill, target, nullptr, 0);
  if (!r) {
    SymSetActive(1);
    drill->privateSearch = state->privateSearch;
    r = SolidDrillExecute(drill, 6, nullptr, nullptr);
    state->wrongSymmetry += SymSetActive(0) != 1;
    SolidDrillFinalize(drill);
  }
  if (r)
    CkptRecover(r);
}

TEST(SolidDrill, AllocationFailuresReleaseEverythingAndRestoreSymmetry) {
  // The process's first drill makes records that last (type tables and the
  // like): one drill before the count, so that the test runs alone too.
  SweepState warm;
  warm.lift = 0.4;
  if (CKPT_BEGIN()) {
    CkptLatchCode();
  } else {
    DrillOnce(&warm);
    CkptEnd();
  }
  for (uint32_t privateSearch : {0u, 1u})
    for (double lift : {0.0, 0.4}) {
      SCOPED_TRACE(::testing::Message() << "lift " << lift << " private " << privateSearch);
      SweepState state;
      state.lift = lift;
      state.privateSearch = privateSearch;
      EXPECT_GT(SweepAllocationFailures(DrillOnce, &state), 100);
      EXPECT_EQ(state.wrongSymmetry, 0);
    }
}

}  // namespace
