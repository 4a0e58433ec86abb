// Catmull-Clark subdivision: tessellation templates, the first step and
// the second-step face points against OpenSubdiv, creases, boundaries,
// the limit queries and the mesh objects' corner interface, the
// subdivision type's operations and the per-mesh settings with their
// change events.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <map>
#include <unordered_map>
#include <set>
#include <utility>

#include <brevik/guid.h>

#include "../../mesh/meshint.h"
#include "../../ptch/ptchint.h"
#include "talmor/psubobj.h"
#include "dbcapture.h"
#include "faultinject.h"
#include "meshtest.h"
#include "osdoracle.h"
#include "pyoracle.h"
#include "testfiles.h"
#include "vbuftest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

PolyType *Subd() { return PolyTypeCodeLookup(POLYTYPE_SUBD_CODE); }

// ---- Templates ----

TEST(SubdTemplate, CountsTopologyAndRingForEverySizeAndLevel) {
  for (uint32_t n : {3u, 4u, 5u, 8u, 255u}) {
    for (uint32_t L : {1u, 2u, 3u, 24u}) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " L=" << L);
      SUBDTessTemplate *t = SUBDTessTemplateBuild(n, L);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->numVerts, n * L * (L + 1) + 1);
      EXPECT_EQ(t->numQuads, n * L * L);
      EXPECT_EQ(t->ringCount, 2 * n * L);
      EXPECT_EQ(t->weightsPerVert, n);
      // Every directed edge occurs once; interior edges both ways, border edges once.
      std::unordered_map<uint64_t, int> directed;
      auto key = [](uint32_t a, uint32_t b) { return (uint64_t)a << 32 | b; };
      for (uint32_t q = 0; q < t->numQuads; q++)
        for (int k = 0; k < 4; k++) {
          uint32_t a = t->quads[q][k], b = t->quads[q][(k + 1) % 4];
          ASSERT_LT(a, t->numVerts);
          directed[key(a, b)]++;
        }
      size_t edges = 0;
      std::unordered_map<uint32_t, uint32_t> borderNext;
      for (auto &[e, c] : directed) {
        EXPECT_EQ(c, 1);
        uint32_t a = (uint32_t)(e >> 32), b = (uint32_t)e;
        int twin = directed.count(key(b, a)) != 0;
        edges += twin ? (a < b) : 1;
        if (!twin)
          borderNext[a] = b;
      }
      int64_t euler = (int64_t)t->numVerts - (int64_t)edges + (int64_t)t->numQuads;
      EXPECT_EQ(euler, 1);
      // The ring walks the border as one closed loop, all in one direction.
      ASSERT_EQ(borderNext.size(), t->ringCount);
      int forward = 0, backward = 0;
      std::set<uint32_t> seen(t->ring, t->ring + t->ringCount);
      EXPECT_EQ(seen.size(), t->ringCount);
      for (uint32_t i = 0; i < t->ringCount; i++) {
        uint32_t a = t->ring[i], b = t->ring[(i + 1) % t->ringCount];
        forward += borderNext.count(a) && borderNext[a] == b;
        backward += borderNext.count(b) && borderNext[b] == a;
      }
      EXPECT_EQ(std::max(forward, backward), (int)t->ringCount);
      // Corner weights: sum 1; 1/n at the centre.
      for (uint32_t v = 0; v < t->numVerts; v += (L == 24 ? 97 : 1)) {
        double s = 0;
        for (uint32_t k = 0; k < n; k++)
          s += t->cornerWeights[(size_t)v * n + k];
        EXPECT_NEAR(s, 1.0, 1e-5);
      }
      EXPECT_FLOAT_EQ(t->cornerWeights[0], 1.0f / (float)n);
      SUBDTessTemplateFree(t);
    }
  }
}

TEST(SubdTemplate, TriangleAtLevelTwoAsDocumented) {
  SUBDTessTemplate *t = SUBDTessTemplateBuild(3, 2);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->numVerts, 19u);
  const float ij[6][2] = {{1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1}, {2, 2}};
  for (int k = 0; k < 6; k++) {
    EXPECT_EQ(t->samples[1 + k].u, ij[k][0] / 2);
    EXPECT_EQ(t->samples[1 + k].v, ij[k][1] / 2);
    EXPECT_EQ(t->samples[1 + k].sector, 0);
  }
  EXPECT_EQ(std::vector<uint32_t>(t->quads[0], t->quads[0] + 4),
            (std::vector<uint32_t>{0, 13, 2, 1}));
  EXPECT_EQ(std::vector<uint32_t>(t->ring, t->ring + 12),
            (std::vector<uint32_t>{6, 5, 4, 9, 12, 11, 10, 15, 18, 17, 16, 3}));
  // Corner s has weight 1 for itself; the midpoint of edge s halves s and s + 1.
  EXPECT_EQ(t->cornerWeights[6 * 3 + 0], 1.0f);
  EXPECT_EQ(t->cornerWeights[4 * 3 + 0], 0.5f);
  EXPECT_EQ(t->cornerWeights[4 * 3 + 1], 0.5f);
  SUBDTessTemplateFree(t);
  EXPECT_EQ(SUBDTessTemplateBuild(2, 1), nullptr);
  EXPECT_EQ(SUBDTessTemplateBuild(256, 1), nullptr);
  EXPECT_EQ(SUBDTessTemplateBuild(4, 0), nullptr);
}

// Placed by their corner weights on a planar convex n-gon, a template's quads
// tile the polygon: shapely finds the sum of their areas and the area of
// their union both equal to the polygon's (of area about 3), to what the
// single-precision weights allow (thirds and fifths are rounded).
TEST(SubdTemplate, CornerWeightsTileConvexPolygons) {
  static const char kScript[] = R"(
import sys
from shapely.geometry import Polygon
from shapely.ops import unary_union
data = sys.stdin.read().split()
at = 0
while at < len(data):
    n, q = int(data[at]), int(data[at + 1]); at += 2
    poly = [(float(data[at + 2 * i]), float(data[at + 2 * i + 1])) for i in range(n)]; at += 2 * n
    quads = []
    for k in range(q):
        quads.append(Polygon([(float(data[at + 2 * i]), float(data[at + 2 * i + 1])) for i in range(4)]))
        at += 8
    whole = Polygon(poly).area
    print(abs(sum(p.area for p in quads) - whole), abs(unary_union(quads).area - whole))
)";
  std::string input;
  int cases = 0;
  for (uint32_t n : {3u, 4u, 5u, 8u}) {
    std::vector<double> corner;
    for (uint32_t k = 0; k < n; k++)  // a convex, irregular n-gon
      corner.insert(corner.end(), {cos(2 * M_PI * k / n) * (1 + 0.2 * (k % 2)),
                                   sin(2 * M_PI * k / n) * (1 + 0.1 * (k % 3))});
    for (uint32_t L : {1u, 2u, 3u}) {
      SUBDTessTemplate *t = SUBDTessTemplateBuild(n, L);
      ASSERT_NE(t, nullptr);
      std::vector<double> at(2 * t->numVerts, 0.0);
      for (uint32_t v = 0; v < t->numVerts; v++)
        for (uint32_t k = 0; k < n; k++)
          for (int d = 0; d < 2; d++)
            at[2 * v + d] += t->cornerWeights[(size_t)v * n + k] * corner[2 * k + d];
      input += std::to_string(n) + " " + std::to_string(t->numQuads) + " ";
      AppendNumbers(&input, corner.data(), corner.size());
      for (uint32_t q = 0; q < t->numQuads; q++)
        for (int k = 0; k < 4; k++)
          AppendNumbers(&input, &at[2 * t->quads[q][k]], 2);
      input += "\n";
      SUBDTessTemplateFree(t);
      cases++;
    }
  }
  std::vector<double> out = RunPythonOracle(kScript, input);
  ASSERT_EQ(out.size(), 2u * cases);
  for (double d : out)
    EXPECT_LT(d, 2e-7);
}

// ---- Cages ----

struct Cage {
  OsdCage osd;
  Mesh *mesh = nullptr;
  std::vector<Vertex *> points;
  std::vector<Polygon *> polygons;
  ~Cage() { MeshDestroy(mesh); }
};

void Build(Cage &c, PolyType *type = nullptr) {
  type = type ? type : Subd();
  c.mesh = MeshCreate();
  for (size_t i = 0; i < c.osd.positions.size(); i += 3) {
    double p[3] = {c.osd.positions[i], c.osd.positions[i + 1], c.osd.positions[i + 2]};
    c.points.push_back(MeshNewVertex(c.mesh, p));
  }
  size_t at = 0;
  for (int n : c.osd.counts) {
    std::vector<Vertex *> v;
    for (int k = 0; k < n; k++)
      v.push_back(c.points[c.osd.indices[at + k]]);
    at += n;
    c.polygons.push_back(MeshNewPolygon(c.mesh, type, (uint32_t)n, v.data(), 0));
  }
  if (!c.osd.sharpness.empty() || !c.osd.corners.empty()) {
    // OpenSubdiv's sharpness s is a weight of s / 10 (10 and above: 1.0).
    VMap *w = VMapFindPublic(c.mesh, VMAP_SUBV, "Subdivision", 1);
    for (size_t i = 0; i < c.osd.sharpness.size(); i++) {
      float weight = std::min(1.0f, c.osd.sharpness[i] / 10.0f);
      VMapESet(w, c.points[c.osd.creases[2 * i]], c.points[c.osd.creases[2 * i + 1]], &weight);
    }
    for (size_t i = 0; i < c.osd.corners.size(); i++) {
      float weight = std::min(1.0f, c.osd.cornerSharpness[i] / 10.0f);
      VMapSet(w, c.points[c.osd.corners[i]], &weight);
    }
  }
  MeshChangeEvent(c.mesh, 0x3);
}

void AddFace(OsdCage &o, std::initializer_list<int> v) {
  o.counts.push_back((int)v.size());
  o.indices.insert(o.indices.end(), v);
}

void Crease(OsdCage &o, int a, int b) {
  o.creases.push_back(a);
  o.creases.push_back(b);
  o.sharpness.push_back(10.0f);  // a weight of 1.0
}

void CubeCage(OsdCage &o) {
  for (int i = 0; i < 8; i++)
    o.positions.insert(o.positions.end(), {(float)(i & 1), (float)((i >> 1) & 1), (float)(i >> 2)});
  AddFace(o, {0, 2, 3, 1});
  AddFace(o, {4, 5, 7, 6});
  AddFace(o, {0, 1, 5, 4});
  AddFace(o, {2, 6, 7, 3});
  AddFace(o, {0, 4, 6, 2});
  AddFace(o, {1, 3, 7, 5});
}

void TorusCage(OsdCage &o, int nu, int nv) {
  for (int i = 0; i < nu; i++)
    for (int j = 0; j < nv; j++) {
      double a = 2 * M_PI * i / nu, b = 2 * M_PI * j / nv;
      double r = 2 + 0.7 * cos(b);
      o.positions.insert(o.positions.end(), {(float)(r * cos(a)), (float)(r * sin(a)), (float)(0.7 * sin(b))});
    }
  auto at = [&](int i, int j) { return ((i + nu) % nu) * nv + (j + nv) % nv; };
  for (int i = 0; i < nu; i++)
    for (int j = 0; j < nv; j++)
      AddFace(o, {at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)});
}

void GridCage(OsdCage &o, int n) {
  for (int i = 0; i <= n; i++)
    for (int j = 0; j <= n; j++)
      o.positions.insert(o.positions.end(), {(float)j, (float)i, 0.1f * (float)((i * j) % 3)});
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++)
      AddFace(o, {i * (n + 1) + j, i * (n + 1) + j + 1, (i + 1) * (n + 1) + j + 1, (i + 1) * (n + 1) + j});
}

void GridOf3(OsdCage &o) { GridCage(o, 3); }

// The start of the numpy oracles that take a cage as CageText writes it:
// P the points, faces their indices, take() the words that follow, and the
// adjacency of talmor/tests/oracles/subdweights.py.  The oracles' own text
// follows it (WithCageReader).
const char kCageReader[] = R"(
import sys
import numpy as np
data = sys.stdin.read().split()
at = 0
def take(n=1):
    global at
    out = data[at:at + n]; at += n
    return out
nv = int(take()[0])
P = np.array([float(x) for x in take(3 * nv)]).reshape(nv, 3)
nf = int(take()[0])
faces = []
for _ in range(nf):
    c = int(take()[0]); faces.append([int(x) for x in take(c)])
from subdweights import adjacency
)";

std::string WithCageReader(const char *script) {
  return "import sys\nsys.path.insert(0, '" + SourcePath("talmor/tests/oracles") + "')" + kCageReader + script;
}

// The cage for a numpy oracle: the point count and points, the face count
// and each face's size and points.
std::string CageText(const OsdCage &o) {
  std::string in = std::to_string(o.positions.size() / 3) + "\n";
  std::vector<double> cage(o.positions.begin(), o.positions.end());
  AppendNumbers(&in, cage.data(), cage.size());
  in += "\n" + std::to_string(o.counts.size()) + "\n";
  size_t at = 0;
  for (int n : o.counts) {
    in += std::to_string(n);
    for (int k = 0; k < n; k++)
      in += " " + std::to_string(o.indices[at++]);
    in += "\n";
  }
  return in;
}

// A pentagonal pyramid (apex valence 5) beside a hexagonal one whose sides are
// triangles and quads (apex valence 6, base corners valence 3 and 4).
void FanCage(OsdCage &o) {
  for (int k = 0; k < 5; k++)
    o.positions.insert(o.positions.end(), {(float)cos(2 * M_PI * k / 5), (float)sin(2 * M_PI * k / 5), 0});
  o.positions.insert(o.positions.end(), {0, 0, 1.2f});
  for (int k = 0; k < 5; k++)
    AddFace(o, {k, (k + 1) % 5, 5});
  AddFace(o, {4, 3, 2, 1, 0});
  int base = 6;
  for (int k = 0; k < 6; k++)
    o.positions.insert(o.positions.end(), {4 + (float)cos(M_PI * k / 3), (float)sin(M_PI * k / 3), 0});
  for (int k = 0; k < 6; k++)
    o.positions.insert(o.positions.end(), {4 + 0.5f * (float)cos(M_PI * k / 3), 0.5f * (float)sin(M_PI * k / 3), 0.8f});
  o.positions.insert(o.positions.end(), {4, 0, 1.3f});
  for (int k = 0; k < 6; k++) {
    int a = base + k, b = base + (k + 1) % 6, c = base + 6 + (k + 1) % 6, d = base + 6 + k;
    AddFace(o, {a, b, c, d});
    AddFace(o, {d, c, base + 12});
  }
  AddFace(o, {base + 5, base + 4, base + 3, base + 2, base + 1, base});
}

// Our first-step points (faces, edges, vertex values) and the corners' quadrant points.
void FirstStep(Cage &c, std::vector<float> *points, std::vector<float> *subs) {
  SUBDChannel *ch = SUBDGeometry(c.mesh);
  ASSERT_NE(ch, nullptr);
  ASSERT_TRUE(ch->valid);
  std::set<SUBDEdgeRec *> edges;
  std::set<SUBDVertRec *> verts;
  for (Polygon *p : c.polygons) {
    SUBDPolyRec *r = SUBDPolyRecOf(ch, p);
    ASSERT_NE(r, nullptr);
    points->insert(points->end(), r->face, r->face + 3);
    for (int k = 0; k < r->cornerCount; k++) {
      edges.insert(r->corners[k].edge);
      verts.insert(r->corners[k].vert);
      subs->insert(subs->end(), r->corners[k].sub, r->corners[k].sub + 3);
    }
  }
  for (SUBDEdgeRec *e : edges)
    points->insert(points->end(), e->point, e->point + 3);
  for (SUBDVertRec *v : verts)
    points->insert(points->end(), v->point, v->point + 3);
}

// The largest distance from a point of a to the nearest point of b, and back.
double Hausdorff(const std::vector<float> &a, const std::vector<float> &b) {
  auto one = [](const std::vector<float> &x, const std::vector<float> &y) {
    double worst = 0;
    for (size_t i = 0; i < x.size(); i += 3) {
      double best = 1e30;
      for (size_t j = 0; j < y.size(); j += 3) {
        double d = 0;
        for (int k = 0; k < 3; k++)
          d += (x[i + k] - y[j + k]) * (double)(x[i + k] - y[j + k]);
        best = std::min(best, d);
      }
      worst = std::max(worst, sqrt(best));
    }
    return worst;
  };
  return std::max(one(a, b), one(b, a));
}

struct OracleCase {
  const char *name;
  void (*make)(OsdCage &);
};

void CreasedCube(OsdCage &o) {
  CubeCage(o);
  Crease(o, 4, 5), Crease(o, 5, 7), Crease(o, 7, 6), Crease(o, 6, 4);
}
void Torus(OsdCage &o) { TorusCage(o, 8, 6); }
void CreasedTorus(OsdCage &o) {
  TorusCage(o, 8, 6);
  for (int i = 0; i < 8; i++)
    Crease(o, i * 6, ((i + 1) % 8) * 6);
}
void Grid(OsdCage &o) { GridCage(o, 3); }
// Three hard edges meet at a cube corner: the vertex keeps its place.
void CornerCube(OsdCage &o) {
  CubeCage(o);
  Crease(o, 0, 1), Crease(o, 0, 2), Crease(o, 0, 4);
}

TEST(SubdData, FirstStepEqualsOpenSubdivOnEveryCage) {
  const OracleCase cases[] = {{"cube", CubeCage},        {"torus", Torus},
                              {"grid", Grid},            {"fan", FanCage},
                              {"creased cube", CreasedCube}, {"creased torus", CreasedTorus},
                              {"corner cube", CornerCube}};
  for (const OracleCase &oc : cases) {
    SCOPED_TRACE(oc.name);
    Cage c;
    oc.make(c.osd);
    Build(c);
    std::vector<float> ours, subs;
    FirstStep(c, &ours, &subs);
    int faces = 0;
    std::vector<float> level1 = OsdRefine(c.osd, 1, &faces);
    ASSERT_EQ(ours.size(), level1.size());
    EXPECT_LT(Hausdorff(ours, level1), 1e-6);
    if (c.osd.sharpness.empty()) {
      std::vector<float> level2 = OsdRefine(c.osd, 2, &faces);
      level2.resize(3 * (size_t)faces);  // the face points of level 2 lead
      ASSERT_EQ(subs.size(), level2.size());
      EXPECT_LT(Hausdorff(subs, level2), 1e-6);
    }
    EXPECT_EQ(SUBDGetTotal(c.mesh), (int32_t)c.polygons.size());
  }
}

// The first step of a subdivision cage with weighted edges, by numpy
// (talmor/tests/oracles/subdweights.py): prints the faces each with its
// corners' quadrant points, the edges in the order of their points (lower
// first) each with the end points beside its two points, then per point its
// vertex point and corner.
const char kWeightedStep[] = R"(
from subdweights import weighted_step
weight = {}
for _ in range(int(take()[0])):
    a, b, w = take(3); weight[frozenset((int(a), int(b)))] = float(w)
r = weighted_step(P, faces, weight)
out = []
for fi in range(nf):
    out.append(r["face"][fi])
    out.extend(r["sub"][fi])
for e in sorted(r["edge"], key=lambda e: tuple(sorted(e))):
    a, b = sorted(e)
    out.extend([r["edge"][e], r["end"][e][a], r["end"][e][b]])
for v in range(nv):
    out.extend([r["vertex"][v], r["corner"][v]])
for x in out:
    print(*("%.9g" % c for c in x))
)";

// Weights between 0 and 1 and below 0 on some edges of one face, at two sets
// of values, weights beyond -1 and 1 (taken as -1 and 1), three sharp edges
// at a corner beside a partly sharp one, and an
// open grid whose boundary meets a weighted line: our records and the
// corners SUBDGetCorner reports equal numpy's.
TEST(SubdData, WeightedEdgesEqualNumpy) {
  struct WeightCase {
    const char *name;
    void (*make)(OsdCage &);
    std::vector<std::pair<std::pair<int, int>, float>> weights;
  };
  const WeightCase cases[] = {
      {"cube, weights 0.3 0.7 -0.5", CubeCage, {{{4, 5}, 0.3f}, {{5, 7}, 0.7f}, {{7, 6}, -0.5f}}},
      {"cube, weights 0.6 0.2 0.9 -1", CubeCage, {{{4, 5}, 0.6f}, {{5, 7}, 0.2f}, {{7, 6}, 0.9f}, {{6, 4}, -1.0f}}},
      {"cube, weights beyond -1 and 1", CubeCage, {{{4, 5}, 1.7f}, {{5, 7}, 0.5f}, {{7, 6}, -2.5f}}},
      {"cube, a sharp corner beside a weight 0.4", CubeCage,
       {{{0, 1}, 1.0f}, {{0, 2}, 1.0f}, {{0, 4}, 1.0f}, {{1, 3}, 0.4f}}},
      {"grid, a weighted line to the boundary", GridOf3, {{{4, 5}, 0.5f}, {{5, 6}, 0.8f}, {{6, 7}, 0.5f}, {{9, 10}, -0.4f}}},
      {"fan, weights at the apex", FanCage, {{{0, 5}, 0.35f}, {{2, 5}, 0.75f}, {{7, 8}, 0.5f}}},
  };
  for (const WeightCase &wc : cases) {
    SCOPED_TRACE(wc.name);
    Cage c;
    wc.make(c.osd);
    Build(c);
    VMap *w = VMapFindPublic(c.mesh, VMAP_SUBV, "Subdivision", 1);
    for (const auto &e : wc.weights)
      VMapESet(w, c.points[(size_t)e.first.first], c.points[(size_t)e.first.second], &e.second);
    MeshChangeEvent(c.mesh, 0x3);
    SUBDChannel *ch = SUBDGeometry(c.mesh);
    ASSERT_NE(ch, nullptr);
    ASSERT_TRUE(ch->valid);
    std::map<Vertex *, int> index;
    for (size_t i = 0; i < c.points.size(); i++)
      index[c.points[i]] = (int)i;
    std::vector<float> ours;
    std::map<std::pair<int, int>, SUBDEdgeRec *> edges;
    for (Polygon *p : c.polygons) {
      SUBDPolyRec *r = SUBDPolyRecOf(ch, p);
      ASSERT_NE(r, nullptr);
      ours.insert(ours.end(), r->face, r->face + 3);
      for (int k = 0; k < r->cornerCount; k++) {
        ours.insert(ours.end(), r->corners[k].sub, r->corners[k].sub + 3);
        SUBDEdgeRec *e = r->corners[k].edge;
        int a = index[e->from->vertex], b = index[e->to->vertex];
        edges[{std::min(a, b), std::max(a, b)}] = e;
      }
    }
    for (const auto &e : edges) {
      ours.insert(ours.end(), e.second->point, e.second->point + 3);
      bool lowFirst = e.second->from->vertex == c.points[(size_t)e.first.first];
      const float *lo = lowFirst ? e.second->end1 : e.second->end2, *hi = lowFirst ? e.second->end2 : e.second->end1;
      ours.insert(ours.end(), lo, lo + 3);
      ours.insert(ours.end(), hi, hi + 3);
    }
    for (Vertex *v : c.points) {
      SUBDVertRec *r = SUBDVertRecOf(ch, v);
      ASSERT_NE(r, nullptr);
      ours.insert(ours.end(), r->point, r->point + 3);
      float corner[3];
      ASSERT_EQ(SUBDGetCorner(c.mesh, v, corner), 1);
      ours.insert(ours.end(), corner, corner + 3);
    }
    std::string in = CageText(c.osd);
    in += std::to_string(wc.weights.size()) + "\n";
    for (const auto &e : wc.weights) {
      in += std::to_string(e.first.first) + " " + std::to_string(e.first.second) + " ";
      double weight = e.second;
      AppendNumbers(&in, &weight, 1);
      in += "\n";
    }
    std::vector<double> want = RunPythonOracle(WithCageReader(kWeightedStep).c_str(), in);
    ASSERT_EQ(ours.size(), want.size());
    for (size_t i = 0; i < ours.size(); i++)
      EXPECT_NEAR(ours[i], want[i], 2e-6) << "point " << i / 3;
  }
}

TEST(SubdData, OversizedFacesAndThirdPolygonsTakeNoPart) {
  Cage c;
  GridCage(c.osd, 2);
  Build(c);
  std::vector<Vertex *> ring;
  for (int k = 0; k < 256; k++) {
    double p[3] = {10 + cos(2 * M_PI * k / 256), sin(2 * M_PI * k / 256), 0};
    ring.push_back(MeshNewVertex(c.mesh, p));
  }
  Polygon *big = MeshNewPolygon(c.mesh, Subd(), 256, ring.data(), 0);
  Polygon *face = MeshNewPolygon(c.mesh, Face(), 3, ring.data(), 0);
  // A third polygon on the interior edge between the grid's first two quads.
  double apex[3] = {1, 0.5, 1};
  Vertex *fin[3] = {c.points[1], c.points[4], MeshNewVertex(c.mesh, apex)};
  Polygon *third = MeshNewPolygon(c.mesh, Subd(), 3, fin, 0);
  MeshChangeEvent(c.mesh, 0x3);
  SUBDChannel *ch = SUBDGeometry(c.mesh);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(SUBDPolyRecOf(ch, big), nullptr);
  EXPECT_EQ(SUBDPolyRecOf(ch, face), nullptr);
  EXPECT_EQ(SUBDGetTotal(c.mesh), 5);
  SUBDPolyRec *r = SUBDPolyRecOf(ch, third);
  ASSERT_NE(r, nullptr);
  SUBDEdgeRec *shared = r->corners[0].edge;
  EXPECT_EQ(shared->poly1, nullptr);
  EXPECT_EQ(shared->poly2, nullptr);
  EXPECT_EQ(SUBDIsValid(big, c.mesh), 0);
  PolyTess tess = {};
  SUBDTessCount(big, c.mesh, &tess);
  EXPECT_EQ(tess.primSize, 0u);
  EXPECT_EQ(tess.vertexCount, 0);
}

// The drawn surface at level 4 stays near the limit surface; welded by exact
// equality it is a closed 2-manifold.  The sector patches stand on the
// second-step points, so they approximate the limit: on the coarse cube the
// face centres sit 4.3 % of the box diagonal off it (the mean of the four
// quadrant points, (4F + 2E + C) / 16 against the limit's (16F + 4E + C) / 36)
// and normals up to 7.3 degrees; on the torus 0.68 % and 3.7 degrees.  The
// bounds are 1.5 times those.
TEST(SubdData, DrawnSurfaceFollowsTheLimitAndWeldsShut) {
  const struct {
    const char *name;
    void (*make)(OsdCage &);
    int euler;
    double bound;  // of the box diagonal
    double angle;  // degrees
  } cases[] = {{"cube", CubeCage, 2, 0.065, 11.0}, {"torus", Torus, 0, 0.0102, 5.6}};
  for (auto &k : cases) {
    SCOPED_TRACE(k.name);
    Cage c;
    k.make(c.osd);
    Build(c);
    SUBDSetLevel(c.mesh, 4);
    std::vector<float> points, normals;
    std::map<std::vector<float>, uint32_t> weld;
    std::map<std::pair<uint32_t, uint32_t>, int> edges;
    size_t quads = 0;
    for (Polygon *p : c.polygons) {
      PolyTess tess = {};
      tess.request = POLYTESS_NORMALS;
      SUBDTessellate(p, c.mesh, &tess);
      ASSERT_EQ(tess.primSize, 4u);
      std::vector<uint32_t> ids;
      for (int32_t i = 0; i < tess.vertexCount; i++) {
        std::vector<float> key(tess.positions + 3 * i, tess.positions + 3 * i + 3);
        auto it = weld.emplace(key, (uint32_t)weld.size()).first;
        ids.push_back(it->second);
        points.insert(points.end(), key.begin(), key.end());
        normals.insert(normals.end(), tess.normals + 3 * i, tess.normals + 3 * i + 3);
      }
      for (int32_t q = 0; q < tess.primCount; q++, quads++)
        for (int e = 0; e < 4; e++) {
          uint32_t a = ids[tess.indices[4 * q + e]], b = ids[tess.indices[4 * q + (e + 1) % 4]];
          edges[{std::min(a, b), std::max(a, b)}]++;
        }
    }
    for (auto &[e, n] : edges)
      ASSERT_EQ(n, 2) << e.first << "-" << e.second;
    EXPECT_EQ((int64_t)weld.size() - (int64_t)edges.size() + (int64_t)quads, k.euler);
    float lo[3] = {1e9f, 1e9f, 1e9f}, hi[3] = {-1e9f, -1e9f, -1e9f};
    for (size_t i = 0; i < points.size(); i++)
      lo[i % 3] = std::min(lo[i % 3], points[i]), hi[i % 3] = std::max(hi[i % 3], points[i]);
    double diagonal = sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                           (hi[2] - lo[2]) * (hi[2] - lo[2]));
    OsdLimitMatch m = OsdLimitCompare(c.osd, 48, points, &normals);
    RecordProperty(std::string(k.name) + "_distance", std::to_string(m.distance / diagonal));
    RecordProperty(std::string(k.name) + "_angle", std::to_string(m.angle));
    EXPECT_LT(m.distance, k.bound * diagonal);
    EXPECT_LT(m.angle, k.angle);
  }
}

// Every float a channel holds, polygon by polygon in mesh order.
std::vector<float> Records(Cage &c) {
  SUBDChannel *ch = SUBDGeometry(c.mesh);
  std::vector<float> out;
  auto add = [&](const float *p) { out.insert(out.end(), p, p + 3); };
  for (Polygon *p : c.polygons) {
    SUBDPolyRec *r = SUBDPolyRecOf(ch, p);
    if (!r)
      continue;
    add(r->face), add(r->centre);
    for (int k = 0; k < r->cornerCount; k++) {
      const SUBDCornerRec &cr = r->corners[k];
      add(cr.sub), add(cr.middle), add(cr.vert->point), add(cr.vert->corner);
      add(cr.edge->point), add(cr.edge->middle), add(cr.edge->end1), add(cr.edge->end2);
      out.push_back(cr.vert->creaseWeight);
    }
  }
  return out;
}

// Point moves validated through the incremental path, over the elements the
// editor marked (the moved points' polygons two rings out and their points),
// give the records of a full recompute, bit for bit.
TEST(SubdData, IncrementalMovesEqualAFullRecompute) {
  Cage c;
  CreasedTorus(c.osd);
  Build(c);
  MeshIC *ic = MeshICValidate(c.mesh);
  srand(7);
  for (int round = 0; round < 4; round++) {
    MeshMarkVrts(c.mesh, 0, 0x4000000, nullptr, nullptr, nullptr);
    MeshMarkPols(c.mesh, 0, 0x4000000, nullptr, nullptr, nullptr, nullptr);
    std::set<Vertex *> moved, ring;
    for (int k = 0; k < 3; k++)
      moved.insert(c.points[(size_t)rand() % c.points.size()]);
    std::set<Polygon *> pols;
    std::set<Vertex *> seen(moved);
    for (int step = 0; step < 2; step++) {
      std::set<Vertex *> next;
      for (Vertex *v : seen) {
        uint32_t n = 0;
        Polygon **list = MeshICPolygonList(ic, v, &n);
        for (uint32_t i = 0; i < n; i++) {
          pols.insert(list[i]);
          for (int j = 0; j < list[i]->vertexCount; j++)
            next.insert(list[i]->vertices[j]);
        }
      }
      seen.insert(next.begin(), next.end());
    }
    for (Vertex *v : moved) {
      double p[3];
      MeshVertexPos(c.mesh, v, p);
      for (double &x : p)
        x += 0.05 * ((rand() % 200) - 100) / 100.0;
      MeshVertexSet(c.mesh, v, p);
    }
    for (Vertex *v : seen)
      MeshMarkVertex(v, 0x400);
    for (Polygon *p : pols)
      MeshMarkPolygon(p, 0x400);
    MeshChangeEvent(c.mesh, 0xA0);
    std::vector<float> incremental = Records(c);
    SUBDChannel *ch = SUBDGeometry(c.mesh);
    ASSERT_EQ(SUBDChannelValidate(ch, 0x20), 1);
    std::vector<float> full = Records(c);
    ASSERT_EQ(incremental.size(), full.size());
    EXPECT_EQ(memcmp(incremental.data(), full.data(), full.size() * sizeof(float)), 0) << round;
  }
  // With nothing marked the incremental path recomputes nothing.
  MeshMarkVrts(c.mesh, 0, 0x4000000, nullptr, nullptr, nullptr);
  MeshMarkPols(c.mesh, 0, 0x4000000, nullptr, nullptr, nullptr, nullptr);
  std::vector<float> before = Records(c);
  double p[3];
  MeshVertexPos(c.mesh, c.points[0], p);
  p[2] += 0.5;
  MeshVertexSet(c.mesh, c.points[0], p);
  MeshChangeEvent(c.mesh, 0xA0);
  EXPECT_EQ(Records(c), before);
}

// A mesh without its "Subdivision" map (one made before the polygon types
// started, or whose map was deleted) subdivides uncreased, and takes the
// creases of a map made later.
TEST(SubdData, AMeshWithoutItsWeightMapSubdividesUncreasedUntilOneIsMade) {
  Cage plain, creased, bare;
  CubeCage(plain.osd);
  CreasedCube(creased.osd);
  CubeCage(bare.osd);
  Build(plain), Build(creased), Build(bare);
  const std::vector<float> uncreased = Records(plain);
  ASSERT_FALSE(uncreased.empty());
  VMap *w = VMapFindPublic(bare.mesh, VMAP_SUBV, "Subdivision", 0);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(Records(bare), uncreased);
  VMapDestroy(w);
  // An incremental move after the map went: the channel must not read the old map.
  MeshMarkVrts(bare.mesh, 0, 0x4000000, nullptr, nullptr, nullptr);
  MeshMarkPols(bare.mesh, 0, 0x4000000, nullptr, nullptr, nullptr, nullptr);
  double p[3];
  MeshVertexPos(bare.mesh, bare.points[0], p);
  const double was[3] = {p[0], p[1], p[2]};
  p[2] += 0.25;
  MeshVertexSet(bare.mesh, bare.points[0], p);
  MeshMarkVertex(bare.points[0], 0x400);
  MeshChangeEvent(bare.mesh, 0xA0);
  EXPECT_NE(Records(bare), uncreased);
  MeshVertexSet(bare.mesh, bare.points[0], was);
  MeshChangeEvent(bare.mesh, 0x3);
  EXPECT_EQ(VMapFindPublic(bare.mesh, VMAP_SUBV, "Subdivision", 0), nullptr);
  EXPECT_EQ(Records(bare), uncreased);
  // A map made now carries creases like one the mesh was made with.
  VMap *made = VMapFindPublic(bare.mesh, VMAP_SUBV, "Subdivision", 1);
  float one = 1.0f;
  for (size_t i = 0; i < creased.osd.sharpness.size(); i++)
    VMapESet(made, bare.points[creased.osd.creases[2 * i]],
             bare.points[creased.osd.creases[2 * i + 1]], &one);
  MeshChangeEvent(bare.mesh, 0x3);
  EXPECT_EQ(Records(bare), Records(creased));
}

// A validation that runs out of memory leaves the channel empty and every
// query answering 0; the next validation builds what a clean one builds.
TEST(SubdData, AllocationFailuresLeaveTheChannelEmptyAndRecover) {
  Cage c;
  FanCage(c.osd);
  Build(c);
  std::vector<float> clean = Records(c);
  struct Ctx {
    SUBDChannel *ch;
    int32_t rc;
  } ctx = {SUBDGeometry(c.mesh), 0};
  ASSERT_NE(ctx.ch, nullptr);
  int64_t n = 0;
  for (; n < 5000; n++) {
    ctx.rc = -1;
    RunWithAllocationBudget([](void *p) {
      Ctx *x = (Ctx *)p;
      x->rc = SUBDChannelValidate(x->ch, 0x3);
    }, &ctx, n);
    if (ctx.rc == 1)
      break;
    ASSERT_EQ(ctx.rc, 0) << n;
    float out[3];
    EXPECT_EQ(ctx.ch->valid, 0);
    EXPECT_EQ(SUBDGetTotal(c.mesh), 0);
    EXPECT_EQ(SUBDGetCorner(c.mesh, c.points[0], out), 0);
    EXPECT_EQ(SUBDCornerNormal(c.mesh, c.polygons[0], 0, out), 0);
    EXPECT_EQ(SUBDPolyRecOf(ctx.ch, c.polygons[0]), nullptr);
  }
  EXPECT_GT(n, 0);
  EXPECT_LT(n, 5000);
  std::vector<float> again = Records(c);
  ASSERT_EQ(again.size(), clean.size());
  EXPECT_EQ(memcmp(again.data(), clean.data(), clean.size() * sizeof(float)), 0);
}

// ---- Queries and operations ----

TEST(SubdQueries, CornersEdgeCurvesNormalsAndTheCageMode) {
  Cage c;
  CubeCage(c.osd);
  Build(c);
  Polygon *p = c.polygons[0];
  float corner[3], normal[3], curve[21], uv[3];
  ASSERT_EQ(SUBDGetCorner(c.mesh, c.points[0], corner), 1);
  // The cube's limit corner lies on the diagonal, symmetric in x, y and z.
  EXPECT_FLOAT_EQ(corner[0], corner[1]);
  EXPECT_FLOAT_EQ(corner[1], corner[2]);
  EXPECT_GT(corner[0], 0.1f);
  ASSERT_EQ(SUBDGetEdgeBezier(c.mesh, p, 0, curve), 1);
  EXPECT_EQ(SUBDGetCorner(c.mesh, p->vertices[0], corner), 1);
  EXPECT_EQ(memcmp(curve, corner, sizeof corner), 0);
  EXPECT_EQ(SUBDGetCorner(c.mesh, p->vertices[1], corner), 1);
  EXPECT_EQ(memcmp(curve + 18, corner, sizeof corner), 0);
  EXPECT_EQ(SUBDGetEdgeBezier(c.mesh, p, 4, curve), 0);
  EXPECT_EQ(SUBDGetEdgeBezier(c.mesh, p, -1, curve), 0);
  ASSERT_EQ(SUBDCornerNormal(c.mesh, p, 0, normal), 1);
  // Corner 0 at the origin: the normal points away from the cube, along -(1, 1, 1).
  EXPECT_NEAR(normal[0], -1 / sqrt(3.0), 1e-4);
  EXPECT_NEAR(normal[1], normal[0], 1e-5);
  EXPECT_NEAR(normal[2], normal[0], 1e-5);
  EXPECT_EQ(SUBDCornerNormal(c.mesh, p, 4, normal), 0);
  EXPECT_EQ(SUBDGetUVCorner(c.mesh, nullptr, p, 0, uv), 1);
  EXPECT_EQ(SUBDGetUVCorner(c.mesh, nullptr, p, -1, uv), 0);

  // The level-1 edge curve: corners and the edge middle.
  PolyCurveSeg seg = {};
  seg.segment = 0;
  SUBDSetLevel(c.mesh, 1);
  SUBDCurveSegment(p, c.mesh, &seg);
  ASSERT_EQ(seg.count, 3);
  EXPECT_EQ(memcmp(seg.positions, curve, 3 * sizeof(float)), 0);
  EXPECT_EQ(memcmp(seg.positions + 3, curve + 9, 3 * sizeof(float)), 0);

  // Tessellation at level 1 of a quad: 9 vertices, 4 quads; triangles give 7 and 3.
  PolyTess tess = {};
  tess.request = POLYTESS_NORMALS;
  SUBDTessellate(p, c.mesh, &tess);
  EXPECT_EQ(tess.primSize, 4u);
  EXPECT_EQ(tess.vertexCount, 9);
  EXPECT_EQ(tess.primCount, 4);
  // Vertex 2 of the template is corner 0 (sector 0 at (1, 1)): the limit corner itself.
  SUBDGetCorner(c.mesh, p->vertices[0], corner);
  EXPECT_EQ(memcmp(tess.positions + 6, corner, sizeof corner), 0);
  EXPECT_NEAR(tess.normals[6], -1 / sqrt(3.0), 1e-4);

  // Cage mode: every query answers 0, the counts are the face type's.
  SUBDSetCageMode(c.mesh, 1);
  EXPECT_EQ(SUBDGetCorner(c.mesh, c.points[0], corner), 0);
  EXPECT_EQ(SUBDCornerNormal(c.mesh, p, 0, normal), 0);
  EXPECT_EQ(SUBDGetEdgeBezier(c.mesh, p, 0, curve), 0);
  EXPECT_EQ(SUBDGetUVCorner(c.mesh, nullptr, p, 0, uv), 0);
  SUBDTessCount(p, c.mesh, &tess);
  EXPECT_EQ(tess.primSize, 3u);
  EXPECT_EQ(tess.vertexCount, 4);
  EXPECT_EQ(tess.primCount, 2);
  float box[6] = {9, 9, 9, -9, -9, -9}, faceBox[6];
  SUBDBound(p, c.mesh, MeshPPValidate(c.mesh), box);
  ((PolyTypeBoundFunc)Face()->bound)(p, c.mesh, MeshPPValidate(c.mesh), faceBox);
  EXPECT_EQ(memcmp(box, faceBox, sizeof box), 0);
  SUBDSetCageMode(c.mesh, 0);
  EXPECT_EQ(SUBDGetCorner(c.mesh, c.points[0], corner), 1);
}

TEST(SubdQueries, HardEdgesAndTheTrianglesTemplate) {
  Cage c;
  CreasedCube(c.osd);
  Build(c);
  SUBDChannel *ch = SUBDGeometry(c.mesh);
  Polygon *top = c.polygons[1];  // 4 5 7 6: every edge creased
  EXPECT_EQ(SUBDEdgeIsHard(top, c.mesh, 0), 1);
  EXPECT_EQ(SUBDEdgeIsHard(c.polygons[0], c.mesh, 0), 0);
  EXPECT_EQ(SUBDEdgeIsHard(top, c.mesh, 7), 1);
  // A weight of 0.99 is not hard.
  VMap *w = VMapFindPublic(c.mesh, VMAP_SUBV, "Subdivision", 0);
  float almost = 0.99f;
  VMapESet(w, c.points[4], c.points[5], &almost);
  MeshChangeEvent(c.mesh, 0x20);
  ch = SUBDGeometry(c.mesh);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(SUBDEdgeIsHard(top, c.mesh, 0), 0);
  SUBDSetLevel(c.mesh, 2);
  Cage t;
  FanCage(t.osd);
  Build(t);
  SUBDSetLevel(t.mesh, 1);
  PolyTess tess = {};
  SUBDTessCount(t.polygons[0], t.mesh, &tess);
  EXPECT_EQ(tess.vertexCount, 7);
  EXPECT_EQ(tess.primCount, 3);
  SUBDSetLevel(t.mesh, 2);
  SUBDTessCount(t.polygons[0], t.mesh, &tess);
  EXPECT_EQ(tess.vertexCount, 19);
  EXPECT_EQ(tess.primCount, 12);
}

TEST(SubdQueries, CornerInterfaceOfTheMeshObjects) {
  Cage c;
  CubeCage(c.osd);
  Build(c);
  XObject ro = MeshToExport(c.mesh, 0);
  ASSERT_NE(ro, nullptr);
  XObject corners = XObjectQuery(ro, GUIDLookup("3441291E-3686-42F1-A4CA-71FC4AE5243A"));
  ASSERT_NE(corners, nullptr);
  float got[3], want[3], net[27];
  EXPECT_EQ((Call<KxResult, Vertex *, float *>(corners, 3, c.points[3], got)), 0);
  SUBDGetCorner(c.mesh, c.points[3], want);
  EXPECT_EQ(memcmp(got, want, sizeof got), 0);
  Polygon *p = c.polygons[2];
  EXPECT_EQ((Call<KxResult, Polygon *, int32_t, float *>(corners, 4, p, 1, net)), 0);
  SUBDSectorPatch patch;
  ASSERT_EQ(SUBDSectorPatchLoad(SUBDGeometry(c.mesh), p, &patch, 1, 0), 1);
  EXPECT_EQ(memcmp(net, patch.p, sizeof net), 0);
  EXPECT_EQ((Call<KxResult, Polygon *, int32_t, float *>(corners, 4, p, 4, net)), (KxResult)0x80000015);
  EXPECT_EQ((Call<KxResult, Polygon *, int32_t, float *>(corners, 4, p, -1, net)), (KxResult)0x80000015);
  double extra[3] = {5, 5, 5};
  Vertex *tri[3] = {c.points[0], c.points[1], MeshNewVertex(c.mesh, extra)};
  Polygon *f = MeshNewPolygon(c.mesh, Face(), 3, tri, 0);
  MeshChangeEvent(c.mesh, 0x3);
  EXPECT_EQ((Call<KxResult, Polygon *, int32_t, float *>(corners, 4, f, 0, net)), (KxResult)0x80000017);
  EXPECT_EQ((Call<KxResult, Vertex *, float *>(corners, 3, tri[2], got)), (KxResult)0x80000017);
  XObjectRelease(corners);
  XObjectRelease(ro);
}

TEST(SubdQueries, CornerInterfaceOutlivesARestartOfThePolygonTypes) {
  Cage c;
  CubeCage(c.osd);
  Build(c);
  const GUID *iid = GUIDLookup("3441291E-3686-42F1-A4CA-71FC4AE5243A");
  XObject ro = MeshToExport(c.mesh, 0);  // a live mesh object across the restart
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(XCOMInterfaceDefined("mesh.ro", iid), 1);
  EXPECT_EQ(XCOMInterfaceDefined("mesh.rw", iid), 1);
  EXPECT_EQ(PolyTypeShutdown(), 0);
  EXPECT_EQ(PolyTypeStartup(), 1);
  EXPECT_EQ(PolyTypeStartup(), 1);
  EXPECT_EQ(PolyTypeShutdown(), 1);
  ASSERT_NE(Subd(), nullptr);
  EXPECT_EQ(PolyTypeCount(), 10u);
  XObject corners = XObjectQuery(ro, iid);
  ASSERT_NE(corners, nullptr);
  float got[3], want[3];
  MeshChangeEvent(c.mesh, 0x3);
  EXPECT_EQ((Call<KxResult, Vertex *, float *>(corners, 3, c.points[3], got)), 0);
  ASSERT_EQ(SUBDGetCorner(c.mesh, c.points[3], want), 1);
  EXPECT_EQ(memcmp(got, want, sizeof got), 0);
  XObjectRelease(corners);
  XObjectRelease(ro);
  // A mesh made after the restart carries one weight map of each name.
  Mesh *m = MeshCreate();
  EXPECT_EQ(VMapCount(m, VMAP_SUBV), 1u);
  EXPECT_EQ(VMapCount(m, VMAP_BSPL), 1u);
  MeshDestroy(m);
}

TEST(SubdPatch, ExactCornersAndCreaseFactors) {
  Cage c;
  CubeCage(c.osd);
  Build(c);
  SUBDSectorPatch patch;
  ASSERT_EQ(SUBDSectorPatchLoad(SUBDGeometry(c.mesh), c.polygons[0], &patch, 2, 1), 1);
  patch.step = 0.4f;
  const struct {
    float u, v;
    int point;
  } ends[] = {{1, 1, 0}, {0, 0, 8}, {1, 0, 6}, {0, 1, 2}};
  for (auto &e : ends) {
    float pos[3], nrm[3];
    patch.cachedU = patch.cachedV = -1;
    SUBDSectorPatchEval(&patch, pos, nrm, e.u, e.v);
    EXPECT_EQ(memcmp(pos, patch.p[e.point], sizeof pos), 0) << e.point;
    EXPECT_NEAR(nrm[0] * nrm[0] + nrm[1] * nrm[1] + nrm[2] * nrm[2], 1.0, 1e-5);
  }
  // Crease factors from the corner's crease weight.
  SUBDChannel *ch = SUBDGeometry(c.mesh);
  SUBDVertRec *r = SUBDPolyRecOf(ch, c.polygons[0])->corners[2].vert;
  const struct {
    float w, f, f2;
  } weights[] = {{1.0f, 1, 1}, {0.875f, 0.5f, 0.25f}, {0.75f, 0, 0}};
  for (auto &k : weights) {
    r->creaseWeight = k.w;
    SUBDSectorPatchLoad(ch, c.polygons[0], &patch, 2, 1);
    EXPECT_FLOAT_EQ(patch.crease, k.f);
    EXPECT_FLOAT_EQ(patch.crease2, k.f2);
  }
}

// ---- UV channels ----

TEST(SubdUV, ChannelsAreMadeOnceAndDroppedWithTheirMap) {
  Cage c;
  GridCage(c.osd, 2);
  Build(c);
  VMap *uv = VMapFindPublic(c.mesh, VMAP_TXUV, "Texture", 1);
  for (Vertex *v : c.points) {
    double p[3];
    MeshVertexPos(c.mesh, v, p);
    float t[2] = {(float)p[0] / 2, (float)p[1] / 2};
    VMapSet(uv, v, t);
  }
  MeshChangeEvent(c.mesh, 0x18);
  float got[3];
  EXPECT_EQ(SUBDGetUVCorner(c.mesh, uv, c.polygons[0], 0, got), 0);  // not prepared yet
  SUBDSolveUVs(c.mesh, uv);
  SUBDSolveUVs(c.mesh, uv);
  SUBDData *d = SUBDGeometry(c.mesh)->data;
  int channels = 0;
  for (SUBDChannel *ch = d->first; ch; ch = ch->next)
    channels++;
  EXPECT_EQ(channels, 2);
  // Corner 2 of the first quad is the grid's inner point (1, 1): a linear UV field
  // subdivides to itself there.
  ASSERT_EQ(SUBDGetUVCorner(c.mesh, uv, c.polygons[0], 2, got), 1);
  EXPECT_NEAR(got[0], 0.5f, 1e-6);
  EXPECT_NEAR(got[1], 0.5f, 1e-6);
  EXPECT_EQ(got[2], 0.0f);
  // A topology change drops the channel; a new request makes it again.
  MeshChangeEvent(c.mesh, 0x3);
  d = SUBDGeometry(c.mesh)->data;
  EXPECT_EQ(d->first->next, nullptr);
  EXPECT_EQ(SUBDGetUVCorner(c.mesh, uv, c.polygons[0], 2, got), 0);
  // A mesh without subdivision polygons gets no channel.
  Mesh *empty = MeshCreate();
  VMap *m2 = VMapFindPublic(empty, VMAP_TXUV, "Texture", 1);
  SUBDSolveUVs(empty, m2);
  SUBDChannel *g = SUBDGeometry(empty);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->next, nullptr);
  MeshDestroy(empty);
}

// A torus unwrapped with two seams: seam points split 2 + 2 (boundary rule on
// each side), the crossing 1 + 1 + 1 + 1 (kept); the level-1 UV points equal
// OpenSubdiv's face-varying values.
TEST(SubdUV, SeamedTorusEqualsOpenSubdivFaceVarying) {
  const int nu = 8, nv = 6;
  Cage c;
  TorusCage(c.osd, nu, nv);
  Build(c);
  VMap *uv = VMapFindPublic(c.mesh, VMAP_TXUV, "Texture", 1);
  std::vector<float> values;
  for (int i = 0; i <= nu; i++)
    for (int j = 0; j <= nv; j++)
      values.insert(values.end(), {(float)i / nu, (float)j / nv});
  std::vector<int> indices;
  for (int i = 0; i < nu; i++)
    for (int j = 0; j < nv; j++) {
      const int corner[4][2] = {{i, j}, {i + 1, j}, {i + 1, j + 1}, {i, j + 1}};
      Polygon *p = c.polygons[(size_t)(i * nv + j)];
      for (int k = 0; k < 4; k++) {
        int value = corner[k][0] * (nv + 1) + corner[k][1];
        indices.push_back(value);
        VMapPSet(uv, p->vertices[k], p, &values[2 * (size_t)value]);
      }
    }
  MeshChangeEvent(c.mesh, 0x18);
  SUBDSolveUVs(c.mesh, uv);
  SUBDChannel *ch = SUBDGeometry(c.mesh)->next;
  ASSERT_NE(ch, nullptr);
  ASSERT_EQ(ch->map, uv);
  std::vector<float> ours;
  std::set<SUBDEdgeRec *> edges;
  std::set<SUBDVertRec *> verts;
  for (Polygon *p : c.polygons) {
    SUBDPolyRec *r = SUBDPolyRecOf(ch, p);
    ASSERT_NE(r, nullptr);
    ours.insert(ours.end(), r->face, r->face + 3);
    for (int k = 0; k < 4; k++)
      edges.insert(r->corners[k].edge), verts.insert(r->corners[k].vert);
  }
  for (SUBDEdgeRec *e : edges)
    ours.insert(ours.end(), e->point, e->point + 3);
  for (SUBDVertRec *v : verts)
    ours.insert(ours.end(), v->point, v->point + 3);
  std::vector<float> want = OsdRefineFaceVarying(c.osd, values, indices);
  ASSERT_EQ(ours.size(), want.size());
  EXPECT_LT(Hausdorff(ours, want), 1e-6);
  // The crossing point has four values, a seam point two.
  SUBDVertRec *crossing = SUBDVertRecOf(ch, c.points[0]);
  int inUse = 0;
  for (SUBDVertRec *r = crossing; r; r = r->next)
    inUse += SUBDV_COUNT(r) != 0;
  EXPECT_EQ(inUse, 4);
}

// ---- Settings ----

struct Row {
  const char *what;
  int32_t (*set)(Mesh *, int32_t);
  int32_t value;
  int32_t result;
  int32_t PolyTypeLevels::*field;
  int32_t stored;
};

TEST(SubdSettings, SettersStoreClampAndAnnounce) {
  Mesh *m = MeshCreate();
  PolyTypeLevels *l = PolyTypeGetLevels(m);
  EXPECT_EQ(l->subdLevel, 2);
  EXPECT_EQ(l->spchLevel, 16);
  PortRecorder rec(static_cast<Port *>(MeshPort(m)));
  auto codes = [&] {
    std::vector<uint32_t> out;
    for (const PortEvent &e : rec.events)
      if (e.code != kMetaNote || out.empty() || out.back() != kMetaNote)
        out.push_back(e.code);
    rec.Clear();
    return out;
  };
  const Row rows[] = {
      {"subd 30", SUBDSetLevel, 30, 30, &PolyTypeLevels::subdLevel, 24},
      {"subd 0", SUBDSetLevel, 0, 0, &PolyTypeLevels::subdRenderLevel, 1},
      {"ptch 5000", PTCHSetLevel, 5000, 4095, &PolyTypeLevels::patchLevel, 4095},
      {"spch 7", SPCHSetLevel, 7, 7, &PolyTypeLevels::spchLevel, 7},
      {"psub 0", PSUBSetLevel, 0, 0, &PolyTypeLevels::psubCurrentLevel, 1},
      {"psub 12", PSUBSetLevel, 12, 12, &PolyTypeLevels::psubRenderLevel, 8},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.set(m, r.value), r.result);
    EXPECT_EQ(l->*r.field, r.stored);
    std::vector<uint32_t> c = codes();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c.front(), kMetaNote);
    EXPECT_EQ(c.back(), 0x100u);
  }
  {
    DbCapture cap(1);
    SUBDSetLevel(m, 48);
    EXPECT_TRUE(cap.contains("SUBD level set to ridiculous value!"));
    EXPECT_EQ(l->subdLevel, 24);
  }
  codes();
  // The render level: the current value sends nothing; a new one only the notice.
  EXPECT_EQ(SUBDSetRenderLevel(m, 24), 24);
  EXPECT_TRUE(codes().empty());
  EXPECT_EQ(SUBDSetRenderLevel(m, 3), 3);
  EXPECT_EQ(codes(), (std::vector<uint32_t>{kMetaNote}));
  EXPECT_EQ(l->subdRenderLevel, 3);
  // An unchanged patch level still announces; the spline level sends nothing when unchanged.
  PTCHSetLevel(m, 4095);
  EXPECT_EQ(codes().back(), 0x100u);
  EXPECT_EQ(SPCHSetLevel(m, 7), 7);
  EXPECT_TRUE(codes().empty());
  // Multiresolution levels.
  PSUBSetMultiReso(m, 1);
  EXPECT_EQ(PSUBGetMultiReso(m), 1);
  PSUBSetLevel(m, 3);
  PSUBSetCurrentLevel(m, 2);
  EXPECT_EQ(l->psubCurrentLevel, 2);
  PSUBSetLevel(m, 5);
  EXPECT_EQ(l->psubCurrentLevel, 5);
  PSUBSetMultiReso(m, 0);
  PSUBSetLevel(m, 3);
  codes();
  PSUBSetRenderLevel(m, 6);
  EXPECT_EQ(l->psubRenderLevel, 6);
  EXPECT_EQ(l->psubLevel, 3);
  EXPECT_EQ(codes(), (std::vector<uint32_t>{kMetaNote}));
  PSUBSetMultiReso(m, 1);
  PSUBSetRenderLevel(m, 6);
  EXPECT_EQ(l->psubLevel, 6);
  PSUBSetCurrentLevel(m, 9);
  EXPECT_EQ(l->psubCurrentLevel, 6);
  PSUBSetMultiReso(m, 0);
  PSUBSetCurrentLevel(m, 2);
  EXPECT_EQ(l->psubCurrentLevel, 6);  // off: the data's level
  const int32_t conv[][2] = {{0, 0}, {1, 1}, {8, 4}, {255, 8}, {256, 9}, {-3, -3}};
  for (auto &c2 : conv)
    EXPECT_EQ(PSUBConvertLevel(c2[0]), c2[1]) << c2[0];
  EXPECT_EQ(PolyTypeLookup("patch"), Subd());
  EXPECT_EQ(PolyTypeCodeLookup(POLYTYPE_PTCH_CODE), Subd());
  EXPECT_EQ(PTCHPolyType()->code, POLYTYPE_PTCH_CODE);
  EXPECT_EQ(PTCHPolyType()->flags, 25u);
  EXPECT_EQ(SUBDSetDefaultLevel(0, 0), 1);
  EXPECT_EQ(SUBDSetDefaultLevel(99, 1), 24);
  EXPECT_EQ(SUBDGetDefaultLevel(1), 24);
  SUBDSetDefaultLevel(2, 0);
  SUBDSetDefaultLevel(2, 1);
  int32_t count = 7, indices = 7;
  uint16_t list[4];
  EXPECT_EQ(PSUBPolyNodeTraceList(m, nullptr, 0, &count, nullptr, &indices, list), nullptr);
  EXPECT_EQ(count, 7);
  MeshDestroy(m);
}

// ---- Vertex buffers ----

// Counts, allocates and stores the polygons; the counters after counting in *counted.
PolyVBuf *Fill(Mesh *mesh, std::vector<PolyVBufAttr> &a, const std::vector<Polygon *> &polys,
               std::vector<std::pair<int32_t, int32_t>> *counted = nullptr,
               void (*between)(Mesh *) = nullptr) {
  PolyVBuf *buf = PolyVBufCreate(mesh, a.data(), (int32_t)a.size());
  if (!buf)
    return nullptr;
  PolyVBufResetCount(buf);
  for (Polygon *p : polys)
    PolyVBufCountPoly(p, buf);
  if (counted)
    for (auto &r : a)
      counted->push_back({r.vertexCursor, r.primCursor});
  PolyVBufAllocate(buf, AVB_CLASS_FLAT);
  if (between)
    between(mesh);
  PolyVBufResetCount(buf);
  for (Polygon *p : polys)
    PolyVBufGenPoly(p, buf);
  return buf;
}

void Release(PolyVBuf *buf) {
  PolyVBufFree(buf);
  PolyVBufDestroy(buf);
}

// Surface and wire positions and normals equal the tessellation bit for bit,
// the wire's being the ring subset in ring order; flat normals sit only at
// each quad's third vertex; every index stays inside its buffer.
TEST(SubdVBuf, StoreEqualsTheTessellationAtEveryLevel) {
  Cage c;
  FanCage(c.osd);
  Build(c);
  for (int32_t L = 1; L <= 4; L++) {
    SCOPED_TRACE(L);
    SUBDSetLevel(c.mesh, L);
    std::vector<PolyVBufAttr> a = {
        Req(POLYVB_FILL, POLYVB_POSITION), Req(POLYVB_FILL, POLYVB_NORMAL),
        Req(POLYVB_WIRE, POLYVB_POSITION), Req(POLYVB_WIRE, POLYVB_NORMAL),
        Req(POLYVB_FILL, POLYVB_FACENORMAL), Req(POLYVB_FILL, POLYVB_TRIANGLES),
        Req(POLYVB_WIRE, POLYVB_OUTLINE), Req(POLYVB_FILL, POLYVB_EDGE, 1),
        Req(POLYVB_GUIDE, POLYVB_POSITION), Req(POLYVB_GUIDE, POLYVB_OUTLINE),
        Req(POLYVB_CAGE, POLYVB_POSITION), Req(POLYVB_CAGE, POLYVB_EDGE, 2)};
    std::vector<std::pair<int32_t, int32_t>> counted;
    PolyVBuf *buf = Fill(c.mesh, a, c.polygons, &counted);
    ASSERT_NE(buf, nullptr);
    for (size_t i = 0; i < a.size(); i++) {
      EXPECT_EQ(a[i].vertexCursor, counted[i].first) << i;
      EXPECT_EQ(a[i].primCursor, counted[i].second) << i;
    }
    std::vector<float> fp = Contents<float>(a[0].buffer), fn = Contents<float>(a[1].buffer),
                       wp = Contents<float>(a[2].buffer), wn = Contents<float>(a[3].buffer),
                       flat = Contents<float>(a[4].buffer), gp = Contents<float>(a[8].buffer);
    size_t fv = 0, wv = 0, gv = 0;
    for (Polygon *p : c.polygons) {
      PolyTess tess = {};
      tess.request = POLYTESS_NORMALS;
      SUBDTessellate(p, c.mesh, &tess);
      ASSERT_EQ(tess.primSize, 4u);
      size_t V = (size_t)tess.vertexCount;
      ASSERT_LE(3 * (fv + V), fp.size());
      EXPECT_EQ(memcmp(&fp[3 * fv], tess.positions, 12 * V), 0);
      EXPECT_EQ(memcmp(&fn[3 * fv], tess.normals, 12 * V), 0);
      SUBDTessTemplate *t = SUBDTessTemplateShared(SUBDGeometry(c.mesh), nullptr, p->vertexCount);
      for (uint32_t j = 0; j < t->ringCount; j++) {
        EXPECT_EQ(memcmp(&wp[3 * (wv + j)], tess.positions + 3 * t->ring[j], 12), 0);
        EXPECT_EQ(memcmp(&wn[3 * (wv + j)], tess.normals + 3 * t->ring[j], 12), 0);
      }
      std::set<uint32_t> third;
      for (uint32_t q = 0; q < t->numQuads; q++)
        third.insert(t->quads[q][2]);
      for (uint32_t v = 0; v < V; v++) {
        const float *f = &flat[3 * (fv + v)];
        double len = sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
        EXPECT_NEAR(len, third.count(v) ? 1.0 : 0.0, 1e-5) << v;
      }
      // Cage segments: each corner's cage point, then its limit corner.
      for (int k = 0; k < p->vertexCount; k++) {
        float corner[3];
        SUBDGetCorner(c.mesh, p->vertices[k], corner);
        EXPECT_EQ(memcmp(&gp[3 * (gv + 2 * k + 1)], corner, 12), 0);
      }
      fv += V, wv += t->ringCount, gv += 2 * p->vertexCount;
    }
    for (size_t i : {5, 6, 7, 9, 11}) {
      std::vector<int32_t> ix = Contents<int32_t>(a[i].buffer);
      EXPECT_EQ(ix.size(), (size_t)a[i].primCursor * (i == 5 ? 3 : 2)) << i;
      for (int32_t v : ix)
        ASSERT_TRUE(v >= 0 && v < a[i].vertexCursor) << i;
    }
    Release(buf);
  }
}

// The documented layouts: a level-1 quad's surface triangles and wire lines,
// a level-2 triangle's edge lines of edge 2, and requests the store gives
// nothing (which count nothing either).
TEST(SubdVBuf, IndexLayoutsAsDocumented) {
  struct Case {
    int cage;  // 0 the cube (quads), 1 the fan's first triangle
    int32_t level;
    uint32_t mode, kind;
    int32_t segment;
    int32_t verts, prims;
    std::vector<int32_t> first;  // the first indices written
  };
  const Case cases[] = {
      {0, 1, POLYVB_FILL, POLYVB_TRIANGLES, 0, 9, 8, {0, 1, 2, 3, 0, 2}},
      {0, 1, POLYVB_WIRE, POLYVB_OUTLINE, 0, 8, 8, {0, 1, 1, 2}},
      {0, 1, POLYVB_WIRE, POLYVB_TRIANGLES, 0, 0, 0, {}},
      {0, 1, POLYVB_GUIDE, POLYVB_NORMAL, 0, 0, 0, {}},
      {0, 1, POLYVB_FILL, POLYVB_EDGE, 4, 9, 0, {}},
      {0, 1, POLYVB_FILL, POLYVB_POINT, -1, 9, 0, {}},
      {0, 1, POLYVB_CAGE, POLYVB_OUTLINE, 0, 4, 4, {0, 1, 1, 2, 2, 3, 3, 0}},
      {0, 1, POLYVB_GUIDE, POLYVB_EDGE, 3, 8, 1, {6, 7}},
      {1, 2, POLYVB_FILL, POLYVB_EDGE, 2, 19, 4, {}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << k.mode << "/" << k.kind << "/" << k.segment);
    Cage c;
    if (k.cage)
      FanCage(c.osd);
    else
      CubeCage(c.osd);
    Build(c);
    SUBDSetLevel(c.mesh, k.level);
    std::vector<PolyVBufAttr> a = {Req(k.mode, k.kind, k.segment)};
    PolyVBuf *buf = Fill(c.mesh, a, {c.polygons[0]});
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(a[0].vertexCursor, k.verts);
    EXPECT_EQ(a[0].primCursor, k.prims);
    std::vector<int32_t> ix = Contents<int32_t>(a[0].buffer);
    if (k.cage) {
      SUBDTessTemplate *t = SUBDTessTemplateBuild(3, 2);
      std::vector<int32_t> want;
      for (uint32_t m = 8; m < 12; m++)
        want.insert(want.end(), {(int32_t)t->ring[m], (int32_t)t->ring[(m + 1) % 12]});
      EXPECT_EQ(ix, want);
      SUBDTessTemplateFree(t);
    } else if (!k.first.empty()) {
      ASSERT_GE(ix.size(), k.first.size());
      if (k.kind == POLYVB_TRIANGLES) {
        SUBDTessTemplate *t = SUBDTessTemplateBuild(4, 1);
        const uint32_t *q = t->quads[0];
        std::vector<int32_t> want = {(int32_t)q[0], (int32_t)q[1], (int32_t)q[2],
                                     (int32_t)q[3], (int32_t)q[0], (int32_t)q[2]};
        EXPECT_EQ(std::vector<int32_t>(ix.begin(), ix.begin() + 6), want);
        SUBDTessTemplateFree(t);
      } else {
        EXPECT_EQ(std::vector<int32_t>(ix.begin(), ix.begin() + k.first.size()), k.first);
      }
    }
    Release(buf);
  }
}

// In cage mode the buffers hold exactly what the face type writes for the same cage.
TEST(SubdVBuf, CageModeWritesWhatTheFaceTypeWrites) {
  Cage c, faces;
  CubeCage(c.osd);
  Build(c);
  SUBDSetCageMode(c.mesh, 1);
  faces.mesh = MeshCreate();
  for (Vertex *v : c.points) {
    const float *f = MeshPPosition(MeshPPValidate(c.mesh), v);
    double p[3] = {f[0], f[1], f[2]};
    faces.points.push_back(MeshNewVertex(faces.mesh, p));
  }
  for (Polygon *p : c.polygons) {
    std::vector<Vertex *> v;
    for (int k = 0; k < p->vertexCount; k++)
      v.push_back(faces.points[std::find(c.points.begin(), c.points.end(), p->vertices[k]) - c.points.begin()]);
    faces.polygons.push_back(MeshNewPolygon(faces.mesh, Face(), 4, v.data(), 0));
  }
  MeshChangeEvent(faces.mesh, 0x3);
  auto make = [] {
    return std::vector<PolyVBufAttr>{Req(POLYVB_FILL, POLYVB_TRIANGLES), Req(POLYVB_FILL, POLYVB_POSITION),
                                     Req(POLYVB_WIRE, POLYVB_OUTLINE), Req(POLYVB_FILL, POLYVB_NORMAL)};
  };
  std::vector<PolyVBufAttr> a = make(), b = make();
  PolyVBuf *x = Fill(c.mesh, a, c.polygons), *y = Fill(faces.mesh, b, faces.polygons);
  ASSERT_TRUE(x && y);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(a[i].vertexCursor, b[i].vertexCursor) << i;
    EXPECT_EQ(a[i].primCursor, b[i].primCursor) << i;
    EXPECT_EQ(Contents<float>(a[i].buffer), Contents<float>(b[i].buffer)) << i;
  }
  EXPECT_GT(a[0].primCursor, 0);
  Release(x);
  Release(y);
}

const float *Half(void *, Vertex *v, Polygon *) {
  static float one[2] = {0.5f, 2.0f};
  static int calls;
  (void)v;
  return calls++ % 2 ? one : nullptr;
}

void InvalidateGeometry(Mesh *mesh) { SUBDGeometry(mesh)->valid = 0; }

// A mesh of valid polygons, a 256-gon and a polygon lacking UVs at one corner:
// counters equal the counts, no index leaves its buffer, the 256-gon takes no
// room, the UV-less polygon reads zeros; a geometry channel gone invalid
// between counting and storing fills its ranges with degenerate primitives.
TEST(SubdVBuf, CountersEqualTheCountsOnAMixedMesh) {
  Cage c;
  FanCage(c.osd);
  Build(c);
  size_t loner = c.polygons.size(), lonerAt = 0;
  for (size_t i = 0; i < loner; i++)
    lonerAt += c.polygons[i]->vertexCount * 6 + 1;
  std::vector<Vertex *> three;
  for (int k = 0; k < 3; k++) {
    double p[3] = {(double)(k == 1), (double)(k == 2), -5};
    three.push_back(MeshNewVertex(c.mesh, p));
  }
  c.polygons.push_back(MeshNewPolygon(c.mesh, Subd(), 3, three.data(), 0));
  std::vector<Vertex *> big;
  for (int k = 0; k < 256; k++) {
    double p[3] = {cos(2 * M_PI * k / 256) + 10, sin(2 * M_PI * k / 256), 0};
    big.push_back(MeshNewVertex(c.mesh, p));
  }
  c.polygons.push_back(MeshNewPolygon(c.mesh, Subd(), 256, big.data(), 0));
  VMap *uv = VMapFindPublic(c.mesh, VMAP_TXUV, "uv", 1);
  VMap *weight = VMapFindPublic(c.mesh, VMAP_WGHT, "w", 1);
  for (Polygon *p : c.polygons)
    for (int k = 0; k < p->vertexCount; k++) {
      float val[2] = {(float)k, 1.0f};
      if (p != c.polygons[loner] || k)
        VMapSet(uv, p->vertices[k], val);
    }
  float full[2] = {1.0f, 1.0f};
  VMapSet(weight, c.points[1], full);
  MeshChangeEvent(c.mesh, 0x3);
  SUBDSetLevel(c.mesh, 2);
  SUBDSolveUVs(c.mesh, uv);
  std::vector<PolyVBufAttr> a = {
      Req(POLYVB_FILL, POLYVB_TRIANGLES), Req(POLYVB_FILL, POLYVB_POSITION),
      Req(POLYVB_FILL, POLYVB_VMAP, 0, uv), Req(POLYVB_WIRE, POLYVB_VMAP, 0, uv),
      Req(POLYVB_FILL, POLYVB_VMAP, 0, weight), Req(POLYVB_FILL, POLYVB_VALUE, 2),
      Req(POLYVB_WIRE, POLYVB_OUTLINE), Req(POLYVB_WIRE, POLYVB_TRIANGLES),
      Req(POLYVB_CAGE, POLYVB_NORMAL)};
  a[5].value = Half;
  for (int pass = 0; pass < 2; pass++) {
    SCOPED_TRACE(pass);
    for (auto &r : a)
      r.buffer = nullptr;
    std::vector<std::pair<int32_t, int32_t>> counted;
    PolyVBuf *buf = Fill(c.mesh, a, c.polygons, &counted, pass ? InvalidateGeometry : nullptr);
    ASSERT_NE(buf, nullptr);
    int32_t V = 0;
    for (Polygon *p : c.polygons)
      V += p->vertexCount < 256 ? p->vertexCount * 2 * 3 + 1 : 0;
    EXPECT_EQ(a[1].vertexCursor, V);
    for (size_t i = 0; i < a.size(); i++) {
      EXPECT_EQ(a[i].vertexCursor, counted[i].first) << i;
      EXPECT_EQ(a[i].primCursor, counted[i].second) << i;
    }
    EXPECT_EQ(a[7].vertexCursor + a[7].primCursor + a[8].vertexCursor, 0);
    for (size_t i : {0, 6}) {
      std::vector<int32_t> ix = Contents<int32_t>(a[i].buffer);
      ASSERT_EQ(ix.size(), (size_t)a[i].primCursor * (i ? 2 : 3));
      for (int32_t v : ix)
        ASSERT_TRUE(v >= 0 && v < a[i].vertexCursor);
      if (pass) {  // degenerate: every index its polygon's first vertex
        EXPECT_EQ(ix[1], ix[0]);
      }
    }
    std::vector<float> uvs = Contents<float>(a[2].buffer), w = Contents<float>(a[4].buffer),
                       custom = Contents<float>(a[5].buffer);
    ASSERT_EQ(uvs.size(), 2u * V);
    // The lone triangle lacks a UV at one corner: its 19 surface values are zeros.
    size_t at = 2 * lonerAt;
    if (!pass) {
      EXPECT_EQ(std::vector<float>(uvs.begin() + at, uvs.begin() + at + 38), std::vector<float>(38, 0.0f));
      EXPECT_NE(uvs[1], 0.0f);
      // Triangle 0 has a weight only at corner 1: its centre weighs it by
      // 1/3 when the map keeps partial values, else the polygon reads zeros.
      EXPECT_NEAR(w[0], VMapFlags(weight) & 4u ? 1.0f / 3 : 0.0f, 1e-6);
      EXPECT_GT(*std::max_element(custom.begin(), custom.end()), 0.0f);
    } else {
      EXPECT_EQ(*std::max_element(uvs.begin(), uvs.end()), 0.0f);
    }
    Release(buf);
    SUBDGeometry(c.mesh);
    MeshChangeEvent(c.mesh, 0x3);
  }
}

// After smoothing every polygon of the fan, points shared along an edge of
// weight 0 carry equal normals on both sides and differ across an edge of
// weight 1.0; a regular torus is left byte for byte.
TEST(SubdVBuf, SmoothEdgesAgreeAcrossSoftEdgesOnly) {
  Cage c;
  FanCage(c.osd);
  Build(c);
  VMap *sharp = VMapFindPublic(c.mesh, VMAP_SUBV, "Subdivision", 1);
  float one = 1.0f;
  VMapESet(sharp, c.points[0], c.points[5], &one);  // a side edge of the pentagonal pyramid
  MeshChangeEvent(c.mesh, 0x20);
  for (int32_t L = 1; L <= 3; L++) {
    SCOPED_TRACE(L);
    SUBDSetLevel(c.mesh, L);
    std::vector<PolyVBufAttr> a = {Req(POLYVB_FILL, POLYVB_NORMAL)};
    PolyVBuf *buf = Fill(c.mesh, a, c.polygons);
    ASSERT_NE(buf, nullptr);
    std::map<Polygon *, int32_t> first;
    int32_t at = 0;
    for (Polygon *p : c.polygons) {
      first[p] = at;
      SUBDVBufSmoothEdge(buf, p, a[0].buffer, at);
      at += p->vertexCount * 2 * L * (L + 1) / 2 + 1;
    }
    std::vector<float> n = Contents<float>(a[0].buffer);
    SUBDChannel *ch = SUBDGeometry(c.mesh);
    int soft = 0, hard = 0;
    for (Polygon *p : c.polygons) {
      SUBDPolyRec *r = SUBDPolyRecOf(ch, p);
      SUBDTessTemplate *t = SUBDTessTemplateShared(ch, nullptr, p->vertexCount);
      for (int k = 0; k < p->vertexCount; k++) {
        SUBDEdgeRec *e = r->corners[k].edge;
        Polygon *q = e->poly1 == p ? e->poly2 : e->poly1;
        ASSERT_NE(q, nullptr);
        int far = e->poly1 == q ? (e->from->vertex == p->vertices[k] ? e->toCorner1 : e->fromCorner1)
                                : (e->from->vertex == p->vertices[k] ? e->toCorner2 : e->fromCorner2);
        SUBDTessTemplate *tq = SUBDTessTemplateShared(ch, nullptr, q->vertexCount);
        for (int m = 0; m <= 2 * L; m++) {
          const float *x = &n[3 * (first[p] + t->ring[(2 * L * k + m) % t->ringCount])];
          const float *y = &n[3 * (first[q] + tq->ring[(2 * L * far + 2 * L - m) % tq->ringCount])];
          double d = fabs(x[0] - y[0]) + fabs(x[1] - y[1]) + fabs(x[2] - y[2]);
          if (e->weight == 0.0f) {
            EXPECT_LT(d, 3e-6) << k << " " << m;
            soft++;
          } else if (m > 0 && m < 2 * L) {
            EXPECT_GT(d, 1e-2) << k << " " << m;
            hard++;
          }
        }
      }
    }
    EXPECT_GT(soft, 0);
    EXPECT_GT(hard, 0);
    Release(buf);
  }

  Cage torus;
  TorusCage(torus.osd, 8, 6);
  Build(torus);
  std::vector<PolyVBufAttr> a = {Req(POLYVB_FILL, POLYVB_NORMAL)};
  PolyVBuf *buf = Fill(torus.mesh, a, torus.polygons);
  ASSERT_NE(buf, nullptr);
  std::vector<float> before = Contents<float>(a[0].buffer);
  int32_t at = 0;
  for (Polygon *p : torus.polygons) {
    SUBDVBufSmoothEdge(buf, p, a[0].buffer, at);
    at += 4 * 2 * 3 + 1;
  }
  EXPECT_EQ(Contents<float>(a[0].buffer), before);
  Release(buf);
}

// Malformed cages: a polygon listing a point twice, an edge of three polygons
// and two fans sharing one point store and smooth without a memory error.
TEST(SubdVBuf, MalformedCagesStoreAndSmoothSafely) {
  Cage c;
  GridCage(c.osd, 2);
  Build(c);
  double apex[3] = {1, 1, 2}, far[3] = {3, 3, 0}, out[3] = {4, 2, 1};
  Vertex *A = MeshNewVertex(c.mesh, apex), *F = MeshNewVertex(c.mesh, far), *O = MeshNewVertex(c.mesh, out);
  Vertex *twice[5] = {c.points[0], c.points[1], A, c.points[1], c.points[3]};
  Vertex *third[3] = {c.points[4], c.points[5], A};
  Vertex *fan[4] = {c.points[8], F, O, A};
  c.polygons.push_back(MeshNewPolygon(c.mesh, Subd(), 5, twice, 0));
  c.polygons.push_back(MeshNewPolygon(c.mesh, Subd(), 3, third, 0));
  c.polygons.push_back(MeshNewPolygon(c.mesh, Subd(), 4, fan, 0));
  MeshChangeEvent(c.mesh, 0x3);
  for (int32_t L : {1, 3}) {
    SUBDSetLevel(c.mesh, L);
    std::vector<PolyVBufAttr> a = {Req(POLYVB_FILL, POLYVB_NORMAL), Req(POLYVB_FILL, POLYVB_TRIANGLES),
                                   Req(POLYVB_WIRE, POLYVB_EDGE, 3)};
    std::vector<std::pair<int32_t, int32_t>> counted;
    PolyVBuf *buf = Fill(c.mesh, a, c.polygons, &counted);
    ASSERT_NE(buf, nullptr);
    for (size_t i = 0; i < a.size(); i++)
      EXPECT_EQ(a[i].primCursor, counted[i].second);
    int32_t at = 0;
    for (Polygon *p : c.polygons) {
      SUBDVBufSmoothEdge(buf, p, a[0].buffer, at);
      at += p->vertexCount * 2 * L * (L + 1) / 2 + 1;
    }
    for (float v : Contents<float>(a[0].buffer))
      ASSERT_TRUE(std::isfinite(v));
    Release(buf);
  }
}


// ---- Multiresolution surfaces ----

PolyType *Psub() { return PolyTypeCodeLookup(POLYTYPE_CODE('P', 'S', 'U', 'B')); }
const uint32_t kPsubOnly[] = {POLYTYPE_CODE('P', 'S', 'U', 'B'), 0};

// The passes of a full rebuild in the order the rebuild runs them: the
// records, the first step on the cage, the base links, then for each
// level the regular marking (non-uniform only), the split and the
// refinement pass.
void RunPasses(PSUBChannel *ch) {
  PSUBData *d = ch->state;
  Mesh *mesh = d->mesh;
  if (ch->nodes.count) {  // a rebuild starts from empty records
    for (uint32_t i = 0; i < ch->nodes.count; i++)
      ASSERT_FALSE(PSUB_NODE(ch, i)->state & PSUBN_DISP);
    XtraClear(ch->polySlot);
    XtraClear(ch->vertSlot);
    BZClear(ch->edgeZone), BZClear(ch->vertZone), BZClear(ch->polyZone), BZClear(ch->nodeZone);
    OrdFree(&ch->nodes);
    OrdInit(&ch->nodes);
    ch->lastCount = ch->corners = ch->edgedPolys = ch->touchedPolys = 0;
  }
  ch->generation++;
  ch->icData = MeshICValidate(mesh);
  ch->ppData = MeshPPValidate(mesh);
  ch->vnData = MeshVNValidate(mesh);
  if (!ch->map)
    d->polygonCount = 0;
  ch->passLevel = 0;
  MeshEnumeratePols(mesh, 0, kPsubOnly, PSQuad_BuildPoly, ch, nullptr, nullptr);
  MeshEnumeratePols(mesh, 0, kPsubOnly, PSQuad_PolyCentre, ch, nullptr, nullptr);
  MeshEnumeratePols(mesh, 0, kPsubOnly, PSQuad_BuildEdges, ch, nullptr, nullptr);
  MeshEnumeratePols(mesh, 0, kPsubOnly, PSUBFacePoints, ch, nullptr, nullptr);
  MeshEnumerateVrts(mesh, 0, PSUBEdgePoints, ch, nullptr, nullptr);
  MeshEnumerateVrts(mesh, 0, PSUBVertexPoints, ch, mesh, nullptr);
  MeshEnumeratePols(mesh, 0, kPsubOnly, PSQuad_LinkBase, ch, nullptr, nullptr);
  for (int32_t L = 1; L < d->level; L++) {
    ch->passLevel = (uint32_t)L;
    if (!(PSUB_FLAGS(d) & 0x20))
      MeshEnumeratePols(mesh, 0, kPsubOnly, PSQuad_MarkRegularPoly, ch, nullptr, nullptr);
    MeshEnumeratePols(mesh, 0, kPsubOnly, PSQuad_SplitLevel, ch, nullptr, nullptr);
    PSQuad_PassReset(ch, (uint32_t)L);
    MeshEnumeratePols(mesh, 0, kPsubOnly, PSQuad_FacePoints, ch, nullptr, nullptr);
    MeshEnumeratePols(mesh, 0, kPsubOnly, PSQuad_EdgePoints, ch, nullptr, nullptr);
    MeshEnumeratePols(mesh, 0, kPsubOnly, PSQuad_VertexPoints, ch, nullptr, nullptr);
    PSQuad_PassApply(ch);
  }
  ch->flags |= 0x1;
}

// A multiresolution cage: levels, rule and mode set, the geometry channel built.
PSUBChannel *MultiresCage(Cage &c, int32_t level, int32_t rule, int32_t uniform) {
  Build(c, Psub());
  PSUBSetBoundRule(c.mesh, rule);
  PSUBSetMultiReso(c.mesh, uniform);
  PSUBSetLevel(c.mesh, level);
  PSUBSetCurrentLevel(c.mesh, level);
  PSUBChannel *ch = PSUBGeometry(c.mesh);
  RunPasses(ch);
  return ch;
}

// The records hold together: indices, the owner word's tag bits and who made each node.
void CheckRecords(PSUBChannel *ch) {
  for (uint32_t i = 0; i < ch->nodes.count; i++) {
    PSUBNode *n = PSUB_NODE(ch, i);
    ASSERT_EQ(n->index, i);
    if (n->state & PSUBN_EDIT) {
      ASSERT_TRUE(n->state & PSUBN_DISP) << i;
    }
    if (n->state & PSUBN_DISP) {
      ASSERT_NE(n->owner, nullptr) << i;
    }
    void *owner = PSUBNodeOwner(n);
    if (!owner)
      continue;
    if (n->state & PSUBN_VERTEX) {
      ASSERT_EQ(((PSUBVertRec *)owner)->node, n) << i;
    } else if (n->state & PSUBN_LEVEL) {
      PSQuad *q = (PSQuad *)owner;
      bool made = q->centre == n;
      for (int k = 0; k < 4; k++)
        made |= q->edgeNode[k] == n;
      ASSERT_TRUE(made) << i;
    } else if (n->state & PSUBN_FACE) {
      ASSERT_EQ(((PSUBPolyRec *)owner)->centre, n) << i;
    }
  }
}

std::vector<float> NodePositions(PSUBChannel *ch) {
  std::vector<float> out;
  for (uint32_t i = 0; i < ch->nodes.count; i++)
    out.insert(out.end(), PSUB_NODE(ch, i)->pos, PSUB_NODE(ch, i)->pos + 3);
  return out;
}

double Diagonal(const std::vector<float> &p) {
  float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
  for (size_t i = 0; i < p.size(); i += 3)
    for (int k = 0; k < 3; k++)
      lo[k] = std::min(lo[k], p[i + k]), hi[k] = std::max(hi[k], p[i + k]);
  double d = 0;
  for (int k = 0; k < 3; k++)
    d += (hi[k] - lo[k]) * (double)(hi[k] - lo[k]);
  return sqrt(d);
}

// The largest distance from a point of a to its nearest point of b (a hash grid of cell tol).
double Farthest(const std::vector<float> &a, const std::vector<float> &b, double tol) {
  auto key = [&](const float *p, int dx, int dy, int dz) {
    int64_t x = (int64_t)floor(p[0] / tol) + dx, y = (int64_t)floor(p[1] / tol) + dy, z = (int64_t)floor(p[2] / tol) + dz;
    return (x * 73856093) ^ (y * 19349663) ^ (z * 83492791);
  };
  std::unordered_multimap<int64_t, size_t> grid;
  for (size_t j = 0; j < b.size(); j += 3)
    grid.emplace(key(&b[j], 0, 0, 0), j);
  double worst = 0;
  for (size_t i = 0; i < a.size(); i += 3) {
    double best = 1e30;
    for (int dx = -1; dx <= 1; dx++)
      for (int dy = -1; dy <= 1; dy++)
        for (int dz = -1; dz <= 1; dz++) {
          auto r = grid.equal_range(key(&a[i], dx, dy, dz));
          for (auto it = r.first; it != r.second; ++it) {
            double d = 0;
            for (int k = 0; k < 3; k++)
              d += (a[i + k] - b[it->second + k]) * (double)(a[i + k] - b[it->second + k]);
            best = std::min(best, sqrt(d));
          }
        }
    worst = std::max(worst, best);
  }
  return worst;
}

void SemiSharpTorus(OsdCage &o) {
  TorusCage(o, 8, 6);
  for (int i = 0; i < 8; i++) {
    o.creases.push_back(i * 6 + 2), o.creases.push_back(((i + 1) % 8) * 6 + 2);
    o.sharpness.push_back(2.5f);
  }
}
void SharpVertexCube(OsdCage &o) {
  CubeCage(o);
  o.corners.push_back(6);
  o.cornerSharpness.push_back(10.0f);
}
void OpenGrid(OsdCage &o) {
  GridCage(o, 4);
  o.corners.push_back(12);  // an interior vertex, no creased edge at it
  o.cornerSharpness.push_back(10.0f);
}

// Uniform refinement puts every node on an OpenSubdiv vertex of the level,
// one node per vertex, on cages with creases (whole and semi-sharp), corner
// vertices, n-gons and open boundaries under both boundary rules.
TEST(PsubRefine, UniformLevelsEqualOpenSubdiv) {
  const OracleCase cases[] = {{"cube", CubeCage},          {"torus", Torus},
                              {"grid", OpenGrid},          {"fan", FanCage},
                              {"creased cube", CreasedCube}, {"creased torus", CreasedTorus},
                              {"corner cube", CornerCube}, {"sharp vertex", SharpVertexCube},
                              {"semi-sharp torus", SemiSharpTorus}};
  for (const OracleCase &oc : cases)
    for (int rule = 0; rule < 2; rule++)
      for (int level = 1; level <= 4; level++) {
        bool open = std::string(oc.name) == "grid";
        if (rule == 1 && !open)
          continue;
        if (level == 4 && std::string(oc.name) != "torus" && std::string(oc.name) != "grid" &&
            std::string(oc.name) != "fan")
          continue;  // level 4 on the cages whose rules differ most; the rest to 3
        SCOPED_TRACE(testing::Message() << oc.name << " rule " << rule << " level " << level);
        Cage c;
        oc.make(c.osd);
        c.osd.boundary = rule;
        PSUBChannel *ch = MultiresCage(c, level, rule, 1);
        ASSERT_NO_FATAL_FAILURE(CheckRecords(ch));
        std::vector<float> ours = NodePositions(ch);
        int faces = 0;
        std::vector<float> want = OsdRefine(c.osd, level, &faces);
        ASSERT_EQ(ours.size(), want.size());
        double tol = 1e-5 * Diagonal(want);
        EXPECT_LT(Farthest(ours, want, tol), tol);
        EXPECT_LT(Farthest(want, ours, tol), tol);
        EXPECT_EQ(ch->state->polygonCount, (int32_t)c.polygons.size());
      }
}

// Catmull-Clark refinement with the crease rules of multiresolution
// surfaces, in numpy: the sharpness of edges and vertices (10 x their
// weight, never above the surface's level, as the tests pass it) is one
// unit less on each level; edge points blend towards the midpoint by a
// sharpness below 1; a vertex with two sharp edges blends towards the
// crease point by half their summed sharpness, one with three or more keeps
// its place by their mean; boundaries are sharp, and an interior crease
// that meets the boundary makes a corner there under rule 1 only.  Reads
// the cage, its sharp edges and vertices, the rule, the level and, for a
// cage of UVs, each point's mesh vertex (or 0); prints the points of that
// level.
const char kCreaseRefine[] = R"(
# Catmull-Clark refinement with semi-sharp creases that lose one unit of
# sharpness per level, corner vertices and two boundary rules.
ns = int(take()[0])
cage_sharp = {}
for _ in range(ns):
    a, b, s = take(3); cage_sharp[frozenset((int(a), int(b)))] = float(s)
nc = int(take()[0])
vsharp = {}
for _ in range(nc):
    v, s = take(2); vsharp[int(v)] = float(s)
rule, levels = int(take()[0]), int(take()[0])
# A UV cage lists each point's mesh vertex: the sharp edges and vertices
# are the mesh's; a vertex whose values split across a seam keeps them
# unless two values take two faces each; one value on a seam keeps its
# place too.
fixed = set()
ng = int(take()[0])
if ng:
    geom = [int(x) for x in take(ng)]
    edges, around, vfaces = adjacency(faces)
    cage_sharp = {e: cage_sharp[frozenset(geom[v] for v in e)] for e in edges
                  if frozenset(geom[v] for v in e) in cage_sharp}
    vsharp = {v: vsharp[geom[v]] for v in range(nv) if geom[v] in vsharp}
    from subdweights import uv_fixed
    fixed = uv_fixed(faces, geom)
# Each edge of the current mesh: its cage sharpness (0 inside a cage face)
# and whether it lies on the cage's boundary; vertex: its cage sharpness.
edge_sharp = dict(cage_sharp)
vert_sharp = dict(vsharp)
for p in range(levels):
    n = len(P)
    edges, around, vfaces = adjacency(faces)
    F = np.array([P[f].mean(axis=0) for f in faces])
    def sharp(e):
        if len(edges[e]) == 1:
            return 10.0 - p
        return min(10.0, max(0.0, edge_sharp.get(e, 0.0) - p))
    E = {}
    for e, fs in edges.items():
        a, b = tuple(e)
        M = 0.5 * (P[a] + P[b])
        s = sharp(e)
        if len(fs) == 2:
            S = 0.25 * (P[a] + P[b] + F[fs[0]] + F[fs[1]])
        else:
            S = M
        E[e] = S if s == 0 else (S + (M - S) * s if s < 1 else M)
    V = np.zeros_like(P)
    for v in range(n):
        es = around.get(v, [])
        X = P[v]
        m = len(es)
        SE = sum((P[list(e - {v})[0]] for e in es), np.zeros(3))
        SF = sum((F[fi] for fi in vfaces.get(v, [])), np.zeros(3))
        sh = [(sharp(e), e) for e in es]
        k = sum(1 for s, e in sh if s > 0)
        b = sum(1 for e in es if len(edges[e]) == 1)
        inner = [s for s, e in sh if s > 0 and len(edges[e]) == 2]
        S = sum(inner)
        Mx = max(inner) if inner else 0.0
        vs = min(10.0, max(0.0, vert_sharp.get(v, 0.0) - p))
        if b <= 1 or (k <= b and m != 2):
            if vs > 0:
                k, S = 3, 3 * vs
        elif k > b:
            k = b
            S = 0.0 if rule == 0 else b * Mx
        else:
            S = float(k) if rule == 1 else 0.0
        Q = X * (m - 2) / m + SE / m ** 2 + SF / m ** 2 if m > 2 else X
        two = sorted(sh, key=lambda x: -x[0])[:2]
        C = 0.75 * X + 0.125 * sum((P[list(e - {v})[0]] for s, e in two), np.zeros(3))
        if k == 2:
            t = S * 0.5
            if b == 0:
                V[v] = C if t >= 1 else (Q + (C - Q) * t if t > 0 else Q)
            else:
                t = min(1.0, max(0.0, t))
                V[v] = C + (X - C) * t
        elif k < 2:
            V[v] = Q
        else:
            t = S / k
            V[v] = X if t >= 1 else (X * t + Q * (1 - t) if t > 0 else Q)
    for v in fixed:
        V[v] = P[v]
    # The refined mesh: vertex points, then edge points, then face points.
    eindex = {e: n + i for i, e in enumerate(edges)}
    newP = [V, np.array([E[e] for e in edges]), F]
    newfaces = []
    new_sharp = {}
    for e in edges:
        a, b = tuple(e)
        s = edge_sharp.get(e, 0.0)
        if s > 0:
            new_sharp[frozenset((a, eindex[e]))] = s
            new_sharp[frozenset((b, eindex[e]))] = s
    for fi, f in enumerate(faces):
        c = n + len(edges) + fi
        for i in range(len(f)):
            prev = frozenset((f[i - 1], f[i]))
            nxt = frozenset((f[i], f[(i + 1) % len(f)]))
            newfaces.append([f[i], eindex[nxt], c, eindex[prev]])
    P = np.vstack(newP)
    faces = newfaces
    edge_sharp = new_sharp
for x in P:
    print(*("%.9g" % c for c in x))
)";

struct SharpCase {
  const char *name;
  void (*make)(OsdCage &);
  std::vector<std::pair<std::pair<int, int>, float>> weights;  // edge weights set on top of the cage's
  std::vector<std::pair<int, float>> vertexWeights;
  int rule;
};

// Puts the case's weights into the cage's "Subdivision" map.
void SetWeights(Cage &c, const SharpCase &sc) {
  VMap *w = VMapFindPublic(c.mesh, VMAP_SUBV, "Subdivision", 1);
  for (const auto &e : sc.weights)
    VMapESet(w, c.points[(size_t)e.first.first], c.points[(size_t)e.first.second], &e.second);
  for (const auto &v : sc.vertexWeights)
    VMapSet(w, c.points[(size_t)v.first], &v.second);
}

// numpy's points of the case's cage refined to the level (kCreaseRefine).
std::vector<float> CreaseRefined(const Cage &c, const SharpCase &sc, int32_t level) {
  std::string in = CageText(c.osd);
  // The oracle takes the sharpness the weights give: 10 x the weight, from 0 up to the level.
  auto sharp = [level](float weight) { return std::to_string(std::min((double)level, std::max(0.0, 10.0 * weight))); };
  in += std::to_string(sc.weights.size()) + "\n";
  for (const auto &e : sc.weights)
    in += std::to_string(e.first.first) + " " + std::to_string(e.first.second) + " " + sharp(e.second) + "\n";
  in += std::to_string(sc.vertexWeights.size()) + "\n";
  for (const auto &v : sc.vertexWeights)
    in += std::to_string(v.first) + " " + sharp(v.second) + "\n";
  in += std::to_string(sc.rule) + " " + std::to_string(level) + "\n0\n";
  std::vector<double> out = RunPythonOracle(WithCageReader(kCreaseRefine).c_str(), in);
  return std::vector<float>(out.begin(), out.end());
}

// Semi-sharp creases on some edges of one face, at two sets of weights
// (sharpness below one, between one and the level, and a weight above 1
// that the level caps), an interior crease that runs into the boundary of
// an open grid under both rules, semi-sharp vertices inside, on the
// boundary and above 1, and creases at a valence-five apex among
// triangles.
TEST(PsubRefine, SemiSharpCreasesEqualNumpyAtEachLevel) {
  const SharpCase cases[] = {
      {"cube, weights 0.05 0.15 0.3", CubeCage, {{{4, 5}, 0.05f}, {{5, 7}, 0.15f}, {{7, 6}, 0.3f}}, {}, 0},
      {"cube, weights 0.08 0.12 1.5", CubeCage, {{{4, 5}, 0.08f}, {{5, 7}, 0.12f}, {{7, 6}, 1.5f}}, {}, 0},
      {"cube, a semi-sharp vertex", CubeCage, {{{4, 5}, 0.15f}}, {{6, 0.15f}}, 0},
      {"cube, a vertex weight above 1", CubeCage, {}, {{6, 1.5f}}, 0},
      {"grid, crease to the boundary, rule 0", GridOf3, {{{4, 5}, 0.15f}, {{5, 6}, 0.15f}, {{6, 7}, 0.15f}},
       {{10, 0.05f}, {2, 0.12f}}, 0},
      {"grid, crease to the boundary, rule 1", GridOf3, {{{4, 5}, 0.15f}, {{5, 6}, 0.15f}, {{6, 7}, 0.15f}},
       {{10, 0.05f}}, 1},
      {"grid, semi-sharp crease to the boundary, rule 1", GridOf3, {{{1, 5}, 0.05f}, {{5, 9}, 0.05f}, {{9, 13}, 0.05f}},
       {}, 1},
      {"fan", FanCage, {{{0, 5}, 0.07f}, {{2, 5}, 0.16f}, {{7, 8}, 0.25f}}, {}, 0},
  };
  for (const SharpCase &sc : cases)
    for (int32_t level = 1; level <= 3; level++) {
      SCOPED_TRACE(testing::Message() << sc.name << " level " << level);
      Cage c;
      sc.make(c.osd);
      Build(c, Psub());
      SetWeights(c, sc);
      MeshChangeEvent(c.mesh, 0x3);
      PSUBSetBoundRule(c.mesh, sc.rule);
      PSUBSetMultiReso(c.mesh, 1);
      PSUBSetLevel(c.mesh, level);
      PSUBSetCurrentLevel(c.mesh, level);
      PSUBChannel *ch = PSUBGeometry(c.mesh);
      ASSERT_NE(ch, nullptr);
      ASSERT_TRUE(ch->flags & 0x1);
      std::vector<float> want = CreaseRefined(c, sc, level);
      std::vector<float> ours = NodePositions(ch);
      ASSERT_EQ(ours.size(), want.size());
      double tol = 1e-5 * Diagonal(want);
      EXPECT_LT(Farthest(ours, want, tol), tol);
      EXPECT_LT(Farthest(want, ours, tol), tol);
    }
}

// Without uniform refinement the quads away from creases keep nets and
// refine as regular quads on demand: a torus with a ring of semi-sharp
// edges at three weights and a partly sharp edge across it, tessellated
// at levels 2 to 4, gives numpy's points of the level, every one of them.
TEST(PsubRefine, SemiSharpCreasesOfARegularCageWithoutUniformRefinement) {
  for (float weight : {0.05f, 0.15f, 0.25f})
    for (int32_t level = 2; level <= 4; level++) {
      SCOPED_TRACE(testing::Message() << "weight " << weight << " level " << level);
      SharpCase sc = {"torus", Torus, {{{0, 1}, 0.12f}}, {}, 0};
      for (int i = 0; i < 8; i++)
        sc.weights.push_back({{i * 6 + 2, ((i + 1) % 8) * 6 + 2}, weight});
      Cage c;
      sc.make(c.osd);
      Build(c, Psub());
      SetWeights(c, sc);
      MeshChangeEvent(c.mesh, 0x3);
      PSUBSetMultiReso(c.mesh, 1);
      PSUBSetLevel(c.mesh, level);
      PSUBSetCurrentLevel(c.mesh, level);
      PSUBChannel *ch = PSUBGeometry(c.mesh);
      ASSERT_NE(ch, nullptr);
      ch->state->flags &= (uint8_t)~0x20;
      PSUBUpdateTopology(c.mesh);
      ASSERT_TRUE(PSUBGeometry(c.mesh)->flags & 0x1);
      int32_t regular = 0;
      for (Polygon *p : c.polygons)
        for (int k = 0; k < 4; k++)
          regular += (PSUBPolyRecOf(ch, p)->quads[k].levelFlags & PSQ_REGULAR) != 0;
      EXPECT_GT(regular, 0);
      std::vector<float> ours;
      for (Polygon *p : c.polygons) {
        PolyTess t = {};
        PSUBTessellate(p, c.mesh, &t);
        ASSERT_GT(t.vertexCount, 0);
        ours.insert(ours.end(), t.positions, t.positions + 3 * t.vertexCount);
      }
      std::vector<float> want = CreaseRefined(c, sc, level);
      double tol = 1e-5 * Diagonal(want);
      EXPECT_LT(Farthest(ours, want, tol), tol);
      EXPECT_LT(Farthest(want, ours, tol), tol);
    }
}

// The UV map "Texture" of a cage made by GridOf3, cut by a seam down column
// 1 of its points: shared values u = x / 3, moved on by 0.2 from column 1
// on, and the faces of column 0 seeing column 1 unmoved.  uvCage gets the
// cage of the values (the shared ones at the points' indices, the seam's
// values on its left after them), geom the mesh point of each value.
VMap *SeamedGridUVs(Cage &c, OsdCage *uvCage, std::vector<int> *geom) {
  const float kShift = 0.2f;
  VMap *uv = VMapFindPublic(c.mesh, VMAP_TXUV, "Texture", 1);
  for (int i = 0; i < 16; i++) {
    float value[2] = {(float)(i % 4) / 3 + (i % 4 >= 1 ? kShift : 0.0f), (float)(i / 4) / 3};
    VMapSet(uv, c.points[(size_t)i], value);
    uvCage->positions.insert(uvCage->positions.end(), {value[0], value[1], 0.0f});
    geom->push_back(i);
  }
  for (int i = 0; i < 4; i++) {  // the seam's values on its left, points 16 to 19
    uvCage->positions.insert(uvCage->positions.end(), {1.0f / 3, (float)i / 3, 0.0f});
    geom->push_back(4 * i + 1);
  }
  size_t at = 0;
  for (size_t f = 0; f < c.osd.counts.size(); f++) {
    std::vector<int> corners(c.osd.indices.begin() + (long)at, c.osd.indices.begin() + (long)at + 4);
    at += 4;
    for (int &v : corners)
      if (f % 3 == 0 && v % 4 == 1) {
        const float *left = &uvCage->positions[3 * (size_t)(16 + v / 4)];
        VMapPSet(uv, c.points[(size_t)v], c.polygons[f], left);
        v = 16 + v / 4;
      }
    uvCage->counts.push_back(4);
    uvCage->indices.insert(uvCage->indices.end(), corners.begin(), corners.end());
  }
  return uv;
}

// The UVs of that grid as subdivision polygons: the UV channel's face,
// quadrant, vertex and corner points equal numpy's first step of the UV
// cage split at the seam, the seam points whose values take two faces each
// on the boundary rule and the seam's two ends, whose values take one face
// each, kept (edges weigh nothing in a UV channel: the mesh's weights stay
// out).
TEST(SubdUV, SeamedOpenGridEqualsNumpy) {
  static const char kScript[] = R"(
from subdweights import weighted_step, uv_fixed
geom = [int(x) for x in take(int(take()[0]))]
r = weighted_step(P, faces, {}, uv_fixed(faces, geom))
for fi in range(nf):
    print(*r["face"][fi])
    for q in r["sub"][fi]:
        print(*q)
for v in range(nv):
    print(*r["vertex"][v], *r["corner"][v])
)";
  Cage c;
  GridOf3(c.osd);
  Build(c);
  VMap *w = VMapFindPublic(c.mesh, VMAP_SUBV, "Subdivision", 1);
  const float weight = 0.6f;
  VMapESet(w, c.points[4], c.points[5], &weight);
  OsdCage uvCage;
  std::vector<int> geom;
  VMap *uv = SeamedGridUVs(c, &uvCage, &geom);
  MeshChangeEvent(c.mesh, 0x1b);
  ASSERT_NE(SUBDGeometry(c.mesh), nullptr);
  SUBDSolveUVs(c.mesh, uv);
  SUBDChannel *ch = SUBDUVChannel(c.mesh, uv);
  ASSERT_NE(ch, nullptr);
  ASSERT_TRUE(ch->valid);
  std::string in = CageText(uvCage) + std::to_string(geom.size());
  for (int g : geom)
    in += " " + std::to_string(g);
  std::vector<double> want = RunPythonOracle(WithCageReader(kScript).c_str(), in + "\n");
  std::vector<float> faces, points;
  for (Polygon *p : c.polygons) {
    SUBDPolyRec *r = SUBDPolyRecOf(ch, p);
    ASSERT_NE(r, nullptr);
    faces.insert(faces.end(), r->face, r->face + 3);
    for (int k = 0; k < r->cornerCount; k++)
      faces.insert(faces.end(), r->corners[k].sub, r->corners[k].sub + 3);
  }
  int records = 0;
  for (Vertex *v : c.points)
    for (SUBDVertRec *r = SUBDVertRecOf(ch, v); r; r = r->next, records++) {
      points.insert(points.end(), r->point, r->point + 3);
      points.insert(points.end(), r->corner, r->corner + 3);
    }
  EXPECT_EQ(records, (int)geom.size());
  ASSERT_EQ(want.size(), faces.size() + points.size());
  for (size_t i = 0; i < faces.size(); i++)
    EXPECT_NEAR(faces[i], want[i], 1e-6) << "face value " << i / 3;
  // The records of a point come in their own order: each pair (vertex point, corner) is one of numpy's.
  std::vector<std::vector<double>> theirs;
  for (size_t i = faces.size(); i < want.size(); i += 6)
    theirs.emplace_back(want.begin() + (long)i, want.begin() + (long)i + 6);
  for (size_t i = 0; i < points.size(); i += 6) {
    double best = 1e30;
    for (const auto &t : theirs) {
      double d = 0;
      for (int k = 0; k < 6; k++)
        d = std::max(d, fabs(points[i + k] - t[(size_t)k]));
      best = std::min(best, d);
    }
    EXPECT_LT(best, 1e-6) << "record " << i / 6;
  }
}

// UVs of an open grid cut by a seam down one column of points, with a
// crease that runs from the boundary into the seam: the UV channel's nodes
// at levels 1 and 2, under both UV boundary rules, equal numpy's
// refinement of the UV cage split at the seam, with the mesh's creases,
// the seam points whose values take two faces each smoothed along the seam
// and the two seam ends, whose values take one face each, kept.
TEST(PsubRefine, SeamedUVsOfAnOpenGridEqualNumpy) {
  for (int32_t rule = 0; rule < 2; rule++)
    for (int32_t level = 1; level <= 2; level++) {
      SCOPED_TRACE(testing::Message() << "rule " << rule << " level " << level);
      Cage c;
      GridCage(c.osd, 3);
      Build(c, Psub());
      VMap *w = VMapFindPublic(c.mesh, VMAP_SUBV, "Subdivision", 1);
      const float weight = 0.15f;
      VMapESet(w, c.points[4], c.points[5], &weight);
      VMapESet(w, c.points[6], c.points[10], &weight);
      OsdCage uvCage;
      std::vector<int> geom;
      VMap *uv = SeamedGridUVs(c, &uvCage, &geom);
      MeshChangeEvent(c.mesh, 0x1b);
      PSUBSetMultiReso(c.mesh, 1);
      PSUBSetUVBoundRule(c.mesh, rule);
      PSUBSetLevel(c.mesh, level);
      PSUBSetCurrentLevel(c.mesh, level);
      PSUBChannel *geo = PSUBGeometry(c.mesh);
      ASSERT_NE(geo, nullptr);
      SUBDSolveUVs(c.mesh, uv);
      PSUBChannel *ch = PSUBChannelFind(geo->state, uv);
      ASSERT_NE(ch, nullptr);
      ASSERT_TRUE(ch->flags & 0x1);
      std::string in = CageText(uvCage) + "2\n4 5 1.5\n6 10 1.5\n0\n";
      in += std::to_string(rule) + " " + std::to_string(level) + "\n" + std::to_string(geom.size());
      for (int g : geom)
        in += " " + std::to_string(g);
      std::vector<double> out = RunPythonOracle(WithCageReader(kCreaseRefine).c_str(), in + "\n");
      std::vector<float> want(out.begin(), out.end());
      std::vector<float> ours = NodePositions(ch);
      ASSERT_EQ(ours.size(), want.size());
      EXPECT_LT(Farthest(ours, want, 1e-6), 1e-6);
      EXPECT_LT(Farthest(want, ours, 1e-6), 1e-6);
    }
}

// Without uniform refinement the regular torus stays at its first step: the
// base quads are regular, and their grids are OpenSubdiv's points of the
// same faces at levels 2 to 4.
TEST(PsubGrid, RegularTorusGridsEqualOpenSubdiv) {
  for (int n = 1; n <= 3; n++) {
    SCOPED_TRACE(n);
    Cage c;
    TorusCage(c.osd, 8, 6);
    PSUBChannel *ch = MultiresCage(c, n + 1, 0, 0);
    ASSERT_NO_FATAL_FAILURE(CheckRecords(ch));
    EXPECT_EQ(ch->nodes.count, 48u + 96u + 48u);  // no quad was split
    int faces = 0;
    std::vector<float> want = OsdRefine(c.osd, n + 1, &faces);
    double tol = 1e-5 * Diagonal(want);
    std::vector<float> all;
    for (Polygon *p : c.polygons) {
      PSUBPolyRec *r = PSUBPolyRecOf(ch, p);
      ASSERT_NE(r, nullptr);
      for (int k = 0; k < r->count; k++) {
        PSQuad *q = &r->quads[k];
        ASSERT_TRUE(q->levelFlags & PSQ_REGULAR);
        PSQuadGrid *g = PSQuad_Grid(ch, q);
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(g->count, ((1 << n) + 1) * ((1 << n) + 1));
        std::vector<float> pts(&g->points[0][0], &g->points[0][0] + 3 * g->count);
        ASSERT_LT(Farthest(pts, want, tol), tol);
        // Corner 0 of the grid is the quad's corner 0, corner 2 its corner 2 (limit-side values aside, the
        // level-(n+1) vertex points the corners stand on).
        all.insert(all.end(), pts.begin(), pts.end());
      }
    }
    // Every vertex of the level lies in some grid.
    EXPECT_LT(Farthest(want, all, tol), tol);
    if (n == 3)
      RecordProperty("uniform_over_regular_nodes",
                     std::to_string((double)(want.size() / 3) / ch->nodes.count));
  }
}

// A planar lattice net reproduces the lattice at every level; n = 1 gives 9
// points, n = 3 gives 81; a second request is the cached entry; a quad at or
// above the current level gets none.
TEST(PsubGrid, LatticeNetsAndTheCache) {
  Cage c;
  TorusCage(c.osd, 8, 6);
  PSUBChannel *ch = MultiresCage(c, 2, 0, 0);
  PSQuad *q = &PSUBPolyRecOf(ch, c.polygons[0])->quads[0];
  ASSERT_TRUE(q->levelFlags & PSQ_REGULAR);
  for (int i = 0; i < 16; i++)
    q->vectors[3 * i] = 0.5f * (float)(i % 4), q->vectors[3 * i + 1] = 0.25f * (float)(i / 4), q->vectors[3 * i + 2] = 1.0f;
  for (int n = 1; n <= 4; n++) {
    SCOPED_TRACE(n);
    ch->state->currentLevel = 1 + n;
    ch->generation++;
    PSQuadGrid *g = PSQuad_Grid(ch, q);
    ASSERT_NE(g, nullptr);
    int side = (1 << n) + 1;
    ASSERT_EQ(g->count, side * side);
    if (n == 1) {
      EXPECT_EQ(g->count, 9);
    }
    if (n == 3) {
      EXPECT_EQ(g->count, 81);
    }
    for (int r = 0; r < side; r++)
      for (int col = 0; col < side; col++) {
        const float *p = g->points[r * side + col];
        EXPECT_NEAR(p[0], 0.5 * (1 + (double)col / (side - 1)), 1e-6);
        EXPECT_NEAR(p[1], 0.25 * (1 + (double)r / (side - 1)), 1e-6);
        EXPECT_NEAR(p[2], 1.0, 1e-6);
      }
    float first = g->points[0][0];
    g->points[0][0] = -7;  // a second request does not recompute
    EXPECT_EQ(PSQuad_Grid(ch, q), g);
    EXPECT_EQ(g->points[0][0], -7);
    g->points[0][0] = first;
  }
  ch->state->currentLevel = 1;
  EXPECT_EQ(PSQuad_Grid(ch, q), nullptr);  // at the current level
  ch->state->currentLevel = 0;
  EXPECT_EQ(PSQuad_Grid(ch, q), nullptr);  // above it: no negative shifts
  ch->state->currentLevel = 2;
}

// Eight threads asking at once for different quads each get their own grid,
// equal to what the main thread computes.
TEST(PsubGrid, ThreadsKeepTheirOwnGrids) {
  Cage c;
  TorusCage(c.osd, 8, 6);
  PSUBChannel *ch = MultiresCage(c, 4, 0, 0);
  std::vector<PSQuad *> quads;
  for (Polygon *p : c.polygons)
    quads.push_back(&PSUBPolyRecOf(ch, p)->quads[0]);
  std::vector<std::vector<float>> want;
  for (PSQuad *q : quads) {
    PSQuadGrid *g = PSQuad_Grid(ch, q);
    ASSERT_NE(g, nullptr);
    want.emplace_back(&g->points[0][0], &g->points[0][0] + 3 * g->count);
  }
  std::atomic<int> bad{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; t++)
    workers.push_back(EngineThread([&, t] {
      for (int round = 0; round < 20; round++) {
        size_t i = (size_t)(t * 5 + round) % quads.size();
        PSQuadGrid *g = PSQuad_Grid(ch, quads[i]);
        const float *got = g ? &g->points[0][0] : nullptr;
        if (!g || !std::equal(got, got + 3 * g->count, want[i].begin(), want[i].end()))
          bad++;
      }
    }));
  for (std::thread &w : workers)
    w.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GE(ch->state->gridCacheCount, 2);  // the main thread's entry and one per live worker
  EXPECT_LE(ch->state->gridCacheCount, 9);
}

// The node table: flags and weights, the flag edit's undo both ways and
// after a level change, indexing, polygon sizes, the records of a triangle
// and of a vertex of four polygons.
TEST(PsubNodes, FlagsWeightsUndoAndIndexing) {
  Cage c;
  GridCage(c.osd, 2);
  PSUBChannel *ch = MultiresCage(c, 2, 0, 1);
  PSUBNode *n = PSUBNodeByIndex(c.mesh, 3);
  ASSERT_NE(n, nullptr);
  PSUBSetNodeFlags(ch, n, 0x1234);
  EXPECT_EQ(PSUBGetNodeWeight(ch, n), 0x34);
  PSUBSetNodeWeight(ch, n, 0x56);
  EXPECT_EQ(PSUBGetNodeFlags(ch, n), 0x1256);
  EXPECT_EQ(PSUBNodeByIndex(c.mesh, -1), nullptr);
  EXPECT_EQ(PSUBNodeByIndex(c.mesh, (int32_t)PSUBNodeNum(c.mesh)), nullptr);
  EXPECT_EQ(PSUBGetNumNodes(c.mesh, 255), 1u);
  EXPECT_EQ(PSUBGetNumNodes(c.mesh, 0x1000), 1u);
  // An edit that changes nothing records nothing.
  int32_t undos = UndoNumUndo();
  ASSERT_EQ(PSUBEditFlagsBegin(c.mesh), 1);
  PSUBEditFlagsEnd(c.mesh);
  EXPECT_EQ(UndoNumUndo(), undos);
  EXPECT_EQ(ch->state->flagSnapshot, nullptr);
  // Undo and redo swap the values both ways.
  ASSERT_EQ(PSUBEditFlagsBegin(c.mesh), 1);
  PSUBSetNodeFlags(ch, n, 0x00FF);
  PSUBSetNodeFlags(ch, PSUBNodeByIndex(c.mesh, 0), 0x0011);
  PSUBEditFlagsEnd(c.mesh);
  EXPECT_EQ(UndoNumUndo(), undos + 1);
  UndoSysUndo(0);
  EXPECT_EQ(n->flags, 0x1256);
  EXPECT_EQ(PSUBNodeByIndex(c.mesh, 0)->flags, 0);
  UndoSysRedo(0);
  EXPECT_EQ(n->flags, 0x00FF);
  EXPECT_EQ(PSUBNodeByIndex(c.mesh, 0)->flags, 0x0011);
  // After a level change the record's indices no longer hold: nothing changes.
  PSUBSetLevel(c.mesh, 3);
  RunPasses(ch);
  std::vector<uint16_t> before;
  for (uint32_t i = 0; i < ch->nodes.count; i++)
    before.push_back(PSUB_NODE(ch, i)->flags);
  UndoSysUndo(0);
  for (uint32_t i = 0; i < ch->nodes.count; i++)
    ASSERT_EQ(PSUB_NODE(ch, i)->flags, before[i]) << i;
  // Nodes made after the snapshot count as unchanged.
  undos = UndoNumUndo();
  ASSERT_EQ(PSUBEditFlagsBegin(c.mesh), 1);
  PSUBNode *later = PSUBNodeAlloc(ch, nullptr);
  later->flags = 0x7;
  PSUBEditFlagsEnd(c.mesh);
  EXPECT_EQ(UndoNumUndo(), undos);
  EXPECT_EQ(ch->state->flagSnapshot, nullptr);
}

TEST(PsubNodes, RecordsOfPolygonsAndVertices) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v;
  for (int k = 0; k < 256; k++) {
    double p[3] = {cos(2 * M_PI * k / 256), sin(2 * M_PI * k / 256), 0};
    v.push_back(MeshNewVertex(m, p));
  }
  Polygon *big = MeshNewPolygon(m, Psub(), 255, v.data(), 0);
  Polygon *huge = MeshNewPolygon(m, Psub(), 256, v.data(), 0);
  Vertex *tri[3] = {v[0], v[100], v[200]};
  Polygon *t = MeshNewPolygon(m, Psub(), 3, tri, 0);
  // Four quads round one vertex.
  double at[9][3];
  std::vector<Vertex *> g;
  for (int i = 0; i < 9; i++) {
    at[i][0] = 5 + i % 3, at[i][1] = i / 3, at[i][2] = 0;
    g.push_back(MeshNewVertex(m, at[i]));
  }
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 2; j++) {
      Vertex *q[4] = {g[i * 3 + j], g[i * 3 + j + 1], g[i * 3 + j + 4], g[i * 3 + j + 3]};
      MeshNewPolygon(m, Psub(), 4, q, 0);
    }
  MeshChangeEvent(m, 0x3);
  EXPECT_EQ(PSUBPolyTest(big, m), 1);
  EXPECT_EQ(PSUBPolyTest(huge, m), 0);
  PSUBChannel *ch = PSUBGeometry(m);
  RunPasses(ch);
  EXPECT_NE(PSUBPolyRecOf(ch, big), nullptr);
  EXPECT_EQ(PSUBPolyRecOf(ch, huge), nullptr);
  PSUBPolyRec *r = PSUBPolyRecOf(ch, t);
  ASSERT_NE(r, nullptr);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(r->quads[i].nbr[1], &r->quads[(i + 1) % 3]);
    EXPECT_EQ(r->quads[i].nbr[2], &r->quads[(i + 2) % 3]);
    EXPECT_EQ(r->quads[i].next, &r->quads[(i + 1) % 3]);
  }
  PSUBVertRec *centre = PSUBVertRecOf(ch, g[4]);
  ASSERT_NE(centre, nullptr);
  EXPECT_EQ(centre->next, nullptr);
  EXPECT_EQ(PSUBV_USES(centre), 4u);
  ASSERT_NO_FATAL_FAILURE(CheckRecords(ch));
  MeshDestroy(m);
}

// A non-manifold cage (an edge of three polygons, a vertex listed twice in a
// pentagon) builds and refines: the edge counts as a boundary, a centre
// whose ring cannot close takes the invalid-topology path with an empty
// list, and the records hold together.
TEST(PsubNodes, NonManifoldCagesBuildAndRefine) {
  Cage c;
  GridCage(c.osd, 2);
  Build(c, Psub());
  double apex[3] = {1, 0.5, 1};
  Vertex *fin[3] = {c.points[1], c.points[4], MeshNewVertex(c.mesh, apex)};
  Polygon *third = MeshNewPolygon(c.mesh, Psub(), 3, fin, 0);
  double far[3][3] = {{5, 0, 0}, {6, 0, 0}, {6, 1, 0}};
  Vertex *pv[3];
  for (int i = 0; i < 3; i++)
    pv[i] = MeshNewVertex(c.mesh, far[i]);
  Vertex *penta[5] = {pv[0], pv[1], pv[2], pv[1], c.points[8]};
  Polygon *twice = MeshNewPolygon(c.mesh, Psub(), 5, penta, 0);
  MeshChangeEvent(c.mesh, 0x3);
  PSUBSetMultiReso(c.mesh, 1);
  PSUBSetLevel(c.mesh, 3);
  PSUBSetCurrentLevel(c.mesh, 3);
  PSUBChannel *ch = PSUBGeometry(c.mesh);
  DbCapture log(4);
  RunPasses(ch);
  ASSERT_NO_FATAL_FAILURE(CheckRecords(ch));
  PSUBEdgeRec *shared = PSUBPolyRecOf(ch, third)->quads[0].edge;
  EXPECT_EQ(shared->poly1, nullptr);
  EXPECT_EQ(shared->poly2, nullptr);
  EXPECT_EQ(shared->sharpness, 10.0f);
  PSUBPolyRec *r = PSUBPolyRecOf(ch, twice);
  ASSERT_NE(r, nullptr);
  int32_t count = -1, allocated = 0;
  PSQuad **ring;
  // A centre of valence four whose ring runs on through six quads: the list overruns.
  PSQuad fake[6];
  memset(fake, 0, sizeof fake);
  for (int i = 0; i < 6; i++) {
    fake[i] = r->quads[i % 5];
    fake[i].nbr[1] = &fake[(i + 1) % 6];
  }
  ring = PSQuad_QuadIC(ch, &fake[0], 2, &count, &allocated);
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_NE(log.text().find("invalid topology"), std::string::npos);
  for (uint32_t i = 0; i < ch->nodes.count; i++)
    for (int k = 0; k < 3; k++)
      ASSERT_TRUE(std::isfinite(PSUB_NODE(ch, i)->pos[k])) << i;
}

// Displacement and edit records hang in the owner word by their tag bits and
// are freed by them; setting a node to its own position zeroes the record.
TEST(PsubNodes, PositionsGoToTaggedRecords) {
  Cage c;
  CubeCage(c.osd);
  PSUBChannel *ch = MultiresCage(c, 2, 0, 1);
  PSUBNode *n = PSUB_NODE(ch, 5), *m = PSUB_NODE(ch, 6);
  float at[3] = {n->pos[0] + 1, n->pos[1], n->pos[2]}, pos[3], disp[3];
  PSUBSetNodeInfoPos(ch, n, n->pos);
  EXPECT_FALSE(n->state & PSUBN_DISP);  // no record for the node's own position
  PSUBSetNodeInfoPos(ch, n, at);
  EXPECT_EQ(PSUBGetNodeInfoPos(ch, n, pos, disp), 1);
  EXPECT_EQ(disp[0], 1.0f);
  PSUBSetNodeInfoPos(ch, n, n->pos);
  EXPECT_EQ(PSUBGetNodeInfoPos(ch, n, pos, disp), 1);  // the record stays, zeroed
  EXPECT_EQ(disp[0], 0.0f);
  ch->state->flags |= 0x40;  // editing: edit records
  float up[3] = {m->pos[0], m->pos[1] + 2, m->pos[2]};
  PSUBSetNodeInfoPos(ch, m, up);
  EXPECT_EQ(m->state & (PSUBN_DISP | PSUBN_EDIT), PSUBN_DISP | PSUBN_EDIT);
  PSUBGetNodeDisp(c.mesh, m, 1, disp);
  EXPECT_EQ(disp[1], 2.0f);
  EXPECT_EQ(PSUBGetNodePos(c.mesh, m, pos, disp), 0);  // an edit record reports no displacement
  PSUBSetNodeInfoPos(ch, n, at);  // a displacement record becomes an edit record
  EXPECT_EQ(n->state & (PSUBN_DISP | PSUBN_EDIT), PSUBN_DISP | PSUBN_EDIT);
  ch->state->flags &= (uint8_t)~0x40;
  ASSERT_NO_FATAL_FAILURE(CheckRecords(ch));
}

// An in-test subdivision object answering from its own bilinear split of a
// quad cage: faces at each level are the quadrants of their parents.
struct TestSubdiv {
  XObjectPair pair;
  PSUBSubdivMethods methods;
  int refs = 0;
  int levelLimit = 8;  // faces deeper than this answer this level again
  int stuck = 0;       // 1: children never get deeper
  int evaluates = 0, failEvaluate = 0, resets = 0;
  uint32_t updateBits = 0;  // what update answers
  // face id = 1 + polygon index * 10000 + path; vertices are (face, corner) at the deepest level.
  std::vector<Polygon *> polygons;
};
TestSubdiv *Self(XObject o) { return (TestSubdiv *)o->instance; }
int32_t FaceDepth(int32_t f) { return (f / 100000) % 10; }
int32_t FacePoly(int32_t f) { return f % 1000; }
int32_t FacePath(int32_t f) { return (f / 1000) % 100; }
int32_t MakeFace(int32_t poly, int32_t depth, int32_t path) { return poly + 1000 * path + 100000 * depth; }

void InstallSubdiv(TestSubdiv &s) {
  PSUBSubdivMethods &m = s.methods;
  m.query = [](XObject, const GUID *, XObject *out) -> KxResult { *out = nullptr; return KXe_NOINTERFACE; };
  m.addRef = [](XObject o) -> int32_t { return ++Self(o)->refs; };
  m.release = [](XObject o) -> int32_t { return --Self(o)->refs; };
  m.evaluate = [](XObject o, XObject) -> int32_t {
    Self(o)->evaluates++;
    return Self(o)->failEvaluate;
  };
  m.reset = [](XObject o) { Self(o)->resets++; };
  m.pointsChanged = [](XObject) {};
  m.update = [](XObject o) -> uint32_t { return Self(o)->updateBits; };
  m.setLevel = [](XObject, int32_t) {};
  m.setBoundRule = [](XObject, int32_t) {};
  m.setUVBoundRule = [](XObject, int32_t) {};
  m.resultCount = [](XObject) -> int32_t { return 1; };
  m.faceLevel = [](XObject o, int32_t f) -> int32_t { return Self(o)->stuck ? 0 : FaceDepth(f); };
  m.faceCornerCount = [](XObject, int32_t) -> int32_t { return 4; };
  // A vertex id: (polygon, depth, the corner's position on a 2^depth lattice of the polygon).
  m.vertexAtCorner = [](XObject, int32_t f, int32_t k) -> int32_t {
    int32_t d = FaceDepth(f), path = FacePath(f), x = 0, y = 0;
    for (int32_t i = 0; i < d; i++) {  // path digits, most significant first: quadrant 0..3
      int32_t q = (path >> (2 * (d - 1 - i))) & 3;
      x = 2 * x + (q == 1 || q == 2), y = 2 * y + (q >= 2);
    }
    static const int cx[4] = {0, 1, 1, 0}, cy[4] = {0, 0, 1, 1};
    return FacePoly(f) + 1000 * ((x + cx[k]) * 17 + y + cy[k]) + 1000000 * d;
  };
  m.childFaceAtCorner = [](XObject o, int32_t f, int32_t k) -> int32_t {
    if (Self(o)->stuck)
      return f;
    return MakeFace(FacePoly(f), FaceDepth(f) + 1, FacePath(f) * 4 + k);
  };
  m.faceOfPolygon = [](XObject o, Polygon *p) -> int32_t {
    TestSubdiv *s = Self(o);
    for (size_t i = 0; i < s->polygons.size(); i++)
      if (s->polygons[i] == p)
        return MakeFace((int32_t)i, 0, 0);
    return -1;
  };
  // The parent of a vertex on the even lattice of the level above.
  m.parentVertex = [](XObject o, int32_t v) -> int32_t {
    if (Self(o)->stuck)
      return v;
    int32_t d = v / 1000000, rest = v % 1000000, poly = rest % 1000, xy = rest / 1000;
    int32_t x = xy / 17, y = xy % 17;
    if (d == 0 || (x & 1) || (y & 1))
      return -1;
    return poly + 1000 * ((x / 2) * 17 + y / 2) + 1000000 * (d - 1);
  };
  m.vertexPosition = [](XObject, int32_t v) -> const float * {
    static thread_local float p[3];
    int32_t d = v / 1000000, xy = (v % 1000000) / 1000;
    p[0] = (float)(xy / 17) / (float)(1 << d), p[1] = (float)(xy % 17) / (float)(1 << d), p[2] = 0;
    return p;
  };
  m.vertexNormal = [](XObject, int32_t) -> const float * {
    static const float up[3] = {0, 0, 1};
    return up;
  };
  m.map = [](XObject, const char *) {};
  s.pair.methods = (XCOMMethod *)(void *)&s.methods;
  s.pair.instance = &s;
}

TEST(PsubObject, VertexIdsLeadBackAndReferencesBalance) {
  Cage c;
  GridCage(c.osd, 2);
  Build(c, Psub());
  PSUBSetLevel(c.mesh, 3);
  PSUBSetCurrentLevel(c.mesh, 3);
  TestSubdiv s;
  InstallSubdiv(s);
  s.polygons = c.polygons;
  PSUBSetSubdivObj(c.mesh, &s.pair);
  EXPECT_EQ(s.refs, 1);
  PSUBSetSubdivObj(c.mesh, &s.pair);  // attached already: no second reference
  EXPECT_EQ(s.refs, 1);
  PSUBData *d = PSUBGeometry(c.mesh)->state;
  for (Polygon *p : c.polygons)
    PSUBObjectVertexIds(p, d, nullptr);
  // Each corner vertex got an id at the current level whose parents lead back to depth 0.
  for (Polygon *p : c.polygons)
    for (uint32_t k = 0; k < p->vertexCount; k++) {
      uint32_t *id = (uint32_t *)XtraFastGetDB(d->vertexIds, p->vertices[k]);
      ASSERT_NE(id, nullptr);
      int32_t v = (int32_t)*id, steps = 0;
      EXPECT_EQ(v / 1000000, 3);
      while (v / 1000000 > 0 && steps++ < 8)
        v = s.methods.parentVertex(&s.pair, v);
      EXPECT_EQ(v / 1000000, 0);
    }
  float box[6];
  int32_t count = 0;
  PSUBObjectBounds(d->geometry, &s.pair, MakeFace(0, 0, 0), &count, box);
  EXPECT_EQ(count, 4 * 64);  // the 64 faces of level 3, four corners each
  EXPECT_EQ(box[0], 0.0f);
  EXPECT_EQ(box[3], 1.0f);
  // An object whose child faces never reach the level stops after 8 steps.
  PSUBSetSubdivObj(c.mesh, nullptr);
  EXPECT_EQ(s.refs, 0);
  d = PSUBGeometry(c.mesh)->state;
  PSUBSetSubdivObj(c.mesh, &s.pair);
  d = PSUBGeometry(c.mesh)->state;
  s.stuck = 1;
  for (Polygon *p : c.polygons)
    PSUBObjectVertexIds(p, d, nullptr);
  EXPECT_EQ(XtraFastGetDB(d->vertexIds, c.polygons[0]->vertices[0]), nullptr);
  count = 0;
  PSUBObjectBounds(d->geometry, &s.pair, MakeFace(0, 0, 0), &count, box);
  EXPECT_GT(count, 0);
  // The data's release gives the reference back.
  EXPECT_EQ(s.refs, 1);
  MeshDestroy(c.mesh);
  c.mesh = nullptr;
  EXPECT_EQ(s.refs, 0);
}


// An attached object serves the surface while it answers; a failed
// evaluate hands the mesh to the built-in surface until the topology
// changes; small position-only edits bypass the object.
TEST(PsubObject, ServesFailsOverAndIsBypassedForSmallEdits) {
  Cage c;
  GridCage(c.osd, 10);
  Build(c, Psub());
  PSUBSetLevel(c.mesh, 2);
  TestSubdiv s;
  InstallSubdiv(s);
  s.polygons = c.polygons;
  s.updateBits = 1;
  PSUBSetSubdivObj(c.mesh, &s.pair);
  PSUBChannel *ch = PSUBGeometry(c.mesh);
  PSUBData *d = ch->state;
  EXPECT_EQ(s.evaluates, 1);
  EXPECT_TRUE(ch->flags & 0x1);
  // Where the built-in nodes of vertex 0 stand after its cage point moved by dx.
  PSUBNode *corner = PSUBVertRecOf(ch, c.points[0])->node;
  auto move = [&](double dx) {
    double p[3];
    MeshVertexPos(c.mesh, c.points[0], p);
    p[0] += dx;
    MeshVertexSet(c.mesh, c.points[0], p);
    float was = corner->pos[0];
    MeshChangeEvent(c.mesh, 0x20);
    ch = PSUBGeometry(c.mesh);
    return corner->pos[0] != was;
  };
  EXPECT_FALSE(move(0.1));  // the object serves: the quad trees stay as they were
  EXPECT_EQ(s.evaluates, 2);
  // A failing evaluate: the built-in surface serves, and keeps serving position changes.
  s.failEvaluate = 1;
  EXPECT_TRUE(move(0.1));
  EXPECT_EQ(s.evaluates, 3);
  EXPECT_EQ(d->objectFailed, 1u);
  s.failEvaluate = 0;
  EXPECT_TRUE(move(0.1));
  EXPECT_EQ(s.evaluates, 3);
  // A topology change tries the object again.
  MeshChangeEvent(c.mesh, 0x3);
  ch = PSUBGeometry(c.mesh);
  EXPECT_EQ(s.evaluates, 4);
  EXPECT_EQ(d->objectFailed, 0u);
  EXPECT_GE(s.resets, 1);
  // Position-only edits of 10 % of the polygons bypass it; 20 % and 25 % do not.
  Mesh *m = c.mesh;
  const struct {
    int deltas;
    int bypassed;
  } table[] = {{10, 1}, {20, 0}, {25, 0}};
  for (auto &t : table) {
    SCOPED_TRACE(t.deltas);
    d->flags2 &= (uint8_t)~0x40;
    for (int i = 0; i < t.deltas; i++)
      OrdAppend(&m->deltaPolygons, c.polygons[(size_t)i]);
    int before = s.evaluates;
    MeshChangeEvent(m, 0xA0);
    ch = PSUBGeometry(m);
    OrdFree(&m->deltaPolygons);
    OrdInit(&m->deltaPolygons);
    EXPECT_EQ((d->flags2 & 0x40) != 0, t.bypassed != 0);
    EXPECT_EQ(s.evaluates - before, t.bypassed ? 0 : 1);
    if (t.bypassed) {
      EXPECT_TRUE(ch->flags & 0x1);  // the built-in channel took the edit (a full pass)
      EXPECT_FALSE(ch->flags & 0x8);
    }
  }
  EXPECT_EQ(s.refs, 1);
  MeshDestroy(c.mesh);
  c.mesh = nullptr;
  EXPECT_EQ(s.refs, 0);
}

// The state as settings make it, the type's slots, the sharpness the weight
// map gives and the exact vertex comparison.
TEST(PsubState, SettingsSlotsSharpnessAndMovedVertices) {
  Cage c;
  GridCage(c.osd, 2);
  Build(c, Psub());
  double p5[5][3] = {{3, 0, 0}, {4, 0, 0}, {4.5, 1, 0}, {3.5, 1.6, 0}, {2.6, 1, 0}};
  Vertex *pv[5];
  for (int i = 0; i < 5; i++)
    pv[i] = MeshNewVertex(c.mesh, p5[i]);
  Polygon *penta = MeshNewPolygon(c.mesh, Psub(), 5, pv, 0);
  MeshChangeEvent(c.mesh, 0x3);
  PSUBSetMultiReso(c.mesh, 1);
  PSUBSetLevel(c.mesh, 2);
  PSUBChannel *ch = PSUBGeometry(c.mesh);
  PSUBData *d = ch->state;
  EXPECT_EQ(d->geometry, ch);
  EXPECT_EQ(d->quadRingSize, 6);  // largest polygon 5, valence 4
  EXPECT_EQ(d->source, nullptr);
  EXPECT_NE(d->vertexIds, nullptr);
  // The validated channel tessellates quads; in cage mode a pentagon is three triangles.
  PolyTess tess = {};
  PSUBTessellate(penta, c.mesh, &tess);
  EXPECT_EQ(tess.primSize, 4u);
  PSUBSetCageMode(c.mesh, 1);
  PSUBTessSize(penta, c.mesh, &tess);
  EXPECT_EQ(std::vector<int>({(int)tess.primSize, tess.vertexCount, tess.primCount}), std::vector<int>({3, 5, 3}));
  PSUBSetCageMode(c.mesh, 0);
  RunPasses(ch);
  PSUBTessSize(penta, c.mesh, &tess);
  EXPECT_EQ(tess.primSize, 4u);
  EXPECT_EQ(tess.vertexCount, 5 * 2 * 3 + 1);  // level 2: two segments a half edge
  EXPECT_EQ(PSUBPolyNodeNum(c.mesh, penta), (uint32_t)tess.vertexCount);
  EXPECT_EQ(PSUBPolyNodeNum(c.mesh, c.polygons[0]), 4u * 2 * 3 + 1);
  // The template's centre is the polygon's centre node, its corners the vertex nodes.
  PSUBPolyRec *r = PSUBPolyRecOf(ch, penta);
  EXPECT_EQ(PSUBPolyNodeByIndex(c.mesh, penta, 0), r->centre);
  EXPECT_EQ(PSUBPolyNodeByIndex(c.mesh, penta, -1), nullptr);
  EXPECT_EQ(PSUBPolyNodeByIndex(c.mesh, penta, tess.vertexCount), nullptr);
  // Sharpness: ten times the weight, clamped to 0 .. level.
  VMap *w = VMapFindPublic(c.mesh, VMAP_SUBV, "Subdivision", 1);
  ch->weightMap = w;
  const struct {
    float weight;
    float sharp;
  } table[] = {{0.35f, 2.0f}, {0.1f, 1.0f}, {-0.5f, 0.0f}, {0.15f, 1.5f}};
  for (auto &t : table) {
    VMapESet(w, c.points[0], c.points[1], &t.weight);
    VMapSet(w, c.points[2], &t.weight);
    EXPECT_FLOAT_EQ(ch->edgeSharpness(ch, c.points[0], c.points[1]), t.sharp) << t.weight;
    EXPECT_FLOAT_EQ(ch->edgeSharpness(ch, c.points[1], c.points[0]), t.sharp) << t.weight;
    EXPECT_FLOAT_EQ(ch->vertexSharpness(ch, c.points[2]), t.sharp) << t.weight;
  }
  EXPECT_EQ(ch->edgeSharpness(ch, c.points[3], c.points[4]), 0.0f);
  // Moved vertices: exact comparison, a NaN differs, a vertex of no mesh has moved.
  MeshPointPositions *pp = MeshPPValidate(c.mesh);
  void *context[4] = {nullptr, c.mesh, pp, pp};
  EXPECT_EQ(PSUBVertexMovedTest(c.points[0], context, nullptr), 0);
  Mesh *other = MeshCreate();
  double o[3] = {0, 0, 0};
  Vertex *stranger = MeshNewVertex(other, o);
  EXPECT_EQ(PSUBVertexMovedTest(stranger, context, nullptr), 1);
  double nan[3] = {NAN, 0, 0};
  MeshVertexSet(c.mesh, c.points[0], nan);
  MeshChangeEvent(c.mesh, 0x20);
  MeshPointPositions *moved = MeshPPValidate(c.mesh);
  void *context2[4] = {nullptr, c.mesh, moved, moved};
  EXPECT_EQ(PSUBVertexMovedTest(c.points[0], context2, nullptr), 1);
  MeshDestroy(other);
}

// The clamps of the settings: level 1..8, the current level 0..level with
// multiresolution on.
TEST(PsubState, LevelsAreClamped) {
  const struct {
    int32_t level, current, multi;
    int32_t wantLevel, wantCurrent;
  } table[] = {{0, 0, 0, 1, 1}, {-4, 0, 0, 1, 1}, {9, 0, 0, 8, 8}, {3, -3, 1, 3, 0}, {3, 7, 1, 3, 3}, {3, 2, 0, 3, 3}};
  for (auto &t : table) {
    SCOPED_TRACE(testing::Message() << t.level << " " << t.current << " " << t.multi);
    Cage c;
    CubeCage(c.osd);
    Build(c, Psub());
    PolyTypeLevels *l = PolyTypeGetLevels(c.mesh);
    l->psubLevel = t.level, l->psubCurrentLevel = t.current, l->psubMultiReso = t.multi;
    PSUBData *d = (PSUBData *)PSUBDataCreate(c.mesh);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->level, t.wantLevel);
    EXPECT_EQ(d->currentLevel, t.wantCurrent);
    EXPECT_EQ((d->flags & 0x30) != 0, t.multi != 0);
    PSUBDataFree(d);
  }
}

// A UV channel on the torus with two seams: its level-2 nodes are
// OpenSubdiv's face-varying values of level 2, one node per value.
TEST(PsubRefine, SeamedUVsEqualOpenSubdivFaceVarying) {
  Cage c;
  const int nu = 8, nv = 6;
  TorusCage(c.osd, nu, nv);
  PSUBChannel *geo = MultiresCage(c, 2, 0, 1);
  VMap *uv = VMapFindPublic(c.mesh, VMAP_TXUV, "Texture", 1);
  std::vector<float> values;
  for (int i = 0; i <= nu; i++)
    for (int j = 0; j <= nv; j++)
      values.insert(values.end(), {(float)i / nu, (float)j / nv});
  // Shared values where the seams allow, corner values on the far side of each seam.
  for (int i = 0; i < nu; i++)
    for (int j = 0; j < nv; j++)
      VMapSet(uv, c.points[(size_t)(i * nv + j)], &values[2 * (size_t)(i * (nv + 1) + j)]);
  std::vector<int> indices;
  for (int i = 0; i < nu; i++)
    for (int j = 0; j < nv; j++) {
      const int corner[4][2] = {{i, j}, {i + 1, j}, {i + 1, j + 1}, {i, j + 1}};
      Polygon *p = c.polygons[(size_t)(i * nv + j)];
      for (int k = 0; k < 4; k++) {
        int value = corner[k][0] * (nv + 1) + corner[k][1];
        indices.push_back(value);
        if (corner[k][0] == nu || corner[k][1] == nv)
          VMapPSet(uv, p->vertices[k], p, &values[2 * (size_t)value]);
      }
    }
  MeshChangeEvent(c.mesh, 0x18);
  PSUBChannel *ch = PSUBChannelCreate(geo->state, uv);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(PSUBChannelFind(geo->state, uv), ch);
  RunPasses(ch);
  ASSERT_NO_FATAL_FAILURE(CheckRecords(ch));
  std::vector<float> ours = NodePositions(ch);
  std::vector<float> want = OsdRefineFaceVarying(c.osd, values, indices, 2);
  ASSERT_EQ(ours.size(), want.size());
  EXPECT_LT(Farthest(ours, want, 1e-5), 1e-5);
  EXPECT_LT(Farthest(want, ours, 1e-5), 1e-5);
  // The crossing point has four records, each used once; a seam point two, used twice.
  int records = 0;
  for (PSUBVertRec *r = PSUBVertRecOf(ch, c.points[0]); r; r = r->next, records++)
    EXPECT_EQ(PSUBV_USES(r), 1u);
  EXPECT_EQ(records, 4);
  records = 0;
  for (PSUBVertRec *r = PSUBVertRecOf(ch, c.points[2]); r; r = r->next, records++)
    EXPECT_EQ(PSUBV_USES(r), 2u);
  EXPECT_EQ(records, 2);
}

// ---- Multiresolution rebuilds and displacements ----

// A multiresolution cage built by the validation itself (no hand-run passes).
PSUBChannel *SculptCage(Cage &c, int32_t level) {
  Build(c, Psub());
  PSUBSetMultiReso(c.mesh, 1);
  PSUBSetLevel(c.mesh, level);
  PSUBSetCurrentLevel(c.mesh, level);
  PSUBChannel *ch = PSUBGeometry(c.mesh);
  EXPECT_TRUE(ch->flags & 0x1);
  return ch;
}

// Moves every stride-th node by a pseudo-random offset and bakes it; then a position pass shows it.
void Sculpt(PSUBChannel *ch, uint32_t stride, uint32_t seed, float size) {
  for (uint32_t i = seed % stride; i < ch->nodes.count; i += stride) {
    PSUBNode *n = PSUB_NODE(ch, i);
    for (int k = 0; k < 3; k++) {
      seed = seed * 1664525u + 1013904223u;
      n->pos[k] += size * ((float)(seed >> 8) / 16777216.0f - 0.5f);
    }
    PSUBNodeBake(ch, n);
  }
  ASSERT_EQ(PSUBChannelUpdate(ch, 0x20), 1);
  ASSERT_NO_FATAL_FAILURE(CheckRecords(ch));
}

// Baked displacements show again after a position pass, and follow a rigid
// motion of the cage; every frame is orthonormal and right-handed; a
// polygon whose first corners are collinear keeps its displacements in
// object axes.
TEST(PsubSculpt, DisplacementsFollowARigidMotionOfTheCage) {
  Cage c;
  TorusCage(c.osd, 8, 6);
  PSUBChannel *ch = SculptCage(c, 3);
  std::vector<float> smooth = NodePositions(ch);
  ASSERT_NO_FATAL_FAILURE(Sculpt(ch, 7, 11, 0.2f));
  std::vector<float> shown = NodePositions(ch);
  double moved = 0;
  for (size_t i = 0; i < shown.size(); i++)
    moved = std::max(moved, (double)fabs(shown[i] - smooth[i]));
  EXPECT_GT(moved, 0.01);
  ASSERT_EQ(PSUBChannelUpdate(ch, 0x20), 1);  // a second pass shows the same surface
  std::vector<float> again = NodePositions(ch);
  for (size_t i = 0; i < shown.size(); i++)
    ASSERT_NEAR(again[i], shown[i], 1e-5) << i;
  // Rotate about an oblique axis and translate the cage.
  double a = 0.7, ca = cos(a), sa = sin(a);
  auto motion = [&](const float *p, double *o) {
    double x = p[0], y = p[1], z = p[2];
    o[0] = ca * x - sa * y + 0.5, o[1] = sa * ca * x + ca * ca * y - sa * z - 1.0;
    o[2] = sa * sa * x + sa * ca * y + ca * z + 2.0;
  };
  for (size_t i = 0; i < c.points.size(); i++) {
    double o[3];
    motion(&c.osd.positions[3 * i], o);
    MeshVertexSet(c.mesh, c.points[i], o);
  }
  MeshChangeEvent(c.mesh, 0x20);
  ch = PSUBGeometry(c.mesh);
  for (uint32_t i = 0; i < ch->nodes.count; i++) {
    double o[3];
    motion(&shown[3 * i], o);
    for (int k = 0; k < 3; k++)
      ASSERT_NEAR(PSUB_NODE(ch, i)->pos[k], o[k], 1e-5) << i;
    float t[3], b[3], n[3];
    if (!PSUBNodeFrame(ch, PSUB_NODE(ch, i), i & 1, t, b, n))
      continue;
    auto dot = [](const float *u, const float *v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; };
    EXPECT_NEAR(dot(t, t), 1, 1e-5);
    EXPECT_NEAR(dot(b, b), 1, 1e-5);
    EXPECT_NEAR(dot(t, b), 0, 1e-5);
    EXPECT_NEAR(dot(n, n), 1, 1e-5);
    EXPECT_NEAR(t[1] * b[2] - t[2] * b[1], n[0], 1e-5);  // t x b = n
  }
  // A quad whose first three corners lie on a line has no frame; its displacements stay put.
  Cage d;
  d.osd.positions = {0, 0, 0, 1, 0, 0, 2, 0, 0, 1, 1, 0};
  AddFace(d.osd, {1, 2, 3, 0});
  PSUBChannel *dc = SculptCage(d, 2);
  PSUBNode *centre = PSUBPolyRecOf(dc, d.polygons[0])->centre;
  float t[3], b[3], n[3];
  EXPECT_EQ(PSUBNodeFrame(dc, centre, 1, t, b, n), 0);
  EXPECT_EQ(t[0], 1.0f);
  EXPECT_EQ(n[2], 1.0f);
  float want[3] = {centre->pos[0] + 0.1f, centre->pos[1] - 0.2f, centre->pos[2] + 0.3f};
  memcpy(centre->pos, want, sizeof want);
  PSUBNodeBake(dc, centre);
  ASSERT_EQ(PSUBChannelUpdate(dc, 0x20), 1);
  for (int k = 0; k < 3; k++)
    EXPECT_NEAR(centre->pos[k], want[k], 1e-6);
}

// The kinds of update each change asks for, and the render level.
TEST(PsubSculpt, UpdateKindsAndRenderLevels) {
  Cage c;
  CubeCage(c.osd);
  PSUBChannel *ch = SculptCage(c, 2);
  PSUBNode *first = PSUB_NODE(ch, 0);
  EXPECT_EQ(PSUBUpdateKind(0x20, ch, c.mesh), 0);
  EXPECT_EQ(PSUBUpdateKind(0x3, ch, c.mesh), 2);
  ASSERT_EQ(PSUBChannelUpdate(ch, 0xA0), 1);
  EXPECT_EQ(PSUB_NODE(ch, 0), first);  // positions only: the same nodes
  ch->state->level = 3;
  EXPECT_EQ(PSUBUpdateKind(0x3, ch, c.mesh), 1);
  ch->state->level = 1;
  EXPECT_EQ(PSUBUpdateKind(0x3, ch, c.mesh), 2);
  ch->state->level = 2;
  // In cage mode a rebuild with nothing to keep makes no records; the channel stays invalid.
  Cage plain;
  CubeCage(plain.osd);
  Build(plain, Psub());
  PSUBSetLevel(plain.mesh, 2);
  PSUBSetCageMode(plain.mesh, 1);
  PSUBChannel *pc = PSUBGeometry(plain.mesh);
  EXPECT_FALSE(pc->flags & 0x1);
  EXPECT_EQ(PSUBPolyRecOf(pc, plain.polygons[0]), nullptr);
  EXPECT_EQ(pc->nodes.count, 0u);
  PSUBSetCageMode(plain.mesh, 0);
  pc = PSUBGeometry(plain.mesh);
  EXPECT_TRUE(pc->flags & 0x1);
  EXPECT_NE(PSUBPolyRecOf(pc, plain.polygons[0]), nullptr);
  // Render levels: without multiresolution level and current level move together.
  const struct {
    int32_t multi, level, current, n, rc, wantLevel, wantCurrent;
  } table[] = {{0, 2, 2, 12, 1, 8, 8}, {0, 2, 2, -3, 1, 1, 1}, {1, 4, 2, 6, 1, 4, 4},
               {1, 4, 2, 0, 0, 4, 2},  {1, 4, 2, 2, 0, 4, 2},  {1, 4, 3, 1, 1, 4, 1}};
  for (auto &t : table) {
    SCOPED_TRACE(testing::Message() << t.multi << " " << t.level << " " << t.current << " n " << t.n);
    Cage m;
    CubeCage(m.osd);
    Build(m, Psub());
    PSUBSetMultiReso(m.mesh, t.multi);
    PSUBSetLevel(m.mesh, t.level);
    PSUBSetCurrentLevel(m.mesh, t.current);
    PSUBChannel *g = PSUBGeometry(m.mesh);
    EXPECT_EQ(PSUBApplyRenderLevel(m.mesh, t.n), t.rc);
    EXPECT_EQ(g->state->level, t.wantLevel);
    EXPECT_EQ(g->state->currentLevel, t.wantCurrent);
    EXPECT_TRUE(g->flags & 0x1);
    EXPECT_EQ(g->state->builtLevel, t.wantLevel);
  }
  // Raising a sculpted mesh and restoring it gives its positions back byte for byte.
  Cage s;
  TorusCage(s.osd, 8, 6);
  PSUBChannel *sc = SculptCage(s, 4);
  PSUBSetCurrentLevel(s.mesh, 2);
  sc = PSUBGeometry(s.mesh);
  ASSERT_NO_FATAL_FAILURE(Sculpt(sc, 5, 3, 0.1f));
  std::vector<float> before = NodePositions(sc);
  EXPECT_EQ(PSUBApplyRenderLevel(s.mesh, 4), 1);
  EXPECT_EQ(sc->state->currentLevel, 4);
  EXPECT_EQ(PSUBApplyRenderLevel(s.mesh, 2), 1);
  std::vector<float> after = NodePositions(sc);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(memcmp(after.data(), before.data(), before.size() * sizeof(float)), 0);
}

// The surface a layer shows: each node's base position plus its entry in object space.
std::vector<float> LayerShown(PSUBChannel *ch, int32_t layer) {
  PSUBData *d = ch->state;
  PSUBDispLayer *x = (PSUBDispLayer *)d->layers.elements[layer];
  std::vector<float> out;
  for (uint32_t i = 0; i < ch->nodes.count && (int32_t)i < x->count; i++) {
    PSUBNode *n = PSUB_NODE(ch, i);
    float o[3];
    PSUBFrameToObject(ch, n, x->disp[i], o);
    for (int k = 0; k < 3; k++)
      out.push_back(d->basePositions[n->index][k] + o[k]);
  }
  return out;
}

// Saves the live nodes into the current layer and makes a new layer current (holding the same).
void AddLayer(PSUBChannel *ch, const char *name) {
  PSUBData *d = ch->state;
  PSUBDispSave(ch, (PSUBDispLayer *)d->layers.elements[d->currentLayer]);
  PSUBDispLayer *x = (PSUBDispLayer *)StdAlloc(sizeof *x);
  x->name = StringCopy(name);
  x->opacity = 1.0, x->enable = 1;
  OrdAppend(&d->layers, x);
  d->currentLayer = (int32_t)d->layers.count - 1;
}

// Raising the level of a sculpted torus from 2 to 4: the nodes are
// OpenSubdiv's two levels of the welded shown level-2 mesh, the level-2
// nodes stay, and each of three layers, carried to the new node count,
// shows OpenSubdiv's refinement of its own level-2 surface; the current
// index is kept.
TEST(PsubSculpt, LevelCarryEqualsOpenSubdivOfTheShownMesh) {
  Cage c;
  TorusCage(c.osd, 8, 6);
  PSUBChannel *ch = SculptCage(c, 2);
  PSUBData *d = ch->state;
  ASSERT_NO_FATAL_FAILURE(Sculpt(ch, 3, 5, 0.15f));
  AddLayer(ch, "one");
  ASSERT_NO_FATAL_FAILURE(Sculpt(ch, 4, 6, 0.1f));
  AddLayer(ch, "two");
  ASSERT_NO_FATAL_FAILURE(Sculpt(ch, 5, 7, 0.1f));
  PSUBDispSave(ch, (PSUBDispLayer *)d->layers.elements[2]);
  // Layer 1 current: the live nodes show it.
  d->currentLayer = 1;
  for (uint32_t i = 0; i < ch->nodes.count; i++)
    PSUBNodeDropRec(PSUB_NODE(ch, i));
  {
    std::vector<float> s1 = LayerShown(ch, 1);
    for (uint32_t i = 0; i < ch->nodes.count; i++) {
      memcpy(PSUB_NODE(ch, i)->pos, &s1[3 * i], sizeof(float) * 3);
    }
    for (uint32_t i = 0; i < ch->nodes.count; i++)
      PSUBNodeBake(ch, PSUB_NODE(ch, i));
    ASSERT_EQ(PSUBChannelUpdate(ch, 0x20), 1);
  }
  // The shown level-2 mesh of each layer: every node a vertex, the finest quads its faces.
  OsdCage shown[3];
  for (Polygon *p : c.polygons) {
    PSUBPolyRec *r = PSUBPolyRecOf(ch, p);
    PSQuad *q = PSQuad_FirstAtLevel(r, 2), *start = q;
    ASSERT_NE(q, nullptr);
    do {
      for (OsdCage &o : shown)
        AddFace(o, {(int)q->corner[0]->index, (int)q->corner[1]->index, (int)q->corner[2]->index,
                    (int)q->corner[3]->index});
      q = q->next;
    } while (q && q != start);
  }
  for (int L = 0; L < 3; L++)
    shown[L].positions = LayerShown(ch, L);
  std::vector<float> live = NodePositions(ch);
  for (size_t i = 0; i < live.size(); i++)
    ASSERT_NEAR(live[i], shown[1].positions[i], 1e-5) << i;
  std::vector<PSUBNode *> coarse;
  for (uint32_t i = 0; i < ch->nodes.count; i++)
    coarse.push_back(PSUB_NODE(ch, i));
  PSUBSetLevel(c.mesh, 4);
  PSUBSetCurrentLevel(c.mesh, 4);
  ch = PSUBGeometry(c.mesh);
  ASSERT_NO_FATAL_FAILURE(CheckRecords(ch));
  for (uint32_t i = 0; i < coarse.size(); i++)
    ASSERT_EQ(PSUB_NODE(ch, i), coarse[i]) << i;  // a raise keeps the level-2 nodes
  EXPECT_EQ(d->currentLayer, 1);
  for (int L = 0; L < 3; L++) {
    SCOPED_TRACE(testing::Message() << "layer " << L);
    EXPECT_EQ(((PSUBDispLayer *)d->layers.elements[L])->count, (int32_t)ch->nodes.count);
    std::vector<float> ours = L == 1 ? NodePositions(ch) : LayerShown(ch, L);
    int faces = 0;
    std::vector<float> want = OsdRefine(shown[L], 2, &faces);
    ASSERT_EQ(ours.size(), want.size());
    double tol = 1e-5 * Diagonal(want);
    EXPECT_LT(Farthest(ours, want, tol), tol);
    EXPECT_LT(Farthest(want, ours, tol), tol);
  }
}

// Three layers: a full rebuild keeps every layer's shown surface, a level
// raise gives each layer the new node count and keeps the current index.
TEST(PsubSculpt, EveryLayerSurvivesRebuildsAndLevelRaises) {
  Cage c;
  CubeCage(c.osd);
  PSUBChannel *ch = SculptCage(c, 2);
  PSUBData *d = ch->state;
  ASSERT_EQ(d->layers.count, 1u);
  ASSERT_NO_FATAL_FAILURE(Sculpt(ch, 4, 1, 0.2f));
  std::vector<std::vector<float>> shown(3);
  // Layers 1 and 2: copies of the live one, each then sculpted further.
  for (int L = 1; L < 3; L++) {
    AddLayer(ch, L == 1 ? "one" : "two");
    ASSERT_NO_FATAL_FAILURE(Sculpt(ch, 5 + L, 7 * L, 0.1f));
  }
  PSUBDispSave(ch, (PSUBDispLayer *)d->layers.elements[d->currentLayer]);
  for (int L = 0; L < 3; L++)
    shown[L] = LayerShown(ch, L);
  PSUBUpdateTopology(c.mesh);
  ASSERT_TRUE(ch->flags & 0x1);
  ASSERT_NO_FATAL_FAILURE(CheckRecords(ch));
  EXPECT_EQ(d->currentLayer, 2);
  for (uint32_t i = 0; i < ch->nodes.count; i++)
    for (int k = 0; k < 3; k++)
      ASSERT_NEAR(PSUB_NODE(ch, i)->pos[k], shown[2][3 * i + k], 1e-5) << i;
  for (int L = 0; L < 2; L++) {
    ASSERT_EQ(((PSUBDispLayer *)d->layers.elements[L])->count, (int32_t)ch->nodes.count);
    std::vector<float> now = LayerShown(ch, L);
    ASSERT_EQ(now.size(), shown[L].size());
    for (size_t i = 0; i < now.size(); i++)
      ASSERT_NEAR(now[i], shown[L][i], 1e-5) << L << " " << i / 3;
  }
  PSUBSetLevel(c.mesh, 3);
  PSUBSetCurrentLevel(c.mesh, 3);
  ch = PSUBGeometry(c.mesh);
  EXPECT_EQ(d->currentLayer, 2);
  for (int L = 0; L < 3; L++)
    EXPECT_EQ(((PSUBDispLayer *)d->layers.elements[L])->count, (int32_t)ch->nodes.count) << L;
}

// A position-only change of a few marked vertices recomputes their
// neighbourhood only, and gives what a full position pass gives.
TEST(PsubSculpt, IncrementalMovesEqualAFullRecompute) {
  for (int multi = 0; multi < 2; multi++) {
    SCOPED_TRACE(multi ? "multiresolution torus" : "plain fans");
    Cage c;
    if (multi)
      TorusCage(c.osd, 8, 6);
    else
      FanCage(c.osd);  // irregular vertices, triangles, n-gons
    Build(c, Psub());
    PSUBSetMultiReso(c.mesh, multi);
    PSUBSetLevel(c.mesh, 3);
    PSUBSetCurrentLevel(c.mesh, 3);
    PSUBChannel *ch = PSUBGeometry(c.mesh);
    if (multi) {
      ASSERT_NO_FATAL_FAILURE(Sculpt(ch, 6, 2, 0.1f));
    }
    uint32_t seed = 17;
    for (int round = 0; round < 3; round++) {
      MeshMarkVrts(c.mesh, 0, 0x400u << 16, NULL, NULL, NULL);
      for (int m = 0; m < 3; m++) {
        seed = seed * 1664525u + 1013904223u;
        Vertex *v = c.points[(seed >> 8) % c.points.size()];
        double p[3];
        MeshVertexPos(c.mesh, v, p);
        p[0] += 0.2, p[2] -= 0.1 * round;
        MeshVertexSet(c.mesh, v, p);
        MeshMarkVertex(v, 0x400);
      }
      MeshChangeEvent(c.mesh, 0xA0);
      ch = PSUBGeometry(c.mesh);
      ASSERT_TRUE(ch->flags & 0x8);  // the update was position-only
      std::vector<float> quick = NodePositions(ch);
      ASSERT_EQ(PSUBChannelUpdate(ch, 0x20), 1);
      std::vector<float> full = NodePositions(ch);
      ASSERT_EQ(quick.size(), full.size());
      for (size_t i = 0; i < full.size(); i++)
        ASSERT_NEAR(quick[i], full[i], 1e-6) << round << " node " << i / 3;
    }
  }
}

// Frames of vertices without edges follow the normal's largest axis; a
// polygon's frame is cached and shared by every node below it; weighted
// positions blend towards the base; the quad-level edits keep and put back
// what they promise; records of both kinds are freed by their own size.
TEST(PsubSculpt, FramesWeightsQuadEditsAndRecords) {
  Cage c;
  CubeCage(c.osd);
  PSUBChannel *ch = SculptCage(c, 3);
  PSUBData *d = ch->state;
  const struct {
    float normal[3], t[3], b[3];
  } axes[] = {{{0, 0, 1}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  PSUBVertRec *vr = PSUBVertRecOf(ch, c.points[0]);
  PSUBEdgeRec *edges = vr->edges;
  float keepNormal[3];
  memcpy(keepNormal, vr->normal, sizeof keepNormal);
  vr->edges = nullptr;
  for (auto &a : axes) {
    memcpy(vr->normal, a.normal, sizeof a.normal);
    float t[3], b[3], n[3];
    ASSERT_EQ(PSUBNodeFrame(ch, vr->node, 0, t, b, n), 1);
    for (int k = 0; k < 3; k++) {
      EXPECT_EQ(t[k], a.t[k]);
      EXPECT_EQ(b[k], a.b[k]);
      EXPECT_EQ(n[k], a.normal[k]);
    }
  }
  vr->edges = edges;
  memcpy(vr->normal, keepNormal, sizeof keepNormal);
  // The polygon frame twice through the cache, and a level-2 node below it.
  PSUBPolyRec *r = PSUBPolyRecOf(ch, c.polygons[0]);
  float t1[3], b1[3], n1[3], t2[3], b2[3], n2[3], t3[3], b3[3], n3[3];
  ASSERT_EQ(PSUBNodeFrame(ch, r->centre, 1, t1, b1, n1), 1);
  EXPECT_TRUE(r->flags & 0x1);
  ASSERT_EQ(PSUBNodeFrame(ch, r->centre, 1, t2, b2, n2), 1);
  PSUBNode *deep = PSQuad_FirstAtLevel(r, 2)->centre;  // a node made at level 2
  ASSERT_NE(deep, nullptr);
  ASSERT_EQ(PSUBNodeFrame(ch, deep, 0, t3, b3, n3), 1);
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(t1[k], t2[k]);
    EXPECT_EQ(b1[k], b2[k]);
    EXPECT_FLOAT_EQ(t3[k], t1[k]);
    EXPECT_FLOAT_EQ(b3[k], b1[k]);
    EXPECT_FLOAT_EQ(n3[k], n1[k]);
  }
  EXPECT_EQ(n2[0], t1[1] * b1[2] - t1[2] * b1[1]);
  // Weighted positions: 0 the base, 0.5 the midpoint, 1 the node; without multiresolution the node.
  PSUBNode *x = PSUB_NODE(ch, 7);
  const float *B = d->basePositions[x->index];
  x->pos[1] = B[1] + 2;
  float w[3];
  PSUBNodeWeightedPos(ch, x, 1, 0.0, w);
  EXPECT_EQ(w[1], B[1]);
  PSUBNodeWeightedPos(ch, x, 1, 0.5, w);
  EXPECT_FLOAT_EQ(w[1], B[1] + 1);
  PSUBNodeWeightedPos(ch, x, 1, 1.0, w);
  EXPECT_EQ(w[1], x->pos[1]);
  d->flags &= (uint8_t)~0x10;
  PSUBNodeWeightedPos(ch, x, 1, 0.0, w);
  EXPECT_EQ(w[1], x->pos[1]);
  d->flags |= 0x10;
  // Saving into a layer needs a base position per node: fails, nothing written.
  PSUBDispLayer *cur = (PSUBDispLayer *)d->layers.elements[d->currentLayer];
  int32_t keepCount = d->basePositionCount, was = cur->count;
  d->basePositionCount = (int32_t)ch->nodes.count - 1;
  KxResult code = 0;
  if (CKPT_BEGIN()) {
    code = CkptLatchCode();
  } else {
    PSUBDispSave(ch, cur);
    CkptEnd();
  }
  d->basePositionCount = keepCount;
  EXPECT_EQ(code, KXe_FAILED);
  EXPECT_EQ(cur->count, was);
  // Weight split: corners 255, 0, 255, 0 give 127 at the centre and the edges.
  PSQuad *q = PSQuad_FirstAtLevel(r, 2);
  for (int k = 0; k < 4; k++)
    q->corner[k]->flags = (uint16_t)(0x1200 | (k & 1 ? 0 : 255));
  ch->passLevel = 2;
  PSQuad_WeightSplit(c.polygons[0], ch, nullptr);
  EXPECT_EQ(q->centre->flags & 0xFF, 127);
  for (int k = 0; k < 4; k++)
    EXPECT_EQ(q->edgeNode[k]->flags & 0xFF, 127) << k;
  // Linear split: centres at the corners' mean, edge nodes at the middles.
  PSQuad_LinearSplit(c.polygons[0], ch, nullptr);
  for (int k = 0; k < 3; k++) {
    EXPECT_FLOAT_EQ(q->centre->pos[k],
                    (q->corner[0]->pos[k] + q->corner[1]->pos[k] + q->corner[2]->pos[k] + q->corner[3]->pos[k]) / 4);
    EXPECT_FLOAT_EQ(q->edgeNode[0]->pos[k], (q->corner[0]->pos[k] + q->corner[1]->pos[k]) / 2);
  }
  // A snapshot of a polygon's finest positions puts back what was there.
  std::vector<float> before = NodePositions(ch);
  PSQuad_SnapSave(c.polygons[0], ch, nullptr);
  for (uint32_t i = 0; i < ch->nodes.count; i++)
    PSUB_NODE(ch, i)->pos[2] += 1;
  PSQuad_SnapRestore(c.polygons[0], ch, nullptr);
  r->ringStart = PSQuad_FirstAtLevel(r, 3);
  for (PSQuad *f = r->ringStart;;) {
    for (int k = 0; k < 4; k++)
      EXPECT_EQ(f->corner[k]->pos[2], before[3 * f->corner[k]->index + 2]);
    f = f->next;
    if (!f || f == r->ringStart)
      break;
  }
  // Records of both kinds on one channel go with a rebuild and with the channel.
  d->flags |= 0x40;
  PSUBNodeEditRec(PSUB_NODE(ch, 1), 1);
  PSUBNodeDispToEdit(PSUB_NODE(ch, 2));
  d->flags &= (uint8_t)~0x40;
  PSUBNodeDispRec(PSUB_NODE(ch, 3), 1);
  ASSERT_NO_FATAL_FAILURE(CheckRecords(ch));
  PSUBUpdateTopology(c.mesh);
  ASSERT_NO_FATAL_FAILURE(CheckRecords(ch));
  d->flags |= 0x40;
  PSUBNodeEditRec(PSUB_NODE(ch, 1), 1);
  d->flags &= (uint8_t)~0x40;
  PSUBNodeDispRec(PSUB_NODE(ch, 4), 1);
}

// The position shown with every layer: the current one through the nodes at
// its opacity, the others from their entries at theirs (a disabled layer
// at 0); a current index outside the layers is reported and shows the live
// nodes whole.
TEST(PsubSculpt, LayeredPositionsWeighEveryLayer) {
  Cage c;
  CubeCage(c.osd);
  PSUBChannel *ch = SculptCage(c, 2);
  PSUBData *d = ch->state;
  ASSERT_NO_FATAL_FAILURE(Sculpt(ch, 3, 4, 0.2f));
  AddLayer(ch, "one");
  ASSERT_NO_FATAL_FAILURE(Sculpt(ch, 2, 8, 0.2f));
  PSUBDispLayer *L0 = (PSUBDispLayer *)d->layers.elements[0], *L1 = (PSUBDispLayer *)d->layers.elements[1];
  std::vector<float> other = LayerShown(ch, 0);
  const struct {
    double o0, o1;
    int32_t e0, e1;
  } table[] = {{1, 1, 1, 1}, {0.5, 1, 1, 1}, {0.5, 0.25, 1, 1}, {1, 0.5, 0, 1}, {1, 1, 1, 0}};
  for (auto &t : table) {
    SCOPED_TRACE(testing::Message() << t.o0 << " " << t.o1 << " " << t.e0 << t.e1);
    L0->opacity = t.o0, L1->opacity = t.o1, L0->enable = t.e0, L1->enable = t.e1;
    double w0 = t.e0 ? t.o0 : 0, w1 = t.e1 ? t.o1 : 0;
    for (uint32_t i = 0; i < ch->nodes.count; i++) {
      PSUBNode *n = PSUB_NODE(ch, i);
      const float *B = d->basePositions[n->index];
      float out[3];
      PSUBNodeLayeredPos(ch, n, 1, out);
      for (int k = 0; k < 3; k++)
        ASSERT_NEAR(out[k], B[k] + (n->pos[k] - B[k]) * w1 + (other[3 * i + k] - B[k]) * w0, 1e-5) << i;
    }
  }
  L0->opacity = L1->opacity = 1, L0->enable = L1->enable = 1;
  PSUBDispSave(ch, L1);
  std::vector<float> s1 = LayerShown(ch, 1);
  ASSERT_EQ(s1.size(), 3 * (size_t)ch->nodes.count);
  d->currentLayer = 5;
  DbCapture log(4);
  float out[3];
  PSUBNode *n = PSUB_NODE(ch, 1);
  PSUBNodeLayeredPos(ch, n, 1, out);
  EXPECT_TRUE(log.contains("** Bad Current (5) Layers (2)")) << log.text();
  // The live nodes at weight 1 and both layers from their entries.
  for (int k = 0; k < 3; k++) {
    const float *B = d->basePositions[n->index];
    EXPECT_NEAR(out[k], n->pos[k] + (other[3 + k] - B[k]) + (s1[3 + k] - B[k]), 1e-5);
  }
  d->currentLayer = 1;
}

// Allocation failures in position passes, full rebuilds and level carries
// leave the channel empty and invalid with no record freed at a wrong size
// (the heap checks every size it is given); the update after the last
// failure is a clean build.
TEST(PsubSculpt, AllocationFailuresLeaveTheChannelEmptyAndRecover) {
  const struct {
    const char *name;
    uint32_t bits;
    int32_t invalidate, raise;
  } steps[] = {{"position pass", 0x20, 0, 0}, {"full rebuild", 0x3, 1, 0}, {"level carry", 0x3, 0, 1}};
  for (auto &st : steps) {
    SCOPED_TRACE(st.name);
    Cage c;
    TorusCage(c.osd, 4, 4);
    PSUBChannel *ch = SculptCage(c, 2);
    ASSERT_NO_FATAL_FAILURE(Sculpt(ch, 3, 9, 0.1f));
    struct Ctx {
      PSUBChannel *ch;
      uint32_t bits;
      int32_t rc;
    } ctx = {ch, st.bits, 0};
    int64_t n = 0;
    for (; n < 20000; n++) {
      if (st.raise)
        ch->state->level = 3, ch->state->currentLevel = 3;
      if (st.invalidate)
        ch->flags &= (uint8_t)~0x1;
      ctx.rc = -1;
      RunWithAllocationBudget([](void *p) {
        Ctx *x = (Ctx *)p;
        x->rc = PSUBChannelUpdate(x->ch, x->bits);
      }, &ctx, n);
      if (ctx.rc == 1)
        break;
      ASSERT_EQ(ctx.rc, 0) << n;
      EXPECT_FALSE(ch->flags & 0x1);
      EXPECT_EQ(ch->nodes.count, 0u);
      EXPECT_EQ(PSUBVertRecOf(ch, c.points[0]), nullptr);
      EXPECT_EQ(PSUBPolyRecOf(ch, c.polygons[0]), nullptr);
      EXPECT_EQ(ch->state->pending, nullptr);
      // Back to the sculpted state for the next try.
      ch->state->level = 2, ch->state->currentLevel = 2;
      ASSERT_EQ(PSUBChannelUpdate(ch, 0x3), 1);
      ASSERT_NO_FATAL_FAILURE(Sculpt(ch, 3, 9, 0.1f));
    }
    EXPECT_GT(n, 0);
    EXPECT_LT(n, 20000);
    ASSERT_NO_FATAL_FAILURE(CheckRecords(ch));
    // The same cage sculpted the same way without failures.
    Cage clean;
    TorusCage(clean.osd, 4, 4);
    PSUBChannel *cc = SculptCage(clean, 2);
    ASSERT_NO_FATAL_FAILURE(Sculpt(cc, 3, 9, 0.1f));
    if (st.raise) {
      PSUBSetLevel(clean.mesh, 3);
      PSUBSetCurrentLevel(clean.mesh, 3);
      cc = PSUBGeometry(clean.mesh);
    }
    std::vector<float> want = NodePositions(cc), got = NodePositions(ch);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
      ASSERT_NEAR(got[i], want[i], 1e-5) << i / 3;
  }
}
}  // namespace
