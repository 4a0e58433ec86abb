// Render meshes beside the surfaces: the strands and tubes of curve
// polygons, checked against shapely's arc-length projection and numpy
// geometry; the scene file's mesh blocks, checked with xmllint; the
// material smoothing the shader tree gives polygons.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/ckpt.h>
#include <brevik/exotype.h>
#include <talmor/eval.h>
#include <talmor/iloc.h>
#include <talmor/imesh.h>
#include <talmor/mbin.h>
#include <talmor/item.h>
#include <talmor/mesh.h>
#include <talmor/poly.h>
#include <talmor/tblx.h>
#include <talmor/vertex.h>

#include "../imesh/imeshint.h"
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "pyoracle.h"
#include "imeshtest.h"
#include "shadetest.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// What one surface element sent: its vertices (size floats each) and its
// polygons, with the strand markers of Connect.
struct Sent {
  uint32_t size = 12;
  int32_t plen = 0, rad = 0;
  std::vector<float> vertices;
  std::vector<uint32_t> polygons;
  std::vector<int32_t> connects;
  std::vector<size_t> starts;  // vertices sent before each Connect(1)
  uint32_t base = 0;
  size_t count() const { return vertices.size() / size; }
  const float *at(size_t i) const { return &vertices[i * size]; }
};
struct Recording {
  std::map<XObject, Sent> bySurface;
  Sent *current = nullptr;
};

int32_t Take(void *, TableauElt *) { return 1; }
int32_t Segment(void *data, XObject surface, uint32_t, int32_t type) {
  Recording *r = static_cast<Recording *>(data);
  r->current = &r->bySurface[surface];
  r->current->base = (uint32_t)r->current->count();
  return 1;
}
void Vertex(void *data, const float *v) {
  Sent *s = static_cast<Recording *>(data)->current;
  s->vertices.insert(s->vertices.end(), v, v + s->size);
}
void Triangle(void *data, uint32_t i, uint32_t j, uint32_t k) {
  Sent *s = static_cast<Recording *>(data)->current;
  for (uint32_t x : {i, j, k})
    s->polygons.push_back(s->base + x);
}
void Connect(void *data, int32_t mode) {
  Sent *s = static_cast<Recording *>(data)->current;
  s->connects.push_back(mode);
  if (mode == 1)
    s->starts.push_back(s->count());
}
const TableauSoupFuncs kSoup = {nullptr, Take, Segment, Vertex, Triangle, Connect, nullptr, nullptr, nullptr, nullptr};

typedef uint32_t (*SizeFn)(XObject);

// Uneven polylines (no point revisits another part of its line), in planes
// of constant z (shapely measures in the x-y plane).
const std::vector<std::vector<double>> kLines = {
    {0, 0, 0, 1, 0, 0, 1, 3, 0, 1.5, 3.25, 0, 4, 3, 0},
    {-2, 1, 2, -2, 1.1, 2, -1.5, 2, 2, -1.5, 4.5, 2, -0.5, 4.7, 2, 0.5, 4.6, 2},
    {3, -1, 1, 3.2, -1, 1, 5, -1, 1}};
// A polyline turning in space: the tube's frames follow it through a turn onto their normal.
const std::vector<double> kTube = {0, 0, 0, 1, 0, 0, 1, 3, 0, 1.5, 3, 0.25, 4, 3, 0.25};

// Per line: the indices of the points whose shapely projection (normalised)
// lies in [S, E], each with that fraction rescaled to [0, 1].
const char *const kStrandOracle = R"(
import sys
from shapely.geometry import LineString, Point
v = [float(x) for x in sys.stdin.read().split()]
s, e, lines, at = v[0], v[1], int(v[2]), 3
for k in range(lines):
    n = int(v[at]); pts = [tuple(v[at + 1 + 3 * i: at + 4 + 3 * i]) for i in range(n)]; at += 1 + 3 * n
    line = LineString(pts)
    keep = []
    for i, p in enumerate(pts):
        f = line.project(Point(p), normalized=True)
        if s - 1e-7 <= f <= e + 1e-7 and e > s:
            keep.append((i, (f - s) / (e - s)))
    print(len(keep), *[x for pair in keep for x in pair])
)";

// Tube geometry: for each ring (centre, tangent, radius, then its vertices),
// the largest error of the distance to the centre and of the vertices'
// perpendicularity to the tangent, then the two caps' areas against the
// inscribed polygon's.
const char *const kTubeOracle = R"(
import sys
import numpy as np
v = np.array([float(x) for x in sys.stdin.read().split()])
rings, sides, r = int(v[0]), int(v[1]), v[2]
at = 3
dist = perp = 0.0
for k in range(rings):
    c, t = v[at:at + 3], v[at + 3:at + 6]; at += 6
    t = t / np.linalg.norm(t)
    p = v[at:at + 3 * sides].reshape(sides, 3); at += 3 * sides
    d = p - c
    dist = max(dist, np.abs(np.linalg.norm(d, axis=1) - r).max())
    perp = max(perp, np.abs(d @ t).max())
caps = v[at:].reshape(-1, 9)
area = 0.5 * np.linalg.norm(np.cross(caps[:, 3:6] - caps[:, 0:3], caps[:, 6:9] - caps[:, 0:3]), axis=1).sum()
m = sides - 1
print(dist, perp, area, 2 * 0.5 * m * r * r * np.sin(2 * np.pi / m))
)";

// The polylines' lengths by shapely (in the x-y plane, where they lie).
std::vector<double> ShapelyLengths(const std::vector<std::vector<double>> &lines) {
  std::string in;
  for (const auto &l : lines) {
    in += " ";
    AppendPointSet(&in, l.data(), l.size() / 3);
  }
  return RunPythonOracle(R"(
import sys
from shapely.geometry import LineString
v = [float(x) for x in sys.stdin.read().split()]
at = 0
while at < len(v):
    n = int(v[at]); pts = [tuple(v[at + 1 + 3 * i: at + 3 + 3 * i]) for i in range(n)]; at += 1 + 3 * n
    print(LineString(pts).length)
)", in);
}

class IMeshCurveTest : public IMeshSceneTest {
 protected:

  // A mesh item of "line" polygons over the polylines; the last can be hidden.
  CineItem *CurveItem(const std::vector<std::vector<double>> &lines, bool hideLast = false) {
    CineItem *item = Make(CineLookupType("mesh"));
    EXPECT_TRUE(item);
    Mesh *mesh = MeshCreate();
    MeshBatchBegin(mesh);
    for (size_t k = 0; k < lines.size(); k++) {
      std::vector<::Vertex *> points;
      for (size_t i = 0; i < lines[k].size(); i += 3)
        points.push_back(MeshNewVertex(mesh, &lines[k][i]));
      Polygon *p = MeshNewPolygon(mesh, PolyTypeLookup("line"), (uint32_t)points.size(), points.data(), 0);
      EXPECT_TRUE(p);
      if (hideLast && k + 1 == lines.size())
        PTagSet(p, 0x48494445u /* 'HIDE' */, "1");
    }
    MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
    MeshBatchEnd(mesh);
    EXPECT_EQ(InBlock([&] { CineActionSetCustom(Edit(), item, 38, mesh); }), 0);
    return item;
  }
  void Curves(CineItem *item, bool polygons, double start, double end, double radius = 0.05,
              int32_t sides = 8) {
    EXPECT_EQ(InBlock([&] {
                CineActionSetConstantInt(Edit(), item, IMESH_CHAN_CURVES, 1);
                CineActionSetConstantInt(Edit(), item, IMESH_CHAN_POLYGONS, polygons ? 1 : 0);
                CineActionSetConstantInt(Edit(), item, IMESH_CHAN_SIDES, sides);
                CineActionSetConstant(Edit(), item, IMESH_CHAN_RADIUS, radius);
                CineActionSetConstant(Edit(), item, IMESH_CHAN_START, start);
                CineActionSetConstant(Edit(), item, IMESH_CHAN_END, end);
              }),
              0);
  }
  // Expands every proxy, then samples every surface element of a curve bin
  // (mode 2 or 3) into one recording entry; null when there is none.
  const Sent *SampleCurves(Tableau *t, Recording *rec) {
    const Sent *found = nullptr;
    EXPECT_EQ(Catch([&] {
                for (int32_t i = 0; i < TableauEltCount(t, TABLEAU_PROXY); i++)
                  TableauProxyEltSample(TableauEltByIndex(t, TABLEAU_PROXY, i));
                for (int32_t i = 0; i < TableauEltCount(t, TABLEAU_SURFACE); i++) {
                  TableauElt *e = TableauEltByIndex(t, TABLEAU_SURFACE, i);
                  SurfaceBinRecord *b = (SurfaceBinRecord *)XObjectCastTrans(TableauEltInterface(e));
                  if (b->mode != 2 && b->mode != 3)
                    continue;
                  Sent &s = rec->bySurface[TableauEltInterface(e)];
                  XObject v = TableauEltVertex(e);
                  s.size = XCOM_METHOD(v, TVERTEX_SLOT_SIZE, SizeFn)(v);
                  s.plen = TableauEltParamLengthOffset(e);
                  s.rad = TableauEltRadiusOffset(e);
                  TableauSampleSurface(e, nullptr, 1.0f, &kSoup, rec);
                  found = &s;
                }
              }),
              0);
    return found;
  }
  static std::string LinesInput(double s, double e, const std::vector<std::vector<double>> &lines) {
    std::string in;
    const double head[3] = {(double)(float)s, (double)(float)e, (double)lines.size()};
    AppendNumbers(&in, head, 3);
    for (const auto &l : lines) {
      std::vector<double> f;
      for (double x : l)
        f.push_back((double)(float)x);
      in += " ";
      AppendPointSet(&in, f.data(), f.size() / 3);
    }
    return in;
  }

  // Ends the case: its contexts, then its item.
  void Drop(CineItem *item) {
    for (TxCon *c : contexts)
      EXPECT_EQ(Catch([&] { TxConDestroy(c); }), 0);
    contexts.clear();
    EXPECT_EQ(InBlock([&] { CineItemDestroy(item); }), 0);
  }

};

// Curve bins: none with "curves" off, strands (mode 2) with it on, curve
// polygons (mode 3) with "polygons" on too.
TEST_F(IMeshCurveTest, CurvesChooseTheirBinRecords) {
  struct Case {
    bool curves, polygons;
    uint32_t curveMode;  // 0: no curve record
  } cases[] = {{false, false, 0}, {true, false, 2}, {true, true, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.curveMode);
    CineItem *item = CurveItem(kLines);
    if (c.curves)
      Curves(item, c.polygons, 0, 1);
    TxCon *context = Context();
    ASSERT_TRUE(context);
    MeshRenderRecord *r = nullptr;
    ASSERT_EQ(Catch([&] { r = MeshProxyAllocate(context, item); }), 0);
    ASSERT_TRUE(r);
    std::vector<uint32_t> modes;
    for (uint32_t i = 0; i < r->bins.count; i++)
      modes.push_back(((SurfaceBinRecord *)r->bins.elements[i])->mode);
    std::vector<uint32_t> expected = {0};
    if (c.curveMode)
      expected.push_back(c.curveMode);
    EXPECT_EQ(modes, expected);
    // The surface record's box is the lines' points' box; a curve record's is
    // that box grown by the radius.
    double lo[3] = {1e30, 1e30, 1e30}, hi[3] = {-1e30, -1e30, -1e30};
    for (const auto &line : kLines)
      for (size_t i = 0; i < line.size(); i++)
        lo[i % 3] = std::min(lo[i % 3], line[i]), hi[i % 3] = std::max(hi[i % 3], line[i]);
    for (uint32_t i = 0; i < r->bins.count; i++) {
      const SurfaceBinRecord *b = (SurfaceBinRecord *)r->bins.elements[i];
      const double grow = b->mode == 2 || b->mode == 3 ? 0.05 : 0.0;
      for (int k = 0; k < 3; k++) {
        EXPECT_NEAR(b->box.minimum[k], lo[k] - grow, 1e-5) << i << " " << k;
        EXPECT_NEAR(b->box.maximum[k], hi[k] + grow, 1e-5) << i << " " << k;
      }
      EXPECT_EQ(b->hasSubdivision, 0u);
    }
    Drop(item);
  }
}

// A bin whose shader tree runs an enabled fur layer that grows no fur (its
// layer writes no length) keeps its plain surface record and gets no fur
// record.
TEST_F(IMeshCurveTest, FurLayersWithoutLengthLeaveTheSurface) {
  Make(LayerType(0x100000u /* fur */), render);
  CineItem *item = Make(CineLookupType("mesh"));
  FixtureMesh f = LoadFixture("cube");
  ASSERT_TRUE(f.mesh);
  ASSERT_EQ(InBlock([&] { CineActionSetCustom(Edit(), item, 38, f.mesh); }), 0);
  TxCon *context = Context();
  ASSERT_TRUE(context);
  MeshRenderRecord *r = nullptr;
  ASSERT_EQ(Catch([&] { r = MeshProxyAllocate(context, item); }), 0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->bins.count, 1u);
  const SurfaceBinRecord *b = (const SurfaceBinRecord *)r->bins.elements[0];
  EXPECT_EQ(b->mode, 0u);
  EXPECT_EQ(b->shaderType, 1u);
  EXPECT_TRUE(MeshBinIsFurry(b->meshBin, 0));  // the fur step ran
}

// Strands: the points in the start-end portion by arc length, each with its
// rescaled fraction as "plen", the radius as "rad", the unit tangent as its
// normal, and k - 1 segments for k points between Connect(1) and (2).
TEST_F(IMeshCurveTest, StrandsSendThePortionByArcLength) {
  const std::pair<double, double> ranges[] = {{0, 1}, {0.2, 0.7}, {0.05, 0.45}, {0.6, 0.6},
                                              {0, 0}, {0.8, 0.3}};
  for (auto [s, e] : ranges) {
    SCOPED_TRACE(std::to_string(s) + " " + std::to_string(e));
    CineItem *item = CurveItem(kLines);
    Curves(item, false, s, e, 0.125);
    TxCon *context = Context();
    ASSERT_TRUE(context);
    Recording rec;
    const Sent *sent = SampleCurves(TxConGetTableau(context), &rec);
    ASSERT_TRUE(sent);
    ASSERT_GT(sent->plen, 0);
    ASSERT_GT(sent->rad, 0);
    std::vector<double> o = RunPythonOracle(kStrandOracle, LinesInput(s, e, kLines));
    // The bin's polygons come in the octree's order: a strand is found by its points.
    size_t at = 0, vertex = 0, segments = 0, strands = 0;
    for (size_t k = 0; k < kLines.size(); k++) {
      ASSERT_LT(at, o.size());
      const size_t keep = (size_t)o[at++];
      strands += keep > 0;
      segments += keep ? keep - 1 : 0;
      vertex += keep;
      if (!keep)
        continue;
      const size_t i0 = (size_t)o[at];
      size_t first = sent->count();
      for (size_t q = 0; q < sent->count(); q++)
        if (sent->at(q)[0] == (float)kLines[k][3 * i0] && sent->at(q)[1] == (float)kLines[k][3 * i0 + 1] &&
            sent->at(q)[2] == (float)kLines[k][3 * i0 + 2])
          first = q;
      ASSERT_LT(first + keep, sent->count() + 1) << k;
      for (size_t j = 0; j < keep; j++) {
        const size_t i = (size_t)o[at + 2 * j];
        const float *v = sent->at(first + j);
        for (int a = 0; a < 3; a++)
          EXPECT_EQ(v[a], (float)kLines[k][3 * i + a]) << k << " " << i;
        EXPECT_NEAR(v[sent->plen], o[at + 2 * j + 1], 1e-5) << k << " " << i;
        EXPECT_FLOAT_EQ(v[sent->rad], 0.125f);
        EXPECT_NEAR(v[6] * v[6] + v[7] * v[7] + v[8] * v[8], 1.0, 1e-5);
      }
      at += 2 * keep;
    }
    EXPECT_EQ(sent->count(), vertex);
    EXPECT_EQ(sent->polygons.size(), 3 * segments);
    for (size_t p = 0; p < sent->polygons.size(); p += 3) {
      EXPECT_EQ(sent->polygons[p], sent->polygons[p + 2]);
      EXPECT_EQ(sent->polygons[p + 1], sent->polygons[p] + 1);
    }
    std::vector<int32_t> marks;
    for (size_t i = 0; i < strands; i++)
      marks.insert(marks.end(), {1, 2});
    EXPECT_EQ(sent->connects, marks);
    Drop(item);
  }
}

// A curve of a deformed mesh under motion: each strand point sits at the
// sampled mesh's position, carries the reference mesh's position in floats
// 3-5 and moves (floats 9-11) towards its position in the end-of-shutter
// mesh: by the displacement the end mesh was built with.
TEST_F(IMeshCurveTest, CurvesMoveTowardsTheEndOfTheShutter) {
  const std::vector<double> &line = kLines[1];
  const size_t n = line.size() / 3;
  CineItem *item = CurveItem({line});
  Curves(item, false, 0, 1);
  TxCon *context = Context();
  ASSERT_TRUE(context);
  MeshRenderRecord *r = nullptr;
  ASSERT_EQ(Catch([&] { r = MeshProxyAllocate(context, item); }), 0);
  ASSERT_TRUE(r);
  Mesh *mesh = r->evaluated;  // what the record samples
  ASSERT_TRUE(mesh);
  auto moved = [&](size_t i, int a, double by) { return line[3 * i + a] + by * (a + 1) * (i + 1); };
  Mesh *end = MeshInstCreate(mesh, 0), *ref = MeshInstCreate(mesh, 0);
  ASSERT_TRUE(end && ref);
  for (size_t i = 0; i < n; i++) {
    const double e[3] = {moved(i, 0, 0.01), moved(i, 1, 0.01), moved(i, 2, 0.01)};
    const double f[3] = {moved(i, 0, -0.5), moved(i, 1, -0.5), moved(i, 2, -0.5)};
    MeshVertexSet(end, MeshVrtByIndex(end, (int32_t)i), e);
    MeshVertexSet(ref, MeshVrtByIndex(ref, (int32_t)i), f);
  }
  MeshChangeEvent(end, MESH_CHG_POSITIONS);  // reported as a deformer's edits are
  MeshChangeEvent(ref, MESH_CHG_POSITIONS);
  MeshStack *endStack = MeshStackCreate();
  ASSERT_TRUE(endStack);
  ASSERT_TRUE(MeshStackApplyMesh(endStack, end, MESHAPPLY_GENERATOR, "__base__"));
  r->meshStackEnd = endStack;  // the record destroys it; the end mesh is an instance of the base
  r->refMeshOverride = ref;
  r->stateFlags.fetch_or(MRR_MOTION);
  Recording rec;
  const Sent *sent = SampleCurves(TxConGetTableau(context), &rec);
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->count(), n);
  for (size_t i = 0; i < n; i++) {
    SCOPED_TRACE(i);
    const float *v = sent->at(i);
    for (int a = 0; a < 3; a++) {
      EXPECT_EQ(v[a], (float)line[3 * i + a]) << a;
      EXPECT_FLOAT_EQ(v[3 + a], (float)moved(i, a, -0.5)) << a;
      EXPECT_NEAR(v[9 + a], (float)moved(i, a, 0.01) - (float)line[3 * i + a], 1e-6) << a;
    }
  }
  r->refMeshOverride = nullptr;
  for (TxCon *c : contexts)  // the record first, while its meshes live
    EXPECT_EQ(Catch([&] { TxConDestroy(c); }), 0);
  contexts.clear();
  MeshDestroy(ref);
  MeshDestroy(end);
  Drop(item);
}

// Curves that send nothing: a hidden one and one whose points coincide; a
// two-point curve is one segment.
TEST_F(IMeshCurveTest, DegenerateCurves) {
  const std::vector<std::vector<double>> lines = {
      {1, 1, 1, 1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 2}, {5, 5, 5, 6, 6, 6, 7, 5, 5}};
  CineItem *item = CurveItem(lines, true);
  Curves(item, false, 0, 1);
  TxCon *context = Context();
  ASSERT_TRUE(context);
  Recording rec;
  const Sent *sent = SampleCurves(TxConGetTableau(context), &rec);
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->count(), 2u);
  EXPECT_EQ(sent->at(1)[2], 2.0f);
  EXPECT_EQ(sent->polygons, (std::vector<uint32_t>{0, 1, 0}));
}

// Tubes: `sides` vertices per point at the radius from it, perpendicular to
// the curve, 2(s - 1) triangles between consecutive rings and s - 1 per cap,
// the caps filling the inscribed polygon.
TEST_F(IMeshCurveTest, TubesRingEveryPoint) {
  const std::vector<std::vector<double>> line = {kTube};
  const int32_t sidesChannel = 6;
  const double radius = 0.2;
  CineItem *item = CurveItem(line);
  Curves(item, true, 0, 1, radius, sidesChannel);
  TxCon *context = Context();
  ASSERT_TRUE(context);
  Recording rec;
  const Sent *sent = SampleCurves(TxConGetTableau(context), &rec);
  ASSERT_TRUE(sent);
  const size_t points = line[0].size() / 3, s = (size_t)sidesChannel + 1;
  // Order sent: ring 0, its cap centre, rings 1 .. k-1, the end cap centre.
  ASSERT_EQ(sent->count(), points * s + 2);
  const size_t triangles = (points - 1) * 2 * (s - 1) + 2 * (s - 1);
  ASSERT_EQ(sent->polygons.size(), 3 * triangles);
  std::string in;
  const double head[3] = {(double)points, (double)s, radius};
  AppendNumbers(&in, head, 3);
  for (size_t k = 0; k < points; k++) {
    const size_t first = k == 0 ? 0 : k * s + 1;
    const double *c = &line[0][3 * k];
    // The curve's direction at the point: ahead at the first point, else behind.
    const size_t a = k == 0 ? 0 : k - 1;
    const double t[3] = {line[0][3 * (a + 1)] - line[0][3 * a],
                         line[0][3 * (a + 1) + 1] - line[0][3 * a + 1],
                         line[0][3 * (a + 1) + 2] - line[0][3 * a + 2]};
    in += " ";
    AppendNumbers(&in, c, 3);
    in += " ";
    AppendNumbers(&in, t, 3);
    for (size_t j = 0; j < s; j++) {
      const float *v = sent->at(first + j);
      const double p[3] = {v[0], v[1], v[2]};
      in += " ";
      AppendNumbers(&in, p, 3);
    }
  }
  // The caps are the triangles that use a cap centre (vertex s, and the last).
  const uint32_t centres[2] = {(uint32_t)s, (uint32_t)(sent->count() - 1)};
  size_t capTriangles = 0;
  for (size_t p = 0; p < sent->polygons.size(); p += 3) {
    const uint32_t *q = &sent->polygons[p];
    if (q[2] != centres[0] && q[2] != centres[1])
      continue;
    capTriangles++;
    for (int k = 0; k < 3; k++) {
      const float *v = sent->at(q[k]);
      const double x[3] = {v[0], v[1], v[2]};
      in += " ";
      AppendNumbers(&in, x, 3);
    }
  }
  EXPECT_EQ(capTriangles, 2 * (s - 1));
  if (getenv("TUBE_DEBUG"))
    for (size_t i = 0; i < sent->count(); i++)
      printf("%zu: %g %g %g  n %g %g %g\n", i, sent->at(i)[0], sent->at(i)[1], sent->at(i)[2],
             sent->at(i)[6], sent->at(i)[7], sent->at(i)[8]);
  std::vector<double> o = RunPythonOracle(kTubeOracle, in);
  ASSERT_EQ(o.size(), 4u);
  EXPECT_LT(o[0], 1e-5);  // at the radius
  EXPECT_LT(o[1], 1e-5);  // perpendicular to the curve
  EXPECT_NEAR(o[2], o[3], 1e-5);
}

// ---- Mesh blocks ------------------------------------------------------------------------------

std::string ReadText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
void WriteText(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}
int Shell(const std::string &command) { return system(command.c_str()); }

// Live points (kind 0) or polygons (kind 1) of a mesh.
int32_t Live(Mesh *mesh, int32_t kind) {
  return (int32_t)(MeshListCount(mesh, kind) - MeshListDeletedCount(mesh, kind));
}
int32_t MeshPolygonCount(Mesh *mesh) { return Live(mesh, 1); }

// Point positions of a mesh as floats, sorted.
std::vector<float> Positions(Mesh *mesh) {
  std::vector<std::array<float, 3>> points;
  for (int32_t i = 0; mesh && i < Live(mesh, 0); i++) {
    double p[3];
    MeshVertexPos(mesh, MeshVrtByIndex(mesh, i), p);
    points.push_back({(float)p[0], (float)p[1], (float)p[2]});
  }
  std::sort(points.begin(), points.end());  // the file numbers points in its own order
  std::vector<float> out;
  for (const auto &p : points)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A scene of two mesh items and an instance of the second saves one block
// per mesh, numbered 1 and 2, into a well-formed file; it loads back with
// the same meshes and the instance link.  A file whose blocks lack an "id"
// or give one twice is a load error that leaves nothing behind.
TEST_F(IMeshCurveTest, MeshBlocksSaveAndLoad) {
  ScratchDir dir("imeshblocks");
  const char *names[2] = {"cube", "torus"};
  CineItem *items[2];
  std::vector<float> want[2];
  int32_t polygons[2];
  for (int k = 0; k < 2; k++) {
    FixtureMesh f = LoadFixture(names[k]);
    ASSERT_TRUE(f.mesh);
    want[k] = Positions(f.mesh);
    polygons[k] = MeshPolygonCount(f.mesh);
    items[k] = Make(CineLookupType("mesh"));
    // The mesh replaces the empty one a new mesh item stores in the setup action.
    ASSERT_EQ(InBlock([&] {
                CineItemSetName(items[k], names[k]);
                CineActionSetCustom(CineActionGetDefault(scene, CINE_ACTION_SETUP), items[k], 38,
                                    f.mesh);
              }),
              0);
  }
  CineItem *inst = Make(CineLookupType("meshInst"));
  ASSERT_EQ(InBlock([&] {
              CineItemSetName(inst, "copy");
              IInstSetSource(inst, items[1]);
            }),
            0);
  const std::string path = dir.Path("two.ovx");
  ASSERT_EQ(InBlock([&] { ASSERT_EQ(CinemaExport(scene, "$Cinema", path.c_str(), nullptr, nullptr), 1); }), 0);
  EXPECT_EQ(Shell("xmllint --noout '" + path + "'"), 0);
  const std::string text = ReadText(path);
  EXPECT_NE(text.find("<mesh id=\"1\""), std::string::npos);
  EXPECT_NE(text.find("<mesh id=\"2\""), std::string::npos);
  EXPECT_EQ(text.find("<mesh id=\"3\""), std::string::npos);

  // Loads a file into `loaded` and checks the meshes and the instance link.
  Cinema *loaded = nullptr;
  auto loadAndCheck = [&](const std::string &file) {
    SCOPED_TRACE(file);
    ASSERT_EQ(InBlock([&] { loaded = CinemaRawLoad(file.c_str(), nullptr, nullptr); }), 0);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(CineItemCount(loaded, CineLookupType("mesh")), 2);
    CineItem *source = nullptr;
    for (int k = 0; k < 2; k++) {
      SCOPED_TRACE(names[k]);
      CineItem *item = CineLookupItemUniqueName(loaded, names[k]);
      ASSERT_TRUE(item);
      Mesh *mesh = (Mesh *)CineActionValueCust(CineActionGetDefault(loaded, CINE_ACTION_EDIT), item, 38);
      ASSERT_TRUE(mesh);
      EXPECT_EQ(MeshPolygonCount(mesh), polygons[k]);
      EXPECT_EQ(Positions(mesh), want[k]);
      if (k == 1)
        source = item;
    }
    CineItem *copy = CineLookupItemUniqueName(loaded, "copy");
    ASSERT_TRUE(copy);
    EXPECT_EQ(IInstGetSource(copy), source);
  };
  loadAndCheck(path);
  ASSERT_EQ(InBlock([&] { CinemaDestroy(loaded); }), 0);

  // Broken numbering: each is a load error (LeakSanitizer checks that the
  // meshes made on the way are gone).
  const std::pair<std::string, std::string> broken[] = {
      {"<mesh id=\"2\"", "<mesh id=\"1\""},  // twice
      {"<mesh id=\"1\"", "<mesh"},            // none
      {"<mesh id=\"1\"", "<mesh id=\"0\""}};  // zero
  for (const auto &[from, to] : broken) {
    SCOPED_TRACE(to);
    std::string bad = text;
    bad.replace(bad.find(from), from.size(), to);
    const std::string badPath = dir.Path("bad.ovx");
    WriteText(badPath, bad);
    Cinema *none = nullptr;
    EXPECT_EQ(InBlock([&] { none = CinemaRawLoad(badPath.c_str(), nullptr, nullptr); }), 0);
    EXPECT_EQ(none, nullptr);
  }

  // A session without the "mesh" client (the scene core alone) writes each
  // mesh inside its value.  Such a file keeps its meshes when the client is
  // registered: every mesh block's content moves into the value naming it.
  std::string inlined = text;
  for (const char *id : {"1", "2"}) {
    const std::string open = std::string("  <mesh id=\"") + id + "\">", close = "\n  </mesh>\n";
    const size_t at = inlined.find(open), end = inlined.find(close, at);
    ASSERT_NE(end, std::string::npos);
    const std::string data = inlined.substr(at + open.size(), end - at - open.size());
    inlined.erase(at, end + close.size() - at);
    const std::string value = std::string("type=\"mesh\" val=\"") + id + "\"/>";
    const size_t v = inlined.find(value);
    ASSERT_NE(v, std::string::npos);
    inlined.replace(v, value.size(), "type=\"mesh\">" + data + "\n    </chan>");
  }
  ASSERT_EQ(inlined.find("<mesh id="), std::string::npos);
  const std::string inlinePath = dir.Path("inline.ovx");
  WriteText(inlinePath, inlined);
  EXPECT_EQ(Shell("xmllint --noout '" + inlinePath + "'"), 0);
  loadAndCheck(inlinePath);
  ASSERT_TRUE(loaded);
  // Saved again, the meshes go into blocks of their own.
  const std::string again = dir.Path("again.ovx");
  ASSERT_EQ(InBlock([&] { ASSERT_EQ(CinemaExport(loaded, "$Cinema", again.c_str(), nullptr, nullptr), 1); }), 0);
  const std::string againText = ReadText(again);
  EXPECT_NE(againText.find("<mesh id=\"2\""), std::string::npos);
  EXPECT_EQ(againText.find("<mesh id=\"3\""), std::string::npos);
  ASSERT_EQ(InBlock([&] { CinemaDestroy(loaded); }), 0);
}

// What a loaded value's mesh holds: each polygon's corners (position, then
// the "uv" value), polygons sorted, so that any numbering compares.
std::vector<std::vector<float>> Corners(Mesh *mesh) {
  std::vector<std::vector<float>> out;
  VMap *uv = mesh ? VMapFindPublic(mesh, VMAP_TXUV, "uv", 0) : nullptr;
  for (uint32_t i = 0; mesh && i < MeshListCount(mesh, 1); i++) {
    Polygon *p = MeshPolByIndex(mesh, i);
    std::vector<float> corners;
    for (int32_t k = 0; k < MeshNumVrtInPol(p); k++) {
      ::Vertex *v = MeshPolVrtByIndex(p, k);
      float f[3];
      MeshVertexPosF(mesh, v, f);
      const float *t = uv ? VMapPGet(uv, v, nullptr) : nullptr;
      corners.insert(corners.end(), {f[0], f[1], f[2], t ? t[0] : -1.0f, t ? t[1] : -1.0f});
    }
    out.push_back(corners);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A file's values refer to its meshes by number: a mesh named once, one
// named by two items, and an item whose channel one action names twice (the
// later value holds) with a mesh another item names after it.  Every value
// gets the mesh its file block gives (the grid's closed form), and the two
// items of the shared mesh hold meshes of their own: an edit of one leaves
// the other as it was.
TEST_F(IMeshCurveTest, LoadedValuesHoldTheirMeshesAlone) {
  ScratchDir dir("imeshtake");
  // An n x n grid of triangles: point (i, j) at (i/4, (i*j mod 5)/8, -j/2), uv (i/8, j/16), in
  // binary fractions the text gives exactly.
  const int n = 6;
  auto point = [](int i, int j) {
    return std::vector<float>{i / 4.0f, (float)((i * j) % 5) / 8.0f, -j / 2.0f, i / 8.0f, j / 16.0f};
  };
  std::ostringstream polys, pos, uv;
  std::vector<std::vector<float>> grid;
  auto id = [&](int i, int j) { return j * (n + 1) + i + 1; };
  for (int j = 0; j <= n; j++)
    for (int i = 0; i <= n; i++) {
      const std::vector<float> p = point(i, j);
      pos << " " << id(i, j) << " 0 " << p[0] << " " << p[1] << " " << p[2];
      uv << " " << id(i, j) << " 0 " << p[3] << " " << p[4];
    }
  for (int j = 0; j < n; j++)
    for (int i = 0; i < n; i++)
      for (const auto &t : {std::array<std::array<int, 2>, 3>{{{i, j}, {i, j + 1}, {i + 1, j}}},
                            std::array<std::array<int, 2>, 3>{{{i + 1, j}, {i, j + 1}, {i + 1, j + 1}}}}) {
        polys << " 3";
        std::vector<float> corners;
        for (const auto &c : t) {
          polys << " " << id(c[0], c[1]);
          const std::vector<float> p = point(c[0], c[1]);
          corners.insert(corners.end(), p.begin(), p.end());
        }
        grid.push_back(corners);
      }
  std::sort(grid.begin(), grid.end());
  const std::vector<std::vector<float>> quad = {
      {0, 0, 0, -1, -1, 1, 0, 0, -1, -1, 1, 0, 1, -1, -1, 0, 0, 1, -1, -1}};
  const std::vector<std::vector<float>> triangle = {{0, 2, 0, -1, -1, 1, 2, 0, -1, -1, 0, 3, 0, -1, -1}};
  const std::vector<std::vector<float>> high = {{5, 5, 5, -1, -1, 6, 5, 5, -1, -1, 5, 6, 5, -1, -1}};
  const std::string text = std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<orvan-cinema>
  <item id="mesh001" type="mesh" name="Grid"/>
  <item id="mesh002" type="mesh" name="Left"/>
  <item id="mesh003" type="mesh" name="Right"/>
  <item id="mesh004" type="mesh" name="Twice"/>
  <item id="mesh005" type="mesh" name="After"/>
  <action id="1" name="edit" type="9">
    <chan item="1" chan="mesh" type="mesh" val="1"/>
    <chan item="2" chan="mesh" type="mesh" val="2"/>
    <chan item="3" chan="mesh" type="mesh" val="2"/>
    <chan item="4" chan="mesh" type="mesh" val="3"/>
    <chan item="4" chan="mesh" type="mesh" val="4"/>
    <chan item="5" chan="mesh" type="mesh" val="3"/>
  </action>
  <mesh id="1">
    <polygons type="face">)") + polys.str() + R"(</polygons>
    <vmap type="position">)" + pos.str() + R"(</vmap>
    <vmap type="texture" name="uv">)" + uv.str() + R"(</vmap>
  </mesh>
  <mesh id="2">
    <polygons type="face">4 1 2 3 4</polygons>
    <vmap type="position">1 0 0 0 0 2 0 1 0 0 3 0 1 0 1 4 0 0 0 1</vmap>
  </mesh>
  <mesh id="3">
    <polygons type="face">3 1 2 3</polygons>
    <vmap type="position">1 0 5 5 5 2 0 6 5 5 3 0 5 6 5</vmap>
  </mesh>
  <mesh id="4">
    <polygons type="face">3 1 2 3</polygons>
    <vmap type="position">1 0 0 2 0 2 0 1 2 0 3 0 0 3 0</vmap>
  </mesh>
</orvan-cinema>
)";
  const std::string path = dir.Path("shared.ovx");
  WriteText(path, text);
  ASSERT_EQ(Shell("xmllint --noout '" + path + "'"), 0);
  Cinema *loaded = nullptr;
  ASSERT_EQ(InBlock([&] { loaded = CinemaRawLoad(path.c_str(), nullptr, nullptr); }), 0);
  ASSERT_TRUE(loaded);
  auto meshOf = [&](const char *name) -> Mesh * {
    CineItem *item = CineLookupItemUniqueName(loaded, name);
    EXPECT_TRUE(item) << name;
    return item ? (Mesh *)CineActionValueCust(CineActionGetDefault(loaded, CINE_ACTION_EDIT), item, 38)
                : nullptr;
  };
  Mesh *left = meshOf("Left"), *right = meshOf("Right");
  const struct {
    const char *item;
    const std::vector<std::vector<float>> &want;
  } cases[] = {{"Grid", grid}, {"Left", quad}, {"Right", quad}, {"Twice", triangle}, {"After", high}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(Corners(meshOf(c.item)), c.want);
  }
  ASSERT_TRUE(left && right);
  EXPECT_NE(left, right);
  ASSERT_EQ(InBlock([&] { MeshDeleteElement(left, 1, MeshPolByIndex(left, 0)); }), 0);
  EXPECT_EQ(MeshPolygonCount(left), 0);
  EXPECT_EQ(Corners(right), quad);
  EXPECT_EQ(MeshPolygonCount(right), 1);
  ASSERT_EQ(InBlock([&] { CinemaDestroy(loaded); }), 0);
}

// An import turns the "__item_" names of the imported meshes' maps from the
// file's idents into those of the items the import made; other names stay.
TEST_F(IMeshCurveTest, ImportRenamesItemMaps) {
  ScratchDir dir("imeshimport");
  FixtureMesh f = LoadFixture("cube");
  ASSERT_TRUE(f.mesh);
  CineItem *item = Make(CineLookupType("mesh"));
  const std::string ident = CineItemIdentString(item);
  VMap *own = VMapCreate(f.mesh, VMAP_WGHT);
  VMap *plain = VMapCreate(f.mesh, VMAP_WGHT);
  ASSERT_TRUE(own && plain);
  VMapSetDefaultName(f.mesh, own);  // a map is renamed once it has a name
  VMapSetDefaultName(f.mesh, plain);
  VMapSetPublicName(own, ("__item_" + ident).c_str());
  VMapSetPublicName(plain, "__item_nobody");
  ASSERT_STREQ(VMapPublicName(own), ("__item_" + ident).c_str());
  const float one = 1.0f;
  VMapSet(own, f.points[0], &one);
  VMapSet(plain, f.points[1], &one);
  ASSERT_EQ(InBlock([&] { CineActionSetCustom(Edit(), item, 38, f.mesh); }), 0);
  const std::string path = dir.Path("maps.ovx");
  ASSERT_EQ(InBlock([&] { ASSERT_EQ(CinemaExport(scene, "$Cinema", path.c_str(), nullptr, nullptr), 1); }), 0);
  ASSERT_EQ(InBlock([&] { ASSERT_EQ(CinemaRawImport(path.c_str(), scene, nullptr, nullptr), 1); }), 0);
  ASSERT_EQ(CineItemCount(scene, CineLookupType("mesh")), 2);
  CineItem *made = CineItemByIndex(scene, CineLookupType("mesh"), 0);
  if (made == item)
    made = CineItemByIndex(scene, CineLookupType("mesh"), 1);
  ASSERT_NE(made, item);
  Mesh *mesh = (Mesh *)CineActionValueCust(Edit(), made, 38);
  ASSERT_TRUE(mesh);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < VMapCount(mesh, VMAP_WGHT); i++)
    names.push_back(VMapPublicName(VMapByIndex(mesh, VMAP_WGHT, (int32_t)i)));
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = {std::string("__item_") + CineItemIdentString(made), "__item_nobody"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

// ---- Material smoothing ------------------------------------------------------------------------

// The shader tree (walked from its last layer to its first, so the last
// layer's material is found first):
//   render: plain (smAngle 10), mask "Material" red { red (smooth 0.5) },
//           mask "Selection Set" second { second (smAngle 20, crease 3) }
// A polygon takes the matching material found first; the selection sets of
// a 'PICK' tag are each tried; nothing matching gives the defaults.
TEST_F(IMeshCurveTest, SmoothingComesFromTheFirstMatchingMaterial) {
  const int32_t material = MaterialItemType(), group = ShaderGroupItemType();
  ASSERT_GT(material, 0);
  ASSERT_GT(group, 0);
  const double kPi = 3.14159265358979323846;
  CineItem *plain = nullptr, *red = nullptr, *byMaterial = nullptr;
  ASSERT_EQ(InBlock([&] {
              plain = Make(material, render);
              byMaterial = Make(group, render);
              red = Make(material, byMaterial);
              CineItem *bySet = Make(group, render);
              CineItem *second = Make(material, bySet);
              CineAction *e = Edit();
              CineActionSetConstant(e, plain, CineItemLookupChannel(plain, "smAngle"), 10 * kPi / 180);
              CineActionSetConstant(e, red, CineItemLookupChannel(red, "smooth"), 0.5);
              CineActionSetConstant(e, second, CineItemLookupChannel(second, "smAngle"), 20 * kPi / 180);
              CineActionSetConstantInt(e, second, CineItemLookupChannel(second, "smoothCrease"), 3);
              CineActionSetString(e, byMaterial, CineItemLookupChannel(byMaterial, "ptyp"), "Material");
              CineActionSetString(e, byMaterial, CineItemLookupChannel(byMaterial, "ptag"), "red");
              CineActionSetString(e, bySet, CineItemLookupChannel(bySet, "ptyp"), "Selection Set");
              CineActionSetString(e, bySet, CineItemLookupChannel(bySet, "ptag"), "second");
            }),
            0);
  std::string manySets;
  for (int i = 0; i < 40; i++)
    manySets += "set" + std::to_string(i) + ";";
  manySets += "second";
  struct Case {
    const char *matr, *pick;
    double expected[5];
  } cases[] = {
      {"red", nullptr, {0.5, cos(40 * kPi / 180), 0, 0, 11}},          // red before plain
      {"blue", "first;second", {1, cos(20 * kPi / 180), 0, 0, 3}},     // the second set
      {"blue", "first", {1, cos(10 * kPi / 180), 0, 0, 11}},           // plain alone
      {"red", "second", {1, cos(20 * kPi / 180), 0, 0, 3}},            // second before red
      {"blue", manySets.c_str(), {1, cos(20 * kPi / 180), 0, 0, 3}},   // a key of 250 bytes
      {"blue", "set3", {1, cos(10 * kPi / 180), 0, 0, 11}},            // one of its sets alone
  };
  Mesh *mesh = MeshCreate();
  std::vector<Polygon *> polygons;
  MeshBatchBegin(mesh);
  for (size_t k = 0; k < std::size(cases); k++) {
    const double p[3][3] = {{(double)k, 0, 0}, {k + 1.0, 0, 0}, {(double)k, 1, 0}};
    ::Vertex *v[3] = {MeshNewVertex(mesh, p[0]), MeshNewVertex(mesh, p[1]), MeshNewVertex(mesh, p[2])};
    Polygon *q = MeshNewPolygon(mesh, PolyTypeLookup("face"), 3, v, 0);
    PTagSet(q, 0x4D415452u /* 'MATR' */, cases[k].matr);
    PTagSet(q, 0x5049434Bu /* 'PICK' */, cases[k].pick);
    polygons.push_back(q);
  }
  MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  MeshBatchEnd(mesh);
  CineItem *item = Make(CineLookupType("mesh"));
  ASSERT_EQ(InBlock([&] { CineActionSetCustom(Edit(), item, 38, mesh); }), 0);
  Mesh *held = (Mesh *)CineActionValueCust(Edit(), item, 38);
  ASSERT_TRUE(held);
  // The held copy's polygons, in the same order.
  IMeshMaterialTracker *tracker = IMeshMaterialTrackerCreate(held, item);
  ASSERT_TRUE(tracker);
  auto check = [&](const char *when) {
    for (size_t k = 0; k < std::size(cases); k++) {
      SCOPED_TRACE(std::string(when) + " " + std::to_string(k));
      double got[5];
      IMeshMaterialLookup(tracker, MeshPolByIndex(held, (int32_t)k), got);
      for (int i = 0; i < 5; i++)
        EXPECT_NEAR(got[i], cases[k].expected[i], 1e-12) << i;
    }
  };
  check("cold");
  check("warm");
  // A changed material is seen at the next lookup.
  ASSERT_EQ(InBlock([&] {
              CineActionSetConstant(Edit(), plain, CineItemLookupChannel(plain, "smAngle"), 30 * kPi / 180);
            }),
            0);
  cases[2].expected[1] = cases[5].expected[1] = cos(30 * kPi / 180);
  check("changed");
  // What the settings depend on tells the tracker's mesh once (0x4000), so
  // that its smoothing is asked again; a tracker already stale says nothing.
  {
    PortRecorder heard((Port *)MeshPort(held));
    auto setAngle = [&](double degrees) {
      ASSERT_EQ(InBlock([&] {
                  CineActionSetConstant(Edit(), plain, CineItemLookupChannel(plain, "smAngle"),
                                        degrees * kPi / 180);
                }),
                0);
    };
    const struct {
      const char *what;
      bool lookupFirst;
      std::function<void()> change;
      long told;
    } rows[] = {
        {"a material's angle", true, [&] { setAngle(35); }, 1},
        {"again before a lookup", false, [&] { setAngle(36); }, 0},
        {"the mesh's polygons", true, [&] { MeshChangeEvent(held, MESH_CHG_POLYGONS); }, 1},
        {"its positions only", true, [&] { MeshChangeEvent(held, MESH_CHG_POSITIONS); }, 0},
        {"a hard-edge map made", true, [&] { VMapFindPublic(held, VMAP_HARD, "edges", 1); }, 1},
        {"a mask's tag", true, [&] {
           ASSERT_EQ(InBlock([&] {
                       CineActionSetString(Edit(), byMaterial,
                                           CineItemLookupChannel(byMaterial, "ptag"), "green");
                     }),
                     0);
         }, 1},
    };
    for (const auto &r : rows) {
      SCOPED_TRACE(r.what);
      double got[5];
      if (r.lookupFirst)
        IMeshMaterialLookup(tracker, MeshPolByIndex(held, 0), got);
      heard.Clear();
      ASSERT_EQ(Catch([&] { r.change(); }), 0);
      const std::vector<uint32_t> codes = heard.CodesFor(held);
      EXPECT_EQ(std::count(codes.begin(), codes.end(), (uint32_t)MESH_CHG_HARDEDGE), r.told);
    }
    double got[5];
    IMeshMaterialLookup(tracker, MeshPolByIndex(held, 0), got);  // "red" is "green" now
    EXPECT_NEAR(got[0], 1.0, 1e-12);
    EXPECT_NEAR(got[1], cos(36 * kPi / 180), 1e-12);
  }
  IMeshMaterialTrackerDestroy(tracker);
  // Without a tracker: the defaults.
  double none[5];
  IMeshMaterialLookup(nullptr, MeshPolByIndex(held, 0), none);
  const double defaults[5] = {1, cos(40 * kPi / 180), 0, 0, 11};
  for (int i = 0; i < 5; i++)
    EXPECT_NEAR(none[i], defaults[i], 1e-9) << i;
  if (mesh != held)
    MeshDestroy(mesh);
}

// A mask standing for another whose walk leads back to it is skipped (the
// cycle is reported) and the walk goes on: the materials around it are
// found and the lookup ends.
TEST_F(IMeshCurveTest, SmoothingSkipsCyclicMasks) {
  const int32_t material = MaterialItemType(), group = ShaderGroupItemType();
  const double kPi = 3.14159265358979323846;
  ASSERT_EQ(InBlock([&] {
              CineItem *b = Make(group, render);      // a mask holding a material and a mask
              CineItem *inner = Make(material, b);
              CineItem *back = Make(group, b);        // stands for b: the cycle
              CineItemSetSource(back, b);
              CineItem *a = Make(group, render);      // stands for b from outside
              CineItemSetSource(a, b);
              CineActionSetConstant(Edit(), inner, CineItemLookupChannel(inner, "smAngle"), 15 * kPi / 180);
            }),
            0);
  Mesh *mesh = MeshCreate();
  MeshBatchBegin(mesh);
  const double p[3][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  ::Vertex *v[3] = {MeshNewVertex(mesh, p[0]), MeshNewVertex(mesh, p[1]), MeshNewVertex(mesh, p[2])};
  MeshNewPolygon(mesh, PolyTypeLookup("face"), 3, v, 0);
  MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  MeshBatchEnd(mesh);
  CineItem *item = Make(CineLookupType("mesh"));
  ASSERT_EQ(InBlock([&] { CineActionSetCustom(Edit(), item, 38, mesh); }), 0);
  Mesh *held = (Mesh *)CineActionValueCust(Edit(), item, 38);
  IMeshMaterialTracker *tracker = IMeshMaterialTrackerCreate(held, item);
  ASSERT_TRUE(tracker);
  double got[5];
  IMeshMaterialLookup(tracker, MeshPolByIndex(held, 0), got);
  EXPECT_NEAR(got[1], cos(15 * kPi / 180), 1e-12);
  IMeshMaterialTrackerDestroy(tracker);
  if (mesh != held)
    MeshDestroy(mesh);
}

// The first tracker of a scene makes the scene's material list: made while an allocation
// fails, the tracker is not made and nothing is lost (the list, once the scene holds it,
// goes with the scene).
TEST_F(IMeshCurveTest, ATrackerMadeWhileAllocationsFailLosesNothing) {
  static Mesh *mesh;
  static CineItem *item;
  mesh = MeshCreate();
  item = Make(CineLookupType("mesh"));
  ASSERT_EQ(InBlock([&] { CineActionSetCustom(Edit(), item, 38, mesh); }), 0);
  Mesh *held = (Mesh *)CineActionValueCust(Edit(), item, 38);
  static IMeshMaterialTracker *tracker;
  for (int64_t budget = 0;; budget++) {
    tracker = nullptr;
    FaultRun r = RunWithAllocationBudget([](void *) { tracker = IMeshMaterialTrackerCreate(mesh, item); }, nullptr,
                                         budget);
    if (r.counts.injected == 0) {
      EXPECT_TRUE(tracker);
      break;
    }
    EXPECT_EQ(tracker, nullptr) << budget;
    ASSERT_LT(budget, 100);
  }
  IMeshMaterialTrackerDestroy(tracker);
  if (mesh != held)
    MeshDestroy(mesh);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// ---- Curve groups ------------------------------------------------------------------------------

// A group lists the curve polygons in polygon order with their box; each
// becomes a curve accessor under the group's matrix (its length the
// polyline's, scaled, against shapely); out of range and a group with
// neither mesh nor stack fail.  Threads asking a group made over a stack
// all see it validated whole.
TEST_F(IMeshCurveTest, CurveGroupsListTheCurvePolygons) {
  Mesh *mesh = MeshCreate();
  MeshBatchBegin(mesh);
  std::vector<std::vector<double>> lines = {kLines[0], kLines[2]};
  for (size_t k = 0; k < 2; k++) {
    std::vector<::Vertex *> points;
    for (size_t i = 0; i < lines[k].size(); i += 3)
      points.push_back(MeshNewVertex(mesh, &lines[k][i]));
    MeshNewPolygon(mesh, PolyTypeLookup("line"), (uint32_t)points.size(), points.data(), 0);
    if (k == 0) {  // a face between the two curves
      const double f[3][3] = {{0, 0, -5}, {1, 0, -5}, {0, 1, -5}};
      ::Vertex *v[3] = {MeshNewVertex(mesh, f[0]), MeshNewVertex(mesh, f[1]), MeshNewVertex(mesh, f[2])};
      MeshNewPolygon(mesh, PolyTypeLookup("face"), 3, v, 0);
    }
  }
  MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  MeshBatchEnd(mesh);
  Matrix4 m = {};
  for (int i = 0; i < 3; i++)
    m.m[i][i] = 2.0;
  m.m[3][3] = 1.0;
  XObject group = MeshAllocateCurveGroup(mesh, nullptr, &m);
  ASSERT_TRUE(group);
  typedef KxResult (*CountFn)(XObject, int32_t *);
  typedef KxResult (*BoundsFn)(XObject, BBox *);
  typedef KxResult (*ByIndexFn)(XObject, int32_t, XObject *);
  int32_t count = 0;
  EXPECT_EQ(XCOM_METHOD(group, 4, CountFn)(group, &count), 0);
  EXPECT_EQ(count, 2);
  BBox box;
  EXPECT_EQ(XCOM_METHOD(group, 3, BoundsFn)(group, &box), 0);
  const double lo[3] = {0, -1, 0}, hi[3] = {5, 3.25, 1};
  for (int a = 0; a < 3; a++) {
    EXPECT_NEAR(box.minimum[a], lo[a], 1e-6) << a;
    EXPECT_NEAR(box.maximum[a], hi[a], 1e-6) << a;
  }
  std::vector<double> lengths = ShapelyLengths(lines);
  ASSERT_EQ(lengths.size(), 2u);
  for (int32_t k = 0; k < 2; k++) {
    XObject curve = nullptr;
    ASSERT_EQ(XCOM_METHOD(group, 5, ByIndexFn)(group, k, &curve), 0) << k;
    ASSERT_TRUE(curve);
    const CurveMethods *c = (const CurveMethods *)curve->methods;
    EXPECT_NEAR(c->Length(curve), 2.0 * lengths[k], 1e-6) << k;
    XObjectRelease(curve);
  }
  XObject none = nullptr;
  EXPECT_EQ(XCOM_METHOD(group, 5, ByIndexFn)(group, 2, &none), (KxResult)0x80000015u);
  EXPECT_EQ(none, nullptr);
  XObjectRelease(group);

  XObject empty = MeshAllocateCurveGroup(nullptr, nullptr, nullptr);
  ASSERT_TRUE(empty);
  EXPECT_EQ(XCOM_METHOD(empty, 4, CountFn)(empty, &count), (KxResult)0x80000000u);
  XObjectRelease(empty);

  MeshStack *stack = MeshStackCreate();
  ASSERT_TRUE(stack);
  ASSERT_TRUE(MeshStackApplyMesh(stack, mesh, MESHAPPLY_GENERATOR, "__base__"));
  XObject lazy = MeshAllocateCurveGroup(nullptr, stack, nullptr);
  ASSERT_TRUE(lazy);
  std::vector<int32_t> seen(8, -1);
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; k++)
    threads.push_back(EngineThread([&, k] {
      int32_t n = -1;
      if (XCOM_METHOD(lazy, 4, CountFn)(lazy, &n) == 0)
        seen[k] = n;
    }));
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(seen, std::vector<int32_t>(8, 2));
  XObjectRelease(lazy);  // destroys the stack
  MeshDestroy(mesh);
}

// The "crvGroup" channel of a mesh item, and of an instance item whose
// source is a mesh item, holds a group over the evaluated mesh's curve
// polygons under the item's world matrix (the mesh item scaled by 3, the
// instance unplaced); an instance item without a source gets none.
TEST_F(IMeshCurveTest, CurveGroupChannelsFollowTheMesh) {
  const std::vector<std::vector<double>> lines = {kLines[0], kLines[2]};
  CineItem *item = CurveItem(lines);
  CineItem *inst = Make(CineLookupType("meshInst")), *lone = Make(CineLookupType("meshInst"));
  ASSERT_TRUE(item && inst && lone);
  ExoType *matrixType = ExoTypeLookup(EXO_MATRIX4, nullptr);
  ASSERT_TRUE(matrixType);
  ASSERT_EQ(InBlock([&] {
              IInstSetSource(inst, item);
              Matrix4 *scale = (Matrix4 *)matrixType->alloc(matrixType);
              *scale = Matrix4{};
              for (int i = 0; i < 3; i++)
                scale->m[i][i] = 3.0;
              scale->m[3][3] = 1.0;
              CineActionSetCustom(Edit(), item, XFRM_CHAN_WSCL, scale);
            }),
            0);
  const std::vector<double> lengths = ShapelyLengths(lines);
  ASSERT_EQ(lengths.size(), 2u);
  CineEval *eval = CineEvalCreate(scene);
  ASSERT_TRUE(eval);
  CineEvalSetAction(eval, Edit());
  ASSERT_EQ(Catch([&] { CinemaEvaluate(eval); }), 0);  // validation makes the modifiers' instances
  typedef KxResult (*CountFn)(XObject, int32_t *);
  typedef KxResult (*BoundsFn)(XObject, BBox *);
  typedef KxResult (*ByIndexFn)(XObject, int32_t, XObject *);
  const struct {
    CineItem *item;
    int32_t channel;
    double scale;
  } rows[] = {{item, IMESH_CHAN_CRVGROUP, 3.0}, {inst, 31, 1.0}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.channel);
    XObject group = nullptr;
    ASSERT_EQ(Catch([&] { group = (XObject)CineEvalChannelVal(eval, r.item, r.channel); }), 0);
    ASSERT_TRUE(group);
    int32_t count = 0;
    EXPECT_EQ(XCOM_METHOD(group, 4, CountFn)(group, &count), 0);
    EXPECT_EQ(count, 2);
    BBox box;
    EXPECT_EQ(XCOM_METHOD(group, 3, BoundsFn)(group, &box), 0);
    const double lo[3] = {0, -1, 0}, hi[3] = {5, 3.25, 1};  // the mesh's own
    for (int a = 0; a < 3; a++) {
      EXPECT_NEAR(box.minimum[a], lo[a], 1e-6) << a;
      EXPECT_NEAR(box.maximum[a], hi[a], 1e-6) << a;
    }
    for (int32_t k = 0; k < 2; k++) {
      XObject curve = nullptr;
      ASSERT_EQ(XCOM_METHOD(group, 5, ByIndexFn)(group, k, &curve), 0) << k;
      const CurveMethods *c = (const CurveMethods *)curve->methods;
      EXPECT_NEAR(c->Length(curve), r.scale * lengths[k], 1e-5) << k;
      XObjectRelease(curve);
    }
  }
  XObject none = nullptr;
  ASSERT_EQ(Catch([&] { none = (XObject)CineEvalChannelVal(eval, lone, 31); }), 0);
  EXPECT_EQ(none, nullptr);
  CineEvalDestroy(eval);
}

// Smoothed normals: every corner of the sphere and the cube gets the
// normalised sum of its face's normal and those of the faces at the point
// within 60 degrees of it, against numpy over the OBJ fixture.
TEST_F(IMeshCurveTest, SmoothNormalsAgreeWithNumpy) {
  for (const char *name : {"sphere", "cube"}) {
    SCOPED_TRACE(name);
    FixtureMesh f = LoadFixture(name);
    ASSERT_TRUE(f.mesh);
    VMap *normals = VMapCreate(f.mesh, VMAP_NORM);
    ASSERT_TRUE(normals);
    ASSERT_EQ(IMeshSmoothNormals(nullptr, f.mesh, normals, nullptr, nullptr), 1);
    std::vector<double> got;
    for (Polygon *p : f.polygons)
      for (uint16_t k = 0; k < MeshNumVrtInPol(p); k++) {
        const float *n = VMapEval(normals, MeshPolVrtByIndex(p, k), p);
        ASSERT_TRUE(n);
        got.insert(got.end(), {n[0], n[1], n[2]});
      }
    std::vector<double> want = RunPythonOracle((std::string(kPyFixtures) + R"(
pos, faces, mats, groups = fixture(sys.stdin.read().strip())
p = pos.astype(np.float64)
def newell(f):
    n = np.zeros(3)
    for a in range(len(f)):
        n += np.cross(p[f[a]], p[f[(a + 1) % len(f)]])
    return n / np.linalg.norm(n)
normals = [newell(f) for f in faces]
at = collections.defaultdict(list)
for i, f in enumerate(faces):
    for v in f:
        at[v].append(i)
out = []
for i, f in enumerate(faces):
    n = normals[i]
    for v in f:
        s = n.copy()
        for j in at[v]:
            if j != i and abs(n @ normals[j]) > 0.5:
                s += normals[j]
        out.extend(s / np.linalg.norm(s))
print(*out)
)").c_str(), FixturePath(name));
    ASSERT_EQ(got.size(), want.size());
    double worst = 0;
    for (size_t i = 0; i < got.size(); i++)
      worst = std::max(worst, fabs(got[i] - want[i]));
    EXPECT_LT(worst, 1e-5);
    MeshDestroy(f.mesh);
  }
}

}  // namespace
