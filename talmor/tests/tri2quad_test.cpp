// Triangle pairing for quads on a 20 x 20 grid of quads split on random
// diagonals (some left whole) with random material and part tags: the
// chosen edges are exactly the diagonals of the quads whose triangles agree
// on every tested tag, under a corner limit that refuses every other pair,
// and of the marked (or the unmarked) diagonals under a mark mode; with
// points lifted, a flatness limit of 0 (or below) keeps the quads that
// numpy finds planar; each triangle is paired once and carries bit 0x80.
// A reflex corner counts as over a straight angle.
#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <talmor/pvedit.h>
#include <talmor/pvmath.h>

#include "faultinject.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

struct Cell {
  Vertex *p[4];
  bool split = false;
  int diagonal = 0;  // 0: corners 0-2, 1: corners 1-3
  Polygon *t[2] = {nullptr, nullptr};
  bool tagsAgree = true;
};

struct Grid {
  Mesh *m = MeshCreate();
  std::vector<Cell> cells;
  Grid(uint32_t seed, bool lift) {
    std::mt19937 rng(seed);
    std::vector<double> xyz;
    for (int y = 0; y <= 20; y++)
      for (int x = 0; x <= 20; x++)
        xyz.insert(xyz.end(), {double(x), double(y), lift && rng() % 4 == 0 ? 1.0 : 0.0});
    std::vector<Vertex *> v = AddPoints(m, xyz);
    const char *mats[2] = {"wood", "iron"}, *parts[2] = {"left", "right"};
    for (int y = 0; y < 20; y++)
      for (int x = 0; x < 20; x++) {
        Cell c;
        Vertex *q[4] = {v[21 * y + x], v[21 * y + x + 1], v[21 * y + x + 22], v[21 * y + x + 21]};
        std::copy(q, q + 4, c.p);
        if (rng() % 10 == 0) {
          MeshNewPolygon(m, Face(), 4, q, 0);
          cells.push_back(c);
          continue;
        }
        c.split = true;
        c.diagonal = int(rng() % 2);
        int d = c.diagonal;
        Vertex *t0[3] = {q[d], q[d + 1], q[(d + 2) % 4]}, *t1[3] = {q[(d + 2) % 4], q[(d + 3) % 4], q[d]};
        c.t[0] = MeshNewPolygon(m, Face(), 3, t0, 0);
        c.t[1] = MeshNewPolygon(m, Face(), 3, t1, 0);
        int tag[2][2];
        for (int k = 0; k < 2; k++) {
          PTagDelete(c.t[k]);
          for (int g = 0; g < 2; g++) {
            tag[k][g] = int(rng() % 3);  // 2: no tag
            if (tag[k][g] < 2)
              PTagSet(c.t[k], g ? MESH_CODE('P', 'A', 'R', 'T') : PTAG_MATR,
                      g ? parts[tag[k][g]] : mats[tag[k][g]]);
          }
        }
        for (int g = 0; g < 2; g++)
          if (tag[0][g] < 2 && tag[1][g] < 2 && tag[0][g] != tag[1][g])
            c.tagsAgree = false;
        cells.push_back(c);
      }
  }
  ~Grid() { MeshDestroy(m); }
  std::set<std::pair<Vertex *, Vertex *>> Diagonals(const std::vector<bool> &keep) const {
    std::set<std::pair<Vertex *, Vertex *>> out;
    for (size_t i = 0; i < cells.size(); i++)
      if (cells[i].split && keep[i]) {
        Vertex *a = cells[i].p[cells[i].diagonal], *b = cells[i].p[cells[i].diagonal + 2];
        out.insert({std::min(a, b), std::max(a, b)});
      }
    return out;
  }
};

std::set<std::pair<Vertex *, Vertex *>> Chosen(Grid &g, double flatness, double angle,
                                               uint32_t tags, uint32_t mode = 0) {
  Ord edges;
  int32_t n = Tri2QuadGetEdges(g.m, mode, flatness, angle, tags, &edges);
  EXPECT_EQ(n, int32_t(edges.count));
  std::set<std::pair<Vertex *, Vertex *>> out;
  std::set<Polygon *> paired;
  for (uint32_t i = 0; i < edges.count; i++) {
    MeshEdge *e = (MeshEdge *)edges.elements[i];
    out.insert({std::min(e->a, e->b), std::max(e->a, e->b)});
    for (int k = 0; k < 2; k++)
      EXPECT_TRUE(paired.insert(MeshEdgePolyByIndex(g.m, e, k)).second) << "paired twice";
  }
  for (Polygon *p : LivePolygons(g.m))
    EXPECT_EQ((p->hdr.marks & 0x80) != 0, paired.count(p) == 1);
  OrdFree(&edges);
  return out;
}

// Corners of 90 degrees pass a 100-degree limit; every pair across a grid edge has a corner of
// 135 or 180 degrees at an end of the shared edge.
const double kCornerLimit = 100 * M_PI / 180;

TEST(Tri2Quad, DiagonalsOfQuadsWhoseTagsAgree) {
  Grid g(17, false);
  std::vector<bool> agree, all(g.cells.size(), true);
  for (const Cell &c : g.cells)
    agree.push_back(c.tagsAgree);
  EXPECT_EQ(Chosen(g, 1.0, kCornerLimit, 0x1 | 0x2), g.Diagonals(agree));
  EXPECT_EQ(Chosen(g, 1.0, kCornerLimit, 0), g.Diagonals(all));
  // An angle limit below a right angle refuses every pair.
  EXPECT_TRUE(Chosen(g, 1.0, 80 * M_PI / 180, 0).empty());
  // A mark mode: the diagonals marked 0x1 alone, then those without the mark alone.
  std::vector<bool> marked(g.cells.size()), unmarked(g.cells.size());
  MeshEdgeTable *table = MeshEdgesValidate(g.m);
  for (size_t i = 0; i < g.cells.size(); i++) {
    const Cell &c = g.cells[i];
    marked[i] = c.split && i % 3 == 0;
    unmarked[i] = !marked[i];
    if (marked[i])
      MeshMarkEdge(MeshGetEdge(g.m, table, c.p[c.diagonal], c.p[c.diagonal + 2]), 0x1);
  }
  EXPECT_EQ(Chosen(g, 1.0, kCornerLimit, 0, 0x1), g.Diagonals(marked));
  EXPECT_EQ(Chosen(g, 1.0, kCornerLimit, 0, 0x10000), g.Diagonals(unmarked));
}

TEST(Tri2Quad, FlatnessLimitZeroKeepsPlanarQuads) {
  Grid g(23, true);
  std::string input;
  for (const Cell &c : g.cells) {
    double q[12];
    for (int k = 0; k < 4; k++)
      MeshVertexPos(g.m, c.p[k], q + 3 * k);
    AppendNumbers(&input, q, 12);
  }
  // Per quad: 1 when its four points lie in one plane (rank of the edge vectors below 3).
  std::vector<double> planar = RunPythonOracle(R"(
import sys, numpy as np
q = np.array(sys.stdin.read().split(), dtype=float).reshape(-1, 4, 3)
print(' '.join('1' if np.linalg.matrix_rank(x[1:] - x[0]) < 3 else '0' for x in q))
)",
                                               input);
  ASSERT_EQ(planar.size(), g.cells.size());
  std::vector<bool> keep;
  size_t flat = 0;
  for (size_t i = 0; i < g.cells.size(); i++) {
    keep.push_back(planar[i] == 1);
    flat += g.cells[i].split && planar[i] == 1;
  }
  ASSERT_GT(flat, 20u);
  ASSERT_LT(flat, 300u);
  EXPECT_EQ(Chosen(g, 0.0, kCornerLimit, 0), g.Diagonals(keep));
  EXPECT_EQ(Chosen(g, -0.5, kCornerLimit, 0), g.Diagonals(keep));
  // A wide limit takes more of the lifted quads.
  EXPECT_GT(Chosen(g, 1.0, M_PI, 0).size(), g.Diagonals(keep).size());
}

// One pair across the diagonal of a unit square whose fourth corner is lifted by 0.3: its
// flatness is 0.3 (the lift over the square's side) and both corners at the diagonal are right
// angles.  A table over the flatness limit and the smoothing-group and selection-set tests.
TEST(Tri2Quad, FlatnessLimitAndGroupTags) {
  const uint32_t kSMGP = MESH_CODE('S', 'M', 'G', 'P'), kPICK = MESH_CODE('P', 'I', 'C', 'K');
  const struct {
    double flatness;
    uint32_t tags;
    const char *groups[2], *sets[2];
    bool paired;
  } cases[] = {
      {0.25, 0, {nullptr, nullptr}, {nullptr, nullptr}, false},
      {0.35, 0, {nullptr, nullptr}, {nullptr, nullptr}, true},
      {1.0, 0x8, {"1", "2"}, {nullptr, nullptr}, false},
      {1.0, 0x4, {"1", "2"}, {nullptr, nullptr}, true},
      {1.0, 0x4, {nullptr, nullptr}, {"a", "b"}, false},
      {1.0, 0x8, {nullptr, nullptr}, {"a", "b"}, true},
      {1.0, 0xC, {"1", nullptr}, {"a", "a"}, true},
  };
  for (const auto &c : cases) {
    Mesh *m = MeshCreate();
    std::vector<Vertex *> v = AddPoints(m, {0, 0, 0, 1, 0, 0, 1, 1, 0.3, 0, 1, 0});
    Vertex *t0[3] = {v[0], v[1], v[3]}, *t1[3] = {v[1], v[2], v[3]};
    Polygon *t[2] = {MeshNewPolygon(m, Face(), 3, t0, 0), MeshNewPolygon(m, Face(), 3, t1, 0)};
    for (int k = 0; k < 2; k++) {
      PTagDelete(t[k]);
      if (c.groups[k])
        PTagSet(t[k], kSMGP, c.groups[k]);
      if (c.sets[k])
        PTagSet(t[k], kPICK, c.sets[k]);
    }
    Ord edges;
    EXPECT_EQ(Tri2QuadGetEdges(m, 0, c.flatness, kCornerLimit, c.tags, &edges), c.paired ? 1 : 0)
        << c.flatness << " " << c.tags;
    if (c.paired && edges.count == 1) {
      MeshEdge *e = (MeshEdge *)edges.elements[0];
      EXPECT_EQ(std::min(e->a, e->b), std::min(v[1], v[3]));
      EXPECT_EQ(std::max(e->a, e->b), std::max(v[1], v[3]));
    }
    for (Polygon *p : t)
      EXPECT_EQ((p->hdr.marks & 0x80) != 0, c.paired);
    OrdFree(&edges);
    MeshDestroy(m);
  }
}

// A dart: the pair across the diagonal A(0, 0)-B(2, 0) with O0 = (1, 1.5) and O1 = (-0.5, -0.4)
// makes a quad whose corner at A is reflex, 197.65 degrees (360 less the 162.35 between
// O0 - A and O1 - A), which the corner test counts as 162.35 + 180 degrees: a 170-degree limit
// refuses the pair, a 359-degree one takes it; a convex kite (O1 = (1, -1), corners of 101.31
// degrees at both ends) passes 102 degrees and is refused at 100.  Both windings alike.
TEST(Tri2Quad, ReflexCornersAgainstTheAngleLimit) {
  const struct {
    double o1[2], limit;
    int paired;
  } cases[] = {{{-0.5, -0.4}, 170, 0}, {{-0.5, -0.4}, 359, 1}, {{1, -1}, 102, 1}, {{1, -1}, 100, 0}};
  for (const auto &c : cases)
    for (int winding : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "O1 " << c.o1[0] << " " << c.o1[1] << " limit "
                                      << c.limit << " winding " << winding);
      Mesh *m = MeshCreate();
      std::vector<Vertex *> v = AddPoints(m, {0, 0, 0, 2, 0, 0, 1, 1.5, 0, c.o1[0], c.o1[1], 0});
      Vertex *t0[3] = {v[0], v[1], v[2]}, *t1[3] = {v[1], v[0], v[3]};
      if (winding) {
        std::swap(t0[0], t0[1]);
        std::swap(t1[0], t1[1]);
      }
      MeshNewPolygon(m, Face(), 3, t0, 0);
      MeshNewPolygon(m, Face(), 3, t1, 0);
      Ord edges;
      EXPECT_EQ(Tri2QuadGetEdges(m, 0, 0.0, c.limit * M_PI / 180, 0, &edges), c.paired);
      OrdFree(&edges);
      MeshDestroy(m);
    }
}

TEST(Tri2Quad, AllocationFailures) {
  Grid g(5, true);
  // The mesh's own meta-data and the thread's edge cache are made first: they stay with the mesh.
  Chosen(g, 1.0, 2.0, 0);
  EXPECT_GT(SweepAllocationFailures(
                [](void *c) {
                  Ord edges;
                  Tri2QuadGetEdges(static_cast<Grid *>(c)->m, 0, 1.0, 2.0, 0, &edges);
                  OrdFree(&edges);
                },
                &g),
            0);
}

}  // namespace
