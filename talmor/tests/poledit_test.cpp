// The polygon edit context: polygons of the cube and sphere fixtures copied
// into an instance through the merge search (welded points against numpy's
// unique positions, UVs and their seams against the OBJ files read by
// tinyobjloader); the polygon callbacks; mid and face points against their
// closed forms and numpy; transformed points of the grid rotated about its
// centre (morphs and absolute positions against numpy); the search rules
// (parts on two touching cubes, box bounds, the null box); and
// allocation-failure sweeps of creation, copies and spline sampling.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <vector>

#include <talmor/pvedit.h>
#include <talmor/spline.h>
#include <talmor/vertex.h>

#include "../../pvedit/pveditint.h"
#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

// A context bound to a mesh, destroyed with the object.
struct Context {
  PolEdit *e = PolEditCreate();
  Context(Mesh *mesh, Mesh *base) { PolEditSetMesh(e, mesh, base); }
  ~Context() { PolEditDestroy(e); }
};

std::vector<float> Pos(Mesh *m, Vertex *v) {
  std::vector<float> f(3);
  MeshVertexPosF(m, v, f.data());
  return f;
}

// Every position and corner UV of a fixture's mesh, in order.
std::vector<float> Snapshot(const FixtureMesh &f) {
  std::vector<float> out;
  for (Vertex *v : f.points) {
    std::vector<float> p = Pos(f.mesh, v);
    out.insert(out.end(), p.begin(), p.end());
  }
  for (Polygon *p : f.polygons)
    for (int k = 0; k < p->vertexCount; k++) {
      const float *uv = VMapPGet(f.uv, p->vertices[k], p);
      out.push_back(uv ? uv[0] : -9.0f);
      out.push_back(uv ? uv[1] : -9.0f);
    }
  return out;
}

// Per fixture: the number of distinct used positions, then per face corner
// in file order its u, v and 1 when its UV differs from the UV the first
// face using its position gave it (a seam corner).
const char *const kCopyOracle = R"(
path = sys.stdin.read().strip()
pos, faces, _, _ = fixture(path)
tex, tfaces = uv_fixture(path)
used = sorted({i for f in faces for i in f})
rows = {tuple(pos[i]) for i in used}
out = [len(rows)]
first = {}
for f, t in zip(faces, tfaces):
    for i, k in zip(f, t):
        key = tuple(pos[i])
        uv = tuple(tex[k])
        first.setdefault(key, uv)
        out += [uv[0], uv[1], 0 if first[key] == uv else 1]
print(' '.join('%.9g' % x for x in out))
)";

TEST(PolEditCopy, CopiesWeldThroughTheSearchAndCarryTheirUVs) {
  for (const char *name : {"cube", "sphere"}) {
    SCOPED_TRACE(name);
    FixtureMesh f = LoadFixture(name);
    ASSERT_NE(f.uv, nullptr);
    std::vector<double> want =
        RunPythonOracle((std::string(kPyFixtures) + kCopyOracle).c_str(), FixturePath(name));
    ASSERT_FALSE(want.empty());
    // The base mesh before: every position and corner value.
    std::vector<float> before = Snapshot(f);
    Mesh *inst = MeshInstCreate(f.mesh, 0);
    ASSERT_NE(inst, nullptr);
    std::vector<Polygon *> copies;
    {
      Context c(inst, f.mesh);
      PolEditSetSearch(c.e, 1, 1e-6);
      for (Polygon *p : f.polygons)
        copies.push_back(PolEditCopyPolygon(c.e, f.mesh, p, 0));
    }
    MeshChangeEvent(inst, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
    EXPECT_EQ(MeshNumMarkedVertices(inst, POLEDIT_MARK_MADE), (uint32_t)want[0]);
    VMap *layer = VMapFindInst(inst, f.uv, 0);
    ASSERT_NE(layer, nullptr);
    size_t at = 1;
    for (size_t j = 0; j < copies.size(); j++) {
      Polygon *q = copies[j];
      ASSERT_NE(q, nullptr);
      ASSERT_EQ(q->vertexCount, f.polygons[j]->vertexCount);
      for (int k = 0; k < q->vertexCount; k++, at += 3) {
        Vertex *v = q->vertices[k];
        EXPECT_TRUE(v->hdr.marks & POLEDIT_MARK_MADE);
        EXPECT_EQ(v->hdr.mesh, inst);
        const float *uv = VMapEval(layer, v, q);
        ASSERT_NE(uv, nullptr);
        EXPECT_NEAR(uv[0], want[at], 1e-7);
        EXPECT_NEAR(uv[1], want[at + 1], 1e-7);
        EXPECT_EQ(VMapPGet(layer, v, q) != nullptr, want[at + 2] != 0) << "face " << j;
      }
    }
    EXPECT_EQ(at, want.size());
    std::vector<float> after = Snapshot(f);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(memcmp(after.data(), before.data(), after.size() * sizeof(float)), 0);
    MeshDestroy(f.mesh);
  }
}

// What the polygon callbacks were called with.
struct Calls {
  std::vector<std::vector<uintptr_t>> made, deleted;
};

Polygon *NewCallback(void *data, Mesh *mesh, Polygon *proto, uint32_t n, Vertex *const *v,
                     int32_t reverse) {
  std::vector<uintptr_t> args = {(uintptr_t)mesh, (uintptr_t)proto, n};
  for (uint32_t i = 0; i < n; i++)
    args.push_back((uintptr_t)v[i]);
  args.push_back((uintptr_t)reverse);
  static_cast<Calls *>(data)->made.push_back(args);
  return MeshNewPolygonProto(mesh, proto, n, v, reverse);
}

int32_t DelCallback(void *data, Mesh *mesh, Polygon *p, PolEdit *e) {
  static_cast<Calls *>(data)->deleted.push_back({(uintptr_t)mesh, (uintptr_t)p, (uintptr_t)e});
  return 7;
}

TEST(PolEditPolygons, CallbacksTakeThePlaceOfCreationAndDeletion) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v;
  for (int i = 0; i < 4; i++) {
    double p[3] = {(double)(i == 1 || i == 2), (double)(i >= 2), 0};
    v.push_back(MeshNewVertex(m, p));
  }
  Polygon *proto = MeshNewPolygon(m, Face(), 4, v.data(), 0);
  Calls calls;
  Context c(m, m);
  EXPECT_EQ(c.e->searchMode, 0u);
  EXPECT_EQ(c.e->tolerance, 0.0);
  EXPECT_EQ(c.e->part, 0);
  EXPECT_EQ(PolEditTestAxis(c.e)->axis, 1);
  PolEditSetNewPolygon(c.e, NewCallback, &calls);
  PolEditSetDelPolygon(c.e, DelCallback, &calls);
  Polygon *made = PolEditNewPolygon(c.e, proto, 4, v.data(), 1);
  ASSERT_EQ(calls.made.size(), 1u);
  EXPECT_EQ(calls.made[0],
            (std::vector<uintptr_t>{(uintptr_t)m, (uintptr_t)proto, 4, (uintptr_t)v[0],
                                    (uintptr_t)v[1], (uintptr_t)v[2], (uintptr_t)v[3], 1}));
  EXPECT_EQ(made->vertices[1], v[3]);
  Polygon *bare = PolEditNewPolygon(c.e, nullptr, 3, v.data(), 0);
  EXPECT_EQ(calls.made.size(), 1u);  // no prototype: no callback
  EXPECT_EQ(bare->type->code, MESH_CODE('F', 'A', 'C', 'E'));
  EXPECT_EQ(PolEditDelPolygon(c.e, made), 7);
  EXPECT_EQ(calls.deleted[0], (std::vector<uintptr_t>{(uintptr_t)m, (uintptr_t)made, (uintptr_t)c.e}));
  EXPECT_FALSE(made->hdr.flags & MESH_ELT_DELETED);
  PolEditSetDelPolygon(c.e, nullptr, nullptr);
  EXPECT_EQ(PolEditDelPolygon(c.e, made), 0);
  EXPECT_TRUE(made->hdr.flags & MESH_ELT_DELETED);
  // Quads of repeated points and a reversed renewal.
  Polygon *two = PolEditNewQuad(c.e, nullptr, v[0], v[0], v[1], v[0]);
  ASSERT_EQ(two->vertexCount, 2);
  EXPECT_EQ(two->vertices[1], v[1]);
  EXPECT_EQ(PolEditNewQuad(c.e, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
  Polygon *renewed = PolEditRenewVList(c.e, bare, 4, v.data(), 1);
  EXPECT_EQ(std::vector<Vertex *>(renewed->vertices, renewed->vertices + 4),
            (std::vector<Vertex *>{v[0], v[3], v[2], v[1]}));
  MeshDestroy(m);
}

// Two quads P1 (a, b, c, d) and P2 (b, a, e, f) sharing the edge a-b, with
// continuous UVs everywhere and P2's own UVs at a and b (a seam), a weight
// of 0.8 at a only, zero morph offsets at a and b, and a map of 33 components.
struct Seam {
  Mesh *m = MeshCreate();
  Vertex *a, *b, *c, *d, *e, *f;
  Polygon *p1, *p2;
  VMap *uv, *weight, *morph, *wide;
  Seam() {
    auto pt = [&](double x, double y, double z) {
      double p[3] = {x, y, z};
      return MeshNewVertex(m, p);
    };
    a = pt(0.25, -0.5, 1.0), b = pt(1.75, 0.25, 0.5), c = pt(1.5, 1.5, 0.5), d = pt(0, 1.25, 1);
    e = pt(0.25, -1.5, 1.0), f = pt(1.5, -1.25, 0.5);
    Vertex *q1[4] = {a, b, c, d}, *q2[4] = {b, a, e, f};
    p1 = MeshNewPolygon(m, Face(), 4, q1, 0);
    p2 = MeshNewPolygon(m, Face(), 4, q2, 0);
    uv = VMapFindPublic(m, VMAP_TXUV, "uv", 1);
    weight = VMapFindPublic(m, VMAP_WGHT, "w", 1);
    morph = VMapFindPublic(m, VMAP_MORF, "smile", 1);
    static const uint32_t kWide = MESH_CODE('W', 'D', '3', '3');  // a plug-in's 33 components
    if (!VertexFeatureIdent(kWide, nullptr))
      VertexFeatureDefine("wide33", kWide, nullptr, 33, 0, "surface");
    wide = VMapFindPublic(m, kWide, "wide", 1);
    float t[6][2] = {{0.1f, 0.2f}, {0.9f, 0.3f}, {0.8f, 0.9f}, {0.2f, 0.7f}, {0, 0}, {1, 0}};
    Vertex *all[6] = {a, b, c, d, e, f};
    for (int i = 0; i < 6; i++)
      VMapSet(uv, all[i], t[i]);
    float sa[2] = {0.4f, 0.6f}, sb[2] = {0.6f, 0.1f};
    VMapPSet(uv, a, p2, sa);
    VMapPSet(uv, b, p2, sb);
    float w = 0.8f, zero[3] = {0, 0, 0};
    VMapSet(weight, a, &w);
    VMapSet(morph, a, zero);
    VMapSet(morph, b, zero);
    std::vector<float> big(33, 0.5f);
    VMapSet(wide, a, big.data());
    VMapSet(wide, b, big.data());
    MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS | MESH_CHG_MAPLIST);
  }
  ~Seam() { MeshDestroy(m); }
};

void ExpectLerp(const float *got, const float *p, const float *q, double t) {
  ASSERT_NE(got, nullptr);
  for (int k = 0; k < 2; k++)
    EXPECT_FLOAT_EQ(got[k], (float)(p[k] + (double)(q[k] - p[k]) * t));
}

TEST(PolEditMid, MidPointsInterpolateEveryMap) {
  Seam s;
  Context c(s.m, s.m);
  for (double t : {0.25, 0.6}) {
    SCOPED_TRACE(t);
    uint32_t points = MeshNumVrts(s.m);
    Vertex *v = PolEditAddMidVertex(c.e, s.a, s.b, t, nullptr, nullptr);
    EXPECT_EQ(MeshNumVrts(s.m), points + 1);
    EXPECT_TRUE(v->hdr.marks & POLEDIT_MARK_MADE);
    std::vector<float> pa = Pos(s.m, s.a), pb = Pos(s.m, s.b), pv = Pos(s.m, v);
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(pv[k], pa[k] + t * (pb[k] - pa[k]), 1e-6 * std::max(1.0f, std::fabs(pv[k])));
    // The seam: neither end's continuous UV holds in both polygons, so the
    // polygon first in a's list gives the continuous value, the other a corner value.
    MeshIC *ic = MeshICValidate(s.m);
    uint32_t n = 0;
    Polygon **around = MeshICPolygonList(ic, s.a, &n);
    ASSERT_EQ(n, 2u);
    Polygon *first = around[0], *second = around[1];
    ExpectLerp(VMapGet(s.uv, v), VMapEval(s.uv, s.a, first), VMapEval(s.uv, s.b, first), t);
    ExpectLerp(VMapPGet(s.uv, v, second), VMapEval(s.uv, s.a, second),
               VMapEval(s.uv, s.b, second), t);
    ASSERT_NE(VMapGet(s.weight, v), nullptr);
    EXPECT_FLOAT_EQ(*VMapGet(s.weight, v), (float)(0.8 * (1 - t)));
    EXPECT_EQ(VMapGet(s.morph, v), nullptr);  // zero offsets stay zero: nothing stored
    EXPECT_EQ(VMapGet(s.wide, v), nullptr);   // too wide for the value buffers
  }
  // The same values onto an existing point: the weight's missing end makes it zero.
  double at[3] = {9, 9, 9};
  Vertex *v = MeshNewVertex(s.m, at);
  PolEditLerpVMaps(c.e, v, s.a, s.b, 0.25);
  ASSERT_NE(VMapGet(s.weight, v), nullptr);
  EXPECT_EQ(*VMapGet(s.weight, v), 0.0f);
  EXPECT_EQ(Pos(s.m, v), (std::vector<float>{9, 9, 9}));
}

TEST(PolEditMid, TheHashSharesAnEdgesPointInBothDirections) {
  Seam s;
  Context c(s.m, s.m);
  PolEditSetSearch(c.e, 1 | POLEDIT_SEARCH_MIDHASH, 0.0);
  Vertex *v = PolEditAddMidVertex(c.e, s.a, s.b, 0.25, nullptr, nullptr);
  uint32_t points = MeshNumVrts(s.m);
  EXPECT_EQ(PolEditAddMidVertex(c.e, s.b, s.a, 0.75, nullptr, nullptr), v);
  EXPECT_EQ(PolEditAddMidVertex(c.e, s.a, s.b, 0.25, nullptr, nullptr), v);
  EXPECT_EQ(PolEditAddMidVertex(c.e, s.a, s.b, 0.0, nullptr, nullptr), s.a);
  EXPECT_EQ(PolEditAddMidVertex(c.e, s.a, s.b, 1.0, nullptr, nullptr), s.b);
  EXPECT_EQ(MeshNumVrts(s.m), points);
  Vertex *half = PolEditAddMidVertex(c.e, s.a, s.b, 0.5, nullptr, nullptr);
  EXPECT_NE(half, v);
  EXPECT_EQ(MeshNumVrts(s.m), points + 1);
  EXPECT_EQ(c.e->searchVerts.count, 0u);  // hashed points stay out of the search
  // A new base mesh empties the hash: its entries name the old mesh's points.
  Seam other;
  PolEditSetMesh(c.e, other.m, other.m);
  EXPECT_EQ(HashNumEntries(c.e->midHash), 0u);
}

const char *const kCentre = R"(
import sys
import numpy as np
v = np.array(sys.stdin.read().split(), dtype=np.float64)
p, w = v[:12].reshape(4, 3), v[12:16]
print(' '.join('%.17g' % x for x in (w[:, None] * p).sum(axis=0) / w.sum()))
)";

TEST(PolEditFace, AFacePointSitsAtTheWeightedCentre) {
  Seam s;
  Context c(s.m, s.m);
  const double w[4] = {1, 1, 2, 0};
  std::string input;
  for (int k = 0; k < 4; k++) {
    std::vector<float> p = Pos(s.m, s.p1->vertices[k]);
    double d[3] = {p[0], p[1], p[2]};
    AppendNumbers(&input, d, 3);
  }
  AppendNumbers(&input, w, 4);
  std::vector<double> want = RunPythonOracle(kCentre, input);
  ASSERT_EQ(want.size(), 3u);
  Vertex *v = PolEditAddFaceVertex(c.e, s.p1, w, nullptr, nullptr);
  std::vector<float> got = Pos(s.m, v);
  for (int k = 0; k < 3; k++)
    EXPECT_NEAR(got[k], want[k], 1e-6);
  // Every corner of P1 holds a UV: the weighted sum; the weight is missing at
  // three corners and counts as zero there.
  const float *uv = VMapGet(s.uv, v);
  ASSERT_NE(uv, nullptr);
  EXPECT_NEAR(uv[0], 0.25 * 0.1 + 0.25 * 0.9 + 0.5 * 0.8, 1e-6);
  ASSERT_NE(VMapGet(s.weight, v), nullptr);
  EXPECT_NEAR(*VMapGet(s.weight, v), 0.2, 1e-6);
  EXPECT_EQ(VMapGet(s.wide, v), nullptr);
}

// The grid rotated by 90 degrees about the z axis through its centre.
int32_t Rotate(void *, VPos *, Vertex *, float *p) {
  float x = p[0] - 5.0f, y = p[1] - 5.0f;
  p[0] = 5.0f - y;
  p[1] = 5.0f + x;
  return 0;
}

const char *const kRotated = R"(
import sys
import numpy as np
v = np.array(sys.stdin.read().split(), dtype=np.float64).reshape(-1, 2, 3)
R = np.array([[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]])
c = np.array([5.0, 5.0, 0.0])
offsets = v[:, 0] @ R.T
spots = (v[:, 1] - c) @ R.T + c
print(' '.join('%.9g' % x for x in np.hstack([offsets, spots]).ravel()))
)";

TEST(PolEditXfrm, RotatedGridPointsWeldMergeAndCarryTheirMorphs) {
  FixtureMesh g = LoadFixture("grid");
  Mesh *m = g.mesh;
  Vertex *centre = g.points[5 * 11 + 5];
  {
    Context c(m, m);
    EXPECT_EQ(PolEditAddXfrmVertex(c.e, m, centre, Rotate, nullptr, 1, 1e-3), centre);
    // Only search points carrying the merge mark merge with an image.
    PolEditSetSearch(c.e, 1, 1e-4);
    PolEditSetVrts(c.e, 0);
    PolEditSetXfrmMergeMark(c.e, 0x40);
    std::map<Vertex *, bool> marked;
    for (size_t i = 0; i < g.points.size(); i++) {
      bool on = i % 3 == 0;
      if (on)
        MeshMarkVertex(g.points[i], 0x40);
      marked[g.points[i]] = on;
    }
    auto at = [&](float x, float y) { return g.points[(size_t)(y + 0.5f) * 11 + (size_t)(x + 0.5f)]; };
    int merged = 0;
    for (Vertex *v : g.points) {
      if (v == centre)
        continue;
      std::vector<float> p = Pos(m, v);
      Rotate(nullptr, nullptr, v, p.data());
      Vertex *q = at(p[0], p[1]);
      Vertex *got = PolEditAddXfrmVertex(c.e, m, v, Rotate, nullptr, 1, 1e-3);
      if (marked[q]) {
        EXPECT_EQ(got, q);
        EXPECT_FALSE(q->hdr.marks & 0x40);
        merged++;
      } else {
        EXPECT_NE(got, q);
        EXPECT_TRUE(got->hdr.marks & POLEDIT_MARK_MADE);
        EXPECT_EQ(Pos(m, got), p);
      }
    }
    EXPECT_GT(merged, 30);
  }
  // New copies carry their source's morph offsets rotated and absolute positions transformed.
  VMap *morph = VMapFindPublic(m, VMAP_MORF, "lift", 1);
  VMap *spot = VMapFindPublic(m, VMAP_SPOT, "pose", 1);
  std::vector<Vertex *> src;
  std::string input;
  for (size_t i = 1; i < g.points.size(); i += 9) {
    Vertex *v = g.points[i];
    float o[3] = {0.25f * (float)(i % 5), -0.5f, 0.125f * (float)(i % 3)};
    float sp[3] = {(float)i * 0.1f, 2.0f, -1.0f};
    VMapSet(morph, v, o);
    VMapSet(spot, v, sp);
    double d[6] = {o[0], o[1], o[2], sp[0], sp[1], sp[2]};
    AppendNumbers(&input, d, 6);
    src.push_back(v);
  }
  MeshChangeEvent(m, MESH_CHG_MAPLIST);
  std::vector<double> want = RunPythonOracle(kRotated, input);
  ASSERT_EQ(want.size(), src.size() * 6);
  Context c(m, m);
  for (size_t j = 0; j < src.size(); j++) {
    Vertex *made = PolEditAddXfrmVertex(c.e, m, src[j], Rotate, nullptr, 0, 0.0);
    ASSERT_NE(made, src[j]);
    const float *o = VMapGet(morph, made), *sp = VMapGet(spot, made);
    ASSERT_NE(o, nullptr);
    ASSERT_NE(sp, nullptr);
    for (int k = 0; k < 3; k++) {
      EXPECT_NEAR(o[k], want[6 * j + k], 1e-6);
      EXPECT_NEAR(sp[k], want[6 * j + 3 + k], 1e-6);
    }
  }
  MeshDestroy(m);
}

TEST(PolEditSearch, PartsBoxesAndTheNullBox) {
  // Two cubes touching along x = 1: a point made at a shared corner merges
  // only within the current polygon's part while the part slot exists.
  for (bool slot : {true, false}) {
    SCOPED_TRACE(slot);
    FixtureMesh f = LoadFixture("twocubes");
    Context c(nullptr, nullptr);
    if (!slot)
      PolEditSetPart(c.e, -1);
    PolEditSetMesh(c.e, f.mesh, f.mesh);
    EXPECT_EQ(c.e->partSlot != nullptr, slot);
    MeshIndexTable *index = MeshIndexValidate(f.mesh);
    for (Polygon *p : f.polygons)
      PolEditSetSearchPolygon(c.e, p, 2);
    Polygon *faceA = f.polygons[3], *faceB = f.polygons[6 + 5];  // the faces on x = 1
    ASSERT_NE(MeshPolygonPart(index, faceA), MeshPolygonPart(index, faceB));
    double corner[3] = {1, 1, 1};
    PolEditSetSearchPolygon(c.e, faceA, 1);
    Vertex *fromA = PolEditNewVertex(c.e, corner);
    PolEditSetSearchPolygon(c.e, faceB, 1);
    Vertex *fromB = PolEditNewVertex(c.e, corner);
    auto inPart = [&](Vertex *v, int first) {
      return std::find(f.points.begin() + first, f.points.begin() + first + 8, v) !=
             f.points.begin() + first + 8;
    };
    EXPECT_EQ(MeshNumVrts(f.mesh), 16u);  // both found: nothing made
    if (slot) {
      EXPECT_TRUE(inPart(fromA, 0));
      EXPECT_TRUE(inPart(fromB, 8));
    } else {
      EXPECT_EQ(fromA, fromB);  // one of them merged across the parts
    }
    MeshDestroy(f.mesh);
  }
  // A point on the box's boundary stays out of a refill but is taken by the marked walk.
  FixtureMesh g = LoadFixture("grid");
  Context c(g.mesh, g.mesh);
  PolEditSetVrts(c.e, 0);
  BBox box = {{0, 0, -1}, {5, 5, 1}, {5, 5, 2}, {2.5, 2.5, 0}};
  PolEditSetSearchBox(c.e, &box, 1e-4);
  EXPECT_EQ(c.e->searchMode, 1u);
  float edge[3] = {5, 5, 0}, inside[3] = {4, 4, 0};
  EXPECT_EQ(PolEditSearchVertex(c.e, edge), nullptr);
  EXPECT_EQ(PolEditSearchVertex(c.e, inside), g.points[4 * 11 + 4]);
  PolEditSetVrtsSearchBox(c.e, 0, &box);
  EXPECT_EQ(PolEditSearchVertex(c.e, edge), g.points[5 * 11 + 5]);
  // The null box turns the search off and leaves the list and table alone.
  uint32_t listed = c.e->searchVerts.count;
  VerxNode *root = c.e->verxTable->root;
  PolEditSetSearchBox(c.e, nullptr, 7.0);
  EXPECT_EQ(c.e->searchMode, 0u);
  EXPECT_EQ(c.e->tolerance, 1e-4);
  EXPECT_EQ(c.e->searchVerts.count, listed);
  EXPECT_EQ(c.e->verxTable->root, root);
  MeshDestroy(g.mesh);
}

// The smaller rules of the context, on the seam mesh.
TEST(PolEditRules, MakingCopyingAndTheMapOperations) {
  Seam s;
  Context c(s.m, s.m);
  // With bit 0x10 points are found but never added: two at one place stay two.
  double at[3] = {3, 3, 3};
  PolEditSetSearch(c.e, 0x11, 1e-6);
  Vertex *one = PolEditNewVertex(c.e, at), *two = PolEditNewVertex(c.e, at);
  EXPECT_NE(one, two);
  PolEditSetSearch(c.e, 1, 1e-6);
  Vertex *three = PolEditNewVertex(c.e, at);
  EXPECT_EQ(PolEditNewVertex(c.e, at), three);
  PolEditSetSearch(c.e, 0, 0.0);
  // A quad whose first corner is reflex starts at its first convex corner; a triangle never turns.
  Vertex *q[4];
  const double corners[4][3] = {{1, 0.5, 1}, {0, 0, 1}, {2, 0, 1}, {2, 2, 1}};  // q0 reflex
  for (int k = 0; k < 4; k++)
    q[k] = PolEditNewLoneVertex(c.e, corners[k]);
  Vertex *square[4] = {q[1], q[2], q[3], q[0]};
  Polygon *proto = MeshNewPolygon(s.m, Face(), 4, square, 0);
  Polygon *turned = PolEditMakePolygon(c.e, proto, 4, q, 0);
  EXPECT_EQ(turned->vertices[0], q[1]);
  EXPECT_EQ(PolEditMakePolygon(c.e, proto, 3, q, 0)->vertices[0], q[0]);
  // A copied point takes continuous values and the 'SUBV' point value, no other edge value.
  VMap *subv = VMapFindPublic(s.m, VMAP_SUBV, "subv", 1);
  VMap *epick = VMapFindPublic(s.m, VMAP_EPCK, "cut", 1);
  float sharp = 0.5f;
  VMapESet(subv, s.a, s.a, &sharp);
  VMapESet(epick, s.a, s.a, &sharp);
  MeshChangeEvent(s.m, MESH_CHG_MAPLIST);
  c.e->vmapsStale = 1;
  double elsewhere[3] = {7, 7, 7};
  Vertex *copy = PolEditCopyVertex(c.e, s.a, elsewhere);
  EXPECT_EQ(c.e->vmapsStale, 0u);
  ASSERT_NE(VMapGet(s.uv, copy), nullptr);
  EXPECT_EQ(VMapGet(s.uv, copy)[0], 0.1f);
  ASSERT_NE(VMapPGet(subv, copy, nullptr), nullptr);
  EXPECT_EQ(*VMapPGet(subv, copy, nullptr), 0.5f);
  EXPECT_EQ(VMapPGet(epick, copy, nullptr), nullptr);
  // A copy of the point as seen in P2 takes P2's UV; without a polygon it takes them all.
  Vertex *inP2 = PolEditCopyVrtOfPol(c.e, s.a, s.p2, elsewhere);
  EXPECT_EQ(VMapGet(s.uv, inP2)[0], 0.4f);
  Vertex *everywhere = PolEditCopyVrtOfPol(c.e, s.a, nullptr, elsewhere);
  EXPECT_EQ(VMapGet(s.uv, everywhere)[0], 0.1f);
  ASSERT_NE(VMapPGet(s.uv, everywhere, s.p2), nullptr);
  EXPECT_EQ(VMapPGet(s.uv, everywhere, s.p2)[0], 0.4f);
  // Corner values onto a reversed copy of P2 follow their points.
  Vertex *rev[4] = {s.p2->vertices[0], s.p2->vertices[3], s.p2->vertices[2], s.p2->vertices[1]};
  Polygon *back = MeshNewPolygon(s.m, Face(), 4, rev, 0);
  PolEditVMapPECopy(c.e, back, s.p2, 1);
  ASSERT_NE(VMapPGet(s.uv, s.a, back), nullptr);
  EXPECT_EQ(VMapPGet(s.uv, s.a, back)[0], 0.4f);
  EXPECT_EQ(VMapPGet(s.uv, s.b, back)[0], 0.6f);
  // The map operations need both meshes: on an unbound context the setters
  // do nothing and the getters answer null.
  Context bare(nullptr, nullptr);
  float uv[2] = {0.5f, 0.5f};
  PolEditVMapSet(bare.e, s.uv, s.c, uv);
  EXPECT_EQ(VMapGet(s.uv, s.c)[0], 0.8f);
  EXPECT_EQ(PolEditVMapGet(bare.e, s.uv, s.c), nullptr);
  EXPECT_EQ(PolEditVMapEval(bare.e, s.uv, s.c, s.p1), nullptr);
  PolEditVMapSet(c.e, s.uv, s.c, nullptr);
  EXPECT_EQ(PolEditVMapGet(c.e, s.uv, s.c), nullptr);
  // The same base mesh keeps the copies valid; a search polygon of mode 2 lists its points.
  PolEditSetMesh(c.e, s.m, s.m);
  EXPECT_EQ(c.e->vmapsStale, 0u);
  uint32_t listed = c.e->searchVerts.count;
  PolEditSetSearchPolygon(c.e, s.p1, 2);
  EXPECT_EQ(c.e->searchVerts.count, listed + 4);
  EXPECT_EQ(c.e->searchMode, 1u);
  PolEditSetSearchPolygon(c.e, s.p1, 0);
  EXPECT_EQ(c.e->searchMode, 0u);
  EXPECT_EQ(c.e->polygon, s.p1);
}

// The observer hears of each stored point value; the value function rewrites corner values.
TEST(PolEditMid, TheObserverAndTheValueFunctionSeeEachValue) {
  Seam s;
  Context c(s.m, s.m);
  struct Heard {
    std::vector<std::pair<VMap *, Polygon *>> calls;
  } heard;
  auto observer = [](void *data, const float *, const float *, VMap *m, Polygon *p) {
    static_cast<Heard *>(data)->calls.push_back({m, p});
  };
  Vertex *v = PolEditAddMidVertexIVal(c.e, s.a, s.b, 0.5, nullptr, nullptr, observer, &heard);
  std::vector<std::pair<VMap *, Polygon *>> uvCalls, weightCalls;
  for (auto &k : heard.calls)
    (k.first == s.uv ? uvCalls : weightCalls).push_back(k);
  ASSERT_EQ(uvCalls.size(), 2u);  // the continuous value, then the other polygon's corner value
  EXPECT_EQ(uvCalls[0].second, nullptr);
  EXPECT_NE(uvCalls[1].second, nullptr);
  EXPECT_EQ(VMapPGet(s.uv, v, uvCalls[1].second) != nullptr, true);
  ASSERT_EQ(weightCalls.size(), 1u);
  EXPECT_EQ(weightCalls[0].first, s.weight);
  auto twice = [](void *, VPos *, VMap *, Vertex *, Vertex *, Polygon *, double, float *value) {
    value[0] *= 2.0f;
  };
  Vertex *w = PolEditAddMidVertexVFunc(c.e, s.a, s.b, 0.5, nullptr, nullptr, twice, nullptr);
  EXPECT_FLOAT_EQ(VMapGet(s.uv, w)[0], 2.0f * VMapGet(s.uv, v)[0]);
  EXPECT_FLOAT_EQ(*VMapGet(s.weight, w), *VMapGet(s.weight, v));  // continuous ends: untouched
  // A point given is moved onto the edge and neither searched nor joined.
  double far[3] = {5, 5, 5};
  Vertex *given = MeshNewVertex(s.m, far);
  EXPECT_EQ(PolEditSetMidVertex(c.e, given, s.a, s.b, 0.5, nullptr, nullptr), given);
  EXPECT_EQ(Pos(s.m, given), Pos(s.m, v));
  // Moving a point by a value function of its own: only changed values are stored.
  int offered = 0;
  auto count = [](void *data, VPos *, VMap *, Vertex *, Polygon *, float *) {
    ++*static_cast<int *>(data);
  };
  PolEditNewXfrmPosVFunc(c.e, s.a, Rotate, nullptr, count, nullptr, &offered);
  EXPECT_GE(offered, 3);  // the UV (continuous and in P2) and the weight at least
  EXPECT_EQ(VMapPGet(s.uv, s.a, s.p2)[0], 0.4f);
  std::vector<float> moved = Pos(s.m, s.a);
  EXPECT_FLOAT_EQ(moved[0], 5.0f - (-0.5f - 5.0f));
}

void CreateDestroy(void *) {
  PolEdit *e = PolEditCreate();
  PolEditDestroy(e);
}

struct CopyRun {
  Mesh *base;
  std::vector<Polygon *> *polygons;
};

void DestroyMesh(void *m) { MeshDestroy(static_cast<Mesh *>(m)); }

void CopyAll(void *data) {
  CopyRun *r = static_cast<CopyRun *>(data);
  Mesh *inst = MeshInstCreate(r->base, 0);
  if (!inst)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, DestroyMesh, inst);
  PolEdit *e = PolEditCreate();
  CkptArm1(1, Arm1<PolEdit *, PolEditDestroy>, e);
  PolEditSetMesh(e, inst, r->base);
  PolEditSetSearch(e, 1, 1e-6);
  for (Polygon *p : *r->polygons)
    PolEditCopyPolygon(e, r->base, p, 0);
}

void SampleSpline(void *data) {
  Spline *spline = static_cast<Spline *>(data);
  Mesh *m = MeshCreate();
  if (!m)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, DestroyMesh, m);
  PolEdit *e = PolEditCreate();
  CkptArm1(1, Arm1<PolEdit *, PolEditDestroy>, e);
  PolEditSetMesh(e, m, m);
  PolEditSetSearch(e, 1, 1e-6);
  PolEditSplineVerts *l = PolEditSplineVertsCreate(e, spline, 0.2, 0);
  EXPECT_TRUE(l->closed);
  EXPECT_GT(l->count, 8u);
  if (l->count) {
    EXPECT_EQ(l->vertices[l->count - 1], l->vertices[0]);
  }
  FreeHeap(l->vertices, l->capacity * sizeof(Vertex *));
  FreeHeap(l, sizeof *l);
}

// Each operation runs once first, so that what it fills lazily and keeps
// (the base mesh's meta-data, process-wide records) is not counted as left over.
TEST(PolEditFaults, AllocationFailuresLeakNothing) {
  EXPECT_GT(SweepAllocationFailures(CreateDestroy, nullptr), 0);
  FixtureMesh f = LoadFixture("cube");
  CopyRun r{f.mesh, &f.polygons};
  ASSERT_EQ(RunInCkptFrame(CopyAll, &r), 0);
  EXPECT_GT(SweepAllocationFailures(CopyAll, &r), 0);
  MeshDestroy(f.mesh);
  // A closed ring: its last sample falls on the first.
  std::vector<double> ring;
  for (int k = 0; k <= 8; k++)
    ring.insert(ring.end(), {cos(k * M_PI / 4), sin(k * M_PI / 4), 0.0});
  Spline *spline = SplineEncodeV(ring.data(), 9);
  ASSERT_NE(spline, nullptr);
  ASSERT_EQ(RunInCkptFrame(SampleSpline, spline), 0);
  EXPECT_GT(SweepAllocationFailures(SampleSpline, spline), 0);
  SplineDestroy(spline);
}

}  // namespace
