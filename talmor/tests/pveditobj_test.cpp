// The mesh-edit start-up and the "polygonSlice" and "solidDrill" objects the
// mesh service hands out: a cube face cut through the slice's methods; the
// drill's methods with a rotated operand (the intersection's volume against
// shapely's area of the rotated square, the matrix applied to row vectors
// as numpy does); foreign objects, mesh-less objects and bad modes refused
// with nothing changed; and unbalanced shut-downs.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <brevik/guid.h>
#include <brevik/xcom.h>
#include <talmor/ikxmesh.h>
#include <talmor/pvedit.h>
#include <talmor/pvmath.h>

#include "faultinject.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

int32_t StartAll() {
  return StartInOrder({{StartMeshGeometryUnits, StopMeshGeometryUnits},
                       {IKxMeshStartup, IKxMeshShutdown},
                       {PVEditStartup, PVEditShutdown}});
}
void StopAll() {
  PVEditShutdown();
  IKxMeshShutdown();
  StopMeshGeometryUnits();
}
::testing::Environment *const gEnv = AddStartedEnvironment(StartAll, StopAll, true);

XObject Service() {
  XObject global = XObjectAllocate("global", nullptr, nullptr);
  XObject s = XObjectQuery(global, GUIDLookup("meshservice"));
  XObjectRelease(global);
  return s;
}

// A tool object made by the mesh service (slot 18: slice, 19: drill).
XObject Make(int slot) {
  XObject service = Service();
  EXPECT_NE(service, nullptr);
  XObject made = nullptr;
  EXPECT_EQ(XCOM_METHOD(service, slot, KxResult (*)(XObject, XObject *))(service, &made), 0);
  XObjectRelease(service);
  return made;
}

std::vector<Vertex *> Cube(Mesh *m, double lo, double hi, std::vector<Polygon *> *faces) {
  std::vector<Vertex *> v;
  for (int i = 0; i < 8; i++) {
    double p[3] = {i & 1 ? hi : lo, i & 2 ? hi : lo, i & 4 ? hi : lo};
    v.push_back(MeshNewVertex(m, p));
  }
  const int f[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                       {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (auto &q : f) {
    Vertex *w[4] = {v[q[0]], v[q[1]], v[q[2]], v[q[3]]};
    Polygon *p = MeshNewPolygon(m, Face(), 4, w, 0);
    if (faces)
      faces->push_back(p);
  }
  return v;
}

double Volume(Mesh *m) {
  double vol = 0;
  for (Polygon *p : LivePolygons(m)) {
    float a[3], b[3], c[3];
    MeshVertexPosF(m, p->vertices[0], a);
    for (int k = 1; k + 1 < p->vertexCount; k++) {
      MeshVertexPosF(m, p->vertices[k], b);
      MeshVertexPosF(m, p->vertices[k + 1], c);
      vol += (a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
              a[2] * (b[0] * c[1] - b[1] * c[0])) /
             6.0;
    }
  }
  return vol;
}

using SetAxisFn = KxResult (*)(XObject, int32_t);
using StartFn = KxResult (*)(XObject, XObject, Polygon *, uint32_t);
using KnifeFn = KxResult (*)(XObject, const Vector *, const Vector *);
using DoneFn = KxResult (*)(XObject);
using ClearFn = KxResult (*)(XObject);
using AddMeshFn = KxResult (*)(XObject, XObject, const Matrix4 *);
using ExecuteFn = KxResult (*)(XObject, XObject, const Matrix4 *, uint32_t, uint32_t, const char *,
                               XObject);

// The slice's methods cut the bottom face of a cube into two; a foreign
// object and a mesh-less mesh object are refused.
TEST(PolygonSliceObject, CutsACubeFaceThroughItsMethods) {
  XObject slice = Make(18);
  ASSERT_NE(slice, nullptr);
  EXPECT_STREQ(XObjectType(slice), "polygonSlice");
  ASSERT_NE(SliceFromExport(slice), nullptr);
  Mesh *m = MeshCreate();
  std::vector<Polygon *> faces;
  Cube(m, 0, 2, &faces);
  XObject mo = MeshToExportNEW(m, 1);
  EXPECT_EQ(SliceFromExport(mo), nullptr);
  EXPECT_EQ(XCOM_METHOD(slice, 5, StartFn)(slice, mo, faces[0], 1), 0);
  Vector a = {-1, 1, 0}, b = {3, 1, 0};
  EXPECT_EQ(XCOM_METHOD(slice, 6, KnifeFn)(slice, &a, &b), 0);
  EXPECT_EQ(XCOM_METHOD(slice, 7, DoneFn)(slice), 1);
  EXPECT_EQ(MeshNumPols(m), 7u);
  EXPECT_NEAR(Volume(m), 8, 1e-6);
  // Refusals change nothing.
  EXPECT_EQ(XCOM_METHOD(slice, 5, StartFn)(mo, mo, faces[1], 1), (KxResult)0x80000000u);
  XObject empty = MeshToExportNEW(nullptr, 1);
  EXPECT_EQ(XCOM_METHOD(slice, 5, StartFn)(slice, empty, faces[1], 1), (KxResult)0x80000000u);
  EXPECT_EQ(MeshNumPols(m), 7u);
  XObjectRelease(empty);
  XObjectRelease(mo);
  XObjectRelease(slice);
  MeshDestroy(m);
}

// The drill's methods: a cube [1,3]^3 added with a matrix that turns it 30
// degrees about z and moves it along x (row vectors, p' = p M), intersected
// with [0,2]^3: the prism of height 1 over the overlap of the squares, whose
// area shapely gives for the square moved by numpy's p @ M.
TEST(SolidDrillObject, RotatedOperandIntersectsAsNumpyTurnsIt) {
  const double c = cos(M_PI / 6), s = sin(M_PI / 6), tx = 0.3;
  Matrix4 rot = {{{c, s, 0, 0}, {-s, c, 0, 0}, {0, 0, 1, 0}, {tx, 0, 0, 1}}};
  std::vector<double> area = RunPythonOracle(R"(
import sys
import numpy as np
from shapely.geometry import Polygon
c, s, tx = [float(x) for x in sys.stdin.read().split()]
M = np.array([[c, s, 0, 0], [-s, c, 0, 0], [0, 0, 1, 0], [tx, 0, 0, 1]])
sq = np.array([[1, 1, 1, 1], [3, 1, 1, 1], [3, 3, 1, 1], [1, 3, 1, 1]]) @ M
print('%.17g' % Polygon([(0, 0), (2, 0), (2, 2), (0, 2)]).intersection(Polygon(sq[:, :2])).area)
)",
                                             std::to_string(c) + " " + std::to_string(s) + " " +
                                                 std::to_string(tx));
  ASSERT_EQ(area.size(), 1u);
  XObject drill = Make(19);
  ASSERT_NE(drill, nullptr);
  EXPECT_STREQ(XObjectType(drill), "solidDrill");
  Mesh *target = MeshCreate(), *operand = MeshCreate();
  Cube(target, 0, 2, nullptr);
  Cube(operand, 1, 3, nullptr);
  XObject to = MeshToExportNEW(target, 1), oo = MeshToExportNEW(operand, 1);
  XObject empty = MeshToExportNEW(nullptr, 1);
  // Refused: a mesh-less operand, a mode past 7, a foreign object.
  EXPECT_EQ(XCOM_METHOD(drill, 4, AddMeshFn)(drill, empty, nullptr), (KxResult)0x80000000u);
  EXPECT_EQ(XCOM_METHOD(drill, 5, ExecuteFn)(drill, to, nullptr, 0, 9, nullptr, nullptr),
            (KxResult)0x80000000u);
  EXPECT_EQ(XCOM_METHOD(drill, 3, ClearFn)(to), (KxResult)0x80000000u);
  EXPECT_EQ(MeshNumPols(target), 6u);
  EXPECT_EQ(XCOM_METHOD(drill, 4, AddMeshFn)(drill, oo, &rot), 0);
  // A monitor object without the "monitor" interface: the drill runs without one.
  EXPECT_EQ(XCOM_METHOD(drill, 5, ExecuteFn)(drill, to, nullptr, 0, 5, nullptr, oo), 0);
  EXPECT_NEAR(Volume(target), area[0], 1e-5);
  EXPECT_EQ(MeshNumPols(operand), 6u);  // the operand itself is never cut
  XObjectRelease(empty);
  XObjectRelease(to);
  XObjectRelease(oo);
  XObjectRelease(drill);
  MeshDestroy(target);
  MeshDestroy(operand);
}

// With the environment's start, two more starts and four stops: the last
// stop finds the count at 0 and changes nothing (the meta-data the
// environment started stays up); the next start works.
TEST(PVEditStartup, UnbalancedShutdownsChangeNothing) {
  EXPECT_EQ(PVEditStartup(), 1);
  EXPECT_EQ(PVEditStartup(), 1);
  PVEditShutdown();
  PVEditShutdown();
  PVEditShutdown();
  PVEditShutdown();  // at 0: nothing
  Mesh *m = MeshCreate();
  Cube(m, 0, 1, nullptr);
  EXPECT_NE(MeshPPValidate(m), nullptr);
  EXPECT_EQ(PVEditStartup(), 1);
  XObject slice = Make(18);
  EXPECT_NE(slice, nullptr);
  XObjectRelease(slice);
  EXPECT_NE(MeshPPValidate(m), nullptr);
  MeshDestroy(m);
}

}  // namespace
