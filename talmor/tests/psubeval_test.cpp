// Multiresolution limit evaluation: tessellated vertices against
// OpenSubdiv's refined meshes, welded topology, node normals on flat and
// curved cages, bounds and their cache, edge curves and hard edges, node
// lists, the triangle count and the corner queries.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "../../ptch/ptchint.h"
#include <brevik/heap.h>

#include "faultinject.h"
#include "meshtest.h"
#include "osdoracle.h"
#include "vbuftest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

PolyType *Psub() { return PolyTypeCodeLookup(POLYTYPE_CODE('P', 'S', 'U', 'B')); }

struct Surface {
  OsdCage osd;
  Mesh *mesh = nullptr;
  std::vector<Vertex *> points;
  std::vector<Polygon *> polygons;
  PSUBChannel *ch = nullptr;
  ~Surface() { MeshDestroy(mesh); }
};

void Face(OsdCage &o, std::initializer_list<int> v) {
  o.counts.push_back((int)v.size());
  o.indices.insert(o.indices.end(), v);
}

void Cube(OsdCage &o) {
  for (int i = 0; i < 8; i++)
    o.positions.insert(o.positions.end(), {(float)(i & 1), (float)((i >> 1) & 1), (float)(i >> 2)});
  Face(o, {0, 2, 3, 1}), Face(o, {4, 5, 7, 6}), Face(o, {0, 1, 5, 4});
  Face(o, {2, 6, 7, 3}), Face(o, {0, 4, 6, 2}), Face(o, {1, 3, 7, 5});
}

void Torus(OsdCage &o) {
  const int nu = 8, nv = 6;
  for (int i = 0; i < nu; i++)
    for (int j = 0; j < nv; j++) {
      double a = 2 * M_PI * i / nu, b = 2 * M_PI * j / nv, r = 2 + 0.7 * cos(b);
      o.positions.insert(o.positions.end(), {(float)(r * cos(a)), (float)(r * sin(a)), (float)(0.7 * sin(b))});
    }
  auto at = [&](int i, int j) { return ((i + nu) % nu) * nv + (j + nv) % nv; };
  for (int i = 0; i < nu; i++)
    for (int j = 0; j < nv; j++)
      Face(o, {at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)});
}

// A closed prism: two triangles and three quads (valence-3 corners only, triangles among quads).
void Prism(OsdCage &o) {
  for (int k = 0; k < 3; k++) {
    double a = 2 * M_PI * k / 3;
    o.positions.insert(o.positions.end(), {(float)cos(a), (float)sin(a), 0});
  }
  for (int k = 0; k < 3; k++) {
    double a = 2 * M_PI * k / 3;
    o.positions.insert(o.positions.end(), {(float)cos(a), (float)sin(a), 1.5f});
  }
  Face(o, {2, 1, 0}), Face(o, {3, 4, 5});
  for (int k = 0; k < 3; k++)
    Face(o, {k, (k + 1) % 3, 3 + (k + 1) % 3, 3 + k});
}

// A pentagonal pyramid: an apex of valence 5 and a pentagon.
void Pyramid(OsdCage &o) {
  for (int k = 0; k < 5; k++)
    o.positions.insert(o.positions.end(), {(float)cos(2 * M_PI * k / 5), (float)sin(2 * M_PI * k / 5), 0});
  o.positions.insert(o.positions.end(), {0, 0, 1.2f});
  for (int k = 0; k < 5; k++)
    Face(o, {k, (k + 1) % 5, 5});
  Face(o, {4, 3, 2, 1, 0});
}

// A flat n x n grid in the plane z = 0.
void FlatGrid(OsdCage &o, int n) {
  for (int i = 0; i <= n; i++)
    for (int j = 0; j <= n; j++)
      o.positions.insert(o.positions.end(), {(float)j, (float)i, 0});
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++)
      Face(o, {i * (n + 1) + j, i * (n + 1) + j + 1, (i + 1) * (n + 1) + j + 1, (i + 1) * (n + 1) + j});
}

// The multiresolution surface of the cage at the level, uniform or not, built by the rebuild driver.
void Make(Surface &s, int level, bool uniform) {
  s.mesh = MeshCreate();
  for (size_t i = 0; i < s.osd.positions.size(); i += 3) {
    double p[3] = {s.osd.positions[i], s.osd.positions[i + 1], s.osd.positions[i + 2]};
    s.points.push_back(MeshNewVertex(s.mesh, p));
  }
  size_t at = 0;
  for (int n : s.osd.counts) {
    std::vector<Vertex *> v;
    for (int k = 0; k < n; k++)
      v.push_back(s.points[s.osd.indices[at + k]]);
    at += n;
    s.polygons.push_back(MeshNewPolygon(s.mesh, Psub(), (uint32_t)n, v.data(), 0));
  }
  MeshChangeEvent(s.mesh, 0x3);
  PSUBSetMultiReso(s.mesh, 1);
  PSUBSetLevel(s.mesh, level);
  PSUBSetCurrentLevel(s.mesh, level);
  s.ch = PSUBGeometry(s.mesh);
  if (!uniform)
    s.ch->state->flags &= (uint8_t)~0x20;
  PSUBUpdateTopology(s.mesh);
  s.ch = PSUBGeometry(s.mesh);
  ASSERT_TRUE(s.ch->flags & 0x1);
  ASSERT_EQ(s.ch->state->currentLevel, level);
}

struct Tess {
  std::vector<float> positions, normals;
  std::vector<uint32_t> quads;  // four vertex indices into positions
};

// Every polygon's tessellation appended, with normals.
Tess TessellateAll(Surface &s) {
  Tess out;
  for (Polygon *p : s.polygons) {
    PolyTess t = {};
    t.request = POLYTESS_NORMALS;
    PSUBTessellate(p, s.mesh, &t);
    EXPECT_EQ(t.primSize, 4u);
    if (t.primSize != 4)
      continue;
    uint32_t base = (uint32_t)(out.positions.size() / 3);
    out.positions.insert(out.positions.end(), t.positions, t.positions + 3 * t.vertexCount);
    out.normals.insert(out.normals.end(), t.normals, t.normals + 3 * t.vertexCount);
    for (int32_t i = 0; i < 4 * t.primCount; i++)
      out.quads.push_back(base + t.indices[i]);
  }
  return out;
}

double Nearest(const float *p, const std::vector<float> &set) {
  double best = 1e30;
  for (size_t j = 0; j < set.size(); j += 3) {
    double d = 0;
    for (int k = 0; k < 3; k++)
      d += (p[k] - set[j + k]) * (double)(p[k] - set[j + k]);
    best = std::min(best, d);
  }
  return sqrt(best);
}

// The largest distance from a point of a to its nearest point of b.
double Farthest(const std::vector<float> &a, const std::vector<float> &b) {
  double worst = 0;
  for (size_t i = 0; i < a.size(); i += 3)
    worst = std::max(worst, Nearest(&a[i], b));
  return worst;
}

// OpenSubdiv's vertices of the cage's uniform level-L mesh.
std::vector<float> Refined(const Surface &s, int level) {
  int faces = 0;
  return OsdRefine(s.osd, level, &faces);
}

struct Case {
  const char *name;
  void (*make)(OsdCage &);
};
const Case kCages[] = {{"cube", Cube}, {"torus", Torus}, {"prism", Prism}, {"pyramid", Pyramid}};

// Uniform mode: every template vertex is a vertex of OpenSubdiv's level-L
// mesh; welding by exact equality closes the surface with OpenSubdiv's V,
// E and F; the triangles are those PSUBGLCount counts.
TEST(PsubTess, UniformTemplatesEqualOpenSubdivLevels) {
  for (const Case &c : kCages)
    for (int level = 1; level <= 4; level++) {
      if (level == 4 && std::string(c.name) != "cube")
        continue;
      SCOPED_TRACE(testing::Message() << c.name << " level " << level);
      Surface s;
      c.make(s.osd);
      ASSERT_NO_FATAL_FAILURE(Make(s, level, true));
      Tess t = TessellateAll(s);
      std::vector<float> want = Refined(s, level);
      EXPECT_LT(Farthest(t.positions, want), 1e-5);

      std::map<std::tuple<float, float, float>, uint32_t> weld;
      std::vector<uint32_t> id(t.positions.size() / 3);
      for (size_t i = 0; i < id.size(); i++)
        id[i] = weld.emplace(std::make_tuple(t.positions[3 * i], t.positions[3 * i + 1], t.positions[3 * i + 2]),
                             (uint32_t)weld.size()).first->second;
      std::map<std::pair<uint32_t, uint32_t>, int> edges;
      for (size_t q = 0; q < t.quads.size(); q += 4)
        for (int k = 0; k < 4; k++)
          edges[{id[t.quads[q + k]], id[t.quads[q + (k + 1) % 4]]}]++;
      size_t F = t.quads.size() / 4, V = weld.size(), E = 0;
      for (auto &[e, n] : edges) {
        EXPECT_EQ(n, 1) << "directed edge used twice";
        EXPECT_EQ(edges.count({e.second, e.first}), 1u) << "open edge";
        E++;
      }
      E /= 2;
      size_t cageE = 0, cageCorners = 0;
      for (int n : s.osd.counts)
        cageCorners += n;
      cageE = cageCorners / 2;
      // OpenSubdiv's level-L mesh: its vertex count, and F = corners * 4^(L-1).
      EXPECT_EQ(V, want.size() / 3);
      EXPECT_EQ(F, cageCorners << (2 * (level - 1)));
      EXPECT_EQ((long)V - (long)E + (long)F, (long)(s.osd.positions.size() / 3) - (long)cageE + (long)s.osd.counts.size());
      EXPECT_EQ(2 * (int32_t)F, PSUBGLCount(s.mesh, level));
    }
}

TEST(PsubTess, TriangleCountOfAQuadAndATriangle) {
  Surface s;
  s.osd.positions = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 2, 0, 0};
  Face(s.osd, {0, 1, 2, 3});
  Face(s.osd, {1, 4, 2});
  ASSERT_NO_FATAL_FAILURE(Make(s, 1, true));
  EXPECT_EQ(PSUBGLCount(s.mesh, 3), 224);
  EXPECT_EQ(PSUBGLCount(s.mesh, 1), 14);
  EXPECT_EQ(PSUBGLCount(s.mesh, 0), 14);
}

// Non-uniform mode on the regular torus: the regular quads' grids give the
// same level-L points as OpenSubdiv.
TEST(PsubTess, RegularTorusExactWithoutUniformRefinement) {
  for (int level = 2; level <= 4; level++) {
    SCOPED_TRACE(level);
    Surface s;
    Torus(s.osd);
    ASSERT_NO_FATAL_FAILURE(Make(s, level, false));
    Tess t = TessellateAll(s);
    EXPECT_LT(Farthest(t.positions, Refined(s, level)), 1e-5);
  }
}

// Node normals: the area-weighted sum of the incident level-L quads' corner
// cross products of OpenSubdiv's mesh (computed here from the welded quads,
// whose every vertex was matched above to an OpenSubdiv vertex).
TEST(PsubNormals, TemplateNormalsAreTheAreaWeightedQuadNormals) {
  for (const Case &c : kCages)
    for (int level = 1; level <= 3; level++) {
      SCOPED_TRACE(testing::Message() << c.name << " level " << level);
      Surface s;
      c.make(s.osd);
      ASSERT_NO_FATAL_FAILURE(Make(s, level, true));
      Tess t = TessellateAll(s);
      std::map<std::tuple<float, float, float>, std::vector<double>> sum;
      for (size_t q = 0; q < t.quads.size(); q += 4)
        for (int k = 0; k < 4; k++) {
          const float *P = &t.positions[3 * t.quads[q + k]];
          const float *A = &t.positions[3 * t.quads[q + (k + 1) % 4]];
          const float *B = &t.positions[3 * t.quads[q + (k + 3) % 4]];
          double a[3] = {A[0] - (double)P[0], A[1] - (double)P[1], A[2] - (double)P[2]};
          double b[3] = {B[0] - (double)P[0], B[1] - (double)P[1], B[2] - (double)P[2]};
          auto &v = sum[std::make_tuple(P[0], P[1], P[2])];
          v.resize(3);
          v[0] += a[1] * b[2] - a[2] * b[1], v[1] += a[2] * b[0] - a[0] * b[2], v[2] += a[0] * b[1] - a[1] * b[0];
        }
      double worst = 0;
      for (size_t i = 0; i < t.positions.size(); i += 3) {
        auto &v = sum[std::make_tuple(t.positions[i], t.positions[i + 1], t.positions[i + 2])];
        double l = sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        for (int k = 0; k < 3; k++)
          worst = std::max(worst, fabs(v[k] / l - t.normals[i + k]));
      }
      EXPECT_LT(worst, 1e-4);
    }
}

// A node inside a flat grid has the grid's normal from every one of its quads.
TEST(PsubNormals, FlatGridNodesFaceUpFromEveryQuad) {
  Surface s;
  FlatGrid(s.osd, 3);
  ASSERT_NO_FATAL_FAILURE(Make(s, 2, true));
  int seen = 0;
  for (Polygon *p : s.polygons) {
    PSUBPolyRec *r = PSUBPolyRecOf(s.ch, p);
    ASSERT_NE(r, nullptr);
    for (int b = 0; b < r->count; b++) {
      PSQuad *q = &r->quads[b];
      for (int c = 0; q->children && c < 4; c++)
        for (int k = 0; k < 4; k++) {
          float n[3];
          ASSERT_TRUE(PSUBNodeNormal(s.ch, &q->children[c], k, 1, n));
          EXPECT_NEAR(n[0], 0, 1e-6);
          EXPECT_NEAR(n[1], 0, 1e-6);
          EXPECT_NEAR(n[2], 1, 1e-6);
          seen++;
        }
    }
  }
  EXPECT_EQ(seen, 9 * 4 * 4 * 4);
}

// With the normal cache on, a second call answers the stored normal after
// the neighbours moved, until the entry is cleared.
TEST(PsubNormals, CacheServesUntilCleared) {
  Surface s;
  FlatGrid(s.osd, 2);
  ASSERT_NO_FATAL_FAILURE(Make(s, 1, true));
  PSUBData *D = s.ch->state;
  D->normalCache = 1;
  PSUBPolyRec *r = PSUBPolyRecOf(s.ch, s.polygons[0]);
  PSQuad *q = &r->quads[0];
  int k = PSQuad_Index(q, q->corner[2]);
  float n[3];
  ASSERT_TRUE(PSUBNodeNormal(s.ch, q, k, 1, n));
  EXPECT_NEAR(n[2], 1, 1e-6);
  q->corner[1]->pos[2] += 1.0f;
  q->corner[3]->pos[2] += 1.0f;
  ASSERT_TRUE(PSUBNodeNormal(s.ch, q, k, 1, n));
  EXPECT_NEAR(n[2], 1, 1e-6);
  PSUBClearNodeNormal(s.ch, q->corner[k]);
  ASSERT_TRUE(PSUBNodeNormal(s.ch, q, k, 1, n));
  EXPECT_LT(n[2], 0.999f);
}

// A creased edge node: sharpness 1 gives the crease side's own normal,
// which differs from the smooth one, and 0.5 the midpoint of the two unit
// normals, not normalised again.
TEST(PsubNormals, CreasedNodesBlendTowardsTheirSide) {
  Surface s;
  Cube(s.osd);
  ASSERT_NO_FATAL_FAILURE(Make(s, 2, true));
  VMap *w = VMapFindPublic(s.mesh, VMAP_SUBV, "Subdivision", 1);
  float one = 1.0f;
  VMapESet(w, s.points[4], s.points[5], &one);
  MeshChangeEvent(s.mesh, 0x3);
  PSUBUpdateTopology(s.mesh);
  s.ch = PSUBGeometry(s.mesh);
  Polygon *top = s.polygons[1];  // {4, 5, 7, 6}: its edge 0 runs from 4 to 5
  PSQuad *q = &PSUBPolyRecOf(s.ch, top)->quads[0];
  PSUBNode *N = q->corner[1];
  ASSERT_TRUE(N->state & PSUBN_CREASE);
  float keep = N->sharpness, smooth[3], side[3], half[3];
  N->sharpness = 0;
  ASSERT_TRUE(PSUBNodeNormal(s.ch, q, 1, 1, smooth));
  N->sharpness = 1;
  ASSERT_TRUE(PSUBNodeNormal(s.ch, q, 1, 1, side));
  N->sharpness = 0.5f;
  ASSERT_TRUE(PSUBNodeNormal(s.ch, q, 1, 1, half));
  N->sharpness = keep;
  EXPECT_GT(side[2], smooth[2] + 0.1f);  // the top's side leans to +z
  for (int c = 0; c < 3; c++)
    EXPECT_NEAR(half[c], (smooth[c] + side[c]) / 2, 1e-6);
}

// The bound holds every tessellated vertex, in uniform mode exactly their
// box; a second call answers the cached box without reading the nodes.
TEST(PsubBound, BoxOfTheTessellationAndItsCache) {
  for (bool uniform : {true, false}) {
    SCOPED_TRACE(uniform);
    Surface s;
    Pyramid(s.osd);
    ASSERT_NO_FATAL_FAILURE(Make(s, 3, uniform));
    PolyType *T = Psub();
    ASSERT_NE(T->bound, nullptr);
    for (Polygon *p : s.polygons) {
      PolyTess t = {};
      PSUBTessellate(p, s.mesh, &t);
      ASSERT_EQ(t.primSize, 4u);
      std::vector<float> pts(t.positions, t.positions + 3 * t.vertexCount);
      float box[6];
      ((PolyTypeBoundFunc)T->bound)(p, s.mesh, nullptr, box);
      for (size_t i = 0; i < pts.size(); i += 3)
        for (int a = 0; a < 3; a++) {
          EXPECT_GE(pts[i + a], box[a] - 1e-6f);
          EXPECT_LE(pts[i + a], box[3 + a] + 1e-6f);
        }
      if (uniform)
        for (int a = 0; a < 3; a++) {
          float lo = 1e30f, hi = -1e30f;
          for (size_t i = 0; i < pts.size(); i += 3)
            lo = std::min(lo, pts[i + a]), hi = std::max(hi, pts[i + a]);
          EXPECT_NEAR(box[a], lo, 1e-6);
          EXPECT_NEAR(box[3 + a], hi, 1e-6);
        }
      PSUBPolyRec *r = PSUBPolyRecOf(s.ch, p);
      PSUBNode *c = r->quads[0].corner[0];
      float keep = c->pos[0];
      c->pos[0] = 1e6f;  // not read by the cached answer
      float again[6];
      ((PolyTypeBoundFunc)T->bound)(p, s.mesh, nullptr, again);
      c->pos[0] = keep;
      for (int a = 0; a < 6; a++)
        EXPECT_EQ(again[a], box[a]);
    }
  }
}

// Edge curves: 2h + 1 points from corner e's node through the edge node to
// corner e + 1's (the last edge ends at corner 0), on the tessellation's ring.
TEST(PsubEdges, CurvesRunAlongTheRingAndHardEdgesFollowSharpness) {
  for (int level : {1, 3}) {
    SCOPED_TRACE(level);
    Surface s;
    Pyramid(s.osd);
    ASSERT_NO_FATAL_FAILURE(Make(s, level, true));
    PolyType *T = Psub();
    Polygon *p = s.polygons[5];  // the pentagon
    int n = 5, h = 1 << (level - 1);
    PSUBPolyRec *r = PSUBPolyRecOf(s.ch, p);
    PolyTess t = {};
    PSUBTessellate(p, s.mesh, &t);
    std::vector<float> tess(t.positions, t.positions + 3 * t.vertexCount);
    SUBDTessTemplate *tt = PSUBTessTemplateGet(s.ch, nullptr, n);
    ASSERT_NE(tt, nullptr);
    for (int e = 0; e < n; e++) {
      PolyCurveSeg seg = {};
      seg.segment = e;
      ((PolyTypeCurveSegFunc)T->curveSegment)(p, s.mesh, &seg);
      ASSERT_EQ(seg.count, 2 * h + 1);
      for (int i = 0; i <= 2 * h; i++) {
        uint32_t at = tt->ring[(2 * h * e + i) % tt->ringCount];
        for (int a = 0; a < 3; a++)
          EXPECT_FLOAT_EQ(seg.positions[3 * i + a], tess[3 * at + a]) << e << " " << i;
      }
      float first[3], last[3];
      PSUBNodeLayeredPos(s.ch, r->quads[e].corner[0], 1, first);
      PSUBNodeLayeredPos(s.ch, r->quads[(e + 1) % n].corner[0], 1, last);
      for (int a = 0; a < 3; a++) {
        EXPECT_EQ(seg.positions[a], first[a]);
        EXPECT_EQ(seg.positions[3 * 2 * h + a], last[a]);
      }
    }
    PolyCurveSeg bad = {};
    bad.segment = n;
    ((PolyTypeCurveSegFunc)T->curveSegment)(p, s.mesh, &bad);
    EXPECT_EQ(bad.count, 0);
    for (float sharp : {0.0f, 0.999f, 1.0f, 3.0f}) {
      r->quads[2].edge->sharpness = sharp;
      EXPECT_EQ(((PolyTypeEdgeVisibleFunc)T->edgeVisible)(p, s.mesh, 2), sharp >= 1.0f ? 1 : 0) << sharp;
    }
    EXPECT_EQ(((PolyTypeEdgeVisibleFunc)T->edgeVisible)(p, s.mesh, -1), 1);
  }
}

// Node lists: the distinct nodes of the polygon's template vertices (in
// non-uniform refinement at least those outside regular quads); at
// level 1 an n-gon lists 2n + 1 nodes; a caller buffer too small for the
// corners walked answers null.
TEST(PsubNodeList, DistinctNodesOfThePolygon) {
  for (bool uniform : {true, false})
    for (int level = 1; level <= 3; level++) {
      SCOPED_TRACE(testing::Message() << "uniform " << uniform << " level " << level);
      Surface s;
      Pyramid(s.osd);
      ASSERT_NO_FATAL_FAILURE(Make(s, level, uniform));
      for (Polygon *p : s.polygons) {
        int32_t count = 0;
        PSQuad **quads = nullptr;
        uint32_t *corners = nullptr;
        PSUBNode **nodes = PSUBPolyNodeList(s.mesh, p, 0, 0, &count, nullptr, &quads, &corners);
        ASSERT_NE(nodes, nullptr);
        std::set<PSUBNode *> listed(nodes, nodes + count);
        EXPECT_EQ(listed.size(), (size_t)count) << "a node listed twice";
        for (int32_t i = 0; i < count; i++)
          EXPECT_EQ(quads[i]->corner[corners[i]], nodes[i]);
        std::set<PSUBNode *> want;
        SUBDTessTemplate *tt = PSUBTessTemplateGet(s.ch, nullptr, (int32_t)p->vertexCount);
        for (uint32_t i = 0; i < tt->numVerts; i++)
          want.insert(PSUBPolyNodeByIndex(s.mesh, p, (int32_t)i));
        if (uniform) {
          EXPECT_EQ(listed, want);
        } else {  // regular quads below the level add no nodes of their own
          want.erase(nullptr);
          for (PSUBNode *n : want)
            EXPECT_EQ(listed.count(n), 1u);
        }
        if (level == 1) {
          EXPECT_EQ(count, 2 * (int32_t)p->vertexCount + 1);
        }
        FreeHeap(nodes, sizeof(PSUBNode *) * (size_t)count);
        FreeHeap(quads, sizeof(PSQuad *) * (size_t)count);
        FreeHeap(corners, sizeof(uint32_t) * (size_t)count);
        std::vector<PSUBNode *> buffer(count);
        int32_t got = -1;
        EXPECT_EQ(PSUBPolyNodeList(s.mesh, p, 0, count, &got, buffer.data(), nullptr, nullptr), nullptr);
        std::vector<PSUBNode *> room(4 * count);
        ASSERT_EQ(PSUBPolyNodeList(s.mesh, p, 0, 4 * count, &got, room.data(), nullptr, nullptr), room.data());
        EXPECT_EQ(got, count);
        EXPECT_EQ(std::set<PSUBNode *>(room.begin(), room.begin() + got), listed);
      }
    }
}

// The quad corners of the node lists' walk in order: base quads and their
// children down to the level (regular quads below it add none), or the
// ring of the level in uniform refinement.
void WalkCorners(PSUBChannel *ch, PSQuad *q, int32_t level, std::vector<PSUBNode *> &out) {
  if ((int32_t)(q->levelFlags & PSQ_LEVEL) < level) {
    if (q->children && !(q->levelFlags & PSQ_REGULAR))
      for (int c = 0; c < 4; c++)
        WalkCorners(ch, &q->children[c], level, out);
    return;
  }
  for (int k = 0; k < 4; k++)
    if (q->corner[k])
      out.push_back(q->corner[k]);
}

// The index map of the traced node list: every corner of the walk gets its
// node's list position, the answer of a search of the list from the front.
TEST(PsubNodeList, TraceIndexMapsEqualAFrontSearch) {
  for (bool uniform : {true, false})
    for (int level = 1; level <= 5; level++) {
      SCOPED_TRACE(testing::Message() << "uniform " << uniform << " level " << level);
      Surface s;
      Pyramid(s.osd);
      ASSERT_NO_FATAL_FAILURE(Make(s, level, uniform));
      for (Polygon *p : s.polygons) {
        std::vector<PSUBNode *> corners;
        PSUBPolyRec *r = PSUBPolyRecOf(s.ch, p);
        if (uniform) {
          PSQuad *S = PSQuad_FirstAtLevel(r, level);
          for (PSQuad *q = S; q;) {
            for (int k = 0; k < 4; k++)
              corners.push_back(q->corner[k]);
            q = q->next;
            if (q == S)
              break;
          }
        } else {
          for (int i = 0; i < r->count; i++)
            WalkCorners(s.ch, &r->quads[i], level, corners);
        }
        std::vector<uint16_t> map(corners.size() + 1, 0xFFFF);
        int32_t count = 0, written = 0;
        PSUBNode **nodes = (PSUBNode **)PSUBPolyNodeTraceListN(s.mesh, p, 0, &count, nullptr, &written, map.data(),
                                                              (int32_t)map.size());
        ASSERT_NE(nodes, nullptr);
        ASSERT_EQ(written, (int32_t)corners.size());
        for (size_t i = 0; i < corners.size(); i++) {
          int32_t front = (int32_t)(std::find(nodes, nodes + count, corners[i]) - nodes);
          ASSERT_LT(front, count) << i;
          EXPECT_EQ(map[i], front) << i;
        }
        FreeHeap(nodes, sizeof(PSUBNode *) * (size_t)count);
        int32_t c2 = -1, w2 = -1;
        EXPECT_EQ(PSUBPolyNodeTraceListN(s.mesh, p, 0, &c2, nullptr, &w2, map.data(), (int32_t)corners.size() - 1),
                  nullptr);  // one entry short
      }
    }
}

// UV nodes: each distinct node once with the corner UVs subdivided
// linearly (a node's UV is the bilinear image of its place on a unit-square
// quad whose UVs are its positions' x and y); a visitor answering non-zero
// stores the displacement, one answering 0 changes nothing.
TEST(PsubNodeList, UVNodesCarryLinearUVsAndStoreDisplacements) {
  Surface s;
  s.osd.positions = {0, 0, 0, 0.8f, 0, 0, 0.8f, 0.8f, 0, 0, 0.8f, 0};
  Face(s.osd, {0, 1, 2, 3});
  ASSERT_NO_FATAL_FAILURE(Make(s, 3, true));
  VMap *uv = VMapFindPublic(s.mesh, VMAP_TXUV, "UV", 1);
  for (int k = 0; k < 4; k++) {
    float v[2] = {s.osd.positions[3 * k] + 0.55f, s.osd.positions[3 * k + 1] + 0.1f};  // u in one cell of u + 0.5
    VMapSet(uv, s.points[k], v);
  }
  struct Seen {
    std::map<PSUBNode *, std::pair<float, float>> uv;
    bool store = false;
  } seen;
  auto visit = [](void *user, PSUBChannel *, Polygon *, PSUBNode *n, float *uv, float *disp) -> int32_t {
    Seen *s = (Seen *)user;
    EXPECT_EQ(s->uv.count(n), 0u) << "visited twice";
    s->uv[n] = {uv[0], uv[1]};
    disp[2] = 0.25f;
    return s->store;
  };
  PSUBEnumeratePolyUVNodes(s.mesh, uv, s.polygons[0], visit, 0, &seen);
  int32_t count = 0;
  PSUBNode **nodes = PSUBPolyNodeList(s.mesh, s.polygons[0], 0, 0, &count, nullptr, nullptr, nullptr);
  ASSERT_EQ((int32_t)seen.uv.size(), count);
  // Linear subdivision of the square at level 3: the 9 x 9 lattice of step 0.1 over the corner UVs.
  std::set<std::pair<int, int>> lattice;
  for (auto &[n, at] : seen.uv) {
    double i = (at.first - 0.55) / 0.1, j = (at.second - 0.1) / 0.1;
    EXPECT_NEAR(i, round(i), 1e-4);
    EXPECT_NEAR(j, round(j), 1e-4);
    lattice.insert({(int)round(i), (int)round(j)});
  }
  EXPECT_EQ(lattice.size(), 81u);
  EXPECT_EQ(lattice.begin()->first, 0);
  EXPECT_EQ(lattice.rbegin()->first, 8);
  PSUBPolyRec *r = PSUBPolyRecOf(s.ch, s.polygons[0]);
  auto uvOf = [&](PSUBNode *n) { return seen.uv.at(n); };
  EXPECT_FLOAT_EQ(uvOf(r->quads[0].corner[0]).first, 0.55f);
  EXPECT_FLOAT_EQ(uvOf(r->quads[0].corner[2]).first, 0.95f);
  EXPECT_FLOAT_EQ(uvOf(r->quads[0].corner[2]).second, 0.5f);
  EXPECT_FLOAT_EQ(uvOf(r->quads[0].corner[1]).first, 0.95f);  // the middle of side 0
  EXPECT_FLOAT_EQ(uvOf(r->quads[0].corner[1]).second, 0.1f);
  for (int32_t i = 0; i < count; i++)
    EXPECT_FALSE(nodes[i]->state & PSUBN_DISP) << "a record made for a visitor answering 0";
  seen.uv.clear();
  seen.store = true;
  PSUBEnumeratePolyUVNodes(s.mesh, uv, s.polygons[0], visit, 0, &seen);
  for (int32_t i = 0; i < count; i++) {
    PSUBDispRec *d = PSUBNodeDispRec(nodes[i], 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->disp[2], 0.25f);
  }
  FreeHeap(nodes, sizeof(PSUBNode *) * (size_t)count);
  float wide[2] = {1.7f, 0.1f};  // the polygon now spans a whole unit in u: nothing visited
  VMapSet(uv, s.points[1], wide);
  seen.uv.clear();
  PSUBEnumeratePolyUVNodes(s.mesh, uv, s.polygons[0], visit, 0, &seen);
  EXPECT_TRUE(seen.uv.empty());
}

struct Visits {
  std::mutex lock;
  std::multiset<std::tuple<Polygon *, PSUBNode *, float, float, float>> seen;
};

int32_t Record(void *user, PSUBChannel *, Polygon *p, PSUBNode *n, PSQuad *, uint32_t, float *, float *,
               float *normal, float) {
  Visits *v = (Visits *)user;
  std::lock_guard<std::mutex> hold(v->lock);
  v->seen.emplace(p, n, normal[0], normal[1], normal[2]);
  return 0;
}

// The node walk visits each node of each polygon once, in uniform
// refinement the nodes of the polygon's node list; on 8 workers the same (polygon, node, normal)
// visits, with the normal cache on.
TEST(PsubWalk, SerialAndThreadedWalksVisitEveryNodeOnce) {
  for (bool uniform : {true, false}) {
    SCOPED_TRACE(uniform);
    Surface s;
    Prism(s.osd);
    ASSERT_NO_FATAL_FAILURE(Make(s, 3, uniform));
    s.ch->state->normalCache = 1;
    Visits serial, threaded;
    EXPECT_EQ(PSUBEnumerateNodes(s.mesh, 0, Record, 0x3, &serial, nullptr), 0);
    PSUBClearNodeNormal(s.ch, nullptr);
    int32_t before = MeshWalkSetWorkers(8);
    EXPECT_EQ(PSUBEnumerateNodes(s.mesh, 0, Record, 0x13, &threaded, nullptr), 0);
    MeshWalkSetWorkers(before);
    ASSERT_EQ(serial.seen.size(), threaded.seen.size());
    // The same visits; a normal summed around the node in another order may differ in its last bits.
    for (auto a = serial.seen.begin(), b = threaded.seen.begin(); a != serial.seen.end(); ++a, ++b) {
      ASSERT_EQ(std::get<0>(*a), std::get<0>(*b));
      ASSERT_EQ(std::get<1>(*a), std::get<1>(*b));
      EXPECT_NEAR(std::get<2>(*a), std::get<2>(*b), 1e-6);
      EXPECT_NEAR(std::get<3>(*a), std::get<3>(*b), 1e-6);
      EXPECT_NEAR(std::get<4>(*a), std::get<4>(*b), 1e-6);
    }
    for (Polygon *p : s.polygons) {
      int32_t count = 0;
      PSUBNode **nodes = PSUBPolyNodeList(s.mesh, p, 0, 0, &count, nullptr, nullptr, nullptr);
      ASSERT_NE(nodes, nullptr);
      std::multiset<PSUBNode *> visited;
      for (auto &t : serial.seen)
        if (std::get<0>(t) == p)
          visited.insert(std::get<1>(t));
      EXPECT_EQ(std::set<PSUBNode *>(visited.begin(), visited.end()).size(), visited.size()) << "visited twice";
      if (uniform) {  // (the node list leaves out the grid corners of regular quads below the level)
        EXPECT_EQ(visited, std::multiset<PSUBNode *>(nodes, nodes + count));
      }
      FreeHeap(nodes, sizeof(PSUBNode *) * (size_t)count);
    }
  }
}

// Neighbours of a node: one per quad edge at it, at most one per quad around it.
TEST(PsubWalk, NeighbourListsFollowTheValence) {
  Surface s;
  FlatGrid(s.osd, 2);
  ASSERT_NO_FATAL_FAILURE(Make(s, 2, true));
  auto base = [&](int polygon, int corner) { return &PSUBPolyRecOf(s.ch, s.polygons[polygon])->quads[corner]; };
  struct Row {
    int polygon, quad, corner, want;
  } rows[] = {
      {0, 0, 0, 1},  // the grid's corner: one quad
      {0, 1, 0, 2},  // a boundary vertex between two cage quads
      {0, 2, 0, 4},  // the cage vertex at the middle (valence 4)
      {0, 0, 2, 4},  // a polygon centre
  };
  for (const Row &r : rows) {
    int32_t count = -1;
    PSUBNodeNbr *e = PSUBICNodeList(s.mesh, base(r.polygon, r.quad), r.corner, &count);
    EXPECT_EQ(count, r.want) << r.polygon << " " << r.quad << " " << r.corner;
    for (int32_t i = 0; e && i < count; i++)
      EXPECT_NEAR(e[i].normal[2], 1, 1e-6);
  }
  Surface p;
  Prism(p.osd);
  ASSERT_NO_FATAL_FAILURE(Make(p, 1, true));
  int32_t count = -1;
  PSUBICNodeList(p.mesh, &PSUBPolyRecOf(p.ch, p.polygons[0])->quads[0], 0, &count);
  EXPECT_EQ(count, 3);  // a cage vertex of valence 3
}

PolyVBuf *Fill(Surface &s, std::vector<PolyVBufAttr> &a, std::vector<std::pair<int32_t, int32_t>> *counted,
               bool breakBetween) {
  PolyVBuf *buf = PolyVBufCreate(s.mesh, a.data(), (int32_t)a.size());
  if (!buf)
    return nullptr;
  PolyVBufResetCount(buf);
  for (Polygon *p : s.polygons)
    PolyVBufCountPoly(p, buf);
  for (auto &r : a)
    counted->push_back({r.vertexCursor, r.primCursor});
  PolyVBufAllocate(buf, AVB_CLASS_FLAT);
  if (breakBetween)
    s.ch->flags &= (uint8_t)~0x1;  // the channel no longer built: nothing can be drawn
  PolyVBufResetCount(buf);
  for (Polygon *p : s.polygons)
    PolyVBufGenPoly(p, buf);
  if (breakBetween)
    s.ch->flags |= 0x1;
  return buf;
}

// Vertex buffers: a quad at level 1 gives 9 vertices, 8 triangles and a
// ring of 8, a triangle at level 2 19 vertices, 24 triangles and a ring of
// 12; positions and normals are the tessellation's; painted weights give
// the weighted quads' triangles and the node weights; the store advances
// every counter by what the count counted, also when nothing can be drawn.
TEST(PsubVBuf, StoreEqualsTheTessellationAndTheCounts) {
  for (int level = 1; level <= 2; level++)
    for (bool broken : {false, true}) {
      SCOPED_TRACE(testing::Message() << "level " << level << " broken " << broken);
      Surface s;
      s.osd.positions = {0, 0, 0, 1, 0, 0, 1, 1, 0.2f, 0, 1, 0, 2, 0, 0};
      Face(s.osd, {0, 1, 2, 3});
      Face(s.osd, {1, 4, 2});
      ASSERT_NO_FATAL_FAILURE(Make(s, level, true));
      PSUBNode *painted = PSUBPolyRecOf(s.ch, s.polygons[0])->quads[0].corner[2];  // the quad's centre
      painted->flags = (uint16_t)((painted->flags & 0xFF00) | 255);
      std::vector<PolyVBufAttr> a = {
          Req(POLYVB_FILL, POLYVB_TRIANGLES), Req(POLYVB_FILL, POLYVB_POSITION),
          Req(POLYVB_FILL, POLYVB_NORMAL),    Req(POLYVB_WIRE, POLYVB_POSITION),
          Req(POLYVB_WIRE, POLYVB_OUTLINE),   Req(POLYVB_FILL, POLYVB_EDGE, 0),
          Req(POLYVB_FILL, POLYVB_TRIANGLES2), Req(POLYVB_FILL, POLYVB_MASK),
          Req(POLYVB_GUIDE, POLYVB_POSITION), Req(POLYVB_FILL, POLYVB_FACENORMAL)};
      std::vector<std::pair<int32_t, int32_t>> counted;
      PolyVBuf *buf = Fill(s, a, &counted, broken);
      ASSERT_NE(buf, nullptr);
      for (size_t i = 0; i < a.size(); i++) {
        EXPECT_EQ(a[i].vertexCursor, counted[i].first) << i;
        EXPECT_EQ(a[i].primCursor, counted[i].second) << i;
      }
      int32_t quadV = level == 1 ? 9 : 25, triV = level == 1 ? 7 : 19;
      int32_t quadQ = level == 1 ? 4 : 16, triQ = level == 1 ? 3 : 12;
      int32_t m = 1 << (level - 1);
      EXPECT_EQ(a[1].vertexCursor, quadV + triV);
      EXPECT_EQ(a[0].primCursor, 2 * (quadQ + triQ));
      EXPECT_EQ(a[3].vertexCursor, 8 * m + 6 * m);
      EXPECT_EQ(a[4].primCursor, 8 * m + 6 * m);
      EXPECT_EQ(a[5].primCursor, 2 * 2 * m);
      EXPECT_EQ(a[8].vertexCursor, 2 * 7);
      // The centre node touches the quad's quads round it: the four of level 1, four of level 2.
      EXPECT_EQ(a[6].primCursor, 2 * 4);
      std::vector<float> pos = Contents<float>(a[1].buffer), nor = Contents<float>(a[2].buffer);
      EXPECT_EQ(a[7].vertexCursor, quadV + triV);  // (its buffer is the caller's to make)
      ASSERT_EQ(pos.size(), 3u * (quadV + triV));
      if (broken) {
        EXPECT_EQ(*std::max_element(pos.begin(), pos.end()), 0.0f);
        std::vector<int32_t> ix = Contents<int32_t>(a[0].buffer);
        EXPECT_EQ(std::count(ix.begin(), ix.begin() + 6 * quadQ, 0), 6 * quadQ);
      } else {
        size_t at = 0;
        for (Polygon *p : s.polygons) {
          PolyTess t = {};
          t.request = POLYTESS_NORMALS;
          PSUBTessellate(p, s.mesh, &t);
          for (int32_t i = 0; i < 3 * t.vertexCount; i++) {
            EXPECT_EQ(pos[at + i], t.positions[i]);
            EXPECT_EQ(nor[at + i], t.normals[i]);
          }
          at += 3 * t.vertexCount;
        }
      }
      PolyVBufFree(buf);
      PolyVBufDestroy(buf);
    }
}

// After the edge smoothing of every polygon of the cube, points shared by
// two polygons carry equal unit normals on both sides.
TEST(PsubVBuf, SmoothEdgesAgreeAcrossNeighbours) {
  Surface s;
  Cube(s.osd);
  ASSERT_NO_FATAL_FAILURE(Make(s, 2, true));
  std::vector<PolyVBufAttr> a = {Req(POLYVB_FILL, POLYVB_POSITION), Req(POLYVB_FILL, POLYVB_NORMAL)};
  std::vector<std::pair<int32_t, int32_t>> counted;
  PolyVBuf *buf = Fill(s, a, &counted, false);
  ASSERT_NE(buf, nullptr);
  int32_t first = 0;
  for (Polygon *p : s.polygons) {
    PSUBVBufSmoothEdge(buf, p, a[1].buffer, first);
    first += (int32_t)PSUBTessTemplateGet(s.ch, nullptr, 4)->numVerts;
  }
  std::vector<float> pos = Contents<float>(a[0].buffer), nor = Contents<float>(a[1].buffer);
  ASSERT_EQ(pos.size(), nor.size());
  std::map<std::tuple<float, float, float>, std::vector<size_t>> at;
  for (size_t i = 0; i < pos.size(); i += 3)
    at[std::make_tuple(pos[i], pos[i + 1], pos[i + 2])].push_back(i);
  size_t shared = 0;
  for (auto &[p, list] : at) {
    for (size_t j : list) {
      EXPECT_NEAR(nor[j] * nor[j] + nor[j + 1] * nor[j + 1] + nor[j + 2] * nor[j + 2], 1.0, 1e-5);
      for (int c = 0; c < 3; c++)
        EXPECT_NEAR(nor[j + c], nor[list[0] + c], 1e-6);
    }
    shared += list.size() > 1;
  }
  EXPECT_EQ(shared, 12u * 3 + 8);  // three inner points per cube edge, eight corners
  PolyVBufFree(buf);
  PolyVBufDestroy(buf);
}

// Corner queries: the vertex node as shown for a corner of irregular quads,
// the quad evaluation's normal at a corner; out-of-range corners and cage
// mode answer 0.
TEST(PsubCorners, CornersNormalsAndTheirRefusals) {
  Surface s;
  Pyramid(s.osd);
  ASSERT_NO_FATAL_FAILURE(Make(s, 2, true));
  Polygon *p = s.polygons[5];
  PSUBPolyRec *r = PSUBPolyRecOf(s.ch, p);
  PolyTess t = {};
  t.request = POLYTESS_NORMALS;
  PSUBTessellate(p, s.mesh, &t);
  SUBDTessTemplate *tt = PSUBTessTemplateGet(s.ch, nullptr, 5);
  for (int k = 0; k < 5; k++) {
    float c[3], want[3], n[3];
    ASSERT_EQ(PSUBGetCorner(s.mesh, p->vertices[k], c), 1);
    PSUBNodeLayeredPos(s.ch, r->quads[k].corner[0], 1, want);
    for (int a = 0; a < 3; a++)
      EXPECT_EQ(c[a], want[a]);
    ASSERT_EQ(PSUBCornerNormal(s.mesh, p, k, n), 1);
    uint32_t at = tt->ring[(tt->ringCount / 5) * k];
    for (int a = 0; a < 3; a++)
      EXPECT_NEAR(n[a], t.normals[3 * at + a], 1e-6);
  }
  float out[3];
  EXPECT_EQ(PSUBCornerNormal(s.mesh, p, 5, out), 0);
  EXPECT_EQ(PSUBCornerNormal(s.mesh, p, -1, out), 0);
  EXPECT_EQ(PSUBGetUVCorner(s.mesh, nullptr, p, 5, out), 0);
  EXPECT_EQ(PSUBGetUVCorner(s.mesh, nullptr, p, -1, out), 0);
  ASSERT_EQ(PSUBGetUVCorner(s.mesh, nullptr, p, 0, out), 1);  // the geometry channel's vertex node
  for (int a = 0; a < 3; a++)
    EXPECT_EQ(out[a], r->quads[0].vert->node->pos[a]);
  PSUBSetCageMode(s.mesh, 1);
  EXPECT_EQ(PSUBGetCorner(s.mesh, p->vertices[0], out), 0);
  EXPECT_EQ(PSUBCornerNormal(s.mesh, p, 0, out), 0);
  EXPECT_EQ(PSUBGetUVCorner(s.mesh, nullptr, p, 0, out), 0);
}

// A regular cage corner refined beyond its base quad answers the first
// point of the quad's grid.
TEST(PsubCorners, RegularCornerIsTheGridsFirstPoint) {
  Surface s;
  Torus(s.osd);
  ASSERT_NO_FATAL_FAILURE(Make(s, 3, false));
  int checked = 0;
  std::vector<float> want = Refined(s, 3);
  for (Vertex *v : s.points) {
    PSUBVertRec *vr = PSUBVertRecOf(s.ch, v);
    ASSERT_NE(vr, nullptr);
    float c[3];
    ASSERT_EQ(PSUBGetCorner(s.mesh, v, c), 1);
    EXPECT_LT(Nearest(c, want), 1e-5);
    checked++;
  }
  EXPECT_EQ(checked, 48);
}

// Cage mode: the UV box of the corners' values, (0.5, 0.5), (0.6, 0.1) and (0.1, 0.3).
TEST(PsubCorners, CageModeUVBox) {
  Surface s;
  s.osd.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  Face(s.osd, {0, 1, 2});
  ASSERT_NO_FATAL_FAILURE(Make(s, 1, true));
  VMap *uv = VMapFindPublic(s.mesh, VMAP_TXUV, "UV", 1);
  const float values[3][2] = {{0.5f, 0.5f}, {0.6f, 0.1f}, {0.1f, 0.3f}};
  for (int k = 0; k < 3; k++)
    VMapSet(uv, s.points[k], values[k]);
  PSUBSetCageMode(s.mesh, 1);
  float box[6] = {9, 9, 9, 9, 9, 9};
  PSUBGetUVBBox(s.mesh, uv, s.polygons[0], box);
  const float want[6] = {0.1f, 0.1f, 0, 0.6f, 0.5f, 0};
  for (int a = 0; a < 6; a++)
    EXPECT_EQ(box[a], want[a]) << a;
}

// A bow tie: two quads that share one vertex, one flat (z = 0), one lifted.  The shared
// vertex stays in place on level 1 (its records account for fewer edges than meet there) and
// from level 2 on takes the crease point of one fan: always that of the polygon of index 0,
// whichever of the two it is, on uniform and adaptive trees, under the boundary rules that
// smooth corners (0 and 2).  The closed form of the crease rule along that fan's two boundary
// edges: X(L) = 3/4 X(L-1) + 1/8 (E0 + E1)(L-1), the boundary edge nodes E(L) at the midpoint
// of X(L-1) and E(L-1), E(1) the cage edges' midpoints.
TEST(PsubRefine, ABowTieVertexTakesTheCreaseOfItsLowestPolygonsFan) {
  const double P[7][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                          {2, 1, 0.3}, {2, 2, 0}, {1, 2, 0.5}};
  const int fans[2][4] = {{0, 1, 2, 3}, {2, 4, 5, 6}};
  for (int rule : {0, 2})
    for (bool uniform : {true, false})
      for (int first : {0, 1})
        for (int level : {2, 3}) {
          SCOPED_TRACE(testing::Message() << "rule " << rule << " uniform " << uniform
                                          << " first fan " << first << " level " << level);
          Mesh *mesh = MeshCreate();
          std::vector<Vertex *> v;
          for (auto &p : P)
            v.push_back(MeshNewVertex(mesh, p));
          for (int f : {first, 1 - first}) {
            Vertex *q[4] = {v[fans[f][0]], v[fans[f][1]], v[fans[f][2]], v[fans[f][3]]};
            MeshNewPolygon(mesh, Psub(), 4, q, 0);
          }
          MeshChangeEvent(mesh, 0x3);
          PSUBSetMultiReso(mesh, 1);
          PSUBSetBoundRule(mesh, rule);
          PSUBSetLevel(mesh, level);
          PSUBSetCurrentLevel(mesh, level);
          PSUBChannel *ch = PSUBGeometry(mesh);
          if (!uniform)
            ch->state->flags &= (uint8_t)~0x20;
          PSUBUpdateTopology(mesh);
          ch = PSUBGeometry(mesh);
          PSUBPolyRec *r = PSUBPolyRecOf(ch, MeshPolByIndex(mesh, 0));
          const float *got = nullptr;
          for (int i = 0; r && i < r->count; i++)
            if (r->quads[i].vert && r->quads[i].vert->vertex == v[2])
              got = r->quads[i].vert->node->pos;
          ASSERT_NE(got, nullptr);
          // The fan of polygon 0: its edges from the shared vertex (corner 2 or 0 of it).
          const int *f = fans[first];
          int at = first == 0 ? 2 : 0;
          const double *x0 = P[f[at]], *a = P[f[(at + 1) % 4]], *b = P[f[(at + 3) % 4]];
          double X[3], E0[3], E1[3];
          for (int k = 0; k < 3; k++)
            X[k] = x0[k], E0[k] = (x0[k] + a[k]) / 2, E1[k] = (x0[k] + b[k]) / 2;
          for (int L = 2; L <= level; L++)
            for (int k = 0; k < 3; k++) {
              double x = 0.75 * X[k] + 0.125 * (E0[k] + E1[k]);
              E0[k] = (X[k] + E0[k]) / 2, E1[k] = (X[k] + E1[k]) / 2, X[k] = x;
            }
          for (int k = 0; k < 3; k++)
            EXPECT_NEAR(got[k], X[k], 1e-6) << k;
          MeshDestroy(mesh);
        }
}

}  // namespace
