// The mesh plug-in interfaces: the start-up's aliases, classes and counted
// second call, every failed allocation of a first start taken back, the
// change mask both ways, listeners of both generations on a mesh, the
// translators seen from a C plug-in through a recording object, and the
// mesh service's answers, and the point, polygon, edge and vertex map
// accessors.
#include <gtest/gtest.h>

#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/port.h>
#include <brevik/exotype.h>
#include <brevik/undo.h>

#include "faultinject.h"
#include "meshobj.h"
#include "meshfixture.h"
#include "meshplugin.h"
#include "meshtest.h"
#include "pyoracle.h"
#include "talmor/mesh.h"
#include "talmor/ikxmesh.h"
#include "talmor/imesh.h"
#include "talmor/poly.h"
#include "talmor/pvmath.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <thread>
#include <sstream>
#include <set>
#include <strings.h>
#include <string>
#include <vector>

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

// Starts the unit once for a test and stops it at the end.
struct Started {
  Started() {
    EXPECT_EQ(Catch([] { EXPECT_EQ(IKxMeshStartup(), 1); }), 0);
    EXPECT_EQ(MeshPlugRegister(), 1);
  }
  ~Started() { IKxMeshShutdown(); }
};

XObject Service() {
  XObject global = XObjectAllocate("global", nullptr, nullptr);
  XObject s = XObjectQuery(global, GUIDLookup("meshservice"));
  XObjectRelease(global);
  return s;
}

template <class F>
F Slot(XObject o, int slot) {
  return XCOM_METHOD(o, slot, F);
}
#define SVC(s, name) Slot<IKxMeshService_##name##Func>(s, IKXMESHSERVICE_SLOT_##name)

TEST(IKxMeshStart, AliasesClassesAndACountedSecondCall) {
  Started on;
  const struct {
    const char *alias, *text;
  } kAliases[] = {
      {"meshservice", "82B739EC-F92E-4CC9-A5FB-584A866D5897"},
      {"mesh3", "8C7F1CF3-8CE8-4395-9324-A16DD63B4AFE"},
      {"mesh2", "A9E30646-D729-4850-B4C4-F00A5E93FE25"},
      {"mesh", "1F1BB7BF-A862-4810-95FF-3346AF738209"},
      {"point", "37B477FE-ED3C-4EDC-A4A8-9BB24F58A4E6"},
      {"polygon2", "DD64141D-DC92-4348-B45B-F73FC64F1E52"},
      {"polygon", "5839056D-28BF-4D72-8A26-E4AA00DA788F"},
      {"edge", "19A44432-E2CF-4BCF-9EA6-D696E7A0F16E"},
      {"meshmap", "2AEBA454-2AC4-4F1E-B892-7A16F7601030"},
      {"meshoperation2", "71D124CB-8D2A-4E5A-814D-3921D9986D3A"},
      {"meshmetadata", "2C6633EE-BFB0-41B5-BB36-2B1EBE310D3E"},
      {"meshxtradata", "A9CC9F05-AB4F-45AD-AEB0-F3A2D1F66A98"},
  };
  for (const auto &a : kAliases) {
    GUID want;
    ASSERT_NE(GUIDDecode(&want, a.text), nullptr) << a.text;
    const GUID *got = GUIDLookup(a.alias);
    ASSERT_NE(got, nullptr) << a.alias;
    EXPECT_EQ(GUIDCompare(got, &want), 0) << a.alias;
  }
  // The older operation interface is a member of the newer one's class; the meta-data interface is a class.
  EXPECT_EQ(GUIDClassPtr(GUIDLookup("98103095-54AC-45CD-8685-84614D996AC2")), GUIDLookup("meshoperation2"));
  EXPECT_EQ(GUIDClassPtr(GUIDLookup("meshmetadata")), GUIDLookup("meshmetadata"));
  // The classes this unit defines, the service on the global object, IKxMesh3 on a mesh object.
  for (const char *type : {"meshservice.sq", "acc.point", "acc.polygon", "acc.edge", "acc.vmap"})
    EXPECT_EQ(XCOMObjectDefined(type), 1) << type;
  XObject s = Service();
  ASSERT_NE(s, nullptr);
  XObjectRelease(s);
  Mesh *m = MeshCreate();
  XObject o = MeshToExportNEW(m, 1);
  EXPECT_STREQ(XObjectType(o), "mesh.rw");
  EXPECT_EQ(MeshExtractNEW(o), m);
  XObject m2 = XObjectQuery(o, GUIDLookup("mesh2"));
  EXPECT_NE(m2, nullptr);  // the older forms through the translators
  EXPECT_EQ(MeshExtractNEW(m2), m);
  XObjectRelease(m2);
  XObjectRelease(o);
  o = MeshToExportNEW(m, 0);
  EXPECT_STREQ(XObjectType(o), "mesh.ro");
  XObjectRelease(o);
  MeshDestroy(m);

  // A second call registers nothing: it allocates nothing at all.
  FaultRun r = RunWithAllocationBudget([](void *) { EXPECT_EQ(IKxMeshStartup(), 1); }, nullptr, 0);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.counts.injected, 0);
  IKxMeshShutdown();
}

// The whole registration answers: the service, the accessor classes, a
// mesh object's IKxMesh3 and the older form the translator presents on it.
bool StartedInFull() {
  XObject s = Service();
  bool full = s && XCOMObjectDefined("acc.vmap") && XCOMObjectDefined("meshservice.sq");
  XObjectRelease(s);
  Mesh *m = MeshCreate();
  XObject o = MeshToExportNEW(m, 1);
  XObject older = o ? XObjectQuery(o, GUIDLookup("mesh")) : nullptr;
  full = full && o && older && MeshExtractNEW(older) == m;
  XObjectRelease(older);
  XObjectRelease(o);
  MeshDestroy(m);
  return full;
}

// Each allocation of a first start fails in turn, on an object model of
// its own started without the mesh library (so the first start does all
// its work): the failure reaches the caller's frame, the count is back at
// 0, and the next call starts in full (what was registered lives with the
// object model).
TEST(IKxMeshStart, AFailureAtEachAllocationLeavesAStateALaterCallCompletes) {
  StopMeshUnits();
  ASSERT_TRUE(XCOMStartup() && PortsStartup() && ExoTypeStartup() && UndoSysStartup());
  int64_t budget = 0;
  for (;; budget++) {
    FaultRun r = RunWithAllocationBudget([](void *) { IKxMeshStartup(); }, nullptr, budget);
    if (r.counts.injected == 0)
      break;
    ASSERT_LT(r.code, 0) << budget;  // passed on to the caller's frame
    // The count is back at 0: the next call does the work again.
    FaultRun again = RunWithAllocationBudget([](void *) { ASSERT_EQ(IKxMeshStartup(), 1); }, nullptr,
                                             INT64_MAX / 2);
    ASSERT_EQ(again.code, 0) << budget;
    ASSERT_GT(again.counts.allocations, 0) << budget;
    ASSERT_TRUE(StartedInFull()) << budget;
    IKxMeshShutdown();
    ASSERT_LT(budget, 5000);
  }
  EXPECT_GT(budget, 20);
  IKxMeshShutdown();
  UndoSysShutdown();
  ExoTypeShutdown();
  PortsShutdown();
  XCOMShutdown();
  ASSERT_EQ(StartMeshUnits(), 1);
}

TEST(IKxMeshMask, EveryElevenBitMaskRoundTripsAndOtherBitsDrop) {
  for (uint32_t m = 0; m < (1u << 11); m++)
    ASSERT_EQ(MeshSDKChangeMaskFromInternal(MeshSDKChangeMask(m)), m) << m;
  for (uint32_t bit : {0x0008u, 0x0040u, 0x1000u, 0x2000u, 0x4000u})
    EXPECT_EQ(MeshSDKChangeMaskFromInternal(bit), 0u) << bit;
  EXPECT_EQ(MeshSDKChangeMask(0xFFFFF800u), 0u);
}

TEST(IKxMeshListen, BothGenerationsOnAMeshPort) {
  Started on;
  int32_t destroys = 0, changes = 0, olderDestroys = 0;
  uint32_t mask = 0xFFFF;
  XObject newer = MeshPlugListener(&destroys, &changes, &mask);
  XObject older = MeshPlugOlderListener(&olderDestroys);
  Mesh *m = MeshCreate();
  ASSERT_EQ(PortAttachObject((Port *)MeshPort(m), newer), 1);
  ASSERT_EQ(PortAttachObject((Port *)MeshPort(m), older), 1);  // through the kind-1 listener translator
  MeshChangeEvent(m, 0x20);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(mask, 0x001u);
  MeshChangeEvent(m, 0x8);  // the map list alone: no SDK bit, mask 0
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(destroys + olderDestroys, 0);
  MeshDestroy(m);  // 0x110000: slot 3 of each, no change call
  EXPECT_EQ(destroys, 1);
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(olderDestroys, 1);
  XObjectRelease(newer);
  XObjectRelease(older);
}

TEST(IKxMeshTranslate, OlderInterfacesReachTheNewerSlotsWithTheSameArguments) {
  Started on;
  MeshPlugCall c[16];
  int32_t n = MeshPlugCallOlder(c, 16);
  ASSERT_EQ(n, 14);
  const MeshPlugCall &results = c[12], &addr = c[13];
  ASSERT_EQ(results.slot, -1);
  ASSERT_EQ(addr.slot, -2);
  const int64_t fake = addr.ints[0], values = addr.ints[1], points = addr.ints[2], distance = addr.ints[3];
  // {wrapped slot, integer arguments, double arguments}; 0 where not recorded.
  const struct {
    int32_t slot;
    int64_t ints[4];
    double doubles[2];
  } want[12] = {
      {3, {0}, {0, 0}},  // the count pointer is checked below
      {37, {7}, {0.625, 0}},
      {39, {0}, {0, 0}},
      {40, {fake, 0x3FF07F}, {0, 0}},
      {41, {0}, {0, 0}},
      {28, {5}, {0, 0}},
      {38, {0}, {0, 0}},
      {39, {0}, {0, 0}},
      {18, {0x11, 0x22, values}, {0, 0}},
      {20, {0x46414345, points, 3, 1}, {0, 0}},
      {33, {distance}, {0.375, -2.5}},
      {45, {0x10002, fake}, {1.25, -0.5}},
  };
  for (int i = 0; i < 12; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c[i].slot, want[i].slot);
    for (int k = i == 0 ? 1 : 0; k < 4; k++)
      EXPECT_EQ(c[i].ints[k], want[i].ints[k]) << k;
    EXPECT_EQ(c[i].doubles[0], want[i].doubles[0]);
    EXPECT_EQ(c[i].doubles[1], want[i].doubles[1]);
  }
  EXPECT_NE(c[0].ints[0], 0);
  // Results come back unchanged: the count, the clear's code, the map's 1, the new polygon.
  EXPECT_EQ(results.ints[0], 17);
  EXPECT_EQ(results.ints[1], 5);
  EXPECT_EQ(results.ints[2], 1);
  EXPECT_EQ(results.ints[3], 0x5150);
}

TEST(IKxMeshService, MarkModesAndMapTypes) {
  Started on;
  XObject s = Service();
  ASSERT_NE(s, nullptr);
  const struct {
    const char *set, *clear;
    KxResult rc;
    uint32_t mode;
  } kModes[] = {
      {"select", "hide", 0, 0x80001000u},
      {"", "", 0, 0},
      {nullptr, nullptr, 0, 0},
      {"  select\tlock ", "user0 user7", 0, 0x00813000u},
      {"delta halo", nullptr, 0, 0x4400u},
      {"select nosuch", "hide", (KxResult)0x80000017, 0xDEADu},
      {"user3", "bogus", (KxResult)0x80000017, 0xDEADu},
  };
  for (const auto &k : kModes) {
    uint32_t mode = 0xDEAD;
    EXPECT_EQ(SVC(s, ComposeMarkMode)(s, k.set, k.clear, &mode), k.rc) << k.set;
    EXPECT_EQ(mode, k.mode) << (k.set ? k.set : "null");
  }
  EXPECT_EQ(SVC(s, ScriptQueryStub)(s), (KxResult)0x80000001);
  const uint32_t epck = MESH_CODE('E', 'P', 'C', 'K'), txuv = MESH_CODE('T', 'X', 'U', 'V'), none = 0x12345678;
  EXPECT_EQ(SVC(s, MapTypeIsEdgeMap)(s, epck), 0);
  EXPECT_EQ(SVC(s, MapTypeIsEdgeMap)(s, txuv), 1);
  EXPECT_EQ(SVC(s, MapTypeIsEdgeMap)(s, none), (KxResult)0x80000017);
  EXPECT_EQ(SVC(s, MapTypeIsContinuous)(s, none), (KxResult)0x80000017);
  uint32_t dim = 0, type = 0;
  const char *name = nullptr;
  EXPECT_EQ(SVC(s, MapTypeDimension)(s, txuv, &dim), 0);
  EXPECT_EQ(dim, (uint32_t)VMapTypeDimension(txuv));
  EXPECT_EQ(SVC(s, MapTypeToName)(s, txuv, &name), 0);
  EXPECT_STREQ(name, VMapTypeName(txuv));
  EXPECT_EQ(SVC(s, MapTypeFromName)(s, name, &type), 0);
  EXPECT_EQ(type, txuv);
  EXPECT_EQ(SVC(s, MapTypeFromName)(s, "no such map type", &type), (KxResult)0x80000017);
  EXPECT_EQ(SVC(s, MapTypeDimension)(s, none, &dim), (KxResult)0x80000017);
  XObjectRelease(s);
}

TEST(IKxMeshService, ScratchMeshesWrappingAndObjectsThatAreNoMesh) {
  Started on;
  XObject s = Service();
  ASSERT_NE(s, nullptr);
  XObject scratch = nullptr;
  ASSERT_EQ(SVC(s, CreateScratchMesh)(s, &scratch), 0);
  EXPECT_STREQ(XObjectType(scratch), "mesh.rw");
  Mesh *m = SVC(s, UnwrapMesh)(s, scratch);
  ASSERT_NE(m, nullptr);
  int32_t destroys = 0, changes = 0;
  uint32_t mask = 0;
  XObject watch = MeshPlugListener(&destroys, &changes, &mask);
  ASSERT_EQ(PortAttachObject((Port *)MeshPort(m), watch), 1);
  // A scratch mesh has no item; the out argument stays as it was.
  XObject item = (XObject)&mask;
  EXPECT_EQ(SVC(s, ItemOfMesh)(s, scratch, &item), (KxResult)0x80000000);
  EXPECT_EQ(item, (XObject)&mask);
  XObject surface = (XObject)&mask;
  EXPECT_EQ(SVC(s, SurfaceOfMesh)(s, scratch, nullptr, &surface), (KxResult)0x80000000);
  EXPECT_EQ(surface, nullptr);
  XObjectRelease(scratch);  // its last release destroys the mesh
  EXPECT_EQ(destroys, 1);
  XObjectRelease(watch);

  // Wrapping: a read-only object over the mesh, which stays the caller's.
  Mesh *own = MeshCreate();
  XObject wrapped = nullptr;
  ASSERT_EQ(SVC(s, WrapMesh)(s, own, &wrapped), 0);
  EXPECT_STREQ(XObjectType(wrapped), "mesh.ro");
  EXPECT_EQ(SVC(s, UnwrapMesh)(s, wrapped), own);
  XObjectRelease(wrapped);
  EXPECT_EQ(SVC(s, WrapMesh)(s, nullptr, &wrapped), (KxResult)0x80000003);
  EXPECT_EQ(wrapped, nullptr);

  // Objects that are no mesh object: no mesh, a bad argument or the method's "no mesh".
  XObject global = XObjectAllocate("global", nullptr, nullptr);
  for (XObject other : {s, global}) {
    EXPECT_EQ(SVC(s, UnwrapMesh)(s, other), nullptr);
    EXPECT_EQ(MeshExtractNEW(other), nullptr);
    EXPECT_EQ(MeshExtractTake(other), nullptr);
    XObject out = nullptr;
    EXPECT_EQ(SVC(s, ItemOfMesh)(s, other, &out), (KxResult)0x80000000);
    EXPECT_EQ(SVC(s, MetaDataOfMesh)(s, other, "x", &out), (KxResult)0x80000003);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(SVC(s, IsProceduralMeshItem)(s, other), (KxResult)0x80000003);
  }
  EXPECT_EQ(SVC(s, UnwrapMesh)(s, nullptr), nullptr);
  XObjectRelease(global);
  MeshDestroy(own);
  XObjectRelease(s);
}

}  // namespace

// ---- The mesh interface and the point accessor, called through their tables ----------------

namespace {

#define M3(o, name) Slot<IKxMesh3_##name##Func>(o, IKXMESH3_SLOT_##name)
#define PT(o, name) Slot<IKxPoint_##name##Func>(o, IKXPOINT_SLOT_##name)
const KxResult kFailed = (KxResult)0x80000000u, kBadArg = (KxResult)0x80000003u;
const KxResult kReadOnly = (KxResult)0x80000009u, kRange = (KxResult)0x80000015u;

// The unit cube from (0,0,0) to (1,1,1) plus one free point at (5,5,5): eight corners, six FACE quads.
struct CubeMesh {
  Mesh *m = MeshCreate();
  Vertex *v[9];
  Polygon *faces[6];
  CubeMesh() {
    for (int i = 0; i < 8; i++) {
      const double p[3] = {double(i & 1), double((i >> 1) & 1), double((i >> 2) & 1)};
      v[i] = MeshNewVertex(m, p);
    }
    const double far[3] = {5, 5, 5};
    v[8] = MeshNewVertex(m, far);
    const int quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (int f = 0; f < 6; f++) {
      Vertex *q[4] = {v[quads[f][0]], v[quads[f][1]], v[quads[f][2]], v[quads[f][3]]};
      faces[f] = MeshNewPolygon(m, PolyTypeCodeLookup(MESH_CODE('F', 'A', 'C', 'E')), 4, q, 0);
    }
  }
  ~CubeMesh() { MeshDestroy(m); }
};

// A visitor object: counts its calls and fails with its code from call number failAt on.
struct VisitCount {
  int32_t calls, failAt;
  KxResult code;
  XObject accessor;
  KxPointID seen[16];
};
KxResult VisitEvaluate(XObject self) {
  VisitCount *c = *(VisitCount **)((XCOMInstance *)self->instance)->data;
  if (c->calls < 16)
    c->seen[c->calls] = PT(c->accessor, Current)(c->accessor);
  return ++c->calls >= c->failAt ? c->code : 0;
}
XObject Visitor(VisitCount *c) {
  static XCOMMethod methods[4];
  if (!XCOMObjectDefined("test.visitor")) {
    methods[3] = (XCOMMethod)VisitEvaluate;
    XCOMDefineObject("test.visitor", nullptr);
    XCOMSetPacket("test.visitor", sizeof c, nullptr, nullptr);
    XCOMAddInterface("test.visitor", GUIDLookup(IKXVISITOR_IID_TEXT), methods);
  }
  return XObjectAllocate("test.visitor", &c, GUIDLookup(IKXVISITOR_IID_TEXT));
}

XObject NewPoints(XObject mesh);

// The cube under a writable mesh object and a point accessor made from it.
struct CubePoints {
  Started on;
  CubeMesh c;
  XObject rw = MeshToExportNEW(c.m, 1);
  XObject a = NewPoints(rw);
  ~CubePoints() {
    XObjectRelease(a);
    XObjectRelease(rw);
  }
};

XObject NewPoints(XObject mesh) {
  XObject a = nullptr;
  EXPECT_EQ(M3(mesh, NewPointAccessor)(mesh, &a), 0);
  return a;
}

}  // namespace

TEST(IKxMeshObject, CountsBoxesTagsAndTheWriteTest) {
  Started on;
  CubeMesh c;
  XObject rw = MeshToExportNEW(c.m, 1), ro = MeshToExportNEW(c.m, 0);
  int32_t n = -1;
  const struct {
    int slot;
    int32_t want;
  } kCounts[] = {
      {IKXMESH3_SLOT_PointCount, 9},
      {IKXMESH3_SLOT_PolygonCount, 6},
      {IKXMESH3_SLOT_EdgeCount, 12},  // a cube's twelve edges
  };
  for (const auto &k : kCounts) {
    EXPECT_EQ(Slot<IKxMesh3_PointCountFunc>(ro, k.slot)(ro, &n), 0) << k.slot;
    EXPECT_EQ(n, k.want) << k.slot;
  }
  EXPECT_EQ(M3(ro, MostPolygonsAtPoint)(ro, 0, &n), 0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(M3(ro, LargestPolygonSize)(ro, 0, &n), 0);
  EXPECT_EQ(n, 4);

  // The box of the points passing a mark mode: corners 1 (1,0,0) and 3 (1,1,0) carry mark 0x1.
  c.v[1]->hdr.marks |= 1;
  c.v[3]->hdr.marks |= 1;
  BBox box;
  EXPECT_EQ(M3(ro, BoundingBox)(ro, 0x1, &box), 0);
  const double lo[3] = {1, 0, 0}, hi[3] = {1, 1, 0};
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(box.minimum[k], lo[k]) << k;
    EXPECT_EQ(box.maximum[k], hi[k]) << k;
    EXPECT_EQ(box.extent[k], hi[k] - lo[k]) << k;
    EXPECT_EQ(box.centre[k], (hi[k] + lo[k]) / 2) << k;
  }
  // Points lacking mark 0x1 (high half): the other six corners and the free point.
  EXPECT_EQ(M3(ro, BoundingBox)(ro, 0x10000, &box), 0);
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(box.minimum[k], 0.0);
    EXPECT_EQ(box.maximum[k], 5.0);
  }

  // Every writing method refuses a read-only object and leaves the setting.
  int32_t before = -1, after = -1;
  EXPECT_EQ(M3(ro, SubdivLevel)(ro, &before), 0);
  const struct {
    const char *name;
    KxResult (*call)(XObject);
  } kWrites[] = {
      {"SetDefaultTag", [](XObject o) { return M3(o, SetDefaultTag)(o, MESH_CODE('M', 'A', 'T', 'R'), "x"); }},
      {"SetChanged", [](XObject o) { return M3(o, SetChanged)(o, 1); }},
      {"SetSubdivLevel", [](XObject o) { return M3(o, SetSubdivLevel)(o, 3); }},
      {"SetSubdivLinearUV", [](XObject o) { return M3(o, SetSubdivLinearUV)(o, 1); }},
      {"SetMultiresBoundRule", [](XObject o) { return M3(o, SetMultiresBoundRule)(o, 1); }},
      {"SetMultiresLevel", [](XObject o) { return M3(o, SetMultiresLevel)(o, 2); }},
      {"SetMultiresCurrentLevel", [](XObject o) { return M3(o, SetMultiresCurrentLevel)(o, 1); }},
  };
  for (const auto &w : kWrites)
    EXPECT_EQ(w.call(ro), kReadOnly) << w.name;
  EXPECT_EQ(M3(ro, SubdivLevel)(ro, &after), 0);
  EXPECT_EQ(after, before);
  for (const auto &w : kWrites)
    EXPECT_EQ(w.call(rw), 0) << w.name;
  EXPECT_EQ(M3(ro, SubdivLevel)(ro, &after), 0);
  EXPECT_EQ(after, 3);

  // Tag strings: distinct, sorted; an index at the count is out of range with a null text.
  PTagSet(c.faces[0], MESH_CODE('M', 'A', 'T', 'R'), "b");
  PTagSet(c.faces[1], MESH_CODE('M', 'A', 'T', 'R'), "a");
  PTagSet(c.faces[2], MESH_CODE('M', 'A', 'T', 'R'), "b");
  MeshChangeEvent(c.m, 0x46);
  const uint32_t matr = MESH_CODE('M', 'A', 'T', 'R');
  int32_t count = M3(ro, TagStringCount)(ro, matr);
  std::vector<std::string> got;
  for (int32_t i = 0; i < count; i++) {
    const char *t = nullptr;
    EXPECT_EQ(M3(ro, TagStringByIndex)(ro, matr, (uint32_t)i, &t), 0);
    got.push_back(t ? t : "(null)");
  }
  // The oracle: the faces' own tags, distinct, in case-blind order (as a user's list sorts).
  auto blind = [](const std::string &x, const std::string &y) { return strcasecmp(x.c_str(), y.c_str()) < 0; };
  std::set<std::string, decltype(blind)> want(blind);
  for (Polygon *f : c.faces)
    if (PTagGet(f, matr))
      want.insert(PTagGet(f, matr));
  EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.end()));
  const char *t = "unchanged";
  EXPECT_EQ(M3(ro, TagStringByIndex)(ro, matr, (uint32_t)count, &t), kRange);
  EXPECT_EQ(t, nullptr);

  // Displacement layers: an empty name finds none.
  EXPECT_EQ(M3(ro, DispLayerLookup)(ro, "", &n), kFailed);
  EXPECT_EQ(M3(ro, DispLayerLookup)(ro, nullptr, &n), kFailed);
  XObjectRelease(rw);
  XObjectRelease(ro);
}

TEST(IKxMeshObject, ChangeMasksSameMeshMergeTrackerAndClear) {
  Started on;
  CubeMesh c;
  XObject rw = MeshToExportNEW(c.m, 1), ro = MeshToExportNEW(c.m, 0);
  int32_t destroys = 0, changes = 0;
  uint32_t mask = 0;
  XObject watch = MeshPlugListener(&destroys, &changes, &mask);
  ASSERT_EQ(PortAttachObject((Port *)MeshPort(c.m), watch), 1);
  // SDK 0x401 is internal 0x20 | 0x80: SetChanged drops 0x80, NotifyChanged (read-only too) keeps it.
  EXPECT_EQ(M3(rw, SetChanged)(rw, 0x401), 0);
  EXPECT_EQ(mask, 0x001u);
  EXPECT_EQ(M3(ro, NotifyChanged)(ro, 0x401), 0);
  EXPECT_EQ(mask, 0x401u);
  EXPECT_EQ(MeshSDKChangeMask(0x401), 0xA0u);

  // IsSameMesh: 0 for one mesh under two objects, 1 for another mesh, 0x80000003 for no mesh object.
  CubeMesh other;
  XObject o2 = MeshToExportNEW(other.m, 0);
  XObject acc = NewPoints(ro);
  EXPECT_EQ(M3(rw, IsSameMesh)(rw, ro), 0);
  EXPECT_EQ(M3(rw, IsSameMesh)(rw, o2), 1);
  EXPECT_EQ(M3(rw, IsSameMesh)(rw, acc), kBadArg);
  EXPECT_EQ(M3(rw, IsSameMesh)(rw, nullptr), kBadArg);
  EXPECT_EQ(M3(rw, Merge)(rw, acc, 0), kBadArg);
  EXPECT_EQ(M3(acc, PointCount)(acc, nullptr), kBadArg);  // a point accessor is no mesh object

  // Merge with a type filter: a line polygon beside the six faces of the other mesh.
  Vertex *line[2] = {other.v[0], other.v[8]};
  ASSERT_NE(MeshNewPolygon(other.m, PolyTypeCodeLookup(MESH_CODE('L', 'I', 'N', 'E')), 2, line, 0), nullptr);
  const struct {
    uint32_t mode;
    bool matrix;
    int32_t points, polygons;  // added to this mesh
  } kMerges[] = {
      {0x001000, false, 9, 6},  // FACE only
      {0x080000, true, 9, 1},   // LINE only, moved by the matrix
      {0x000000, false, 9, 7},  // no type bit: every polygon
      {0x400000, false, 9, 0},  // a bit naming no type
  };
  for (const auto &k : kMerges) {
    Mesh *into = MeshCreate();
    XObject target = MeshToExportNEW(into, 1);
    Matrix4 flip;  // x mirrored: the same in either matrix convention
    memset(&flip, 0, sizeof flip);
    flip.m[0][0] = -1;
    flip.m[1][1] = flip.m[2][2] = flip.m[3][3] = 1;
    EXPECT_EQ(M3(target, MergeTransformed)(target, o2, k.matrix ? &flip : nullptr, k.mode), 0) << k.mode;
    EXPECT_EQ((int32_t)MeshNumVrts(into), k.points) << k.mode;
    EXPECT_EQ((int32_t)MeshNumPols(into), k.polygons) << k.mode;
    double lo[3] = {1e9, 1e9, 1e9};
    for (int32_t i = 0; i < (int32_t)MeshNumVrts(into); i++) {
      double p[3];
      MeshVertexPos(into, MeshVrtByIndex(into, i), p);
      lo[0] = std::min(lo[0], p[0]);
    }
    EXPECT_EQ(lo[0], k.matrix ? -5.0 : 0.0) << k.mode;
    XObjectRelease(target);
    MeshDestroy(into);
  }
  // Merge is slot 43 without a matrix.
  Mesh *into = MeshCreate();
  XObject target = MeshToExportNEW(into, 1);
  EXPECT_EQ(M3(target, Merge)(target, o2, 0x001000), 0);
  EXPECT_EQ(MeshNumPols(into), 6u);
  EXPECT_EQ(M3(target, Clear)(target), 0);
  EXPECT_EQ(MeshNumVrts(into) + MeshNumPols(into), 0u);
  XObjectRelease(target);
  MeshDestroy(into);

  XObject tracker = reinterpret_cast<XObject>(1);
  KxResult tr = M3(ro, ChangeTracker)(ro, &tracker);
  EXPECT_TRUE((tr == 0 && tracker) || (tr == kFailed && !tracker)) << std::hex << tr;
  if (tracker)
    XObjectRelease(tracker);
  XObjectRelease(acc);
  XObjectRelease(o2);
  XObjectRelease(watch);
  XObjectRelease(rw);
  XObjectRelease(ro);
}

TEST(IKxPointAccess, CurrentWriteAndArgumentChecks) {
  Started on;
  CubeMesh c;
  XObject rw = MeshToExportNEW(c.m, 1), ro = MeshToExportNEW(c.m, 0);
  XObject a = NewPoints(rw), r = NewPoints(ro);
  ASSERT_NE(a, nullptr);
  float f[3];
  double d[3] = {0, 0, 0};
  int32_t n;
  KxPointID p;
  KxPolyID q;
  KxEdgeID e;
  // Every method that needs a current point refuses a fresh accessor.
  const struct {
    const char *name;
    KxResult (*call)(XObject, float *, double *, int32_t *, KxPointID *, KxPolyID *, KxEdgeID *);
  } kCurrent[] = {
#define C(name, expr) {#name, [](XObject o, float *f, double *d, int32_t *n, KxPointID *p, KxPolyID *q, KxEdgeID *e) { (void)f, (void)d, (void)n, (void)p, (void)q, (void)e; return expr; }}
      C(MarksMatch, PT(o, MarksMatch)(o, 0)), C(ChangeMarks, PT(o, ChangeMarks)(o, 0)),
      C(Index, PT(o, Index)(o, n)), C(Position, PT(o, Position)(o, f)),
      C(Normal, PT(o, Normal)(o, nullptr, d)), C(PolygonCount, PT(o, PolygonCount)(o, n)),
      C(PolygonByIndex, PT(o, PolygonByIndex)(o, 0, q)), C(Copy, PT(o, Copy)(o, p)),
      C(Delete, PT(o, Delete)(o)), C(SetPosition, PT(o, SetPosition)(o, d)),
      C(CornerPosition, PT(o, CornerPosition)(o, f)), C(NeighbourCount, PT(o, NeighbourCount)(o, n)),
      C(NeighbourByIndex, PT(o, NeighbourByIndex)(o, 0, p)), C(EdgeCount, PT(o, EdgeCount)(o, n)),
      C(EdgeByIndex, PT(o, EdgeByIndex)(o, 0, e)), C(Symmetric, PT(o, Symmetric)(o, p)),
      C(OnSymmetryPlane, PT(o, OnSymmetryPlane)(o)), C(Part, PT(o, Part)(o, n)),
#undef C
  };
  for (const auto &k : kCurrent) {
    EXPECT_EQ(k.call(a, f, d, &n, &p, &q, &e), kFailed) << k.name;
    EXPECT_EQ(k.call(r, f, d, &n, &p, &q, &e), kFailed) << k.name;
  }
  // Writes on a read-only accessor, tested after the current point.
  EXPECT_EQ(PT(r, New)(r, d, &p), kReadOnly);
  EXPECT_EQ(PT(r, Select)(r, (KxPointID)c.v[2]), 0);
  EXPECT_EQ(PT(r, SetPosition)(r, d), kReadOnly);
  EXPECT_EQ(PT(r, Delete)(r), kReadOnly);
  EXPECT_EQ(PT(r, Copy)(r, &p), kReadOnly);
  // Arguments: null points, out-of-range indices and corners.
  EXPECT_EQ(PT(a, Select)(a, nullptr), kBadArg);
  EXPECT_EQ(PT(a, SelectByIndex)(a, 9), kBadArg);
  EXPECT_EQ(PT(a, SelectPolygonCorner)(a, nullptr, 0), kBadArg);
  EXPECT_EQ(PT(a, SelectPolygonCorner)(a, (KxPolyID)c.faces[0], 4), kBadArg);
  EXPECT_EQ(PT(a, SelectPolygonCorner)(a, (KxPolyID)c.faces[0], -1), kBadArg);
  EXPECT_EQ(PT(a, SelectPolygonCorner)(a, (KxPolyID)c.faces[0], 2), 0);
  EXPECT_EQ(PT(a, Current)(a), (KxPointID)c.v[3]);
  EXPECT_EQ(PT(a, PolygonByIndex)(a, 3, &q), kBadArg);
  EXPECT_EQ(PT(a, NeighbourByIndex)(a, -1, &p), kBadArg);
  XObject polys = nullptr;
  ASSERT_EQ(M3(rw, NewPolygonAccessor)(rw, &polys), 0);
  EXPECT_STREQ(XObjectType(polys), "acc.polygon");
  XObjectRelease(polys);
  // The mesh object of a writable accessor is read-only.
  XObject mo = nullptr;
  EXPECT_EQ(PT(a, MeshObject)(a, &mo), 0);
  EXPECT_STREQ(XObjectType(mo), "mesh.ro");
  XObjectRelease(mo);
  XObjectRelease(a);
  XObjectRelease(r);
  XObjectRelease(rw);
  XObjectRelease(ro);
}

TEST(IKxPointAccess, QueriesEditsMapsAndWalks) {
  CubePoints f0;
  CubeMesh &c = f0.c;
  XObject a = f0.a;
  // Each corner of the cube: its index, position, three polygons, three neighbours, three edges.
  for (int i = 0; i < 8; i++) {
    ASSERT_EQ(PT(a, SelectByIndex)(a, (uint32_t)i), 0);
    ASSERT_EQ(PT(a, Current)(a), (KxPointID)c.v[i]);
    int32_t n = -1;
    EXPECT_EQ(PT(a, Index)(a, &n), 0);
    EXPECT_EQ(n, i);
    float f[3];
    EXPECT_EQ(PT(a, Position)(a, f), 0);
    EXPECT_EQ(f[0], float(i & 1));
    EXPECT_EQ(f[2], float((i >> 2) & 1));
    EXPECT_EQ(PT(a, PolygonCount)(a, &n), 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(PT(a, NeighbourCount)(a, &n), 0);
    EXPECT_EQ(n, 3);
    // Neighbours differ from the corner in exactly one coordinate bit.
    for (int k = 0; k < 3; k++) {
      KxPointID p = nullptr;
      EXPECT_EQ(PT(a, NeighbourByIndex)(a, k, &p), 0);
      int j = int(std::find(c.v, c.v + 9, (Vertex *)p) - c.v);
      ASSERT_LT(j, 8);
      EXPECT_EQ(__builtin_popcount(unsigned(i ^ j)), 1) << i << " " << j;
    }
    EXPECT_EQ(PT(a, EdgeCount)(a, &n), 0);
    EXPECT_EQ(n, 3);
  }
  // The free point: no polygon; Set then read its position back.
  ASSERT_EQ(PT(a, Select)(a, (KxPointID)c.v[8]), 0);
  int32_t n = -1;
  EXPECT_EQ(PT(a, PolygonCount)(a, &n), 0);
  EXPECT_EQ(n, 0);
  const double to[3] = {-1.5, 2.25, 7};
  EXPECT_EQ(PT(a, SetPosition)(a, to), 0);
  float f[3];
  EXPECT_EQ(PT(a, Position)(a, f), 0);
  EXPECT_EQ(f[0], -1.5f);
  EXPECT_EQ(f[1], 2.25f);
  EXPECT_EQ(f[2], 7.0f);

  // Marks: a new point carries 0x0200; ChangeMarks sets the low half and clears the high half.
  KxPointID made = nullptr;
  EXPECT_EQ(PT(a, New)(a, to, &made), 0);
  ASSERT_EQ(PT(a, Select)(a, made), 0);
  EXPECT_EQ(PT(a, MarksMatch)(a, 0x0200), 0);
  EXPECT_EQ(PT(a, ChangeMarks)(a, 0x0001 | (0x0200u << 16)), 0);
  EXPECT_EQ(PT(a, MarksMatch)(a, 0x0200), 1);
  EXPECT_EQ(PT(a, MarksMatch)(a, 0x0001), 0);
  EXPECT_EQ(PT(a, MarksMatch)(a, 0x0001u << 16), 1);

  // A weight map: a point without a value reads as missing (stored) and as zeros (effective).
  VMap *w = VMapCreate(c.m, VMAP_WGHT);
  ASSERT_NE(w, nullptr);
  float value[1] = {9};
  EXPECT_EQ(PT(a, StoredMapValue)(a, (KxMapID)w, value), 1);
  if (VMapFlags(w) & 4) {
    EXPECT_EQ(PT(a, EffectiveMapValue)(a, (KxMapID)w, value), 0);
    EXPECT_EQ(value[0], 0.0f);
  }
  const float half[1] = {0.5f};
  EXPECT_EQ(PT(a, StoreMapValue)(a, (KxMapID)w, half), 0);
  EXPECT_EQ(PT(a, StoredMapValue)(a, (KxMapID)w, value), 0);
  EXPECT_EQ(value[0], 0.5f);
  EXPECT_EQ(PT(a, DropMapValue)(a, (KxMapID)w), 0);
  EXPECT_EQ(PT(a, StoredMapValue)(a, (KxMapID)w, value), 1);
  EXPECT_EQ(PT(a, StoredMapValue)(a, nullptr, value), kBadArg);

  // Enumerate: the visitor sees the live points in order; its failure stops the walk and is the result.
  VisitCount all = {0, 1 << 30, 0, a, {}};
  XObject v = Visitor(&all);
  EXPECT_EQ(PT(a, Enumerate)(a, 0, v, nullptr), 0);
  EXPECT_EQ(all.calls, 10);
  for (int i = 0; i < 9; i++)
    EXPECT_EQ(all.seen[i], (KxPointID)c.v[i]) << i;
  XObjectRelease(v);
  VisitCount stop = {0, 3, (KxResult)0x80004005u, a, {}};
  v = Visitor(&stop);
  EXPECT_EQ(PT(a, Enumerate)(a, 0, v, nullptr), (KxResult)0x80004005u);
  EXPECT_EQ(stop.calls, 3);
  EXPECT_EQ(PT(a, Enumerate)(a, 0, nullptr, nullptr), kBadArg);
  XObjectRelease(v);

  // Delete leaves no current point; the clone keeps the mesh and the current point.
  ASSERT_EQ(PT(a, Select)(a, made), 0);
  XObject twin = nullptr;
  EXPECT_EQ(PT(a, CloneAccessor)(a, &twin), 0);
  EXPECT_EQ(PT(twin, Current)(twin), made);
  EXPECT_EQ(PT(a, Delete)(a), 0);
  EXPECT_EQ(PT(a, Current)(a), nullptr);
  EXPECT_EQ(PT(a, Position)(a, f), kFailed);
  XObjectRelease(twin);
}

// Selection by index after deletions follows the live points in enumeration
// order, also after one deletion and one addition that keep the count.
TEST(IKxPointAccess, SelectByIndexFollowsTheLivePoints) {
  CubePoints f0;
  CubeMesh &c = f0.c;
  XObject rw = f0.rw, a = f0.a;
  std::vector<Vertex *> live(c.v, c.v + 9);
  auto check = [&](const char *step) {
    for (size_t i = 0; i < live.size(); i++) {
      ASSERT_EQ(PT(a, SelectByIndex)(a, (uint32_t)i), 0) << step << " " << i;
      EXPECT_EQ(PT(a, Current)(a), (KxPointID)live[i]) << step << " " << i;
    }
    EXPECT_EQ(PT(a, SelectByIndex)(a, (uint32_t)live.size()), kBadArg) << step;
  };
  auto remove = [&](int i) {
    ASSERT_EQ(PT(a, Select)(a, (KxPointID)c.v[i]), 0);
    ASSERT_EQ(PT(a, Delete)(a), 0);
    live.erase(std::find(live.begin(), live.end(), c.v[i]));
  };
  // Inside an edit batch deleted points stay in the mesh's lists until it ends.
  ASSERT_EQ(M3(rw, BatchBegin)(rw), 0);
  remove(1);
  ASSERT_GT(MeshNumDeadVrts(c.m), 0u);
  check("one deleted");
  remove(2);
  const double p[3] = {3, 3, 3};
  KxPointID added = nullptr;
  ASSERT_EQ(PT(a, New)(a, p, &added), 0);
  live.push_back((Vertex *)added);
  check("one deleted, one added");
  ASSERT_EQ(M3(rw, BatchEnd)(rw), 0);
  check("after the batch");
}

// A plug-in's walk of an imported sphere: the points in file order with the
// file's positions, and at each the polygons and neighbours the file's faces
// give (parsed here from the OBJ text itself, not through the mesh).
TEST(IKxPointAccess, AWalkOfAnImportedSphereMatchesTheFile) {
  Started on;
  const std::string text = Sphere(5, 7);
  std::vector<std::array<double, 3>> pos;
  std::vector<int> uses;
  std::vector<std::set<int>> joined;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::string tag;
    l >> tag;
    if (tag == "v") {
      std::array<double, 3> p;
      l >> p[0] >> p[1] >> p[2];
      pos.push_back(p);
      uses.push_back(0);
      joined.emplace_back();
    } else if (tag == "f") {
      std::vector<int> f;
      for (std::string corner; l >> corner;) {
        int k = std::stoi(corner);
        f.push_back(k < 0 ? int(pos.size()) + k : k - 1);
      }
      for (size_t i = 0; i < f.size(); i++) {
        uses[f[i]]++;
        int next = f[(i + 1) % f.size()];
        joined[f[i]].insert(next);
        joined[next].insert(f[i]);
      }
    }
  }
  Imported im = Import(text);
  ASSERT_NE(im.mesh, nullptr);
  XObject ro = MeshToExportNEW(im.mesh, 0);
  XObject a = NewPoints(ro);
  VisitCount walk = {0, 1 << 30, 0, a, {}};
  XObject v = Visitor(&walk);
  ASSERT_EQ(PT(a, Enumerate)(a, 0, v, nullptr), 0);
  ASSERT_EQ(walk.calls, int32_t(pos.size()));
  for (size_t i = 0; i < pos.size(); i++) {
    ASSERT_EQ(PT(a, SelectByIndex)(a, (uint32_t)i), 0);
    if (i < 16) {
      EXPECT_EQ(PT(a, Current)(a), walk.seen[i]) << i;
    }
    float f[3];
    int32_t n = -1;
    EXPECT_EQ(PT(a, Position)(a, f), 0);
    for (int k = 0; k < 3; k++)
      EXPECT_EQ(f[k], float(pos[i][k])) << i << " " << k;
    EXPECT_EQ(PT(a, PolygonCount)(a, &n), 0);
    EXPECT_EQ(n, uses[i]) << i;
    EXPECT_EQ(PT(a, NeighbourCount)(a, &n), 0);
    EXPECT_EQ(n, int32_t(joined[i].size())) << i;
    EXPECT_EQ(PT(a, EdgeCount)(a, &n), 0);
    EXPECT_EQ(n, int32_t(joined[i].size())) << i;
  }
  XObjectRelease(v);
  XObjectRelease(a);
  XObjectRelease(ro);
  MeshDestroy(im.mesh);
}

// ---- The polygon, edge and vertex map accessors ------------------------------------------

namespace {

#define PL(o, name) Slot<IKxPolygon2_##name##Func>(o, IKXPOLYGON2_SLOT_##name)
#define TG(o, name) Slot<IKxTags_##name##Func>(o, IKXTAGS_SLOT_##name)
#define ED(o, name) Slot<IKxEdge_##name##Func>(o, IKXEDGE_SLOT_##name)
#define MP(o, name) Slot<IKxMeshMap_##name##Func>(o, IKXMESHMAP_SLOT_##name)
const KxResult kNotFound = (KxResult)0x80000017u;
const uint32_t kFace = MESH_CODE('F', 'A', 'C', 'E');

template <class F>
XObject NewAccessor(XObject mesh, F make) {
  XObject a = nullptr;
  EXPECT_EQ(make(mesh, &a), 0);
  return a;
}
XObject NewPolygons(XObject m) { return NewAccessor(m, M3(m, NewPolygonAccessor)); }
XObject NewEdges(XObject m) { return NewAccessor(m, M3(m, NewEdgeAccessor)); }
XObject NewMaps(XObject m) { return NewAccessor(m, M3(m, NewMapAccessor)); }

// A fixture mesh destroyed with the test, also when an assertion ends it early.
struct OwnedFixture : FixtureMesh {
  explicit OwnedFixture(const std::string &name) : FixtureMesh(LoadFixture(name)) {}
  ~OwnedFixture() { MeshDestroy(mesh); }
};

// A visitor whose calls run a test's function (its result is the visitor's).
struct Calls {
  std::function<KxResult()> fn;
};
KxResult CallsEvaluate(XObject self) { return (*(Calls **)((XCOMInstance *)self->instance)->data)->fn(); }
XObject CallVisitor(Calls *c) {
  static XCOMMethod methods[4];
  if (!XCOMObjectDefined("test.calls")) {
    methods[3] = (XCOMMethod)CallsEvaluate;
    XCOMDefineObject("test.calls", nullptr);
    XCOMSetPacket("test.calls", sizeof c, nullptr, nullptr);
    XCOMAddInterface("test.calls", GUIDLookup(IKXVISITOR_IID_TEXT), methods);
  }
  return XObjectAllocate("test.calls", &c, GUIDLookup(IKXVISITOR_IID_TEXT));
}

// The cube with writable and read-only objects and one accessor of each kind on both.
struct CubeAccess {
  Started on;
  CubeMesh c;
  XObject rw = MeshToExportNEW(c.m, 1), ro = MeshToExportNEW(c.m, 0);
  XObject pl = NewPolygons(rw), rpl = NewPolygons(ro), ed = NewEdges(rw), red = NewEdges(ro);
  XObject mp = NewMaps(rw), rmp = NewMaps(ro), pt = NewPoints(rw);
  XObject tg = XObjectQuery(pl, GUIDLookup(IKXMESHTAGS_IID_TEXT));
  XObject rtg = XObjectQuery(rpl, GUIDLookup(IKXMESHTAGS_IID_TEXT));
  ~CubeAccess() {
    for (XObject o : {tg, rtg, pl, rpl, ed, red, mp, rmp, pt, rw, ro})
      XObjectRelease(o);
  }
};

}  // namespace

// Every method that needs a current polygon refuses a fresh accessor; the
// write test comes next (0x80000009 for edits of a polygon, 0x80000000 for
// making and deleting); then counts outside 1 to 65535, unknown types and
// objects of the wrong class give 0x80000003.
TEST(IKxPolygonAccess, CurrentWriteCountAndClassChecks) {
  CubeAccess f;
  KxPointID pts[4] = {(KxPointID)f.c.v[0], (KxPointID)f.c.v[1], (KxPointID)f.c.v[2], (KxPointID)f.c.v[3]};
  int32_t n;
  uint32_t u;
  double d[3];
  float vals[4];
  KxPointID p;
  KxPolyID q;
  KxEdgeID e;
  const char *text;
  const struct {
    const char *name;
    std::function<KxResult(XObject)> call;
  } kCurrent[] = {
      {"MarksMatch", [](XObject o) { return PL(o, MarksMatch)(o, 0); }},
      {"Index", [&](XObject o) { return PL(o, Index)(o, &n); }},
      {"Type", [&](XObject o) { return PL(o, Type)(o, &u); }},
      {"VertexCount", [&](XObject o) { return PL(o, VertexCount)(o, &n); }},
      {"VertexByIndex", [&](XObject o) { return PL(o, VertexByIndex)(o, 0, &p); }},
      {"Normal", [&](XObject o) { return PL(o, Normal)(o, d); }},
      {"Area", [&](XObject o) { return PL(o, Area)(o, d); }},
      {"NewFromPrototype", [&](XObject o) { return PL(o, NewFromPrototype)(o, 0, pts, 3, 0, &q); }},
      {"Delete", [](XObject o) { return PL(o, Delete)(o); }},
      {"SetVertexList", [&](XObject o) { return PL(o, SetVertexList)(o, pts, 3, 0); }},
      {"IndexOfPoint", [&](XObject o) { return PL(o, IndexOfPoint)(o, pts[0], &n); }},
      {"CommonEdge", [&](XObject o) { return PL(o, CommonEdge)(o, (KxPolyID)f.c.faces[1], &e); }},
      {"Triangulate", [&](XObject o) { return PL(o, Triangulate)(o, &n); }},
      {"TriangleAt", [&](XObject o) { return PL(o, TriangleAt)(o, 0, &p, &p, &p); }},
      {"Part", [&](XObject o) { return PL(o, Part)(o, &n); }},
  };
  for (const auto &k : kCurrent) {
    EXPECT_EQ(k.call(f.pl), kFailed) << k.name;
    EXPECT_EQ(k.call(f.rpl), kFailed) << k.name;
  }
  for (XObject t : {f.tg, f.rtg}) {
    EXPECT_EQ(TG(t, TagGet)(t, PTAG_MATR, &text), kFailed);
    EXPECT_EQ(TG(t, TagCount)(t, &n), kFailed);
  }
  // Read-only: edits of the current polygon 0x80000009, making and deleting 0x80000000.
  ASSERT_EQ(PL(f.rpl, Select)(f.rpl, (KxPolyID)f.c.faces[0]), 0);
  const struct {
    const char *name;
    std::function<KxResult(XObject)> call;
    KxResult want;
  } kReadOnlyCases[] = {
      {"SetStartFlag", [](XObject o) { return PL(o, SetStartFlag)(o, 1); }, kReadOnly},
      {"SetVertexList", [&](XObject o) { return PL(o, SetVertexList)(o, pts, 4, 1); }, kReadOnly},
      {"StoreMapValue", [&](XObject o) { return PL(o, StoreMapValue)(o, pts[0], nullptr, vals); }, kReadOnly},
      {"ResetOutline", [](XObject o) { return PL(o, ResetOutline)(o); }, kReadOnly},
      {"New", [&](XObject o) { return PL(o, New)(o, kFace, pts, 3, 0, &q); }, kFailed},
      {"NewFromPrototype", [&](XObject o) { return PL(o, NewFromPrototype)(o, 0, pts, 3, 0, &q); }, kFailed},
      {"Delete", [](XObject o) { return PL(o, Delete)(o); }, kFailed},
      {"AddOutlineEdge", [&](XObject o) { return PL(o, AddOutlineEdge)(o, pts[0], pts[1]); }, kFailed},
      {"BuildFromOutline", [&](XObject o) { return PL(o, BuildFromOutline)(o, kFace, &q); }, kFailed},
  };
  for (const auto &k : kReadOnlyCases)
    EXPECT_EQ(k.call(f.rpl), k.want) << k.name;
  EXPECT_EQ(TG(f.rtg, TagSet)(f.rtg, PTAG_MATR, "x"), kReadOnly);
  EXPECT_EQ(MeshNumPols(f.c.m), 6u);
  // Counts reach a 16-bit field: 0 and 65536 are refused, as are unknown types; nothing is made.
  std::vector<KxPointID> many(65536, pts[0]);
  ASSERT_EQ(PL(f.pl, Select)(f.pl, (KxPolyID)f.c.faces[0]), 0);
  for (int32_t count : {0, -1, 65536}) {
    EXPECT_EQ(PL(f.pl, New)(f.pl, kFace, many.data(), count, 0, &q), kBadArg) << count;
    EXPECT_EQ(PL(f.pl, NewFromPrototype)(f.pl, 0, many.data(), count, 0, &q), kBadArg) << count;
    EXPECT_EQ(PL(f.pl, SetVertexList)(f.pl, many.data(), count, 0), kBadArg) << count;
  }
  EXPECT_EQ(PL(f.pl, New)(f.pl, MESH_CODE('N', 'O', 'P', 'E'), pts, 3, 0, &q), kBadArg);
  EXPECT_EQ(MeshNumPols(f.c.m), 6u);
  EXPECT_EQ(f.c.faces[0]->vertexCount, 4);
  // A face is no curve: its start and end flags are refused.
  EXPECT_EQ(PL(f.pl, StartFlagSet)(f.pl), kBadArg);
  EXPECT_EQ(PL(f.pl, SetEndFlag)(f.pl, 1), kBadArg);
  EXPECT_EQ(PL(f.pl, VertexByIndex)(f.pl, 4, &p), kRange);
  EXPECT_EQ(PL(f.pl, SelectByIndex)(f.pl, 6), kBadArg);
  EXPECT_EQ(PL(f.pl, Select)(f.pl, nullptr), kFailed);
  // Objects of another class are refused by every accessor's methods.
  for (XObject wrong : {f.pt, f.rw, f.ed}) {
    EXPECT_EQ(PL(f.pl, VertexCount)(wrong, &n), kBadArg);
    EXPECT_EQ(ED(f.ed, Select)(f.mp, nullptr), kBadArg);
    EXPECT_EQ(MP(f.mp, RestrictToType)(wrong, 0), kBadArg);
  }
  // The map accessor's value walks refuse accessors of another mesh or class.
  CubeMesh other;
  XObject orw = MeshToExportNEW(other.m, 1), opt = NewPoints(orw);
  VMap *w = VMapCreate(f.c.m, VMAP_WGHT);
  ASSERT_EQ(MP(f.mp, Select)(f.mp, (KxMapID)w), 0);
  VisitCount none = {0, 1 << 30, 0, f.pt, {}};
  XObject v = Visitor(&none);
  EXPECT_EQ(MP(f.mp, VisitPointValues)(f.mp, v, opt), kBadArg);
  EXPECT_EQ(MP(f.mp, VisitPointValues)(f.mp, v, f.pl), kBadArg);
  EXPECT_EQ(MP(f.mp, VisitEdgeValues)(f.mp, v, f.pt), kBadArg);
  EXPECT_EQ(none.calls, 0);
  XObjectRelease(v);
  XObjectRelease(opt);
  XObjectRelease(orw);
}

// Edits through the polygon accessor: new polygons with mark 0x0200,
// reversed vertex lists keep their first point, tags, per-polygon map
// values, triangulation and the tag walk that restores the current polygon.
TEST(IKxPolygonAccess, EditsTagsMapsAndWalks) {
  CubeAccess f;
  Vertex **v = f.c.v;
  KxPointID pts[4] = {(KxPointID)v[0], (KxPointID)v[1], (KxPointID)v[5], (KxPointID)v[4]};
  KxPolyID made = nullptr;
  ASSERT_EQ(PL(f.pl, New)(f.pl, kFace, pts, 4, 0, &made), 0);
  ASSERT_EQ(PL(f.pl, Select)(f.pl, made), 0);
  EXPECT_EQ(PL(f.pl, MarksMatch)(f.pl, IKXMESH_MARK_NEW), 0);
  // Reversed (a, b, c, d) is (a, d, c, b).
  ASSERT_EQ(PL(f.pl, SetVertexList)(f.pl, pts, 4, 1), 0);
  Polygon *edited = (Polygon *)PL(f.pl, Current)(f.pl);
  const Vertex *want[4] = {v[0], v[4], v[5], v[1]};
  for (int i = 0; i < 4; i++) {
    KxPointID p = nullptr;
    EXPECT_EQ(PL(f.pl, VertexByIndex)(f.pl, i, &p), 0);
    EXPECT_EQ((Vertex *)p, want[i]) << i;
  }
  // A triangle list replaces the quad's four points.
  ASSERT_EQ(PL(f.pl, SetVertexList)(f.pl, pts, 3, 0), 0);
  int32_t n = 0;
  EXPECT_EQ(PL(f.pl, VertexCount)(f.pl, &n), 0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(edited->vertexCount, 3);
  // Tags: set, read back, count, by index; a type without a tag is not found.
  ASSERT_EQ(TG(f.tg, TagSet)(f.tg, PTAG_MATR, "steel"), 0);
  const char *text = nullptr;
  EXPECT_EQ(TG(f.tg, TagGet)(f.tg, PTAG_MATR, &text), 0);
  EXPECT_STREQ(text, "steel");
  EXPECT_EQ(TG(f.tg, TagGet)(f.tg, MESH_CODE('Z', 'Z', 'Z', 'Z'), &text), kNotFound);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(TG(f.tg, TagCount)(f.tg, &n), 0);
  uint32_t type = 0;
  ASSERT_GT(n, 0);
  EXPECT_EQ(TG(f.tg, TagByIndex)(f.tg, 0, &type, &text), 0);
  EXPECT_EQ(TG(f.tg, TagByIndex)(f.tg, n, &type, &text), kBadArg);
  // The prototype copies the type and tags.
  KxPolyID twin = nullptr;
  ASSERT_EQ(PL(f.pl, NewFromPrototype)(f.pl, 0, pts, 3, 1, &twin), 0);
  EXPECT_STREQ(PTagGet((Polygon *)twin, PTAG_MATR), "steel");
  // Per-polygon UVs: a continuous-only read of a corner map is refused for the stored value.
  VMap *uv = VMapCreate(f.c.m, VMAP_TXUV);
  ASSERT_NE(uv, nullptr);
  const float corner[2] = {0.25f, 0.75f};
  float got[2] = {9, 9};
  EXPECT_EQ(PL(f.pl, StoreMapValue)(f.pl, pts[1], (KxMapID)uv, corner), 0);
  KxResult stored = PL(f.pl, StoredMapValue)(f.pl, (KxMapID)uv, pts[1], got);
  if (VMapFlags(uv) & 3) {
    EXPECT_EQ(stored, kBadArg);
  } else {
    EXPECT_EQ(stored, 0);
  }
  EXPECT_EQ(PL(f.pl, EffectiveMapValue)(f.pl, (KxMapID)uv, pts[1], got), 0);
  EXPECT_EQ(got[0], 0.25f);
  EXPECT_EQ(got[1], 0.75f);
  EXPECT_EQ(PL(f.pl, DropMapValue)(f.pl, pts[1], (KxMapID)uv), 0);
  EXPECT_EQ(PL(f.pl, EffectiveMapValue)(f.pl, (KxMapID)uv, pts[1], got), VMapFlags(uv) & 4 ? 0 : 1);

  // Triangulation of a cube face: two triangles over its four corners.
  ASSERT_EQ(PL(f.pl, Select)(f.pl, (KxPolyID)f.c.faces[0]), 0);
  ASSERT_EQ(PL(f.pl, Triangulate)(f.pl, &n), 0);
  EXPECT_EQ(n, 2);
  std::set<Vertex *> corners;
  for (int t = 0; t < n; t++) {
    KxPointID a, b, c;
    ASSERT_EQ(PL(f.pl, TriangleAt)(f.pl, t, &a, &b, &c), 0);
    corners.insert({(Vertex *)a, (Vertex *)b, (Vertex *)c});
  }
  EXPECT_EQ(corners, (std::set<Vertex *>{v[0], v[2], v[3], v[1]}));
  EXPECT_EQ(PL(f.pl, TriangleAt)(f.pl, 2, nullptr, nullptr, nullptr), kFailed);
  EXPECT_EQ(PL(f.pl, DropTriangles)(f.pl), 0);
  EXPECT_EQ(PL(f.pl, TriangleAt)(f.pl, 0, nullptr, nullptr, nullptr), kFailed);
  double area = 0;
  EXPECT_EQ(PL(f.pl, Area)(f.pl, &area), 0);
  EXPECT_DOUBLE_EQ(area, 1.0);

  // The tag walk: only "steel" polygons, then the current polygon is the one before.
  std::vector<KxPolyID> seen;
  Calls c{[&] {
    seen.push_back(PL(f.pl, Current)(f.pl));
    return KxResult(0);
  }};
  XObject visitor = CallVisitor(&c);
  EXPECT_EQ(PL(f.pl, VisitByTag)(f.pl, 0, PTAG_MATR, "steel", visitor), 0);
  EXPECT_EQ(seen, (std::vector<KxPolyID>{made, twin}));
  EXPECT_EQ(PL(f.pl, Current)(f.pl), (KxPolyID)f.c.faces[0]);
  seen.clear();
  EXPECT_EQ(PL(f.pl, VisitByTag)(f.pl, 0, PTAG_MATR, "", visitor), kFailed);
  EXPECT_TRUE(seen.empty());
  // A closed outline of four edges becomes one polygon over its points; a
  // lone open edge cannot be walked and reports it.
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(PL(f.pl, AddOutlineEdge)(f.pl, pts[i], pts[(i + 1) % 4]), 0);
  KxPolyID outline = nullptr;
  ASSERT_EQ(PL(f.pl, BuildFromOutline)(f.pl, kFace, &outline), 0);
  ASSERT_NE(outline, nullptr);
  Polygon *built = (Polygon *)outline;
  ASSERT_EQ(built->vertexCount, 4);
  int start = 0;
  while (start < 4 && built->vertices[start] != (Vertex *)pts[0])
    start++;
  ASSERT_LT(start, 4);
  const int step = built->vertices[(start + 1) % 4] == (Vertex *)pts[1] ? 1 : 3;
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(built->vertices[(start + step * i) % 4], (Vertex *)pts[i]) << i;
  EXPECT_EQ(PL(f.pl, ResetOutline)(f.pl), 0);
  EXPECT_EQ(PL(f.pl, AddOutlineEdge)(f.pl, pts[0], pts[1]), 0);
  EXPECT_EQ(PL(f.pl, BuildFromOutline)(f.pl, kFace, &made), (KxResult)0x85200002u);
  EXPECT_EQ(PL(f.pl, ResetOutline)(f.pl), 0);
  XObjectRelease(visitor);
}

// Selection by index follows the live polygons in enumeration order, also
// after one deletion and one addition that keep the count.
TEST(IKxPolygonAccess, SelectByIndexFollowsTheLivePolygons) {
  CubeAccess f;
  std::vector<Polygon *> live(f.c.faces, f.c.faces + 6);
  auto check = [&](const char *step) {
    for (size_t i = 0; i < live.size(); i++) {
      ASSERT_EQ(PL(f.pl, SelectByIndex)(f.pl, (uint32_t)i), 0) << step << " " << i;
      EXPECT_EQ(PL(f.pl, Current)(f.pl), (KxPolyID)live[i]) << step << " " << i;
    }
    EXPECT_EQ(PL(f.pl, SelectByIndex)(f.pl, (uint32_t)live.size()), kBadArg) << step;
  };
  ASSERT_EQ(M3(f.rw, BatchBegin)(f.rw), 0);
  ASSERT_EQ(PL(f.pl, Select)(f.pl, (KxPolyID)f.c.faces[2]), 0);
  ASSERT_EQ(PL(f.pl, Delete)(f.pl), 0);
  live.erase(live.begin() + 2);
  ASSERT_GT(MeshNumDeadPols(f.c.m), 0u);
  check("one deleted");
  ASSERT_EQ(PL(f.pl, Select)(f.pl, (KxPolyID)f.c.faces[4]), 0);
  ASSERT_EQ(PL(f.pl, Delete)(f.pl), 0);
  live.erase(std::find(live.begin(), live.end(), f.c.faces[4]));
  KxPointID tri[3] = {(KxPointID)f.c.v[0], (KxPointID)f.c.v[1], (KxPointID)f.c.v[8]};
  KxPolyID added = nullptr;
  ASSERT_EQ(PL(f.pl, New)(f.pl, kFace, tri, 3, 0, &added), 0);
  live.push_back((Polygon *)added);
  check("one deleted, one added");
  ASSERT_EQ(M3(f.rw, BatchEnd)(f.rw), 0);
  check("after the batch");
}

// Box walks equal a numpy box-overlap filter of the polygons' point boxes;
// a ray pick through a face's centre finds that face at the distance a
// closed form gives, on the main thread and on a worker.
TEST(IKxPolygonAccess, BoxWalksAndRayPicks) {
  Started on;
  OwnedFixture fx("torus");
  ASSERT_NE(fx.mesh, nullptr);
  XObject ro = MeshToExportNEW(fx.mesh, 0), pl = NewPolygons(ro);
  std::string input;
  std::vector<double> xyz;
  for (Vertex *p : fx.points) {
    double q[3];
    MeshVertexPos(fx.mesh, p, q);
    xyz.insert(xyz.end(), q, q + 3);
  }
  const double boxes[][6] = {{-0.5, -0.5, -0.5, 0.5, 0.5, 0.5}, {0.2, -2, -2, 2, 2, 2}, {-3, -3, -3, 3, 3, 3}, {5, 5, 5, 6, 6, 6}};
  input = std::to_string(fx.points.size()) + " ";
  AppendNumbers(&input, xyz.data(), xyz.size());
  input += " " + std::to_string(fx.polygons.size());
  for (Polygon *p : fx.polygons) {
    input += " " + std::to_string(p->vertexCount);
    for (int i = 0; i < p->vertexCount; i++)
      input += " " + std::to_string(std::find(fx.points.begin(), fx.points.end(), p->vertices[i]) - fx.points.begin());
  }
  input += " " + std::to_string(std::size(boxes)) + " ";
  AppendNumbers(&input, &boxes[0][0], 6 * std::size(boxes));
  const char *script = R"(import sys
import numpy as np
t = sys.stdin.read().split()
at = 0
def take(n):
    global at
    r = t[at:at + n]
    at += n
    return r
n = int(take(1)[0]); pos = np.array(take(3 * n), dtype=float).reshape(-1, 3)
m = int(take(1)[0]); faces = []
for _ in range(m):
    k = int(take(1)[0]); faces.append([int(x) for x in take(k)])
lo = np.array([pos[f].min(axis=0) for f in faces]); hi = np.array([pos[f].max(axis=0) for f in faces])
b = int(take(1)[0]); out = []
for _ in range(b):
    q = np.array(take(6), dtype=float)
    hit = np.all(lo <= q[3:] + 1e-6, axis=1) & np.all(hi >= q[:3] - 1e-6, axis=1)
    out.append(int(hit.sum())); out += list(np.nonzero(hit)[0])
print(' '.join(str(x) for x in out))
)";
  std::vector<double> o = RunPythonOracle(script, input);
  size_t at = 0;
  for (const auto &box : boxes) {
    std::set<int> got;
    Calls c{[&] {
      Polygon *p = (Polygon *)PL(pl, Current)(pl);
      got.insert(int(std::find(fx.polygons.begin(), fx.polygons.end(), p) - fx.polygons.begin()));
      return KxResult(0);
    }};
    XObject v = CallVisitor(&c);
    EXPECT_EQ(PL(pl, VisitInBox)(pl, 0, v, box, box + 3), 0);
    XObjectRelease(v);
    ASSERT_LT(at, o.size());
    std::set<int> want;
    size_t k = (size_t)o[at++];
    for (size_t i = 0; i < k; i++)
      want.insert((int)o[at++]);
    // The octree may offer polygons near the box; every polygon that meets it is visited.
    for (int w : want)
      EXPECT_TRUE(got.count(w)) << box[0] << " " << w;
    if (want.empty()) {
      EXPECT_TRUE(got.empty());
    }
  }
  XObjectRelease(pl);
  XObjectRelease(ro);
  // Ray picks on the cube fixture: from outside along -z through the centroid of its top face.
  OwnedFixture cube("cube");
  ASSERT_NE(cube.mesh, nullptr);
  ro = MeshToExportNEW(cube.mesh, 0);
  pl = NewPolygons(ro);
  Polygon *target = nullptr;
  double centre[3] = {0, 0, 0}, top = -1e300;
  for (Polygon *p : cube.polygons) {
    const float *n = MeshPolyGeoNormal(MeshGNValidate(cube.mesh), p);
    double q[3];
    MeshVertexPos(cube.mesh, p->vertices[0], q);
    if (n && n[2] > 0.99 && q[2] > top)
      target = p, top = q[2];
  }
  ASSERT_NE(target, nullptr);
  for (int i = 0; i < target->vertexCount; i++) {
    double q[3];
    MeshVertexPos(cube.mesh, target->vertices[i], q);
    for (int k = 0; k < 3; k++)
      centre[k] += q[k] / target->vertexCount;
  }
  const double origin[3] = {centre[0], centre[1], centre[2] + 10}, down[3] = {0, 0, -1};
  auto pick = [&](KxResult *r, KxPolyID *hit, double *dist) {
    double normal[3];
    *r = PL(pl, PickByRay)(pl, origin, down, normal, dist);
    *hit = PL(pl, Current)(pl);
  };
  KxResult r1, r2;
  KxPolyID h1, h2;
  double d1 = 0, d2 = 0;
  pick(&r1, &h1, &d1);
  std::thread worker = EngineThread([&] { pick(&r2, &h2, &d2); });
  worker.join();
  EXPECT_EQ(r1, 0);
  EXPECT_EQ(r2, 0);
  EXPECT_EQ(h1, (KxPolyID)target);
  EXPECT_EQ(h1, h2);
  EXPECT_NEAR(d1, 10.0, 1e-5);
  EXPECT_NEAR(d2, 10.0, 1e-5);
  const double away[3] = {0, 0, 1};
  double normal[3], dist;
  EXPECT_EQ(PL(pl, PickByRay)(pl, origin, away, normal, &dist), 1);
  EXPECT_EQ(PL(pl, Current)(pl), nullptr);
  XObjectRelease(pl);
  XObjectRelease(ro);
}

// The edge accessor: a cube's twelve edges, points and polygons of an
// edge, edge maps, and an edge that an edit removed gives 0x80000000
// (its record is looked up again, not kept).
TEST(IKxEdgeAccess, WalksQueriesMapsAndARemovedEdge) {
  CubeAccess f;
  Vertex **v = f.c.v;
  std::set<std::pair<Vertex *, Vertex *>> seen;
  Calls c{[&] {
    KxPointID a = nullptr, b = nullptr;
    EXPECT_EQ(ED(f.ed, EdgePoints)(f.ed, &a, &b), 0);
    seen.insert(std::minmax((Vertex *)a, (Vertex *)b));
    return KxResult(0);
  }};
  XObject visitor = CallVisitor(&c);
  EXPECT_EQ(ED(f.ed, Enumerate)(f.ed, 0, visitor), 0);
  EXPECT_EQ(seen.size(), 12u);
  for (const auto &e : seen) {
    int i = int(std::find(v, v + 8, e.first) - v), j = int(std::find(v, v + 8, e.second) - v);
    EXPECT_EQ(__builtin_popcount(unsigned(i ^ j)), 1) << i << " " << j;
  }
  // Without a current edge every query fails; with one, two polygons and no border.
  int32_t n = -1;
  KxPolyID q = nullptr;
  EXPECT_EQ(ED(f.red, PolygonCount)(f.red, &n), kFailed);
  EXPECT_EQ(ED(f.red, Index)(f.red, &n), kFailed);
  EXPECT_EQ(ED(f.red, PolygonByIndex)(f.red, 0, &q), kFailed);
  EXPECT_EQ(ED(f.ed, SelectBetween)(f.ed, (KxPointID)v[0], (KxPointID)v[7]), kNotFound);
  ASSERT_EQ(ED(f.ed, SelectBetween)(f.ed, (KxPointID)v[0], (KxPointID)v[1]), 0);
  EXPECT_EQ(ED(f.ed, PolygonCount)(f.ed, &n), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(ED(f.ed, PolygonByIndex)(f.ed, -1, &q), kBadArg);
  EXPECT_EQ(ED(f.ed, PolygonByIndex)(f.ed, 2, &q), kBadArg);
  EXPECT_EQ(ED(f.ed, IsBorder)(f.ed), 1);
  int32_t index = -1;
  ASSERT_EQ(ED(f.ed, Index)(f.ed, &index), 0);
  KxEdgeID current = ED(f.ed, Current)(f.ed);
  ASSERT_EQ(ED(f.ed, SelectByIndex)(f.ed, index), 0);
  EXPECT_EQ(ED(f.ed, Current)(f.ed), current);
  EXPECT_EQ(ED(f.ed, SelectByIndex)(f.ed, -1), kFailed);
  // Edge maps only: a weight map is refused, an edge weight map stores and drops.
  VMap *w = VMapCreate(f.c.m, VMAP_WGHT), *ew = VMapCreate(f.c.m, VMAP_SUBV);
  float value[1] = {0};
  const float one[1] = {0.5f};
  EXPECT_EQ(ED(f.ed, StoredMapValue)(f.ed, (KxMapID)w, value), kBadArg);
  ASSERT_NE(ew, nullptr);
  ASSERT_TRUE(VMapFlags(ew) & 2);
  {
    EXPECT_EQ(ED(f.ed, StoredMapValue)(f.ed, (KxMapID)ew, value), 1);
    EXPECT_EQ(ED(f.red, Select)(f.red, current), 0);
    EXPECT_EQ(ED(f.red, StoreMapValue)(f.red, (KxMapID)ew, one), kReadOnly);
    EXPECT_EQ(ED(f.ed, StoreMapValue)(f.ed, (KxMapID)ew, one), 0);
    EXPECT_EQ(ED(f.ed, StoredMapValue)(f.ed, (KxMapID)ew, value), 0);
    EXPECT_EQ(value[0], 0.5f);
    // The map accessor's edge walk moves the edge accessor to the stored edge.
    XObject other = NewEdges(f.rw);
    int32_t calls = 0;
    Calls ce{[&] {
      calls++;
      KxPointID a = nullptr, b = nullptr;
      EXPECT_EQ(ED(other, EdgePoints)(other, &a, &b), 0);
      EXPECT_EQ(std::minmax((Vertex *)a, (Vertex *)b), std::minmax(v[0], v[1]));
      return KxResult(1);
    }};
    XObject ve = CallVisitor(&ce);
    ASSERT_EQ(MP(f.mp, Select)(f.mp, (KxMapID)ew), 0);
    EXPECT_EQ(MP(f.mp, VisitEdgeValues)(f.mp, ve, other), 1);
    EXPECT_EQ(calls, 1);
    XObjectRelease(ve);
    XObjectRelease(other);
    EXPECT_EQ(ED(f.ed, DropMapValue)(f.ed, (KxMapID)ew), 0);
    EXPECT_EQ(ED(f.ed, StoredMapValue)(f.ed, (KxMapID)ew, value), 1);
  }
  // An edit removes both polygons of the current edge: the edge is gone, not dangling.
  XObject pl = f.pl;
  for (Polygon *p : {f.c.faces[0], f.c.faces[2]}) {
    ASSERT_EQ(PL(pl, Select)(pl, (KxPolyID)p), 0);
    ASSERT_EQ(PL(pl, Delete)(pl), 0);
  }
  EXPECT_EQ(ED(f.ed, PolygonCount)(f.ed, &n), kFailed);
  EXPECT_EQ(ED(f.ed, EdgePoints)(f.ed, nullptr, nullptr), kFailed);
  EXPECT_EQ(ED(f.ed, Current)(f.ed), nullptr);
  XObjectRelease(visitor);
}

// The vertex map accessor: maps by type and name, the type filter, new,
// rename, clear and delete, point value walks that stop on any non-zero
// answer, and the seam lookup outside a seam walk.
TEST(IKxMapAccess, MapsByTypeAndNameValueWalksAndSeams) {
  CubeAccess f;
  KxMapID a = nullptr, b = nullptr;
  EXPECT_EQ(MP(f.rmp, New)(f.rmp, VMAP_WGHT, "a", &a), kReadOnly);
  ASSERT_EQ(MP(f.mp, New)(f.mp, VMAP_WGHT, "a", &a), 0);
  ASSERT_EQ(MP(f.mp, New)(f.mp, VMAP_TXUV, "b", &b), 0);
  EXPECT_EQ(MP(f.mp, Current)(f.mp), nullptr);
  // The type filter: its maps only; a map of another type is cleared, as is any for type 0.
  ASSERT_EQ(MP(f.mp, RestrictToType)(f.mp, VMAP_WGHT), 0);
  std::vector<KxMapID> seen;
  Calls c{[&] {
    seen.push_back(MP(f.mp, Current)(f.mp));
    return KxResult(0);
  }};
  XObject v = CallVisitor(&c);
  EXPECT_EQ(MP(f.mp, Enumerate)(f.mp, 0, v, nullptr), 0);
  EXPECT_EQ(seen, std::vector<KxMapID>{a});
  EXPECT_EQ(MP(f.mp, SelectByName)(f.mp, 0, "b"), kNotFound);
  EXPECT_EQ(MP(f.mp, SelectByName)(f.mp, VMAP_TXUV, "b"), 0);
  EXPECT_EQ(MP(f.mp, Current)(f.mp), b);
  ASSERT_EQ(MP(f.mp, RestrictToType)(f.mp, VMAP_WGHT), 0);
  EXPECT_EQ(MP(f.mp, Current)(f.mp), nullptr);
  EXPECT_EQ(MP(f.mp, SelectByName)(f.mp, 0, "a"), 0);
  EXPECT_EQ(MP(f.mp, Current)(f.mp), a);
  const char *name = nullptr;
  uint32_t type = 0, dim = 0;
  EXPECT_EQ(MP(f.mp, Name)(f.mp, &name), 0);
  EXPECT_STREQ(name, "a");
  EXPECT_EQ(MP(f.mp, Type)(f.mp, &type), 0);
  EXPECT_EQ(type, VMAP_WGHT);
  EXPECT_EQ(MP(f.mp, Dimension)(f.mp, &dim), 0);
  EXPECT_EQ(dim, 1u);
  EXPECT_EQ(MP(f.mp, IsEdgeMap)(f.mp), 1);
  ASSERT_EQ(MP(f.mp, RestrictToType)(f.mp, 0), 0);
  EXPECT_EQ(MP(f.mp, Current)(f.mp), nullptr);
  EXPECT_EQ(MP(f.mp, Name)(f.mp, &name), kFailed);
  EXPECT_EQ(MP(f.mp, Delete)(f.mp), kFailed);
  // All types: both maps and whatever the mesh held before, in order.
  seen.clear();
  EXPECT_EQ(MP(f.mp, Enumerate)(f.mp, 0, v, nullptr), 0);
  EXPECT_EQ(seen.size(), VMapCount(f.c.m, 0));
  EXPECT_NE(std::find(seen.begin(), seen.end(), b), seen.end());
  // Point values: three points carry a weight; a walk answering 1 stops after the first.
  ASSERT_EQ(MP(f.mp, Select)(f.mp, a), 0);
  const float half[1] = {0.5f};
  for (int i : {1, 3, 6}) {
    ASSERT_EQ(PT(f.pt, Select)(f.pt, (KxPointID)f.c.v[i]), 0);
    ASSERT_EQ(PT(f.pt, StoreMapValue)(f.pt, a, half), 0);
  }
  std::set<KxPointID> points;
  XObject walker = NewPoints(f.rw);
  KxResult answer = 0;
  Calls cp{[&] {
    points.insert(PT(walker, Current)(walker));
    return answer;
  }};
  XObject vp = CallVisitor(&cp);
  EXPECT_EQ(MP(f.mp, VisitPointValues)(f.mp, vp, walker), 0);
  EXPECT_EQ(points, (std::set<KxPointID>{(KxPointID)f.c.v[1], (KxPointID)f.c.v[3], (KxPointID)f.c.v[6]}));
  points.clear();
  answer = 1;
  EXPECT_EQ(MP(f.mp, VisitPointValues)(f.mp, vp, walker), 1);
  EXPECT_EQ(points.size(), 1u);
  // Clear, rename and delete.
  EXPECT_EQ(MP(f.rmp, Select)(f.rmp, a), 0);
  EXPECT_EQ(MP(f.rmp, ClearValues)(f.rmp), kReadOnly);
  EXPECT_EQ(MP(f.mp, ClearValues)(f.mp), 0);
  points.clear();
  EXPECT_EQ(MP(f.mp, VisitPointValues)(f.mp, vp, walker), 0);
  EXPECT_TRUE(points.empty());
  EXPECT_EQ(MP(f.mp, SetName)(f.mp, "renamed"), 0);
  EXPECT_STREQ(VMapPublicName((VMap *)a), "renamed");
  // Seams: no entry outside a walk; a walk hands segments to an edge accessor and a polygon
  // accessor and takes no other kind (the walk over seam maps is tested with the seam maps).
  const float *value = nullptr;
  EXPECT_EQ(MP(f.mp, SeamEntry)(f.mp, nullptr, nullptr, &value, nullptr), kFailed);
  XObject pts2 = NewPoints(f.rw);
  EXPECT_EQ(MP(f.mp, VisitSeams)(f.mp, vp, pts2, f.pl), kBadArg);
  EXPECT_EQ(MP(f.mp, VisitSeams)(f.mp, vp, f.pl, f.ed), kBadArg);
  EXPECT_EQ(MP(f.mp, VisitSeams)(f.mp, vp, pts2, f.rw), kBadArg);
  EXPECT_EQ(MP(f.mp, Delete)(f.mp), 0);
  EXPECT_EQ(MP(f.mp, Current)(f.mp), nullptr);
  EXPECT_EQ(MP(f.mp, SelectByName)(f.mp, VMAP_WGHT, "renamed"), kNotFound);
  XObjectRelease(pts2);
  XObjectRelease(vp);
  XObjectRelease(walker);
  XObjectRelease(v);
}

// A seam walk over the cube unwrapped as a cross: each of the 14 segments (7 seam edges, one
// segment per side) makes its mesh edge current in the edge accessor and its polygon in the
// polygon accessor, and the seam entry of that pair is the twin's UVs: the UVs the other
// polygon of the edge gives its two points (as the OBJ's "vt" set them), not its own.
TEST(IKxMapAccess, SeamWalkHandsOutEverySegment) {
  Started on;
  ASSERT_EQ(IMeshStartup(), 1);
  {
    OwnedFixture fx("crosscube");
    {
      MeshUndoSuspend quiet;
      VMapSetDefaultName(fx.mesh, fx.uv);
    }
    ASSERT_TRUE(VMapPublicName(fx.uv));
    XObject rw = MeshToExportNEW(fx.mesh, 1);
    XObject mp = NewMaps(rw), ed = NewEdges(rw), pl = NewPolygons(rw);
    ASSERT_EQ(MP(mp, SelectByName)(mp, VMAP_TXUV, VMapPublicName(fx.uv)), 0);
    std::set<std::pair<KxEdgeID, KxPolyID>> seen;
    int32_t twinned = 0;
    std::map<std::pair<KxEdgeID, KxPolyID>, std::array<float, 4>> twinUV;
    Calls c{[&] {
      const KxEdgeID e = ED(ed, Current)(ed);
      const KxPolyID p = PL(pl, Current)(pl);
      seen.insert({e, p});
      const float *value = nullptr;
      uint32_t flags = 7;
      EXPECT_EQ(MP(mp, SeamEntry)(mp, (void *)e, (void *)p, &value, &flags), 0);
      if (value) {
        twinned++;
        EXPECT_LE(flags, 1u);
        twinUV[{e, p}] = {value[0], value[1], value[2], value[3]};
      }
      return KxResult(0);
    }};
    XObject v = CallVisitor(&c);
    EXPECT_EQ(MP(mp, VisitSeams)(mp, v, ed, pl), 0);
    EXPECT_EQ(seen.size(), 14u);
    EXPECT_EQ(twinned, 14);
    // The UVs a polygon gives the edge's points, in either order.
    auto sideUV = [&](const MeshEdge *edge, Polygon *polygon) {
      const float *a = VMapEval(fx.uv, edge->a, polygon), *b = VMapEval(fx.uv, edge->b, polygon);
      std::set<std::pair<float, float>> out;
      if (a && b)
        out = {{a[0], a[1]}, {b[0], b[1]}};
      return out;
    };
    for (const auto &[key, uv] : twinUV) {
      const MeshEdge *edge = (const MeshEdge *)key.first;
      Polygon *own = (Polygon *)key.second, *other = nullptr;
      for (const auto &[e, p] : seen)
        if (e == key.first && p != key.second)
          other = (Polygon *)p;
      ASSERT_TRUE(other);
      const std::set<std::pair<float, float>> got = {{uv[0], uv[1]}, {uv[2], uv[3]}};
      EXPECT_EQ(got, sideUV(edge, other));
      EXPECT_NE(got, sideUV(edge, own));
    }
    for (XObject o : {v, pl, ed, mp, rw})
      XObjectRelease(o);
  }
  IMeshShutdown();
}

// A C plug-in's walk of each fixture through the accessors (points, their
// positions, polygons with their points, material and group tags and
// corner UVs, UV maps and edges) equals python3-tinyobjloader's reading of
// the same OBJ file.
TEST(IKxMeshAccess, APluginWalkOfEachFixtureMatchesTinyobjloader) {
  Started on;
  const char *oracle = R"(
path = sys.stdin.read().split()[0]
pos, faces, mats, groups = fixture(path)
tex, tfaces = uv_fixture(path)
hasuv = len(tex) > 0
out = [len(pos)] + [float(x) for x in pos.ravel()] + [len(faces)]
def name(s):
    if s is None:
        return [-1]
    b = s.encode()
    return [len(b)] + list(b)
for f, m, g, t in zip(faces, mats, groups, tfaces):
    out += [len(f)] + f + name(m) + name(g)
    if hasuv:
        for k in t:
            out += [float(tex[k][0]), float(tex[k][1])]
out.append(1 if hasuv else 0)
edges = {tuple(sorted((f[i], f[(i + 1) % len(f)]))) for f in faces for i in range(len(f))}
out.append(len(edges))
print(' '.join(repr(float(x)) for x in out))
)";
  for (const std::string &name : FixtureNames()) {
    SCOPED_TRACE(name);
    OwnedFixture fx(name);
    ASSERT_NE(fx.mesh, nullptr);
    XObject ro = MeshToExportNEW(fx.mesh, 0);
    std::vector<double> got(1 << 20);
    int32_t n = MeshPlugWalk(ro, got.data(), (int32_t)got.size());
    ASSERT_GE(n, 0) << std::hex << n;
    ASSERT_LE(n, (int32_t)got.size());
    got.resize((size_t)n);
    std::vector<double> want = RunPythonOracle((std::string(kPyFixtures) + oracle).c_str(), FixturePath(name) + "\n");
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
      ASSERT_EQ(got[i], want[i]) << i;
    XObjectRelease(ro);
  }
}
