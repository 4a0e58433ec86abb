// Per-polygon measures (a point's place, bounding spheres, boxes, oriented
// boxes and tolerances, UV centres, scaled, corner and average normals) and
// the visitors of the mesh-wide polygon operations (flatness, counting,
// deleting, the oriented-box point source).
#include <gtest/gtest.h>

#include <math.h>

#include <brevik/obbox.h>
#include <talmor/pvmath.h>

#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

// Takes x, y, z triples in one flat list and joins the points in list order, so the winding, and
// with it the sign of each expected normal, comes from the order of the triples.
Polygon *FaceAt(Mesh *mesh, const std::vector<double> &xyz) {
  auto pts = AddPoints(mesh, xyz);
  return MeshNewPolygon(mesh, Face(), (uint32_t)pts.size(), pts.data(), 0);
}

// The 1e-12 is absolute per component and the length is not normalised, so the helper also serves
// for centres, scaled normals and box axes that are not unit vectors.
void ExpectVector(const Vector &v, double x, double y, double z, const char *what) {
  EXPECT_NEAR(v.x, x, 1e-12) << what;
  EXPECT_NEAR(v.y, y, 1e-12) << what;
  EXPECT_NEAR(v.z, z, 1e-12) << what;
}

TEST(PolygonMeasures, NormalsOfSmallPolygons) {
  Mesh *mesh = MeshCreate();
  Polygon *tri = FaceAt(mesh, {0, 0, 0, 1, 0, 0, 0, 1, 0});
  // Points n - 1, 0 and 1 on one line: the first corner has no normal.
  Polygon *straight = FaceAt(mesh, {0, 0, 0, 1, 0, 0, 1, 1, 0, -1, 0, 0});
  // Both are reused by the calls below, so each check has to follow directly on the call that
  // filled the vector.
  Vector n, c;
  EXPECT_EQ(PolygonNewellsNormal(mesh, tri, &n), 1);
  ExpectVector(n, 0, 0, 1, "Newell");
  EXPECT_EQ(PolygonCornerNormal(mesh, tri, 0, &n), 1);
  ExpectVector(n, 0, 0, 1, "corner 0");
  EXPECT_EQ(PolygonCornerNormal(mesh, tri, 3, &n), 0) << "index beyond the points";
  // The radius is kept because the scaled normal is measured against it: its length is r times the
  // four-digit literal 0.7071. At a tolerance of 1e-12 sqrt(0.5) would not match, being about 7e-6
  // larger.
  double r = PolygonGetSphere(mesh, tri, &c);
  ASSERT_EQ(PolygonGetScaledNormal(mesh, tri, &c, &n), 1);
  ExpectVector(n, 0, 0, 0.7071 * r, "scaled");
  // Corner 0 sits between (-1, 0, 0) and (1, 0, 0), so its two edges span no plane. n still holds
  // the scaled normal from above, so the zero vector checked next shows that the failing call
  // writes its output.
  EXPECT_EQ(PolygonCornerNormal(mesh, straight, 0, &n), 0);
  ExpectVector(n, 0, 0, 0, "degenerate corner");
  EXPECT_EQ(PolygonGetScaledNormal(mesh, straight, &c, &n), 0);
  // Newell's sum runs over the whole outline, so one straight corner does not spoil it: the edge
  // terms in xy are 0, 1, 1 and 0, which add up to 2, an area of 1 facing +z. The average normal
  // below fails on the same polygon.
  EXPECT_EQ(PolygonNewellsNormal(mesh, straight, &n), 1);
  ExpectVector(n, 0, 0, 1, "Newell past a straight corner");
  EXPECT_EQ(PolygonAverageNormal(mesh, straight, &n), 0);

  // A curve gets no scaled normal, but its sphere's centre is written.
  auto line = AddPoints(mesh, {0, 0, 0, 2, 0, 0, 4, 0, 0});
  Polygon *curve = MeshNewPolygon(mesh, OpenType(), 3, line.data(), 0);
  // A value the result cannot have, so that (2, 0, 0), the middle of the line from 0 to 4, must
  // have been written by a call that returns 0.
  c = {9, 9, 9};
  EXPECT_EQ(PolygonGetScaledNormal(mesh, curve, &c, &n), 0);
  ExpectVector(c, 2, 0, 0, "curve's centre");

  EXPECT_EQ(PolygonVertexIndex(tri, tri->vertices[2]), 2);
  Vertex *twiceList[] = {line[0], line[1], line[0]};
  // The same point is listed at places 0 and 2: the lookup gives the first place, and -1 for a
  // point the polygon does not use.
  Polygon *twice = MeshNewPolygon(mesh, Face(), 3, twiceList, 0);
  EXPECT_EQ(PolygonVertexIndex(twice, line[0]), 0);
  EXPECT_EQ(PolygonVertexIndex(twice, line[2]), -1);
  MeshDestroy(mesh);
}

TEST(PolygonMeasures, SphereContainsThePoints) {
  Mesh *mesh = MeshCreate();
  Vector c;
  Polygon *square = FaceAt(mesh, {-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0});
  EXPECT_NEAR(PolygonGetSphere(mesh, square, &c), sqrt(2.0), 1e-12);
  ExpectVector(c, 0, 0, 0, "square's centre");
  // Scattered points: every point inside, and Ritter's sphere at most a few percent
  // wider than the smallest, which is at least half the widest pair apart.
  uint32_t seed = 7;
  // The 32-bit seed wraps at 4294967296, so the quotient lies in [0, 1) and the result in [-1, 1).
  // The fixed start gives the same points on each run.
  auto rnd = [&] { return (seed = seed * 1103515245u + 12345u) / 4294967296.0 * 2 - 1; };
  // The clouds grow from 3 points to 98 and are stretched, with x within 3, y within 1 and z
  // within 0.5 of the origin.
  for (int k = 0; k < 20; k++) {
    std::vector<double> xyz;
    for (int i = 0; i < 3 + k * 5; i++)
      xyz.insert(xyz.end(), {rnd() * 3, rnd(), rnd() * 0.5});
    Polygon *p = FaceAt(mesh, xyz);
    double r = PolygonGetSphere(mesh, p, &c), widest = 0;
    for (size_t i = 0; i < xyz.size(); i += 3) {
      double d = sqrt(pow(xyz[i] - c.x, 2) + pow(xyz[i + 1] - c.y, 2) + pow(xyz[i + 2] - c.z, 2));
      EXPECT_LE(d, r * (1 + 1e-6)) << k;
      for (size_t j = 0; j < xyz.size(); j += 3)
        widest = fmax(widest, sqrt(pow(xyz[i] - xyz[j], 2) + pow(xyz[i + 1] - xyz[j + 1], 2) +
                                   pow(xyz[i + 2] - xyz[j + 2], 2)));
    }
    // A sphere that holds two points a distance w apart has a radius of at least w / 2, so a
    // smaller one would have lost a point.
    EXPECT_GE(r, widest / 2 * (1 - 1e-6)) << k;
    // The factor 1.2 suits these stretched clouds and is no general limit: the smallest sphere
    // round a regular tetrahedron already has about 1.22 times half its edge. Another seed or
    // rounder clouds may need a wider bound.
    EXPECT_LE(r, widest / 2 * 1.2) << k;
  }
  MeshDestroy(mesh);
}

TEST(PolygonMeasures, AverageNormal) {
  Mesh *mesh = MeshCreate();
  Vector n;
  struct Case {
    const char *what;
    std::vector<double> xyz;
    Vector want;
  } cases[] = {
      {"planar quad", {0, 0, 0, 2, 0, 0, 2, 1, 0, 0, 1, 0}, {0, 0, 1}},
      {"triangle", {0, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 0, 0}},
      // An L listed from a convex corner: flat, so the first corner's normal.
      {"L hexagon", {0, 0, 0, 2, 0, 0, 2, 1, 0, 1, 1, 0, 1, 2, 0, 0, 2, 0}, {0, 0, 1}},
      // A quad twisted symmetrically: its corner normals sum to the z axis.
      {"twisted quad", {-1, -1, 0.5, 1, -1, -0.5, 1, 1, 0.5, -1, 1, -0.5}, {0, 0, 1}},
  };
  // In the twisted quad the corner normals before scaling are (2, 2, 4), (2, -2, 4), (-2, -2, 4)
  // and (-2, 2, 4). Their x and y parts cancel, which leaves the z axis although no single corner
  // points along it.
  for (const Case &c : cases) {
    Polygon *p = FaceAt(mesh, c.xyz);
    ASSERT_EQ(PolygonAverageNormal(mesh, p, &n), 1) << c.what;
    EXPECT_NEAR(n.x, c.want.x, 1e-7) << c.what;
    EXPECT_NEAR(n.y, c.want.y, 1e-7) << c.what;
    EXPECT_NEAR(n.z, c.want.z, 1e-7) << c.what;
  }
  // An L bent out of its plane with a reflex corner: the normals of its triangles,
  // which agree with the first corner.
  Polygon *bent = FaceAt(mesh, {0, 0, 0, 2, 0, 0, 2, 1, 0, 1, 1, 0.3, 1, 2, 0, 0, 2, 0});
  ASSERT_EQ(PolygonAverageNormal(mesh, bent, &n), 1);
  // Only unit length and a rough upward direction are asked, since the exact average depends on
  // how the bent outline is cut into triangles.
  EXPECT_NEAR(n.x * n.x + n.y * n.y + n.z * n.z, 1, 1e-12);
  EXPECT_GT(n.z, 0.9);
  MeshDestroy(mesh);
}

// Despite the name, a face that fails the flatness test is what gives 1, and 0 means that nothing
// exceeded the limit. The visitor reads the limit through the pointer, so it must outlive the
// walk.
int32_t CountFlat(Mesh *mesh, double *limit) {
  return MeshEnumeratePols(mesh, 0, nullptr, (MeshPolVisitFunc)PolygonFlatVisit, limit, mesh,
                           nullptr);
}

TEST(PolygonMeasures, FlatnessVisitor) {
  struct Case {
    const char *what;
    std::vector<double> xyz;
    double limit;
    int32_t want;
  } cases[] = {
      {"planar quad", {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, 0.0, 0},
      {"triangle", {0, 0, 0, 1, 0, 0, 0, 1, 1}, 0.0, 0},
      {"bent quad", {0, 0, 0, 1, 0, 0, 1, 1, 0.1, 0, 1, 0}, 0.005, 1},
      {"bent quad within a wide limit", {0, 0, 0, 1, 0, 0, 1, 1, 0.1, 0, 1, 0}, 0.2, 0},
      {"collinear first corner", {0, 0, 0, 1, 0, 0, 1, 1, 0, -1, 0, 0}, 10.0, 1},
  };
  // The lifted corner of the bent quad is 0.1 high, between the limits 0.005 and 0.2, so the same
  // face gives 1 and then 0. The last case lies wholly in z = 0 and still gives 1 at a limit of
  // 10: its first corner has no normal to measure from.
  for (const Case &c : cases) {
    Mesh *mesh = MeshCreate();
    FaceAt(mesh, c.xyz);
    auto line = AddLine(mesh, 3);
    MeshNewPolygon(mesh, OpenType(), 3, line.data(), 0);  // curves never spoil flatness
    // The visitor takes a pointer to a mutable double, and the case is const, so it gets a copy.
    double limit = c.limit;
    EXPECT_EQ(CountFlat(mesh, &limit), c.want) << c.what;
    MeshDestroy(mesh);
  }
}

TEST(PolygonMeasures, CountAndDeleteVisitors) {
  // Three quads a side make 9 polygons on 4 by 4 = 16 points. The count visitor adds to the
  // integer it is handed, so both counters must start at zero.
  Mesh *mesh = QuadGrid(3);
  int32_t points = 0, polygons = 0;
  MeshEnumerateVrts(mesh, 0, (MeshVrtVisitFunc)ElementCountVisit, &points, nullptr, nullptr);
  MeshEnumeratePols(mesh, 0, nullptr, (MeshPolVisitFunc)ElementCountVisit, &polygons, nullptr,
                    nullptr);
  EXPECT_EQ(points, 16);
  EXPECT_EQ(polygons, 9);
  // Deleting while walking, as a deletion of many elements does: in one batch.
  int32_t deleted = 0;
  MeshBatchBegin(mesh);
  MeshEnumeratePols(mesh, 0, nullptr, (MeshPolVisitFunc)PolygonDeleteVisit, mesh, &deleted,
                    nullptr);
  // The points go after the polygons that use them. The null in the counter's place shows that
  // this visitor can do without one.
  MeshEnumerateVrts(mesh, 0, (MeshVrtVisitFunc)VertexDeleteVisit, mesh, nullptr, nullptr);
  MeshBatchEnd(mesh);
  EXPECT_EQ(deleted, 9);
  EXPECT_EQ(MeshNumPols(mesh), 0u);
  EXPECT_EQ(MeshNumVrts(mesh), 0u);
  MeshDestroy(mesh);
}

TEST(PolygonMeasures, BoundPointsOfOnePoint) {
  Mesh *mesh = MeshCreate();
  auto pts = AddPoints(mesh, {1, 2, 3});
  Polygon *p = MeshNewPolygon(mesh, Face(), 1, pts.data(), 0);
  // Zeroed first because the visitor accumulates in the record across calls: the count, the first
  // and second points and the box are read back from it after the fit.
  PolygonBoundRecord rec = {};
  rec.mesh = mesh;
  rec.polygon = p;
  OBBox box;
  OBBoxMakeByEnum(&box, (OBBoxEnumFn)PolygonBoundPoints, &rec);
  // With a single point, the first and second points are the same one, and the box shrinks to (1,
  // 2, 3).
  EXPECT_EQ(rec.first, pts[0]);
  EXPECT_EQ(rec.second, pts[0]);
  EXPECT_GE(rec.count, 2);  // one per pass of the fit
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(rec.box.minimum[k], k + 1.0);
    EXPECT_EQ(rec.box.maximum[k], k + 1.0);
  }
  MeshDestroy(mesh);
}

TEST(PolygonMeasures, OrientedBoundsOfOneAndTwoPoints) {
  Mesh *mesh = MeshCreate();
  auto pts = AddPoints(mesh, {0, 0, 0, 2, 0, 0, 0, 2, 0});
  Vertex *seg[] = {pts[0], pts[1]};
  Polygon *two = MeshNewPolygon(mesh, OpenType(), 2, seg, 0);
  Polygon *one = MeshNewPolygon(mesh, OpenType(), 1, pts.data(), 0);
  MeshNewPolygon(mesh, Face(), 3, pts.data(), 0);  // gives point 0 the normal (0, 0, 1)
  OBBox box;
  // These axes are not unit vectors: the first is the segment itself, of length 2, and the second
  // has length 4 = 2 * 2, the cross product of the third axis (0, 0, 2) with the first.
  PolygonGetOrientedBound(mesh, two, &box);
  ExpectVector(box.axis[0], 2, 0, 0, "segment's first axis");
  ExpectVector(box.axis[1], 0, 4, 0, "segment's second axis");
  ExpectVector(box.axis[2], 0, 0, 2, "segment's third axis");
  EXPECT_DOUBLE_EQ(box.centre.x, 1);
  // One point has no direction of its own, so the frame must come from elsewhere: its third axis
  // equals the normal that the triangle made above gives to point 0.
  PolygonGetOrientedBound(mesh, one, &box);
  ExpectVector(box.axis[0], 1, 0, 0, "point's first axis");
  ExpectVector(box.axis[1], 0, 1, 0, "point's second axis");
  ExpectVector(box.axis[2], 0, 0, 1, "point's third axis");
  MeshDestroy(mesh);
}

// Every face of every fixture: the box is that of the float positions, the tolerance
// follows from it, and the sphere and the oriented box hold every point.
TEST(PolygonMeasures, BoundsHoldEveryPoint) {
  for (const std::string &name : FixtureNames()) {
    SCOPED_TRACE(name);
    FixtureMesh f = LoadFixture(name);
    for (Polygon *p : f.polygons) {
      BBox box;
      PolygonGetBound(f.mesh, p, &box);
      // Starting from the infinities lets the first point set both ends, so no case is needed for
      // it.
      double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
      for (uint32_t i = 0; i < p->vertexCount; i++) {
        // Read as floats because the box is compared for exact equality; widening a float to
        // double loses nothing, while the double positions could differ in the last digits.
        float q[3];
        MeshVertexPosF(f.mesh, p->vertices[i], q);
        for (int k = 0; k < 3; k++)
          lo[k] = fmin(lo[k], q[k]), hi[k] = fmax(hi[k], q[k]);
      }
      double far = 0;
      for (int k = 0; k < 3; k++) {
        EXPECT_EQ(box.minimum[k], lo[k]);
        EXPECT_EQ(box.maximum[k], hi[k]);
        // The centre is the middle of the box, not the mean of the points.
        EXPECT_EQ(box.centre[k], (lo[k] + hi[k]) / 2);
        far = fmax(far, fmax(fabs(lo[k]), fabs(hi[k])));
      }
      // The tolerance grows with the coordinate farthest from zero, not with the size of the face:
      // 3.36 gives 1e-6. Below 3.36e-4 the floor of 1e-10 takes over.
      EXPECT_DOUBLE_EQ(PolygonGetTolerance(f.mesh, p), fmax(far / 3360000, 1e-10));
      Vector c;
      double r = PolygonGetSphere(f.mesh, p, &c);
      OBBox ob;
      PolygonGetOrientedBound(f.mesh, p, &ob);
      for (uint32_t i = 0; i < p->vertexCount; i++) {
        double q[3];
        MeshVertexPos(f.mesh, p->vertices[i], q);
        Vector d = {q[0] - c.x, q[1] - c.y, q[2] - c.z};
        EXPECT_LE(sqrt(d.x * d.x + d.y * d.y + d.z * d.z), r + 1e-6);
        d = {q[0] - ob.centre.x, q[1] - ob.centre.y, q[2] - ob.centre.z};
        for (int k = 0; k < 3; k++) {
          const Vector &a = ob.axis[k];
          // The projection below is a distance only if the axis has unit length, so that is
          // checked first.
          EXPECT_NEAR(a.x * a.x + a.y * a.y + a.z * a.z, 1, 1e-9);
          // The extent is the full width along the axis, so a point may lie at most half of it
          // from the centre.
          EXPECT_LE(fabs(d.x * a.x + d.y * a.y + d.z * a.z), ob.extent[k] / 2 + 1e-9);
        }
      }
    }
    MeshDestroy(f.mesh);
  }
}

// The UV centre of each face: the mean of its corners' texture coordinates.
const char kUVOracle[] = R"(
import tinyobjloader
reader = tinyobjloader.ObjReader()
config = tinyobjloader.ObjReaderConfig()
config.triangulate = False
reader.ParseFromFile(sys.stdin.read().strip(), config)
uv = np.array(reader.GetAttrib().texcoords, dtype=np.float32).reshape(-1, 2)
for shape in reader.GetShapes():
    ind = [i.texcoord_index for i in shape.mesh.indices]
    at = 0
    for n in shape.mesh.num_face_vertices:
        print(*uv[ind[at:at + n]].astype(np.float64).mean(axis=0))
        at += n
)";

TEST(PolygonMeasures, UVCentres) {
  for (const char *name : {"cube", "sphere"}) {
    SCOPED_TRACE(name);
    std::vector<double> o =
        RunPythonOracle((std::string(kPyFixtures) + kUVOracle).c_str(), FixturePath(name));
    FixtureMesh f = LoadFixture(name);
    // The oracle prints u and v for each face in file order. The sizes must agree before o is
    // indexed by twice the face number.
    ASSERT_EQ(o.size(), 2 * f.polygons.size());
    for (size_t i = 0; i < f.polygons.size(); i++) {
      double uv[2] = {-1, -1};
      ASSERT_EQ(PolygonGetUVCentroid(f.mesh, f.polygons[i], f.uv, uv), 1) << i;
      EXPECT_NEAR(uv[0], o[2 * i], 1e-7) << i;
      EXPECT_NEAR(uv[1], o[2 * i + 1], 1e-7) << i;
    }
    MeshDestroy(f.mesh);
  }
  // A corner without a value, and a text polygon without text data: no centre.
  Mesh *mesh = MeshCreate();
  VMap *map = VMapFindPublic(mesh, VMAP_TXUV, "uv", 1);
  auto pts = AddPoints(mesh, {0, 0, 0, 1, 0, 0, 0, 1, 0});
  Polygon *tri = MeshNewPolygon(mesh, Face(), 3, pts.data(), 0);
  Polygon *text = MeshNewPolygon(mesh, TEXTPolyType(), 3, pts.data(), 0);
  const float a[2] = {0, 0}, b[2] = {1, 0}, c[2] = {0, 1};
  VMapSet(map, pts[0], a);
  VMapSet(map, pts[1], b);
  double uv[2] = {-1, -1};
  // The third point has no value in the map yet, and one missing corner is enough to refuse the
  // centre. Once it is set, the mean is (0 + 1 + 0) / 3 in both u and v.
  EXPECT_EQ(PolygonGetUVCentroid(mesh, tri, map, uv), 0);
  VMapSet(map, pts[2], c);
  EXPECT_EQ(PolygonGetUVCentroid(mesh, tri, map, uv), 1);
  EXPECT_NEAR(uv[0], 1 / 3.0, 1e-12);
  EXPECT_NEAR(uv[1], 1 / 3.0, 1e-12);
  // The text polygon uses the same three points, which by now all have values, so the refusal
  // comes from its type and not from the map.
  EXPECT_EQ(PolygonGetUVCentroid(mesh, text, map, uv), 0);
  MeshDestroy(mesh);
}

}  // namespace
