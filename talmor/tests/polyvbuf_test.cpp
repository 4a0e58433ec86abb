// Polygon vertex buffers: the two passes of PolyVBuf and PolygonVB over the
// shared fixtures with curves and two-point faces added (counts, indices,
// positions against tinyobjloader's, triangle area against shapely's face
// area), the kinds a type's tessellation and curve segments feed, buffers
// the caller made, the edge generator without viewport buffers, and the
// clean-ups of a failed creation.
#include <gtest/gtest.h>

#include <brevik/avb.h>

#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "pyoracle.h"
#include "talmor/poly.h"
#include "talmor/spline.h"
#include "vbuftest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

PolyVBufAttr Attr(uint32_t mode, uint32_t kind, int32_t segment = 0) {
  PolyVBufAttr a;
  memset(&a, 0, sizeof a);
  a.mode = mode, a.kind = kind, a.segment = segment;
  return a;
}

double TriangleArea(const float *a, const float *b, const float *c) {
  double e[3], f[3];
  for (int i = 0; i < 3; i++)
    e[i] = (double)b[i] - a[i], f[i] = (double)c[i] - a[i];
  double x = e[1] * f[2] - e[2] * f[1], y = e[2] * f[0] - e[0] * f[2], z = e[0] * f[1] - e[1] * f[0];
  return 0.5 * sqrt(x * x + y * y + z * z);
}

// The fixture's corner positions, face by face (three points or more), then
// the faces' summed area: each projected on its dominant plane (shapely),
// divided by its unit normal's component there.
const char *const kFaceCorners = R"(
from shapely.geometry import Polygon
pos, faces, _, _ = fixture(sys.stdin.read().strip())
out, area = [], 0.0
for f in faces:
    if len(f) < 3:
        continue
    p = pos[f].astype(np.float64)
    out += list(p.ravel())
    n = np.cross(p, np.roll(p, -1, 0)).sum(0)
    k = int(np.argmax(np.abs(n)))
    area += Polygon(np.delete(p, k, 1)).area / (abs(n[k]) / np.linalg.norm(n))
print(len(out), *out, area)
)";

TEST(PolyVBuf, FixturesWithCurvesAndTwoPointFacesInBothPasses) {
  for (const char *name : {"cube", "grid", "sphere", "keyhole"}) {
    SCOPED_TRACE(name);
    std::vector<double> want = RunPythonOracle((std::string(kPyFixtures) + kFaceCorners).c_str(),
                                               FixturePath(name));
    ASSERT_GT(want.size(), 2u);
    FixtureMesh f = LoadFixture(name);
    Mesh *m = f.mesh;
    // A curve over the first four points and a face of two points, after the fixture's faces.
    Vertex *four[4] = {f.points[0], f.points[1], f.points[2], f.points[3]};
    Polygon *curve = MeshNewPolygon(m, CURVPolyType(), 4, four, 0);
    MeshNewPolygon(m, Face(), 2, four, 0);
    MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
    size_t faces = 0, tris = 0, corners = 0, outline = 0;
    for (Polygon *p : LivePolygons(m)) {
      if (p->type != Face())
        continue;
      outline += p->vertexCount;
      if (p->vertexCount >= 3)
        faces++, tris += p->vertexCount - 2, corners += p->vertexCount;
    }

    // The curve's wire share: its segments, each m sampled points joined by m - 1 lines.
    Spline *spline = CURVSpline(m, curve);
    ASSERT_NE(spline, nullptr);
    int32_t m1 = 0;
    SplineScanSegmentFixed(spline, [](void *d, double, const double *) { ++*(int32_t *)d; }, &m1,
                           CURVGetMaxAngle(m, 0), 0);
    size_t curvePoints = (size_t)SplineNumSegment(spline) * m1;
    size_t curveLines = (size_t)SplineNumSegment(spline) * (m1 - 1);

    // PolyVBuf: the face type counts and writes fill and wire kinds, the curve type wire ones.
    PolyVBufAttr a[4] = {Attr(POLYVB_FILL, POLYVB_TRIANGLES), Attr(POLYVB_FILL, POLYVB_POSITION),
                         Attr(POLYVB_WIRE, POLYVB_OUTLINE), Attr(POLYVB_WIRE, POLYVB_POSITION)};
    PolyVBuf *buf = PolyVBufCreate(m, a, 4);
    ASSERT_NE(buf, nullptr);
    PolyVBufResetCount(buf);
    for (Polygon *p : LivePolygons(m))
      PolyVBufCountPoly(p, buf);
    EXPECT_EQ(a[0].primCursor, (int32_t)tris);
    EXPECT_EQ(a[0].vertexCursor, (int32_t)corners);
    EXPECT_EQ(a[2].primCursor, (int32_t)(outline + curveLines));
    EXPECT_EQ(a[3].vertexCursor, (int32_t)(outline + curvePoints));
    EXPECT_EQ(PolyVBufAllocate(buf, AVB_CLASS_FLAT), 1);
    PolyVBufResetCount(buf);
    for (Polygon *p : LivePolygons(m))
      PolyVBufGenPoly(p, buf);
    std::vector<int32_t> ix = Contents<int32_t>(a[0].buffer), lines = Contents<int32_t>(a[2].buffer);
    std::vector<float> xyz = Contents<float>(a[1].buffer);
    ASSERT_EQ(xyz.size(), (size_t)want[0]);
    for (size_t i = 0; i < xyz.size(); i++)
      ASSERT_EQ(xyz[i], (float)want[1 + i]) << i;
    double area = 0;
    for (size_t k = 0; k < ix.size(); k += 3) {
      for (int j = 0; j < 3; j++)
        ASSERT_TRUE(ix[k + j] >= 0 && ix[k + j] < a[0].vertexCursor);
      area += TriangleArea(&xyz[3 * ix[k]], &xyz[3 * ix[k + 1]], &xyz[3 * ix[k + 2]]);
    }
    if (strcmp(name, "keyhole") != 0) {  // the keyhole walks into its hole and back: not planar-simple
      EXPECT_NEAR(area, want.back(), 1e-6 * want.back());
    }
    for (int32_t v : lines)
      ASSERT_TRUE(v >= 0 && v < a[2].vertexCursor);
    PolyVBufFree(buf);
    EXPECT_EQ(a[0].buffer, nullptr);
    PolyVBufDestroy(buf);

    // PolygonVB: the same triangles and positions through the face's
    // tessellation; its outline from the face's edge segments.
    PolyVBufAttr b[3] = {Attr(POLYVB_FILL, POLYVB_TRIANGLES), Attr(POLYVB_FILL, POLYVB_POSITION),
                         Attr(POLYVB_WIRE, POLYVB_OUTLINE)};
    PolygonVB *vb = PolygonVBAlloc(m, b, 3);
    ASSERT_NE(vb, nullptr);
    EXPECT_EQ(vb->request, 0u);
    for (Polygon *p : LivePolygons(m))
      PolygonVBCount(vb, p);
    EXPECT_EQ(b[0].primCursor, (int32_t)tris);
    EXPECT_EQ(b[1].vertexCursor, (int32_t)corners);
    EXPECT_EQ(b[2].primCursor, (int32_t)(outline + curveLines));
    b[0].buffer = AVBCreateICopy(AVB_CLASS_FLAT, 3, (uint32_t)b[0].primCursor, nullptr, 0);
    b[1].buffer = AVBCreateVCopy(AVB_CLASS_FLAT, 3, (uint32_t)b[1].vertexCursor, nullptr, 0);
    b[2].buffer = AVBCreateICopy(AVB_CLASS_FLAT, 2, (uint32_t)b[2].primCursor, nullptr, 0);
    for (PolyVBufAttr &x : b)
      x.vertexCursor = x.primCursor = 0;
    for (Polygon *p : LivePolygons(m))
      PolygonVBStore(vb, p);
    EXPECT_EQ(Contents<int32_t>(b[0].buffer), ix);
    EXPECT_EQ(Contents<float>(b[1].buffer), xyz);
    for (PolyVBufAttr &x : b)
      AVBDestroy(x.buffer);
    PolygonVBFree(vb);
    MeshDestroy(m);
  }
}

// A test type whose tessellation is one quad and whose curve segments have
// the point counts of kSegments (indices 0 to 3).
const int32_t kSegments[4] = {3, 0, 1, 2};
float gTessPos[12] = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
uint32_t gQuad[4] = {0, 1, 2, 3};
int32_t gSources[4] = {0, 1, 2, 3};
float gWeights[4] = {1, 1, 1, 1};
float gSegPos[9] = {0, 0, 0, 0.5f, 0, 0, 1, 0, 0};

void QuadSize(Polygon *, Mesh *, PolyTess *t) { t->primSize = 4, t->vertexCount = 4, t->primCount = 1; }
void QuadTess(Polygon *p, Mesh *m, PolyTess *t) {
  QuadSize(p, m, t);
  t->indices = gQuad, t->positions = gTessPos, t->normals = gTessPos;
  t->influences = 1, t->sources = gSources, t->weights = gWeights;
}
void Segment(Polygon *, Mesh *, PolyCurveSeg *s) {
  s->count = s->segment >= 0 && s->segment < 4 ? kSegments[s->segment] : 0;
  s->positions = s->count ? gSegPos : nullptr;
}
PolyType *TestType(uint32_t flags) {
  static PolyType t[2];
  PolyType *r = &t[flags == POLYTYPE_SURFACE ? 0 : 1];
  memset(r, 0, sizeof *r);
  r->code = POLYTYPE_CODE('T', 'E', 'S', 'T');
  r->flags = flags;
  r->name = "test";
  r->tessSize = (PolyTypeOp)QuadSize;
  r->tessellate = (PolyTypeOp)QuadTess;
  r->curveSegment = flags == POLYTYPE_SURFACE ? nullptr : (PolyTypeOp)Segment;
  return r;
}

const float *Value(void *data, Vertex *v, Polygon *) {
  static float one[2] = {1, 2};
  return v == data ? nullptr : one;
}

TEST(PolygonVB, QuadsAndCurveSegmentsFeedEveryKind) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddPoints(m, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0});
  VMap *uv = VMapFindPublic(m, VMAP_TXUV, "uv", 1);
  const float uv0[2] = {0, 0}, uv1[2] = {1, 4};
  VMapSet(uv, v[0], uv0);
  VMapSet(uv, v[1], uv1);  // points 2 and 3 have none
  Polygon *surface = MeshNewPolygon(m, TestType(POLYTYPE_SURFACE), 4, v.data(), 0);
  Polygon *curve = MeshNewPolygon(m, TestType(POLYTYPE_CURVE), 4, v.data(), 0);

  PolygonVB *none = PolygonVBAlloc(m, nullptr, 0);
  EXPECT_EQ(none->request, 0xFFFFFFFFu);
  PolygonVBCount(none, surface);
  PolygonVBStore(none, surface);
  PolygonVBFree(none);

  PolyVBufAttr a[8] = {Attr(POLYVB_FILL, POLYVB_TRIANGLES), Attr(POLYVB_FILL, POLYVB_VMAP),
                       Attr(POLYVB_WIRE, POLYVB_EDGE, 2),   Attr(POLYVB_WIRE, POLYVB_POINT, 3),
                       Attr(POLYVB_WIRE, POLYVB_VMAP),      Attr(POLYVB_WIRE, POLYVB_VALUE, 2),
                       Attr(POLYVB_FILL, POLYVB_TRIANGLES2), Attr(POLYVB_WIRE, POLYVB_OUTLINE)};
  a[1].vmap = a[4].vmap = uv;
  a[5].value = Value;
  a[5].valueData = v[1];
  PolygonVB *vb = PolygonVBAlloc(m, a, 8);
  EXPECT_EQ(vb->request, (uint32_t)POLYTESS_INFLUENCES);
  PolygonVBCount(vb, surface);
  PolygonVBCount(vb, curve);
  EXPECT_EQ(a[0].primCursor, 2);  // the quad as two triangles
  EXPECT_EQ(a[0].vertexCursor, 4);
  EXPECT_EQ(a[6].primCursor, 2);
  // Wire kinds see only the curve: 3 + 0 + 1 + 2 points, the edge kind only segment 2's lines.
  EXPECT_EQ(a[2].vertexCursor, 6);
  EXPECT_EQ(a[2].primCursor, 0);
  EXPECT_EQ(a[7].primCursor, 2 + 0 + 1);
  int32_t sizes[8][2];
  for (int i = 0; i < 8; i++) {
    sizes[i][0] = a[i].primCursor, sizes[i][1] = a[i].vertexCursor;
    bool index = a[i].kind <= POLYVB_POINT || a[i].kind == POLYVB_TRIANGLES2;
    uint32_t dim = a[i].kind == POLYVB_TRIANGLES || a[i].kind == POLYVB_TRIANGLES2 ? 3
                   : a[i].kind == POLYVB_POINT                                   ? 1
                   : a[i].kind <= POLYVB_POINT                                   ? 2
                                                                                 : 2;
    a[i].buffer = index ? AVBCreateICopy(AVB_CLASS_FLAT, dim, (uint32_t)std::max(sizes[i][0], 1), nullptr, 0)
                        : AVBCreateVCopy(AVB_CLASS_FLAT, dim, (uint32_t)sizes[i][1], nullptr, 0);
    a[i].primCursor = a[i].vertexCursor = 0;
  }
  PolygonVBStore(vb, surface);
  PolygonVBStore(vb, curve);
  EXPECT_EQ(Contents<int32_t>(a[0].buffer), (std::vector<int32_t>{0, 1, 2, 2, 3, 0}));
  // The map's values through the influences; corners without one read as zeros.
  EXPECT_EQ(Contents<float>(a[1].buffer), (std::vector<float>{0, 0, 1, 4, 0, 0, 0, 0}));
  // The points of one segment are numbered from where its own segment starts.
  std::vector<int32_t> point = Contents<int32_t>(a[3].buffer);
  EXPECT_EQ(point[0], 3 + 0 + 1);
  EXPECT_EQ(a[3].primCursor, 1);
  // Segment 0 (3 points) runs from point 0's value to point 1's; segment 2
  // (one point) takes its first end's, missing: zeros, as segment 3's two
  // points, whose first end has none.
  EXPECT_EQ(Contents<float>(a[4].buffer), (std::vector<float>{0, 0, 0.5f, 2, 1, 4, 0, 0, 0, 0, 0, 0}));
  std::vector<float> val = Contents<float>(a[5].buffer);
  // Segment 3 (2 points) runs from point 3 to point 0, both with the callback's (1, 2).
  EXPECT_EQ(std::vector<float>(val.end() - 4, val.end()), (std::vector<float>{1, 2, 1, 2}));
  // Segment 0 runs from point 0 to point 1, whose value is missing: zeros.
  EXPECT_EQ(std::vector<float>(val.begin(), val.begin() + 6), (std::vector<float>(6, 0.0f)));
  // Storing advances the vertex cursors as counting did; the primitive
  // cursors only where indices are written, the point kind by its one point.
  for (int i = 0; i < 8; i++) {
    bool index = a[i].kind <= POLYVB_POINT && !(a[i].mode == POLYVB_FILL && a[i].kind != POLYVB_TRIANGLES);
    if (a[i].kind != POLYVB_TRIANGLES2) {
      EXPECT_EQ(a[i].primCursor, a[i].kind == POLYVB_POINT ? 1 : index ? sizes[i][0] : 0) << i;
      EXPECT_EQ(a[i].vertexCursor, sizes[i][1]) << i;
    }
    AVBDestroy(a[i].buffer);
  }
  PolygonVBFree(vb);
  MeshDestroy(m);
}

TEST(PolyVBuf, FaceKindsBuffersOfTheCallerAndTheEdgeGenerator) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddPoints(m, {0, 0, 0, 2, 0, 0, 2, 1, 0, 0, 1, 0});
  Polygon *quad = MeshNewPolygon(m, Face(), 4, v.data(), 0);
  Polygon *tri = MeshNewPolygon(m, Face(), 3, v.data(), 0);
  VMap *weight = VMapFindPublic(m, VMAP_WGHT, "w", 1), *uv = VMapFindPublic(m, VMAP_TXUV, "uv", 1);
  const float w = 0.5f, t[2] = {3, 4};
  VMapSet(weight, v[1], &w);
  for (int i = 0; i < 3; i++)
    VMapSet(uv, v[i], t);
  MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);

  PolyVBufAttr a[6] = {Attr(POLYVB_FILL, POLYVB_NORMAL),  Attr(POLYVB_FILL, POLYVB_FACENORMAL),
                       Attr(POLYVB_FILL, POLYVB_VMAP),    Attr(POLYVB_FILL, POLYVB_VMAP),
                       Attr(POLYVB_WIRE, POLYVB_EDGE, 5), Attr(POLYVB_WIRE, POLYVB_TRIANGLES)};
  a[2].vmap = weight, a[3].vmap = uv;
  AVB mine = AVBCreateVCopy(AVB_CLASS_FLAT, 3, 7, nullptr, 0);
  a[0].buffer = mine;
  PolyVBuf *buf = PolyVBufCreate(m, a, 6);
  EXPECT_NE(PolyVBufGetData(buf, Face()), nullptr);
  EXPECT_EQ(PolyVBufGetData(buf, TEXTPolyType()), nullptr);
  PolyVBufResetCount(buf);
  PolyVBufCountPoly(quad, buf);
  PolyVBufCountPoly(tri, buf);
  EXPECT_EQ(a[4].primCursor, 2);  // one edge per polygon
  EXPECT_EQ(a[5].primCursor, 0);  // wire-mode triangles are not drawn
  PolyVBufAllocate(buf, AVB_CLASS_FLAT);
  EXPECT_EQ(a[0].buffer, mine);  // the caller's buffer is kept
  EXPECT_EQ(a[5].buffer != nullptr, true);
  PolyVBufResetCount(buf);
  PolyVBufGenPoly(quad, buf);
  PolyVBufGenPoly(tri, buf);
  // No smoothing client: every corner takes the face's geometric normal.
  std::vector<float> n = Contents<float>(a[0].buffer), g = Contents<float>(a[1].buffer);
  for (size_t k = 0; k < 7; k++)
    EXPECT_EQ(std::vector<float>(n.begin() + 3 * k, n.begin() + 3 * k + 3), (std::vector<float>{0, 0, 1}));
  EXPECT_EQ(g, n);
  // A weight map reads missing values as zeros; a UV map writes a polygon
  // with one missing value as zeros throughout.
  EXPECT_EQ(Contents<float>(a[2].buffer), (std::vector<float>{0, 0.5f, 0, 0, 0, 0.5f, 0}));
  EXPECT_EQ(Contents<float>(a[3].buffer),
            (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 3, 4, 3, 4, 3, 4}));
  // Edge 5 of a quad is its edge 1, of a triangle its edge 2.
  EXPECT_EQ(Contents<int32_t>(a[4].buffer), (std::vector<int32_t>{1, 2, 4 + 2, 4 + 0}));
  PolyVBufFree(buf);
  PolyVBufDestroy(buf);

  // Without viewport buffers the edge generator finds no positions: 0 and the record unchanged.
  PolyEdgeVerts e = {1, -7, -7, nullptr, nullptr};
  EXPECT_EQ(PolygonVBGenEdge(quad, m, nullptr, &e), 0);
  EXPECT_EQ(e.vertexCount, -7);
  EXPECT_EQ(e.positions, nullptr);
  Polygon *curve = MeshNewPolygon(m, CURVPolyType(), 4, v.data(), 0);
  MeshChangeEvent(m, MESH_CHG_POLYGONS);
  EXPECT_EQ(PolygonVBGenEdge(curve, m, nullptr, &e), 0);  // a curve, no viewport buffers either
  EXPECT_EQ(e.lineCount, -7);
  MeshDestroy(m);
}

TEST(PolyVBuf, FailedCreationsAndAllocationsTakeEverythingBack) {
  Mesh *m = QuadGrid(3);
  MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  PolyVBufDestroy(PolyVBufCreate(m, nullptr, 0));  // the mesh's own caches, made once
  int64_t n = SweepAllocationFailures(
      [](void *mesh) {
        PolyVBufAttr a[2] = {Attr(POLYVB_FILL, POLYVB_TRIANGLES), Attr(POLYVB_FILL, POLYVB_POSITION)};
        PolyVBuf *buf = PolyVBufCreate((Mesh *)mesh, a, 2);
        if (!buf)
          CkptRecover(KXe_OUTOFMEMORY);
        PolyVBufSetCount(buf, 9, 16);
        KxResult r = Catch([buf] { PolyVBufAllocate(buf, AVB_CLASS_FLAT); });
        PolyVBufFree(buf);
        PolyVBufDestroy(buf);
        if (r)
          CkptRecover(r);
      },
      m);
  EXPECT_GT(n, 0);
  MeshDestroy(m);
}

}  // namespace
